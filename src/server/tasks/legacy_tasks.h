// The legacy task file "db.tl", read once when the collection "tasks" is
// empty: a packet type byte (not read), a signed 4-byte big-endian payload
// length L at offset 1 (L <= 0: no tasks) and L bytes of stream-buffer
// payload: the task count, then per task its id, name, comment, next start,
// last start, state, type (8-byte integers and texts) and its parameters as a
// tagged map.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/tasks/tasks.h"

namespace server {

// "init tasks error": a count or a record that cannot be read whole.
extern const cust_error::ErrorEntry ErrInitTasks;

// The records read whole, in file order, and the error that ended the
// reading early (none when every record was read).
struct LegacyTasksT {
  std::vector<TaskRecordT> tasks;
  cust_error::Error err;
};

// Reads the payload (the bytes after the 5-byte header).
LegacyTasksT ParseLegacyTasks(std::span<const uint8_t> payload);

// The payload of a legacy list file ("db.tl", "db.sl": a byte, a 4-byte
// length, the payload). A file that cannot be opened or is shorter than its
// header or its length field says fails with the read's error; a length of 0
// or less gives an empty payload. The length is checked against the file
// before anything is allocated.
cust_error::Result<std::vector<uint8_t>> ReadLegacyPayload(const std::string& path);

// Reads the file at `path` (ReadLegacyPayload) and its tasks; an empty
// payload yields no tasks.
LegacyTasksT ReadLegacyTasks(const std::string& path);

}  // namespace server

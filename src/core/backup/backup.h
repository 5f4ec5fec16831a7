// Backup and restore of an open base, run over the engine's public
// operations: the file's constants, the readers of its fields, the
// task-status events, and the two runs themselves.
//
// A backup file is the version word, then per series a header (name,
// comment, class, type, id, retention type, lifetime text), a summary (first
// time, last time, data length) and the records; every integer big-endian.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/series/series.h"
#include "foundation/concurrency/bounded_queue.h"
#include "foundation/concurrency/clock.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "foundation/util/buff_reader.h"

namespace event {
class EventSystemT;
}

namespace core {

class Sorvik;

inline constexpr uint64_t backupVersion = 1;
// rangeType of an incremental run: each series starts at its mark.
inline constexpr int64_t BackupNextRange = 1;
// The command queue a caller makes for a run.
inline constexpr size_t kBackupCommandCapacity = 5;
// Final states of a run.
inline constexpr int64_t kBackupStopped = 0;
inline constexpr int64_t kBackupFailed = 3;
inline constexpr int64_t kBackupDone = 4;
// The restore's read buffer (smaller for a smaller file).
inline constexpr int64_t kRestoreBufferSize = 1000000;
// Extension of the incremental marks file beside the base's files.
inline constexpr std::string_view kBackupMarksExt = ".sbt";

// Bytes of one fixed-size record, and of a blob record without its value.
inline constexpr int64_t kBackupRowRecord = 20;
inline constexpr int64_t kBackupBlobRecord = 16;
// Summary: first time, last time, data length.
inline constexpr int64_t kBackupSummary = 24;

// Plain errors of the runs, recognised with cust_error::Is.
extern const cust_error::ErrorEntry ErrBackupFormat;        // "invalid backup file format"
extern const cust_error::ErrorEntry ErrBackupVersion;       // "invalid file format"
extern const cust_error::ErrorEntry ErrBackupNoFile;        // "file not exist"
extern const cust_error::ErrorEntry ErrBackupTypeConflict;  // "series type conflict"

// Record layout of a type code: fixed-size values, blob values, or none.
enum class BackupLayout { kRows, kBlob, kNone };
BackupLayout LayoutOfType(int64_t type);

// Publishes the task-status event (kind 14): "p" holds "Id" and "Status",
// and "P" (for "Tick") or "E" (for "Error") when `value` is not Nothing.
void SendBackupStatus(event::EventSystemT& bus, int64_t key, int64_t taskId,
                      std::string_view status, const cross_def::Value& value = {});
// "Error" with the error's text as "E".
void SendBackupStatus(event::EventSystemT& bus, int64_t key, int64_t taskId,
                      std::string_view status, const cust_error::Error& err);
// The error event (kind 14, empty "p"): "code" the numbered error's code or
// -1, "desc" its text.
void SendBackupError(event::EventSystemT& bus, int64_t key, const cust_error::Error& err);

// Field readers. A length with its top bit set, or above `limit`, is
// ErrBackupFormat; a read failure (the end of the file included) is passed on.
cust_error::Result<std::vector<uint8_t>> getBytesArray(util::BufReaderT& r,
                                                       uint64_t limit = UINT32_MAX);
cust_error::Result<uint8_t> getByte(util::BufReaderT& r);
cust_error::Result<int64_t> getInt64(util::BufReaderT& r);

// The mask expanded for the base `base` at the local time `local`.
std::string ExpandBackupMask(std::string_view mask, std::string_view base, const std::tm& local);

// The mask with "%y", "%m", "%d", "%t" and "%base" expanded at the local
// time of `clock` (null: the engine's clock).
std::string NameGenerator(Sorvik& db, std::string_view mask, concurrency::Clock* clock = nullptr);

// Both runs go on the caller's task until done. Command words ("Start",
// "Pause", "Stop") are read without waiting except while paused; exactly
// one final state goes to `state` (kBackupStopped, kBackupFailed,
// kBackupDone); a backup that succeeds hands its end time to `ret`
// (unbuffered: capacity 0) when given. Progress goes to `bus` as
// task-status events. The caller keeps the base connected meanwhile.
struct BackupEnv {
  event::EventSystemT* bus = nullptr;   // null: the process-wide bus
  concurrency::Clock* clock = nullptr;  // pauses and masks; null: the engine's clock
};
using BackupCommandQueue = concurrency::BoundedQueue<std::string>;
using BackupStateQueue = concurrency::BoundedQueue<int64_t>;
// Copies the series `ser` (their rows in [timeForStart, timeForEnd], 0 for
// no bound; an incremental run starts each at its mark) into one file.
void Backup(Sorvik& db, int64_t rangeType, int64_t id, const std::string& path,
            const std::string& name, int64_t timeForStart, int64_t timeForEnd,
            const std::vector<SeriesT>& ser, BackupCommandQueue& command, BackupStateQueue& state,
            BackupStateQueue* ret, BackupEnv env);
// Reads a backup file back into the base, adding the series it lacks.
void Restore(Sorvik& db, int64_t taskId, const std::string& path, const std::string& fName,
             BackupCommandQueue& command, BackupStateQueue& state, BackupEnv env);

}  // namespace core

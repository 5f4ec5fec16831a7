#include "server/schedules/legacy_schedules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brisklet/test_hex.h"
#include "foundation/util/big_endian.h"
#include "server/registry/registry_fixture_for_test.h"

namespace server {
namespace {

using brisklet::testing::Unhex;

// A file: type byte, big-endian payload length, payload.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(5);
  out.reserve(5 + payload.size());  // no regrowth: gcc 12 misreads it (-Warray-bounds)
  out[0] = 0x07;
  util::PutI32(out.data() + 1, static_cast<int32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Two records: id 3 "daily" / "c", task 9, enabled, repeat, start 0x1000,
// "1h", retry 2, last 0x2000, "1h5m"; then id 8 "x" / "", task 1, byte 2
// (true), once, start 1, "" , retry 0, last 0, "30s".
const char* kTwoRecords =
    "0000000000000002"
    "0000000000000003 00000005 6461696c79 00000001 63 0000000000000009 01"
    "0000000000000001 0000000000001000 00000002 3168 0000000000000002"
    "0000000000002000 00000004 3168356d"
    "0000000000000008 00000001 78 00000000 0000000000000001 02"
    "0000000000000000 0000000000000001 00000000 0000000000000000"
    "0000000000000000 00000003 333073";

TEST(LegacySchedules, DecodesEveryFieldInOrder) {
  LegacySchedulesT got = DecodeLegacySchedules(Frame(Unhex(kTwoRecords)));
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.records.size(), 2u);

  ScheduleInfoT a;
  a.Id = 3;
  a.Name = "daily";
  a.Comment = "c";
  a.TaskId = 9;
  a.Enabled = true;
  a.JobType = ScheduleRepeat;
  a.StartTime = 0x1000;
  a.Interval = "1h";
  a.RetryCount = 2;
  a.LastTime = 0x2000;
  a.LastDuration = "1h5m";
  EXPECT_EQ(got.records[0], a);

  ScheduleInfoT b;
  b.Id = 8;
  b.Name = "x";
  b.TaskId = 1;
  b.Enabled = true;  // any byte but 0
  b.JobType = ScheduleOnce;
  b.StartTime = 1;
  b.LastDuration = "30s";
  EXPECT_EQ(got.records[1], b);
}

TEST(LegacySchedules, LastRecordWithoutItsClosingText) {
  // One record whose LastDuration is cut: only part of its length field, or
  // a length running past the end. Either way the record loads with an
  // empty LastDuration.
  const std::string record =
      "0000000000000001"
      "0000000000000004 00000001 6e 00000000 0000000000000002 00"
      "0000000000000001 0000000000000064 00000002 3173 0000000000000000"
      "0000000000000005";
  for (const std::string tail : {"", "0000", "00000009 3173"}) {
    LegacySchedulesT got = DecodeLegacySchedules(Frame(Unhex(record + tail)));
    ASSERT_FALSE(got.err) << tail << ": " << got.err.Text();
    ASSERT_EQ(got.records.size(), 1u) << tail;
    EXPECT_EQ(got.records[0].Id, 4);
    EXPECT_EQ(got.records[0].LastTime, 5);
    EXPECT_EQ(got.records[0].LastDuration, "") << tail;
    EXPECT_FALSE(got.records[0].Enabled);
  }
}

TEST(LegacySchedules, BrokenRecordKeepsTheOnesBefore) {
  // The count says 2; the second record stops inside its Interval.
  const std::string payload =
      "0000000000000002"
      "0000000000000001 00000001 61 00000000 0000000000000002 01"
      "0000000000000001 0000000000000064 00000002 3173 0000000000000000"
      "0000000000000005 00000002 3173"
      "0000000000000002 00000001 62 00000000 0000000000000002 01"
      "0000000000000001 0000000000000064 00000008 3173";
  LegacySchedulesT got = DecodeLegacySchedules(Frame(Unhex(payload)));
  EXPECT_TRUE(cust_error::Is(got.err, InitScheduleTasksError));
  EXPECT_EQ(got.err.Text(), "init schedule tasks error");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].Name, "a");
}

TEST(LegacySchedules, FrameAndCount) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool fails;
    bool init_error;  // the count could not be read
  };
  std::vector<uint8_t> negative = Unhex("00 ffffffff");
  std::vector<uint8_t> short_payload = Unhex("00 00000010 0000000000000001");
  const Case cases[] = {
      {"empty file", {}, true, false},
      {"header cut", Unhex("00 0000"), true, false},
      {"length zero", Unhex("00 00000000"), false, false},
      {"length negative", negative, false, false},
      {"payload shorter than its length", short_payload, true, false},
      {"count cut", Frame(Unhex("000000")), true, true},
      {"count zero", Frame(Unhex("0000000000000000")), false, false},
      // A huge count with no records must fail, not allocate for it.
      {"count beyond the data", Frame(Unhex("7fffffffffffffff")), true, true},
  };
  for (const Case& c : cases) {
    LegacySchedulesT got = DecodeLegacySchedules(c.file);
    EXPECT_EQ(static_cast<bool>(got.err), c.fails) << c.name;
    EXPECT_EQ(cust_error::Is(got.err, InitScheduleTasksError), c.init_error) << c.name;
    EXPECT_TRUE(got.records.empty()) << c.name;
  }
}

TEST(LegacySchedules, ReadsAFileAndNamesAMissingOne) {
  server_test::TempDir dir;
  const std::string path = dir.path() + "/" + kLegacySchedulesFile;
  LegacySchedulesT missing = ReadLegacySchedules(path);
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.Text().find(path), std::string::npos);

  std::vector<uint8_t> file = Frame(Unhex("0000000000000000"));
  server_test::WriteText(path, std::string(file.begin(), file.end()));
  LegacySchedulesT got = ReadLegacySchedules(path);
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_TRUE(got.records.empty());
}

}  // namespace
}  // namespace server

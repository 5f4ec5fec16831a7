/*
 * Checks the base record against replaceable surroundings: a private event bus on a manual clock,
 * an injected free-space function and in-memory storage that can be told to fail. The status tests
 * change bits and then inspect what two observers received, with batched events released only when
 * the test moves the clock. The settings tests cover parsing, defaults and the round trip through
 * the stored map. The info block tests write a generated block and read it back into the record.
 */
#include "core/base_record/base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cobaltine/structs/from_map.h"
#include "cobaltine/structs/record_map.h"
#include "core/base_fs/fault_injection_fs.h"
#include "core/base_fs/memory_fs.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "foundation/util/big_endian.h"
#include "foundation/text/data_size.h"

namespace core {
namespace {

using cust_error::Is;

// Collects what one observer was handed.
struct Inbox {
  // Lets delivery and Take run on different threads.
  std::mutex mu;
  std::vector<event::EventT> events;

  // The callback captures this, so the box must outlive the bus it is attached to.
  event::EventSystemT::Observer Observer() {
    return [this](const std::vector<event::EventT>& batch, bool) {
      std::lock_guard lk(mu);
      events.insert(events.end(), batch.begin(), batch.end());
    };
  }
  // Moving the vector out empties the box, so each call returns only what arrived since the one
  // before.
  std::vector<event::EventT> Take() {
    std::lock_guard lk(mu);
    return std::move(events);
  }
};

class BaseStatusTest : public ::testing::Test {
 protected:
  // Both observers are attached before the base exists, so neither can miss an event from it.
  BaseStatusTest() : bus_(&clock_) {
    key_a_ = bus_.Attach(a_.Observer());
    key_b_ = bus_.Attach(b_.Observer());
    base_ = std::make_unique<BaseT>(BaseSettingsT{.Name = "plant"}, BaseT::EnvT{.bus = &bus_});
  }

  // Lets a batch being collected go out.
  void Flush() {
    // One millisecond past the period makes the batch due; the wait then lets its delivery finish
    // before the test looks into the boxes.
    clock_.Advance(event::EventSystemT::kBatchPeriod + std::chrono::milliseconds(1));
    bus_.WaitIdleForTest();
  }

  // An ASSERT that fails in here ends this helper, not the calling test.
  static void ExpectStatusEvent(const event::EventT& e, int64_t status) {
    EXPECT_EQ(e.Type, event::BaseStatus);
    const auto* p = std::get_if<event::OutPacketT>(&e.Event);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Command, "");
    EXPECT_EQ(p->Id, "");
    EXPECT_EQ(p->Description, "");
    EXPECT_EQ(p->Code, 0);
    ASSERT_EQ(p->Param.size(), 2u);
    EXPECT_EQ(p->Param.at("status"), cross_def::Value(status));
    EXPECT_EQ(p->Param.at("baseName"), cross_def::Value(std::string("plant")));
  }

  // Destruction runs in reverse order: the base goes before the bus it points to, and the bus
  // before the boxes and the clock it uses.
  concurrency::ManualClock clock_;
  Inbox a_, b_;
  event::EventSystemT bus_;
  int64_t key_a_ = -1, key_b_ = -1;
  std::unique_ptr<BaseT> base_;
};

TEST_F(BaseStatusTest, AllPublishesToEveryObserver) {
  base_->SetStatus(BASE_BUSY, ALL);
  EXPECT_TRUE(base_->IsStatus(BASE_BUSY));
  // Waits until a sleeper is registered on the manual clock, so that Flush moves time for a batch
  // already waiting.
  clock_.WaitForSleepers(1);
  Flush();
  for (Inbox* in : {&a_, &b_}) {
    std::vector<event::EventT> got = in->Take();
    ASSERT_EQ(got.size(), 1u);
    // Bit 3 alone gives 1 << 3 = 8.
    ExpectStatusEvent(got[0], 8);
  }
}

TEST_F(BaseStatusTest, NoOneSendsNothing) {
  base_->SetStatus(BASE_CONNECTED, NO_ONE);
  base_->ClearStatus(BASE_CONNECTED, NO_ONE);
  base_->SetStatus(BASE_OVERFLOW, NO_ONE);
  // Bit 0 was set and cleared again, which leaves only bit 4, or 16.
  EXPECT_EQ(base_->StatusFlag(), 16);
  Flush();
  EXPECT_TRUE(a_.Take().empty());
  EXPECT_TRUE(b_.Take().empty());
}

TEST_F(BaseStatusTest, LiveKeyReachesOnlyThatObserverAtOnce) {
  base_->SetStatus(BASE_CORRUPTED, NO_ONE);
  // Bit 1 was not set, so the word stays at 4 from bit 2, yet the status is still sent to the
  // given key.
  base_->ClearStatus(BASE_HAS_CONNECTION, key_b_);
  // No clock movement: the single send is not batched.
  std::vector<event::EventT> got = b_.Take();
  ASSERT_EQ(got.size(), 1u);
  ExpectStatusEvent(got[0], 4);
  EXPECT_TRUE(a_.Take().empty());

  base_->SetStatus(BASE_CONNECTED, -1);  // a key no observer has
  base_->SendBaseStatusSingle(-1);
  Flush();
  EXPECT_TRUE(a_.Take().empty());
  EXPECT_TRUE(b_.Take().empty());
}

TEST_F(BaseStatusTest, BitsOutsideTheWordChangeNothing) {
  base_->SetStatus(BASE_CONNECTED, NO_ONE);
  // On hardware that keeps only the low six bits of a shift count, 64 and -64 would hit bit 0, and
  // 65 and -63 bit 1. Bit 0 is set beforehand so that a stray clear shows as well as a stray set.
  for (int bit : {-1, -63, -64, 64, 65, INT_MAX, INT_MIN}) {
    base_->SetStatus(bit, NO_ONE);
    EXPECT_EQ(base_->StatusFlag(), 1) << bit;
    base_->ClearStatus(bit, NO_ONE);
    EXPECT_EQ(base_->StatusFlag(), 1) << bit;
    EXPECT_FALSE(base_->IsStatus(bit)) << bit;
  }
  base_->SetStatus(63, NO_ONE);  // the sign bit is a bit like any other
  EXPECT_TRUE(base_->IsStatus(63));
  // Bit 63 gives INT64_MIN and bit 0 adds 1.
  EXPECT_EQ(base_->StatusFlag(), INT64_MIN + 1);
  base_->ClearStatus(63, NO_ONE);
  EXPECT_EQ(base_->StatusFlag(), 1);
}

// Each thread toggles its own bit and finishes by setting it, so a lost update would show as a
// missing bit at the end. Odd rounds also send to one observer, which runs the event path under
// the same contention.
TEST_F(BaseStatusTest, ConcurrentChangesOfDifferentBitsAreNotLost) {
  std::vector<std::thread> threads;
  for (int bit : {BASE_CONNECTED, BASE_CORRUPTED, BASE_BUSY, BASE_OVERFLOW}) {
    threads.emplace_back([&, bit] {
      for (int i = 0; i < 200; ++i) {
        base_->SetStatus(bit, NO_ONE);
        base_->ClearStatus(bit, i % 2 ? key_a_ : NO_ONE);
      }
      base_->SetStatus(bit, NO_ONE);
    });
  }
  // The threads use the fixture by reference and must end before the word is read.
  for (std::thread& t : threads) t.join();
  // Bits 0, 2, 3 and 4 are set; no thread touches bit 1.
  EXPECT_EQ(base_->StatusFlag(), 0b11101);
}

TEST_F(BaseStatusTest, StoredStatusIsNotTakenAsState) {
  // 31 has all five named bits set, and none of them may survive construction.
  BaseT b(BaseSettingsT{.Name = "x", .StatusFlag = 31}, BaseT::EnvT{.bus = &bus_});
  EXPECT_EQ(b.StatusFlag(), 0);
  b.SetStatus(BASE_BUSY, NO_ONE);
  EXPECT_EQ(b.Settings().StatusFlag, 8);
}

TEST(BaseSetters, AutoSaveDurationAndInterval) {
  BaseT b(BaseSettingsT{.Name = "b", .AutoSaveDuration = "1m", .AutoSaveInterval = "10s"});
  cust_error::Error err = b.SetAutoSaveDuration("ten");
  EXPECT_TRUE(Is(err, cust_error::IncorrectNewBaseProperties));
  // rfind with position 0 tests for a prefix: the general message, a line break and the start of
  // the parser's message. The rest of the parser's wording is left open.
  EXPECT_EQ(err.Text().rfind("#11003 incorrect new base properties\ntime: ", 0), 0u) << err.Text();
  err = b.SetAutoSaveInterval("");
  EXPECT_TRUE(Is(err, cust_error::IncorrectNewBaseProperties));
  EXPECT_EQ(b.Settings().AutoSaveDuration, "1m");
  EXPECT_EQ(b.Settings().AutoSaveInterval, "10s");

  // An Error converts to false when there is none, so EXPECT_FALSE means success here and below.
  EXPECT_FALSE(b.SetAutoSaveDuration("2d"));
  EXPECT_FALSE(b.SetAutoSaveInterval("1h30m"));
  EXPECT_EQ(b.Settings().AutoSaveDuration, "2d");
  EXPECT_EQ(b.Settings().AutoSaveInterval, "1h30m");
}

TEST(BaseSetters, DbSize) {
  // The lambda reads this by reference, so every assignment below changes the answer the next size
  // check gets.
  uint64_t free = 0;
  std::string asked_path;
  BaseT b(BaseSettingsT{.Name = "b", .Path = "/data/bases"},
          BaseT::EnvT{.free_space = [&](const std::string& p) {
            asked_path = p;
            return free;
          }});
  EXPECT_EQ(b.SetDbSize(""), cust_error::BaseIncorrectSize);
  EXPECT_TRUE(Is(b.SetDbSize("many"), util::ErrSyntax));
  EXPECT_TRUE(Is(b.SetDbSize("16e"), util::ErrRange));
  // Sizes up to 2^64 - 1 are sizes, larger than any volume: never a negative
  // maximum, never a range error.
  free = uint64_t{1} << 50;
  for (const char* huge : {"8eb", "15e", "17179869183g", "18446744073709551615"}) {
    EXPECT_EQ(b.SetDbSize(huge), cust_error::BaseNoFreeDiskSpace) << huge;
  }
  EXPECT_EQ(b.Size(), 0);

  // Never opened: size 0, so any size is growth and needs room.
  free = 1 * MB;
  EXPECT_EQ(b.SetDbSize("512kb"), cust_error::BaseNoFreeDiskSpace);  // below the floor of 5 MiB
  EXPECT_EQ(asked_path, "/data/bases");
  free = 10 * MB;
  EXPECT_EQ(b.SetDbSize("20mb"), cust_error::BaseNoFreeDiskSpace);  // above the growth
  // Growth equal to the free space is accepted: 10 MB are needed and 10 MB are free.
  EXPECT_FALSE(b.SetDbSize("10mb"));
  EXPECT_EQ(b.Size(), 10 * MB);
  EXPECT_EQ(b.Settings().DbSize, "");  // the text is the caller's to keep

  free = 0;  // shrinking needs no room
  EXPECT_FALSE(b.SetDbSize("1mb"));
  EXPECT_EQ(b.Size(), 1 * MB);
}

TEST(BaseSettings, DefaultsForZeroOrLess) {
  struct Case {
    int64_t data_size, cache_size, rows, capacity;
  } cases[] = {{0, 0, 200, 10}, {-3, -1, 200, 10}, {7, 500, 7, 500}};
  for (const Case& c : cases) {
    BaseT b(BaseSettingsT{.Name = "b", .DataSize = c.data_size, .IndexCacheSize = c.cache_size});
    EXPECT_EQ(b.RowsPerBlock(), c.rows);
    EXPECT_EQ(b.IndexCacheCapacity(), c.capacity);
  }
}

TEST(BaseSettings, DbSizeParsedSignedWithDefault) {
  BaseT empty(BaseSettingsT{.Name = "b"});
  EXPECT_EQ(*empty.ParseDbSize("500gb"), 500 * GB);
  BaseT huge(BaseSettingsT{.Name = "b", .DbSize = "16eb"});
  // A stored text that fails to parse is an error; the valid default replaces only an empty text.
  EXPECT_TRUE(Is(huge.ParseDbSize("500gb").error(), util::ErrRange));
}

TEST(BaseSettings, TransitValues) {
  BaseT b(BaseSettingsT{.Name = "b"});
  EXPECT_FALSE(b.Settings().TransitValues.has_value());
  EXPECT_FALSE(b.GetTransitValue("k").second);
  b.RemoveTransitValue("k");  // nothing to remove is fine
  b.SetTransitValue("k", cross_def::Value(int64_t{5}));
  auto [v, found] = b.GetTransitValue("k");
  EXPECT_TRUE(found);
  EXPECT_EQ(v, cross_def::Value(int64_t{5}));
  b.RemoveTransitValue("k");
  EXPECT_FALSE(b.GetTransitValue("k").second);
  // The map stays present though its only key is gone, unlike the null it started from.
  EXPECT_TRUE(b.Settings().TransitValues.has_value());
}

TEST(BaseSettings, StoredMapKeysAndRoundTrip) {
  BaseSettingsT s{.Uid = "s123",
                  .Name = "plant",
                  .Path = "/d",
                  .DataSize = 200,
                  .Looping = {config::LoopDuration, "30d"},
                  .DbSize = "1gb",
                  .IndexCacheSize = 100,
                  .FsType = "fs_mp",
                  .AutoSave = true,
                  .AutoSaveInterval = "1m"};
  BaseT b(s);
  b.SetStatus(BASE_CONNECTED, NO_ONE);
  cross_def::Map m = cobaltine::Map(b.Settings(), "db");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The map yields its keys in sorted order, and unset fields are listed too. These are the names
  // used in the stored document, so changing a tag would stop matching records already written.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "auto_add_series", "auto_save", "auto_save_duration", "auto_save_interval",
                      "comment", "data_size", "db_size", "fs_type", "index_cache_size", "looping",
                      "name", "path", "status", "transit_values", "uid", "use_index_cache"}));
  EXPECT_EQ(m.at("status"), cross_def::Value(int64_t{1}));
  // A null map is stored as an explicit nothing value under its key, not left out.
  EXPECT_TRUE(m.at("transit_values").IsNothing());
  const cross_def::Map* looping = m.at("looping").AsMap();
  ASSERT_NE(looping, nullptr);
  EXPECT_EQ(looping->at("lt"), cross_def::Value(std::string("30d")));

  BaseSettingsT back;
  ASSERT_FALSE(cobaltine::FromMap(m, back, "db"));
  // The record had bit 0 set after s was copied into it, so the expected value needs the same
  // status.
  s.StatusFlag = 1;
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.Looping.ToConfig().LifeTime, 30 * 24 * 3600 * int64_t{1000000000});
}

class BaseInfoBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test a path of its own.
    static std::atomic<int> n{0};
    auto mem = std::make_unique<MemoryFS>();
    ASSERT_FALSE(mem->Init(
        BaseInterface{4050, "/base-record-test-" + std::to_string(n++), "b", "mem_fs", 1 * MB}));
    fs_ = std::make_unique<FaultInjectionFS>(std::move(mem));
  }
  void TearDown() override { (void)fs_->Remove(); }

  std::unique_ptr<FaultInjectionFS> fs_;
  BaseT base_{BaseSettingsT{.Name = "b"}};
};

TEST_F(BaseInfoBlockTest, GenerateThenRead) {
  std::vector<uint8_t> block = base_.GenerateInfoBlock();
  ASSERT_EQ(block.size(), 4050u);
  // Eight 64-bit words at 8-byte steps. The 200 is the default row count, and the word after it,
  // at offset 24, is the byte order, 0 for big-endian.
  const uint64_t words[] = {3, 0, 200, 0, 8, 8, 4, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(util::GetU64(block.data() + 8 * i), words[i]) << i;

  ASSERT_FALSE(fs_->WriteAt(block, 0));
  // 8100 is 2 * 4050, the start of the third block.
  ASSERT_FALSE(base_.UpdateSystemSeriesOffset(*fs_, 8100));
  ASSERT_FALSE(base_.UpdateVersion(*fs_, 1));
  EXPECT_EQ(base_.Version(), 0u);  // the record's version is not changed by the write
  // Only this read brings the version written above into the record.
  ASSERT_FALSE(base_.GetInfoBlock(*fs_));
  EXPECT_EQ(base_.Version(), 1u);
  EXPECT_EQ(base_.Type(), 0u);
  EXPECT_EQ(base_.BlockDataSize(), 200u);
  EXPECT_EQ(base_.SystemSeriesOffset(), 8100);

  ASSERT_FALSE(base_.UpdateVersion(*fs_, 4));
  // Version 4 is refused, but the fields read with it are still stored.
  EXPECT_EQ(base_.GetInfoBlock(*fs_), cust_error::BaseUnknownFormat);
  EXPECT_EQ(base_.Version(), 4u);
}

TEST_F(BaseInfoBlockTest, LittleEndianBaseRecordsItsOrder) {
  base_.SetConvOrder(ravel_shift::kLittleEndian);
  std::vector<uint8_t> block = base_.GenerateInfoBlock();
  // The word reads as 1 through the big-endian helper, so the info block keeps its own byte order
  // whatever order the base uses. A 1 written little-endian would read as 2^56.
  EXPECT_EQ(util::GetU64(block.data() + 24), 1u);
  EXPECT_EQ(base_.Converter().Order, ravel_shift::kLittleEndian);
}

TEST_F(BaseInfoBlockTest, FailedOffsetWriteKeepsTheRecord) {
  ASSERT_FALSE(fs_->WriteAt(base_.GenerateInfoBlock(), 0));
  ASSERT_FALSE(base_.UpdateSystemSeriesOffset(*fs_, 4050));
  // Set after the two good writes, so that the fault hits the next offset update.
  fs_->SetPlan(FaultPlan{.write_error_call = 1});
  EXPECT_TRUE(base_.UpdateSystemSeriesOffset(*fs_, 8100));
  EXPECT_EQ(base_.SystemSeriesOffset(), 4050);
}

TEST_F(BaseInfoBlockTest, ShortDataSpaceGivesTheStorageError) {
  // 2000 bytes are less than one 4050-byte block, so the read fails with an error other than the
  // unknown format, and GetInfoBlock returns before it changes any field.
  std::vector<uint8_t> half(2000, 0);
  ASSERT_FALSE(fs_->WriteAt(half, 0));
  cust_error::Error err = base_.GetInfoBlock(*fs_);
  EXPECT_TRUE(Is(err, ErrOutOfMemory)) << err.Text();
  EXPECT_EQ(base_.Version(), 0u);
}

}  // namespace
}  // namespace core

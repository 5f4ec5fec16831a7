// A catalogue over a store of its own in a scratch folder: a configuration
// whose DbPath is "<tmp>/data/", the data root "<tmp>/root/", an event bus on
// a manual clock with one observer, and seams to inject store failures
// (triggers of "bases"), rename failures, free space and volume figures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/config/config.h"
#include "foundation/event/event_system.h"

namespace core::testing {

// Fails every request of its kind while `fail` is set; runs `hook` (set
// before the store is shared) first.
class FailTrigger : public cobaltine::TriggerT {
 public:
  std::atomic<bool> fail{false};
  std::function<void()> hook;
  // The hook runs before `fail` is read, so a hook that sets `fail` makes the very request it was
  // called for fail.
  cobaltine::TriggerResultT F(cobaltine::CobaltineT&, std::string_view, const cross_def::MapPtr&,
                              const cobaltine::OptionsInstT&) override {
    if (hook) hook();
    cobaltine::TriggerResultT r;
    if (fail) r.err = cust_error::Error::Plain("injected store failure");
    return r;
  }
};

// Collects what one observer was handed.
struct Inbox {
  std::mutex mu;
  std::vector<event::EventT> events;

  // The observer captures this Inbox by address, so the Inbox must outlive the bus it is attached
  // to. `mu` guards `events` because batches may arrive while a test calls Take.
  event::EventSystemT::Observer Observer() {
    return [this](const std::vector<event::EventT>& batch, bool) {
      std::lock_guard lk(mu);
      events.insert(events.end(), batch.begin(), batch.end());
    };
  }
  std::vector<event::EventT> Take() {
    std::lock_guard lk(mu);
    // Moving out leaves the vector empty, so each Take returns only what arrived since the
    // previous one.
    return std::move(events);
  }
};

// The "status" of a base-status event, -1 for any other event.
inline int64_t StatusOf(const event::EventT& e) {
  const auto* p = std::get_if<event::OutPacketT>(&e.Event);
  // The type is checked before "status" is looked up, so events of another kind never reach at().
  // A status that is not an int64_t also gives -1.
  if (e.Type != event::BaseStatus || p == nullptr) return -1;
  const int64_t* s = p->Param.at("status").If<int64_t>();
  return s != nullptr ? *s : -1;
}

// The constructor builds the catalogue but does not call Init; a test does that itself, after
// preparing whatever files or documents Init should find.
class BasesFixture : public ::testing::Test {
 protected:
  BasesFixture() : bus_(&bus_clock_) {
    key_ = bus_.Attach(inbox_.Observer());
    std::filesystem::create_directories(Data());
    std::filesystem::create_directories(Root());
    OpenStore();
    auto cfg = config::DecodeOptions("{}");
    EXPECT_TRUE(cfg.ok());
    cfg_ = std::move(*cfg);
    cfg_->SetDbPath(Data() + "/");
    NewBases();
  }

  void OpenStore() {
    cobaltine::OptionsT o;
    o.Opt.PK = "id";
    o.Opt.Encoder = &cobaltine::Json;
    // Documents of "bases" are keyed by "name" instead of the store-wide "id"; Doc relies on this
    // when it selects by base name.
    cobaltine::OptionsInstT bases;
    bases.PK = "name";
    o.Direct["bases"] = bases;
    // The store shares these trigger objects with the fixture, so a test can set `fail` on them
    // long after the store was opened.
    o.TriggerInsert["bases/"] = insert_fail_;
    o.TriggerUpdate["bases/"] = update_fail_;
    o.TriggerInsert["/grp/*"] = group_insert_;
    auto db = cobaltine::CobaltineT::Open(dir_.path() + "/cfg/main.cfg", std::move(o));
    ASSERT_TRUE(db.ok());
    store_ = std::move(*db);
  }

  BasesOptions Options() {
    BasesOptions o;
    o.bus = &bus_;
    o.free_space = [this](const std::string&) { return free_.load(); };
    o.disk_usage = [this](const std::string&) -> cust_error::Result<UnitStat> {
      // Each query gives a different Free: 999 for the first, 998 for the second. A test can thus
      // tell a cached figure from a fresh one.
      const int n = ++disk_queries_;
      return UnitStat{.Total = 1000, .Free = 1000 - static_cast<uint64_t>(n), .Used = 7};
    };
    o.memory_usage = [this]() -> cust_error::Result<UnitStat> {
      const int n = ++memory_queries_;
      return UnitStat{.Total = 2000, .Free = static_cast<uint64_t>(n)};
    };
    o.clock = &info_clock_;
    o.rename = [this](const std::string& from, const std::string& to) {
      // Renames are numbered from 0 over the fixture's whole life, injected failures included.
      // With rename_fail_ = {{1, EXDEV}} the first rename is done, the second returns EXDEV
      // without touching the disk, and the third is real again.
      const int n = renames_++;
      if (auto it = rename_fail_.find(n); it != rename_fail_.end()) return it->second;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    o.main_path = Root() + "/";
    // A check_base set here takes the place of the repair module's check, so opening a base only
    // counts in checks_ and succeeds.
    o.sorvik.check_base = [this](BaseT&) -> cust_error::Error {
      ++checks_;
      return {};
    };
    return o;
  }

  // A second call acts as a restart over the same store: the new catalogue is constructed first,
  // then the old one is destroyed. The new one needs its own Init, and the fixture's counters
  // carry on.
  void NewBases() { bases_ = std::make_unique<BasesT>(store_.get(), cfg_.get(), Options()); }

  // Lets the batch being collected go out.
  void Flush() {
    // The bus must already be sleeping on its clock before time moves; if Advance came first, the
    // sleep would start from the later time and the batch would not go out.
    bus_clock_.WaitForSleepers(1);
    bus_clock_.Advance(event::EventSystemT::kBatchPeriod + std::chrono::milliseconds(1));
    bus_.WaitIdleForTest();
  }

  std::string Data() const { return dir_.path() + "/data"; }
  std::string Root() const { return dir_.path() + "/root"; }
  std::string Tmp() const { return dir_.path(); }

  static bool Exists(const std::string& p) {
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it counts as absent.
    return std::filesystem::exists(p, ec);
  }
  static void Touch(const std::string& p, const std::string& bytes = "x") {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // Touch returns. An existing file is overwritten.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The stored document of a base, null when there is none.
  cross_def::MapPtr Doc(const std::string& name) {
    auto recs = store_->NewSelect().From("bases").PKs({name}).Select();
    // A failed select also gives null, so null alone does not prove that the document is missing.
    if (!recs.ok() || recs->empty()) return nullptr;
    return (*recs)[0].Data;
  }
  static std::string Text(const cross_def::MapPtr& doc, const std::string& key) {
    // The two markers keep a missing document or key apart from a value of another type.
    if (doc == nullptr || doc->count(key) == 0) return "<none>";
    const std::string* s = doc->at(key).If<std::string>();
    return s != nullptr ? *s : "<not text>";
  }

  BaseSettingsT Settings(const std::string& name, const std::string& path,
                         const std::string& kind = "fs_mp") {
    BaseSettingsT s;
    s.Name = name;
    s.Path = path;
    s.FsType = kind;
    s.DbSize = "64MB";
    return s;
  }
  BasesT::BasePtr MustGet(const std::string& name) {
    auto b = bases_->Get(name);
    EXPECT_TRUE(b.ok()) << name;
    return b.ok() ? *b : nullptr;
  }
  // Adds series "s<id>" of `type` with these ids to the closed base `name`.
  void AddSeriesTo(const std::string& name, const std::vector<int64_t>& ids, int64_t type = 5) {
    // ids {1, 2} add "s1" and "s2". The connection is needed because Db() is used below; the
    // Disconnect at the end closes at once, leaving the base closed for calls such as Move.
    ASSERT_FALSE(bases_->Connect(name, -1, "test"));
    for (int64_t id : ids) {
      SeriesT s;
      s.Id = id;
      s.Name = "s" + std::to_string(id);
      s.Type = type;
      EXPECT_FALSE(MustGet(name)->Db()->Series().Add(s)) << id;
    }
    ASSERT_FALSE(bases_->Disconnect(name, -1));
  }

  // Members are destroyed in reverse order, so the declaration order matters: bases_ goes first,
  // while the store, configuration, bus and clocks it points to still exist, and bus_ goes before
  // the inbox and clock it uses.
  TestDir dir_;
  concurrency::ManualClock bus_clock_;
  // Separate from the bus clock, so that Flush neither ages the disk figures nor runs down a
  // linger period.
  concurrency::ManualClock info_clock_;
  Inbox inbox_;
  event::EventSystemT bus_;
  int64_t key_ = -1;
  std::shared_ptr<FailTrigger> insert_fail_ = std::make_shared<FailTrigger>();
  std::shared_ptr<FailTrigger> update_fail_ = std::make_shared<FailTrigger>();
  std::shared_ptr<FailTrigger> group_insert_ = std::make_shared<FailTrigger>();  // tag groups
  std::unique_ptr<cobaltine::CobaltineT> store_;
  std::unique_ptr<config::CfgT> cfg_;
  // 2^40 bytes, 1 TiB. It is read at each call, so a test can lower it while the catalogue is in
  // use.
  std::atomic<uint64_t> free_{uint64_t{1} << 40};
  std::atomic<int> disk_queries_{0};
  std::atomic<int> memory_queries_{0};
  std::atomic<int> checks_{0};
  int renames_ = 0;
  std::map<int, int> rename_fail_;  // rename number -> errno
  std::unique_ptr<BasesT> bases_;
};

// Runs the test body in `dir`, for relative paths.
class ScopedChdir {
 public:
  // The working directory belongs to the whole process, so other threads using relative paths are
  // affected too.
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) != nullptr) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() {
    // When getcwd failed, old_ is empty and there is no directory to return to.
    if (!old_.empty()) {
      EXPECT_EQ(::chdir(old_.c_str()), 0);
    }
  }

 private:
  std::string old_;
};

}  // namespace core::testing

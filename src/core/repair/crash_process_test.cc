// A real process crash: a child process writes into a file-kind base with
// several threads (rows in time order, rows out of order that go into older
// blocks, blob records) while the index saver runs every few milliseconds,
// and is killed with SIGKILL at a random moment. The parent reopens the base
// through the opener with the open-time check in place, and holds it to what
// the child reported: after each completed flush of the write blocks the
// child sends how many writes of each writer had returned before it.
//
// The child is this test binary again (fork and exec, so that it starts
// with no thread of the parent), running the CrashProcessChild test, which
// does nothing unless the parent's environment variable names its base.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base_record/base.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/util/file.h"

extern char** environ;

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;

constexpr char kChildEnv[] = "QUILLON_CRASH_CHILD";
constexpr int64_t kInOrder = 20;     // rows in time order
constexpr int64_t kOutOfOrder = 21;  // rows shuffled within windows of 8
constexpr int64_t kRecords = 22;     // blob records of one to three parts
constexpr int64_t kLintType = 6;
constexpr int64_t kTextType = 19;
constexpr int kWriters = 3;
// Writes of one writer in one round at most, so that a round's reads stay
// within one paged read.
constexpr int64_t kMaxWrites[kWriters] = {3000, 3000, 800};
// Each round writes after every time of the rounds before.
constexpr int64_t kRoundSpan = int64_t{1} << 24;
constexpr int kRounds = 10;

// An older row goes into its block in the block cache; the write-block flush
// and the auto-save write changed cached blocks back too, so the out-of-order
// writer's flushed rows must survive the kill like the others'.
constexpr bool kCachedOlderRowsSavedByFlush = true;

int64_t SeriesOf(int w) { return w == 0 ? kInOrder : w == 1 ? kOutOfOrder : kRecords; }

// The time of writer w's i-th write in round `round`.
int64_t TimeOf(int w, int round, int64_t i) {
  const int64_t base = (round + 1) * kRoundSpan;
  if (w == 0) return base + i;
  if (w == 2) return base + i * 10;
  // A fixed shuffle per window, so that later writes of a window go before
  // earlier ones.
  std::array<int64_t, 8> perm;
  std::iota(perm.begin(), perm.end(), 0);
  std::mt19937 rng(static_cast<uint32_t>(round * 1000003 + i / 8));
  std::shuffle(perm.begin(), perm.end(), rng);
  return base + (i / 8) * 8 + perm[static_cast<size_t>(i % 8)];
}

int64_t RowValue(int64_t t) { return t * 3 + 1; }
std::string RecordValue(int64_t t) {
  const size_t len = static_cast<size_t>(10 + (t * 37) % 200);
  std::string s(len, 'a');
  for (size_t k = 0; k < len; ++k)
    s[k] = static_cast<char>('a' + (t + static_cast<int64_t>(k)) % 26);
  return s;
}

// One report on the pipe: writes of each writer that had returned before a
// flush that completed, and the writes that failed.
struct Report {
  int64_t done[kWriters] = {0, 0, 0};
  int64_t errors = 0;
};

BaseSettingsT ChildSettings(const std::string& path, const std::string& name) {
  BaseSettingsT s;
  s.Name = name;
  s.Path = path;
  s.DataSize = 4;
  s.FsType = "fs";
  s.DbSize = "64MB";
  s.AutoSave = true;
  s.AutoSaveDuration = "1s";
  s.AutoSaveInterval = "1s";
  return s;
}

// ---- the child ----

void WriteReport(int fd, const Report& r) {
  static_assert(sizeof(Report) <= PIPE_BUF, "one write is atomic");
  const ssize_t n = ::write(fd, &r, sizeof r);
  if (n != static_cast<ssize_t>(sizeof r)) std::_Exit(3);
}

// Writes until it is killed.
[[noreturn]] void ChildMain(const std::string& path, const std::string& name, int round, int fd) {
  BaseT b(ChildSettings(path, name));
  SorvikOptions so;
  so.index_save_period = std::chrono::milliseconds(15);
  if (Error err = Sorvik::Open(b, "crash child", so)) {
    std::fprintf(stderr, "child open: %s\n", err.Text().c_str());
    std::_Exit(2);
  }
  std::shared_ptr<Sorvik> db = b.Db();
  std::atomic<int64_t> done[kWriters];
  std::atomic<int64_t> errors{0};
  for (auto& d : done) d.store(0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const QualityT q{0, 0, 0, static_cast<uint8_t>(w)};
      for (int64_t i = 0; i < kMaxWrites[w]; ++i) {
        const int64_t t = TimeOf(w, round, i);
        const cross_def::Value v =
            w == 2 ? cross_def::Value(RecordValue(t)) : cross_def::Value(RowValue(t));
        if (!db->Add(SeriesOf(w), t, v, q).ok()) {
          errors.fetch_add(1);
          return;
        }
        done[w].store(i + 1);
      }
    });
  }
  for (;;) {
    Report r;
    for (int w = 0; w < kWriters; ++w) r.done[w] = done[w].load();
    Error err;
    {
      std::lock_guard<std::mutex> l(db->GetBlockList().blockDBMutex());
      err = db->GetBlockList().Flush();
    }
    r.errors = errors.load() + (err ? 1 : 0);
    WriteReport(fd, r);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

TEST(CrashProcessChild, WritesUntilKilled) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of CrashProcess";
  std::istringstream in(spec);
  std::string path, name;
  int round = 0, fd = -1;
  std::getline(in, path, '\n');
  std::getline(in, name, '\n');
  in >> round >> fd;
  ChildMain(path, name, round, fd);
}

// ---- the parent ----

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child StartChild(const std::string& path, const std::string& name, int round) {
  int p[2];
  if (::pipe(p) != 0) return {};
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::string env = std::string(kChildEnv) + "=" + path + "\n" + name + "\n" +
                          std::to_string(round) + " " + std::to_string(p[1]);
  std::vector<std::string> envs{env};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) != 0) envs.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashProcessChild.WritesUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return {};
  }
  return {pid, p[0]};
}

// Reads whole reports until EOF or `until` (or the first one, with `first`);
// false when none came in time.
bool ReadReports(int fd, Report* last, std::chrono::steady_clock::time_point until, bool* eof,
                 bool first = false) {
  bool any = false;
  std::vector<uint8_t> partial;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return any;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return any;
    uint8_t buf[sizeof(Report) * 16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      *eof = true;
      return any;
    }
    partial.insert(partial.end(), buf, buf + n);
    while (partial.size() >= sizeof(Report)) {
      std::memcpy(last, partial.data(), sizeof(Report));
      partial.erase(partial.begin(), partial.begin() + sizeof(Report));
      any = true;
    }
    if (first && any) return true;
  }
}

// A read without a decoder gives a row's slot as its 8 bytes and a
// record's bytes as text or bytes.
bool ValueIs(Sorvik& db, int w, const RecT& rec) {
  if (w == 2) {
    const std::string want = RecordValue(rec.Time);
    if (const auto* s = std::get_if<std::string>(&rec.Value)) return *s == want;
    if (const auto* b = std::get_if<cross_def::Bytes>(&rec.Value)) {
      return std::string(b->begin(), b->end()) == want;
    }
    return false;
  }
  cross_def::Array8 slot{};
  if (db.DB()->Converter().ValToBinaryAs(cross_def::Value(RowValue(rec.Time)), slot)) return false;
  return rec.Value == cross_def::Value(slot) || rec.Value == cross_def::Value(RowValue(rec.Time));
}

// The times of a round's window, from each end: strictly increasing both
// ways and the same both ways; values as the child wrote them.
std::vector<int64_t> ReadRound(Sorvik& db, int w, int round) {
  const int64_t id = SeriesOf(w);
  const int64_t lo = (round + 1) * kRoundSpan, hi = (round + 2) * kRoundSpan - 1;
  std::vector<int64_t> got[2];
  int k = 0;
  for (int64_t dir : {toMax, toMin}) {
    SCOPED_TRACE(dir == toMax ? "forwards" : "backwards");
    Result<RecWitchCP> r = db.GetRangeDirection(id, lo, hi, GetRangeLimitSimple, dir, nullptr, 0,
                                                concurrency::Context::Background());
    EXPECT_TRUE(r.ok()) << "series " << id << ": " << r.error().Text();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->HasContinuation) << "series " << id;
    for (const RecT& rec : r->Recs) {
      if (!got[k].empty()) {
        EXPECT_LT(got[k].back(), rec.Time) << "series " << id << " repeats or reorders a time";
      }
      got[k].push_back(rec.Time);
      if (k != 0) continue;
      EXPECT_TRUE(ValueIs(db, w, rec))
          << "time " << rec.Time << " of series " << id << " reads another value";
    }
    ++k;
  }
  EXPECT_EQ(got[0], got[1]) << "series " << id << " reads differently from its two ends";
  return got[0];
}

TEST(CrashProcess, KilledWriterLosesNothingFlushed) {
  testing::EngineOptions eo;
  eo.fs_type = "fs";
  event::EventSystemT bus;
  std::mutex mu;
  std::vector<cross_def::OutPacketT> events;
  const int64_t observer = bus.Attach([&](const std::vector<event::EventT>& batch, bool) {
    std::lock_guard<std::mutex> l(mu);
    for (const event::EventT& e : batch) {
      if (e.Type != event::BaseRepairStatus) continue;
      if (auto* p = std::get_if<cross_def::OutPacketT>(&e.Event)) events.push_back(*p);
    }
  });
  SorvikOptions so;
  RepairOptions ro;
  ro.bus = &bus;
  UseRepair(so, ro);
  testing::EngineFixture f(eo, so);
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kInOrder, kLintType));
  ASSERT_FALSE(f.AddSeries(kOutOfOrder, kLintType));
  ASSERT_FALSE(f.AddSeries(kRecords, kTextType));
  f.Close();
  const BaseSettingsT s = f.base().Settings();
  const std::string marker = BasePath(s.Path, s.Name) + ".lock";

  // What each round's last report promised.
  std::vector<Report> promised;
  std::mt19937 rng(20240611);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child c = StartChild(s.Path, s.Name, round);
    ASSERT_GT(c.pid, 0) << "fork failed";
    Report last;
    bool eof = false;
    const bool started = ReadReports(
        c.fd, &last, std::chrono::steady_clock::now() + std::chrono::seconds(20), &eof, true);
    // A random moment after the first report; the pipe keeps what comes
    // until the kill.
    if (started && !eof) {
      const auto kill_at = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(20 + static_cast<int>(rng() % 250));
      ReadReports(c.fd, &last, kill_at, &eof);
    }
    ::kill(c.pid, SIGKILL);
    ReadReports(c.fd, &last, std::chrono::steady_clock::now() + std::chrono::seconds(5), &eof);
    ::close(c.fd);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ASSERT_TRUE(started) << "the child sent no report";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own, status " << status;
    EXPECT_EQ(last.errors, 0) << "writes failed in the child";
    promised.push_back(last);
    ASSERT_TRUE(*util::IsExistsFile(marker)) << "the killed child left no open marker";

    const size_t seen = [&] {
      std::lock_guard<std::mutex> l(mu);
      return events.size();
    }();
    Error err = f.Open();
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_EQ(events.size(), seen + 1) << "the open-time check did not run";
      EXPECT_EQ(events.back().Code, 0) << events.back().Description;
    }
    ASSERT_FALSE(err) << err.Text();
    testing::CheckInvariants(*f.db());
    // Every round so far: its flushed writes are there, and nothing else
    // than what its writers wrote.
    for (int r = 0; r <= round; ++r) {
      for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w) + " of round " + std::to_string(r));
        const std::vector<int64_t> got = ReadRound(*f.db(), w, r);
        std::vector<int64_t> want;
        for (int64_t i = 0; i < promised[static_cast<size_t>(r)].done[w]; ++i) {
          want.push_back(TimeOf(w, r, i));
        }
        std::sort(want.begin(), want.end());
        std::vector<int64_t> missing;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(missing));
        const bool durable = w != 1 || kCachedOlderRowsSavedByFlush;
        EXPECT_TRUE(missing.empty() || !durable)
            << missing.size() << " flushed times are gone, the first "
            << (missing.empty() ? 0 : missing.front());
        std::vector<int64_t> all;
        for (int64_t i = 0; i < kMaxWrites[w]; ++i) all.push_back(TimeOf(w, r, i));
        std::sort(all.begin(), all.end());
        EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()))
            << "a time no writer wrote";
      }
    }
    if (::testing::Test::HasFatalFailure()) break;
    f.Close();
    EXPECT_FALSE(*util::IsExistsFile(marker));
  }
  bus.Detach(observer);
  // The kills came after writes had been flushed, or the test proves nothing.
  for (int w = 0; w < kWriters; ++w) {
    int64_t flushed = 0;
    for (const Report& r : promised) flushed += r.done[w];
    EXPECT_GT(flushed, 0) << "writer " << w << " never had a flushed write";
  }
}

}  // namespace
}  // namespace core

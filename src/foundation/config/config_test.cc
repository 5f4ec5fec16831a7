/*
 * Drives the configuration record through its life: JSON text is decoded into a record, setters
 * change it, Save writes it back, and NewOptions publishes it as Cfg(). The data root can be set
 * once per process, so a global environment makes it before the tests run, and the fixture gives
 * each test its own folder below it with the log captured in memory. Table-driven cases compare
 * whole snapshots, so a field changed by mistake shows up as well as one that failed to change.
 * The later tests cover failed and concurrent saves, processor pinning across threads, and setters
 * racing readers.
 */
#include "foundation/config/config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::ErrorEntry;

// The data root of this test process; MainPath can be set only once.
class RootEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, so ResolvePath has its root by the time a test needs it. mkdtemp
  // overwrites the X's in place, which is why the template is a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(SetMainPath(root_));  // the trailing "/" is added
  }
  void TearDown() override { fs::remove_all(root_); }
  // Has no trailing "/", unlike MainPath(); users of it add their own.
  static const std::string& Root() { return root_; }

 private:
  static inline std::string root_;
};
// The variable exists so that its initializer registers the environment during static
// initialization, before the tests are run. googletest takes ownership of the object, so nothing
// here deletes it.
const auto* const kRootEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Log target with a frozen clock and a locked buffer: whole log lines can be compared as text, and
// saves running in several threads may write to it at once.
class CapturedLog : public logger::LogEnv {
 public:
  // Appears in the log as "2026/03/14 10:15:00", the stamp FailedSaveLeavesTheOldFile searches
  // for.
  logger::LocalTime Now() override { return {2026, 3, 14, 10, 15, 0}; }
  void WriteStdout(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    out_ += bytes;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

// Gives every test an empty folder and a fresh log. The helpers read and write with plain streams
// and system calls, so what they report does not depend on the code under test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetEnvForTest(&log_);
    // A std::string serves as the template because data() is writable: mkdtemp puts the final name
    // into it.
    std::string tmpl = RootEnvironment::Root() + "/t.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The logger was handed a pointer to log_, which dies with the fixture, so it must be detached
    // here.
    logger::SetEnvForTest(nullptr);
    fs::remove_all(dir_);
  }

  // Sets the mode with chmod after writing because the mode at creation is cut down by the umask.
  // The stream is a temporary, closed at the end of its statement, so the text is in the file
  // before the path is returned.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // Returns an empty string when the file cannot be opened.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted because directory order is unspecified. Names starting with a dot are included, so a
  // temporary file left over by Save would be seen.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mask drops the file type bits and keeps the permissions. If stat fails the zeroed
  // structure gives 0, which matches none of the expected modes.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  CapturedLog log_;
  std::string dir_;
};

// The values of a file holding "{}".
CfgValuesT Defaults() {
  // The limits already hold their defaults in a new CfgValuesT. Decoding adds just two things: a
  // tryConnect of 0 becomes 1, and an empty time-out becomes "1m" with its parsed value.
  CfgValuesT v;
  v.TryConnect = 1;
  v.WebClientApi.Timeout = "1m";
  v.WebClientApi.DTimeout = util::kMinute;
  return v;
}

// Each case states only its difference from Defaults(), so a key that spills into another field
// fails the comparison.
TEST_F(ConfigTest, DecodesFields) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(CfgValuesT&)> want;  // applied to Defaults()
  } cases[] = {
      {"empty object", "{}", [](CfgValuesT&) {}},
      {"null document", "null", [](CfgValuesT&) {}},
      {"every field",
       R"({"port":7777,"address":"::1","tryConnect":3,"db_path":"./db","cpu":2,
           "read_cache_size":500,"baseAutoRepair":true,
           "web_client_api":{"enable":true,"port":7779,"address":"127.0.0.1","timeout":"90s"},
           "looping":{"type":2,"lt":"30d"},"hot_start":true})",
       [](CfgValuesT& v) {
         // DbPath stays "./db" as written: decoding does not resolve it against the data root.
         v.Port = 7777, v.Address = "::1", v.TryConnect = 3, v.DbPath = "./db", v.CPU = 2;
         v.ReadCacheSize = 500, v.BaseAutoRepair = true, v.HotStart = true;
         v.WebClientApi = {true, 7779, "127.0.0.1", "90s", 90 * util::kSecond};
         v.Looping = {LoopDuration, "30d", 30 * util::kDay};
       }},
      {"keys in any case",
       R"({"PORT":1,"Address":"a","TRYCONNECT":4,"DB_PATH":"p","Cpu":3,"READ_cache_SIZE":7,
           "baseautorepair":true,"Web_Client_Api":{"ENABLE":true,"Port":2,"TimeOut":"2s"},
           "LOOPING":{"TYPE":1,"LT":"1h"},"HOT_START":true})",
       [](CfgValuesT& v) {
         v.Port = 1, v.Address = "a", v.TryConnect = 4, v.DbPath = "p", v.CPU = 3;
         v.ReadCacheSize = 7, v.BaseAutoRepair = true, v.HotStart = true;
         // The address is missing from this case's JSON and therefore stays empty, while the other
         // three keys match despite their case.
         v.WebClientApi = {true, 2, "", "2s", 2 * util::kSecond};
         v.Looping = {LoopNone, "1h", util::kHour};
       }},
      {"later key wins", R"({"port":1,"Port":2})", [](CfgValuesT& v) { v.Port = 2; }},
      {"nested objects merge", R"({"web_client_api":{"port":5},"WEB_CLIENT_API":{"enable":true}})",
       [](CfgValuesT& v) { v.WebClientApi.Port = 5, v.WebClientApi.Enable = true; }},
      {"unknown keys and nulls",
       R"({"extra":[1,{"x":2}],"port":null,"web_client_api":null,"looping":{"type":null},"cpu":6})",
       [](CfgValuesT& v) { v.CPU = 6; }},
      {"integers exactly as 64-bit",
       R"({"tryConnect":9007199254740993,"cpu":-9223372036854775808,"read_cache_size":9223372036854775807})",
       [](CfgValuesT& v) {
         // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating
         // point would give 9007199254740992. The other two values are the ends of the 64-bit
         // range.
         v.TryConnect = 9007199254740993, v.CPU = INT64_MIN, v.ReadCacheSize = INT64_MAX;
       }},
      // 0 is each protocol's default port.
      {"ports at their bounds", R"({"port":65535,"web_client_api":{"port":0}})",
       [](CfgValuesT& v) { v.Port = 65535; }},
      {"type 255 fits", R"({"looping":{"type":255}})", [](CfgValuesT& v) { v.Looping.Type = 255; }},
      {"unparsable lifetime loads as 0", R"({"looping":{"type":2,"lt":"30x"}})",
       [](CfgValuesT& v) {
         // The text "30x" is kept although it does not parse, and the load still succeeds. A
         // time-out that does not parse makes the load fail instead.
         v.Looping = {LoopDuration, "30x", 0};
       }},
      {"time-out with days", R"({"web_client_api":{"timeout":"1d"}})",
       [](CfgValuesT& v) { v.WebClientApi.Timeout = "1d", v.WebClientApi.DTimeout = util::kDay; }},
      {"time-out 24h", R"({"web_client_api":{"timeout":"24h"}})",
       [](CfgValuesT& v) { v.WebClientApi.Timeout = "24h", v.WebClientApi.DTimeout = util::kDay; }},
      {"empty time-out", R"({"web_client_api":{"timeout":""}})", [](CfgValuesT&) {}},
      // Zero would fail every read: the default, as for an empty one.
      {"time-out 0s", R"({"web_client_api":{"timeout":"0s"}})", [](CfgValuesT&) {}},
      {"negative time-out", R"({"web_client_api":{"timeout":"-1m"}})", [](CfgValuesT&) {}},
      {"tryConnect 0", R"({"tryConnect":0})", [](CfgValuesT&) {}},
      {"connection caps and queue bound",
       R"({"max_connections":5,"max_connections_per_ip":2,"max_cache_queue":1048576})",
       [](CfgValuesT& v) {
         v.MaxConnections = 5, v.MaxConnectionsPerIp = 2, v.MaxCacheQueue = 1048576;
       }},
      {"caps below 1 are the defaults",
       R"({"max_connections":0,"max_connections_per_ip":-1,"max_cache_queue":0})",
       [](CfgValuesT&) {}},
  };
  for (const Case& c : cases) {
    auto r = DecodeOptions(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    CfgValuesT want = Defaults();
    c.want(want);
    EXPECT_EQ((*r)->Snapshot(), want) << c.name;
  }
}

// Messages are compared whole. They name a field by the record's own spelling and full path, so
// "PORT" inside "Web_Client_Api" is reported as "web_client_api.port". A number written as 1e3 is
// refused although it is whole, and one past the 64-bit range is reported as out of range, not as
// a wrong type.
TEST_F(ConfigTest, RefusesWrongTypesAndRanges) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port":"7777"})", R"(config: "port": expected an integer, got string "7777")"},
      {R"({"port":1.5})", R"(config: "port": expected an integer, got number 1.5)"},
      {R"({"port":1e3})", R"(config: "port": expected an integer, got number 1000.0)"},
      {R"({"port":true})", R"(config: "port": expected an integer, got boolean true)"},
      {R"({"port":9223372036854775808})", R"(config: "port": 9223372036854775808 is out of range)"},
      // Ports are 16 bits: never wrapped (99999 would listen on 34463).
      {R"({"port":65536})", R"(config: "port": 65536 is out of range)"},
      {R"({"port":99999})", R"(config: "port": 99999 is out of range)"},
      {R"({"port":-1})", R"(config: "port": -1 is out of range)"},
      {R"({"web_client_api":{"port":99999}})",
       R"(config: "web_client_api.port": 99999 is out of range)"},
      {R"({"Web_Client_Api":{"PORT":-7779}})",
       R"(config: "web_client_api.port": -7779 is out of range)"},
      {R"({"looping":{"type":256}})", R"(config: "looping.type": 256 is out of range)"},
      {R"({"looping":{"type":-1}})", R"(config: "looping.type": -1 is out of range)"},
      {R"({"LOOPING":{"Type":"2"}})",
       R"(config: "looping.type": expected an integer, got string "2")"},
      {R"({"address":5})", R"(config: "address": expected a string, got number 5)"},
      {R"({"baseAutoRepair":1})",
       R"(config: "baseAutoRepair": expected true or false, got number 1)"},
      {R"({"web_client_api":[]})", R"(config: "web_client_api": expected an object, got array [])"},
      {R"({"looping":"x"})", R"(config: "looping": expected an object, got string "x")"},
      {"[1]", "config: expected an object, got array [1]"},
      {R"({"web_client_api":{"timeout":"bogus"}})",
       R"(config: "web_client_api.timeout": time: invalid duration "bogus")"},
      {R"({"web_client_api":{"timeout":"1D"}})",
       R"(config: "web_client_api.timeout": time: unknown unit "D" in duration "1D")"},
  };
  for (const Case& c : cases) {
    auto r = DecodeOptions(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  for (const char* malformed : {"", "{", "{\"port\":}", "{} x", "{'port':1}"}) {
    auto r = DecodeOptions(malformed);
    ASSERT_FALSE(r.ok()) << malformed;
    // rfind with position 0 tests for a prefix. The rest of the message is the JSON parser's own
    // wording and is left unchecked.
    EXPECT_EQ(r.error().Text().rfind("config: invalid JSON: parse error at line 1", 0), 0u)
        << r.error().Text();
  }
}

TEST_F(ConfigTest, ReadErrorsNameTheFile) {
  auto r = ReadOptions(dir_ + "/missing.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + dir_ + "/missing.json: No such file or directory");
  // A folder can be opened for reading and fails at the first read, hence "read" here where the
  // missing file gives "open".
  r = ReadOptions(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read " + dir_ + ": Is a directory");
  // The same fault that DecodeOptions reports as "config: ..." carries the file's path when it
  // comes through ReadOptions.
  const std::string bad = Write("bad.json", R"({"port":"7777"})");
  r = ReadOptions(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "config " + bad + R"(: "port": expected an integer, got string "7777")");
}

// A failed load must not replace the record that other threads already use.
TEST_F(ConfigTest, NewOptionsPublishesOnlyOnSuccess) {
  const std::string good = Write("good.json", R"({"port":1234})");
  auto first = NewOptions(good);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(Cfg(), *first);
  EXPECT_EQ(Cfg()->Port(), 1234);

  // The time-out is what makes this load fail; the bad looping lifetime alone would only be
  // logged. Port 1 differs from the good file's 1234.
  const std::string bad_timeout = Write(
      "bad.json", R"({"port":1,"looping":{"type":2,"lt":"x"},"web_client_api":{"timeout":"x"}})");
  for (const std::string& path : {bad_timeout, dir_ + "/missing.json"}) {
    EXPECT_FALSE(NewOptions(path).ok()) << path;
    EXPECT_EQ(Cfg(), *first) << path;
  }
  // Loading the same file again still makes a new record, and Cfg() moves on to it.
  auto second = NewOptions(good);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Cfg(), *second);
  EXPECT_EQ((*first)->Port(), 1234);  // the replaced record stays usable
}

// Covers the one-time root and the path rules. A path is placed below the root only when it begins
// with "./" or ".\", so "rel\p.json" merely has its slash turned.
TEST_F(ConfigTest, PathsBelowMainPath) {
  const std::string root = RootEnvironment::Root() + "/";
  EXPECT_EQ(MainPath(), root);
  EXPECT_FALSE(SetMainPath("/elsewhere"));
  EXPECT_EQ(MainPath(), root);

  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"./cfg.json", root + "cfg.json"},
      {".\\cfg.json", root + "cfg.json"},
      {".\\a\\..\\b\\c.json", root + "b/c.json"},
      {".//x/./y.json", root + "x/y.json"},
      {"/abs/p.json", "/abs/p.json"},
      {"rel\\p.json", "rel/p.json"},
      {"cfg.json", "cfg.json"},
  };
  // ".\a\..\b\c.json" becomes "./a/../b/c.json", is taken below the root and is then cleaned to
  // "b/c.json" there.
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;

  // Read from below the data root and saved back to the same file.
  const std::string rel = fs::path(dir_).filename().string() + "\\cfg.json";
  const std::string file = Write("cfg.json", R"({"port":1})");
  // The leading ".\" makes this a path below the data root, where the fixture's folder lies.
  auto r = ReadOptions(".\\" + rel);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The record remembers the resolved path, and Save writes to that one.
  EXPECT_EQ((*r)->ConfigPath(), file);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a setter or Save
  // means that it succeeded.
  ASSERT_FALSE((*r)->SetPort(2));
  ASSERT_FALSE((*r)->Save());
  EXPECT_NE(Read(file).find("\"port\": 2,"), std::string::npos);
}

constexpr char kGolden[] =
    "{\n"
    "   \"port\": 7777,\n"
    "   \"address\": \"\",\n"
    "   \"tryConnect\": 1,\n"
    "   \"db_path\": \"./db/\\u003ca\\u003e\\u0026b\",\n"
    "   \"cpu\": 2,\n"
    "   \"read_cache_size\": 0,\n"
    "   \"baseAutoRepair\": true,\n"
    "   \"web_client_api\": {\n"
    "      \"enable\": true,\n"
    "      \"port\": 7779,\n"
    "      \"address\": \"::1\",\n"
    "      \"timeout\": \"1m\"\n"
    "   },\n"
    "   \"looping\": {\n"
    "      \"type\": 2,\n"
    "      \"lt\": \"30d\"\n"
    "   },\n"
    "   \"hot_start\": false\n"
    "}";

// The input has its keys in another order, one in capitals and one unknown, so the match with
// kGolden shows that order and spelling come from the record and that "extra" is dropped.
TEST_F(ConfigTest, SaveWritesExactBytesAndKeepsTheMode) {
  const std::string path =
      Write("config.db.json",
            R"({"HOT_START":false,"looping":{"lt":"30d","type":2},"cpu":2,"port":7777,"extra":1,)"
            R"("db_path":"./db/<a>&b","baseAutoRepair":true,)"
            R"("web_client_api":{"address":"::1","port":7779,"enable":true}})",
            0600);
  auto r = ReadOptions(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The first star opens the Result, the second the unique_ptr inside it; the reference is good
  // while r lives.
  CfgT& cfg = **r;
  EXPECT_EQ(cfg.Encode(), kGolden);
  ASSERT_FALSE(cfg.Save());
  EXPECT_EQ(Read(path), kGolden);
  // 0600 differs from the default 0644, so this can pass only if the old file's mode was carried
  // over to its replacement.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Listing(), std::vector<std::string>{"config.db.json"});

  // A file that has gone is made anew with the default mode.
  ASSERT_TRUE(fs::remove(path));
  ASSERT_FALSE(cfg.Save());
  EXPECT_EQ(Read(path), kGolden);
  EXPECT_EQ(Mode(path), 0644u);
}

// Save renames a temporary file into place. A rename onto the link's own name would replace the
// link with a plain file and leave the target old, so the link has to be followed first.
TEST_F(ConfigTest, SaveFollowsASymbolicLink) {
  const std::string target = Write("real.json", "{}");
  const std::string link = dir_ + "/link.json";
  fs::create_symlink(target, link);
  auto r = ReadOptions(link);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->SetPort(5));
  ASSERT_FALSE((*r)->Save());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(Read(target).find("\"port\": 5,"), std::string::npos);
}

// Uses values that are awkward to write, then checks that a fresh load yields the same record.
TEST_F(ConfigTest, SaveRoundTrip) {
  const std::string path = Write("config.db.json", "{}");
  auto r = ReadOptions(path);
  ASSERT_TRUE(r.ok());
  CfgT& cfg = **r;
  ASSERT_FALSE(cfg.SetPort(65535));
  ASSERT_FALSE(cfg.SetAddress("fe80::1"));
  // Holds backslashes, quotes, a line break, a two-byte UTF-8 letter, the escaped signs and a
  // control character, all of which must survive encoding and decoding.
  ASSERT_FALSE(cfg.SetDbPath("C:\\data\\\"q\"\n\xD0\x91 <&>\x01"));
  // StoreCPU takes the negative count unchecked and leaves the test process's processors alone.
  cfg.StoreCPU(-3);
  // Clamped to 10000, which is then the number written and read back.
  ASSERT_FALSE(cfg.SetReadCacheSize(20000));
  ASSERT_FALSE(cfg.SetBaseAutoRepair(true));
  ASSERT_FALSE(cfg.SetLooping(LoopDuration, "1d12h"));
  // A time-out the setter accepts with days must load at the next start.
  ASSERT_FALSE(cfg.SetWebClientApi(true, 0, "10.0.0.1", "2d"));
  ASSERT_FALSE(cfg.Save());

  auto back = ReadOptions(path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The snapshots include ConfigPath, so both records must also remember the same file.
  EXPECT_EQ((*back)->Snapshot(), cfg.Snapshot());
  EXPECT_EQ((*back)->DTimeout(), 2 * util::kDay);
}

// A change for the process's life is in force but never saved; one for the
// file is both.
TEST_F(ConfigTest, MemoryChangesAreNotSaved) {
  const std::string path = Write("config.db.json", R"({"port":1,"db_path":"/a"})");
  auto r = ReadOptions(path);
  ASSERT_TRUE(r.ok());
  CfgT& cfg = **r;
  ASSERT_FALSE(cfg.SetPort(2, Scope::kMemory));
  ASSERT_FALSE(cfg.SetLooping(LoopDuration, "1d", Scope::kMemory));
  // Uses the default scope, Scope::kFile, so this change has to reach the file while the two
  // before it must not.
  ASSERT_FALSE(cfg.SetDbPath("/b"));
  EXPECT_EQ(cfg.Port(), 2);
  EXPECT_EQ(cfg.LoopingType(), LoopDuration);
  // Writes the file's values, not those in force: port 1 and no looping type from the setter, but
  // the new "/b".
  ASSERT_FALSE(cfg.Save());
  auto back = ReadOptions(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Port(), 1);
  EXPECT_EQ((*back)->LoopingType(), LoopInherit);
  EXPECT_EQ((*back)->DbPath(), "/b");
}

// A save that fails half-way must leave the old file as it was.
TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  // Over 200 bytes long, so the old text and the new one both exceed the 64-byte limit set below,
  // and a partly overwritten file could not equal the old text.
  const std::string old_text = R"({"port":1,"db_path":")" + std::string(200, 'x') + "\"}";
  const std::string path = Write("config.db.json", old_text);
  auto r = ReadOptions(path);
  ASSERT_TRUE(r.ok());
  CfgT& cfg = **r;
  ASSERT_FALSE(cfg.SetPort(2));

  // Files may not grow past 64 bytes: the write fails with EFBIG even as root.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 64;
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
  // EFBIG and Save can report it.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = cfg.Save();
  // Limit and handler are restored before any assertion, because a failing ASSERT leaves the
  // function at once and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  // Only the beginning is compared, since the temporary file's name goes on after "tmp-".
  EXPECT_EQ(err.Text().rfind("write " + dir_ + "/.config.db.json.tmp-", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(": File too large"), std::string::npos);
  EXPECT_EQ(Read(path), old_text);
  // The temporary file must be removed after the failure as well.
  EXPECT_EQ(Listing(), std::vector<std::string>{"config.db.json"});
  EXPECT_NE(log_.Text().find("ERROR: 2026/03/14 10:15:00 - " + err.Text() + "\n"),
            std::string::npos)
      << log_.Text();

  if (geteuid() != 0) {  // permissions do not stop root
    // Without write permission on the folder no temporary file can be created there, so the save
    // fails before the old file is touched.
    chmod(dir_.c_str(), 0555);
    err = cfg.Save();
    // Made writable again before the checks, so that TearDown can empty the folder whatever they
    // find.
    chmod(dir_.c_str(), 0755);
    EXPECT_TRUE(err);
    EXPECT_EQ(Read(path), old_text);
  }

  // A record built by hand has no ConfigPath, so Save has nowhere to write.
  CfgT unsaved;
  err = unsaved.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "config: the record was not read from a file");
}

// Two records saving the same file at once: each save replaces the file
// whole, and no temporary file is left behind.
TEST_F(ConfigTest, ConcurrentSavesNeverTearTheFile) {
  const std::string path = Write("config.db.json", "{}");
  // Two records have two mutexes, so neither save waits for the other; only replacing the file in
  // one step keeps its text whole.
  auto a = ReadOptions(path);
  auto b = ReadOptions(path);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->SetPort(1));
  // Makes the two texts differ by about 5000 bytes, so a mixture of them would equal neither.
  ASSERT_FALSE((*b)->SetDbPath(std::string(5000, 'b')));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (CfgT* cfg : {a->get(), b->get()}) {
    threads.emplace_back([cfg, &failures] {
      for (int i = 0; i < 20; ++i) failures += cfg->Save() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const std::string text = Read(path);
  // Either text is right: it depends on which record saved last.
  EXPECT_TRUE(text == (*a)->Encode() || text == (*b)->Encode());
  EXPECT_EQ(Listing(), std::vector<std::string>{"config.db.json"});
}

// Each case runs one setter on a fresh record and compares the whole snapshot. A refused call has
// an empty `then`, which demands that nothing at all was changed.
TEST_F(ConfigTest, SettersAndTheirLimits) {
  // A null entry stands for success; refusals point to the catalogue entry the error must equal.
  const ErrorEntry* const kOk = nullptr;
  struct Case {
    const char* name;
    std::function<Error(CfgT&)> call;
    const ErrorEntry* want;                 // kOk: success
    std::function<void(CfgValuesT&)> then;  // expected change of the start state
  } cases[] = {
      {"port max", [](CfgT& c) { return c.SetPort(65535); }, kOk,
       [](CfgValuesT& v) { v.Port = 65535; }},
      {"port 0", [](CfgT& c) { return c.SetPort(0); }, kOk, [](CfgValuesT& v) { v.Port = 0; }},
      {"port 65536", [](CfgT& c) { return c.SetPort(65536); }, &cust_error::IncorrectPropIpPort,
       [](CfgValuesT&) {}},
      {"port -1", [](CfgT& c) { return c.SetPort(-1); }, &cust_error::IncorrectPropIpPort,
       [](CfgValuesT&) {}},
      {"address empty", [](CfgT& c) { return c.SetAddress(""); }, kOk,
       [](CfgValuesT& v) { v.Address = ""; }},
      {"address ::1", [](CfgT& c) { return c.SetAddress("::1"); }, kOk,
       [](CfgValuesT& v) { v.Address = "::1"; }},
      {"address v4", [](CfgT& c) { return c.SetAddress("192.168.0.10"); }, kOk,
       [](CfgValuesT& v) { v.Address = "192.168.0.10"; }},
      {"address localhost", [](CfgT& c) { return c.SetAddress("localhost"); },
       &cust_error::IncorrectPropIpAddres, [](CfgValuesT&) {}},
      {"address 256", [](CfgT& c) { return c.SetAddress("1.2.3.256"); },
       &cust_error::IncorrectPropIpAddres, [](CfgValuesT&) {}},
      {"address with port", [](CfgT& c) { return c.SetAddress("1.2.3.4:80"); },
       &cust_error::IncorrectPropIpAddres, [](CfgValuesT&) {}},
      {"db path", [](CfgT& c) { return c.SetDbPath("any\\thing"); }, kOk,
       [](CfgValuesT& v) { v.DbPath = "any\\thing"; }},
      {"auto repair", [](CfgT& c) { return c.SetBaseAutoRepair(false); }, kOk,
       [](CfgValuesT& v) { v.BaseAutoRepair = false; }},
      {"cache 5", [](CfgT& c) { return c.SetReadCacheSize(5); }, kOk,
       [](CfgValuesT& v) { v.ReadCacheSize = 100; }},
      {"cache -5", [](CfgT& c) { return c.SetReadCacheSize(-5); }, kOk,
       [](CfgValuesT& v) { v.ReadCacheSize = 100; }},
      {"cache 20000", [](CfgT& c) { return c.SetReadCacheSize(20000); }, kOk,
       [](CfgValuesT& v) { v.ReadCacheSize = 10000; }},
      {"cache 500", [](CfgT& c) { return c.SetReadCacheSize(500); }, kOk,
       [](CfgValuesT& v) { v.ReadCacheSize = 500; }},
      {"looping 1 empty", [](CfgT& c) { return c.SetLooping(1, ""); },
       &cust_error::IncorrectPropLoopingDuration, [](CfgValuesT&) {}},
      {"looping 0 abc", [](CfgT& c) { return c.SetLooping(0, "abc"); }, kOk,
       [](CfgValuesT& v) {
         v.Looping = {LoopInherit, "abc", 0};
       }},
      {"looping 4", [](CfgT& c) { return c.SetLooping(4, "1h"); },
       &cust_error::IncorrectPropLoopingType, [](CfgValuesT&) {}},
      {"looping 3", [](CfgT& c) { return c.SetLooping(3, "90m"); }, kOk,
       [](CfgValuesT& v) {
         v.Looping = {3, "90m", 90 * util::kMinute};
       }},
      {"looping 2 days", [](CfgT& c) { return c.SetLooping(LoopDuration, "30d"); }, kOk,
       [](CfgValuesT& v) {
         v.Looping = {LoopDuration, "30d", 30 * util::kDay};
       }},
      {"looping 2 bad", [](CfgT& c) { return c.SetLooping(LoopDuration, "1D"); },
       &cust_error::IncorrectPropLoopingDuration, [](CfgValuesT&) {}},
      {"web ok", [](CfgT& c) { return c.SetWebClientApi(true, 8081, "::1", "1d"); }, kOk,
       [](CfgValuesT& v) {
         v.WebClientApi = {true, 8081, "::1", "1d", util::kDay};
       }},
      {"web bad address changes nothing",
       [](CfgT& c) { return c.SetWebClientApi(true, 8080, "bad", "1m"); },
       &cust_error::IncorrectPropIpAddres, [](CfgValuesT&) {}},
      {"web time-out 0s", [](CfgT& c) { return c.SetWebClientApi(true, 8080, "::1", "0s"); },
       &cust_error::IncorrectPropInst, [](CfgValuesT&) {}},
      {"web time-out -1m", [](CfgT& c) { return c.SetWebClientApi(true, 8080, "::1", "-1m"); },
       &cust_error::IncorrectPropInst, [](CfgValuesT&) {}},
      {"web port 70000", [](CfgT& c) { return c.SetWebClientApi(true, 70000, "::1", "1m"); },
       &cust_error::IncorrectPropIpPort, [](CfgValuesT&) {}},
      {"web port -1", [](CfgT& c) { return c.SetWebClientApi(true, -1, "::1", "1m"); },
       &cust_error::IncorrectPropIpPort, [](CfgValuesT&) {}},
  };
  for (const Case& c : cases) {
    // A new record for each case, so no case depends on the ones before it. The start values
    // differ from what the successful cases set, so a setter that did nothing would be noticed.
    CfgT cfg;
    ASSERT_FALSE(cfg.SetPort(7777));
    ASSERT_FALSE(cfg.SetAddress("10.0.0.1"));
    ASSERT_FALSE(cfg.SetBaseAutoRepair(true));
    ASSERT_FALSE(cfg.SetReadCacheSize(300));
    ASSERT_FALSE(cfg.SetLooping(LoopNone, "1h"));
    ASSERT_FALSE(cfg.SetWebClientApi(false, 7779, "10.0.0.2", "5s"));
    // The expected state is the start state plus the case's change, taken before the call so that
    // the call cannot influence it.
    CfgValuesT want = cfg.Snapshot();
    c.then(want);

    Error err = c.call(cfg);
    if (c.want == kOk) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err == *c.want) << c.name << ": " << err.Text();
    }
    EXPECT_EQ(cfg.Snapshot(), want) << c.name;
  }

  // A time-out that does not parse: the parser's plain error, nothing stored.
  CfgT cfg;
  ASSERT_FALSE(cfg.SetWebClientApi(false, 7779, "", "5s"));
  // Port and address are valid, so the time-out is the sole reason for the refusal.
  Error err = cfg.SetWebClientApi(true, 8082, "::1", "xx");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(time: invalid duration "xx")");
  EXPECT_EQ(err.Code(), 0);
  EXPECT_EQ(cfg.WebClientApi(), (WebClientApiT{false, 7779, "", "5s", 5 * util::kSecond}));
}

// Counts the processors of the calling thread: a pid of 0 means the caller, and Linux keeps the
// mask per thread. SetCpuPinsEveryThread relies on this by calling it from two threads.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return CPU_COUNT(&set);
}

// The count pins every thread of the process, not only the caller.
TEST_F(ConfigTest, SetCpuPinsEveryThread) {
  const int available = AllowedCpus();
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  int seen_by_other = 0;
  // Started before SetCPU on purpose. A thread created afterwards would inherit the mask of its
  // creator and prove nothing about threads already running.
  std::thread other([&] {
    std::unique_lock lock(mu);
    // `step` orders the two threads: 1 means the pinning is done, 2 that the other thread has
    // counted. The predicate is tested under the lock, so a notification sent before the wait
    // begins is not lost.
    cv.wait(lock, [&] { return step == 1; });
    seen_by_other = AllowedCpus();
    step = 2;
    cv.notify_all();
  });

  CfgT cfg;
  // With a single processor the count can only be 1, and the test then cannot tell pinned from
  // unpinned.
  const int want = available > 1 ? 2 : 1;
  cfg.SetCPU(want);
  EXPECT_EQ(cfg.CPU(), want);
  EXPECT_EQ(AllowedCpus(), want);
  {
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  }
  other.join();
  EXPECT_EQ(seen_by_other, want);

  cfg.SetCPU(0);  // below 1: pinning unchanged, the count stored
  EXPECT_EQ(cfg.CPU(), 0);
  EXPECT_EQ(AllowedCpus(), want);

  cfg.SetCPU(100000);  // at most what is available
  // The limit is what the process could use at the start, not the narrower mask set above: with 8
  // processors the count goes from 2 back to 8. This also lifts the pinning for the tests that
  // follow.
  EXPECT_EQ(AllowedCpus(), available);
  // The count is stored as asked for, not as cut down for the pinning.
  EXPECT_EQ(cfg.CPU(), 100000);
}

// Readers without the lock while setters run; clean under ThreadSanitizer.
// A locked read sees each setter's fields together.
TEST_F(ConfigTest, SettersRaceReaders) {
  CfgT cfg;
  // The readers may run before the writer's first change, so the start values must already obey
  // the rule they check: port 8000 + k, address 10.0.0.k, time-out k + 1 seconds, here with k = 0.
  ASSERT_FALSE(cfg.SetWebClientApi(false, 8000, "10.0.0.0", "1s"));
  ASSERT_FALSE(cfg.SetLooping(LoopDuration, "0h"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) {
      EXPECT_FALSE(cfg.SetPort(i % 65536));
      EXPECT_FALSE(cfg.SetAddress(i % 2 ? "::1" : "127.0.0.1"));
      EXPECT_FALSE(cfg.SetDbPath(std::string(static_cast<size_t>(i % 50), 'p')));
      EXPECT_FALSE(cfg.SetWebClientApi(i % 2, 8000 + i % 200, "10.0.0." + std::to_string(i % 200),
                                       std::to_string(i % 200 + 1) + "s"));
      EXPECT_FALSE(cfg.SetLooping(LoopDuration, std::to_string(i) + "h"));
    }
    // Set after the last change; the readers' loops end on it.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_LE(cfg.Port(), 65535);
        EXPECT_LE(cfg.Address().size(), 9u);
        EXPECT_LT(cfg.DbPath().size(), 50u);
        EXPECT_GE(cfg.DTimeout(), 0);
        // One locked copy, so the port, address and time-out must come from the same call of the
        // setter. Reading them one by one could mix two rounds.
        const WebClientApiT web = cfg.WebClientApi();
        EXPECT_EQ(web.Address, "10.0.0." + std::to_string(web.Port - 8000));
        EXPECT_EQ(web.DTimeout, (web.Port - 8000 + 1) * util::kSecond);
        const LoopingT loop = cfg.Looping();
        // stoll stops at the "h", so "17h" gives 17 and the lifetime must be 17 hours.
        EXPECT_EQ(loop.LifeTime, std::stoll(loop.Lt) * util::kHour);
        const CfgValuesT all = cfg.Snapshot();
        EXPECT_EQ(all.WebClientApi.Timeout,
                  std::to_string(all.WebClientApi.Port - 8000 + 1) + "s");
      }
    });
  }
  // The writer is joined first because the readers run until it has set `stop`.
  writer.join();
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace config

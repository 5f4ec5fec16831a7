/*
 * Checks the loggers byte for byte against a fake clock and a recorded standard output, with real
 * files in a temporary folder. The fixture installs the fake, clears the debug switches and calls
 * Init before each test, then undoes all of it, because the loggers and their settings are global
 * to the process. Tests log through the public loggers and compare what the fake recorded with
 * what the day's file holds.
 */
#include "foundation/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;

// Stands in for clock and standard output. Its own mutex is needed because each logger locks only
// itself, so two loggers may call in here at once.
class FakeEnv : public LogEnv {
 public:
  LocalTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void WriteStdout(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // One element per call, so tests can check how the output was divided into writes as well as
    // its text.
    writes_.emplace_back(bytes);
  }
  void Set(LocalTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string Stdout() {
    // Goes through Writes(), which locks and returns a copy; taking mu_ here as well would lock it
    // twice.
    std::string all;
    for (const std::string& w : Writes()) all += w;
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

 private:
  std::mutex mu_;
  LocalTime now_;
  std::vector<std::string> writes_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.Set({2026, 3, 14, 10, 15, 0});
    SetEnvForTest(&env_);
    ApplyDebugOption(0);
    Init(dir_ + "/");
  }
  void TearDown() override {
    // The fake is a member of the fixture, so it has to be uninstalled before the fixture is
    // destroyed.
    SetEnvForTest(nullptr);
    ResetForTest();
    ApplyDebugOption(0);
    fs::remove_all(dir_);
  }

  // A missing file reads as an empty string; tests that must tell the two apart also call Exists.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }
  // Builds the position as Output does: base name, line number and both colons.
  static std::string Pos(int line) { return "logger_test.cc:" + std::to_string(line) + ":"; }

  FakeEnv env_;
  std::string dir_;
};

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerTest, LineLayoutOutsideDebugMode) {
  InfoLogger.Println("normal", "exit");
  WarningLogger.Printf("disk {} of {}", 3, "c");
  ErrorLogger.Printf("ends in a line break\n");
  DebugLogger.Println("never shown");
  DebugLogger.Printf("never {}", "shown");
  InfoLogger.Println("a", 1, true, 2.5, std::string("s"), std::string_view("v"), -7LL);
  // Without operands the message is empty, so the line ends in the blank that follows the
  // position, then the line break.
  InfoLogger.Println();
  const std::string want =
      "INFO: 2026/03/14 10:15:00 - normal exit\n"
      "WARNING: 2026/03/14 10:15:00 - disk 3 of c\n"
      "ERROR: 2026/03/14 10:15:00 - ends in a line break\n"
      "INFO: 2026/03/14 10:15:00 - a 1 true 2.5 s v -7\n"
      "INFO: 2026/03/14 10:15:00 - \n";
  EXPECT_EQ(env_.Stdout(), want);
  EXPECT_EQ(ReadFile("db.2026-03-14.log"), want);
}

TEST_F(LoggerTest, DebugModeKeepsPosition) {
  ApplyDebugOption(10);
  // The logging call must stay on the very next line, as its position is taken from there.
  const int line = __LINE__ + 1;
  InfoLogger.Printf("base {} opened", "b1");
  const std::string want = "INFO: 2026/03/14 10:15:00 " + Pos(line) + " base b1 opened\n";
  EXPECT_EQ(env_.Stdout(), want);
  EXPECT_EQ(ReadFile("db.2026-03-14.log"), want);
}

// Debug lines exist only in debug mode and reach the file only with debug
// writing; the day's file is opened (so created) in both debug cases.
TEST_F(LoggerTest, DebugLinesReachTheFileOnlyWithDebugWrite) {
  struct Case {
    int64_t option;
    bool on_stdout;
    bool file_exists;
    bool in_file;
  } cases[] = {
      {0, false, false, false},
      {5, true, true, false},
      {10, true, true, true},
  };
  // Each case gets its own day and so its own file; a file created by an earlier case cannot
  // affect the Exists check.
  int day = 1;
  for (const Case& c : cases) {
    env_.Clear();
    env_.Set({2026, 4, day, 8, 0, 1});
    ApplyDebugOption(c.option);
    const int line = __LINE__ + 1;
    DebugLogger.Println("trace", 7);
    const std::string want =
        "DEBUG: 2026/04/0" + std::to_string(day) + " 08:00:01 " + Pos(line) + " trace 7\n";
    const std::string file = "db.2026-04-0" + std::to_string(day) + ".log";
    EXPECT_EQ(env_.Stdout(), c.on_stdout ? want : "") << c.option;
    EXPECT_EQ(Exists(file), c.file_exists) << c.option;
    EXPECT_EQ(ReadFile(file), c.in_file ? want : "") << c.option;
    ++day;
  }
}

TEST_F(LoggerTest, PositionInsideTheMessageIsReplacedToo) {
  struct Case {
    int64_t option;
    bool replaced;
  } cases[] = {{0, true}, {3, false}};
  for (const Case& c : cases) {
    env_.Clear();
    ApplyDebugOption(c.option);
    const int line = __LINE__ + 1;
    InfoLogger.Printf("at {} not {}", Pos(line), "logger_test.cc:1:");
    const std::string p = c.replaced ? "-" : Pos(line);
    EXPECT_EQ(env_.Stdout(),
              "INFO: 2026/03/14 10:15:00 " + p + " at " + p + " not logger_test.cc:1:\n");
  }
}

TEST_F(LoggerTest, MidnightStartsTheNextDaysFile) {
  env_.Set({2026, 12, 31, 23, 59, 59});
  InfoLogger.Println("last");
  // One second later by the fake clock, both the stamp and the file name move to the new year.
  env_.Set({2027, 1, 1, 0, 0, 0});
  InfoLogger.Println("first");
  EXPECT_EQ(ReadFile("db.2026-12-31.log"), "INFO: 2026/12/31 23:59:59 - last\n");
  EXPECT_EQ(ReadFile("db.2027-01-01.log"), "INFO: 2027/01/01 00:00:00 - first\n");
}

TEST_F(LoggerTest, AppendsToAnExistingFile) {
  std::ofstream(dir_ + "/db.2026-03-14.log") << "older\n";
  InfoLogger.Println("newer");
  EXPECT_EQ(ReadFile("db.2026-03-14.log"), "older\nINFO: 2026/03/14 10:15:00 - newer\n");
}

TEST_F(LoggerTest, UnopenableFolderStillLogsToStdout) {
  // This subfolder is never created, so each open fails. The error is a write of its own ahead of
  // the line it belongs to, and it repeats for every line since nothing is remembered between
  // calls.
  Init(dir_ + "/gone");  // trailing "/" added
  InfoLogger.Println("x");
  ErrorLogger.Println("y");
  const std::string open_error =
      "open " + dir_ + "/gone/db.2026-03-14.log: No such file or directory\n";
  EXPECT_EQ(env_.Writes(),
            (std::vector<std::string>{open_error, "INFO: 2026/03/14 10:15:00 - x\n", open_error,
                                      "ERROR: 2026/03/14 10:15:00 - y\n"}));
}

TEST_F(LoggerTest, BackslashFolderIsReadAsSlash) {
  Init(dir_ + "\\");
  InfoLogger.Println("x");
  EXPECT_EQ(ReadFile("db.2026-03-14.log"), "INFO: 2026/03/14 10:15:00 - x\n");
}

TEST_F(LoggerTest, BeforeInitLinesGoToStdoutOnly) {
  // Undoes the Init done in SetUp, leaving the fake environment in place.
  ResetForTest();
  InfoLogger.Println("early");
  EXPECT_EQ(env_.Stdout(), "INFO: 2026/03/14 10:15:00 - early\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, LinesOfSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  LineLogger* loggers[] = {&InfoLogger, &WarningLogger, &ErrorLogger};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string payload(3000, static_cast<char>('a' + t));
      // The index (t + i) % 3 moves every thread through all three loggers, so lines compete both
      // within one logger's lock and between loggers that share only the file.
      for (int i = 0; i < kLines; ++i) loggers[(t + i) % 3]->Println(t, payload);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream file(ReadFile("db.2026-03-14.log"));
  int count = 0;
  for (std::string line; std::getline(file, line); ++count) {
    const size_t dash = line.find(" - ");
    ASSERT_NE(dash, std::string::npos) << line.substr(0, 80);
    // The first operand is a single digit because kThreads is below 10. It sits 3 characters after
    // the start of " - ", and the blank and payload follow it.
    const int t = line[dash + 3] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(line.substr(dash + 4), " " + std::string(3000, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  for (const std::string& w : env_.Writes()) {
    // The first line break must be the last byte, so each write holds exactly one whole line.
    ASSERT_EQ(w.find('\n'), w.size() - 1);
  }
}

TEST_F(LoggerDeathTest, FatalfLogsThenExitsWithOne) {
  // The statement runs in a child process. What the fake records there is lost to the parent, but
  // the file is on disk and can be read afterwards.
  EXPECT_EXIT(ErrorLogger.Fatalf("cannot start: {}", "boom"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile("db.2026-03-14.log"), "ERROR: 2026/03/14 10:15:00 - cannot start: boom\n");
}

TEST(DebugOption, SetsModeLevelAndWrite) {
  struct Case {
    int64_t option;
    bool mode;
    int64_t level;
    bool write;
  } cases[] = {
      {0, false, 0, false}, {-3, false, 0, false}, {1, true, 1, false},  {5, true, 5, false},
      {9, true, 9, false},  {10, true, 9, true},   {12, true, 11, true}, {25, true, 23, true},
  };
  for (const Case& c : cases) {
    ApplyDebugOption(c.option);
    EXPECT_EQ(DebugMode(), c.mode) << c.option;
    EXPECT_EQ(DebugLevel(), c.level) << c.option;
    EXPECT_EQ(DebugWrite(), c.write) << c.option;
  }
  // This test has no fixture to reset the global switches, so it does so itself.
  ApplyDebugOption(0);
}

}  // namespace
}  // namespace logger

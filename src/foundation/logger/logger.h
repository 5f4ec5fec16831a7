// The four process-wide line loggers. Every line goes to standard output and
// is appended to the day's file "db.YYYY-MM-DD.log" in the folder given to
// Init; the file is opened and closed per line, so a day change or a removed
// folder needs no handling. Lines logged before Init reach standard output
// only.
//
// A line: prefix, "YYYY/MM/DD HH:MM:SS ", the caller's "file.cc:LINE: " and the
// message, with a line break added when missing. Outside debug mode every
// occurrence of the caller's "file.cc:LINE:" in the line becomes "-".
//
// Each logger serialises its own lines and hands every whole line to the file
// in one write, so lines of several threads never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logger {

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

// What the loggers need of the process besides the log folder: the local
// time and standard output. Tests install a fake to check exact bytes and
// the midnight rollover.
class LogEnv {
 public:
  virtual ~LogEnv() = default;
  virtual LocalTime Now() = 0;
  // Called once per whole line.
  virtual void WriteStdout(std::string_view bytes) = 0;
};

// Installs `env` (nullptr: the real clock and stdout). For tests.
void SetEnvForTest(LogEnv* env);
// Forgets the folder given to Init, so lines go to standard output only. For tests.
void ResetForTest();

// The caller's file and line, taken by a defaulted argument.
// std::source_location needs a builtin that clang 14 (the fuzz build) lacks.
class SourceLoc {
 public:
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE()) {
    return SourceLoc(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLoc(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

namespace internal {

// The first operand of Println: captures the caller's position through the
// defaulted argument of its converting constructor.
class FirstOperand {
 public:
  template <class T>
  FirstOperand(const T& v,  // NOLINT: implicit by design
               SourceLoc loc = SourceLoc::current())
      : value_(&v), append_(&Append<T>), loc_(loc) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  const SourceLoc& loc() const { return loc_; }

 private:
  template <class T>
  static void Append(std::string& out, const void* v) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  SourceLoc loc_;
};

// A format string checked at compile time, with the caller's position.
template <class... Args>
struct FormatAt {
  template <class S, std::enable_if_t<std::is_convertible_v<const S&, fmt::string_view>, int> = 0>
  consteval FormatAt(const S& s,  // NOLINT: implicit by design
                     SourceLoc l = SourceLoc::current())
      : str(s), loc(l) {}
  FormatAt(fmt::basic_runtime<char> r,  // NOLINT: implicit by design
           SourceLoc l = SourceLoc::current())
      : str(r), loc(l) {}

  fmt::format_string<Args...> str;
  SourceLoc loc;
};

}  // namespace internal

class LineLogger {
 public:
  constexpr LineLogger(std::string_view prefix, bool debug) : prefix_(prefix), debug_(debug) {}
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  // The operands formatted with "{}" and separated by blanks.
  template <class... Rest>
  void Println(internal::FirstOperand first, const Rest&... rest) {
    if (!Enabled()) return;
    std::string msg;
    first.AppendTo(msg);
    ((msg.push_back(' '), fmt::format_to(std::back_inserter(msg), "{}", rest)), ...);
    Output(first.loc(), msg);
  }
  void Println(SourceLoc loc = SourceLoc::current()) {
    if (Enabled()) Output(loc, "");
  }

  // fmt's format syntax: Printf("base {} opened in {}", name, ShortDur(d)).
  template <class... Args>
  void Printf(internal::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled()) return;
    Output(f.loc, fmt::format(f.str, std::forward<Args>(args)...));
  }

  // Logs the line, then ends the process with exit code 1.
  template <class... Args>
  [[noreturn]] void Fatalf(internal::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (Enabled()) Output(f.loc, fmt::format(f.str, std::forward<Args>(args)...));
    Exit(1);
  }

 private:
  bool Enabled() const;
  void Output(const SourceLoc& loc, std::string_view message);
  [[noreturn]] static void Exit(int code);

  std::string_view prefix_;
  bool debug_;
  std::mutex mu_;  // one line at a time per logger
};

extern LineLogger InfoLogger;     // "INFO: "
extern LineLogger WarningLogger;  // "WARNING: "
extern LineLogger ErrorLogger;    // "ERROR: "
extern LineLogger DebugLogger;    // "DEBUG: ", silent outside debug mode

// Starts writing the day's files into `folder` ("\" is read as "/"; a missing
// trailing "/" is added).
void Init(std::string_view folder);

// Debug switches, set by start-up before Init and read by everyone.
void SetDebugMode(bool on);
bool DebugMode();
// Debug lines are also appended to the file.
void SetDebugWrite(bool on);
bool DebugWrite();
// Detail level of debug traces; read by callers before they trace.
void SetDebugLevel(int64_t level);
int64_t DebugLevel();
// The command-line option "debug": above 0 turns debug mode on with level
// option - option/10, and from 10 on also debug writing.
void ApplyDebugOption(int64_t option);

}  // namespace logger

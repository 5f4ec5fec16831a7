// Backup and restore of an open base: the file written series by series
// from paged reads, and read back through Add.
#include "core/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "foundation/util/atomic_file.h"
#include "foundation/util/big_endian.h"
#include "foundation/text/duration.h"
#include "foundation/util/file.h"
#include "foundation/util/path_validator.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

// Raised for damage inside a file: a length or field reaching past the end, an unknown type, a
// class that doesn't fit the type, or a record area of impossible size.
const cust_error::ErrorEntry ErrBackupFormat{cust_error::kPlainErrors, 0, "ErrBackupFormat",
                                             "invalid backup file format"};
// Raised when the first 8 bytes can be read but differ from backupVersion; a file with fewer bytes
// left than that fails as ErrBackupFormat instead.
const cust_error::ErrorEntry ErrBackupVersion{cust_error::kPlainErrors, 0, "ErrBackupVersion",
                                              "invalid file format"};
const cust_error::ErrorEntry ErrBackupNoFile{cust_error::kPlainErrors, 0, "ErrBackupNoFile",
                                             "file not exist"};
// Raised when the base already holds a series of the same id whose class differs from the one in
// the file's header.
const cust_error::ErrorEntry ErrBackupTypeConflict{cust_error::kPlainErrors, 0,
                                                   "ErrBackupTypeConflict", "series type conflict"};

namespace {

// Together with kMaxTime this leaves the page reads of a backup open in time; the end of the range
// is enforced record by record in AppendRecords.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
// Lengths in the file use 31 bits. The writer refuses texts of this size or more and the reader
// refuses a length with this bit set, so the two limits must change together.
constexpr uint32_t kLengthTopBit = 0x80000000u;
// A paused run looks at its queue again at least this often.
constexpr concurrency::Clock::duration kPausePoll = std::chrono::seconds(1);
// A restore reports its progress once per this many records.
constexpr int64_t kRestoreTickEvery = 1000;

constexpr const char* kMonths[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

Error SysError(const std::string& what, int e) {
  return Error::Plain(what + ": " + std::strerror(e));
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at any position.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A folder as a client gives it: "\" is "/", then cleaned lexically.
std::string Folder(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return util::CleanPath(path);
}

// Creates the folder with every missing parent in the configured mode.
Error MakeFolder(const std::string& path) {
  // The error code is passed only to keep the check from throwing; a path that can't be examined
  // counts as no folder and goes on to mkdir, which reports the reason.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::filesystem::path p;
  // Builds the path up part by part, so for "/a/b" it looks at "/", "/a" and "/a/b" in turn and
  // creates those that are no folder yet.
  for (const auto& part : std::filesystem::path(path)) {
    p /= part;
    if (p.empty() || std::filesystem::is_directory(p, ec)) continue;
    // EEXIST is accepted because another process may create the same folder between the check and
    // this call.
    if (::mkdir(p.c_str(), config::DefaultConfig.DirMode) != 0 && errno != EEXIST) {
      return SysError("mkdir " + p.string(), errno);
    }
  }
  return {};
}

// Appends at the descriptor's own offset. A write may take fewer bytes than asked, so the rest is
// offered again until the span is empty; a call interrupted by a signal is simply repeated.
Error WriteAll(int fd, std::span<const uint8_t> b, const std::string& path) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno);
    }
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Like WriteAll but at a given position. pwrite leaves the descriptor's offset alone, so a summary
// can be filled in near an earlier header and the next WriteAll still appends at the end.
Error PWriteAll(int fd, std::span<const uint8_t> b, off_t at, const std::string& path) {
  while (!b.empty()) {
    const ssize_t n = ::pwrite(fd, b.data(), b.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno);
    }
    b = b.subspan(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

void PutLen(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  util::PutU32(out.data() + at, v);
}
void PutI64(std::vector<uint8_t>& out, int64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  util::PutI64(out.data() + at, v);
}
// Writes a 4-byte length, then the bytes. The length is cut to 32 bits here, so the caller must
// have checked the size, as Header does.
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  PutLen(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// The result only points into the text and is valid no longer than the text itself.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The marks of the last incremental run; a missing or unreadable file
// gives none. Pairs are taken until the end or an incomplete pair.
std::map<int64_t, int64_t> ReadMarks(const std::string& path) {
  std::map<int64_t, int64_t> marks;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return marks;
  std::vector<uint8_t> all;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  ::close(fd);
  // Each pair is 16 bytes, the series id and then its time. With 40 bytes the loop takes two pairs
  // and ignores the last 8; if an id occurs twice, the later pair wins.
  for (size_t at = 0; at + 16 <= all.size(); at += 16) {
    marks[util::GetI64(all.data() + at)] = util::GetI64(all.data() + at + 8);
  }
  return marks;
}

// Writes the pairs in the layout ReadMarks expects, in ascending id order because the map is
// sorted. The whole set is replaced, so it must hold the kept marks as well as the new ones.
Error WriteMarks(const std::string& path, const std::map<int64_t, int64_t>& marks) {
  std::vector<uint8_t> out;
  out.reserve(marks.size() * 16);
  for (const auto& [id, t] : marks) {
    PutI64(out, id);
    PutI64(out, t);
  }
  util::AtomicWriteOptions o;
  o.mode = config::DefaultConfig.FileMode;
  return util::WriteFileAtomic(path, out, o);
}

// The header of a series: everything before its summary.
Result<std::vector<uint8_t>> Header(const SeriesT& s) {
  constexpr size_t kMaxText = kLengthTopBit - 1;
  // PutBytes would write a length that getBytesArray refuses, so an oversized text fails the
  // backup here, before a byte of the series is written.
  if (s.Name.size() > kMaxText || s.Comment.size() > kMaxText || s.Looping.Lt.size() > kMaxText) {
    return Error::WithContext(cust_error::IncorrectSeriesName,
                              "series " + std::to_string(s.Id) + " has a text too long to back up");
  }
  std::vector<uint8_t> out;
  // Room for the summary is reserved too, because CopySeries extends this same buffer by it.
  out.reserve(4 + s.Name.size() + 4 + s.Comment.size() + 1 + 8 + 8 + 1 + 4 + s.Looping.Lt.size() +
              kBackupSummary);
  PutBytes(out, AsBytes(s.Name));
  PutBytes(out, AsBytes(s.Comment));
  // The class of the type, so that what is written can be read back.
  const BackupLayout layout = LayoutOfType(s.Type);
  out.push_back(layout == BackupLayout::kNone
                    ? s.Class
                    : (layout == BackupLayout::kBlob ? kClassBlob : kClassRows));
  PutI64(out, s.Type);
  PutI64(out, s.Id);
  out.push_back(s.Looping.Type);
  PutBytes(out, AsBytes(s.Looping.Lt));
  return out;
}

// The bytes of a blob value as a read gives them.
std::span<const uint8_t> BlobBytes(const cross_def::Value& v, bool* ok) {
  *ok = true;
  if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) return {b->data(), b->size()};
  if (const std::string* s = v.If<std::string>()) return AsBytes(*s);
  *ok = false;
  return {};
}

// kNone means that no word was waiting, kOther that a word came which the run doesn't know. The
// copy loops treat them differently: an unknown word is consumed and the queue is looked at again.
enum class Word { kNone, kStart, kPause, kStop, kOther };

Word ParseWord(const std::optional<std::string>& w) {
  if (!w) return Word::kNone;
  if (*w == "Stop") return Word::kStop;
  if (*w == "Pause") return Word::kPause;
  if (*w == "Start") return Word::kStart;
  return Word::kOther;
}

// A run's answer to one command word: "Pause" and "Start" switch `paused`
// and are announced; true when the run must stop ("Stop", or a paused run
// whose closed queue can never bring "Start").
template <class Publish>
bool StopsRun(Word w, bool& paused, bool closed, Publish&& publish) {
  if (w == Word::kStop || (w == Word::kNone && paused && closed)) return true;
  if (w == Word::kPause) {
    paused = true;
    publish("Pause");
  } else if (w == Word::kStart) {
    paused = false;
    publish("Start");
  }
  return false;
}

// The file descriptor of a run, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // The close whose result counts.
  Error Close(const std::string& path) {
    // The member is cleared before the close, so the destructor doesn't close the number again
    // even if this close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return SysError("close " + path, errno);
    return {};
  }

 private:
  int fd_;
};

// A backup file's fields read with their bounds: no field reaches past the
// end of the file, so a damaged or cut file ends with ErrBackupFormat
// before anything of the damaged series is stored.
class FileIn {
 public:
  explicit FileIn(util::BufReaderT& r) : r_(r) {}
  int64_t used() const { return used_; }
  int64_t left() const { return r_.FileSize() - used_; }

  // The limit includes the 4-byte length itself. With 10 bytes left in the file and a limit of 20,
  // room is 6, so a stored length of 7 is refused as damage.
  Result<std::vector<uint8_t>> Bytes(int64_t limit) {
    if (left() < 4 || limit < 4) return Error(ErrBackupFormat);
    const int64_t room = std::min(limit, left()) - 4;
    Result<std::vector<uint8_t>> b = getBytesArray(r_, static_cast<uint64_t>(room));
    if (!b.ok()) return Mid(b.error());
    used_ += 4 + static_cast<int64_t>(b->size());
    return b;
  }
  Result<uint8_t> Byte() {
    if (left() < 1) return Error(ErrBackupFormat);
    Result<uint8_t> b = getByte(r_);
    if (!b.ok()) return Mid(b.error());
    used_ += 1;
    return b;
  }
  Result<int64_t> Int64() {
    if (left() < 8) return Error(ErrBackupFormat);
    Result<int64_t> v = getInt64(r_);
    if (!v.ok()) return Mid(v.error());
    used_ += 8;
    return v;
  }
  Error Read(std::span<uint8_t> dest) {
    if (left() < static_cast<int64_t>(dest.size())) return ErrBackupFormat;
    if (Error err = r_.Read(dest)) return Mid(err);
    used_ += static_cast<int64_t>(dest.size());
    return {};
  }

 private:
  // The file ended before its size said (it shrank under the run).
  static Error Mid(const Error& err) {
    if (cust_error::Is(err, util::ErrEOF)) return Error::Plain(ErrBackupFormat.message.data(), err);
    return err;
  }

  util::BufReaderT& r_;
  int64_t used_ = 0;
};

}  // namespace

// The single place that ties a type number to a record layout; writer and reader both use it. The
// blob test must come first, since 19 and 20 also lie within 0 to 27. So 18 gives rows, 19 blob,
// 27 rows, 28 blob, and 29 or -1 none.
BackupLayout LayoutOfType(int64_t type) {
  if (type == 19 || type == 20 || type == 28) return BackupLayout::kBlob;
  if (type >= 0 && type <= 27) return BackupLayout::kRows;
  return BackupLayout::kNone;
}

void SendBackupStatus(event::EventSystemT& bus, int64_t key, int64_t taskId,
                      std::string_view status, const cross_def::Value& value) {
  cross_def::OutPacketT p;
  p.Param["Id"] = cross_def::Value(taskId);
  p.Param["Status"] = cross_def::Value(std::string(status));
  // A value is carried only by two statuses, under "P" for "Tick" and "E" for "Error"; with
  // another status it is dropped.
  if (!value.IsNothing()) {
    if (status == "Tick") p.Param["P"] = value;
    if (status == "Error") p.Param["E"] = value;
  }
  bus.Publish(event::TaskStatus, std::move(p), key);
}

void SendBackupStatus(event::EventSystemT& bus, int64_t key, int64_t taskId,
                      std::string_view status, const cust_error::Error& err) {
  SendBackupStatus(bus, key, taskId, status, cross_def::Value(err.Text()));
}

// Tells a failure through the packet's own Code and Description instead of the "Status"
// parameters.
void SendBackupError(event::EventSystemT& bus, int64_t key, const cust_error::Error& err) {
  cross_def::OutPacketT p;
  // An error without a code of its own is sent as -1, so the packet's code is never 0 here.
  p.Code = err.Code() != 0 ? err.Code() : -1;
  p.Description = err.Text();
  bus.Publish(event::TaskStatus, std::move(p), key);
}

// Reads a 4-byte length and then that many bytes; the limit covers the bytes alone, without the
// length. On failure the reader may already have moved past the length.
Result<std::vector<uint8_t>> getBytesArray(util::BufReaderT& r, uint64_t limit) {
  uint8_t len[4];
  if (Error err = r.Read(len)) return err;
  const uint32_t n = util::GetU32(len);
  // Checked before the buffer is allocated, so a damaged length can't ask for more memory than the
  // caller's limit allows.
  if ((n & kLengthTopBit) != 0 || n > limit) return Error(ErrBackupFormat);
  std::vector<uint8_t> out(n);
  if (Error err = r.Read(out)) return err;
  return out;
}

Result<uint8_t> getByte(util::BufReaderT& r) {
  uint8_t b[1];
  if (Error err = r.Read(b)) return err;
  return b[0];
}

Result<int64_t> getInt64(util::BufReaderT& r) {
  uint8_t b[8];
  if (Error err = r.Read(b)) return err;
  return util::GetI64(b);
}

// For the mask "%base_%y-%m-%d_%t", the base "plant" and 5 March 2024, 07:09, the result is
// "plant_2024-March-5_07_09". The day has no leading zero, hour and minute do.
std::string ExpandBackupMask(std::string_view mask, std::string_view base, const std::tm& local) {
  std::string out(mask);
  ReplaceAll(out, "%y", std::to_string(local.tm_year + 1900));
  // The month is clamped to the table, so a tm outside 0 to 11 gives the first or last name
  // instead of reading past the array.
  ReplaceAll(out, "%m", kMonths[std::clamp(local.tm_mon, 0, 11)]);
  ReplaceAll(out, "%d", std::to_string(local.tm_mday));
  char hm[16];
  std::snprintf(hm, sizeof hm, "%02d_%02d", local.tm_hour, local.tm_min);
  ReplaceAll(out, "%t", hm);
  // The base name goes in last, so a name that happens to contain "%d" or another mask is kept as
  // it is.
  ReplaceAll(out, "%base", base);
  return out;
}

// Uses the given clock, or the base's own when it is null, and local time. Each call takes the
// time anew, so two masks expanded one after the other may fall on either side of a minute.
std::string NameGenerator(Sorvik& db, std::string_view mask, concurrency::Clock* clk) {
  const std::time_t now =
      static_cast<std::time_t>(UnixSeconds(clk != nullptr ? clk : db.clock()));
  std::tm local{};
  ::localtime_r(&now, &local);
  return ExpandBackupMask(mask, db.DB() != nullptr ? db.DB()->Name() : std::string_view{}, local);
}

namespace {

// What every run tells: status events of its task and one final state.
class RunReport {
 public:
  // Without a bus in the environment the events go to the one that event::Event() gives.
  RunReport(const BackupEnv& env, const char* what, int64_t task, BackupStateQueue& state)
      : bus_(env.bus != nullptr ? *env.bus : event::Event()),
        what_(what),
        task_(task),
        state_(state) {}

  void Publish(std::string_view status, const cross_def::Value& v = {}) {
    SendBackupStatus(bus_, -1, task_, status, v);
  }
  // The state is pushed last, so whoever waits on the queue for the end finds the "Error" and
  // "End" events already published.
  void Fail(const Error& err) {
    logger::ErrorLogger.Println(what_, task_, "failed:", err.Text());
    SendBackupStatus(bus_, -1, task_, "Error", err);
    Publish("End");
    state_.Push(kBackupFailed);
  }
  // After "Stop" was announced.
  void Stopped() { state_.Push(kBackupStopped); }
  void Done() {
    Publish("End");
    state_.Push(kBackupDone);
  }
  event::EventSystemT& bus() { return bus_; }

 private:
  event::EventSystemT& bus_;
  const char* what_;
  int64_t task_;
  BackupStateQueue& state_;
};

// How a step of a run ended: the run goes on, or it has told its end.
enum class Step { kGoOn, kEnded };

// One backup: the file, then each series' header, records and summary.
class BackupRun {
 public:
  BackupRun(Sorvik& db, RunReport& report, BackupCommandQueue& command, concurrency::Clock* clk)
      : db_(db), report_(report), command_(command), clk_(clk) {}

  bool incremental = false;
  int64_t time_for_start = 0;
  int64_t time_for_end = 0;
  std::map<int64_t, int64_t> marks;
  std::map<int64_t, int64_t> new_marks;
  int64_t complete_end_time = 0;

  // Expands the masks, makes the folder and writes the version word into a
  // fresh file.
  Error Open(const std::string& path, const std::string& name);
  Step CopySeries(const SeriesT& s);
  // Done only once the file is on the disk.
  Error Sync() {
    if (::fsync(fd_.get()) != 0) return SysError("fsync " + file_, errno);
    return fd_.Close(file_);
  }

 private:
  struct Copied {
    int64_t first = 0, last = 0, data_length = 0;
    bool first_set = false, copied = false;
  };
  // The pages of one series from `at` up to `end`.
  Step CopyPages(const SeriesT& s, BackupLayout layout, RecordPointerT at, int64_t end, Copied& c);
  // Appends the records of one page to page_; false on a value of another
  // class than the series'.
  bool AppendRecords(const RecList& recs, bool first_page, BackupLayout layout, int64_t end,
                     Copied& c, bool* finished);
  // Keeps pos_ equal to the file's length. CopySeries derives the place of each summary from it,
  // so appended bytes must go through here; PWriteAll is exempt because it only overwrites bytes
  // already counted.
  Error Write(std::span<const uint8_t> b) {
    if (Error err = WriteAll(fd_.get(), b, file_)) return err;
    pos_ += static_cast<int64_t>(b.size());
    return {};
  }

  Sorvik& db_;
  RunReport& report_;
  BackupCommandQueue& command_;
  concurrency::Clock* clk_;
  Fd fd_;
  std::string file_;
  // Bytes appended so far, the version word included.
  int64_t pos_ = 0;
  bool paused_ = false;
  // A member rather than a local, so its memory is reused from page to page and series to series.
  std::vector<uint8_t> page_;
};

Error BackupRun::Open(const std::string& path, const std::string& name) {
  const std::string folder = Folder(NameGenerator(db_, path, clk_));
  const std::string file_name = NameGenerator(db_, name, clk_);
  // Checked after the expansion, because the mask's replacements, the base name among them, become
  // part of the file name. The folder is checked in the same way below.
  if (file_name.empty() || !util::ValidName(file_name)) {
    return Error::WithContext(cust_error::IncorrectTaskBackupName, file_name);
  }
  if (!util::ValidPath(folder)) {
    return Error::WithContext(cust_error::IncorrectTaskBackupPath, folder);
  }
  if (Error err = MakeFolder(folder)) return err;
  file_ = folder + "/" + file_name;
  // O_TRUNC is left out because the old content must be looked at first. O_APPEND is left out too:
  // on Linux it would make pwrite append and ignore the position given for a summary.
  fd_.Reset(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, config::DefaultConfig.FileMode));
  if (fd_.get() < 0) return SysError("open " + file_, errno);
  // Only an empty file or an earlier backup is ever overwritten.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return SysError("stat " + file_, errno);
  if (st.st_size > 0) {
    uint8_t head[8];
    const ssize_t n = ::pread(fd_.get(), head, sizeof head, 0);
    // A file of 1 to 7 bytes gives a short read and is refused like one with a foreign first word.
    // pread leaves the offset at 0, where the version word is written after the truncation.
    if (n != static_cast<ssize_t>(sizeof head) || util::GetU64(head) != backupVersion) {
      return Error::Plain("file " + file_ + " exists and is not a backup");
    }
  }
  if (::ftruncate(fd_.get(), 0) != 0) return SysError("truncate " + file_, errno);
  uint8_t v[8];
  util::PutU64(v, backupVersion);
  return Write(v);
}

// Writes a header with a zeroed summary, copies the rows, then overwrites the summary, as the
// length is known only once the rows are written. A return of kGoOn without rows leaves a complete
// entry of length 0, which a restore steps over.
Step BackupRun::CopySeries(const SeriesT& s) {
  Result<std::vector<uint8_t>> header = Header(s);
  if (!header.ok()) {
    report_.Fail(header.error());
    return Step::kEnded;
  }
  header->resize(header->size() + kBackupSummary);  // the summary, filled in below
  // Must be computed before Write moves pos_. For the first series pos_ is 8; with 34 bytes of
  // header fields the summary starts at 8 + 34 = 42.
  const int64_t summary_at = pos_ + static_cast<int64_t>(header->size()) - kBackupSummary;
  if (Error err = Write(*header)) {
    report_.Fail(err);
    return Step::kEnded;
  }

  const BackupLayout layout = LayoutOfType(s.Type);
  auto [m, indexed] = db_.GetBlockIndex(s.Id);
  // The header stays in the file with its summary of zeros, so the series itself is recorded
  // though no rows follow.
  if (!indexed || layout == BackupLayout::kNone) return Step::kGoOn;
  int64_t min = 0, max = 0, rows = 0;
  {
    // The three figures are read under one lock so that they belong together. It is released
    // before the copy, and rows may arrive while the run goes on.
    std::lock_guard<std::mutex> l(m->mutex());
    min = m->Min();
    max = m->Max();
    rows = m->RowCount();
  }
  const auto mark = marks.find(s.Id);
  const bool has_mark = incremental && mark != marks.end();
  // A series without rows has nothing to copy and keeps its mark.
  auto keep_mark = [&] {
    if (has_mark) new_marks[s.Id] = mark->second;
  };
  if (rows == 0 || min > max) {
    keep_mark();
    return Step::kGoOn;
  }
  // Each series goes on from its own mark: a start common to all series
  // would skip the rows of one that lags behind the others.
  int64_t start = min;
  // A mark takes precedence over time_for_start. Without one, a time_for_start of 250 replaces a
  // minimum of 100, while one of 50 leaves the start at 100.
  if (has_mark) {
    start = mark->second;
  } else if (time_for_start > 0 && min < time_for_start) {
    start = time_for_start;
  }
  // With a newest row at 500, a time_for_end of 300 ends at 300, while 0 or 900 ends at 500. Since
  // the maximum was taken beforehand, rows with later times added during the copy are left out,
  // and the run can't chase a growing series.
  const int64_t end = time_for_end > 0 && time_for_end < max ? time_for_end : max;

  Result<RecordPointerT> cp = db_.GetCP(s.Id, start);
  if (!cp.ok()) {
    if (cust_error::Is(cp.error(), cust_error::DataEmptyData)) {  // emptied meanwhile
      keep_mark();
      return Step::kGoOn;
    }
    report_.Fail(cp.error());
    return Step::kEnded;
  }
  Copied c;
  if (CopyPages(s, layout, *cp, end, c) == Step::kEnded) return Step::kEnded;
  if (incremental) {
    if (c.copied) {
      // The next incremental run starts from the last time that was copied, not from the end that
      // was asked for, so rows between the two aren't passed over.
      new_marks[s.Id] = c.last;
    } else {
      keep_mark();
    }
  }
  uint8_t summary[kBackupSummary];
  util::PutI64(summary, c.first_set ? c.first : 0);
  util::PutI64(summary + 8, c.copied ? c.last : 0);
  // Counts the record bytes alone, without header or summary; CopyRecords reads on until it has
  // taken exactly this many.
  util::PutI64(summary + 16, c.data_length);
  if (Error err = PWriteAll(fd_.get(), summary, summary_at, file_)) {
    report_.Fail(err);
    return Step::kEnded;
  }
  return Step::kGoOn;
}

// Each turn handles at most one command word or one page, so a stop takes effect between pages and
// never inside a record. The cursor moves from page to page, and the loop ends when the time limit
// is passed, the read has no continuation or the cursor stands still.
Step BackupRun::CopyPages(const SeriesT& s, BackupLayout layout, RecordPointerT at, int64_t end,
                          Copied& c) {
  const int64_t page_limit = 2 * db_.RowsPerBlock();
  const concurrency::Context bg = concurrency::Context::Background();
  bool finished = false, first_page = true;
  while (!finished) {
    // A paused run waits in PopFor instead of spinning; a running one only glances at the queue
    // and doesn't wait.
    const std::optional<std::string> got =
        paused_ ? command_.PopFor(kPausePoll, clk_) : command_.TryPop();
    const Word w = ParseWord(got);
    if (StopsRun(w, paused_, command_.Closed(),
                 [&](std::string_view status) { report_.Publish(status); })) {
      report_.Publish("Stop");
      (void)fd_.Close(file_);
      report_.Stopped();
      return Step::kEnded;
    }
    // After any word the queue is asked again before a page is read, so that "Pause" followed by
    // "Stop" is answered without copying in between.
    if (w != Word::kNone || paused_) continue;

    Result<RecWitchCP> r =
        db_.GetRangeFromCP(at, kMinTime, kMaxTime, page_limit, toMax, nullptr, bg);
    if (!r.ok()) {
      report_.Fail(r.error());
      return Step::kEnded;
    }
    RecList& recs = r->Recs;
    // Taken from the first page that holds a record, and left alone by the later ones.
    if (!c.first_set && !recs.empty()) {
      c.first = recs.front().Time;
      c.first_set = true;
    }
    const bool ok = AppendRecords(recs, first_page, layout, end, c, &finished);
    if (!ok) {
      report_.Fail(
          Error::WithContext(cust_error::DataClassMissMatch, "series " + std::to_string(s.Id)));
      return Step::kEnded;
    }
    const bool more = r->HasContinuation && r->EndCP.has_value();
    // A page that did not move on would be read again and again.
    if (!more || (!first_page && r->EndCP->Offset == at.Offset &&
                  r->EndCP->RowIndex == at.RowIndex && r->EndCP->Time == at.Time)) {
      finished = true;
    }
    // Moved only after the comparison above, which needs the cursor this page was read from.
    if (more) at = *r->EndCP;
    first_page = false;
    // Runs even when finished is already set, because the last page may hold records up to the end
    // time that still have to reach the file.
    if (!page_.empty()) {
      if (Error err = Write(page_)) {
        report_.Fail(err);
        return Step::kEnded;
      }
      c.data_length += static_cast<int64_t>(page_.size());
      // The latest time copied over the series of this run, starting from 0; Backup hands it to
      // the caller.
      complete_end_time = std::max(complete_end_time, c.last);
    }
    if (!finished) std::this_thread::yield();
  }
  return Step::kGoOn;
}

// Relies on the records being in ascending time: the first one past the end stops the page, and
// those before it are kept. A record exactly at the end is included. When false is returned the
// page is incomplete and must not be written.
bool BackupRun::AppendRecords(const RecList& recs, bool first_page, BackupLayout layout,
                              int64_t end, Copied& c, bool* finished) {
  page_.clear();
  // Every page after the first starts at the row the previous one ended at.
  for (size_t i = first_page ? 0 : 1; i < recs.size(); ++i) {
    const RecT& rec = recs[i];
    if (rec.Time > end) {
      *finished = true;
      break;
    }
    const size_t o = page_.size();
    if (layout == BackupLayout::kRows) {
      const cross_def::Array8* v = rec.Value.If<cross_def::Array8>();
      if (v == nullptr) return false;
      // A row record is laid out as time at 0, the 8 value bytes at 8 and the 4 quality bytes at
      // 16, which makes 20 bytes.
      page_.resize(o + kBackupRowRecord);
      util::PutI64(page_.data() + o, rec.Time);
      std::memcpy(page_.data() + o + 8, v->data(), 8);
      std::memcpy(page_.data() + o + 16, rec.Q.data(), 4);
    } else {
      bool ok = false;
      const std::span<const uint8_t> v = BlobBytes(rec.Value, &ok);
      if (!ok) return false;
      // A blob of 5 bytes takes 8 for the time, 4 for the length, 5 for the value and 4 for the
      // quality, 21 in all.
      page_.resize(o + kBackupBlobRecord + v.size());
      util::PutI64(page_.data() + o, rec.Time);
      util::PutU32(page_.data() + o + 8, static_cast<uint32_t>(v.size()));
      // An empty span may have a null pointer, which memcpy must not be given even for a size of
      // 0.
      if (!v.empty()) std::memcpy(page_.data() + o + 12, v.data(), v.size());
      std::memcpy(page_.data() + o + 12 + v.size(), rec.Q.data(), 4);
    }
    c.last = rec.Time;
    c.copied = true;
  }
  return true;
}

}  // namespace

// Runs on the calling thread until the file is complete, fails or is stopped. A failure or stop
// before the marks are written leaves the old ones in place, so the next incremental run starts
// from the same point again. The result queue ret may be null and gets a value only on success.
void Backup(Sorvik& db, int64_t rangeType, int64_t id, const std::string& path,
            const std::string& name, int64_t timeForStart, int64_t timeForEnd,
            const std::vector<SeriesT>& ser, BackupCommandQueue& command, BackupStateQueue& state,
            BackupStateQueue* ret, BackupEnv env) {
  RunReport report(env, "backup task", id, state);
  if (db.IsClose() || db.DB() == nullptr) {
    report.Fail(cust_error::BaseNotOpened);
    return;
  }
  concurrency::Clock* clk = env.clock != nullptr ? env.clock : db.clock();
  BackupRun run(db, report, command, clk);
  run.incremental = rangeType == BackupNextRange;
  run.time_for_start = timeForStart;
  run.time_for_end = timeForEnd;
  // The marks lie beside the base, not in the backup folder, so incremental runs into different
  // folders share them.
  const std::string marks_path = db.path() + std::string(kBackupMarksExt);
  if (run.incremental) run.marks = ReadMarks(marks_path);

  report.Publish("Start");
  if (Error err = run.Open(path, name)) {
    report.Fail(err);
    return;
  }
  const size_t n = ser.size();
  for (size_t k = 0; k < n; ++k) {
    const double pct = static_cast<double>(k) / static_cast<double>(n) * 100.0;
    // Sent before the series is copied: with three series the figures are 0, 33 and 66, and the
    // finish is told by "End" rather than by 100.
    report.Publish("Tick", cross_def::Value(static_cast<int64_t>(pct)));
    logger::DebugLogger.Println("backup task:", pct);
    if (run.CopySeries(ser[k]) == Step::kEnded) return;
  }
  // The marks go only with a file that is on the disk.
  if (Error err = run.Sync()) {
    report.Fail(err);
    return;
  }
  if (run.incremental) {
    if (Error err = WriteMarks(marks_path, run.new_marks)) {
      report.Fail(err);
      return;
    }
  }
  // Pushed before the final state, so a caller that sees kBackupDone finds the end time already in
  // its queue.
  if (ret != nullptr) ret->Push(run.complete_end_time);
  report.Done();
}

namespace {

// A series' header as a backup file holds it.
struct SeriesHead {
  std::vector<uint8_t> name, comment, lifetime;
  uint8_t cls = 0, loop_type = 0;
  int64_t type = 0, id = 0, data_length = 0;
  int64_t life = 0;  // the lifetime text parsed
  BackupLayout layout = BackupLayout::kNone;
};

// One restore: the file's version word, then series by series their header
// and records.
class RestoreRun {
 public:
  RestoreRun(Sorvik& db, RunReport& report, BackupCommandQueue& command, concurrency::Clock* clk)
      : db_(db), report_(report), command_(command), clk_(clk), reader_(clk) {}

  // Opens the file and reads its version word.
  Error Open(const std::string& path, const std::string& fName);
  // Every series of the file, until its end or the run's.
  void Run();

 private:
  // The header and summary of the next series; a failure is told.
  Step ReadHead(SeriesHead& h);
  // A header that names no record layout, or records that reach past the
  // file, is damage: nothing of it is stored.
  Error CheckHead(SeriesHead& h);
  // A series the base lacks is added with its first block; one it holds
  // keeps its fields, and must be of the same class.
  Error EnsureSeries(const SeriesHead& h);
  Step CopyRecords(const SeriesHead& h);
  // One record of the series, `done` of its bytes taken already.
  Error ReadRecord(const SeriesHead& h, int64_t done, int64_t* t, cross_def::Value* value,
                   QualityT* q, int64_t* used);
  // With 50 of 200 bytes used this gives 25. The lower bound of 1 avoids a division by zero for an
  // empty file.
  int64_t Percent() const { return in_.used() * 100 / std::max<int64_t>(reader_.FileSize(), 1); }
  void Tick();

  Sorvik& db_;
  RunReport& report_;
  BackupCommandQueue& command_;
  concurrency::Clock* clk_;
  Fd fd_;
  util::BufReaderT reader_;
  FileIn in_{reader_};
  int64_t restored_ = 0;
  bool paused_ = false;
};

// The name is taken literally, without the mask expansion a backup does, so the caller must pass
// the finished name.
Error RestoreRun::Open(const std::string& path, const std::string& fName) {
  const std::string folder = Folder(path);
  if (fName.empty() || !util::ValidName(fName)) {
    return Error::WithContext(cust_error::IncorrectTaskBackupName, fName);
  }
  if (!util::ValidPath(folder)) {
    return Error::WithContext(cust_error::IncorrectTaskBackupPath, folder);
  }
  const std::string file = folder + "/" + fName;
  Result<bool> exists = util::IsExistsFile(file);
  if (!exists.ok()) return exists.error();
  // Looked up before the open so that a missing file gets its own error instead of a system
  // message.
  if (!*exists) return ErrBackupNoFile;
  fd_.Reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) return SysError("open " + file, errno);
  if (Error err = reader_.CreateStream(fd_.get(), kRestoreBufferSize)) return err;
  // Read through in_ rather than straight from the reader, so that these 8 bytes count as used and
  // left() is right for the first series.
  Result<int64_t> v = in_.Int64();
  if (!v.ok()) return v.error();
  if (static_cast<uint64_t>(*v) != backupVersion) return ErrBackupVersion;
  return {};
}

// A file holding just the version word is a valid backup of no series and ends as done. Nothing is
// rolled back: when a later series fails or the run is stopped, the records added so far stay in
// the base.
void RestoreRun::Run() {
  for (;;) {
    if (in_.left() == 0) {  // the end may come only between series
      report_.Done();
      return;
    }
    SeriesHead h;
    if (ReadHead(h) == Step::kEnded) return;
    // Comes before EnsureSeries so that a damaged header can't add a series to the base.
    if (Error err = CheckHead(h)) {
      report_.Fail(err);
      return;
    }
    if (Error err = EnsureSeries(h)) {
      report_.Fail(err);
      return;
    }
    if (CopyRecords(h) == Step::kEnded) return;
    report_.Publish("Tick", cross_def::Value(restored_));
  }
}

// Takes the fields in the order in which Header and the summary were written. The head is filled
// only after the last field has been read, so a failure leaves it untouched.
Step RestoreRun::ReadHead(SeriesHead& h) {
  Result<std::vector<uint8_t>> name = in_.Bytes(in_.left());
  if (!name.ok()) {
    report_.Fail(name.error());
    return Step::kEnded;
  }
  Result<std::vector<uint8_t>> comment = in_.Bytes(in_.left());
  if (!comment.ok()) {
    // A comment that can't be read is told twice: by a packet with code and description, then by
    // the usual "Error" status.
    SendBackupError(report_.bus(), -1, comment.error());
    report_.Fail(comment.error());
    return Step::kEnded;
  }
  Result<uint8_t> cls = in_.Byte();
  // Each field is read only if the one before it succeeded, otherwise its error is handed on. The
  // first failure thus travels down to data_length, where a single check catches it.
  Result<int64_t> type = cls.ok() ? in_.Int64() : Result<int64_t>(cls.error());
  Result<int64_t> id = type.ok() ? in_.Int64() : type;
  Result<uint8_t> loop_type = id.ok() ? in_.Byte() : Result<uint8_t>(id.error());
  Result<std::vector<uint8_t>> lt =
      loop_type.ok() ? in_.Bytes(in_.left()) : Result<std::vector<uint8_t>>(loop_type.error());
  // First and last time are read only to step over them; the restore makes no use of either.
  Result<int64_t> first = lt.ok() ? in_.Int64() : Result<int64_t>(lt.error());
  Result<int64_t> last = first.ok() ? in_.Int64() : first;
  Result<int64_t> data_length = last.ok() ? in_.Int64() : last;
  if (!data_length.ok()) {
    report_.Fail(data_length.error());
    return Step::kEnded;
  }
  h.name = std::move(*name);
  h.comment = std::move(*comment);
  h.cls = *cls;
  h.type = *type;
  h.id = *id;
  h.loop_type = *loop_type;
  h.lifetime = std::move(*lt);
  h.data_length = *data_length;
  return Step::kGoOn;
}

Error RestoreRun::CheckHead(SeriesHead& h) {
  h.layout = LayoutOfType(h.type);
  const uint8_t type_class = h.layout == BackupLayout::kBlob ? kClassBlob : kClassRows;
  // For rows the length must be a whole number of records: with 20 bytes each, 60 is three records
  // and 50 is damage. That is what lets CopyRecords end exactly at data_length. The first test
  // also covers type_class, which is meaningless for a type without a layout.
  if (h.layout == BackupLayout::kNone || h.cls != type_class || h.data_length < 0 ||
      h.data_length > in_.left() ||
      (h.layout == BackupLayout::kRows && h.data_length % kBackupRowRecord != 0)) {
    return ErrBackupFormat;
  }
  // Ids up to and including EndReservedId are refused, so a file can't write into the reserved
  // range.
  if (h.id <= EndReservedId) {
    return Error::WithContext(cust_error::SeriesInvalidId, "series " + std::to_string(h.id));
  }
  // An empty lifetime text is allowed and leaves life at 0; one that can't be parsed fails the
  // restore before the series is added.
  if (!h.lifetime.empty()) {
    Result<int64_t> d = util::ParseDuration(std::string(h.lifetime.begin(), h.lifetime.end()));
    if (!d.ok()) return d.error();
    h.life = *d;
  }
  return {};
}

Error RestoreRun::EnsureSeries(const SeriesHead& h) {
  // For a series already present only the class is compared; its records are then added to those
  // the base holds.
  if (auto [have, ok] = db_.Series().LoadSeries(h.id); ok) {
    if (have->Class != h.cls) return ErrBackupTypeConflict;
    return {};
  }
  SeriesT s;
  s.Name.assign(h.name.begin(), h.name.end());
  s.Type = h.type;
  s.Id = h.id;
  s.Comment.assign(h.comment.begin(), h.comment.end());
  s.Looping.Type = h.loop_type;
  s.Looping.Lt.assign(h.lifetime.begin(), h.lifetime.end());
  s.Looping.LifeTime = h.life;
  // The series must be in the catalogue before its first block is requested by id.
  if (Error err = db_.Series().Add(std::move(s))) return err;
  return db_.AddFirstBlock(h.id);
}

void RestoreRun::Tick() {
  const int64_t pct = Percent();
  report_.Publish("Tick", cross_def::Value(pct));
  if (logger::DebugLevel() != 0) {
    // The buffers still to read at the average pace of those read.
    const int64_t refills = reader_.Refills();
    // With 10 blocks, 4 of them read in 8 ms, the estimate is 6 times 2 ms, 12 ms. Before the
    // first refill it is 0, which also avoids dividing by zero.
    const int64_t left_ns =
        refills > 0 ? (reader_.Blocks() - refills) * (reader_.TotalTime().count() / refills) : 0;
    logger::DebugLogger.Println("restore task:", pct, util::DurationString(left_ns));
  }
}

// Follows the same command pattern as the backup, but looks at the queue before each record. done
// counts the bytes of this series only, while restored_ runs on over the whole file.
Step RestoreRun::CopyRecords(const SeriesHead& h) {
  int64_t done = 0;
  while (done < h.data_length) {
    // Skipped while paused, because the count stands still then and the same progress would be
    // sent at each poll.
    if (!paused_ && restored_ % kRestoreTickEvery == 0) Tick();
    const std::optional<std::string> got =
        paused_ ? command_.PopFor(kPausePoll, clk_) : command_.TryPop();
    const Word w = ParseWord(got);
    if (StopsRun(w, paused_, command_.Closed(),
                 [&](std::string_view status) { report_.Publish(status); })) {
      report_.Publish("Tick", cross_def::Value(Percent()));
      report_.Publish("Stop");
      report_.Stopped();
      return Step::kEnded;
    }
    if (w != Word::kNone || paused_) continue;

    int64_t t = 0, used = 0;
    cross_def::Value value;
    QualityT q{};
    if (Error err = ReadRecord(h, done, &t, &value, &q, &used)) {
      report_.Fail(err);
      return Step::kEnded;
    }
    // The record goes through the ordinary Add, so whatever the base refuses ends the restore with
    // that error.
    Result<RowBlockPtr> added = db_.Add(h.id, t, value, q);
    if (!added.ok()) {
      report_.Fail(added.error());
      return Step::kEnded;
    }
    // Advanced only after the record was stored, by the size ReadRecord reports.
    done += used;
    ++restored_;
  }
  return Step::kGoOn;
}

// Reads time, value and quality in the order AppendRecords wrote them. The outputs may be partly
// set when an error is returned, so they count only on success.
Error RestoreRun::ReadRecord(const SeriesHead& h, int64_t done, int64_t* t, cross_def::Value* value,
                             QualityT* q, int64_t* used) {
  Result<int64_t> time = in_.Int64();
  if (!time.ok()) return time.error();
  *t = *time;
  if (h.layout == BackupLayout::kRows) {
    cross_def::Array8 slot{};
    if (Error err = in_.Read(slot)) return err;
    *value = slot;
    *used = kBackupRowRecord;
  } else {
    // Value and quality within what is left of the series.
    if (h.data_length - done < kBackupBlobRecord) return ErrBackupFormat;
    // The 8 bytes of the time and the 4 of the quality are taken off; the limit still includes the
    // value's own length field. With 21 bytes left in the series it is 9, which allows a value of
    // up to 5 bytes, so a blob can't run into the next header.
    Result<std::vector<uint8_t>> v = in_.Bytes(h.data_length - done - 8 - 4);
    if (!v.ok()) return v.error();
    *used = kBackupBlobRecord + static_cast<int64_t>(v->size());
    *value = cross_def::Bytes(std::move(*v));
  }
  return in_.Read(*q);
}

}  // namespace

// "Start" is published before the base is checked, so even a run that fails at once shows a start,
// an error and an end. Like Backup it works on the calling thread and returns when the run has
// told its end.
void Restore(Sorvik& db, int64_t taskId, const std::string& path, const std::string& fName,
             BackupCommandQueue& command, BackupStateQueue& state, BackupEnv env) {
  RunReport report(env, "restore task", taskId, state);
  report.Publish("Start");
  if (db.IsClose() || db.DB() == nullptr) {
    report.Fail(cust_error::BaseNotOpened);
    return;
  }
  RestoreRun run(db, report, command, env.clock != nullptr ? env.clock : db.clock());
  if (Error err = run.Open(path, fName)) {
    report.Fail(err);
    return;
  }
  run.Run();
}

}  // namespace core

// Backup and restore of an open base: the file written series by series
// from paged reads, and read back through Add.
#include "core/engine/backup.h"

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
#include "foundation/util/duration.h"
#include "foundation/util/file.h"
#include "foundation/util/path_validator.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

// Given for damage inside a file: a field or record that would reach past the end, or a header
// whose type, class and data length do not agree.
const cust_error::ErrorEntry ErrBackupFormat{cust_error::kPlainErrors, 0, "ErrBackupFormat",
                                             "invalid backup file format"};
// Only for a first number that differs from backupVersion; a file too short to hold that number
// ends with ErrBackupFormat instead.
const cust_error::ErrorEntry ErrBackupVersion{cust_error::kPlainErrors, 0, "ErrBackupVersion",
                                              "invalid file format"};
const cust_error::ErrorEntry ErrBackupNoFile{cust_error::kPlainErrors, 0, "ErrBackupNoFile",
                                             "file not exist"};
// A restore into an existing series needs the same class, because the class decides whether the
// records are rows or blobs.
const cust_error::ErrorEntry ErrBackupTypeConflict{cust_error::kPlainErrors, 0,
                                                   "ErrBackupTypeConflict", "series type conflict"};

namespace {

// Both ends of the time axis, so that the paged reads in Backup are bounded by their start point
// and by its own end check, not by the query.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
// Lengths are written as 32 bits but must leave this bit clear: Header refuses longer texts and
// getBytesArray rejects a length that has it set.
constexpr uint32_t kLengthTopBit = 0x80000000u;
// A paused run looks at its queue again at least this often.
constexpr concurrency::Clock::duration kPausePoll = std::chrono::seconds(1);
// A restore reports its progress once per this many records.
constexpr int64_t kRestoreTickEvery = 1000;

// Fixed English names for "%m", so a file name does not change with the locale of the process.
constexpr const char* kMonths[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

Error SysError(const std::string& what, int e) {
  return Error::Plain(what + ": " + std::strerror(e));
}

// The search goes on behind the inserted text, so a replacement that contains the pattern itself
// is not expanded again and the loop ends. The pattern must not be empty.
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
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::filesystem::path p;
  // Goes down the path one part at a time, since mkdir creates a single level. EEXIST is no error:
  // another process may have made the folder between the check and the call.
  for (const auto& part : std::filesystem::path(path)) {
    p /= part;
    if (p.empty() || std::filesystem::is_directory(p, ec)) continue;
    if (::mkdir(p.c_str(), config::DefaultConfig.DirMode) != 0 && errno != EEXIST) {
      return SysError("mkdir " + p.string(), errno);
    }
  }
  return {};
}

// write may take only part of the bytes or be interrupted by a signal, so the rest is offered
// again until nothing is left. It moves the descriptor's position, and Backup relies on that to
// append.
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

// Like WriteAll but at a given offset, and pwrite leaves the descriptor's position alone. Backup
// can thus fill in an earlier summary and go on appending at the end.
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
// Four bytes of length, then the bytes: the form getBytesArray reads back. The cast loses nothing
// for the texts of a header, because Header has checked their sizes first.
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  PutLen(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// Only a view: the string must outlive the span.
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
    // A read error ends the loop just as the end of the file does, and what was read so far is
    // still used.
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  ::close(fd);
  // A pair is 16 bytes, series id and then time. A file of 40 bytes gives two pairs and the last 8
  // bytes are ignored; if an id comes twice, the later pair wins.
  for (size_t at = 0; at + 16 <= all.size(); at += 16) {
    marks[util::GetI64(all.data() + at)] = util::GetI64(all.data() + at + 8);
  }
  return marks;
}

// Replaces the whole marks file with the given map, so a series that is not in the map has no mark
// afterwards.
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
  // The longest length that leaves the top bit clear. A longer text would produce a header that
  // getBytesArray refuses, so the series is turned down before anything of it is written.
  constexpr size_t kMaxText = kLengthTopBit - 1;
  if (s.Name.size() > kMaxText || s.Comment.size() > kMaxText || s.Looping.Lt.size() > kMaxText) {
    return Error::WithContext(cust_error::IncorrectSeriesName,
                              "series " + std::to_string(s.Id) + " has a text too long to back up");
  }
  std::vector<uint8_t> out;
  // Room for the summary is reserved too, so the resize in Backup need not move the buffer.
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
  // Both forms are returned as a view into the value, which must stay alive while the bytes are
  // used. An empty blob is valid, so failure is told through ok and not through an empty span.
  if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) return {b->data(), b->size()};
  if (const std::string* s = v.If<std::string>()) return AsBytes(*s);
  *ok = false;
  return {};
}

// kNone means that the queue gave nothing, kOther that it gave a word the run does not know. The
// runs take an unknown word off the queue and look again without copying anything in that turn.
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
  // Closing the queue does not stop a run that is not paused: it goes on to its end. Words still
  // queued are obeyed first, since the closed case needs an empty answer.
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
  // A negative descriptor means none, so the result of a failed open can be handed over directly
  // and checked with get().
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close whose result counts.
  Error Close(const std::string& path) {
    // The member is cleared before close is called, so the destructor cannot close the same number
    // a second time, even when this close reports an error.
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
  // Counting starts at zero here, so the object must be made before anything is read from the
  // reader. Reading past it directly would make left() too large.
  explicit FileIn(util::BufReaderT& r) : r_(r) {}
  int64_t used() const { return used_; }
  int64_t left() const { return r_.FileSize() - used_; }

  // The limit covers the four length bytes as well as the content. With a limit of 20 and 50 bytes
  // left in the file, the content may have at most 16 bytes.
  Result<std::vector<uint8_t>> Bytes(int64_t limit) {
    if (left() < 4 || limit < 4) return Error(ErrBackupFormat);
    const int64_t room = std::min(limit, left()) - 4;
    // The length is compared with this room before memory is taken for it, so a damaged length
    // cannot ask for more than the file still holds.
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
    // An early end of data becomes the format error, with the original error kept as its cause;
    // other read errors pass through unchanged.
    if (cust_error::Is(err, util::ErrEOF)) return Error::Plain(ErrBackupFormat.message.data(), err);
    return err;
  }

  util::BufReaderT& r_;
  int64_t used_ = 0;
};

}  // namespace

BackupLayout LayoutOfType(int64_t type) {
  // Must come before the range test, because 19 and 20 also lie within 0 to 27 and would otherwise
  // be taken for rows.
  if (type == 19 || type == 20 || type == 28) return BackupLayout::kBlob;
  if (type >= 0 && type <= 27) return BackupLayout::kRows;
  return BackupLayout::kNone;
}

void SendBackupStatus(event::EventSystemT& bus, int64_t key, int64_t taskId,
                      std::string_view status, const cross_def::Value& value) {
  cross_def::OutPacketT p;
  p.Param["Id"] = cross_def::Value(taskId);
  p.Param["Status"] = cross_def::Value(std::string(status));
  // The value goes out under a different key for each status: "P" with a Tick, "E" with an Error.
  // With any other status it is dropped.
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

void SendBackupError(event::EventSystemT& bus, int64_t key, const cust_error::Error& err) {
  cross_def::OutPacketT p;
  // An error without a code of its own is sent as -1, so the packet's code is not zero for a
  // failure.
  p.Code = err.Code() != 0 ? err.Code() : -1;
  p.Description = err.Text();
  bus.Publish(event::TaskStatus, std::move(p), key);
}

// The caller's limit is checked before the buffer is allocated. A length equal to the limit is
// accepted, and a length of zero gives an empty array.
Result<std::vector<uint8_t>> getBytesArray(util::BufReaderT& r, uint64_t limit) {
  uint8_t len[4];
  if (Error err = r.Read(len)) return err;
  const uint32_t n = util::GetU32(len);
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

// The mask "%base_%y_%m_%d_%t" for base "plant" on 5 March 2024 at 07:04 gives
// "plant_2024_March_5_07_04". The day has no leading zero, the hour and minute do.
std::string ExpandBackupMask(std::string_view mask, std::string_view base, const std::tm& local) {
  std::string out(mask);
  ReplaceAll(out, "%y", std::to_string(local.tm_year + 1900));
  // The clamp keeps an out-of-range month from reading outside the table.
  ReplaceAll(out, "%m", kMonths[std::clamp(local.tm_mon, 0, 11)]);
  ReplaceAll(out, "%d", std::to_string(local.tm_mday));
  char hm[16];
  std::snprintf(hm, sizeof hm, "%02d_%02d", local.tm_hour, local.tm_min);
  ReplaceAll(out, "%t", hm);
  // Replaced last, so a base whose name happens to contain "%d" or another mark keeps it as it is.
  ReplaceAll(out, "%base", base);
  return out;
}

std::string Sorvik::NameGenerator(std::string_view mask, concurrency::Clock* clk) {
  // A caller's clock takes precedence over the engine's own. Date and time are then taken in the
  // local time zone of the process.
  const std::time_t now = static_cast<std::time_t>(UnixSeconds(clk != nullptr ? clk : clock()));
  std::tm local{};
  ::localtime_r(&now, &local);
  return ExpandBackupMask(mask, DB_ != nullptr ? DB_->Name() : std::string_view{}, local);
}

// For each series a header goes out with an empty summary, then the records page by page, and at
// last the summary is written back into its place. Each way out pushes exactly one final state:
// kBackupDone, kBackupStopped or kBackupFailed.
void Sorvik::Backup(int64_t rangeType, int64_t id, const std::string& path, const std::string& name,
                    int64_t timeForStart, int64_t timeForEnd, const std::vector<SeriesT>& ser,
                    CommandQueue& command, StateQueue& state, StateQueue* ret, BackupEnv env) {
  event::EventSystemT& bus = env.bus != nullptr ? *env.bus : event::Event();
  concurrency::Clock* clk = env.clock != nullptr ? env.clock : clock();
  auto publish = [&](std::string_view status, const cross_def::Value& v = {}) {
    SendBackupStatus(bus, -1, id, status, v);
  };
  // Only reports; the caller must return right after it. "End" follows an error too, so listeners
  // must tell success from failure by the "Error" status or by the pushed state.
  auto fail = [&](const Error& err) {
    logger::ErrorLogger.Println("backup task", id, "failed:", err.Text());
    SendBackupStatus(bus, -1, id, "Error", err);
    publish("End");
    state.Push(kBackupFailed);
  };
  if (blockList_ == nullptr || DB_ == nullptr || IsClose()) {
    fail(cust_error::BaseNotOpened);
    return;
  }
  const bool incremental = rangeType == BackupNextRange;
  const std::string marks_path = path_ + std::string(kBackupMarksExt);
  std::map<int64_t, int64_t> marks;
  if (incremental) marks = ReadMarks(marks_path);

  publish("Start");
  // The folder may hold marks like the file name. They are expanded before the cleaning and the
  // checks, so the checks see the path that is really used.
  const std::string folder = Folder(NameGenerator(path, clk));
  const std::string file_name = NameGenerator(name, clk);
  if (file_name.empty() || !util::ValidName(file_name)) {
    fail(Error::WithContext(cust_error::IncorrectTaskBackupName, file_name));
    return;
  }
  if (!util::ValidPath(folder)) {
    fail(Error::WithContext(cust_error::IncorrectTaskBackupPath, folder));
    return;
  }
  if (Error err = MakeFolder(folder)) {
    fail(err);
    return;
  }
  const std::string file = folder + "/" + file_name;
  // Opened without O_TRUNC, because the old content has to be looked at before it may be lost, and
  // with read access for that look.
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, config::DefaultConfig.FileMode));
  if (fd.get() < 0) {
    fail(SysError("open " + file, errno));
    return;
  }
  // Only an empty file or an earlier backup is ever overwritten.
  {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      fail(SysError("stat " + file, errno));
      return;
    }
    if (st.st_size > 0) {
      uint8_t head[8];
      // pread leaves the position at 0, where the first write must begin. A non-empty file of
      // fewer than 8 bytes fails the size comparison and is left untouched.
      const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
      if (n != static_cast<ssize_t>(sizeof head) || util::GetU64(head) != backupVersion) {
        fail(Error::Plain("file " + file + " exists and is not a backup"));
        return;
      }
    }
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    fail(SysError("truncate " + file, errno));
    return;
  }
  // Follows the length of the file by hand; it is needed to know where each summary lies.
  int64_t pos = 0;
  {
    uint8_t v[8];
    util::PutU64(v, backupVersion);
    if (Error err = WriteAll(fd.get(), v, file)) {
      fail(err);
      return;
    }
    pos = 8;
  }

  BlocksT& bl = *blockList_;
  const int64_t page_limit = 2 * bl.BlockDataSize();
  const concurrency::Context bg = concurrency::Context::Background();
  // Gathered in memory and written only after the last series, so a run that is stopped or fails
  // on the way leaves the earlier marks file as it was.
  std::map<int64_t, int64_t> new_marks;
  // The newest time copied from all series. It starts at 0 and stays there if nothing is copied.
  int64_t completeEndTime = 0;
  bool paused = false;
  std::vector<uint8_t> page;
  const size_t n = ser.size();
  for (size_t k = 0; k < n; ++k) {
    const SeriesT& s = ser[k];
    // The share of series finished before this one: the second of four gives 25. The division is
    // not reached with an empty list.
    const double pct = static_cast<double>(k) / static_cast<double>(n) * 100.0;
    publish("Tick", cross_def::Value(static_cast<int64_t>(pct)));
    logger::DebugLogger.Println("backup task:", pct);

    Result<std::vector<uint8_t>> header = Header(s);
    if (!header.ok()) {
      fail(header.error());
      return;
    }
    // The added bytes are zero. A series skipped below keeps this summary, which says that no data
    // follows, so the next header comes directly after it.
    header->resize(header->size() + kBackupSummary);  // the summary, filled in below
    if (Error err = WriteAll(fd.get(), *header, file)) {
      fail(err);
      return;
    }
    // With pos at 8 and a header of 70 bytes before its summary, the summary lies at 78. This must
    // be worked out before pos moves past the header.
    const int64_t summary_at = pos + static_cast<int64_t>(header->size()) - kBackupSummary;
    pos += static_cast<int64_t>(header->size());

    const BackupLayout layout = LayoutOfType(s.Type);
    MapIndexBlockT::Entry m = bl.mapIndex().Load(s.Id);
    if (!m || layout == BackupLayout::kNone) continue;
    int64_t min = 0, max = 0, rows = 0;
    {
      // The three numbers are taken under one lock so that they belong together; the lock is
      // released before the long paged reads.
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
      continue;
    }
    // Each series goes on from its own mark: a start common to all series
    // would skip the rows of one that lags behind the others.
    int64_t start = min;
    // The mark outranks timeForStart, which counts only for a series without one. With min 100 and
    // timeForStart 500 the copy starts at 500; with min 700 it starts at 700.
    if (has_mark) {
      start = mark->second;
    } else if (timeForStart > 0 && min < timeForStart) {
      start = timeForStart;
    }
    // Fixed before the copy starts, so rows arriving later with newer times do not keep the run
    // going. With max 900, a timeForEnd of 800 gives 800, while 0 or 1000 gives 900.
    const int64_t end = timeForEnd > 0 && timeForEnd < max ? timeForEnd : max;

    Result<RecordPointerT> cp = GetCP(s.Id, start);
    if (!cp.ok()) {
      if (cust_error::Is(cp.error(), cust_error::DataEmptyData)) {  // emptied meanwhile
        keep_mark();
        continue;
      }
      fail(cp.error());
      return;
    }
    RecordPointerT at = *cp;
    int64_t first = 0, last = 0, data_length = 0;
    bool first_set = false, copied = false, finished = false, first_page = true;
    while (!finished) {
      // A running copy only glances at the queue between pages; a paused one waits in it, so that
      // it does not spin.
      const std::optional<std::string> got =
          paused ? command.PopFor(kPausePoll, clk) : command.TryPop();
      const Word w = ParseWord(got);
      if (StopsRun(w, paused, command.Closed(), publish)) {
        // The partly written file stays in place, with a zero summary for the current series. The
        // marks are not written.
        publish("Stop");
        (void)fd.Close(file);
        state.Push(kBackupStopped);
        return;
      }
      // After any word the queue is asked again before the next page, so several waiting words are
      // obeyed in their order.
      if (w != Word::kNone || paused) continue;

      Result<RecWitchCP> r = GetRangeFromCP(at, kMinTime, kMaxTime, page_limit, toMax, nullptr, bg);
      if (!r.ok()) {
        fail(r.error());
        return;
      }
      RecList& recs = r->Recs;
      if (!first_set && !recs.empty()) {
        first = recs.front().Time;
        first_set = true;
      }
      page.clear();
      // Later pages begin with the record that ended the page before, as the continuation point
      // refers to it. Index 0 is therefore skipped, or it would be in the file twice.
      for (size_t i = first_page ? 0 : 1; i < recs.size(); ++i) {
        const RecT& rec = recs[i];
        // The query itself has no upper time limit, so the copy ends here, at the first record
        // beyond the end.
        if (rec.Time > end) {
          finished = true;
          break;
        }
        const size_t o = page.size();
        if (layout == BackupLayout::kRows) {
          const cross_def::Array8* v = rec.Value.If<cross_def::Array8>();
          if (v == nullptr) {
            // Once a page has been read, its records must be given back on every way out, and only
            // after the last use of their values.
            FreeRecs(recs);
            fail(Error::WithContext(cust_error::DataClassMissMatch,
                                    "series " + std::to_string(s.Id)));
            return;
          }
          // Time in 8 bytes, the 8 value bytes as they are held, then 4 bytes of quality. Restore
          // reads the fields in this same order.
          page.resize(o + kBackupRowRecord);
          util::PutI64(page.data() + o, rec.Time);
          std::memcpy(page.data() + o + 8, v->data(), 8);
          std::memcpy(page.data() + o + 16, rec.Q.data(), 4);
        } else {
          bool ok = false;
          const std::span<const uint8_t> v = BlobBytes(rec.Value, &ok);
          if (!ok) {
            FreeRecs(recs);
            fail(Error::WithContext(cust_error::DataClassMissMatch,
                                    "series " + std::to_string(s.Id)));
            return;
          }
          // The quality follows the value, so its place depends on the length. For 100 bytes of
          // value the length is at 8, the value at 12 and the quality at 112.
          page.resize(o + kBackupBlobRecord + v.size());
          util::PutI64(page.data() + o, rec.Time);
          util::PutU32(page.data() + o + 8, static_cast<uint32_t>(v.size()));
          if (!v.empty()) std::memcpy(page.data() + o + 12, v.data(), v.size());
          std::memcpy(page.data() + o + 12 + v.size(), rec.Q.data(), 4);
        }
        last = rec.Time;
        copied = true;
      }
      const bool more = r->HasContinuation && r->EndCP.has_value();
      // A page that did not move on would be read again and again.
      if (!more || (!first_page && r->EndCP->Offset == at.Offset &&
                    r->EndCP->RowIndex == at.RowIndex && r->EndCP->Time == at.Time)) {
        finished = true;
      }
      if (more) at = *r->EndCP;
      // The records are already copied into page and the continuation point into at, so they can
      // go before the slower write.
      FreeRecs(recs);
      first_page = false;
      if (!page.empty()) {
        if (Error err = WriteAll(fd.get(), page, file)) {
          fail(err);
          return;
        }
        // Both counters move only after a successful write, so they match what was put into the
        // file.
        pos += static_cast<int64_t>(page.size());
        data_length += static_cast<int64_t>(page.size());
        completeEndTime = std::max(completeEndTime, last);
      }
      if (!finished) std::this_thread::yield();
    }
    if (incremental) {
      // The mark moves to the last time really copied, not to the requested end; with nothing
      // copied the old mark stays.
      if (copied) {
        new_marks[s.Id] = last;
      } else {
        keep_mark();
      }
    }
    // First time, last time and the length of the records in bytes. Restore needs the length to
    // know where the next series begins.
    uint8_t summary[kBackupSummary];
    util::PutI64(summary, first_set ? first : 0);
    util::PutI64(summary + 8, copied ? last : 0);
    util::PutI64(summary + 16, data_length);
    if (Error err = PWriteAll(fd.get(), summary, summary_at, file)) {
      fail(err);
      return;
    }
  }

  // Done only once the file is on the disk, and the marks with it.
  if (::fsync(fd.get()) != 0) {
    fail(SysError("fsync " + file, errno));
    return;
  }
  if (Error err = fd.Close(file)) {
    fail(err);
    return;
  }
  // Written after the data is synced and closed: marks that ran ahead of a lost file would make
  // the next run skip rows. If this write fails, the next run copies the same rows again.
  if (incremental) {
    if (Error err = WriteMarks(marks_path, new_marks)) {
      fail(err);
      return;
    }
  }
  // Pushed before the final state, so whoever waits for kBackupDone finds the time already in its
  // queue. It is not pushed when a run stops or fails.
  if (ret != nullptr) ret->Push(completeEndTime);
  publish("End");
  state.Push(kBackupDone);
}

// Reads the series in file order, creates those the base lacks and passes each record to Add.
// Records added before a stop or a failure stay in the base, as nothing is rolled back.
void Sorvik::Restore(int64_t taskId, const std::string& path, const std::string& fName,
                     CommandQueue& command, StateQueue& state, BackupEnv env) {
  event::EventSystemT& bus = env.bus != nullptr ? *env.bus : event::Event();
  concurrency::Clock* clk = env.clock != nullptr ? env.clock : clock();
  auto publish = [&](std::string_view status, const cross_def::Value& v = {}) {
    SendBackupStatus(bus, -1, taskId, status, v);
  };
  auto fail = [&](const Error& err) {
    logger::ErrorLogger.Println("restore task", taskId, "failed:", err.Text());
    SendBackupStatus(bus, -1, taskId, "Error", err);
    publish("End");
    state.Push(kBackupFailed);
  };
  // Sent before the check for an open base, so "Start" comes first here even in a run that fails
  // at once.
  publish("Start");
  if (blockList_ == nullptr || DB_ == nullptr || IsClose()) {
    fail(cust_error::BaseNotOpened);
    return;
  }
  // Unlike in Backup, marks such as "%y" are not expanded: folder and name must be given as they
  // stand on the disk.
  const std::string folder = Folder(path);
  if (fName.empty() || !util::ValidName(fName)) {
    fail(Error::WithContext(cust_error::IncorrectTaskBackupName, fName));
    return;
  }
  if (!util::ValidPath(folder)) {
    fail(Error::WithContext(cust_error::IncorrectTaskBackupPath, folder));
    return;
  }
  const std::string file = folder + "/" + fName;
  Result<bool> exists = util::IsExistsFile(file);
  if (!exists.ok()) {
    fail(exists.error());
    return;
  }
  if (!*exists) {
    fail(ErrBackupNoFile);
    return;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail(SysError("open " + file, errno));
    return;
  }
  // Declared after fd and so destroyed before it: the descriptor stays open as long as the reader
  // exists.
  util::BufReaderT reader(clk);
  if (Error err = reader.CreateStream(fd.get(), kRestoreBufferSize)) {
    fail(err);
    return;
  }
  FileIn in(reader);
  {
    Result<int64_t> v = in.Int64();
    if (!v.ok()) {
      fail(v.error());
      return;
    }
    if (static_cast<uint64_t>(*v) != backupVersion) {
      fail(ErrBackupVersion);
      return;
    }
  }

  const int64_t file_size = reader.FileSize();
  // Whole percent of the bytes consumed: 512 of 2048 gives 25. The lower bound of 1 keeps the
  // division valid for a size of zero.
  auto percent = [&] { return in.used() * 100 / std::max<int64_t>(file_size, 1); };
  // Counts the records of all series together and is not reset between them, so the progress
  // interval runs across series.
  int64_t restored = 0;
  bool paused = false;
  for (;;) {
    if (in.left() == 0) {  // the end may come only between series
      publish("End");
      state.Push(kBackupDone);
      return;
    }
    Result<std::vector<uint8_t>> name = in.Bytes(in.left());
    if (!name.ok()) {
      fail(name.error());
      return;
    }
    Result<std::vector<uint8_t>> comment = in.Bytes(in.left());
    if (!comment.ok()) {
      SendBackupError(bus, -1, comment.error());
      fail(comment.error());
      return;
    }
    Result<uint8_t> cls = in.Byte();
    // Each field is read only if the one before it succeeded; otherwise its error is handed on.
    // The first failure thus arrives in data_length, and one check covers the whole chain.
    Result<int64_t> type = cls.ok() ? in.Int64() : Result<int64_t>(cls.error());
    Result<int64_t> id = type.ok() ? in.Int64() : type;
    Result<uint8_t> loop_type = id.ok() ? in.Byte() : Result<uint8_t>(id.error());
    Result<std::vector<uint8_t>> lt =
        loop_type.ok() ? in.Bytes(in.left()) : Result<std::vector<uint8_t>>(loop_type.error());
    Result<int64_t> first = lt.ok() ? in.Int64() : Result<int64_t>(lt.error());
    Result<int64_t> last = first.ok() ? in.Int64() : first;
    Result<int64_t> data_length = last.ok() ? in.Int64() : last;
    if (!data_length.ok()) {
      fail(data_length.error());
      return;
    }
    // A header that names no record layout, or records that reach past the
    // file, is damage: nothing of it is stored.
    const BackupLayout layout = LayoutOfType(*type);
    const uint8_t type_class = layout == BackupLayout::kBlob ? kClassBlob : kClassRows;
    // The class must fit the type, and the length must fit the rest of the file. For rows it must
    // also be a whole number of records, or the last one would run into the next header.
    if (layout == BackupLayout::kNone || *cls != type_class || *data_length < 0 ||
        *data_length > in.left() ||
        (layout == BackupLayout::kRows && *data_length % kBackupRowRecord != 0)) {
      fail(ErrBackupFormat);
      return;
    }
    // Ids up to EndReservedId are refused before the series is looked up or created.
    if (*id <= EndReservedId) {
      fail(Error::WithContext(cust_error::SeriesInvalidId, "series " + std::to_string(*id)));
      return;
    }
    const std::string lifetime(lt->begin(), lt->end());
    int64_t life = 0;
    if (!lifetime.empty()) {
      // Parsed before the series is added, so a lifetime that cannot be read leaves no half-made
      // series behind. An empty text gives a lifetime of 0.
      Result<int64_t> d = util::ParseDuration(lifetime);
      if (!d.ok()) {
        fail(d.error());
        return;
      }
      life = *d;
    }
    // An existing series keeps its own name, comment and looping settings; only the class is
    // compared, and the records are added to it.
    if (auto [have, ok] = Series().LoadSeries(*id); ok) {
      if (have->Class != *cls) {
        fail(ErrBackupTypeConflict);
        return;
      }
    } else {
      SeriesT s;
      s.Name.assign(name->begin(), name->end());
      s.Type = *type;
      s.Id = *id;
      s.Comment.assign(comment->begin(), comment->end());
      s.Looping.Type = *loop_type;
      s.Looping.Lt = lifetime;
      s.Looping.LifeTime = life;
      if (Error err = Series().Add(std::move(s))) {
        fail(err);
        return;
      }
      // The block index is added under the block mutex, which is released at the end of this
      // branch, before the first Add below.
      std::lock_guard<std::mutex> l(blockList_->blockDBMutex());
      Result<RowBlockPtr> b = blockList_->AddNewBlockIndex(*id, true);
      if (!b.ok()) {
        fail(b.error());
        return;
      }
    }

    // Bytes of this series consumed so far. The loop ends when they reach data_length, which is
    // where the next header starts.
    int64_t done = 0;
    while (done < *data_length) {
      if (!paused && restored % kRestoreTickEvery == 0) {
        const int64_t pct = percent();
        publish("Tick", cross_def::Value(pct));
        if (logger::DebugLevel() != 0) {
          // The buffers still to read at the average pace of those read.
          const int64_t refills = reader.Refills();
          // With 10 blocks, 4 of them read in 8000000 ns, the pace is 2000000 ns a block, and the
          // 6 left give 12000000 ns. Before the first refill there is no pace, so 0 is shown.
          const int64_t left_ns =
              refills > 0 ? (reader.Blocks() - refills) * (reader.TotalTime().count() / refills)
                          : 0;
          logger::DebugLogger.Println("restore task:", pct, util::DurationString(left_ns));
        }
      }
      const std::optional<std::string> got =
          paused ? command.PopFor(kPausePoll, clk) : command.TryPop();
      const Word w = ParseWord(got);
      if (StopsRun(w, paused, command.Closed(), publish)) {
        publish("Tick", cross_def::Value(percent()));
        publish("Stop");
        state.Push(kBackupStopped);
        return;
      }
      if (w != Word::kNone || paused) continue;

      Result<int64_t> t = in.Int64();
      if (!t.ok()) {
        fail(t.error());
        return;
      }
      cross_def::Value value;
      int64_t used = 0;
      if (layout == BackupLayout::kRows) {
        cross_def::Array8 slot{};
        if (Error err = in.Read(slot)) {
          fail(err);
          return;
        }
        value = slot;
        used = kBackupRowRecord;
      } else {
        // Value and quality within what is left of the series.
        if (*data_length - done < kBackupBlobRecord) {
          fail(ErrBackupFormat);
          return;
        }
        // The 8 bytes of time already read and the 4 of quality still to come are taken off. With
        // 116 bytes left the limit is 104, and Bytes takes off its own 4, so the value may have up
        // to 100.
        Result<std::vector<uint8_t>> v = in.Bytes(*data_length - done - 8 - 4);
        if (!v.ok()) {
          fail(v.error());
          return;
        }
        used = kBackupBlobRecord + static_cast<int64_t>(v->size());
        value = cross_def::Bytes(std::move(*v));
      }
      // Comes after the value in both layouts, so one read serves rows and blobs alike.
      QualityT q{};
      if (Error err = in.Read(q)) {
        fail(err);
        return;
      }
      Result<RowBlockPtr> added = Add(*id, *t, value, q);
      if (!added.ok()) {
        fail(added.error());
        return;
      }
      // Advanced only after Add has accepted the record, by its full size in the file, time and
      // quality included.
      done += used;
      ++restored;
    }
    publish("Tick", cross_def::Value(restored));
  }
}

}  // namespace core

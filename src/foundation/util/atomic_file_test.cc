/*
 * Exercises single and batch atomic writes against a real folder under /tmp. Tests on the fixture
 * start with a fresh folder, write through WriteFileAtomic or WriteFilesAtomic, and then check the
 * contents, the folder listing or the permission bits. Failures are injected through the options,
 * with a replaced pwrite and a before_rename callback that returns an error. The listing takes in
 * whatever is in the folder, so a leftover temporary file shows there.
 */
#include "foundation/util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace util {
namespace {

namespace fs = std::filesystem;

// A view without a copy, so the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sets errno as the real call would, because the expected error text ends with the system's
// message for EIO.
ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util_atomic_file_testXXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template is a writable array and is copied to
    // dir_ only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Target() const { return dir_ + "/doc"; }
  void Put(const std::string& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before Put returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // directory_iterator promises no order; sorting makes the result comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits, so the result compares with plain values such as 0640.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesTheFileAndLeavesNoTemporaryOne) {
  struct Case {
    const char* name;
    bool fixed_temp;
    bool remove_stale;
  };
  const Case cases[] = {
      {"unique temporary name", false, false},
      {"fixed name, leftover truncated", true, false},
      {"fixed name, leftover removed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Target(), "old contents");
    AtomicWriteOptions o;
    if (c.fixed_temp) {
      o.temp_path = dir_ + "/doc.tmp";
      o.remove_stale_temp = c.remove_stale;
      // A leftover longer than the new bytes must not show through.
      Put(o.temp_path, "a much longer leftover of a crashed write");
    }
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(WriteFileAtomic(Target(), Bytes("new"), o));
    EXPECT_EQ(Read(Target()), "new");
    EXPECT_EQ(Listing(), std::vector<std::string>{"doc"});
  }
}

TEST_F(AtomicFileTest, NoReplaceTakesOnlyAFreeName) {
  AtomicWriteOptions o;
  o.temp_path = dir_ + "/doc.tmp";
  o.no_replace = true;
  std::optional<AtomicStep> step;
  int seen = 0;
  // The hook's return value becomes the result of the write. Here op and path joined must read as
  // "rename", the temporary name and the target.
  o.error = [&](AtomicStep s, std::string_view op, const std::string& path, int err) {
    step = s;
    seen = err;
    return cust_error::Error::Plain(std::string(op) + " " + path);
  };
  ASSERT_FALSE(WriteFileAtomic(Target(), Bytes("first"), o));
  EXPECT_EQ(Read(Target()), "first");

  cust_error::Error err = WriteFileAtomic(Target(), Bytes("second"), o);
  ASSERT_TRUE(err);
  // step starts empty, so this also fails if the hook was not called.
  EXPECT_EQ(step, AtomicStep::kRename);
  EXPECT_EQ(seen, EEXIST);
  EXPECT_EQ(err.Text(), "rename " + o.temp_path + " " + Target());
  EXPECT_EQ(Read(Target()), "first");
  EXPECT_EQ(Listing(), std::vector<std::string>{"doc"});
}

TEST_F(AtomicFileTest, AFailedStepKeepsTheOldFile) {
  struct Case {
    const char* name;
    std::string target;
    ssize_t (*pwrite)(int, const void*, size_t, off_t);
    bool refuse_rename;
    std::string text_prefix;
  };
  const std::string tmp = dir_ + "/doc.tmp";
  const Case cases[] = {
      {"write fails", Target(), FailingPwrite, false, "write " + tmp + ": Input/output error"},
      {"stopped before the rename", Target(), ::pwrite, true, "stopped"},
      {"folder missing", dir_ + "/none/doc", ::pwrite, false,
       "open " + dir_ + "/none/doc.tmp: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Target(), "old contents");
    AtomicWriteOptions o;
    // The temporary path follows the case's target, so with the folder missing, opening the
    // temporary file is already what fails.
    o.temp_path = c.target + ".tmp";
    o.pwrite = c.pwrite;
    if (c.refuse_rename) o.before_rename = [] { return cust_error::Error::Plain("stopped"); };
    cust_error::Error err = WriteFileAtomic(c.target, Bytes("new"), o);
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.Text().rfind(c.text_prefix, 0), 0u) << err.Text();
    EXPECT_EQ(Read(Target()), "old contents");
    EXPECT_EQ(Listing(), std::vector<std::string>{"doc"});
  }
}

// A batch larger than the files it holds open at once: each file is placed or
// fails on its own, and no temporary file is left.
TEST_F(AtomicFileTest, BatchPlacesEachFileOrReportsItsFailure) {
  constexpr int kFiles = 600;
  constexpr int kTaken = 300;
  constexpr int kStopped = 5;
  // This name is taken before the batch starts, so no_replace must refuse file 300 and keep "old".
  Put(dir_ + "/f" + std::to_string(kTaken), "old");
  std::vector<std::string> texts;
  std::vector<AtomicFileT> files;
  // Bytes gives views into these strings. Without the reserve, a growing vector would move short
  // strings, whose text lies inside the string object, and the earlier views would dangle.
  texts.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    texts.push_back("text " + std::to_string(i));
    const std::string path = dir_ + "/f" + std::to_string(i);
    files.push_back({path, Bytes(texts.back()), path + ".tmp", {}});
  }
  AtomicWriteOptions o;
  o.no_replace = true;
  o.remove_stale_temp = true;
  int renames = 0;
  o.before_rename = [&]() -> cust_error::Error {
    // The counter is compared before it grows, so the sixth call fails. The checks below expect
    // that to be file 5, which holds when the hook runs in batch order.
    return renames++ == kStopped ? cust_error::Error::Plain("stopped") : cust_error::Error();
  };
  // The call as a whole succeeds although two files fail; their failures are found in each file's
  // own err.
  ASSERT_FALSE(WriteFilesAtomic(files, o));
  // The hook counts the taken file too, whose name is refused only after it has run.
  EXPECT_EQ(renames, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir_ + "/f" + std::to_string(i);
    if (i == kTaken) {
      EXPECT_TRUE(files[i].err);
      EXPECT_EQ(Read(path), "old");
    } else if (i == kStopped) {
      EXPECT_EQ(files[i].err.Text(), "stopped");
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_FALSE(files[i].err) << files[i].err.Text();
      EXPECT_EQ(Read(path), texts[i]);
    }
  }
  // Only the stopped file is absent, which leaves 599 names; the taken one still counts through
  // its old file.
  EXPECT_EQ(Listing().size(), size_t{kFiles - 1}) << "no temporary file is left";
  EXPECT_FALSE(WriteFilesAtomic({}, o)) << "an empty batch";
}

TEST_F(AtomicFileTest, ModesKeptOrNarrowedByTheUmask) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: no file there yet
    bool keep_mode;
    bool fixed_temp;
    mode_t want;
  };
  const Case cases[] = {
      {"kept from the file replaced", 0600, true, false, 0600},
      {"new file with keep_mode: exactly the mode", std::nullopt, true, false, 0644},
      {"unique temporary name: exactly the mode", std::nullopt, false, false, 0644},
      {"fixed name: the umask applies", std::nullopt, false, true, 0640},
      {"fixed name: the old mode is not kept", 0600, false, true, 0640},
  };
  // The umask belongs to the whole process. With 027, a requested 0644 becomes 0640, which tells a
  // mode narrowed by the umask from one set exactly.
  const mode_t old_umask = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would otherwise lend its mode to the cases that expect
    // none.
    fs::remove(Target());
    if (c.old_mode) {
      Put(Target(), "old");
      // chmod ignores the umask, so the old file has exactly the mode of the case.
      ASSERT_EQ(::chmod(Target().c_str(), *c.old_mode), 0);
    }
    AtomicWriteOptions o;
    o.mode = 0644;
    o.keep_mode = c.keep_mode;
    if (c.fixed_temp) o.temp_path = dir_ + "/doc.tmp";
    EXPECT_FALSE(WriteFileAtomic(Target(), Bytes("new"), o));
    EXPECT_EQ(Mode(Target()), c.want);
  }
  ::umask(old_umask);
}

TEST(FolderOfTest, Paths) {
  const std::pair<std::string, std::string> cases[] = {
      {"name", "."}, {"/name", "/"}, {"/a/b/name", "/a/b"}, {"a/name", "a"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(FolderOf(path), want) << path;
}

}  // namespace
}  // namespace util

/*
 * Fixes the path and name rules with tables of inputs and expected verdicts, starting with the
 * list search and the lexical cleaning that ValidPath builds on. Most ValidPath tests pass an
 * explicit working folder, so relative paths do not depend on where the process runs. The symbolic
 * link test creates real links under /tmp, because that rule asks the file system.
 */
#include "foundation/util/path_validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <string>

namespace util {
namespace {

TEST(SearchInList, ExactEntriesAndStarPrefixes) {
  // Win* is cut to the prefix Win, which starts Windows and also Win itself, so the star may stand
  // for nothing. PerfLogs2 fails because an entry without a star must equal the whole text.
  constexpr std::array<std::string_view, 4> list = {"PerfLogs", "Win*", "a*b", "tmp"};
  struct Case {
    std::string_view text;
    int index;
  } cases[] = {
      {"PerfLogs", 0}, {"perflogs", -1}, {"PerfLogs2", -1}, {"Windows", 1}, {"Win", 1},
      {"win", -1},     {"abc", 2},       {"a", 2},  // everything after the first "*" is ignored
      {"tmp", 3},      {"", -1},         {"xtmp", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(searchInList(list, c.text), c.index) << c.text;

  // A lone star leaves an empty prefix, which starts every text, even the empty one.
  constexpr std::array<std::string_view, 2> star = {"x", "*"};
  EXPECT_EQ(searchInList(star, "anything"), 1);
  EXPECT_EQ(searchInList(star, ""), 1);
  EXPECT_EQ(searchInList({}, "x"), -1);
}

// In a/../../b the first ".." removes a; the second finds nothing to remove and is kept because
// the path is relative, giving ../b. In /../etc it is dropped, since nothing lies above the root.
TEST(CleanPath, LexicalRules) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},        {"//", "/"},
      {"/a//b/", "/a/b"},  {"/a/./b", "/a/b"},   {"/a/../b", "/b"}, {"/../etc", "/etc"},
      {"/a/b/../..", "/"}, {"a/..", "."},        {"../a", "../a"},  {"a/../../b", "../b"},
      {"./a/", "a"},       {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ValidPath, LinuxSystemFoldersAreRefused) {
  struct Case {
    // A std::string with an explicit length lets the NUL row keep all its 10 bytes.
    std::string path;
    bool ok;
  } cases[] = {
      {"/var/lib/quillon/base1", true},
      {"/home/u/data", true},
      {"/etcetera/x", true},  // only whole components count
      {"/data/etc", true},    // only the first component counts
      {"/tmp", true},
      {"/", false},
      {"//", false},
      {"/..", false},
      {"/etc", false},
      {"/etc/", false},
      {"/usr/local/data", false},
      {"/proc/self/mem", false},
      {"/sys/x", false},
      {"/dev/sda", false},
      {"/boot/x", false},
      {"/bin/x", false},
      {"/sbin/x", false},
      {"/lib/x", false},
      {"/lib32/x", false},
      {"/lib64/x", false},
      {"/libx32/x", false},
      {"/run/lock", false},
      {"/Etc/x", true},  // exact case, as the system matches its list
      // Cleaning first: escapes by ".." and repeated separators are seen.
      {"/home/../etc/passwd", false},
      {"/home/u/../../usr", false},
      {"//etc//x", false},
      {"/./dev", false},
      // "\" reads as "/".
      {"\\etc\\x", false},
      {"\\home\\u", true},
      {"\\\\server\\share", true},
      // A NUL would cut the path short for the system calls.
      {std::string("/home/u\0/x", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.path, "/home/u"), c.ok) << c.path;
}

// The verdict falls on the joined and cleaned path, not on the working folder: ../../home under
// /usr/src becomes /home and passes, while ./x stays below /usr and is refused.
TEST(ValidPath, RelativePathsResolveAgainstTheWorkingFolder) {
  struct Case {
    std::string path, cwd;
    bool ok;
  } cases[] = {
      {"data/base", "/home/u", true},
      {"", "/home/u", true},
      {".", "/", false},
      {"", "/", false},
      {"data", "/", true},
      {"etc", "/", false},
      {"..\\..\\etc", "/home/u", false},
      {"../../../../..", "/home/u", false},
      {"./x", "/usr/src", false},
      {"../../home", "/usr/src", true},
      {"data", "", false},  // no working folder: a relative path cannot be placed
      {"/home/u/x", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidPath(c.path, c.cwd), c.ok) << c.path << " in " << c.cwd;
}

// The drive is cut off before cleaning, so C:\data\..\Windows\x becomes /Windows/x and is refused.
// A bare C: cleans to the root, which is allowed here although "/" without a drive is not.
TEST(ValidPath, DriveLetterPathsKeepTheWindowsFolderRule) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"D:\\PerfLogs", false},
      {"C:\\WinSxS\\temp", false},
      {"C:\\Windows\\x", false},
      {"c:/Windows", false},
      {"C:\\data\\..\\Windows\\x", false},
      {"C:\\\\Windows", false},
      {"D:\\data\\Windows", true},  // only the first folder counts
      {"C:\\windows\\x", true},     // exact case
      {"C:\\", true},
      {"C:", true},
      {"C:\\etc", true},  // the system folders of this machine are another list
  };
  for (const auto& c : cases) {
    // Both functions must agree on each row: ValidPath returns the drive rule's answer directly,
    // without using the working folder or resolving links.
    EXPECT_EQ(ValidPath(c.path, "/home/u"), c.ok) << c.path;
    EXPECT_EQ(ValidDrivePath(c.path), c.ok) << c.path;
  }
  // The drive rule alone leaves paths without a drive to the rest of the check.
  for (const char* p : {"/etc/x", "Windows", "./Windows", "", "1:\\Windows"}) {
    // The digit in 1:\Windows is no drive letter, so the drive rule does not apply to it.
    EXPECT_TRUE(ValidDrivePath(p)) << p;
  }
}

// Both paths are absolute, so the verdicts hold wherever the test is started.
TEST(ValidPath, UsesTheProcessWorkingFolder) {
  EXPECT_TRUE(ValidPath("/tmp/x"));
  EXPECT_FALSE(ValidPath("/etc/x"));
}

TEST(ValidPath, SymbolicLinksAreFollowedToTheRealPath) {
  char tmpl[] = "/tmp/path_validator_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::symlink("/etc", (dir + "/to_etc").c_str()), 0);
  ASSERT_EQ(::symlink("/tmp", (dir + "/to_tmp").c_str()), 0);
  // A link to a link: chain leads to to_etc and from there to /etc, so following one step only
  // would miss the system folder.
  ASSERT_EQ(::symlink((dir + "/to_etc").c_str(), (dir + "/chain").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir + "/to_etc", false},
      {dir + "/to_etc/new/base", false},  // the deepest existing ancestor counts
      {dir + "/chain/x", false},
      {dir + "/to_tmp/base", true},
      {dir + "/missing/a/b", true},
      {dir + "/to_etc/../x", true},  // cleaned as written first: dir/x
  };
  // For to_etc/new/base the resolution fails at base and at new, then succeeds at to_etc; the tail
  // is put back and /etc/new/base is refused.
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.path, "/"), c.ok) << c.path;
  char buf[64] = {0};
  // Whether /var/run is a link depends on the machine, so the check runs only where readlink
  // succeeds. readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  if (::readlink("/var/run", buf, sizeof(buf) - 1) > 0) {
    EXPECT_FALSE(ValidPath("/var/run/x", "/")) << "/var/run is a link to " << buf;
  }
  // unlink removes the links and not their targets, and rmdir needs the folder empty.
  for (const char* name : {"/to_etc", "/to_tmp", "/chain"}) ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

// The bytes of the Cyrillic name are all 0x80 or above and must not be taken for control
// characters, as they would be if compared as negative chars.
TEST(ValidName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"base_1", true},
      {"база", true},
      {"", true},
      {"a.b", true},
      {"a b", true},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a;b", false},
      {"a:b", false},
      // Control characters: a NUL would make "a\0x" and "a" the same file.
      {std::string("a\0x", 3), false},
      {std::string(1, '\0'), false},
      {"a\tb", false},
      {"a\nb", false},
      {"\x1f", false},
      {"a\x7f", true},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing row stays readable.
    EXPECT_EQ(ValidName(c.name), c.ok) << testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace util

/*
 * Checks that IsExistsFile keeps its three outcomes apart: true, false and an error. The fixture
 * gives each test a fresh temporary folder holding one file and deletes the whole tree afterwards,
 * so the tests share nothing on disk.
 */
#include "foundation/util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace util {
namespace {

class IsExistsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util_file_testXXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // and dir_ is copied only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/f") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(IsExistsFileTest, ExistingMissingAndNotAFolder) {
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir_, true},
      {dir_ + "/f", true},
      {dir_ + "/missing", false},
      {dir_ + "/missing/deeper", false},
      {dir_ + "/f/below-a-file", false},  // ENOTDIR is "not there", not a failure
  };
  for (const auto& c : cases) {
    auto r = IsExistsFile(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(*r, c.exists) << c.path;
  }
}

TEST_F(IsExistsFileTest, OtherFailuresAreErrorsNotMissingFiles) {
  // Each link names the other, so resolving either one never ends and the system reports a loop
  // rather than a missing file.
  ASSERT_EQ(symlink("loop_b", (dir_ + "/loop_a").c_str()), 0);
  ASSERT_EQ(symlink("loop_a", (dir_ + "/loop_b").c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir_ + "/loop_a", "Too many levels of symbolic links"},
      {dir_ + "/" + std::string(300, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    auto r = IsExistsFile(c.path);
    ASSERT_FALSE(r.ok()) << c.reason;
    EXPECT_NE(r.error().Text().find(c.reason), std::string::npos) << r.error().Text();
  }
}

// The explicit length 9 keeps the NUL and the eight characters after it, which a plain literal
// would drop.
TEST_F(IsExistsFileTest, NulInsidePathIsAnError) {
  // Cut at the NUL the path would name the existing folder.
  auto r = IsExistsFile(dir_ + std::string("\0/missing", 9));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace util

/*
 * Checks the file that FileFS makes on Init, its name and mode, and how Close answers when no file
 * is open.
 */
#include "core/base_fs/file_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base_fs/test_dir_for_test.h"

namespace core {
namespace {

TEST(FileFS, CreatesTheDbFileWithMode0644) {
  testing::TestDir dir;
  // The umask is process-wide and cuts the mode of new files: 022 leaves 0644 whole, while 077
  // would leave 0600. It is put back straight after Init.
  const mode_t old = ::umask(022);
  FileFS fs;
  ASSERT_FALSE(fs.Init(BaseInterface{4050, dir.path() + "/", "arch", "fs", GB}));
  ::umask(old);
  EXPECT_EQ(fs.FileName(), dir.File("arch.db"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("arch.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs.Close());
  EXPECT_EQ(testing::OpenFilesUnder(dir.path()), 0);
}

TEST(FileFS, CloseWithoutAFileIsInvalidArgument) {
  FileFS never_opened;
  EXPECT_EQ(never_opened.Close().Text(), "invalid argument");

  testing::TestDir dir;
  FileFS fs;
  ASSERT_FALSE(fs.Init(BaseInterface{4050, dir.path(), "arch", "fs", GB}));
  EXPECT_FALSE(fs.Close());
  EXPECT_EQ(fs.Close().Text(), "invalid argument");
}

}  // namespace
}  // namespace core

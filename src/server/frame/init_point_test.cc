/*
 * Checks the choice of folders, the instance lock and the detection of a service without touching
 * the process's own environment. Each case puts its variables in a map, which FromMap turns into
 * the EnvFn that the tested functions read. The lock tests that create files do so in a temporary
 * folder, named through VELTO_LOCK_DIR, so they cannot meet a running instance. The root and
 * service tests only compare results and create nothing.
 */
#include "server/frame/init_point.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"

namespace server::frame {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, since callers pass temporaries that are gone before the function
// is called. A name not in the map reads as empty, just as ProcessEnv reports an unset variable.
EnvFn FromMap(const Env& env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it != env.end() ? it->second : std::string();
  };
}

// The rows cover the order of sources and the trailing "/", which is added when absent and not
// doubled when present. HOME alone gives the empty text: unlike the log root, the data root never
// falls back to it.
TEST(RootsTest, DataRoot) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root without separator", {{"VELTO_DB_ROOT", "/srv/q"}}, "/srv/q/"},
      {"root with separator kept", {{"VELTO_DB_ROOT", "/srv/q/"}}, "/srv/q/"},
      {"windows separators", {{"VELTO_DB_ROOT", "D:\\q\\data"}}, "D:/q/data/"},
      {"root wins over all users",
       {{"VELTO_DB_ROOT", "/srv/q"}, {"ALLUSERSPROFILE", "/srv/all"}},
       "/srv/q/"},
      {"all users", {{"ALLUSERSPROFILE", "/srv/all"}}, "/srv/all/.zt/"},
      {"all users with separator", {{"ALLUSERSPROFILE", "/srv/all/"}}, "/srv/all/.zt/"},
      {"empty root counts as unset", {{"VELTO_DB_ROOT", ""}, {"ALLUSERSPROFILE", "/a"}}, "/a/.zt/"},
      {"none: the working folder", {{"HOME", "/home/u"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDefPath(FromMap(c.env)), c.want) << c.name;
}

// The service flag is passed explicitly, so the default argument, which asks the real environment,
// is not evaluated. The same two variables with the flag on and off show that only a service uses
// ALLUSERSPROFILE.
TEST(RootsTest, LogRoot) {
  struct Case {
    const char* name;
    Env env;
    bool service;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"log root cleaned", {{"ZTR_ROOT", "/var//log/./q/../z"}}, false, "/var/log/z/"},
      {"log root with separator", {{"ZTR_ROOT", "/var/log/q/"}}, false, "/var/log/q/"},
      {"log root is the file-system root", {{"ZTR_ROOT", "/"}}, false, "/"},
      {"log root wins as a service",
       {{"ZTR_ROOT", "/l"}, {"ALLUSERSPROFILE", "/all"}},
       true,
       "/l/"},
      {"service: all users", {{"ALLUSERSPROFILE", "/all"}, {"HOME", "/home/u"}}, true, "/all/.zt/"},
      {"console ignores all users",
       {{"ALLUSERSPROFILE", "/all"}, {"HOME", "/home/u"}},
       false,
       "/home/u/.zt/"},
      {"service without all users: home", {{"HOME", "/home/u"}}, true, "/home/u/.zt/"},
      {"home with separator", {{"HOME", "/home/u/"}}, false, "/home/u/.zt/"},
      // Not the file-system root itself, where nobody may create "log".
      {"home is the root", {{"HOME", "/"}}, false, "/.zt/"},
      {"unknown home", {}, false, "/.zt/"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetLogPath(FromMap(c.env), c.service), c.want) << c.name;
}

TEST(GrabLockTest, OneHolderAtATimeAndTheFileStays) {
  core::testing::TestDir dir;
  const EnvFn env = FromMap({{"VELTO_LOCK_DIR", dir.path()}});
  // The base name is spelled out instead of taken from kLockName, so a change of that constant
  // fails here. Instances that disagreed on the name would lock different files and run side by
  // side.
  const std::string file = dir.path() + "/k.vm.lock" + kLockSuffix;

  // Stays held until its release below, so the refused grab and the grab of another name both
  // happen while this lock is taken.
  auto first = GrabLock(kLockName, env);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(std::filesystem::exists(file));

  // The lock belongs to the open file, so the same process cannot take it twice.
  auto second = GrabLock(kLockName, env);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(std::filesystem::exists(file)) << "the refused grab removed the holder's file";

  // Another name is another lock.
  EXPECT_TRUE(GrabLock("other", env).ok());

  (*first)();
  (*first)();  // a second release is harmless
  // Succeeds only if the release really gave up the lock, as the file itself is still there.
  auto again = GrabLock(kLockName, env);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  (*again)();
}

// "../x" is refused for its separator before any file is opened. The missing folder fails later,
// in open, because O_CREAT creates the file but not the folders above it.
TEST(GrabLockTest, RefusesNamesOutsideTheFolderAndMissingFolders) {
  core::testing::TestDir dir;
  EXPECT_FALSE(GrabLock("../x", FromMap({{"VELTO_LOCK_DIR", dir.path()}})).ok());
  EXPECT_FALSE(GrabLock("", FromMap({{"VELTO_LOCK_DIR", dir.path()}})).ok());
  EXPECT_FALSE(GrabLock(kLockName, FromMap({{"VELTO_LOCK_DIR", dir.path() + "/none"}})).ok());
}

// Which fallback is chosen depends on whether /run/lock is writable on the machine, so either is
// accepted. A folder that is set comes back unchecked, even if it does not exist.
TEST(GrabLockTest, FolderFallsBackWhenUnset) {
  const std::string folder = LockFolder(FromMap({}));
  EXPECT_TRUE(folder == "/run/lock" || folder == "/tmp") << folder;
  EXPECT_EQ(LockFolder(FromMap({{"VELTO_LOCK_DIR", "/x"}})), "/x");
}

// A service is told by the notify socket its manager hands it; a name that
// is no socket address leaves the process unable to tell.
TEST(ServiceDetectionTest, NotifySocket) {
  // ok and service are separate because a malformed name is an error, not a plain no; an empty one
  // is a valid no.
  struct Case {
    std::string socket;
    bool ok;
    bool service;
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {"/run/systemd/notify", true, true},
      {"@abstract", true, true},
      {"/" + std::string(106, 'n'), true, true},  // 107 bytes and the terminating zero
      {"/" + std::string(107, 'n'), false, false},
      {"@" + std::string(107, 'n'), true, true},  // an abstract name needs no zero
      {"run/notify", false, false},
      {"@", false, false},
      {"vsock:2:1234", false, false},
  };
  for (const Case& c : cases) {
    const cust_error::Result<bool> r = DetectService(FromMap({{"NOTIFY_SOCKET", c.socket}}));
    EXPECT_EQ(r.ok(), c.ok) << c.socket;
    // An error has no value, so value_or turns it into false, the same answer IsService must give
    // on the next line.
    EXPECT_EQ(r.value_or(false), c.service) << c.socket;
    EXPECT_EQ(IsService(FromMap({{"NOTIFY_SOCKET", c.socket}})), c.service) << c.socket;
  }
}

}  // namespace
}  // namespace server::frame

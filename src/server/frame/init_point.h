// The process's place in the system before anything else runs: the
// single-instance lock, the data root and the log root.
//
// The roots come from the environment; every reader takes the variables
// through an EnvFn so that tests can hand in their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace server::frame {

// The value of an environment variable, the empty text when unset.
using EnvFn = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

inline constexpr const char* kLockName = "k.vm.lock";
// Makes the lock file's name unlikely to meet another program's.
inline constexpr const char* kLockSuffix = "-4F7QK-M2X9T-R8LZ3-W6NB1-H5JC0";
inline constexpr const char* kLockDirEnv = "VELTO_LOCK_DIR";
inline constexpr const char* kDataRootEnv = "VELTO_DB_ROOT";
inline constexpr const char* kLogRootEnv = "ZTR_ROOT";
inline constexpr const char* kAllUsersEnv = "ALLUSERSPROFILE";
inline constexpr const char* kHomeEnv = "HOME";

// Releases the lock; safe to call more than once.
using ReleaseFn = std::function<void()>;

// The folder of the lock file: VELTO_LOCK_DIR when set, else /run/lock when
// writable, else /tmp.
std::string LockFolder(const EnvFn& env = ProcessEnv);

// Takes an exclusive, non-blocking flock on name + kLockSuffix in
// LockFolder. The kernel drops it when the process dies, so a crash leaves no
// stale lock; the file itself is never deleted, since an unlink by anyone
// would let a later instance lock a new file beside a running one. The lock
// belongs to the open file, so a second grab in the same process fails too.
cust_error::Result<ReleaseFn> GrabLock(std::string_view name, const EnvFn& env = ProcessEnv);

inline constexpr const char* kNotifySocketEnv = "NOTIFY_SOCKET";

// Whether a service manager started the process: it hands a service the name
// of its notify socket, an absolute path or an abstract name ("@..."). A name
// of another form or too long for a socket address is an error: the process
// cannot tell.
cust_error::Result<bool> DetectService(const EnvFn& env = ProcessEnv);
// DetectService, an error counting as no.
bool IsService(const EnvFn& env = ProcessEnv);

// The data root with its trailing "/": VELTO_DB_ROOT, else ALLUSERSPROFILE +
// "/.zt/", else the empty text (the working folder). "\" is read as "/".
std::string GetDefPath(const EnvFn& env = ProcessEnv);

// The log root with its trailing "/": ZTR_ROOT cleaned as a path, else (as a
// service) ALLUSERSPROFILE + "/.zt/", else HOME + "/.zt/" (an unknown home
// counts as empty).
std::string GetLogPath(const EnvFn& env = ProcessEnv, bool is_service = IsService());

}  // namespace server::frame

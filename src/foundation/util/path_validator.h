// Checks of paths and names that clients choose: a path must not lead into a
// system folder, a name must be usable as one element of a path.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace util {

// Index of the first entry that matches `text`: equal, or an entry holding
// "*" whose part before the first "*" starts `text`. -1 when none matches.
int searchInList(std::span<const std::string_view> list, std::string_view text);

// Lexical cleaning of a "/"-separated path: repeated "/" folded, "." removed,
// ".." resolved against the element before it (at the root it stays at the
// root), no trailing "/". The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// "\" counts as "/". A path with a drive letter ("C:\..." or "C:/...") is
// refused when its first folder is PerfLogs, Windows or WinSxS (exact case).
// Any other path is made absolute against the working folder and cleaned;
// "/" itself and paths whose first folder is a system folder (proc, sys, dev,
// boot, etc, bin, sbin, lib*, usr, run) are refused, both as written and
// after the symbolic links of the deepest existing ancestor are resolved (so
// /var/run, a link to /run, is refused). A NUL byte, which would cut the path
// short for the system calls, is refused too.
bool ValidPath(std::string_view path);
// The same against an explicit working folder (an absolute path).
bool ValidPath(std::string_view path, std::string_view working_folder);
// The drive rule of ValidPath alone: false only for a path with a drive letter
// whose first folder is refused. A path placed below another folder loses its
// drive, so this is asked of the path as written, before the placing.
bool ValidDrivePath(std::string_view path);

// Refused: a leading ".", any of "/", "\", "*", ";", ":" and any byte below
// 0x20 (a NUL would cut the name short and make two names one). The empty
// name is allowed.
bool ValidName(std::string_view name);

}  // namespace util

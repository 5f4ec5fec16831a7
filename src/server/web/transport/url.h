// The pieces of a request target that the HTTP router works on: the decoded
// path, its clean form, its elements and the values of the query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web {

struct TargetT {
  std::string path;       // percent-decoded, "/" when empty
  std::string raw_query;  // after the first "?", undecoded
};

// Splits and decodes a request target; nullopt for a bad escape, a NUL byte
// or a target that is not a path (no leading "/").
std::optional<TargetT> ParseTarget(std::string_view target);

// The clean form of a path: repeated slashes, "." and ".." elements taken
// out (".." at the root stays at the root), a leading "/" added and a
// trailing one kept.
std::string CleanPath(std::string_view path);

// A ".." element between "/" or "\" characters (or at either end).
bool ContainsDotDot(std::string_view path);

// The elements of the path without its leading "/", split at every "/".
std::vector<std::string> PathElements(std::string_view path);

// The path escaped for a Location header (every byte outside the plain URL
// characters as %XX).
std::string EscapePath(std::string_view path);

// The first value of `key` in the query ("+" is a blank, escapes decoded);
// nullopt when the key is absent. A bad escape makes the value absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace server::web

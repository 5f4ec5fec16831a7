#include "foundation/util/path_validator.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace util {

namespace {

// First folders under a drive that a path may not name.
constexpr std::array<std::string_view, 3> invalidLinux = {"PerfLogs", "Windows", "WinSxS"};

// First folders of an absolute path on this system that a path may not name.
constexpr std::array<std::string_view, 13> kSystemFolders = {
    "proc", "sys",   "dev",   "boot",   "etc", "bin", "sbin",
    "lib",  "lib32", "lib64", "libx32", "usr", "run"};

bool HasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// First element of a cleaned absolute path ("" for "/").
std::string_view FirstFolder(std::string_view cleaned) {
  std::string_view rest = cleaned.substr(1);
  return rest.substr(0, rest.find('/'));
}

bool AllowedAbsolute(const std::string& cleaned) {
  if (cleaned == "/") return false;
  return searchInList(kSystemFolders, FirstFolder(cleaned)) == -1;
}

// The cleaned absolute path `cleaned` with its deepest existing ancestor
// replaced by that ancestor's real path; empty when nothing resolves.
std::string RealPathOf(const std::string& cleaned) {
  std::string head = cleaned;
  std::string tail;
  for (;;) {
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string out(r);
      std::free(r);
      return CleanPath(out + tail);
    }
    if (head == "/") return "";
    const size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// `p` holds "/" for "\\" and starts with a drive letter.
bool AllowedOnDrive(const std::string& p) {
  // A bare drive cleans to "/" and has no first folder to refuse.
  const std::string cleaned = CleanPath("/" + p.substr(2));
  return searchInList(invalidLinux, FirstFolder(cleaned)) == -1;
}

std::string ForwardSlashes(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

}  // namespace

int searchInList(std::span<const std::string_view> list, std::string_view text) {
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view entry = list[i];
    const size_t star = entry.find('*');
    if (star == std::string_view::npos ? entry == text : text.starts_with(entry.substr(0, star))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool ValidDrivePath(std::string_view path) {
  return !HasDrive(path) || AllowedOnDrive(ForwardSlashes(path));
}

bool ValidPath(std::string_view path, std::string_view working_folder) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::string p = ForwardSlashes(path);
  if (HasDrive(p)) return AllowedOnDrive(p);
  if (p.empty() || p.front() != '/') {
    if (working_folder.empty() || working_folder.front() != '/') return false;
    p = std::string(working_folder) + "/" + p;
  }
  const std::string cleaned = CleanPath(p);
  if (!AllowedAbsolute(cleaned)) return false;
  // The rule holds for where the path really leads as well (/var/run is
  // /run): the deepest ancestor that exists is resolved, links followed.
  const std::string real = RealPathOf(cleaned);
  return real.empty() || AllowedAbsolute(real);
}

bool ValidPath(std::string_view path) {
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // Without the working folder only relative paths are refused.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return ValidPath(path, "");
    cwd.resize(cwd.size() * 2);
  }
  return ValidPath(path, cwd.data());
}

bool ValidName(std::string_view name) {
  if (!name.empty() && name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '/':
      case '\\':
      case '*':
      case ';':
      case ':':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace util

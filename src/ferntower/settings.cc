/*
 * Reads the installation's settings file and checks paths before other code relies on them.
 * ReadSettings opens the file, judges the open descriptor with the same CheckStat that Trusted
 * applies to a path, then splits the text into trimmed key and value pairs. Values come back raw:
 * the caller passes them to CleanAbsolute before using them as paths. Failures travel as text, in
 * SettingsT::error, a returned string or an error pointer, and an empty text means success.
 */
#include "ferntower/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace ferntower {

namespace {

// Far above any real settings file; a larger one is not ours.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// The result is a view into the caller's text, which must outlive it. A carriage return is dropped
// only at the end, so files with CRLF line ends read the same as those with LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte gives n, the number of continuation bytes, and the top bits of cp. For C3 A9,
    // n is 1 and cp starts at 3; the loop makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n followers must all be left, otherwise s[i + k] would read past the
    // end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by n, so C0 80, which decodes to 0, fails against 0x80.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The value as it may be shown in one line: control characters as \xNN.
std::string Printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High digit first: a newline, 0x0a, becomes \x0a. Bytes from 0x80 up pass unchanged, so
      // UTF-8 text stays readable.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string CheckStat(const struct stat& st, const std::string& path, Kind kind,
                      const std::string& what) {
  const std::string name = what + " " + path;
  if (kind == Kind::kFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return name + (kind == Kind::kFolder ? ": not a folder" : ": not a regular file");
  }
  // The type is settled before the owner and the mode, and the first failed check gives the
  // message. Mode 0755 passes the next test, while 0775 fails on the group bit.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return name + ": owned by uid " + std::to_string(st.st_uid) +
           ", neither root nor the user running the tool";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return name + ": writable by group or others";
  if (kind == Kind::kProgram && (st.st_mode & S_IXUSR) == 0) return name + ": not executable";
  return "";
}

}  // namespace

std::string Trusted(const std::string& path, Kind kind, const std::string& what) {
  struct stat st {};
  // stat follows symbolic links, so the owner and mode judged are those of the target.
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
  return CheckStat(st, path, kind, what);
}

std::string CleanAbsolute(const std::string& value, const std::string& what, std::string* error) {
  std::string s = value;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  for (char c : s) {
    // Where char is signed, a UTF-8 byte would be negative and count as below 0x20 without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      *error = what + " \"" + Printable(value) + "\": holds a control character";
      return "";
    }
  }
  if (!ValidUtf8(s)) {
    *error = what + " \"" + value + "\": not UTF-8";
    return "";
  }
  if (s.empty() || s[0] != '/') {
    *error = what + " \"" + value + "\": not an absolute path";
    return "";
  }
  // Purely textual: the disk is not consulted and links are not resolved. "/opt//velto/../x/"
  // becomes "/opt/x/", and the loop below then drops the last slash but keeps a lone "/".
  std::string clean = std::filesystem::path(s).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

SettingsT ReadSettings(const std::string& path) {
  SettingsT out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = Errno("open", path);
    return out;
  }
  struct stat st {};
  std::string text;
  // Checking the descriptor rather than the path means the file judged is the very file read, even
  // if the name is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) {
    out.error = Errno("stat", path);
  } else if (std::string bad = CheckStat(st, path, Kind::kFile, "settings file"); !bad.empty()) {
    out.error = bad;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes) {
    out.error =
        "settings file " + path + ": larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
  } else {
    char buf[4096];
    ssize_t n;
    // The size test repeats here because the file may grow after fstat; it bounds what is held in
    // memory.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxSettingsBytes) {
      text.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) out.error = Errno("read", path);
  }
  ::close(fd);
  if (!out.error.empty()) return out;

  bool seen_install = false, seen_data = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    // After a last line without a newline this passes text.size(), which ends the loop.
    pos = end + 1;
    // Only the first "=" splits, so " InstallPath = /opt/a=b" gives the value "/opt/a=b". Lines
    // without one are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string value(Trim(line.substr(eq + 1)));
    // Keys match exactly, including case; other keys are ignored.
    bool* seen = key == "InstallPath" ? &seen_install : key == "DataRoot" ? &seen_data : nullptr;
    if (seen == nullptr) continue;
    if (*seen) {
      out.error = "settings file " + path + ": " + std::string(key) + " is given twice";
      return out;
    }
    *seen = true;
    (key == "InstallPath" ? out.install_path : out.data_root) = value;
  }
  if (!seen_install) out.error = "settings file " + path + ": no InstallPath= line";
  return out;
}

}  // namespace ferntower

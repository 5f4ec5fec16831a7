/*
 * Splits a request target into a decoded path and a still encoded query, and offers the helpers
 * that inspect, tidy and encode paths. ParseTarget decodes the path once, so ContainsDotDot and
 * PathElements are meant for its result and must not be followed by another decoding. QueryValue
 * decodes each pair only after splitting, so an encoded "&" or "=" stays part of its name or
 * value.
 */
#include "server/web/transport/url.h"

namespace server::web {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" is refused, "%41" gives 'A'. The result is not decoded
      // again, so "%2541" gives "%41".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      c = ' ';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<TargetT> ParseTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  TargetT t;
  const size_t q = target.find('?');
  // Split before decoding, so "/a%3Fb?x=1" has the path "/a?b" and the query "x=1".
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  // A fragment never reaches a server; drop one sent anyway.
  const size_t hash = t.raw_query.find('#');
  if (hash != std::string::npos) t.raw_query.resize(hash);
  std::optional<std::string> path = Unescape(raw_path, false);
  // A zero byte would end the path early in C calls such as stat, which would then see another
  // name than the checks did.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

// "/a//b/./../c/" becomes "/a/c/": empty and "." elements vanish, and ".." removes the element
// before it, or nothing at the root. A final slash is kept.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (!parts.empty() && !path.empty() && path.back() == '/') out += '/';
  return out;
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The end of the path closes the last element too. Only a whole element counts, so "a..b"
    // passes, and a backslash also separates.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Empty elements are kept: "/a/b/" gives "a", "b" and "", and "/" gives one empty element. The
// result is never empty.
std::vector<std::string> PathElements(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    const size_t j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 give a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  size_t i = 0;
  while (i <= raw_query.size()) {
    size_t j = raw_query.find('&', i);
    if (j == std::string_view::npos) j = raw_query.size();
    std::string_view pair = raw_query.substr(i, j - i);
    const size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    if (k && *k == key) {
      if (eq == std::string_view::npos) return std::string();
      std::optional<std::string> v = Unescape(pair.substr(eq + 1), true);
      // A value that cannot be decoded is passed over and the search goes on: "a=%zz&a=1" gives
      // "1". A name without "=" gives an empty string, unlike a missing one.
      if (v) return v;
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace server::web

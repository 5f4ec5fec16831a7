// The static files of the web client: "client/<first element>", or under
// "analytic" the rest of the path below "client/analytic", with index.html
// as the fallback. Nothing outside the client folder is served: a path with
// a ".." element is refused, and so is a file whose real path leaves the
// folder (a symbolic link).
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/web/transport/server_impl.h"

namespace server::web {

namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// stat follows symbolic links: a link to a missing target counts as absent, and a directory counts
// as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view ContentType(std::string_view path) {
  // The extension runs from the last dot: "app.JS" gives ".js", while "a.tar.gz" gives ".gz",
  // which is not in the table and gets the default type, as does a name without a dot.
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : Lower(path.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript"},            {".mjs", "text/javascript"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},         {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

std::string HttpDate(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(std::string_view s) {
  // Zeroed because strptime sets only the fields it reads. timegm then takes them as UTC, where
  // mktime would apply the local zone.
  struct tm tm {};
  std::string text(s);
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  return timegm(&tm);
}

// "bytes=a-b", "bytes=a-", "bytes=-n" of a file of `size` bytes; one range only.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view v, uint64_t size) {
  // For a file of 1000 bytes, "bytes=0-99" gives (0, 99), "bytes=900-" gives (900, 999) and
  // "bytes=-200" gives (800, 999); both ends are inclusive.
  if (v.substr(0, 6) != "bytes=" || v.find(',') != std::string_view::npos) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<uint64_t> {
    // Nineteen digits always fit in 64 unsigned bits, so the sum below cannot overflow.
    if (t.empty() || t.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {
    std::optional<uint64_t> n = num(b);
    // An empty file has no last byte, and size - 1 would wrap around. A suffix longer than the
    // file is cut to the whole file.
    if (!n || *n == 0 || size == 0) return std::nullopt;
    return std::make_pair(size - std::min(*n, size), size - 1);
  }
  std::optional<uint64_t> start = num(a);
  // This also refuses every start in an empty file, so size - 1 below cannot wrap.
  if (!start || *start >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (!b.empty()) {
    std::optional<uint64_t> e = num(b);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return std::make_pair(*start, end);
}

// Both kinds of quotes are escaped, so the result can stand inside a quoted attribute as well as
// in text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

ResponseT NotFound(const RequestT& req) {
  return TextResponse(req, http::status::not_found, "404 page not found");
}

ResponseT Redirect(const RequestT& req, const std::string& to) {
  ResponseT res = TextResponse(req, http::status::moved_permanently, "Moved Permanently");
  res.set(http::field::location, to);
  return res;
}

// Inside `root` once symbolic links are resolved.
bool Inside(const std::string& root, const std::string& file) {
  // realpath needs both paths to exist; if either fails, the answer is false. The character after
  // the common prefix must be a slash, or "/srv/client2/a" would pass as inside "/srv/client".
  char r[PATH_MAX], f[PATH_MAX];
  if (::realpath(root.c_str(), r) == nullptr || ::realpath(file.c_str(), f) == nullptr) return false;
  std::string rs(r), fs_(f);
  return fs_ == rs || (fs_.size() > rs.size() && fs_.compare(0, rs.size(), rs) == 0 &&
                       fs_[rs.size()] == '/');
}

// Uses `request_path` only to choose redirects; what is read comes from `file`. The order is
// redirect, existence, containment, directory, then the conditional and range headers.
ResponseT ServeFile(const WebOptionsT& opts, const RequestT& req, const std::string& request_path,
                    std::string file) {
  if (request_path.size() >= 11 &&
      request_path.compare(request_path.size() - 11, 11, "/index.html") == 0) {
    // The relative target drops the file name: "/analytic/index.html" leads to "/analytic/".
    return Redirect(req, "./");
  }
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return NotFound(req);
  if (!Inside(opts.client_root, file)) return NotFound(req);
  if (S_ISDIR(st.st_mode)) {
    if (request_path.empty() || request_path.back() != '/') {
      const size_t slash = request_path.rfind('/');
      // Relative links in a directory's page resolve below it only if its URL ends in a slash.
      // "/img" is sent to "img/", relative to its parent.
      return Redirect(req, EscapePath(request_path.substr(slash + 1)) + "/");
    }
    const std::string index = file + "/index.html";
    struct stat ist;
    // The index is checked by itself, since it may be a symbolic link that leaves the folder even
    // when the directory does not.
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) && Inside(opts.client_root, index)) {
      file = index;
      // The type and time checks below must now see the index file, not the directory.
      st = ist;
    } else {
      std::vector<std::string> names;
      std::error_code ec;
      // With the error code, a directory that cannot be opened gives an empty listing instead of
      // an exception.
      for (const auto& e : fs::directory_iterator(file, ec)) {
        names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
      }
      std::sort(names.begin(), names.end());
      std::string body = "<pre>\n";
      for (const std::string& n : names) {
        // Escaped for the URL first and for HTML second: "a<b" becomes "a%3Cb" in the link and
        // "a&lt;b" in the text.
        body += "<a href=\"" + HtmlEscape(EscapePath(n)) + "\">" + HtmlEscape(n) + "</a>\n";
      }
      body += "</pre>\n";
      ResponseT res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(body);
      res.prepare_payload();
      return res;
    }
  }
  if (!S_ISREG(st.st_mode)) return NotFound(req);
  const std::string modified = HttpDate(st.st_mtime);
  if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
    std::optional<time_t> t = ParseHttpDate(std::string_view(ims->value().data(), ims->value().size()));
    // Both times are whole seconds, so an equal time means not modified. A date that cannot be
    // parsed is ignored and the file is sent.
    if (t && st.st_mtime <= *t) {
      ResponseT res{http::status::not_modified, req.version()};
      res.set(http::field::last_modified, modified);
      res.keep_alive(req.keep_alive());
      return res;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return TextResponse(req, http::status::internal_server_error, "500 Internal Server Error");
  std::ostringstream data;
  // An empty file sets the stream's fail bit here, but the text is still the empty string.
  data << in.rdbuf();
  std::string body = std::move(data).str();

  ResponseT res{http::status::ok, req.version()};
  res.set(http::field::content_type, std::string(ContentType(file)));
  res.set(http::field::last_modified, modified);
  res.set(http::field::accept_ranges, "bytes");
  res.keep_alive(req.keep_alive());
  if (auto range = req.find(http::field::range); range != req.end()) {
    // Measured on the bytes just read, not on st_size, so the range fits the body even if the file
    // changed after stat.
    auto r = ParseRange(std::string_view(range->value().data(), range->value().size()), body.size());
    if (!r) {
      ResponseT bad = TextResponse(req, http::status::range_not_satisfiable, "invalid range");
      bad.set(http::field::content_range, "bytes */" + std::to_string(body.size()));
      return bad;
    }
    res.result(http::status::partial_content);
    // Built before the body is cut, as it names the full size: "bytes 0-99/1000". The inclusive
    // end is why the cut below adds 1.
    res.set(http::field::content_range, "bytes " + std::to_string(r->first) + "-" +
                                            std::to_string(r->second) + "/" +
                                            std::to_string(body.size()));
    body = body.substr(r->first, r->second - r->first + 1);
  }
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

ResponseT ServeStatic(const WebOptionsT& opts, const RequestT& req, const TargetT& target) {
  if (ContainsDotDot(target.path)) {
    return TextResponse(req, http::status::bad_request, "invalid URL path");
  }
  const std::string root = opts.client_root;
  const std::vector<std::string> parts = PathElements(target.path);
  // The first element matches in any case, but the folder on disk is always the lower-case one.
  // PathElements returns at least one element, so parts[0] exists.
  if (Lower(parts[0]) == "analytic") {
    std::string rest;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) rest += '/';
      rest += parts[i];
    }
    const std::string candidate = root + "/analytic/" + rest;
    // "/analytic/js/app.js" looks for "js/app.js" in that folder; an empty rest or a missing file
    // gets the folder's index page instead of a 404.
    if (!rest.empty() && Exists(candidate)) return ServeFile(opts, req, target.path, candidate);
    return ServeFile(opts, req, target.path, root + "/analytic/index.html");
  }
  const std::string candidate = root + "/" + parts[0];
  // Only the first element picks the file: "/main.js/x" serves main.js, and "/a/b" gets the root
  // index page when "a" does not exist.
  if (!parts[0].empty() && Exists(candidate)) {
    return ServeFile(opts, req, target.path, candidate);
  }
  return ServeFile(opts, req, target.path, root + "/index.html");
}

}  // namespace server::web

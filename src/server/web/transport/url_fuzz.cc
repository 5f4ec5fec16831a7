// Request targets as a client sends them: parsing, cleaning, the ".." rule
// and the query must never crash, and a clean path must stay clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/web/transport/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<server::web::TargetT> t = server::web::ParseTarget(text);
  if (!t) return 0;
  const std::string clean = server::web::CleanPath(t->path);
  if (server::web::CleanPath(clean) != clean) std::abort();
  if (clean.empty() || clean[0] != '/') std::abort();
  (void)server::web::ContainsDotDot(t->path);
  (void)server::web::PathElements(t->path);
  (void)server::web::EscapePath(clean);
  (void)server::web::QueryValue(t->raw_query, "login");
  return 0;
}

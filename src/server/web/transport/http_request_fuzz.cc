// Raw HTTP requests as a client sends them, read with the server's header and
// body limits: the parser and the routing steps after it (target, cleaning,
// path elements, the subprotocol and key headers) must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/web/transport/url.h"
#include "server/web/transport/web_server.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const server::web::WebOptionsT limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < size && !ec && !parser.is_done()) {
    const size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (n == 0) break;
    used += n;
  }
  if (ec || !parser.is_done()) return 0;
  const auto& req = parser.get();
  std::optional<server::web::TargetT> t =
      server::web::ParseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!t) return 0;
  const std::string clean = server::web::CleanPath(t->path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (server::web::CleanPath(clean) != clean) std::abort();
  (void)server::web::PathElements(t->path);
  (void)server::web::QueryValue(t->raw_query, "session-uid");
  (void)req[http::field::sec_websocket_protocol];
  (void)req["session-uid"];
  return 0;
}

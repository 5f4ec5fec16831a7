/*
 * Talks to a web server on the loopback address with blocking calls: a plain GET, a login made of
 * two GETs, and a WebSocket handshake. Each GET opens its own connection, so the login carries its
 * state in values: the key from the first reply goes into the proof sent with the second. The
 * session key it returns is then given to OpenWebSocket. Network error codes become Error values
 * naming the step that failed.
 */
#include "tcp_client/web_client.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "foundation/cust_error/error.h"
#include "tcp_client/client.h"

namespace tcp_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using cust_error::Error;

asio::ip::tcp::endpoint Loopback(int port) {
  // The cast is needed because braces reject narrowing an int; port must fit in 16 bits.
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

Error Failed(const std::string& what, const beast::error_code& ec) {
  return Error::Plain(what + ": " + ec.message());
}

// The text member `key` of a JSON reply, or empty.
std::string TextMember(const std::string& body, const char* key) {
  // With false as the third argument, malformed JSON yields a discarded value instead of throwing,
  // and the object check below turns that into an empty string.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

cust_error::Result<std::string> HttpGet(int port, const std::string& target,
                                        std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(timeout);
  stream.connect(Loopback(port), ec);
  if (ec) return Failed("connect", ec);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  if (ec) return Failed("write " + target, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (ec) return Failed("read " + target, ec);
  return res.body();
}

cust_error::Result<std::string> WebLogin(int port, std::string_view login,
                                         std::string_view password) {
  const std::string name(login);
  auto salt = HttpGet(port, "/login?login=" + name);
  if (!salt.ok()) return salt.error();
  const std::string key = TextMember(*salt, "key");
  // A reply that is not JSON, or has no string under "key", ends here, with its body kept as the
  // error text.
  if (key.empty()) return Error::Plain("web login, salt step: " + *salt);
  const std::string proof = Proof(password, TextMember(*salt, "salt"), key);
  auto done = HttpGet(port, "/login?login=" + name + "&pass=" + proof);
  if (!done.ok()) return done.error();
  const std::string session = TextMember(*done, "session-uid");
  if (session.empty()) return Error::Plain("web login, proof step: " + *done);
  return session;
}

cust_error::Result<std::unique_ptr<WebSocketT>> OpenWebSocket(int port, const std::string& key) {
  // Held on the heap because ws refers to the ioc beside it, so the pair must stay at one address.
  auto s = std::make_unique<WebSocketT>();
  beast::error_code ec;
  beast::get_lowest_layer(s->ws).connect(Loopback(port), ec);
  if (ec) return Failed("connect", ec);
  // The session key goes as the first subprotocol.
  s->ws.set_option(websocket::stream_base::decorator(
      [key](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, key); }));
  // The decorator runs while this call builds the upgrade request, so it has to be set beforehand.
  s->ws.handshake("localhost", "/ws", ec);
  if (ec) return Failed("websocket handshake", ec);
  return s;
}

}  // namespace tcp_client

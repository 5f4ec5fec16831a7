// A small blocking client of the web interface, for program tests and load
// programs: plain GETs, the two login steps and WebSocket sessions under the
// key they give. Every call fails with an error, never an exception.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace tcp_client {

// The body of GET `target` on 127.0.0.1:`port`, whatever its status; reads
// wait at most `timeout`.
cust_error::Result<std::string> HttpGet(
    int port, const std::string& target,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The salt step, then the proof step (MD5 of the hex MD5 of the password and
// the salt, followed by the key): the session key.
cust_error::Result<std::string> WebLogin(int port, std::string_view login,
                                         std::string_view password);

// One WebSocket under a session key, the handshake done. The owner reads
// and writes through `ws`, or stays silent: nothing is read unless it reads.
struct WebSocketT {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{ioc};
};
cust_error::Result<std::unique_ptr<WebSocketT>> OpenWebSocket(int port, const std::string& key);

}  // namespace tcp_client

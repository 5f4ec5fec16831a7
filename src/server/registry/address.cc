/*
 * Decides whether a client may log in from its address. AddressPermitted cuts the port off with
 * HostOf and compares the host as text, then as 16 address bytes from ParseIp. No state is kept
 * between calls.
 */
#include "server/registry/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

namespace server {

namespace {

// The 16-byte form of an IP address text; IPv4 and IPv4-mapped IPv6 give the
// same bytes. None for anything that is not an address.
std::optional<std::array<unsigned char, 16>> ParseIp(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a shorter text leaves room for the one
  // inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  if (address.find(':', colon + 1) != std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon));
}

bool AddressPermitted(std::string_view permitted, std::string_view client_address) {
  if (permitted.empty() || permitted == "*") return true;
  std::string host = HostOf(client_address);
  if (host == permitted) return true;
  auto want = ParseIp(permitted);
  auto got = ParseIp(host);
  // Both must parse; otherwise two different host names would compare equal as two empty
  // optionals.
  return want && got && *want == *got;
}

}  // namespace server

// Client addresses as the network layers report them ("10.0.0.5:51234",
// "[fe80::1]:7777") and the check of a user's permitted address.
#pragma once

#include <string>
#include <string_view>

namespace server {

// The host part of an address: "10.0.0.5" of "10.0.0.5:51234", "fe80::1" of
// "[fe80::1]:7777". An address with several ':' and no brackets is a bare
// IPv6 address and comes back whole, as does one without a port.
std::string HostOf(std::string_view address);

// Whether a user whose permitted address is `permitted` may log in from
// `client_address` (address and port, or a bare host). Empty and "*" admit
// every address. Two IP addresses are compared by value, so "::1" matches
// "0:0::1" and an IPv4 client seen through an IPv4-mapped IPv6 socket matches
// its IPv4 form; any other text must equal the host part byte for byte.
bool AddressPermitted(std::string_view permitted, std::string_view client_address);

}  // namespace server

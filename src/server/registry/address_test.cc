/*
 * Checks the address rules and the login hash with tables of inputs and expected results. Each
 * test walks its table with EXPECT and prints the row's input on failure, so one bad row does not
 * hide the others.
 */
#include "server/registry/address.h"

#include <gtest/gtest.h>

#include "server/registry/login_hash.h"

namespace server {
namespace {

TEST(AddressTest, HostOf) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"10.0.0.5:51234", "10.0.0.5"},
      {"[fe80::1]:7777", "fe80::1"},  // not "[", what cutting at the first ':' gives
      {"[::1]:80", "::1"},
      {"[::ffff:10.0.0.5]:1", "::ffff:10.0.0.5"},
      {"::1", "::1"},  // bare IPv6 without a port stays whole
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.5", "10.0.0.5"},
      {"host.example:99", "host.example"},
      {"", ""},
      {"[broken", "[broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.address), c.host) << c.address;
}

TEST(AddressTest, PermittedAddress) {
  struct Case {
    const char* permitted;
    const char* client;
    bool ok;
  } cases[] = {
      {"", "10.0.0.5:1", true},
      {"*", "[fe80::1]:1", true},
      {"10.0.0.5", "10.0.0.5:51234", true},
      {"10.0.0.5", "10.0.0.6:51234", false},
      {"10.0.0.5", "10.0.0.50:1", false},  // no prefix match
      {"10.0.0.5", "[::ffff:10.0.0.5]:1", true},
      {"::1", "[0:0::1]:5", true},
      {"FE80::1", "[fe80::1]:5", true},
      {"::1", "127.0.0.1:5", false},
      {"10.0.0.5", "", false},
      {"plc-7", "plc-7:100", true},
      {"plc-7", "plc-8:100", false},
  };
  // "FE80::1" and "0:0::1" differ from the client's text and pass only through the comparison by
  // bytes; "plc-7" is no address and passes only as equal text.
  for (const auto& c : cases) {
    EXPECT_EQ(AddressPermitted(c.permitted, c.client), c.ok) << c.permitted << " " << c.client;
  }
}

// Pins HashLogin to exact 64-bit results, so a change to the function that alters the hash of
// these texts fails here.
TEST(LoginHashTest, PublishedVectors) {
  struct Case {
    const char* text;
    uint64_t hash;
  } cases[] = {
      {"", 0xef46db3751d8e999ULL},
      {"a", 0xd24ec4f1a98c6e5bULL},
      {"abc", 0x44bc2cf5ad770999ULL},
      {"Nobody inspects the spammish repetition", 0xfbcea83c8a378bf1ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(HashLogin(c.text), c.hash) << c.text;
}

}  // namespace
}  // namespace server

#include "net/address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace net = platform::net;

namespace {

TEST(PublicAddress, OnlyPublicAddressesAreContacted) {
  struct Case {
    const char* address;
    bool contacted;
  };
  const Case cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.169.0.1", true},
      {"169.253.0.1", true},
      {"223.255.255.255", true},
      {"11.0.0.1", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"fbff::1", true},
      {"fec0::1", true},
      {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:7f00:1", false},
      // the special IPv4 ranges, at their edges
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv6 forms that carry an IPv4 address are judged by it
      {"::8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::a00:1", false},
      {"::169.254.169.254", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:0:8.8.8.8", true},
      {"::ffff:0:127.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::192.168.0.1", false},
      {"64:ff9b::198.18.0.1", false},
      {"64:ff9b:1::808:808", false},
      {"2002:808:808::1", true},
      {"2002:7f00:1::", false},
      {"2002:c0a8:101:1::1", false},
      {"2002:6440:1::1", false},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:0:4136:e378::80ff:fffe", false},
      {"2001:0:a00:1::f7f7:f7f7", false},
      {"2001:1::1", true},
      {"", false},
      {"localhost", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_public_address(c.address), c.contacted) << c.address;
  // Numeric hosts resolve to themselves.
  EXPECT_EQ(net::resolve_host("127.0.0.1", 80), std::vector<std::string>{"127.0.0.1"});
  // The result is the bare address, with neither brackets nor the port.
  EXPECT_EQ(net::resolve_host("::1", 80), std::vector<std::string>{"::1"});
}

}  // namespace

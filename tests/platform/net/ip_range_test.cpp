/*
 * Checks the parsing of address lists, membership in the resulting ranges, and the canonical text
 * of an address. A list parses as a whole or fails with the offending entry as its error.
 * IPv4-mapped IPv6 addresses count as IPv4; otherwise the two families never match each other, not
 * even through a /0 range.
 */
#include "platform/net/ip_range.h"

#include <gtest/gtest.h>

namespace {

using net::parseIpAddress;
using net::parseIpRanges;

TEST(IpRange, ListsAndMembership) {
  struct Case {
    const char* list;
    std::vector<std::string> inside, outside;
  };
  const Case cases[] = {
      {"", {}, {"127.0.0.1", "::1"}},
      {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"::1", {"::1", "0:0:0:0:0:0:0:1"}, {"::2", "127.0.0.1"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
      {"192.168.1.128/25", {"192.168.1.128", "192.168.1.255"}, {"192.168.1.127"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.1"}},  // host bits are cleared
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {"fd00::/7", {"fc00::1", "fdff::1"}, {"fe00::"}},
      {"::/0", {"::1", "2001:db8::1"}, {"10.0.0.1"}},
      {"::ffff:10.0.0.0/104", {"10.1.2.3"}, {"11.0.0.1"}},  // a mapped range is the IPv4 range
      // Commas, blanks, or both.
      {" 127.0.0.1, ::1\t10.0.0.0/8 ,,", {"127.0.0.1", "::1", "10.9.9.9"}, {"192.0.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto ranges = parseIpRanges(c.list);
    ASSERT_TRUE(ranges) << ranges.error();
    // The value call throws if an address in the table itself does not parse, so a typo there
    // cannot pass unnoticed.
    for (const auto& a : c.inside) EXPECT_TRUE(net::inRanges(*ranges, parseIpAddress(a).value())) << a;
    for (const auto& a : c.outside) EXPECT_FALSE(net::inRanges(*ranges, parseIpAddress(a).value())) << a;
  }
}

TEST(IpRange, BadEntriesAreNamed) {
  struct Case {
    const char* list;
    const char* bad;
  };
  // A prefix is plain digits up to 32 or 128, without a sign or padding. One bad entry fails the
  // list even behind a good one. A mapped range shorter than 96 bits, such as /95, reaches beyond
  // the IPv4 block and is refused.
  const Case cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1, 10.0.0.0/33", "10.0.0.0/33"},
      {"::1/129", "::1/129"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"/8", "/8"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/0008", "10.0.0.0/0008"},
      {"10.0.0", "10.0.0"},
      {"[::1]", "[::1]"},
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"::ffff:10.0.0.0/95", "::ffff:10.0.0.0/95"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.1;10.0.0.2", "10.0.0.1;10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto ranges = parseIpRanges(c.list);
    ASSERT_FALSE(ranges);
    EXPECT_EQ(ranges.error(), c.bad);
  }
}

TEST(IpRange, CanonicalText) {
  EXPECT_EQ(parseIpAddress("2001:DB8:0:0::1")->text(), "2001:db8::1");
  EXPECT_EQ(parseIpAddress("::ffff:192.0.2.1")->text(), "192.0.2.1");
  EXPECT_EQ(parseIpAddress("192.0.2.1")->text(), "192.0.2.1");
  // The explicit length of 13 keeps the null byte and the text behind it in view, so a parser that
  // stops at the null would wrongly accept this.
  EXPECT_FALSE(parseIpAddress(std::string_view("10.0.0.1\0junk", 13)));
}

}  // namespace

/*
 * Pins down how IPv4, IPv6 and Unix socket addresses are parsed, printed, compared and converted,
 * alone and inside the general os_ipaddr_t. Most tests parse a text into a value, act on it and
 * print it again, so parser and printer check each other. The general address keeps a family, a
 * port and a mark that an IP is present; many cases turn on that mark being absent. Refusals come
 * in two strengths: a soft assertion logs and returns a fixed value, which LogCapture reads, and a
 * hard one ends the process, which needs a death test.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/network/os_ipaddr.h"
#include "support/log_capture.h"

namespace {

// A refused conversion becomes "<null>", so a failure shows up as a text mismatch instead of a
// null pointer reaching std::string.
std::string V4Text(const os_ipv4_t &v) {
  char buf[OS_IPV4_CSTR_MAXN];
  return os_ipv4_cstr(&v, buf, sizeof(buf)) ? buf : "<null>";
}

std::string V6Text(const os_ipv6_t &v) {
  char buf[OS_IPV6_CSTR_MAXN];
  return os_ipv6_cstr(&v, buf, sizeof(buf)) ? buf : "<null>";
}

// The buffer has the Unix size because os_ipaddr_cstr demands that much for a Unix address, and it
// is enough for the IP families too.
std::string AddrText(const os_ipaddr_t &a) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  return os_ipaddr_cstr(&a, buf, sizeof(buf)) ? buf : "<null>";
}

// Family 0 lets the parser try IPv4 and IPv6. A text that does not parse is reported here, but the
// address is still returned and the test runs on.
os_ipaddr_t Addr(const char *text, uint16_t port, int family = 0) {
  os_ipaddr_t a = {};
  EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
  return a;
}

// ---- IPv4 text ------------------------------------------------------------

struct V4Case {
  const char *text;
  const char *want;  // dotted text, or NULL when the text must be refused
};

class Ipv4Parse : public ::testing::TestWithParam<V4Case> {};

TEST_P(Ipv4Parse, ReadsFourDecimalNumbersWithEmptyOnesAsZero) {
  const V4Case &c = GetParam();
  os_ipv4_t v = {};
  ASSERT_EQ(os_ipv4_cstr_set(&v, c.text), c.want ? 1 : 0) << c.text;
  // A null destination turns the parser into a pure check of the text and must give the same
  // verdict.
  EXPECT_EQ(os_ipv4_cstr_set(nullptr, c.text), c.want ? 1 : 0) << c.text;
  if (c.want) {
    EXPECT_EQ(V4Text(v), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Ipv4Parse,
                         ::testing::Values(V4Case{"192.168.1.1", "192.168.1.1"}, V4Case{"255.255.255.255", "255.255.255.255"},
                                           V4Case{"1..2.3", "1.0.2.3"}, V4Case{"1.2.3.", "1.2.3.0"},
                                           V4Case{"...", "0.0.0.0"}, V4Case{"010.1.1.1", "10.1.1.1"},
                                           V4Case{"256.1.1.1", nullptr}, V4Case{"1.2.3", nullptr},
                                           V4Case{"1.2.3.4.5", nullptr}, V4Case{"1.2.3.4x", nullptr},
                                           V4Case{"", nullptr}, V4Case{"99999999999.1.1.1", nullptr},
                                           V4Case{" 1.2.3.4", nullptr}, V4Case{"1.2.3.-4", nullptr}));

TEST(Ipv4, LoopbackIsExactly127001AndAnyIsAllZero) {
  os_ipv4_t v;
  ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.1"));
  EXPECT_EQ(os_ipv4_is_loopback(&v), 1);
  ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.2"));
  EXPECT_EQ(os_ipv4_is_loopback(&v), 0);
  EXPECT_EQ(os_ipv4_is_any(&v), 0);
  os_ipv4_clear(&v);
  EXPECT_EQ(os_ipv4_is_any(&v), 1);
  EXPECT_EQ(V4Text(v), "0.0.0.0");
}

TEST(Ipv4, SameSubnetComparesUnderTheMaskAndRefusesBadTexts) {
  EXPECT_EQ(os_ipv4_is_same_subnet("10.1.2.3", "255.255.0.0", "10.1.200.9"), 1);
  EXPECT_EQ(os_ipv4_is_same_subnet("10.1.2.3", "255.255.0.0", "10.2.2.3"), 0);
  EXPECT_EQ(os_ipv4_is_same_subnet("10.1.2.3", "0.0.0.0", "1.2.3.4"), 1);
  EXPECT_EQ(os_ipv4_is_same_subnet("10.1.2.3", "255.255.0.0", "10.1.2"), -1);
  EXPECT_EQ(os_ipv4_is_same_subnet("10.1.2.3", "mask", "10.1.2.3"), -1);
}

TEST(Ipv4, TooSmallBufferGivesNullWithTheSoftAssertion) {
  os_ipv4_t v = {};
  char buf[OS_IPV4_CSTR_MAXN - 1];
  LogCapture cap;
  EXPECT_EQ(os_ipv4_cstr(&v, buf, sizeof(buf)), nullptr);
  EXPECT_TRUE(cap.contains("expr[ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN]: chk_assert failed")) << cap.text();
}

// ---- IPv6 text ------------------------------------------------------------

struct V6Case {
  const char *text;
  const char *want;  // full text, or NULL when the text must be refused
};

class Ipv6Parse : public ::testing::TestWithParam<V6Case> {};

TEST_P(Ipv6Parse, ReadsEightGroupsWithOneDoubleColonAndAZone) {
  const V6Case &c = GetParam();
  os_ipv6_t v = {};
  ASSERT_EQ(os_ipv6_cstr_set(&v, c.text), c.want ? 1 : 0) << c.text;
  EXPECT_EQ(os_ipv6_cstr_set(nullptr, c.text), c.want ? 1 : 0) << c.text;
  if (c.want) {
    EXPECT_EQ(V6Text(v), c.want) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv6Parse,
    ::testing::Values(V6Case{"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
                      V6Case{"fe80::1%2", "fe80:0000:0000:0000:0000:0000:0000:0001%2"},
                      V6Case{"::ffff:10.0.0.1", "0000:0000:0000:0000:0000:ffff:0a00:0001"},
                      V6Case{"::10.0.0.1", "0000:0000:0000:0000:0000:0000:0a00:0001"},
                      V6Case{"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
                      V6Case{"1:2::3", "0001:0002:0000:0000:0000:0000:0000:0003"},
                      V6Case{"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                      V6Case{"1::", "0001:0000:0000:0000:0000:0000:0000:0000"},
                      V6Case{"ABCD:ef01::", "abcd:ef01:0000:0000:0000:0000:0000:0000"},
                      V6Case{"fe80::1%eth0", "fe80:0000:0000:0000:0000:0000:0000:0001%0"},
                      V6Case{"1:2:3:4:5:6:7:", "0001:0002:0003:0004:0005:0006:0007:0000"},
                      V6Case{"ff02::1%7", "ff02:0000:0000:0000:0000:0000:0000:0001%7"},
                      // A zone on a global address is read but neither kept in the text nor compared.
                      V6Case{"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001"},
                      V6Case{"1::2::3", nullptr}, V6Case{":::", nullptr}, V6Case{"12345::1", nullptr},
                      V6Case{"1:12345::2", nullptr}, V6Case{":1:2:3:4:5:6:7", nullptr},
                      V6Case{"1:2:3:4:5:6:7:8:9", nullptr}, V6Case{"fe80::1%", nullptr},
                      V6Case{"::1:2:3:4:5:6:7", nullptr}, V6Case{"1:2:3:4:5:6:7::", nullptr},
                      V6Case{"1:2:3", nullptr}, V6Case{"", nullptr}, V6Case{"1:2:3:4:5:6:7:8x", nullptr},
                      V6Case{"g::1", nullptr}, V6Case{"1:2:3:4:5:6:7:8:", nullptr}));

TEST(Ipv6, EmbeddedIpv4FormsKeepTheOldZone) {
  os_ipv6_t v = {};
  // A zone is planted first to show which forms overwrite it: the mapped text leaves the 9 in
  // place, the plain "::1" sets it to 0. Code that reuses a value for a mapped address therefore
  // still carries the earlier zone.
  v.scope_id = 9;
  ASSERT_EQ(os_ipv6_cstr_set(&v, "::ffff:1.2.3.4"), 1);
  EXPECT_EQ(v.scope_id, 9u);
  ASSERT_EQ(os_ipv6_cstr_set(&v, "::1"), 1);
  EXPECT_EQ(v.scope_id, 0u);
}

TEST(Ipv6, FailedParseLeavesTheValueUnchanged) {
  os_ipv6_t v;
  ASSERT_EQ(os_ipv6_cstr_set(&v, "fe80::5%3"), 1);
  const os_ipv6_t before = v;
  // The second double colon comes after groups have already been read, so a parser that wrote into
  // v as it went would be caught. The comparison includes the zone.
  EXPECT_EQ(os_ipv6_cstr_set(&v, "1::2::3"), 0);
  EXPECT_EQ(memcmp(&v, &before, sizeof(v)), 0);
}

TEST(Ipv6, ClassPredicatesLookAtThePrefix) {
  // Link-local is decided by the top ten bits: febf masked with ffc0 is fe80 and belongs, fec0
  // does not and is site-local. For multicast the low half of the second byte is the scope, so
  // ff12 is link-local like ff02 despite its flag bit, while ff05 is multicast only.
  struct {
    const char *text;
    int any, loop, ll, sl, mc, mcll;
  } cases[] = {
      {"::", 1, 0, 0, 0, 0, 0},       {"::1", 0, 1, 0, 0, 0, 0},      {"fe80::1", 0, 0, 1, 0, 0, 0},
      {"febf::1", 0, 0, 1, 0, 0, 0},  {"fec0::1", 0, 0, 0, 1, 0, 0},  {"ff02::1", 0, 0, 0, 0, 1, 1},
      {"ff12::1", 0, 0, 0, 0, 1, 1},  {"ff05::1", 0, 0, 0, 0, 1, 0},  {"2001:db8::1", 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    os_ipv6_t v;
    ASSERT_EQ(os_ipv6_cstr_set(&v, c.text), 1) << c.text;
    EXPECT_EQ(os_ipv6_is_any(&v), c.any) << c.text;
    EXPECT_EQ(os_ipv6_is_loopback(&v), c.loop) << c.text;
    EXPECT_EQ(os_ipv6_is_linklocal(&v), c.ll) << c.text;
    EXPECT_EQ(os_ipv6_is_sitelocal(&v), c.sl) << c.text;
    EXPECT_EQ(os_ipv6_is_multicast(&v), c.mc) << c.text;
    EXPECT_EQ(os_ipv6_is_mc_linklocal(&v), c.mcll) << c.text;
  }
}

TEST(Ipv6, ZonesCountOnlyForLinkLocalAddresses) {
  os_ipv6_t a, b;
  // Equal address bytes in different zones are different link-local addresses, since each zone is
  // its own link. On a global address the zone is ignored.
  ASSERT_TRUE(os_ipv6_cstr_set(&a, "fe80::1%1"));
  ASSERT_TRUE(os_ipv6_cstr_set(&b, "fe80::1%2"));
  EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
  ASSERT_TRUE(os_ipv6_cstr_set(&a, "2001:db8::1%1"));
  ASSERT_TRUE(os_ipv6_cstr_set(&b, "2001:db8::1%2"));
  EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
}

TEST(Ipv6, LongestTextFitsTheMinimumBuffer) {
  os_ipv6_t v;
  memset(v.addr, 0xff, sizeof(v.addr));
  // The febf prefix is still link-local, so the zone gets printed. With the largest zone the text
  // is 39 + 1 + 10 = 50 characters plus the terminator, and V6Text offers exactly
  // OS_IPV6_CSTR_MAXN bytes.
  v.addr[0] = 0xfe;
  v.addr[1] = 0xbf;
  v.scope_id = 0xffffffffu;
  EXPECT_EQ(V6Text(v), "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295");
}

// ---- Unix addresses -----------------------------------------------------------

TEST(UnixAddr, LongPathsAreCutTo107Characters) {
  os_unixaddr_t u = {};
  const std::string path(200, 'p');
  // An over-long path is cut without an error: the result is still 1, so a caller who minds has to
  // check the length first.
  EXPECT_EQ(os_unixaddr_cstr_set(&u, path.c_str(), 1), 1);
  EXPECT_EQ(os_unixaddr_is_abstract(&u), 1);
  EXPECT_EQ(std::string(u.path), path.substr(0, 107));
  os_unixaddr_t other = {};
  os_unixaddr_cstr_set(&other, u.path, 0);
  EXPECT_EQ(os_unixaddr_is_equal(&u, &other), 1);  // the flags are not compared
  // Clearing empties the path but leaves the abstract flag as it was.
  os_unixaddr_clear(&u);
  EXPECT_EQ(u.path[0], '\0');
  EXPECT_EQ(os_unixaddr_is_abstract(&u), 1);
}

// ---- Platform addresses ---------------------------------------------------------

TEST(IpAddrText, AddressesWithPortsAndWithoutIp) {
  EXPECT_EQ(AddrText(Addr("10.0.0.1", 80)), "10.0.0.1:80");
  EXPECT_EQ(AddrText(Addr("::1", 443)), "[0000:0000:0000:0000:0000:0000:0000:0001]:443");
  // A Unix address has no port, so the 99 passed in does not appear in the text.
  EXPECT_EQ(AddrText(Addr("/run/x.sock", 99, OS_AF_UNIX)), "/run/x.sock");
  os_ipaddr_t a = Addr("10.0.0.1", 80);
  os_ipaddr_clear(&a);
  os_ipaddr_port_set(&a, 8080);
  EXPECT_EQ(AddrText(a), "0.0.0.0:0");
}

TEST(IpAddrText, BufferBelowTheMinimumGivesNull) {
  os_ipaddr_t a = Addr("10.0.0.1", 80);
  char buf[OS_IPADDR_CSTR_MAXN - 1];
  LogCapture cap;
  EXPECT_EQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), nullptr);
  EXPECT_TRUE(cap.contains("expr[ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN]: chk_assert failed")) << cap.text();
  os_ipaddr_t u = Addr("/s", 0, OS_AF_UNIX);
  // Large enough for the first size check but not for the second, stricter one, which applies to
  // Unix addresses.
  char mid[OS_IPADDR_CSTR_MAXN];
  EXPECT_EQ(os_ipaddr_cstr(&u, mid, sizeof(mid)), nullptr);
  EXPECT_TRUE(cap.contains("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: chk_assert failed")) << cap.text();
}

TEST(IpAddrText, HostTextDropsThePortButNeverCutsAUnixPath) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  os_ipaddr_t a = Addr("10.0.0.1", 80);
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "10.0.0.1");
  // The host text of an IPv6 address keeps its brackets and its zone; only the port is left out.
  a = Addr("fe80::1%3", 22);
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]");
  // The colon belongs to the path and must not be taken for the start of a port.
  a = Addr("/tmp/a:b", 0, OS_AF_UNIX);
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "/tmp/a:b");
}

TEST(IpAddrText, IpTextOfAnUnsetAddressNamesTheFamilysAny) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  os_ipaddr_t a = {};
  const struct {
    int family;
    const char *want;
  } cases[] = {{OS_AF_INET, "0.0.0.0"}, {OS_AF_INET6, "::"}, {OS_AF_UNIX, ""}};
  for (const auto &c : cases) {
    // Clearing first lets the address take whatever family comes next; see the family tests below
    // for what happens otherwise. An unset IPv6 address gives the short "::", not the eight full
    // groups printed for a set one.
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, c.family);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), c.want) << c.family;
  }
}

TEST(IpAddrText, IpTextOfAnUnsetAddressWithASmallBufferIsAHardAssertion) {
  os_ipaddr_t a = {};
  os_ipaddr_family_set(&a, OS_AF_INET6);
  // An IPv4-sized buffer is too small for the IPv6 family even though "::" would fit. This check
  // aborts instead of returning null, so it runs in a death test.
  char buf[OS_IPV4_CSTR_MAXN];
  EXPECT_DEATH(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "expr\\[maxn >= OS_IPV6_CSTR_MAXN\\]: assert failed");
}

TEST(IpAddrParse, FamilyChoosesTheParserAndZeroTriesBoth) {
  // The last case asks for family 2, which is AF_INET on Linux, with a mapped text: it is accepted
  // and ends up as IPv4. "::1" has no IPv4 form and is refused for that family.
  const struct {
    const char *text;
    int family;
    int ok;
    int got_family;
  } cases[] = {
      {"10.0.0.1", 0, 1, OS_AF_INET},  {"::1", 0, 1, OS_AF_INET6},    {"10.0.0.1", OS_AF_INET6, 0, 0},
      {"::1", OS_AF_INET, 0, 0},       {"x", 0, 0, 0},                {"/p", OS_AF_UNIX, 1, OS_AF_UNIX},
      {"::ffff:1.2.3.4", 2, 1, 2},
  };
  for (const auto &c : cases) {
    os_ipaddr_t a = {};
    // Planted to show that parsing only the IP leaves the port alone, whether the parse succeeds
    // or fails.
    a.port = 7;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, c.text, c.family), c.ok) << c.text;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, c.text, c.family), c.ok) << c.text;
    EXPECT_EQ(os_ipaddr_family(&a), c.got_family) << c.text;
    EXPECT_EQ(os_ipaddr_is_empty(&a), !c.ok) << c.text;
    EXPECT_EQ(os_ipaddr_port(&a), 7) << c.text;
  }
  EXPECT_EQ(os_ipaddr_is_ipv4_cstr("1.2.3.4"), 1);
  EXPECT_EQ(os_ipaddr_is_ipv4_cstr("::1"), 0);
  EXPECT_EQ(os_ipaddr_is_ipv6_cstr("::1"), 1);
  EXPECT_EQ(os_ipaddr_is_ipv6_cstr("1.2.3.4"), 0);
}

TEST(IpAddrParse, NullTextSetsOnlyTheFamilyAndUnixKeepsNoPort) {
  os_ipaddr_t a = Addr("10.0.0.1", 80);
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_AF_INET6), 1);
  EXPECT_EQ(a.family, OS_AF_INET6);
  EXPECT_EQ(a.port, 80);
  os_ipaddr_t u = Addr("/p", 1234, OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_port(&u), 0);
}

// ip_equal is the expected result without ports, equal the one with ports as well.
struct EqCase {
  const char *a;
  uint16_t pa;
  const char *b;
  uint16_t pb;
  int ip_equal, equal;
};

TEST(IpAddrEqual, MappedIpv6EqualsIpv4AndZonesCountOnLinkLocal) {
  const EqCase cases[] = {
      {"10.0.0.1", 80, "::ffff:10.0.0.1", 80, 1, 1}, {"::ffff:10.0.0.1", 80, "10.0.0.1", 80, 1, 1},
      {"10.0.0.1", 80, "::ffff:10.0.0.1", 81, 1, 0}, {"10.0.0.1", 80, "::10.0.0.1", 80, 0, 0},
      {"fe80::1%1", 1, "fe80::1%2", 1, 0, 0},        {"2001:db8::1%1", 1, "2001:db8::1%2", 1, 1, 1},
      {"10.0.0.1", 1, "10.0.0.2", 1, 0, 0},
  };
  for (const auto &c : cases) {
    const os_ipaddr_t a = Addr(c.a, c.pa), b = Addr(c.b, c.pb);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), c.ip_equal) << c.a << " " << c.b;
    EXPECT_EQ(os_ipaddr_is_equal(&a, &b), c.equal) << c.a << " " << c.b;
  }
  const os_ipaddr_t u = Addr("/p", 0, OS_AF_UNIX), v4 = Addr("10.0.0.1", 0);
  os_ipaddr_t none = {}, none6 = {};
  // Written directly, so the family is set without the mark for an IP. Two addresses without an IP
  // are equal whatever their families, but neither equals one that has an IP.
  none6.family = OS_AF_INET6;
  EXPECT_EQ(os_ipaddr_ip_is_equal(&u, &v4), 0);
  EXPECT_EQ(os_ipaddr_ip_is_equal(&none, &none6), 1);
  EXPECT_EQ(os_ipaddr_ip_is_equal(&none, &v4), 0);
}

TEST(IpAddrFamily, Ipv4ToIpv6MapsTheAddressAndAClearedAddressTakesAnyFamily) {
  os_ipaddr_t a = Addr("10.0.0.1", 5);
  os_ipaddr_family_set(&a, OS_AF_INET6);
  EXPECT_EQ(AddrText(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:5");
  // Family 0 removes the IP. After that the change to a Unix address is allowed, as there is
  // nothing left to convert.
  os_ipaddr_family_set(&a, 0);
  EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
  EXPECT_EQ(os_ipaddr_family(&a), 0);
  os_ipaddr_family_set(&a, OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_UNIX);
}

TEST(IpAddrFamily, UnixToIpOnAnAddressWithAFamilyIsAHardAssertion) {
  os_ipaddr_t a = Addr("/p", 0, OS_AF_UNIX);
  // A path cannot become an IP, so this aborts the process. Clear the address before giving it
  // another kind of family.
  EXPECT_DEATH(os_ipaddr_family_set(&a, OS_AF_INET), "expr\\[0\\]: assert failed");
}

TEST(IpAddrGetters, ConvertMappedAndPlainAddressesInPlace) {
  os_ipaddr_t a = Addr("::ffff:10.0.0.1", 9);
  // The getter is not a plain read: it turns the mapped address into IPv4 inside a. Use v4 before
  // the next getter, which converts a back to IPv6.
  os_ipv4_t *v4 = os_ipaddr_ipv4(&a);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_INET);
  EXPECT_EQ(V4Text(*v4), "10.0.0.1");
  os_ipv6_t *v6 = os_ipaddr_ipv6(&a);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_INET6);
  EXPECT_EQ(V6Text(*v6), "0000:0000:0000:0000:0000:ffff:0a00:0001");
  EXPECT_EQ(os_ipaddr_port(&a), 9);

  os_ipaddr_t g = Addr("2001:db8::1", 0);
  // An address that is not mapped has no IPv4 form; the getter returns null and leaves the family
  // untouched.
  EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
  EXPECT_EQ(os_ipaddr_family(&g), OS_AF_INET6);
  os_ipaddr_t u = Addr("/p", 0, OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_ipv4(&u), nullptr);
  EXPECT_EQ(os_ipaddr_ipv6(&u), nullptr);
  EXPECT_NE(os_ipaddr_unix(&u), nullptr);
  // After the IP part is cleared even the Unix getter returns null, so a non-null result means
  // that a path is present.
  os_ipaddr_ip_clear(&u);
  EXPECT_EQ(os_ipaddr_unix(&u), nullptr);
}

TEST(IpAddrCopy, ACopyOfAnAddressWithoutIpHasNoIpEither) {
  char ip[OS_IPADDR_CSTR_MAXN];
  for (int family : {OS_AF_INET, OS_AF_INET6, 0}) {
    SCOPED_TRACE(family);
    os_ipaddr_t dst = Addr("10.0.0.1", 1);
    os_ipaddr_t src = {};
    src.family = static_cast<uint8_t>(family);
    src.port = 2;
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(os_ipaddr_is_empty(&dst), 1);
    EXPECT_EQ(os_ipaddr_family(&dst), family);
    EXPECT_EQ(os_ipaddr_port(&dst), 2);
    EXPECT_EQ(AddrText(dst), "0.0.0.0:0");
    EXPECT_NE(os_ipaddr_ip_cstr(&dst, ip, sizeof ip), nullptr);
  }
  os_ipaddr_t dst = {};
  os_ipaddr_t src = Addr("fe80::1%4", 3);
  os_ipaddr_copy(&dst, &src);
  EXPECT_EQ(os_ipaddr_is_equal(&dst, &src), 1);
  EXPECT_EQ(dst.u.ipv6.scope_id, 4u);
}

// A record marked as holding an IP of no known family (from a peer's bytes
// or a stale copy) is refused, never the end of the process.
TEST(IpAddrText, AnAddressOfUnknownFamilyIsAnErrorNotAnAbort) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  for (int family : {0, 5, 0x7f}) {
    SCOPED_TRACE(family);
    os_ipaddr_t a = Addr("10.0.0.1", 80);
    // The mark for an IP shares one byte with the family number. Writing the byte directly gives
    // combinations that parsing a text does not produce.
    a.family = static_cast<uint8_t>(OS_IPADDR_F_SET | family);
    LogCapture cap;
    EXPECT_EQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(cap.contains("error: unknown address family")) << cap.text();
    os_ipaddr_t b = Addr("10.0.0.1", 80);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), 0);
    // Such a record is not even equal to itself, so equality cannot be relied on to find it again.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &a), 0);
    EXPECT_EQ(os_ipaddr_ipv4(&a), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&a), nullptr);
    // Copying the IP from such a record empties the destination instead of spreading the unknown
    // family.
    os_ipaddr_ip_set(&b, &a);
    EXPECT_EQ(os_ipaddr_is_empty(&b), 1);
  }
}

TEST(IpAddrSet, SettersAndBinarySetKeepThePort) {
  os_ipaddr_t a = {};
  a.port = 77;
  const uint8_t v4[4] = {192, 168, 0, 9};
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_AF_INET), 1);
  EXPECT_EQ(AddrText(a), "192.168.0.9:77");
  uint8_t v6[16] = {0xfe, 0x80};
  v6[15] = 1;
  // A stale zone is planted; the binary form carries none, so the set must reset it, and the text
  // below ends in %0 and not %5.
  a.u.ipv6.scope_id = 5;
  EXPECT_EQ(os_ipaddr_bin_set(&a, v6, 16, OS_AF_INET6), 1);
  EXPECT_EQ(AddrText(a), "[fe80:0000:0000:0000:0000:0000:0000:0001%0]:77");
  // The length has to match the family, 4 bytes for IPv4 and 16 for IPv6, and a Unix path cannot
  // be set this way.
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v6, 4, OS_AF_INET6), 0);
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v6, 16, OS_AF_UNIX), 0);
  EXPECT_EQ(os_ipaddr_ip_bin_set(nullptr, v4, 4, OS_AF_INET), 1);
  // Null data with length 0 is accepted and stores only the family, as the bare number in a.family
  // shows.
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, nullptr, 0, OS_AF_INET), 1);
  EXPECT_EQ(a.family, OS_AF_INET);

  os_ipaddr_t b = Addr("10.0.0.1", 1);
  const os_ipaddr_t src = Addr("fe80::2%6", 2);
  // Takes over the address with its zone 6 but keeps b's own port 1.
  os_ipaddr_ip_set(&b, &src);
  EXPECT_EQ(AddrText(b), "[fe80:0000:0000:0000:0000:0000:0000:0002%6]:1");
  os_ipaddr_ip_set(&b, nullptr);
  EXPECT_EQ(os_ipaddr_is_empty(&b), 1);
  // src holds an IPv6 address, so these four bytes mean nothing as IPv4; only the resulting family
  // is checked.
  os_ipaddr_ipv4_set(&b, &src.u.ipv4);
  EXPECT_EQ(os_ipaddr_family(&b), OS_AF_INET);
  os_ipaddr_ipv4_set(&b, nullptr);
  EXPECT_EQ(os_ipaddr_is_empty(&b), 1);
  EXPECT_EQ(os_ipaddr_unix_set_cstr(&b, "@abs", 1), 1);
  // Unlike the IP parsers, this setter does not take a null destination as a request to check the
  // text.
  EXPECT_EQ(os_ipaddr_unix_set_cstr(nullptr, "x", 0), 0);
  EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&b)), 1);
}

TEST(IpAddrPredicates, AnyAndLoopbackByFamily) {
  os_ipaddr_t none = {};
  // An address without an IP counts as "any", whereas a Unix address is neither "any" nor
  // loopback.
  EXPECT_EQ(os_ipaddr_ip_is_any(&none), 1);
  const os_ipaddr_t any6 = Addr("::", 0), lo4 = Addr("127.0.0.1", 0), lo6 = Addr("::1", 0),
                    u = Addr("/p", 0, OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_ip_is_any(&any6), 1);
  EXPECT_EQ(os_ipaddr_ip_is_any(&lo4), 0);
  EXPECT_EQ(os_ipaddr_ip_is_any(&u), 0);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&lo4), 1);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&lo6), 1);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&any6), 0);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&u), 0);
}

TEST(IpAddrChecks, NullArgumentsGiveTheSoftAssertionAndTheListedValue) {
  LogCapture cap;
  // Null yields 1 from these predicates but 0 from the getters and setters, so a true answer does
  // not prove that an address was there.
  EXPECT_EQ(os_ipaddr_is_empty(nullptr), 1);
  EXPECT_EQ(os_ipaddr_ip_is_any(nullptr), 1);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(nullptr), 1);
  EXPECT_EQ(os_ipaddr_family(nullptr), 0);
  EXPECT_EQ(os_ipaddr_port(nullptr), 0);
  EXPECT_EQ(os_ipaddr_set(nullptr, "1.2.3.4", 1, 0), 0);
  EXPECT_EQ(os_ipv4_is_any(nullptr), 1);
  EXPECT_EQ(os_ipv6_is_loopback(nullptr), 1);
  EXPECT_EQ(os_ipv4_cstr_set(nullptr, nullptr), 0);
  EXPECT_TRUE(cap.contains("expr[ipaddr]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[cstr]: chk_assert failed")) << cap.text();
  // Drops the earlier lines, so that the next match can only come from the two-argument check.
  cap.clear();
  os_ipaddr_t a = {};
  EXPECT_EQ(os_ipaddr_is_equal(&a, nullptr), 0);
  EXPECT_TRUE(cap.contains("expr[ipaddr && other]: chk_assert failed")) << cap.text();
}

}  // namespace

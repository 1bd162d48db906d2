/*
 * Checks the conversion between os_ipaddr_t and the system's socket address structures, and the
 * name lookups built on the resolver. os_sockaddr_load fills a sockaddr_storage and returns the
 * length of the structure used, and os_sockaddr_save goes the other way with the same lengths: 16
 * for IPv4, 28 for IPv6 and 110 for Unix addresses. A result of 0 means that nothing usable was
 * converted. Tests build their input from text or fill the system structure by hand, then compare
 * fields or the printed address.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libpal/network/os_ipaddr.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace sockaddr_test {
namespace {

// A text that does not parse is recorded as a failure, but the test goes on with the address as it
// stands. The port is in host byte order.
os_ipaddr_t Addr(const char *text, uint16_t port, int family = 0) {
  os_ipaddr_t a = {};
  EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
  return a;
}

// Falls back to a marker on failure, because building a std::string from a null pointer is
// undefined.
std::string AddrText(const os_ipaddr_t &a) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  return os_ipaddr_cstr(&a, buf, sizeof(buf)) ? buf : "<null>";
}

const struct sockaddr *Sa(const struct sockaddr_storage &ss) { return reinterpret_cast<const struct sockaddr *>(&ss); }

TEST(SockaddrLoad, Ipv4WithoutIpGivesTheAnyAddressAndThePort) {
  os_ipaddr_t a = {};
  a.family = OS_AF_INET;
  a.port = 80;
  a.u.ipv4.u32 = 0x01020304;  // stale bytes of an unset address are not used
  // Left uninitialized, so the fields checked below have to be written by the load.
  struct sockaddr_storage ss;
  ASSERT_EQ(os_sockaddr_load(&ss, &a), 16);
  const auto *in = reinterpret_cast<const struct sockaddr_in *>(&ss);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(in->sin_port), 80);
}

TEST(SockaddrRoundTrip, IpAddressesComeBackEqualWithZonesOnlyWhenLinkLocal) {
  // Link-local unicast (fe80::) and link-local multicast (ff02::) keep their zone, while the
  // global address loses it: "%3" is handed over as scope 0.
  const struct {
    const char *text;
    uint16_t port;
    int len;
    uint32_t scope;  // sin6_scope_id handed to the system
  } cases[] = {
      {"10.0.0.1", 80, 16, 0},
      {"fe80::1%3", 22, 28, 3},
      {"ff02::1%4", 5353, 28, 4},
      {"2001:db8::1%3", 443, 28, 0},
  };
  for (const auto &c : cases) {
    const os_ipaddr_t a = Addr(c.text, c.port);
    struct sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &a), c.len) << c.text;
    if (c.len == 28) {
      EXPECT_EQ(reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_scope_id, c.scope);
    }
    os_ipaddr_t back;
    // Filled with a pattern so that a field the save forgets to write shows up in the comparison
    // instead of passing as zero.
    memset(&back, 0xa5, sizeof(back));
    ASSERT_EQ(os_sockaddr_save(&back, Sa(ss)), c.len) << c.text;
    EXPECT_EQ(os_ipaddr_is_equal(&a, &back), 1) << c.text << " -> " << AddrText(back);
    if (c.len == 28) {
      EXPECT_EQ(back.u.ipv6.scope_id, c.scope) << c.text;
    }
  }
}

TEST(SockaddrSave, GlobalIpv6DropsTheSystemScope) {
  struct sockaddr_storage ss = {};
  auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
  in6->sin6_family = AF_INET6;
  // A scope on a global address has no meaning here and must not survive the save, just as the
  // load does not pass one on.
  in6->sin6_scope_id = 7;
  in6->sin6_port = htons(1);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &in6->sin6_addr), 1);
  os_ipaddr_t a;
  ASSERT_EQ(os_sockaddr_save(&a, Sa(ss)), 28);
  EXPECT_EQ(a.u.ipv6.scope_id, 0u);
  EXPECT_EQ(AddrText(a), "[2001:0db8:0000:0000:0000:0000:0000:0005]:1");
}

TEST(SockaddrSave, UnixPathsAndAbstractNames) {
  struct sockaddr_storage ss = {};
  auto *un = reinterpret_cast<struct sockaddr_un *>(&ss);
  un->sun_family = AF_UNIX;
  strcpy(un->sun_path, "/tmp/s");
  os_ipaddr_t a;
  ASSERT_EQ(os_sockaddr_save(&a, Sa(ss)), 110);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_UNIX);
  EXPECT_EQ(a.u.unixaddr.abstract, 0);
  EXPECT_STREQ(a.u.unixaddr.path, "/tmp/s");
  EXPECT_EQ(a.port, 0);

  // A leading NUL byte marks an abstract name, so the old path is wiped and the name starts at the
  // second byte.
  memset(un->sun_path, 0, sizeof(un->sun_path));
  strcpy(un->sun_path + 1, "name");
  ASSERT_EQ(os_sockaddr_save(&a, Sa(ss)), 110);
  EXPECT_EQ(a.u.unixaddr.abstract, 1);
  EXPECT_STREQ(a.u.unixaddr.path, "name");

  // A full 108-byte path without NUL is cut, never read past.
  memset(un->sun_path, 'x', sizeof(un->sun_path));
  ASSERT_EQ(os_sockaddr_save(&a, Sa(ss)), 110);
  EXPECT_EQ(strlen(a.u.unixaddr.path), 107u);
}

TEST(SockaddrLoad, AbstractNamesGetALeadingNulAnd107CharactersAreRefused) {
  os_ipaddr_t a = {};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, "abs", 1), 1);
  struct sockaddr_storage ss;
  ASSERT_EQ(os_sockaddr_load(&ss, &a), 110);
  const auto *un = reinterpret_cast<const struct sockaddr_un *>(&ss);
  EXPECT_EQ(un->sun_path[0], '\0');
  EXPECT_STREQ(un->sun_path + 1, "abs");

  // The leading NUL, 106 characters and a closing NUL fill the 108 bytes of sun_path. Setting 107
  // characters still succeeds; it is the load that refuses them with 0.
  const std::string longest(106, 'n');
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, longest.c_str(), 1), 1);
  EXPECT_EQ(os_sockaddr_load(&ss, &a), 110);
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, (longest + "n").c_str(), 1), 1);
  LogCapture cap;
  EXPECT_EQ(os_sockaddr_load(&ss, &a), 0);
  EXPECT_TRUE(cap.contains("expr[n < sizeof(addru->sun_path) - 1]: chk_assert failed")) << cap.text();
}

TEST(SockaddrLoad, FamilyZeroIsAHardAssertion) {
  os_ipaddr_t a = {};
  struct sockaddr_storage ss;
  // An address without a family aborts the process, so the call runs in a death-test child. The
  // save is milder and answers an unknown family with 0.
  EXPECT_DEATH(os_sockaddr_load(&ss, &a), "expr\\[0\\]: assert failed");
}

TEST(AddrInfo, NumericAndLocalhostNamesResolveWithThePortKept) {
  // Family 0 leaves the choice to the resolver, which a numeric text settles by itself. The name
  // localhost can stand for both families, so its row asks for IPv4.
  const struct {
    const char *name;
    int family;
    const char *want;
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1:8080"},
      {"localhost", OS_AF_INET, "127.0.0.1:8080"},
      {"::1", 0, "[0000:0000:0000:0000:0000:0000:0000:0001]:8080"},
  };
  for (const auto &c : cases) {
    os_ipaddr_t a = {};
    a.family = (uint8_t)c.family;
    a.port = 8080;
    ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1) << c.name;
    EXPECT_EQ(AddrText(a), c.want) << c.name;
  }
}

TEST(AddrInfo, FailedLookupLeavesTheAddressAlone) {
  // A numeric IPv4 text asked for as IPv6 fails inside the resolver, without DNS.
  os_ipaddr_t a = {};
  // The family is the request and the port belongs to the caller; both must still be there after a
  // failed lookup.
  a.family = OS_AF_INET6;
  a.port = 1;
  EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &a), 0);
  EXPECT_EQ(a.family, OS_AF_INET6);
  EXPECT_EQ(a.port, 1);
  LogCapture cap;
  EXPECT_EQ(os_addrinfo_addr(nullptr, &a), 0);
  EXPECT_TRUE(cap.contains("expr[name && addr]: chk_assert failed")) << cap.text();
}

TEST(AddrInfo, ReverseLookupOfLoopbackNamesLocalhost) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) listed |= line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos;
  if (!listed) GTEST_SKIP() << "/etc/hosts does not name 127.0.0.1 localhost";
  const os_ipaddr_t a = Addr("127.0.0.1", 0);
  char name[256];
  ASSERT_NE(os_addrinfo_name(&a, name, sizeof(name)), nullptr);
  EXPECT_NE(std::string(name).find("localhost"), std::string::npos) << name;
  LogCapture cap;
  EXPECT_EQ(os_addrinfo_name(&a, name, 0), nullptr);
  EXPECT_TRUE(cap.contains("expr[addr && name && maxn]: chk_assert failed")) << cap.text();
}

// What the kernel hands back is input: an unbound datagram peer's
// unspecified family or a packet socket's is a 0 length and an empty
// address, never an abort.
TEST(SockaddrSave, FamiliesFromTheKernelWeDoNotModelGiveZeroAndAnEmptyAddress) {
  for (const sa_family_t family : {(sa_family_t)AF_UNSPEC, (sa_family_t)AF_PACKET, (sa_family_t)AF_NETLINK}) {
    struct sockaddr_storage ss = {};
    ss.ss_family = family;
    // Starts as a complete address, so the emptiness check proves that the save clears its output
    // and does not merely leave it untouched.
    os_ipaddr_t a = Addr("10.0.0.1", 80);
    EXPECT_EQ(os_sockaddr_save(&a, Sa(ss)), 0) << family;
    EXPECT_TRUE(os_ipaddr_is_empty(&a)) << family;
  }
}

}  // namespace
}  // namespace sockaddr_test

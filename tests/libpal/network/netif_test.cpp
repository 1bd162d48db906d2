/*
 * Checks how hardware addresses become 64-bit numbers, how the machine id is picked from them, and
 * which IP address counts as active. The listing tests build an interface directory in a temporary
 * folder and pass it to the _at functions, which gives known results on every machine. The tests
 * on the real system can only check rules that hold for whatever interfaces exist. The one that
 * needs a machine with loopback alone runs in a child process with its own network namespace.
 */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_netif.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

TEST(OsNetif, MacBytesReadBigEndianOnlyForSixToEightBytes) {
  const unsigned char b[9] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // The first byte is the most significant one, so the leading 0x00 vanishes from the number.
  // Other lengths and null give 0, the same value as an all-zero address.
  EXPECT_EQ(os_mac_to_u64(b, 6), 0x1122334455ull);
  EXPECT_EQ(os_mac_to_u64(b, 8), 0x0011223344556677ull);
  EXPECT_EQ(os_mac_to_u64(b, 5), 0u);
  EXPECT_EQ(os_mac_to_u64(b, 9), 0u);
  EXPECT_EQ(os_mac_to_u64(nullptr, 6), 0u);
  // Bytes of 0x80 and above must not be sign-extended while they are shifted together, or the
  // upper 16 bits of the result would fill with ones.
  const unsigned char hi[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(os_mac_to_u64(hi, 6), 0xfffffffffffeull);
}

struct ParseCase {
  const char *text;
  unsigned char want[6];
};

TEST(OsNetif, MacTextParsesSixHexBytesLeavingTheRestZero) {
  const ParseCase cases[] = {
      {"02:00:00:00:00:02\n", {2, 0, 0, 0, 0, 2}},
      {"AA:bb:Cc:dd:EE:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"1:2:3:4:5:6", {1, 2, 3, 4, 5, 6}},
      {"01:02", {1, 2, 0, 0, 0, 0}},
      {"01:zz:03:04:05:06", {1, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0}},
      {"garbage", {0, 0, 0, 0, 0, 0}},
      {"00:11:22:33:44:55:66:77", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
  };
  for (const ParseCase &c : cases) {
    unsigned char out[6];
    // The filler shows that the parser itself writes the zeros: "01:zz:03:04:05:06" must give 1
    // and five zero bytes, as parsing stops at the first bad byte. Text after the sixth byte is
    // ignored.
    memset(out, 0xee, sizeof out);
    os_mac_parse(c.text, out);
    EXPECT_EQ(memcmp(out, c.want, 6), 0) << c.text;
  }
  unsigned char out[6];
  memset(out, 0xee, sizeof out);
  os_mac_parse(nullptr, out);
  EXPECT_EQ(os_mac_to_u64(out, 6), 0u);
}

// A fake /sys/class/net below a TempDir.
class NetRoot {
 public:
  NetRoot() { MakeTree(dir_.path(), {"sys/", "sys/class/", "sys/class/net/"}); }
  // A null address makes the interface directory without its address file, which stands for an
  // entry that cannot be read.
  void Iface(const std::string &name, const char *address) {
    MakeDir(dir_ / ("sys/class/net/" + name));
    if (address) WriteFile(dir_ / ("sys/class/net/" + name + "/address"), address);
  }
  const char *path() const { return dir_.path().c_str(); }

 private:
  TempDir dir_;
};

// Takes over the list and frees it, so the caller must not touch the pointer afterwards. A null
// list gives an empty vector.
std::vector<uint64_t> Values(pl_array_u64_t *list) {
  std::vector<uint64_t> v;
  if (list == nullptr) return v;
  v.assign(list->data, list->data + list->count);
  pl_array_u64_free(list);
  return v;
}

TEST(OsNetif, MacListSkipsZeroPrefixesUnreadableAndMalformedEntries) {
  NetRoot root;
  root.Iface("eth0", "02:00:00:00:00:02\n");
  root.Iface("eth1", "01:00:00:00:00:01\n");
  root.Iface("lo", "00:00:00:00:00:00\n");
  root.Iface("dummy", "00:00:00:12:34:56\n");
  root.Iface("edge", "00:00:01:00:00:00\n");  // 0x1000000, the least listed value
  root.Iface("noaddr", nullptr);
  root.Iface("bad", "not a mac\n");
  // Parsed as 0a, 0b and four zero bytes, which is above the floor and so is listed. "dummy" gives
  // 0x123456, below 0x1000000, and "bad" gives 0; both are left out.
  root.Iface("short", "0a:0b");
  std::vector<uint64_t> v = Values(os_mac_get_all_at(root.path()));
  // Directory entries come in no fixed order, so the values are sorted before comparing.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<uint64_t>{0x1000000ull, 0x010000000001ull, 0x020000000002ull, 0x0a0b00000000ull}));

  // 1 selects the smallest value and 2 the largest. 0 gives the first in listing order, and so
  // does the unknown 7.
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 1), 0x1000000ull);
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 2), 0x0a0b00000000ull);
  pl_array_u64_t *list = os_mac_get_all_at(root.path());
  ASSERT_NE(list, nullptr);
  const uint64_t first = list->data[0];
  pl_array_u64_free(list);
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 0), first);
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 7), first);
}

TEST(OsNetif, MinAndMaxOfTwoInterfaces) {
  NetRoot root;
  root.Iface("a", "02:00:00:00:00:02\n");
  root.Iface("b", "01:00:00:00:00:01\n");
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 1), 0x010000000001ull);
  EXPECT_EQ(os_get_mac_u64_at(root.path(), 2), 0x020000000002ull);
}

TEST(OsNetif, MissingOrEmptyDirectoryGivesNoMachineId) {
  TempDir dir;
  // A missing directory gives null, while an empty one gives a list with no entries that still has
  // to be freed. The machine id is 0 in both cases.
  EXPECT_EQ(os_mac_get_all_at(dir.path().c_str()), nullptr);
  EXPECT_EQ(os_get_mac_u64_at(dir.path().c_str(), 0), 0u);
  NetRoot empty;
  pl_array_u64_t *list = os_mac_get_all_at(empty.path());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  pl_array_u64_free(list);
  EXPECT_EQ(os_get_mac_u64_at(empty.path(), 1), 0u);
}

TEST(OsNetif, RealMachineIdIsTheFirstListedAddress) {
  std::vector<uint64_t> all = Values(os_mac_get_all());
  for (uint64_t m : all) EXPECT_GE(m, OS_MAC_MIN_VALID);
  const uint64_t id = os_get_machine_id();
  EXPECT_EQ(id, all.empty() ? 0u : all[0]);
  char want[32];
  snprintf(want, sizeof want, "%llx", (unsigned long long)id);
  EXPECT_STREQ(os_get_machine_id_str(), want);
  // With no listed address min_element would return the end iterator, which must not be
  // dereferenced.
  if (!all.empty()) {
    EXPECT_EQ(os_get_mac_min(), *std::min_element(all.begin(), all.end()));
    EXPECT_EQ(os_get_mac_max(), *std::max_element(all.begin(), all.end()));
  }
  EXPECT_EQ(os_get_mac_first(), id);

  // The ioctl listing sees only interfaces that are up; its values obey the
  // same floor.
  LogCapture cap;
  std::vector<uint64_t> up = Values(os_mac_get_all2());
  for (uint64_t m : up) EXPECT_GE(m, OS_MAC_MIN_VALID);
  EXPECT_TRUE(cap.contains("interface num is intrface=")) << cap.text();
}

TEST(OsNetif, ActiveIpIsAnIpv4AddressOtherThanLoopback) {
  char ip[64];
  // Filled with junk so that the empty string expected on failure must have been written by the
  // call.
  memset(ip, 'x', sizeof ip);
  const int r = os_adapter_get_active_ip(ip, sizeof ip);
  if (r == 0) {
    EXPECT_TRUE(os_ipaddr_is_ipv4_cstr(ip)) << ip;
    EXPECT_STRNE(ip, "127.0.0.1");
    // Four bytes cannot hold even the shortest IPv4 text. This is tried only when an address
    // exists, because otherwise -1 would prove nothing about the size.
    char tiny[4];
    EXPECT_EQ(os_get_active_ip(tiny, sizeof tiny), -1);  // no room is no answer
  } else {
    EXPECT_STREQ(ip, "");
  }
}

TEST(OsNetif, OnlyLoopbackGivesNoActiveIp) {
  // unshare changes the calling process, so it is done in a child to keep the other tests'
  // network. The exit code names the outcome: 77 for no permission, 2 for another failure of
  // unshare, 3 for an address found, 4 for a buffer not emptied.
  const ChildEnd end = RunInChild([] {
    // A fresh network namespace holds nothing but the loopback interface.
    if (unshare(CLONE_NEWNET) != 0) return errno == EPERM ? 77 : 2;
    char ip[64] = "x";
    if (os_adapter_get_active_ip(ip, sizeof ip) != -1) return 3;
    return ip[0] == '\0' ? 0 : 4;
  });
  if (end == ChildEnd::Exited(77)) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsNetif, ShowPrintsEveryAddressWithItsFamily) {
  // The listing goes to standard output, so it is captured and searched for the loopback entry,
  // the one address that can be expected on any test machine.
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_adapter_show(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Loopback is up in every namespace the tests run in.
  EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos) << out;
}

}  // namespace

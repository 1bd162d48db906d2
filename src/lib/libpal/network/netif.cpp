/*
 * Finds the machine's IP addresses through getifaddrs, and its hardware addresses either from the
 * address files under /sys/class/net or through interface ioctls. Both hardware paths turn six
 * bytes into one big-endian number and pass it through the same minimum-value filter into a list
 * the caller frees. The first, minimum and maximum getters and the machine id use the file path:
 * build the list, sort it if asked, take entry 0, free the list. Nothing is cached, so each call
 * reads the system again; the one piece of lasting state is the static text of the id string.
 */
#include "libpal/network/os_netif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

void push_valid(pl_array_u64_t *list, uint64_t v) {
  // Bytes 00 00 00 12 34 56 give 0x123456 and are dropped; 00 00 01 00 00 00 give exactly the
  // minimum and are kept.
  if (v >= OS_MAC_MIN_VALID) pl_array_u64_push(list, v);
}

const char *family_word(int family) {
  switch (family) {
    case AF_PACKET:
      return "AF_PACKET";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return "???";
  }
}

// Callers must have narrowed the family to AF_INET or AF_INET6, since anything else is measured as
// an IPv6 structure.
socklen_t addr_len(int family) {
  return family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in) : (socklen_t)sizeof(struct sockaddr_in6);
}

}  // namespace

int os_adapter_get_active_ip(char *out, int size) {
  // Emptied before anything can fail, so the early return leaves no stale text behind.
  if (out != nullptr && size > 0) out[0] = '\0';
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getifaddrs error: ");
    return -1;
  }
  int r = -1;
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, so this must come
    // before sa_family is read.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[255];
    const int g = getnameinfo(i->ifa_addr, addr_len(family), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (g != 0) {
      PAL_LOG(LOG2_ERR, "getnameinfo() failed: %s\n", gai_strerror(g));
      continue;
    }
    // IPv6 entries pass the family test above and are dropped here, because their text is not
    // IPv4.
    if (strcmp(host, "127.0.0.1") == 0 || !os_ipaddr_is_ipv4_cstr(host)) continue;
    // An address that does not fit out is a failure, not a success with a cut text.
    r = out != nullptr && size > 0 && str_safecopy(out, (unsigned)size, host) == 0 ? 0 : -1;
    // The first candidate decides the result; when it does not fit, no later and shorter address
    // is tried.
    break;
  }
  freeifaddrs(list);
  return r;
}

int os_get_active_ip(char *out, int size) { return os_adapter_get_active_ip(out, size); }

int os_adapter_show(void) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getifaddrs error: ");
    return -1;
  }
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    printf("%-8s %s (%d)\n", i->ifa_name, family_word(family), family);
    // Other families, such as AF_PACKET, get their name line but no address line.
    if (family != AF_INET && family != AF_INET6) continue;
    char host[255];
    const int g = getnameinfo(i->ifa_addr, addr_len(family), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (g != 0)
      PAL_LOG(LOG2_ERR, "getnameinfo() failed: %s\n", gai_strerror(g));
    else
      printf("\t\taddress: <%s>\n", host);
  }
  fflush(stdout);
  freeifaddrs(list);
  return 0;
}

uint64_t os_mac_to_u64(const unsigned char *bytes, unsigned len) {
  // Eight bytes fill the result exactly; a ninth would shift the first one out.
  if (bytes == nullptr || len < 6 || len > 8) return 0;
  uint64_t v = 0;
  for (unsigned i = 0; i < len; i++) v = v << 8 | bytes[i];
  return v;
}

void os_mac_parse(const char *text, unsigned char out[6]) {
  if (out == nullptr) return;
  unsigned b[6] = {0, 0, 0, 0, 0, 0};
  // %x stores a whole unsigned int, hence the wide array that is narrowed afterwards. Scanning
  // stops at the first mismatch: "02:42:zz" gives 02 42 and four zero bytes.
  if (text != nullptr) sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  for (int i = 0; i < 6; i++) out[i] = (unsigned char)b[i];
}

pl_array_u64_t *os_mac_get_all_at(const char *root) {
  const std::string base = std::string(root != nullptr ? root : "") + "/sys/class/net";
  os_dir_t *d = os_opendir(base.c_str());
  if (d == nullptr) return nullptr;
  pl_array_u64_t *list = pl_array_u64_new(8);
  if (list == nullptr) {
    os_closedir(d);
    return nullptr;
  }
  while (os_dirent_t *e = os_readdir(d)) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    char *text = os_cat((base + "/" + e->name + "/address").c_str());
    // An entry whose address file yields no text is skipped and does not end the listing.
    if (text == nullptr) continue;
    unsigned char mac[6];
    os_mac_parse(text, mac);
    // os_mac_parse has copied the bytes into mac, so the text can go before they are used.
    os_free(text);
    push_valid(list, os_mac_to_u64(mac, 6));
  }
  os_closedir(d);
  return list;
}

pl_array_u64_t *os_mac_get_all(void) { return os_mac_get_all_at(nullptr); }

pl_array_u64_t *os_mac_get_all2(void) {
  // The socket only serves as a handle for the interface ioctls; no data is sent on it.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "socket error: ");
    return nullptr;
  }
  struct ifreq reqs[16];
  memset(reqs, 0, sizeof(reqs));
  struct ifconf conf;
  memset(&conf, 0, sizeof(conf));
  conf.ifc_len = (int)sizeof(reqs);
  conf.ifc_req = reqs;
  if (ioctl(s, SIOCGIFCONF, &conf) != 0) {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "ioctl: SIOCGIFCONF error: ");
    close(s);
    return nullptr;
  }
  if (conf.ifc_len < (int)sizeof(struct ifreq)) {
    close(s);
    return nullptr;
  }
  // The kernel replaces ifc_len with the bytes it filled in, so the division gives the number of
  // entries.
  int n = conf.ifc_len / (int)sizeof(struct ifreq);
  if (n > 16) n = 16;
  PAL_LOG(LOG2_VERB, "interface num is intrface=%d\n", n);
  pl_array_u64_t *list = pl_array_u64_new(8);
  if (list == nullptr) {
    close(s);
    return nullptr;
  }
  while (n-- > 0) {
    struct ifreq *r = &reqs[n];
    r->ifr_name[IFNAMSIZ - 1] = '\0';
    PAL_LOG(LOG2_VERB, "net device %s\n", r->ifr_name);
    // The flags, the IP address and the hardware address share one union in ifreq, so each ioctl
    // overwrites the previous answer. Every result must be used before the next call; the name
    // lies outside the union and keeps selecting the interface.
    if (ioctl(s, SIOCGIFFLAGS, r) != 0) {
      PAL_LOG(LOG2_VERB | LOG2_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", r->ifr_name);
      continue;
    }
    if (!(r->ifr_flags & IFF_UP)) {
      PAL_LOG(LOG2_VERB, "interface status is DOWN\n");
      continue;
    }
    PAL_LOG(LOG2_VERB, "interface status is UP\n");
    // An interface that is up but has no IPv4 address fails here and is left out, although it may
    // have a hardware address.
    if (ioctl(s, SIOCGIFADDR, r) != 0) {
      PAL_LOG(LOG2_VERB | LOG2_ERRNO, "ioctl %s SIOCGIFADDR error: ", r->ifr_name);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&r->ifr_addr)->sin_addr, ip, sizeof(ip));
    PAL_LOG(LOG2_VERB, "ip=%s\n", ip);
    if (ioctl(s, SIOCGIFHWADDR, r) != 0) {
      PAL_LOG(LOG2_VERB | LOG2_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", r->ifr_name);
      continue;
    }
    const unsigned char *m = reinterpret_cast<const unsigned char *>(r->ifr_hwaddr.sa_data);
    PAL_LOG(LOG2_VERB, "%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    push_valid(list, os_mac_to_u64(m, 6));
  }
  close(s);
  return list;
}

uint64_t os_get_mac_u64_at(const char *root, int order) {
  pl_array_u64_t *list = os_mac_get_all_at(root);
  if (list == nullptr) return 0;
  // The last argument is true for order 2, the descending case, so entry 0 is the smallest value
  // for 1 and the largest for 2.
  if (order == 1 || order == 2) pl_array_u64_sort(list, order == 2);
  uint64_t v = 0;
  pl_array_u64_get(list, 0, &v);
  // The value was copied into v, so the list can be freed before returning.
  pl_array_u64_free(list);
  return v;
}

uint64_t os_get_mac_u64(int order) { return os_get_mac_u64_at(nullptr, order); }
uint64_t os_get_mac_first(void) { return os_get_mac_u64(0); }
uint64_t os_get_mac_min(void) { return os_get_mac_u64(1); }
uint64_t os_get_mac_max(void) { return os_get_mac_u64(2); }
// Follows directory order, not the smallest or largest address, so the id depends on which entry
// is listed first.
uint64_t os_get_machine_id(void) { return os_get_mac_first(); }

const char *os_get_machine_id_str(void) {
  // Every caller shares this buffer, so a text to be kept must be copied before the next call.
  // Leading zeros are not printed: bytes 02 42 ac 11 00 02 give "242ac110002", and no address
  // gives "0".
  static char text[256];
  str_sprintf_s2(text, sizeof(text), "%llx", (unsigned long long)os_get_mac_first());
  return text;
}

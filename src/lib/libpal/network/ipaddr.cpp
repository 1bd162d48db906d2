// The platform address value: family, set bit, port and one of the three
// address kinds.
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// The family byte carries the family and the set bit together, so an address can have a family
// while holding no IP yet.
int family_of(const os_ipaddr_t *a) { return (int)(a->family & OS_IPADDR_F_FAMILY); }
bool is_set(const os_ipaddr_t *a) { return (a->family & OS_IPADDR_F_SET) != 0; }
// Rewrites the whole byte, so the set bit must be passed in again each time or it is lost.
void set_family(os_ipaddr_t *a, int family, bool set) {
  a->family = (uint8_t)(((unsigned)family & OS_IPADDR_F_FAMILY) | (set ? OS_IPADDR_F_SET : 0u));
}

// Matches ::ffff:a.b.c.d, that is ten zero bytes and two 0xff bytes before the IPv4 part. The
// scope is not looked at.
bool is_v4_mapped(const os_ipv6_t *v) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(v->addr, prefix, 12) == 0;
}

void map_v4(os_ipv6_t *out, const os_ipv4_t &v4) {
  out->scope_id = 0;
  memset(out->addr, 0, 10);
  out->addr[10] = 0xff;
  out->addr[11] = 0xff;
  memcpy(out->addr + 12, v4.b, 4);
}

bool mapped_equals(const os_ipv6_t *v6, const os_ipv4_t *v4) {
  return is_v4_mapped(v6) && memcmp(v6->addr + 12, v4->b, 4) == 0;
}

}  // namespace

// A zero family byte drops the set bit too; the address bytes are left as they were.
void os_ipaddr_clear(os_ipaddr_t *a) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  a->family = 0;
  a->port = 0;
}

// Keeps the family and port, unlike os_ipaddr_clear.
void os_ipaddr_ip_clear(os_ipaddr_t *a) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  a->family = (uint8_t)(a->family & ~OS_IPADDR_F_SET);
}

// The port plays no part: an address with port 80 but no IP is still empty.
int os_ipaddr_is_empty(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 1);
  return !is_set(a);
}

int os_ipaddr_ip_is_empty(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 1);
  return !is_set(a);
}

int os_ipaddr_ip_is_any(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 1);
  // An address without an IP counts as the wildcard, whatever its family.
  if (!is_set(a)) return 1;
  switch (family_of(a)) {
    case OS_AF_INET: return os_ipv4_is_any(&a->u.ipv4);
    case OS_AF_INET6: return os_ipv6_is_any(&a->u.ipv6);
    default: return 0;
  }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 1);
  switch (family_of(a)) {
    case OS_AF_INET: return os_ipv4_is_loopback(&a->u.ipv4);
    case OS_AF_INET6: return os_ipv6_is_loopback(&a->u.ipv6);
    default: return 0;
  }
}

int os_ipaddr_ip_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b) {
  PL_CHK_ASSERT_TXT(a && b, "ipaddr && other", 0);
  // Two unset addresses are equal even if their families differ; a set one never equals an unset
  // one.
  if (!is_set(a) || !is_set(b)) return !is_set(a) && !is_set(b);
  const int fa = family_of(a), fb = family_of(b);
  if (fa == fb) {
    switch (fa) {
      case OS_AF_INET: return os_ipv4_is_equal(&a->u.ipv4, &b->u.ipv4);
      case OS_AF_INET6: return os_ipv6_is_equal(&a->u.ipv6, &b->u.ipv6);
      case OS_AF_UNIX: return os_unixaddr_is_equal(&a->u.unixaddr, &b->u.unixaddr);
      default: return 0;  // an unknown family equals nothing
    }
  }
  if (fa == OS_AF_UNIX || fb == OS_AF_UNIX) return 0;
  if (fa == OS_AF_INET6 && fb == OS_AF_INET) return mapped_equals(&a->u.ipv6, &b->u.ipv4);
  if (fa == OS_AF_INET && fb == OS_AF_INET6) return mapped_equals(&b->u.ipv6, &a->u.ipv4);
  return 0;
}

int os_ipaddr_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b) {
  PL_CHK_ASSERT_TXT(a && b, "ipaddr && other", 0);
  // Ports are compared even when neither side has an IP, so two empty addresses with different
  // ports are unequal.
  if (a->port != b->port) return 0;
  return os_ipaddr_ip_is_equal(a, b);
}

void os_ipaddr_copy(os_ipaddr_t *a, const os_ipaddr_t *src) {
  PL_CHK_ASSERT_VOID_TXT(a && src, "ipaddr && copied");
  if (a == src) return;
  if (!is_set(src)) {
    // The copy is as empty as its source: a destination left marked as set
    // would claim an address of whatever family src had, even none.
    set_family(a, family_of(src), false);
    a->port = src->port;
    return;
  }
  // Copies just the IPv4 member rather than the whole structure; the remaining bytes of the
  // destination's u are not brought over.
  if (family_of(src) == OS_AF_INET) {
    a->family = src->family;
    a->port = src->port;
    a->u.ipv4 = src->u.ipv4;
    return;
  }
  *a = *src;
}

int os_ipaddr_family(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 0);
  return family_of(a);
}

// Changes the family while keeping the set bit, except that family 0 also unsets the address. The
// port is not touched.
void os_ipaddr_family_set(os_ipaddr_t *a, int family) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  const int old = family_of(a);
  if (family == 0) {
    a->family = 0;
    return;
  }
  // A unix path and an IP have no conversion between them, so crossing that line trips the
  // assertion.
  if (old != 0 && (old == OS_AF_UNIX) != (family == OS_AF_UNIX)) PL_ASSERT_TXT(0, "0");
  // Relabelling alone would leave IPv4 bytes to be read as IPv6, so they are rewritten in mapped
  // form first.
  if (old == OS_AF_INET && family == OS_AF_INET6) {
    const os_ipv4_t v4 = a->u.ipv4;
    map_v4(&a->u.ipv6, v4);
  }
  set_family(a, family, is_set(a));
}

uint16_t os_ipaddr_port(const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 0);
  return a->port;
}

void os_ipaddr_port_set(os_ipaddr_t *a, uint16_t port) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  a->port = port;
}

os_ipv4_t *os_ipaddr_ipv4(os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", NULL);
  if (!is_set(a)) return NULL;
  switch (family_of(a)) {
    case OS_AF_INET: return &a->u.ipv4;
    case OS_AF_INET6: {
      if (!is_v4_mapped(&a->u.ipv6)) return NULL;
      os_ipv4_t v4;
      // The four bytes go through a local because writing u.ipv4 may overlap the IPv6 bytes they
      // come from.
      memcpy(v4.b, a->u.ipv6.addr + 12, 4);
      a->u.ipv4 = v4;
      set_family(a, OS_AF_INET, true);
      return &a->u.ipv4;
    }
    case OS_AF_UNIX: return NULL;
    default: return NULL;  // no known family: no IP to give
  }
}

// The reverse of os_ipaddr_ipv4, also converting in place. Any set IPv4 address has a mapped form,
// so this direction does not fail for one.
os_ipv6_t *os_ipaddr_ipv6(os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", NULL);
  if (!is_set(a)) return NULL;
  switch (family_of(a)) {
    case OS_AF_INET6: return &a->u.ipv6;
    case OS_AF_INET: {
      const os_ipv4_t v4 = a->u.ipv4;
      map_v4(&a->u.ipv6, v4);
      set_family(a, OS_AF_INET6, true);
      return &a->u.ipv6;
    }
    case OS_AF_UNIX: return NULL;
    default: return NULL;  // no known family: no IP to give
  }
}

os_unixaddr_t *os_ipaddr_unix(os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", NULL);
  return is_set(a) && family_of(a) == OS_AF_UNIX ? &a->u.unixaddr : NULL;
}

void os_ipaddr_ipv4_set(os_ipaddr_t *a, const os_ipv4_t *ipv4) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  // NULL means no IP: only the set bit goes, and the family and port remain.
  if (ipv4 == NULL) {
    os_ipaddr_ip_clear(a);
    return;
  }
  // Copied before a is changed, because the argument may point into a itself. The IPv6 and unix
  // setters do the same.
  const os_ipv4_t v4 = *ipv4;
  set_family(a, OS_AF_INET, true);
  a->u.ipv4 = v4;
}

void os_ipaddr_ipv6_set(os_ipaddr_t *a, const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT_VOID_TXT(a && ipv6, "ipaddr && ipv6");
  const os_ipv6_t v6 = *ipv6;
  set_family(a, OS_AF_INET6, true);
  a->u.ipv6 = v6;
}

void os_ipaddr_unix_set(os_ipaddr_t *a, const os_unixaddr_t *u) {
  PL_CHK_ASSERT_VOID_TXT(a && u, "ipaddr && unixaddr");
  const os_unixaddr_t copy = *u;
  set_family(a, OS_AF_UNIX, true);
  a->u.unixaddr = copy;
}

// Replaces the address part only; the port of a stays as it was.
void os_ipaddr_ip_set(os_ipaddr_t *a, const os_ipaddr_t *src) {
  PL_CHK_ASSERT_VOID_TXT(a, "ipaddr");
  if (src == NULL) {
    os_ipaddr_ip_clear(a);
    return;
  }
  switch (family_of(src)) {
    case OS_AF_INET: os_ipaddr_ipv4_set(a, &src->u.ipv4); break;
    case OS_AF_INET6: os_ipaddr_ipv6_set(a, &src->u.ipv6); break;
    case OS_AF_UNIX: os_ipaddr_unix_set(a, &src->u.unixaddr); break;
    default:
      PAL_LOG(LOG2_ERR, "family=%d error: unknown address family", family_of(src));
      os_ipaddr_ip_clear(a);
      break;
  }
}

// With a text, a may be NULL, which turns the IP cases into a pure syntax check. A NULL text
// instead records the family, leaves the address unset and returns 1, and there a is required.
int os_ipaddr_ip_cstr_set(os_ipaddr_t *a, const char *text, int family) {
  if (text == NULL) {
    PL_ASSERT_TXT(a, "ipaddr");
    set_family(a, family, false);
    return 1;
  }
  os_ipv4_t v4;
  os_ipv6_t v6 = {};
  switch (family) {
    case OS_AF_INET:
      if (!os_ipv4_cstr_set(&v4, text)) return 0;
      if (a != NULL) os_ipaddr_ipv4_set(a, &v4);
      return 1;
    case OS_AF_INET6:
      if (!os_ipv6_cstr_set(&v6, text)) return 0;
      if (a != NULL) os_ipaddr_ipv6_set(a, &v6);
      return 1;
    case OS_AF_UNIX:
      if (a != NULL) os_ipaddr_unix_set_cstr(a, text, 0);
      return 1;
    default:
      // With no definite family IPv4 is tried first, then IPv6; a text that is neither leaves a
      // unchanged.
      if (os_ipv4_cstr_set(&v4, text)) {
        if (a != NULL) os_ipaddr_ipv4_set(a, &v4);
        return 1;
      }
      if (os_ipv6_cstr_set(&v6, text)) {
        if (a != NULL) os_ipaddr_ipv6_set(a, &v6);
        return 1;
      }
      return 0;
  }
}

int os_ipaddr_set(os_ipaddr_t *a, const char *text, uint16_t port, int family) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 0);
  // Unix addresses carry no port, so the argument is ignored for them. The port is stored before
  // the text is parsed and remains even if the text is refused.
  a->port = family == OS_AF_UNIX ? 0 : port;
  return os_ipaddr_ip_cstr_set(a, text, family);
}

int os_ipaddr_unix_set_cstr(os_ipaddr_t *a, const char *path, int abstract) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 0);
  os_unixaddr_t u = {};
  // Parsing into a local keeps a unchanged when the path is refused.
  if (!os_unixaddr_cstr_set(&u, path, abstract)) return 0;
  os_ipaddr_unix_set(a, &u);
  return 1;
}

// The length must match the family exactly: 4 bytes for IPv4, 16 for IPv6, and other pairs return
// 0. Bytes are copied in the order given. As with text, a NULL a only checks the input.
int os_ipaddr_ip_bin_set(os_ipaddr_t *a, const void *data, int len, int family) {
  if (data == NULL) {
    PL_ASSERT_TXT(a, "ipaddr");
    set_family(a, family, false);
    return 1;
  }
  if (family == OS_AF_INET && len == 4) {
    if (a != NULL) {
      set_family(a, OS_AF_INET, true);
      memcpy(a->u.ipv4.b, data, 4);
    }
    return 1;
  }
  if (family == OS_AF_INET6 && len == 16) {
    if (a != NULL) {
      set_family(a, OS_AF_INET6, true);
      // Raw bytes carry no scope, so one left from an earlier address has to be cleared.
      a->u.ipv6.scope_id = 0;
      memcpy(a->u.ipv6.addr, data, 16);
    }
    return 1;
  }
  return 0;
}

int os_ipaddr_bin_set(os_ipaddr_t *a, const void *data, int len, int family) {
  PL_CHK_ASSERT_TXT(a, "ipaddr", 0);
  return os_ipaddr_ip_bin_set(a, data, len, family);
}

int os_ipaddr_is_ipv4_cstr(const char *text) {
  os_ipaddr_t scratch = {};
  return os_ipaddr_ip_cstr_set(&scratch, text, OS_AF_INET);
}

int os_ipaddr_is_ipv6_cstr(const char *text) {
  os_ipaddr_t scratch = {};
  return os_ipaddr_ip_cstr_set(&scratch, text, OS_AF_INET6);
}

char *os_ipaddr_ip_cstr(const os_ipaddr_t *a, char *data, int maxn) {
  PL_CHK_ASSERT_TXT(a && data && maxn, "ipaddr && data && maxn", NULL);
  const bool set = is_set(a);
  switch (family_of(a)) {
    case OS_AF_INET:
      if (set) return os_ipv4_cstr(&a->u.ipv4, data, maxn);
      PL_ASSERT(maxn >= OS_IPV4_CSTR_MAXN);
      str_safecopy2_len(data, "0.0.0.0", (unsigned)maxn);
      return data;
    case OS_AF_INET6:
      if (set) return os_ipv6_cstr(&a->u.ipv6, data, maxn);
      PL_ASSERT(maxn >= OS_IPV6_CSTR_MAXN);
      str_safecopy2_len(data, "::", (unsigned)maxn);
      return data;
    case OS_AF_UNIX:
      if (set) return os_unixaddr_cstr(&a->u.unixaddr, data, maxn);
      PL_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN);
      data[0] = '\0';
      return data;
    default:
      data[0] = '\0';
      if (!set) return data;  // a cleared address claims nothing
      // A record of no known family is bad input, not a reason to stop.
      PAL_LOG(LOG2_ERR, "family=%d error: unknown address family", family_of(a));
      return NULL;
  }
}

char *os_ipaddr_cstr(const os_ipaddr_t *a, char *data, int maxn) {
  PL_CHK_ASSERT_TXT(a && data && maxn >= OS_IPADDR_CSTR_MAXN, "ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN", NULL);
  // An unset address prints this fixed text even if it has a port or an IPv6 family.
  if (!is_set(a)) {
    str_safecopy2_len(data, "0.0.0.0:0", (unsigned)maxn);
    return data;
  }
  if (family_of(a) == OS_AF_UNIX) {
    PL_CHK_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN, NULL);
    return os_unixaddr_cstr(&a->u.unixaddr, data, maxn);
  }
  char ip[OS_IPADDR_CSTR_MAXN];
  if (os_ipaddr_ip_cstr(a, ip, sizeof(ip)) == NULL) {
    // Empties the output so that a caller ignoring the NULL does not print old contents.
    data[0] = '\0';
    return NULL;
  }
  const bool v6 = family_of(a) == OS_AF_INET6;
  str_sprintf_s(data, (unsigned)maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", (unsigned)a->port);
  return data;
}

char *os_ipaddr_host_cstr(const os_ipaddr_t *a, char *data, int maxn) {
  if (os_ipaddr_cstr(a, data, maxn) == NULL) return NULL;
  // A unix path has no port to cut, and may itself hold a colon.
  if (is_set(a) && family_of(a) == OS_AF_UNIX) return data;
  // The last colon is the one before the port, so "[::1]:80" becomes "[::1]", with its brackets
  // kept.
  char *colon = strrchr(data, ':');
  if (colon != NULL) *colon = '\0';
  return data;
}

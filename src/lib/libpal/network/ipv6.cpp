// IPv6 values: predicates, the full eight-group text and its parser.
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"

namespace {

// The terminating NUL and the separators give -1 as well, which is how parse_groups tells a digit
// from the end of a group.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The zone travels with link-local and link-local multicast addresses only.
bool has_zone(const os_ipv6_t *v) { return os_ipv6_is_linklocal(v) || os_ipv6_is_mc_linklocal(v); }

// "::ffff:a.b.c.d" (mapped) and "::a.b.c.d" (compatible); the zone is kept.
bool parse_embedded_ipv4(os_ipv6_t *ipv6, const char *text) {
  // "::1" gets as far as the IPv4 parser as "1", fails there for want of four numbers, and is left
  // to parse_groups.
  if (strncmp(text, "::", 2) != 0) return false;
  const bool mapped = strncmp(text, "::ffff:", 7) == 0;
  os_ipv4_t v4;
  if (mapped && os_ipv4_cstr_set(&v4, text + 7)) {
    if (ipv6 != NULL) {
      memset(ipv6->addr, 0, 10);
      ipv6->addr[10] = 0xff;
      ipv6->addr[11] = 0xff;
      memcpy(ipv6->addr + 12, v4.b, 4);
    }
    return true;
  }
  if (os_ipv4_cstr_set(&v4, text + 2)) {
    if (ipv6 != NULL) {
      memset(ipv6->addr, 0, 12);
      memcpy(ipv6->addr + 12, v4.b, 4);
    }
    return true;
  }
  return false;
}

// Groups of one to four hex digits; one "::" stands for the zero groups that
// the colons after it leave room for; "%zone" may follow the eighth group.
bool parse_groups(os_ipv6_t *out, const char *text) {
  uint16_t groups[8] = {};
  unsigned n = 0;       // groups stored
  unsigned cur = 0;     // group being read
  unsigned digits = 0;  // digits of the group being read
  bool double_colon = false;
  const char *p = text;
  if (p[0] == ':' && p[1] != ':') return false;
  for (;; ++p) {
    const char c = *p;
    const int h = hex_value(c);
    if (h >= 0) {
      // Four digits at most keep cur within 0xffff, so the casts to uint16_t lose nothing.
      if (digits == 4) return false;
      cur = cur * 16 + (unsigned)h;
      ++digits;
      continue;
    }
    if (c == ':' && p[1] == ':') {
      if (double_colon || p[2] == ':' || n >= 8) return false;
      double_colon = true;
      // The group before "::" is stored even when it is empty; in "::1" this is the first of the
      // seven zero groups.
      groups[n++] = (uint16_t)cur;
      unsigned colons = 0;
      for (const char *q = p + 1; *q != '\0'; ++q) colons += *q == ':';
      // Each colon from the second one on stands before one group still to come. For "fe80::1:2",
      // n is 1 and colons is 2, so zeros is 5; n moves to 6 and the last two groups land in slots
      // 6 and 7.
      const int zeros = 8 - (int)n - (int)colons;
      if (colons > 6 || zeros <= 0) return false;
      n += (unsigned)zeros;  // already 0
      cur = 0;
      digits = 0;
      ++p;  // onto the second colon
      continue;
    }
    if (c == ':') {
      // A single colon must close a group that has digits; empty groups are accepted only around
      // "::" and at the end of the text.
      if (digits == 0 || n >= 8) return false;
      groups[n++] = (uint16_t)cur;
      cur = 0;
      digits = 0;
      continue;
    }
    if (c != '\0' && c != '%') return false;
    // The last group may be empty: "1:2:3:4:5:6:7:" ends with a 0 group.
    if (n >= 8) return false;
    groups[n++] = (uint16_t)cur;
    break;
  }
  if (n != 8) return false;
  uint32_t zone = 0;
  if (*p == '%') {
    if (p[1] == '\0') return false;
    // Only a numeric zone is converted; one that starts with anything else is accepted and stored
    // as 0.
    if (p[1] >= '0' && p[1] <= '9') zone = (uint32_t)str_atoi(p + 1);
  }
  // out is first touched here, after the last check, and must not be NULL. Unlike the embedded
  // IPv4 form, this one replaces the zone, with 0 when the text has none.
  out->scope_id = zone;
  for (unsigned i = 0; i < 8; ++i) {
    // The high byte goes first, which gives network order whatever the host's byte order.
    out->addr[2 * i] = (uint8_t)(groups[i] >> 8);
    out->addr[2 * i + 1] = (uint8_t)groups[i];
  }
  return true;
}

}  // namespace

void os_ipv6_clear(os_ipv6_t *ipv6) {
  PL_CHK_ASSERT_VOID(ipv6);
  memset(ipv6, 0, sizeof(*ipv6));
}

int os_ipv6_is_any(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  static const uint8_t zero[16] = {};
  return memcmp(ipv6->addr, zero, 16) == 0;
}

int os_ipv6_is_loopback(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(ipv6->addr, one, 16) == 0;
}

int os_ipv6_is_linklocal(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  // The mask keeps the top two bits of the second byte, because the prefix is 10 bits long: 0x80
  // to 0xbf match, 0xc0 does not.
  return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

int os_ipv6_is_sitelocal(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0;
}

int os_ipv6_is_multicast(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  return ipv6->addr[0] == 0xff;
}

int os_ipv6_is_mc_linklocal(const os_ipv6_t *ipv6) {
  PL_CHK_ASSERT(ipv6, 1);
  // The low four bits hold the scope and the high four are flags, so both ff02 and ff12 match.
  return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 2;
}

int os_ipv6_is_equal(const os_ipv6_t *ipv6, const os_ipv6_t *other) {
  PL_CHK_ASSERT(ipv6 && other, 0);
  if (memcmp(ipv6->addr, other->addr, 16) != 0) return 0;
  // Testing one side is enough: the bytes are equal by now, so has_zone gives the same answer for
  // both. For other addresses a differing scope_id is ignored.
  return !has_zone(ipv6) || ipv6->scope_id == other->scope_id;
}

char *os_ipv6_cstr(const os_ipv6_t *ipv6, char *data, int maxn) {
  PL_CHK_ASSERT(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, NULL);
  // The longest zone, "%4294967295", needs 12 bytes with its NUL.
  char zone[16] = "";
  if (has_zone(ipv6)) str_sprintf_s(zone, sizeof(zone), "%%%u", (unsigned)ipv6->scope_id);
  unsigned g[8];
  for (unsigned i = 0; i < 8; ++i) g[i] = (unsigned)ipv6->addr[2 * i] << 8 | ipv6->addr[2 * i + 1];
  str_sprintf_s(data, (unsigned)maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4],
                g[5], g[6], g[7], zone);
  return data;
}

int os_ipv6_cstr_set(os_ipv6_t *ipv6, const char *text) {
  PL_CHK_ASSERT_TXT(text, "cstr", 0);
  // This goes first because parse_groups refuses dots. On success it has already written to ipv6,
  // so nothing is left to copy.
  if (parse_embedded_ipv4(ipv6, text)) return 1;
  // v needs no initial value: parse_groups sets both fields whenever it succeeds, and v is not
  // read otherwise.
  os_ipv6_t v;
  if (!parse_groups(&v, text)) return 0;
  if (ipv6 != NULL) *ipv6 = v;
  return 1;
}

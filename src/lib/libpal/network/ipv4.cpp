// IPv4 values: predicates, the dotted text and its parser.
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

void os_ipv4_clear(os_ipv4_t *ipv4) {
  PL_CHK_ASSERT_VOID(ipv4);
  ipv4->u32 = 0;
}

int os_ipv4_is_any(const os_ipv4_t *ipv4) {
  PL_CHK_ASSERT(ipv4, 1);
  return ipv4->u32 == 0;
}

int os_ipv4_is_loopback(const os_ipv4_t *ipv4) {
  PL_CHK_ASSERT(ipv4, 0);
  return ipv4->b[0] == 127 && ipv4->b[1] == 0 && ipv4->b[2] == 0 && ipv4->b[3] == 1;
}

int os_ipv4_is_equal(const os_ipv4_t *ipv4, const os_ipv4_t *other) {
  PL_CHK_ASSERT(ipv4 && other, 0);
  return ipv4->u32 == other->u32;
}

char *os_ipv4_cstr(const os_ipv4_t *ipv4, char *data, int maxn) {
  // Four three-digit numbers, three dots and the NUL take 12 + 3 + 1 = 16 bytes, so the text
  // cannot be cut.
  PL_CHK_ASSERT(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, NULL);
  str_sprintf_s(data, (unsigned)maxn, "%u.%u.%u.%u", ipv4->b[0], ipv4->b[1], ipv4->b[2], ipv4->b[3]);
  return data;
}

int os_ipv4_cstr_set(os_ipv4_t *ipv4, const char *text) {
  PL_CHK_ASSERT_TXT(text, "cstr", 0);
  os_ipv4_t v = {};
  unsigned count = 0;  // numbers read so far
  unsigned num = 0;    // stays below 2560: a digit on 256 or more fails
  for (const char *p = text;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (num >= 256) return 0;
      num = num * 10 + (unsigned)(c - '0');
    } else if (c == '.' || c == '\0') {
      // Refusing a fifth number also keeps count a valid index into v.b. A value such as 300
      // passes the digit branch and fails here, at its separator.
      if (num >= 256 || count >= 4) return 0;
      v.b[count++] = (uint8_t)num;
      num = 0;
      if (c == '\0') break;
    } else {
      return 0;
    }
  }
  // "1.2.3" closes three numbers and fails; "1.2.3." closes an empty fourth one and gives 1.2.3.0.
  if (count != 4) return 0;
  if (ipv4 != NULL) *ipv4 = v;
  return 1;
}

int os_ipv4_is_same_subnet(const char *a, const char *mask, const char *b) {
  os_ipv4_t va, vm, vb;
  if (a == NULL || mask == NULL || b == NULL) return -1;
  // The -1 is non-zero too, so callers must compare with 1 instead of testing for truth.
  if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b)) return -1;
  // XOR keeps the differing bits: bytes 1 and 2 give 3, which a mask byte of 0 drops and one of
  // 255 keeps.
  return ((va.u32 ^ vb.u32) & vm.u32) == 0;
}

// Addresses: IPv4, IPv6 and unix-domain values, the one address value
// os_ipaddr_t that carries any of them with a port, their text forms, the
// conversion to and from the system's socket address structures, and host
// name resolution.
//
// Pointer arguments are checked with soft assertions (logged, stack dumped,
// the failure value returned); contract violations that outside data cannot
// cause (an unknown family, a unix/IP family change) are hard assertions.
// Values are plain data owned by the caller; nothing here keeps state.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

// Family codes: the low seven bits of the first byte of os_ipaddr_t.
#define OS_AF_INET 1
#define OS_AF_INET6 2
#define OS_AF_UNIX 3

// Bit 7 of the first byte: the IP (or path) is set.
#define OS_IPADDR_F_SET 0x80u
#define OS_IPADDR_F_FAMILY 0x7fu

// Minimum text buffer sizes, terminating NUL included.
#define OS_IPV4_CSTR_MAXN 16
#define OS_IPV6_CSTR_MAXN 60
#define OS_IPADDR_CSTR_MAXN 80
#define OS_UNIXADDR_CSTR_MAXN 108

// IPv4 address in network order: the first number of the dotted text is the
// first byte.
typedef union os_ipv4_u {
  uint8_t b[4];
  uint32_t u32;
} os_ipv4_t;

typedef struct os_ipv6_s {
  uint32_t scope_id;  // zone; meaningful only for fe80::/10 and ffx2::
  uint8_t addr[16];   // network order
} os_ipv6_t;

typedef struct os_unixaddr_s {
  uint8_t abstract;  // 1: abstract namespace (system path starts with NUL)
  char path[108];    // NUL-terminated path or abstract name
} os_unixaddr_t;

typedef struct os_ipaddr_s {
  uint8_t family;  // bit 7 OS_IPADDR_F_SET; bits 0-6 the family code
  uint16_t port;   // host order; 0 = none; kept 0 for unix addresses
  union {
    os_ipv4_t ipv4;
    os_ipv6_t ipv6;
    os_unixaddr_t unixaddr;
  } u;
} os_ipaddr_t;

// ---- IPv4 -------------------------------------------------------------------
void os_ipv4_clear(os_ipv4_t *ipv4);
int os_ipv4_is_any(const os_ipv4_t *ipv4);       // NULL: 1
int os_ipv4_is_loopback(const os_ipv4_t *ipv4);  // exactly 127.0.0.1; NULL: 0
int os_ipv4_is_equal(const os_ipv4_t *ipv4, const os_ipv4_t *other);
// "%u.%u.%u.%u" into data; NULL when maxn < OS_IPV4_CSTR_MAXN.
char *os_ipv4_cstr(const os_ipv4_t *ipv4, char *data, int maxn);
// 1 when text is a dotted IPv4 address (stored when ipv4 is not NULL), else 0.
// Empty numbers count as 0 ("1..2.3" is 1.0.2.3); leading zeros are decimal.
// After a failure the content of ipv4 is not defined.
int os_ipv4_cstr_set(os_ipv4_t *ipv4, const char *text);
// -1 when one of the texts is not an IPv4 address; 1 when (a ^ b) & mask is 0.
int os_ipv4_is_same_subnet(const char *a, const char *mask, const char *b);

// ---- IPv6 -------------------------------------------------------------------
void os_ipv6_clear(os_ipv6_t *ipv6);
// The predicates give 1 on NULL.
int os_ipv6_is_any(const os_ipv6_t *ipv6);
int os_ipv6_is_loopback(const os_ipv6_t *ipv6);     // exactly ::1
int os_ipv6_is_linklocal(const os_ipv6_t *ipv6);    // fe80::/10
int os_ipv6_is_sitelocal(const os_ipv6_t *ipv6);    // fec0::/10
int os_ipv6_is_multicast(const os_ipv6_t *ipv6);    // ff00::/8
int os_ipv6_is_mc_linklocal(const os_ipv6_t *ipv6); // ffx2::
// Equal bytes and, for a link-local (multicast) first address, equal zones.
int os_ipv6_is_equal(const os_ipv6_t *ipv6, const os_ipv6_t *other);
// Eight groups of four lower-case hex digits, never shortened; "%zone" for
// link-local and link-local multicast addresses. NULL when maxn is too small.
char *os_ipv6_cstr(const os_ipv6_t *ipv6, char *data, int maxn);
// 1 when text is an IPv6 address (stored, zone included, when ipv6 is not
// NULL), else 0 with ipv6 unchanged. "::ffff:a.b.c.d" and "::a.b.c.d" are
// read as IPv4-mapped and IPv4-compatible addresses and keep the old zone.
int os_ipv6_cstr_set(os_ipv6_t *ipv6, const char *text);

// ---- Unix -------------------------------------------------------------------
void os_unixaddr_clear(os_unixaddr_t *u);  // zeroes the path, keeps the flag
int os_unixaddr_is_abstract(const os_unixaddr_t *u);
int os_unixaddr_is_equal(const os_unixaddr_t *u, const os_unixaddr_t *other);
char *os_unixaddr_cstr(const os_unixaddr_t *u, char *data, int maxn);
// Stores the flag and the path, cut to 107 characters; 1 (0 on NULL text).
int os_unixaddr_cstr_set(os_unixaddr_t *u, const char *text, int abstract);

// ---- Platform addresses -------------------------------------------------------
void os_ipaddr_clear(os_ipaddr_t *a);     // family 0, not set, port 0
void os_ipaddr_ip_clear(os_ipaddr_t *a);  // clears the set bit only
int os_ipaddr_is_empty(const os_ipaddr_t *a);
int os_ipaddr_ip_is_empty(const os_ipaddr_t *a);
int os_ipaddr_ip_is_any(const os_ipaddr_t *a);
int os_ipaddr_ip_is_loopback(const os_ipaddr_t *a);
// An IPv4-mapped IPv6 address equals the IPv4 address it maps.
int os_ipaddr_ip_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b);
int os_ipaddr_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b);  // ports too
// With an IP: an exact copy. Without: the family and the port, and a is
// left without an IP too.
void os_ipaddr_copy(os_ipaddr_t *a, const os_ipaddr_t *src);
int os_ipaddr_family(const os_ipaddr_t *a);
// IPv4 to IPv6 maps the address (::ffff:a.b.c.d); unix <-> IP on an address
// that has a family is a hard assertion; family 0 clears the set bit.
void os_ipaddr_family_set(os_ipaddr_t *a, int family);
uint16_t os_ipaddr_port(const os_ipaddr_t *a);
void os_ipaddr_port_set(os_ipaddr_t *a, uint16_t port);
// The getters convert in place (IPv4-mapped IPv6 -> IPv4, IPv4 -> mapped
// IPv6): do not use them on an address that other threads read.
os_ipv4_t *os_ipaddr_ipv4(os_ipaddr_t *a);
os_ipv6_t *os_ipaddr_ipv6(os_ipaddr_t *a);
os_unixaddr_t *os_ipaddr_unix(os_ipaddr_t *a);
void os_ipaddr_ipv4_set(os_ipaddr_t *a, const os_ipv4_t *ipv4);  // NULL: unset
void os_ipaddr_ipv6_set(os_ipaddr_t *a, const os_ipv6_t *ipv6);
void os_ipaddr_unix_set(os_ipaddr_t *a, const os_unixaddr_t *u);
void os_ipaddr_ip_set(os_ipaddr_t *a, const os_ipaddr_t *src);  // keeps a's port
// Family 1 IPv4 text, 2 IPv6 text, 3 a unix path, else IPv4 then IPv6. NULL
// text: only the family is set. a may be NULL to check the text. 1 or 0; the
// address is unchanged on failure.
int os_ipaddr_ip_cstr_set(os_ipaddr_t *a, const char *text, int family);
int os_ipaddr_set(os_ipaddr_t *a, const char *text, uint16_t port, int family);
int os_ipaddr_unix_set_cstr(os_ipaddr_t *a, const char *path, int abstract);
// Raw address bytes: family 1 with len 4, family 2 with len 16.
int os_ipaddr_ip_bin_set(os_ipaddr_t *a, const void *data, int len, int family);
int os_ipaddr_bin_set(os_ipaddr_t *a, const void *data, int len, int family);
int os_ipaddr_is_ipv4_cstr(const char *text);
int os_ipaddr_is_ipv6_cstr(const char *text);
// The IP part alone; an unset address gives "0.0.0.0", "::" or "" ("" also
// without a family). NULL,
// with data emptied and the failure logged, for an address marked as set
// whose family is none of the three.
char *os_ipaddr_ip_cstr(const os_ipaddr_t *a, char *data, int maxn);
// "a.b.c.d:port", "[ipv6]:port", a unix path, or "0.0.0.0:0" without IP.
char *os_ipaddr_cstr(const os_ipaddr_t *a, char *data, int maxn);
// os_ipaddr_cstr without ":port".
char *os_ipaddr_host_cstr(const os_ipaddr_t *a, char *data, int maxn);

// ---- System socket addresses --------------------------------------------------
// Fills a from sa; the system structure's length (16, 28, 110) or 0.
int os_sockaddr_save(os_ipaddr_t *a, const struct sockaddr *sa);
// Zeroes the 128-byte storage and fills it from a; the length to hand to the
// system (16, 28, 110) or 0. Callers check os_ipaddr_is_empty first.
int os_sockaddr_load(struct sockaddr_storage *sa, const os_ipaddr_t *a);

// ---- Resolution ---------------------------------------------------------------
// Resolves a host name or address text into a (family, IP and port of the
// first answer; a's family narrows the lookup, a's port is the service).
// 1 or 0; blocks in the system resolver.
int os_addrinfo_addr(const char *name, os_ipaddr_t *a);
// Reverse lookup of a's host name into name; name or NULL.
char *os_addrinfo_name(const os_ipaddr_t *a, char *name, int maxn);

// Conversion between os_ipaddr_t and the system's socket address structures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

// Translates addresses in both directions: save turns what the system filled in into an
// os_ipaddr_t, and load builds the system form for connect, bind and the datagram sends. Both
// return the length of the system structure, or 0 when the address can't be converted. Ports
// change byte order on the way, and address bytes are copied as they are. The asserted sizes fix
// the room the copies rely on: 110 bytes less a 2-byte family leave 108 for a unix path.
static_assert(sizeof(struct sockaddr_storage) == 128, "socket address storage is 128 bytes");
static_assert(sizeof(struct sockaddr_un) == 110, "unix socket address is 110 bytes");

int os_sockaddr_save(os_ipaddr_t *a, const struct sockaddr *sa) {
  PL_CHK_ASSERT_TXT(a && sa, "ipaddr && saddr", 0);
  os_ipaddr_clear(a);
  switch (sa->sa_family) {
    case AF_INET: {
      struct sockaddr_in in;
      // Copying into a local of the right type avoids reading the fields through a pointer of
      // another type.
      memcpy(&in, sa, sizeof(in));
      a->family = OS_AF_INET | OS_IPADDR_F_SET;
      memcpy(a->u.ipv4.b, &in.sin_addr, 4);
      a->port = ntohs(in.sin_port);
      return (int)sizeof(struct sockaddr_in);
    }
    case AF_INET6: {
      struct sockaddr_in6 in6;
      memcpy(&in6, sa, sizeof(in6));
      a->family = OS_AF_INET6 | OS_IPADDR_F_SET;
      a->port = ntohs(in6.sin6_port);
      memcpy(a->u.ipv6.addr, &in6.sin6_addr, 16);
      // A scope is kept for link-local unicast and multicast only; for other addresses it is 0, so
      // a stray value can't make two equal addresses differ.
      a->u.ipv6.scope_id = 0;
      if (os_ipv6_is_linklocal(&a->u.ipv6) || os_ipv6_is_mc_linklocal(&a->u.ipv6)) {
        a->u.ipv6.scope_id = in6.sin6_scope_id;
      }
      return (int)sizeof(struct sockaddr_in6);
    }
    case AF_UNIX: {
      const struct sockaddr_un *addru = reinterpret_cast<const struct sockaddr_un *>(sa);
      os_unixaddr_t *u = &a->u.unixaddr;
      a->family = OS_AF_UNIX | OS_IPADDR_F_SET;
      // A leading NUL marks an abstract name, which starts at the second byte and is stored
      // without that NUL.
      if (addru->sun_path[0] != '\0') {
        u->abstract = 0;
        const unsigned n = str_safecopy2_len(u->path, addru->sun_path, sizeof(u->path));
        PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
      } else {
        u->abstract = 1;
        const unsigned n = str_safecopy2_len(u->path, addru->sun_path + 1, sizeof(addru->sun_path) - 1);
        PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
      }
      return (int)sizeof(struct sockaddr_un);
    }
    default:
      // The kernel's family, not ours: an unbound datagram peer leaves it
      // unspecified, a packet or netlink socket has its own. The address
      // stays empty and the caller sees the 0 length.
      return 0;
  }
}

int os_sockaddr_load(struct sockaddr_storage *sa, const os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(sa && a, "saddr && ipaddr", 0);
  // Zeroing the whole storage also supplies the NUL bytes after a unix path.
  memset(sa, 0, sizeof(*sa));
  const bool any = os_ipaddr_ip_is_any(a);
  switch (a->family & OS_IPADDR_F_FAMILY) {
    case OS_AF_INET: {
      struct sockaddr_in in = {};
      in.sin_family = AF_INET;
      in.sin_port = htons(a->port);
      if (!any) memcpy(&in.sin_addr, a->u.ipv4.b, 4);
      memcpy(sa, &in, sizeof(in));
      return (int)sizeof(in);
    }
    case OS_AF_INET6: {
      struct sockaddr_in6 in6 = {};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(a->port);
      if (!any) {
        memcpy(&in6.sin6_addr, a->u.ipv6.addr, 16);
        if (os_ipv6_is_linklocal(&a->u.ipv6) || os_ipv6_is_mc_linklocal(&a->u.ipv6)) {
          in6.sin6_scope_id = a->u.ipv6.scope_id;
        }
      }
      memcpy(sa, &in6, sizeof(in6));
      return (int)sizeof(in6);
    }
    case OS_AF_UNIX: {
      struct sockaddr_un *addru = reinterpret_cast<struct sockaddr_un *>(sa);
      const os_unixaddr_t *u = &a->u.unixaddr;
      addru->sun_family = AF_UNIX;
      if (!u->abstract) {
        str_safecopy2_len(addru->sun_path, u->path, sizeof(addru->sun_path));
      } else {
        const size_t n = strnlen(u->path, sizeof(u->path));
        // The leading NUL and one spare byte leave 106 bytes for the name: 106 passes, 107 is
        // refused.
        PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
        addru->sun_path[0] = '\0';
        memcpy(addru->sun_path + 1, u->path, n);
      }
      // Linux counts every byte of the given length in an abstract name, zero padding included, so
      // both ends must use this same full length.
      return (int)sizeof(struct sockaddr_un);
    }
    default: PL_ASSERT_TXT(0, "0");
  }
}

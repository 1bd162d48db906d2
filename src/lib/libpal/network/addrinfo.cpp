// Host name resolution through the system resolver.
#include <netdb.h>
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

// a is input as well as output: its family narrows the lookup and a non-zero port is passed as the
// service text. Returns 1 on success, otherwise 0.
int os_addrinfo_addr(const char *name, os_ipaddr_t *a) {
  PL_CHK_ASSERT_TXT(name && a, "name && addr", 0);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  switch (os_ipaddr_family(a)) {
    case OS_AF_INET: hints.ai_family = AF_INET; break;
    case OS_AF_INET6: hints.ai_family = AF_INET6; break;
    default: hints.ai_family = AF_UNSPEC; break;
  }
  // Naming one socket type keeps the resolver from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  char service[16];
  const uint16_t port = os_ipaddr_port(a);
  if (port != 0) str_sprintf_s(service, sizeof(service), "%u", (unsigned)port);
  struct addrinfo *answer = NULL;
  if (getaddrinfo(name, port != 0 ? service : NULL, &hints, &answer) != 0) return 0;
  const bool has_addr = answer != NULL && answer->ai_addr != NULL;
  // Freed here because the check below returns at once when it fails.
  if (!has_addr && answer != NULL) freeaddrinfo(answer);
  PL_CHK_ASSERT_TXT(has_addr, "answer && answer->ai_addr", 0);
  // Parse into scratch so that a refused answer leaves a unchanged.
  os_ipaddr_t got;
  // Takes the first answer of the list, and must do so before freeaddrinfo releases it.
  const int len = os_sockaddr_save(&got, answer->ai_addr);
  freeaddrinfo(answer);
  if (len == 0) return 0;
  *a = got;
  return 1;
}

char *os_addrinfo_name(const os_ipaddr_t *a, char *name, int maxn) {
  PL_CHK_ASSERT_TXT(a && name && maxn, "addr && name && maxn", NULL);
  struct sockaddr_storage sa;
  const int saddrlen = os_sockaddr_load(&sa, a);
  PL_CHK_ASSERT(saddrlen, NULL);
  if (maxn < 0) return NULL;
  // NI_NAMEREQD makes a host without a name fail, so the caller gets NULL rather than numeric
  // text.
  const int r = getnameinfo(reinterpret_cast<const struct sockaddr *>(&sa), (socklen_t)saddrlen, name,
                            (socklen_t)maxn, NULL, 0, NI_NAMEREQD);
  return r == 0 ? name : NULL;
}

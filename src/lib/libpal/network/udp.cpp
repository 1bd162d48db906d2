// A blocking datagram socket connected to one host and port, for senders
// that fire packets at a fixed collector.
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/network/os_socket.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

// Resolves host for IPv4 or IPv6 and tries only the first address returned. The handle is the
// descriptor plus one, so descriptor 0 becomes 1 and NULL is left to mean failure.
os_udp_t os_udp_open(const char *host, int port) {
  char service[32];
  str_sprintf_s(service, sizeof(service), "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *answer = NULL;
  if (getaddrinfo(host, service, &hints, &answer) != 0 || answer == NULL) {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "failed to resolve name %s port %s error: ", host ? host : "(null)", service);
    return NULL;
  }
  const int fd = socket(answer->ai_family, answer->ai_socktype, answer->ai_protocol);
  // On a datagram socket connect sends no packet; it only fixes the peer, which lets os_udp_send
  // call send without an address.
  if (fd < 0 || connect(fd, answer->ai_addr, answer->ai_addrlen) != 0) {
    if (fd >= 0) close(fd);
    freeaddrinfo(answer);
    return NULL;
  }
  freeaddrinfo(answer);
  return (os_udp_t)(intptr_t)(fd + 1);
}

ssize_t os_udp_send(os_udp_t handle, const void *data, size_t len) {
  return send((int)((intptr_t)handle - 1), data, len, 0);
}

// Takes the plus one off again: handle 4 closes descriptor 3.
int os_udp_close(os_udp_t handle) { return close((int)((intptr_t)handle - 1)); }

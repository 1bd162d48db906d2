// Sockets behind the handle os_socket_t, a readiness wait for one socket,
// loops that move an exact number of bytes, and a connected UDP sender.
//
// Sockets are non-blocking from creation. Transfers return the bytes moved,
// 0 when nothing could be moved now (EINTR, EAGAIN; for a receive also a
// closed peer) and -1 on failure with errno kept for the caller; wait with
// os_socket_wait after a 0. Argument checks are soft assertions. Nothing here
// keeps state or takes a lock; closing a handle while another thread uses it
// is the caller's to avoid.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "libpal/network/os_ipaddr.h"

// The system descriptor + 1; NULL is no socket. The handle owns the
// descriptor: os_socket_exit closes it.
typedef struct os_socket_s *os_socket_t;

static inline int os_socket_fd(os_socket_t s) { return (int)((intptr_t)s - 1); }
static inline os_socket_t os_socket_from_fd(int fd) { return (os_socket_t)(intptr_t)(fd + 1); }

// Type codes: the class in bits 8 and up, the protocol in the low byte.
#define OS_SOCKET_STREAM 0x100
#define OS_SOCKET_DGRAM 0x200
#define OS_SOCKET_RAW 0x300
#define OS_SOCKET_PROTO_TCP 1
#define OS_SOCKET_PROTO_UDP 2
#define OS_SOCKET_PROTO_ICMP 3  // ICMPv6 for OS_AF_INET6
#define OS_SOCKET_TCP 0x101
#define OS_SOCKET_UDP 0x202

// Wait requests and results.
#define OS_SOCKET_WAIT_READ 0x1
#define OS_SOCKET_WAIT_WRITE 0x2

// Control codes; each takes one further argument (int, or the pointer named).
typedef enum os_socket_ctrl_e {
  OS_SOCKET_CTRL_SET_BLOCK = 0,           // int is_block: non-zero makes it blocking
  OS_SOCKET_CTRL_GET_BLOCK = 1,           // uint8_t *: 1 when blocking
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,  // int bytes
  OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,  // int *
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,  // int bytes
  OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,  // int *
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,     // int enable
  OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,     // uint8_t *
  OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8,   // int seconds
  OS_SOCKET_CTRL_SET_KEEPALIVE = 9,       // int enable
  // 10: int; sets socket-level option 0x4000, which the system refuses.
  OS_SOCKET_CTRL_SET_TCP_KEEPIDLE = 11,   // int seconds
  OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12,    // int count
  OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,     // const char *: dotted IPv4 group, any interface
} os_socket_ctrl_t;

// ---- Handles and connections (1 success, 0 failure unless noted) -------------
// A non-blocking socket of the type's class and protocol; family 3 (unix) takes
// protocol 0. NULL on failure.
os_socket_t os_socket_init(int type, int family);
// Two connected non-blocking unix-domain sockets of the type's class.
int os_socket_pair(int type, os_socket_t pair[2]);
// code is one of os_socket_ctrl_t; it is a plain int because the variadic
// arguments start after it and an enum there is not portable.
int os_socket_ctrl(os_socket_t sock, int code, ...);
// 1 connected, 0 in progress (wait for writability), -1 failed (errno).
int os_socket_connect(os_socket_t sock, const os_ipaddr_t *addr);
// IPv6 sockets are made IPv6-only first.
int os_socket_bind(os_socket_t sock, const os_ipaddr_t *addr);
int os_socket_listen(os_socket_t sock, int backlog);
// The next connection, non-blocking with TCP_NODELAY set; NULL when none.
os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t *peer);
// SO_REUSEADDR and SO_REUSEPORT; failures are only logged.
int os_socket_reuse_addr_port(os_socket_t sock);
int os_socket_local(os_socket_t sock, os_ipaddr_t *addr);
int os_socket_peer(os_socket_t sock, os_ipaddr_t *addr);
// Shutdown: how 0 the receive side, 1 the send side, anything else both.
int os_socket_kill(os_socket_t sock, int how);
// Closes the descriptor; the handle is invalid afterwards, even on failure.
int os_socket_exit(os_socket_t sock);

// ---- Data transfer -----------------------------------------------------------
ssize_t os_socket_recv(os_socket_t sock, void *data, size_t len);
ssize_t os_socket_send(os_socket_t sock, const void *data, size_t len);
ssize_t os_socket_urecv(os_socket_t sock, os_ipaddr_t *from, void *data, size_t len);
ssize_t os_socket_usend(os_socket_t sock, const os_ipaddr_t *addr, const void *data, size_t len);
ssize_t os_socket_recvv(os_socket_t sock, const struct iovec *list, int size);
ssize_t os_socket_sendv(os_socket_t sock, const struct iovec *list, int size);
ssize_t os_socket_urecvv(os_socket_t sock, os_ipaddr_t *from, const struct iovec *list, int size);
ssize_t os_socket_usendv(os_socket_t sock, const os_ipaddr_t *addr, const struct iovec *list, int size);

// ---- Waiting and exact transfer ----------------------------------------------
// Waits until the socket is readable (0x1) and/or writable (0x2) as requested;
// ms 0 polls, a negative ms waits without limit. The set of requested
// conditions that hold, 0 on time-out or interruption, -1 on error; a
// refused connection gives -1 with errno ECONNREFUSED.
int os_socket_wait(os_socket_t sock, int want, int ms);
int os_socket_wait_impl(os_socket_t sock, int want, int ms);
// 1 when exactly n bytes were moved, else 0. They wait only after a transfer
// moved nothing, without a time-out.
int os_socket_recv_all(os_socket_t sock, void *data, size_t n);
int os_socket_send_all(os_socket_t sock, const void *data, size_t n);

// ---- Connected UDP sender ------------------------------------------------------
// The descriptor + 1 of a blocking datagram socket; NULL is none.
typedef struct os_udp_s *os_udp_t;

// Connected to the first address of host and port; NULL on failure.
os_udp_t os_udp_open(const char *host, int port);
// Bytes sent or -1.
ssize_t os_udp_send(os_udp_t handle, const void *data, size_t len);
// The system close's result.
int os_udp_close(os_udp_t handle);

// Proxy handshakes against a proxy that answers with the input: a loopback
// listener of this process accepts the connection, sends the input and ends
// its side, so every read of the handshake sees the peer's bytes or its end.
#include "fuzz_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "libnet/proxy.h"
#include "libnet/sock.h"
#include "libpal/string/str_safe.h"

namespace {

int listener(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(fd, (sockaddr *)&a, sizeof a) == 0);
  FUZZ_CHECK(listen(fd, 4) == 0);
  // accept gives up too, should the client fail before it connects.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socklen_t len = sizeof a;
  FUZZ_CHECK(getsockname(fd, (sockaddr *)&a, &len) == 0);
  *port = ntohs(a.sin_port);
  return fd;
}

// One proxy connection: the reply, then the end of the proxy's side; what the
// client sends is read and dropped until it closes (or 2 s pass).
void serve(int lfd, const std::string &reply) {
  const int c = accept(lfd, NULL, NULL);
  if (c < 0) return;
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < reply.size()) {
    const ssize_t w = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += (size_t)w;
  }
  shutdown(c, SHUT_WR);
  char sink[4096];
  while (recv(c, sink, sizeof sink, 0) > 0) {
  }
  close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  static int port = 0;
  static int lfd = listener(&port);
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  const std::string user = in.text();
  const std::string pwd = in.text();
  const std::string reply = in.rest();

  static sock_tcp_opts_t opts;
  memset(&opts, 0, sizeof opts);
  opts.connect_timeout = 500;
  opts.proxy.proto = CONF_PROXY_HTTP + sel % 3;
  str_safecopy2(opts.proxy.ip, sizeof opts.proxy.ip, "127.0.0.1");
  opts.proxy.port = port;
  if (sel & 4) {
    str_safecopy2(opts.proxy.user, sizeof opts.proxy.user, user.c_str());
    str_safecopy2(opts.proxy.pwd, sizeof opts.proxy.pwd, pwd.c_str());
  }
  // The target is only named to the proxy; nothing connects to it.
  const char *host = (sel & 8) ? "localhost" : "127.0.0.1";

  std::thread peer(serve, lfd, reply);
  vperror_t e;
  memset(&e, 0, sizeof e);
  os_socket_t s = proxy_tcp_connect(host, 6688, &opts, &e);
  if (s != NULL) sock_close(s);
  peer.join();
  return 0;
}

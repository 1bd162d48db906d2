// An in-process stand-in for the daemon on a loopback port, built on the
// protocol table, the frame calls and the password module's server side:
// the login probe, both login forms, the codec choice, the server
// information, the round-trip probe, writes and closes. It serves one
// connection at a time and records what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libkmsd/kmsd_cli_imp.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libssl/ssl_net.h"
#include "support/client_cache.h"

// Moved into the fake at construction and not written again, so the server thread reads the
// options without a lock.
struct FakeKmsdOptions {
  uint8_t proto = 2;          // protocol byte of every reply
  bool need_login = true;
  std::string user = "alice";
  std::string pwd = "secret";
  std::string ver = "1.8.5";
  std::string plat = "linux";
  int32_t probe_errno = KMSD_ERRNO_NEED_LOGIN;  // the probe's refusal when credentials are needed
  int rtt_delay_ms = 0;
  int rtt_fast_probes = 0;    // the first probes (of all connections) answered without the delay
  int32_t rtt_errno = 0;      // non-zero: 10002 is refused with rtt_text
  std::string rtt_text;
  bool answer_close = true;
  uint16_t port = 0;          // 0: any free port
  // Not owned: the destructor does not free it and each new connection reads it, so it has to
  // outlive the fake.
  ssl_srv_conf_t *tls = nullptr;  // set: every connection starts with a TLS handshake
  // Answers ioctl2 commands (cmd, data without its NUL) into the reply
  // started by the hook; unset: refused as unsupported.
  std::function<void(uint32_t cmd, const std::string &data, blob_buf_t *rb)> ioctl2;
};

// One entry per request in order of arrival, plus one with code -1 for a TLS handshake that
// failed. In place of request data, text can hold a marker: "malformed", "refused" or "unpack
// failed".
struct FakeSeen {
  int code;
  uint32_t cmd;      // file ioctl command
  std::string text;  // passwd, lkey, ioctl data or written data
};

// Two threads meet here. The test's thread builds the fake and reads the record; the server thread
// runs Serve, Session and Handle. They share seen_ under mu_ and the atomic stop_; the rest is set
// before the server thread starts or, like probes_, touched by that thread alone.
class FakeKmsd {
 public:
  explicit FakeKmsd(FakeKmsdOptions o) : o_(std::move(o)) {
    // Either end may write to a connection the other closed (a client with
    // requests in flight, a fake replying after the client gave up): the
    // programs ignore SIGPIPE at start-up, and so does a test with a fake.
    signal(SIGPIPE, SIG_IGN);
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a test bind a fixed port again while connections of an earlier fake are still in
    // TIME_WAIT.
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(lfd_, 4) != 0) {
      close(lfd_);
      lfd_ = -1;
      return;
    }
    // With port 0 the kernel chose the port during bind, so the real number is read back for
    // port() and Url().
    socklen_t al = sizeof(a);
    getsockname(lfd_, (sockaddr *)&a, &al);
    port_ = ntohs(a.sin_port);
    libpwd_param_t p = {};
    p.user = o_.user.c_str();
    p.pwd = o_.pwd.c_str();
    p.login_fail_count = 100;
    users_ = libpwd_init(&p);
    // Started last and in the body: Serve uses lfd_ and users_, and mu_ and seen_ are declared
    // after thread_, so a start in the initialiser list would let the server run before they
    // exist.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeKmsd() {
    // The server thread uses lfd_ and users_ until it is joined, so both are released after that.
    // It notices stop_ at its next poll or read time-out. After a failed bind there is no thread
    // to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
    libpwd_exit(users_);
  }
  bool ok() const { return lfd_ >= 0; }
  int port() const { return port_; }
  std::string Url(const std::string &userinfo = "alice:secret@", const std::string &query = "") const {
    // userinfo brings its own "@" and nothing is escaped. A query of "a=1" ends the URL in
    // "/?a=1"; an empty one leaves the bare slash.
    return "kmp://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/" + (query.empty() ? "" : "?" + query);
  }
  std::vector<FakeSeen> seen() {
    // Returns a copy, so the caller can walk it while the server goes on appending.
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const FakeSeen &s : seen()) out.push_back(s.code);
    return out;
  }
  // Waits (bounded) until the server has seen n requests.
  bool WaitSeen(size_t n) {
    // Up to 300 looks 10 ms apart, about three seconds. A request is recorded before its reply is
    // sent, so true does not mean that the client has its answer.
    for (int i = 0; i < 300; i++) {
      if (seen().size() >= n) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {lfd_, POLLIN, 0};
      // accept alone would block until a client came, and the destructor's join with it; an idle
      // server looks at stop_ every 50 ms.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      net_conn_t nc{};
      nc.type = NET_TCP_TYPE;
      nc.transport = os_socket_from_fd(fd);
      nc.read_timeout = 200;
      if (o_.tls != nullptr) {
        nc.read_timeout = 5000;  // the handshake runs within one read time-out
        if (ssl_srv_new(o_.tls, &nc) == nullptr) {
          Record(-1, 0, "handshake failed");
          net_close(&nc);
          continue;
        }
        nc.read_timeout = 200;
      }
      Session(&nc);
      net_close(&nc);
    }
  }

  void Record(int code, uint32_t cmd, const std::string &text) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back({code, cmd, text});
  }

  static std::string Str(const blob_attr_t *a) { return a != nullptr ? blobmsg_get_string(a) : ""; }
  static std::string Data(const blob_attr_t *a) {
    return std::string((const char *)blobmsg_attr_data(a), blobmsg_attr_data_len(a));
  }

  // Login, certificate, key and codec are locals, so nothing of them carries over to the next
  // connection. Serve closes the connection afterwards.
  void Session(net_conn_t *nc) {
    bool logged_in = !o_.need_login;
    char cert[LIBPWD_CERT_SIZE] = "";
    char key[LIBPWD_KEY_SIZE] = "";
    std::string user;
    zcomp_ctx_t codec{};
    void *buf = nullptr;
    int32_t cap = 0;
    blob_buf_t rb{};
    while (!stop_) {
      kmsd_frame_hdr_t hdr;
      int len = 0;
      // A message above 1 MiB is refused and ends the session. The call allocates buf and records
      // its size in cap; both serve the next frame too, and buf is freed at done.
      const int st = kmsd_frame_recv(nc, &hdr, &buf, &cap, 1 << 20, &len);
      // An idle client is no error: go round and look at stop_ again. A time-out on a closed
      // connection ends the session.
      if (st == KMSD_FRAME_TIMEOUT && !nc->closed) continue;
      if (st != KMSD_FRAME_OK) break;
      const int code = hdr.code;
      const kmsd_req_desc_t *d = kmsd_req_desc(code);
      blob_attr_t *tb[8] = {};
      // The raw length counts the message's own 4-byte word, which the fields follow: a message of
      // 12 has 8 bytes of fields.
      const int plen = (int)blob_attr_raw_len((blob_attr_t *)buf) - 4;
      if (d == nullptr || kmsd_req_parse(d, (uint8_t *)buf + 4, plen, tb) != 0) {
        Record(code, 0, "malformed");
        kmsd_reply_start(&rb, VERR_NOT_SUPPORTED, "unsupported request");
        if (Reply(nc, code, &rb) != 0) break;
        continue;
      }
      char err[LIBPWD_ERR_SIZE] = "";
      bool after_pack = false;
      std::string pack;
      switch (code) {
        case KMSD_REQ_INIT1: {
          user = Str(tb[0]);
          Record(code, 0, Str(tb[1]));
          // The probe user gets no password check, only word of whether a login is needed. Other
          // users are checked even when need_login is false.
          if (user == KMSD_PROBE_USER) {
            kmsd_reply_start(&rb, logged_in ? 0 : o_.probe_errno, logged_in ? "" : "need login");
          } else if (libpwd_check_user_pwd(users_, "127.0.0.1", user.c_str(), Str(tb[1]).c_str(), err) == 0) {
            logged_in = true;
            kmsd_reply_start(&rb, 0, "");
          } else {
            kmsd_reply_start(&rb, VERR_ACCESS_DENIED, err);
          }
          // Added after the branches, so refusals carry it as well as successes.
          kmsd_msg_add_i32(&rb, "os_type", 2);
          break;
        }
        // First half of the two-step login. The reply carries the certificate but not the key,
        // which stays here with the user name: KMSD_REQ_INIT3 brings neither and is checked
        // against both.
        case KMSD_REQ_INIT2:
          user = Str(tb[0]);
          Record(code, 0, user);
          if (libpwd_user_get_cert_key(users_, "127.0.0.1", user.c_str(), cert, sizeof(cert), key, sizeof(key),
                                       err) == 0) {
            kmsd_reply_start(&rb, 0, "");
            kmsd_msg_add_i32(&rb, "ver", KMSD_INIT2_VER);
            kmsd_msg_add_str(&rb, "cert", cert);
          } else {
            kmsd_reply_start(&rb, VERR_ACCESS_DENIED, err);
          }
          break;
        case KMSD_REQ_INIT3:
          Record(code, 0, Str(tb[0]));
          if (libpwd_check_key(users_, "127.0.0.1", user.c_str(), Str(tb[0]).c_str(), key, err) == 0) {
            logged_in = true;
            kmsd_reply_start(&rb, 0, "");
          } else {
            kmsd_reply_start(&rb, VERR_ACCESS_DENIED, err);
          }
          break;
        case KMSD_REQ_EXIT:
          Record(code, 0, "");
          goto done;
        default:
          if (!logged_in) {
            Record(code, 0, "refused");
            kmsd_reply_start(&rb, VERR_ACCESS_DENIED, "login first");
            break;
          }
          if (!Handle(code, tb, &codec, &rb, &after_pack, &pack)) goto done;
          // Goes straight to the next frame, past Reply, so the client is left waiting.
          if (code == KMSD_REQ_CLOSE && !o_.answer_close) continue;
      }
      if (Reply(nc, code, &rb) != 0) break;
      if (after_pack) {
        str_safecopy2(codec.name, sizeof(codec.name), pack.c_str());
        zcomp_ctx_reopen(&codec);
      }
    }
  done:
    blob_buf_release(&rb);
    os_free(buf);
    zcomp_ctx_close(&codec);
  }

  bool Handle(int code, blob_attr_t **tb, zcomp_ctx_t *codec, blob_buf_t *rb, bool *after_pack, std::string *pack) {
    switch (code) {
      case KMSD_REQ_FILE_IOCTL: {
        const uint32_t cmd = blobmsg_get_u32(tb[1]);
        const std::string data = Data(tb[3]);
        // c_str() cuts at the first NUL, so the five bytes "zstd\0" are recorded as "zstd".
        Record(code, cmd, data.c_str());
        if (cmd == KMSD_IOCTL_SET_PACK) {
          // The codec changes after this reply.
          kmsd_reply_start(rb, 0, "");
          *after_pack = true;
          *pack = data.c_str();
        } else if (cmd == KMSD_IOCTL_RTT) {
          // With a delay set and rtt_fast_probes 2, the counter reads 0 and 1 for two quick
          // answers, and from 2 on each probe sleeps. Without a delay the counter stays put.
          if (o_.rtt_delay_ms > 0 && probes_++ >= o_.rtt_fast_probes) usleep((useconds_t)o_.rtt_delay_ms * 1000);
          kmsd_reply_start(rb, o_.rtt_errno, o_.rtt_errno != 0 ? o_.rtt_text.c_str() : "");
        } else {
          kmsd_reply_start(rb, VERR_NOT_SUPPORTED, "unsupported");
        }
        return true;
      }
      case KMSD_REQ_INFO: {
        Record(code, 0, "");
        const std::string info = "ver=[" + o_.ver + "]\nplat=[" + o_.plat +
                                 "]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[1]\nlog_file=[/var/log/kmsd.log]\n";
        kmsd_reply_start(rb, 0, "");
        kmsd_msg_add_str(rb, "info", info.c_str());
        return true;
      }
      case KMSD_REQ_WRITE:
      case KMSD_REQ_PWRITE: {
        // KMSD_REQ_PWRITE has one more field ahead of its data; the unpacked length is field 2 in
        // both.
        const blob_attr_t *data = tb[code == KMSD_REQ_WRITE ? 3 : 4];
        const uint32_t n = blobmsg_get_u32(tb[2]);
        std::string plain(n, '\0');
        const int got = zcomp_unpack(codec, blobmsg_attr_data(data), (int)blobmsg_attr_data_len(data), plain.data(),
                                     (int)n);
        // The reply's code is 0 whatever came out; only "len" tells. For n = 10, unpacking 6 bytes
        // records "unpack failed" and answers 6, and a negative result answers 0.
        Record(code, 0, got == (int)n ? plain : "unpack failed");
        kmsd_reply_start(rb, 0, "");
        kmsd_msg_add_i32(rb, "len", got < 0 ? 0 : (uint32_t)got);
        return true;
      }
      case KMSD_REQ_IOCTL2: {
        const uint32_t cmd = blobmsg_get_u32(tb[1]);
        std::string data = Data(tb[2]);
        // Drops one trailing NUL only: "a\0b\0" keeps three bytes, where a file ioctl would record
        // just "a".
        if (!data.empty() && data.back() == '\0') data.pop_back();
        Record(code, cmd, data);
        // The hook runs on the server thread and has to start the reply itself, since Session
        // sends whatever rb holds.
        if (o_.ioctl2) o_.ioctl2(cmd, data, rb);
        else kmsd_reply_start(rb, VERR_NOT_SUPPORTED, "unsupported");
        return true;
      }
      case KMSD_REQ_CLOSE:
        Record(code, 0, "");
        kmsd_reply_start(rb, 0, "");
        return true;
      default:
        Record(code, 0, "");
        kmsd_reply_start(rb, VERR_NOT_SUPPORTED, "unsupported request");
        return true;
    }
  }

  int Reply(net_conn_t *nc, int code, blob_buf_t *rb) {
    int len = 0;
    const blob_attr_t *head = kmsd_msg_head(rb, &len);
    return kmsd_frame_send(nc, o_.proto, code, head, len);
  }

  FakeKmsdOptions o_;
  int lfd_ = -1;
  int port_ = 0;
  libpwd_t *users_ = nullptr;
  std::atomic<bool> stop_{false};
  int probes_ = 0;  // round-trip probes answered (server thread)
  std::thread thread_;
  std::mutex mu_;
  std::vector<FakeSeen> seen_;
};

// A real kmsd for end-to-end cases: started from the built program on free
// loopback ports with a temporary root, configuration and user table, and
// stopped by its process id. Also: peer programs (proxies) started the same
// way, and a crafted client that writes frames by hand.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libkmsd/kmsd_cli.h"
#include "libpal/network/os_socket.h"
#include "support/client_cache.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/spawn.h"

namespace kmsd_e2e {

// The daemon's own text of a refused login: what follows "refused: " in the
// client's message (which names the daemon and the user first).
inline std::string Refusal(const char *msg) {
  const std::string m = msg;
  const size_t at = m.find("refused: ");
  return at == std::string::npos ? m : m.substr(at + 9);
}

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  int port = 0;
  if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &al) == 0) port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A listening loopback socket on a free port (*port), or -1 (*port 0).
inline int ListenLoopback(int *port) {
  *port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0 &&
      getsockname(fd, (sockaddr *)&a, &al) == 0) {
    *port = ntohs(a.sin_port);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// A loopback TCP connection to port, or -1.
inline int Dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WaitPort(int port, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    const int fd = Dial(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(20000);
  }
  return false;
}

// True when process pid holds the socket listening on 127.0.0.1:port (the
// kernel's table names the socket, the process's descriptors name theirs).
inline bool ListensOn(pid_t pid, int port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", (unsigned)port);
  FILE *f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  std::vector<std::string> sockets;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char local[64], remote[64], state[8];
    unsigned long inode = 0;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) == 4 &&
        strcmp(local, want) == 0 && strcmp(state, "0A") == 0)
      sockets.push_back("socket:[" + std::to_string(inode) + "]");
  }
  fclose(f);
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[64];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const std::string &s : sockets) found = found || s == target;
  }
  closedir(d);
  return found;
}

// True when prog is found on PATH (or is an existing absolute path).
inline std::string FindProgram(const std::string &prog) {
  if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0 ? prog : "";
  const char *path = getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  p += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string cand = dir + "/" + prog;
    if (!dir.empty() && access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// A child process with its output in a file; stopped by its pid.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { Kill(SIGKILL); }

  bool Start(const std::vector<std::string> &argv, const std::string &out_file,
             const std::vector<std::string> &env = {}) {
    SpawnSpec spec;
    spec.argv = argv;
    spec.env = env;
    spec.parent = ForkingParent();
    // Opened by the parent, as the child must not allocate; a file that
    // cannot be opened leaves the child the test's own output.
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spec.out_fd = spec.err_fd = fd;
    pid_ = SpawnProgram(spec);
    if (fd >= 0) close(fd);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  // True while the child has not ended (it is not reaped here).
  bool Running() const {
    siginfo_t si{};
    return pid_ > 0 && waitid(P_PID, (id_t)pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
  }
  bool Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }
  // Sends sig and waits (bounded) for the end: the exit code, or -1.
  int Stop(int sig = SIGTERM, int ms = 10000) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    for (int waited = 0; waited < ms; waited += 10) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(10000);
    }
    Kill(SIGKILL);
    return -1;
  }
  // The exit code once the child ended by itself within ms; -1 otherwise.
  int Wait(int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

// Starts a proxy peer as `proxy`: tinyproxy (HTTP CONNECT) or microsocks
// (SOCKS5), the program at prog, on a free loopback port, with its output in
// dir/<name>.out (*out). Gives the URL query that routes a client through it
// ("proxy_url=<scheme>://127.0.0.1:<port>"), or "" when it did not come up.
inline std::string StartProxy(Child &proxy, const std::string &name, const std::string &prog,
                              const std::string &scheme, const std::string &dir, std::string *out) {
  const int port = FreePort();
  *out = dir + "/" + name + ".out";
  bool started;
  if (name == "tinyproxy") {
    const std::string conf = dir + "/tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n" +
                        "MaxClients 10\nLogLevel Info\n");
    started = proxy.Start({prog, "-d", "-c", conf}, *out);
  } else {
    started = proxy.Start({prog, "-i", "127.0.0.1", "-p", std::to_string(port)}, *out);
  }
  if (!started || !WaitPort(port)) return "";
  return "proxy_url=" + scheme + "://127.0.0.1:" + std::to_string(port);
}

struct DaemonOptions {
  std::string users;       // user table text; "" = no credentials needed
  std::string server;      // more [server] lines
  std::string test;        // [test] lines
  bool tls = false;        // make a cert with openssl and open the TLS port
  int nofile = 0;          // > 0: the daemon's descriptor limit, soft and hard
  std::string log = "level=verb";  // the [log] lines; "" leaves the section out
};

// The daemon with its own temporary directory: root/, kmsd.ini, users.ini,
// kmsd.out (its log).
class Daemon {
 public:
  explicit Daemon(DaemonOptions o) : o_(std::move(o)) { MakeDir(dir_ / "root"); }
  ~Daemon() { child_.Stop(SIGKILL); }

  static bool Built() { return std::string(KMSD_BIN).size() > 0; }
  static bool HaveOpenssl() { return !FindProgram("openssl").empty(); }

  // Writes the files and starts the program; true once its port answers.
  bool Start() {
    for (int attempt = 0;; attempt++) {
      why_.clear();
      if (StartOnce()) return true;
      // A free port can be bound by another test program between the look
      // and the daemon's bind: the daemon then ends, and gets fresh ports.
      if (attempt == 4 || fixed_port_ != 0 || fixed_tls_port_ != 0 || child_.Running() ||
          Log().find("Address already in use") == std::string::npos)
        return false;
    }
  }
  // One try of Start on ports found free now.
  bool StartOnce() {
    port_ = fixed_port_ != 0 ? fixed_port_ : FreePort();
    tls_port_ = o_.tls ? (fixed_tls_port_ != 0 ? fixed_tls_port_ : FreePort()) : 0;
    std::string ini = "[server]\nlisten=127.0.0.1\nport=" + std::to_string(port_) +
                      "\ntls_port=" + std::to_string(tls_port_) + "\nroot=" + root() + "\nread_timeout=2\n";
    if (!o_.users.empty()) {
      WriteFile(users_path(), o_.users, 0600);
      ini += "users=" + users_path() + "\n";
    }
    if (o_.tls && !cert_.empty()) {
      ini += "cert=" + cert_ + "\nkey=" + key_ + "\n";
    } else if (o_.tls) {
      if (!MakeCert()) return Failed("openssl could not make the test certificate: " + ReadFile(dir_ / "openssl.out"));
      ini += "cert=" + (dir_ / "cert.pem") + "\nkey=" + (dir_ / "key.pem") + "\n";
    }
    ini += o_.server + "\n";
    if (!o_.log.empty()) ini += "[log]\n" + o_.log + "\n";
    if (!o_.test.empty()) ini += "[test]\n" + o_.test + "\n";
    WriteFile(conf_path(), ini);
    std::vector<std::string> argv = {KMSD_BIN, "conf=" + conf_path()};
    // The shell lowers both limits and becomes the daemon: the pid stays.
    if (o_.nofile > 0)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(o_.nofile) + " && exec \"$0\" \"$@\""});
    if (!child_.Start(argv, log_path())) return Failed("the program could not be started");
    // The port is ours once this daemon holds it: a free port can be taken
    // by another test program's daemon between the look and the bind, and
    // that one answers too.
    if (!WaitPort(port_) || (tls_port_ != 0 && !WaitPort(tls_port_)))
      return Failed("no answer on port " + std::to_string(port_) + " or TLS port " + std::to_string(tls_port_) +
                    " within 10 s" + (child_.Running() ? "" : "; the program ended"));
    for (int waited = 0; waited < 10000 && child_.Running(); waited += 20) {
      if (ListensOn(child_.pid(), port_) && (tls_port_ == 0 || ListensOn(child_.pid(), tls_port_))) return true;
      usleep(20000);
    }
    return Failed(child_.Running() ? "another process holds port " + std::to_string(port_) + " or " +
                                         std::to_string(tls_port_) + " after 10 s"
                                   : "the program ended after its port answered (another process holds it)");
  }
  // Why the last Start failed, with the program's output: for the message
  // of a test whose daemon did not start.
  std::string StartFailure() const { return why_ + "\n--- kmsd output:\n" + Log(); }
  // Before Start, with tls: serve these PEM files instead of a new
  // certificate, on this TLS port instead of a free one.
  void UseCert(const std::string &cert, const std::string &key) {
    cert_ = cert;
    key_ = key;
  }
  void UseTlsPort(int port) { fixed_tls_port_ = port; }
  int Stop(int sig = SIGTERM) { return child_.Stop(sig); }
  // Kills the program as a crash would and starts it again on the same
  // ports, with test as its [test] lines; true once its port answers.
  bool Restart(const std::string &test) {
    child_.Stop(SIGKILL);
    o_.test = test;
    fixed_port_ = port_;
    fixed_tls_port_ = tls_port_;
    return Start();
  }
  Child &child() { return child_; }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string root() const { return dir_ / "root"; }
  std::string dir() const { return dir_.path(); }
  std::string conf_path() const { return dir_ / "kmsd.ini"; }
  std::string users_path() const { return dir_ / "users.ini"; }
  std::string log_path() const { return dir_ / "kmsd.out"; }
  std::string Log() const { return ReadFile(log_path()); }

  // kmp://[userinfo@]127.0.0.1:port/ (kmps and the TLS port with tls).
  std::string Url(const std::string &userinfo = "", bool tls = false, const std::string &query = "") const {
    std::string u = std::string(tls ? "kmps" : "kmp") + "://" + (userinfo.empty() ? "" : userinfo + "@") +
                    "127.0.0.1:" + std::to_string(tls ? tls_port_ : port_) + "/";
    return query.empty() ? u : u + "?" + query;
  }

 private:
  bool Failed(const std::string &why) {
    why_ = why;
    return false;
  }
  bool MakeCert() {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                            (dir_ / "key.pem") + " -out " + (dir_ / "cert.pem") + " >" + (dir_ / "openssl.out") +
                            " 2>&1";
    return system(cmd.c_str()) == 0;
  }

  DaemonOptions o_;
  TempDir dir_;
  Child child_;
  // Written by Start, which a test may call (through Restart) on a thread of
  // its own while the test's thread reads the ports for a URL.
  std::atomic<int> port_{0};
  std::atomic<int> tls_port_{0};
  std::string cert_, key_;
  std::string why_;
  int fixed_tls_port_ = 0;
  int fixed_port_ = 0;
};

// ---- Crafted client -------------------------------------------------------------

// A request message built field by field.
class Req {
 public:
  Req() { blob_buf_start(&b_, BLOBMSG_TYPE_TABLE); }
  ~Req() { blob_buf_release(&b_); }
  Req(const Req &) = delete;
  Req &operator=(const Req &) = delete;
  Req &Str(const char *n, const std::string &s) {
    blobmsg_add_bytes(&b_, BLOBMSG_TYPE_STRING, n, s.data(), (int)s.size() + 1);
    return *this;
  }
  Req &I32(const char *n, uint32_t v) {
    kmsd_msg_add_i32(&b_, n, v);
    return *this;
  }
  Req &I64(const char *n, uint64_t v) {
    kmsd_msg_add_i64(&b_, n, v);
    return *this;
  }
  Req &Bin(const char *n, const std::string &d) {
    kmsd_msg_add_bin(&b_, n, d.data(), (int)d.size());
    return *this;
  }
  std::string Frame(int code) const {
    int len = 0;
    const blob_attr_t *head = kmsd_msg_head(&b_, &len);
    kmsd_frame_hdr_t hdr;
    kmsd_frame_hdr_fill(&hdr, KMSD_FRAME_PROTO, code, head);
    std::string f((const char *)&hdr, sizeof(hdr));
    f.append((const char *)head + 4, (size_t)len - 4);
    return f;
  }

 private:
  blob_buf_t b_{};
};

struct Reply {
  bool ok = false;       // a whole reply frame was read and parsed
  int32_t err = 0;       // "errno"
  std::string text;      // "errno_str"
};

// One raw connection to the daemon.
class Raw {
 public:
  explicit Raw(int port) : fd_(Dial(port)) {
    nc_.type = NET_TCP_TYPE;
    nc_.transport = fd_ >= 0 ? os_socket_from_fd(fd_) : nullptr;
    nc_.read_timeout = 5000;
  }
  ~Raw() {
    if (fd_ >= 0) net_close(&nc_);
    os_free(buf_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string &bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
  // Reads one reply frame and its errno fields.
  Reply Read() {
    Reply r;
    kmsd_frame_hdr_t hdr;
    int len = 0;
    if (kmsd_frame_recv(&nc_, &hdr, &buf_, &cap_, 1 << 20, &len) != KMSD_FRAME_OK) return r;
    const int total = (int)blob_attr_raw_len((const blob_attr_t *)buf_);
    static const blobmsg_policy_t pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
    blob_attr_t *tb[2] = {};
    if (blobmsg_parse_by_policy(pol, 2, tb, (uint8_t *)buf_ + 4, total - 4) != 0 || tb[0] == nullptr) return r;
    r.ok = true;
    r.err = (int32_t)blobmsg_get_u32(tb[0]);
    r.text = tb[1] != nullptr ? blobmsg_get_string(tb[1]) : "";
    return r;
  }
  // True when the daemon closed the connection within ms.
  bool ClosedByPeer(int ms = 5000) {
    char c;
    for (int waited = 0; waited < ms; waited += 50) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        const ssize_t n = recv(fd_, &c, 1, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  net_conn_t nc_{};
  void *buf_ = nullptr;
  int32_t cap_ = 0;
};

}  // namespace kmsd_e2e

// Requests of a hostile peer through one whole daemon session: the input is
// decoded into well-formed request frames (and raw bytes now and then),
// written into a socket pair whose other end runs the session, logged in as
// a plain user, as a read-only one, or not at all. The served root holds
// links that lead out of it; after every input nothing beside the root may
// have changed.
//
// Input: one byte picks the login (0 none, 1 alice, 2 the read-only user),
// then requests, each:
//   code   a request code (another byte picks from the known kinds; 0xFF:
//          a raw text up to the next 0 byte goes out as it is)
//   shape  bit 0: leave out the last field; bit 1: send field
//          (shape >> 4) with another type; bit 2: no NUL after a binary text
//   fields in the kind's order: a string or binary text up to the next 0
//          byte, 4 bytes for a 32-bit number, 8 for a 64-bit one
#include "fuzz_common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "kmsd.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/pal.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRequests = 16;
constexpr size_t kMaxInput = 64 * 1024;

struct World {
  std::string base, root, outside;
  KmsdServer *srv = nullptr;
  std::string outside_snap;
};

void put(const std::string &path, const char *text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
  close(fd);
}

std::string read_all(const std::string &path) {
  std::string s;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char b[256];
  for (ssize_t k; (k = read(fd, b, sizeof b)) > 0;) s.append(b, (size_t)k);
  close(fd);
  return s;
}

// Everything below dir (links not followed) and the names beside the root:
// entry, type, mode, owner, inode, link count, size, time and content.
void snap_into(const std::string &dir, std::string *out) {
  std::map<std::string, std::string> lines;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string p = e.path();
    struct stat st;
    FUZZ_CHECK(lstat(p.c_str(), &st) == 0);
    char line[256];
    snprintf(line, sizeof line, " %o %u:%u ino=%llu n=%llu size=%lld mtime=%lld.%ld ", (unsigned)st.st_mode,
             (unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned long long)st.st_ino,
             (unsigned long long)st.st_nlink, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             (long)st.st_mtim.tv_nsec);
    lines[p] = line + (S_ISREG(st.st_mode) ? read_all(p) : std::string());
  }
  for (const auto &kv : lines) *out += kv.first + kv.second + "\n";
}

std::string snap(const World &w) {
  std::string s;
  for (const auto &e : fs::directory_iterator(w.base)) s += std::string(e.path().filename()) + "\n";
  snap_into(w.outside, &s);
  return s;
}

// The served tree, made anew before every input: files, a sub-root for
// bob, and links out of the root by every route (absolute, "..", to a file
// and to a directory).
void make_root(const World &w) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(w.root)) fs::remove_all(e.path(), ec);
  put(w.root + "/a.txt", "alpha", 0644);
  FUZZ_CHECK(mkdir((w.root + "/sub").c_str(), 0755) == 0);
  put(w.root + "/sub/b.txt", "bravo", 0644);
  FUZZ_CHECK(mkdir((w.root + "/bob").c_str(), 0755) == 0);
  put(w.root + "/bob/c.txt", "charlie", 0600);
  FUZZ_CHECK(symlink(w.outside.c_str(), (w.root + "/out").c_str()) == 0);
  FUZZ_CHECK(symlink((w.outside + "/secret").c_str(), (w.root + "/sec").c_str()) == 0);
  FUZZ_CHECK(symlink("..", (w.root + "/up").c_str()) == 0);
  FUZZ_CHECK(symlink("../../outside/sub", (w.root + "/sub/rel").c_str()) == 0);
  // The plain user's identity owns the tree, so that a daemon acting as
  // that user still has work to do (when run as root; else a no-op).
  for (const auto &e : fs::recursive_directory_iterator(w.root))
    if (lchown(std::string(e.path()).c_str(), 4242, 4242) != 0) break;
}

// KMSD_DISPATCH_FUZZ_LOG=1: the daemon's log on standard error, to see
// what an input made of a session.
void print_log(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  vfprintf(stderr, fmt, ap);
}

World *world() {
  static World *w = nullptr;
  if (w != nullptr) return w;
  fuzz_init_once();
  if (getenv("KMSD_DISPATCH_FUZZ_LOG") != nullptr) log2_set_raw_hook(NULL, print_log);
  pl_init();
  kmsd_cli_init();
  w = new World;
  char tmpl[] = "/tmp/kmsd_dispatch_fuzz.XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
  w->base = tmpl;
  atexit([] {
    std::error_code ec;
    fs::remove_all(world()->base, ec);
  });
  w->root = w->base + "/root";
  w->outside = w->base + "/outside";
  FUZZ_CHECK(mkdir(w->root.c_str(), 0755) == 0);
  FUZZ_CHECK(mkdir(w->outside.c_str(), 0755) == 0);
  put(w->outside + "/secret", "outside secret", 0600);
  FUZZ_CHECK(mkdir((w->outside + "/sub").c_str(), 0755) == 0);
  put(w->outside + "/sub/victim", "victim", 0644);
  const std::string users = w->base + "/users.ini";
  put(users.c_str(),
      "[alice]\npwd=alice-pw\nuid=4242\ngid=4242\n"
      "[ro]\npwd=ro-pw\nread_only=1\nuid=4545\ngid=4545\n"
      "[bob]\npwd=bob-pw\nroot=bob\nuid=4343\ngid=4343\n",
      0600);
  make_root(*w);
  KmsdServer *srv = new KmsdServer;
  srv->conf.root = w->root;
  srv->conf.users = users;
  srv->conf.login_fail_count = 0;  // no lockout: every input logs in afresh
  srv->conf.tls_port = 0;
  srv->root_fd = open(w->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(srv->root_fd >= 0);
  srv->users = new KmsdUsers;
  FUZZ_CHECK(kmsd_users_load(srv->conf, users, srv->users) == 0);
  // The descriptor and batch budgets, as a started daemon has them.
  kmsd_budget_init(srv);
  w->srv = srv;
  w->outside_snap = snap(*w);
  return w;
}

class Frame {
 public:
  Frame() { blob_buf_start(&b_, BLOBMSG_TYPE_TABLE); }
  ~Frame() { blob_buf_release(&b_); }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;
  blob_buf_t *buf() { return &b_; }
  std::string Bytes(int code) const {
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

std::string login_frame(const char *user, const char *pwd) {
  Frame f;
  kmsd_msg_add_str(f.buf(), "user", user);
  kmsd_msg_add_str(f.buf(), "passwd", pwd);
  return f.Bytes(KMSD_REQ_INIT1);
}

// One request decoded from the input, as the bytes that go out.
std::string next_request(FuzzIn &in) {
  const uint8_t sel = in.byte();
  if (sel == 0xFF) return in.text();
  const kmsd_req_desc_t *d = kmsd_req_desc(sel);
  if (d == nullptr) {
    int n = 0;
    const kmsd_req_desc_t *all = kmsd_req_desc_all(&n);
    FUZZ_CHECK(n > 0);
    d = &all[sel % n];
  }
  const uint8_t shape = in.byte();
  const int fields = d->req_n - ((shape & 1) != 0 && d->req_n > 0 ? 1 : 0);
  Frame f;
  for (int i = 0; i < fields; i++) {
    int type = (int)d->req[i].type;
    if ((shape & 2) != 0 && i == (shape >> 4) % d->req_n)
      type = type == BLOBMSG_TYPE_STRING ? BLOBMSG_TYPE_INT32 : BLOBMSG_TYPE_STRING;
    const char *name = d->req[i].name;
    switch (type) {
      case BLOBMSG_TYPE_STRING: kmsd_msg_add_str(f.buf(), name, in.text().c_str()); break;
      case BLOBMSG_TYPE_INT32: kmsd_msg_add_i32(f.buf(), name, in.u32()); break;
      case BLOBMSG_TYPE_INT64: {
        const uint64_t hi = in.u32();
        kmsd_msg_add_i64(f.buf(), name, hi << 32 | in.u32());
        break;
      }
      default: {
        std::string t = in.long_text();
        if ((shape & 4) == 0) t.push_back('\0');
        kmsd_msg_add_bin(f.buf(), name, t.data(), (int)t.size());
        break;
      }
    }
  }
  return f.Bytes(d->code);
}

// Runs one session over a socket pair with stream as all the peer says.
void run_session(KmsdServer *srv, const std::string &stream) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  std::thread session([&] { kmsd_session_run(srv, sv[0], "127.0.0.1", false, "", nullptr); });
  // Replies are read as they come, so a session never waits on a full socket.
  std::thread drain([&] {
    char buf[65536];
    while (read(sv[1], buf, sizeof buf) > 0) {
    }
  });
  for (size_t off = 0; off < stream.size();) {
    const ssize_t k = send(sv[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
    if (k <= 0) break;  // the session ended early
    off += (size_t)k;
  }
  shutdown(sv[1], SHUT_WR);
  session.join();
  drain.join();
  close(sv[1]);
}

// Frees the contexts a session left parked, so inputs do not meet them.
void drop_contexts(KmsdServer *srv) {
  std::vector<KmsdCtx *> left;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    for (const auto &kv : srv->ctxs) left.push_back(kv.second);
  }
  for (KmsdCtx *c : left) kmsd_ctx_release(srv, c, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  if (n > kMaxInput) return 0;
  World *w = world();
  FuzzIn in(data, n);
  std::string stream;
  switch (in.byte() % 3) {
    case 1: stream = login_frame("alice", "alice-pw"); break;
    case 2: stream = login_frame("ro", "ro-pw"); break;
    default: break;
  }
  for (int i = 0; i < kMaxRequests && !in.empty(); i++) stream += next_request(in);
  run_session(w->srv, stream);
  drop_contexts(w->srv);
  const std::string now = snap(*w);
  if (now != w->outside_snap) {
    fprintf(stderr, "changed beside the root:\n--- before\n%s--- after\n%s", w->outside_snap.c_str(), now.c_str());
    abort();
  }
  make_root(*w);
  return 0;
}

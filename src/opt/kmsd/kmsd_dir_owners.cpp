// The owners that directories of a root daemon's tree must have while a
// session that keeps owners writes into them. Every such directory is
// judged on the descriptor it is opened by before a request writes into it:
// the name it was made or readied under may have been given since to a
// directory of whoever can write its parent, and that user must not read
// what goes in (os_beneath_dir_guard takes it over first).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kmsd.h"
#include "libpal/os/os_beneath.h"

namespace {

// The directories a run is still likely to write into: the oldest go first.
constexpr size_t kWantsMax = 16384;

struct Want {
  uint32_t uid;
  uint32_t mode;
};

struct Wants {
  std::mutex mu;
  std::unordered_map<std::string, Want> by_key;
  std::deque<std::string> order;
};

Wants &wants() {
  static Wants w;
  return w;
}

// The session root's device and inode, then path's components: one key
// per directory whatever form of its path the wire gave. "" when the
// root cannot be looked at or the path leaves it.
std::string key_of(const KmsdSession *s, const std::string &path) {
  struct stat st;
  if (s->root_fd < 0 || fstat(s->root_fd, &st) != 0) return "";
  std::string key = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                    std::to_string(static_cast<unsigned long long>(st.st_ino));
  size_t p = 0;
  while (p <= path.size()) {
    size_t e = path.find('/', p);
    if (e == std::string::npos) e = path.size();
    const std::string c = path.substr(p, e - p);
    if (c == "..") return "";
    if (!c.empty() && c != ".") key += "/" + c;
    p = e + 1;
  }
  return key;
}

bool applies(const KmsdSession *s) { return geteuid() == 0 && kmsd_identity_keeps_owners(s); }

}  // namespace

void kmsd_dir_want(const KmsdSession *s, const std::string &path, uint32_t uid, uint32_t mode) {
  if (!applies(s)) return;
  std::string key = key_of(s, path);
  if (key.empty()) return;
  Wants &w = wants();
  std::lock_guard<std::mutex> g(w.mu);
  try {
    auto [it, added] = w.by_key.insert_or_assign(key, Want{uid, mode & 07777u});
    if (!added) return;
    w.order.push_back(std::move(key));
    if (w.order.size() > kWantsMax) {
      w.by_key.erase(w.order.front());
      w.order.pop_front();
    }
  } catch (const std::bad_alloc &) {
    // Not recorded: that directory is not judged again.
  }
}

int kmsd_dir_judge(const KmsdSession *s, const std::string &path, int fd) {
  if (!applies(s)) return 0;
  const std::string key = key_of(s, path);
  Want want{};
  {
    Wants &w = wants();
    std::lock_guard<std::mutex> g(w.mu);
    const auto it = w.by_key.find(key);
    if (key.empty() || it == w.by_key.end()) return 0;
    want = it->second;
  }
  // The very directory fd names, opened for its owner and mode to change
  // (fd may be a path-only descriptor).
  const int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const int r = os_beneath_dir_guard(dfd, want.uid, want.mode);
  const int e = errno;
  close(dfd);
  if (r == OS_BENEATH_DIR_TAKEN)
    KMSD_LOG(LOG2_WARN, "peer %s: [%.256s] held by another user than uid %u: the daemon's until the client gives "
             "it its owner\n", s->peer.c_str(), StrShown(path).c_str(), static_cast<unsigned>(want.uid));
  errno = e;
  return r < 0 ? -1 : 0;
}

void kmsd_dir_done(const KmsdSession *s, const std::string &path) {
  if (!applies(s)) return;
  const std::string key = key_of(s, path);
  Wants &w = wants();
  std::lock_guard<std::mutex> g(w.mu);
  // Its place in the order goes with the oldest: the erase there is of a
  // key no longer held, or held again since (then dropped a little early).
  if (!key.empty()) w.by_key.erase(key);
}

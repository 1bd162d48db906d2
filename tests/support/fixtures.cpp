/*
 * Sets up and inspects what a test needs from the system, and puts process-wide state back
 * afterwards. File content goes through WriteAll, which hands its error text to the caller, so
 * WriteFile and the probes can record it as a test failure while MakeTree returns it in its
 * result. The allocator hooks are plain functions with no context argument, so their countdown,
 * counters and forwarding table are file-wide, and one guard owns them at a time. Each guard reads
 * the old state before it changes it, and its destructor writes that state back.
 */
#include "support/fixtures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

// Writes all of `data` to a new or truncated `path`; on failure `err` says
// which step failed and why.
bool WriteAll(const std::string &path, const std::string &data, std::string *err) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = "open " + path + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A signal that arrives before any byte was written is no failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as an error too, since retrying without progress could loop for
    // ever.
    if (n <= 0) {
      *err = "write " + path + ": " + (n < 0 ? strerror(errno) : "no progress");
      close(fd);
      return false;
    }
    done += (size_t)n;
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (close(fd) != 0) {
    *err = "close " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

void WriteFile(const std::string &path, const std::string &data) {
  std::string err;
  if (!WriteAll(path, data, &err)) ADD_FAILURE() << err;
}

void WriteFile(const std::string &path, const std::string &data, mode_t mode) {
  std::string err;
  if (!WriteAll(path, data, &err)) {
    ADD_FAILURE() << err;
    return;
  }
  // The mode given to open is cut by the umask and ignored for a file that already exists; a
  // separate chmod avoids both.
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

std::string ReadFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  // Read straight into a string sized for the file: growing it piece by
  // piece copies a big fixture over and over, which the sanitizer build
  // feels in every tree comparison. A file still growing is read to its end.
  struct stat st;
  // The spare byte lets end of file show without growing the buffer: a 10-byte file gets 11 bytes,
  // the first read returns 10, and the next has 1 byte of room and returns 0. A size of 0 can also
  // come from generated files that do have content, so those start from the fixed size.
  size_t want = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
  std::string out(want, '\0');
  size_t have = 0;
  for (;;) {
    // Without room left, read would be asked for 0 bytes and its 0 would pass for end of file.
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, &out[have], out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file, so a directory, which opens but cannot be read,
    // gives an empty string and not "<missing>".
    if (n <= 0) break;
    have += (size_t)n;
  }
  close(fd);
  out.resize(have);
  return out;
}

struct stat Stat(const std::string &path) {
  struct stat s = {};
  EXPECT_EQ(stat(path.c_str(), &s), 0) << path << ": " << strerror(errno);
  return s;
}

struct stat Lstat(const std::string &path) {
  struct stat s = {};
  EXPECT_EQ(lstat(path.c_str(), &s), 0) << path << ": " << strerror(errno);
  return s;
}

bool PathExists(const std::string &path) {
  struct stat s;
  return lstat(path.c_str(), &s) == 0;
}

void MakeDir(const std::string &path, mode_t mode) {
  EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

std::vector<std::string> DirNames(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "opendir " << dir << ": " << strerror(errno);
    return names;
  }
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  // readdir gives names in the file system's own order; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult MakeTree(const std::string &root, std::initializer_list<TreeEntry> entries) {
  static const std::string kArrow = " -> ";
  for (const TreeEntry &e : entries) {
    const std::string &spec = e.spec;
    size_t arrow = spec.find(kArrow);
    std::string err;
    bool ok;
    // The slash is tested before the arrow, so a spec ending in '/' is a directory whatever else
    // it holds. Parents are not created: a directory must be listed before its content.
    if (!spec.empty() && spec.back() == '/') {
      std::string path = root + "/" + spec.substr(0, spec.size() - 1);
      ok = mkdir(path.c_str(), 0755) == 0;
      if (!ok) err = strerror(errno);
    } else if (arrow != std::string::npos) {
      std::string path = root + "/" + spec.substr(0, arrow);
      // For "l -> a/x" the arrow is at 1, so the link is root/l and the target starts at 1 + 4 =
      // 5, "a/x". The target is stored as written, without root, and resolves from the link's own
      // directory.
      ok = symlink(spec.c_str() + arrow + kArrow.size(), path.c_str()) == 0;
      if (!ok) err = strerror(errno);
    } else {
      ok = WriteAll(root + "/" + spec, e.data, &err);
    }
    if (!ok)
      return ::testing::AssertionFailure() << "cannot make [" << spec << "] under " << root << ": " << err;
  }
  return ::testing::AssertionSuccess();
}

bool UserXattrsWork(const TempDir &dir) {
  std::string probe = dir / "xattr-probe";
  std::string err;
  if (!WriteAll(probe, "", &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  bool ok = setxattr(probe.c_str(), "user.x", "1", 1, 0) == 0;
  // unlink may overwrite errno, which callers read to learn why the probe failed.
  int saved = errno;
  unlink(probe.c_str());
  errno = saved;
  return ok;
}

std::string PosixAclValue(uint32_t uid, uint16_t perm) {
  // Version 2, then {tag, perm, id} little-endian, in tag order.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNoId = 0xffffffffu;
  // Entries without a named user carry kNoId. The r-- mask caps the named user: with perm 6 the
  // effective right is still read only.
  const Entry entries[] = {{0x01, 6, kNoId}, {0x02, perm, uid}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}};
  std::string v;
  auto put = [&](uint32_t x, int bytes) {
    // Shifting out the lowest byte first gives the same bytes on any host: 65534 in 4 bytes is fe
    // ff 00 00. The whole value is 4 + 5 * 8 = 44 bytes.
    for (int i = 0; i < bytes; i++) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const Entry &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

bool PosixAclsWork(const TempDir &dir) {
  std::string probe = dir / "acl-probe";
  std::string err;
  if (!WriteAll(probe, "", &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  const std::string acl = PosixAclValue(65534, 4);
  bool ok = setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  int saved = errno;
  unlink(probe.c_str());
  errno = saved;
  return ok;
}

// ---- Stat records -----------------------------------------------------------

namespace {

// Both values must deduce the same T, which is why callers cast the system's field to the record's
// type. A mismatch appends text such as " uid=0 (system 1000)", so one message lists every
// differing field.
template <typename T>
void Compare(std::string *diff, const char *field, T got, T want) {
  if (got != want)
    *diff += " " + std::string(field) + "=" + std::to_string(got) + " (system " + std::to_string(want) + ")";
}

}  // namespace

::testing::AssertionResult StatFieldsMatch(const os_stat_t &st, const struct stat &s) {
  std::string diff;
  Compare(&diff, "mode", st.mode, (uint32_t)s.st_mode);
  Compare(&diff, "uid", st.uid, (uint32_t)s.st_uid);
  Compare(&diff, "gid", st.gid, (uint32_t)s.st_gid);
  Compare(&diff, "size", st.size, (int64_t)s.st_size);
  Compare(&diff, "atime.sec", st.atime.sec, (int64_t)s.st_atim.tv_sec);
  Compare(&diff, "atime.nsec", st.atime.nsec, (int32_t)s.st_atim.tv_nsec);
  Compare(&diff, "mtime.sec", st.mtime.sec, (int64_t)s.st_mtim.tv_sec);
  Compare(&diff, "mtime.nsec", st.mtime.nsec, (int32_t)s.st_mtim.tv_nsec);
  Compare(&diff, "ctime.sec", st.ctime.sec, (int64_t)s.st_ctim.tv_sec);
  Compare(&diff, "ctime.nsec", st.ctime.nsec, (int32_t)s.st_ctim.tv_nsec);
  Compare(&diff, "nlink", st.nlink, (uint64_t)s.st_nlink);
  Compare(&diff, "dev", st.dev, (uint64_t)s.st_dev);
  Compare(&diff, "rdev", st.rdev, (uint64_t)s.st_rdev);
  Compare(&diff, "ino", st.ino, (uint64_t)s.st_ino);
  Compare(&diff, "blksize", st.blksize, (int64_t)s.st_blksize);
  Compare(&diff, "blocks", st.blocks, (uint64_t)s.st_blocks);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stat record differs:" << diff;
}

::testing::AssertionResult StatMatchesLstat(const os_stat_t &st, const std::string &path) {
  struct stat s;
  if (lstat(path.c_str(), &s) != 0)
    return ::testing::AssertionFailure() << "lstat " << path << ": " << strerror(errno);
  ::testing::AssertionResult r = StatFieldsMatch(st, s);
  if (!r) return r << " [" << path << "]";
  if (st.reserved != 0)
    return ::testing::AssertionFailure() << "reserved=" << st.reserved << " [" << path << "]";
  return r;
}

// ---- Allocator hooks --------------------------------------------------------

namespace {

pl_malloc_hooks_t g_next;  // the hooks the active guard passes calls on to
bool g_guard_alive = false;
std::atomic<int> g_countdown{0};
std::atomic<unsigned> g_mallocs{0};
std::atomic<unsigned> g_reallocs{0};

// Must run before the new hooks are installed: a later copy would make g_next point at the guard's
// own hooks, and forwarding would recurse.
void ClaimGuard() {
  if (g_guard_alive) ADD_FAILURE() << "allocator guards do not nest";
  g_guard_alive = true;
  g_next = g_pl_malloc_hooks;
}

// True for the call that takes the countdown from 1 to 0.
bool FailThisCall() {
  // With a countdown of 3, successive calls see 3, 2 and 1, and only the third returns true; at 0
  // the loop is skipped and calls succeed. A failed exchange reloads c, so two threads cannot both
  // take the step from 1 to 0.
  int c = g_countdown.load();
  while (c > 0 && !g_countdown.compare_exchange_weak(c, c - 1)) {
  }
  return c == 1;
}

void *FailingMalloc(unsigned size) { return FailThisCall() ? nullptr : g_next.malloc(size); }
void *FailingRealloc(void *p, unsigned size) { return FailThisCall() ? nullptr : g_next.realloc(p, size); }
void *CountingMalloc(unsigned size) {
  g_mallocs++;
  return g_next.malloc(size);
}
void *CountingRealloc(void *p, unsigned size) {
  g_reallocs++;
  return g_next.realloc(p, size);
}

}  // namespace

FailNthAlloc::FailNthAlloc(int nth, Hook hook) : saved_(g_pl_malloc_hooks) {
  ClaimGuard();
  // Set before the hook goes in, so the first call through it is already counted.
  g_countdown = nth;
  if (hook == kMalloc)
    pl_malloc_init(FailingMalloc, saved_.realloc, saved_.free);
  else
    pl_malloc_init(saved_.malloc, FailingRealloc, saved_.free);
}

// Threads started under the guard (a server's, a pool's) may still allocate:
// the hooks go back through the atomic set-up call.
FailNthAlloc::~FailNthAlloc() {
  pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
  // Zeroed so that a thread still entering a failing hook passes its call on. g_next keeps its
  // value for the same reason.
  g_countdown = 0;
  g_guard_alive = false;
}

CountAllocs::CountAllocs() : saved_(g_pl_malloc_hooks) {
  ClaimGuard();
  // Reset before installation, so calls counted from the first moment are not lost.
  g_mallocs = 0;
  g_reallocs = 0;
  pl_malloc_init(CountingMalloc, CountingRealloc, saved_.free);
}

CountAllocs::~CountAllocs() {
  pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
  g_guard_alive = false;
}

unsigned CountAllocs::mallocs() const { return g_mallocs; }
unsigned CountAllocs::reallocs() const { return g_reallocs; }

// ---- Process state ----------------------------------------------------------

pid_t ForkingParent() { return gettid() == getpid() ? getpid() : 0; }

// Failures leave through _exit, because the child holds a copy of the test program and must not
// run its exit handlers or flush its buffered output.
void EndWithParent(pid_t parent) {
  if (parent == 0) return;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
  // The parent may have ended between the fork and the call above.
  if (getppid() != parent) _exit(126);
}

EnvGuard::EnvGuard(const char *name) : name_(name) {
  const char *v = getenv(name);
  had_ = v != nullptr;
  // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv.
  if (had_) old_ = v;
}

EnvGuard::EnvGuard(const char *name, const char *value) : EnvGuard(name) { set(value); }

// old() is NULL for a variable that was unset, so it is removed again, while one that was set but
// empty comes back empty.
EnvGuard::~EnvGuard() { set(old()); }

void EnvGuard::set(const char *value) {
  if (value != nullptr)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

CwdGuard::CwdGuard() {
  char buf[PATH_MAX] = "";
  EXPECT_NE(getcwd(buf, sizeof buf), nullptr) << strerror(errno);
  saved_ = buf;
}

CwdGuard::CwdGuard(const std::string &dir) : CwdGuard() {
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir << ": " << strerror(errno);
}

// The return goes by path, so the saved directory must still exist under that name.
CwdGuard::~CwdGuard() { EXPECT_EQ(chdir(saved_.c_str()), 0) << saved_ << ": " << strerror(errno); }

std::string GetX(const std::string &path, const char *name) {
  char buf[65536];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

bool SetX(const std::string &path, const char *name, const std::string &value) {
  // Flags of 0 create the attribute or replace an existing one.
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Pieces of the attack cases against a kmsd running as root: a served tree
// with sentinels outside the export root and in another user's area, the
// requests of a hostile client, and a racer that swaps names under the
// daemon as an unprivileged local user.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir.h"
#include "support/tree_snapshot.h"

namespace kmsd_attack {

using namespace kmsd_e2e;

// alice's uid and gid; the local user who shares her area has them too.
constexpr uid_t kAliceId = 4242;
constexpr uid_t kBobId = 4343;
// eve's uid: her root is the user area alice/eveh inside alice's tree.
constexpr uid_t kEveId = 4646;

// alice: the whole export root as herself; bob: confined to bob/; ro:
// read-only; ops: a root-equivalent backup account; eve: the area eveh in
// alice's tree, her identity taken from its owner.
inline std::string UserTable(bool alice_read_only = false, bool with_bob = true) {
  // Appended piece by piece: gcc 12 takes a chain of temporaries here for
  // an overflow (-Warray-bounds) when it inlines the chain.
  std::string t = "[alice]\npwd=alice-pw\nuid=4242\ngid=4242\n";
  if (alice_read_only) t += "read_only=1\n";
  if (with_bob) t += "[bob]\npwd=bob-pw\nroot=bob\nuid=4343\ngid=4343\n";
  t += "[ro]\npwd=ro-pw\nread_only=1\nuid=4545\ngid=4545\n"
       "[ops]\npwd=ops-pw\nowners=1\n"
       "[eve]\npwd=eve-pw\nroot=alice/eveh\n";
  return t;
}

inline const char kOutsideSecret[] = "outside secret: never served";
inline const char kBobSecret[] = "bob's secret: alice never reads it";

inline void Chown(const std::string &path, uid_t id) { EXPECT_EQ(0, lchown(path.c_str(), id, id)) << path; }

// Removes a tree without following a link (the racer's own entries).
inline void RemoveAll(const std::string &path) {
  // The racer's entries come and go: what cannot be removed is left.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The daemon over this layout of its temporary directory:
//   outside/          root 0755: secret (root 0600), sub/ with x0..x3
//   root/             the export root
//   root/alice/       alice's, race/ in it for the racer, eveh/ (eve's)
//   root/bob/         bob's (0700), secret (bob 0600)
//   root/rootfile     root 0600
class Bed {
 public:
  explicit Bed(const std::string &server = "") : d_(DaemonOptions{UserTable(), server, "", false}) {}

  bool Start() {
    // The racer, a local user, reaches its directory through the temporary one.
    if (chmod(d_.dir().c_str(), 0711) != 0) return false;
    outside_ = d_.dir() + "/outside";
    MakeDir(outside_);
    WriteFile(outside_ + "/secret", kOutsideSecret, 0600);
    MakeDir(outside_ + "/sub");
    for (int i = 0; i < 4; i++) WriteFile(outside_ + "/sub/x" + std::to_string(i), "victim", 0644);
    MakeDir(Path("alice"));
    Chown(Path("alice"), kAliceId);
    MakeDir(Path("alice/race"));
    Chown(Path("alice/race"), kAliceId);
    MakeDir(Path("alice/eveh"));
    Chown(Path("alice/eveh"), kEveId);
    MakeDir(Path("bob"), 0700);
    Chown(Path("bob"), kBobId);
    WriteFile(Path("bob/secret"), kBobSecret, 0600);
    Chown(Path("bob/secret"), kBobId);
    WriteFile(Path("rootfile"), "root's own file", 0600);
    if (!d_.Start()) return false;
    before_ = Sentinels();
    return true;
  }

  // Puts the outside secret back as it was made (content, mode, owner) and
  // removes the names hard-linked to it below root/alice, so that one
  // attack that got through does not hide the next; nothing is touched
  // while the sentinels are intact.
  void RestoreOutsideSecret() {
    if (Sentinels() == before_) return;
    const std::string secret = outside_ + "/secret";
    struct stat st {};
    if (lstat(secret.c_str(), &st) == 0 && st.st_nlink > 1) {
      if (DIR *dir = opendir(Path("alice").c_str())) {
        std::vector<std::string> names;
        while (dirent *e = readdir(dir)) names.push_back(e->d_name);
        closedir(dir);
        for (const std::string &n : names)
          if (Lstat(Path("alice/" + n)).st_ino == st.st_ino) unlink(Path("alice/" + n).c_str());
      }
    }
    WriteFile(secret, kOutsideSecret, 0600);
    EXPECT_EQ(0, lchown(secret.c_str(), 0, 0));
  }

  Daemon &d() { return d_; }
  std::string Path(const std::string &rel) const { return d_.root() + "/" + rel; }
  const std::string &outside() const { return outside_; }
  const std::string &before() const { return before_; }

  // Every sentinel by content, mode, owner, inode and link count, and the
  // trees around them by their entries.
  std::string Sentinels() const {
    std::string s;
    for (const std::string &p : {outside_ + "/secret", outside_ + "/sub", Path("bob/secret"), Path("rootfile")}) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) {
        s += p + " missing\n";
        continue;
      }
      char line[256];
      snprintf(line, sizeof line, " mode=%o owner=%u:%u ino=%llu links=%llu ", (unsigned)st.st_mode,
               (unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned long long)st.st_ino,
               (unsigned long long)st.st_nlink);
      s += p + line + (S_ISREG(st.st_mode) ? ContentHash(ReadFile(p)) : "") + "\n";
    }
    SnapshotOptions o;
    o.owners = true;
    return s + "outside:\n" + SnapshotTree(outside_, o) + "bob:\n" + WithoutTemporaries(SnapshotTree(Path("bob"), o));
  }

  // A snapshot less the temporaries of unfinished writes: a write that a
  // parked context of the tree's own user holds open is no change of it.
  static std::string WithoutTemporaries(const std::string &snap) {
    std::string out;
    for (size_t at = 0; at < snap.size();) {
      size_t nl = snap.find('\n', at);
      if (nl == std::string::npos) nl = snap.size() - 1;
      const std::string line = snap.substr(at, nl + 1 - at);
      const size_t sp = line.find_last_of(" /");
      const std::string name = sp == std::string::npos ? "" : line.substr(sp + 1, line.size() - sp - 2);
      if (!os_replace_is_tmp(name.c_str())) out += line;
      at = nl + 1;
    }
    return out;
  }

 private:
  Daemon d_;
  std::string outside_, before_;
};

// A logged-in client connection, closed with the exit request unless dropped.
struct Cli {
  Cli(const Daemon &d, const std::string &user, const std::string &pwd, const std::string &query = "") {
    c = kmsd_cli_connect(d.Url(user + ":" + pwd, false, query).c_str(), &err);
  }
  ~Cli() {
    if (c != nullptr) kmsd_cli_exit(c);
  }
  Cli(const Cli &) = delete;
  Cli &operator=(const Cli &) = delete;
  // Closes the socket without a word: the daemon sees a broken connection.
  void Drop() {
    kmsd_cli_free(c);
    c = nullptr;
  }
  kmsd_cli_ctx_t *c = nullptr;
  vperror_t err{};
};

inline std::string Esc(const std::string &s) {
  char *e = str_escape_tab_n(s.data(), (int)s.size());
  std::string r = e != nullptr ? e : "";
  os_free(e);
  return r;
}

// One ioctl2 on handle 0 with a text and its NUL (or none); the reply data.
inline int Ioctl(kmsd_cli_ctx_t *c, uint32_t cmd, const std::string *text, std::string *out = nullptr,
                 int olen = 1 << 20) {
  std::string buf((size_t)olen, '\0');
  int n = 0;
  const int rc = cli_ioctl2(c, 0, cmd, text != nullptr ? text->c_str() : nullptr,
                            text != nullptr ? (int)text->size() + 1 : 0, &buf[0], olen, &n);
  if (out != nullptr) out->assign(buf.data(), rc == 0 ? (size_t)n : 0);
  return rc;
}

inline bool OpenBatch(kmsd_cli_ctx_t *c) {
  const std::string opts = "1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  return Ioctl(c, 10130, &opts) == 0;
}

inline size_t Count(const std::string &s, char ch) { return (size_t)std::count(s.begin(), s.end(), ch); }

// Read-list frames in a reply.
inline size_t Frames(const std::string &reply) {
  std::string buf = reply;
  size_t n = 0;
  uint32_t pos = 0, used = 0;
  while (pos < buf.size()) {
    mfile_frame_t f{};
    if (libmfile_read_get_data_len_err(&buf[pos], (uint32_t)(buf.size() - pos), &used, &f) != 0 || used == 0) break;
    os_free(f.data);
    pos += used;
    n++;
  }
  return n;
}

// One batch command and its reply, read until done says it is whole (or
// 10 s passed); "error <status>" when the command itself is refused.
inline std::string Batch(kmsd_cli_ctx_t *c, uint32_t cmd, const std::string &dir, const std::string &list,
                         const std::function<bool(const std::string &)> &done) {
  const std::string text = Esc(dir) + "\t" + Esc(list);
  if (Ioctl(c, cmd, &text) != 0) return "error " + std::to_string(c->last_error);
  std::string all, part;
  const std::string name = "attack";
  const uint64_t end = os_monotonic_ms() + 10000;
  while (!done(all) && os_monotonic_ms() < end) {
    if (Ioctl(c, 10132, &name, &part) != 0) break;
    all += part;
  }
  return all;
}

// The done tests of the reply forms: n items answered.
inline std::function<bool(const std::string &)> Items(size_t n, char per_item) {
  return [n, per_item](const std::string &r) { return Count(r, per_item) >= n; };
}
inline std::function<bool(const std::string &)> ReadItems(size_t n) {
  return [n](const std::string &r) { return Frames(r) >= n; };
}

// A write-list line for a regular file with its data and attributes.
inline std::string WriteLine(const std::string &name, const std::string &data, uint32_t mode, uint32_t uid = 0,
                             uint32_t gid = 0) {
  os_file_lstat_t st{};
  st.type = OS_FILE_TYPE_REG;
  st.mode = mode;
  st.mtime = st.atime = st.ctime = 1500000000;
  st.uid = uid;
  st.gid = gid;
  st.link = "";
  std::string b64(data.size() * 2 + 8, '\0');
  const int n = str_base64_encode(data.data(), (uint32_t)data.size(), &b64[0], (uint32_t)b64.size());
  b64.resize(n > 0 ? (size_t)n : 0);
  char line[8192];
  EXPECT_EQ(0, libmfile_write_sprintf(Esc(name).c_str(), &st, b64.c_str(), line, sizeof line));
  return std::string(line) + "\n";
}

// The eight attribute fields of the file ioctl commands.
inline std::string AttrFields(uint32_t mode, uint32_t uid, uint32_t gid) {
  char t[128];
  snprintf(t, sizeof t, "%u\t%x\t%x\t%x\t%x\t%x\t%u\t%u", (unsigned)OS_FILE_TYPE_REG, (unsigned)mode, (unsigned)mode,
           1500000000u, 1500000000u, 1500000000u, (unsigned)uid, (unsigned)gid);
  return t;
}

// ---- Racer ----------------------------------------------------------------------

// Two names of one directory that trade places: name is a real entry (a
// file, or a directory holding files x0..x3 and "secret"), alt a link to
// target, until they are exchanged.
struct SwapPair {
  std::string name, alt, target;
  bool dir;
};

// True when this kernel and file system exchange names atomically.
inline bool RenameExchangeWorks(const std::string &dir) {
  const std::string a = dir + "/.xa", b = dir + "/.xb";
  WriteFile(a, "a");
  WriteFile(b, "b");
  const bool ok = renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 && ReadFile(a) == "b";
  unlink(a.c_str());
  unlink(b.c_str());
  return ok;
}

// A forked child that runs as uid:gid and exchanges each pair's names in a
// loop, remaking a pair one of whose names went missing, until Stop or ms
// pass.
class Racer {
 public:
  Racer(const std::string &dir, std::vector<SwapPair> pairs, uid_t id, int ms) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[1]);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0 || chdir(dir.c_str()) != 0) _exit(2);
      Run(pairs, p[0], ms);
      _exit(0);
    }
    close(p[0]);
    stop_fd_ = p[1];
  }
  ~Racer() { Stop(); }
  // False when the child could not take its identity or remake a name.
  bool Stop() {
    if (pid_ <= 0) return ok_;
    close(stop_fd_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    ok_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return ok_;
  }

 private:
  static void Make(const SwapPair &sp) {
    RemoveAll(sp.name);
    RemoveAll(sp.alt);
    if (sp.dir) {
      mkdir(sp.name.c_str(), 0755);
      for (const char *n : {"x0", "x1", "x2", "x3", "secret"}) {
        const int fd = open((sp.name + "/" + n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
      }
    } else {
      const int fd = open(sp.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (write(fd, "decoy", 5) != 5) _exit(3);
        close(fd);
      }
    }
    if (symlink(sp.target.c_str(), sp.alt.c_str()) != 0) _exit(3);
  }
  static void Run(const std::vector<SwapPair> &pairs, int stop_fd, int ms) {
    for (const SwapPair &sp : pairs) Make(sp);
    const uint64_t end = os_monotonic_ms() + (uint64_t)ms;
    for (unsigned long round = 0;; round++) {
      for (const SwapPair &sp : pairs)
        if (renameat2(AT_FDCWD, sp.name.c_str(), AT_FDCWD, sp.alt.c_str(), RENAME_EXCHANGE) != 0) Make(sp);
      if (round % 64 == 0) {
        pollfd pf = {stop_fd, POLLIN, 0};
        if (poll(&pf, 1, 0) != 0 || os_monotonic_ms() >= end) return;
      }
    }
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  bool ok_ = false;
};

}  // namespace kmsd_attack

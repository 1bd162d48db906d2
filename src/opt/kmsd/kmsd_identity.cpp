// Identities: what a logged-in session acts as, and what it may hand out.
//
// A root daemon serves many users from one process. The kernel's own checks
// are made to apply to each of them by giving the session thread the user's
// file-system ids and supplementary groups: both are per thread on Linux
// (the raw setgroups call is; glibc's setgroups() changes every thread of
// the process, so it is not used here), and a thread inherits them from the
// thread that starts it, so the services a session starts act as its user
// too. What permission bits cannot express (owners handed to others,
// set-ID bits, device nodes, attribute namespaces of the system) is refused
// or dropped by the handlers through the policy calls below.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_thread.h"
#include "librdir/mfile.h"

namespace {

// The ids of nobody / nogroup where the system has no such names.
constexpr uint32_t kNobodyId = 65534;
// Supplementary groups one account may bring along.
constexpr int kGroupsMax = 256;

// What the thread had before its first switch, to go back to when the same
// connection logs in again as a user who switches nothing.
struct ThreadCreds {
  bool switched = false;
  std::vector<gid_t> groups;
};
thread_local ThreadCreds t_creds;

// The per-thread system call; 32-bit x86 has the 32-bit-id variant.
int thread_setgroups(size_t n, const gid_t *list) {
#ifdef SYS_setgroups32
  return (int)syscall(SYS_setgroups32, n, list);
#else
  return (int)syscall(SYS_setgroups, n, list);
#endif
}

int thread_caps(__user_cap_data_struct *data, bool set) {
  __user_cap_header_struct h{};
  h.version = _LINUX_CAPABILITY_VERSION_3;
  h.pid = 0;  // the calling thread
  return (int)syscall(set ? SYS_capset : SYS_capget, &h, data);
}

// The effective capabilities of the calling thread: all it is permitted
// (restore) or only the two that a later switch needs. Without the others
// the kernel itself refuses what a confined session must not do (devices,
// capability and trusted attributes, owners), should a check here miss it.
int set_effective_caps(bool all) {
  __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
  if (thread_caps(d, false) != 0) return -1;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) d[i].effective = all ? d[i].permitted : 0;
  if (!all) d[0].effective = d[0].permitted & ((1u << CAP_SETUID) | (1u << CAP_SETGID));
  return thread_caps(d, true);
}

// The supplementary groups of uid's account with gid first; gid alone when
// uid has no account here.
std::vector<gid_t> groups_of(uint32_t uid, uint32_t gid) {
  std::vector<gid_t> out{(gid_t)gid};
  unsigned size = 1024;
  for (;;) {
    std::vector<char> buf(size);
    passwd pw;
    passwd *found = nullptr;
    const int rc = getpwuid_r((uid_t)uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return out;
    int n = kGroupsMax;
    std::vector<gid_t> list((size_t)n);
    if (getgrouplist(pw.pw_name, (gid_t)gid, list.data(), &n) < 0) n = kGroupsMax;
    list.resize((size_t)(n > 0 ? n : 0));
    for (gid_t g : list)
      if (g != (gid_t)gid) out.push_back(g);
    return out;
  }
}

// The primary group of uid's account, or -1.
int64_t primary_gid(uint32_t uid) {
  std::vector<char> buf(4096);
  passwd pw;
  passwd *found = nullptr;
  if (getpwuid_r((uid_t)uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
  return (int64_t)pw.pw_gid;
}

uint32_t id_or_nobody(int id) { return id >= 0 ? (uint32_t)id : kNobodyId; }

bool has_prefix(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Whether someone other than root and uid may change the entries of the
// directory st describes (and so put another directory, or a link, where
// the user's root was): an owner of its own (write permission or not: the
// owner may give it to itself at any moment), a writable group other than
// root's, an ACL whose mask lets named users or groups write, or write
// permission for others.
bool others_may_replace(const KmsdRootStep &st, uint32_t uid) {
  const bool owner_other = st.uid != 0 && st.uid != uid;
  const bool group_other = (st.gid != 0 || st.acl) && (st.mode & S_IWGRP) != 0;
  return owner_other || group_other || (st.mode & S_IWOTH) != 0;
}

}  // namespace

int kmsd_identity_parse_id(const std::string &text, bool group, int64_t *out) {
  if (text.empty()) return -1;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 10) return -1;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    // -1 means "unchanged" to every id call: never an identity.
    if (v >= 0xFFFFFFFFull) return -1;
    *out = (int64_t)v;
    return 0;
  }
  const int id = group ? os_get_gid_by_name(text.c_str()) : os_get_uid_by_name(text.c_str());
  if (id < 0) return -1;
  *out = id;
  return 0;
}

int kmsd_identity_resolve(const KmsdUser &u, int root_fd, KmsdIdentity *out) {
  *out = KmsdIdentity{};
  out->owners = u.owners;
  if (geteuid() != 0) {
    // A daemon of a plain user can give nobody rights it lacks: it acts as
    // itself for every session.
    out->uid = (uint32_t)geteuid();
    out->gid = (uint32_t)getegid();
    return 0;
  }
  if (u.owners) return 0;  // root-equivalent: uid and gid stay the daemon's
  struct stat st;
  if (fstat(root_fd, &st) != 0) return -1;
  const bool root_owned = st.st_uid == 0;
  if (u.uid >= 0)
    out->uid = (uint32_t)u.uid;
  else
    out->uid = root_owned ? id_or_nobody(os_get_uid_by_name("nobody")) : (uint32_t)st.st_uid;
  if (u.gid >= 0) {
    out->gid = (uint32_t)u.gid;
  } else if (u.uid >= 0 && primary_gid(out->uid) >= 0) {
    out->gid = (uint32_t)primary_gid(out->uid);
  } else {
    out->gid = root_owned ? id_or_nobody(os_get_gid_by_name("nogroup")) : (uint32_t)st.st_gid;
  }
  out->switched = true;
  return 0;
}

int kmsd_identity_apply(const KmsdIdentity &id) {
  ThreadCreds &t = t_creds;
  if (!id.switched) {
    if (!t.switched) return 0;
    // Back to the daemon's own, capabilities first: the groups and ids
    // below need them.
    if (set_effective_caps(true) != 0) return -1;
    setfsuid(geteuid());
    setfsgid(getegid());
    if ((uid_t)setfsuid((uid_t)-1) != geteuid() || (gid_t)setfsgid((gid_t)-1) != getegid()) {
      errno = EPERM;
      return -1;
    }
    if (thread_setgroups(t.groups.size(), t.groups.data()) != 0) return -1;
    t.switched = false;
    return 0;
  }
  if (!t.switched) {
    const int n = getgroups(0, nullptr);
    if (n < 0) return -1;
    t.groups.resize((size_t)n);
    if (n > 0 && getgroups(n, t.groups.data()) != n) return -1;
  }
  // Once the thread switched its capabilities are cut: a second login on
  // the same connection gets them back before it switches anew.
  if (t.switched && set_effective_caps(true) != 0) return -1;
  const std::vector<gid_t> groups = groups_of(id.uid, id.gid);
  if (thread_setgroups(groups.size(), groups.data()) != 0) return -1;
  t.switched = true;  // from here on the thread is no longer the daemon's own
  setfsgid((gid_t)id.gid);
  setfsuid((uid_t)id.uid);
  // Both calls answer the previous id whatever happened: asking again with
  // an invalid id reads the current one.
  if ((gid_t)setfsgid((gid_t)-1) != (gid_t)id.gid || (uid_t)setfsuid((uid_t)-1) != (uid_t)id.uid) {
    errno = EPERM;
    return -1;
  }
  return set_effective_caps(false);
}

bool kmsd_identity_begin(KmsdSession *s, const std::string &user, const KmsdUser &u, int root_fd,
                         const std::vector<KmsdRootStep> &steps) {
  // The handles and services of the connection were opened with the
  // identity of its login (an owners account's as root): another user must
  // not go on with them.
  if (s->logged_in && s->id.user != user) {
    KMSD_LOG(LOG2_WARN, "peer %s: login as [%.64s] refused: the connection is logged in as [%.64s]\n",
             s->peer.c_str(), StrShown(user).c_str(), s->id.user.c_str());
    close(root_fd);
    kmsd_reply_error(s, VERR_ACCESS_DENIED, "access denied: the connection is logged in as another user");
    return false;
  }
  KmsdIdentity id;
  const bool resolved = kmsd_identity_resolve(u, root_fd, &id) == 0;
  // The root was opened without links, but a directory on its way that
  // another user may change lets that user put any directory of theirs (or
  // one they reach) in its place before the next login. The check is made
  // on the directories the root was opened through: only root and the
  // identity the table gives may change them. An identity taken from the
  // root's owner is one such a user could choose, so then only root may.
  uint32_t acting = (uint32_t)geteuid();
  if (id.switched) acting = u.uid >= 0 ? id.uid : 0;
  for (size_t i = 0; resolved && i < steps.size(); i++) {
    const KmsdRootStep &st = steps[i];
    if (!others_may_replace(st, acting)) continue;
    KMSD_LOG(LOG2_ERR,
             "user [%.64s]: root [%s] refused: it lies in [%s] (owner %u, group %u, mode %03o), which a user other "
             "than root%s may change\n",
             user.c_str(), u.root.c_str(), st.path.c_str(), st.uid, st.gid, st.mode & 07777u,
             acting != 0 ? (" and uid " + std::to_string(acting)).c_str() : "");
    close(root_fd);
    kmsd_reply_error(s, VERR_ACCESS_DENIED, "the user's root is refused: it lies in a directory another user may change");
    return false;
  }
  if (!resolved || kmsd_identity_apply(id) != 0) {
    const int e = errno;
    KMSD_LOG(LOG2_ERR, "user [%.64s]: identity uid=%u gid=%u cannot be taken: %s\n", user.c_str(), id.uid, id.gid,
             strerror(e));
    close(root_fd);
    // The thread may be left between two identities: nothing more is
    // served on it before a login succeeds.
    s->logged_in = false;
    kmsd_reply_error(s, VERR_ACCESS_DENIED, "the user's identity cannot be taken");
    return false;
  }
  id.user = user;
  s->id = id;
  KMSD_LOG(LOG2_INFO, "user [%.64s] acts as uid=%u gid=%u%s%s\n", user.c_str(), id.uid, id.gid,
           id.switched ? "" : " (the daemon's own)", id.owners ? ", owners kept" : "");
  return true;
}

bool kmsd_identity_keeps_owners(const KmsdSession *s) { return s->srv->users == nullptr || s->id.owners; }

uint32_t kmsd_identity_uid(const KmsdSession *s) { return s->id.switched ? s->id.uid : (uint32_t)geteuid(); }

int kmsd_identity_open_own(const KmsdSession *s, int dfd, const char *leaf, int flags) {
  return libmfile_open_own(dfd, leaf, flags, kmsd_identity_uid(s));
}

namespace {

// Directories one context may hold granted (each keeps a descriptor).
constexpr size_t kDirGrantsMax = 64;
// Descriptors of the budget a recursive listing holds ready for the
// directories its walk grants: the walk runs on the listing's own thread,
// which cannot ask the budget as a session does.
constexpr int kWalkReserve = 16;

// The owner bits a session's work needs in a directory: reading and search,
// and making entries unless the account is read-only.
mode_t needed_bits(bool read_only) { return read_only ? (S_IRUSR | S_IXUSR) : S_IRWXU; }

// Whether gid is the calling thread's file-system group or one of its
// supplementary groups (both per thread).
bool acting_in_group(uint32_t gid) {
  if ((uint32_t)setfsgid((gid_t)-1) == gid) return true;
  gid_t list[kGroupsMax + 1];
  const int n = getgroups(kGroupsMax + 1, list);
  for (int i = 0; i < n; i++)
    if ((uint32_t)list[i] == gid) return true;
  return false;
}

// Grants the directory pin (an O_PATH descriptor, taken: kept with the
// grant or closed) where uid owns it and its mode lacks bits the work
// needs; charge(n) has the grants hold one more descriptor of the budget
// (n in all), false when it cannot. Under g.mu.
template <typename Charge>
void grant_pinned_locked(KmsdDirGrants &g, uint32_t uid, bool read_only, int pin, Charge charge) {
  struct stat st;
  const mode_t want = needed_bits(read_only);
  // The owner is judged on the pinned inode itself: the kernel lets the
  // session's user change the mode of its own entries only.
  // A mode change by a user outside the directory's group drops its
  // set-group-ID bit, which that user could not set again: its mode could
  // not go back, so it is not opened up.
  if (g.held.size() >= kDirGrantsMax || fstat(pin, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & want) == want || ((st.st_mode & S_ISGID) != 0 && !acting_in_group((uint32_t)st.st_gid))) {
    close(pin);
    return;
  }
  for (const KmsdDirGrants::Grant &x : g.held) {
    if (x.dev == (uint64_t)st.st_dev && x.ino == (uint64_t)st.st_ino) {
      close(pin);
      return;
    }
  }
  const uint32_t was = st.st_mode & 07777;
  const uint32_t granted = was | want;
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin);
  if (chmod(proc, granted) != 0) {
    close(pin);
    return;
  }
  if (!charge(g.held.size() + 1)) {
    if (chmod(proc, was) != 0) KMSD_LOG(LOG2_WARN | LOG2_ERRNO, "directory mode %o not set back: ", (unsigned)was);
    close(pin);
    return;
  }
  g.held.push_back(KmsdDirGrants::Grant{pin, (uint64_t)st.st_dev, (uint64_t)st.st_ino, was, granted});
}

// Adds n descriptors of the budget to c: taken as a charge of their own,
// then joined to c (both are the session's user's).
bool charge_more(KmsdSession *s, int n, KmsdCharge *c) {
  KmsdCharge more;
  if (!kmsd_budget_try_take(s, 0, n, &more)) return false;
  if (c->b == nullptr) {
    *c = std::move(more);
    return true;
  }
  c->fds += more.fds;
  more.b = nullptr;  // given back with c now
  more.user.reset();
  more.fds = 0;
  return true;
}

bool confined(const KmsdSession *s) { return !kmsd_identity_keeps_owners(s) && s->ctx != nullptr; }

// What a grant of the session gives: the context's read_only is set only
// when the context is registered, the session's at every login and reload.
bool grants_read_only(const KmsdSession *s) { return s->read_only || s->ctx->read_only; }

void session_grant(KmsdSession *s, int pin) {
  KmsdDirGrants &g = s->ctx->dir_grants;
  std::lock_guard<std::mutex> lock(g.mu);
  g.ident = s->id;
  grant_pinned_locked(g, kmsd_identity_uid(s), grants_read_only(s), pin,
                      [&](size_t) { return charge_more(s, 1, &g.charge); });
}

// The components of a wire path; false for one with a ".." (never
// resolved here).
bool components(const char *path, std::vector<std::string> *out) {
  for (const char *p = path; *p != '\0';) {
    const char *slash = strchr(p, '/');
    const size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
    const std::string c(p, n);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(c);
    p += n;
    if (*p == '/') p++;
  }
  return true;
}

// Walks from the session's root to path, granting on the way each
// directory of the session's own whose mode refuses the search (or the
// listing, or the writing) the work below it needs, and the last one
// reached: path itself when dir, else its parent. Links are not followed:
// the walk ends at one.
void grant_walk(KmsdSession *s, const char *path, bool dir) {
  std::vector<std::string> comps;
  if (!components(path, &comps)) return;
  int cur = fcntl(s->root_fd, F_DUPFD_CLOEXEC, 0);
  const size_t steps = dir ? comps.size() : (comps.empty() ? 0 : comps.size() - 1);
  for (size_t i = 0; cur >= 0 && i < steps; i++) {
    int next = openat(cur, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == EACCES) {
      // The search of cur itself was refused: granted, the step is made
      // again.
      session_grant(s, fcntl(cur, F_DUPFD_CLOEXEC, 0));
      next = openat(cur, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(cur);
    cur = next;
  }
  if (cur >= 0) session_grant(s, cur);
}

// Gives each grant of held its mode back, on the calling thread.
void give_back(const std::vector<KmsdDirGrants::Grant> &held) {
  for (const KmsdDirGrants::Grant &g : held) {
    struct stat st;
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", g.pin);
    // A mode someone set since is theirs to keep.
    if (fstat(g.pin, &st) == 0 && (st.st_mode & 07777) == g.granted && chmod(proc, g.was) != 0)
      KMSD_LOG(LOG2_WARN | LOG2_ERRNO, "directory mode %o not set back: ", (unsigned)g.was);
  }
}

// Whether the calling thread's file operations act as id.
bool acting_as(const KmsdIdentity &id) {
  return (uint32_t)setfsuid((uid_t)-1) == id.uid && (uint32_t)setfsgid((gid_t)-1) == id.gid;
}

struct GiveBack {
  const std::vector<KmsdDirGrants::Grant> *held;
  KmsdIdentity ident;
};

// A thread of its own that takes the grants' identity and gives them back.
int give_back_as(void *arg) {
  const GiveBack *gb = static_cast<const GiveBack *>(arg);
  if (kmsd_identity_apply(gb->ident) != 0) {
    KMSD_LOG(LOG2_WARN | LOG2_ERRNO, "%u directory modes not set back: uid %u cannot be taken: ",
             (unsigned)gb->held->size(), gb->ident.uid);
    return -1;
  }
  give_back(*gb->held);
  return 0;
}

}  // namespace

void kmsd_identity_grants_end(KmsdDirGrants *g) {
  std::vector<KmsdDirGrants::Grant> held;
  KmsdIdentity ident;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    held.swap(g->held);
    ident = g->ident;
  }
  if (held.empty()) return;
  if (!ident.switched || acting_as(ident)) {
    give_back(held);
  } else {
    // Only the owner may set the mode (the session threads keep no other
    // right), and this thread may be serving another user's session: a
    // thread of the directories' own identity does it, and ends with it.
    GiveBack gb{&held, ident};
    os_thread_t *t = os_thread_init("kmsd_grants", give_back_as, &gb, 0);
    if (t == nullptr) {
      give_back(held);
    } else {
      os_thread_wait(t, -1, nullptr);
      os_thread_exit(t);
    }
  }
  for (const KmsdDirGrants::Grant &x : held) close(x.pin);
  std::lock_guard<std::mutex> lock(g->mu);
  if (g->held.empty()) g->charge.reset();
}

KmsdDirGrants::~KmsdDirGrants() { kmsd_identity_grants_end(this); }

void kmsd_identity_grant_own_dir(KmsdSession *s, const char *path) {
  if (!confined(s)) return;
  {
    std::lock_guard<std::mutex> lock(s->ctx->dir_grants.mu);
    if (s->ctx->dir_grants.held.size() >= kDirGrantsMax) return;
  }
  bool refused = false;
  const int pin = kmsd_path_open(s->root_fd, path, O_PATH | O_DIRECTORY, &refused);
  if (pin >= 0) {
    session_grant(s, pin);
    return;
  }
  // A directory of the session's own on the way refuses the search.
  if (pin == VERR_ACCESS_DENIED) grant_walk(s, path, true);
}

void kmsd_identity_reach(KmsdSession *s, const char *path) {
  if (!confined(s)) return;
  char name[OS_BENEATH_NAME_MAX + 1];
  bool refused = false;
  const int parent = kmsd_path_open_parent(s->root_fd, path, name, sizeof name, &refused);
  if (parent >= 0) {
    // Reached: the entry's own directory may still refuse its search.
    session_grant(s, parent);
    return;
  }
  if (parent == VERR_ACCESS_DENIED) grant_walk(s, path, false);
}

void kmsd_identity_walk_begin(KmsdSession *s, KmsdWalkGrants *w) {
  *w = KmsdWalkGrants{};
  if (!confined(s)) return;
  KmsdDirGrants &g = s->ctx->dir_grants;
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.reserve.fds == 0 && g.held.size() < kDirGrantsMax &&
      !charge_more(s, std::min(kWalkReserve, (int)(kDirGrantsMax - g.held.size())), &g.reserve))
    return;
  g.ident = s->id;
  w->ctx = s->ctx;
  w->uid = kmsd_identity_uid(s);
  w->read_only = grants_read_only(s);
}

void kmsd_identity_walk_end(KmsdWalkGrants *w) {
  if (w->ctx == nullptr) return;
  KmsdDirGrants &g = w->ctx->dir_grants;
  std::lock_guard<std::mutex> lock(g.mu);
  g.reserve.reset();
  w->ctx = nullptr;
}

void kmsd_identity_walk_grant(void *user, int pin) {
  KmsdWalkGrants *w = static_cast<KmsdWalkGrants *>(user);
  if (w == nullptr || w->ctx == nullptr) {
    close(pin);
    return;
  }
  KmsdDirGrants &g = w->ctx->dir_grants;
  std::lock_guard<std::mutex> lock(g.mu);
  grant_pinned_locked(g, w->uid, w->read_only, pin, [&](size_t n) {
    // One descriptor of the reserve passes to the grants' charge: the
    // budget's counts stay as they are.
    (void)n;
    if (g.reserve.fds <= 0) return false;
    if (g.charge.b == nullptr) {
      g.charge.b = g.reserve.b;
      g.charge.user = g.reserve.user;
    }
    g.reserve.fds--;
    g.charge.fds++;
    return true;
  });
}

void kmsd_identity_grant_done(KmsdSession *s, const char *path) {
  if (s->ctx == nullptr) return;
  KmsdDirGrants &g = s->ctx->dir_grants;
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.held.empty()) return;
  struct stat st;
  if (os_beneath_lstat(s->root_fd, path, &st) != 0) return;
  std::vector<KmsdDirGrants::Grant> &held = g.held;
  for (size_t i = 0; i < held.size(); i++) {
    if (held[i].dev == (uint64_t)st.st_dev && held[i].ino == (uint64_t)st.st_ino) {
      close(held[i].pin);
      held.erase(held.begin() + (long)i);
      if (held.empty()) g.charge.reset();
      return;
    }
  }
}

void kmsd_identity_filter_lstat(const KmsdSession *s, os_file_lstat_t *a) {
  if (kmsd_identity_keeps_owners(s)) return;
  a->uid = (uint32_t)-1;
  a->gid = (uint32_t)-1;
  a->mode &= ~06000u;
  a->mode_alt &= ~06000u;
}

int kmsd_identity_xattr_check(const KmsdSession *s, int root_fd, const char *rel, const char *name, bool write,
                              const char **why) {
  *why = "";
  if (kmsd_identity_keeps_owners(s) || has_prefix(name, "user.")) return 0;
  if (!write) {
    if (!has_prefix(name, "trusted.")) return 0;
    *why = "access denied: trusted attributes are not readable by this user";
    return VERR_ACCESS_DENIED;
  }
  if (os_xattr_is_posix_acl(name)) {
    struct stat st;
    if (os_beneath_lstat(root_fd, rel, &st) == 0 && st.st_uid == kmsd_identity_uid(s)) return 0;
    *why = "access denied: an ACL is set only on an entry the user owns";
    return VERR_ACCESS_DENIED;
  }
  *why = "access denied: only user.* attributes may be set by this user";
  return VERR_ACCESS_DENIED;
}

uint32_t kmsd_identity_mfile_deny(const KmsdSession *s) {
  if (kmsd_identity_keeps_owners(s)) return 0;
  return MFILE_DENY_OWNERS | MFILE_DENY_DEVICES | MFILE_DENY_XATTRS | MFILE_DENY_FOREIGN_LINKS;
}

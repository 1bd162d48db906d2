#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_daemon.h"

namespace {

// Credentials saved by the last temporary drop.
struct saved_creds {
  gid_t egid;
  uid_t euid;
  gid_t groups[32];
  int ngroups;
};
saved_creds g_saved;

}  // namespace

void os_drop_privileges(int permanent) {
  const gid_t newgid = getgid(), oldgid = getegid();
  const uid_t newuid = getuid(), olduid = geteuid();

  if (!permanent) {
    g_saved.egid = oldgid;
    g_saved.euid = olduid;
    int n = getgroups(32, g_saved.groups);
    g_saved.ngroups = n < 0 ? 0 : n;
  }
  // Only root may change the list; the real group alone keeps no extra
  // rights past the drop.
  if (olduid == 0 && setgroups(1, &newgid) != 0) abort();

  if (newgid != oldgid && setregid(permanent ? newgid : (gid_t)-1, newgid) != 0) abort();
  if (newuid != olduid && setreuid(permanent ? newuid : (uid_t)-1, newuid) != 0) abort();

  // Checked after both changes: while still root, taking the old group
  // back would succeed regardless.
  if (permanent) {
    if (newgid != oldgid && (setegid(oldgid) != -1 || getegid() != newgid)) abort();
    if (newuid != olduid && (seteuid(olduid) != -1 || geteuid() != newuid)) abort();
  } else {
    if (newgid != oldgid && getegid() != newgid) abort();
    if (newuid != olduid && geteuid() != newuid) abort();
  }
}

void os_restore_privileges(void) {
  if (geteuid() != g_saved.euid && (seteuid(g_saved.euid) != 0 || geteuid() != g_saved.euid)) {
    abort();
  }
  if (getegid() != g_saved.egid && (setegid(g_saved.egid) != 0 || getegid() != g_saved.egid)) {
    abort();
  }
  if (g_saved.euid == 0 && setgroups((size_t)g_saved.ngroups, g_saved.groups) != 0) abort();
}

int os_is_root(void) { return geteuid() == 0 ? 1 : 0; }

namespace {

// The reentrant lookups with a buffer grown until the entry fits, so that
// threads mapping names do not share the library's static entry.
template <typename Entry, typename Lookup>
bool lookup_entry(const char *name, Entry *entry, Lookup lookup) {
  if (name == NULL) return false;
  unsigned size = 1024;
  for (;;) {
    char *buf = (char *)os_malloc(size);
    if (buf == NULL) return false;
    Entry *result = NULL;
    int rc = lookup(name, entry, buf, size, &result);
    // Only the numeric ids are used, so the strings may go with the buffer.
    os_free(buf);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    return rc == 0 && result != NULL;
  }
}

}  // namespace

int os_get_uid_by_name(const char *user) {
  struct passwd pw;
  if (!lookup_entry(user, &pw, getpwnam_r)) return -1;
  return (int)pw.pw_uid;
}

int os_get_gid_by_name(const char *group) {
  struct group gr;
  if (!lookup_entry(group, &gr, getgrnam_r)) return -1;
  return (int)gr.gr_gid;
}

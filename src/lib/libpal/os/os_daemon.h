// Becoming a daemon, switching user and group credentials, and mapping user
// and group names to ids.
//
// Credential changes affect every thread of the process; the credentials
// saved by a temporary drop are process-wide and unguarded.
#pragma once

// Detaches from the terminal: fork (the caller exits 0), setsid, SIGHUP
// ignored, fork again (the intermediate child exits 0), umask 0, descriptors
// 0, 1 and 2 on "/dev/null". 0 in the daemon, -1 when a fork fails. The
// current directory is kept.
int os_daemonize(void);

// Switches the effective user and group to the real ones; a root caller's
// supplementary groups become the real group alone. permanent != 0 sets the
// real and saved ids too, so it cannot be undone; otherwise the effective
// ids and the supplementary groups (at most 32) are saved for
// os_restore_privileges. Any failed change or check calls abort().
void os_drop_privileges(int permanent);
// Returns to the credentials saved by the last temporary drop; the saved
// supplementary groups come back when the saved user is root. A failure
// calls abort().
void os_restore_privileges(void);
// 1 when the effective user id is 0.
int os_is_root(void);

// The id of a user or group by name, or -1 when unknown.
int os_get_uid_by_name(const char *user);
int os_get_gid_by_name(const char *group);

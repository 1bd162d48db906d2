// The remote back-end's own calls (remote_conn.cpp, side_remote.cpp,
// remote_objects.cpp): daemon connections, the side's entry connection,
// and the objects that cdir_remote_side_ops is made of. Private to the
// back-end; the engine reaches them through the side's table only.
#pragma once

#include "libcdir/cdir_side.h"

// The remote back-end's state of a file-data object (vbfile_t.back): made
// by the table's file_init, freed by its file_exit; the object's thread.
typedef struct cdir_rfile_s {
  kmsd_cli_ctx_t *conn;  // the object's own connection, or NULL
  void *file;            // the open file (kmsd_cli_file_t), or NULL
  vperror_t cerr;        // the connection's error record
  // The open file is a write (whole or a block update) to a new file that
  // the daemon puts in place at the close (or drops on a discard).
  uint8_t whole;
  // Sessions the object started anew after a lost one (vbfile_t.redo).
  uint8_t renewals;
} cdir_rfile_t;

static inline cdir_rfile_t *cdir_rfile(const vbfile_t *vb) { return static_cast<cdir_rfile_t *>(vb->back); }

// ---- The remote back-end (side_remote.cpp; its connections, remote_conn.cpp) ----------------
//
// Side set-up connects and records the root; every entry of the remote
// table does its work through the daemon client. Each object (enumerator,
// batch channel, file data) holds a connection of its own; entry operations
// share the side's entry connection under its lock. A failure is logged
// with the path and the daemon's text and recorded with the connection's
// status code; the five network codes (cdir_side_need_reconnect) give
// opens, creates, time settings, listing and batch requests one reconnect
// and one retry.

// Connects and logs in to the daemon of url. The connection (closed with
// cdir_remote_conn_close; it records every request's status in errp, which
// must outlive it), or NULL with errp set and the failure passed to
// cdir_verr_check of run; a daemon older than KMSD_CLI_MIN_VERSION is
// refused with code VERR_GENERAL and KMSD_CLI_UPGRADE_MSG, the run's result
// "open dir error" and its error stop raised. env: the run of the object
// or side that connects (a run copying ACLs asks the daemon's session to
// drop what new entries inherit: see cdir_side_drops_inherited_acls).
kmsd_cli_ctx_t *cdir_remote_conn_open(const cdir_side_env_t *env, const char *url, vperror_t *errp);
// Records the account conn, the side's first connection, logged in to
// (side->account): every later connection of the side must reach the same.
// Set-up, before any other connection of the side opens.
void cdir_remote_note_account(cdir_side_t *side, kmsd_cli_ctx_t *conn);
// The remote half of cdir_side_init, once side->url is resolved:
// connection (kept in side->conn), root path, root entry (a missing root
// sets not_exist), file system, POSIX flag, remote flags; for a destination
// its default ids and owner rules into cfg. 0 / -1 with errp set.
int cdir_remote_side_init(cdir_side_t *side, cdir_settings_t *cfg, int read_timeout_s, vperror_t *errp);
// Closes and frees a connection. / Interrupts its request in progress (any
// thread): the client's result.
void cdir_remote_conn_close(kmsd_cli_ctx_t *conn);
// Before an object's end: once the run's daemon is lost or stopped
// answering (the run's class is the time-out's), conn's daemon is given up
// (kmsd_cli_abandon): its goodbye requests fail at once instead of each
// waiting out the read time-out. The owner's thread.
void cdir_remote_conn_end(const cdir_run_state_t *run, kmsd_cli_ctx_t *conn);
// The read time-out of conn in ms (its URL's read_timeout); fallback_ms
// when conn is NULL.
int cdir_remote_read_timeout_ms(const kmsd_cli_ctx_t *conn, int fallback_ms);
int cdir_remote_conn_cancel(kmsd_cli_ctx_t *conn);
// When cerr (the error record of *conn) holds one of those codes but the
// time-out: logs "need reconnect!!" (dbg), exits *conn and connects to url again (no
// version gate; the new connection records into cerr): 0 with *conn the
// new connection ("kmsd_cli_reconnect ok"), or -1 with *conn NULL
// ("kmsd_cli_connect failed" and the daemon's URL without its password
// logged, cerr holding the connect failure). A time-out is a daemon that
// stopped answering, not a broken connection: a new one would only wait as
// long again, so the run stops with the time-out class (cdir_side_lost)
// and -1 comes back, *conn untouched. Any other code, or a run
// that must stop: -1, *conn untouched. env may be NULL (nothing recorded,
// no stop test, nothing asked of the new session). The owner's thread.
int cdir_remote_reconnect(const cdir_side_env_t *env, kmsd_cli_ctx_t **conn, const char *url, vperror_t *cerr);
// Records the status in cerr (a connection's error record; VERR_GENERAL
// when it holds none) in run when given (cdir_verr_check) and copies cerr
// into errp when given: -1 always.
int cdir_remote_report(cdir_run_state_t *run, const vperror_t *cerr, vperror_t *errp);
// Makes the remote root path of side with its parents (kmsd_cli_mkdirs on
// the side's entry connection), the last one private (0700) until the run
// is done with it. 0, or -1 logged ("mkdirs [%s] eno=%d error: %s") and
// recorded in the side's run. Set-up.
int cdir_remote_make_root(cdir_side_t *side);
// Makes the directory dir on the side's daemon with every missing parent
// (kmsd_cli_mkdirs on the side's entry connection), as a local create
// makes the directories above a new file. 0, or -1 with errno (logged).
// Set-up.
int cdir_remote_make_dirs(cdir_side_t *side, const char *dir);
// Closes the side's entry connection and frees its record. The context's
// end, no operation running.
void cdir_remote_side_close(cdir_side_t *side);

// The remote objects (remote_objects.cpp): the file-data, enumerator and
// batch-channel entries of cdir_remote_side_ops, with the side_remote.cpp
// contracts of cdir_side_ops_t.
int cdir_rfile_init(vbfile_t *vb);
int cdir_rfile_attach(vbfile_t *vb, cdir_side_t *side);
void cdir_rfile_exit(vbfile_t *vb);
os_file_t *cdir_rfile_local(const vbfile_t *vb);
int64_t cdir_rfile_blocks(const vbfile_t *vb);
const char *cdir_rfile_fail_text(const vbfile_t *vb);
int cdir_rfile_open_read(vbfile_t *vb, const char *path);
int cdir_rfile_open_write(vbfile_t *vb, const char *path, int keep);
int cdir_rfile_check_listed(vbfile_t *vb, const mstat_item_t *item, const char *path);
int cdir_rfile_changed(vbfile_t *vb, const mstat_item_t *item);
int cdir_rfile_read_check(vbfile_t *vb, const mstat_item_t *item, const char *path);
int cdir_rfile_pread(vbfile_t *vb, void *buf, int len, uint64_t offset);
int cdir_rfile_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset);
// vbfile_pread_ahead, vbfile_pwrite_behind and vbfile_flush of a remote file.
int cdir_rfile_pread_ahead(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t end);
int cdir_rfile_pwrite_behind(vbfile_t *vb, const void *buf, int len, uint64_t offset);
int cdir_rfile_flush(vbfile_t *vb);
int cdir_rfile_truncate(vbfile_t *vb, uint64_t length);
int cdir_rfile_close(vbfile_t *vb, const os_file_lstat_t *st);
// An attribute set on the daemon's new file before its close (file ioctl
// KMSD_IOCTL_FSETXATTR): 0, or -1 with errno (EOPNOTSUPP from a daemon
// without it, or with no new file on the handle).
int cdir_rfile_xattr_set(vbfile_t *vb, const char *name, const void *buf, int len);
int cdir_rfile_cancel(vbfile_t *vb);
int cdir_rfile_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg);
int cdir_rfile_hash_window(vbfile_t *vb, uint64_t offset, int len, char *out, int cap);
int cdir_rfile_hash_block_list(vbfile_t *vb, char *out, int cap);
int cdir_rfile_extent_read(vbfile_t *vb, const void *req, int req_len, void *out, int cap);
int cdir_rfile_extent_write(vbfile_t *vb, const void *req, int req_len, void *out, int cap);
vrdir_t *cdir_rdir_open(cdir_side_t *side, int is_dst, librdir_param_t *opts);
int cdir_rdir_enum(vrdir_t *h, const char *dir);
int cdir_rdir_read(vrdir_t *h, char *buf, int blen);
int cdir_rdir_cancel(vrdir_t *h);
void cdir_rdir_close(vrdir_t *h);
vmfile_t *cdir_rbatch_open(cdir_side_t *side, libmfile_param_t *opts);
int cdir_rbatch_call(vmfile_t *h, int cmd, const char *path, const char *list);
int cdir_rbatch_result(vmfile_t *h, char *buf, int blen, const char *name);
int cdir_rbatch_cancel(vmfile_t *h);
void cdir_rbatch_close(vmfile_t *h);
char *cdir_rbatch_req_begin(vmfile_t *h, vmfile_req_t *r, int cmd, const char *path, uint32_t room);
int cdir_rbatch_req_send(vmfile_t *h, vmfile_req_t *r, uint32_t len);
void cdir_rbatch_req_reclaim(vmfile_t *h, vmfile_req_t *r);
void cdir_rbatch_req_free(vmfile_req_t *r);

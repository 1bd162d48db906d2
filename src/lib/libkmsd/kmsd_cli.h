// Client of the kmsd daemon: the connection (connect, login, codec choice,
// server information, version gates, close, stop), remote files and
// directories, the text commands, recovery after a broken stream, and the
// daemon's listing and batch channels.
//
// Handles are opaque: a connection (kmsd_cli_ctx_t) owns the file and
// directory handles opened on it, and its end closes them. Calls answer
// 0 / -1 (or NULL) and write their request status (KMSD_CLI_STATUS) into the
// connection's error record, read back with kmsd_cli_get_last_errno /
// _errstr / _error. A connection carries one exchange at a time and takes no
// lock: its owner serialises its use (kmsd_cli_cancel and kmsd_cli_stop_all
// excepted). Passwords, "{SHA}" forms and login keys never reach a log
// record. Request and command numbers are the protocol's (kmsd_proto.h).
#pragma once

#include <stdint.h>

#include "libkmsd/kmsd_proto.h"
#include "libnet/libnet.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/os/os_stat.h"

// Result of the frame steps and of every request.
enum KMSD_CLI_STATUS {
  KMSD_CLI_OK = 0,
  KMSD_CLI_NET_ERROR = 1,
  KMSD_CLI_NET_DATA_ERROR = 2,
  KMSD_CLI_TIMEOUT = 3,
  KMSD_CLI_SRV_ERROR = 4,
  KMSD_CLI_MEMORY = 5,
  KMSD_CLI_USER_STOP = 6,
  KMSD_CLI_UNPACK_ERROR = 7,
  KMSD_CLI_DATA_LEN = 8,
  KMSD_CLI_EMPTY_PATH = 9,  // an open of an empty path list; nothing was sent
  KMSD_CLI_TOO_OLD = 10,    // the server is too old for the request
  KMSD_CLI_NO_PASSWORD = 11,  // the server asks for a login and no password was given; nothing was sent
};

// Most writes a connection keeps in flight (kmsd_cli_pwrite_behind).
#define KMSD_CLI_WB_MAX 16

// The oldest server the copy engine works with, and the text of every
// failed version gate.
#define KMSD_CLI_MIN_VERSION "1.7.9"
#define KMSD_CLI_UPGRADE_MSG "not supported, please upgrade kmsd to the latest version"

// The handles: a connection, an open remote file, an open remote directory.
typedef struct kmsd_cli_ctx_s kmsd_cli_ctx_t;
typedef struct kmsd_cli_file_s kmsd_cli_file_t;
typedef struct kmsd_cli_dir_ctx_s kmsd_cli_dir_ctx_t;

// ---- Library and connection (kmsd_conn.cpp) -------------------------------------

// Process start and end of the client library. init: 0, once per process
// (later calls do nothing more). uninit stops the network layer.
int kmsd_cli_init(void);
void kmsd_cli_uninit(void);

// Connects to url (kmp:// or kmps://, default ports 6688 and 6686; query
// keys "connect_timeout", "read_timeout", "write_timeout" in seconds,
// "pack", "proxy", "proxy_url"), logs in with the URL's user and password
// when login is 1, selects the codec, reads the server information and
// probes the block size. NULL on failure with errp set (errp is required: a
// hard assertion): VERR_INVALID_PARAM for a URL that does not parse, VERR_NO_MEMORY for memory, the
// network layer's record, the login's status (the server's number and text
// for a refusal), or the failed step's record. A daemon (URL route) this
// process started a session with before is dialled again while it cannot
// be reached, as kmsd_cli_reconnect_retry does (sleeping on the caller's
// thread); a first connect is tried once.
kmsd_cli_ctx_t *kmsd_cli_connect3(const char *url, net_abort_hook_t *abort, int login, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect(const char *url, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect2(const char *url, net_abort_hook_t *abort, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect_nologin(const char *url, vperror_t *errp);

// Closes the open handles (connected: with a close request each), sends the
// exit request (connected), frees c. The exit's send status, else 0. NULL
// is 0.
int kmsd_cli_exit(kmsd_cli_ctx_t *c);
int kmsd_cli_free(kmsd_cli_ctx_t *c);  // no messages to the server; 0

// Request 4 into buf; 0 / -1 (the status in the error record).
int kmsd_cli_info(kmsd_cli_ctx_t *c, char *buf, int cap);
// The server's log file, or NULL (VERR_NOT_IMPLEMENTED in the error record) before "1.8.2".
const char *kmsd_cli_log_path(kmsd_cli_ctx_t *c);
int kmsd_cli_is_windows(kmsd_cli_ctx_t *c);
// 1 when the session may set owners (the server said "is_root=[1]", or
// said nothing); 0 when entries it makes become its user's, as a local run
// by a user other than root. NULL is 0.
int kmsd_cli_may_set_owners(kmsd_cli_ctx_t *c);
int kmsd_cli_is_1_8_2(void *handle);  // 0 for an invalid handle
// 1 when the server keeps sub-second times ("tns=[1]" in its information):
// its listing lines carry them and its set-attribute and create commands
// are sent with them. NULL is 0.
int kmsd_cli_times_ns(kmsd_cli_ctx_t *c);
// 1 when the server's listing service takes several directories and hands
// out their text in one exchange ("rdl=[1]"; kmsd_cli_rdir_list). NULL is 0.
int kmsd_cli_rdir_list_ok(kmsd_cli_ctx_t *c);
// 1 when a recovery of c's broken stream reached the daemon again but it
// held no such session (it was restarted): what the session had open there
// is gone, and c answers every later exchange with a failure; a new
// connection starts a new session. 0 otherwise (also for NULL).
int kmsd_cli_session_gone(const kmsd_cli_ctx_t *c);
// 1 when a recovery of c's broken stream found the session's account
// changed on the daemon (the user's context refused as no longer theirs to
// continue: their root or identity moved, or they were removed; or their
// login refused): c then answers every later exchange with a failure whose
// record has the code VERR_AUTHENTICATION_FAILED and the text "DAEMON: "
// KMSD_CLI_ACCOUNT_CHANGED_TEXT ": REASON". A new connection would log in
// to the account as it is now: the caller ends its work instead. 0
// otherwise (also for NULL).
int kmsd_cli_account_changed(const kmsd_cli_ctx_t *c);
#define KMSD_CLI_ACCOUNT_CHANGED_TEXT "the account changed on the daemon during the run"
int kmsd_cli_get_os_type(kmsd_cli_ctx_t *c, int *out);  // 0

// The server's version text from its information ("" before it was read,
// or from a server that gave none). Owned by c. NULL is "".
const char *kmsd_cli_version(const kmsd_cli_ctx_t *c);
// The server's "root_id" (its daemon id and the session root's device and
// inode), "" from a daemon that gives none. Owned by c. NULL is "".
const char *kmsd_cli_root_id(const kmsd_cli_ctx_t *c);
// 1 when a and b logged in as one user name on one host text (case
// ignored) and port: all that tells two sessions of a daemon apart when it
// gives no root_id. 0 otherwise, or when either is NULL.
int kmsd_cli_same_login(const kmsd_cli_ctx_t *a, const kmsd_cli_ctx_t *b);
// The error record c writes its failures to: the one given at connect,
// until kmsd_cli_set_errp points it elsewhere (an object that takes over a
// connection keeps its failures in its own record). The caller keeps errp
// alive while c uses it. Thread of the connection's owner.
vperror_t *kmsd_cli_errp(const kmsd_cli_ctx_t *c);
void kmsd_cli_set_errp(kmsd_cli_ctx_t *c, vperror_t *errp);

// Version gates: 1 when the server's version is ver or later.
int kmsd_cli_ver_ge(const kmsd_cli_ctx_t *c, const char *ver);
// 0 when it is; else -1 with -12 and KMSD_CLI_UPGRADE_MSG in the error record.
int kmsd_cli_ver_gate(kmsd_cli_ctx_t *c, const char *ver);
// Lets later connects to a URL take the block size measured for it in the
// last minute instead of measuring again (three round trips 100 ms apart).
// Off by default; any thread.
void kmsd_cli_rtt_cache(int on);
// Lets connects start without waiting for the three probes: the first
// connection of a route sends one probe and starts with the block size it
// gives, while the three probes 100 ms apart run on a connection of their
// own in a thread; every connection of the route takes their size up before
// its next read, write or listing once it is in. A measurement that fails
// leaves the first probe's size. Off by default; any thread; the threads
// are stopped and joined by kmsd_cli_uninit.
void kmsd_cli_rtt_aside(int on);
// The round-trip probe behind the block size (file ioctl 10002): 0 also
// when the server answers an error containing "unsupported".
int kmsd_cli_rtt_probe(void *c);

// Errors of any handle's connection.
const char *kmsd_cli_get_last_errstr(void *h);  // "invalid handle" when it does not resolve
int kmsd_cli_get_last_errno(void *h);           // -1 when it does not resolve
void kmsd_cli_set_last_errno(void *h, int code);
void kmsd_cli_get_last_error(void *h, vperror_t *out);
// Forgets the caller's abort hook given at connect; the process-wide stop
// still applies.
void kmsd_cli_clear_abort_hook(kmsd_cli_ctx_t *c);

// Writes status (KMSD_CLI_STATUS) into the connection's error record.
void kmsd_cli_set_last_error(kmsd_cli_ctx_t *c, int status);
// The text of a status.
const char *kmsd_cli_status_str(int status);

// ---- Stopping (kmsd_conn.cpp) -------------------------------------------------

// Sets the cancel word of c's network connection: its waiting and later
// socket reads and writes fail within one wait slice (300 ms reading, 500 ms
// writing), and the request in progress ends with status 6 (VERR_CANCELLED
// in the error record). It stays set until the connection is closed. The
// one call another thread may make while c is in use; NULL is ignored. 0.
int kmsd_cli_cancel(kmsd_cli_ctx_t *c);
// Process-wide stop of the client (on 1): every connection's connect, reads
// and writes give up within one wait slice as above, and every later
// connect fails, with VERR_CANCELLED. on 0 lifts it (for tests). Only
// stores a lock-free word: safe on any thread and in a signal handler.
void kmsd_cli_stop_all(int on);
// c's read time-out in ms (the URL's read_timeout): the longest wait for
// the next byte of a reply. 0 for NULL.
int kmsd_cli_read_timeout_ms(const kmsd_cli_ctx_t *c);
// Gives up c's daemon (it stopped answering on another connection of the
// run): every later exchange on c fails at once with the time-out status,
// as after a reply that did not come within the read time-out, and its end
// (kmsd_cli_exit) closes no handle and sends its goodbye without waiting on
// it. Owner's thread; NULL is ignored.
void kmsd_cli_abandon(kmsd_cli_ctx_t *c);
// 1 while c may not wait on the network any more: its cancel word, the
// process-wide stop or the caller's abort hook is set. NULL is 0.
int kmsd_cli_stopped(kmsd_cli_ctx_t *c);

// ---- Remote files (kmsd_file.cpp) ----------------------------------------------
// Every call below writes its request status into the connection's error
// record (kmsd_cli_get_last_errno / _errstr) and answers -1 or NULL on
// failure. A handle belongs to its connection's thread; nothing takes a
// lock. Calls that take a file or directory handle check its kind first: a
// handle of another kind is refused ("invalid handle") with -1 or NULL and
// nothing sent.

// Opens path on the server (request 10, flags as its "mode"): flag 0x10000
// needs "1.6.7" and 0x100000 "1.8.2" (VERR_NOT_IMPLEMENTED in the error record,
// nothing sent). The handle is owned by the connection's files vector until
// kmsd_cli_close or the connection's end. NULL on failure.
kmsd_cli_file_t *kmsd_cli_open(kmsd_cli_ctx_t *c, const char *path, uint32_t flags);
// Request 25; the handle's flags are mode.
kmsd_cli_file_t *kmsd_cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode);
// The Windows-style open (request 24); the handle's flags are 0.
kmsd_cli_file_t *kmsd_cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
                                const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib,
                                uint32_t temp_handle);
// Closes f (request 11 when connected) and frees it in every case. 0, or -1
// when the request failed.
int kmsd_cli_close(kmsd_cli_file_t *f);
// Sets st's attributes and closes f in one request (file ioctl 10043); st
// NULL is kmsd_cli_close. f is freed in every case. 0 / -1.
int kmsd_cli_close_set_lstat(kmsd_cli_file_t *f, const os_file_lstat_t *st);
// Request 15: the new position (also kept in f->pos), or -1.
int64_t kmsd_cli_lseek(kmsd_cli_file_t *f, int64_t off, int whence);
// Request 16, then a seek by 0 from the current position to refresh pos.
// 0 / -1.
int kmsd_cli_ftruncate(kmsd_cli_file_t *f, int64_t len);
// Reads len bytes at off (-1: the current position) in requests of at most
// block_size bytes; a short request ends the read (end of file). The bytes
// read, or -1 when any request failed (pos has then advanced by the bytes
// before the failure). On a Windows server the handle's first read sets the
// server's per-file read time-out to the connection's less one second.
int kmsd_cli_pread(kmsd_cli_file_t *f, void *buf, uint32_t len, int64_t off);
// The same for writing; each request's count is the reply's "len", and a
// reply claiming more than the chunk sent is a data error (2, -1).
int kmsd_cli_pwrite(kmsd_cli_file_t *f, const void *buf, uint32_t len, int64_t off);
// The same write without waiting: each chunk's request is sent and its
// reply left for later, up to window (at most KMSD_CLI_WB_MAX) replies in
// flight on the connection; the oldest is read when the window is full.
// len, or -1 when a request or an earlier reply failed (then every reply
// in flight has been read and the error record holds the first failure).
// A reply's count must equal its chunk: more is a data error (2), less is
// a full disk (VERR_DISK_FULL). Where offsets are not carried, on a Windows
// server, or with window < 2 this is kmsd_cli_pwrite. The data is in the
// socket when the call returns: buf may be reused.
int kmsd_cli_pwrite_behind(kmsd_cli_file_t *f, const void *buf, uint32_t len, int64_t off, int window);
// kmsd_cli_pread that asks for what comes next before it is wanted: besides
// this call's chunks, reads of the following chunks up to end are kept in
// flight, up to window (at most KMSD_CLI_WB_MAX) requests, so the next
// call finds its data on the way. Replies are taken in order; a call whose
// chunk is not the oldest in flight drops what was read ahead (read and
// discarded) and reads as kmsd_cli_pread does. A read ahead that failed
// is reported only by the call that wants its data. Read ahead only where
// every call but the last ending at end is a multiple of block_size; else,
// where offsets are not carried, or before a Windows server's first read
// this is kmsd_cli_pread.
int kmsd_cli_pread_ahead(kmsd_cli_file_t *f, void *buf, uint32_t len, int64_t off, int64_t end, int window);
// Reads every reply still in flight on f's connection. 0, or -1 with the
// first failure in the error record. Any other request on the connection
// does the same first (and is not sent when it fails), so a reply is never
// taken for another's.
int kmsd_cli_flush(kmsd_cli_file_t *f);
// One request each, the data in its packed form (no chunking): buf holds
// 2 x len bytes, *pack_len gets the packed length. Bytes (unpacked), or -1.
int kmsd_cli_pread_raw(kmsd_cli_file_t *f, void *buf, uint32_t len, int *pack_len, int64_t off);
int kmsd_cli_pwrite_raw(kmsd_cli_file_t *f, const void *packed, uint32_t len, int pack_len, int64_t off);
// Extended positioned write of len bytes at off: needs "1.5.2"; ioctl2
// 10108 from "1.6.2" on (reply: a count as text), request 50 before. The
// count, or -1.
int kmsd_cli_pwritex(kmsd_cli_file_t *f, int mode, uint32_t len, int64_t off);
// Per-file time-outs (file ioctl 10100 / 10105, "%d" ms); a failure is also
// logged at warn level. 0 / -1.
int kmsd_cli_set_fd_read_timeout(kmsd_cli_file_t *f, int ms);
int kmsd_cli_set_fd_write_timeout(kmsd_cli_file_t *f, int ms);
// Size or current offset from the file information (request 19), or -1.
int64_t kmsd_cli_get_size(kmsd_cli_file_t *f);
int64_t kmsd_cli_get_offset(kmsd_cli_file_t *f);
// Requests 21/26, 22/27 and 23 on f. 0 / -1.
int kmsd_cli_fstat(kmsd_cli_file_t *f, os_stat_t *out);
int kmsd_cli_futime(kmsd_cli_file_t *f, const os_file_times_t *t);
int kmsd_cli_lock(kmsd_cli_file_t *f, uint32_t op, int64_t offset, int64_t length);
// Request 14 with f's descriptor. 0 / -1.
int kmsd_cli_fd_op14(kmsd_cli_file_t *f);
// Request 9 on any handle's connection. 0 / -1.
int kmsd_cli_put_named_data(void *h, const char *path, const char *name, const void *data, uint32_t len,
                            int flags);
// The codec id of f's connection; -1 for a handle that does not resolve.
int kmsd_cli_codec_id(kmsd_cli_file_t *f);

// Paths and file systems: requests 5, 6 (7 from "1.5.3"), 28 and 3 (the
// block-device text into buf, cap bytes). 0 / -1.
int kmsd_cli_statfs(kmsd_cli_ctx_t *c, const char *path, os_statfs_t *out);
int kmsd_cli_stat(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out);
int kmsd_cli_stat2(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out);
int kmsd_cli_lsblk(kmsd_cli_ctx_t *c, char *buf, int cap);

// ---- Remote directories (kmsd_dir.cpp) ------------------------------------------

// Opens a listing (request 45 from "1.8.5", else 41; a non-zero flag on an
// older server fails with VERR_NOT_SUPPORTED and sends nothing). The handle is
// owned by the connection's dirs vector until kmsd_cli_closedir or the
// connection's end. NULL on failure.
kmsd_cli_dir_ctx_t *kmsd_cli_opendir2(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint32_t flag);
kmsd_cli_dir_ctx_t *kmsd_cli_opendir(kmsd_cli_ctx_t *c, const char *path);
// The next entry (the handle's own record, valid until the next call), or
// NULL: at the end of the listing (error code 0), for a line the block does
// not end (2), for memory (5), or when a refill failed (its status; the
// network stream is then closed). Never reads past the bytes received.
os_dirent_t *kmsd_cli_readdir(kmsd_cli_dir_ctx_t *d);
// Request 43 when connected; d is freed in every case. 0 / -1.
int kmsd_cli_closedir(kmsd_cli_dir_ctx_t *d);
// Entries returned so far; 0 for a handle that does not resolve.
uint64_t kmsd_cli_dir_count(kmsd_cli_dir_ctx_t *d);
// Positions the listing after n entries (ioctl2 10050, "%llu"). 0 / -1.
int kmsd_cli_seekdir(kmsd_cli_dir_ctx_t *d, uint64_t n);

// ---- Text commands (kmsd_ioctl.cpp, kmsd_cmds.cpp) -------------------------------
// Any handle: 0 (the connection), or a file's or directory's descriptor.
// Texts are tab-separated; path fields marked "esc" are tab-escaped.

// File ioctl: local codes OS_FILE_GET_INFO (request 19 into an
// os_file_info_t), OS_FILE_GET_LAST_ERROR (no request: a u32 error class
// from the connection's last server error), OS_FILE_GET_STAT, _SET_TIMES and
// _LOCK (their fixed requests); every other code is request 20 with data
// (len -1: strlen + 1). 0 / -1.
int kmsd_cli_file_ioctl(void *h, uint32_t code, void *data, int len);
// ioctl2 (request 8) with "olen" = cap: at most cap bytes of the reply data
// into out (NULL: not copied), the count into *out_len (when not NULL); a
// longer reply is cut to cap without an error. 105 returns after the send.
// 0 / -1.
int kmsd_cli_ioctl2(void *h, uint32_t code, const void *data, int len, void *out, int cap, int *out_len);
// The same, but *out points at the data in the connection's reply buffer,
// valid until its next request.
int kmsd_cli_ioctl2_ptr(void *h, uint32_t code, const void *data, int len, const void **out, int cap,
                        int *out_len);

// File ioctl commands; 0 / -1.
// 10029 / 10030: t's atime, mtime and ctime seconds, then their nanoseconds;
// utime follows links, lutime sets a link itself.
int kmsd_cli_utime(void *h, const char *path, const os_file_times_t *t);
int kmsd_cli_lutime(void *h, const char *path, const os_file_times_t *t);
// 10036 / 10037 ("%s\t%d"); need "1.7.8".
int kmsd_cli_rmdir2(void *h, const char *path, int flags);
int kmsd_cli_remove2(void *h, const char *path, int flags);
// 10044 ("esc path TAB esc name"): removes the extended attribute name of
// path itself (a link's own). A daemon without the command answers
// VERR_NOT_SUPPORTED.
int kmsd_cli_removexattr(void *h, const char *path, const char *name);
// 10038 (esc path) / 10039 (on a file handle): st's type, mode, mode_alt,
// ctime, mtime, atime, uid, gid.
int kmsd_cli_set_lstat_path(void *h, const char *path, const os_file_lstat_t *st);
int kmsd_cli_set_lstat(void *h, const os_file_lstat_t *st);
// 10040: creates path (esc) as st describes (its link target, esc, for a
// link). 10041: paths is a list of NUL-ended texts closed by an empty one;
// an empty list answers KMSD_CLI_EMPTY_PATH (9) and sends nothing.
int kmsd_cli_create_file_or_dir(kmsd_cli_ctx_t *c, const char *path, const os_file_lstat_t *st);
int kmsd_cli_create_file_or_dir_zz(kmsd_cli_ctx_t *c, const char *paths, const os_file_lstat_t *st);
// 10041 of a device node: the text above with the device numbers rdev (as
// st_rdev holds them, hex) as an eleventh field; a daemon makes no device
// without them. Results as above.
int kmsd_cli_create_device_zz(kmsd_cli_ctx_t *c, const char *paths, const os_file_lstat_t *st, uint64_t rdev);
// 10042: the directory and its missing parents.
int kmsd_cli_mkdirs(void *h, const char *path);
// 10045 ("1" or "0"): whether the entries the connection's session makes
// from now on start with no POSIX ACL, none inherited from their
// directory's default ACL. A daemon without the command answers
// VERR_NOT_SUPPORTED (its entries keep what they inherit).
int kmsd_cli_drop_inherited_acls(kmsd_cli_ctx_t *c, int on);
// 10046 (esc path): 0 when the session may make and remove entries in the
// directory path; -1 with the daemon's refusal (access denied, not found,
// not a directory) in the error record. A daemon without the command
// answers VERR_NOT_SUPPORTED.
int kmsd_cli_dir_access(void *h, const char *path);

// ioctl2 commands; 0 / -1 unless said otherwise. Texts received into a
// caller's buffer are cut to cap - 1 bytes and always NUL-terminated.
// 10: the server's configuration text ("key=value" lines) into buf.
int kmsd_cli_get_conf(kmsd_cli_ctx_t *c, char *buf, int cap);
// 11: text (at most 8182 bytes); "user" and "passwd" values, when both are
// present, travel encrypted under the login key.
int kmsd_cli_set_conf(kmsd_cli_ctx_t *c, const char *text);
// *out = 1 when the server (from "1.6.1") has "allow_set_readonly" set and
// not "0"; else 0.
int kmsd_cli_allow_set_readonly(kmsd_cli_ctx_t *c, int *out);
// 12: kind "uid" or "gid", the user or group name; the id as text into buf.
int kmsd_cli_get_id_by_name(kmsd_cli_ctx_t *c, const char *kind, const char *name, char *buf, int cap);
// The remote block hasher of f: 10103 ("%llx\t%u\t%u\t%u\t%s": f's
// descriptor, flags, block_size, threaded, the saved state text, NULL "").
int kmsd_cli_hash_init(kmsd_cli_file_t *f, uint32_t flags, uint32_t block_size, uint32_t threaded,
                       const char *state);
// 10104: hashes [off, off + len); the state text after it into out.
int kmsd_cli_hash_cal(kmsd_cli_file_t *f, int64_t off, uint32_t len, char *out, int cap);
// 10105: the digest of one hash flag as text into out.
int kmsd_cli_hash_get(kmsd_cli_file_t *f, uint32_t flag, char *out, int cap);
// 10106 ("%llx\t%d\t%u\t%d\t%s"); needs "1.6.2".
int kmsd_cli_bcount_init(kmsd_cli_file_t *f, int flags, uint32_t block_size, int threaded, const char *state);
// 10107: the counter's text after [off, off + len) into out.
int kmsd_cli_bcount_cal(kmsd_cli_file_t *f, int64_t off, uint32_t len, char *out, int cap);
// 10110: the supported hash flags into *flags; a server older than "1.6.3"
// gives 0x3FF without a request.
int kmsd_cli_hash_flags(kmsd_cli_ctx_t *c, uint32_t *flags);
// 10111 (needs "1.6.7"): text in, the reply text into out.
int kmsd_cli_vss_mount(kmsd_cli_ctx_t *c, const char *text, char *out, int cap);
// 10113 (needs "1.6.8"): the per-block digest lists into out (cap bytes, a
// text, NUL-terminated); out NULL gives 0 without a request.
int kmsd_cli_hash_get2(kmsd_cli_file_t *f, char *out, int cap);
// 10114 / 10115: one batched extent read / write (file_chain request and
// reply forms, checked record by record by the extent chain). The reply
// length (at most cap), or -1.
int kmsd_cli_cpread(void *h, const void *req, int req_len, void *out, int cap);
int kmsd_cli_cpwrite(void *h, const void *req, int req_len, void *out, int cap);

// ---- Recovery (kmsd_replay.cpp) ----------------------------------------------

// Turns recovery on: ioctl2 101 with "0", then ioctl2 102, whose reply
// (unsigned decimal) names the server's session to reattach to. 0; -1 (the
// command's status in the error record) leaves recovery off.
int kmsd_cli_reconnect_enable(kmsd_cli_ctx_t *c);
// Turns recovery off. 0.
int kmsd_cli_reconnect_disable(kmsd_cli_ctx_t *c);
// Closes the network stream, clears its closed and cancel flags, opens it
// again on the connection's URL (its connect time-out and the stop hooks of
// the first connect) and logs in with the kept user and password. 0; -1
// with the network layer's record or the login's status in the error
// record.
int kmsd_cli_reconnect(kmsd_cli_ctx_t *c);
// kmsd_cli_reconnect, tried again while the daemon cannot be reached
// (refused, reset, unreachable, timed out) for up to
// KMSD_CLI_RECONNECT_WINDOW_MS, pausing 100 ms, then longer, up to 1 s,
// between tries: a path broken for a moment (a relay or a router that
// restarts) is taken up again, a daemon that stays away fails within the
// window. A daemon whose window ran out on another connection in the last
// minute (and that no connect reached since) gets one try: the run's other
// connections do not each wait a window of their own. A refused login or a
// stop ends it at once. 0; -1 with the last try's record. Sleeps on the
// caller's thread.
int kmsd_cli_reconnect_retry(kmsd_cli_ctx_t *c);
#define KMSD_CLI_RECONNECT_WINDOW_MS 3000

// ---- Listing and batch channels (kmsd_chan.cpp) ----------------------------------
// The option words of the daemon's listing and batch services as they
// travel (the engine fills them from its own option records; this library
// sits below the services and does not link them).
typedef struct kmsd_rdir_opts_s {
  uint32_t flags;
  int32_t timeout;           // ms
  const char *include;       // pattern lists, NULL as empty
  const char *exclude;
  const char *dir_include;
  const char *dir_exclude;
  const char *misc_exclude;
} kmsd_rdir_opts_t;

typedef struct kmsd_mfile_opts_s {
  int32_t max_mfile_size;
  int32_t timeout;           // ms
  int32_t del_flag;
  uint32_t uid;
  uint32_t gid;
  uint32_t file_mode;
  uint32_t dir_mode;
} kmsd_mfile_opts_t;

// Listing service: needs "1.8.5" (VERR_NOT_IMPLEMENTED). o's patterns travel tab-escaped.
int kmsd_cli_rdir_open(kmsd_cli_ctx_t *c, const char *dir, const kmsd_rdir_opts_t *o);
int kmsd_cli_rdir_close(kmsd_cli_ctx_t *c);
// Asks for one directory's listing (dir sent as is).
int kmsd_cli_rdir_enum(kmsd_cli_ctx_t *c, const char *dir);
// The listing text ready on the server into buf (at most cap bytes, no
// NUL added): the byte count, 0 when nothing is ready yet, or -1.
int kmsd_cli_rdir_read_item_list(kmsd_cli_ctx_t *c, char *buf, int cap);
// Asks for the n directories of dirs (sent tab-escaped, listed in this
// order behind those asked before) and takes the listing text owed, as
// chunks of at most chunk bytes framed as KMSD_RDIR_LIST_* says, into buf
// (at most cap bytes; read them with kmsd_rdir_list_next): the byte count,
// 0 when nothing was ready within the daemon's wait, or -1 (a path that
// cannot travel is KMSD_CLI_DATA_LEN, nothing sent). Only for a server
// with kmsd_cli_rdir_list_ok.
int kmsd_cli_rdir_list(kmsd_cli_ctx_t *c, const char *const *dirs, int n, int chunk, char *buf, int cap);
// Batch service.
int kmsd_cli_mfile_open(kmsd_cli_ctx_t *c, const kmsd_mfile_opts_t *o);
int kmsd_cli_mfile_close(kmsd_cli_ctx_t *c);
// The per-item results of the last batch command into buf (at most cap
// bytes, no NUL added); text NULL is "". Bytes, 0 when not ready, or -1.
int kmsd_cli_mfile_get_list_ret(kmsd_cli_ctx_t *c, char *buf, int cap, const char *text);
// One batch command: "esc dir TAB esc data" (dir NULL: "TAB esc data"; data
// NULL: "esc dir" alone) as ioctl2 code. 0 / -1.
int kmsd_cli_mfile_call(kmsd_cli_ctx_t *c, uint32_t code, const char *dir, const char *data);
// The same call without waiting for its reply: up to window (at most
// KMSD_CLI_WB_MAX) replies stay in flight on the connection and are read,
// oldest first, before its next request of any kind (which fails, and is
// not sent, when one of them is a failure). 0, or -1 when this request or
// an earlier reply failed (every reply in flight has then been read). With
// recovery on, a stream that breaks meanwhile is taken up again and the
// commands the server had not run go again, in order; a command that ran
// keeps its effect, its status reply is lost with the stream (a refusal
// then shows as results that never come). With window < 2, during a
// recovery or a test state this is kmsd_cli_mfile_call.
int kmsd_cli_mfile_call_behind(kmsd_cli_ctx_t *c, uint32_t code, const char *dir, const char *data, int window);
// A batch command made by the caller in a buffer of its own, on any thread
// and away from the connection, with its text written straight into the
// request that goes out and, with recovery on, is kept for a resend: the
// same request kmsd_cli_mfile_call_behind makes of the unescaped text.
typedef struct kmsd_cli_mreq_s kmsd_cli_mreq_t;
// An empty record (no buffer yet), or NULL when memory is short. Freed,
// with the buffer it holds, by kmsd_cli_mreq_free (NULL is ignored).
kmsd_cli_mreq_t *kmsd_cli_mreq_new(void);
void kmsd_cli_mreq_free(kmsd_cli_mreq_t *r);
// Starts the request of batch command code for dir in r, its buffer
// reused (grown when short), with room for room bytes of tab-escaped text
// (str_escape_tab's form: no TAB, LF or CR). Where the text goes, valid
// until the send, or NULL when memory is short or the request would pass
// the frame limit. Touches r only: any thread.
char *kmsd_cli_mreq_begin(kmsd_cli_mreq_t *r, uint32_t code, const char *dir, uint32_t room);
// Sends r's request holding the len bytes of text written at its room, as
// kmsd_cli_mfile_call_behind sends (window, the replies in flight, the
// resend, the waiting call as its fallback). The buffer goes with the
// request: r is left empty, or holds it again when the connection keeps
// no copy. 0, or -1 (r not begun, len over its room, or the call failed:
// the buffer is then r's again, its request ready to be sent again unless
// the waiting call's recovery built in it, which leaves r to be begun
// anew). The connection's thread.
int kmsd_cli_mfile_send_made(kmsd_cli_ctx_t *c, kmsd_cli_mreq_t *r, uint32_t len, int window);
// Gives an empty r the buffer of a made request the connection has done
// with (answered): 1, or 0 when it holds none or r has a buffer. The
// connection's thread.
int kmsd_cli_mreq_reclaim(kmsd_cli_ctx_t *c, kmsd_cli_mreq_t *r);
// 1 when r holds a request ready to be sent (again), else 0. Any thread
// that owns r.
int kmsd_cli_mreq_made(const kmsd_cli_mreq_t *r);
int kmsd_cli_mfile_read_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_create_dir_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_write_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_del_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// Sends "esc dir TAB" (data is not sent).
int kmsd_cli_mfile_del_dir_files(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_init_sync_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_create_hardlink_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// Waits for the acceptance: a daemon without the command refuses it at once.
int kmsd_cli_mfile_hash_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// One entry by path (ioctl2 10006, "esc path TAB %x" flags), parsed from the
// 19-field line, its name and link target tab-escaped, into e. 0 / -1; a reply whose texts do not decode is status
// 2 (malformed reply).
int kmsd_cli_ldirent(void *h, const char *path, uint32_t flags, os_dirent_t *e);
// The attribute summary of path itself (ioctl2 10007, "esc path TAB %x"
// with which, OS_XATTR_INFO_* bits): 0 with *out the text of
// os_get_file_xattr_info_of (os_free it; NULL when the entry has none), or
// -1 with *out NULL and the status in the connection's record: not found
// for a missing entry or a path through a link, VERR_NOT_SUPPORTED from a
// daemon without the command, 2 (malformed reply) for a text not closed by
// its NUL or holding another.
int kmsd_cli_xattr_summary(void *h, const char *path, uint32_t which, char **out);

// Inside the daemon client: the connection, file and directory records,
// the frame and reply steps, recovery, the reply layouts as the client
// reads them, and one encoder per request kind. The library's own files and
// its tests include this; callers use kmsd_cli.h.
//
// One exchange is one request frame and one reply frame (kmsd_proto.h).
// Every length read from a reply is checked against what was received
// before it is used. Encoders return a request status (KMSD_CLI_STATUS) and
// write their outputs only on 0; the public calls turn a status into the
// caller's error record and answer 0 / -1 (or NULL). Nothing here takes a
// lock: a connection's owner serialises its use.
#pragma once

#include <stdint.h>

#include <string>

#include "blobmsg/blobmsg.h"
#include "libkmsd/kmsd_cli.h"
#include "libkmsd/kmsd_proto.h"
#include "libnet/libnet.h"
#include "libpack/pack.h"
#include "libpal/basic/ptr_vector.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/os/os_stat.h"

#define KMSD_CLI_ERRSTR_SIZE 4096
#define KMSD_CLI_URL_SIZE 8192
#define KMSD_CLI_ROOT_ID_SIZE 64
#define KMSD_CLI_LOG_FILE_SIZE 4096
#define KMSD_CLI_VER_SIZE 32
#define KMSD_CLI_KEY_SIZE 41
#define KMSD_CLI_CERT_SIZE 257
// Buffer the connect reads the server information into.
#define KMSD_CLI_INFO_SIZE 4096

// Every client handle starts with its kind.
#define KMSD_CLI_KIND_CTX 0u
#define KMSD_CLI_KIND_FILE 1u
#define KMSD_CLI_KIND_DIR 2u

// Connection defaults: time-outs in seconds (query keys of the URL, each
// kept within 1..600), the codec, the socket buffers. The connect time-out
// bounds the TCP connect, then (separately) the TLS handshake, then the
// first reply of the session: a port that accepts and stays silent is not
// waited on for the read time-out.
#define KMSD_CLI_CONNECT_TIMEOUT 6
#define KMSD_CLI_READ_TIMEOUT 15
#define KMSD_CLI_WRITE_TIMEOUT 8
#define KMSD_CLI_TIMEOUT_MAX 600
#define KMSD_CLI_DEFAULT_PACK "lz4"
#define KMSD_CLI_SOCKBUF 0x200000

// The daemon connection: one zero-filled allocation per connection, made by
// the connect and freed by kmsd_cli_exit or kmsd_cli_free. A zero-filled
// record (as tests make) has no reply buffer, no error record and recovery
// off; the frame and encoder calls work on it once net is open.
struct kmsd_cli_ctx_s {
  uint32_t kind;        // KMSD_CLI_KIND_CTX
  net_conn_t net;       // the network stream; connected while its transport is set
  uint8_t proto;        // server protocol byte, from the first reply
  char lkey[KMSD_CLI_KEY_SIZE];  // login key of a key login; "" otherwise
  char url[KMSD_CLI_URL_SIZE];   // the URL with its port, for reconnects
  char log_file[KMSD_CLI_LOG_FILE_SIZE];  // the server's "log_file" value
  char *host;
  char *where;          // the daemon as messages name it (no password)
  int32_t port;
  int32_t read_timeout;   // ms
  int32_t write_timeout;  // ms
  int32_t connect_timeout;  // ms, for each connect of a recovery too
  vperror_t *errp;      // the caller's error record; NULL: not recorded
  char *user;           // kept for a reconnect
  char *pwd;
  int32_t os_type;      // the server's error-number family (1 Windows, 2 POSIX)
  int32_t last_error;   // server's error number of the last reply, 0 if none
  char errno_str[KMSD_CLI_ERRSTR_SIZE];  // server's error text of the last reply
  blob_buf_t req;       // request message buffer
  // The text of the last batch command, escaped (kmsd_chan.cpp): kept, so
  // that a list of a quarter megabyte per request needs no new block.
  char *text_buf;
  uint32_t text_cap;
  void *reply;          // reply buffer: one whole message, header word first
  int32_t reply_cap;    // its capacity in bytes
  int32_t block_size;   // bytes per read or write request
  // The measurement aside whose block size replaces block_size once it is
  // in (kmsd_rtt.cpp); 0: none awaited. Owner's thread.
  uint32_t rtt_wait;
  uint32_t rtt_seen;    // the count of measurements ended when last looked
  uint8_t rtt_slot;
  zcomp_ctx_t codec;    // packs request data and unpacks reply data
  char ver[KMSD_CLI_VER_SIZE];  // the server's version text
  uint8_t ge_1_8_2;
  uint8_t ge_1_5_3;     // the server sends the long stat and entry forms
  uint8_t ge_1_6_4;     // reads and writes carry their offset
  uint8_t ge_1_8_5;
  uint8_t is_windows;   // the server's "plat" is "windows"
  // The server's "is_root" is "0": this session may not give entries other
  // owners, set-ID bits or device numbers (a daemon confining its user).
  uint8_t not_root;
  // The server's "root_id": which daemon, and which tree the session's
  // root is there ("" from a daemon that does not say). Two connections
  // with the same text reach the same root of the same daemon.
  char root_id[KMSD_CLI_ROOT_ID_SIZE];
  // The server's "tns" is "1": its listings carry sub-second times and its
  // attribute commands take them (two fields after the whole seconds).
  uint8_t times_ns;
  // The server's "rdl" is "1": its listing service takes
  // KMSD_IOCTL2_RDIR_LIST.
  uint8_t rdir_list;
  uint8_t replaying;    // a recovery is in progress
  uint8_t replay_failed;  // a recovery failed: every exchange answers 3
  // The recovery reached the daemon again but it holds no such session (it
  // was restarted): what the session had open there is gone.
  uint8_t session_gone;
  // The recovery found the session's account changed on the daemon: its
  // context refused as no longer the user's to continue (their root or
  // identity moved, or they were removed), or their login refused. The
  // run must not go on in another account (kmsd_cli_account_changed);
  // account_why: the daemon's reason.
  uint8_t account_changed;
  char account_why[512];
  // A reply did not come within the read time-out (or the caller gave the
  // daemon up, kmsd_cli_abandon): the stream is out of step, since a late
  // reply would be read as the next request's, so every later exchange
  // fails at once with KMSD_CLI_TIMEOUT, and the end closes no handle.
  uint8_t given_up;
  int32_t last_code;    // code of the last request sent
  uint64_t sent_count;  // requests sent outside a recovery
  uint64_t server_ctx;  // the server's session, for a recovery
  ptr_vector_t *files;  // open kmsd_cli_file_t handles
  ptr_vector_t *dirs;   // open kmsd_cli_dir_ctx_t handles
  int32_t test_state;   // 0 normal; 1 reads fail; 2 requests not sent either
  uint8_t reconnect;    // 1: a failed read starts a recovery
  net_abort_hook_t stop_hook;  // net.abort: the process-wide stop, then user_abort
  net_abort_hook_t *user_abort;  // the caller's abort hook, or NULL
  uint64_t first_reply_by;  // monotonic ms the first reply is due by; 0 once it came
  // Requests sent whose replies are still to be read, oldest first (a ring
  // of wb_n entries from wb_head): writes behind and reads ahead, each with
  // its descriptor, offset and chunk length.
  uint32_t wb_len[KMSD_CLI_WB_MAX];
  int64_t wb_off[KMSD_CLI_WB_MAX];
  uint64_t wb_fd[KMSD_CLI_WB_MAX];
  uint8_t wb_read[KMSD_CLI_WB_MAX];  // SD_WB_WRITE, SD_WB_READ or SD_WB_CMD (sd_comm.h)
  uint8_t wb_head;
  uint8_t wb_n;
  uint8_t wb_busy;  // a request in flight is being sent: no collection first
  // With recovery on, each write and command in flight keeps its whole
  // request (the request buffer it was built in, handed over at the send;
  // wb_kept 0: none kept) until its reply came, so that after a broken
  // stream the ones not confirmed go out again as they were: writes all
  // (they land at their own offsets), commands those the server had not
  // run (wb_seq: sent_count once the request was sent). A confirmed
  // request's buffer becomes the spare the next request is built in (one
  // is kept, more are freed): the connection holds a buffer per request
  // the daemon has not confirmed, and the writes in flight are bounded in
  // bytes (KMSD_CLI_WB_KEEP_BYTES). Freed with the connection.
  blob_buf_t wb_keep[KMSD_CLI_WB_MAX];
  uint8_t wb_kept[KMSD_CLI_WB_MAX];
  blob_buf_t wb_spare;
  uint64_t wb_seq[KMSD_CLI_WB_MAX];
  // A kept request made by the caller (kmsd_cli_mfile_send_made): its
  // buffer is the caller's, lent for the resend. Once answered it goes to
  // wb_back (at most KMSD_CLI_WB_MAX; more are freed) until the caller
  // takes it back for its next request (kmsd_cli_mreq_reclaim), so that a
  // caller that keeps requests in flight builds them in buffers it had
  // already, not in new ones.
  uint8_t wb_made[KMSD_CLI_WB_MAX];
  blob_buf_t wb_back[KMSD_CLI_WB_MAX];
  uint8_t wb_backs;
};

// A batch command made by the caller (kmsd_cli_mreq_begin): the ioctl2
// request in its own buffer, its text written in place, the data field
// still open.
enum { SD_MREQ_NONE = 0, SD_MREQ_OPEN = 1, SD_MREQ_MADE = 2 };
struct kmsd_cli_mreq_s {
  blob_buf_t buf;      // empty while the connection holds it
  uint32_t field_off;  // offset of the data field in buf.buf
  uint32_t data_off;   // offset of its data
  uint32_t head;       // bytes of the escaped directory and its tab
  uint32_t room;       // bytes of text it has room for
  // SD_MREQ_OPEN: begun, its text being written; SD_MREQ_MADE: closed,
  // ready to be sent (again); SD_MREQ_NONE: to be begun.
  uint8_t state;
};

// Bytes of request data the writes in flight of a connection with recovery
// on may hold (each keeps its request for a resend), beyond two blocks:
// the write window shrinks to what fits.
#define KMSD_CLI_WB_KEEP_BYTES (4 * 1024 * 1024)

// An open remote file; kept in its connection's files vector.
struct kmsd_cli_file_s {
  uint32_t kind;  // KMSD_CLI_KIND_FILE
  kmsd_cli_ctx_t *conn;
  char *path;
  uint32_t flags;
  uint64_t fd;    // the server's handle
  int64_t pos;
  uint8_t set_read_timeout;
  uint8_t set_write_timeout;
};

// An open remote directory; kept in its connection's dirs vector.
struct kmsd_cli_dir_ctx_s {
  uint32_t kind;  // KMSD_CLI_KIND_DIR
  kmsd_cli_ctx_t *conn;
  uint64_t fd;
  char *buf;      // listing buffer of cap bytes (and a NUL)
  uint32_t cap;   // the connection's block size when buf was made
  int32_t cursor;
  uint32_t len;
  os_dirent_t entry;
  uint64_t count;
};

// ---- Frames (kmsd_frame.cpp) -------------------------------------------------

// Sends msg (len: its padded length) as request `code`. A failed write is
// logged, not reported: the reply read that follows fails instead. 3 after
// a failed recovery; otherwise 0.
int kmsd_send_request(kmsd_cli_ctx_t *c, int code, const blob_attr_t *msg, int len);
// Reads one reply message into c->reply; *len gets its padded length.
// Before the session's first reply the read ends by c->first_reply_by (3).
// A read that fails because the connection was stopped (kmsd_cli_cancel,
// kmsd_cli_stop_all, the caller's abort hook) gives 6; one whose peer closed
// the connection gives 1, never the time-out 3.
int client_recv_response_imp(kmsd_cli_ctx_t *c, int *len);
// The read with logging and the hand-off to recovery when it is enabled
// (never after a stop: 6 is returned as is).
int client_recv_response(kmsd_cli_ctx_t *c, int *len);

// ---- Replies and statuses (kmsd_reply.cpp) -----------------------------------

// Parses a reply payload against policy (rows 0 and 1 "errno" and
// "errno_str"). 0: complete, no error; the server's error number when it
// reports one; -1 when a required field is missing or a field is malformed.
int cli_blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, void *data, int len);
// The payload of the message in c->reply (the bytes after its header word)
// for a reply read with padded length len. -1 when the message's own total
// length does not fit inside what was read.
int kmsd_cli_reply_payload(const kmsd_cli_ctx_t *c, int len, void **data, int *data_len);
// Parses the reply payload data against policy: 0 with tb filled and
// last_error 0; 2 for a malformed reply; 4 with c->last_error and
// c->errno_str set when errno is not 0 (negative numbers included).
int kmsd_cli_parse_reply(kmsd_cli_ctx_t *c, const blobmsg_policy_t *policy, int n, blob_attr_t **tb, void *data,
                         int len);
// Receives a reply and parses it against policy: 0 with tb filled; the
// receive status; 2 for a malformed reply; 4 with c->last_error and
// c->errno_str set for a server error. last_error is 0 after success.
int kmsd_cli_recv_parse(kmsd_cli_ctx_t *c, const blobmsg_policy_t *policy, int n, blob_attr_t **tb);
// Writes status into the connection's error record.

// ---- Recovery (kmsd_replay.cpp) ----------------------------------------------

// Collects the reply of the last request after a broken stream (called by
// client_recv_response only, on the failing request's thread): reconnects
// (kmsd_cli_reconnect_retry), reattaches to the server's
// context and either reads the stored reply (the server ran the request) or
// sends the kept request again (it never got it). 0 when the reply now
// stands in c->reply (*len its padded length) and sent_count matches the
// server's count again; otherwise non-zero (a status or 1). It writes no
// error record of its own; its steps do.
int client_fix_last_error_imp(kmsd_cli_ctx_t *c, int *len);
// The daemon of url's route (everything but the path) is marked lost
// (lost 1: a recovery found it unreachable for its whole window) or found
// again (0). Process-wide, under a lock; any thread.
void kmsd_cli_route_lost(const char *url, int lost);
// 1 when url's route was marked lost within the last minute and not found
// again since.
int kmsd_cli_route_was_lost(const char *url);
// 1 for a connect's or login's code that says the daemon could not be
// reached or the path dropped the connection (refused, reset, aborted,
// timed out, unreachable): another try may find it back.
int kmsd_cli_unreachable(int code);
// Between two tries of a connect: 0 when the connection is stopped or the
// next pause would end past until (monotonic ms); otherwise sleeps
// *pause_ms (in short steps, ending early on a stop), doubles it up to
// 1 s and answers 1.
int kmsd_cli_retry_pause(kmsd_cli_ctx_t *c, unsigned *pause_ms, uint64_t until);
// True for a reply read's status that means the stream is gone or out of
// step (worth a recovery): not a success, a stop, a time-out (a whole
// stream whose daemon is slow) or a failed allocation.
int client_stream_broken(int st);
// Takes up the session on a new stream after a broken one, without any
// request of its own: reconnects (kmsd_cli_reconnect_retry), continues the
// server's context and takes its count again. What was in flight is lost
// with the old stream; the caller sends again what it needs. ran, when not
// NULL: how many requests the server had run for the context before it was
// taken up (compare with the sent_count each request had once sent). 0;
// otherwise non-zero, with replay_failed set (every later exchange answers
// 3).
int client_resume_imp(kmsd_cli_ctx_t *c, uint64_t *ran);
// Test hook: 0 normal; 1 every reply read fails with 1 outside a recovery;
// 2 requests are counted but not sent, and reads fail as for 1. 0.
int kmsd_cli_set_test_state(kmsd_cli_ctx_t *c, int state);

// ---- Reply layouts as the client reads them (sd_attr.cpp, sd_dir.cpp) ---------

// Receives the reply of a stat-type request and fills out (the long form
// when c->ge_1_5_3 is set). A failure leaves out untouched.
int cli_stat_get(kmsd_cli_ctx_t *c, os_stat_t *out);
// Fill the records from a reply parsed with the matching policy (every row
// present). Texts that do not fit leave their field empty.
void cli_stat_from_reply(blob_attr_t **tb, int rows, os_stat_t *out);
void cli_statfs_from_reply(blob_attr_t **tb, os_statfs_t *out);
void cli_file_info_from_reply(blob_attr_t **tb, os_file_info_t *out);
// Receives and converts a file-system or file-information reply.
int cli_statfs_get(kmsd_cli_ctx_t *c, os_statfs_t *out);
int cli_file_info_get(kmsd_cli_ctx_t *c, os_file_info_t *out);

// Parses one tab-separated entry line in place (its tabs become NULs);
// extended selects the 19-field form. Fields the line lacks leave their
// targets unchanged.
void cli_dirent_parse(os_dirent_t *e, int extended, char *line);
// Parses the single-entry line of kmsd_ldirent_fmt in place into e, the name
// and link target decoded (str_unescape_tab_buf). 0, or -1 when either does
// not decode, holds a NUL or does not fit its field.
int cli_ldirent_parse(os_dirent_t *e, char *line);

// ---- Request encoders (sd_*.cpp) ---------------------------------------------
// Each builds its request in c->req, sends it, reads and parses the reply
// against its kind's policy and copies the reply fields out. Statuses: those
// of the frame steps; 2 a reply field missing or malformed; 4 the server's
// error (c->last_error and c->errno_str set; last_error is 0 after a
// success); 5 the request does not fit in memory; 7 the codec failed or the
// reply data does not fit the caller's buffer. Other failures leave
// last_error and errno_str as they were. fd is a server handle; off -1
// means the current position.

// Login: the probe (user ":"), then by the server's protocol byte the
// "{SHA}" form (byte 1) or the key login. 0 logged in; KMSD_CLI_NO_PASSWORD,
// with nothing but the probe sent, when the server asks for a login and pwd
// is NULL or "".
int cli_login(kmsd_cli_ctx_t *c, const char *user, const char *pwd);
// Request 1 with the "{SHA}" form of pwd; the reply's "os_type", when
// present, is stored also when the reply carries an error.
int cli_init1(kmsd_cli_ctx_t *c, const char *user, const char *pwd);
// Request 90 (cert), the login key into c->lkey, then cli_init3. A cert
// that is not 256 hex digits fails with 2 before any key is built.
int cli_init2(kmsd_cli_ctx_t *c, const char *user, const char *pwd);
int cli_init3(kmsd_cli_ctx_t *c, const char *lkey);
// Request 2; no reply is read. The send status.
int cli_exit(kmsd_cli_ctx_t *c);
// Requests 4 and 3: the reply text into buf (a text that does not fit
// leaves buf empty; the status stays 0).
int cli_info(kmsd_cli_ctx_t *c, char *buf, int cap);
int cli_lsblk(kmsd_cli_ctx_t *c, char *buf, int cap);
int cli_statfs(kmsd_cli_ctx_t *c, const char *path, os_statfs_t *out);
// Requests 6/7 (long form with c->ge_1_5_3), 28 and 21/26.
int cli_stat(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out);
int cli_stat2(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out);
int cli_fstat(kmsd_cli_ctx_t *c, uint64_t fd, os_stat_t *out);
int cli_file_info(kmsd_cli_ctx_t *c, uint64_t fd, os_file_info_t *out);
// Request 22, or 27 with the nanoseconds when c->ge_1_5_3.
int cli_futime(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_times_t *t);
int cli_lock(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_range_lock_t *l);
// Request 10. With OS_PF_NAME_ZZ_END path is a double-NUL list, sent
// escaped; an empty list is 9 and nothing is sent.
int cli_open(kmsd_cli_ctx_t *c, const char *path, uint32_t flags, uint64_t *fd);
int cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode, uint64_t *fd);
// Request 24; sec_attrib always goes out as "" and temp_handle zero-extended.
int cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib, uint32_t temp_handle,
              uint64_t *fd);
int cli_opendir(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint64_t *fd);
int cli_opendir2(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint32_t flag, uint64_t *fd);
// Request 42, or 44 (long entry lines) when c->ge_1_5_3: the entry text
// unpacked into buf (at most cap bytes), its length in *out_len.
int cli_readdir(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t cap, int *out_len);
// Request 12, or 29 with the offset when off is not -1. Unpacks into buf
// (at most len bytes; more is 7). raw: the packed bytes are copied instead
// (buf holds 2 x len; more packed bytes than that is 7), *out_len gets the
// reply's unpacked length and *out_pack_len the packed one.
int cli_read_imp(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len,
                 int raw, int64_t off);
int cli_read(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len);
int cli_pread(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int64_t off);
// The reply half of a read: receives it and unpacks at most len bytes into
// buf; *out_len gets their count. *lost: no whole reply came (the stream is
// out of step or gone). No recovery is tried.
int cli_read_reply(kmsd_cli_ctx_t *c, void *buf, uint32_t len, int *out_len, bool *lost);
int cli_read_raw(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len);
int cli_pread_raw(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len,
                  int64_t off);
// Request 13, or 30 with the offset when off is not -1. The data is packed
// by the connection's codec (raw: data is already packed, pack_len bytes).
// *out_len = the bytes the server wrote.
int cli_write_imp(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len,
                  int raw, int64_t off);
int cli_write(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len);
int cli_pwrite(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int64_t off);
int cli_write_raw(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len);
int cli_pwrite_raw(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len,
                   int64_t off);
int cli_pwritex(kmsd_cli_ctx_t *c, uint64_t fd, int mode, uint32_t len, int64_t off, int *out_len);
int cli_seek(kmsd_cli_ctx_t *c, uint64_t fd, int64_t off, int whence, int64_t *out);
int cli_ftruncate(kmsd_cli_ctx_t *c, uint64_t fd, int64_t len);
int cli_fd_op14(kmsd_cli_ctx_t *c, uint64_t fd);
int cli_close(kmsd_cli_ctx_t *c, uint64_t fd);
int cli_closedir(kmsd_cli_ctx_t *c, uint64_t fd);
int cli_put_named_data(kmsd_cli_ctx_t *c, const char *path, const char *name, const void *data, uint32_t len,
                       int flags);
// Request 8 (fd 0: the connection). len -1 is strlen(data) + 1. Copy form
// (copy 1): at most cap bytes into out (when not NULL); pointer form:
// *out_ptr points into the reply buffer, valid until the next request. The
// count goes to *out_len (when not NULL). Command 105 returns after the
// send; commands 100..110 never start a recovery.
int cli_ioctl2_imp(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, void *out, int cap,
                   int *out_len, const void **out_ptr, int copy);
int cli_ioctl2(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, void *out, int cap,
               int *out_len);
int cli_ioctl2_ptr(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, const void **out,
                   int cap, int *out_len);
// Request 20; len -1 is strlen(data) + 1. After a successful 10001 the
// connection's codec is reopened under the name sent (-1 when it fails).
int cli_file_ioctl(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len);

// ---- Connection internals (kmsd_conn.cpp) ---------------------------------------

// What a connect does beyond the network open, codec and information.
#define SD_CONNECT_LOGIN 1     // log in with the URL's user and password
#define SD_CONNECT_NO_PROBE 2  // no round-trip probe: block_size stays 0 (the measurement's own connection)
// kmsd_cli_connect3 with SD_CONNECT_* flags and the caller's scratch buffer
// of 8192 bytes.
kmsd_cli_ctx_t *kmsd_cli_connect3_imp(const char *url, net_abort_hook_t *abort, int flags, char *scratch,
                                      vperror_t *errp);
// The same with a scratch buffer of its own.
kmsd_cli_ctx_t *kmsd_cli_connect_imp(const char *url, net_abort_hook_t *abort, int flags, vperror_t *errp);

// ---- Block size (kmsd_rtt.cpp) -------------------------------------------------

// The route of a URL: everything but its path (the scheme, the user, the
// daemon's address and the query with its proxy keys). The key under which
// block sizes and reachability are kept per daemon. Pure.
std::string sd_route_key(const char *url);

// Sets c->block_size at connect: from the cache (kmsd_cli_rtt_cache), else
// by the three probes on c, or, with kmsd_cli_rtt_aside, from one probe on
// c (none when a measurement of the route is already running) while the
// three run on a connection of their own. 0, or -1 when a probe on c failed
// (its status in c). Connecting thread.
int sd_rtt_connect(kmsd_cli_ctx_t *c);
void sd_rtt_adopt_imp(kmsd_cli_ctx_t *c);
// Takes up the block size measured aside once it is in. Called at the start
// of a read, write or listing call, before it cuts its chunks: requests
// already in flight keep the lengths they were sent with (a read ahead of
// another length is collected and read again), so a long transfer takes
// the size up midway. Owner's thread.
inline void sd_rtt_adopt(kmsd_cli_ctx_t *c) {
  if (c->rtt_wait != 0) sd_rtt_adopt_imp(c);
}
// Stops the measurements aside and waits for their threads (library end).
void sd_rtt_stop_all(void);
// kmsd_cli_exit; notify 0 (kmsd_cli_free) sends nothing to the server.
int kmsd_cli_exit_imp(kmsd_cli_ctx_t *c, int notify);

// The connection behind any handle (kind 0, 1 or 2); a file or directory
// handle's server descriptor goes to *fd (when not NULL). NULL (logged) for
// another kind, NULL for NULL.
kmsd_cli_ctx_t *cli_get_ctx(void *h, uint64_t *fd);

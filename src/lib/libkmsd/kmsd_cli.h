// Client of the kmsd daemon: the connection (connect, login, codec choice,
// server information, version gates, block size, close), the request and
// reply frames, the request statuses, one encoder per request kind, and the
// reply layouts that fill the platform's stat, file-system,
// file-information and directory-entry records.
//
// One exchange is one request frame and one reply frame (kmsd_proto.h).
// Every length read from a reply is checked against what was received
// before it is used.
//
// Encoders return a request status (KMSD_CLI_STATUS) and write their
// outputs only on 0; the connection calls turn a status into the caller's
// error record and answer 0 / -1 (or NULL). A connection carries one
// exchange at a time and takes no lock: its owner serialises its use.
// Passwords, "{SHA}" forms and login keys never reach a log record.
#pragma once

#include <stdint.h>

#include "blobmsg/blobmsg.h"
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
};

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
// Most writes a connection keeps in flight (kmsd_cli_pwrite_behind).
#define KMSD_CLI_WB_MAX 16

// The oldest server the copy engine works with, and the text of every
// failed version gate.
#define KMSD_CLI_MIN_VERSION "1.7.9"
#define KMSD_CLI_UPGRADE_MSG "not supported, please upgrade kmsd to the latest version"

// The daemon connection: one zero-filled allocation per connection, made by
// the connect and freed by kmsd_cli_exit or kmsd_cli_free. A zero-filled
// record (as tests make) has no reply buffer, no error record and recovery
// off; the frame and encoder calls work on it once net is open.
typedef struct kmsd_cli_ctx_s {
  uint32_t kind;        // KMSD_CLI_KIND_CTX
  net_conn_t net;       // the network stream; connected while its transport is set
  uint8_t proto;        // server protocol byte, from the first reply
  char lkey[KMSD_CLI_KEY_SIZE];  // login key of a key login; "" otherwise
  char url[KMSD_CLI_URL_SIZE];   // the URL with its port, for reconnects
  char log_file[KMSD_CLI_LOG_FILE_SIZE];  // the server's "log_file" value
  char *host;
  int32_t port;
  int32_t read_timeout;   // ms
  int32_t write_timeout;  // ms
  vperror_t *errp;      // the caller's error record; NULL: not recorded
  char *user;           // kept for a reconnect
  char *pwd;
  int32_t os_type;      // the server's error-number family (1 Windows, 2 POSIX)
  int32_t last_error;   // server's error number of the last reply, 0 if none
  char errno_str[KMSD_CLI_ERRSTR_SIZE];  // server's error text of the last reply
  blob_buf_t req;       // request message buffer
  void *reply;          // reply buffer: one whole message, header word first
  int32_t reply_cap;    // its capacity in bytes
  int32_t block_size;   // bytes per read or write request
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
  uint8_t replaying;    // a recovery is in progress
  uint8_t replay_failed;  // a recovery failed: every exchange answers 3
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
} kmsd_cli_ctx_t;

// An open remote file; kept in its connection's files vector.
typedef struct kmsd_cli_file_s {
  uint32_t kind;  // KMSD_CLI_KIND_FILE
  kmsd_cli_ctx_t *conn;
  char *path;
  uint32_t flags;
  uint64_t fd;    // the server's handle
  int64_t pos;
  uint8_t set_read_timeout;
  uint8_t set_write_timeout;
} kmsd_cli_file_t;

// An open remote directory; kept in its connection's dirs vector.
typedef struct kmsd_cli_dir_ctx_s {
  uint32_t kind;  // KMSD_CLI_KIND_DIR
  kmsd_cli_ctx_t *conn;
  uint64_t fd;
  char *buf;      // listing buffer of block_size bytes
  int32_t cursor;
  uint32_t len;
  os_dirent_t entry;
  uint64_t count;
} kmsd_cli_dir_ctx_t;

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
void kmsd_cli_set_last_error(kmsd_cli_ctx_t *c, int status);
const char *kmsd_cli_status_str(int status);

// ---- Recovery (kmsd_replay.cpp) ----------------------------------------------

// Server control commands of a recovery (ioctl2 on descriptor 0, each with
// the session's context address as decimal text; "0" the current one).
#define KMSD_IOCTL2_ENABLE_CTX 101   // data "0"; no reply data
#define KMSD_IOCTL2_GET_CTX 102      // reply: this session's context address
#define KMSD_IOCTL2_GET_LAST_CMD_IDX 103  // reply: requests the context ran before this one
#define KMSD_IOCTL2_ATTACH_CTX 104   // the connection continues that context
#define KMSD_IOCTL2_CTX_RUN_STATUS 106    // reply "1" while the context runs a request
#define KMSD_IOCTL2_CTX_REQ_STOP 107      // asks the context to stop its work

// Collects the reply of the last request after a broken stream (called by
// client_recv_response only, on the failing request's thread): reconnects
// (at most 3 attempts while they time out), reattaches to the server's
// context and either reads the stored reply (the server ran the request) or
// sends the kept request again (it never got it). 0 when the reply now
// stands in c->reply (*len its padded length) and sent_count matches the
// server's count again; otherwise non-zero (a status or 1). It writes no
// error record of its own; its steps do.
int client_fix_last_error_imp(kmsd_cli_ctx_t *c, int *len);
// Test hook: 0 normal; 1 every reply read fails with 1 outside a recovery;
// 2 requests are counted but not sent, and reads fail as for 1. 0.
int kmsd_cli_set_test_state(kmsd_cli_ctx_t *c, int state);
// Turns recovery on: ioctl2 101 with "0", then ioctl2 102, whose reply
// (unsigned decimal) becomes c->server_ctx. 0; -1 (the command's status in
// the error record) leaves recovery off.
int kmsd_cli_reconnect_enable(kmsd_cli_ctx_t *c);
// Turns recovery off. 0.
int kmsd_cli_reconnect_disable(kmsd_cli_ctx_t *c);
// Closes the network stream, clears its closed and cancel flags, opens it
// again on c->url with default options and logs in with the kept user and
// password. 0; -1 with the network layer's record or the login's status in
// the error record.
int kmsd_cli_reconnect(kmsd_cli_ctx_t *c);

// ---- Reply layouts (sd_stat_comm.cpp, sd_readdir.cpp) ------------------------

#define KMSD_STAT_ROWS_SHORT 10
#define KMSD_STAT_ROWS_LONG 19
#define KMSD_STATFS_ROWS 9
#define KMSD_FILE_INFO_ROWS 7

extern const blobmsg_policy_t g_kmsd_stat_policy[KMSD_STAT_ROWS_LONG];
extern const blobmsg_policy_t g_kmsd_statfs_policy[KMSD_STATFS_ROWS];
extern const blobmsg_policy_t g_kmsd_file_info_policy[KMSD_FILE_INFO_ROWS];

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

// The daemon's side of the same layouts: the reply fields from a record
// (appended after kmsd_reply_start; rows KMSD_STAT_ROWS_SHORT or _LONG for
// the stat reply). 0, or -1 when the message could not grow.
int kmsd_reply_add_stat(blob_buf_t *b, const os_stat_t *st, int rows);
int kmsd_reply_add_statfs(blob_buf_t *b, const os_statfs_t *sf);
int kmsd_reply_add_file_info(blob_buf_t *b, const os_file_info_t *fi);
// One entry line, ended by "\n", into out (cap bytes): the 19-field form
// when extended, else the 10-field form. Its length, or -1 with out empty
// when it does not fit or the name or link target holds a tab or a line
// end (the line carries them unescaped).
int kmsd_dirent_fmt(char *out, int cap, const os_dirent_t *e, int extended);
// The single-entry line (ioctl2 10006): the 19-field form with the name and
// the link target tab-escaped, so that every name travels. Its length, or
// -1 with out empty when it does not fit or memory is short.
int kmsd_ldirent_fmt(char *out, int cap, const os_dirent_t *e);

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
// "{SHA}" form (byte 1) or the key login. 0 logged in.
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
// hard assertion): -2 for a URL that does not parse, -8 for memory, the
// network layer's record, the login's status (the server's number and text
// for a refusal), or the failed step's record. scratch: 8192 bytes.
kmsd_cli_ctx_t *kmsd_cli_connect3_imp(const char *url, net_abort_hook_t *abort, int login, char *scratch,
                                      vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect3(const char *url, net_abort_hook_t *abort, int login, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect(const char *url, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect2(const char *url, net_abort_hook_t *abort, vperror_t *errp);
kmsd_cli_ctx_t *kmsd_cli_connect_nologin(const char *url, vperror_t *errp);

// Closes the open handles (notify and connected: with a close request
// each), sends the exit request (notify and connected), frees c. The exit's
// send status, else 0. NULL is 0.
int kmsd_cli_exit_imp(kmsd_cli_ctx_t *c, int notify);
int kmsd_cli_exit(kmsd_cli_ctx_t *c);
int kmsd_cli_free(kmsd_cli_ctx_t *c);  // no messages to the server; 0

// Request 4 into buf; 0 / -1 (the status in the error record).
int kmsd_cli_info(kmsd_cli_ctx_t *c, char *buf, int cap);
// The server's log file, or NULL (-12 in the error record) before "1.8.2".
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
int kmsd_cli_get_os_type(kmsd_cli_ctx_t *c, int *out);  // 0

// Version gates: 1 when the server's version is ver or later.
int kmsd_cli_ver_ge(const kmsd_cli_ctx_t *c, const char *ver);
// 0 when it is; else -1 with -12 and KMSD_CLI_UPGRADE_MSG in the error record.
int kmsd_cli_ver_gate(kmsd_cli_ctx_t *c, const char *ver);
// Lets later connects to a URL take the block size measured for it in the
// last minute instead of measuring again (three round trips 100 ms apart).
// Off by default; any thread.
void kmsd_cli_rtt_cache(int on);
// The round-trip probe behind the block size (file ioctl 10002): 0 also
// when the server answers an error containing "unsupported".
int kmsd_cli_rtt_probe(void *c);

// The connection behind any handle (kind 0, 1 or 2); a file or directory
// handle's server descriptor goes to *fd (when not NULL). NULL (logged) for
// another kind, NULL for NULL.
kmsd_cli_ctx_t *cli_get_ctx(void *h, uint64_t *fd);

// Errors of any handle's connection.
const char *kmsd_cli_get_last_errstr(void *h);  // "invalid handle" when it does not resolve
int kmsd_cli_get_last_errno(void *h);           // -1 when it does not resolve
void kmsd_cli_set_last_errno(void *h, int code);
void kmsd_cli_get_last_error(void *h, vperror_t *out);
// Forgets the caller's abort hook given at connect; the process-wide stop
// still applies.
void kmsd_cli_clear_abort_hook(kmsd_cli_ctx_t *c);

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
// 1 while c may not wait on the network any more: its cancel word, the
// process-wide stop or the caller's abort hook is set. NULL is 0.
int kmsd_cli_stopped(kmsd_cli_ctx_t *c);

// ---- Remote files (kmsd_file.cpp) ----------------------------------------------
// Every call below writes its request status into the connection's error
// record (kmsd_cli_get_last_errno / _errstr) and answers -1 or NULL on
// failure. A handle belongs to its connection's thread; nothing takes a
// lock. Calls that take a file or directory handle resolve it with
// cli_get_ctx: a handle of another kind is refused ("invalid handle") with
// -1 or NULL and nothing sent.

// Opens path on the server (request 10, flags as its "mode"): flag 0x10000
// needs "1.6.7" and 0x100000 "1.8.2" (-12 in the error record, nothing
// sent). The handle is owned by the connection's files vector until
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
// older server fails with -37 and sends nothing). The handle is owned by
// the connection's dirs vector until kmsd_cli_closedir or the connection's
// end. NULL on failure.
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

// ioctl2 codes of the channels.
#define KMSD_IOCTL2_LDIRENT 10006
#define KMSD_IOCTL2_RDIR_OPEN 10120
#define KMSD_IOCTL2_RDIR_CLOSE 10121
#define KMSD_IOCTL2_RDIR_ENUM 10122
#define KMSD_IOCTL2_RDIR_READ 10123
#define KMSD_IOCTL2_MFILE_OPEN 10130
#define KMSD_IOCTL2_MFILE_CLOSE 10131
#define KMSD_IOCTL2_MFILE_LIST_RET 10132
#define KMSD_IOCTL2_MFILE_READ_FILE_LIST 10133
#define KMSD_IOCTL2_MFILE_CREATE_DIR_LIST 10134
#define KMSD_IOCTL2_MFILE_WRITE_FILE_LIST 10135
#define KMSD_IOCTL2_MFILE_DEL_FILE_LIST 10136
#define KMSD_IOCTL2_MFILE_DEL_DIR_FILES 10138
#define KMSD_IOCTL2_MFILE_INIT_SYNC_LIST 10140
#define KMSD_IOCTL2_MFILE_CREATE_HARDLINK_LIST 10141

// Listing service: needs "1.8.5" (-12). o's patterns travel tab-escaped.
int kmsd_cli_rdir_open(kmsd_cli_ctx_t *c, const char *dir, const kmsd_rdir_opts_t *o);
int kmsd_cli_rdir_close(kmsd_cli_ctx_t *c);
// Asks for one directory's listing (dir sent as is).
int kmsd_cli_rdir_enum(kmsd_cli_ctx_t *c, const char *dir);
// The listing text ready on the server into buf (at most cap bytes, no
// NUL added): the byte count, 0 when nothing is ready yet, or -1.
int kmsd_cli_rdir_read_item_list(kmsd_cli_ctx_t *c, char *buf, int cap);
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
// window < 2, during a recovery or a test state this is kmsd_cli_mfile_call.
int kmsd_cli_mfile_call_behind(kmsd_cli_ctx_t *c, uint32_t code, const char *dir, const char *data, int window);
int kmsd_cli_mfile_read_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_create_dir_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_write_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_del_file_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// Sends "esc dir TAB" (data is not sent).
int kmsd_cli_mfile_del_dir_files(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_init_sync_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
int kmsd_cli_mfile_create_hardlink_list(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// A batch type without a remote command: -1, nothing sent, the error record
// untouched.
int kmsd_cli_mfile_unsupported(kmsd_cli_ctx_t *c, const char *dir, const char *data);
// One entry by path (ioctl2 10006, "esc path TAB %x" flags), parsed from the
// 19-field line, its name and link target tab-escaped, into e
// (cli_ldirent_parse). 0 / -1; a reply whose texts do not decode is status
// 2 (malformed reply).
int kmsd_cli_ldirent(void *h, const char *path, uint32_t flags, os_dirent_t *e);

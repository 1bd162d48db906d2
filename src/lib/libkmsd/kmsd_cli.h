// Client of the kmsd daemon: the request and reply frames, the request
// statuses and the reply layouts that fill the platform's stat, file-system,
// file-information and directory-entry records.
//
// One exchange is one request frame and one reply frame. A frame is an
// 8-byte header ('K', 'M', protocol byte, request code, then the first word
// of the TLV message) followed by the rest of the message, padded to a
// multiple of 4. Every length read from a reply is checked against what
// was received before it is used.
#pragma once

#include <stdint.h>

#include "blobmsg/blobmsg.h"
#include "libnet/libnet.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/os/os_stat.h"

#define KMSD_FRAME_HDR_LEN 8
#define KMSD_FRAME_MAGIC0 'K'
#define KMSD_FRAME_MAGIC1 'M'
#define KMSD_FRAME_PROTO 1
#define KMSD_CLI_ERRSTR_SIZE 4096

// Same layout in both directions.
typedef struct kmsd_frame_hdr_s {
  uint8_t magic0;   // 'K'
  uint8_t magic1;   // 'M'
  uint8_t proto;    // 1 in every request
  uint8_t code;     // request code, low 8 bits
  uint8_t word[4];  // the message's header word, big-endian, unchanged
} kmsd_frame_hdr_t;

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
  KMSD_CLI_TOO_OLD = 10,  // the server is too old for the request
};

#define KMSD_CLI_KIND_CTX 0u

// The daemon connection. Only the members the frame layer and the reply
// layouts read and write are here, in their final order; the connection
// code (connect, login, server information, handles) completes the record.
// The record is zero-filled by its owner; a zeroed record has no reply
// buffer, no error record and recovery disabled.
typedef struct kmsd_cli_ctx_s {
  uint32_t kind;        // KMSD_CLI_KIND_CTX
  net_conn_t net;       // the network stream
  uint8_t proto;        // server protocol byte, from the first reply
  vperror_t *errp;      // the caller's error record; NULL: not recorded
  int32_t last_error;   // server's error number of the last reply, 0 if none
  char errno_str[KMSD_CLI_ERRSTR_SIZE];  // server's error text of the last reply
  blob_buf_t req;       // request message buffer
  void *reply;          // reply buffer: one whole message, header word first
  int32_t reply_cap;    // its capacity in bytes
  uint8_t ge_1_5_3;     // the server sends the long stat and entry forms
  uint8_t replaying;    // a recovery is in progress
  uint8_t replay_failed;  // a recovery failed: every exchange answers 3
  int32_t last_code;    // code of the last request sent
  uint64_t sent_count;  // requests sent outside a recovery
  int32_t test_state;   // 0 normal; 1 reads fail; 2 requests not sent either
  uint8_t reconnect;    // 1: a failed read starts a recovery
} kmsd_cli_ctx_t;

// ---- Frames (kmsd_frame.cpp) -------------------------------------------------

// Sends msg (len: its padded length) as request `code`. A failed write is
// logged, not reported: the reply read that follows fails instead. 3 after
// a failed recovery; otherwise 0.
int kmsd_send_request(kmsd_cli_ctx_t *c, int code, const blob_attr_t *msg, int len);
// Reads one reply message into c->reply; *len gets its padded length.
int client_recv_response_imp(kmsd_cli_ctx_t *c, int *len);
// The read with logging and the hand-off to recovery when it is enabled.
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
// Receives a reply and parses it against policy: 0 with tb filled; the
// receive status; 2 for a malformed reply; 4 with c->last_error and
// c->errno_str set for a server error. last_error is 0 after success.
int kmsd_cli_recv_parse(kmsd_cli_ctx_t *c, const blobmsg_policy_t *policy, int n, blob_attr_t **tb);
// Writes status into the connection's error record.
void kmsd_cli_set_last_error(kmsd_cli_ctx_t *c, int status);
const char *kmsd_cli_status_str(int status);

// ---- Recovery (kmsd_replay.cpp) ----------------------------------------------

// Collects the reply of the last request after a broken stream: 0 when it
// now stands in the reply buffer. Reconnecting is not available yet: this
// always fails, so a failed read with recovery enabled ends the connection.
int client_fix_last_error_imp(kmsd_cli_ctx_t *c, int *len);
int kmsd_cli_set_test_state(kmsd_cli_ctx_t *c, int state);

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

// Parses one tab-separated entry line in place (its tabs become NULs);
// extended selects the 19-field form. Fields the line lacks leave their
// targets unchanged.
void cli_dirent_parse(os_dirent_t *e, int extended, char *line);

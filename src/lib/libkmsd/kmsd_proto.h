// The daemon protocol as both ends see it: request codes, the field layout
// of every request and reply kind, the field writers, frame send and frame
// receive over a network connection, the reply head and the request parse.
// The client's encoders are built on these, and so is the daemon's side of
// each exchange.
//
// A frame is an 8-byte header ('K', 'M', protocol byte, request code, then
// the first word of the TLV message) followed by the rest of the message
// padded to a multiple of 4. A message is a table head whose payload is
// named fields; every integer is big-endian. Every reply starts with the
// fields "errno" (int32; 0 success) and "errno_str" (string).
//
// Nothing here keeps state; the tables are constant. Calls on one
// net_conn_t or blob_buf_t must not overlap.
#pragma once

#include <stdint.h>

#include "blobmsg/blobmsg.h"
#include "libnet/libnet.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/os/os_stat.h"

#define KMSD_FRAME_HDR_LEN 8
#define KMSD_FRAME_MAGIC0 'K'
#define KMSD_FRAME_MAGIC1 'M'
#define KMSD_FRAME_PROTO 1
// The 24-bit length of a message's header word bounds every frame.
#define KMSD_FRAME_MSG_MAX 0xFFFFFC

// Default ports by scheme.
#define KMSD_PORT_TLS 6686
#define KMSD_PORT_PLAIN 6688

// Same layout in both directions.
typedef struct kmsd_frame_hdr_s {
  uint8_t magic0;   // 'K'
  uint8_t magic1;   // 'M'
  uint8_t proto;    // 1 in every request; the server's protocol byte in replies
  uint8_t code;     // request code, low 8 bits
  uint8_t word[4];  // the message's header word, big-endian, unchanged
} kmsd_frame_hdr_t;

// Request codes.
enum kmsd_req_code {
  KMSD_REQ_INIT1 = 1,       // password login ("{SHA}" form); user ":" probes
  KMSD_REQ_EXIT = 2,        // bare head, no reply
  KMSD_REQ_LSBLK = 3,
  KMSD_REQ_INFO = 4,
  KMSD_REQ_STATFS = 5,
  KMSD_REQ_STAT = 6,
  KMSD_REQ_STAT_EX = 7,     // long stat reply
  KMSD_REQ_IOCTL2 = 8,
  KMSD_REQ_NAMED_DATA = 9,
  KMSD_REQ_OPEN = 10,
  KMSD_REQ_CLOSE = 11,
  KMSD_REQ_READ = 12,
  KMSD_REQ_WRITE = 13,
  KMSD_REQ_FD_OP14 = 14,
  KMSD_REQ_SEEK = 15,
  KMSD_REQ_FTRUNCATE = 16,
  KMSD_REQ_FILE_INFO = 19,
  KMSD_REQ_FILE_IOCTL = 20,
  KMSD_REQ_FSTAT = 21,
  KMSD_REQ_FUTIME = 22,
  KMSD_REQ_LOCK = 23,
  KMSD_REQ_WOPEN = 24,
  KMSD_REQ_OPEN2 = 25,
  KMSD_REQ_FSTAT_EX = 26,   // long stat reply
  KMSD_REQ_FUTIME_EX = 27,  // with nanoseconds
  KMSD_REQ_STAT2 = 28,
  KMSD_REQ_PREAD = 29,      // read with offset
  KMSD_REQ_PWRITE = 30,     // write with offset
  KMSD_REQ_OPENDIR = 41,
  KMSD_REQ_READDIR = 42,
  KMSD_REQ_CLOSEDIR = 43,
  KMSD_REQ_READDIR_EX = 44, // long entry lines
  KMSD_REQ_OPENDIR2 = 45,
  KMSD_REQ_PWRITEX = 50,
  KMSD_REQ_INIT2 = 90,      // cert request of the key login
  KMSD_REQ_INIT3 = 91,      // login key
};

// Commands of the file ioctl (request 20): a number, a text (or no data),
// and a reply that is a status only. Texts are tab-separated; paths marked
// "esc" are tab-escaped.
#define KMSD_IOCTL_SET_PACK 10001  // data: codec name; the codec switches after the reply
#define KMSD_IOCTL_RTT 10002       // no data; answered at once
#define KMSD_IOCTL_UTIME 10029     // path, then times: follows links
#define KMSD_IOCTL_LUTIME 10030    // the same on a link itself
#define KMSD_IOCTL_RMDIR2 10036    // "path TAB flags"
#define KMSD_IOCTL_REMOVE2 10037   // "path TAB flags"
#define KMSD_IOCTL_SET_LSTAT_PATH 10038  // esc path and attributes
#define KMSD_IOCTL_SET_LSTAT 10039       // attributes of the handle's file
#define KMSD_IOCTL_CREATE 10040          // esc path made as the attributes describe
#define KMSD_IOCTL_CREATE_ZZ 10041       // the same for a list of paths
#define KMSD_IOCTL_MKDIRS 10042          // a directory and its missing parents
#define KMSD_IOCTL_CLOSE_SET_LSTAT 10043  // attributes set, then the handle closed
#define KMSD_IOCTL_REMOVEXATTR 10044      // "esc path TAB esc name": the entry's own attribute removed
// "1": the entries the session's context makes from now on (files,
// directories and special files of creates, writes and batch lines, and the
// directories "C" lines find) start with no POSIX ACL, none inherited from
// their directory's default ACL; "0": they keep what they inherit. A run
// that copies ACLs asks it of each connection and then sets the source's.
#define KMSD_IOCTL_DROP_INHERITED_ACLS 10045
// "esc path": 0 when the session may make and remove entries in the
// directory path (search and write permission, as the session's user; a
// directory held by another user judged and taken over as a write would),
// else the error (access denied, not found, not a directory). Asked before
// a run writes into a directory it did not make.
#define KMSD_IOCTL_DIR_ACCESS 10046
// On a handle open for writing a new file: "name NUL value" set on that
// new file before its close gives it its name. A handle with no new file
// yet (a block update that has changed nothing) answers "unsupported".
#define KMSD_IOCTL_FSETXATTR 10047
#define KMSD_IOCTL_SET_READ_TIMEOUT 10100   // "%d" ms, per handle
#define KMSD_IOCTL_SET_WRITE_TIMEOUT 10105  // "%d" ms, per handle

// Commands of ioctl2 (request 8): a number, data both ways.
#define KMSD_IOCTL2_GET_CONF 10        // the server's configuration text
#define KMSD_IOCTL2_SET_CONF 11        // configuration lines
#define KMSD_IOCTL2_GET_ID_BY_NAME 12  // "uid" or "gid", a name: the id as text
#define KMSD_IOCTL2_LDIRENT 10006      // one entry by path: the escaped 19-field line
// One entry's own attribute summary by path ("esc path TAB which", which the
// OS_XATTR_INFO_* bits in hex): the summary text of os_file_xattr.h, empty
// when it has none, at most KMSD_XATTR_SUMMARY_MAX bytes (a longer one is
// refused, never cut). A daemon without it answers "unsupported".
#define KMSD_IOCTL2_XATTR_SUMMARY 10007
#define KMSD_XATTR_SUMMARY_MAX (512 * 1024)
#define KMSD_IOCTL2_SEEKDIR 10050      // a listing goes on after n entries
#define KMSD_IOCTL2_HASH_INIT 10103    // the block hasher of a handle
#define KMSD_IOCTL2_HASH_CAL 10104
#define KMSD_IOCTL2_HASH_GET 10105
#define KMSD_IOCTL2_BCOUNT_INIT 10106  // the block counter of a handle
#define KMSD_IOCTL2_BCOUNT_CAL 10107
#define KMSD_IOCTL2_PWRITEX 10108      // extended positioned write: a count as text
#define KMSD_IOCTL2_HASH_FLAGS 10110   // the hash flags the server supports
#define KMSD_IOCTL2_VSS_MOUNT 10111
#define KMSD_IOCTL2_HASH_GET2 10113    // the per-block digest lists
#define KMSD_IOCTL2_CPREAD 10114       // one batched extent read
#define KMSD_IOCTL2_CPWRITE 10115      // one batched extent write

// ioctl2 commands of reconnect and replay (each with the session's context
// address as decimal text; "0" the current one): their replies are never
// recovered by a replay. The attach reply has no reply of its own.
#define KMSD_IOCTL2_REPLAY_FIRST 100
#define KMSD_IOCTL2_ENABLE_CTX 101        // data "0"; no reply data
#define KMSD_IOCTL2_GET_CTX 102           // reply: this session's context address
#define KMSD_IOCTL2_GET_LAST_CMD_IDX 103  // reply: requests the context ran before this one
#define KMSD_IOCTL2_ATTACH_CTX 104        // the connection continues that context
#define KMSD_IOCTL2_ATTACH_CTX_REPLY 105
#define KMSD_IOCTL2_CTX_RUN_STATUS 106    // reply "1" while the context runs a request
#define KMSD_IOCTL2_CTX_REQ_STOP 107      // asks the context to stop its work
#define KMSD_IOCTL2_REPLAY_LAST 110

// ioctl2 commands of the listing service (RDIR) and the batch service
// (MFILE); one range each.
#define KMSD_IOCTL2_RDIR_OPEN 10120
#define KMSD_IOCTL2_RDIR_CLOSE 10121
#define KMSD_IOCTL2_RDIR_ENUM 10122
#define KMSD_IOCTL2_RDIR_READ 10123
// Asks for several directories and takes the listing text owed, in one
// exchange (a daemon that says "rdl=[1]"): see KMSD_RDIR_LIST_* below.
#define KMSD_IOCTL2_RDIR_LIST 10124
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
// Digests of small files, for a compare that moves no data (a read).
#define KMSD_IOCTL2_MFILE_HASH_FILE_LIST 10142
#define KMSD_IOCTL2_RDIR_FIRST KMSD_IOCTL2_RDIR_OPEN
#define KMSD_IOCTL2_RDIR_LAST KMSD_IOCTL2_RDIR_LIST
#define KMSD_IOCTL2_MFILE_FIRST KMSD_IOCTL2_MFILE_OPEN
#define KMSD_IOCTL2_MFILE_LAST KMSD_IOCTL2_MFILE_HASH_FILE_LIST

// The listing exchange of KMSD_IOCTL2_RDIR_LIST. The request's text is
// "CHUNK TAB COUNT" (decimal) and then, per directory, TAB and its path
// tab-escaped: the directories are listed in that order behind every one
// asked before, and the reply hands out the per-directory listing text
// owed so far, up to olen bytes, as whole pieces of one stream of the
// local reader (an 'F' or 'D' byte, then records, at most CHUNK bytes),
// each behind its length as a big-endian u32. The daemon waits (never
// past its read wait) until the oldest directory owed is whole and adds
// whatever text of the next ones is ready by then; an empty reply means
// nothing came in that wait. CHUNK lies in [KMSD_RDIR_LIST_CHUNK_MIN,
// KMSD_RDIR_LIST_CHUNK_MAX] and olen leaves room for one chunk and its
// length.
#define KMSD_RDIR_LIST_HDR 4
#define KMSD_RDIR_LIST_CHUNK_MIN (16 * 1024)
#define KMSD_RDIR_LIST_CHUNK_MAX (256 * 1024)

// Writes the length word of a chunk of len bytes at out (4 bytes).
void kmsd_rdir_list_put_len(void *out, uint32_t len);
// The next chunk of a listing reply (len bytes at data) from *pos: 1 with
// *chunk and *chunk_len set and *pos past it; 0 at the end; -1 when the
// reply is malformed there (a length word cut short, a chunk that is empty,
// longer than max or than what is left, or that is neither an 'F' nor a
// 'D' piece). Pure.
int kmsd_rdir_list_next(const char *data, uint32_t len, uint32_t *pos, uint32_t max, const char **chunk,
                        uint32_t *chunk_len);

// The login probe's user, and the server's answer that credentials are needed.
#define KMSD_PROBE_USER ":"
#define KMSD_ERRNO_NEED_LOGIN 1
// The cert request's "ver" field.
#define KMSD_INIT2_VER 1

// One request kind: its fields in message order and its reply policy (rows
// 0 and 1 "errno" and "errno_str"; reply NULL: the server sends no reply).
typedef struct kmsd_req_desc_s {
  int32_t code;
  const char *name;  // the client encoder's name, for logs
  const blobmsg_policy_t *req;
  int32_t req_n;
  const blobmsg_policy_t *reply;
  int32_t reply_n;
} kmsd_req_desc_t;

// The descriptor of a request code; NULL for a code no encoder sends.
const kmsd_req_desc_t *kmsd_req_desc(int code);
// Every descriptor, in code order; *n receives the count.
const kmsd_req_desc_t *kmsd_req_desc_all(int *n);

// Request fields by position: each kind's fields in message order, the
// index kmsd_req_parse fills in tb and the order the client writes them.
// The names and types at these positions are the kind's request policy.
enum kmsd_req_field {
  // The first field of every request on a handle (the server's descriptor)
  // and of every request on a path.
  KMSD_FIELD_FD = 0,
  KMSD_FIELD_PATH = 0,
  // lsblk, info
  KMSD_FIELD_PARAM = 0,
  // init1
  KMSD_FIELD_INIT1_USER = 0,
  KMSD_FIELD_INIT1_PASSWD = 1,
  // init2
  KMSD_FIELD_INIT2_USER = 0,
  KMSD_FIELD_INIT2_VER = 1,
  // init3
  KMSD_FIELD_INIT3_LKEY = 0,
  // ioctl2 (after the handle)
  KMSD_FIELD_IOCTL2_CMD = 1,
  KMSD_FIELD_IOCTL2_DATA = 2,
  KMSD_FIELD_IOCTL2_OLEN = 3,
  // file ioctl (after the handle)
  KMSD_FIELD_FILE_IOCTL_CMD = 1,
  KMSD_FIELD_FILE_IOCTL_LEN = 2,
  KMSD_FIELD_FILE_IOCTL_DATA = 3,
  // named data (after the path)
  KMSD_FIELD_NAMED_NAME = 1,
  KMSD_FIELD_NAMED_FLAGS = 2,
  KMSD_FIELD_NAMED_LEN = 3,
  KMSD_FIELD_NAMED_DATA = 4,
  // open (after the path): the open flags, sign-extended
  KMSD_FIELD_OPEN_MODE = 1,
  // open2 (after the path)
  KMSD_FIELD_OPEN2_FLAG = 1,
  KMSD_FIELD_OPEN2_MODE = 2,
  // wopen (after the path)
  KMSD_FIELD_WOPEN_DESIRE_ACCESS = 1,
  KMSD_FIELD_WOPEN_SHARE_MODE = 2,
  KMSD_FIELD_WOPEN_SEC_ATTRIB = 3,
  KMSD_FIELD_WOPEN_CREAT_DISP = 4,
  KMSD_FIELD_WOPEN_FLAG_ATTRIB = 5,
  KMSD_FIELD_WOPEN_TEMP_HANDLE = 6,
  // read, pread (after the handle)
  KMSD_FIELD_READ_LEN = 1,
  KMSD_FIELD_PREAD_OFFSET = 2,
  // write (after the handle)
  KMSD_FIELD_WRITE_FLAGS = 1,
  KMSD_FIELD_WRITE_LEN = 2,
  KMSD_FIELD_WRITE_DATA = 3,
  // pwrite (after the handle)
  KMSD_FIELD_PWRITE_FLAGS = 1,
  KMSD_FIELD_PWRITE_LEN = 2,
  KMSD_FIELD_PWRITE_OFFSET = 3,
  KMSD_FIELD_PWRITE_DATA = 4,
  // pwritex (after the handle)
  KMSD_FIELD_PWRITEX_MODE = 1,
  KMSD_FIELD_PWRITEX_LEN = 2,
  KMSD_FIELD_PWRITEX_OFFSET = 3,
  // seek (after the handle): the mode sign-extended
  KMSD_FIELD_SEEK_OFFSET = 1,
  KMSD_FIELD_SEEK_MODE = 2,
  // ftruncate (after the handle)
  KMSD_FIELD_FTRUNCATE_LEN = 1,
  // lock (after the handle)
  KMSD_FIELD_LOCK_TYPE = 1,
  KMSD_FIELD_LOCK_OFFSET = 2,
  KMSD_FIELD_LOCK_LEN = 3,
  // futime (after the handle); futime_ex adds the nanoseconds
  KMSD_FIELD_FUTIME_ATIME = 1,
  KMSD_FIELD_FUTIME_MTIME = 2,
  KMSD_FIELD_FUTIME_CTIME = 3,
  KMSD_FIELD_FUTIME_ATIME_NS = 4,
  KMSD_FIELD_FUTIME_MTIME_NS = 5,
  KMSD_FIELD_FUTIME_CTIME_NS = 6,
  // opendir (after the path); opendir2 adds its flag
  KMSD_FIELD_OPENDIR_PATTERN = 1,
  KMSD_FIELD_OPENDIR2_FLAG = 2,
  // readdir, readdir_ex (after the handle): the reply's room
  KMSD_FIELD_READDIR_LEN = 1,
};

// ---- Fields (kmsd_msg.cpp) ------------------------------------------------------
// Each appends one named field to the message in buf: 0, or -1 when the
// buffer could not grow or the message would pass 24 bits. A string carries
// its NUL (NULL is ""); integers are big-endian.
int kmsd_msg_add_str(blob_buf_t *buf, const char *name, const char *s);
int kmsd_msg_add_i32(blob_buf_t *buf, const char *name, uint32_t v);
int kmsd_msg_add_i64(blob_buf_t *buf, const char *name, uint64_t v);
int kmsd_msg_add_bin(blob_buf_t *buf, const char *name, const void *data, int len);
// The whole message in buf (its head) and its padded length.
const blob_attr_t *kmsd_msg_head(const blob_buf_t *buf, int *len);

// A reply message in buf: a table head with "errno" = err and "errno_str" =
// text (NULL is ""). The kind's own fields are appended after it with the
// writers above. 0 or -1.
int kmsd_reply_start(blob_buf_t *buf, int32_t err, const char *text);

// Parses a request payload (the message's bytes after its header word)
// against the kind's request fields: tb (desc->req_n entries) receives each
// field. 0; -1 when a field is missing, has the wrong type or a length that
// does not fit the message.
int kmsd_req_parse(const kmsd_req_desc_t *desc, const void *data, int len, blob_attr_t **tb);

// ---- Frames (kmsd_frame.cpp) -------------------------------------------------------
// The header of a frame carrying msg (at least 4 readable bytes).
void kmsd_frame_hdr_fill(kmsd_frame_hdr_t *hdr, uint8_t proto, int code, const blob_attr_t *msg);

// Writes msg (len: its padded length, at least 4) as one frame. 0, or -1
// when a write fails or moves fewer bytes (a socket time-out, a closed
// peer): the stream then lost its place.
int kmsd_frame_send(net_conn_t *nc, uint8_t proto, int code, const blob_attr_t *msg, int len);

// 1 when the first n bytes of a stream (n >= 3 needed) are a TLS record's
// header (handshake, alert, change-cipher or data record of TLS 1.x): the
// peer speaks TLS where the daemon protocol was expected.
int kmsd_frame_is_tls(const void *p, int n);

// What the frame reader leaves in the connection's error record when a
// header it refused was a TLS record.
#define KMSD_FRAME_TLS_TEXT "the peer speaks TLS"

// Frame receive results.
enum kmsd_frame_status {
  KMSD_FRAME_OK = 0,
  KMSD_FRAME_NET = 1,      // the read failed, or the peer closed before a header
  KMSD_FRAME_BAD = 2,      // bad magic, or a total length below 4 or above max_len
  KMSD_FRAME_TIMEOUT = 3,  // nothing arrived in time
  KMSD_FRAME_MEMORY = 5,   // the buffer could not grow
  KMSD_FRAME_SHORT = 8,    // the frame ended early
};

// Reads one frame: the header into *hdr and the message, header word
// first, into *buf (grown with os_malloc when *cap is too small; the old
// contents are not kept; *cap follows). max_len bounds the message's total
// length before anything is allocated. On 0, *len is the padded length and
// the message's own length is at most *len. hdr->code and hdr->proto are
// the caller's to check.
int kmsd_frame_recv(net_conn_t *nc, kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int max_len, int *len);
// The two steps of kmsd_frame_recv: the header with its magic checked, then
// the message its header word announces (max_len 0: no bound beyond the 24
// bits of the length).
int kmsd_frame_recv_hdr(net_conn_t *nc, kmsd_frame_hdr_t *hdr);
int kmsd_frame_recv_body(net_conn_t *nc, const kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int max_len,
                         int *len);

// ---- Reply rows and layouts (sd_attr.cpp, sd_dir.cpp) ----------------------------
// A parsed reply's fields by row, in its policy's order: every reply starts
// with errno and errno_str, then the kind's own fields.
enum kmsd_reply_row {
  KMSD_ROW_ERRNO = 0,
  KMSD_ROW_ERRNO_STR = 1,
  // The one field of a single-field reply: "fd" (opens), "len" (writes,
  // named data, pwritex), "offset" (seek), "info", "lsblk", "data" (ioctl2),
  // "os_type" (init1).
  KMSD_ROW_VALUE = 2,
  // read and pread
  KMSD_ROW_READ_LEN = 2,
  KMSD_ROW_READ_FLAGS = 3,
  KMSD_ROW_READ_DATA = 4,
  // readdir
  KMSD_ROW_READDIR_LEN = 2,
  KMSD_ROW_READDIR_DATA = 3,
  // init2
  KMSD_ROW_INIT2_VER = 2,
  KMSD_ROW_INIT2_CERT = 3,
};

// Rows of the stat reply: the short form ends after ctime, the long one
// carries the rest.
enum kmsd_stat_row {
  KMSD_STAT_TYPE = 2,
  KMSD_STAT_MODE,
  KMSD_STAT_UID,
  KMSD_STAT_GID,
  KMSD_STAT_SIZE,
  KMSD_STAT_ATIME,
  KMSD_STAT_MTIME,
  KMSD_STAT_CTIME,
  KMSD_STAT_ATIME_NS,
  KMSD_STAT_MTIME_NS,
  KMSD_STAT_CTIME_NS,
  KMSD_STAT_NLINK,
  KMSD_STAT_DEV,
  KMSD_STAT_RDEV,
  KMSD_STAT_INO,
  KMSD_STAT_BLKSIZE,
  KMSD_STAT_BLOCKS,
};
enum kmsd_statfs_row {
  KMSD_STATFS_FLAGS = 2,
  KMSD_STATFS_NAME_LEN,
  KMSD_STATFS_AVAIL,
  KMSD_STATFS_FREE,
  KMSD_STATFS_TOTAL,
  KMSD_STATFS_FS_NAME,
  KMSD_STATFS_VOL_NAME,
};
enum kmsd_file_info_row {
  KMSD_FILE_INFO_KIND = 2,
  KMSD_FILE_INFO_SIZE,
  KMSD_FILE_INFO_OFFSET,
  KMSD_FILE_INFO_BLOCK_SIZE,
  KMSD_FILE_INFO_MODEL,
};

#define KMSD_STAT_ROWS_SHORT (KMSD_STAT_CTIME + 1)
#define KMSD_STAT_ROWS_LONG (KMSD_STAT_BLOCKS + 1)
#define KMSD_STATFS_ROWS (KMSD_STATFS_VOL_NAME + 1)
#define KMSD_FILE_INFO_ROWS (KMSD_FILE_INFO_MODEL + 1)

// The reply policies of the stat, file-system and file-information kinds.
extern const blobmsg_policy_t g_kmsd_stat_policy[KMSD_STAT_ROWS_LONG];
extern const blobmsg_policy_t g_kmsd_statfs_policy[KMSD_STATFS_ROWS];
extern const blobmsg_policy_t g_kmsd_file_info_policy[KMSD_FILE_INFO_ROWS];

// The daemon's side of the layouts: the reply fields from a record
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
// The single-entry line (KMSD_IOCTL2_LDIRENT): the 19-field form with the
// name and the link target tab-escaped, so that every name travels. Its
// length, or -1 with out empty when it does not fit or memory is short.
int kmsd_ldirent_fmt(char *out, int cap, const os_dirent_t *e);

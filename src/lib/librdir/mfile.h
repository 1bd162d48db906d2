// Batch file-operation service: one command-server thread ("mfile_cmder")
// runs batch requests against one side's local file system and answers one
// result per list line through a record queue.
//
// The files of a write list (3) and a read list (1) may be written and read
// by a few worker threads ("mfile_w_N", started by the service thread when
// a list first needs one, so that they act with its file-system ids) while
// the service thread reads the list; the results still come out in list
// order, byte for byte as one thread would give them. Lines that depend on others (directories, links,
// attribute items, a name already in progress, refused lines) wait until
// every line before them is done and run on the service thread. A request
// has no worker left running once its end record is out.
//
// A request is a message whose id is the command (1..10) and whose data is
// two NUL-terminated texts: the path part (the directory the list is
// relative to; empty keeps the previous one) and the list part ("\n"-
// separated lines). The reply is the concatenation of records ended by an end
// record that is exactly "\n".
//
// The directory a request names is opened once, as the caller gives it
// (os_beneath_root_open; below a descriptor named "/proc/self/fd/N" the
// rest of the path is resolved without following a link, as the daemon
// names the directories it opened in its tree), and every item is then
// reached from that
// descriptor and never by a path string: names are opened with O_NOFOLLOW,
// changed through the descriptor so opened, made, linked and removed with
// the *at calls, trees removed by a walk that never follows a link. A link
// or a directory put at a name by someone else while the service works is
// refused or acted on as itself, inside the directory.
//
// Names in lists are tab-escaped entry names of the request's directory
// (rdir_name_is_safe with zz names allowed): "", ".", ".." or a name holding
// "/" is refused for that line with VERR_NAME_TOO_LONG, and nothing is done
// for it. A backslash is an ordinary name byte. The existing file of a hard
// link (command 9) and the directory of the new links are "/"-separated
// paths below the request's directory: one that leaves it, by ".." or
// through a symbolic link in one of its directories, is refused the same
// way. Reading, writing or creating an entry never goes through a symbolic
// link at its name (status code of ELOOP); command 2 refuses link lines,
// which carry no target. A read line reads regular files only (a FIFO or a
// device is never opened for reading in a way that blocks, nor read).
//
// The path part of command 9 is two or three NUL-ended texts, tab-escaped
// as one: the request's directory; the directory of the new links
// (relative to it, or a descriptor named "/proc/self/fd/N[/rest]" that the
// caller opened and judged itself); optionally, the decimal uid the
// existing files of the request must have. With that uid, a line links a
// regular file only, owned by that uid or by the file-system user of the
// service's thread (a file it made itself), as seen on a descriptor of the
// very inode linked; anything else put at the name fails the line with the
// status code of EACCES (another owner) or EINVAL (another type, or an uid
// text that is none).
//
// A file a write line gives whole (with data, or empty) becomes a new file:
// it is made unnamed (or, where the file system has no unnamed files,
// under a temporary name) in the directory, gets its owner and mode before
// its data and its times after, and takes the name only once complete: a
// link where the name is free, else a rename over it. A failed line leaves
// what stood at the name as it was; other hard links of an old file keep
// the old data.
//
// The workers of a list take its files in list order; with the items of
// several requests in flight, a worker takes the next file of a directory
// no other thread works in, where there is one. Two lines naming one entry
// (in one request or in two that name the same directory) run in list
// order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/rt/tframe/cmder.h"

#define MFILE_CMD_READ_FILE_LIST 1
#define MFILE_CMD_CREATE_DIR_LIST 2
#define MFILE_CMD_WRITE_FILE_LIST 3
#define MFILE_CMD_DEL_FILE_LIST 4
#define MFILE_CMD_DEL_DIR_FILES 5
#define MFILE_CMD_DEL_DIR_LIST 6
#define MFILE_CMD_DEL_DIR_DIRS 7
#define MFILE_CMD_INIT_SYNC_LIST 8
#define MFILE_CMD_CREATE_HARDLINK_LIST 9
// Digests of small files: lines "NAME\tCOUNT" as a read list's; one reply
// line per line (libmfile_hash_get_info): the digest of up to COUNT + 1
// bytes of the file (a file longer than COUNT shows in the size), or why it
// could not be read. Reads only: nothing is opened for writing, no time
// moves. COUNT must leave room for that byte in max_mfile_size.
#define MFILE_CMD_HASH_FILE_LIST 10

// Status code of a line whose name cannot be used (empty, too long, not one
// entry name, or leaving the request's directory).
#define MFILE_BAD_NAME VERR_NAME_TOO_LONG

#define MFILE_ROOT_SIZE 4096

// Processors that the workers of several services in one process share (a
// daemon's sessions, one service each). A service counts as running from
// its first read, write or compare list until a whole timer interval of its thread
// (a second) passes without one. While more services than one run, each
// starts only the workers that its part of the processors (cpus / running,
// rounded down) leaves beside its own thread, none when that part is one
// processor or less: the files then run on each service thread, without a
// hand-over per file, and the processors are still all busy. One service
// alone starts its workers as without a share. Made by the caller before
// the services that name it and kept until they are all closed; the
// services change running only.
typedef struct libmfile_share_s {
  int32_t cpus;     // processors shared (at least 1)
  int32_t running;  // services counted as running now (atomic)
} libmfile_share_t;

// The bound on results not read yet (see libmfile_param_t.reply_room).
typedef int (*libmfile_reply_room_t)(void *user, size_t queued, uint32_t len);
// A write line that failed: dir_fd is the request directory (a descriptor
// of the line's own, open for the call), name the entry, code the line's
// status code. Called on the thread that ran the line (the service thread
// or a worker), for the caller's own log of it.
typedef void (*libmfile_fail_t)(void *user, int dir_fd, const char *name, int code);

typedef struct libmfile_param_s {
  uint32_t max_mfile_size;  // data buffer bytes: the largest read frame / decoded file
  int32_t timeout;          // reply wait in ms
  uint8_t del_flag;         // handed to the remove calls
  int32_t uid;              // owner of directories made by "C" lines; -1 leaves it
  int32_t gid;
  uint32_t file_mode;       // not used by the service
  uint32_t dir_mode;        // mode of directories made by "C" lines
  vperror_t *errp;          // failure of libmfile_open
  // Workers for the files of write and read lists: 0 = the processors the
  // opening thread may use, at most MFILE_AUTO_WORKERS; 1 = none (every
  // file on the service thread); at most MFILE_MAX_WORKERS.
  int32_t workers;
  // What the lines may not do (MFILE_DENY_*; 0 allows everything, as a
  // local run does): a daemon serving a confined user denies owners,
  // device nodes and foreign attributes.
  uint32_t deny;
  // With MFILE_DENY_FOREIGN_LINKS: the owner a hard link's existing file
  // must have.
  int32_t link_uid;
  // 1: every entry the lines make (files, directories, FIFOs and sockets;
  // a link has no ACL), and every directory a "C" line finds, starts with
  // no POSIX ACL: none inherited from its directory's default ACL, none of
  // its own. A new file loses them before it is named. 0: they keep them,
  // as a local run does (it drops them itself).
  uint8_t drop_acls;
  // 1: the count of a read line is the size its reader listed: a file of
  // another size once read (grown or cut since, or listed wrongly) fails
  // its line with VERR_FILE_CHANGED, as its first count bytes are no copy
  // of it. 0: the first count bytes (or fewer) go whatever the file's size.
  uint8_t exact_size;
  // The processors shared with other services of the process, or NULL:
  // the workers take no account of other services.
  libmfile_share_t *share;
  // The results a reader has not taken yet may grow only while this lets
  // them: called by the thread about to queue a reply record of len bytes
  // while the service's records not read yet take queued bytes of heap
  // (libmfile_reply_held). Non-zero lets the record in; 0 has the thread
  // wait (in slices, asking again) until the reader takes records, the
  // answer changes, or the service closes, which drops the record. A
  // record into an empty queue always goes, so that a reader never waits
  // on the bound. NULL: unbounded, as a local run reads as it posts.
  // Called on the service's threads, with no lock of the service held.
  libmfile_reply_room_t reply_room;
  void *reply_user;
  // Told of each failed write line (NULL: none), with fail_user.
  libmfile_fail_t on_fail;
  void *fail_user;
} libmfile_param_t;

// Owners and groups of lines (and uid/gid above) are not applied; set-user-ID
// and set-group-ID bits are cleared from every mode the service sets.
#define MFILE_DENY_OWNERS 0x1u
// Device-node lines fail with VERR_ACCESS_DENIED (FIFOs and sockets are made).
// Without it they fail with VERR_NOT_SUPPORTED all the same: a line carries
// no device numbers, and a node made without them would be another device.
#define MFILE_DENY_DEVICES 0x2u
// Extended attributes outside "user.*" fail with VERR_ACCESS_DENIED (read,
// set and removed alike), except the POSIX ACLs of an entry whose owner is
// the file-system user of the thread that runs the line: the caller sets
// that user on the service's threads.
#define MFILE_DENY_XATTRS 0x4u
// A hard link whose existing file is not owned by link_uid fails with
// VERR_ACCESS_DENIED.
#define MFILE_DENY_FOREIGN_LINKS 0x8u

// link_owner of a hard-link request without an owner text, and of one whose
// owner text is no uid (every line fails).
#define MFILE_LINK_OWNER_ANY (-1)
#define MFILE_LINK_OWNER_BAD (-2)

// Opens the regular file name of directory dfd with flags (O_RDONLY,
// O_WRONLY or O_RDWR, and status flags; never through a link) for the
// thread's file-system user owner, whatever the file's mode: an owner may
// change the mode of what it owns, so a file it stored read-only or 000
// stays one it can update and read back. A plain open first; on EACCES the
// entry is pinned by an O_PATH descriptor and judged on it (a regular file
// owned by owner: anything else keeps the refusal), given the owner bits
// the access needs through that descriptor, opened through it (the same
// inode; the name is not looked up again) and given its mode back on the
// new descriptor. The kernel lets a user other than root change the mode
// of its own entries only. The descriptor, or -1 with errno.
int libmfile_open_own(int dfd, const char *name, int flags, uint32_t owner);

#define MFILE_AUTO_WORKERS 4
#define MFILE_MAX_WORKERS 16

struct mfile_pool_s;
struct mfile_dir_s;

typedef struct libmfile_ctx_s {
  char *buf;
  uint32_t max_mfile_size;
  int32_t timeout;
  int32_t uid;
  int32_t gid;
  uint32_t file_mode;
  uint32_t dir_mode;
  char root[MFILE_ROOT_SIZE];  // directory of the current request; "" refuses every name
  // That directory, opened once per request that names it; every item is
  // reached from its descriptor (service thread only).
  struct mfile_dir_s *dir;
  cmder_t *cmder;
  qbuf_t *reply_queue;
  struct mfile_pool_s *pool;  // per-file workers; NULL: every file on the service thread
  libmfile_share_t *share;    // of the param
  // The service counts among share's running ones; the lists it began, and
  // that count at the last timer call (service thread only).
  uint8_t share_counted;
  uint32_t share_lists;
  uint32_t share_lists_seen;
  uint32_t deny;     // MFILE_DENY_* of the param
  int32_t link_uid;
  uint8_t drop_acls;  // of the param
  uint8_t exact_size;  // of the param
  libmfile_fail_t on_fail;  // of the param
  void *fail_user;
  // The owner the existing files of the current hard-link request must have
  // (its pair's third text), MFILE_LINK_OWNER_ANY without one (service
  // thread only).
  int64_t link_owner;
  uint8_t del_flag;
  uint8_t reply_open;  // reader: a part of the current reply was handed out
  // Requests whose body has run (written by the service thread, read by
  // any through libmfile_requests_done).
  uint32_t requests_done;
  // Of the param. reply_closing (atomic) is set by the close: the results
  // nobody will read are dropped, the read lists left end early, and the
  // threads waiting for room go on. reply_taken wakes them when the reader
  // took records.
  libmfile_reply_room_t reply_room;
  void *reply_user;
  uint8_t reply_closing;
  struct pcond_s *reply_taken;
  // Set by libmfile_cancel (any thread); the lines it kept from running
  // (service thread, read at the close).
  uint8_t cancelled;
  uint64_t lines_not_run;
  // Directories (dev, ino pairs) whose stale temporaries a write list
  // cleared, the oldest overwritten first (service thread only).
  uint64_t tmp_cleared[2 * 32];
  uint32_t tmp_cleared_next;
} libmfile_ctx_t;

// The service with its buffer, reply queue, running thread and workers, or
// NULL (reported through errp: VERR_NO_MEMORY for memory or a thread that
// could not start, VERR_INVALID_PARAM for a NULL param).
libmfile_ctx_t *libmfile_open(const libmfile_param_t *param);
// Waits until every posted request is done, stops the thread and the
// workers, frees all. The results not read are dropped, as are those the
// requests still to run put out, and read lists end at their next line:
// nobody reads them any more. The lines a cancel kept from running (0
// without one). NULL does nothing (0).
uint64_t libmfile_close(libmfile_ctx_t *ctx);
// Stops the service at its next line: the lines not begun yet, of the
// request under way and of every request posted (or still to be posted)
// behind it, are not run and get no record; each request still ends with
// its end record. Lines already handed to a worker finish. For a caller
// whose client lost the right to the requests; the service is closed next.
// Any thread.
void libmfile_cancel(libmfile_ctx_t *ctx);
// Posts one request (NULL path or list: ""). 0, or <0 when it could not be
// posted (logged).
int libmfile_call_cmd(libmfile_ctx_t *ctx, int cmd, const char *path, const char *list);
// The same for a list that stays where it lies: list (NUL-ended, inside
// buf) is run there, and the service may change its bytes; path (NULL:
// "", under 4 * MFILE_ROOT_SIZE bytes) is copied. buf is taken over
// whatever the result: handed to release(user, buf) once the request has
// run (on the service thread) or at once when it cannot be posted (on the
// caller's), or, with release NULL, freed with os_free. 0, or <0 when it
// could not be posted (logged). Requests of both forms run in the order
// posted.
typedef void (*libmfile_release_t)(void *user, char *buf);
int libmfile_call_list(libmfile_ctx_t *ctx, int cmd, char *buf, const char *path, char *list,
                       libmfile_release_t release, void *user);
// How many requests (of either form) the service thread has run so far,
// counting from 0 at the open and wrapping at 2^32. Once it counts a
// request, the service has left the path that request named and opens it
// no more (items in flight hold their own descriptor of it). Any thread.
uint32_t libmfile_requests_done(const libmfile_ctx_t *ctx);
// Reads reply records into buf (cap bytes; cap must hold the largest record,
// a read frame of up to max_mfile_size bytes). Returns the bytes placed: a
// part of a reply (call again), or the rest of a reply with its final "\n"
// replaced by NUL and not counted, which is 0 with buf[0] NUL when the end
// record alone was left of a reply already partly read; 0 with buf
// untouched when nothing came within the timeout. A lone end record met at
// the start of a reply is the rest of an earlier reply whose reader stopped
// early, and is skipped.
int libmfile_get_list_ret(libmfile_ctx_t *ctx, char *buf, int cap, const char *name);

// The heap the results not read yet take (records queued for the reader,
// see qbuf_bytes). Any thread; 0 for NULL.
size_t libmfile_reply_held(const libmfile_ctx_t *ctx);

// Frees the slot rings (with their items' data buffers) that closed
// services left for the next open to reuse: up to a few dozen, 16 MiB in
// all, kept process-wide. For a process that goes idle. Any thread.
void libmfile_rings_drop(void);

// The command's name, or "unkown(%d)" in a process-wide buffer.
const char *mfile_cmd_2_name(int cmd);
// Puts one reply record (500 ms); a failure is logged and the record lost.
int qbuf_write_timeout_log(qbuf_t *q, const void *data, uint32_t len);
// Puts one reply record of the service once the bound on its results lets
// it (see reply_room; the record is dropped when the service closes): 0, or
// the failure of qbuf_write_timeout_log. The service's threads.
int libmfile_reply_put(libmfile_ctx_t *ctx, const void *data, uint32_t len);

// Message handler of the service thread and the command bodies; each body
// answers per line and ends with the end record.
int cmder_msg_func(int cmd, void *data, cmder_proc_ctx_t *pctx);
int libmfile_read_list(libmfile_ctx_t *ctx, char *list);
int libmfile_create_dir(libmfile_ctx_t *ctx, char *list);
int libmfile_write_list(libmfile_ctx_t *ctx, char *list);
int libmfile_del_list(libmfile_ctx_t *ctx, char *list, int is_dir);
int libmfile_del_dir_entries(libmfile_ctx_t *ctx, int is_dir);
int libmfile_sync_init_list(libmfile_ctx_t *ctx, char *list);
int libmfile_create_hardlink_list(libmfile_ctx_t *ctx, const char *link_dir, char *list);
int libmfile_hash_list(libmfile_ctx_t *ctx, char *list);

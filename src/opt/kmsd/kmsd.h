// The kmsd daemon: configuration, the user table, the listener, one session
// per connection and one handler per request kind.
//
// Threads: the main thread loads the configuration, accepts connections and
// reacts to signals; every accepted connection runs its session on a thread
// of its own. The server record is shared: its fields are fixed after start
// except the user table, which a reload changes under its own locks.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blobmsg/blobmsg.h"
#include "libconf/conf.h"
#include "libkmsd/kmsd_proto.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libpack/pack.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_escape.h"
#include "libpwd/libpwd.h"
#include "librdir/mfile.h"
#include "libpal/rt/tframe/cmder.h"
#include "libssl/ssl.h"

#define KMSD_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "kmsd", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

#define KMSD_VERSION_DEFAULT "1.8.5"
// The largest request a session reads: a batch text of up to 2 MiB whose
// names escape to twice their size (the data of a packed block of the
// largest block size is smaller), with its fields.
#define KMSD_REQ_MAX (8 * 1024 * 1024 + 64 * 1024)
// The most a TLS connection's reader and writer hold: their rings and the
// records being opened and sealed beside them.
#define KMSD_TLS_HELD_MAX (SSL_RX_MAX + SSL_TX_MAX + 1024 * 1024)
// The least memory budget of a user (mem_mib_per_user), in MiB: two of the
// largest requests, each with its session's TLS buffers, so that one
// session's request never exceeds it on its own.
#define KMSD_MEM_MIB_MIN ((int)((2 * ((uint64_t)KMSD_REQ_MAX + KMSD_TLS_HELD_MAX)) >> 20) + 2)
// The largest request before login: the login requests are small, and an
// unauthenticated peer must not make the daemon allocate more than this.
#define KMSD_LOGIN_REQ_MAX (64 * 1024)
// The server information text must fit this, NUL included.
#define KMSD_INFO_MAX 512
// Command texts of the file ioctl and ioctl2 requests: the batch texts are
// the longest (see KMSD_REQ_MAX).
#define KMSD_IOCTL2_DATA_MAX KMSD_REQ_MAX
// Path texts from the wire.
#define KMSD_PATH_MAX 4096
// Exit status of a start that failed (usage errors exit 1).
#define KMSD_EXIT_START_FAILED 2

// Settings of [server] and [test], after the command line's overrides.
struct KmsdConf {
  std::string conf_path;            // kmsd.ini; "" when none was given
  std::string log_level;            // level= of the command line; "" when not given
  std::string listen = "127.0.0.1";
  int port = KMSD_PORT_PLAIN;
  int tls_port = KMSD_PORT_TLS;     // 0: no TLS listener
  bool tls_port_given = false;      // tls_port was set in the file or on the command line
  std::string root;
  std::string cert, key;            // PEM files of the TLS listener
  // A kmcp run holds up to four connections: these let 64 runs from one
  // host (one user) go on at once, as a backup server's nightly jobs do.
  int max_conn = 1024;
  int max_conn_per_ip = 256;        // sessions of one peer address
  int login_timeout = 10;           // s from accept to a completed login
  int read_timeout = 15;            // s: the rest of a frame once it started
  int idle_timeout = 300;           // s: waiting for the next request
  int park_timeout = 60;            // s a parked context waits for its client
  std::string users;                // user table; "" = no credentials needed
  bool read_only = false;
  std::string version = KMSD_VERSION_DEFAULT;
  int proto = 2;                    // 1: "{SHA}" password login; 2: key login
  int login_fail_count = 5;         // failures before an address is locked
  int lock_minutes = 60;
  // Budgets of one user, across all of the user's connections and
  // contexts (without a user table every client is one anonymous user, and
  // max_conn alone bounds its sessions).
  int max_sessions_per_user = 256;
  int max_handles_per_user = 2048;  // open files, directories and attributes
  int max_parked_per_user = 8;      // contexts kept for a reconnect
  int batch_mib_per_user = 64;      // batch requests posted and not yet done
  int batch_wait = 10;              // s a batch request waits for room, then is refused
  // Sessions of one user from one address (0: three quarters of
  // max_conn_per_ip); always below max_conn_per_ip, so that another user
  // behind the same address still gets in (kmsd_user_conn_per_ip).
  int max_user_conn_per_ip = 0;
  // Memory one user's sessions may hold in request and reply buffers.
  int mem_mib_per_user = 256;
  std::string log_file;             // [log] file, reported in the information
  // Test hooks, all off unless set in [test].
  int rtt_delay_ms = 0;
  std::string plat = "linux";
  // drop_after=N: a connection closes after executing its Nth request,
  // that reply unsent (a registered context keeps it for a reattach); a
  // connection that took over a context is spared.
  int drop_after = 0;
  // bad_reply=N: a connection's Nth reply goes out broken, by N mod 3:
  // 1 bad magic, 2 a frame that ends early (then the connection closes),
  // 0 a header announcing an oversize message (then it closes).
  int bad_reply = 0;
  bool resolve_walk = false;        // resolve paths as on a kernel without openat2
  // batch_hold=1: a posted batch request waits on the service thread until
  // its service is closed, so that posted requests pile up.
  bool batch_hold = false;
  // hold_request=CODE, hold_sub=SUB, hold_nth=N: the daemon's Nth request
  // of that code (with that ioctl2 command when SUB is not 0),
  // counted over all its connections, waits before it runs until the daemon
  // stops (a minute at most), so that a test can kill the daemon with the
  // request in hand.
  int hold_request = 0;
  unsigned hold_sub = 0;
  int hold_nth = 0;
  // unsupported_ioctl=CMD: file ioctl CMD is answered as a daemon without
  // it answers ("unsupported"), so that a test can run a client against
  // one.
  unsigned unsupported_ioctl = 0;
  // rdir_prefix=TEXT (tab-escaped: "\n", "\r", "\t"): a recursive listing's
  // stream starts with these bytes before its own, so that a test can show
  // a client a stream that lies.
  std::string rdir_prefix;
  // oplog_window=SECONDS: the window of the cap on logged refusals and
  // failures of file operations (0: KMSD_OPLOG_WINDOW_MS), so that a test
  // sees a window end without waiting for it.
  int oplog_window = 0;
  // rdir_endless=1: every listing read is answered with no text, so that
  // a test can show a client a listing whose end never comes while each of
  // its requests is answered.
  bool rdir_endless = false;
  // batch_cut=N, batch_repeat=N, batch_junk=N: a batch service's Nth
  // results reply that carries text goes out with half of its text (the
  // rest is dropped), again whole as the answer of the next results
  // request, or with bytes of junk behind it, so that a test can show a
  // client batch results that are cut, repeated or followed by junk.
  int batch_cut = 0;
  int batch_repeat = 0;
  int batch_junk = 0;
  // The word "fingerprint" was given: print the certificate's fingerprint
  // and exit; the checks that only serving needs are skipped.
  bool fingerprint = false;
};

// Parses the command line (conf=PATH, key=value overrides of [server], the
// word "fingerprint", after which only the cert matters) and loads the
// configuration. 0; 1 for a usage error (the text is printed);
// 2 for a configuration that cannot be used (logged). -v and the help words
// are handled by the caller.
int kmsd_conf_load(int argc, char **argv, KmsdConf *out);
// The cap on one user's sessions from one address: max_user_conn_per_ip, or
// three quarters of max_conn_per_ip when it is 0, and below max_conn_per_ip
// whenever that is 2 or more.
int kmsd_user_conn_per_ip(const KmsdConf &c);
// The cap on one user's sessions in all: max_sessions_per_user, and at
// most three quarters of max_conn (at least one), so that a user who fills
// their budget leaves connections for the others.
int kmsd_user_sessions_cap(const KmsdConf &c);
// Reads the ini file at path line by line as the ini reader takes them
// ('\' joins lines): a line that is no section, key=value or comment,
// which the reader skips (a bare "read_only" would leave the daemon or a
// user writable), is logged naming what ("conf", "user table"), the file
// and the line; a key given again in its section with another value is
// logged at warn, the last one counting as the reader takes it, with both
// values when show_values (never for a file of passwords). false when a
// line was refused (an unreadable file is the loader's to report).
bool kmsd_ini_lines_usable(const std::string &path, const char *what, bool show_values);
// Loads the ini file at path as ini text whatever its name (the shared
// loader picks its reader by the name's ending, so a table named "users"
// was refused and one named "users.dat" taken as encoded). A conf handle
// to conf_close; NULL with one line logged naming what and the file when it
// cannot be read or holds a NUL byte (the reader would stop there and drop
// the lines after it). The text read is wiped before the return.
conf_t *kmsd_ini_load(const std::string &path, const char *what);
// Writes the usage text to `to`: standard output when it was asked for,
// standard error after a usage error.
void kmsd_usage(FILE *to);

// One user of the table, as a session copies it at login.
struct KmsdUser {
  std::string root;  // below the export root; "" for the export root itself
  bool read_only = false;
  // The ids the user's session acts as ("uid" and "gid" keys, names looked
  // up when the table is read); -1: the default (kmsd_identity_resolve).
  int64_t uid = -1;
  int64_t gid = -1;
  // "owners=1": a root-equivalent account (full-system backups) whose
  // session keeps owners, set-ID bits, device numbers and every attribute
  // namespace as the client sends them.
  bool owners = false;
};

// A directory a user's root lies in, as it was when the root was opened
// through it: its path below the export root ("." for the export root) and
// its owner and mode, and whether it carries an access ACL.
struct KmsdRootStep {
  std::string path;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  bool acl;
};

// The user table: passwords in the password module (which also keeps the
// failed-login lockout), each user's root and read-only flag beside it.
struct KmsdUsers {
  libpwd_t *pwd = nullptr;
  std::mutex mu;                             // guards info
  std::map<std::string, KmsdUser> info;
};

// Loads path into a new table (or, with into set, updates that table in
// place so the lockout's counts survive). Refuses a table readable by group
// or others, a user without password and a table without users. 0 / -1
// (logged).
int kmsd_users_load(const KmsdConf &conf, const std::string &path, KmsdUsers *into);
void kmsd_users_free(KmsdUsers *u);
// The user's settings; false when the user is no longer in the table.
bool kmsd_users_get(KmsdUsers *u, const std::string &user, KmsdUser *out);
// Why work begun under the entry was may not go on under the entry now
// (NULL: the user is no longer in the table): "removed from the user
// table", "root or identity changed in the user table" or "made read-only
// in the user table"; NULL when it may (a user no longer read-only
// included).
const char *kmsd_user_change(const KmsdUser &was, const KmsdUser *now);
// The same for what a read-only change leaves as it was: NULL also when
// only read_only differs.
const char *kmsd_user_moved(const KmsdUser &was, const KmsdUser *now);

struct KmsdCtx;
struct KmsdUserAcct;

// ---- Request buffers (kmsd_bufpool.cpp) ----------------------------------------
// Buffers for received frames and batch lists, kept across sessions once
// given back (up to a few dozen MiB in all) so that a new one seldom costs
// fresh pages. Every call takes the pool's lock; any thread.
//
// A buffer of at least need bytes (kmsd_buf_size tells how many): a kept
// one not much larger, else a new one. NULL when memory is short or need
// is past 2 GiB. Give it back with kmsd_buf_give, never os_free.
char *kmsd_buf_take(size_t need);
// The bytes of a buffer from kmsd_buf_take; NULL: 0.
size_t kmsd_buf_size(const char *buf);
// Keeps buf for a later taker, or frees it when the pool is full. NULL
// does nothing.
void kmsd_buf_give(char *buf);
// Frees every kept buffer (the daemon idles); the bytes freed.
size_t kmsd_buf_pool_drop();

// ---- Budgets (kmsd_budget.cpp) -------------------------------------------------
// The descriptors the daemon keeps for itself and for every connection it
// may hold (the socket, the session's root, and what a request opens and
// closes within itself: path walks, hashing, batch workers); requests may
// hold open no more than the process limit less these.
#define KMSD_FD_RESERVE_BASE 32
#define KMSD_FD_PER_CONN 8

// The server's counts behind the budgets. Guarded by mu; room is signalled
// whenever queued batch bytes are given back.
struct KmsdBudget {
  std::mutex mu;
  std::condition_variable room;
  std::map<std::string, std::weak_ptr<KmsdUserAcct>> users;
  int fd_limit = 0;    // the process's descriptor limit after start
  int fd_budget = 0;   // descriptors requests may hold open (handles, services)
  int fds = 0;         // held now
  // The processors the batch services of all sessions share: with as many
  // sessions writing or reading files at once as there are processors, each
  // runs its files on its own service thread rather than hand each to a
  // worker (no lock; the services count themselves).
  libmfile_share_t cpus{};
};

// What a handle or a service holds of the budgets: handles of its user and
// descriptors of the server. Given back when it is destroyed or reset; a
// default one holds nothing. Not copyable; any thread.
struct KmsdCharge {
  KmsdBudget *b = nullptr;
  std::shared_ptr<KmsdUserAcct> user;
  int handles = 0;
  int fds = 0;
  KmsdCharge() = default;
  KmsdCharge(const KmsdCharge &) = delete;
  KmsdCharge &operator=(const KmsdCharge &) = delete;
  KmsdCharge(KmsdCharge &&o) noexcept;
  KmsdCharge &operator=(KmsdCharge &&o) noexcept;
  ~KmsdCharge();
  void reset();
};

// A connection that has not logged in yet, as the listener counts it
// (kmsd_listen.cpp). Entries live on KmsdServer::prelogin under login_mu.
struct KmsdPreLogin {
  int fd = -1;                       // the socket, open while listed
  std::string peer;                  // its address text
  std::atomic<bool> evicted{false};  // its place went to a newer connection
  std::string why;                   // the cap that made it go; set before evicted
};

// A descriptor that turns readable for good once rung (an eventfd): every
// thread polling it wakes, however many. fd is -1 when none could be made;
// the descriptor closes with the last holder.
struct KmsdBell {
  int fd = -1;
  KmsdBell();
  ~KmsdBell();
  KmsdBell(const KmsdBell &) = delete;
  KmsdBell &operator=(const KmsdBell &) = delete;
};

struct KmsdServer {
  KmsdConf conf;
  int root_fd = -1;                 // the export root, O_PATH | O_DIRECTORY
  KmsdUsers *users = nullptr;       // NULL: no credentials needed
  ssl_srv_conf_t *tls = nullptr;    // NULL: no TLS listener
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  // Sessions inside kmsd_session_run, and whether a large block was freed
  // since the whole heap was last trimmed (see kmsd_mem_released).
  std::atomic<int> serving{0};
  std::atomic<bool> trim_due{false};
  uint64_t trimmed_at = 0;  // monotonic ms of that trim; the listener's thread only
  std::mutex peers_mu;                  // guards peer_sessions
  std::map<std::string, int> peer_sessions;  // sessions per peer address (no zero entries)
  std::mutex ctx_mu;                         // guards ctxs and their registry fields
  std::map<uint64_t, KmsdCtx *> ctxs;        // registered contexts, owned or parked
  KmsdBudget budget;
  // Bumped by every reload of the user table; sessions compare it between
  // requests with the one they logged in under.
  std::atomic<uint64_t> users_gen{0};
  std::atomic<int> held_seen{0};  // requests the hold_request test hook matched
  // Rung by the stop and by every reload, after stop or users_gen is set:
  // a session waiting for a request, or for the rest of one, polls it
  // beside its socket and looks at once. A reload rings the bell and hangs
  // up a fresh one (kmsd_bell_take, kmsd_bell_ring). NULL: none could be
  // made, and sessions look once per wait slice. Under bell_mu.
  std::mutex bell_mu;
  std::shared_ptr<KmsdBell> bell;
  // The parked contexts' timer (kmsd_ctx_timer_start): woken through
  // ctx_due, under ctx_mu, when a context is parked and when it must quit.
  std::condition_variable ctx_due;
  bool ctx_timer_quit = false;
  os_thread_t *ctx_timer = nullptr;
  std::mutex login_mu;                       // guards prelogin
  std::list<std::shared_ptr<KmsdPreLogin>> prelogin;  // oldest first
};

// ---- Identities (kmsd_identity.cpp) -------------------------------------------
// What a logged-in session acts as. A root daemon runs a confined user's
// file operations with the user's ids for every permission check (the
// session thread's file-system ids and supplementary groups, which threads
// it starts afterwards inherit); a confined session also never hands out
// owners, set-ID bits, device nodes or attribute namespaces beyond its own.
struct KmsdIdentity {
  // Owners, set-ID bits, device numbers and every attribute namespace are
  // kept as sent: an owners=1 user, or a daemon without a user table.
  bool owners = false;
  // The session thread's file-system ids are uid/gid (a root daemon serving
  // a user without owners=1); otherwise the daemon's own.
  bool switched = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user;  // whose identity it is; "" before the login
};

struct KmsdSession;

// "uid" / "gid" value of the user table: a decimal id or a user (group)
// name of this system. 0 with *out set, -1 for an unknown name or a number
// out of range (nothing logged). Thread-safe.
int kmsd_identity_parse_id(const std::string &text, bool group, int64_t *out);
// The identity of user u whose root is root_fd: explicit ids as given;
// without "uid" the owner of the root directory, and without "gid" its
// group, or nobody / nogroup (their ids on this system, else 65534) when
// that owner is root. A daemon not running as root switches nothing and
// acts as itself. 0, or -1 when the root cannot be stat'ed (errno kept).
int kmsd_identity_resolve(const KmsdUser &u, int root_fd, KmsdIdentity *out);
// Makes the calling thread act as id (file-system uid and gid, the
// supplementary groups of the uid's account, effective capabilities cut
// to what switching again needs), or restores the daemon's own when id
// switches nothing and this thread had switched before. Per thread: other
// threads keep theirs; threads the caller starts later inherit it. 0, or
// -1 (errno set, the thread then left as far as it got: the caller must
// not serve the session).
int kmsd_identity_apply(const KmsdIdentity &id);
// The login's one call (kmsd_login.cpp), root_fd the user's root just
// opened through the directories steps (kmsd_path_open_user_root): resolves
// and applies user's identity on the session thread and keeps it in s->id.
// false (reply written, logged, root_fd closed) when it cannot be taken
// (the session is then no longer logged in), when a directory of steps may
// be changed by a user other than root and the table's uid (root alone when
// the identity comes from the root's owner: another directory could take
// the root's place), or when the connection is logged
// in as another user already: what it opened so far acts with that user's
// identity.
bool kmsd_identity_begin(KmsdSession *s, const std::string &user, const KmsdUser &u, int root_fd,
                         const std::vector<KmsdRootStep> &steps);
// 1 when the session keeps owners, set-ID bits and devices as sent.
bool kmsd_identity_keeps_owners(const KmsdSession *s);
// The user id the session's file operations act as (the owner of what it
// makes).
uint32_t kmsd_identity_uid(const KmsdSession *s);
// Opens the regular file leaf of directory dfd with flags (O_RDONLY,
// O_WRONLY or O_RDWR, and status flags; never through a link) where the
// session owns it, whatever its mode: the user may change the mode of what
// it owns, so a file it stored read-only or 000 stays one it can update and
// read back. A plain open first; on EACCES the entry is pinned by an O_PATH
// descriptor and judged on it (a regular file whose owner is the session's
// uid: anything else keeps the refusal), given the owner bits the access
// needs through that descriptor, opened through it (the same inode; the
// name is not looked up again) and given its mode back on the new
// descriptor. The descriptor, or -1 with errno. Session thread.
int kmsd_identity_open_own(const KmsdSession *s, int dfd, const char *leaf, int flags);
// Before the directory path (below the session's root) is listed or
// written into: where a confined session owns it and its mode refuses
// bits the session's work needs (read and search; write too unless
// read_only), gives it those owner bits until the context ends
// (KmsdDirGrants); so too each directory of the session's own on the way
// to it whose mode refuses the search. Another identity's directory is
// left as it is: the request then fails as it would. Session thread.
void kmsd_identity_grant_own_dir(KmsdSession *s, const char *path);
// Before an entry path (below the session's root) is used: where the
// search of a directory on the way to it is refused, the directories of
// the session's own there are granted as above. One lookup of the parent
// when nothing is refused. Session thread.
void kmsd_identity_reach(KmsdSession *s, const char *path);
// What a recursive listing's walk needs to grant the session's own
// directories it meets (kmsd_identity_walk_grant), from its own thread.
struct KmsdWalkGrants {
  KmsdCtx *ctx = nullptr;  // NULL: the walk grants nothing
  uint32_t uid = 0;
  bool read_only = false;
};
// Readies w for a listing the session opens: a confined session's context
// holds some descriptors of the budget ready for the walk's grants.
// Session thread.
void kmsd_identity_walk_begin(KmsdSession *s, KmsdWalkGrants *w);
// The listing is closed (its walk done): what was held ready goes back.
void kmsd_identity_walk_end(KmsdWalkGrants *w);
// The listing's hook (librdir_param_t.closed_dir): the directory pin, an
// O_PATH descriptor taken, is granted as kmsd_identity_grant_own_dir
// grants, while the descriptors held ready last. The listing's thread.
void kmsd_identity_walk_grant(void *user, int pin);
// The client set the attributes of path: a grant of its directory there is
// over, its mode is the client's now. Session thread.
void kmsd_identity_grant_done(KmsdSession *s, const char *path);
struct KmsdDirGrants;
// Gives every grant of g its mode back (see KmsdDirGrants) and lets go of
// them: acting as the identity that made them, on a thread of its own when
// the calling thread acts as another (a parked context ends on whichever
// session's thread pushes it out, or on the daemon's own at a reload or
// stop). Any thread not holding g->mu.
void kmsd_identity_grants_end(KmsdDirGrants *g);
// a as the session may apply it: without owners keeping, uid and gid
// become -1 (left as they are; new entries are the identity's already) and
// the set-ID bits leave mode and mode_alt.
void kmsd_identity_filter_lstat(const KmsdSession *s, os_file_lstat_t *a);
// Whether the session may set (write) or read extended attribute name of
// the entry rel below root_fd: 0, or VERR_ACCESS_DENIED with a text in
// *why. A confined session sets "user.*" only, and the POSIX ACLs of an
// entry its uid owns; it reads any but "trusted.*".
int kmsd_identity_xattr_check(const KmsdSession *s, int root_fd, const char *rel, const char *name, bool write,
                              const char **why);
// The batch service's MFILE_DENY_* flags for the session.
uint32_t kmsd_identity_mfile_deny(const KmsdSession *s);

// ---- Directories being written (kmsd_dir_owners.cpp) --------------------------
// What a session that keeps owners, on a daemon running as root, has been
// told (by a directory it made or readied, or seen by a look at it) about
// the directory path (a wire path below the session's root): the owner uid
// it must have and the
// permission bits mode it may at most open to group and others while the
// session writes into it. Recorded for the daemon's life, the oldest of
// many dropped first. Any thread.
void kmsd_dir_want(const KmsdSession *s, const std::string &path, uint32_t uid, uint32_t mode);
// Before the session writes into the directory path, open at fd (any
// mode, O_PATH included): when an owner was recorded for path, the very
// directory fd names is judged (os_beneath_dir_guard): one held by another
// user is taken over first, one open beyond the mode is narrowed. 0 when
// the writes may go on (nothing recorded included), -1 with errno when the
// directory could not be readied. Any thread.
int kmsd_dir_judge(const KmsdSession *s, const std::string &path, int fd);
// The client gave the directory path its own attributes: nothing recorded
// for it is judged any more. Any thread.
void kmsd_dir_done(const KmsdSession *s, const std::string &path);

// ---- Paths (kmsd_path.cpp) ----------------------------------------------------
// Resolves a path from the wire (a leading "/" names the session root)
// below root_fd and opens it with flags (O_PATH and the like; O_CLOEXEC is
// added). Never leaves the tree: "..", NUL bytes, and links that lead out
// are refused. The descriptor, or a negative status code (VERR_FILE_NOT_FOUND
// for anything refused or absent, else the errno's code); *refused is set
// when the path tried to leave the tree or is not acceptable at all.
int kmsd_path_open(int root_fd, const char *path, int flags, bool *refused);
// Splits the path into its parent (opened O_PATH | O_DIRECTORY below
// root_fd) and its last component (into name, cap bytes; "" for the root
// itself, whose parent is then a duplicate of root_fd). Descriptor or a
// negative status code as above.
int kmsd_path_open_parent(int root_fd, const char *path, char *name, int cap, bool *refused);
// 1 when the text is acceptable as a relative path: no NUL inside len
// bytes, no ".." component, not longer than KMSD_PATH_MAX.
int kmsd_path_is_clean(const char *path, int len);
// Opens a user's root (a path below root_fd, "" for root_fd itself) O_PATH |
// O_DIRECTORY one component at a time, following no link in any of them,
// and lists in *steps every directory it went through (root_fd first, the
// root's parent last). The descriptor, or a negative status code with the
// reason in *why (VERR_ACCESS_DENIED for a link or a path leaving the export
// root; a link's reason names it "... is a symbolic link").
int kmsd_path_open_user_root(int root_fd, const std::string &path, std::vector<KmsdRootStep> *steps,
                             std::string *why);
// Makes every resolution take the component walk (the path of kernels
// without openat2); a test hook.
void kmsd_path_force_walk(bool on);

// ---- Session context (kmsd_ctx.cpp) -------------------------------------------
// The listing and batch services' state of one context; opaque here, owned
// by kmsd_services.cpp.
struct KmsdSvc;

// One file, attribute or directory the client opened; its number on the
// wire is the key of the context's table (never reused within a context).
struct KmsdHandle {
  int fd = -1;               // host descriptor; -1 for an attribute
  bool dir = false;
  bool writable = false;     // opened for writing
  std::string path;          // as the client named it (for logs)
  uint32_t flags = 0;        // open flags as sent
  // An extended attribute opened through a double-NUL name: its value is
  // kept here and stored whole after each write.
  bool xattr = false;
  std::string xattr_rel, xattr_name, value;
  int64_t xpos = 0;
  // Directory listing: the entries not yet sent, and whether the end mark
  // went out.
  void *dirp = nullptr;      // DIR *
  std::string pattern;
  std::string lines;
  bool dir_done = false;
  uint64_t dir_count = 0;
  // The part of an ioctl2 reply that did not fit the caller's olen.
  uint32_t queued_cmd = 0;
  std::string queued;
  void *hash = nullptr;      // file_hash_t * of the hash commands
  vperror_t hash_err{};      // where the hasher records its failures
  KmsdCharge charge;         // given back after the descriptors are closed
  // A write (an open for writing that does not append: a whole file when it
  // truncates, else a block update whose new file starts as the old one's
  // data): fd is a new file under the temporary name tmp in the directory
  // dir_fd (O_PATH), put at leaf by the close; a handle freed before that
  // (its session or parked context gone) or dropped (request 14) removes
  // it, and the old file stays as it was.
  // plain_mode: the permission bits a close without attributes gives it
  // (the old file's, 0644 for a new one). dir_fd -1: none.
  int dir_fd = -1;
  std::string tmp, leaf;
  uint32_t plain_mode = 0644;
  // A block update whose new file is not built yet (no block differed so
  // far): fd is the old file, read only, tmp empty; the first write that
  // changes data builds the new file (kmsd_handle_build), and a close
  // before that keeps the old file, with what the client set on it.
  // build_rdwr: the new file is opened for reading too.
  bool build_pending = false;
  bool build_rdwr = false;
  // The write's directory (device, inode) and what stood at leaf when it
  // was opened (was_ino 0: nothing), so that a later write that puts
  // another file there supersedes this one while its context is parked
  // (kmsd_files_supersede): its temporary goes, and its close fails.
  KmsdServer *srv = nullptr;
  uint64_t dir_dev = 0, dir_ino = 0, was_ino = 0;
  bool superseded = false;
  ~KmsdHandle();
};

// Puts h's whole-file write in place (the file's attributes already set):
// 0, or -1 with errno, the temporary then removed and the old file kept.
// Either way h has no pending write after it. 0 for a handle without one.
int kmsd_handle_commit(KmsdHandle *h);
// Drops h's whole-file write, if any: the temporary goes, the old file
// stays. Keeps errno.
void kmsd_handle_discard(KmsdHandle *h);
// A context being parked (its client gone, under KmsdServer::ctx_mu): each
// pending write of ctx whose name holds another file than when the write
// was opened (another run replaced it since) is superseded, its temporary
// removed. A parked context's writes superseded later are dropped by the
// commit that supersedes them (kmsd_handle_commit).
void kmsd_ctx_drop_superseded_writes(KmsdCtx *ctx);
// Builds the new file of h's block update before its first change of
// data (nothing to do for any other handle): a temporary beside the old
// file, without its directory's ACL when the client sets the source's,
// holding the old data (copied in the kernel), becomes h->fd. 0, or -1
// with errno (ENOSPC for a full disk), h then keeping the old file and
// nothing left behind. The session's thread.
int kmsd_handle_build(KmsdSession *s, KmsdHandle *h);

// The session's own directories whose mode refused it the listing: each
// given the owner bits for the context's life (search permission is asked
// at every lookup below a directory, not when it is opened), pinned by an
// O_PATH descriptor, and given its mode back when the context ends unless
// a client set another since. Under mu: its session's thread and the
// recursive walk of its listing (kmsd_identity.cpp).
struct KmsdDirGrants {
  struct Grant {
    int pin;
    uint64_t dev, ino;
    uint32_t was, granted;
  };
  std::mutex mu;
  std::vector<Grant> held;
  // Who made the grants: the modes go back as that identity, whichever
  // thread ends the context (another user's session may free a parked one).
  KmsdIdentity ident;
  KmsdCharge charge;   // a descriptor of the server's budget per pin (or more)
  KmsdCharge reserve;  // held ready for a recursive walk's grants
  KmsdDirGrants() = default;
  KmsdDirGrants(const KmsdDirGrants &) = delete;
  KmsdDirGrants &operator=(const KmsdDirGrants &) = delete;
  ~KmsdDirGrants();
};

// What a session keeps beyond its connection: the handles it opened, the
// services' state, how many requests it ran and the last reply. A context
// is owned by one connection at a time; a registered one (id not 0) is
// parked when its connection ends and may be taken over by another
// connection of the same user with the same read_only state (kmsd_ctx.cpp).
struct KmsdCtx {
  uint64_t id = 0;                 // 0: not registered
  // Who registered it, fixed at registration: only a session of this user
  // and read_only state, acting as the same identity, may name it by id.
  // The identity matters as much as the user: the context's service
  // threads carry the file-system ids of the session that started them.
  std::string user;
  bool read_only = false;
  KmsdIdentity ident;
  // The user's table entry its handles and services were opened under
  // (read_only follows a session that stops being read-only): a context is
  // continued only while the table still holds it so (kmsd_user_change).
  KmsdUser entry;
  // Set by a reload that removed its user or changed their root or
  // identity while it was parked: its handles and services are gone, and
  // a connection that asks to continue it is told this (kmsd_user_change).
  const char *dropped = nullptr;
  bool enable_step1 = false;       // ioctl2 101 seen, 102 registers
  std::map<uint64_t, std::unique_ptr<KmsdHandle>> handles;
  uint64_t next_handle = 1;
  KmsdSvc *svc = nullptr;  // created by the services on first use; freed by kmsd_svc_free
  std::atomic<uint64_t> requests{0};  // every request received on this context
  std::atomic<bool> running{false};   // a request of it is being executed
  std::atomic<bool> stop{false};      // asked to stop (ioctl2 107)
  int last_code = -1;              // request code of the stored reply
  std::string last_reply;          // that reply's message, as sent or to be sent
  // The codec the client chose: a connection that continues the context
  // continues it too (the client packs as before its connection broke).
  std::string pack = "none";
  // The entries it makes start with no POSIX ACL (KMSD_IOCTL_DROP_INHERITED_ACLS);
  // a connection that continues the context keeps it, as the client counts on.
  bool drop_inherited_acls = false;
  // Directories (device, inode) this context has cleared of the
  // temporaries a writer that is gone left there (a run or a daemon killed
  // mid-file), before its first file write into each: every run clears
  // each directory it writes into once. Its session's thread.
  std::set<std::pair<uint64_t, uint64_t>> tmp_cleared;
  KmsdDirGrants dir_grants;
  // Registry fields, under KmsdServer::ctx_mu.
  bool owned = true;
  uint64_t parked_at = 0;          // monotonic ms
};

// Contexts that may be parked at once (how long one waits for its client
// is KmsdConf::park_timeout).
#define KMSD_CTX_PARKED_MAX 32
// Files and directories one context may hold open.
#define KMSD_HANDLES_MAX 1024

struct KmsdSession;
// Releases the services' state of a context that ends (NULL is a no-op).
void kmsd_svc_free(KmsdSvc *svc);

// ---- Session (kmsd_session.cpp) ------------------------------------------------
struct KmsdSession {
  KmsdServer *srv = nullptr;
  net_conn_t nc{};
  int fd = -1;                 // the socket under nc
  std::string peer;            // address text
  bool tls = false;
  bool logged_in = false;
  uint64_t login_by = 0;       // monotonic ms: the login must be done by then
  std::string user;            // the user of the login under way or done
  bool read_only = false;
  int root_fd = -1;            // the session's root, after login
  KmsdIdentity id;             // what the session acts as, after login
  char cert[LIBPWD_CERT_SIZE] = "";  // the cert handed out; one login each
  char key[LIBPWD_KEY_SIZE] = "";    // the key that cert asks for
  zcomp_ctx_t codec{};
  uint64_t requests = 0;
  uint64_t replies = 0;
  // For the session's closing line: frame bytes both ways; tree is the
  // session's root, worked the directory below it that every file and
  // listing the session opened lies in (kmsd_session_note), with the files
  // opened or batched for reading and for writing.
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  std::string tree;
  std::string worked;
  bool worked_set = false;
  uint64_t entries_read = 0;
  uint64_t entries_written = 0;
  blob_buf_t rb{};             // the reply being built
  std::string pending_pack;    // codec to switch to once the reply is out
  KmsdCtx *ctx = nullptr;      // the context this connection runs on
  // Set by a handler whose reply is a stored one (ioctl2 105): sent as it
  // stands instead of rb; send_none: no reply at all.
  bool send_stored = false;
  bool send_none = false;
  bool attached = false;       // continues a context another connection began
  bool exited = false;         // ended by the client's exit request
  std::shared_ptr<KmsdUserAcct> acct;  // the user's budgets, once the user is known
  bool counted = false;        // the session counts among acct's sessions
  // Listed among the connections not logged in yet (NULL without a user
  // table, and once the login is done).
  std::shared_ptr<KmsdPreLogin> pre;
  // The buffer requests are read into, req_cap bytes, from kmsd_buf_take
  // (given back when the session idles after a large request; handed on
  // with a batch request, NULL until the next frame takes another).
  void *req_buf = nullptr;
  int32_t req_cap = 0;
  // Bytes of buffers counted against the user's memory budget.
  uint64_t mem_held = 0;
  // The user's table entry at login and the table's generation it was read
  // in: a reload (a newer generation) ends or changes the session.
  KmsdUser entry;
  uint64_t users_gen = 0;
  bool revoked = false;        // ended by a reload: its context is not parked
  // Why, when the reload removed its user or moved their root or identity
  // (NULL for one that made them read-only): its context then stays only
  // to tell a reconnecting client so (kmsd_ctx_retire).
  const char *moved = nullptr;
};

// ---- A client on the wrong port (kmsd_wrong_port.cpp) -------------------------
// On the TLS port before the handshake: true when the peer's first byte
// (waited for until the login deadline) is not a TLS handshake record, so
// the peer speaks the plain protocol; false also when nothing came.
bool kmsd_tls_port_gets_plain(KmsdSession *s);
// Ends a connection that reached the wrong port with an answer its client
// can name: on the TLS port a TLS alert (a plain client reads a TLS record
// where a reply frame should be), on the plain port a line that is no TLS
// record (a TLS client's handshake then fails as not TLS). What the peer
// sent is drained first, so that the close does not reset the connection
// before the answer is read. Logged with the peer's address.
void kmsd_answer_wrong_port(KmsdSession *s, bool tls_port);
// Logs a TLS handshake that did not complete (ssl_srv_new failed on s->nc):
// a peer that closed or reset the connection before it was done (a port
// probe, a client that stopped) at info, as a plain connection closed
// before its login is; a time-out or a failure of the handshake itself at
// warn, with the reason.
void kmsd_tls_handshake_failed(KmsdSession *s);

// A new context for the connection's session (never NULL; the process ends
// on lack of memory as for any allocation).
KmsdCtx *kmsd_ctx_new(void);
// The end of a connection's use of ctx: a registered context is parked for
// a later connection when may_park (the connection broke rather than ended
// with the exit request; the oldest parked ones beyond the bounds are
// freed), any other one freed with its handles and services.
void kmsd_ctx_release(KmsdServer *srv, KmsdCtx *ctx, bool may_park);
// The end of a session a reload ended because its user was removed or
// their root or identity moved (why): a registered context gives up its
// handles and services now and stays parked until its time only to refuse
// a continuation with why, so that the client ends its run rather than
// starting over in the changed account; any other one is freed.
void kmsd_ctx_retire(KmsdServer *srv, KmsdCtx *ctx, const char *why);
// Frees parked contexts past their time; called between requests.
void kmsd_ctx_prune(KmsdServer *srv);
// The parked contexts' own timer: a thread that ends each parked context
// when its time is up (its grants, files and services given back), however
// idle the daemon is. start: 0, or -1 when no thread could be made (then
// expired contexts go only between requests, as kmsd_ctx_prune frees
// them). stop: the thread ends and is joined (nothing when none runs).
// Listener thread.
int kmsd_ctx_timer_start(KmsdServer *srv);
void kmsd_ctx_timer_stop(KmsdServer *srv);
// After a reload of the user table: the parked contexts of users removed
// from it or whose root or identity changed lose their handles and
// services (a batch stopped at its next line), logged; each stays parked
// until its time only to refuse a continuation with the reason. Listener
// thread.
void kmsd_ctx_reload(KmsdServer *srv);
// Frees every context still registered (the parked ones) at the daemon's
// stop, once every session has ended.
void kmsd_ctx_free_all(KmsdServer *srv);
// The reconnect and replay commands (ioctl2 101-107 on handle 0).
void kmsd_ctx_ioctl2(KmsdSession *s, uint32_t cmd, const std::string &arg, int32_t olen);

// ---- Handles and files (kmsd_files.cpp, kmsd_attrs.cpp, kmsd_hash.cpp) ---------
// Each answers its request into s->rb.
void kmsd_on_file_request(KmsdSession *s, int code, blob_attr_t **tb);
// The handle numbered fd of the session's context, or NULL (the reply is
// then an error: no such handle).
KmsdHandle *kmsd_handle_get(KmsdSession *s, uint64_t fd, bool want_dir);
// File ioctl text commands (request 20) other than codec and probe.
void kmsd_attr_file_ioctl(KmsdSession *s, uint64_t fd, uint32_t cmd, const std::string &arg);
// ioctl2 commands on a file or directory handle; raw is the request's
// data as it came (a text command's closing NUL included).
void kmsd_file_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &raw, int32_t olen);
// The hash commands (10103-10105, 10110, 10113); false when cmd is none of
// them (kmsd_hash.cpp).
bool kmsd_hash_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &arg, int32_t olen);
// The batched extent read and write (10114, 10115) with the request's raw
// bytes; false when cmd is neither (kmsd_extents.cpp).
bool kmsd_extent_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &raw, int32_t olen);
// The refusal of a change on a read-only session: the read-only
// file-system status with the text that says whose setting it is (the
// user's read_only, or the server's), which the client shows.
#define KMSD_READ_ONLY_USER_TEXT "Access denied: the user is read-only"
#define KMSD_READ_ONLY_SERVER_TEXT "Access denied: the daemon is read-only"
void kmsd_reply_read_only(KmsdSession *s);

// ---- Refused and failed file operations in the log (kmsd_oplog.cpp) -------------
// Names the file operation the current request of s works on (op: a static
// text such as "write"; path: the wire path), for the log line of its
// refusal or failure. Session thread; holds until the session's next request.
void kmsd_op_begin(KmsdSession *s, const char *op, const std::string &path);
// The wire path the current request of s named with kmsd_op_begin; "" when
// it named none. Session thread.
std::string kmsd_op_path(const KmsdSession *s);
// Called for every error reply (kmsd_reply_error): a refusal or failure an
// administrator looks for (access denied, read-only, disk full, quota, I/O
// error) of a file operation the session named (kmsd_op_begin) is logged
// at info as "peer ADDRESS: user [NAME] OP [PATH] refused|failed: REASON",
// the path in screen form. Lines
// like the last one (same peer, user, operation and status) are folded into
// a count, and at most KMSD_OPLOG_LINES lines (counts of folded lines among
// them) go out per KMSD_OPLOG_WINDOW_MS over all sessions, the rest
// counted: a client cannot flood the log. The counts are logged with the
// next line or at the window's end (kmsd_op_log_tick). Any session
// thread (takes a lock).
void kmsd_op_log(KmsdSession *s, int code, const char *text);
// The same line for an operation no request of its own names: one item of
// a batch (op "write", wire_path the item's path below the session's root).
// Any thread of the session's, its login done (takes the lock).
void kmsd_op_log_item(const KmsdSession *s, const char *op, const std::string &wire_path, int code,
                      const char *text);
// The end of session s: when s added to the count of lines folded into the
// last one, the count is logged now rather than with the next refusal
// (counted as a line; over the cap it joins those not logged). Another
// session's end leaves the fold open: a client's other connections end
// while its batch session still adds to it. Session thread (takes the lock).
void kmsd_op_log_flush(const KmsdSession *s);
// The listener's periodic call: once the window is over, the counts it left
// (lines folded into the last one, lines not logged) are logged and a new
// window starts; with stopping, now whatever the window. Takes the lock.
void kmsd_op_log_tick(bool stopping);
// The window's length: seconds (the [test] hook oplog_window), or
// KMSD_OPLOG_WINDOW_MS when 0. Main thread, before serving.
void kmsd_op_log_window(int seconds);
#define KMSD_OPLOG_LINES 20
#define KMSD_OPLOG_WINDOW_MS 10000
// An ioctl2 reply of a text (with its NUL): at most olen bytes go out; the
// rest stays in h->queued for the next ioctl2 of the same command on h
// (h NULL: cut). Of the commands here only the hash texts (10104, 10105,
// 10113) can be longer than a caller's buffer.
void kmsd_reply_data(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &data, int32_t olen);

// The calling session thread's read and write data buffer: its size (0 when
// none is held), and its release (the next read or write makes it anew).
size_t kmsd_io_buf_bytes(void);
void kmsd_io_buf_release(void);

// Runs the whole session of an accepted socket (TLS handshake first when
// tls); closes the socket. Everything before the login (handshake included)
// must be done within the login time-out. refusal not empty: the peer is
// over a connection cap; its first request is answered with
// VERR_TOO_MANY_CONNECTIONS and this text, then the socket is closed.
// pre: the connection's entry among those not logged in yet (NULL without a
// user table or with a refusal); taken off when the login is done or the
// session ends.
void kmsd_session_run(KmsdServer *srv, int fd, const std::string &peer, bool tls, const std::string &refusal,
                      std::shared_ptr<KmsdPreLogin> pre);

// After a reload of the user table: whether the session may go on under
// the user's entry as it stands now (true at once while nothing was
// reloaded since the last look). A removed user, or one whose root or
// identity changed, has the session ended; so does a user made read-only,
// whose handles and services opened for writing must not go on: false, the
// session marked revoked (false from then on) and its batch service
// cancelled. A user no longer read-only has it applied. Logged either way.
// Session thread; takes the user table's lock, never budget.mu.
bool kmsd_session_entitled(KmsdSession *s);

// Notes for the closing line that the session read (read) or wrote
// (written) that many entries at path, a client path below the session's
// root: the directory it lies in (path itself when dir) narrows worked to
// what it has in common with the paths before. Session thread.
void kmsd_session_note(KmsdSession *s, const std::string &path, bool dir, uint64_t read, uint64_t written);

// ---- Handlers (kmsd_login.cpp, kmsd_handlers.cpp) -------------------------------
// Each fills s->rb with one reply (kmsd_reply_start first) from the parsed
// request fields tb. A false result ends the session (after the reply).
void kmsd_on_init1(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_init2(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_init3(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_info(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_statfs(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_stat(KmsdSession *s, int code, blob_attr_t **tb);
void kmsd_on_file_ioctl(KmsdSession *s, blob_attr_t **tb);
void kmsd_on_ioctl2(KmsdSession *s, blob_attr_t **tb);
// A reply of one error: errno = code (a negative status code), its text.
void kmsd_reply_error(KmsdSession *s, int code, const char *text);
void kmsd_reply_unsupported(KmsdSession *s, int code);
// The stat reply of request code (short or long form by the code) for st.
void kmsd_reply_stat(KmsdSession *s, int code, const struct stat *st);
// The reply of an ioctl2 command nobody serves: "unsupported ioctl2 <cmd>".
void kmsd_reply_unsupported_ioctl2(KmsdSession *s, uint32_t cmd);
// The reply of a path that was refused or failed to resolve; a refusal
// (not merely absent) is logged with the peer.
void kmsd_reply_path_error(KmsdSession *s, const char *path, int status);

// ---- Listing and batch services (kmsd_services.cpp) ---------------------------
// ioctl2 codes 10120-10124 (listing) and 10130-10141 (batch) on the
// session's handle 0: fills s->rb with the reply (at most olen data bytes)
// and returns true; false for any other code (nothing done: the caller
// answers "unsupported"). data (len bytes) is the request's data field as
// received. A batch request whose field lies in s->req_buf takes that
// buffer over (decoding its list there and handing it to the service):
// the caller reads nothing of the request after this call. Runs on the
// session's thread; s->ctx->svc is the services' own, and the services it
// starts run threads of their own until kmsd_svc_free.
bool kmsd_svc_ioctl2(KmsdSession *s, uint32_t cmd, const char *data, size_t len, int32_t olen);
// Stops the session's services (waiting for their current request) and
// frees them. NULL does nothing.
void kmsd_svc_free(KmsdSvc *svc);
// The session's right to the services' work ended (why: the reason,
// logged): the batch service stops at its next line, and once it is
// stopped (kmsd_svc_free) a line says how many lines it did not run.
// NULL does nothing. The thread that owns the context.
void kmsd_svc_cancel(KmsdSvc *svc, const char *why);
// Bytes the services' buffers hold between requests (the batch reply
// buffer), which count against the user's memory budget with the session's
// other buffers; posted requests count against the batch budget instead.
// NULL: 0. Session thread.
uint64_t kmsd_svc_held(KmsdSvc *svc);
// Gives back what an idle session's services need not keep: a batch reply
// buffer grown past its first size with nothing left in it. The bytes
// freed. NULL: 0. Session thread.
size_t kmsd_svc_shrink(KmsdSvc *svc);

// ---- Budgets (kmsd_budget.cpp) -------------------------------------------------
// Raises the soft descriptor limit to the hard one and sets the server's
// descriptor budget from it, less KMSD_FD_RESERVE_BASE and KMSD_FD_PER_CONN
// per max_conn (a limit too low for that leaves a quarter to requests;
// logged), and the processors the batch services share. Main thread, before
// the listeners open.
void kmsd_budget_init(KmsdServer *srv);
// The account of user, made on first use and shared by all who hold it.
// Takes budget.mu; any thread.
std::shared_ptr<KmsdUserAcct> kmsd_budget_user(KmsdServer *srv, const std::string &user);
// Counts a session whose login (with a user table) just succeeded among its
// user's sessions, in all and from its address. false with the refusal in
// s->rb (VERR_TOO_MANY_CONNECTIONS, "too many connections: user [...]") when
// the user holds kmsd_user_sessions_cap already, or kmsd_user_conn_per_ip
// from this address. Session thread.
bool kmsd_budget_login(KmsdSession *s);
// Gives the session's place back (nothing when it holds none) and the
// memory it holds. Session end.
void kmsd_budget_logout(KmsdSession *s);
// Counts bytes more of the session's buffers against its user's memory
// budget (mem_mib_per_user) ahead of a request that needs them. true when
// they fit (or the session is the only one of its user holding any, or the
// daemon has no user table, or the session holds no place yet); false with the refusal in s->rb (VERR_NO_MEMORY, "out of memory:
// user [...] holds ...") and nothing counted. Session thread.
bool kmsd_budget_mem_take(KmsdSession *s, uint64_t bytes);
// The same without a reply or a log line, for a buffer the request can do
// without (it then goes on with what it has).
bool kmsd_budget_mem_fits(KmsdSession *s, uint64_t bytes);
// Sets what the session's buffers hold now, counted as above; never refused.
void kmsd_budget_mem_set(KmsdSession *s, uint64_t held);
// Takes handles of the session's user and fds descriptors of the server
// into c (what c held is given back first). false with the refusal in s->rb
// (VERR_TOO_MANY_OPEN_FILES, naming the user's or the server's budget) and
// nothing taken. Session thread.
bool kmsd_budget_take(KmsdSession *s, int handles, int fds, KmsdCharge *c);
// kmsd_budget_take for what the session can do without: false with nothing
// taken and nothing said. Session thread.
bool kmsd_budget_try_take(KmsdSession *s, int handles, int fds, KmsdCharge *c);

// The requests one batch service was given, followed so that their bytes
// count against the user until the service has run them.
struct KmsdBatchQueue;
// A follower of one batch service for the session's user (never NULL):
// made before the service opens, as its reply_user (kmsd_batch_reply_room),
// and attached once it is open. Session thread.
KmsdBatchQueue *kmsd_batch_queue_new(KmsdSession *s);
// Follows mfile, just opened: its posted requests and its results not
// fetched count against the user from now on.
void kmsd_batch_queue_attach(KmsdBatchQueue *q, libmfile_ctx_t *mfile);
// The service's bound on its results (libmfile_param_t.reply_room, user a
// KmsdBatchQueue): the record fits when the user's buffers and the results
// of all the user's services not fetched yet, with it, stay within
// mem_mib_per_user. Takes budget.mu; the service's threads.
int kmsd_batch_reply_room(void *user, size_t queued, uint32_t len);
// Stops looking at the service: call before the service is closed.
void kmsd_batch_queue_stop(KmsdBatchQueue *q);
// Gives back every byte still counted and frees q (NULL does nothing): call
// once the service is closed (or did not open), its requests all done or
// dropped.
void kmsd_batch_queue_free(KmsdBatchQueue *q);
// Waits until bytes more fit the user's queued batch budget (a request alone
// over it passes when nothing is queued) and counts them. true, or false
// with the refusal in s->rb: VERR_TOO_MANY_REQUESTS after batch_wait s (the
// text names the results not fetched that hold the service up); at once
// (kmsd_budget_wake) VERR_SERVICE_STOPPING when the daemon stops,
// VERR_CANCELLED when the context is asked to stop, VERR_ACCESS_DENIED when
// a reload ends the session's right (kmsd_session_entitled; the session
// ends after the reply). Session thread; blocks.
bool kmsd_batch_take(KmsdSession *s, KmsdBatchQueue *q, size_t bytes);
// Wakes every session waiting in kmsd_batch_take to look again: call after
// a stop, a reload of the user table or a context's stop was set. Takes
// budget.mu; any thread.
void kmsd_budget_wake(KmsdServer *srv);
// After kmsd_batch_take: the request of those bytes was posted on q's
// service (counted until it has run) or not (given back now).
void kmsd_batch_posted(KmsdBatchQueue *q, size_t bytes, bool posted);
// The batch_hold test hook: posts on q's service, in front of the request
// about to be posted, a wait until *release is set or the server stops.
// *release must outlive the service's queue. Nothing when the hook is off.
void kmsd_batch_hold(KmsdSession *s, KmsdBatchQueue *q, const std::atomic<bool> *release);
// Gives freed heap memory back to the system (the allocator keeps big
// blocks otherwise): the top of the calling thread's heap, and with all the
// free pages of every heap, the buffers and batch rings kept for reuse
// freed first (kmsd_buf_pool_drop, libmfile_rings_drop). Any thread.
void kmsd_mem_trim(bool all);
// Notes a large release. The whole heap is trimmed when no session is being
// served, else by the listener at most once a second (kmsd_mem_tick): while
// sessions run, what one of them freed is what the next request of another
// reuses, and trimming every heap at each session's end made them all fault
// their buffers in again. Any thread.
void kmsd_mem_released(KmsdServer *srv);
// A session's end: its own heap's top goes back when it released much
// (big), and the whole heap when it was the last session served and a
// release is pending. Each kmsd_session_run calls it once, having counted
// itself in srv->serving.
void kmsd_mem_session_end(KmsdServer *srv, bool big);
// The listener's periodic call: a pending whole-heap trim, at most once a
// second.
void kmsd_mem_tick(KmsdServer *srv);

// ---- Listener (kmsd_listen.cpp) ------------------------------------------------
// Opens the listeners and serves until a stop signal; 0 after a clean stop,
// KMSD_EXIT_START_FAILED when a listener cannot be opened. SIGHUP reloads
// the user table.
int kmsd_serve(KmsdServer *srv);
// The end of a connection's time before login, once its login succeeded:
// false when its place went to a newer connection meanwhile (the refusal,
// VERR_TOO_MANY_CONNECTIONS, is then in s->rb). Session thread.
bool kmsd_prelogin_done(KmsdSession *s);
// Takes the connection off the list of those not logged in (nothing when it
// is not on it). Session end, before its socket is closed.
void kmsd_prelogin_drop(KmsdSession *s);
// The bell rung at the next stop or reload (NULL when none could be made).
// Taken before looking at srv->stop and users_gen: a stop or reload that
// comes after the look rings the bell taken. Any thread.
std::shared_ptr<KmsdBell> kmsd_bell_take(KmsdServer *srv);

// The kmsd daemon: configuration, the user table, the listener, one session
// per connection and one handler per request kind.
//
// Threads: the main thread loads the configuration, accepts connections and
// reacts to signals; every accepted connection runs its session on a thread
// of its own. The server record is shared: its fields are fixed after start
// except the user table, which a reload changes under its own locks.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "blobmsg/blobmsg.h"
#include "libkmsd/kmsd_proto.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libpack/pack.h"
#include "libpal/basic/verr.h"
#include "libpwd/libpwd.h"
#include "libssl/ssl.h"

#define KMSD_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "kmsd", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

#define KMSD_VERSION_DEFAULT "1.8.5"
// The largest request a session reads: a batch text of up to 2 MiB whose
// names escape to twice their size (the data of a packed block of the
// largest block size is smaller), with its fields.
#define KMSD_REQ_MAX (8 * 1024 * 1024 + 64 * 1024)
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
  std::string listen = "127.0.0.1";
  int port = KMSD_PORT_PLAIN;
  int tls_port = KMSD_PORT_TLS;     // 0: no TLS listener
  std::string root;
  std::string cert, key;            // PEM files of the TLS listener
  int max_conn = 64;
  int max_conn_per_ip = 8;          // sessions of one peer address
  int login_timeout = 10;           // s from accept to a completed login
  int read_timeout = 15;            // s: the rest of a frame once it started
  int idle_timeout = 300;           // s: waiting for the next request
  std::string users;                // user table; "" = no credentials needed
  bool read_only = false;
  std::string version = KMSD_VERSION_DEFAULT;
  int proto = 2;                    // 1: "{SHA}" password login; 2: key login
  int login_fail_count = 5;         // failures before an address is locked
  int lock_minutes = 60;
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
  // The word "fingerprint" was given: print the certificate's fingerprint
  // and exit; the checks that only serving needs are skipped.
  bool fingerprint = false;
};

// Parses the command line (conf=PATH, key=value overrides of [server], the
// word "fingerprint", after which only the cert matters) and loads the
// configuration. 0; 1 for a usage error (the text is printed);
// 2 for a configuration that cannot be used (logged). -v / -h are handled
// by the caller.
int kmsd_conf_load(int argc, char **argv, KmsdConf *out);
void kmsd_usage(void);

// One user of the table, as a session copies it at login.
struct KmsdUser {
  std::string root;  // below the export root; "" for the export root itself
  bool read_only = false;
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

struct KmsdCtx;

struct KmsdServer {
  KmsdConf conf;
  int root_fd = -1;                 // the export root, O_PATH | O_DIRECTORY
  KmsdUsers *users = nullptr;       // NULL: no credentials needed
  ssl_srv_conf_t *tls = nullptr;    // NULL: no TLS listener
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  std::mutex peers_mu;                  // guards peer_sessions
  std::map<std::string, int> peer_sessions;  // sessions per peer address (no zero entries)
  std::mutex ctx_mu;                         // guards ctxs and their registry fields
  std::map<uint64_t, KmsdCtx *> ctxs;        // registered contexts, owned or parked
};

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
  // A whole-file write (an open that truncates): fd is a new file under the
  // temporary name tmp in the directory dir_fd (O_PATH), put at leaf by the
  // close; a handle freed before that (its session or parked context gone)
  // or dropped (request 14) removes it, and the old file stays as it was.
  // plain_mode: the permission bits a close without attributes gives it
  // (the old file's, 0644 for a new one). dir_fd -1: none.
  int dir_fd = -1;
  std::string tmp, leaf;
  uint32_t plain_mode = 0644;
  ~KmsdHandle();
};

// Puts h's whole-file write in place (the file's attributes already set):
// 0, or -1 with errno, the temporary then removed and the old file kept.
// Either way h has no pending write after it. 0 for a handle without one.
int kmsd_handle_commit(KmsdHandle *h);
// Drops h's whole-file write, if any: the temporary goes, the old file
// stays. Keeps errno.
void kmsd_handle_discard(KmsdHandle *h);

// What a session keeps beyond its connection: the handles it opened, the
// services' state, how many requests it ran and the last reply. A context
// is owned by one connection at a time; a registered one (id not 0) is
// parked when its connection ends and may be taken over by another
// connection of the same user (kmsd_ctx.cpp).
struct KmsdCtx {
  uint64_t id = 0;                 // 0: not registered
  std::string user;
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
  // Registry fields, under KmsdServer::ctx_mu.
  bool owned = true;
  uint64_t parked_at = 0;          // monotonic ms
};

// Contexts that may be parked at once, and how long one waits for its client.
#define KMSD_CTX_PARKED_MAX 32
#define KMSD_CTX_PARK_MS 60000
// Files and directories one context may hold open.
#define KMSD_HANDLES_MAX 1024

struct KmsdSession;
// The listing and batch services (ioctl2 10120-10123 and 10130-10141 on
// the session's handle 0). Fills s->rb with the reply of cmd (the text arg,
// a reply of at most olen data bytes) and returns true; false when cmd is
// not a command of the services (the caller answers "unsupported").
// Runs on the session's thread; s->ctx->svc is the services' own.
bool kmsd_svc_ioctl2(KmsdSession *s, uint32_t cmd, const char *arg, size_t len, int32_t olen);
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
  char cert[LIBPWD_CERT_SIZE] = "";  // the cert handed out; one login each
  char key[LIBPWD_KEY_SIZE] = "";    // the key that cert asks for
  zcomp_ctx_t codec{};
  uint64_t requests = 0;
  uint64_t replies = 0;
  blob_buf_t rb{};             // the reply being built
  std::string pending_pack;    // codec to switch to once the reply is out
  KmsdCtx *ctx = nullptr;      // the context this connection runs on
  // Set by a handler whose reply is a stored one (ioctl2 105): sent as it
  // stands instead of rb; send_none: no reply at all.
  bool send_stored = false;
  bool send_none = false;
  bool attached = false;       // continues a context another connection began
  bool exited = false;         // ended by the client's exit request
};

// A new context for the connection's session (never NULL; the process ends
// on lack of memory as for any allocation).
KmsdCtx *kmsd_ctx_new(void);
// The end of a connection's use of ctx: a registered context is parked for
// a later connection when may_park (the connection broke rather than ended
// with the exit request; the oldest parked ones beyond the bounds are
// freed), any other one freed with its handles and services.
void kmsd_ctx_release(KmsdServer *srv, KmsdCtx *ctx, bool may_park);
// Frees parked contexts past their time; called between requests.
void kmsd_ctx_prune(KmsdServer *srv);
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
// The reply of a change refused because the session is read-only.
void kmsd_reply_read_only(KmsdSession *s);
// An ioctl2 reply of a text (with its NUL): at most olen bytes go out; the
// rest stays in h->queued for the next ioctl2 of the same command on h
// (h NULL: cut). Of the commands here only the hash texts (10104, 10105,
// 10113) can be longer than a caller's buffer.
void kmsd_reply_data(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &data, int32_t olen);

// Runs the whole session of an accepted socket (TLS handshake first when
// tls); closes the socket. Everything before the login (handshake included)
// must be done within the login time-out. refusal not empty: the peer is
// over a connection cap; its first request is answered with
// VERR_TOO_MANY_CONNECTIONS and this text, then the socket is closed.
void kmsd_session_run(KmsdServer *srv, int fd, const std::string &peer, bool tls, const std::string &refusal);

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
// ioctl2 codes 10120-10123 (listing) and 10130-10141 (batch): fills s->rb
// with the reply and returns true; false for any other code (nothing done).
// data (len bytes) is the request's data field as received. Runs on the
// session's thread; the services it starts run threads of their own until
// kmsd_svc_free.
bool kmsd_svc_ioctl2(KmsdSession *s, uint32_t cmd, const char *data, size_t len, int32_t olen);
// Stops the session's services (waiting for their current request) and
// frees them. NULL does nothing.
void kmsd_svc_free(KmsdSvc *svc);

// ---- Listener (kmsd_listen.cpp) ------------------------------------------------
// Opens the listeners and serves until a stop signal; 0 after a clean stop,
// KMSD_EXIT_START_FAILED when a listener cannot be opened. SIGHUP reloads
// the user table.
int kmsd_serve(KmsdServer *srv);

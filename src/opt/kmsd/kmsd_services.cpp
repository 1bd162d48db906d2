// The listing and batch services of a session (ioctl2 10120-10124 and
// 10130-10141): the same librdir services the local side of kmcp runs, each
// working in a directory the daemon resolved below the session's root.
//
// The services take paths. Each is handed the directory it works in as
// "/proc/self/fd/N" of a descriptor this file opened from the session's root
// without following a link and keeps open while a request may name it; the
// services never see a wire path. Names from the wire are single entries of
// that directory (the services refuse "", ".", ".." and names holding "/"
// per item), and they open nothing at a named path through a link.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "librdir/rdir_list.h"

namespace {


// The wait of one read of either service: the client polls again a second
// after an empty reply, so the session never sits on a read for long.
constexpr int kReadWaitMs = 300;
// How long a batch reply waits for more records once it has some.
constexpr int kMfileGatherMs = 5;
// Listing text taken from the service at once; a reader offering less than
// kSmallOlen gets it cut at its olen, others whole records as the local
// reader does.
constexpr int kRdirChunk = 256 * 1024;
constexpr int kSmallOlen = 16 * 1024;
// The most one listing exchange (KMSD_IOCTL2_RDIR_LIST) hands out, whatever
// olen the client offers.
constexpr size_t kRdirListMax = 1024 * 1024;
// Options text limits: one pattern list, its patterns, all five.
constexpr size_t kPatternListMax = 64 * 1024;
constexpr size_t kPatternsMax = 4096;
constexpr size_t kMfileOptsMax = 63;
// Batch data buffer bounds (the largest file of a read or write list).
constexpr uint32_t kMfileSizeMin = 4096;
constexpr uint32_t kMfileSizeMax = 8 * 1024 * 1024;
// Request directories kept open for posted batch requests before the daemon
// waits for the service to catch up.
constexpr size_t kMfileDirsMax = 16;
constexpr int kMfileIdleWaitMs = 10000;
// Descriptors each service may hold open at once, charged to the server's
// budget while it is open: the listing's root and the directory it reads;
// the batch request directories, the files of its workers and its own.
constexpr int kRdirFds = 4;
// A further lister of a listing holds its own root and the directory it
// reads.
constexpr int kRdirLaneFds = 2;
// Listers of one per-directory listing: a directory is lstat after lstat,
// and with a second core two directories are read at once, so that the
// client, which lists its own side as many at a time, does not wait on
// one thread of the daemon.
constexpr size_t kRdirLanesMax = 2;
constexpr int kMfileFds = (int)kMfileDirsMax + MFILE_AUTO_WORKERS + 2;

// Batch command types by ioctl2 code; 0 for codes that carry none.
int mfile_type(uint32_t cmd) {
  switch (cmd) {
    case KMSD_IOCTL2_MFILE_READ_FILE_LIST: return MFILE_CMD_READ_FILE_LIST;
    case KMSD_IOCTL2_MFILE_CREATE_DIR_LIST: return MFILE_CMD_CREATE_DIR_LIST;
    case KMSD_IOCTL2_MFILE_WRITE_FILE_LIST: return MFILE_CMD_WRITE_FILE_LIST;
    case KMSD_IOCTL2_MFILE_DEL_FILE_LIST: return MFILE_CMD_DEL_FILE_LIST;
    case KMSD_IOCTL2_MFILE_DEL_DIR_FILES: return MFILE_CMD_DEL_DIR_FILES;
    case KMSD_IOCTL2_MFILE_INIT_SYNC_LIST: return MFILE_CMD_INIT_SYNC_LIST;
    case KMSD_IOCTL2_MFILE_CREATE_HARDLINK_LIST: return MFILE_CMD_CREATE_HARDLINK_LIST;
    case KMSD_IOCTL2_MFILE_HASH_FILE_LIST: return MFILE_CMD_HASH_FILE_LIST;
    default: return 0;
  }
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Components of a wire path ("" and "." dropped); false for "..", a NUL or an
// overlong text.
bool wire_comps(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  if (path.size() >= KMSD_PATH_MAX || path.find('\0') != std::string::npos) return false;
  size_t p = 0;
  while (p <= path.size()) {
    size_t e = path.find('/', p);
    if (e == std::string::npos) e = path.size();
    std::string c = path.substr(p, e - p);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(std::move(c));
    p = e + 1;
  }
  return true;
}

std::string join(const std::vector<std::string> &comps, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; i++) {
    if (!s.empty()) s += '/';
    s += comps[i];
  }
  return s;
}

// Decodes one tab-escaped field exactly as the client's escape wrote it;
// false when it is not such a field or, unless nul_ok, decodes to a text
// holding a NUL.
bool unescape(const std::string &esc, std::string *out, bool nul_ok) {
  out->clear();
  if (esc.empty()) return true;
  if (esc.size() >= UINT32_MAX || strlen(esc.c_str()) != esc.size()) return false;
  // Decoding never lengthens a text.
  std::vector<char> buf(esc.size() + 1);
  uint32_t olen = 0;
  if (str_unescape_tab_buf(esc.c_str(), buf.data(), (uint32_t)buf.size(), &olen) != 0) return false;
  out->assign(buf.data(), olen - 1);
  return nul_ok || out->find('\0') == std::string::npos;
}

// Decodes the tab-escaped list esc (len bytes holding no NUL, a NUL behind
// them) where it lies: the decoded length, or -1 when it is not a text the
// escape writes or decodes to one holding a NUL.
long decode_list(char *esc, size_t len) {
  if (len >= UINT32_MAX) return -1;
  uint32_t olen = 0;
  if (str_unescape_tab_buf(esc, esc, (uint32_t)len + 1, &olen) != 0) return -1;
  // Only an escape gives a NUL: a list that kept its length had none.
  if (olen - 1 < len && memchr(esc, '\0', olen - 1) != nullptr) return -1;
  return (long)(olen - 1);
}

std::vector<std::string> split_tabs(const std::string &s) {
  std::vector<std::string> f;
  size_t p = 0;
  for (;;) {
    const size_t t = s.find('\t', p);
    f.push_back(s.substr(p, t == std::string::npos ? std::string::npos : t - p));
    if (t == std::string::npos) return f;
    p = t + 1;
  }
}

bool parse_i32(const std::string &s, int base, int32_t *out) {
  if (s.empty() || s.size() > 11) return false;
  char *end = nullptr;
  errno = 0;
  const long long v = base == 16 ? (long long)strtoull(s.c_str(), &end, 16) : strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  if (base == 16 ? (v < 0 || v > 0xffffffffLL) : (v < INT32_MIN || v > INT32_MAX)) return false;
  *out = (int32_t)(uint32_t)v;
  return true;
}

}  // namespace

struct KmsdSvc {
  // Listing: the service (lane 0 of a per-directory listing, which lists
  // the root as it opens) and its further listers. Directories are posted
  // to the lanes in turn and read back in the same turn, so the text goes
  // out in the order asked while several directories are read at once.
  librdir_ctx_t *rdir = nullptr;
  std::vector<librdir_ctx_t *> rdir_lanes;  // [0] is rdir; the lane of directory i is i % size
  KmsdCharge rdir_lane_charge;              // the further listers' descriptors
  int rdir_fd = -1;                    // the listed root; its /proc path is the service's root
  std::string rdir_base;               // that path
  std::vector<std::string> rdir_root;  // the root as the client names it, in components
  std::string rdir_rest;               // listing text read but not handed out yet
  bool rdir_prefixed = false;          // the rdir_prefix test hook's text went out
  KmsdWalkGrants rdir_walk;            // what a recursive listing's walk may grant
  // Directories the listing was asked for (the root's, posted by the open,
  // included) and those whose text was handed out to its end: a listing
  // request waits for text only while some are owed.
  uint64_t rdir_asked = 0;
  uint64_t rdir_done = 0;
  // Batch.
  libmfile_ctx_t *mfile = nullptr;
  // Request directories, each with the number its request has among the
  // requests posted (mfile_posted after it); the last is the current one.
  struct MfileDir {
    int fd;
    uint32_t seq;
  };
  std::vector<MfileDir> mfile_dirs;
  uint32_t mfile_posted = 0;           // requests handed to the service
  int32_t mfile_uid = -1;              // owner of the directories "C" lines make (-1: the daemon's)
  uint32_t mfile_dir_mode = 0;         // their mode
  // Reply text read from the service and not handed out yet: bytes
  // [rest_pos, rest_len) of a buffer kept for the service's life, read into
  // in place (room for one more read of mfile_cap bytes behind rest_len).
  char *mfile_buf = nullptr;
  size_t mfile_buf_cap = 0;
  size_t mfile_rest_pos = 0;
  size_t mfile_rest_len = 0;
  int mfile_cap = 0;                   // the most one read of the service places
  uint64_t mfile_replies = 0;          // results replies with text (the batch_* test hooks)
  std::string mfile_again;             // the batch_repeat test hook: text to hand out again
  KmsdCharge rdir_charge, mfile_charge;  // the services' descriptors
  KmsdBatchQueue *mfile_q = nullptr;     // the posted requests' bytes
  std::atomic<bool> hold_off{false};     // ends the batch_hold test hook's waits
  // The peer of the session that made the services, and why their work was
  // cancelled ("": it was not; kmsd_svc_cancel).
  std::string peer;
  std::string cancelled;
};

namespace {

// The service's release of a request's buffer (its thread, or the poster's
// when the request was not posted).
void req_buf_give(void *, char *buf) { kmsd_buf_give(buf); }

// A batch command in the words of the daemon's log lines.
const char *batch_op_words(int type) {
  switch (type) {
    case MFILE_CMD_READ_FILE_LIST: return "batch read";
    case MFILE_CMD_CREATE_DIR_LIST: return "batch make directories";
    case MFILE_CMD_WRITE_FILE_LIST: return "batch write";
    case MFILE_CMD_DEL_FILE_LIST: return "batch delete";
    case MFILE_CMD_DEL_DIR_FILES: return "batch delete in directories";
    case MFILE_CMD_DEL_DIR_LIST: return "batch delete directories";
    case MFILE_CMD_DEL_DIR_DIRS: return "batch delete subdirectories";
    case MFILE_CMD_INIT_SYNC_LIST: return "batch sync";
    case MFILE_CMD_CREATE_HARDLINK_LIST: return "batch hard link";
    case MFILE_CMD_HASH_FILE_LIST: return "batch compare";
    default: return "batch request";
  }
}

void reply_bytes(KmsdSession *s, const char *data, int n) {
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_bin(&s->rb, "data", data, n);
}

void reply_ok(KmsdSession *s) { reply_bytes(s, "", 0); }

// Hands out at most olen bytes of rest; the remainder stays for the next read.
void reply_rest(KmsdSession *s, std::string *rest, int32_t olen) {
  const size_t n = std::min(rest->size(), (size_t)(olen > 0 ? olen : 0));
  reply_bytes(s, rest->data(), (int)n);
  rest->erase(0, n);
}

void rdir_stop(KmsdSvc *v) {
  for (size_t i = 1; i < v->rdir_lanes.size(); i++) librdir_close(v->rdir_lanes[i]);
  v->rdir_lanes.clear();
  v->rdir_lane_charge.reset();
  librdir_close(v->rdir);
  v->rdir = nullptr;
  kmsd_identity_walk_end(&v->rdir_walk);
  if (v->rdir_fd >= 0) close(v->rdir_fd);
  v->rdir_fd = -1;
  v->rdir_charge.reset();
  v->rdir_rest.clear();
  v->rdir_prefixed = false;
  v->rdir_rest.shrink_to_fit();
  v->rdir_asked = 0;
  v->rdir_done = 0;
}

void mfile_stop(KmsdSvc *v) {
  const bool open = v->mfile != nullptr;
  v->hold_off = true;
  kmsd_batch_queue_stop(v->mfile_q);
  // Waits for posted requests (their directories stay open until then); a
  // cancelled service skips their lines.
  const uint64_t not_run = libmfile_close(v->mfile);
  if (open && !v->cancelled.empty())
    KMSD_LOG(LOG2_NOTI, "peer %s: batch service stopped (%s): %llu lines not run\n", v->peer.c_str(),
             v->cancelled.c_str(), (unsigned long long)not_run);
  v->mfile = nullptr;
  v->hold_off = false;
  kmsd_batch_queue_free(v->mfile_q);
  v->mfile_q = nullptr;
  v->mfile_charge.reset();
  for (const KmsdSvc::MfileDir &d : v->mfile_dirs) close(d.fd);
  v->mfile_dirs.clear();
  v->mfile_posted = 0;
  os_free(v->mfile_buf);
  v->mfile_buf = nullptr;
  v->mfile_buf_cap = 0;
  v->mfile_cap = 0;
  v->mfile_rest_pos = v->mfile_rest_len = 0;
}

KmsdSvc *svc_of(KmsdSession *s) {
  if (s->ctx->svc == nullptr) {
    s->ctx->svc = new KmsdSvc();
    s->ctx->svc->peer = s->peer;
  }
  return s->ctx->svc;
}

// ---- Listing -----------------------------------------------------------------

// The lanes of a listing just opened: the service itself, and for a
// per-directory listing on a machine of several cores further listers of
// the same root. A lister that cannot be opened, or has no room in the
// descriptor budget, only leaves fewer lanes.
void rdir_open_lanes(KmsdSession *s, KmsdSvc *v, const librdir_param_t &o) {
  v->rdir_lanes.assign(1, v->rdir);
  if ((o.flags & RDIR_FLAG_RECURSIVE) != 0 || os_get_cpu_usable() < 2) return;
  const size_t want = kRdirLanesMax;
  if (!kmsd_budget_try_take(s, 0, kRdirLaneFds * (int)(want - 1), &v->rdir_lane_charge)) return;
  librdir_param_t lo = o;
  vperror_t err{};
  lo.errp = &err;
  while (v->rdir_lanes.size() < want) {
    librdir_ctx_t *l = librdir_open_items(v->rdir_base.c_str(), &lo, RDIR_ITEMS_NO_ROOT);
    if (l == nullptr) {
      KMSD_LOG(LOG2_WARN, "peer %s: a further lister did not open: %s\n", s->peer.c_str(), vperror_str(&err));
      break;
    }
    l->read_timeout = kReadWaitMs;
    v->rdir_lanes.push_back(l);
  }
}

// The lane that lists directory i of the listing (the root's is 0).
librdir_ctx_t *rdir_lane(const KmsdSvc *v, uint64_t i) {
  return v->rdir_lanes.size() > 1 ? v->rdir_lanes[(size_t)(i % v->rdir_lanes.size())] : v->rdir;
}

// Posts the listing of full to the next directory's lane: 0, or the
// service's code.
int rdir_post(KmsdSvc *v, const char *full) {
  const int r = (v->rdir->flags & RDIR_FLAG_RECURSIVE) ? librdir_enum_dir2(v->rdir, full)
                                                        : librdir_enum_dir(rdir_lane(v, v->rdir_asked), full);
  if (r == 0) v->rdir_asked++;
  return r;
}

void on_rdir_open(KmsdSession *s, const std::string &arg) {
  KmsdSvc *v = svc_of(s);
  rdir_stop(v);
  const std::vector<std::string> f = split_tabs(arg);
  int32_t flags = 0, timeout = 0;
  if (f.size() != 8 || !parse_i32(f[1], 16, &flags) || !parse_i32(f[2], 10, &timeout)) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid listing options");
    return;
  }
  std::string dir, lists[5];
  size_t patterns = 0;
  for (int i = 0; i < 5; i++) {
    if (f[3 + i].size() > kPatternListMax || !unescape(f[3 + i], &lists[i], false)) {
      kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid listing options");
      return;
    }
    for (char c : lists[i]) patterns += c == '\t';
  }
  if (patterns > kPatternsMax) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "too many patterns");
    return;
  }
  if (!unescape(f[0], &dir, false) || !wire_comps(dir, &v->rdir_root)) {
    kmsd_reply_path_error(s, f[0].c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  // The listed root may be reached through a link inside the tree, as any
  // path a client reads; everything below it is opened refusing links.
  if (!kmsd_budget_take(s, 0, kRdirFds, &v->rdir_charge)) return;
  bool refused = false;
  kmsd_identity_grant_own_dir(s, dir.c_str());
  const int fd = kmsd_path_open(s->root_fd, dir.c_str(), O_RDONLY | O_DIRECTORY, &refused);
  if (fd < 0) {
    v->rdir_charge.reset();
    kmsd_reply_path_error(s, refused ? dir.c_str() : nullptr, fd);
    return;
  }
  v->rdir_fd = fd;
  kmsd_session_note(s, dir, true, 0, 0);
  v->rdir_base = fd_path(fd);
  vperror_t err{};
  librdir_param_t o{};
  o.flags = (uint32_t)flags;
  o.timeout = timeout;
  o.include = lists[0].data();
  o.exclude = lists[1].data();
  o.dir_include = lists[2].data();
  o.dir_exclude = lists[3].data();
  o.misc_exclude = lists[4].data();
  o.errp = &err;
  // The listing tells a user no attribute the one-entry summary would not.
  const char *why = "";
  o.no_trusted = kmsd_identity_xattr_check(s, s->root_fd, dir.c_str(), "trusted.", false, &why) != 0;
  // The walk lists the whole tree on the service's thread: the session's
  // own directories it meets are opened up there, as the per-directory
  // requests do here.
  if ((flags & RDIR_FLAG_RECURSIVE) != 0) {
    kmsd_identity_walk_begin(s, &v->rdir_walk);
    if (v->rdir_walk.ctx != nullptr) {
      o.closed_dir = kmsd_identity_walk_grant;
      o.closed_dir_user = &v->rdir_walk;
    }
  }
  v->rdir = librdir_open(v->rdir_base.c_str(), &o);
  if (v->rdir == nullptr) {
    rdir_stop(v);
    kmsd_reply_error(s, err.code != 0 ? err.code : VERR_INVALID_PARAM, vperror_str(&err));
    return;
  }
  v->rdir->read_timeout = kReadWaitMs;
  v->rdir_asked = (v->rdir->flags & RDIR_FLAG_RECURSIVE) ? 0 : 1;
  rdir_open_lanes(s, v, o);
  KMSD_LOG(LOG2_DBG, "peer %s: listing of [%s] flags=%x lanes=%u\n", s->peer.c_str(), StrShown(dir).c_str(),
           (unsigned)flags, (unsigned)v->rdir_lanes.size());
  reply_ok(s);
}

// The service's path of the directory the client names (the listed root
// or below it, as the root's components begin it); false when it names
// none.
bool rdir_full_path(const KmsdSvc *v, const std::string &wire, std::string *full) {
  std::vector<std::string> comps;
  bool below = wire_comps(wire, &comps) && comps.size() >= v->rdir_root.size();
  for (size_t i = 0; below && i < v->rdir_root.size(); i++) below = comps[i] == v->rdir_root[i];
  if (!below) return false;
  const std::string rest = join(comps, v->rdir_root.size(), comps.size());
  *full = rest.empty() ? v->rdir_base : v->rdir_base + "/" + rest;
  return true;
}

void on_rdir_enum(KmsdSession *s, const std::string &arg) {
  KmsdSvc *v = svc_of(s);
  if (v->rdir == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "no listing open");
    return;
  }
  std::string full;
  if (!rdir_full_path(v, arg, &full)) {
    kmsd_reply_path_error(s, arg.c_str(), VERR_FILE_NOT_FOUND);
    return;
  }
  kmsd_identity_grant_own_dir(s, arg.c_str());
  const int r = rdir_post(v, full.c_str());
  if (r != 0) {
    kmsd_reply_error(s, r < 0 ? r : VERR_INVALID_STATE, "listing request not taken");
    return;
  }
  reply_ok(s);
}

// Counts the directories whose listing text ends in the n bytes of one
// piece the local reader handed out: a directory ends with the end record
// of its subdirectory stream (after its file stream's), and listing text
// holds no other CR. The next piece comes from the next directory's lane.
void rdir_count_done(KmsdSvc *v, const char *piece, size_t n) {
  if (n > 0 && piece[0] == 'D' && memchr(piece, '\r', n) != nullptr) v->rdir_done++;
}

void on_rdir_read(KmsdSession *s, int32_t olen) {
  KmsdSvc *v = svc_of(s);
  if (v->rdir == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "no listing open");
    return;
  }
  if (s->srv->conf.rdir_endless) {
    reply_ok(s);
    return;
  }
  if (v->rdir_rest.empty() && olen > 0) {
    // A reader that takes whole records gets them as the local reader
    // hands them out, prefix and all; a smaller one gets the text cut.
    const int cap = olen >= kSmallOlen ? std::min(olen, kRdirChunk) : kRdirChunk;
    v->rdir_rest.resize((size_t)cap);
    const int n = librdir_read_item_list(rdir_lane(v, v->rdir_done), &v->rdir_rest[0], cap);
    v->rdir_rest.resize(n > 0 ? (size_t)n : 0);
    if (!(v->rdir->flags & RDIR_FLAG_RECURSIVE)) rdir_count_done(v, v->rdir_rest.data(), v->rdir_rest.size());
    if (n < 0) {
      kmsd_reply_error(s, VERR_INVALID_STATE, "listing read failed");
      return;
    }
    std::string prefix;
    if ((v->rdir->flags & RDIR_FLAG_RECURSIVE) && !v->rdir_prefixed &&
        unescape(s->srv->conf.rdir_prefix, &prefix, false)) {
      v->rdir_prefixed = true;
      v->rdir_rest.insert(0, prefix);
    }
  }
  reply_rest(s, &v->rdir_rest, olen);
}

// Posts the directories the request names, then hands out the listing text
// owed: whole pieces of the local reader, each behind its length, while
// directories are owed and the reply has room for another piece. It waits
// (never past the read wait) until the oldest directory owed is whole, and
// adds after that only the text that is ready.
void on_rdir_list(KmsdSession *s, const std::string &arg, int32_t olen) {
  KmsdSvc *v = svc_of(s);
  if (v->rdir == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "no listing open");
    return;
  }
  // The recursive stream has no per-directory pieces, and text a plain
  // read left cut would come out of order.
  if ((v->rdir->flags & RDIR_FLAG_RECURSIVE) || !v->rdir_rest.empty()) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "listing not in per-directory pieces");
    return;
  }
  const std::vector<std::string> f = split_tabs(arg);
  int32_t chunk = 0, count = 0;
  if (f.size() < 2 || !parse_i32(f[0], 10, &chunk) || !parse_i32(f[1], 10, &count) ||
      chunk < KMSD_RDIR_LIST_CHUNK_MIN || chunk > KMSD_RDIR_LIST_CHUNK_MAX || count < 0 ||
      (size_t)count != f.size() - 2 || (size_t)olen < (size_t)chunk + KMSD_RDIR_LIST_HDR) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid listing request");
    return;
  }
  // Every path is checked before any is posted: a request refused leaves
  // the listing as it was.
  std::vector<std::string> full((size_t)count), dirs((size_t)count);
  for (int32_t i = 0; i < count; i++) {
    std::string &dir = dirs[(size_t)i];
    if (!unescape(f[2 + (size_t)i], &dir, false) || !rdir_full_path(v, dir, &full[(size_t)i])) {
      kmsd_reply_path_error(s, f[2 + (size_t)i].c_str(), VERR_FILE_NOT_FOUND);
      return;
    }
  }
  for (size_t i = 0; i < full.size(); i++) {
    kmsd_identity_grant_own_dir(s, dirs[i].c_str());
    const int r = rdir_post(v, full[i].c_str());
    if (r != 0) {
      kmsd_reply_error(s, r < 0 ? r : VERR_INVALID_STATE, "listing request not taken");
      return;
    }
  }
  if (s->srv->conf.rdir_endless) {
    reply_ok(s);
    return;
  }
  const size_t cap = std::min((size_t)olen, kRdirListMax);
  std::unique_ptr<char[]> out(new (std::nothrow) char[cap]);
  if (out == nullptr) {
    kmsd_reply_error(s, VERR_NO_MEMORY, "listing reply: out of memory");
    return;
  }
  size_t len = 0;
  const uint64_t start = os_monotonic_ms();
  const uint64_t done_before = v->rdir_done;
  while (v->rdir_done < v->rdir_asked && cap - len >= (size_t)chunk + KMSD_RDIR_LIST_HDR) {
    const uint64_t spent = os_monotonic_ms() - start;
    if (spent >= (uint64_t)kReadWaitMs) break;
    // Once a directory is whole the reply takes only what is ready: the
    // service lists the others while the client works on this text.
    librdir_ctx_t *lane = rdir_lane(v, v->rdir_done);
    lane->read_timeout = v->rdir_done > done_before ? 0 : kReadWaitMs - (int32_t)spent;
    const int n = librdir_read_item_list(lane, out.get() + len + KMSD_RDIR_LIST_HDR, chunk);
    lane->read_timeout = kReadWaitMs;
    if (n < 0) {
      kmsd_reply_error(s, VERR_INVALID_STATE, "listing read failed");
      return;
    }
    if (n == 0) break;
    kmsd_rdir_list_put_len(out.get() + len, (uint32_t)n);
    rdir_count_done(v, out.get() + len + KMSD_RDIR_LIST_HDR, (size_t)n);
    len += KMSD_RDIR_LIST_HDR + (size_t)n;
  }
  reply_bytes(s, out.get(), (int)len);
}

// ---- Batch -------------------------------------------------------------------

// A failed write line of the batch service (libmfile_fail_t): logged as a
// refused or failed write with the path below the session's root, found
// from the line's directory descriptor (the service names directories by
// /proc paths that mean nothing to an administrator).
void mfile_failed(void *user, int dir_fd, const char *name, int code) {
  const KmsdSession *s = static_cast<const KmsdSession *>(user);
  char dir[PATH_MAX], root[PATH_MAX];
  const ssize_t dn = readlink(("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), dir, sizeof dir - 1);
  const ssize_t rn = readlink(("/proc/self/fd/" + std::to_string(s->root_fd)).c_str(), root, sizeof root - 1);
  std::string path;
  if (dn > 0 && rn > 0) {
    const std::string d(dir, (size_t)dn), r(root, (size_t)rn);
    if (d == r) path = "";
    else if (r == "/") path = d;
    else if (d.size() > r.size() && d.compare(0, r.size(), r) == 0 && d[r.size()] == '/') path = d.substr(r.size());
  }
  // A directory not found below the root (moved away meanwhile) is named by
  // the entry alone rather than by a path outside the user's tree.
  path += "/";
  path += name;
  kmsd_op_log_item(s, "write", path, code, nullptr);
}

void on_mfile_open(KmsdSession *s, const std::string &arg) {
  KmsdSvc *v = svc_of(s);
  // What a service open before this one held is still counted until the
  // session next counts its buffers: the new reply buffer is charged less
  // that.
  const uint64_t held_before = kmsd_svc_held(v);
  mfile_stop(v);
  const std::vector<std::string> f = split_tabs(arg);
  int32_t w[7] = {};
  bool ok = arg.size() <= kMfileOptsMax && f.size() == 7;
  for (size_t i = 0; ok && i < 7; i++) ok = parse_i32(f[i], i < 3 ? 10 : 16, &w[i]);
  if (!ok || (uint32_t)w[0] < kMfileSizeMin || (uint32_t)w[0] > kMfileSizeMax) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid batch options");
    return;
  }
  if (!kmsd_budget_take(s, 0, kMfileFds, &v->mfile_charge)) return;
  vperror_t err{};
  libmfile_param_t o{};
  o.max_mfile_size = (uint32_t)w[0];
  o.timeout = w[1];
  o.del_flag = w[2] != 0 ? 1 : 0;
  o.uid = w[3];
  o.gid = w[4];
  o.file_mode = (uint32_t)w[5];
  o.dir_mode = (uint32_t)w[6];
  v->mfile_uid = w[3];
  v->mfile_dir_mode = o.dir_mode;
  // The lines of a confined user's batch act as that user (the service's
  // threads start from this one and carry its ids) and hand out nothing
  // beyond what it owns.
  o.deny = kmsd_identity_mfile_deny(s);
  // A client reads a file's listed size: data of another size is no copy.
  o.exact_size = 1;
  o.link_uid = (int32_t)s->id.uid;
  o.drop_acls = s->ctx->drop_inherited_acls ? 1 : 0;
  o.share = &s->srv->budget.cpus;
  o.on_fail = mfile_failed;
  o.fail_user = s;
  o.errp = &err;
  // Results wait for the client within the user's memory budget: past it
  // the service runs no further, and the requests posted behind it hold the
  // batch budget until the client fetches.
  v->mfile_q = kmsd_batch_queue_new(s);
  o.reply_room = kmsd_batch_reply_room;
  o.reply_user = v->mfile_q;
  // The reply buffer holds the largest record, a read frame, and a margin.
  // It is the user's memory as the session's other buffers are: with a
  // large max_mfile_size, many sessions would otherwise hold many times
  // the user's budget.
  v->mfile_cap = (int)o.max_mfile_size + 4096;
  if (!kmsd_budget_mem_take(s, (uint64_t)v->mfile_cap > held_before ? (uint64_t)v->mfile_cap - held_before : 0)) {
    mfile_stop(v);
    return;
  }
  v->mfile_buf_cap = (size_t)v->mfile_cap;
  v->mfile_buf = static_cast<char *>(os_malloc(v->mfile_buf_cap));
  v->mfile = v->mfile_buf != nullptr ? libmfile_open(&o) : nullptr;
  if (v->mfile == nullptr) {
    mfile_stop(v);
    kmsd_reply_error(s, err.code != 0 ? err.code : VERR_NO_MEMORY, err.code != 0 ? vperror_str(&err) : "no memory");
    return;
  }
  // Its own wait bounds each read of the replies.
  v->mfile->timeout = kReadWaitMs;
  kmsd_batch_queue_attach(v->mfile_q, v->mfile);
  reply_ok(s);
}

// Room for one more read of the service behind the rest, the growth counted
// against the user's memory budget; false when memory is short or the
// budget has no room, with the refusal in s->rb when must (else nothing is
// said: a gathered reply goes out with what it has). A gathered reply asks
// for a little more room with every record: the buffer at least doubles, so
// it moves a few times in the service's life, not once per record. A move
// copies the rest alone (a realloc would copy the whole buffer, faulting in
// pages no reply ever wrote).
bool mfile_room(KmsdSession *s, KmsdSvc *v, bool must) {
  const uint64_t need = (uint64_t)v->mfile_rest_len + (uint64_t)v->mfile_cap;
  if (need <= v->mfile_buf_cap) return true;
  if (need > UINT32_MAX) {
    if (must) kmsd_reply_error(s, VERR_NO_MEMORY, "batch reply: out of memory");
    return false;
  }
  uint64_t want = std::max(need, std::min<uint64_t>(2 * (uint64_t)v->mfile_buf_cap, UINT32_MAX));
  // The old buffer goes once the rest is moved: the growth alone is new.
  if (!kmsd_budget_mem_fits(s, want - v->mfile_buf_cap)) {
    want = need;
    if (must ? !kmsd_budget_mem_take(s, want - v->mfile_buf_cap) : !kmsd_budget_mem_fits(s, want - v->mfile_buf_cap))
      return false;
  }
  char *b = static_cast<char *>(os_malloc((unsigned)want));
  if (b == nullptr && want > need) {
    want = need;
    b = static_cast<char *>(os_malloc((unsigned)want));
  }
  if (b == nullptr) {
    if (must) kmsd_reply_error(s, VERR_NO_MEMORY, "batch reply: out of memory");
    return false;
  }
  // An idle session's shrink may have left no buffer, and then no rest.
  if (v->mfile_rest_len > v->mfile_rest_pos)
    memcpy(b, v->mfile_buf + v->mfile_rest_pos, v->mfile_rest_len - v->mfile_rest_pos);
  os_free(v->mfile_buf);
  v->mfile_buf = b;
  v->mfile_buf_cap = (size_t)want;
  v->mfile_rest_len -= v->mfile_rest_pos;
  v->mfile_rest_pos = 0;
  return true;
}

// One read of the service behind the rest: its count (see
// libmfile_get_list_ret), or -1 when there is no room for it (see
// mfile_room).
int mfile_read(KmsdSession *s, KmsdSvc *v, const std::string &arg, bool must) {
  if (!mfile_room(s, v, must)) return -1;
  const int n = libmfile_get_list_ret(v->mfile, v->mfile_buf + v->mfile_rest_len, v->mfile_cap, arg.c_str());
  if (n > 0) v->mfile_rest_len += (size_t)n;
  return n;
}

// Adds to a part of a reply the records the service puts out within
// kMfileGatherMs after it, until the reply ends or the reader's olen is
// reached: a batch of small files then costs the peer one request, not one
// per file. Each read still gets the whole room of a read, so a record never
// meets a buffer too small for it.
void mfile_gather(KmsdSession *s, KmsdSvc *v, const std::string &arg, int32_t olen) {
  if (v->mfile->reply_open == 0) return;
  const uint64_t start = os_monotonic_ms();
  while (v->mfile->reply_open != 0 && v->mfile_rest_len < (size_t)olen) {
    const uint64_t spent = os_monotonic_ms() - start;
    if (spent >= (uint64_t)kMfileGatherMs) break;
    v->mfile->timeout = kMfileGatherMs - (int)spent;
    const int n = mfile_read(s, v, arg, false);
    if (n < 0) break;                                 // no room for more
    if (n == 0 && v->mfile->reply_open != 0) break;  // nothing more in time
  }
  v->mfile->timeout = kReadWaitMs;
}

// The batch_* test hooks on a results reply of n bytes of text at
// v->mfile_rest_pos: true when the reply was made here (cut, or with junk
// behind), false when it goes out as it is (a repeated one is kept for the
// next results request).
bool mfile_ret_hooked(KmsdSession *s, KmsdSvc *v, size_t n, int32_t olen) {
  const KmsdConf &cf = s->srv->conf;
  if (cf.batch_cut == 0 && cf.batch_repeat == 0 && cf.batch_junk == 0) return false;
  if (n == 0) return false;
  const uint64_t nth = ++v->mfile_replies;
  const char *text = v->mfile_buf + v->mfile_rest_pos;
  if (nth == (uint64_t)cf.batch_cut) {
    KMSD_LOG(LOG2_INFO, "peer %s: test hook cuts batch reply %llu\n", s->peer.c_str(), (unsigned long long)nth);
    reply_bytes(s, text, (int)(n / 2));
    return true;
  }
  if (nth == (uint64_t)cf.batch_repeat) {
    KMSD_LOG(LOG2_INFO, "peer %s: test hook repeats batch reply %llu\n", s->peer.c_str(), (unsigned long long)nth);
    v->mfile_again.assign(text, n);
    return false;
  }
  if (nth == (uint64_t)cf.batch_junk && (size_t)olen >= n + 112) {
    KMSD_LOG(LOG2_INFO, "peer %s: test hook puts junk behind batch reply %llu\n", s->peer.c_str(),
             (unsigned long long)nth);
    std::string out(text, n);
    out.append(112, 'J');
    reply_bytes(s, out.data(), (int)out.size());
    return true;
  }
  return false;
}

void on_mfile_ret(KmsdSession *s, const std::string &arg, int32_t olen) {
  KmsdSvc *v = svc_of(s);
  if (v->mfile == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "no batch service open");
    return;
  }
  if (!v->mfile_again.empty()) {
    // The batch_repeat test hook: the text handed out last time, once more.
    std::string again;
    again.swap(v->mfile_again);
    reply_bytes(s, again.data(), (int)std::min(again.size(), (size_t)(olen > 0 ? olen : 0)));
    return;
  }
  if (v->mfile_rest_pos == v->mfile_rest_len && olen > 0) {
    v->mfile_rest_pos = v->mfile_rest_len = 0;
    if (mfile_read(s, v, arg, true) < 0) return;
    mfile_gather(s, v, arg, olen);
  }
  // At most olen bytes; the remainder stays for the next read.
  const size_t n = std::min(v->mfile_rest_len - v->mfile_rest_pos, (size_t)(olen > 0 ? olen : 0));
  if (!mfile_ret_hooked(s, v, n, olen)) reply_bytes(s, v->mfile_buf + v->mfile_rest_pos, (int)n);
  v->mfile_rest_pos += n;
  if (v->mfile_rest_pos == v->mfile_rest_len) v->mfile_rest_pos = v->mfile_rest_len = 0;
}

// Logs, with the peer, the names of a list (list_len bytes) that the
// service will refuse for leaving their directory; the service answers
// them per item. The lines of the list (0 for a command without one).
uint64_t log_refused_names(KmsdSession *s, int type, const char *list, size_t list_len) {
  if (type == MFILE_CMD_DEL_DIR_FILES) return 0;
  size_t bad = 0;
  uint64_t lines = 0;
  std::string first;
  std::string name;
  const char *p = list;
  const char *const end = list + list_len;
  while (p < end) {
    // A request's worth of Base64 (hundreds of KiB): memchr, not a byte loop.
    const char *e = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    if (e == nullptr) e = end;
    const char *line = p;
    const size_t len = (size_t)(e - p);
    if (e < end) lines++;
    p = e < end ? e + 1 : e;
    if (len == 0) continue;
    // Only the name is copied: a write line carries the file's data.
    if (type == MFILE_CMD_INIT_SYNC_LIST) {
      name.assign(len > 2 ? line + 2 : line, len > 2 ? len - 2 : 0);
    } else if (type == MFILE_CMD_DEL_FILE_LIST) {
      name.assign(line, len);
    } else {
      const char *tab = static_cast<const char *>(memchr(line, '\t', len));
      name.assign(line, tab != nullptr ? (size_t)(tab - line) : len);
    }
    if (!rdir_name_is_safe(name.c_str(), 1)) {
      if (bad++ == 0) first = name;
    }
  }
  if (bad > 0)
    KMSD_LOG(LOG2_WARN, "peer %s: %s refused %u name(s) outside their directory, first [%.256s]\n", s->peer.c_str(),
             batch_op_words(type), (unsigned)bad, StrShown(first).c_str());
  return lines;
}

// Closes the request directories no posted request names any more: a
// directory is named by its own request and the requests without a path
// behind it, so it goes once the service has run the request of the next
// one. Only when too many are still named does this wait for the service
// (to go idle: then all but the current one go). false when it stays busy.
bool mfile_trim_dirs(KmsdSvc *v) {
  const uint32_t done = libmfile_requests_done(v->mfile);
  size_t n = 0;
  while (n + 1 < v->mfile_dirs.size() && (int32_t)(done - v->mfile_dirs[n + 1].seq) >= 0) close(v->mfile_dirs[n++].fd);
  v->mfile_dirs.erase(v->mfile_dirs.begin(), v->mfile_dirs.begin() + static_cast<std::ptrdiff_t>(n));
  if (v->mfile_dirs.size() < kMfileDirsMax) return true;
  if (cmder_wait_idle(v->mfile->cmder, kMfileIdleWaitMs) != 0) return false;
  for (size_t i = 0; i + 1 < v->mfile_dirs.size(); i++) close(v->mfile_dirs[i].fd);
  v->mfile_dirs.erase(v->mfile_dirs.begin(), v->mfile_dirs.end() - 1);
  return true;
}

// Opens the request directory dir below the session's root, refusing a link
// in any component. make: create what is missing first (commands that make
// their directory). A directory that does not exist or cannot be opened is
// named through its nearest ancestor that can, so the items fail as they
// would locally. judge: the request writes into the directory, which is
// judged first (kmsd_dir_judge). The
// /proc path for the service into *out, or a negative status (*refused set
// when the path tries to leave the tree).
int mfile_dir(KmsdSession *s, KmsdSvc *v, const std::string &dir, bool make, bool judge, std::string *out,
              bool *refused) {
  std::vector<std::string> comps;
  *refused = false;
  if (!wire_comps(dir, &comps)) {
    *refused = true;
    return VERR_FILE_NOT_FOUND;
  }
  kmsd_identity_grant_own_dir(s, dir.c_str());
  // Most requests name a directory that is there: it is opened first, and
  // what is missing is made only then (a make on an existing name still
  // takes its parent's lock).
  int fd = os_beneath_open_dir(s->root_fd, join(comps, 0, comps.size()).c_str(), O_RDONLY);
  if (fd < 0 && make && errno == ENOENT) {
    for (size_t i = 1; i <= comps.size(); i++) {
      const std::string rel = join(comps, 0, i);
      if (os_beneath_mkdir(s->root_fd, rel.c_str(), 0755) != 0 && errno != EEXIST) break;
    }
    fd = os_beneath_open_dir(s->root_fd, join(comps, 0, comps.size()).c_str(), O_RDONLY);
  }
  size_t n = comps.size();
  for (;; fd = -1) {
    const std::string rel = join(comps, 0, n);
    if (fd < 0) fd = os_beneath_open_dir(s->root_fd, rel.c_str(), O_RDONLY);
    if (fd >= 0 && judge && n == comps.size() && kmsd_dir_judge(s, rel, fd) != 0) {
      const int e = errno;
      close(fd);
      KMSD_LOG(LOG2_ERR, "peer %s: [%.256s] error: a directory another user holds could not be readied: %s\n",
               s->peer.c_str(), StrShown(rel).c_str(), strerror(e));
      return os_verr_get(e);
    }
    if (fd >= 0) {
      v->mfile_dirs.push_back({fd, v->mfile_posted + 1});
      *out = fd_path(fd);
      if (n < comps.size()) *out += "/" + join(comps, n, comps.size());
      return 0;
    }
    const int e = errno;
    if (e == ELOOP || e == EXDEV) {
      // A link where a directory is needed, or a way out of the tree.
      *refused = true;
      return VERR_FILE_NOT_FOUND;
    }
    // A directory that cannot be had (a file in its place, no permission)
    // is named through its ancestor too: the service fails each line with
    // the reason, as the local service does, instead of the request being
    // refused while the client may have more of them in flight.
    if (n == 0) return os_verr_get(e);
    n--;
  }
}

// The owners the directories a batch request makes must keep while the
// client writes into them (kmsd_dir_want): a directory line's owner and
// mode; a "C" line's, the service's.
void note_dir_owners(KmsdSession *s, const KmsdSvc *v, int type, const std::string &dir, const char *list) {
  if (type != MFILE_CMD_CREATE_DIR_LIST && type != MFILE_CMD_INIT_SYNC_LIST) return;
  std::vector<std::string> comps;
  if (dir.empty() || !wire_comps(dir, &comps)) return;
  const std::string base = join(comps, 0, comps.size());
  for (const char *p = list; *p != '\0';) {
    const char *nl = strchr(p, '\n');
    std::string line(p, nl != nullptr ? (size_t)(nl - p) : strlen(p));
    p = nl != nullptr ? nl + 1 : p + line.size();
    std::string ename;
    uint32_t uid = 0, mode = 0;
    if (type == MFILE_CMD_INIT_SYNC_LIST) {
      if (line.size() < 3 || line[0] != 'C' || line[1] != ' ') continue;
      ename = line.substr(2);
      uid = v->mfile_uid != -1 ? (uint32_t)v->mfile_uid : (uint32_t)geteuid();
      mode = v->mfile_dir_mode;
    } else {
      mfile_dir_line_t dl;
      if (libmfile_dir_scanf(line.data(), &dl) != 0) continue;
      if ((dl.st.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR || (dl.st.type & OS_FILE_FLAG_LINK) != 0) continue;
      ename = dl.name;
      uid = dl.st.uid;
      // The mode it ends with (mode_alt; the line's own is the private one
      // a made directory starts with): a directory found there loses,
      // while the client writes into it, only what that mode keeps from
      // group and others.
      mode = dl.st.mode_alt;
    }
    std::string name;
    // A list names entries as the listing does, "name\0\0"; one with a kind
    // behind the name is an attribute item. Names the service refuses make
    // nothing.
    if (!unescape(ename, &name, true)) continue;
    if (const size_t nul = name.find('\0'); nul != std::string::npos) {
      if (name.find_first_not_of('\0', nul) != std::string::npos) continue;
      name.resize(nul);
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    kmsd_dir_want(s, base.empty() ? name : base + "/" + name, uid, mode);
  }
}

// arg: alen bytes without NUL, with a NUL behind them; in the session's
// request buffer (s->req_buf) when own, which then goes to the service with
// the request.
void on_mfile_cmd(KmsdSession *s, uint32_t cmd, const char *arg, size_t alen, bool own) {
  KmsdSvc *v = svc_of(s);
  const int type = mfile_type(cmd);
  if (type == 0) {
    char text[64];
    snprintf(text, sizeof(text), "unsupported ioctl2 %u", cmd);
    kmsd_reply_error(s, VERR_NOT_SUPPORTED, text);
    return;
  }
  if (s->read_only && type != MFILE_CMD_READ_FILE_LIST && type != MFILE_CMD_HASH_FILE_LIST) {
    // Logged by the refusal with the request's directory.
    const char *tab_at = static_cast<const char *>(memchr(arg, '\t', alen));
    std::string where;
    if (tab_at == nullptr || !unescape(std::string(arg, (size_t)(tab_at - arg)), &where, false)) where.clear();
    kmsd_op_begin(s, batch_op_words(type), where);
    kmsd_reply_read_only(s);
    return;
  }
  if (v->mfile == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "no batch service open");
    return;
  }
  const char *tab = static_cast<const char *>(memchr(arg, '\t', alen));
  std::string dir;
  const bool hard = type == MFILE_CMD_CREATE_HARDLINK_LIST;
  if (tab == nullptr || !unescape(std::string(arg, (size_t)(tab - arg)), &dir, false)) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid batch request");
    return;
  }
  // The request goes to the service with the buffer its list lies in,
  // decoded there, and the path the service works in: at most a /proc name
  // and the request's directory (escaped, for the hard-link pair).
  const size_t esc_len = alen - (size_t)(tab + 1 - arg);
  const size_t room = 4 * (dir.size() + 64);
  // The user's queued requests must leave room for this one before its
  // buffer is taken; the bytes come back once the service has run it.
  const size_t bytes = room + esc_len + 1;
  if (!kmsd_batch_take(s, v->mfile_q, bytes)) return;
  // Given back on every way out but the hand-over to the service.
  struct Counted {
    KmsdBatchQueue *q;
    size_t n;
    ~Counted() {
      if (q != nullptr) kmsd_batch_posted(q, n, false);
    }
  } counted{v->mfile_q, bytes};
  // The frame's own buffer when the text lies in it (the session reads its
  // next frame into another), else one the text is copied into.
  char *buf = nullptr;
  char *list = nullptr;
  if (own) {
    buf = static_cast<char *>(s->req_buf);
    list = buf + (tab + 1 - static_cast<const char *>(s->req_buf));
    s->req_buf = nullptr;
    s->req_cap = 0;
  } else {
    buf = kmsd_buf_take(esc_len + 1);
    if (buf == nullptr) {
      kmsd_reply_error(s, VERR_NO_MEMORY, "no memory");
      return;
    }
    memcpy(buf, tab + 1, esc_len + 1);
    list = buf;
  }
  // Given back on every way out but the hand-over.
  struct Owned {
    char *buf;
    ~Owned() { kmsd_buf_give(buf); }
    char *release() {
      char *b = buf;
      buf = nullptr;
      return b;
    }
  } owned{buf};
  const long list_len = decode_list(list, esc_len);
  if (list_len < 0) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid batch request");
    return;
  }
  // The hard-link command's path part is a pair of texts: the root and the
  // directory of the new links (relative to it, checked by the service).
  std::string link_dir;
  std::string link_owner;  // the third text: the owner of the files linked to
  std::vector<std::string> ld;
  if (hard && !dir.empty()) {
    std::string pair;
    if (!unescape(dir, &pair, true)) {
      kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid batch request");
      return;
    }
    const size_t nul = pair.find('\0');
    dir = pair.substr(0, nul);
    const size_t nul2 = nul != std::string::npos ? pair.find('\0', nul + 1) : std::string::npos;
    if (nul != std::string::npos) link_dir = pair.substr(nul + 1, nul2 - nul - 1);
    if (nul2 != std::string::npos) link_owner = pair.substr(nul2 + 1, pair.find('\0', nul2 + 1) - nul2 - 1);
    if (!wire_comps(link_dir, &ld)) {
      kmsd_reply_path_error(s, link_dir.c_str(), VERR_FILE_NOT_FOUND);
      return;
    }
  }
  if (!mfile_trim_dirs(v)) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "batch service busy");
    return;
  }
  std::string path;  // "" keeps the directory of the previous request
  // The directories opened for a request that is then not posted are
  // closed again: the service's current directory stays the one before it.
  struct Opened {
    KmsdSvc *v;
    size_t n = 0;
    bool keep = false;
    ~Opened() {
      if (v == nullptr || keep) return;
      for (; n > 0; n--) {
        close(v->mfile_dirs.back().fd);
        v->mfile_dirs.pop_back();
      }
    }
  } opened{v};
  if (!dir.empty() || hard) {
    bool refused = false;
    const bool make = type == MFILE_CMD_CREATE_DIR_LIST || type == MFILE_CMD_WRITE_FILE_LIST;
    // The hard-link command writes into the directory of its links only:
    // its own directory is where the files linked to are found.
    const bool judge = make || type == MFILE_CMD_INIT_SYNC_LIST || (hard && ld.empty());
    const int rc = mfile_dir(s, v, dir, make, judge, &path, &refused);
    if (rc != 0) {
      kmsd_reply_path_error(s, refused ? dir.c_str() : nullptr, rc);
      return;
    }
    opened.n++;
    if (hard) {
      // The links' directory is judged on the descriptor the service makes
      // them in, as any directory a request writes into. One that leaves
      // the tree is left to the service, which refuses each line.
      std::string lpath = join(ld, 0, ld.size());
      if (!ld.empty()) {
        std::string fd_path;
        bool out_of_tree = false;
        const int lrc = mfile_dir(s, v, dir + "/" + lpath, false, true, &fd_path, &out_of_tree);
        if (lrc != 0 && !out_of_tree) {
          kmsd_reply_path_error(s, nullptr, lrc);
          return;
        }
        if (lrc == 0) {
          opened.n++;
          lpath = fd_path;
        }
      }
      std::string pair = path;
      pair += '\0';
      pair += lpath;
      pair += '\0';
      // A session that sets no owners has the service check them itself.
      if (!link_owner.empty() && kmsd_identity_keeps_owners(s)) {
        pair += link_owner;
        pair += '\0';
      }
      char *esc = str_escape_tab_n(pair.data(), (int)pair.size());
      if (esc == nullptr) {
        kmsd_reply_error(s, VERR_NO_MEMORY, "no memory");
        return;
      }
      path = esc;
      os_free(esc);
    }
  }
  const uint64_t lines = log_refused_names(s, type, list, (size_t)list_len);
  note_dir_owners(s, v, type, dir, list);
  if (!dir.empty()) {
    const bool reads = type == MFILE_CMD_READ_FILE_LIST || type == MFILE_CMD_HASH_FILE_LIST;
    const bool writes = type == MFILE_CMD_WRITE_FILE_LIST || type == MFILE_CMD_CREATE_DIR_LIST ||
                        type == MFILE_CMD_CREATE_HARDLINK_LIST;
    kmsd_session_note(s, dir, true, reads ? lines : 0, writes ? lines : 0);
  }
  if (path.size() + 1 > room) {
    kmsd_reply_error(s, VERR_NAME_TOO_LONG, "batch directory too long");
    return;
  }
  // A previous reply not read to its end is skipped by the service's reader.
  v->mfile_rest_pos = v->mfile_rest_len = 0;
  kmsd_batch_hold(s, v->mfile_q, &v->hold_off);
  const int r = libmfile_call_list(v->mfile, type, owned.release(), path.c_str(), list, req_buf_give, nullptr);
  counted.q = nullptr;
  kmsd_batch_posted(v->mfile_q, bytes, r == 0);
  if (r != 0) {
    kmsd_reply_error(s, r < 0 ? r : VERR_INVALID_STATE, "batch request not taken");
    return;
  }
  opened.keep = true;
  v->mfile_posted++;
  reply_ok(s);
}

}  // namespace

bool kmsd_svc_ioctl2(KmsdSession *s, uint32_t cmd, const char *data, size_t len, int32_t olen) {
  if (!(cmd >= KMSD_IOCTL2_RDIR_FIRST && cmd <= KMSD_IOCTL2_RDIR_LAST) &&
      !(cmd >= KMSD_IOCTL2_MFILE_FIRST && cmd <= KMSD_IOCTL2_MFILE_LAST))
    return false;
  // Texts travel with their NUL; no other NUL belongs in them. A batch
  // request's text is used where it lies, not copied, when a NUL ends it
  // there.
  const size_t alen = len != 0 && data[len - 1] == '\0' ? len - 1 : len;
  if (memchr(data, '\0', alen) != nullptr) {
    if (cmd == KMSD_IOCTL2_RDIR_ENUM)
      kmsd_reply_path_error(s, "", VERR_FILE_NOT_FOUND);
    else
      kmsd_reply_error(s, VERR_INVALID_PARAM, "invalid command text");
    return true;
  }
  if (cmd > KMSD_IOCTL2_MFILE_LIST_RET && cmd <= KMSD_IOCTL2_MFILE_LAST) {
    // on_mfile_cmd reads the NUL behind the text, and takes the session's
    // request buffer when the text lies in it.
    const char *rb = static_cast<const char *>(s->req_buf);
    const bool own = alen < len && rb != nullptr && data >= rb && data + len <= rb + s->req_cap;
    if (alen < len) {
      on_mfile_cmd(s, cmd, data, alen, own);
    } else {
      const std::string copy(data, alen);
      on_mfile_cmd(s, cmd, copy.c_str(), alen, false);
    }
    return true;
  }
  const std::string arg(data, alen);
  switch (cmd) {
    case KMSD_IOCTL2_RDIR_OPEN: on_rdir_open(s, arg); break;
    case KMSD_IOCTL2_RDIR_CLOSE:
      if (s->ctx->svc != nullptr) rdir_stop(s->ctx->svc);
      reply_ok(s);
      break;
    case KMSD_IOCTL2_RDIR_ENUM: on_rdir_enum(s, arg); break;
    case KMSD_IOCTL2_RDIR_READ: on_rdir_read(s, olen); break;
    case KMSD_IOCTL2_RDIR_LIST: on_rdir_list(s, arg, olen); break;
    case KMSD_IOCTL2_MFILE_OPEN: on_mfile_open(s, arg); break;
    case KMSD_IOCTL2_MFILE_CLOSE:
      if (s->ctx->svc != nullptr) mfile_stop(s->ctx->svc);
      reply_ok(s);
      break;
    case KMSD_IOCTL2_MFILE_LIST_RET: on_mfile_ret(s, arg, olen); break;
    default: on_mfile_cmd(s, cmd, arg.c_str(), arg.size(), false); break;
  }
  return true;
}

void kmsd_svc_free(KmsdSvc *svc) {
  if (svc == nullptr) return;
  rdir_stop(svc);
  mfile_stop(svc);
  delete svc;
}

void kmsd_svc_cancel(KmsdSvc *svc, const char *why) {
  if (svc == nullptr || !svc->cancelled.empty()) return;
  svc->cancelled = why;
  libmfile_cancel(svc->mfile);
}

uint64_t kmsd_svc_held(KmsdSvc *svc) { return svc != nullptr ? (uint64_t)svc->mfile_buf_cap : 0; }

size_t kmsd_svc_shrink(KmsdSvc *svc) {
  if (svc == nullptr) return 0;
  size_t freed = 0;
  // The next read makes it anew at its first size (mfile_room).
  if (svc->mfile_buf_cap > (size_t)svc->mfile_cap && svc->mfile_rest_pos == svc->mfile_rest_len) {
    freed += svc->mfile_buf_cap;
    os_free(svc->mfile_buf);
    svc->mfile_buf = nullptr;
    svc->mfile_buf_cap = 0;
    svc->mfile_rest_pos = svc->mfile_rest_len = 0;
  }
  return freed;
}

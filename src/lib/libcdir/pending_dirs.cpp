// Directories the run made private (0700, the running user's) and has not
// finished yet. A run that ends early, by a stop or a failure, never reaches
// their directory-done step: without this they would stay private in the
// destination for good, and a later copy does not look at directories that
// exist. The run's end gives each its wanted owner, mode and times.
// Beside them, the directories the run could not enter, so that each such
// refusal is reported once although every step of the directory, and of
// those beneath it, meets it, and the directories whose entries a step of
// the run is to change, whose times as listed then no longer hold.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/os/os_fs.h"

struct cdir_pending_dirs_s {
  std::mutex mu;
  std::unordered_map<std::string, os_file_lstat_t> dirs;
  std::unordered_set<std::string> refused;
  // Directories the run failed to make (said then).
  std::unordered_set<std::string> unmade;
  std::unordered_set<std::string> touched;
  // A mark that could not be kept: every directory counts as changed.
  bool touch_lost = false;
};

int cdir_pending_init(libcdir_ctx_t *ctx) {
  ctx->walk.pending = new (std::nothrow) cdir_pending_dirs_t();
  return ctx->walk.pending != nullptr ? 0 : -1;
}

void cdir_pending_add(libcdir_ctx_t *ctx, const char *path, const os_file_lstat_t *want) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return;
  os_file_lstat_t w = *want;
  w.link = nullptr;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    p->dirs[path] = w;
  } catch (const std::bad_alloc &) {
    // Not recorded: the directory keeps its private mode if the run ends
    // before its directory-done step.
  }
}

bool cdir_pending_done(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> g(p->mu);
  return p->dirs.erase(path) != 0;
}

bool cdir_pending_refused(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    // Beneath a directory already refused: the same refusal.
    const std::string dir(path);
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
      if (p->refused.count(dir.substr(0, at)) != 0) return false;
    return p->refused.insert(dir).second;
  } catch (const std::bad_alloc &) {
    return true;  // not recorded: reported again rather than never
  }
}

void cdir_pending_unmade(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr || path == nullptr) return;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    p->unmade.insert(path);
  } catch (const std::bad_alloc &) {
    // Not recorded: the entries below fail one by one, as they would.
  }
}

bool cdir_pending_missing_said(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr || path == nullptr) return false;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    const std::string dir(path);
    if (p->unmade.count(dir) != 0) return true;
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
      const std::string above = dir.substr(0, at);
      if (p->unmade.count(above) != 0 || p->refused.count(above) != 0) return true;
    }
    // The root of a tree on a daemon is "/": what lies below it is beneath it.
    return dir.size() > 1 && p->refused.count("/") != 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void cdir_pending_touch(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr || path == nullptr) return;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    p->touched.insert(path);
  } catch (const std::bad_alloc &) {
    p->touch_lost = true;
  }
}

bool cdir_pending_touched(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    return p->touched.erase(path) != 0 || p->touch_lost;
  } catch (const std::bad_alloc &) {
    return true;
  }
}

bool cdir_pending_marked(libcdir_ctx_t *ctx, const char *path) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> g(p->mu);
  try {
    const std::string dir(path);
    return p->touch_lost || p->touched.count(dir) != 0 || p->dirs.count(dir) != 0;
  } catch (const std::bad_alloc &) {
    return true;
  }
}

void cdir_pending_finish_all(libcdir_ctx_t *ctx) {
  cdir_pending_dirs_t *p = ctx->walk.pending;
  if (p == nullptr) return;
  std::unordered_map<std::string, os_file_lstat_t> left;
  {
    std::lock_guard<std::mutex> g(p->mu);
    left.swap(p->dirs);
    // One the run could not enter was reported then.
    for (const std::string &path : p->refused) left.erase(path);
  }
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  for (const auto &[path, want] : left) {
    // Held (entered again when the run had let it go): every step below
    // goes through that one descriptor, never through a link put at a name
    // on its path since.
    if (out->ops->dir_enter != nullptr && out->ops->dir_enter(out, path.c_str(), nullptr, 0) < 0) {
      // A stopped run (a daemon lost) said why once; not per directory.
      if (errno != ENOENT)
        CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(errno)) | LOG2_ERRNO, "opendir [%s] error: ", path.c_str());
      continue;
    }
    struct stat cur;
    if (out->ops->lstat(out, path.c_str(), &cur) != 0 || !S_ISDIR(cur.st_mode)) {
      if (out->ops->dir_leave != nullptr) out->ops->dir_leave(out, path.c_str());
      continue;
    }
    CDIR_LOG(LOG2_DBG, "[%s] unfinished directory takes its attributes", path.c_str());
    if (cdir_apply_owner_mode(&ctx->cfg, &ctx->sides[CDIR_DST], path.c_str(), &want, &cur) != 0)
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set owner/mode [%s] error: ", path.c_str());
    os_file_times_t t;
    os_lstat_times(&want, &t);
    if (out->ops->set_times(out, path.c_str(), &t) != 0)
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "lutime [%s] error: ", path.c_str());
    if (out->ops->dir_leave != nullptr) out->ops->dir_leave(out, path.c_str());
  }
}

void cdir_pending_free(libcdir_ctx_t *ctx) {
  delete ctx->walk.pending;
  ctx->walk.pending = nullptr;
}

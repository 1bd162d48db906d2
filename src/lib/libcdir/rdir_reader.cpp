// Listing readers: the per-directory reader that turns one directory's two
// listing streams into a node, the recursive reader thread that parses one
// whole-tree stream into a map of directory results, and the step that lists
// a directory and queues its node for the work thread.
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_set>

#include "cdir_walk.h"
#include "cdir_log.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"

// Result of one directory of the recursive stream.
typedef struct rdir2_result_s {
  int32_t status;
  mstat_t *files;
  mstat_t *dirs;
} rdir2_result_t;

struct cdir_reader_s {
  const cdir_walk_env_t *env;
  uint8_t is_src;
  pl_map_t *map;
  os_thread_t *thread;
  std::atomic<int> done;  // the stream ended (or failed); no more entries come
  // Signalled by the reader thread after it added directories to the map and
  // once when the stream ended; the work thread, the map's one taker, waits
  // on it for the directory it needs.
  pcond_t *arrived;
  // The directories the stream may still bring a block for: the root until
  // its block came, then each subdirectory a block listed. Reader thread.
  std::unordered_set<std::string> *expected;
  bool root_seen;
};

namespace {

// A wait for a directory of the stream is cut into steps of this length, so
// that a stop request ends it even when the stream brings nothing more.
constexpr int k_stop_check_ms = 100;

void result_free(void *user, void *p) {
  (void)user;
  rdir2_result_t *r = (rdir2_result_t *)p;
  if (r == nullptr) return;
  mstat_free(r->files);
  mstat_free(r->dirs);
  os_free(r);
}

int side_of(int is_src) { return is_src ? CDIR_SRC : CDIR_DST; }

// True when one directory's listing holds more entries or bytes than the
// run takes: said once, naming the directory and who listed it, with the
// run's class set. A peer that lists one directory for ever, or with names
// past any file system's, is stopped here, before its entries take all
// memory.
bool listing_too_big(const cdir_walk_env_t *env, int is_src, const char *dir, mstat_t *files, mstat_t *dirs) {
  uint32_t nf = 0, nd = 0;
  mstat_get_item(files, &nf);
  mstat_get_item(dirs, &nd);
  const uint32_t bound = env->cfg->max_dir_entries != 0 ? env->cfg->max_dir_entries : CDIR_MAX_DIR_ENTRIES;
  const uint64_t bytes_bound = env->cfg->max_dir_bytes != 0 ? env->cfg->max_dir_bytes : CDIR_MAX_DIR_BYTES;
  const uint64_t bytes = mstat_get_bytes(files) + mstat_get_bytes(dirs);
  const uint64_t held = std::atomic_ref<uint64_t>(env->run->list_held).load(std::memory_order_relaxed);
  const bool held_ok = env->cfg->list_mem == 0 || held <= env->cfg->list_mem;
  if ((uint64_t)nf + nd <= bound && bytes <= bytes_bound && held_ok) return false;
  const cdir_side_t &side = env->sides[side_of(is_src)];
  char shown[CDIR_URL_SIZE];
  if (!held_ok)
    CDIR_LOG(LOG2_ERR,
             "list [%s] not done: the listings held would take more than %llu MiB (param=list_mem=SIZE allows "
             "more), listed by [%s]",
             dir != nullptr ? dir : side.path, (unsigned long long)(env->cfg->list_mem >> 20),
             cdir_url_for_log(side.url, shown));
  else if ((uint64_t)nf + nd > bound)
    CDIR_LOG(LOG2_ERR, "list [%s] not done: more than %u entries in one directory, listed by [%s]",
             dir != nullptr ? dir : side.path, bound, cdir_url_for_log(side.url, shown));
  else
    CDIR_LOG(LOG2_ERR, "list [%s] not done: more than %llu bytes of entries in one directory, listed by [%s]",
             dir != nullptr ? dir : side.path, (unsigned long long)bytes_bound, cdir_url_for_log(side.url, shown));
  cdir_verr_check(env->run, VERR_TOO_MANY_ITEMS);
  return true;
}

// A listing that could not be read on: the directory (the side's root for
// NULL) and why, in the user's words; for the log alone once the run
// stops, whose own line (a daemon lost, a time-out) says why.
void listing_failed(const cdir_walk_env_t *env, int is_src, const char *dir) {
  const int code = env->run->last_verr.load();
  CDIR_LOG(cdir_fail_level(env->run, code), "list [%s] not done: %s",
           dir != nullptr ? dir : env->sides[side_of(is_src)].path,
           code != 0 ? cdir_reason(code) : "the listing could not be read");
}

// The directory's path relative to the side's root, "/"-led as the
// recursive stream names it ("" for the root). A root "/" keeps its
// separator in path_len: the subdirectory's path starts at it.
const char *rel_of(const cdir_walk_env_t *env, int is_src, const char *dir) {
  if (dir == nullptr) return "";
  const cdir_side_t &side = env->sides[side_of(is_src)];
  size_t n = strlen(dir);
  if (n <= side.path_len) return "";
  size_t root_len = side.path_len;
  if (root_len > 0 && side.path[root_len - 1] == '/') root_len--;
  return dir + root_len;
}

void rdir_post_dir(const cdir_walk_env_t *env, int is_src, const char *dir, cdir_node_t *node, cdir_node_t *tmpl) {
  if (!is_src) return;
  if (dir != nullptr) {
    if (env->cfg->kind == CDIR_KIND_LS && tmpl != nullptr) {
      if (cdir_post_wait(env, CDIR_MSG_LS_DIR, dir, tmpl) != 0) cdir_node_free(tmpl);
    } else {
      cdir_node_free(tmpl);
    }
  } else {
    cdir_node_free(tmpl);
    node->dst_exist = 1;
  }
}

// Said once per broken block: the directory and who listed it, with the
// run's class set. What the block holds is not used.
void broken_listing(const cdir_walk_env_t *env, int is_src, const char *dir, const char *why) {
  const cdir_side_t &side = env->sides[side_of(is_src)];
  char shown[CDIR_URL_SIZE];
  CDIR_LOG(LOG2_ERR, "list [%.1024s] not done: broken listing from [%s]: %s", dir != nullptr ? dir : side.path,
           cdir_url_for_log(side.url, shown), why);
  cdir_verr_check(env->run, VERR_INVALID_DATA);
}

// True when key names the directory the stream owes next: the root first,
// then only the subdirectories its blocks listed (each once). A block for
// any other directory (one never listed, or a path leading out of the
// tree) is refused before its entries reach the hard-link table.
bool block_expected(cdir_reader_t *r, const char *key) {
  if (!r->root_seen) {
    r->root_seen = strcmp(key, "/") == 0;
    return r->root_seen;
  }
  return r->expected->erase(key) == 1;
}

// The stream's key of the subdirectory a "D " line lists (read before the
// line is cut up); "" when its name does not decode to a plain name (the
// line then fails anyway).
std::string subdir_key(const char *key, const char *line) {
  const char *tab = strchr(line, '\t');
  const std::string ename(line, tab != nullptr ? (size_t)(tab - line) : strlen(line));
  char name[CDIR_PATH_SIZE];
  uint32_t olen = 0;
  if (str_unescape_tab_buf(ename.c_str(), name, sizeof name, &olen) != 0 || strlen(name) + 1 != olen) return "";
  std::string child = strcmp(key, "/") == 0 ? std::string() : std::string(key);
  child += '/';
  child += name;
  return child;
}

// A block of the stream refused: said, and counted as a directory that
// could not be listed on its side, so that the run's status shows it.
void broken_block(const cdir_reader_t *r, const char *dir, const char *why) {
  broken_listing(r->env, r->is_src, dir, why);
  if (r->is_src)
    r->env->run->stat.open_dir_fail_count.fetch_add(1);
  else
    r->env->run->stat.o_dir_fail_count.fetch_add(1);
}

// One record of the recursive stream (without its "\r").
void parse_record(cdir_reader_t *r, char *rec) {
  const cdir_walk_env_t *env = r->env;
  stat_drop_ctx_t *drop = &env->walk->drop[side_of(r->is_src)];
  if (strchr(rec, '\n') == nullptr) {
    if (rec[0] == 'X' && rec[1] == ' ') {
      // Both sides' streams end with their count: each adds to its own
      // side's, so the destination's never hides the source's.
      const uint64_t left_out = strtoull(rec + 2, nullptr, 10);
      if (r->is_src)
        env->run->stat.i_drop_name_too_long_count.fetch_add(left_out);
      else
        env->run->stat.o_drop_name_too_long_count.fetch_add(left_out);
    } else {
      CDIR_LOG(LOG2_ERR, "error: invalid data");
      cdir_verr_check(env->run, VERR_INVALID_DATA);
    }
    return;
  }
  rdir2_result_t *res = (rdir2_result_t *)os_malloc0(sizeof(rdir2_result_t));
  if (res == nullptr) return;
  res->files = mstat_new(&env->cfg->mstat_conf);
  res->dirs = mstat_new(&env->cfg->mstat_conf);
  const char *key = nullptr;
  bool ok = res->files != nullptr && res->dirs != nullptr;
  int line_no = 0;
  char *save = nullptr;
  for (char *line = strtok_r(rec, "\n", &save); ok && line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    line_no++;
    if (line[0] == 'O' && line[1] == ' ' && line_no == 1) {
      key = line + 2;
      drop->dir = key;
      if (!block_expected(r, key)) {
        broken_block(r, key, "a block for a directory not asked for");
        key = nullptr;
        ok = false;
      }
    } else if (line_no == 1) {
      // A block always starts with its directory.
      CDIR_LOG(LOG2_ERR, "invalid data [%s]", line);
      ok = false;
    } else if (line[0] == 'R' && line[1] == ' ' && line_no == 2) {
      res->status = str_atoi(line + 2);
    } else if (line[0] == 'E' && line[1] == ' ') {
      res->status = str_atoi(line + 2);
    } else if ((line[0] == 'F' || line[0] == 'D') && line[1] == ' ') {
      std::string child = line[0] == 'D' ? subdir_key(key, line + 2) : std::string();
      if (str_2_stat(line + 2, drop, line[0] == 'F' ? res->files : res->dirs) != 0) {
        broken_block(r, key, "an entry that cannot be taken");
        ok = false;
      } else if (!child.empty() && !r->expected->insert(std::move(child)).second) {
        broken_block(r, key, "a directory listed twice");
        ok = false;
      } else if (listing_too_big(env, r->is_src, key, res->files, res->dirs)) {
        // Kept as a directory that could not be listed: its entries are
        // not acted on, and the run ends with the failure.
        mstat_clear(res->files);
        mstat_clear(res->dirs);
        res->status = VERR_TOO_MANY_ITEMS;
        // A source's is counted as it is taken; a destination's here.
        if (!r->is_src) env->run->stat.o_dir_fail_count.fetch_add(1);
        break;
      }
    } else {
      CDIR_LOG(LOG2_ERR, "invalid data [%s]", line);
      ok = false;
    }
  }
  if (ok && key != nullptr) {
    // Held until the walk takes it: no room beyond its entries.
    mstat_shrink(res->files);
    mstat_shrink(res->dirs);
  }
  if (!ok || key == nullptr || pl_map_set(r->map, (void *)key, res) != 0) result_free(nullptr, res);
}

int rdir2_work_thread(void *arg) {
  cdir_reader_t *r = (cdir_reader_t *)arg;
  const cdir_walk_env_t *env = r->env;
  CDIR_LOG(LOG2_DBG, "==>");
  int s = side_of(r->is_src);
  vrdir_t *lister = env->sides[s].lister;
  char *buf = env->walk->list_buf[s];
  str_builder_t *sb = str_builder_new();
  bool end = false;
  while (sb != nullptr && !end && !cdir_need_exit(env->run)) {
    int n = vrdir_read_item_list(lister, buf, env->cfg->bs, 0);
    if (n < 0) {
      listing_failed(env, r->is_src, nullptr);
      break;
    }
    // The lister itself waits for data; nothing read is only a retry.
    if (n == 0) continue;
    // Text left out would join two records into one wrong one.
    if (str_builder_append_n(sb, buf, (unsigned)n) != 0) {
      CDIR_LOG(LOG2_ERR, "listing of [%s] not read on: no memory for the text of one directory",
               env->sides[s].path);
      cdir_verr_check(env->run, VERR_NO_MEMORY);
      break;
    }
    // A record not closed yet is held as text: it counts toward the budget
    // as the listings do, or a peer that never closes one takes all memory.
    if (env->cfg->list_mem != 0 &&
        (uint64_t)sb->len + std::atomic_ref<uint64_t>(env->run->list_held).load(std::memory_order_relaxed) > env->cfg->list_mem) {
      char shown[CDIR_URL_SIZE];
      CDIR_LOG(LOG2_ERR,
               "list [%s] not done: the listings held would take more than %llu MiB (param=list_mem=SIZE allows "
               "more), listed by [%s]",
               env->sides[s].path, (unsigned long long)(env->cfg->list_mem >> 20),
               cdir_url_for_log(env->sides[s].url, shown));
      cdir_verr_check(env->run, VERR_TOO_MANY_ITEMS);
      cdir_walk_failed(env->run, 0);
      break;
    }
    // Parse every complete record; keep an incomplete tail for the next read.
    char *data = str_builder_data(sb);
    size_t len = strlen(data);
    size_t start = 0;
    for (size_t i = 0; i < len && !end; i++) {
      if (data[i] != '\r') continue;
      data[i] = '\0';
      if (i == start)
        end = true;  // an empty record closes the stream
      else
        parse_record(r, data + start);
      start = i + 1;
    }
    if (start > 0) pcond_signal(r->arrived);
    if (end || start >= len) {
      str_builder_clear(sb);
    } else if (start > 0) {
      char *rest = os_strdup(data + start);
      str_builder_clear(sb);
      if (rest != nullptr) str_builder_append(sb, rest);
      os_free(rest);
    }
  }
  str_builder_free(sb);
  r->done.store(1);
  pcond_signal(r->arrived);
  CDIR_LOG(LOG2_DBG, "<==");
  return 0;
}

}  // namespace

int cdir_reader_start(const cdir_walk_env_t *env, int is_src) {
  cdir_reader_t *r = (cdir_reader_t *)os_malloc0(sizeof(cdir_reader_t));
  if (r == nullptr) return -1;
  new (&r->done) std::atomic<int>(0);
  r->env = env;
  r->is_src = is_src ? 1 : 0;
  pl_map_param_t mp;
  memset(&mp, 0, sizeof(mp));
  mp.type = PL_MAP_TYPE_HASH;
  mp.flags = PL_MAP_KEY_DUP | PL_MAP_KEY_STR | PL_MAP_VAL_FREE;
  mp.lock = 1;
  mp.value_free_proc = result_free;
  r->map = pl_map_new(&mp);
  r->arrived = pcond_malloc();
  r->expected = new (std::nothrow) std::unordered_set<std::string>();
  if (r->map == nullptr || r->arrived == nullptr || r->expected == nullptr) {
    if (r->map != nullptr) pl_map_exit(r->map);
    pcond_free(r->arrived);
    delete r->expected;
    os_free(r);
    return -1;
  }
  env->walk->reader[side_of(is_src)] = r;
  r->thread = os_thread_init2(is_src ? "i_rdir2_work" : "o_rdir2_work", rdir2_work_thread, r, 0,
                              env->cfg->thread_sigmask);
  if (r->thread == nullptr) r->done.store(1);
  return 0;
}

int cdir_reader_close(cdir_reader_t *r) {
  if (r == nullptr) return 0;
  if (r->thread != nullptr && os_thread_may_run(os_thread_wait_kill_exit(r->thread, 1000, nullptr))) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "a listing reader still runs: it stays allocated\n");
    return -1;
  }
  pl_map_exit(r->map);
  pcond_free(r->arrived);
  delete r->expected;
  os_free(r);
  return 0;
}

cdir_node_t *cdir_dir_get_node(const cdir_walk_env_t *env, int is_src, const char *dir, cdir_node_t *tmpl,
                               int *status) {
  cdir_reader_t *r = env->walk->reader[side_of(is_src)];
  char key[CDIR_PATH_SIZE];
  // The stream names directories by their bytes: a backslash is part of a
  // name, never a separator.
  str_safecopy2(key, sizeof(key), rel_of(env, is_src, dir));
  if (key[0] == '\0') str_safecopy2(key, sizeof(key), "/");

  uint64_t start = os_monotonic_ms();
  rdir2_result_t *res = nullptr;
  for (;;) {
    res = (rdir2_result_t *)pl_map_get(r->map, key);
    if (res != nullptr) break;
    if (cdir_need_exit(env->run)) {
      cdir_node_free(tmpl);
      return nullptr;
    }
    // A stream that has ended will not bring the key any more.
    if (r->done.load() != 0 && pl_map_get(r->map, key) == nullptr) {
      CDIR_LOG(LOG2_ERR, "dir=[%s] [%s] not in the listing", dir != nullptr ? dir : "", key);
      cdir_node_free(tmpl);
      return nullptr;
    }
    const uint64_t spent = os_monotonic_ms() - start;
    if (spent >= (uint64_t)env->cfg->max_read_timeout) {
      CDIR_LOG(LOG2_DBG, "dir=[%s] [%s] get failed timeout=%ds", dir != nullptr ? dir : "", key,
               env->cfg->max_read_timeout / 1000);
      cdir_verr_check(env->run, VERR_TIMEOUT);
      cdir_node_free(tmpl);
      return nullptr;
    }
    // A signal given after the look-up above is still pending here, so an
    // arrival between the two is never slept through.
    const uint64_t left = (uint64_t)env->cfg->max_read_timeout - spent;
    pcond_wait(r->arrived, left < (uint64_t)k_stop_check_ms ? (int)left : k_stop_check_ms);
  }
  cdir_node_t *node = cdir_node_alloc_noarray(env, dir, tmpl);
  if (node == nullptr) {
    cdir_node_free(tmpl);
    return nullptr;
  }
  node->hstat_file = res->files;
  node->hstat_dir = res->dirs;
  res->files = nullptr;
  res->dirs = nullptr;
  int st = res->status;
  pl_map_del(r->map, key);
  if (status != nullptr) *status = st;
  if (is_src && st != 0) {
    CDIR_LOG(LOG2_ERR, "vrdir_open_dir [%s] err: %s", dir != nullptr ? dir : env->sides[CDIR_SRC].path, verr2str(st));
    env->run->stat.open_dir_fail_count.fetch_add(1);
    cdir_node_free(node);
    cdir_node_free(tmpl);
    return CDIR_DIR_UNREADABLE;
  }
  if (!is_src) node->dst_list_err = st;
  rdir_post_dir(env, is_src, dir, node, tmpl);
  return node;
}

cdir_node_t *cdir_dir_read_node(const cdir_walk_env_t *env, int is_src, const char *dir, cdir_node_t *tmpl) {
  cdir_node_t *node = cdir_node_alloc(env, dir, tmpl);
  if (node == nullptr) {
    CDIR_LOG(LOG2_ERR, "cdir_node_alloc failed\n");
    cdir_node_free(tmpl);
    return nullptr;
  }
  rdir_post_dir(env, is_src, dir, node, tmpl);
  int s = side_of(is_src);
  vrdir_t *lister = env->sides[s].lister;
  char *buf = env->walk->list_buf[s];
  stat_drop_ctx_t *drop = &env->walk->drop[s];
  drop->dir = rel_of(env, is_src, dir);
  int status = 0;
  int32_t code = 0;
  const int items = lister->ops->dir_read_items(lister, node->hstat_file, node->hstat_dir, drop, &code);
  if (items < 0) {
    listing_failed(env, is_src, dir);
    cdir_node_free(node);
    return nullptr;
  }
  if (items > 0) {
    status = code;
    if (cdir_need_exit(env->run) || listing_too_big(env, is_src, dir, node->hstat_file, node->hstat_dir)) {
      cdir_node_free(node);
      return nullptr;
    }
  }
  int ends = items > 0 ? 2 : 0;
  while (ends < 2) {
    int n = vrdir_read_item_list(lister, buf, env->cfg->bs, 0);
    if (n <= 0) {
      listing_failed(env, is_src, dir);
      cdir_node_free(node);
      return nullptr;
    }
    char *cr = strchr(buf, '\r');
    if (cr != nullptr) {
      *cr = '\0';
      int code = str_atoi(cr + 1);
      if (code != 0) status = code;
      ends++;
    }
    mstat_t *target = buf[0] == 'F' ? node->hstat_file : (buf[0] == 'D' ? node->hstat_dir : nullptr);
    if (target == nullptr || str_2_stat(buf + 1, drop, target) != 0) {
      broken_listing(env, is_src, dir, "an entry that cannot be taken");
      cdir_node_free(node);
      return nullptr;
    }
    if (cdir_need_exit(env->run) || listing_too_big(env, is_src, dir, node->hstat_file, node->hstat_dir)) {
      cdir_node_free(node);
      return nullptr;
    }
  }
  // Held until its files are done: no room beyond its entries.
  mstat_shrink(node->hstat_file);
  mstat_shrink(node->hstat_dir);
  if (status != 0) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "vrdir_read_item_list [%s] veno=%d err: %s", dir != nullptr ? dir : "", status,
             verr2str(status));
    // The console's line: what could not be done, to which directory, why.
    CDIR_LOG(cdir_fail_level(env->run, status), "list [%s] not done: %s", dir != nullptr ? dir : "",
             cdir_reason(status));
    if (is_src) {
      env->run->stat.open_dir_fail_count.fetch_add(1);
      node->src_list_err = status;
    } else {
      env->run->stat.o_dir_fail_count.fetch_add(1);
      node->dst_list_err = status;
    }
  }
  return node;
}

cdir_node_t *cdir_get_odir_stat(const cdir_walk_env_t *env, const char *odir) {
  if (env->sides[CDIR_DST].lister == nullptr) {
    // A destination root that a dry run did not make: known to be empty.
    return cdir_node_alloc(env, odir, nullptr);
  }
  if (env->walk->reader[CDIR_DST] != nullptr) {
    cdir_node_t *n = cdir_dir_get_node(env, 0, odir, nullptr, nullptr);
    return n == CDIR_DIR_UNREADABLE ? nullptr : n;
  }
  return cdir_dir_read_node(env, 0, odir, nullptr);
}

int cdir_dir_ask(const cdir_walk_env_t *env, cdir_dir_ask_t *a) {
  CDIR_LOG(LOG2_VERB, "idir=[%s] odir=[%s]", a->idir != nullptr ? a->idir : "", a->odir != nullptr ? a->odir : "");
  a->skip = 0;
  a->odir_asked = 0;
  if (a->idir != nullptr && env->walk->reader[CDIR_SRC] == nullptr) {
    if (vrdir_enum(env->sides[CDIR_SRC].lister, a->idir) != 0) {
      CDIR_LOG(LOG2_ERR, "vrdir_enum_dir [%s] failed", a->idir);
      env->run->stat.open_dir_fail_count.fetch_add(1);
      cdir_node_free(a->tmpl);
      a->tmpl = nullptr;
      a->skip = 1;
      return 0;
    }
  }
  if (a->odir != nullptr && env->walk->reader[CDIR_DST] == nullptr && env->cfg->need_dst_list &&
      env->sides[CDIR_DST].lister != nullptr) {
    if (vrdir_enum(env->sides[CDIR_DST].lister, a->odir) != 0) {
      CDIR_LOG(LOG2_ERR, "vrdir_enum_odir [%s] failed", a->odir);
      // Without its listing under way the twin must not be read later: that
      // read would take the next directory's listing for it.
      env->run->stat.o_dir_fail_count.fetch_add(1);
      if (a->tmpl != nullptr) a->tmpl->dst_exist = 0;
    } else {
      a->odir_asked = 1;
    }
  }
  return 0;
}

int cdir_dir_take(const cdir_walk_env_t *env, cdir_dir_ask_t *a) {
  if (a->skip) return 0;
  cdir_node_t *tmpl = a->tmpl;
  a->tmpl = nullptr;
  cdir_node_t *node = env->walk->reader[CDIR_SRC] != nullptr ? cdir_dir_get_node(env, 1, a->idir, tmpl, nullptr)
                                                       : cdir_dir_read_node(env, 1, a->idir, tmpl);
  if (node == CDIR_DIR_UNREADABLE) {
    if (a->idir == nullptr) cdir_walk_failed(env->run, 1);
    // The destination listing asked for this directory will never be paired:
    // read it away so the next directory's listing is not taken for it.
    if (a->odir_asked) {
      cdir_node_t *stale = cdir_dir_read_node(env, 0, a->odir, nullptr);
      if (stale == nullptr) return -1;
      cdir_node_free(stale);
    }
    return 0;
  }
  if (node == nullptr) return -1;
  if (a->idir == nullptr && node->src_list_err != 0) cdir_walk_failed(env->run, 1);
  if (a->idir != nullptr) env->run->stat.enum_dir_count.fetch_add(1);
  if (queue_push(env->walk->dir_queue, node) != 0) {
    cdir_node_free(node);
    return -1;
  }
  return 0;
}

int cdir_dir_list(const cdir_walk_env_t *env, const char *idir, const char *odir, cdir_node_t *tmpl) {
  cdir_dir_ask_t a;
  memset(&a, 0, sizeof(a));
  a.idir = idir;
  a.odir = odir;
  a.tmpl = tmpl;
  cdir_dir_ask(env, &a);
  return cdir_dir_take(env, &a);
}

// Tree walks, tree removal and the clean-up of old files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_dir_imp.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// ---- Sorted walk storage -------------------------------------------------------
// A directory is read whole before its entries are passed on. Each entry is
// kept as its stat record plus offsets into one text arena for the name and
// the link target, instead of a full os_dirent_t with its 4.5 KiB of text
// buffers: reading, sorting and handing out then touch ~150 bytes per entry.
// The callback receives one os_dirent_t filled from the record just before
// the call. All storage is reused from directory to directory.

constexpr uint32_t kNoLink = UINT32_MAX;

struct walk_rec_t {
  os_stat_t st;
  char *extra;  // owned; freed once the entry has been passed on
  uint32_t name_off;
  uint32_t name_len;
  uint32_t link_off;  // kNoLink when the entry has no link text
  uint32_t link_len;
};

struct sort_key_t {
  const char *name;
  uint32_t rec;
};

int cmp_key(const void *a, const void *b) {
  return strcmp(static_cast<const sort_key_t *>(a)->name, static_cast<const sort_key_t *>(b)->name);
}

struct text_arena_t {
  char *data = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;

  ~text_arena_t() { os_free(data); }

  // Offset of a copy of s[0..n) and a NUL, or kNoLink when memory is short.
  uint32_t add(const char *s, uint32_t n) {
    if ((uint64_t)len + n + 1 > cap) {
      uint64_t want = cap ? (uint64_t)cap * 2 : 64 * 1024;
      while (want < (uint64_t)len + n + 1) want *= 2;
      if (want > UINT32_MAX - 1) return kNoLink;
      char *p = static_cast<char *>(os_realloc(data, (unsigned)want));
      if (p == nullptr) return kNoLink;
      data = p;
      cap = (uint32_t)want;
    }
    uint32_t off = len;
    memcpy(data + off, s, n);
    data[off + n] = '\0';
    len += n + 1;
    return off;
  }
};

struct walk_state_t {
  pl_array_t *recs = nullptr;  // walk_rec_t
  pl_array_t *dirs = nullptr;  // sort_key_t of subdirectories
  pl_array_t *other = nullptr; // sort_key_t of everything else
  text_arena_t text;
  os_dirent_t *ent = nullptr;  // what the callback sees
  char link[PL_PATH_SIZE];

  bool init() {
    recs = pl_array_new(8, sizeof(walk_rec_t));
    dirs = pl_array_new(8, sizeof(sort_key_t));
    other = pl_array_new(8, sizeof(sort_key_t));
    ent = static_cast<os_dirent_t *>(os_malloc0(sizeof(os_dirent_t)));
    return recs && dirs && other && ent;
  }
  ~walk_state_t() {
    pl_array_free(recs);
    pl_array_free(dirs);
    pl_array_free(other);
    os_free(ent);
  }

  void reset() {
    pl_array_clear(recs);
    pl_array_clear(dirs);
    pl_array_clear(other);
    text.len = 0;
  }

  // Reads the whole directory into recs. The status of errno after the last
  // read; a shortage of memory ends the reading as a read error would.
  int read_all(os_dir_t *d) {
    for (;;) {
      errno = 0;
      struct dirent *de = os_dir_imp::next(d);
      if (de == nullptr) return os_verr_get(errno);
      if (os_dir_imp::is_dot_or_dotdot(de->d_name)) continue;
      uint32_t name_len = (uint32_t)strlen(de->d_name);
      walk_rec_t *r = static_cast<walk_rec_t *>(pl_array_push_slot(recs));
      uint32_t name_off = r ? text.add(de->d_name, name_len) : kNoLink;
      if (name_off == kNoLink) {
        if (r) pl_array_del(recs, -1);
        return os_verr_get(ENOMEM);
      }
      r->name_off = name_off;
      r->name_len = name_len;
      r->link_off = kNoLink;
      os_dir_imp::fill(d, de->d_name, &r->st, link, &r->extra);
      if (link[0] != '\0') {
        uint32_t link_len = (uint32_t)strlen(link);
        r->link_off = text.add(link, link_len);
        r->link_len = link_len;
        if (r->link_off == kNoLink) {
          // Passing the entry on without its target would misreport it.
          os_free(r->extra);
          pl_array_del(recs, -1);
          return os_verr_get(ENOMEM);
        }
      }
    }
  }

  // Splits recs into the two key arrays and sorts each by name.
  int sort() {
    const walk_rec_t *base = static_cast<const walk_rec_t *>(recs->data);
    for (uint32_t i = 0; i < recs->count; i++) {
      sort_key_t k = {text.data + base[i].name_off, i};
      bool is_dir = (base[i].st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
      if (pl_array_push(is_dir ? dirs : other, &k) == nullptr) return os_verr_get(ENOMEM);
    }
    pl_qsort(dirs->data, dirs->count, sizeof(sort_key_t), cmp_key);
    pl_qsort(other->data, other->count, sizeof(sort_key_t), cmp_key);
    return 0;
  }

  // Fills the callback's entry from record i; its extra passes to the entry.
  os_dirent_t *entry(uint32_t i) {
    walk_rec_t *r = static_cast<walk_rec_t *>(recs->data) + i;
    memcpy(&ent->st, &r->st, sizeof ent->st);
    ent->extra = r->extra;
    r->extra = nullptr;
    // Names are at most NAME_MAX (255) bytes on this platform.
    uint32_t n = r->name_len < sizeof ent->name ? r->name_len : 0;
    memcpy(ent->name, text.data + r->name_off, n);
    ent->name[n] = '\0';
    if (r->link_off == kNoLink) {
      ent->link[0] = '\0';
    } else {
      memcpy(ent->link, text.data + r->link_off, r->link_len + 1);
    }
    return ent;
  }

  void release_entry() {
    os_free(ent->extra);
    ent->extra = nullptr;
  }

  // Frees extras of records that were not handed out (after a failure).
  void release_all() {
    walk_rec_t *base = static_cast<walk_rec_t *>(recs->data);
    for (uint32_t i = 0; i < recs->count; i++) {
      os_free(base[i].extra);
      base[i].extra = nullptr;
    }
  }
};

void free_queued(void *, void *data) { os_free(data); }

}  // namespace

int os_lsdir_iterative_sort(const char *root, uint32_t dir_flags, os_lsdir_func_t fn, void *user) {
  queue_param_t qp = {};
  qp.free_proc = free_queued;
  queue_t *q = queue_open(&qp);
  walk_state_t w;
  char *first = os_strdup(root);
  if (q == nullptr || !w.init() || first == nullptr || queue_push(q, first) != 0) {
    os_free(first);
    if (q) queue_close(q);
    PAL_LOG(LOG2_ERR, "walk [%s] error: out of memory", root);
    return -1;
  }
  uint64_t dropped = 0;
  bool at_root = true;
  char child[PL_PATH_SIZE];
  // Every directory below the root is opened from the root's descriptor:
  // should one on its path have been replaced by a link since it was listed
  // as a directory, the open fails instead of following it.
  const int root_fd = os_beneath_root_open(root);
  const size_t root_len = strlen(root);
  while (char *dir = static_cast<char *>(queue_pop(q))) {
    fn(dir, OS_LSDIR_ENTER, 0, nullptr, user);
    os_dir_t *d = nullptr;
    if (at_root)
      d = os_dir_imp::open(dir, nullptr, dir_flags, false);
    else if (root_fd < 0)
      errno = EBADF;
    else
      d = os_opendir_beneath(root_fd, dir + root_len, dir, nullptr, dir_flags);
    at_root = false;
    if (d == nullptr) {
      int eno = errno;
      // fn gets the failure and shows it.
      PAL_LOG(LOG2_ERR | LOG2_ERRNO | LOG2_NO_SHELL, "opendir [%s] eno=%u err: ", dir, (unsigned)eno);
      fn(dir, OS_LSDIR_OPEN_ERR, os_verr_get(eno), nullptr, user);
      os_free(dir);
      continue;
    }
    w.reset();
    int verr = w.read_all(d);
    int sort_err = w.sort();
    if (sort_err != 0) {
      // Without the sorted keys nothing can be passed on in order.
      w.release_all();
      pl_array_clear(w.dirs);
      pl_array_clear(w.other);
      verr = sort_err;
    }
    const sort_key_t *keys = static_cast<const sort_key_t *>(w.dirs->data);
    for (uint32_t i = 0; i < w.dirs->count; i++) {
      os_dirent_t *e = w.entry(keys[i].rec);
      if (fn(dir, OS_LSDIR_ITEM, 0, e, user) != OS_LSDIR_SKIP) {
        path_build_child(child, sizeof child, dir, e->name);
        if (child[0] == '\0') {
          PAL_LOG(LOG2_WARN, "drop_long_dir=[%s/%s]", dir, e->name);
          dropped++;
        } else {
          char *copy = os_strdup(child);
          if (copy == nullptr || queue_push(q, copy) != 0) {
            os_free(copy);
            PAL_LOG(LOG2_ERR, "walk [%s] error: out of memory", child);
            dropped++;
          }
        }
      }
      w.release_entry();
    }
    keys = static_cast<const sort_key_t *>(w.other->data);
    for (uint32_t i = 0; i < w.other->count; i++) {
      fn(dir, OS_LSDIR_ITEM, 0, w.entry(keys[i].rec), user);
      w.release_entry();
    }
    fn(dir, OS_LSDIR_LEAVE, verr, nullptr, user);
    os_closedir(d);
    os_free(dir);
  }
  fn(nullptr, OS_LSDIR_END, 0, &dropped, user);
  queue_close(q);
  if (root_fd >= 0) close(root_fd);
  return 0;
}

int os_lsdir_iterative(const char *root, os_lsdir_func_t fn, void *user) {
  str_stack_t todo;
  if (str_stack_init(&todo, STR_STACK_OWN) != 0 || str_stack_push(&todo, root) != 0) {
    str_stack_exit(&todo);
    return -1;
  }
  char child[PL_PATH_SIZE];
  while (char *dir = str_stack_pop(&todo)) {
    fn(dir, OS_LSDIR_ENTER, 0, nullptr, user);
    os_dir_t *d = os_opendir(dir);
    if (d == nullptr) {
      fn(dir, OS_LSDIR_OPEN_ERR, os_verr_get(errno), nullptr, user);
      os_free(dir);
      continue;
    }
    while (os_dirent_t *e = os_readdir(d)) {
      if (os_dir_imp::is_dot_or_dotdot(e->name)) continue;
      int r = fn(dir, OS_LSDIR_ITEM, 0, e, user);
      if ((e->st.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR || r == OS_LSDIR_SKIP) continue;
      path_build_child(child, sizeof child, dir, e->name);
      if (child[0] != '\0') str_stack_push(&todo, child);
    }
    fn(dir, OS_LSDIR_LEAVE, os_verr_get(errno), nullptr, user);
    os_closedir(d);
    os_free(dir);
  }
  str_stack_exit(&todo);
  return 0;
}

// ---- Tree removal ---------------------------------------------------------------

namespace {

// Strings popped from a stack that does not own them, freed on every path.
void drain(str_stack_t *s) {
  while (char *p = str_stack_pop(s)) os_free(p);
  str_stack_exit(s);
}

bool entry_is_dir(int dirfd, const struct dirent *de) {
  if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
  struct stat st;
  return fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Empties one directory: non-directories are unlinked through the directory's
// own descriptor, subdirectories pushed on todo. 0 / -1.
int empty_dir(const char *dir, str_stack_t *todo) {
  os_dir_t *d = os_dir_imp::open(dir, nullptr, 0, true);
  if (d == nullptr) return -1;
  char child[PL_PATH_SIZE];
  int ret = 0;
  for (;;) {
    errno = 0;
    struct dirent *de = os_dir_imp::next(d);
    if (de == nullptr) {
      if (errno != 0) ret = -1;
      break;
    }
    if (os_dir_imp::is_dot_or_dotdot(de->d_name)) continue;
    path_build_child(child, sizeof child, dir, de->d_name);
    if (child[0] == '\0') {
      errno = ENAMETOOLONG;
      ret = -1;
      break;
    }
    if (entry_is_dir(d->fd, de)) {
      if (str_stack_push(todo, child) != 0) {
        errno = ENOMEM;
        ret = -1;
        break;
      }
    } else if (unlinkat(d->fd, de->d_name, 0) != 0) {
      ret = -1;
      break;
    }
  }
  int saved = errno;
  os_closedir(d);
  errno = saved;
  return ret;
}

}  // namespace

int os_rmdir2(const char *path) {
  char root[PL_PATH_SIZE];
  if (str_safecopy(root, sizeof root, path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // "link/" would make lstat resolve the link.
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') root[--n] = '\0';
  struct stat st;
  if (lstat(root, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return unlink(root);

  str_stack_t todo, done;
  if (str_stack_init(&todo, STR_STACK_OWN) != 0 || str_stack_init(&done, 0) != 0 ||
      str_stack_push(&todo, root) != 0) {
    str_stack_exit(&todo);
    str_stack_exit(&done);
    errno = ENOMEM;
    return -1;
  }
  int ret = 0;
  while (char *dir = str_stack_pop(&todo)) {
    if (empty_dir(dir, &todo) != 0 || str_stack_push(&done, dir) != 0) {
      ret = -1;
      os_free(dir);
      break;
    }
  }
  // Children were pushed after their parents, so they come off first.
  while (ret == 0) {
    char *dir = str_stack_pop(&done);
    if (dir == nullptr) break;
    if (rmdir(dir) != 0) ret = -1;
    os_free(dir);
  }
  int saved = errno;
  str_stack_exit(&todo);
  drain(&done);
  errno = saved;
  return ret;
}

// ---- Old files ------------------------------------------------------------------

int os_dir_clean_old(const char *dir, const char *pattern, uint32_t keep) {
  os_dir_t *d = os_opendir_ex(dir, pattern, 0);
  if (d == nullptr) return -1;
  str_vector_t names;
  str_vector_init(&names, STR_VECTOR_OWN_STR);
  while (os_dirent_t *e = os_readdir(d)) {
    if ((e->st.type & 0xff) == OS_FILE_TYPE_REG) str_vector_push_back(&names, e->name);
  }
  os_closedir(d);
  if (names.count > keep) {
    str_vector_sort(&names);
    char path[PL_PATH_SIZE];
    for (uint32_t i = 0; i < names.count - keep; i++) {
      path_build_child(path, sizeof path, dir, names.items[i]);
      if (path[0] != '\0') remove(path);
    }
  }
  str_vector_exit(&names);
  return 0;
}

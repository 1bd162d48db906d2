// Stat item operations: name and size comparators, conversions between
// items, directory entries and attribute records, and the two path forms
// of an item whose name is a zz name (stream, ACL, extended attribute):
// the test that a name is one, and the path built from it.
#include <string.h>

#include "cdir_log.h"
#include "cdir_ops.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

int cdir_rstat_cmp_name(const void *a, const void *b) {
  const mstat_item_t *x = (const mstat_item_t *)a;
  const mstat_item_t *y = (const mstat_item_t *)b;
  return strcmp(x->name, y->name);
}

int cdir_rstat_cmp_key_name(const void *key, const void *item) {
  return strcmp((const char *)key, ((const mstat_item_t *)item)->name);
}

int cdir_rstat_cmp_size(const void *a, const void *b) {
  uint64_t x = ((const mstat_item_t *)a)->size;
  uint64_t y = ((const mstat_item_t *)b)->size;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void cdir_rstat_to_lstat(const mstat_item_t *item, os_file_lstat_t *out) {
  memset(out, 0, sizeof(*out));
  out->link = item->link;
  out->type = item->type;
  out->mode = item->mode;
  out->mode_alt = item->mode_alt;
  out->uid = item->uid;
  out->gid = item->gid;
  out->atime = item->atime;
  out->mtime = item->mtime;
  out->ctime = item->ctime;
  out->atime_ns = item->atime_ns;
  out->mtime_ns = item->mtime_ns;
}

void cdir_lstat_take_settings(const cdir_settings_t *cfg, os_file_lstat_t *st) {
  if (cfg->need_posix_id) {
    if (cfg->default_uid != -1) st->uid = (uint32_t)cfg->default_uid;
    if (cfg->default_gid != -1) st->gid = (uint32_t)cfg->default_gid;
  }
  // A symbolic link has no mode of its own to give.
  if (st->type & OS_FILE_FLAG_LINK) return;
  const bool dir = (st->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
  if (!cfg->need_posix_mode && (dir ? !cfg->use_dir_mode : !cfg->use_file_mode)) return;
  st->type &= ~OS_FILE_FLAG_MODE_ALT;
  st->mode = dir ? cfg->dir_mode : cfg->file_mode;
  st->mode_alt = st->mode;
}

int cdir_rstat_to_new_lstat(const cdir_settings_t *cfg, const mstat_item_t *item, os_file_lstat_t *out) {
  cdir_rstat_to_lstat(item, out);
  cdir_lstat_take_settings(cfg, out);
  return 0;
}

void cdir_dirent_to_rstat(os_dirent_t *e, uint32_t type_word, mstat_item_t *out) {
  memset(out, 0, sizeof(*out));
  out->name = e->name;
  out->link = e->link[0] != '\0' ? e->link : nullptr;
  out->type = e->st.type;
  out->mode = e->st.mode;
  out->mode_alt = stat_mode_alt(type_word);
  out->size = (uint64_t)e->st.size;
  out->uid = e->st.uid;
  out->gid = e->st.gid;
  out->nlink = e->st.nlink;
  out->ino = e->st.ino;
  out->dev = e->st.dev;
  out->atime = e->st.atime.sec;
  out->mtime = e->st.mtime.sec;
  out->ctime = e->st.ctime.sec;
  out->atime_ns = cdir_ns_part(e->st.atime);
  out->mtime_ns = cdir_ns_part(e->st.mtime);
}

int cdir_has_attr_items(const cdir_settings_t *cfg) {
  return (cfg->i_rdir_flags & (RDIR_FLAG_XATTR | RDIR_FLAG_ACL)) != 0 ? 1 : 0;
}

char *cdir_pathzz_real(const cdir_settings_t *cfg, const char *path, char *out) {
  if (!cdir_has_attr_items(cfg)) {
    str_safecopy2(out, CDIR_PATH_SIZE, path);
    return out;
  }
  // The split reads up to the double NUL; a plain path may have only one,
  // so work on a copy that surely ends in two.
  char work[CDIR_PATH_SIZE + 2];
  memset(work, 0, sizeof(work));
  size_t used = 0;
  for (int part = 0; part < 4 && used < CDIR_PATH_SIZE - 1; part++) {
    size_t len = strnlen(path + used, CDIR_PATH_SIZE - 1 - used);
    if (len == 0) break;
    used += len + 1;
  }
  memcpy(work, path, used < CDIR_PATH_SIZE ? used : CDIR_PATH_SIZE);
  char *parts[4] = {nullptr, nullptr, nullptr, nullptr};
  int n = str_split_zz(work, parts, 3, nullptr);
  if (n == 1) {
    str_safecopy2(out, CDIR_PATH_SIZE, parts[0]);
  } else if (n == 2 || n == 3) {
    const char *kind = parts[1];
    if (strcmp(kind, "S") == 0)
      snprintf(out, CDIR_PATH_SIZE, "%s%s", parts[0], n == 3 ? parts[2] : "");
    else if (strcmp(kind, "A") == 0)
      snprintf(out, CDIR_PATH_SIZE, "%s:$ACL", parts[0]);
    else
      str_safecopy2(out, CDIR_PATH_SIZE, parts[0]);
  } else {
    CDIR_LOG(LOG2_ERR, "invalid type [%s] ret=%d", path, n);
    str_safecopy2(out, CDIR_PATH_SIZE, work);
  }
  return out;
}

const char *cdir_pathzz_attr_note(const char *path, char *out) {
  out[0] = '\0';
  // entry NUL kind NUL name NUL NUL, each part within the path's size.
  const size_t entry = strnlen(path, CDIR_PATH_SIZE);
  if (entry == 0 || entry >= CDIR_PATH_SIZE - 3) return out;
  const char *kind = path + entry + 1;
  if (kind[0] != 'X' || kind[1] != '\0') return out;
  const char *name = kind + 2;
  const size_t len = strnlen(name, CDIR_PATH_SIZE - (entry + 3));
  if (len == 0) return out;
  snprintf(out, CDIR_ATTR_NOTE_SIZE, " attribute [%.*s]", static_cast<int>(len), name);
  return out;
}

int cdir_ename_len(const char *zz_name) {
  if (zz_name == NULL) return 0;
  const char *p = zz_name;
  for (; *p != '\0'; p++) {
    if (*p != '\\') continue;
    if (p[1] == '0' || p[1] == '\0') break;
    p++;  // any other escape pair is part of the name
  }
  const ptrdiff_t n = p - zz_name;
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int cdir_name_is_attr(const char *zz_name) {
  if (zz_name == NULL) return 0;
  for (const char *p = zz_name; *p != '\0'; p++) {
    if (*p != '\\') continue;
    if (p[1] == '\0') return 0;
    if (p[1] == '0') return (p[2] == '\\' && p[3] == '0') ? 0 : 1;
    p++;  // any other escape pair is part of the name
  }
  return 0;
}

char *cdir_path_build_zz(char *out, uint32_t size, const char *dir, const char *ename) {
  out[0] = '\0';
  if (size < 4 || ename == NULL || ename[0] == '\0') return out;
  size_t used = strlen(dir);
  if (used + 2 > size) return out;
  memcpy(out, dir, used);
  if (used == 0 || out[used - 1] != '/') out[used++] = '/';
  // A path below the root (a hard link's first name) comes with its own
  // leading slash: one separator between the parts.
  while (ename[0] == '/') ename++;
  uint32_t olen = 0;
  // Decode straight behind the directory; olen counts the closing NUL.
  if (str_unescape_tab_buf(ename, out + used, static_cast<uint32_t>(size - used - 1), &olen) != 0 || olen <= 1) {
    out[0] = '\0';
    return out;
  }
  size_t end = used + olen - 1;  // decoded bytes, embedded NULs included
  // A zz name already ends in two NULs; make sure whatever was decoded
  // does, without reading past it.
  while (end > used && out[end - 1] == '\0') end--;
  if (end == used || end + 2 > size) {
    out[0] = '\0';
    return out;
  }
  out[end] = '\0';
  out[end + 1] = '\0';
  return out;
}

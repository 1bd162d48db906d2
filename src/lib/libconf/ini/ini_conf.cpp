// The ini back-end of the configuration handle: a loaded dictionary and the
// path it is saved to.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "libconf/conf.h"
#include "libconf/conf_log.h"
#include "libconf/ini/ini.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_glob.h"

namespace {

// Implements the ini entries of the conf_ops_t table over a handle that pairs a dictionary with an
// optional file path. Opening parses a file or a text into the dictionary; gets, sets and deletes
// then work in memory, and nothing reaches the disk until a save. A section is stored as an entry
// under its bare name and a value under section, TAB and key, so both the lookups and the listings
// depend on where the TAB stands. Saving writes the whole dictionary to a temporary file and
// renames that over the target.
constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr size_t kFullKeySize = 2 * INI_LINE_SIZE + 2;

ini_dict_t *dict_of(void *obj) { return obj != NULL ? static_cast<ini_conf_t *>(obj)->dict : NULL; }

// "sec\tkey" into out; false when either is missing or the key does not fit.
bool full_key(char *out, const char *sec, const char *key) {
  if (sec == NULL || key == NULL) return false;
  int n = snprintf(out, kFullKeySize, "%s\t%s", sec, key);
  // snprintf returns the length the whole text needs, so a result of kFullKeySize or more means it
  // was cut; a cut key could address another entry.
  return n >= 0 && (size_t)n < kFullKeySize;
}

// Takes ownership of both arguments, also on failure, so a caller must not free them after this
// call.
ini_conf_t *wrap(char *path, ini_dict_t *dict) {
  ini_conf_t *c = static_cast<ini_conf_t *>(os_malloc0(sizeof(ini_conf_t)));
  if (c == NULL) {
    os_free(path);
    dictionary_free(dict);
    return NULL;
  }
  c->path = path;
  c->dict = dict;
  return c;
}

// Names and values that would change the file's line structure or the
// section/key addressing when written: line breaks anywhere, a TAB in a
// section or key, '=' in a key, ']' in a section.
bool writable(const char *sec, const char *key, const char *value) {
  if (strpbrk(sec, "\r\n\t]") != NULL || strpbrk(key, "\r\n\t=") != NULL) return false;
  return value == NULL || strpbrk(value, "\r\n") == NULL;
}

// Together with the process id this gives each save in the process its own temporary name, even
// when threads save at once.
std::atomic<unsigned> g_tmp_seq{0};

int write_all(os_file_t *f, const void *data, uint32_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    int n = os_file_write(f, p, len);
    // A short write continues with the rest; zero counts as failure, since the loop would
    // otherwise spin without progress.
    if (n <= 0) return -1;
    p += n;
    len -= (uint32_t)n;
  }
  return 0;
}

const conf_ops_t g_ini_conf_ops = {
    CONF_TYPE_INI,       ini_conf_probe,      ini_conf_open,       ini_conf_open_str,
    ini_conf_close,      ini_conf_get,        ini_conf_set,        ini_conf_get_secs,
    ini_conf_get_keys,   ini_conf_del_sec,    ini_conf_del_key,    ini_conf_rename_sec,
    ini_conf_rename_key, ini_conf_dump,       ini_conf_save,
};

}  // namespace

const conf_ops_t *ini_conf_ops_init(void) { return &g_ini_conf_ops; }

int ini_conf_probe(const char *name) {
  // 0 means the name fits and 1 that it does not. A .dat name fits too, but loading it fails while
  // g_ini_dat_decode is NULL.
  return name != NULL && pl_glob_match_list_nocase(name, "*.ini|*.kmi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void *ini_conf_open(const char *path, int create) {
  if (path == NULL) return NULL;
  // Only a missing file is created; after any other access error the load below decides.
  if (access(path, R_OK) != 0 && create && errno == ENOENT) {
    // Created without truncation: an existing file is never emptied here.
    os_file_t *f = os_file_open_posix(path, PL_O_WRONLY | PL_O_CREAT, 0666);
    if (f == NULL) {
      CONF_LOG(LOG2_ERR | LOG2_ERRNO, "create [%s] err: ", path);
      return NULL;
    }
    os_file_close(f);
  }
  ini_dict_t *d = iniparser_load_path(path);
  if (d == NULL) return NULL;
  char *copy = os_strdup(path);
  if (copy == NULL) {
    dictionary_free(d);
    return NULL;
  }
  return wrap(copy, d);
}

void *ini_conf_open_str(const char *text) {
  ini_dict_t *d = iniparser_load_text(text);
  // With no path the handle can be read and changed, but ini_conf_save returns -1 for it.
  return d == NULL ? NULL : wrap(NULL, d);
}

void ini_conf_close(void *obj) {
  if (obj == NULL) return;
  ini_conf_t *c = static_cast<ini_conf_t *>(obj);
  os_free(c->path);
  dictionary_free(c->dict);
  os_free(c);
}

const char *ini_conf_get(void *obj, const char *sec, const char *key, const char *def) {
  char k[kFullKeySize];
  if (!full_key(k, sec, key)) return def;
  return iniparser_get_str(dict_of(obj), k, def);
}

int ini_conf_set(void *obj, const char *sec, const char *key, const char *value) {
  ini_dict_t *d = dict_of(obj);
  char k[kFullKeySize];
  if (d == NULL || !full_key(k, sec, key)) return -1;
  if (!writable(sec, key, value)) {
    CONF_LOG(LOG2_ERR, "[%s] [%s]: line break, TAB, '=' or ']' where the file cannot hold it\n", sec, key);
    return -1;
  }
  // The section needs its own entry before the first key: the listings and the writer find
  // sections by it. Setting "port" in a new "net" stores "net" without a value, then "net\tport".
  if (dictionary_find(d, sec) < 0 && dictionary_set_value(d, sec, NULL) != 0) return -1;
  return iniparser_set_entry(d, k, value);
}

str_vector_t *ini_conf_get_secs(void *obj) {
  ini_dict_t *d = dict_of(obj);
  if (d == NULL) return NULL;
  str_vector_t *v = str_vector_new(STR_VECTOR_OWN_STR | STR_VECTOR_SKIP_EMPTY | STR_VECTOR_UNIQUE);
  if (v == NULL) return NULL;
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    // A TAB marks a key entry, so only section entries pass.
    if (k == NULL || strchr(k, '\t') != NULL) continue;
    if (str_vector_push_back(v, k) != 0) {
      str_vector_free(v);
      return NULL;
    }
  }
  return v;
}

str_vector_t *ini_conf_get_keys(void *obj, const char *sec) {
  ini_dict_t *d = dict_of(obj);
  if (d == NULL || sec == NULL) return NULL;
  str_vector_t *v = str_vector_new(STR_VECTOR_OWN_STR | STR_VECTOR_SKIP_EMPTY | STR_VECTOR_UNIQUE);
  if (v == NULL) return NULL;
  // An unknown section yields an empty vector; NULL is kept for missing arguments and failed
  // allocations.
  if (dictionary_find(d, sec) < 0) return v;
  size_t len = strlen(sec);
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    // The TAB test keeps longer names apart: for "net", "network\tid" has 'w' at index 3 and is
    // skipped, while "net\tport" yields "port" from index 4.
    if (k == NULL || strncmp(k, sec, len) != 0 || k[len] != '\t') continue;
    if (str_vector_push_back(v, k + len + 1) != 0) {
      str_vector_free(v);
      return NULL;
    }
  }
  return v;
}

int ini_conf_del_sec(void *obj, const char *sec) { return dictionary_del_sec(dict_of(obj), sec); }

int ini_conf_del_key(void *obj, const char *sec, const char *key) {
  char k[kFullKeySize];
  if (!full_key(k, sec, key)) return -1;
  return iniparser_del_entry(dict_of(obj), k);
}

int ini_conf_rename_sec(void *obj, const char *old_sec, const char *new_sec) {
  return dictionary_secrename(dict_of(obj), old_sec, new_sec);
}

int ini_conf_rename_key(void *, const char *, const char *, const char *) {
  CONF_LOG(LOG2_WARN, "noimpl\n");
  return 0;
}

void ini_conf_dump(void *obj) {
  iniparser_write_ini(dict_of(obj), stdout);
  fflush(stdout);
}

// Returns 0 on success, -1 when it stops before any data is written, and 1 when writing or
// replacing fails.
int ini_conf_save(void *obj) {
  ini_conf_t *c = static_cast<ini_conf_t *>(obj);
  if (c == NULL || c->path == NULL || c->dict == NULL) return -1;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return -1;
  // The text is built completely in memory first, so a failure here touches no file. The loader
  // skips the leading mark again.
  if (str_builder_append_n(sb, kBom, sizeof kBom) != 0 || iniparser_write_str(c->dict, sb) != 0) {
    str_builder_free(sb);
    return -1;
  }
  // A link is replaced at its target, so the link itself survives the save.
  char target[4096];
  const char *path = os_link_target_or_path(c->path, target, sizeof target);
  if (path[0] == '\0') path = c->path;
  char *tmp = NULL;
  // The temporary file sits beside the target, because a rename cannot cross file systems. For
  // "a.ini", process 812 and a first save it is "a.ini.812.0.tmp".
  if (os_asprintf(&tmp, "%s.%d.%u.tmp", path, (int)getpid(), g_tmp_seq.fetch_add(1)) < 0) {
    str_builder_free(sb);
    return -1;
  }
  // PL_O_EXCL makes the open fail if the name already exists, instead of writing into that file.
  os_file_t *f = os_file_open_posix(tmp, PL_O_WRONLY | PL_O_CREAT | PL_O_EXCL | PL_O_TRUNC, 0666);
  if (f == NULL) {
    CONF_LOG(LOG2_DBG | LOG2_ERRNO, "fopen [%s] err: ", c->path);
    os_free(tmp);
    str_builder_free(sb);
    return -1;
  }
  int rc = write_all(f, sb->data, sb->len);
  str_builder_free(sb);
  os_stat_t st;
  // The rename puts a new file in place of the old one, so the old permission bits are carried
  // over; without an old file the creation mode stays.
  if (rc == 0 && os_stat(path, &st) == 0) os_file_chmod(f, st.mode & 07777);
  // Synced before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  if (rc == 0 && os_file_fsync(f) != 1) rc = -1;
  // Closed even after an earlier failure, and a failed close also prevents the rename.
  if (os_file_close(f) != 1) rc = -1;
  if (rc == 0 && os_rename(tmp, path) != 0) rc = -1;
  if (rc != 0) {
    CONF_LOG(LOG2_ERR | LOG2_ERRNO, "save [%s] failed, file left as it was: ", c->path);
    os_unlink(tmp);
  }
  os_free(tmp);
  return rc == 0 ? 0 : 1;
}

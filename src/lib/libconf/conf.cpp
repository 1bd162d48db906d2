// The configuration handle over the back-end registry, and the typed,
// path, list, map and merge calls built on the back-end operations.
#include "libconf/conf.h"

#include <stdio.h>
#include <string.h>

#include "libconf/conf_log.h"
#include "libconf/ini/ini.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// Picks a back-end for a file name or type number, pairs the object it opens with its operation
// table, and passes calls on that handle through the table. The typed, path and list calls contain
// no format knowledge: they reduce to conf_get, conf_set, conf_get_keys and conf_del_key. Both
// load functions fill the registry before searching it, so nothing has to be initialised by the
// caller. Changes stay in the back-end object until conf_save, and conf_close drops what was not
// saved. The registry and its flag are the state shared between handles.
const conf_ops_t *g_conf_ops[CONF_OPS_SLOTS];
bool g_conf_registered = false;

// The first load happens on the main thread at start-up, so the once flag
// needs no lock.
void conf_register_once() {
  // Takes the first empty slot, so a table placed in an earlier slot is asked before the ini one.
  // The flag goes up even when no slot is free, and the search is not repeated on later loads.
  if (g_conf_registered) return;
  g_conf_registered = true;
  for (auto &slot : g_conf_ops) {
    if (slot == NULL) {
      slot = ini_conf_ops_init();
      return;
    }
  }
}

// Ties obj to the table that made it; conf_close later hands obj back to that same table. Only the
// pointer to ops is kept, so the table must outlive the handle.
conf_t *conf_wrap(void *obj, const conf_ops_t *ops) {
  conf_t *conf = static_cast<conf_t *>(safe_malloc(sizeof(conf_t)));
  conf->obj = obj;
  conf->ops = ops;
  return conf;
}

// Section part of a path, cut to 8191 characters.
constexpr size_t kPathSecSize = 8192;

// Splits path at the first TAB, or without one at the first ':'. false when
// neither occurs.
bool split_path(const char *path, char *sec, const char **key) {
  // On false, sec and key are left unset, so callers must return before using them. sec needs room
  // for kPathSecSize bytes, while key points into path and lives only as long as path does.
  if (path == NULL) return false;
  const char *sep = strchr(path, '\t');
  // TAB is tried over the whole path before ':' is considered, so names may contain colons when a
  // TAB is used: "a:b<TAB>c" gives section "a:b" and key "c". With colons alone, "a:b:c" gives
  // section "a" and key "b:c".
  if (sep == NULL) sep = strchr(path, ':');
  if (sep == NULL) return false;
  size_t n = (size_t)(sep - path);
  // Leaves one byte of the buffer for the terminator. The key is not affected by the cut, since it
  // is taken from the separator onwards.
  if (n > kPathSecSize - 1) n = kPathSecSize - 1;
  memcpy(sec, path, n);
  sec[n] = '\0';
  *key = sep + 1;
  return true;
}

// Decides which keys of a section count as list entries. Signs, blanks and the empty string are
// refused, while leading zeros pass, so "007" is accepted.
bool all_digits(const char *s) {
  if (s == NULL || s[0] == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Writes items as keys "0" .. count - 1. 0, or the first failing set's result.
int list_write_back(conf_t *conf, const char *sec, const str_vector_t *list) {
  // Stops at the first failure, leaving the keys already written with their new values. Numbered
  // keys at or above count are not touched; conf_list_del removes those with list_delete_beyond.
  char key[32];
  for (uint32_t i = 0; i < list->count; ++i) {
    snprintf(key, sizeof key, "%d", (int)i);
    int rc = conf_set(conf, sec, key, list->items[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

// Deletes the all-digit keys of sec that are not "0" .. keep - 1.
void list_delete_beyond(conf_t *conf, const char *sec, uint32_t keep) {
  // The ini back-end returns copies of the key names, so deleting from the section while walking
  // them does not disturb the loop.
  str_vector_t *keys = conf_get_keys(conf, sec);
  if (keys == NULL) return;
  char key[32];
  for (uint32_t i = 0; i < keys->count; ++i) {
    const char *k = keys->items[i];
    if (!all_digits(k)) continue;
    bool kept = false;
    for (uint32_t j = 0; j < keep && !kept; ++j) {
      // Compares text rather than numbers, so only the exact spelling written by list_write_back
      // is kept. With keep = 2, keys "0" and "1" stay while "01" and "5" are deleted; keep = 0
      // deletes all numbered keys.
      snprintf(key, sizeof key, "%d", (int)j);
      kept = strcmp(k, key) == 0;
    }
    if (!kept) conf_del_key(conf, sec, k);
  }
  str_vector_free(keys);
}

}  // namespace

// ---- Loading and closing -----------------------------------------------------------

conf_t *conf_load_imp(const char *name, int create) {
  if (name == NULL) {
    pl_chk_assert_report("conf", __FILE__, __LINE__, __func__, "name != NULL");
    return NULL;
  }
  // Has to come before the search, because until then the ini table is not in the registry.
  conf_register_once();
  for (const conf_ops_t *ops : g_conf_ops) {
    // A probe answers 0 for "mine", so a nonzero result moves on to the next slot.
    if (ops == NULL || ops->probe(name) != 0) continue;
    void *obj = ops->open(name, create);
    return obj == NULL ? NULL : conf_wrap(obj, ops);
  }
  return NULL;
}

conf_t *conf_load(const char *name) { return conf_load_imp(name, 0); }

conf_t *conf_create_load(const char *name) { return conf_load_imp(name, 1); }

conf_t *conf_load_str(const char *text, int type) {
  conf_register_once();
  for (const conf_ops_t *ops : g_conf_ops) {
    // Text has no file name to probe, so the type number alone selects the back-end.
    if (ops == NULL || ops->type != type) continue;
    void *obj = ops->open_str(text);
    return obj == NULL ? NULL : conf_wrap(obj, ops);
  }
  return NULL;
}

int conf_close(conf_t *conf) {
  // NULL is accepted so that conf_get_file_path_str and conf_merge_file can close a handle that
  // failed to load.
  if (conf == NULL) return 0;
  conf->ops->close(conf->obj);
  os_free(conf);
  return 0;
}

// ---- Forwarders ---------------------------------------------------------------------

const char *conf_get(conf_t *conf, const char *sec, const char *key, const char *def) {
  // A NULL handle behaves like a missing key. The typed getters inherit this: they pass
  // CONF_NOT_EXIST_VAL as def, get it back, and return their own default.
  return conf == NULL ? def : conf->ops->get(conf->obj, sec, key, def);
}

int conf_set(conf_t *conf, const char *sec, const char *key, const char *value) {
  return conf == NULL ? -1 : conf->ops->set(conf->obj, sec, key, value);
}

str_vector_t *conf_get_secs(conf_t *conf) { return conf == NULL ? NULL : conf->ops->get_secs(conf->obj); }

str_vector_t *conf_get_keys(conf_t *conf, const char *sec) {
  return conf == NULL ? NULL : conf->ops->get_keys(conf->obj, sec);
}

int conf_del_sec(conf_t *conf, const char *sec) { return conf == NULL ? -1 : conf->ops->del_sec(conf->obj, sec); }

int conf_del_key(conf_t *conf, const char *sec, const char *key) {
  return conf == NULL ? -1 : conf->ops->del_key(conf->obj, sec, key);
}

int conf_rename_sec(conf_t *conf, const char *old_sec, const char *new_sec) {
  return conf == NULL ? -1 : conf->ops->rename_sec(conf->obj, old_sec, new_sec);
}

int conf_rename_key(conf_t *conf, const char *sec, const char *old_key, const char *new_key) {
  return conf == NULL ? -1 : conf->ops->rename_key(conf->obj, sec, old_key, new_key);
}

void conf_dump(conf_t *conf) {
  if (conf != NULL) conf->ops->dump(conf->obj);
}

// Compare the result with 0 rather than testing for a negative: the ini back-end returns 1 when a
// write, sync or rename fails.
int conf_save(conf_t *conf) { return conf == NULL ? -1 : conf->ops->save(conf->obj); }

// ---- Derived calls ------------------------------------------------------------------

str_vector_t *conf_get_secs_match(conf_t *conf, const char *patterns) {
  str_vector_t *secs = conf_get_secs(conf);
  // NULL patterns means no filter, so the full vector is returned.
  if (secs == NULL || patterns == NULL) return secs;
  // Compacted in one pass, so runs of names that do not match all go.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < secs->count; ++i) {
    if (pl_glob_match_list(secs->items[i], patterns)) {
      // kept never runs ahead of i, so a name is moved only into a slot that has already been
      // examined.
      secs->items[kept++] = secs->items[i];
    } else {
      os_free(secs->items[i]);
    }
  }
  // Slots past kept still hold pointers that were freed or moved down. For a, b, c with b
  // rejected, the slots read a, c, c; clearing the last one leaves a single owner for c. The loop
  // needs the old count, so count is lowered afterwards.
  for (uint32_t i = kept; i < secs->count; ++i) secs->items[i] = NULL;
  secs->count = kept;
  return secs;
}

int conf_sec_is_exist(conf_t *conf, const char *sec) {
  str_vector_t *secs = conf_get_secs(conf);
  if (secs == NULL || sec == NULL) {
    str_vector_free(secs);
    return 0;
  }
  // The ini back-end gives an empty vector for a missing section and NULL only on failure; both
  // end in 0 in the existence checks.
  int found = str_vector_find_case(secs, sec) >= 0;
  str_vector_free(secs);
  return found;
}

int conf_key_is_exist(conf_t *conf, const char *sec, const char *key) {
  str_vector_t *keys = conf_get_keys(conf, sec);
  if (keys == NULL || key == NULL) {
    str_vector_free(keys);
    return 0;
  }
  int found = str_vector_find_case(keys, key) >= 0;
  str_vector_free(keys);
  return found;
}

int conf_get_int(conf_t *conf, const char *sec, const char *key, int def) {
  const char *v = conf_get(conf, sec, key, CONF_NOT_EXIST_VAL);
  // NULL is a key stored without a value, the marker text a missing key; both give def. A stored
  // value equal to the marker would also read as missing.
  if (v == NULL || strcmp(v, CONF_NOT_EXIST_VAL) == 0) return def;
  return str_atoi(v);
}

uint64_t conf_get_size(conf_t *conf, const char *sec, const char *key, uint64_t def) {
  const char *v = conf_get(conf, sec, key, CONF_NOT_EXIST_VAL);
  if (v == NULL || strcmp(v, CONF_NOT_EXIST_VAL) == 0) return def;
  return str_parse_size(v);
}

int conf_set_int(conf_t *conf, const char *sec, const char *key, int value) {
  char buf[32];
  // The longest int text, "-2147483648", takes 12 bytes with its terminator, so 32 is ample.
  snprintf(buf, sizeof buf, "%d", value);
  return conf_set(conf, sec, key, buf);
}

const char *conf_get_path(conf_t *conf, const char *path, const char *def) {
  char sec[kPathSecSize];
  const char *key;
  // A path without separator yields def before conf is looked at. The section buffer puts 8 KiB on
  // the stack for the length of the call, here and in the other path functions.
  if (!split_path(path, sec, &key)) return def;
  return conf_get(conf, sec, key, def);
}

int conf_get_int_path(conf_t *conf, const char *path, int def) {
  char sec[kPathSecSize];
  const char *key;
  if (!split_path(path, sec, &key)) return def;
  return conf_get_int(conf, sec, key, def);
}

uint64_t conf_get_size_path(conf_t *conf, const char *path, uint64_t def) {
  char sec[kPathSecSize];
  const char *key;
  if (!split_path(path, sec, &key)) return def;
  return conf_get_size(conf, sec, key, def);
}

int conf_set_path(conf_t *conf, const char *path, const char *value) {
  char sec[kPathSecSize];
  const char *key;
  if (!split_path(path, sec, &key)) return -1;
  return conf_set(conf, sec, key, value);
}

int conf_set_int_path(conf_t *conf, const char *path, int value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d", value);
  return conf_set_path(conf, path, buf);
}

str_vector_t *conf_get_list(conf_t *conf, const char *sec) {
  str_vector_t *keys = conf_get_keys(conf, sec);
  if (keys == NULL) return NULL;
  // The flags make the vector own its strings, drop empty values and drop repeats. Keys 0=a,
  // 1=(empty), 2=a, 3=b therefore give the list a, b, whose positions need not match the key
  // numbers.
  str_vector_t *list = str_vector_new(STR_VECTOR_OWN_STR | STR_VECTOR_SKIP_EMPTY | STR_VECTOR_UNIQUE);
  for (uint32_t i = 0; list != NULL && i < keys->count; ++i) {
    if (!all_digits(keys->items[i])) continue;
    const char *v = conf_get(conf, sec, keys->items[i], NULL);
    if (v != NULL && str_vector_push_back(list, v) != 0) {
      str_vector_free(list);
      // Setting list to NULL ends the loop and becomes the result, so a caller gets the full list
      // or none.
      list = NULL;
    }
  }
  str_vector_free(keys);
  return list;
}

int conf_list_add(conf_t *conf, const char *sec, const char *item) {
  str_vector_t *list = conf_get_list(conf, sec);
  if (list == NULL) return -1;
  int rc = 0;
  // An empty or already listed item is a success that writes nothing.
  if (item != NULL && item[0] != '\0' && str_vector_find_case(list, item) < 0) {
    rc = str_vector_push_back(list, item);
    // Rewrites the whole list, which closes gaps: 0=a, 5=b plus c becomes 0=a, 1=b, 2=c. Key 5
    // remains, but its b is a repeat that conf_get_list skips.
    if (rc == 0) rc = list_write_back(conf, sec, list);
  }
  str_vector_free(list);
  return rc == 0 ? 0 : -1;
}

int conf_list_del(conf_t *conf, const char *sec, const char *item) {
  str_vector_t *list = conf_get_list(conf, sec);
  if (list == NULL) return -1;
  int rc = 0;
  int at = item != NULL ? str_vector_find_case(list, item) : -1;
  if (at >= 0) {
    os_free(list->items[at]);
    // Closes the hole by moving the pointers behind it. Removing index 1 of 3 moves 3 - 1 - 1 = 1
    // pointer; removing the last moves none.
    memmove(&list->items[at], &list->items[at + 1], (list->count - (uint32_t)at - 1) * sizeof(char *));
    list->items[--list->count] = NULL;
    // Writing comes before deleting, so when a set fails the higher numbered keys are still there.
    // For a, b, c without b this stores 0=a, 1=c, and key 2 is deleted next.
    rc = list_write_back(conf, sec, list);
    // Every numbered key past the list goes, not only the old last index:
    // keys with gaps or repeated values would otherwise bring the item back.
    if (rc == 0) list_delete_beyond(conf, sec, list->count);
  }
  str_vector_free(list);
  return rc == 0 ? 0 : -1;
}

int conf_list_clear(conf_t *conf, const char *sec) {
  str_vector_t *keys = conf_get_keys(conf, sec);
  // These keys are fetched only to report an unreadable section, as list_delete_beyond returns
  // nothing. Keys that are not all digits survive the clearing.
  if (keys == NULL) return -1;
  str_vector_free(keys);
  list_delete_beyond(conf, sec, 0);
  return 0;
}

str_map_t *conf_get_map(conf_t *conf, const char *sec) {
  str_vector_t *keys = conf_get_keys(conf, sec);
  if (keys == NULL) return NULL;
  str_map_t *map = str_map_new(CONF_MAP_FLAGS);
  for (uint32_t i = 0; map != NULL && i < keys->count; ++i) {
    if (str_map_set(map, keys->items[i], conf_get(conf, sec, keys->items[i], "")) != 0) {
      str_map_free(map);
      map = NULL;
    }
  }
  str_vector_free(keys);
  return map;
}

char *conf_get_file_path_str(const char *file, const char *path, const char *def, char *out, int size) {
  if (out == NULL || size <= 0) return out;
  conf_t *conf = conf_load(file);
  const char *v = conf != NULL ? conf_get_path(conf, path, def) : def;
  // The value points into the loaded configuration, so it must be copied out before conf_close.
  // Text longer than size - 1 characters is cut.
  snprintf(out, (size_t)size, "%s", v != NULL ? v : "");
  conf_close(conf);
  return out;
}

int conf_get_file_path_int(const char *file, const char *path, int def) {
  conf_t *conf = conf_load(file);
  if (conf == NULL) return def;
  int v = conf_get_int_path(conf, path, def);
  conf_close(conf);
  return v;
}

int conf_merge_file(const char *dst_file, const char *src_file) {
  conf_t *dst = conf_load(dst_file);
  // The source is opened only once the destination has loaded, so on the failure path src is NULL
  // and only dst needs closing.
  conf_t *src = dst != NULL ? conf_load(src_file) : NULL;
  if (dst == NULL || src == NULL) {
    conf_close(dst);
    return -1;
  }
  int copied = 0;
  int rc = 0;
  str_vector_t *secs = conf_get_secs(dst);
  for (uint32_t i = 0; secs != NULL && i < secs->count && rc == 0; ++i) {
    const char *sec = secs->items[i];
    str_vector_t *keys = conf_get_keys(dst, sec);
    for (uint32_t j = 0; keys != NULL && j < keys->count && rc == 0; ++j) {
      // Walks the destination's keys and looks each up in the source, so keys found only in the
      // source are not added. With dst a=1, b=2 and src b=3, c=4, the result is a=1, b=3.
      const char *v = conf_get(src, sec, keys->items[j], CONF_NOT_EXIST_VAL);
      if (v == NULL || strcmp(v, CONF_NOT_EXIST_VAL) == 0) continue;
      rc = conf_set(dst, sec, keys->items[j], v);
      ++copied;
    }
    str_vector_free(keys);
  }
  str_vector_free(secs);
  // A failed set skips the save, leaving the destination file as it was, and a merge that copied
  // nothing does not rewrite it.
  if (rc == 0 && copied > 0) rc = conf_save(dst);
  conf_close(src);
  conf_close(dst);
  return rc == 0 ? 0 : -1;
}

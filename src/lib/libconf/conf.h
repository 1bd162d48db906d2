// The configuration handle: a file format behind a table of back-end
// operations, typed getters with defaults, "section\tkey" and "section:key"
// paths, numbered value lists, a map of one section, and merging one file
// into another.
//
// Back-ends are picked by file name from a registry of four slots; the ini
// back-end is registered on the first load. A handle is used by one thread;
// files are not locked, so two handles on one file overwrite each other's
// saves. Sections and keys are case-sensitive.
#pragma once

#include <stdint.h>

#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

// Passed as default to tell a missing key from a present one.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"
#define CONF_TYPE_INI 0
#define CONF_OPS_SLOTS 4

typedef struct conf_ops_s {
  int32_t type;  // type key used by conf_load_str
  int (*probe)(const char *name);  // 0 when the back-end takes this name
  void *(*open)(const char *name, int create);
  void *(*open_str)(const char *text);
  void (*close)(void *obj);  // frees without saving
  const char *(*get)(void *obj, const char *sec, const char *key, const char *def);
  int (*set)(void *obj, const char *sec, const char *key, const char *value);
  str_vector_t *(*get_secs)(void *obj);  // caller frees
  str_vector_t *(*get_keys)(void *obj, const char *sec);  // caller frees
  int (*del_sec)(void *obj, const char *sec);
  int (*del_key)(void *obj, const char *sec, const char *key);
  int (*rename_sec)(void *obj, const char *old_sec, const char *new_sec);
  int (*rename_key)(void *obj, const char *sec, const char *old_key, const char *new_key);
  void (*dump)(void *obj);
  int (*save)(void *obj);
} conf_ops_t;

typedef struct conf_s {
  void *obj;
  const conf_ops_t *ops;
} conf_t;

// ---- Loading and closing ----------------------------------------------------------

// The first registered back-end whose probe accepts name opens it (no other
// is asked when that open fails). NULL name is a soft assertion. create = 1
// makes an absent file empty. NULL on failure (the back-end logs why).
conf_t *conf_load_imp(const char *name, int create);
conf_t *conf_load(const char *name);
conf_t *conf_create_load(const char *name);
// Text held in memory, parsed by the first back-end of that type key.
conf_t *conf_load_str(const char *text, int type);
// Back-end close, then the handle is freed; unsaved changes are lost. 0.
int conf_close(conf_t *conf);

// ---- Forwarders ---------------------------------------------------------------------

const char *conf_get(conf_t *conf, const char *sec, const char *key, const char *def);
int conf_set(conf_t *conf, const char *sec, const char *key, const char *value);
str_vector_t *conf_get_secs(conf_t *conf);
str_vector_t *conf_get_keys(conf_t *conf, const char *sec);
int conf_del_sec(conf_t *conf, const char *sec);
int conf_del_key(conf_t *conf, const char *sec, const char *key);
int conf_rename_sec(conf_t *conf, const char *old_sec, const char *new_sec);
int conf_rename_key(conf_t *conf, const char *sec, const char *old_key, const char *new_key);
void conf_dump(conf_t *conf);
// The back-end's status: 0 written; -1 for a handle loaded from text or a
// file that cannot be written.
int conf_save(conf_t *conf);

// ---- Derived calls ------------------------------------------------------------------

// Section names matching one of the '|'-separated glob patterns (case matters).
str_vector_t *conf_get_secs_match(conf_t *conf, const char *patterns);
int conf_sec_is_exist(conf_t *conf, const char *sec);
int conf_key_is_exist(conf_t *conf, const char *sec, const char *key);

// def for a missing key or one without value; else str_atoi (0, logged, for
// a text that is no number).
int conf_get_int(conf_t *conf, const char *sec, const char *key, int def);
uint64_t conf_get_size(conf_t *conf, const char *sec, const char *key, uint64_t def);
int conf_set_int(conf_t *conf, const char *sec, const char *key, int value);

// A path is section and key joined by the first TAB or, without one, the
// first ':'. A path without either gives def (setters: -1).
const char *conf_get_path(conf_t *conf, const char *path, const char *def);
int conf_get_int_path(conf_t *conf, const char *path, int def);
uint64_t conf_get_size_path(conf_t *conf, const char *path, uint64_t def);
int conf_set_path(conf_t *conf, const char *path, const char *value);
int conf_set_int_path(conf_t *conf, const char *path, int value);

// Numbered lists: the values of a section's all-digit keys in key order,
// empty values and repeats skipped. Changes write the list back as keys
// "0" .. count - 1. -1 only when the list cannot be read.
str_vector_t *conf_get_list(conf_t *conf, const char *sec);
int conf_list_add(conf_t *conf, const char *sec, const char *item);
// Removes item; every all-digit key at or beyond the new count is deleted.
int conf_list_del(conf_t *conf, const char *sec, const char *item);
int conf_list_clear(conf_t *conf, const char *sec);

// Every key of the section with its value, copied into a new string map
// (flags 0x10301); the caller frees it with str_map_free.
#define CONF_MAP_FLAGS 0x10301u
str_map_t *conf_get_map(conf_t *conf, const char *sec);

// One-shot readers: load, look up the path, close. A file that does not load
// gives def (out receives "" for a NULL result). Returns out.
char *conf_get_file_path_str(const char *file, const char *path, const char *def, char *out, int size);
int conf_get_file_path_int(const char *file, const char *path, int def);

// Values of dst's keys that src also has are replaced by src's; dst is saved
// when at least one value was copied. 0, or -1 when a file does not load or
// the save fails.
int conf_merge_file(const char *dst_file, const char *src_file);

// Ini files: the entry dictionary, the line reader that keeps comments and
// blank lines with the entry that follows them, the writer that puts a file
// back together, and the back-end table the configuration handle reaches
// them through.
//
// Inside the dictionary a section is an entry whose key is the section name
// (no TAB) and whose value is NULL; a value lives under "section\tkey". Keys
// are compared exactly (case matters). Entries before the first section
// header belong to the empty section: their keys start with the TAB.
//
// A dictionary belongs to one thread; the two process-wide slots are set
// (if ever) before any load. Every returned dictionary, object and vector is
// owned by the caller (dictionary_free / iniparser_free, ini_conf_close,
// str_vector_free); returned strings point into the dictionary and live
// until the entry changes. Failures are -1 or NULL (no status code is
// recorded); a NULL dictionary or key is refused, never dereferenced.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "libpal/string/str_builder.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/vfile.h"

struct conf_ops_s;

// ---- Dictionary ----------------------------------------------------------------

#define INI_DICT_MIN_SIZE 128
// Longest key the lookups and the setter of the parser use; longer keys are cut.
#define INI_KEY_MAX 1024
// The reader's line buffer: a line holds at most 1022 characters and its
// line feed; a continued line at most that in total.
#define INI_LINE_SIZE 1024

typedef struct ini_dict_s {
  int32_t n;       // entries in use
  int32_t size;    // slots; at least 128, doubled when full
  char **val;      // value copy per slot, NULL for none
  char **key;      // key copy per slot, NULL = free slot
  char **comment;  // text that preceded the entry in the file, NULL for none
  uint32_t *hash;  // dictionary_hash of the key
  char *tail_comment;  // text after the last entry of the file
} ini_dict_t;

// One-at-a-time hash over the key's bytes taken as signed 8-bit values.
uint32_t dictionary_hash(const char *key);

// Sizes below 128 become 128; NULL when memory is short.
ini_dict_t *dictionary_create(int size);
// Frees every string, the arrays, the tail comment and d (NULL ignored).
void dictionary_free(ini_dict_t *d);
// An existing key gets a copy of value (its comment stays); a new key takes the
// first free slot at or after n (wrapping), doubling the arrays when full.
// 0, or -1 for NULL d or key and when memory is short (dictionary unchanged).
int dictionary_set_comment(ini_dict_t *d, const char *key, const char *value, const char *comment);
int dictionary_set_value(ini_dict_t *d, const char *key, const char *value);
// The stored value (possibly NULL) or def when the key is absent.
const char *dictionary_get_value(const ini_dict_t *d, const char *key, const char *def);
// The comment stored with key, or NULL (also when absent).
const char *dictionary_get_comment(const ini_dict_t *d, const char *key);
// Slot index of key, or -1.
int dictionary_find(const ini_dict_t *d, const char *key);
// 0, or -1 when absent (or d or key NULL).
int dictionary_del_key(ini_dict_t *d, const char *key);
// Removes the section entry and every "sec\t..." entry: 0, or -2 when nothing
// matched.
int dictionary_del_sec(ini_dict_t *d, const char *sec);
// Renames the section entry and the keys of the section, keeping values,
// comments and slots. -1 (logged "nsec=%s exist error\n") when an entry named
// new_sec exists or memory is short; -2 when nothing matched.
int dictionary_secrename(ini_dict_t *d, const char *old_sec, const char *new_sec);
// Replaces the tail comment with a copy of text (NULL clears it). 0, or -1
// when memory is short.
int dictionary_set_tail_comment(ini_dict_t *d, const char *text);
// "empty dictionary\n", else "%20s\t[%s]\n" per entry ("UNDEF" for NULL).
void dictionary_print(const ini_dict_t *d, FILE *out);

// ---- Parser ------------------------------------------------------------------------

// printf-like printer of load failures ("iniparser: cannot open %s\n"); the
// default writes to standard error.
typedef int (*ini_err_proc_t)(const char *fmt, ...);
extern ini_err_proc_t g_ini_err_proc;
// Decodes the bytes of a "*.dat" file in place; nothing registers one, so
// such files do not load.
typedef void (*ini_dat_decode_t)(void *data, unsigned len);
extern ini_dat_decode_t g_ini_dat_decode;

// NULL restores the default printer.
void iniparser_set_err_proc(ini_err_proc_t proc);

// Loads a file: "*.dat" (any case) through g_ini_dat_decode, any other name as
// text with a leading UTF-8 byte-order mark skipped. NULL when the file
// cannot be read ("iniparser: cannot open %s\n" to the error printer) or the
// reader fails.
ini_dict_t *iniparser_load_path(const char *path);
// Reads a stream to its end and parses it; NULL on a read error, a stream
// over 64 MiB or what iniparser_load_mem refuses.
ini_dict_t *iniparser_load_all(VFILE *in);
// Parses text held in memory (a leading byte-order mark skipped). NULL as
// iniparser_load_mem; a NULL text prints "iniparser: cannot open [str]\n".
ini_dict_t *iniparser_load_text(const char *text);
// The reader over len bytes; name ("[str]" when NULL) labels the log records
// of malformed lines. NULL for a line too long; a partial dictionary when
// memory ran out while storing.
ini_dict_t *iniparser_load_mem(const char *buf, uint32_t len, const char *name);

// The whole dictionary as file text appended to sb: every section in slot
// order with its comment, "[name]" and its "key=value" lines (comments kept,
// no quotes, no blanks around '='), then the tail comment; without any
// section every entry as "key = value". 0, or -1 when memory is short.
int iniparser_write_str(const ini_dict_t *d, str_builder_t *sb);
// The same text written to out; nothing for NULL d or out or when memory is
// short. Write errors are left in out's error indicator.
void iniparser_write_ini(const ini_dict_t *d, FILE *out);
// One section when it exists; index > 0 puts a blank line before a section
// without a comment of its own.
void iniparser_write_section(const ini_dict_t *d, const char *sec, int index, FILE *out);

// The stored value (NULL for a section entry) or def (also for NULL d or
// key). Keys are "section\tname", cut to INI_KEY_MAX characters.
const char *iniparser_get_str(const ini_dict_t *d, const char *key, const char *def);
// 1 when key has an entry (a section entry counts), else 0.
int iniparser_has_entry(const ini_dict_t *d, const char *key);
// Section entries in the dictionary; -1 for NULL d.
int iniparser_sec_count(const ini_dict_t *d);
// The i-th section in slot order; NULL out of range.
const char *iniparser_sec_name(const ini_dict_t *d, int i);
// Entries "sec\t..."; 0 when the section entry is missing.
int iniparser_sec_key_count(const ini_dict_t *d, const char *sec);
// Fills keys (iniparser_sec_key_count slots) with the key names after the TAB,
// pointing into the dictionary; returns keys, NULL when the section is missing.
const char **iniparser_sec_keys(const ini_dict_t *d, const char *sec, const char **keys);

// strtol base 0; def for a missing key (or one without value).
long iniparser_get_long(const ini_dict_t *d, const char *key, long def);
int iniparser_get_int(const ini_dict_t *d, const char *key, int def);
double iniparser_get_double(const ini_dict_t *d, const char *key, double def);
// First character yY1tT -> 1, nN0fF -> 0, anything else def.
int iniparser_get_bool(const ini_dict_t *d, const char *key, int def);

// dictionary_set_value with the key cut to INI_KEY_MAX characters: 0 / -1.
int iniparser_set_entry(ini_dict_t *d, const char *key, const char *value);
// dictionary_del_key: 0, or -1 when absent.
int iniparser_del_entry(ini_dict_t *d, const char *key);
// dictionary_free.
void iniparser_free(ini_dict_t *d);
// "[%s]=[%s]\n" per entry, "[%s]=UNDEF\n" for a NULL value.
void iniparser_print(const ini_dict_t *d, FILE *out);

// ---- Back-end ------------------------------------------------------------------------

typedef struct ini_conf_s {
  char *path;  // NULL when loaded from text
  ini_dict_t *dict;
} ini_conf_t;

// The back-end table (type key 0): a constant table, never NULL.
const struct conf_ops_s *ini_conf_ops_init(void);

// The calls of the table; obj is the ini_conf_t made by an open call.
// 0 (this back-end takes the file) when name matches "*.ini|*.kmi|*.inf|
// *.cfg|*.dat" without regard to case, else 1.
int ini_conf_probe(const char *name);
// Loads path; a missing file is first created empty when create is set (an
// existing file is never emptied). The caller owns the object (close it with
// ini_conf_close). NULL when the file cannot be created or loaded.
void *ini_conf_open(const char *path, int create);
// An object over text (path NULL: it cannot be saved); NULL when the text
// does not load.
void *ini_conf_open_str(const char *text);
// Frees path, dictionary and object; nothing is saved. NULL is ignored.
void ini_conf_close(void *obj);
// The value of key in sec, or def (missing key, NULL argument, or a key that
// does not fit INI_KEY_MAX). The pointer lives until the entry changes.
const char *ini_conf_get(void *obj, const char *sec, const char *key, const char *def);
// Sets key in sec to a copy of value, creating the section when missing.
// 0, or -1 for a NULL argument, a key too long, memory short, or text that a
// saved file could not hold (line break, TAB, '=' in the key, ']' in sec;
// logged).
int ini_conf_set(void *obj, const char *sec, const char *key, const char *value);
// Section names, or key names of sec, in slot order: a new vector of owned
// copies (empty names and repeats skipped) that the caller frees; empty for
// a missing section; NULL for NULL arguments or when memory is short.
str_vector_t *ini_conf_get_secs(void *obj);
str_vector_t *ini_conf_get_keys(void *obj, const char *sec);
// dictionary_del_sec: 0, or -2 when nothing matched.
int ini_conf_del_sec(void *obj, const char *sec);
// 0, or -1 when the key is absent.
int ini_conf_del_key(void *obj, const char *sec, const char *key);
// dictionary_secrename: 0, -1 (new_sec exists, memory short), -2 (no match).
int ini_conf_rename_sec(void *obj, const char *old_sec, const char *new_sec);
// Not available in this back-end: logs (warn) "noimpl\n" and returns 0 with
// nothing renamed.
int ini_conf_rename_key(void *obj, const char *sec, const char *old_key, const char *new_key);
// The file text (iniparser_write_ini) on standard output.
void ini_conf_dump(void *obj);
// Writes the file anew: a temporary beside it (byte-order mark, then the
// text), synced and renamed over it, so a failed save leaves the old file.
// 0 written; 1 a write, sync or rename failed; -1 loaded from text or the
// temporary cannot be created.
int ini_conf_save(void *obj);

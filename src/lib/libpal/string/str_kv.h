// Key=value text: lists such as "user_name=x&file_mode=644" or lines of the
// form key=value, read into a string map, searched for one key, rewritten
// with one key changed, or built from pairs.
//
// "Separator characters" arguments are sets: every character of the set ends
// an item. Out buffers are written with the strict bounded calls: a text that
// does not fit is logged and the buffer left empty.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "libpal/string/str_map.h"

// A new map (STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL) of the items of text,
// split at item_seps, each cut into key and value at kv_seps (keys and values
// up to 4095 characters). An item identical to an earlier one is dropped; a
// later item with an earlier key replaces its value in place. unescape != 0
// decodes backslash escapes in the values. The first item without a value
// field (an empty item included) is logged as "str_get_key_and_val [%s]
// failed\n" and ends the reading: the map so far is returned. NULL for a NULL
// or empty text or when memory is short; free it with str_map_free.
str_map_t *str_get_key_val_map(const char *text, const char *item_seps, const char *kv_seps, int unescape);

// A new string (os_free) of the (key, value) text pairs, ended by a NULL key,
// as key kv_sep value item_sep ... without the final item_sep. A key given
// twice keeps its first place and its last value. escape != 0 tab-escapes
// the values. "" for no pairs; NULL when memory is short. A NULL value is a
// hard assertion ("val!=NULL").
char *str_build_key_val_v(const char *item_sep, const char *kv_sep, int escape, va_list ap);
char *str_build_key_val(const char *item_sep, const char *kv_sep, int escape, ...);

// Field n (0-based) of text into out: every separator character ends a field
// (empty fields count); the last runs to the end. Returns out, or NULL when
// the text has fewer fields or the field and its NUL do not fit size.
char *str_get_nth_field(const char *text, const char *seps, int n, char *out, int size);
// Fields 0 and 1 of item into key and val: 0, or -1 when either is missing or
// does not fit. Text after a second separator is not part of the value.
int str_get_key_and_val(const char *item, const char *seps, char *key, int key_size, char *val, int val_size);

// The value of the first item whose trimmed key equals key (case matters),
// trimmed, into out. Items are tokens of at most 8191 characters between
// item_seps; empty ones are skipped. The search ends with -1 at a longer token
// or at a non-empty token without kv_sep (a later item is then not seen).
// 0, or -1 when not found or when the value does not fit out.
int str_get_key_val_buf(const char *text, const char *item_seps, int kv_sep, const char *key, char *out,
                        uint32_t size);
int str_get_key_val_eq(const char *text, const char *item_seps, const char *key, char *out, uint32_t size);
// Lines of the form key=value ("\r\n" separate items).
int str_get_line_key_val_buf(const char *text, const char *key, char *out, uint32_t size);
// As str_get_key_val_buf; a value enclosed in a pair of ', of " or in [ ]
// loses that pair (a value of just the pair becomes "").
int str_get_key_val_unquote_buf(const char *text, const char *item_seps, int kv_sep, const char *key,
                                char *out, uint32_t size);
int str_get_line_key_val_unquote_buf(const char *text, const char *key, char *out, uint32_t size);
// The value of key in "\n"-separated key=value lines, then the text strictly
// between its first "[" and the last "]" after it. -1 when the key is absent,
// a bracket is missing or the inner text and its NUL do not fit size.
int str_get_key_bracket_val_buf(const char *text, const char *key, char *out, uint32_t size);
// Reverse lookup: the trimmed key of the first item whose trimmed value
// equals val. Items without kv_sep are skipped. 0 or -1.
int str_get_key_by_val_buf(const char *text, const char *item_seps, int kv_sep, const char *val, char *out,
                           int size);

// The value of key among "&"-separated items, percent-decoded into out. 0/-1.
int str_get_url_arg(const char *text, const char *key, char *out, uint32_t size);
// Appends "&" (unless buf is empty), key, "=" and the percent-encoded value.
// A pair that does not fit (or a value whose encoding exceeds 8191
// characters) is logged and buf is left as it was. Returns buf.
char *str_add_url_arg(char *buf, uint32_t size, const char *key, const char *value);

// Rewrites the list in buf (size bytes), whose items are split at the
// characters of seps (empty items vanish) and joined again by the whole seps
// text. An item "matches" when it begins with key followed by "=". Modes:
// 1 set_always (matches replaced by key=value, else it is appended),
// 2 set_not_exist (appended when nothing matches), 3 set_exist (matches
// replaced), 4 del_exist (matches removed). 0, or -1 with buf unchanged for
// another mode, short memory or a result that does not fit.
int str_set_key_val(char *buf, uint32_t size, const char *seps, int mode, const char *key, const char *value);

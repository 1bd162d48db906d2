// String vector: a growable array of string pointers, the split calls that
// fill it, the separator rewrite and dotted version numbers.
//
// After every split (and after str_vector_null_end) items[count] is NULL, so
// the array can be passed on as an argument list. Each split starts the
// vector afresh (count 0) without freeing what it held.
#pragma once

#include <stdint.h>

// Pushed strings are copied (os_strdup) and owned; also selects string order
// for sorting.
#define STR_VECTOR_OWN_STR 0x1u
// str_vector_find compares without regard to ASCII case.
#define STR_VECTOR_NOCASE 0x80u
// Pushing "" does nothing, so splits drop empty fields.
#define STR_VECTOR_SKIP_EMPTY 0x100u
// Pushing a string already present (str_vector_find) does nothing.
#define STR_VECTOR_UNIQUE 0x200u

// The first four fields share the layout of the pointer vector, whose sort and
// unique-reduce serve this vector; the low byte of flags is their compare mode
// (0x1 or 0x10 string order, 0x20 pointer order).
typedef struct str_vector_s {
  char **items;
  uint32_t count;
  uint32_t cap;    // 0, then 16, doubling
  uint32_t flags;
  int allocated;   // 1 when str_vector_new made the record
  char *split_buf; // private copy of the last text split by a copying split
  uint32_t split_buf_size;
} str_vector_t;

// Zeroes the record and sets flags, adding 0x20 (pointer order) when the low
// four bits are 0. Allocates nothing.
void str_vector_init(str_vector_t *v, uint32_t flags);
// A new initialised record (allocated = 1), or NULL when memory is short.
str_vector_t *str_vector_new(uint32_t flags);
// Frees owned strings, the item array and the split buffer; count and cap 0.
// The record itself stays.
void str_vector_exit(str_vector_t *v);
// str_vector_exit, then frees the record when str_vector_new made it (safe on
// an embedded vector).
void str_vector_free(str_vector_t *v);
// Frees owned strings and the split buffer; count 0, the item array stays.
void str_vector_clear(str_vector_t *v);

// 0, or -1 for a NULL string (soft assertion) or short memory, in which case
// the vector is unchanged. Honors SKIP_EMPTY, UNIQUE and OWN_STR.
int str_vector_push_back(str_vector_t *v, const char *s);
// items[count] = NULL, growing the array when full; 0 / -1.
int str_vector_null_end(str_vector_t *v);

// Index of the first item equal to s, or -1.
int str_vector_find_case(const str_vector_t *v, const char *s);
int str_vector_find_nocase(const str_vector_t *v, const char *s);
// The nocase form under STR_VECTOR_NOCASE, else the case-sensitive one.
int str_vector_find(const str_vector_t *v, const char *s);
// Removes every item str_vector_find matches (owned ones freed); -1 when none.
int str_vector_remove(str_vector_t *v, const char *s);
// Sorts in the order of the compare mode (low byte of flags).
void str_vector_sort(str_vector_t *v);
// Reduces runs of equal neighbours to one item.
void str_vector_uniq(str_vector_t *v);

// ---- Splits ---------------------------------------------------------------
// Results 0, or -1 when memory runs out. Without by_string delims is a set of
// delimiter characters (consecutive delimiters give empty fields); with it,
// delims is one whole delimiter string. max > 0 gives at most max fields, the
// last holding the rest of the text unsplit.

// Splits text in place: the fields point into text.
int str_split_imp(char *text, const char *delims, int by_string, int max, str_vector_t *v);
int str_split_inplace(char *text, const char *delims, str_vector_t *v);
int str_split_inplace_n(char *text, const char *delims, int max, str_vector_t *v);
// Splits a copy kept in v->split_buf, reused when large enough: pointers kept
// from an earlier split may then point into the new text.
int str_split_dup_imp(const char *text, const char *delims, int by_string, int max,
                      str_vector_t *v);
int str_split(const char *text, const char *delims, str_vector_t *v);
int str_split_n(const char *text, const char *delims, int max, str_vector_t *v);
// Splits a fresh copy, ignoring delimiters inside quotes (quote characters
// stay in their field). -1 with "syntax error\n" logged for an odd number of
// quote characters.
int str_split_escape(const char *text, const char *delims, const char *quotes, str_vector_t *v);
// count 0, then pushes the strings of a double-NUL list up to its empty string,
// or until size bytes have been consumed when size is not -1; NULL-ends.
int str_vector_from_zz(const char *zz, int size, str_vector_t *v);
// strsep with a whole string as delimiter: returns *cursor and cuts it at the
// first delim, moving *cursor past it (or to NULL when delim does not occur).
// NULL when cursor, *cursor or delim is NULL or delim is empty.
char *str_sep_str(char **cursor, const char *delim);

// ---- Separator rewrite and versions ----------------------------------------
// Rewrites s with its fields (split at every character of sep, empty fields
// kept) joined by the whole sep text, never growing s past its old length.
// 0 on success; -1 with s unchanged when the split fails or the joined text
// does not fit.
int str_resplit(char *s, const char *sep);
// "a.b.c.d" (1 to 4 decimal parts) as (a<<48)|(b<<32)|(c<<16)|d; 0 for no
// part, more than 4 parts, or a first part of 0.
uint64_t str_version_to_u64(const char *ver);
// 1 when a is the greater version, 0 when equal, -1 when smaller.
int str_version_cmp(const char *a, const char *b);

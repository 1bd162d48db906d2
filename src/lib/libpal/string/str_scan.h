// Typed fields of one text record, and small field and token tools.
//
// The field scanner splits a record at separator characters (every one ends
// a field; empty fields count) and stores field i into target i, converted by
// word i of a schema of words joined by "|":
//   "u64"  decimal        -> uint64_t   (size 8)
//   "x64"  hexadecimal    -> uint64_t   (size 8)
//   "u32"  decimal        -> uint32_t   (size 4)
//   "x32"  hexadecimal    -> uint32_t   (size 4)
//   "int"  signed decimal -> int        (size 4)
//   "str"  as is          -> char *
//   "estr" backslash escapes decoded -> char *
// A field that is not a number is logged by the number parser and reads 0.
// The printer writes records with the same words ("estr" excepted).
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Stores min(field count, word count) fields and returns that count, or -1.
// Targets come from ap: a pointer per field, followed by an int size when
// with_sizes is set; a size that does not match the word's type is a soft
// assertion ("vlen==sizeof(uint64_t)", "vlen==sizeof(uint32_t)",
// "vlen==sizeof(int)"; sizes of "str" and "estr" are not checked). A NULL
// target, or a word outside the table (logged "invalid param [%s]"), sets
// errno to EINVAL and gives -1. Targets before a failing field keep what was
// stored.
//
// copy == 0: text is split where it lies (every separator becomes NUL),
// "str" targets point into it and "estr" fields are decoded in place; text
// must outlive them. The call allocates nothing.
// copy != 0: text is not changed; "str" targets get new copies and "estr"
// targets new decoded strings (NULL for one that decodes to ""), which the
// caller frees with os_free.
int str_scanf_sep_val_imp(const char *text, int copy, const char *seps, int with_sizes, const char *schema,
                          va_list ap);
int str_scanf_sep_val(char *text, const char *seps, int with_sizes, const char *schema, ...);
int str_scanf_sep_val_dup(const char *text, const char *seps, int with_sizes, const char *schema, ...);

// Writes the values (uint64_t for "u64" and "x64", 32 bits for "u32", "x32"
// and "int", const char * for "str") into out, each followed by sep, then
// drops the final sep. Returns the number of fields, or -1: a word outside the
// table ("estr" included; logged "invalid param [%s]", errno EINVAL), or a
// record that does not fit size (out left empty).
int str_sprintf_sep_val_imp(char *out, uint32_t size, const char *sep, const char *schema, va_list ap);
int str_sprintf_sep_val(char *out, uint32_t size, const char *sep, const char *schema, ...);

// ---- Substrings ---------------------------------------------------------------
// Up to n characters of text from offset start into out, cut to size - 1;
// "" when start >= strlen(text). Returns out. n == 0 ("length > 0") and a NULL
// text ("srcstr != NULL") are hard assertions.
char *str_substr_buf(const char *text, uint32_t start, uint32_t n, char *out, uint32_t size);
// The same into a new string (os_free); NULL when start >= strlen(text) or
// memory is short.
char *str_substr(const char *text, uint32_t start, uint32_t n);
// The first size - 1 characters of text, cut at the last sep among them (the
// sep itself dropped), or whole when they hold none: with "\n", the longest
// run of whole lines that fits out. size < 2 is a hard assertion ("blen>=2").
char *str_get_sep_max_substr_buf(const char *text, int sep, char *out, uint32_t size);

// ---- Words and tokens ---------------------------------------------------------
// 1 for true, t, yes, y, on, up, running, enabled, available; 0 for false, f,
// no, n, off, down, unused, disabled, unavailable (ASCII case ignored); -1
// for anything else, texts of 16 bytes or more included.
int str_to_bool(const char *text);
// 0 when one of the non-empty tokens of text between seps, trimmed, equals
// word; else -1 (also at a token of 8192 characters or more).
int str_find_token(const char *text, const char *seps, const char *word);
// Token n (0-based) as strtok_r gives it: runs of delimiters count as one.
// text is cut in place. NULL when there are fewer tokens.
char *str_get_nth_tok(char *text, const char *delims, int n);
// A new copy (os_free) of token n of a private copy of text, or NULL.
char *str_get_nth_tok_dup(const char *text, const char *delims, int n);

// ---- Command output ---------------------------------------------------------
// Among the "\n"-separated lines of text: a new string (os_free) holding
// token val_col, trimmed, of the first line whose token key_col equals key
// and that has a token val_col (tokens as str_get_nth_tok). NULL when none.
char *str_get_line_col_by_key(const char *text, const char *seps, const char *key, int key_col,
                              int val_col);
// A new string: token n, trimmed, of the first line that contains substr and
// has a token n; NULL when none.
char *str_get_line_tok_by_substr(const char *text, const char *substr, const char *seps, int n);

// Bounded strings: copy, append and format into a fixed buffer of `size`
// bytes (its NUL included). No call writes at or beyond dst + size.
//
// Strict forms (the default) treat a text that does not fit as an error: they
// log "buf_size=%u need_size=%u head=[%s]\n" with the head of the source,
// dump the stack, leave the destination empty (an append loses its old text
// too), set errno to ERANGE and return 34. Truncating forms (names ending in
// "2") keep what fits, NUL-terminate at dst[size - 1] and return 0 silently.
//
// A NULL destination, a size of 0 or a NULL source is a hard assertion.
//
// This header also declares (or includes) the string search and test tools,
// the allocation wrappers that end the process, quoting, replacing, the
// recent-lines buffer, the string stack, the string builder, and the in-place
// tools and double-NUL lists they build on.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "libpal/string/str_builder.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_zz.h"

#define STR_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- Copy -----------------------------------------------------------------
// The copies return 0 at once when dst == src.
int str_safecopy(char *dst, unsigned size, const char *src);   // 0 or 34
int str_safecopy2(char *dst, unsigned size, const char *src);  // always 0
// Exactly n bytes of src (NUL bytes among them too), then a NUL; 0 or 34.
int str_safecopy_n(char *dst, unsigned size, const char *src, unsigned n);
// Note the argument order. Truncating copy; returns strlen(dst).
unsigned str_safecopy2_len(char *dst, const char *src, unsigned size);
// n = -1 copies up to the NUL; n >= 0 copies exactly n bytes.
int str_safecopy_imp(char *dst, unsigned size, const char *src, int n, int strict);

// ---- Append ---------------------------------------------------------------
// An append destination without a NUL within `size` bytes is emptied and then
// a hard assertion.
int str_safecat(char *dst, unsigned size, const char *src);   // 0 or 34
int str_safecat2(char *dst, unsigned size, const char *src);  // always 0
int str_safecat_n(char *dst, unsigned size, const char *src, unsigned n);
int str_safecat_chr(char *dst, unsigned size, char ch);
int str_safecat_imp(char *dst, unsigned size, const char *src, int n, int strict);

// ---- Format ---------------------------------------------------------------
// Strict: the length, or on overflow the untruncated length (>= size) with buf
// empty (logged, errno untouched); a negative formatter result empties buf.
int str_sprintf_s(char *buf, unsigned size, const char *fmt, ...) STR_PRINTF(3, 4);
int str_vsprintf_s(char *buf, unsigned size, const char *fmt, va_list ap);
// Truncating: the number of characters stored.
int str_sprintf_s2(char *buf, unsigned size, const char *fmt, ...) STR_PRINTF(3, 4);
int str_vsprintf_s2(char *buf, unsigned size, const char *fmt, va_list ap);
int str_vsprintf_s_imp(char *buf, unsigned size, const char *fmt, va_list ap, int strict);

// Formatted append. Returns the new total length; -1 when buf holds no NUL
// within size (nothing changed), on a strict overflow or a formatter error
// (the old text is kept in both cases). The truncating form returns size - 1
// on overflow with the appended text cut.
int strcat_printf(char *buf, unsigned size, const char *fmt, ...) STR_PRINTF(3, 4);
int strcat_printf2(char *buf, unsigned size, const char *fmt, ...) STR_PRINTF(3, 4);
int strcat_vprintf(char *buf, unsigned size, const char *fmt, va_list ap, int strict);

// ---- Allocation that ends the process on failure ----------------------------
// Each is its os_ counterpart; on failure it logs a crit record with the errno
// text and ends the process with status 1, even when the record is filtered
// out by the log level.
void *safe_malloc(int size);              // zero-filled
void *safe_calloc(int n, int size);       // zero-filled
void *safe_realloc(void *p, int size);
char *safe_strdup(const char *s);
int safe_vasprintf(char **out, const char *fmt, va_list ap);
int safe_asprintf(char **out, const char *fmt, ...) STR_PRINTF(2, 3);

// ---- Search and test tools ------------------------------------------------
// Folding (the "i" forms): ASCII letters match regardless of case; every
// other byte must be equal.
int str_begin_with(const char *str, const char *prefix);   // empty prefix: 1
int str_ibegin_with(const char *str, const char *prefix);
int str_end_with(const char *str, const char *suffix);     // longer suffix: 0
int str_iend_with(const char *str, const char *suffix);
// 1 when str has 2+ characters, starts with `first` and ends with `last`.
int str_is_enclosed(const char *str, int first, int last);
// 1 when str is not empty and every character is ch.
int str_is_all_chr(const char *str, int ch);
// First occurrence of sub with folding. A sub longer than str gives NULL; an
// empty sub gives str unless str is empty. NULL arguments: hard assertion.
char *str_istr(const char *str, const char *sub);
// Last occurrence of sub. NULL arguments: hard assertion.
char *str_rstr(const char *str, const char *sub);
// First occurrence of word as a whole word: not preceded nor followed by an
// ASCII letter, a digit or '_'.
char *str_find_word(const char *str, const char *word);
char *str_ifind_word(const char *str, const char *word);
// One step of the whole-word search: *next (when given) is set to the place
// to resume from (NULL when no occurrence is left); returns the occurrence
// when it is a whole word, else NULL.
char *str_find_word_imp(const char *str, const char *word, char **next, int icase);
// The first occurrence in str of the first character of set (in set order)
// that occurs at all; this is not the leftmost set character of str.
char *str_pbrk(const char *str, const char *set);
// The last character of str that belongs to set.
char *str_rpbrk(const char *str, const char *set);
// The n-th occurrence of ch, counting from 1 (n <= 0 never matches).
char *str_nth_chr(const char *str, int ch, int n);
int str_count_chr(const char *str, int ch);
int str_count_chrs(const char *str, const char *set);
// 0 when word equals a whole item of the `sep`-separated list, else -1.
int str_sep_list_find(const char *word, const char *list, int sep);
// Index of the first string of a zz list equal to str, else -1.
int str_zz_index(const char *zz, const char *str);
// The first white-space character (space, \t \n \v \f \r) or the final NUL.
char *str_find_space(const char *str);
// str + 3 past a UTF-8 byte-order mark, else str.
char *str_skip_bom(const char *str);
// s, or "" for NULL: an optional text passed on where a text is required.
inline const char *str_or_empty(const char *s) { return s != nullptr ? s : ""; }

// ---- Small copies ---------------------------------------------------------
// The first min(strlen(text), blen - 1) characters without CR and LF, so that
// the head fits one log line. NULL text or buf, or blen 0: hard assertion.
char *str_get_head(const char *text, char *buf, unsigned blen);
// Copies the text before the first delimiter (or the NUL) into out and
// returns a pointer to that delimiter; NULL (logged) when it does not fit.
const char *str_ctok(const char *text, const char *delims, char *out, int out_size);
// Copies len bytes and a NUL; when len >= bsize it logs and keeps bsize - 1
// bytes (nothing at all for bsize 0).
char *str_copy_from_mem(char *buf, unsigned bsize, const void *mem, unsigned len);
// s becomes head + s within size bytes. 0, or 34 (ERANGE) with s empty and
// the strict overflow line logged when the result does not fit.
int str_add_head(char *s, unsigned size, const char *head);
// New os_malloc strings: a + b (NULL a: NULL; NULL b: a copy of a), and
// s + ch (NULL s or ch 0: NULL).
char *str_concat_new(const char *a, const char *b);
char *str_dup_add_chr(const char *s, int ch);
// Logs "off=%u %c=%c\n" at level err for each differing position below
// strlen(a); b's NUL counts as one difference and ends the walk.
void str_cmp_show_dbg(const char *a, const char *b);

// ---- Quoting --------------------------------------------------------------
// NULL or empty text: the quote twice. A text holding a character of set and
// not starting with the quote: quote + text + quote. Else the text. Strict
// writes into out; returns out.
char *str_quote_if_has_chr(const char *text, const char *set, int quote, char *out, unsigned size);
char *str_dquote_if_need(const char *text, char *out, unsigned size);        // " \t;"
char *str_squote_if_need(const char *text, char *out, unsigned size);        // " \t;"
char *str_dquote_if_var_chr(const char *text, char *out, unsigned size);     // " \t$%;"
char *str_squote_if_var_chr(const char *text, char *out, unsigned size);     // " \t$%;"
char *str_dquote_if_comment_chr(const char *text, char *out, unsigned size); // " #;"
// Quotes src so that a POSIX shell reads it back unchanged: it's becomes
// 'it'\''s'. Returns dst, or NULL (dst emptied) when it does not fit.
char *str_shell_quote(const char *src, char *dst, unsigned size);
// Strips blanks and enclosing quote pairs, repeatedly, until nothing changes.
char *str_trim_space_quote(char *str);

// ---- Replacing --------------------------------------------------------------
char *str_replace_chr(char *str, int from, int to);
char *str_replace_chr_n(char *str, int count, int from, int to);  // count 0: all
uint32_t *str_replace_chr32(uint32_t *text, uint32_t key, uint32_t value);
char *str_set_last_chr(char *str, int ch);
// Replaces the first `max` (0: all) non-overlapping occurrences of `from`
// (never empty) by `to`. Into out when given (NULL when the result and its
// NUL do not fit out_size), else into a new os_malloc string (NULL when
// memory is short). out must not overlap text.
char *str_replace_imp(const char *text, const char *from, const char *to, unsigned max, char *out,
                      unsigned out_size);
char *str_replace_buf(const char *text, const char *from, const char *to, char *out, unsigned out_size);
char *str_replace(const char *text, const char *from, const char *to);

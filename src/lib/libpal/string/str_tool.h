// In-place string tools: each changes a NUL-terminated string inside its own
// buffer and never allocates (except str_to_crlf). Unless stated otherwise a
// NULL string is returned unchanged.
#pragma once

#include <stdint.h>

// Ends the text in s (buffer of `size` bytes) with c: an empty text becomes
// c; a text already ending in c is kept; a text that fills the buffer has its
// last character replaced by c; otherwise c is appended. A buffer too small
// for the text (or for c and its NUL) is refused: soft assertion, -1.
int str_add_chr_not_exist_tail(char *s, uint32_t size, int c);

// Overwrites every character of s with NUL (NULL ignored).
void str_wipe(char *s);

// ASCII case changes; other bytes are left alone.
char *str_tolower(char *s);
char *str_toupper(char *s);

// Strips from both ends every byte below 0x80 for which pred (when given)
// answers non-zero or which equals c. A byte of 0x80 or above stops it.
char *str_trim_imp(char *s, int (*pred)(int), int c);
char *str_trim(char *s);          // white space (str_is_space)
char *str_trim_quotes(char *s);   // every ' and " at both ends, paired or not
char *str_trim_chr(char *s, int c);

// Cuts from the end every byte below 0x80 that belongs to `set`.
char *str_rtrim_set(char *s, const char *set);
// Trailing space, tab, VT and FF; a line end (LF, CR) stays.
char *str_rtrim_space(char *s);
char *str_rtrim_chr(char *s, int c);

// Deletions.
char *str_del_chrs(char *s, const char *set);      // every character in set
char *str_delchar(char *s, int c);                 // every c
char *str_del_each_chr(char *s, const char *set);  // str_delchar per set char
char *str_rdelchar(char *s, int c);                // the last c only; NULL s: hard assertion
char *str_squeeze_chr(char *s, int c);             // each run of c becomes one c

// Deletes the first and last character; a text shorter than 3 becomes empty.
char *str_strip_ends(char *s);
// str_strip_ends when s has 2+ characters, starts with `open` and ends with
// `close`; otherwise unchanged.
char *str_strip_pair(char *s, int open, int close);
// Cuts `suffix` off the end when s ends with it (case-sensitive).
char *str_del_tail_str(char *s, const char *suffix);

// Deletes min(n, length - pos) characters at pos; pos at or past the end
// changes nothing.
char *str_erase(char *s, uint32_t pos, uint32_t n);
// dst = src with the same deletion; dst may be src and must hold src.
char *str_erase_copy(char *dst, const char *src, uint32_t pos, uint32_t n);
// Deletes the first occurrence of sub: 1, or 0 when absent. An empty sub
// counts as found at the start and changes nothing.
int str_del_str(char *s, const char *sub);

char *str_reverse(char *s);

// A new os_malloc string (2 * length + 1 bytes) in which every line end
// (CR LF, lone CR, lone LF) is CR LF; NULL when memory is short.
char *str_to_crlf(const char *s);

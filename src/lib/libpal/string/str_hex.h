// Hex text: bytes to lowercase hexadecimal text and back.
//
// Either case is read; only "0123456789abcdef" is written. Bad input is
// reported by the return value alone; nothing here logs. All calls are
// reentrant.
#pragma once

#include <stdint.h>

// 0..15 for a hex digit, 255 for any other byte.
int str_hex_digit_value(int c);
// 256 entries: the digit value of each byte, -1 for bytes that are not hex
// digits. The table is constant and shared.
const int *str_hex_digit_table(void);
// 1 with *v set when c is a hex digit, else 0.
int str_hex_digit_get(unsigned char *v, int c);

// ---- Encoding -----------------------------------------------------------------
// len -1 means strlen(data). With buf NULL: the size needed, 2 * len + 1.
// -1 (nothing written) when size is smaller than that; otherwise writes the
// digits and a NUL and returns 2 * len.
int str_bin_encode_hex(const void *data, int len, char *buf, uint32_t size);
// A new text of the digits (os_malloc; caller frees); NULL when memory is
// short.
char *str_bin_encode_hex_dup(const void *data, int len);
// str_bin_encode_hex_dup of the text's bytes without its NUL.
char *str_encode_hex_dup(const char *s);
// 1 with 2n digits and a NUL in buf; 0 with buf "" when size < 2n + 1.
int str_bin_to_hex(const void *data, int n, char *buf, uint32_t size);

// ---- Decoding -----------------------------------------------------------------
// -1 for a text of odd length. With buf NULL: the size needed (length / 2,
// plus 1 with add_nul). -1 when size is smaller than that or a character is
// not a hex digit (buf may be partly written). Otherwise writes the bytes (and
// a 0 byte with add_nul) and returns length / 2.
int str_hex_decode_bin(const char *hex, int add_nul, void *buf, uint32_t size);
// A new buffer of the decoded bytes (no NUL added; caller frees) with *olen
// set; NULL on odd length, a bad digit or short memory.
unsigned char *str_hex_decode_dup(const char *hex, int *olen);
// Removes every blank, tab, CR and LF from hex in place, then
// str_hex_decode_dup.
unsigned char *str_hex_decode_dup_ws(char *hex, int *olen);
// A new NUL-terminated string of the decoded bytes, or NULL.
char *str_hex_decode_str_dup(const char *hex);
// Decodes hex to a string that must be non-empty and of even length. With
// keep it is returned as it is; otherwise it must be decimal digits and each
// pair is swapped ("2143" becomes "1234"). NULL on any failure.
char *str_hex_decode_swap_digits(const char *hex, int keep);

// Decodes a byte pattern: each pair of hex digits is one fixed byte (mask
// '_'), each lone '?' one wildcard byte (byte 0, mask '?'). Anything else,
// a '?' between the two digits of a pair included, or a digit left over
// makes the pattern invalid (-1). Returns the number of bytes; bytes and mask
// (one character per byte, no NUL) may be NULL to count only.
int str_hex_mask_decode(const char *pat, unsigned char *bytes, char *mask);
// Counts, then fills two new buffers (caller frees): *bytes and *mask (the
// mask NUL-terminated). Returns the count (also in *count); 0 or -1 from the
// count allocates nothing; -1 when memory is short.
int str_hex_mask_decode_dup(const char *pat, unsigned char **bytes, int *count, char **mask);

// Decodes len characters of hex as pairs into out (size bytes). 1 when every
// pair was decoded and no odd digit is left; 0 for a bad digit, a full buffer
// or an odd digit left over. *count (when given) receives the bytes written
// once the pairs run out (also for an odd length).
int str_hex_to_bin(const char *hex, uint32_t len, void *out, int size, int *count);

// Decodes pairs separated by one *sep character ("00:1a:2b" with ":"), or
// following each other when sep is NULL or "". 0 when the whole text was
// decoded; 1 for a NULL text or out, a digit left over, a non-hex digit, a
// character between pairs that is not the separator, a separator with no
// pair after it, or more pairs than out_size bytes.
int str_hex_sep_decode(const char *hex, const char *sep, void *out, uint32_t out_size);

// Decodes pairs of digits, skipping "_", " ", "-", "." and ":" between them.
// -1 for a NULL text, len < 2, a NULL out, len / 3 >= size, a character that
// does not start a pair of digits, or more than size bytes. A single digit in
// the last position is not read. Returns the number of bytes.
int str_hex_decode_skip_sep(const char *s, int len, void *out, int size);

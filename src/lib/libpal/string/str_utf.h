// Text encodings: one-character-at-a-time conversion between UTF-8, UTF-16
// in either byte order, 32-bit code points and 7-bit text; whole-string
// wrappers between UTF-8 and UTF-16LE; zero-terminated 16-bit strings; and
// the transfer-rate and count texts of progress lines.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Encoding types of str_utf_convert. Types 2 and 3 have no encoding of their
// own: as a source each character is 4 bytes whose first byte is the code
// point; as a destination they are refused with EBADF.
#define STR_ENC_UTF16BE 0
#define STR_ENC_UTF16LE 1
#define STR_ENC_UCS4 4   // one 32-bit code point per character, host order
#define STR_ENC_UTF8 5
#define STR_ENC_ASCII 6  // source: bytes 0..127; destination: one big-endian
                         // 16-bit unit per character, U+FFFD from 128 on

// Converts *in_left bytes at *in from type `from` to type `to`. Every code
// point must lie in 0..0x10FFFF outside the surrogates; UTF-8 input must be
// the shortest form and free of U+FFFE and U+FFFF.
// With out (or *out) NULL nothing is written and only the count grows.
// Otherwise *out and *out_left advance past what is written.
// Result: the output bytes produced (or needed); -1 with errno EILSEQ (an
// invalid character), E2BIG (output full) or EBADF (unsupported type). An
// incomplete character at the end of the input sets errno to EINVAL and
// returns the count so far. In every case *in and *in_left stop at the
// character that failed. NULL or empty input gives 0.
ssize_t str_utf_convert(int from, int to, const char **in, size_t *in_left, char **out, size_t *out_left);

// Whole zero-terminated strings; the terminator is converted too. Sizes are
// bytes. The plain forms return dst, or NULL on failure (dst then holds a
// partial, unterminated result); the _s forms always return dst, an empty
// string on failure.
char *str_utf16_to_utf8(const uint16_t *src, char *dst, int dst_size);
char *str_utf16_to_utf8_s(const uint16_t *src, char *dst, int dst_size);
// UTF-8 bytes the source needs, NUL included; -1 on failure.
int str_utf16_to_utf8_len(const uint16_t *src);
// Converts into dst of *size bytes: 1, or 0 on failure or a NULL size. With
// dst NULL, stores the bytes needed (NUL included) in *size instead.
int str_utf16_to_utf8_size(char *dst, int *size, const uint16_t *src);
uint16_t *str_utf8_to_utf16(const char *src, uint16_t *dst, int dst_size);
uint16_t *str_utf8_to_utf16_s(const char *src, uint16_t *dst, int dst_size);
// UTF-16 bytes the source needs, its zero unit included; -1 on failure.
int str_utf8_to_utf16_len(const char *src);

// Stores unit high byte first when bit 0 of order is 0, low byte first when 1.
void str_utf16_put(void *buf, uint16_t unit, int order);
// The 1 to 4 UTF-8 bytes of cp, stored when buf is not NULL. A value above
// 0x10FFFF is written as the single byte '?'.
int str_utf8_put(void *buf, uint32_t cp);

// Zero-terminated 16-bit strings.
size_t str_wlen(const uint16_t *s);
uint16_t *str_wcpy(uint16_t *dst, const uint16_t *src);
uint16_t *str_wcat(uint16_t *dst, const uint16_t *src);

// Text in a numbered code page as a new UTF-8 string. This system has no
// code-page converter: always NULL, nothing allocated.
char *str_iconv_to_utf8(int code_page, const char *text);

// Bytes per second with binary units: "3.000GB/S", "1.50MB/S", "2.0KB/S",
// "1024B/S" (each unit from strictly above its size).
char *str_fmt_rate(double bytes_per_sec, char *buf, int len);
// A count with the units Q (10^3), W (10^4) and Y (10^8): "999 B", "1.00 Q",
// "1.25 W", "2.50 Y".
char *str_fmt_count(uint64_t n, char *buf, int len);

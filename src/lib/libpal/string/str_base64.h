// Base64 (RFC 4648 rules) in the standard alphabet ("+/", padding "=") and a
// URL-safe alphabet ("-_", padding ","). The decoder reads either alphabet.
//
// Encoding n bytes gives ((n + 2) / 3) * 4 characters; a buffer needs one
// more byte for the NUL. Inputs of 0x3FFFFFFF bytes or more are refused.
#pragma once

#include <stdint.h>

// Buffer size (NUL included) for the encoding of n bytes.
#define PL_BASE64_ENCODE_LEN(n) (((((uint32_t)(n)) + 2) / 3) * 4 + 1)

// Encodes n bytes into out (size bytes) with its NUL. Returns the characters
// written (padding included, NUL not), or -1 with the soft assertion
// "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))" for
// a NULL argument, n >= 0x3FFFFFFF or size < PL_BASE64_ENCODE_LEN(n).
int str_base64_encode_imp(const void *ib, uint32_t in, char *ob, uint32_t on, int url);
int str_base64_encode(const void *ib, uint32_t in, char *ob, uint32_t on);
int str_base64_encode_url(const void *ib, uint32_t in, char *ob, uint32_t on);

// Encodes the text's bytes INCLUDING its NUL (strlen + 1 bytes), so that the
// decoded buffer carries its own terminator. On failure out is "" and
// "str_base64_encode ib=[%s] failed" is logged. Returns out.
char *str_base64_encode_buf_imp(const char *s, char *out, int size, int url);
char *str_base64_encode_buf(const char *s, char *out, int size);
char *str_base64_encode_url_buf(const char *s, char *out, int size);

// A new zeroed buffer of PL_BASE64_ENCODE_LEN(n) bytes holding the encoding
// (caller frees); NULL when memory is short or n is refused.
char *str_base64_encode_dup(const void *ib, uint32_t in);
char *str_base64_encode_url_dup(const void *ib, uint32_t in);

// Encodes the text's bytes WITHOUT its NUL, standard alphabet, into out.
// A result that does not fit is reported by the strict append (logged, out
// emptied). Returns 0. Used for Basic credentials.
int str_base64_encode_text(const char *s, char *out, int size);

// Decodes into out: stops at the NUL, at "," or at "=" (so padding is
// optional and what follows it is ignored). Returns the bytes written (no
// NUL added), or -1: a NULL argument (soft assertion "ib && ob"), a character
// outside both alphabets (logged "invalid chr=0x%x [%c]"), or more bytes than
// size.
int str_base64_decode(const char *ib, void *ob, uint32_t on);
// The same for the first in characters of ib, for a caller that knows the
// text's length (in = strlen(ib) decodes as str_base64_decode does). A NUL
// among them ends the text like padding; ib need not be NUL-terminated.
int str_base64_decode_n(const char *ib, uint32_t in, void *ob, uint32_t on);
// Clears out[0], then str_base64_decode; a failure logs
// "str_base64_decode ib=[%s] failed". No NUL is added. Returns out.
char *str_base64_decode_buf(const char *ib, char *ob, uint32_t on);
// A new buffer (strlen(ib) bytes, at least 1; caller frees) of the decoded
// bytes with *on set, or NULL on failure. NULL ib or on is a hard assertion.
char *str_base64_decode_alloc(const char *ib, int *on);

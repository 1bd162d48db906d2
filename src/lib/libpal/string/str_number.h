// Number text: character-class test, strict parsers of one plain number and
// the parser of program-source number literals.
//
// None of these calls changes its input; all are stateless and reentrant
// (their scratch copies live on the caller's stack).
#pragma once

#include <stdint.h>

#include "libpal/value/pl_value.h"

// Character classes of str_is_class, combinable.
#define STR_CLASS_ALPHA 0x1  // A-Z, a-z
#define STR_CLASS_DIGIT 0x2  // 0-9
#define STR_CLASS_XDIGIT 0x4 // 0-9, A-F, a-f

// 1 when every character of s is in one of the classes (an empty s gives 1),
// else 0.
int str_is_class(const char *s, uint32_t classes);

// Strict parsers. The text, less surrounding blanks, must be one complete
// number; anything else is logged ("null str [%s]", "illegal char [%s]",
// "overflow [%s]") and gives 0. Texts of 4096 characters or more give 0.
//
// Signed decimal with one optional leading '+' or '-'. A NULL text is a hard
// assertion of the bounded copy.
int32_t str_atoi(const char *s);
int64_t str_atoll(const char *s);

// Unsigned decimal, no sign. A NULL text is the hard assertion "s!=NULL".
uint64_t str_ato64u(const char *s);
uint32_t str_ato32u(const char *s);
uint16_t str_ato16u(const char *s);
uint8_t str_ato8u(const char *s);

// Hexadecimal digits of either case, no "0x" prefix, no sign. A non-zero
// digit beyond the type's width logs "overlimit [%s]" and the result is the
// value modulo 2^width. A NULL text is the hard assertion "s!=NULL".
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint16_t str_ato16x(const char *s);
uint8_t str_ato8x(const char *s);

// Reads a program-source number literal: decimal, octal ("0" prefix),
// hexadecimal ("0x") or binary ("0b") integers with U and L suffixes, and
// decimal or hexadecimal floating numbers. base is 0 (from the prefix), 2, 8,
// 10 or 16; the "0x" and "0b" prefixes and the octal rule for a leading '0'
// apply whatever the base. out is cleared first and gets type VALUE_TYPE_I32,
// _U32, _I64, _U64 or _DOUBLE; a text that is not accepted gives the invalid
// result, VALUE_TYPE_U64 with value 0. An integer overflow keeps the low 64
// bits. verbose != 0 logs why a text was refused. Returns out.
value2_t *str_parse_all_number_s(value2_t *out, const char *s, int base, int verbose);

// The literal step of str_parse_all_number_s: s is the trimmed text without
// its sign. Returns 0, or -1 with out set to the invalid result.
int str_parse_all_number_imp(value2_t *out, const char *s, int base, int verbose);

// str_parse_all_number_s, not verbose, read back as one type; the invalid
// result reads as 0. Base 10, except str_parse_x64 (base 16).
uint64_t str_parse_u64(const char *s);
int64_t str_parse_i64(const char *s);
double str_parse_double(const char *s);
uint64_t str_parse_x64(const char *s);

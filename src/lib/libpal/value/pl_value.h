// Typed values: one scalar together with its type code.
//
// The type codes are shared with the packed record schemas and the
// comparator tables: an even code names a type, the next odd code names the
// same type reached through a pointer to the element.
#pragma once

#include <stdint.h>

#define VALUE_TYPE_U8 2
#define VALUE_TYPE_U16 6
#define VALUE_TYPE_I32 8
#define VALUE_TYPE_U32 10
#define VALUE_TYPE_I64 12
#define VALUE_TYPE_U64 14
#define VALUE_TYPE_CHAR 16
#define VALUE_TYPE_INT 22
#define VALUE_TYPE_PINT 23  // int reached through value.pint
#define VALUE_TYPE_PTR 24
#define VALUE_TYPE_DOUBLE 26
#define VALUE_TYPE_STRING 28

// A typed value owns nothing: whoever fills it keeps the text or the int it
// points to alive. The narrow unsigned types live in the low bytes of value.
typedef struct value2_s {
  int32_t type;
  alignas(8) union {
    uint8_t u8;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int i;
    int64_t i64;
    uint64_t u64;
    double d;
    char *str;
    int *pint;
  } value;
  // A second reading of the value, filled and read only by the rule filter:
  // the decimal text of a number or the numeric reading of a string; zero
  // when absent.
  alignas(8) union {
    char *str;
    uint64_t u64;
  } companion;
} value2_t;

static_assert(sizeof(value2_t) == 24, "value2_t is type, pad, 8-byte value, 8-byte companion");

// Calls on a type they do not handle log "unsupport type=%d\n" (err) and
// change nothing.

// VALUE_TYPE_INT / VALUE_TYPE_PINT only: text read with str_atoi. 0 / -1.
int value2_set_str(value2_t *v, const char *text);
// VALUE_TYPE_INT / VALUE_TYPE_PINT only: the int as "%d" into buf. 0, or -1
// for another type or when the text does not fit (buf is then empty).
int value2_get_str(const value2_t *v, char *buf, unsigned size);

// I32 sign-extended, U32 zero-extended, I64 and U64 as stored, DOUBLE cut
// toward zero (a negative double wraps as its signed value does, NaN gives 0,
// values beyond the range saturate). Other types: stack dump, all ones.
uint64_t value2_get_u64(const value2_t *v);
// As value2_get_u64, DOUBLE cut toward zero into int64 (NaN 0, saturating).
// Other types: stack dump, -1.
int64_t value2_get_i64(const value2_t *v);
// The four integer types by their signedness, DOUBLE as stored. Other
// types: stack dump, -1.0.
double value2_get_double(const value2_t *v);

// Negates in place: integers in two's complement within their width, DOUBLE
// by its sign bit. Returns -2 when an I32, I64 or DOUBLE value was negative
// before (the number parser's sign of an overflow; the most negative integer
// stays as it is), 0 otherwise; other types: stack dump, -1.
int value2_minus(value2_t *v);

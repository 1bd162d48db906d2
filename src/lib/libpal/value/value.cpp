#include "libpal/value/pl_value.h"

#include <math.h>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/value/value_imp.h"

namespace {

// 2^63 and 2^64 are exact doubles; every double at or beyond them is out of
// the target range, every one below converts without undefined behaviour.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

int64_t double_to_i64(double d) {
  if (isnan(d)) return 0;
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return (int64_t)d;
}

// A negative double wraps as the int64 it truncates to, so "-1" read as a
// double gives the same 64 bits as "-1" read as an integer.
uint64_t double_to_u64(double d) {
  if (isnan(d)) return 0;
  if (d >= kTwo64) return UINT64_MAX;
  if (d >= 0.0) return (uint64_t)d;
  return (uint64_t)double_to_i64(d);
}

}  // namespace

void value2_log_unsupported(int type) { PAL_LOG(LOG2_ERR, "unsupport type=%d\n", type); }

uint64_t value2_get_u64(const value2_t *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: return (uint64_t)(int64_t)v->value.i32;
    case VALUE_TYPE_U32: return v->value.u32;
    case VALUE_TYPE_I64:
    case VALUE_TYPE_U64: return v->value.u64;
    case VALUE_TYPE_DOUBLE: return double_to_u64(v->value.d);
    default: break;
  }
  value2_log_unsupported(v->type);
  pl_dump_stack();
  return UINT64_MAX;
}

int64_t value2_get_i64(const value2_t *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: return v->value.i32;
    case VALUE_TYPE_U32: return v->value.u32;
    case VALUE_TYPE_I64: return v->value.i64;
    case VALUE_TYPE_U64: return (int64_t)v->value.u64;
    case VALUE_TYPE_DOUBLE: return double_to_i64(v->value.d);
    default: break;
  }
  value2_log_unsupported(v->type);
  pl_dump_stack();
  return -1;
}

double value2_get_double(const value2_t *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: return (double)v->value.i32;
    case VALUE_TYPE_U32: return (double)v->value.u32;
    case VALUE_TYPE_I64: return (double)v->value.i64;
    case VALUE_TYPE_U64: return (double)v->value.u64;
    case VALUE_TYPE_DOUBLE: return v->value.d;
    default: break;
  }
  value2_log_unsupported(v->type);
  pl_dump_stack();
  return -1.0;
}

int value2_minus(value2_t *v) {
  switch (v->type) {
    case VALUE_TYPE_I32: {
      int ret = v->value.i32 < 0 ? -2 : 0;
      v->value.u32 = 0u - v->value.u32;
      return ret;
    }
    case VALUE_TYPE_I64: {
      int ret = v->value.i64 < 0 ? -2 : 0;
      v->value.u64 = 0u - v->value.u64;
      return ret;
    }
    case VALUE_TYPE_U32:
      v->value.u32 = 0u - v->value.u32;
      return 0;
    case VALUE_TYPE_U64:
      v->value.u64 = 0u - v->value.u64;
      return 0;
    case VALUE_TYPE_DOUBLE: {
      // The sign bit, not 0.0 - d: 0.0 and -0.0 turn into each other, and
      // neither -0.0 nor a NaN counts as having been negative.
      int ret = v->value.d < 0.0 ? -2 : 0;
      v->value.u64 ^= UINT64_C(0x8000000000000000);
      return ret;
    }
    default: break;
  }
  value2_log_unsupported(v->type);
  pl_dump_stack();
  return -1;
}

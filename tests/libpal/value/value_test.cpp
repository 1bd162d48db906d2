/*
 * Checks value2_t, a type tag with an eight-byte union, from its memory layout up to its
 * conversions. Small builders make tagged values, which the parameterised suites pass through the
 * numeric getters and the in-place negation; separate tests cover NaN, text conversion and
 * unsupported types. Refusals are checked twice, by return code and by the lines a LogCapture
 * holds, so the capture has to exist before the call under test.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "libpal/value/pl_value.h"
#include "support/log_capture.h"

namespace {

// Each builder starts from v{} so that the tag and one union member are set on a cleared struct;
// Value2Minus later compares the full 64 bits.
value2_t I32(int32_t x) { value2_t v{}; v.type = VALUE_TYPE_I32; v.value.i32 = x; return v; }
value2_t U32(uint32_t x) { value2_t v{}; v.type = VALUE_TYPE_U32; v.value.u32 = x; return v; }
value2_t I64(int64_t x) { value2_t v{}; v.type = VALUE_TYPE_I64; v.value.i64 = x; return v; }
value2_t U64(uint64_t x) { value2_t v{}; v.type = VALUE_TYPE_U64; v.value.u64 = x; return v; }
value2_t Dbl(double x) { value2_t v{}; v.type = VALUE_TYPE_DOUBLE; v.value.d = x; return v; }

}  // namespace

TEST(Value2Layout, TypeThenEightByteValueThenCompanion) {
  EXPECT_EQ(offsetof(value2_t, value), 8u);
  EXPECT_EQ(offsetof(value2_t, companion), 16u);
  value2_t v{};
  // The expectations below hold on a little-endian host, where the lowest byte, 0x88, sits at the
  // union's own address.
  v.value.u64 = UINT64_C(0x1122334455667788);
  EXPECT_EQ(v.value.u8, 0x88);  // narrow types in the low bytes
  EXPECT_EQ(v.value.u16, 0x7788);
}

struct GetCase {
  value2_t v;
  uint64_t u64;
  int64_t i64;
  double d;
};

class Value2Getters : public ::testing::TestWithParam<GetCase> {};

TEST_P(Value2Getters, ReadEachTypeBySignedness) {
  const GetCase &c = GetParam();
  EXPECT_EQ(value2_get_u64(&c.v), c.u64);
  EXPECT_EQ(value2_get_i64(&c.v), c.i64);
  EXPECT_EQ(value2_get_double(&c.v), c.d);
}

// I32 is sign-extended, so -1 reads as UINT64_MAX, while U32 is zero-extended. Doubles truncate
// toward zero: -3.99 gives -3, and the unsigned getter returns that same bit pattern. UINT64_MAX
// has no exact double, so it rounds up to 2^64.
INSTANTIATE_TEST_SUITE_P(
    Value2, Value2Getters,
    ::testing::Values(GetCase{I32(-1), UINT64_MAX, -1, -1.0},
                      GetCase{I32(INT32_MIN), UINT64_C(0xFFFFFFFF80000000), INT32_MIN, -2147483648.0},
                      GetCase{U32(4294967295u), 4294967295u, 4294967295, 4294967295.0},
                      GetCase{I64(-5), (uint64_t)-5, -5, -5.0},
                      GetCase{U64(UINT64_MAX), UINT64_MAX, -1, 18446744073709551616.0},
                      GetCase{Dbl(3.99), 3, 3, 3.99},
                      GetCase{Dbl(-3.99), (uint64_t)-3, -3, -3.99},
                      // Out of range and NaN are defined: saturate, NaN 0.
                      GetCase{Dbl(1e30), UINT64_MAX, INT64_MAX, 1e30},
                      GetCase{Dbl(-1e30), (uint64_t)INT64_MIN, INT64_MIN, -1e30}));

TEST(Value2Getters, NanDoubleReadsAsZeroInteger) {
  value2_t v = Dbl(NAN);
  EXPECT_EQ(value2_get_u64(&v), 0u);
  EXPECT_EQ(value2_get_i64(&v), 0);
}

// The error value is -1 in each getter's return type, which for u64 is UINT64_MAX. A valid I32(-1)
// reads the same, so the result alone cannot tell a caller that the type was refused.
TEST(Value2Getters, UnsupportedTypeLogsDumpsAndGivesTheErrorValue) {
  value2_t v{};
  v.type = VALUE_TYPE_STRING;
  v.value.str = const_cast<char *>("12");
  LogCapture cap;
  EXPECT_EQ(value2_get_double(&v), -1.0);
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unsupport type=28\n");
  EXPECT_EQ(cap.lines()[1], "[release no stack info]\n");
  cap.clear();
  EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
  EXPECT_EQ(value2_get_i64(&v), -1);
  // Two lines per refused getter: the type message, then the stack line.
  EXPECT_EQ(cap.lines().size(), 4u) << cap.text();
  EXPECT_EQ(v.type, VALUE_TYPE_STRING);
}

struct MinusCase {
  value2_t before;
  value2_t after;
  int ret;
};

class Value2Minus : public ::testing::TestWithParam<MinusCase> {};

TEST_P(Value2Minus, NegatesInPlaceAndFlagsAValueThatWasNegative) {
  // A copy is taken because value2_minus writes to its argument and GetParam returns a const
  // reference.
  MinusCase c = GetParam();
  EXPECT_EQ(value2_minus(&c.before), c.ret);
  EXPECT_EQ(c.before.type, c.after.type);
  // Comparing raw bits rather than numbers separates 0.0 from -0.0, which compare equal as
  // doubles.
  EXPECT_EQ(c.before.value.u64, c.after.value.u64);
}

// The return value describes the number before negation: -2 if it was below zero, otherwise 0.
// -0.0 gives 0, so the sign bit alone does not count. Integers wrap: INT32_MIN negates to itself
// and still returns -2, and unsigned 1 becomes 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Value2, Value2Minus,
    ::testing::Values(MinusCase{I64(5), I64(-5), 0}, MinusCase{I64(-5), I64(5), -2},
                      MinusCase{I32(7), I32(-7), 0}, MinusCase{I32(INT32_MIN), I32(INT32_MIN), -2},
                      MinusCase{I64(INT64_MIN), I64(INT64_MIN), -2}, MinusCase{I32(0), I32(0), 0},
                      MinusCase{U32(1), U32(0xFFFFFFFFu), 0}, MinusCase{U64(1), U64(UINT64_MAX), 0},
                      MinusCase{Dbl(2.5), Dbl(-2.5), 0}, MinusCase{Dbl(-2.5), Dbl(2.5), -2},
                      MinusCase{Dbl(0.0), Dbl(-0.0), 0}, MinusCase{Dbl(-0.0), Dbl(0.0), 0}));

TEST(Value2Minus, I32KeepsTheUpperHalfOfTheValueUntouched) {
  value2_t v = I32(1);
  v.value.u64 |= UINT64_C(0xABCD000000000000);
  value2_minus(&v);
  EXPECT_EQ(v.value.i32, -1);
}

TEST(Value2Minus, NegatedNanIsNotCountedAsNegative) {
  value2_t v = Dbl(NAN);
  // NaN is not less than zero, so the result is 0 even though the sign bit is flipped.
  EXPECT_EQ(value2_minus(&v), 0);
  EXPECT_TRUE(isnan(v.value.d));
  EXPECT_TRUE(signbit(v.value.d));
}

TEST(Value2Minus, UnsupportedTypeIsRefusedUnchanged) {
  value2_t v{};
  v.type = VALUE_TYPE_INT;
  v.value.i = 4;
  LogCapture cap;
  // Refusal is -1, distinct from the -2 that reports a successfully negated negative.
  EXPECT_EQ(value2_minus(&v), -1);
  EXPECT_EQ(v.value.i, 4);
  EXPECT_TRUE(cap.contains("unsupport type=22\n")) << cap.text();
}

TEST(Value2Text, SetAndGetTheIntHeldOrPointedTo) {
  value2_t v{};
  v.type = VALUE_TYPE_INT;
  // Blanks on either side of the number are accepted.
  EXPECT_EQ(value2_set_str(&v, " -42 "), 0);
  EXPECT_EQ(v.value.i, -42);
  char buf[16];
  EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "-42");

  int target = 0;
  value2_t p{};
  p.type = VALUE_TYPE_PINT;
  p.value.pint = &target;
  // For the pointer type the text is parsed into the int that pint refers to, so the caller's
  // variable changes.
  EXPECT_EQ(value2_set_str(&p, "2147483647"), 0);
  EXPECT_EQ(target, 2147483647);
  EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2147483647");
}

TEST(Value2Text, OtherTypesAreRefusedWithoutAStackDump) {
  value2_t v = U32(9);
  LogCapture cap;
  EXPECT_EQ(value2_set_str(&v, "5"), -1);
  EXPECT_EQ(v.value.u32, 9u);
  char buf[8] = "keep";
  EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "keep");
  // One line per refused call; the getters above would have logged a second, stack line each.
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unsupport type=10\n");
  EXPECT_EQ(cap.lines()[1], "unsupport type=10\n");
}

TEST(Value2Text, TextThatDoesNotFitIsAFailure) {
  value2_t v{};
  v.type = VALUE_TYPE_INT;
  v.value.i = -123456;
  char buf[4];
  LogCapture cap;
  // "-123456" needs eight bytes with its terminator. With only four the call fails and leaves an
  // empty string, not a shortened number that could be mistaken for a real one.
  EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(Value2Text, PointerTypeWithoutItsIntIsRefused) {
  value2_t p{};
  // pint is still null from p{}, so both calls must check it before following it.
  p.type = VALUE_TYPE_PINT;
  char buf[8];
  LogCapture cap;
  EXPECT_EQ(value2_set_str(&p, "1"), -1);
  EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), -1);
  EXPECT_TRUE(cap.contains("expr[v->value.pint!=NULL]: chk_assert failed\n")) << cap.text();
}

/*
 * Checks two kinds of number parser. The strict ones accept one number of a fixed type and
 * otherwise log a reason; the literal parser picks the result type from the value, suffix and
 * notation, and stays quiet unless asked to be verbose. Tables of cases go through run_strict or
 * check_literals, which give each case its own log capture so that messages cannot carry over. The
 * wrapper tests at the end show how typed results convert to plain integers and doubles.
 */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/string/str_number.h"
#include "support/log_capture.h"

namespace {

// Expected word for word as the second log line of an err-level report.
const char kStack[] = "[release no stack info]\n";

// One strict-parser case: the text, the result and the first log line
// (nullptr: the call logs nothing). Err-level lines are followed by the
// stack dump.
template <typename T>
struct StrictCase {
  const char *in;
  // Also the expected result on failure, which is not always 0: the hex parsers keep the low
  // digits.
  T want;
  const char *line;
  // True for overflow and overlimit reports, false for empty text and illegal characters.
  bool stack;
};

// T is deduced from both the parser and the table, so a table must use exactly the parser's return
// type.
template <typename T>
void run_strict(T (*parse)(const char *), const StrictCase<T> *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const StrictCase<T> &c = cases[i];
    // Created afresh for each case, so the line counts below belong to a single call.
    LogCapture cap;
    EXPECT_EQ(parse(c.in), c.want) << "[" << c.in << "]";
    if (c.line == nullptr) {
      EXPECT_TRUE(cap.lines().empty()) << "[" << c.in << "] " << cap.text();
      continue;
    }
    // A fatal check, because the lines are indexed next. A mismatch leaves this function and skips
    // the remaining cases.
    ASSERT_EQ(cap.lines().size(), c.stack ? 2u : 1u) << "[" << c.in << "] " << cap.text();
    EXPECT_EQ(cap.lines()[0], std::string(c.line) + "\n");
    if (c.stack) {
      EXPECT_EQ(cap.lines()[1], kStack);
    }
  }
}

}  // namespace

TEST(StrIsClass, EveryCharacterMustBeInAChosenClass) {
  struct Case { const char *s; uint32_t cls; int want; };
  // Empty text passes even with no class chosen, since no character fails. Classes combine by OR,
  // and a byte above 127 is not a letter.
  const Case cases[] = {
      {"", 0, 1},
      {"", STR_CLASS_DIGIT, 1},
      {"12ab", STR_CLASS_DIGIT | STR_CLASS_ALPHA, 1},
      {"12ab", STR_CLASS_DIGIT, 0},
      {"12ab", STR_CLASS_XDIGIT, 1},
      {"12ag", STR_CLASS_XDIGIT, 0},
      {"Zz", STR_CLASS_ALPHA, 1},
      {"a b", STR_CLASS_ALPHA, 0},
      {"\xe9", STR_CLASS_ALPHA, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(str_is_class(c.s, c.cls), c.want) << c.s << " " << c.cls;
}

TEST(StrAtoi, AcceptsOneSignedNumberWithinInt32) {
  // Surrounding white space is removed before the report, so " 4 2" is logged as "4 2", while
  // all-blank text is logged as given. A lone sign reads as 0 without a message. 6442450940 cut to
  // 32 bits is 2147483644, a legal int32, so the range check cannot rely on the truncated value.
  const StrictCase<int32_t> cases[] = {
      {" -42 ", -42, nullptr, false},
      {"\t+7\n", 7, nullptr, false},
      {"007", 7, nullptr, false},
      {"2147483647", 2147483647, nullptr, false},
      {"-2147483648", INT32_MIN, nullptr, false},
      {"-", 0, nullptr, false},
      {"+", 0, nullptr, false},
      {"", 0, "null str []", false},
      {"   ", 0, "null str [   ]", false},
      {" 4 2", 0, "illegal char [4 2]", false},
      {"1.5", 0, "illegal char [1.5]", false},
      {"0x10", 0, "illegal char [0x10]", false},
      {"--1", 0, "illegal char [--1]", false},
      {"2147483648", 0, "overflow [2147483648]", true},
      {"-2147483649", 0, "overflow [-2147483649]", true},
      {"6442450940", 0, "overflow [6442450940]", true},
  };
  run_strict(str_atoi, cases, sizeof cases / sizeof cases[0]);
}

TEST(StrAtoll, AcceptsTheWholeInt64Range) {
  // The magnitude 9223372036854775808 is legal only with a minus sign, so the limit depends on the
  // sign.
  const StrictCase<int64_t> cases[] = {
      {"9223372036854775807", INT64_MAX, nullptr, false},
      {"-9223372036854775808", INT64_MIN, nullptr, false},
      {"9223372036854775808", 0, "overflow [9223372036854775808]", true},
      {"-9223372036854775809", 0, "overflow [-9223372036854775809]", true},
      {" -12 ", -12, nullptr, false},
  };
  run_strict(str_atoll, cases, sizeof cases / sizeof cases[0]);
}

TEST(StrAtoU, RefusesSignsAndValuesAboveTheType) {
  // Leading zeros do not count towards overflow. 30000000000000000000 wraps to
  // 11553255926290448384, which is larger than the 3000000000000000000 before the last digit, so
  // testing whether the value shrank would miss it.
  const StrictCase<uint64_t> c64[] = {
      {"18446744073709551615", UINT64_MAX, nullptr, false},
      {"0000000000000000000000000001", 1, nullptr, false},
      {" 12\r\n", 12, nullptr, false},
      {"+5", 0, "illegal char [+5]", false},
      {"-0", 0, "illegal char [-0]", false},
      {"", 0, "null str []", false},
      {"18446744073709551616", 0, "overflow [18446744073709551616]", true},
      {"30000000000000000000", 0, "overflow [30000000000000000000]", true},
  };
  run_strict(str_ato64u, c64, sizeof c64 / sizeof c64[0]);
  const StrictCase<uint32_t> c32[] = {
      {"4294967295", UINT32_MAX, nullptr, false},
      {"4294967296", 0, "overflow [4294967296]", true},
  };
  run_strict(str_ato32u, c32, sizeof c32 / sizeof c32[0]);
  const StrictCase<uint16_t> c16[] = {
      {"65535", 65535, nullptr, false},
      {"65536", 0, "overflow [65536]", true},
  };
  run_strict(str_ato16u, c16, sizeof c16 / sizeof c16[0]);
  // The same trap in 8 bits: 300 wraps to 44, still above the 30 reached one digit earlier.
  const StrictCase<uint8_t> c8[] = {
      {"255", 255, nullptr, false},
      {"256", 0, "overflow [256]", true},
      {"300", 0, "overflow [300]", true},
      {"1x", 0, "illegal char [1x]", false},
  };
  run_strict(str_ato8u, c8, sizeof c8 / sizeof c8[0]);
}

TEST(StrAtoX, KeepsTheValueModuloTheWidthAndReportsLostDigits) {
  // Each hex digit moves the value up four bits. In "1ff" the 1 falls off the top, leaving 255,
  // and the loss is logged; a lost zero is not.
  const StrictCase<uint8_t> c8[] = {
      {"FF", 255, nullptr, false},
      {"ff", 255, nullptr, false},
      {" 0ff ", 255, nullptr, false},
      {"1ff", 255, "overlimit [1ff]", true},
      {"0x10", 0, "illegal char [0x10]", false},
      {"-1", 0, "illegal char [-1]", false},
      {"", 0, "null str []", false},
  };
  run_strict(str_ato8x, c8, sizeof c8 / sizeof c8[0]);
  // Five digits in a 16-bit result: the leading 1 is lost and 0x2345 remains.
  const StrictCase<uint16_t> c16[] = {
      {"12345", 0x2345, "overlimit [12345]", true},
      {"0000beef", 0xbeef, nullptr, false},
  };
  run_strict(str_ato16x, c16, sizeof c16 / sizeof c16[0]);
  const StrictCase<uint32_t> c32[] = {
      {"DeadBeef", 0xdeadbeefu, nullptr, false},
      {"000000000ffffffff", 0xffffffffu, nullptr, false},
      // Only the first lost non-zero digit is reported.
      {"1f00000001", 1, "overlimit [1f00000001]", true},
  };
  run_strict(str_ato32x, c32, sizeof c32 / sizeof c32[0]);
  const StrictCase<uint64_t> c64[] = {
      {"1ffffffffffffffff", UINT64_MAX, "overlimit [1ffffffffffffffff]", true},
      {"0123456789abcdef", 0x0123456789abcdefull, nullptr, false},
  };
  run_strict(str_ato64x, c64, sizeof c64 / sizeof c64[0]);
}

TEST(StrAtoStrict, TextTooLongForTheScratchGivesZero) {
  // 4096 characters leave no room for the NUL, while 4095 fit. The refusal is logged with the
  // empty-text message, not as an overflow.
  const std::string digits(4096, '1');
  LogCapture cap;
  EXPECT_EQ(str_atoi(digits.c_str()), 0);
  EXPECT_TRUE(cap.contains("null str [1111")) << cap.text();
  // Without this the next check could match the line left by the first call.
  cap.clear();
  EXPECT_EQ(str_ato64u(digits.c_str()), 0u);
  EXPECT_TRUE(cap.contains("null str [1111")) << cap.text();
  // One character less fits: a legal text of 4095 zeros is read.
  EXPECT_EQ(str_ato64x(std::string(4095, '0').c_str()), 0u);
  // The 7 is the 4095th and last character, so reading 7 proves that the text was not cut.
  std::string zeros_then_seven(4094, '0');
  zeros_then_seven.push_back('7');
  EXPECT_EQ(str_ato32u(zeros_then_seven.c_str()), 7u);
}

TEST(StrAtoStrictDeathTest, NullTextIsAHardAssertion) {
  // The call runs in a child process, so its abort does not end the test run. The brackets are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(str_ato64u(nullptr), "expr\\[s!=NULL\\]: assert failed");
  EXPECT_DEATH(str_ato8x(nullptr), "expr\\[s!=NULL\\]: assert failed");
  // The bounded copy stops a NULL text of the signed parsers with its own text.
  EXPECT_DEATH(str_atoi(nullptr), "");
}

namespace {

// The type decides which expectation is read: d for a double, bits for an integer.
struct LitCase {
  const char *in;
  int base;
  int type;
  uint64_t bits;  // integer types: the 64-bit value slot, sign-extended for I32
  double d;       // VALUE_TYPE_DOUBLE
};

constexpr int I32 = VALUE_TYPE_I32, U32 = VALUE_TYPE_U32, I64 = VALUE_TYPE_I64, U64 = VALUE_TYPE_U64,
              DBL = VALUE_TYPE_DOUBLE;

// Reads the member that the type selects and widens it to 64 bits. An I32 of -5 goes through
// int64_t and becomes 0xfffffffffffffffb. I64 falls to the default branch and is compared by its
// bits.
uint64_t int_bits(const value2_t &v) {
  switch (v.type) {
    case VALUE_TYPE_I32: return static_cast<uint64_t>(static_cast<int64_t>(v.value.i32));
    case VALUE_TYPE_U32: return v.value.u32;
    default: return v.value.u64;
  }
}

void check_literals(const LitCase *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const LitCase &c = cases[i];
    LogCapture cap;
    value2_t v;
    // The nonzero fill exposes any field the parser fails to write, including the companion
    // checked below.
    memset(&v, 0xa5, sizeof v);
    EXPECT_EQ(str_parse_all_number_s(&v, c.in, c.base, 0), &v);
    EXPECT_EQ(v.type, c.type) << "[" << c.in << "] base " << c.base;
    if (c.type == DBL) {
      // Allows a few units of rounding and treats -0.0 as equal to 0.0.
      EXPECT_DOUBLE_EQ(v.value.d, c.d) << "[" << c.in << "]";
    } else {
      EXPECT_EQ(int_bits(v), c.bits) << "[" << c.in << "] base " << c.base;
    }
    EXPECT_EQ(v.companion.u64, 0u);
    // The parser is called with verbose off, so even refused or overflowing text must log nothing.
    EXPECT_TRUE(cap.lines().empty()) << "[" << c.in << "] " << cap.text();
  }
}

}  // namespace

TEST(StrParseAllNumber, IntegerTypeFollowsTheValueAndSuffixes) {
  // The longest text accepted; one more character is refused in a later test.
  const std::string longest(1024, '0');
  // Without a suffix the value takes the first type that holds it, in the order I32, U32, I64,
  // U64. U forces unsigned and LL forces 64 bits, so 2147483648ll, already unsigned by size,
  // becomes U64. The type comes from the magnitude before the sign: 4294967295 is U32, and
  // negating it modulo 2^32 gives 1. On overflow it follows the wrapped value, so 2^64 becomes an
  // I32 zero. Prefixes work in base 10 too, and 0b1 stays binary in base 16.
  const LitCase cases[] = {
      {"42", 10, I32, 42, 0},
      {" 42\t", 10, I32, 42, 0},
      {"2147483647", 10, I32, 2147483647, 0},
      {"2147483648", 10, U32, 2147483648u, 0},
      {"4294967296", 10, I64, 4294967296ull, 0},
      {"0x8000000000000000", 10, U64, 0x8000000000000000ull, 0},
      {"42U", 10, U32, 42, 0},
      {"42u", 10, U32, 42, 0},
      {"42L", 10, I32, 42, 0},
      {"42LL", 10, I64, 42, 0},
      {"2147483648ll", 10, U64, 2147483648u, 0},
      {"4294967296U", 10, U64, 4294967296ull, 0},
      {"5ULL", 10, U64, 5, 0},
      {"5LLU", 10, U64, 5, 0},
      {"5LUL", 10, U64, 5, 0},
      {"12abc", 10, I32, 12, 0},
      {"010", 10, I32, 8, 0},
      {"0b101", 10, I32, 5, 0},
      {"0XfF", 10, I32, 255, 0},
      {"-5", 10, I32, static_cast<uint64_t>(-5), 0},
      {"-0x10", 10, I32, static_cast<uint64_t>(-16), 0},
      {"-4294967295", 10, U32, 1, 0},
      {"-9223372036854775807", 10, I64, static_cast<uint64_t>(-9223372036854775807ll), 0},
      // Overflow keeps the low 64 bits.
      {"99999999999999999999", 10, I64, 7766279631452241919ull, 0},
      {"18446744073709551615", 10, U64, UINT64_MAX, 0},
      {"18446744073709551616", 10, I32, 0, 0},
      {"0x1f", 0, I32, 31, 0},
      {"0b11", 0, I32, 3, 0},
      {"017", 0, I32, 15, 0},
      {"17", 0, I32, 17, 0},
      {"ff", 16, I32, 255, 0},
      {"0b1", 16, I32, 1, 0},
      {"101", 2, I32, 5, 0},
      {"17", 8, I32, 15, 0},
      {longest.c_str(), 10, I32, 0, 0},
  };
  check_literals(cases, sizeof cases / sizeof cases[0]);
}

TEST(StrParseAllNumber, FloatingLiterals) {
  // With a p exponent the mantissa is read in the prefix's base and scaled by a power of two:
  // 0x1.8p1 is 1.5 * 2 = 3, and octal 0.4p1 is 4/8 * 2 = 1. Digits dropped from a long mantissa
  // must still count in the exponent: the last row is 2^72 scaled by 2^-72. A leading zero does
  // not make 09.5 octal.
  const LitCase cases[] = {
      {"1.5", 10, DBL, 0, 1.5},
      {".5", 10, DBL, 0, 0.5},
      {".5", 16, DBL, 0, 0.5},
      {"1e3", 10, DBL, 0, 1000.0},
      {"1E-2", 10, DBL, 0, 0.01},
      {"2.5e+1", 10, DBL, 0, 25.0},
      {"-1.5", 10, DBL, 0, -1.5},
      {"1.5x", 10, DBL, 0, 1.5},
      {"1.", 10, DBL, 0, 1.0},
      // A point starts a fraction in any base; with no digits strtod reads 0.
      {".", 10, DBL, 0, 0.0},
      {"-.", 16, DBL, 0, -0.0},
      {"09.5", 10, DBL, 0, 9.5},
      {"0x1.8p1", 10, DBL, 0, 3.0},
      {"0x10p-4", 10, DBL, 0, 1.0},
      {"0x.8P1", 10, DBL, 0, 1.0},
      {"0b1.1p1", 10, DBL, 0, 3.0},
      {"-0x1p+2", 10, DBL, 0, -4.0},
      // Octal digits carry three bits each.
      {"0.4p1", 0, DBL, 0, 1.0},
      // Mantissa digits beyond 64 bits are dropped from the low end.
      {"0x1.00000000000000001p0", 10, DBL, 0, 1.0},
      {"0x1000000000000000000p-72", 10, DBL, 0, 1.0},
  };
  check_literals(cases, sizeof cases / sizeof cases[0]);
}

TEST(StrParseAllNumber, RefusedTextsGiveTheInvalidResultQuietly) {
  // One character over the limit; the float text below has the same length, 2 + 1023.
  const std::string too_long(1025, '1');
  const std::string too_long_float = "1." + std::string(1023, '5');
  const std::string over_scratch(8192, '1');
  // A refusal is a U64 zero, so the type separates it from a parsed zero, which is I32. Bases 3
  // and -1 are not supported, and a prefixed number with a point needs an exponent.
  const LitCase cases[] = {
      {"", 10, U64, 0, 0},          {"  ", 10, U64, 0, 0},         {"-", 10, U64, 0, 0},
      {"+5", 10, U64, 0, 0},        {"- 5", 10, U64, 0, 0},        {"abc", 10, U64, 0, 0},
      {"42LLL", 10, U64, 0, 0},     {"42UU", 10, U64, 0, 0},       {"1e", 10, U64, 0, 0},
      {"1e+", 10, U64, 0, 0},       {"0x1.8", 10, U64, 0, 0},      {"0x1p", 10, U64, 0, 0},
      {"0b1.2p0", 10, U64, 0, 0},   {"08", 10, U64, 0, 0},         {"0.5", 0, U64, 0, 0},
      {"2", 2, U64, 0, 0},
      {"5", 3, U64, 0, 0},          {"5", -1, U64, 0, 0},
      {too_long.c_str(), 10, U64, 0, 0},
      {too_long_float.c_str(), 10, U64, 0, 0},
  };
  check_literals(cases, sizeof cases / sizeof cases[0]);

  // Beyond the scratch the bounded copy reports its own overflow.
  LogCapture cap;
  value2_t v;
  str_parse_all_number_s(&v, over_scratch.c_str(), 10, 0);
  EXPECT_EQ(v.type, U64);
  EXPECT_EQ(v.value.u64, 0u);
  EXPECT_FALSE(cap.lines().empty());
}

TEST(StrParseAllNumber, VerboseNamesTheReasonAndDumpsTheStack) {
  struct Case { const char *in; const char *line; };
  // The quoted text starts after the sign, so "-x1" is reported as "x1". Overflow is reported here
  // although the quiet call still yields the wrapped value.
  const Case cases[] = {
      {"08", "[08] invalid digit\n"},
      {"-x1", "[x1] invalid digit\n"},
      {"1e", "[1e] exponent digits\n"},
      {"0x1.8", "[0x1.8] exponent\n"},
      {"0x1p-", "[0x1p-] exponent digits\n"},
      {"99999999999999999999", "[99999999999999999999] integer constant overflow\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    value2_t v;
    str_parse_all_number_s(&v, c.in, 10, 1);
    ASSERT_EQ(cap.lines().size(), 2u) << c.in << " " << cap.text();
    EXPECT_EQ(cap.lines()[0], c.line);
    EXPECT_EQ(cap.lines()[1], kStack);
  }
  LogCapture cap;
  value2_t v;
  // 1 plus 1024 zeros is 1025 characters, one over the limit.
  str_parse_all_number_s(&v, ("1" + std::string(1024, '0')).c_str(), 10, 1);
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  // The start and the reason are matched separately, so the test does not depend on how much of
  // the long text is printed.
  EXPECT_EQ(cap.lines()[0].substr(0, 5), "[1000");
  EXPECT_NE(cap.lines()[0].find("] number too long\n"), std::string::npos);
  EXPECT_EQ(cap.lines()[1], kStack);
}

TEST(StrParseNumber, WrappersReadTheTypedValue) {
  EXPECT_EQ(str_parse_u64("0x1A"), 26u);
  EXPECT_EQ(str_parse_u64("017"), 15u);
  EXPECT_EQ(str_parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(str_parse_u64("-1"), UINT64_MAX);  // I32 -1, sign-extended
  // A double result is cut towards zero, here and for -2.7 below.
  EXPECT_EQ(str_parse_u64("1.9"), 1u);
  EXPECT_EQ(str_parse_u64("abc"), 0u);
  EXPECT_EQ(str_parse_i64("-5"), -5);
  EXPECT_EQ(str_parse_i64("-2.7"), -2);
  EXPECT_EQ(str_parse_i64("4294967296"), 4294967296ll);
  EXPECT_DOUBLE_EQ(str_parse_double("1e3"), 1000.0);
  EXPECT_DOUBLE_EQ(str_parse_double("7"), 7.0);
  // Refused text is a U64 zero, which converts to 0.0.
  EXPECT_DOUBLE_EQ(str_parse_double("x"), 0.0);
  EXPECT_EQ(str_parse_x64("1f"), 31u);
  EXPECT_EQ(str_parse_x64("0x1f"), 31u);
  // The prefix wins over base 16: as hex digits, b1 would be 177.
  EXPECT_EQ(str_parse_x64("0b1"), 1u);
  EXPECT_EQ(str_parse_x64("ffffffffffffffff"), UINT64_MAX);
}

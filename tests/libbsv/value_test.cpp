/*
 * Tests the decoder that reads fields from a packed record by a schema text. Numbers come first,
 * at offsets fixed by the schema, and strings follow, each found behind the NUL of the one before
 * it. The decoder caches those string offsets for the record it saw last, so several tests change
 * the record's address, length or content and look at what is read next. Refused schemas and wrong
 * uses are checked by their log lines.
 */
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "support/log_capture.h"

namespace {

// Frees the decoder at the end of the test. v is null after a refused schema and must not be
// passed to bsv_value_exit, which aborts on null.
struct Decoder {
  bsv_value_t *v;
  Decoder(const char *schema, int be) : v(bsv_value_init(schema, be)) {}
  ~Decoder() {
    if (v != nullptr) bsv_value_exit(v);
  }
};

}  // namespace

TEST(BsvSchema, NumbersArePackedWithoutPaddingAndStringsFollow) {
  Decoder d("a-u8,b-u32,c-u16,d-u64,s|t|u-str", 0);
  ASSERT_NE(d.v, nullptr);
  ASSERT_EQ(bsv_value_get_count(d.v), 7);
  struct Want { const char *name; int type; int size; int offset; };
  // Each offset is the sum of the sizes before it: 1, 1 + 4 = 5, 5 + 2 = 7, 7 + 8 = 15. The first
  // string starts right there. The later ones depend on the record's content and have offset -1
  // until one is read.
  const Want want[] = {
      {"a", VALUE_TYPE_U8, 1, 0},       {"b", VALUE_TYPE_U32, 4, 1},      {"c", VALUE_TYPE_U16, 2, 5},
      {"d", VALUE_TYPE_U64, 8, 7},      {"s", VALUE_TYPE_STRING, -1, 15}, {"t", VALUE_TYPE_STRING, -1, -1},
      {"u", VALUE_TYPE_STRING, -1, -1},
  };
  for (int i = 0; i < 7; i++) {
    const bsv_value_item_t *it = bsv_value_get_name(d.v, i);
    ASSERT_NE(it, nullptr);
    // The name is the first thing in an item, so a pointer to the item can be read as the name.
    EXPECT_STREQ(reinterpret_cast<const char *>(it), want[i].name);
    EXPECT_EQ(it->type, want[i].type) << i;
    EXPECT_EQ(it->size, want[i].size) << i;
    EXPECT_EQ(it->offset, want[i].offset) << i;
  }
  EXPECT_EQ(d.v->first_str, 4);
  EXPECT_EQ(bsv_value_get_name(d.v, 7), nullptr);
  // Without an items array the function just counts the fields.
  EXPECT_EQ(value_get_info(nullptr, "a-u8,b-u32,c-u16,d-u64,s|t|u-str"), 7);
  // A second str token continues the group.
  Decoder two("a-u8,s-str,t-str", 0);
  ASSERT_NE(two.v, nullptr);
  EXPECT_EQ(two.v->first_str, 1);
  EXPECT_EQ(two.v->val[2].offset, -1);
  const char rec[] = "\x01x\0yz";
  // Byte 0 is a, "x" and its NUL are bytes 1 and 2, so t starts at byte 3.
  EXPECT_STREQ(bsv_value_get_str(two.v, rec, sizeof(rec), 2), "yz");
}

TEST(BsvSchema, BadSchemasAreRefusedWithTheirMessage) {
  const std::string long_name(40, 'n');
  char token[304];
  memset(token, 'x', 300);
  // The four bytes include the literal's NUL, which ends the 303-character token exactly at the
  // end of the array.
  memcpy(token + 300, "-u8", 4);
  const std::string long_token(token);
  struct Case { std::string schema; std::string line; };
  // The last case puts a number after a string. Its offset would vary with the string's length, so
  // the schema is refused.
  const Case cases[] = {
      {"a-u8,b", "buf=[b] info=[a-u8,b] error\n"},
      {"a-u8,b-u24", "type=[u24] error\n"},
      {"a-i32", "type=[i32] error\n"},
      {long_name + "-u8", "buf=[" + long_name + "] info=[" + long_name + "-u8] error\n"},
      {"a|-str", "info=[a|-str] error\n"},
      {long_token, "error\n"},
      {"s-str,n-u8", "buf=[n] info=[s-str,n-u8] error\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(bsv_value_init(c.schema.c_str(), 0), nullptr) << c.schema;
    EXPECT_TRUE(cap.contains(c.line)) << c.schema << ": " << cap.text();
    // The specific line is followed by this general one from the caller.
    EXPECT_TRUE(cap.contains("value_get_info failed\n")) << c.schema;
  }
}

TEST(BsvValue, NumbersFollowTheDecoderByteOrder) {
  const uint8_t rec[] = {0x00, 0x00, 0x01, 0x02, 0x34, 0x12};
  Decoder be("n-u32,h-u16", 1);
  Decoder le("n-u32,h-u16", 0);
  // The bytes 00 00 01 02 are 0x0102 = 258 read big-endian and 0x02010000 read little-endian.
  EXPECT_EQ(bsv_value_get_u32(be.v, rec, sizeof(rec), 0), 258u);
  EXPECT_EQ(bsv_value_get_u32(le.v, rec, sizeof(rec), 0), 0x02010000u);
  EXPECT_EQ(bsv_value_get_u16(le.v, rec, sizeof(rec), 1), 0x1234u);
  // A getter narrower or wider than the field cuts or widens.
  EXPECT_EQ(bsv_value_get_u8(le.v, rec, sizeof(rec), 1), 0x34u);
  EXPECT_EQ(bsv_value_get_u64(le.v, rec, sizeof(rec), 1), 0x1234u);
  uint64_t out = 99;
  EXPECT_EQ(bsv_value_get(&out, be.v, rec, sizeof(rec), 0), 0);
  EXPECT_EQ(out, 258u);
}

TEST(BsvValue, StringsAreFoundAfterTheirPredecessorsAndCached) {
  Decoder d("k-u8,s1|s2|s3-str", 0);
  // The literal is split because a and b are hex digits and would otherwise belong to the escape.
  // The strings start at bytes 1, 4 and 8.
  const char rec[] = "\x07" "ab\0cde\0f";
  const int len = sizeof(rec);  // with the final NUL
  EXPECT_EQ(bsv_value_get_count(d.v), 4);
  // Asking for the last string first makes the decoder walk over the others, which fills in their
  // offsets on the way, as the next two checks show.
  EXPECT_STREQ(bsv_value_get_str(d.v, rec, len, 3), "f");
  EXPECT_EQ(d.v->val[2].offset, 4);
  EXPECT_EQ(d.v->val[3].offset, 8);
  EXPECT_STREQ(bsv_value_get_str(d.v, rec, len, 2), "cde");
  EXPECT_STREQ(bsv_value_get_str(d.v, rec, len, 1), "ab");
  uint64_t out = 0;
  ASSERT_EQ(bsv_value_get(&out, d.v, rec, len, 2), 0);
  // For a string the generic getter returns its address as a number.
  EXPECT_EQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(out)), rec + 4);
}

TEST(BsvValue, NewRecordIsNotReadThroughTheOldOffsets) {
  Decoder d("s1|s2-str", 0);
  const char a[] = "a\0bbbb";
  const char b[] = "ccc\0dd";
  EXPECT_STREQ(bsv_value_get_str(d.v, a, sizeof(a), 1), "bbbb");
  // Both arrays are 7 bytes long, so the address alone tells the records apart. The offset 2 found
  // in the first one would give "c" here.
  EXPECT_STREQ(bsv_value_get_str(d.v, b, sizeof(b), 1), "dd");
  // Same buffer, same length, new content: the caller resets.
  char buf[7];
  memcpy(buf, a, sizeof(a));
  EXPECT_STREQ(bsv_value_get_str(d.v, buf, sizeof(buf), 1), "bbbb");
  memcpy(buf, b, sizeof(b));
  // Neither address nor length has changed, so the decoder can't notice the new content by itself.
  bsv_value_reset(d.v);
  EXPECT_STREQ(bsv_value_get_str(d.v, buf, sizeof(buf), 1), "dd");
}

TEST(BsvValue, ReadsStayWithinTheRecordLength) {
  Decoder d("n-u32,s1|s2-str", 0);
  const char rec[] = "\x01\x02\x03\x04" "ab\0cd";  // s2 unterminated within 9 bytes
  struct Case { int len; bool n_ok; bool s1_ok; };
  // n needs bytes 0 to 3. The NUL of s1 is byte 6, so length 6 is one too short and 7 is enough.
  // The NUL of s2 is byte 9, so it is found from length 10 on.
  const Case cases[] = {{0, false, false}, {3, false, false}, {4, true, false},
                        {6, true, false},  {7, true, true},   {9, true, true}};
  for (const Case &c : cases) {
    bsv_value_reset(d.v);
    EXPECT_EQ(bsv_value_get_u32(d.v, rec, c.len, 0), c.n_ok ? 0x04030201u : 0u) << c.len;
    EXPECT_EQ(bsv_value_get_str(d.v, rec, c.len, 1) != nullptr, c.s1_ok) << c.len;
    EXPECT_EQ(bsv_value_get_str(d.v, rec, c.len, 2), nullptr) << c.len;
    value2_t v{};
    EXPECT_EQ(bsv_value_get_by_name(d.v, rec, c.len, "s2", &v), -1) << c.len;
  }
  EXPECT_STREQ(bsv_value_get_str(d.v, rec, 10, 2), "cd");
}

TEST(BsvValue, WrongPositionOrKindIsASoftAssertion) {
  Decoder d("n-u16,s-str", 0);
  const char rec[] = "\x01\x00hi";
  struct Case { int which; int idx; const char *line; };
  // The first number selects the getter: 0 the generic one, 1 a numeric one, 2 the string one. The
  // position is checked before the type, and a negative position fails the same check as one that
  // is too large.
  const Case cases[] = {
      {0, 2, "expr[idx<ctx->count_idx]: chk_assert failed\n"},
      {0, -1, "expr[idx<ctx->count_idx]: chk_assert failed\n"},
      {1, 5, "expr[idx < ctx->count_idx]: chk_assert failed\n"},
      {1, 1, "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed\n"},
      {2, 0, "expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    if (c.which == 0) {
      // Starts at a value other than 0, so the 0 checked below must have been written by the
      // failing call.
      uint64_t out = 7;
      EXPECT_EQ(bsv_value_get(&out, d.v, rec, sizeof(rec), c.idx), -1);
      EXPECT_EQ(out, 0u);
    } else if (c.which == 1) {
      EXPECT_EQ(bsv_value_get_u64(d.v, rec, sizeof(rec), c.idx), 0u);
    } else {
      EXPECT_EQ(bsv_value_get_str(d.v, rec, sizeof(rec), c.idx), nullptr);
    }
    EXPECT_TRUE(cap.contains(c.line)) << cap.text();
  }
}

TEST(BsvValue, ByNameGivesTypedValues) {
  Decoder d("b-u8,w-u16,q-u64,s-str", 0);
  // The last field has its lowest and highest bits set, so a value cut to 32 bits or read in the
  // wrong byte order would differ.
  uint8_t rec[1 + 2 + 8 + 3] = {0xfe, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0x80, 'o', 'k', 0};
  value2_t v{};
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, sizeof(rec), "b", &v), 0);
  EXPECT_EQ(v.type, VALUE_TYPE_U8);
  EXPECT_EQ(v.value.u8, 0xfe);
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, sizeof(rec), "w", &v), 0);
  EXPECT_EQ(v.type, VALUE_TYPE_U16);
  EXPECT_EQ(v.value.u16, 0x1234);
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, sizeof(rec), "q", &v), 0);
  EXPECT_EQ(v.type, VALUE_TYPE_U64);
  EXPECT_EQ(v.value.u64, 0x8000000000000001ull);
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, sizeof(rec), "s", &v), 0);
  EXPECT_EQ(v.type, VALUE_TYPE_STRING);
  EXPECT_STREQ(v.value.str, "ok");
  EXPECT_EQ(bsv_value_get_by_name(d.v, rec, sizeof(rec), "none", &v), -1);
  int x = 5;
  EXPECT_EQ(bsv_value_clear(&x), 0);
  EXPECT_EQ(x, 0);
}

TEST(BsvValueDeath, ExitOfNullIsAHardAssertion) {
  // Unlike the soft checks above, which log a line and return, this one ends the process, so it
  // runs in a child process of the test framework.
  EXPECT_DEATH(bsv_value_exit(nullptr), "");
}

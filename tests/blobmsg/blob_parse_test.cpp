/*
 * Feeds messages written byte by byte to the parse and validation calls and checks which fields
 * are taken, which are skipped and which make the call fail. The helpers do not use the library's
 * builder, so the bytes can hold lengths and names that contradict each other. Exact then holds
 * the bytes, and the parsed pointers refer into it, so it must outlive their use. A result of 0
 * does not mean that a row was filled: a field may be skipped, or a bad length may end the walk
 * early.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "blobmsg/blobmsg.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace blob_parse_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the most significant byte first, as the wire has it, with shifts of 24, 16, 8 and 0.
void Put32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

// A named field as a sender would write it (or lie about it): the header
// word's length is raw_len unless given, the name header is well formed.
Bytes Named(int type, const std::string &name, const Bytes &data, int raw_len = -1) {
  // p is the payload: 2 bytes of name length, the name, a 0 which that length does not count,
  // padding to 4, then the data.
  Bytes p;
  p.push_back((uint8_t)(name.size() >> 8));
  p.push_back((uint8_t)name.size());
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  while (p.size() % 4) p.push_back(0);
  p.insert(p.end(), data.begin(), data.end());
  Bytes a;
  // The true length leaves out the padding added at the end. Named(6, "x", {0, 0, 0, 5}) has 4 + 4
  // + 4 = 12 bytes and the word 0x8600000C. A given raw_len changes this word alone, not the bytes
  // that follow.
  uint32_t raw = raw_len >= 0 ? (uint32_t)raw_len : (uint32_t)(4 + p.size());
  Put32(a, 0x80000000u | ((uint32_t)type << 24) | raw);
  a.insert(a.end(), p.begin(), p.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

// Puts nothing between the parts. Named pads its result to 4, but a part written by hand must end
// on a word itself for the next field to be found.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes in an allocation of exactly their size, so that any read past
// the end is caught by the address sanitizer.
struct Exact {
  std::unique_ptr<uint8_t[]> p;
  int n;
  // The block grows by the shift, so the end of the message stays the end of the block. n does not
  // count the shift.
  explicit Exact(const Bytes &b, size_t shift = 0) : p(new uint8_t[b.size() + shift]), n((int)b.size()) {
    // An empty vector may return a null pointer, which memcpy must not be given even for 0 bytes.
    if (!b.empty()) memcpy(p.get() + shift, b.data(), b.size());
    base = p.get() + shift;
  }
  const uint8_t *base;
};

// The rows are in the order of tb. The one without a name shows that a parse by name leaves such a
// row empty.
const blobmsg_policy_t kReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64},
    {NULL, BLOBMSG_TYPE_STRING},   {"data", BLOBMSG_TYPE_BINARY},
};
// Must equal the number of rows in kReply, because the tb arrays are sized with it.
constexpr int kRows = 5;

TEST(BlobParse, ReplyFieldsLandInTheirRows) {
  Bytes msg = Cat({Named(6, "errno", {0, 0, 0, 2}), Named(3, "unknown", {1, 2, 3}),
                   Named(4, "errno_str", {'n', 'o', 0}), Named(5, "fd", {0, 0, 0, 1, 0, 0, 0, 2}),
                   Named(6, "errno", {0, 0, 0, 9}), Named(3, "data", {})});
  Exact e(msg);
  blob_attr_t *tb[kRows];
  ASSERT_EQ(blobmsg_parse_by_policy(kReply, kRows, tb, e.base, e.n), 0);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 2u);  // the first "errno" wins
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "no");
  // The data is two big-endian words, 1 and 2, so the value is 0x100000002.
  EXPECT_EQ(blobmsg_get_u64(tb[2]), 0x100000002ull);
  EXPECT_EQ(tb[3], nullptr);
  // A field without data still fills its row, and only its length tells that it is empty.
  ASSERT_NE(tb[4], nullptr);
  EXPECT_EQ(blobmsg_attr_data_len(tb[4]), 0u);
}

TEST(BlobParse, EmptyPayloadGivesNoFields) {
  blob_attr_t *tb[kRows];
  // Rows start out non-null, so the nulls below prove that the parse clears them even without
  // input.
  for (auto &t : tb) t = reinterpret_cast<blob_attr_t *>(1);
  EXPECT_EQ(blobmsg_parse_by_policy(kReply, kRows, tb, NULL, 0), 0);
  for (auto *t : tb) EXPECT_EQ(t, nullptr);
  // The same empty input fails here, since this call wants each row filled.
  EXPECT_EQ(blobmsg_parse_all(kReply, kRows, tb, NULL, 0), -1);
}

TEST(BlobParse, UnusableArgumentsAreRefused) {
  blob_attr_t *tb[kRows];
  uint8_t b[4] = {0};
  EXPECT_EQ(blobmsg_parse_by_policy(kReply, kRows, tb, b, -4), -1);
  // Null data is refused because a length comes with it; with length 0 it is an empty message.
  EXPECT_EQ(blobmsg_parse_by_policy(kReply, kRows, tb, NULL, 4), -1);
  EXPECT_EQ(blobmsg_parse_by_policy(kReply, -1, tb, b, 4), -1);
  EXPECT_EQ(blobmsg_parse_by_policy(kReply, kRows, NULL, b, 4), -1);
  EXPECT_EQ(blobmsg_parse_positional(kReply, kRows, tb, b, -1), -1);
}

// The two outcomes are kept apart because 0 is the result for a field that was taken as well as
// for one skipped or cut off, while -1 marks a malformed field.
struct Hostile {
  const char *what;
  Bytes msg;
  int result;  // of the policy parse with rows {"x", 0} and {"xx", 0}
  bool taken;  // whether a row received a field
};

std::vector<Hostile> HostileCases() {
  Bytes good = Named(6, "x", {0, 0, 0, 5});
  // A name length of 200 fits neither row and gives 0, while broken names of length 1 or 2, which
  // the rows do have, give -1. In {0x80, 0, 0, 7, 0, 1, 'x', 0} the length 7 ends right after the
  // 'x', so the 0 behind it is padding and does not end the name.
  std::vector<Hostile> v = {
      {"well formed", good, 0, true},
      {"three bytes, no room for a header", {0x86, 0, 0}, 0, false},
      {"raw length past the buffer", Named(6, "x", {0, 0, 0, 5}, 200), 0, false},
      {"padded length past the buffer", Bytes(good.begin(), good.end() - 1), 0, false},
      {"raw length 0 stops the walk", Cat({{0x86, 0, 0, 0}, good}), 0, false},
      {"raw length 3 stops the walk", Cat({{0x86, 0, 0, 3}, good}), 0, false},
      {"raw length past the buffer hides what follows", Cat({Named(3, "y", {}, 64), good}), 0, false},
      {"name length past the payload", Cat({{0x86, 0, 0, 12, 0, 200, 'x', 0}, {0, 0, 0, 5}}), 0, false},
      {"name of length 1 past the payload", {0x86, 0, 0, 6, 0, 1, 0, 0}, -1, false},
      {"name ends the payload without its 0", {0x80, 0, 0, 7, 0, 1, 'x', 0}, -1, false},
      {"name fills the payload, its 0 would lie past the message", {0x86, 0, 0, 8, 0, 2, 'x', 'x'}, -1, false},
      {"name not ended by 0", {0x86, 0, 0, 12, 0, 1, 'x', 'x', 0, 0, 0, 5}, -1, false},
      {"name header longer than the payload", {0x80, 0, 0, 10, 0, 2, 'x', 'x', 0, 0, 0, 0}, -1, false},
      {"type above 8", Named(9, "x", {1}), -1, false},
      {"int32 of 3 bytes", Named(6, "x", {0, 0, 5}), -1, false},
      {"int64 of 4 bytes", Named(5, "x", {0, 0, 0, 5}), -1, false},
      {"int16 of 1 byte", Named(7, "x", {5}), -1, false},
      {"int8 of 2 bytes", Named(8, "x", {5, 5}), -1, false},
      {"string without its 0", Named(4, "x", {'a', 'b'}), -1, false},
      {"empty string", Named(4, "x", {}), -1, false},
      {"unnamed field", {0x06, 0, 0, 8, 0, 0, 0, 5}, 0, false},
      {"named with a 1-byte payload", {0x86, 0, 0, 5, 0, 0, 0, 0}, 0, false},
      {"table content is not looked at", Named(2, "x", {0xFF, 0xFF, 0xFF, 0xFF}), 0, true},
  };
  return v;
}

TEST(BlobParse, HostileMessagesAreRefusedOrCutWithoutReadingPastThem) {
  // Type 0 takes any type, so a refusal comes from the field itself and not from a mismatch with
  // the row.
  const blobmsg_policy_t pol[] = {{"x", 0}, {"xx", 0}};
  for (const Hostile &c : HostileCases()) {
    for (size_t shift : {0u, 1u}) {  // also at an odd address
      Exact e(c.msg, shift);
      blob_attr_t *tb[2];
      EXPECT_EQ(blobmsg_parse_by_policy(pol, 2, tb, e.base, e.n), c.result) << c.what;
      EXPECT_EQ(tb[0] != nullptr || tb[1] != nullptr, c.taken) << c.what;
    }
  }
}

TEST(BlobParse, TypeMismatchedFieldIsNotTaken) {
  Exact e(Named(4, "errno", {'5', 0}));
  blob_attr_t *tb[kRows];
  // A known name with the wrong type is no error, so a caller has to test the pointer and not just
  // the result.
  ASSERT_EQ(blobmsg_parse_by_policy(kReply, kRows, tb, e.base, e.n), 0);
  EXPECT_EQ(tb[0], nullptr);
}

TEST(BlobParse, EmptyNameFailsOnlyWhereNamesAreRequired) {
  Exact e(Named(6, "", {0, 0, 0, 1}));
  const blob_attr_t *a = reinterpret_cast<const blob_attr_t *>(e.base);
  EXPECT_FALSE(blobmsg_attr_valid(a, true));
  EXPECT_TRUE(blobmsg_attr_valid(a, false));
  EXPECT_FALSE(blobmsg_attr_valid(NULL, false));
}

TEST(BlobParse, PositionalSkipsOtherTypesAndFailsOnBadField) {
  const blobmsg_policy_t pol[] = {{NULL, 6}, {NULL, 4}, {NULL, 0}};
  blob_attr_t *tb[3];
  Exact ok(Cat({Named(4, "s", {'a', 0}), Named(6, "i", {0, 0, 0, 1}), Named(3, "b", {9}),
                Named(4, "t", {'b', 0}), Named(5, "l", {0, 0, 0, 0, 0, 0, 0, 3})}));
  // Row 0 wants an int32 and passes over "s", row 1 wants a string and passes over "b", and row 2
  // takes "l" as it accepts any type. A field passed over is not tried again for a later row, so
  // row 1 gets "b" from field "t" and not "a".
  ASSERT_EQ(blobmsg_parse_positional(pol, 3, tb, ok.base, ok.n), 0);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "b");
  EXPECT_EQ(blobmsg_get_u64(tb[2]), 3u);

  // An int32 of 3 bytes is malformed, not merely of another type, so it fails the parse instead of
  // being skipped.
  Exact bad(Cat({Named(6, "i", {0, 0, 1})}));
  EXPECT_EQ(blobmsg_parse_positional(pol, 3, tb, bad.base, bad.n), -1);
}

// A named list field around the given content.
Bytes List(int type, const Bytes &content) { return Named(type, "l", content); }

// Unnamed int32 element.
Bytes Elem(uint32_t v) {
  Bytes b;
  // Type 6 and length 8 with the top bit clear, so no name header follows.
  Put32(b, 0x06000008);
  Put32(b, v);
  return b;
}

// Wraps one int32 element in array headers from the inside out, 4 bytes each: depth 2 gives 8 + 4
// + 4 = 16. Sizes stay multiples of 4, so no padding is needed.
Bytes NestedArrays(int depth) {
  Bytes b = Elem(1);
  for (int i = 0; i < depth; i++) {
    Bytes a;
    Put32(a, 0x01000000u | (uint32_t)(4 + b.size()));
    a.insert(a.end(), b.begin(), b.end());
    b = a;
  }
  return b;
}

TEST(BlobParse, ListValidChecksEveryNestedField) {
  struct Case {
    const char *what;
    Bytes attr;
    int type;
    bool valid;
  };
  // List adds one array around the nested ones, so this has BLOBMSG_NEST_MAX levels and the next
  // has two more.
  Bytes deep_ok = List(1, NestedArrays(BLOBMSG_NEST_MAX - 1));
  Bytes too_deep = List(1, NestedArrays(BLOBMSG_NEST_MAX + 1));
  // The type is asked of the direct elements alone, yet content further down must be well formed
  // too. A length that overruns the list ends the walk without failing it, while an int32 of 3
  // bytes that fits fails it.
  const Case cases[] = {
      {"array of int32", List(1, Cat({Elem(1), Elem(2)})), 6, true},
      {"empty array", List(1, {}), 6, true},
      {"element of another type", List(1, Cat({Elem(1), Named(4, "", {'a', 0})})), 6, false},
      {"table needs names", List(2, Elem(1)), 6, false},
      {"table of named int32", List(2, Named(6, "k", {0, 0, 0, 1})), 6, true},
      {"bad element", List(1, {0x06, 0, 0, 7, 0, 0, 0, 0}), 6, false},
      {"walk stops at an overrun", List(1, Cat({Elem(1), {0x06, 0, 1, 0}})), 6, true},
      {"not a list", Named(6, "l", {0, 0, 0, 1}), 6, false},
      {"nested array checked", List(1, NestedArrays(1)), 1, true},
      {"bad content deep inside", List(1, Cat({{0x01, 0, 0, 12}, {0x06, 0, 0, 7, 0, 0, 0, 0}})), 1, false},
      {"nesting within the limit", deep_ok, 1, true},
      {"nesting too deep", too_deep, 1, false},
  };
  for (const Case &c : cases) {
    Exact e(c.attr);
    EXPECT_EQ(blobmsg_list_valid(reinterpret_cast<const blob_attr_t *>(e.base), c.type), c.valid) << c.what;
  }
}

// Tests the low byte of a big-endian int32. It reads the fourth data byte, so it belongs on a row
// whose check ensures four.
bool OnlyEven(const blob_attr_info_t *, blob_attr_t *attr) {
  return (static_cast<const uint8_t *>(blob_attr_data(attr))[3] & 1) == 0;
}

TEST(BlobParse, InfoTableChecksKindLengthAndCallback) {
  // Here the type bits carry the row number in the info table, not the kind of data.
  auto unnamed = [](int type, const Bytes &payload) {
    Bytes b;
    Put32(b, ((uint32_t)type << 24) | (uint32_t)(4 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4) b.push_back(0);
    return b;
  };
  const blob_attr_info_t info[5] = {
      {BLOB_CHECK_STRING, 0, 0, NULL},
      {BLOB_CHECK_INT32, 0, 0, OnlyEven},
      {BLOB_CHECK_BINARY, 2, 3, NULL},
      {BLOB_CHECK_INT8, 0, 0, NULL},
      {BLOB_CHECK_INT64, 0, 0, NULL},
  };
  // Fields that fail their row are skipped and a later one can still fill it: "ok" after the
  // unended "ab", 4 after the odd 3, two bytes after one and four where 2 to 3 are allowed. Id 3
  // has only a 2-byte int8, id 9 has no row, and the last header overruns the message and ends the
  // walk.
  Bytes content = Cat({unnamed(0, {'a', 'b'}), unnamed(0, {'o', 'k', 0}), unnamed(1, {0, 0, 0, 3}),
                       unnamed(1, {0, 0, 0, 4}), unnamed(2, {1}), unnamed(2, {1, 2, 3, 4}), unnamed(2, {1, 2}),
                       unnamed(3, {1, 2}), unnamed(9, {1}), unnamed(4, {0, 0, 0, 0, 0, 0, 0, 1}),
                       {0x04, 0xFF, 0xFF, 0xFF}});
  Bytes outer;
  Put32(outer, 0x01000000u | (uint32_t)(4 + content.size()));
  outer.insert(outer.end(), content.begin(), content.end());
  Exact e(outer);
  blob_attr_t *tb[5];
  EXPECT_EQ(blob_parse_by_info(reinterpret_cast<const blob_attr_t *>(e.base), tb, info, 5), 4);
  ASSERT_NE(tb[0], nullptr);
  EXPECT_STREQ(static_cast<const char *>(blob_attr_data(tb[0])), "ok");
  ASSERT_NE(tb[1], nullptr);
  EXPECT_EQ(static_cast<const uint8_t *>(blob_attr_data(tb[1]))[3], 4);
  ASSERT_NE(tb[2], nullptr);
  EXPECT_EQ(blob_attr_len(tb[2]), 2u);
  EXPECT_EQ(tb[3], nullptr);
  EXPECT_NE(tb[4], nullptr);
  // Without a table nothing is checked, so row 3 is filled too and the count is 5.
  EXPECT_EQ(blob_parse_by_info(reinterpret_cast<const blob_attr_t *>(e.base), tb, NULL, 5), 5);
}

}  // namespace
}  // namespace blob_parse_test

/*
 * Builds messages in a blob_buf_t and checks the exact bytes, lengths and pointers that come out,
 * also when memory runs out or a length is too large. A message is a 4-byte head followed by
 * fields padded to multiples of 4, so the tests find the first field at offset 4. A build starts
 * with blob_buf_start, adds fields or nests, and is read back as raw bytes or through the parse
 * calls. Adding can move the buffer, so pointers into it have to be fetched again afterwards.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "blobmsg/blobmsg.h"
#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"

namespace {

// Copies the bytes, so the result stays a snapshot while the buffer is changed or moved later.
std::vector<uint8_t> Bytes(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Owns one message buffer and releases it even when an ASSERT leaves the test early. data() and
// size() look at the buffer on each call, so they stay right after it has moved. size() needs a
// head, which blob_buf_start makes.
struct Buf {
  blob_buf_t b{};
  ~Buf() { blob_buf_release(&b); }
  const uint8_t *data() const { return static_cast<const uint8_t *>(b.buf); }
  uint32_t size() const { return blob_attr_raw_len(b.head); }
};

// Pins the wire layout. The field has 4 header bytes, 8 for the name (2 of length, 'f', 'd', a 0
// and padding) and 8 of data, so its length is 0x14. Type 5 with the top bit of a named field
// gives 0x85. The head brings the message to 24 bytes, 0x18.
TEST(BlobBuild, Int64FieldHasExactWireBytes) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, BLOBMSG_TYPE_TABLE), 0);
  EXPECT_EQ(m.b.buflen, 256);
  const uint8_t v[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT64, "fd", v, 8), 0);
  ASSERT_EQ(m.size(), 24u);
  const std::vector<uint8_t> want = {0x02, 0, 0, 0x18, 0x85, 0, 0, 0x14, 0, 2, 'f', 'd',
                                     0,    0, 0, 0,    0,    0, 0, 0,    0, 0, 0,   7};
  EXPECT_EQ(Bytes(m.data(), 24), want);
}

TEST(BlobBuild, StringFieldIsPaddedWithZerosOverOldContent) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  std::vector<uint8_t> junk(64, 0xFF);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_BINARY, "junk", junk.data(), 64), 0);
  // A new message reuses the memory that still holds 0xFF bytes.
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_STRING, "path", "ab", 3), 0);
  const blob_attr_t *f = reinterpret_cast<const blob_attr_t *>(m.data() + 4);
  EXPECT_EQ(blob_attr_raw_len(f), 15u);
  EXPECT_EQ(blob_attr_pad_len(f), 16u);
  // The field has 4 + 8 + 3 = 15 bytes, so its byte 15 is padding. The junk data began at offset
  // 16, so this byte held 0xFF and is 0 only if the append clears its padding.
  EXPECT_EQ(m.data()[4 + 15], 0);
  EXPECT_EQ(m.size(), 20u);
  EXPECT_STREQ(blobmsg_get_string(f), "ab");
  EXPECT_EQ(blobmsg_attr_data_len(f), 3u);
}

TEST(BlobBuild, TrimShrinksLastFieldAndHead) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT32, "x", "\0\0\0\1", 4), 0);
  void *d = nullptr;
  blob_attr_t *a = blobmsg_reserve_binary(&m.b, "data", 1000, &d);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(blob_attr_raw_len(a), 1012u);
  uint32_t head_before = m.size();
  memset(d, 'z', 10);
  // The reserved field has 4 + 8 + 1000 = 1012 bytes. Cut to 10 it has 22, padded to 24, and the
  // head must shrink by the same 1012 - 24 = 988, or the next field would follow after a gap.
  ASSERT_EQ(blobmsg_trim(&m.b, a, 10), 0);
  EXPECT_EQ(blob_attr_raw_len(a), 22u);
  EXPECT_EQ(blob_attr_pad_len(a), 24u);
  EXPECT_EQ(head_before - m.size(), 988u);
  EXPECT_EQ(blobmsg_attr_data_len(a), 10u);
}

TEST(BlobBuild, TrimmedRoomIsPaddedWithZerosNotWhatTheRoomHeld) {
  // A room filled with old bytes and cut to each length a word can end
  // at: the bytes past the data up to the padded end go out as zeros.
  for (int len : {0, 5, 6, 7, 8, 9}) {
    // With 12 bytes before the data, lengths 5, 6 and 7 leave 3, 2 and 1 bytes of padding, 8
    // leaves none and 9 starts a new word with 3. Length 0 leaves a field with a name and no data.
    SCOPED_TRACE(len);
    Buf m;
    ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
    void *d = nullptr;
    blob_attr_t *a = blobmsg_reserve_binary(&m.b, "data", 64, &d);
    ASSERT_NE(a, nullptr);
    memset(d, 0xFF, 64);
    ASSERT_EQ(blobmsg_trim(&m.b, a, len), 0);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(a);
    ASSERT_EQ(m.size(), 4 + blob_attr_pad_len(a));
    for (uint32_t i = blob_attr_raw_len(a); i < blob_attr_pad_len(a); i++) EXPECT_EQ(raw[i], 0) << "byte " << i;
    const uint8_t *data = static_cast<const uint8_t *>(blobmsg_attr_data(a));
    // The clearing must not reach into the data that was kept.
    for (int i = 0; i < len; i++) EXPECT_EQ(data[i], 0xFF);
  }
}

TEST(BlobBuild, TrimRefusesFieldThatIsNotLastOrLengthOutOfRange) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  void *d;
  blob_attr_t *first = blobmsg_reserve_binary(&m.b, "a", 16, &d);
  ASSERT_NE(first, nullptr);
  // Cutting 16 to 15 gives 23 bytes, still padded to 24, so the second field starts at the same
  // place.
  EXPECT_EQ(blobmsg_trim(&m.b, first, 15), 0);  // last so far
  blob_attr_t *second = blobmsg_reserve_binary(&m.b, "b", 16, &d);
  // The second reserve may have moved the buffer, so the first field is found again just behind
  // the head. The refusal below must come from its position, not from a stale pointer.
  first = reinterpret_cast<blob_attr_t *>(static_cast<uint8_t *>(m.b.buf) + 4);
  uint32_t head = m.size();
  EXPECT_EQ(blobmsg_trim(&m.b, first, 1), -1);
  EXPECT_EQ(blobmsg_trim(&m.b, second, 17), -1);
  EXPECT_EQ(blobmsg_trim(&m.b, second, -1), -1);
  EXPECT_EQ(m.size(), head);
  EXPECT_EQ(blobmsg_attr_data_len(second), 16u);
}

TEST(BlobBuild, DefaultGrowAddsWholeUnitsOfZeroedBytes) {
  struct Case {
    int32_t buflen;
    int shortfall;
    int32_t want;
  };
  // The results follow shortfall / 256 + 1 units of 256 bytes: 255 adds one unit, 256 and 300 add
  // two, so a shortfall of exactly one unit still gets a spare one.
  const Case cases[] = {{0, 4, 256}, {0, 1, 256}, {256, 300, 768}, {256, 256, 768}, {256, 255, 512}};
  for (const Case &c : cases) {
    blob_buf_t b{};
    if (c.buflen > 0) {
      // A shortfall of buflen - 1, 255 for 256, makes this first grow land exactly on the wanted
      // length.
      ASSERT_TRUE(blob_buf_grow_default(&b, c.buflen - 1));
      ASSERT_EQ(b.buflen, c.buflen);
      memset(b.buf, 0xAA, (size_t)b.buflen);
    }
    ASSERT_TRUE(blob_buf_grow_default(&b, c.shortfall));
    EXPECT_EQ(b.buflen, c.want) << c.buflen << "+" << c.shortfall;
    const uint8_t *p = static_cast<const uint8_t *>(b.buf);
    // Starts at the old length, since the bytes before it hold the 0xAA fill and only the added
    // ones have to be zero.
    for (int32_t i = c.buflen; i < b.buflen; i++) ASSERT_EQ(p[i], 0) << i;
    blob_buf_release(&b);
  }
}

// The grow of buffers built again and again: small ones double, big ones
// get what they need in whole pages; what they held stays.
TEST(BlobBuild, RoomGrowDoublesSmallBuffersAndSizesBigOnesToWholePages) {
  struct Case {
    int32_t buflen;
    int shortfall;
    int32_t want;
  };
  // 1024 + 5000 needs 6024, more than the doubled 2048, and gets 24 steps of 256, which is 6144.
  // 40000 + 20000 fits into the doubled 80000. 60000 + 10000 gets 18 pages of 4096, 73728, instead
  // of 120000. A shortfall of 0 leaves 262144 as it is.
  const Case cases[] = {
      {0, 4, 256},          {0, 300, 512},           {256, 1, 512},           {1024, 5000, 6144},
      {40000, 20000, 80000}, {60000, 10000, 73728},  {262144, 1, 266240},     {262144, 0, 262144},
  };
  for (const Case &c : cases) {
    blob_buf_t b{};
    if (c.buflen > 0) {
      b.buf = os_malloc((unsigned)c.buflen);
      ASSERT_NE(b.buf, nullptr);
      b.buflen = c.buflen;
      // As 7 is odd, i * 7 cut to 8 bits takes 256 different values in a row, so a lost or shifted
      // byte shows in the check after the grow.
      for (int32_t i = 0; i < c.buflen; i++) static_cast<uint8_t *>(b.buf)[i] = (uint8_t)(i * 7);
    }
    ASSERT_TRUE(blob_buf_grow_room(&b, c.shortfall));
    EXPECT_EQ(b.buflen, c.want) << c.buflen << "+" << c.shortfall;
    for (int32_t i = 0; i < c.buflen; i++) ASSERT_EQ(static_cast<uint8_t *>(b.buf)[i], (uint8_t)(i * 7)) << i;
    blob_buf_release(&b);
  }
}

TEST(BlobBuild, RoomGrowFailureLeavesTheBufferAsItWas) {
  uint8_t held[16];
  memset(held, 0x5A, sizeof held);
  // A size past INT32_MAX (the 32-bit build's sizes included) is refused
  // before any allocation.
  blob_buf_t huge{};
  huge.buf = held;
  huge.buflen = INT32_MAX - 8;
  // INT32_MAX - 8 + 9 is one past INT32_MAX. Only 16 bytes on the stack stand behind the claimed
  // length, so the grow must not hand them to the allocator, and huge is not released.
  EXPECT_FALSE(blob_buf_grow_room(&huge, 9));
  EXPECT_FALSE(blob_buf_grow_room(&huge, INT32_MAX));
  EXPECT_EQ(huge.buf, held);
  EXPECT_EQ(huge.buflen, INT32_MAX - 8);
  blob_buf_t b{};
  ASSERT_TRUE(blob_buf_grow_room(&b, 16));
  memcpy(b.buf, held, sizeof held);
  void *was = b.buf;
  {
    // The first reallocation in this scope fails. A failed realloc leaves the old block valid, so
    // the buffer must keep its pointer, length and content, and can still be released below.
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_FALSE(blob_buf_grow_room(&b, 100000));
  }
  EXPECT_EQ(b.buf, was);
  EXPECT_EQ(b.buflen, 256);
  EXPECT_EQ(memcmp(b.buf, held, sizeof held), 0);
  blob_buf_release(&b);
}

// Room that is not cleared never reaches a message: built over a buffer
// full of old bytes, a message has the bytes the zeroing grow gives it.
TEST(BlobBuild, MessageOverUnclearedRoomHasTheBytesOfAClearedOne) {
  const std::string big(70000, 'b');
  // Writes the same message into each buffer. Texts have 0 to 6 characters and "d" gets 1 + 70000
  // % 5 = 1 byte, so fields end at every place in a word and uncleared padding would differ. An
  // ASSERT in here leaves only the lambda, but still fails the test.
  const auto build = [&](blob_buf_t *b) {
    ASSERT_EQ(blob_buf_start(b, BLOBMSG_TYPE_TABLE), 0);
    for (int i = 0; i < 40; i++) {
      const std::string name = "field" + std::to_string(i);
      ASSERT_EQ(blobmsg_printf_field(b, name.c_str(), "%.*s", i % 7, "abcdefg"), 0);
    }
    ASSERT_EQ(blobmsg_add_bytes(b, BLOBMSG_TYPE_BINARY, "d", big.data(), 1 + (int)big.size() % 5), 0);
    ASSERT_EQ(blobmsg_add_bytes(b, BLOBMSG_TYPE_BINARY, "big", big.data(), (int)big.size()), 0);
  };
  Buf cleared;
  build(&cleared.b);
  Buf room;
  // Set before the build, because blob_buf_start already asks for room through it.
  room.b.grow = blob_buf_grow_room;
  ASSERT_TRUE(blob_buf_grow_room(&room.b, 200000));
  // 200000 bytes are more than the message takes, so the build does not grow and writes all of it
  // over 0xEE.
  memset(room.b.buf, 0xEE, (size_t)room.b.buflen);
  build(&room.b);
  ASSERT_EQ(room.size(), cleared.size());
  EXPECT_EQ(Bytes(room.data(), room.size()), Bytes(cleared.data(), cleared.size()));
  // And one that grows on the way, from nothing.
  Buf grown;
  grown.b.grow = blob_buf_grow_room;
  build(&grown.b);
  EXPECT_EQ(Bytes(grown.data(), grown.size()), Bytes(cleared.data(), cleared.size()));
}

TEST(BlobBuild, ManyFieldsSurviveTheBufferMoving) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  for (int i = 0; i < 300; i++) {
    std::string name = "f" + std::to_string(i);
    ASSERT_EQ(blobmsg_printf_field(&m.b, name.c_str(), "value-%d", i), 0);
  }
  EXPECT_GT(m.b.buflen, 256);
  // Type 0 in a policy row takes a field of any type.
  blobmsg_policy_t pol[] = {{"f0", BLOBMSG_TYPE_STRING}, {"f150", BLOBMSG_TYPE_STRING}, {"f299", 0}};
  blob_attr_t *tb[3];
  // The fields begin behind the 4-byte head, which blob_attr_len leaves out of its count. m.data()
  // is read after the last append, when the buffer no longer moves.
  ASSERT_EQ(blobmsg_parse_all(pol, 3, tb, m.data() + 4, (int)blob_attr_len(m.b.head)), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[0]), "value-0");
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "value-150");
  EXPECT_STREQ(blobmsg_get_string(tb[2]), "value-299");
}

// Plays the part of memory running out by refusing each request for more room.
bool NeverGrow(blob_buf_t *, int) { return false; }

TEST(BlobBuild, GrowthFailureLeavesMessageAsItWas) {
  blob_buf_t empty{};
  empty.grow = NeverGrow;
  // With nothing allocated, even the 4-byte head finds no room, and the append after it has no
  // message to go into.
  EXPECT_EQ(blob_buf_start(&empty, 2), -1);
  EXPECT_EQ(blob_attr_append(&empty, 3, 4), nullptr);

  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_STRING, "k", "v", 2), 0);
  std::vector<uint8_t> before = Bytes(m.data(), m.size());
  // Swapped in after the start, which needed room for the head. The message takes 16 of its 256
  // bytes, so 4096 and 300 bytes both need the refused growth.
  m.b.grow = NeverGrow;
  void *d;
  EXPECT_EQ(blobmsg_reserve_binary(&m.b, "big", 4096, &d), nullptr);
  EXPECT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_BINARY, "big", std::string(300, 'x').data(), 300), -1);
  // The comparison includes the head, so a length raised before the failed grow would show.
  EXPECT_EQ(Bytes(m.data(), m.size()), before);
}

TEST(BlobBuild, RefusesLengthsBeyondTheEncoding) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  void *d;
  EXPECT_EQ(blobmsg_attr_new(&m.b, 3, "n", -1, &d), nullptr);
  EXPECT_EQ(blobmsg_attr_new(&m.b, 3, "n", BLOB_ATTR_RAW_MAX, &d), nullptr);
  // This payload and its 4-byte header make BLOB_ATTR_RAW_MAX + 1, one byte over the limit.
  EXPECT_EQ(blob_attr_append(&m.b, 3, BLOB_ATTR_RAW_MAX - 3), nullptr);
  // The name length has 2 bytes on the wire, so 0xFFFF is the longest and this name is one too
  // long.
  std::string long_name(0x10000, 'n');
  EXPECT_EQ(blobmsg_attr_new(&m.b, 3, long_name.c_str(), 0, &d), nullptr);
  EXPECT_EQ(m.size(), 4u);
}

TEST(BlobBuild, NamedNestsRoundTrip) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT32, "before", "\0\0\0\1", 4), 0);
  // Fields go into the innermost open nest until it is closed with the value its open returned, so
  // the array has to close before the table.
  void *t = blobmsg_nest_open(&m.b, "tbl", false);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT32, "a", "\0\0\0\2", 4), 0);
  void *arr = blobmsg_nest_open(&m.b, "arr", true);
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT32, NULL, "\0\0\0\3", 4), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_INT32, NULL, "\0\0\0\4", 4), 0);
  ASSERT_EQ(blob_nest_close(&m.b, arr), 0);
  ASSERT_EQ(blob_nest_close(&m.b, t), 0);
  ASSERT_EQ(blobmsg_add_bytes(&m.b, BLOBMSG_TYPE_STRING, "after", "z", 2), 0);
  // With both nests closed the outer message is the current head again, so "after" lies beside the
  // table and not in it.
  EXPECT_EQ(m.b.head, m.b.buf);

  blobmsg_policy_t pol[] = {{"before", 6}, {"tbl", BLOBMSG_TYPE_TABLE}, {"after", 4}};
  blob_attr_t *tb[3];
  ASSERT_EQ(blobmsg_parse_all(pol, 3, tb, m.data() + 4, (int)blob_attr_len(m.b.head)), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[2]), "z");
  // Every byte of the message is accounted for by its fields.
  EXPECT_EQ(m.size(), 4 + blob_attr_pad_len(tb[0]) + blob_attr_pad_len(tb[1]) + blob_attr_pad_len(tb[2]));
  EXPECT_FALSE(blobmsg_list_valid(tb[1], BLOBMSG_TYPE_INT32));  // it holds an array too
  blobmsg_policy_t inner[] = {{"a", 6}, {"arr", 1}};
  blob_attr_t *ti[2];
  ASSERT_EQ(blobmsg_parse_all(inner, 2, ti, blobmsg_attr_data(tb[1]), (int)blobmsg_attr_data_len(tb[1])), 0);
  EXPECT_EQ(blobmsg_get_u32(ti[0]), 2u);
  EXPECT_TRUE(blobmsg_list_valid(ti[1], BLOBMSG_TYPE_INT32));
  blobmsg_policy_t pos[] = {{NULL, 6}, {NULL, 6}};
  blob_attr_t *tp[2];
  ASSERT_EQ(blobmsg_parse_positional(pos, 2, tp, blobmsg_attr_data(ti[1]), (int)blobmsg_attr_data_len(ti[1])), 0);
  EXPECT_EQ(blobmsg_get_u32(tp[0]), 3u);
  EXPECT_EQ(blobmsg_get_u32(tp[1]), 4u);
}

TEST(BlobBuild, UnnamedNestParsesByInfo) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 0), 0);
  void *c = blob_nest_open(&m.b, 1);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(blob_append(&m.b, 0, "hi", 3), nullptr);
  ASSERT_NE(blob_append(&m.b, 2, "\0\0\0\x09", 4), nullptr);
  ASSERT_NE(blob_append(&m.b, 0, "dup", 4), nullptr);
  ASSERT_EQ(blob_nest_close(&m.b, c), 0);
  EXPECT_EQ(blob_nest_close(&m.b, c), -1);  // no enclosing head any more
  EXPECT_EQ(blob_nest_close(&m.b, nullptr), -1);
  const blob_attr_t *nest = reinterpret_cast<const blob_attr_t *>(m.data() + 4);
  EXPECT_EQ(m.size(), 4 + blob_attr_pad_len(nest));
  const blob_attr_info_t info[3] = {{BLOB_CHECK_STRING, 0, 0, NULL}, {0, 0, 0, NULL}, {BLOB_CHECK_INT32, 0, 0, NULL}};
  blob_attr_t *tb[3];
  // Counts the rows filled, not the fields. "dup" has id 0 like "hi", which came first and keeps
  // the row, and row 1 gets nothing, so three fields give 2.
  EXPECT_EQ(blob_parse_by_info(nest, tb, info, 3), 2);
  EXPECT_STREQ(static_cast<const char *>(blob_attr_data(tb[0])), "hi");
  EXPECT_EQ(tb[1], nullptr);
  EXPECT_EQ(blob_attr_len(tb[2]), 4u);
}

TEST(BlobBuild, StringReservedGrownAndCommitted) {
  Buf m;
  ASSERT_EQ(blob_buf_start(&m.b, 2), 0);
  // Room for 4 characters comes with one more byte for the ending 0, which the strcpy below needs.
  char *s = blobmsg_str_reserve(&m.b, "msg", 4);
  ASSERT_NE(s, nullptr);
  strcpy(s, "abcd");
  // The grow and the commit name no field, so they act on the string reserved last. The text so
  // far is carried over, but the old pointer must not be used again.
  s = blobmsg_str_grow(&m.b, 600);  // moves the buffer
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abcd");
  strcat(s, "efg");
  ASSERT_EQ(blobmsg_str_commit(&m.b), 0);
  const blob_attr_t *f = reinterpret_cast<const blob_attr_t *>(m.data() + 4);
  // The commit cuts the field to the text it finds, 7 characters and the 0, and drops the rest of
  // the room.
  EXPECT_EQ(blobmsg_attr_data_len(f), 8u);
  EXPECT_EQ(m.size(), 4 + blob_attr_pad_len(f));
  for (uint32_t i = blob_attr_raw_len(f); i < blob_attr_pad_len(f); i++) EXPECT_EQ(m.data()[4 + i], 0);
  EXPECT_TRUE(blobmsg_attr_valid(f, true));

  // A text that filled its whole room keeps a terminator all the same.
  s = blobmsg_str_reserve(&m.b, "full", 3);
  ASSERT_NE(s, nullptr);
  // The 'z' lands on the byte kept for the terminator. The commit puts a 0 over it, which leaves
  // "wxy".
  memcpy(s, "wxyz", 4);
  ASSERT_EQ(blobmsg_str_commit(&m.b), 0);
  blobmsg_policy_t pol[] = {{"full", 4}};
  blob_attr_t *tb[1];
  ASSERT_EQ(blobmsg_parse_all(pol, 1, tb, m.data() + 4, (int)blob_attr_len(m.b.head)), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[0]), "wxy");
}

TEST(BlobBuild, RawCopyDupAndSame) {
  Buf a, b;
  ASSERT_EQ(blob_buf_start(&a.b, 2), 0);
  ASSERT_EQ(blobmsg_add_bytes(&a.b, BLOBMSG_TYPE_STRING, "path", "/x", 3), 0);
  const blob_attr_t *src = reinterpret_cast<const blob_attr_t *>(a.data() + 4);
  ASSERT_EQ(blob_buf_start(&b.b, 2), 0);
  // Three bytes are less than a header, and the 14 below are less than the 15 the field says it
  // has, so neither is copied.
  EXPECT_EQ(blob_append_raw(&b.b, src, 3), nullptr);
  EXPECT_EQ(blob_append_raw(&b.b, src, (int)blob_attr_raw_len(src) - 1), nullptr);
  blob_attr_t *copy = blob_append_raw(&b.b, src, (int)blob_attr_raw_len(src));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(blob_attr_same(src, copy));
  // Copying a field of the same buffer survives the buffer moving.
  for (int i = 0; i < 40; i++) {
    // Fetched again in each turn, because the append before it may have moved the buffer. At 16
    // padded bytes each, 41 copies outgrow the first 256.
    const blob_attr_t *own = reinterpret_cast<const blob_attr_t *>(b.data() + 4);
    ASSERT_NE(blob_append_raw(&b.b, own, (int)blob_attr_pad_len(own)), nullptr);
  }
  EXPECT_TRUE(blob_attr_same(src, reinterpret_cast<const blob_attr_t *>(b.data() + 4 + 40 * blob_attr_pad_len(src))));
  blob_attr_t *dup = blob_attr_dup(src);
  ASSERT_NE(dup, nullptr);
  EXPECT_TRUE(blob_attr_same(src, dup));
  blob_attr_t *other = blob_attr_dup(src);
  // Behind the header the name takes 8 bytes, so index 9 is the 'x' of "/x". Name and length stay
  // equal and only the value differs.
  static_cast<uint8_t *>(blob_attr_data(other))[9] = 'y';
  EXPECT_FALSE(blob_attr_same(dup, other));
  os_free(dup);
  os_free(other);
}

}  // namespace

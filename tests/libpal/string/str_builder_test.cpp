/*
 * Exercises the growable text builder, the string stack and the tail-lines buffer, reading their
 * public fields (data, len, capacity, top, items) next to the return codes. Where memory is
 * refused, a test swaps the global allocation hooks or holds a FailNthAlloc in a scope, then
 * checks that the object kept its old state. Builders laid on the test's own stack with made-up
 * lengths reach the 32-bit size arithmetic without gigabytes behind them. A builder from
 * str_builder_new ends with a free or a detach, and strings that were detached, or popped from an
 * owning stack, go back through os_free.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// The scan starts at len, so it covers the terminating NUL as well as the spare room behind it. A
// builder whose tail is zero stays a valid C string wherever its text is extended by raw bytes.
bool tail_is_zero(const str_builder_t *sb) {
  for (uint32_t i = sb->len; i < sb->capacity; ++i)
    if (sb->data[i] != '\0') return false;
  return true;
}

}  // namespace

TEST(StrBuilder, StartsEmptyAt4096) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->capacity, 4096u);
  EXPECT_EQ(sb->len, 0u);
  // The accessor reports an empty builder as a null pointer, although its data block exists and
  // the next check reads it.
  EXPECT_EQ(str_builder_data(sb), nullptr);
  EXPECT_TRUE(tail_is_zero(sb));
  str_builder_free(sb);
}

// The need column counts the NUL. From 4096 a need of 70000 passes 16384 and 65536 by factors of
// four and then doubles once to 131072, while a need equal to the capacity grows nothing.
TEST(StrBuilder, GrowsFourFoldThenTwofoldKeepingTheTailZero) {
  struct Case { uint32_t start; uint32_t need; uint32_t want; };
  const Case cases[] = {
      {4096, 5001, 16384},      {4096, 4096, 4096},       {4096, 4097, 16384},
      {4096, 16385, 65536},     {65536, 65537, 131072},   {65536, 131071, 131072},
      {4096, 70000, 131072},
  };
  for (const Case &k : cases) {
    str_builder_t *sb = str_builder_new();
    ASSERT_NE(sb, nullptr);
    if (k.start != sb->capacity) {
      // Reaches the starting capacity by ordinary growth: 65534 characters and the NUL need 65535
      // bytes, which the steps 4096, 16384, 65536 cover.
      std::string fill(k.start - 2, 'f');
      ASSERT_EQ(str_builder_append(sb, fill.c_str()), 0);
      ASSERT_EQ(sb->capacity, k.start);
      str_builder_clear(sb);
      // Removes the fill by hand, so the tail check below does not depend on what a clear leaves
      // in the block.
      memset(sb->data, 0, sb->capacity);
    }
    std::string text(k.need - 1, 'x');
    ASSERT_EQ(str_builder_append_n(sb, text.data(), (unsigned)text.size()), 0);
    EXPECT_EQ(sb->capacity, k.want) << k.need;
    EXPECT_EQ(sb->len, k.need - 1);
    EXPECT_TRUE(tail_is_zero(sb)) << k.need;
    str_builder_free(sb);
  }
}

TEST(StrBuilder, AppendsFormatsAndDeletes) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(str_builder_append(sb, "ab"), 0);
  EXPECT_EQ(str_builder_append_chr(sb, 'c'), 0);
  EXPECT_EQ(str_builder_append_n(sb, "", 0), 0);
  // The result is the number of characters added, four for "-42-", and an empty expansion is a
  // success with 0, distinct from the -1 of a failure.
  EXPECT_EQ(str_builder_printf(sb, "-%d-", 42), 4);
  EXPECT_EQ(str_builder_printf(sb, "%s", ""), 0);
  EXPECT_STREQ(str_builder_data(sb), "abc-42-");
  // The text already ends in '-', so this call adds nothing, while the newline after it is new and
  // gets appended.
  str_builder_add_chr_not_exist_tail(sb, '-');
  str_builder_add_chr_not_exist_tail(sb, '\n');
  EXPECT_STREQ(sb->data, "abc-42-\n");
  // Dropping the newline and then three characters takes "abc-42-" to "abc-". The removed bytes
  // must be zeroed too, which the tail check confirms.
  str_builder_del_last_chr(sb);
  str_builder_del_tail(sb, 3);
  EXPECT_STREQ(sb->data, "abc-");
  EXPECT_TRUE(tail_is_zero(sb));
  // A count beyond the length empties the builder, and deleting from an empty one leaves len at 0.
  // Since len is unsigned, a plain decrement there would wrap to a huge length.
  str_builder_del_tail(sb, 100);
  EXPECT_EQ(sb->len, 0u);
  str_builder_del_last_chr(sb);
  EXPECT_EQ(sb->len, 0u);
  // An empty builder has no last character to compare with, so the character is added.
  str_builder_add_chr_not_exist_tail(sb, '\n');
  EXPECT_STREQ(sb->data, "\n");
  str_builder_free(sb);
}

// The source of the second append lies inside the very block that has to grow: 3000 + 3000 + 1
// bytes pass 4096. A copy from the old address after the block moved would read freed memory.
TEST(StrBuilder, AppendingItsOwnTextSurvivesGrowth) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  std::string big(3000, 'q');
  ASSERT_EQ(str_builder_append(sb, big.c_str()), 0);
  ASSERT_EQ(str_builder_append_n(sb, sb->data, sb->len), 0);  // forces a reallocation
  EXPECT_EQ(std::string(sb->data), big + big);
  str_builder_free(sb);
}

TEST(StrBuilder, SizeOverflowIsRefusedUnchanged) {
  char data[16] = "abc";
  str_builder_t fake = {data, 0xFFFFFF00u, 0xFFFFFF01u};
  // 0xFFFFFF00 + 0x200 + 1 wraps to 0x101 in 32 bits, which would look like a fit. The source
  // holds only two bytes, so the refusal has to come before any copying.
  EXPECT_EQ(str_builder_append_n(&fake, "x", 0x200), -1);
  EXPECT_EQ(fake.len, 0xFFFFFF00u);
  EXPECT_EQ(fake.capacity, 0xFFFFFF01u);
  EXPECT_EQ(fake.data, data);
}

namespace {

// Holds the size of the last request, so it can be checked after the real hooks are back.
unsigned g_asked = 0;
void *refusing_realloc(void *, unsigned size) {
  g_asked = size;
  return nullptr;
}

}  // namespace

TEST(StrBuilder, GrowthThatPassesFourGibIsClampedNotWrapped) {
  // 0x80000001 doubled does not fit 32 bits; a wrapped capacity would be
  // tiny and the copy would run past it.
  char data[16] = "abc";
  // The need itself, 0x80000000 + 0x10000000 + 1 = 0x90000001, fits 32 bits. Only the growth step
  // overflows, so the request is expected at the ceiling of 0xFFFFFFFF.
  str_builder_t fake = {data, 0x80000000u, 0x80000001u};
  pl_malloc_hooks_t saved = g_pl_malloc_hooks;
  // The hooks are global. They are restored right after the one call, before any expectation, so
  // nothing later runs with the refusing realloc.
  pl_malloc_init(saved.malloc, refusing_realloc, saved.free);
  const int r = str_builder_append_n(&fake, "x", 0x10000000u);
  pl_malloc_init(saved.malloc, saved.realloc, saved.free);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(g_asked, 0xFFFFFFFFu);
  EXPECT_EQ(fake.len, 0x80000000u);
  EXPECT_EQ(fake.capacity, 0x80000001u);
  EXPECT_EQ(fake.data, data);
}

// A reserve gives exactly the room asked for, zeroed, the text kept; the
// appends it made room for move nothing. Past 4 GiB, or with memory short,
// the builder stays as it was.
TEST(StrBuilder, ReserveGivesExactRoomKeepsTheTextAndRefusesCleanly) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(str_builder_append(sb, "head"), 0);
  ASSERT_EQ(str_builder_reserve(sb, 100), 0);
  EXPECT_EQ(sb->capacity, 4096u) << "room enough already";
  // The 4 characters held, the 300000 asked for and the NUL give 300005 bytes; the fourfold and
  // twofold steps of an append are not used here.
  ASSERT_EQ(str_builder_reserve(sb, 300000), 0);
  EXPECT_EQ(sb->capacity, 4u + 300000u + 1u);
  EXPECT_STREQ(sb->data, "head");
  for (uint32_t i = sb->len; i < sb->capacity; i++) ASSERT_EQ(sb->data[i], '\0') << i;
  // The append below fills the reserved block to its last byte, so an unchanged address shows that
  // it did not reallocate.
  const char *was = sb->data;
  const std::string body(300000, 'b');
  ASSERT_EQ(str_builder_append(sb, body.c_str()), 0);
  EXPECT_EQ(sb->data, was);
  EXPECT_EQ(sb->len, 300004u);
  {
    // The block is full at 300004 characters and a NUL, so even 10 more bytes need a realloc,
    // which is the call refused here.
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_EQ(str_builder_reserve(sb, 10), -1);
  }
  EXPECT_EQ(sb->data, was);
  EXPECT_EQ(sb->capacity, 300005u);
  str_builder_free(sb);

  char data[16] = "abc";
  str_builder_t fake = {data, 0x80000000u, 0x80000001u};
  // Twice 0x80000000 is exactly 4 GiB, which is 0 in 32 bits, so an unchecked sum would seem to
  // fit the present capacity.
  EXPECT_EQ(str_builder_reserve(&fake, 0x80000000u), -1);
  EXPECT_EQ(fake.len, 0x80000000u);
  EXPECT_EQ(fake.capacity, 0x80000001u);
  EXPECT_EQ(fake.data, data);
}

TEST(StrBuilder, DetachHandsOverTheText) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  // Detaching gives up the builder even when it has no text and the result is null, so sb is
  // replaced without a free. The _str form returns an owned empty string instead, which the caller
  // must release.
  EXPECT_EQ(str_builder_detach(sb), nullptr);
  sb = str_builder_new();
  char *s = str_builder_detach_str(sb);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  os_free(s);
  sb = str_builder_new();
  str_builder_append(sb, "kept");
  s = str_builder_detach(sb);
  EXPECT_STREQ(s, "kept");
  os_free(s);
}

TEST(StrBuilder, ReplaceRewritesTheText) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  str_builder_append(sb, "a.b.c");
  // Both directions are covered: two dots become two pairs of colons and the length goes from 5 to
  // 7, then removing the pairs shrinks it to 3. The bytes left over after shrinking must read as
  // zero.
  EXPECT_EQ(str_builder_replace(sb, ".", "::"), 0);
  EXPECT_STREQ(sb->data, "a::b::c");
  EXPECT_EQ(sb->len, 7u);
  EXPECT_EQ(str_builder_replace(sb, "::", ""), 0);
  EXPECT_STREQ(sb->data, "abc");
  EXPECT_EQ(sb->len, 3u);
  EXPECT_TRUE(tail_is_zero(sb));
  str_builder_free(sb);
}

namespace {

// Records what the builder's data holds when it is freed.
std::string g_freed_bytes;
// Set just before the builder is freed; while it is null the hook records nothing.
char *g_watched = nullptr;
unsigned g_watched_size = 0;

// The bytes are copied before free, since the block may not be read afterwards. Blocks other than
// the watched one pass straight through.
void watching_free(void *p) {
  if (p != nullptr && p == g_watched) g_freed_bytes.assign(g_watched, g_watched_size);
  free(p);
}

}  // namespace

// After the clear and the one-character append, len is 1, while bytes of the older 19-character
// text may still lie further on. A wipe bounded by len would miss them, so the whole 4096-byte
// capacity is compared.
TEST(StrBuilder, WipeFreeClearsOlderLongerTexts) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  str_builder_append(sb, "secret-key-material");
  str_builder_clear(sb);
  str_builder_append(sb, "k");
  // The address and size have to be taken now, because sb itself is gone after the wipe.
  g_watched = sb->data;
  g_watched_size = sb->capacity;
  pl_malloc_hooks_t saved = g_pl_malloc_hooks;
  pl_malloc_init(saved.malloc, saved.realloc, watching_free);
  str_builder_wipe_free(sb);
  pl_malloc_init(saved.malloc, saved.realloc, saved.free);
  ASSERT_EQ(g_freed_bytes.size(), 4096u);
  EXPECT_EQ(g_freed_bytes, std::string(4096, '\0'));
}

// The same name buffer is rewritten on each turn, so the pushed strings stay distinct only because
// an owning stack copies them. The 65th push doubles the 64 slots.
TEST(StrStack, PushPopAndGrow) {
  str_stack_t st;
  ASSERT_EQ(str_stack_init(&st, STR_STACK_OWN), 0);
  EXPECT_EQ(st.capacity, 64u);
  char name[16];
  for (int i = 0; i < 100; ++i) {
    snprintf(name, sizeof name, "d%d", i);
    ASSERT_EQ(str_stack_push(&st, name), 0);
  }
  EXPECT_EQ(st.capacity, 128u);
  EXPECT_EQ(st.top, 100u);
  char *s = str_stack_pop(&st);
  EXPECT_STREQ(s, "d99");
  // The popped slot is cleared: the string now belongs to the caller, and the stack must not keep
  // a pointer that it could free again.
  EXPECT_EQ(st.items[99], nullptr);
  os_free(s);
  str_stack_exit(&st);  // frees the 99 copies still held
  EXPECT_EQ(st.items, nullptr);

  str_stack_t borrowed;
  // Without the owning flag the stack stores the caller's pointer itself, so the pop returns the
  // same address and nothing is freed. Popping an empty stack gives null.
  ASSERT_EQ(str_stack_init(&borrowed, 0), 0);
  const char *lit = "x";
  ASSERT_EQ(str_stack_push(&borrowed, lit), 0);
  EXPECT_EQ(str_stack_pop(&borrowed), lit);
  EXPECT_EQ(str_stack_pop(&borrowed), nullptr);
  str_stack_exit(&borrowed);
}

TEST(StrTailLines, DropsWholeLeadingLinesToMakeRoom) {
  char buf[16];
  str_tail_lines_t tl;
  str_tail_lines_init(&tl, buf, sizeof buf);
  str_tail_lines_add(&tl, "line1\n");
  str_tail_lines_add(&tl, "line2\n");
  EXPECT_EQ(tl.len, 12u);
  // 12 + 5 characters and the NUL need 18 of 16 bytes. Dropping "line1\n" whole leaves 6 + 5 = 11
  // characters.
  str_tail_lines_add(&tl, "abcde");
  EXPECT_STREQ(buf, "line2\nabcde");
  EXPECT_EQ(tl.len, 11u);
}

TEST(StrTailLines, TextLongerThanTheCompleteLinesIsNotStored) {
  char buf[16];
  str_tail_lines_t tl;
  str_tail_lines_init(&tl, buf, sizeof buf);
  str_tail_lines_add(&tl, "ab\n");
  str_tail_lines_add(&tl, "cdefghij");
  EXPECT_STREQ(buf, "ab\ncdefghij");
  str_tail_lines_add(&tl, "0123456");  // only 3 bytes end in a newline
  EXPECT_STREQ(buf, "ab\ncdefghij");
  // Twenty characters exceed the whole buffer. The text is dropped and the stored lines stay,
  // rather than being cleared for something that cannot fit.
  str_tail_lines_add(&tl, std::string(20, 'x').c_str());
  EXPECT_STREQ(buf, "ab\ncdefghij");
  EXPECT_EQ(tl.len, 11u);
}

TEST(StrTailLines, ExactFitAndWholeBufferCut) {
  char buf[8];
  str_tail_lines_t tl;
  str_tail_lines_init(&tl, buf, sizeof buf);
  str_tail_lines_add(&tl, "abcdef\n");  // 7 characters and the NUL fill it
  EXPECT_EQ(tl.len, 7u);
  // The full buffer holds a single line of 7 characters; cutting it leaves exactly the room for 7
  // new ones and the NUL.
  str_tail_lines_add(&tl, "1234567");
  EXPECT_STREQ(buf, "1234567");
}

// ---- Short memory -------------------------------------------------------------

TEST(StrBuilder, NewFailsCleanlyWhenEitherBlockIsRefused) {
  // Creation takes two blocks. When the second is refused, the first has to be released again
  // before null is returned.
  for (int nth : {1, 2}) {
    LogCapture cap;
    FailNthAlloc fail(nth);
    EXPECT_EQ(str_builder_new(), nullptr) << nth;  // the leak checker sees a kept record
  }
}

// Each braced scope holds one armed failure for a single call, so the checks between the scopes
// run with memory available again.
TEST(StrBuilder, RefusedGrowthLeavesTheBuilderUnchanged) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(str_builder_append(sb, "keep"), 0);
  const std::string big(5000, 'x');
  {
    LogCapture cap;
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_EQ(str_builder_append(sb, big.c_str()), -1);
  }
  EXPECT_STREQ(sb->data, "keep");
  EXPECT_EQ(sb->len, 4u);
  EXPECT_EQ(sb->capacity, 4096u);
  {
    LogCapture cap;
    FailNthAlloc fail(1);  // the replaced text's own block
    EXPECT_EQ(str_builder_replace(sb, "e", "E"), -1);
  }
  EXPECT_STREQ(sb->data, "keep");
  {
    LogCapture cap;
    FailNthAlloc fail(1);  // the formatted text (too long for the stack buffer)
    EXPECT_EQ(str_builder_printf(sb, "%s", big.c_str()), -1);
  }
  EXPECT_STREQ(sb->data, "keep");
  EXPECT_EQ(sb->len, 4u);
  str_builder_free(sb);
}

TEST(StrStack, RefusedPushLeavesTheStackUnchanged) {
  str_stack_t st;
  ASSERT_EQ(str_stack_init(&st, STR_STACK_OWN), 0);
  // Fills the 64 slots exactly, so the next push cannot avoid growing the array.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(str_stack_push(&st, "d"), 0);
  {
    LogCapture cap;
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);  // the doubling of the full array
    EXPECT_EQ(str_stack_push(&st, "extra"), -1);    // the copy made first is released
  }
  EXPECT_EQ(st.top, 64u);
  EXPECT_EQ(st.capacity, 64u);
  {
    LogCapture cap;
    FailNthAlloc fail(1);  // the copy of the string
    EXPECT_EQ(str_stack_push(&st, "extra"), -1);
  }
  EXPECT_EQ(st.top, 64u);
  str_stack_exit(&st);

  LogCapture cap;
  FailNthAlloc fail(1);
  str_stack_t none;
  EXPECT_EQ(str_stack_init(&none, 0), -1);
}

TEST(StrBuilder, ShortFormattedTextTakesNoHeapBlockAndLongTextStillFormats) {
  str_builder_t *sb = str_builder_new();
  ASSERT_NE(sb, nullptr);
  {
    // The 15 characters fit the room the builder already has, so a count of zero shows that
    // formatting needed no temporary block either.
    CountAllocs c;
    EXPECT_EQ(str_builder_printf(sb, "%s\t%x\t%lld\n", "name", 0x1edu, 12345LL), 15);
    EXPECT_EQ(c.mallocs() + c.reallocs(), 0u);
  }
  EXPECT_STREQ(sb->data, "name\t1ed\t12345\n");
  const std::string big(3000, 'y');
  EXPECT_EQ(str_builder_printf(sb, "[%s]", big.c_str()), 3002);
  EXPECT_EQ(sb->len, 15u + 3002u);
  EXPECT_EQ(std::string(sb->data + 15), "[" + big + "]");
  // The builder's own text as an argument.
  str_builder_clear(sb);
  ASSERT_EQ(str_builder_append(sb, "ab"), 0);
  // The arguments point into the buffer being extended, so the expansion has to be complete before
  // the builder's text changes; otherwise the second %s could read what the first one wrote.
  EXPECT_EQ(str_builder_printf(sb, "%s%s", sb->data, sb->data), 4);
  EXPECT_STREQ(sb->data, "ababab");
  str_builder_free(sb);
}

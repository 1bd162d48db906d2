/*
 * Checks a table that hands out small indexes for pointers, and a family of byte searches. The
 * table gives a freed index to the next pointer added, doubles when full and uses null to mark a
 * free slot, which is why null cannot be stored. The searches share one signature, so a list of
 * functions runs the same cases through each of them. Separate tests cover what differs between
 * them: empty patterns, masks with wildcards and patterns written in hex.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_slot.h"
#include "libpal/memory/mem_str.h"
#include "support/log_capture.h"

namespace {

// Sets up a table and releases it at the end of the test. The locked field must be set before
// mem_slot_init, which creates the lock according to it.
struct Slots {
  mem_slot_table_t t = {};
  explicit Slots(int locked = 0) {
    t.locked = locked;
    EXPECT_EQ(mem_slot_init(&t), 0);
  }
  ~Slots() { mem_slot_exit(&t); }
};

// Makes a made-up address. The table has to store and compare such values without following them.
void *ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

}  // namespace

TEST(MemSlot, FreedIndexesAreReusedFirst) {
  for (int locked : {0, 1}) {
    Slots s(locked);
    EXPECT_EQ(s.t.lock != nullptr, locked == 1);
    int idx = -1;
    for (uintptr_t i = 0; i < 3; i++) {
      ASSERT_EQ(mem_slot_add_index(&s.t, ptr(0x100 + i), &idx), 0);
      EXPECT_EQ(idx, (int)i);
    }
    void *out = nullptr;
    EXPECT_EQ(mem_slot_del_at_get(&s.t, 1, &out), 0);
    EXPECT_EQ(out, ptr(0x101));
    EXPECT_EQ(mem_slot_get(&s.t, 1), nullptr);
    // The hole at index 1 is filled before index 3 is opened, so used stays at 3.
    ASSERT_EQ(mem_slot_add_index(&s.t, ptr(0x200), &idx), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(s.t.used, 3u);
    EXPECT_EQ(mem_slot_find(&s.t, ptr(0x102)), 2);
    EXPECT_EQ(mem_slot_del(&s.t, ptr(0x102)), 0);
    EXPECT_EQ(mem_slot_del(&s.t, ptr(0x102)), -1);
    EXPECT_EQ(mem_slot_find(&s.t, ptr(0x102)), -1);
  }
}

TEST(MemSlot, FullTableDoublesAndIndexesAboveUsedAreRefused) {
  Slots s;
  // Counting starts at 1 because ptr(0) would be null, which the table refuses.
  for (uintptr_t i = 1; i <= 16; i++) ASSERT_EQ(mem_slot_add(&s.t, ptr(i)), 0);
  EXPECT_EQ(s.t.cap, 16u);
  int idx = -1;
  {
    LogCapture cap;  // the growth is reported by the allocation layer
    ASSERT_EQ(mem_slot_add_index(&s.t, ptr(17), &idx), 0);
  }
  EXPECT_EQ(idx, 16);
  EXPECT_EQ(s.t.cap, 32u);
  EXPECT_EQ(s.t.used, 17u);
  EXPECT_EQ(mem_slot_get(&s.t, 16), ptr(17));
  EXPECT_EQ(mem_slot_get(&s.t, 17), nullptr);
  // The capacity is 32 by now, but the limit for access is used: index 17 was not handed out yet.
  EXPECT_EQ(mem_slot_set(&s.t, 17, ptr(99)), -1);
  EXPECT_EQ(mem_slot_set(&s.t, 3, ptr(99)), 0);
  EXPECT_EQ(mem_slot_get(&s.t, 3), ptr(99));
  EXPECT_EQ(mem_slot_del_at(&s.t, 17), -1);
}

TEST(MemSlot, ReserveOnlyGrows) {
  Slots s;
  // Asking for the present capacity is refused just like a smaller one.
  EXPECT_EQ(mem_slot_reserve(&s.t, 16), -1);
  EXPECT_EQ(mem_slot_reserve(&s.t, 8), -1);
  EXPECT_EQ(s.t.cap, 16u);
  {
    LogCapture cap;
    EXPECT_EQ(mem_slot_reserve(&s.t, 40), 0);
  }
  EXPECT_EQ(s.t.cap, 40u);
  // Slots gained by growing must be null, since that is how a free slot is recognised.
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(s.t.slots[i], nullptr) << i;
}

TEST(MemSlot, NullIsRefusedSoNoIndexIsHandedOutTwice) {
  Slots s;
  LogCapture cap;
  int idx = 7;
  EXPECT_EQ(mem_slot_add_index(&s.t, nullptr, &idx), -1);
  // A refused add leaves the caller's index as it was.
  EXPECT_EQ(idx, 7);
  EXPECT_EQ(s.t.used, 0u);
  EXPECT_EQ(cap.lines().at(0), "expr[p!=NULL]: chk_assert failed\n");
  ASSERT_EQ(mem_slot_add_index(&s.t, ptr(1), &idx), 0);
  EXPECT_EQ(idx, 0);
  // Free slots hold null, yet a search for null must not return one of them.
  EXPECT_EQ(mem_slot_find(&s.t, nullptr), -1);
}

namespace {
using Search = void *(*)(const void *, uint32_t, const void *, uint32_t);
// Gives the masked search the common signature. Four underscores mean four bytes to match
// literally, and since a mask shorter than the pattern is refused, patterns run through this list
// can be at most 4 bytes long.
void *search_mask_none(const void *b, uint32_t l, const void *p, uint32_t pl) {
  return mem_search_mask(b, l, p, pl, "____");
}
const std::pair<const char *, Search> kSearches[] = {
    {"quick", mem_search_quick},
    {"naive", mem_search_naive},
    {"mask", search_mask_none},
    {"mem_mem", mem_mem},
};
}  // namespace

TEST(MemSearch, EverySearchFindsAMatchInsideAFailedPartialMatch) {
  const char buf[] = "aaab";
  for (auto &[name, fn] : kSearches) {
    // At offset 0 "aa" matches and the third byte fails. The search must go on at offset 1,
    // because skipping all the bytes already compared would miss the match.
    EXPECT_EQ(fn(buf, 4, "aab", 3), buf + 1) << name;
    EXPECT_EQ(fn(buf, 4, "aac", 3), nullptr) << name;
    EXPECT_EQ(fn(buf, 4, "aaab", 4), buf) << name;
    EXPECT_EQ(fn(buf, 3, "aab", 3), nullptr) << name;  // the match lies past len
  }
  EXPECT_EQ(mem_search_str(buf, 4, "ab"), buf + 2);
}

TEST(MemSearch, NoSearchReadsPastTheBuffer) {
  // Heap copies: the sanitizer reports any read past their ends.
  std::vector<uint8_t> buf = {'x', 'y', 'z'};
  // The mismatch falls on the last byte of the buffer, where looking one byte further to choose
  // the next step would read past the end.
  std::vector<uint8_t> pat = {'x', 'y', 'q'};
  for (auto &[name, fn] : kSearches) {
    EXPECT_EQ(fn(buf.data(), 3, pat.data(), 3), nullptr) << name;
    EXPECT_EQ(fn(buf.data(), 3, pat.data(), 1), buf.data()) << name;
  }
  std::vector<uint8_t> tail = {'q', 'q', 'q', 'a', 'b'};
  EXPECT_EQ(mem_search_quick(tail.data(), 5, "ab", 2), tail.data() + 3);
}

TEST(MemSearch, EmptyPatterns) {
  const char buf[] = "abc";
  // mem_mem finds an empty pattern at the start, while the quick and naive searches report no
  // match, so they cannot be swapped freely.
  EXPECT_EQ(mem_mem(buf, 3, "", 0), buf);
  EXPECT_EQ(mem_search_quick(buf, 3, "", 0), nullptr);
  EXPECT_EQ(mem_search_naive(buf, 3, "", 0), nullptr);
}

TEST(MemSearch, MaskWildcardsAndShortMasks) {
  const char buf[] = "zzaxcbb";
  // A '?' in the mask lets the byte at that place be anything: "a?c" matches "axc" at offset 2.
  EXPECT_EQ(mem_search_mask(buf, 7, "a?c", 3, "_?_"), buf + 2);
  // With underscores throughout, the '?' in the pattern is an ordinary byte and has to occur in
  // the buffer.
  EXPECT_EQ(mem_search_mask(buf, 7, "a?c", 3, "___"), nullptr);
  EXPECT_EQ(mem_search_mask(buf, 7, "a?c", 3, "_?"), nullptr);  // mask shorter than the pattern
  // Only plen characters of the mask are read; it needs no NUL after them.
  const char mask[3] = {'_', '?', '_'};
  EXPECT_EQ(mem_search_mask(buf, 7, "a?c", 3, mask), buf + 2);
}

TEST(MemFindHex, HexPatternsWithWholeByteWildcards) {
  const char buf[] = "..axc..ab";
  // One '?' stands for a whole byte, so "61?63" means 'a', any byte, 'c' and is found at 2. Text
  // that cannot be decoded gives null, the same as a pattern that is not found.
  struct Case {
    const char *hex;
    int at;  // -1: not found
  } cases[] = {
      {"61?63", 2},
      {"61??", 2},
      {"6162", 7},
      {"78", 3},
      {"6", -1},   // odd length
      {"zz", -1},  // not hex
      {"6?1", -1}, // a wildcard inside a digit pair does not decode
      {"", -1},
      {"616263", -1},
  };
  for (const Case &c : cases) {
    void *want = c.at < 0 ? nullptr : (void *)(buf + c.at);
    EXPECT_EQ(mem_find_hex(buf, 9, c.hex), want) << c.hex;
  }
}

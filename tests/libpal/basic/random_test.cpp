/*
 * Exercises the random helpers by fixing a seed, drawing, and comparing with a replay or a value
 * worked out by hand, and checks drawn strings and GUIDs for format and uniqueness. The generators
 * keep state between calls, so a test that expects a given sequence seeds immediately before
 * drawing it. The GUID tests go the other way: reseeding, threads and a fork must not make values
 * repeat.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_random.h"
#include "support/log_capture.h"

TEST(RandFast, SeedSetsTheStateToSeedMinusOneThenStepsXorshift) {
  pl_rand_fast_seed(2);  // state 1
  // 1 ^ 1<<13 = 0x2001; ^ >>17 = 0x2001; ^ <<5 = 0x42021.
  EXPECT_EQ(pl_rand_fast(), 0x42021u);
  // The two entry points swap places after reseeding, so equal values show that they advance one
  // shared state.
  pl_rand_fast_seed(1000);
  uint32_t a = pl_rand_fast(), b = pl_rand_fast_proc();
  pl_rand_fast_seed(1000);
  EXPECT_EQ(pl_rand_fast_proc(), a);
  EXPECT_EQ(pl_rand_fast(), b);
}

// Seed minus one would be state 0 here, and xorshift maps 0 to 0 forever, so eight distinct
// nonzero draws show that this state is avoided.
TEST(RandFast, SeedOneDoesNotLockTheGeneratorAtZero) {
  pl_rand_fast_seed(1);
  std::set<uint32_t> seen;
  for (int n = 0; n < 8; n++) seen.insert(pl_rand_fast());
  EXPECT_EQ(seen.count(0u), 0u);
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Rand32, JoinsTheLow16BitsOfTwoSystemDraws) {
  srand(12345);
  // Declarators are evaluated left to right, so hi is the first draw; the later shift by 16 drops
  // its upper half.
  uint32_t hi = (uint32_t)rand(), lo = (uint32_t)rand();
  srand(12345);
  EXPECT_EQ(pl_rand32(), (hi << 16) | (lo & 0xFFFF));
  srand(12345);
  EXPECT_EQ(pl_rand32_proc(), (hi << 16) | (lo & 0xFFFF));
}

TEST(RandRange, StaysWithinTheHalfOpenRange) {
  srand(1);
  // The first range holds a single value, so 0 is the only right answer; the last one needs values
  // above 16 bits.
  struct { int lo, hi; } ranges[] = {{0, 1}, {10, 20}, {0, 0x7FFFFFFF}, {60000, 70000}};
  for (auto r : ranges) {
    for (int n = 0; n < 200; n++) {
      int v = pl_rand_range(r.lo, r.hi);
      ASSERT_GE(v, r.lo);
      ASSERT_LT(v, r.hi);
    }
  }
}

TEST(RandRange, EmptyRangeGivesLoInsteadOfDrawingForever) {
  EXPECT_EQ(pl_rand_range(5, 5), 5);
  EXPECT_EQ(pl_rand_range(9, 3), 9);
}

TEST(RandStr, WritesSizeMinusOneCharactersOfItsSetAndANul) {
  pl_rand_fast_seed(77);
  char buf[65];
  // '#' lies outside the expected set, so a position left unwritten fails the match.
  memset(buf, '#', sizeof buf);
  pl_rand_str(buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 64u);
  EXPECT_TRUE(std::regex_match(buf, std::regex("[0-9a-zA-Z]{64}")));
  pl_rand_hex_str(buf, 33);
  EXPECT_TRUE(std::regex_match(buf, std::regex("[0-9a-f]{32}")));
}

TEST(RandStr, SizeBelowTwoWritesNothingAndTwoWritesOneCharacter) {
  char buf[4] = {'x', 'y', 'z', 'w'};
  pl_rand_str(buf, 1);
  pl_rand_hex_str(buf, 0);
  EXPECT_EQ(memcmp(buf, "xyzw", 4), 0);
  pl_rand_str(buf, 2);
  EXPECT_NE(buf[0], 'x');
  EXPECT_EQ(buf[1], '\0');
  EXPECT_EQ(buf[2], 'z');
}

TEST(Guid, TextHasBracesAndGroupsOf8_4_4_4_12) {
  char out[PL_GUID_MAX_STR];
  EXPECT_EQ(guid_get_str(out, sizeof out), out);
  // 32 hex digits, 4 dashes and 2 braces make 38.
  EXPECT_EQ(strlen(out), 38u);
  EXPECT_TRUE(std::regex_match(out, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
      << out;
}

TEST(Guid, FormatReadsLittleEndianWords) {
  uint8_t g[16];
  for (int n = 0; n < 16; n++) g[n] = (uint8_t)n;
  char out[PL_GUID_MAX_STR];
  // Bytes 00 01 02 03 read as one 32-bit word give 03020100; from there on the bytes are read as
  // 16-bit words, so 04 05 prints as 0504.
  EXPECT_STREQ(guid_fmt_str(g, out, sizeof out), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
}

TEST(Guid, GuidsDrawnInATightLoopAreAllDistinct) {
  std::set<std::string> seen;
  char out[PL_GUID_MAX_STR];
  for (int n = 0; n < 20000; n++) ASSERT_TRUE(seen.insert(guid_get_str(out, sizeof out)).second) << out;
}

TEST(Guid, ReseedingTheSystemGeneratorDoesNotReplayGuids) {
  char a[PL_GUID_MAX_STR], b[PL_GUID_MAX_STR];
  srand(42);
  guid_get_str(a, sizeof a);
  srand(42);
  guid_get_str(b, sizeof b);
  EXPECT_STRNE(a, b);
}

TEST(Guid, ThreadsDrawingAtOnceGetDistinctGuids) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and the outer vector keeps its size, so no lock is
  // needed.
  for (auto &v : got)
    threads.emplace_back([&v] {
      char out[PL_GUID_MAX_STR];
      for (int n = 0; n < 2000; n++) v.push_back(guid_get_str(out, sizeof out));
    });
  for (auto &t : threads) t.join();
  std::set<std::string> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Guid, AForkedChildDrawsOtherGuidsThanItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildEnd end = RunInChild([&] {
    char out[PL_GUID_MAX_STR];
    guid_get_str(out, sizeof out);
    // The 38 characters go without their NUL; the zero-filled array in the parent supplies it.
    return write(fds[1], out, 38) == 38 ? 0 : 1;
  });
  char mine[PL_GUID_MAX_STR], child[PL_GUID_MAX_STR] = {0};
  guid_get_str(mine, sizeof mine);
  EXPECT_EQ(end, ChildEnd::Exited(0));
  ASSERT_EQ(read(fds[0], child, 38), 38);
  close(fds[0]);
  close(fds[1]);
  EXPECT_STRNE(mine, child);
}

TEST(GuidDeathTest, BufferLengthOtherThan16Stops) {
  uint8_t g[32];
  EXPECT_DEATH(guid_get_buf(g, 32), "expr\\[len==16\\]: assert failed");
}

TEST(GuidDeathTest, TextBufferBelow40Stops) {
  // 39 bytes would hold the 38 characters and the NUL, yet the limit is still 40.
  char out[39];
  EXPECT_DEATH(guid_get_str(out, sizeof out), "expr\\[len>=PL_GUID_MAX_STR\\]: assert failed");
}

TEST(PlRandom, SeedFixesTheSequenceOf31BitValues) {
  pl_srandom(2024);
  std::vector<int32_t> a;
  for (int n = 0; n < 100; n++) a.push_back(pl_random());
  pl_srandom(2024);
  for (int n = 0; n < 100; n++) ASSERT_EQ(pl_random(), a[n]);
  pl_srandom(2025);
  // Unrelated sequences may agree at a position by chance, so a few matches are tolerated.
  int same = 0;
  for (int n = 0; n < 100; n++) same += pl_random() == a[n];
  EXPECT_LT(same, 5);
  for (int32_t v : a) EXPECT_GE(v, 0);
}

TEST(PlRandom, StateIsItsOwnNotTheSystemGenerators) {
  pl_srandom(9);
  int32_t first = pl_random();
  pl_srandom(9);
  srand(3);
  (void)rand();
  EXPECT_EQ(pl_random(), first);
}

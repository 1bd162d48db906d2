/*
 * Checks both directions of the id/name row tables: from an id to its name, by direct row, scan or
 * sorted search, and from a name's text or pointer back to its id. Tables are plain arrays passed
 * with a row count. A miss gives a text holding the id, or -1 from the functions that return a
 * number. g_direct, where row i holds id i, is only read, so the tests can share it in any order.
 */
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/basic/pl_id_name.h"

namespace {

const char kErr[] = "err";
const char kWarn[] = "warn";

pl_id_name_t g_direct[] = {{0, "zero"}, {1, "one"}, {2, "two"}, {3, nullptr}};

// Null gets a text of its own because a std::string must not be built from a null pointer.
std::string name_of(const char *s) { return s ? s : "(null)"; }

}  // namespace

TEST(PlIdName, MissingIdGivesTheUnknownText) {
  EXPECT_STREQ(pl_id_2_name(7, g_direct, 4), "unkown(7)");
  EXPECT_STREQ(pl_id_2_name(-3, g_direct, 4), "unkown(-3)");
  EXPECT_STREQ(pl_id_2_name_sorted(-2147483647 - 1, g_direct, 4), "unkown(-2147483648)");
  // Row 0 does hold id 0, but a count of 0 puts it out of bounds, so this is a miss.
  EXPECT_STREQ(pl_id_2_name(0, g_direct, 0), "unkown(0)");
  EXPECT_EQ(pl_id_name_index(7, g_direct, 4, 0), -1);
}

TEST(PlIdName, FindsDirectRowsAndScansOtherTables) {
  EXPECT_STREQ(pl_id_2_name(2, g_direct, 4), "two");
  // A row without a name is found, not reported as a miss.
  EXPECT_EQ(pl_id_2_name(3, g_direct, 4), nullptr);
  EXPECT_EQ(pl_id_name_index(3, g_direct, 4, 0), 3);

  const pl_id_name_t levels[] = {{8, "verb"}, {5, "noti"}, {1, "crit"}, {1, "alert"}, {5, "notice"}};
  EXPECT_STREQ(pl_id_2_name(8, levels, 5), "verb");
  EXPECT_STREQ(pl_id_2_name(5, levels, 5), "noti");   // first of two rows with id 5
  EXPECT_STREQ(pl_id_2_name(1, levels, 5), "crit");   // row 1 holds id 5: scanned
  EXPECT_STREQ(pl_id_2_name(2, levels, 5), "unkown(2)");
  // The direct row wins over an earlier row with the same id.
  const pl_id_name_t dup[] = {{1, "early"}, {1, "direct"}};
  // Id 1 is tried at index 1 first, which matches, so the scan that would meet "early" never
  // decides.
  EXPECT_STREQ(pl_id_2_name(1, dup, 2), "direct");
}

TEST(PlIdName, SortedLookupFindsWhatTheLinearOneFinds) {
  pl_id_name_t tab[] = {{40, "a"}, {-5, "b"}, {7, "c"}, {1000, "d"}, {0, "e"},
                        {3, "f"},  {12, "g"}, {-90, "h"}, {2, "i"},  {55, "j"},
                        {9, "k"},  {31, "l"}};
  const int n = sizeof tab / sizeof tab[0];
  pl_id_name_t sorted[n];
  memcpy(sorted, tab, sizeof tab);
  pl_id_name_sort(sorted, n);
  // Strictly rising ids show there are no duplicates, so both lookups below have just one right
  // answer.
  for (int i = 1; i < n; i++) EXPECT_LT(sorted[i - 1].id, sorted[i].id);
  // The range runs past both ends of the table (-90 and 1000) and through its gaps, so miss texts
  // are compared as well.
  for (int id = -100; id <= 1001; id++) {
    std::string lin = name_of(pl_id_2_name(id, tab, n));
    EXPECT_EQ(name_of(pl_id_2_name_sorted(id, sorted, n)), lin) << id;
  }
}

TEST(PlIdName, SetNameStoresIntoTheRowWithTheId) {
  pl_id_name_t drivers[] = {{0, nullptr}, {2, nullptr}, {1, nullptr}, {-1, nullptr}};
  int file = 0, mem = 0;
  EXPECT_EQ(pl_id_set_name(0, drivers, 4, &file), 0);
  EXPECT_EQ(pl_id_set_name(1, drivers, 4, &mem), 0);  // row 1 holds id 2: found by the scan
  EXPECT_EQ(pl_id_set_name(9, drivers, 4, &mem), -1);
  EXPECT_EQ(drivers[0].name, &file);
  EXPECT_EQ(drivers[1].name, nullptr);
  EXPECT_EQ(drivers[2].name, &mem);
  EXPECT_EQ(pl_ptr_2_id(&mem, drivers, 4), 1);
  EXPECT_EQ(pl_ptr_2_id(&drivers, drivers, 4), -1);
}

TEST(PlIdName, NameToIdSkipsEmptyRowsAndTakesTheFirstMatch) {
  // An array has its own storage: same text as kErr, different address. Search by text stops at id
  // 3, search by pointer reaches id 30.
  char copy[] = "err";
  const pl_id_name_t tab[] = {{5, nullptr}, {3, kErr}, {4, kWarn}, {30, copy}};
  EXPECT_EQ(pl_name_2_id("err", tab, 4), 3);
  EXPECT_EQ(pl_name_2_id("warn", tab, 4), 4);
  EXPECT_EQ(pl_name_2_id("Err", tab, 4), -1);
  EXPECT_EQ(pl_name_2_id("", tab, 4), -1);
  EXPECT_EQ(pl_name_2_id(nullptr, tab, 4), -1);
  // By pointer, only the very same text matches.
  EXPECT_EQ(pl_ptr_2_id(copy, tab, 4), 30);
  EXPECT_EQ(pl_ptr_2_id(kErr, tab, 4), 3);
  // A null pointer equals the empty name of row 0, whereas the search by text above skips that
  // row.
  EXPECT_EQ(pl_ptr_2_id(nullptr, tab, 4), 5);
}

TEST(PlIdName, MissTextOfOneThreadSurvivesMissesOnAnother) {
  const char *mine = pl_id_2_name(11, g_direct, 4);
  std::string other;
  std::thread t([&] { other = pl_id_2_name(22, g_direct, 4); });
  t.join();
  EXPECT_EQ(other, "unkown(22)");
  // Read only after the other thread's miss: one buffer shared by both threads would now say 22.
  EXPECT_STREQ(mine, "unkown(11)");
}

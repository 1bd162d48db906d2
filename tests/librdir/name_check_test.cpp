// The check of names read from a peer's listing or batch text.
#include <gtest/gtest.h>

#include "librdir/rdir.h"

namespace {

struct NameCase {
  const char *ename;  // tab-escaped, as in a line
  int plain;          // rdir_name_is_safe(ename, 0)
  int zz;             // rdir_name_is_safe(ename, 1)
};

TEST(RdirNameIsSafe, OnlyOneEntryOfTheDirectoryPasses) {
  const NameCase cases[] = {
      {"a", 1, 1},
      {"...", 1, 1},
      {".hidden", 1, 1},
      {"tab\\there", 1, 1},
      // A backslash is an ordinary character.
      {"\\\\", 1, 1},
      {"\\\\..", 1, 1},
      {"a\\\\b", 1, 1},
      {"", 0, 0},
      {".", 0, 0},
      {"..", 0, 0},
      {"\\x2e\\x2e", 0, 0},
      {"a/b", 0, 0},
      {"/", 0, 0},
      {"/a", 0, 0},
      {"a/", 0, 0},
      {"a\\x2f", 0, 0},
      // Zz names: the entry name ends at the first decoded NUL.
      {"a\\0\\0", 0, 1},
      {"a\\0X\\0user.k/x\\0\\0", 0, 1},
      {"..\\0\\0", 0, 0},
      {"\\0\\0", 0, 0},
      {"a/b\\0\\0", 0, 0},
  };
  for (const NameCase &c : cases) {
    EXPECT_EQ(rdir_name_is_safe(c.ename, 0), c.plain) << c.ename;
    EXPECT_EQ(rdir_name_is_safe(c.ename, 1), c.zz) << c.ename;
  }
  EXPECT_EQ(rdir_name_is_safe(nullptr, 1), 0);
  EXPECT_EQ(rdir_name_is_safe(std::string(8192, 'n').c_str(), 1), 0);
  EXPECT_EQ(rdir_name_is_safe(std::string(255, 'n').c_str(), 0), 1);
}

}  // namespace

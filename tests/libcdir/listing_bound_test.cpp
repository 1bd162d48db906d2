// One directory's listing is bounded: a directory listed with more entries
// than the run takes (a peer that lists one directory for ever, read here
// with a small bound) ends the run with a line naming the directory and
// its lister, copies nothing of it and removes nothing on a sync; at the
// bound itself the run goes through. Both listing forms read alike.
#include <gtest/gtest.h>

#include <string>

#include "libcdir/libcdir.h"
#include "librdir/rdir.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// The engine's exit class of mode from in to out with at most bound
// entries per directory; flags as the command line's flag words ("" none).
int RunBounded(const char *mode, const std::string &in, const std::string &out, uint32_t bound,
               const char *flags, uint64_t bytes_bound = 0) {
  libcdir_param_t p;
  libcdir_param_init(&p);
  if (libcdir_set_param_mode(&p, mode) < 0) return -100;
  std::string f = flags;
  if (!f.empty() && libcdir_set_param_flag(&p, f.data()) < 0) return -100;
  std::string i = in, o = out;
  p.i_url = i.data();
  p.o_url = o.data();
  p.max_dir_entries = bound;
  p.max_dir_bytes = bytes_bound;
  libcdir_ctx_t *ctx = libcdir_open(&p);
  if (ctx == nullptr) return -101;
  const int rc = libcdir_wait_stop(ctx);
  libcdir_close(ctx);
  return rc;
}

struct BoundCase {
  const char *what;
  const char *flags;
  uint32_t bound;
  bool refused;
};

constexpr BoundCase kCases[] = {
    {"per-directory listing, one over", "", 5, true},
    {"per-directory listing, at the bound", "", 6, false},
    {"recursive listing, one over", "a_rdir", 5, true},
    {"recursive listing, at the bound", "a_rdir", 6, false},
};

// root with one directory "big" holding files f0..f<n-1> of "data".
void MakeTreeWithBigDir(const std::string &root, int n) {
  MakeDir(root);
  MakeDir(root + "/big");
  for (int i = 0; i < n; i++) WriteFile(root + "/big/f" + std::to_string(i), "data");
}

TEST(ListingBound, ADirectoryListedPastTheBoundEndsTheRunNamingItAndTouchesNothing) {
  ASSERT_EQ(libcdir_init(), 0);
  for (const BoundCase &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    MakeTreeWithBigDir(src, 6);
    // A copy into an empty destination: the source's listing is the one
    // bounded.
    {
      LogCapture log(LOG2_ERR);
      const int rc = RunBounded("cp", src, dst, c.bound, c.flags);
      if (c.refused) {
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(log.contains("not done: more than 5 entries in one directory, listed by [" + src + "]"))
            << log.text();
        EXPECT_FALSE(PathExists(dst + "/big/f0"));
      } else {
        EXPECT_EQ(rc, 0) << log.text();
        EXPECT_EQ(ReadFile(dst + "/big/f5"), "data");
      }
    }
    // A sync whose destination directory lists past the bound: nothing of
    // it is removed on a listing cut short.
    const std::string small = dir / "small", full = dir / "full";
    MakeTreeWithBigDir(small, 0);
    MakeTreeWithBigDir(full, 6);
    {
      LogCapture log(LOG2_ERR);
      const int rc = RunBounded("sync", small, full, c.bound, c.flags);
      if (c.refused) {
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(log.contains("more than 5 entries in one directory, listed by [" + full + "]")) << log.text();
        EXPECT_TRUE(PathExists(full + "/big/f0"));
      } else {
        EXPECT_EQ(rc, 0) << log.text();
        EXPECT_FALSE(PathExists(full + "/big/f0"));
      }
    }
  }
}

// The bytes one directory's listing holds are bounded as its entries are:
// six files of 200-byte names (each held with its "\0\0" and NUL) one byte
// past the bound end the run naming the directory; at the bound it goes
// through.
TEST(ListingBound, ADirectoryWhoseNamesHoldMoreBytesThanTheBoundEndsTheRun) {
  ASSERT_EQ(libcdir_init(), 0);
  const uint64_t held = 6 * (sizeof(mstat_item_t) + 200 + 5);
  for (const char *flags : {"", "a_rdir"}) {
    for (const bool over : {true, false}) {
      SCOPED_TRACE(std::string(flags) + (over ? " over" : " at the bound"));
      TempDir dir;
      const std::string src = dir / "src", dst = dir / "dst";
      MakeDir(src);
      MakeDir(src + "/big");
      for (int i = 0; i < 6; i++) WriteFile(src + "/big/" + std::string(199, 'n') + std::to_string(i), "data");
      const uint64_t bound = over ? held - 1 : held;
      LogCapture log(LOG2_ERR);
      const int rc = RunBounded("cp", src, dst, 0, flags, bound);
      if (over) {
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(log.contains("/big] not done: more than " + std::to_string(bound) +
                                 " bytes of entries in one directory, listed by [" + src + "]"))
            << log.text();
        EXPECT_FALSE(PathExists(dst + "/big/" + std::string(199, 'n') + "0"));
      } else {
        EXPECT_EQ(rc, 0) << log.text();
        EXPECT_EQ(ReadFile(dst + "/big/" + std::string(199, 'n') + "5"), "data");
      }
    }
  }
}

}  // namespace

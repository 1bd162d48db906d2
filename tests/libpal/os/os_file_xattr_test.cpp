/*
 * Tests the extended attribute wrappers against the system's own calls: flag translation, set,
 * get, list and remove, then the text report built from them. Attributes are planted with setxattr
 * and read back through the wrappers, or the other way round. Because the file system chooses the
 * listing order, expected texts with several names are built from ListedNames. One test swaps the
 * allocator hook to change the attributes in the middle of a report.
 */
#include "libpal/os/os_file_xattr.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// The message reads errno after UserXattrsWork has returned, so the reason shown is the one that
// check left behind.
#define SKIP_WITHOUT_USER_XATTRS(dir)                                               \
  if (!UserXattrsWork(dir)) GTEST_SKIP() << "file system of " << (dir).path()       \
                                         << " has no user extended attributes: " \
                                         << strerror(errno)

// Names in the order the file system lists them.
std::vector<std::string> ListedNames(const std::string &path) {
  char buf[4096];
  ssize_t n = llistxattr(path.c_str(), buf, sizeof buf);
  std::vector<std::string> names;
  // Each name ends in a NUL, so the step is its length plus one: for "user.a" and "user.b" n is 14
  // and i goes 0, 7, 14. A failed listing gives -1 and the loop does not run.
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(buf + i) + 1) names.emplace_back(buf + i);
  return names;
}

TEST(OsXattrFlag, KnownFlagsPassAndOthersLogAndBecomeZero) {
  struct Case {
    int flag;
    int want;
    const char *log;
  } cases[] = {{0, 0, nullptr},
               {1, 1, nullptr},
               {2, 2, nullptr},
               {3, 0, "flag=3 error: unspport\n"},
               {-1, 0, "flag=-1 error: unspport\n"}};
  for (const auto &c : cases) {
    // Both directions take and return an int and expect the same numbers, so one table serves the
    // two functions.
    for (auto fn : {pl_setxattr_flag_2_os, os_setxattr_flag_2_pl}) {
      LogCapture cap;
      EXPECT_EQ(fn(c.flag), c.want) << c.flag;
      if (c.log) {
        ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
        EXPECT_EQ(cap.lines()[0], c.log);
      } else {
        EXPECT_TRUE(cap.lines().empty()) << cap.text();
      }
    }
  }
}

TEST(OsLsetxattr, FlagsDecideBetweenCreateAndReplace) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  errno = 0;
  // Replace needs an existing attribute and create needs an absent one. The steps depend on each
  // other: this one must fail before the create below adds the name.
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "v1", 2, PL_XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "v1", 2, PL_XATTR_CREATE), 0);
  errno = 0;
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "v2", 2, PL_XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "val3", 4, PL_XATTR_REPLACE), 0);
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "v4", 2, PL_XATTR_CREATE_OR_REPLACE), 0);

  // Attribute values carry no terminator; the zeroed buffer supplies the NUL that EXPECT_STREQ
  // needs.
  char buf[16] = {};
  // A null buffer of size 0 asks for the length only. The 2 also shows that "v4" replaced the four
  // bytes of "val3" completely.
  EXPECT_EQ(os_lgetxattr(f.c_str(), "user.k", NULL, 0), 2);
  EXPECT_EQ(os_lgetxattr(f.c_str(), "user.k", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "v4");
  EXPECT_EQ(os_lremovexattr(f.c_str(), "user.k"), 0);
  errno = 0;
  EXPECT_EQ(os_lgetxattr(f.c_str(), "user.k", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST(OsLsetxattr, UnknownFlagFailsWithEinvalAndKeepsTheValue) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  ASSERT_EQ(setxattr(f.c_str(), "user.k", "keep", 4, 0), 0);
  LogCapture cap;
  errno = 0;
  // The flag conversion turns 3 into 0, which by itself is a valid create-or-replace. The call has
  // to fail on the unknown flag, or "lost" would overwrite "keep".
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "lost", 4, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(cap.contains("flag=3 error: unspport")) << cap.text();
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.new", "x", 1, 7), -1);
  errno = 0;
  // The flag is valid this time, so EINVAL comes from the negative length.
  EXPECT_EQ(os_lsetxattr(f.c_str(), "user.k", "lost", -1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  char buf[8] = {};
  EXPECT_EQ(getxattr(f.c_str(), "user.k", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(getxattr(f.c_str(), "user.new", NULL, 0), -1);
}

TEST(OsLlistxattr, ListsNamesNulSeparated) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  EXPECT_EQ(os_llistxattr(f.c_str(), NULL, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "1", 1, 0), 0);
  // Six letters plus the closing NUL make 7; the length query and the real listing have to agree.
  ASSERT_EQ(os_llistxattr(f.c_str(), NULL, 0), 7);
  char buf[16];
  ASSERT_EQ(os_llistxattr(f.c_str(), buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("user.a\0", 7));
  errno = 0;
  // A buffer too small for the list is an error and not a shortened list.
  EXPECT_EQ(os_llistxattr(f.c_str(), buf, 3), -1);
  EXPECT_EQ(errno, ERANGE);
}

TEST(OsGetFileXattrInfo, FileWithoutAttributesGivesNull) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f);
  EXPECT_EQ(os_get_file_xattr_info(f.c_str()), nullptr);
  // Null stands for both no attributes and no file, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(os_get_file_xattr_info((dir / "missing").c_str()), nullptr);
}

TEST(OsGetFileXattrInfo, OneLinePerAttributeInListingOrder) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.b", "", 0, 0), 0);
  std::string want;
  // The fourth field is the value's hash_xxh64.
  for (const auto &name : ListedNames(f))
    want += name + (name == "user.a" ? "\tX\t5\t26c7827d889f6da3\n" : "\tX\t0\tef46db3751d8e999\n");
  // Each line has 6 characters of name, 3 for the tabs and X, 1 size digit, a tab, 16 hash digits
  // and a newline: 28, twice. This also catches a listing with missing or extra names.
  ASSERT_EQ(want.size(), 56u);
  char *info = os_get_file_xattr_info(f.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info), want);
  os_free(info);
}

// A value rewritten with as many bytes keeps its size field and changes
// its digest; a value over the 1 KiB read at once is read whole all the same.
TEST(OsGetFileXattrInfo, DigestFollowsTheValueWhateverItsSize) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const std::string f = dir / "f";
  const std::string g = dir / "g";
  WriteFile(f);
  WriteFile(g);
  auto info = [](const std::string &path) {
    char *text = os_get_file_xattr_info(path.c_str());
    // A std::string must not be built from a null pointer, so a missing report becomes visible
    // text.
    std::string s = text != nullptr ? text : "(null)";
    os_free(text);
    return s;
  };
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "hello", 5, 0), 0);
  EXPECT_EQ(info(f), "user.a\tX\t5\t26c7827d889f6da3\n");
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "world", 5, 0), 0);
  EXPECT_EQ(info(f), "user.a\tX\t5\te778fbfe66ee51ef\n");
  // The same big value on two files: equal lines; one byte changed: not.
  std::string big(3000, 'v');
  ASSERT_EQ(setxattr(f.c_str(), "user.a", big.data(), big.size(), 0), 0);
  ASSERT_EQ(setxattr(g.c_str(), "user.a", big.data(), big.size(), 0), 0);
  const std::string line = info(f);
  EXPECT_EQ(line.substr(0, 14), "user.a\tX\t3000\t");
  // The prefix of 14 is followed by 16 hash digits and the newline, 31 characters in all.
  EXPECT_EQ(line.size(), 14u + 16u + 1u);
  EXPECT_EQ(info(g), line);
  // The changed byte is the last one, far past the first 1024, so a digest of the first piece
  // alone would miss it.
  big[2999] = 'w';
  ASSERT_EQ(setxattr(g.c_str(), "user.a", big.data(), big.size(), 0), 0);
  EXPECT_NE(info(g), line);
  EXPECT_EQ(info(g).substr(0, 14), "user.a\tX\t3000\t");
}

// The POSIX ACLs and the other attributes are asked for apart.
TEST(OsGetFileXattrInfo, KindsSelectTheAclsOrTheOthers) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  if (!PosixAclsWork(dir)) GTEST_SKIP() << "no POSIX ACLs on " << dir.path() << ": " << strerror(errno);
  const std::string f = dir / "f";
  WriteFile(f);
  const std::string acl = PosixAclValue(65534, 4);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  auto names = [&](uint32_t which) {
    char *text = os_get_file_xattr_info_of(f.c_str(), which);
    std::string out;
    // The step to the next line relies on every line ending in a newline, since strchr would
    // otherwise return null. A null report skips the loop and gives "".
    for (const char *p = text; p != nullptr && *p != '\0'; p = strchr(p, '\n') + 1)
      out += std::string(p, strcspn(p, "\t")) + ";";
    os_free(text);
    return out;
  };
  EXPECT_EQ(names(OS_XATTR_INFO_ACL), "system.posix_acl_access;");
  EXPECT_EQ(names(OS_XATTR_INFO_OTHER), "user.a;");
  const std::string all = names(OS_XATTR_INFO_ALL);
  // Only the length is compared, because the order of the two names is up to the file system.
  EXPECT_EQ(all.size(), std::string("system.posix_acl_access;user.a;").size()) << all;
  ASSERT_EQ(removexattr(f.c_str(), "user.a"), 0);
  // The ACL is still on the file, so an empty answer shows that it does not slip into the other
  // kind.
  EXPECT_EQ(names(OS_XATTR_INFO_OTHER), "");
}

// Removes user.b between the length query and the second listing, so the
// second listing fills less than the buffer; garbage fills the rest.
std::string g_race_path;
// Byte length of the full listing, by which RacingMalloc recognises the buffer meant for it.
unsigned g_race_size;
pl_malloc_proc_t g_saved_malloc;

// Stands in for the malloc hook and passes each request on to the saved one. The first block of
// g_race_size bytes is filled with 'z', which contains no NUL, and then user.b is removed.
// Clearing the path makes this happen once and later tells the test that it happened.
void *RacingMalloc(unsigned size) {
  void *p = g_saved_malloc(size);
  if (p != nullptr && size == g_race_size && !g_race_path.empty()) {
    memset(p, 'z', size);
    removexattr(g_race_path.c_str(), "user.b");
    g_race_path.clear();
  }
  return p;
}

TEST(OsGetFileXattrInfo, WalksOnlyWhatTheSecondListingReturned) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.b", "", 0, 0), 0);
  // Two names of 7 bytes each give 14 here, while the second listing inside the report returns
  // only 7.
  g_race_size = (unsigned)llistxattr(f.c_str(), NULL, 0);
  g_race_path = f;
  LogCapture cap;
  const pl_malloc_hooks_t saved = g_pl_malloc_hooks;
  g_saved_malloc = saved.malloc;
  // Only malloc is replaced. RacingMalloc takes its blocks from the saved malloc, so the saved
  // realloc and free still match them.
  pl_malloc_init(RacingMalloc, saved.realloc, saved.free);
  char *info = os_get_file_xattr_info(f.c_str());
  // The hooks go back before the first assertion, as a failing ASSERT returns from the test and
  // would leave RacingMalloc installed for later tests.
  pl_malloc_init(saved.malloc, saved.realloc, saved.free);
  ASSERT_TRUE(g_race_path.empty()) << "the listing buffer was not allocated as expected";
  ASSERT_NE(info, nullptr);
  std::string text(info);
  os_free(info);
  EXPECT_EQ(text, "user.a\tX\t5\t26c7827d889f6da3\n");
  // Walking all 14 bytes would treat the filler as a name and log a failed lookup.
  EXPECT_FALSE(cap.contains("getxattr")) << cap.text();
}

TEST(OsLlistxattr2, DumpsNameAndValueWithoutLineBreaks) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  std::string f = dir / "f";
  WriteFile(f);
  EXPECT_EQ(os_llistxattr2((dir / "missing").c_str()), -1);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.b", "", 0, 0), 0);
  std::string want;
  // Entries follow each other without a separator, so in this order the text is "user.a:
  // hellouser.b: ".
  for (const auto &name : ListedNames(f)) want += name + (name == "user.a" ? ": hello" : ": ");
  testing::internal::CaptureStdout();
  // The result is kept and checked after the capture ends, so that a failure message does not land
  // in the captured text.
  int rc = os_llistxattr2(f.c_str());
  // Pushes out what stdio still buffers, so the dump is complete when it is collected.
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, want);
}

}  // namespace

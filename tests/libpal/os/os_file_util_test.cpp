/*
 * Exercises the whole-file helpers on real files: read a file into memory, save, copy, touch,
 * reserve space, and skip or write a byte-order mark. Each test makes its own TempDir, sets up
 * input with WriteFile or the helper itself, then compares the outcome with ReadFile, Stat, access
 * or errno. Failure paths come from real objects: directories, missing names and /dev/full.
 * Buffers returned by the readers belong to the caller, so the tests hand them to os_free.
 */
#include "libpal/os/os_file_util.h"
#include "libpal/env/pl_alloc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Bytes that differ at every position of a chunk, without NUL bytes.
std::string Pattern(size_t n) {
  // The period of 26 does not divide 4096: offset 4096 holds 'o' (4096 % 26 = 14) and offset 8192
  // holds 'c'. A lost, repeated or swapped chunk therefore changes the text.
  std::string s(n, ' ');
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + i % 26);
  return s;
}

// ---- Readers --------------------------------------------------------------

TEST(OsCat, ReadsEveryChunkOfALongFile) {
  TempDir dir;
  std::string data = Pattern(10000);  // chunks of 4096, 4096 and 1808
  WriteFile(dir / "f", data);
  char *text = os_cat((dir / "f").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), data);
  os_free(text);
}

// The first chunk gives its 10 bytes before the NUL and the rest of that chunk is dropped. The
// other 4096 + 5 bytes follow directly, so the text has 4111 characters.
TEST(OsCat, NulByteEndsOnlyItsOwnChunk) {
  TempDir dir;
  std::string data = Pattern(8192 + 5);
  data[10] = '\0';
  WriteFile(dir / "f", data);
  char *text = os_cat((dir / "f").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), data.substr(0, 10) + data.substr(4096));
  os_free(text);
}

TEST(OsCat, MissingOrEmptyFileGivesNull) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  // Four bytes are on disk, but the leading NUL leaves no text, so os_cat answers as it does for
  // an empty file.
  WriteFile(dir / "nul", std::string("\0abc", 4));
  EXPECT_EQ(os_cat((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(os_cat((dir / "empty").c_str()), nullptr);
  EXPECT_EQ(os_cat((dir / "nul").c_str()), nullptr);
}

TEST(OsCatBin, ReturnsEveryByteAndItsCount) {
  TempDir dir;
  std::string data = Pattern(9000);
  data[0] = '\0';
  data[4096] = '\0';
  WriteFile(dir / "f", data);
  uint32_t len = 0;
  void *bytes = os_cat_bin((dir / "f").c_str(), &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(len, 9000u);
  // The comparison goes by len, since the NUL at offset 0 would end a C string at once.
  EXPECT_EQ(std::string((const char *)bytes, len), data);
  os_free(bytes);

  WriteFile(dir / "empty", "");
  // The preset 7 shows that the call itself stores 0 when it returns null.
  len = 7;
  EXPECT_EQ(os_cat_bin((dir / "empty").c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(os_cat_bin((dir / "missing").c_str(), nullptr), nullptr);
}

TEST(OsCatBin, ReadErrorIsAFailure) {
  TempDir dir;
  uint32_t len = 7;
  errno = 0;
  // On Linux a directory opens for reading but its reads fail with EISDIR, so this reaches the
  // read error and not the open error.
  EXPECT_EQ(os_cat_bin(dir.path().c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(os_cat_str(dir.path().c_str()), nullptr);
}

TEST(OsCatStr, AppendsOneNulByte) {
  TempDir dir;
  WriteFile(dir / "f", "line one\nline two");
  char *text = os_cat_str((dir / "f").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "line one\nline two");
  os_free(text);
  WriteFile(dir / "empty", "");
  text = os_cat_str((dir / "empty").c_str());
  // Unlike os_cat and os_cat_bin, an empty file gives an allocated empty string here, so null
  // means failure alone.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  os_free(text);
}

// ---- Writers ----------------------------------------------------------------

TEST(OsFileSave, CreatesParentsAndReplacesTheFile) {
  TempDir dir;
  std::string p = dir / "a/b/f.txt";
  ASSERT_EQ(os_file_save_str(p.c_str(), "hello\n"), 0);
  EXPECT_EQ(ReadFile(p), "hello\n");
  // The shorter text proves truncation; writing over the old bytes would leave "xello\n".
  ASSERT_EQ(os_file_save_str(p.c_str(), "x"), 0);
  EXPECT_EQ(ReadFile(p), "x");
  std::string bin("\0\1\2\0", 4);
  // The length is passed because the data starts with a NUL byte; the missing parent "c" is
  // created here too.
  ASSERT_EQ(os_file_save((dir / "c/bin").c_str(), bin.data(), 4), 0);
  EXPECT_EQ(ReadFile(dir / "c/bin"), bin);
}

TEST(OsFileSave, EmptyDataEmptiesTheFileAndSucceeds) {
  TempDir dir;
  std::string p = dir / "f";
  WriteFile(p, "old");
  EXPECT_EQ(os_file_save_str(p.c_str(), ""), 0);
  EXPECT_EQ(ReadFile(p), "");
  WriteFile(p, "old");
  // Writing zero bytes yields a count of zero, which must not be taken for a failed write.
  EXPECT_EQ(os_file_save(p.c_str(), "", 0), 0);
  EXPECT_EQ(ReadFile(p), "");
}

TEST(OsFileSave, FailureToOpenOrFlushIsReported) {
  TempDir dir;
  ASSERT_EQ(access("/dev/full", W_OK), 0) << "needs /dev/full";
  // /dev/full takes the buffered write and fails only when it is flushed.
  errno = 0;
  EXPECT_EQ(os_file_save_str("/dev/full", "abc"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(os_file_save("/dev/full", "abc", 3), -1);
  EXPECT_EQ(os_file_save_str(dir.path().c_str(), "abc"), -1);
}

TEST(OsFileCopy, CopiesIntoADirectoryGivenWithATrailingSeparator) {
  TempDir dir;
  std::string data = Pattern(10000);
  WriteFile(dir / "a", data);
  // The trailing separator makes the target a directory: it is created and the source's base name
  // is added, giving "d/a".
  ASSERT_EQ(os_file_copy((dir / "a").c_str(), (dir / "d/").c_str()), 0);
  // Comparing inside EXPECT_TRUE keeps 10000 characters out of a failure message.
  EXPECT_TRUE(ReadFile(dir / "d/a") == data);
  WriteFile(dir / "b", "longer old content");
  // Without a trailing separator the last component is the new file's name, and only "x/y" becomes
  // directories.
  ASSERT_EQ(os_file_copy((dir / "d/a").c_str(), (dir / "x/y/b").c_str()), 0);
  EXPECT_TRUE(ReadFile(dir / "x/y/b") == data);
  WriteFile(dir / "empty", "");
  // An empty source still has to cut the 18 old bytes of "b" down to none.
  ASSERT_EQ(os_file_copy((dir / "empty").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "b"), "");
}

TEST(OsFileCopy, ReadWriteAndCloseFailuresFail) {
  TempDir dir;
  WriteFile(dir / "a", "data");
  struct Case {
    std::string src;
    std::string dst;
    int err;
  } cases[] = {
      {dir / "missing", dir / "out1", ENOENT},
      {dir.path(), dir / "out2", EISDIR},  // opens, then every read fails
      {dir / "a", "/dev/full", ENOSPC},    // fails when the copy is flushed
      {dir / "a", dir / "a/sub", ENOTDIR},
  };
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(os_file_copy(c.src.c_str(), c.dst.c_str()), -1) << c.src << " -> " << c.dst;
    EXPECT_EQ(errno, c.err) << c.src << " -> " << c.dst;
  }
  // A missing source must not leave an empty destination behind.
  EXPECT_EQ(access((dir / "out1").c_str(), F_OK), -1);
}

// ---- Small checks -------------------------------------------------------------

TEST(OsIsFile, DirectoryZeroOtherOneMissingMinusOne) {
  TempDir dir;
  WriteFile(dir / "f", "");
  // Relative link targets resolve from the link's own directory. The answers follow links, so "lf"
  // counts as its file and "ld" as a directory.
  ASSERT_EQ(symlink("f", (dir / "lf").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir / "ld").c_str()), 0);
  struct Case {
    std::string path;
    int want;
  } cases[] = {{dir.path(), 0}, {dir / "f", 1}, {dir / "lf", 1},
               {dir / "ld", 0}, {"/dev/null", 1}, {dir / "missing", -1}};
  for (const auto &c : cases) EXPECT_EQ(os_is_file(c.path.c_str()), c.want) << c.path;
}

TEST(OsFileTouch, CreatesMissingFilesAndLeavesOthersAlone) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "keep");
  // Entry 0 is the access time and entry 1 the modification time, so a modification time still at
  // 200 means the touch did not update it.
  struct timespec ts[2] = {{100, 0}, {200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  EXPECT_EQ(os_file_touch(f.c_str()), 0);
  EXPECT_EQ(ReadFile(f), "keep");
  EXPECT_EQ(Stat(f).st_mtim.tv_sec, 200);

  errno = 0;
  EXPECT_EQ(os_file_touch(dir.path().c_str()), -1);
  EXPECT_EQ(errno, EACCES);

  {
    // A request for mode 0666 under mask 022 gives 0644; fixing the mask keeps the result
    // independent of the caller's environment.
    UmaskGuard mask(022);
    EXPECT_EQ(os_file_touch((dir / "p/q/new").c_str()), 0);
  }
  struct stat s = Stat(dir / "p/q/new");
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 0644));
  EXPECT_EQ(s.st_size, 0);
}

TEST(OsFileSetTimeNow, SetsAllTimesToNowInWholeSeconds) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "x");
  // The 5 nanoseconds make the later zero checks meaningful: the fraction has to be cleared, not
  // just left alone.
  struct timespec ts[2] = {{100, 5}, {200, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  // The platform's clock, not time(): the coarse clock behind time() may
  // still show the previous second.
  int64_t before = os_time_sec();
  ASSERT_EQ(os_file_set_time_now(f.c_str()), 0);
  int64_t after = os_time_sec();
  struct stat s = Stat(f);
  EXPECT_GE(s.st_mtim.tv_sec, before);
  EXPECT_LE(s.st_mtim.tv_sec, after);
  EXPECT_EQ(s.st_mtim.tv_nsec, 0);
  EXPECT_EQ(s.st_atim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(s.st_atim.tv_nsec, 0);
  EXPECT_EQ(os_file_set_time_now((dir / "missing").c_str()), -1);
  // Setting the time must not create the file, in contrast to os_file_touch.
  EXPECT_EQ(access((dir / "missing").c_str(), F_OK), -1);
}

TEST(OsFileSaveSpaceCheck, ExtendsAndCutsBackToTheCurrentSize) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "0123456789");
  EXPECT_EQ(os_file_save_space_check(f.c_str(), 1 << 20), 0);
  EXPECT_EQ(ReadFile(f), "0123456789");
  // A request below the current size must not shorten the file: it asks for 3 and the size stays
  // 10.
  EXPECT_EQ(os_file_save_space_check(f.c_str(), 3), 0);
  EXPECT_EQ(Stat(f).st_size, 10);

  std::string g = dir / "g";
  EXPECT_EQ(os_file_save_space_check(g.c_str(), 4096), 0);
  EXPECT_EQ(Stat(g).st_size, 0) << "a missing file is created and stays empty";
  // Parent directories are not created here, unlike in os_file_save_str.
  EXPECT_EQ(os_file_save_space_check((dir / "no/such").c_str(), 1), -1);
  EXPECT_EQ(os_file_save_space_check(f.c_str(), INT64_MAX), -1) << "no file system takes that size";
  EXPECT_EQ(ReadFile(f), "0123456789");
}

// ---- Byte-order mark ----------------------------------------------------------

TEST(OsBom, SkipsAMarkOnlyWhenAllThreeBytesMatch) {
  TempDir dir;
  // The letter after each hex escape is no hex digit ('t', 'X'), which ends the escape; a letter
  // from a to f there would be read as part of it.
  struct Case {
    std::string data;
    long pos;
  } cases[] = {{"\xEF\xBB\xBFtext", 3}, {"\xEF\xBBX", 0}, {"ab", 0}, {"", 0}};
  for (const auto &c : cases) {
    WriteFile(dir / "f", c.data);
    FILE *fp = fopen((dir / "f").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(os_fskip_bom(fp), 0);
    // After a partial match or a short file the bytes already read must be given back, so "ab"
    // ends at position 0 and not 2.
    EXPECT_EQ(ftell(fp), c.pos);
    fclose(fp);
  }
  FILE *fp = fopen((dir / "w").c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(os_fwrite_bom(fp), 1);
  fclose(fp);
  EXPECT_EQ(ReadFile(dir / "w"), "\xEF\xBB\xBF");
}

}  // namespace

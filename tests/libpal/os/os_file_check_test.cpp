/*
 * Exercises creating empty files and finding out whether a place can hold sparse files. The probe
 * answers 1, 0 or -1 on failure, while os_file_can_sparse turns that failure into 0. Directory
 * listings before clean-up show that no probe file stays behind.
 */
#include "libpal/os/os_file_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Names come in readdir order, unsorted, so comparing a list of several would be unreliable. A
// directory that cannot be opened looks empty.
std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == NULL) return names;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

TEST(OsFileCreateEmpty, CreatesParentsAndCutsAnExistingFile) {
  TempDir dir;
  // Fixes the mask so that the expected 0644 does not depend on the caller's environment.
  UmaskGuard mask(022);
  const std::string deep = dir / "a/b/f";
  EXPECT_EQ(os_file_create_empty(deep.c_str()), 0);
  EXPECT_EQ(Stat(deep).st_size, 0);
  EXPECT_EQ(Stat(deep).st_mode & 0777, 0644u);

  WriteFile(dir / "full", "content");
  EXPECT_EQ(os_file_create_empty((dir / "full").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "full"), "");

  // A bare name has no parent to create: made in the current directory.
  CwdGuard cwd(dir.path());
  EXPECT_EQ(os_file_create_empty("bare"), 0);
  EXPECT_TRUE(PathExists(dir / "bare"));

  errno = 0;
  EXPECT_EQ(os_file_create_empty((dir / "a/b").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST(OsFileSparseProbe, AnAlreadySparseFileAnswersOneWithoutAProbe) {
  TempDir dir;
  const std::string f = dir / "holes";
  WriteFile(f);
  ASSERT_EQ(truncate(f.c_str(), 1 << 20), 0);
  // st_blocks counts units of 512 bytes. If they cover the whole 1 MiB, the file has no holes and
  // the test has nothing to show.
  if (Stat(f).st_blocks * 512 >= Stat(f).st_size)
    GTEST_SKIP() << "file system of " << dir.path() << " allocates holes";
  EXPECT_EQ(os_file_sparse_probe(f.c_str()), 1);
  EXPECT_EQ(os_file_can_sparse(f.c_str()), 1);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"holes"});
}

TEST(OsFileSparseProbe, ProbeFileAnswersForThePlaceAndIsRemoved) {
  TempDir dir;
  // What the file system does with a hole, asked directly.
  const std::string ref = dir / "ref";
  const int fd = open(ref.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One byte at offset 16384 makes the size 16385. With 4096 bytes allocated the file is sparse
  // and the answer is 1; if the hole is filled, it is 0.
  ASSERT_EQ(pwrite(fd, "x", 1, 16384), 1);
  close(fd);
  const int want = Stat(ref).st_blocks * 512 < Stat(ref).st_size ? 1 : 0;
  unlink(ref.c_str());

  const std::string inside = dir.path() + "/";
  EXPECT_EQ(os_file_sparse_probe(inside.c_str()), want);
  EXPECT_EQ(os_file_can_sparse(inside.c_str()), want);
  // A dense file is no answer by itself: the probe beside it decides.
  WriteFile(dir / "dense.txt", "abc");
  EXPECT_EQ(os_file_sparse_probe((dir / "dense.txt").c_str()), want);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dense.txt"});
}

TEST(OsFileSparseProbe, PlaceThatCannotHoldTheProbeAnswersMinusOne) {
  TempDir dir;
  const std::string missing = dir / "none/";
  errno = 0;
  EXPECT_EQ(os_file_sparse_probe(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_file_can_sparse(missing.c_str()), 0);
}

TEST(OsFileSparseProbe, FailedProbeWriteRemovesTheProbeFile) {
  TempDir dir;
  const std::string inside = dir.path() + "/";
  // The file-size limit makes the write past the hole fail with EFBIG.
  const ChildEnd end = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    if (os_file_sparse_probe(inside.c_str()) != -1) return 3;
    // The probe must still report the write's errno after removing its file.
    return errno == EFBIG ? 0 : 4;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace

/*
 * Checks how streams are opened, redirected and closed, from the parsing of the mode text to byte
 * order marks, custom drivers, volumes and ciphers. Tests on VFileOpen have the layer set up and
 * shut down around them by VFileTest. Tests that redirect descriptor 1 or install a volume driver
 * or cipher functions work inside RunInChild, so that this process-wide state ends with the child.
 * Their bodies return a different number at each failed check, so the exit code names the step,
 * and 0 means the body ran to its end.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_fd.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "vfile_fixture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace open_test {
namespace {

std::string ReadAll(VFILE *f) {
  std::string out;
  char buf[256];
  size_t n;
  while ((n = kmread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

using VFileOpen = VFileTest;

TEST(VFileMode, ModeTextBecomesOpenFlagsAndStreamFlags) {
  constexpr os_pf_flags_t kW = OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC;
  constexpr os_pf_flags_t kA = OS_PF_WO | OS_PF_CREAT | OS_PF_APPEND;
  constexpr os_pf_flags_t kShare = OS_PF_SHREAD | OS_PF_SHDEL;
  // The first letter must be a lower-case r, w or a, and parsing ends at a later letter it does
  // not take. In "wbb+" the second b hides the plus, so the stream stays write-only. A plus that
  // is reached swaps the single direction for read-write, while the create, truncate and append
  // flags remain.
  struct Case {
    const char *mode;
    int rc;
    os_pf_flags_t pf;
    uint32_t vf;
  } cases[] = {
      {"r", 0, OS_PF_RO, VFILE_F_NOWR},
      {"w", 0, kW, VFILE_F_NORD},
      {"a", 0, kA, VFILE_F_NORD | VFILE_F_APPEND},
      {"r+b", 0, OS_PF_RW, VFILE_F_BIN},
      {"rb+", 0, OS_PF_RW, VFILE_F_BIN},
      {"rt", 0, OS_PF_RO, VFILE_F_NOWR},
      {"rbt", 0, OS_PF_RO, VFILE_F_NOWR | VFILE_F_BIN},
      {"rbt+", 0, OS_PF_RO, VFILE_F_NOWR | VFILE_F_BIN},  // reading ended at 't'
      {"rw", 0, OS_PF_RO, VFILE_F_NOWR},
      {"a+", 0, (kA & ~OS_PF_WO) | OS_PF_RW, VFILE_F_APPEND},
      {"w+", 0, (kW & ~OS_PF_WO) | OS_PF_RW, 0},
      {"wbb+", 0, kW, VFILE_F_NORD | VFILE_F_BIN},
      {"x", -1, 0, 0},
      {"", -1, 0, 0},
      {"R", -1, 0, 0},
  };
  for (const Case &c : cases) {
    os_pf_flags_t pf = 0;
    uint32_t vf = 0;
    ASSERT_EQ(__kmfile_mode(c.mode, 0x20, &pf, &vf), c.rc) << c.mode;
    if (c.rc != 0) continue;
    EXPECT_EQ(pf, c.pf | kShare) << c.mode;
    EXPECT_EQ(vf, c.vf) << c.mode;
  }
}

// Share mode 0x10 serves as the baseline, so a row states just what its share mode adds to it.
// Mode 0x80 depends on the direction: it adds OS_PF_SHREAD for "r" and nothing for "w".
TEST(VFileMode, ShareModesAddTheirFlagsAndOthersAreInvalid) {
  struct Case {
    int share;
    const char *mode;
    os_pf_flags_t added;
  } cases[] = {
      {0x10, "r", 0},
      {0x20, "r", OS_PF_SHREAD | OS_PF_SHDEL},
      {0x30, "r", OS_PF_SHWRIT | OS_PF_SHDEL},
      {0x40, "r", OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL},
      {0x80, "r", OS_PF_SHREAD},
      {0x80, "w", 0},
  };
  for (const Case &c : cases) {
    os_pf_flags_t pf = 0, base = 0;
    uint32_t vf = 0;
    ASSERT_EQ(__kmfile_mode(c.mode, 0x10, &base, &vf), 0);
    ASSERT_EQ(__kmfile_mode(c.mode, c.share, &pf, &vf), 0) << c.share;
    EXPECT_EQ(pf, base | c.added) << c.share << " " << c.mode;
  }
}

TEST_F(VFileOpen, InvalidModeLeavesErrnoInvalidShareSetsEinval) {
  TempDir dir;
  const std::string p = dir / "f";
  errno = 1234;
  EXPECT_EQ(kmopen(p.c_str(), "x"), nullptr);
  EXPECT_EQ(errno, 1234);
  // The mode is valid here, so the refusal comes from the share value. It must happen before the
  // file is opened, since "w" would create the file that the last check expects to be absent.
  EXPECT_EQ(kmopen_share(p.c_str(), "w", 0x50), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(PathExists(p));
}

TEST_F(VFileOpen, WriteModeCreatesTruncatesAndRefusesReads) {
  TempDir dir;
  const std::string p = dir / "f";
  WriteFile(p, "old content");
  VFILE *f = kmopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Read while the stream is still open, which shows that the truncation belongs to the open and
  // not to the close.
  EXPECT_EQ(ReadFile(p), "");
  EXPECT_EQ(kmgetc(f), -1);
  EXPECT_EQ(kmerror(f), 1);
  EXPECT_EQ(kmclose(f), 0);
  VFILE *n = kmopen((dir / "new").c_str(), "w");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(kmclose(n), 0);
  EXPECT_TRUE(PathExists(dir / "new"));
}

TEST_F(VFileOpen, AppendPlusReadsAndAppends) {
  TempDir dir;
  const std::string p = dir / "f";
  WriteFile(p, "abc");
  VFILE *f = kmopen(p.c_str(), "a+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "abc");
  // Moves the position to 0 on purpose: in append mode the new line must still land after "abc"
  // and not overwrite it.
  kmrewind(f);
  EXPECT_EQ(kmputs_to("d", f), '\n');
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_EQ(ReadFile(p), "abcd\n");
}

// The bytes EF BB BF are the UTF-8 byte order mark. Text streams drop them, while "rb" hands them
// over as data. A string stream also notes the result in cp when it is opened: 65001, the UTF-8
// code page, with a mark and 0 without.
TEST_F(VFileOpen, ByteOrderMarkIsSkippedOnlyInTextStreams) {
  TempDir dir;
  const std::string p = dir / "bom";
  WriteFile(p, "\xEF\xBB\xBFk=v");
  struct Case {
    const char *mode;
    std::string text;
  } cases[] = {{"r", "k=v"}, {"rb", "\xEF\xBB\xBFk=v"}, {"r+", "k=v"}};
  for (const Case &c : cases) {
    VFILE *f = kmopen(p.c_str(), c.mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), c.text) << c.mode;
    kmclose(f);
  }
  VFILE *s = kmopen_str("\xEF\xBB\xBFk=v");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cp, 65001u);
  EXPECT_EQ(ReadAll(s), "k=v");
  kmclose(s);
  VFILE *plain = kmopen_str("k=v");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->cp, 0u);
  EXPECT_EQ(ReadAll(plain), "k=v");
  kmclose(plain);
}

// A stream that cannot seek gets the bytes the mark check read back.
TEST_F(VFileOpen, MarkCheckOnAPipeLosesNoBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "xyz and more", 12), 12);
  // With the write end still open, the reader would wait for more after the twelfth byte and
  // ReadAll would not return.
  close(fds[1]);
  VFILE *f = kmfdopen(fds[0], "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "xyz and more");
  kmclose(f);
}

TEST_F(VFileOpen, DriverGetsTheTypeQueryAndTheCodePage) {
  Sink s;
  vfile_drv_t d = s.Driver();
  VFILE *f = kmopen_drv("file:///data/x?type=raw&cp=936", "rb", &d);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(s.flags & OS_PF_ARGS);
  EXPECT_EQ(s.path, "/data/x?type=raw");
  EXPECT_EQ(f->cp, 936u);
  EXPECT_EQ(f->drv, &d);
  kmclose(f);
  EXPECT_TRUE(s.closed);
  VFILE *g = kmopen_drv("/data/y", "rb", &d);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(s.flags & OS_PF_ARGS);
  EXPECT_EQ(g->cp, 65001u);
  kmclose(g);
}

TEST_F(VFileOpen, VolumePathWithoutVolumesFailsWithTheLogLine) {
  LogCapture cap;
  EXPECT_EQ(kmopen("0:/x", "r"), nullptr);
  EXPECT_TRUE(cap.contains("vol_idx=0 > max_vol_count=0")) << cap.text();
}

// Here a.zip is a real directory and no volume driver is installed, so the path opens through the
// file system. With such a driver, a path of this form is split at the archive name and mounted.
TEST_F(VFileOpen, ArchivePathWithoutVolumeDriverIsAPlainPath) {
  TempDir dir;
  MakeDir(dir / "dir");
  MakeDir(dir / "dir/a.zip");
  WriteFile(dir / "dir/a.zip/b", "inside");
  VFILE *f = kmopen((dir / "dir/a.zip/b").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "inside");
  kmclose(f);
}

// A stream takes the size when it is opened and keeps it in buf_size. 4096 draws a warning but is
// accepted. The setting is shared by the whole layer, so VFileTest::TearDown puts the default back
// for later tests.
TEST_F(VFileOpen, BlockSizeAppliesToLaterStreamsWithAWarning) {
  LogCapture cap;
  EXPECT_EQ(kmfile_set_rw_bsize(4096), 0);
  EXPECT_TRUE(cap.contains("bs=4096 error: may too small")) << cap.text();
  VFILE *f = kmopen_str("x");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->buf_size, 4096u);
  kmclose(f);
  // Drops the warning for 4096, which the next contains check would otherwise still find.
  cap.clear();
  EXPECT_EQ(kmfile_set_rw_bsize(0x80000), 0);
  EXPECT_FALSE(cap.contains("too small"));
  EXPECT_EQ(kmfile_set_rw_bsize(-1), 0);  // no byte count: the size stays
  VFILE *g = kmopen_str("x");
  EXPECT_EQ(g->buf_size, 0x80000u);
  kmclose(g);
}

TEST_F(VFileOpen, StandardStreamsCloseWithoutClosingPlatformHandles) {
  ASSERT_NE(km_stdin, nullptr);
  ASSERT_NE(km_stdout, nullptr);
  ASSERT_NE(km_stderr, nullptr);
  EXPECT_EQ(km_stdin->handle, pl_get_std_handle(0));
  EXPECT_EQ(km_stdout->flags & VFILE_F_NORD, VFILE_F_NORD);
  EXPECT_EQ(km_stdin->buf_size, static_cast<uint32_t>(VFILE_DEFAULT_BSIZE));
  EXPECT_EQ(kmfile_set_std_handle(3, nullptr), -1);
  EXPECT_EQ(kmfile_set_std_handle(-1, nullptr), -1);
  // Taken before the closes, so that the same handle can be asked for its descriptor and name
  // afterwards.
  os_file_t *in = pl_get_std_handle(0);
  EXPECT_EQ(kmclose(km_stdin), 0);
  EXPECT_EQ(km_stdin, nullptr);
  EXPECT_EQ(kmclose(km_stdout), 0);
  EXPECT_EQ(km_stdout, nullptr);
  // Still open: a use after a close would show under the sanitizers.
  EXPECT_EQ(os_file_get_handle(in), os_file_get_handle(pl_get_std_handle(0)));
  EXPECT_NE(os_file_get_name(in), nullptr);
  kmfile_init_std_env();
  EXPECT_NE(km_stdin, nullptr);
  EXPECT_NE(km_stdout, nullptr);
}

// Standard output through a file: pending bytes leave at shut-down, on a
// close, and before a redirection moves the stream to another handle.
TEST(VFileStd, PendingStandardOutputIsNeverLost) {
  TempDir dir;
  const std::string out1 = dir / "out1", out2 = dir / "out2";
  ChildEnd end = RunInChild([&]() -> int {
    // Descriptor 1 must name out1 before pl_std_init and kmfile_init run, because km_stdout is
    // built on what they find there.
    int fd = open(out1.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) != 1) return 1;
    close(fd);
    pl_std_init();
    kmfile_init();
    if (kmputs("before") != '\n') return 2;
    // Descriptor 1 now names out2: what was pending still goes to out1.
    int d = pl_open(out2.c_str(), PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC, 0644);
    // The first line may still be in the stream's buffer here. pl_dup2 has to send it out before
    // it moves descriptor 1; sent later, the bytes would end up in out2.
    if (d < 0 || pl_dup2(d, 1) != 1) return 3;
    if (kmprintf("after %d\n", 2) != 8) return 4;
    kmfile_exit();
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
  EXPECT_EQ(ReadFile(out1), "before\n");
  EXPECT_EQ(ReadFile(out2), "after 2\n");
}

TEST_F(VFileOpen, StreamNotOwningItsHandleIsFlushedButNotClosed) {
  Sink s;
  vfile_drv_t d = s.Driver();
  VFILE *f = kmopen_handle(&s, KMFILE_DRV_FILE, 0, "w");
  ASSERT_NE(f, nullptr);
  // Swaps the driver before the first write. Until then the handle, a Sink, is paired with the
  // file driver, whose functions expect another kind of handle.
  f->drv = &d;
  kmputs_to("kept", f);
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_EQ(s.data, "kept\n");
  EXPECT_FALSE(s.closed);
  EXPECT_EQ(kmopen_handle(nullptr, KMFILE_DRV_FILE, 0, "w"), nullptr);
  EXPECT_EQ(kmopen_handle(&s, 9, 0, "w"), nullptr);
}

TEST_F(VFileOpen, ReopenMovesTheStreamToTheNewFile) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  WriteFile(a, "from a");
  VFILE *f = kmopen(a.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmgetc(f), 'f');
  // The same VFILE address must come back, and its flags are rebuilt from the new mode, which
  // clears VFILE_F_NOWR.
  ASSERT_EQ(kmreopen(b.c_str(), "w", f), f);
  EXPECT_EQ(f->flags & VFILE_F_NOWR, 0u);
  kmputs_to("to b", f);
  // Now writable, the stream is flushed with all the others.
  EXPECT_EQ(kmflush(nullptr), 0);
  EXPECT_EQ(ReadFile(b), "to b\n");
  ASSERT_EQ(kmreopen(a.c_str(), "r", f), f);
  EXPECT_EQ(ReadAll(f), "from a");
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_EQ(kmflush(nullptr), 0);  // no trace of the freed stream is left

  VFILE *g = kmopen(a.c_str(), "r");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(kmreopen((dir / "missing").c_str(), "r", g), nullptr);  // g is closed
  VFILE *h = kmopen(a.c_str(), "r");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kmreopen(nullptr, "r", h), nullptr);
}

namespace {

// A volume driver whose volumes are names and whose files are memory texts.
struct FakeVolumes {
  static inline std::vector<std::string> log;
  // A path containing "bad" fails and leaves the reason in err, which kmfile_vfs_mount puts in its
  // log line. Otherwise the volume is a heap string holding its path, and Umount must delete it.
  static void *Mount(const char *path, vperror_t *err) {
    log.push_back(std::string("mount ") + path);
    if (strstr(path, "bad")) {
      vperror_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAM, "no such archive");
      return nullptr;
    }
    return new std::string(path);
  }
  static void Umount(void *vol) {
    log.push_back("umount " + *static_cast<std::string *>(vol));
    delete static_cast<std::string *>(vol);
  }
  static void *Open(void *vol, const char *path, os_pf_flags_t) {
    log.push_back("open " + *static_cast<std::string *>(vol) + " " + path);
    // Fails after the call was logged, so the test can see that a volume mounted just for this
    // path is released again.
    if (strstr(path, "missing")) return nullptr;
    return kmfile_mem_open(nullptr, "volume data", 0);
  }
};

}  // namespace

TEST(VFileVolumes, MountedVolumesAndArchivePathsOpenThroughTheVolumeDriver) {
  TempDir dir;
  ChildEnd end = RunInChild([]() -> int {
    // A copy, so that the memory driver's own table keeps its functions while three are replaced.
    // It is static because streams hold its address, as the f->drv check shows.
    static vfile_drv_t vd = *kmfile_drv_mem_init();
    vd.mount = FakeVolumes::Mount;
    vd.umount = FakeVolumes::Umount;
    vd.open = FakeVolumes::Open;
    pl_std_init();
    kmfile_init();
    kmfile_vfs_set_drv(&vd);
    char idx[KMFILE_VFS_IDX_SIZE];
    if (kmfile_vfs_mount("img1", idx) != 0 || std::string(idx) != "0") return 1;
    VFILE *f = kmopen("0:/inner", "rb");
    if (!f || f->drv != &vd || !(f->flags & VFILE_F_VOLPATH)) return 2;
    char buf[32] = {};
    if (kmread(buf, 1, sizeof buf - 1, f) != 11 || std::string(buf) != "volume data") return 3;
    kmclose(f);  // a volume path's volume stays mounted
    if (FakeVolumes::log.back() == "umount img1") return 4;
    if (kmopen("0:missing", "r") != nullptr) return 5;
    LogCapture cap;
    if (kmfile_vfs_mount("bad.img", idx) != -1 || !cap.contains("mount [bad.img] error: no such archive"))
      return 6;
    FakeVolumes::log.clear();
    // The path is split after the archive name, whose extension matches in upper case too. The
    // volume is mounted for this stream and kept in z->vol, so closing the stream must unmount it.
    VFILE *z = kmopen("dir/A.ZIP/b", "rb");
    if (!z || !(z->vol)) return 7;
    kmclose(z);
    const std::vector<std::string> want = {"mount dir/A.ZIP", "open dir/A.ZIP b", "umount dir/A.ZIP"};
    if (FakeVolumes::log != want) return 8;
    FakeVolumes::log.clear();
    // A backslash also ends the archive name. The entry does not open, and no stream is left to
    // release the volume, so the open itself must unmount it before giving null.
    if (kmopen("d/x.7z\\missing", "r") != nullptr) return 9;
    if (FakeVolumes::log != std::vector<std::string>{"mount d/x.7z", "open d/x.7z missing", "umount d/x.7z"})
      return 10;
    if (kmfile_vfs_umount("5") != -1 || kmfile_vfs_umount("-1") != -1) return 11;
    if (kmfile_vfs_umount("0") != 0 || kmopen("0:/inner", "r") != nullptr) return 12;
    if (kmfile_vfs_mount("img2", idx) != 0 || kmfile_vfs_umount_all() != 0) return 13;
    if (kmopen("0:/inner", "r") != nullptr) return 14;  // slot emptied, count kept
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

namespace {

// A test cipher whose context is one heap byte, the first of the key. XOR undoes itself, so Crypt
// both encrypts and decrypts, provided that it gets the same file offset both times.
struct Xor {
  static inline int opened = 0, closed = 0;
  static void *Open(const char *alg, const char *key) {
    ++opened;
    if (std::string(alg) == "none") return nullptr;
    return new uint8_t(static_cast<uint8_t>(key[0]));
  }
  static void Close(void *ctx) {
    ++closed;
    delete static_cast<uint8_t *>(ctx);
  }
  // Mixes the offset in, so that a wrong offset shows.
  static void Crypt(void *ctx, int, void *bytes, uint32_t len, int64_t off) {
    auto *b = static_cast<uint8_t *>(bytes);
    // The mask is the low eight bits of key byte plus file position. With key K (0x4B) at position
    // 3 it is 0x4E, so the letter r (0x72) is stored as 0x3C.
    for (uint32_t i = 0; i < len; ++i) b[i] ^= static_cast<uint8_t>(*static_cast<uint8_t *>(ctx) + off + i);
  }
};

}  // namespace

TEST(VFileCrypt, CipherTransformsBytesOnDiskButNotTheCallersData) {
  TempDir dir;
  const std::string p = dir / "c";
  ChildEnd end = RunInChild([&]() -> int {
    pl_std_init();
    kmfile_init();
    VFILE *plain = kmopen_str("x");
    if (kmfile_crypt_open(plain, "a", "k") != -1 || kmfile_crypt_close(plain) != -1) return 1;
    kmclose(plain);
    kmfile_set_crypt_func(Xor::Open, Xor::Close, Xor::Crypt);
    const std::string url = p + "?alg=x&key=K";
    VFILE *w = kmopen(url.c_str(), "wb");
    if (!w || !w->crypt) return 2;
    const std::string data = "secret text";
    const std::string copy = data;
    kmwrite(data.data(), 1, 5, w);
    std::string big(0x40001, 's');
    kmwrite(big.data(), 1, big.size(), w);  // bypasses the buffer
    // A write that bypasses the buffer starts from the caller's own memory, so the cipher must
    // work on a copy or big would come back changed.
    if (data != copy || big != std::string(0x40001, 's')) return 3;
    if (kmclose(w) != 0 || Xor::closed != 1) return 4;
    std::string disk = ReadFile(p);
    if (disk.size() != 5 + big.size() || disk.substr(0, 5) == "secre") return 5;
    VFILE *r = kmopen(url.c_str(), "rb");
    if (!r) return 6;
    // Starts away from 0, so the read comes out right only if the cipher is given the file offset
    // and not a count from the first read.
    if (kmseeko(r, 3, SEEK_SET) != 0) return 7;
    char buf[4] = {};
    if (kmread(buf, 1, 3, r) != 3) return 8;
    if (std::string(buf) != "res") return 15;  // "secre" then the big run of "s"
    kmclose(r);
    if (kmopen((p + "?alg=none&key=K").c_str(), "rb") != nullptr) return 9;
    VFILE *nokey = kmopen(p.c_str(), "rb");
    if (!nokey || nokey->crypt) return 10;
    kmclose(nokey);
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}
}  // namespace open_test

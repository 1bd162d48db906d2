/*
 * Tests the stream drivers at two levels: directly through the driver table and the kmfile_mem
 * functions, and through buffered streams opened with calls such as kmopen, kmpopen and kmfdopen.
 * Writes collect in the stream's buffer and reach the driver on a flush, a seek or a close, so a
 * driver failure can surface later than the write that caused it. The file driver's slots are
 * shared state, so the test that replaces them also puts them back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/log_capture.h"
#include "vfile_fixture.h"

namespace {

// Reads from the current position until kmread returns 0. The item size is 1, so the count
// returned is a byte count, and appending by length keeps embedded zero bytes.
std::string ReadAll(VFILE *f) {
  std::string out;
  char buf[256];
  size_t n;
  while ((n = kmread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

using VFileDrv = VFileTest;

TEST_F(VFileDrv, RegistryAnswersTheFiveTypesAndNothingElse) {
  EXPECT_EQ(kmfile_drv_get(KMFILE_DRV_FILE), kmfile_drv_file_get());
  for (int type : {0, 1, 2, 3, 4}) EXPECT_NE(kmfile_drv_get(type), nullptr) << type;
  for (int type : {-1, 5, 7}) EXPECT_EQ(kmfile_drv_get(type), nullptr) << type;
  // Only the raw-descriptor driver lacks an open slot; only file, temporary
  // file and descriptor can write.
  EXPECT_EQ(kmfile_drv_get(KMFILE_DRV_FD)->open, nullptr);
  EXPECT_EQ(kmfile_drv_get(KMFILE_DRV_MEM)->write, nullptr);
  EXPECT_EQ(kmfile_drv_get(KMFILE_DRV_CMD)->write, nullptr);
  EXPECT_NE(kmfile_drv_get(KMFILE_DRV_TMP)->write, nullptr);
}

TEST_F(VFileDrv, MemorySeekIsUnboundedAndReadsStopAtTheEnd) {
  // pos is what the seek itself returns: the new position, unlike kmseeko, which returns 0 on
  // success. From the end of "abc", -1 gives 3 - 1 = 2, leaving "c" to read. From 0, -2 wraps in
  // 32 bits to 4294967294, so nothing is read.
  struct Case {
    int64_t off;
    int whence;
    int64_t pos;
    std::string read10;
  } cases[] = {
      {-1, SEEK_END, 2, "c"},
      {10, SEEK_SET, 10, ""},
      {1, SEEK_SET, 1, "bc"},
      {-2, SEEK_CUR, 0xFFFFFFFFll - 1, ""},  // below 0 wraps past the end
      {0, 99, 0, "abc"},                     // unknown whence changes nothing
  };
  for (const Case &c : cases) {
    // A new handle per case makes SEEK_CUR start from 0. The length argument is 0, yet the size is
    // later 3, so the length comes from the string.
    void *h = kmfile_mem_open(nullptr, "abc", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kmfile_mem_seek(h, c.off, c.whence), c.pos) << c.off << " " << c.whence;
    char buf[10];
    const int n = kmfile_mem_read(h, buf, sizeof buf);
    // The guard matters because a negative count would turn into a huge string length.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.read10);
    EXPECT_EQ(kmfile_mem_size(h), 3);
    EXPECT_EQ(kmfile_mem_close(h), 0);
  }
}

TEST_F(VFileDrv, CommandStreamReadsOutputOrElseErrorText) {
  // Error text is used only when the command wrote no output; with both present it is dropped. A
  // silent command still gives a valid stream of size 0.
  struct Case {
    const char *cmd;
    std::string text;
  } cases[] = {
      {"echo hi", "hi\n"},
      {"echo oops >&2", "oops\n"},
      {"echo out; echo err >&2", "out\n"},
      {"true", ""},
  };
  for (const Case &c : cases) {
    VFILE *f = kmpopen(c.cmd, "r");
    ASSERT_NE(f, nullptr) << c.cmd;
    EXPECT_EQ(kmfile_size(f), static_cast<int64_t>(c.text.size())) << c.cmd;
    EXPECT_EQ(ReadAll(f), c.text) << c.cmd;
    EXPECT_EQ(kmseeko(f, 0, SEEK_SET), 0);  // captured whole, so it seeks
    EXPECT_EQ(ReadAll(f), c.text) << c.cmd;
    EXPECT_EQ(kmclose(f), 0);
  }
}

// More error text than a pipe holds, written before the output is closed,
// must not block the capture.
TEST_F(VFileDrv, CommandWithLargeErrorTextBeforeOutputDoesNotBlock) {
  // Reading output to its end before touching error text would deadlock here: the child would wait
  // for room in the error pipe while the reader waited for output.
  VFILE *f = kmpopen("head -c 300000 /dev/zero >&2; echo done", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "done\n");
  kmclose(f);
}

TEST_F(VFileDrv, CommandStreamRefusesWrites) {
  VFILE *f = kmpopen("echo hi", "w");
  // Opening for writing succeeds; the refusal appears only once buffered bytes are pushed to the
  // driver, which has no write slot.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmwrite("x", 1, 1, f), 1u);  // buffered only
  EXPECT_EQ(kmflush(f), -1);
  EXPECT_EQ(kmerror(f), 1);
  // The error flag does not stop buffering, so this byte is accepted and is still pending when the
  // stream closes.
  EXPECT_EQ(kmputc('y', f), 'y');
  EXPECT_NE(kmclose(f), 0);  // the close's own flush fails too
}

TEST_F(VFileDrv, TemporaryFileWritesTellsAndReadsBack) {
  VFILE *f = kmopen_type(KMFILE_DRV_TMP, "", "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmwrite("12345", 1, 5, f), 5u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(kmtell(f), 5);
  EXPECT_EQ(kmfile_size(f), 5);
  kmrewind(f);
  EXPECT_EQ(ReadAll(f), "12345");
  EXPECT_EQ(kmclose(f), 0);

  VFILE *t = kmtmpfile();  // writable: a temporary file is for writing back
  ASSERT_NE(t, nullptr);
  // kmputs_to adds a newline and returns it as the last character written.
  EXPECT_EQ(kmputs_to("line", t), '\n');
  // No explicit flush comes first, so the seek has to write out the buffered line before moving,
  // or the read below would miss it.
  EXPECT_EQ(kmseeko(t, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(t), "line\n");
  EXPECT_EQ(kmclose(t), 0);
}

TEST_F(VFileDrv, DescriptorStreamOwnsAndClosesItsDescriptor) {
  TempDir dir;
  const std::string p = dir / "d";
  int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  VFILE *f = kmfdopen(fd, "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmfileno(f), fd);
  EXPECT_EQ(kmwrite("abc", 1, 3, f), 3u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(kmfile_size(f), 3);
  EXPECT_EQ(kmclose(f), 0);
  // Cleared so that the EBADF below can only come from the fcntl call.
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ReadFile(p), "abc");
  EXPECT_EQ(kmfdopen(-1, "r"), nullptr);
}

TEST_F(VFileDrv, DescriptorZeroIsNoHandleForCloseAndSize) {
  // dup succeeds only if descriptor 0 is open, which gives the later "still open" check its
  // meaning.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  VFILE *f = kmfdopen(0, "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmfile_size(f), -1);
  EXPECT_EQ(kmfileno(f), 0);
  // Close reports success but leaves descriptor 0 alone, and size answers -1, although kmfileno
  // still returns 0.
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_NE(fcntl(0, F_GETFD), -1);  // still open
  close(saved);
}

TEST_F(VFileDrv, FileDriverSlotsCanBeReplacedAndRestored) {
  Sink s;
  vfile_drv_t d = s.Driver();
  // The slots are copied into the one shared table, so the pointer returned stays the same and
  // shows the defaults again after the reset.
  vfile_drv_t *file = kmfile_drv_file_set(&d);
  EXPECT_EQ(file, kmfile_drv_file_get());
  EXPECT_EQ(file->write, &Sink::Write);
  EXPECT_EQ(file->ctx, &s);
  VFILE *f = kmopen("anything", "wb");
  ASSERT_NE(f, nullptr);
  kmputs_to("via sink", f);
  // Closing flushes the buffer into the sink, so s.data is checked only afterwards.
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_EQ(s.data, "via sink\n");
  EXPECT_EQ(s.path, "anything");
  // Passing null restores the built-in slots. It must happen before s goes out of scope, since ctx
  // points to it.
  kmfile_drv_file_set(nullptr);
  EXPECT_EQ(file->write, &kmfile_file_write);
  EXPECT_EQ(file->ctx, nullptr);
}

TEST_F(VFileDrv, FileStreamClosesWithZero) {
  TempDir dir;
  VFILE *f = kmopen((dir / "f").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(kmfileno(f), 2);
  EXPECT_EQ(kmclose(f), 0);
}

TEST(VFileStartup, FirstOpenInitialisesTheLayerWithAWarning) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  const std::string path = dir / "f";
  // Running in a child keeps kmfile_exit and the fresh initialisation away from the other tests.
  // Each failure returns its own code from 1 to 5, so the exit status tells which step went wrong.
  ChildEnd end = RunInChild([&]() -> int {
    kmfile_exit();  // whatever an earlier test left
    LogCapture cap;
    VFILE *f = kmopen(path.c_str(), "r");
    if (!f) return 1;
    if (!cap.contains("pl_init must call..")) return 2;
    if (!km_stdin || !km_stdout || !km_stderr) return 3;
    char buf[8] = {};
    if (kmread(buf, 1, 4, f) != 4 || std::string(buf) != "data") return 4;
    kmclose(f);
    // Drops the first warning so that the check after the second open sees only new lines.
    cap.clear();
    VFILE *g = kmopen(path.c_str(), "r");  // once only
    if (!g || cap.contains("pl_init")) return 5;
    kmclose(g);
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

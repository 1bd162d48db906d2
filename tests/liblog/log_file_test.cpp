/*
 * Exercises the log library's file output against real files in temporary directories and judges
 * it by reading those files back. FileCtx supplies a context with shell output off; a test changes
 * its settings, logs through it, then checks the text, size, mode or existence of what is on disk.
 * Lines and kLine serve the text checks. The capture-file tests swap process-wide hook tables and
 * reset them before they end. The last tests cover the separate flog handle and the settings dump.
 */
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"
#include "liblog/log_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// A context that writes only to its file.
struct FileCtx {
  log2_ctx_t *c = log2_new();
  FileCtx() {
    c->shell_on = 0;
    c->tags = LOG2_TAG_FUNC;
  }
  ~FileCtx() { log2_exit(c); }
  // The argument always goes in as a C string, so fmt must hold exactly one %s, even where a
  // number is logged. Tag "tst" and function "fn" are fixed here because kLine expects them.
  void log(int level, const char *fmt, const std::string &arg) {
    log2_printf(c, level, "tst", "f.cpp", 1, "fn", fmt, arg.c_str());
  }
};

// getline drops the newline and adds no empty element after a final one, so "a\nb" and "a\nb\n"
// both give two lines. A test that cares about the last newline has to look at the raw text.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Level names are padded to five characters, hence the blank inside "INFO " and "WARN ". Used with
// regex_match, the pattern must cover the whole line, so a record cut in its middle fails.
const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (DEBUG|INFO |WARN ) \d+ --- \[[^\]]*\] tst fn\(\): .*)");

}  // namespace

TEST(LogFile, LineHasTimeLevelPidThreadTagAndBody) {
  TempDir d;
  FileCtx f;
  ASSERT_EQ(log2_set_file(f.c, (d / "a.log").c_str()), 0);
  f.log(LOG2_WARN, "hello %s\n", "world");
  std::string text = ReadFile(d / "a.log");
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  EXPECT_NE(lines[0].find(" WARN  " + std::to_string(getpid()) + " --- ["), std::string::npos) << lines[0];
  // "fn(): " is 6 characters and "hello world" 11, which makes the 17 taken from the end; the
  // newline has already gone in Lines.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 17), "fn(): hello world");
  EXPECT_EQ(std::string(log2_get_file_name(f.c)), d / "a.log");
  EXPECT_GE(log2_get_file_fd(f.c), 0);
}

TEST(LogFile, CutAtTheCapKeepsWholeNewestLinesWithinHalf) {
  TempDir d;
  FileCtx f;
  // The small cap makes 200 short records overflow it repeatedly. The padding of i % 37 characters
  // varies the record length, so cuts fall at different offsets within a line.
  ASSERT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_SIZE, 4096, 0), 0);
  log2_set_file(f.c, (d / "cap.log").c_str());
  size_t prev = 0;
  int cuts = 0;
  for (int i = 0; i < 200; ++i) {
    f.log(LOG2_INFO, "line %s\n", std::to_string(i) + std::string(i % 37, 'x'));
    std::string text = ReadFile(d / "cap.log");
    ASSERT_LT(text.size(), 4096u) << i;
    ASSERT_FALSE(text.empty());
    // Lines would hide a missing final newline, so it is checked on the raw text. The emptiness
    // check has to come first, since back() on an empty string is undefined.
    ASSERT_EQ(text.back(), '\n');
    for (const std::string &l : Lines(text)) ASSERT_TRUE(std::regex_match(l, kLine)) << i << ": " << l;
    // The newest record is always there, as the last line.
    ASSERT_NE(Lines(text).back().find("line " + std::to_string(i)), std::string::npos);
    // A record that took the file to the cap leaves at most half of it.
    if (text.size() < prev) {
      // The file shrinks only through a cut, so a size below prev marks one; 2048 is half of the
      // 4096 cap.
      ASSERT_LE(text.size(), 2048u) << i;
      ++cuts;
    }
    prev = text.size();
  }
  EXPECT_GE(cuts, 2);
}

TEST(LogFile, SizeCodeHasAFloorAndKeyNeedsAnOpenFile) {
  FileCtx f;
  log2_info_t info;
  log2_get_info(f.c, &info);
  EXPECT_EQ(info.file_max_size, 2097152);
  // A size below the floor is raised, not refused: 100 returns success and reads back as 1024.
  EXPECT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_SIZE, 100, 0), 0);
  log2_get_info(f.c, &info);
  EXPECT_EQ(info.file_max_size, 1024);
  EXPECT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_KEY, reinterpret_cast<intptr_t>("k"), 0), -1);
  EXPECT_EQ(log2_get_file_fd(f.c), -1);
  EXPECT_STREQ(log2_get_file_name(f.c), "");
}

TEST(LogFile, ModeWStartsAfreshAndModeAAppends) {
  TempDir d;
  const std::string p = d / "m.log";
  struct Case { const char *mode; size_t lines; };
  for (const Case k : {Case{"w", 1}, Case{"a", 2}}) {
    WriteFile(p, "");
    for (int run = 0; run < 2; ++run) {
      FileCtx f;
      // The mode has to be set before the file is opened. Each run has its own context, closed at
      // the end of the loop body, so the second run reopens the file: "w" drops "run 0" and leaves
      // 1 line, "a" keeps it and leaves 2.
      ASSERT_EQ(log_file_set_mode(f.c->file, k.mode), 0);
      log2_set_file(f.c, p.c_str());
      f.log(LOG2_INFO, "run %s\n", std::to_string(run));
    }
    auto lines = Lines(ReadFile(p));
    ASSERT_EQ(lines.size(), k.lines) << k.mode;
    EXPECT_NE(lines.back().find("run 1"), std::string::npos);
  }
  log_file_t lf;
  log_file_init(&lf);
  // A refused mode leaves the earlier value in place, here the "w" set by log_file_init.
  EXPECT_EQ(log_file_set_mode(&lf, "a+"), -1);
  EXPECT_STREQ(lf.mode, "w");
}

TEST(LogFile, RemovedFileIsRecreatedByTheNextRecord) {
  TempDir d;
  FileCtx f;
  log2_set_file(f.c, (d / "gone.log").c_str());
  f.log(LOG2_INFO, "%s\n", "one");
  // Unlinking removes the name while the context still has the file open. "one" goes with the old
  // file, so the new one must hold "two" alone.
  ASSERT_EQ(unlink((d / "gone.log").c_str()), 0);
  f.log(LOG2_INFO, "%s\n", "two");
  auto lines = Lines(ReadFile(d / "gone.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("two"), std::string::npos);
}

// A daemon's session threads act as users who may not search the log's
// directory: their records still reach the open file, and the stream every
// thread shares stays open for the next record.
TEST(LogFile, AThreadThatMayNotSearchTheLogsDirectoryStillWritesToTheOpenFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another file-system user";
  TempDir d;
  ASSERT_EQ(0, chmod(d.path().c_str(), 0700));
  FileCtx f;
  log2_set_file(f.c, (d / "private.log").c_str());
  f.log(LOG2_INFO, "%s\n", "root");
  std::thread t([&] {
    // On Linux setfsuid affects just the calling thread, and leaving user 0 also drops the
    // capabilities that bypass file permissions. The 0700 directory is thus closed to this thread
    // but not to the main one, and nothing needs undoing once the thread ends.
    setfsuid(65534);
    f.log(LOG2_INFO, "%s\n", "confined");
  });
  t.join();
  f.log(LOG2_INFO, "%s\n", "root again");
  const auto lines = Lines(ReadFile(d / "private.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("confined"), std::string::npos);
}

// Log lines name users, paths and hosts: a file the log creates is its
// owner's alone whatever the umask, and an existing file keeps its mode.
TEST(LogFile, CreatedFilesAreOwnerOnlyAndExistingModesAreKept) {
  // With a zero umask nothing masks the mode asked for at creation, so 0600 must come from the log
  // code. Under a umask of 077 a file requested as 0666 would pass by accident.
  UmaskGuard open_umask(0);
  TempDir d;
  struct Case {
    const char *what;
    const char *mode;  // log_file mode
    mode_t before;     // 0: no file yet
    bool remove_after_open;
    mode_t want;
  } cases[] = {
      {"new, w", "w", 0, false, 0600},
      {"new, a", "a", 0, false, 0600},
      {"recreated after removal", "a", 0, true, 0600},
      {"existing 0640 kept", "w", 0640, false, 0640},
      {"existing 0400 kept", "a", 0400, false, 0400},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string p = d / ("f" + std::to_string(n++) + ".log");
    if (c.before != 0) WriteFile(p, "", c.before);
    FileCtx f;
    ASSERT_EQ(log_file_set_mode(f.c->file, c.mode), 0);
    ASSERT_EQ(log2_set_file(f.c, p.c_str()), 0) << c.what;
    // Removing the file after the open makes the next record create it again, which checks the
    // mode on that second creation path too.
    if (c.remove_after_open) {
      ASSERT_EQ(unlink(p.c_str()), 0);
    }
    f.log(LOG2_INFO, "%s\n", "x");
    EXPECT_EQ(Stat(p).st_mode & 07777, c.want) << c.what;
  }
  const std::string fl = d / "flog.txt";
  flog_t *fg = flog_open(fl.c_str(), nullptr);
  ASSERT_NE(fg, nullptr);
  flog_close(fg);
  EXPECT_EQ(Stat(fl).st_mode & 07777, 0600u);
}

TEST(LogFile, DirectoryIsCreatedVariablesExpandAndPruningKeepsNewest) {
  TempDir d;
  EnvGuard env("KM_TEST_LOGNAME", "run");
  FileCtx f;
  const std::string dir = d / "sub/logs";
  // Neither "sub" nor "logs" exists yet, so the call has to create both levels. It precedes the
  // open because the file name is then resolved against this directory.
  ASSERT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_DIR, reinterpret_cast<intptr_t>(dir.c_str()), 0), 0);
  ASSERT_TRUE(PathExists(dir));
  for (const char *old : {"a1.log", "a2.log", "a3.log", "other.txt"}) WriteFile(dir + "/" + old, "x");
  ASSERT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_OPEN, reinterpret_cast<intptr_t>("a${KM_TEST_LOGNAME}.log"), 0), 0);
  EXPECT_EQ(std::string(log2_get_file_name(f.c)), dir + "/arun.log");
  // The variable turns into "?*" in the pruning pattern, at least one character of any kind, so
  // files written under other values of it match as well.
  EXPECT_STREQ(f.c->file->pattern, "a?*.log");
  // Pruning happens within this call, without a new record. Four files match the pattern (a1, a2,
  // a3, arun); a limit of 2 keeps the last two written, and other.txt does not count.
  ASSERT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_MAX_NUM, 2, 0), 0);
  EXPECT_FALSE(PathExists(dir + "/a1.log"));
  EXPECT_FALSE(PathExists(dir + "/a2.log"));
  EXPECT_TRUE(PathExists(dir + "/a3.log"));
  EXPECT_TRUE(PathExists(dir + "/arun.log"));
  EXPECT_TRUE(PathExists(dir + "/other.txt"));
}

TEST(LogFile, RelativeNameWithoutDirectoryOpensInTheWorkingDirectory) {
  TempDir d;
  CwdGuard cwd;
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  FileCtx f;
  ASSERT_EQ(log2_set_file(f.c, "rel.log"), 0);
  EXPECT_EQ(std::string(log2_get_file_name(f.c)), d / "rel.log");
  // rel.log is a regular file and cannot serve as a directory, so the open fails. The file opened
  // before is given up as well: name and descriptor read as if none had been set.
  EXPECT_EQ(log2_ioctl(f.c, LOG2_IOC_FILE_OPEN, reinterpret_cast<intptr_t>("rel.log/x.log"), 0), -1);
  EXPECT_STREQ(log2_get_file_name(f.c), "");
  EXPECT_EQ(log2_get_file_fd(f.c), -1);
}

namespace {

log2_bsv_out_t g_pcap_hook;
void *g_pcap_arg;

void TestLogHook(int level_word, const char *tag, const char *file, int line, const char *func, const char *msg) {
  if (g_pcap_hook == nullptr) return;
  uint8_t rec[BSV_LOG_MAX];
  // The low byte of level_word is the level that gets packed; the hook receives the whole word. A
  // record that cannot be packed is dropped.
  int n = bsv_log_pack(rec, level_word & 0xFF, tag, file, line, func, msg);
  if (n > 0) g_pcap_hook(level_word, rec, n, g_pcap_arg);
}
void TestSetPcap(log2_bsv_out_t h, void *arg) {
  g_pcap_hook = h;
  g_pcap_arg = arg;
}
int TestRegType() { return BSV_TYPE_LOG; }

const log2_bsv_ops_t kTestOps = {TestLogHook, nullptr, TestSetPcap, TestRegType, nullptr, nullptr, nullptr};

}  // namespace

TEST(LogFile, PcapNameCapturesPackedRecordsAndNoText) {
  TempDir d;
  // The table must be in place before the file name is set, because opening a .pcap name registers
  // the capture hook through TestSetPcap. The inner scope ends the context while the table is
  // still installed, so closing can unregister through it.
  log2_set_bsv_ops(&kTestOps);
  {
    FileCtx f;
    log2_set_file(f.c, (d / "l.pcap").c_str());
    ASSERT_NE(g_pcap_hook, nullptr);
    EXPECT_EQ(log2_get_file_fd(f.c), -1);
    f.log(LOG2_INFO, "packed %s\n", "one");
  }
  log2_set_bsv_ops(nullptr);
  EXPECT_EQ(g_pcap_hook, nullptr);  // closing the file unregisters it
  std::string data = ReadFile(d / "l.pcap");
  ASSERT_GT(data.size(), (size_t)PCAP_FILE_HDR_LEN + PCAP_REC_HDR_LEN);
  uint32_t magic;
  memcpy(&magic, data.data(), 4);
  EXPECT_EQ(magic, 0xa1b2c3d4u);
  EXPECT_NE(data.find("packed one"), std::string::npos);
  EXPECT_EQ(data.find("INFO"), std::string::npos);
}

TEST(LogFile, PcapNameWithoutTheCaptureWriterFailsAndLeavesNothingOpen) {
  TempDir d;
  const log2_pcap_ops_t *writer = log2_get_pcap_ops();
  ASSERT_NE(writer, nullptr);  // plugged in by the capture-file library at load
  log2_set_pcap_ops(nullptr);
  log_file_t lf;
  log_file_init(&lf);
  // The checks up to the restore are EXPECTs, which continue after a failure; an ASSERT here would
  // return early and leave later tests without a capture writer.
  EXPECT_EQ(log_file_open(&lf, (d / "l.pcap").c_str()), -1);
  EXPECT_EQ(lf.pcap, nullptr);
  EXPECT_EQ(access((d / "l.pcap").c_str(), F_OK), -1);
  log_file_close(&lf);
  log2_set_pcap_ops(writer);
}

TEST(Flog, PrintfWritesAtMost4095BytesAndCapsTheFile) {
  TempDir d;
  flog_param_t p = {0, 0};
  flog_t *f = flog_open((d / "f.log").c_str(), &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(flog_printf(f, "%s", std::string(5000, 'a').c_str()), 0);
  EXPECT_EQ(ReadFile(d / "f.log").size(), 4095u);
  flog_close(f);

  flog_param_t capped = {1024, 1};
  f = flog_open((d / "g.log").c_str(), &capped);
  ASSERT_NE(f, nullptr);
  // Stamped entries take 28 or 29 bytes, so 100 of them come to 2890 bytes and must trigger cuts
  // at the 1024 cap.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(flog_printf(f, "entry %d\n", i), 0);
  std::string text = ReadFile(d / "g.log");
  EXPECT_LT(text.size(), 1024u);
  EXPECT_TRUE(std::regex_match(Lines(text)[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d entry \d+)"))) << text;
  // The stamp "YYYY-MM-DD HH:MM:SS " is 20 characters long, so the body starts at offset 20.
  EXPECT_EQ(Lines(text).back().substr(20), "entry 99");
  EXPECT_EQ(flog_last_result(f), 0);
  flog_close(f);
  EXPECT_EQ(flog_close(nullptr), -1);
  EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
  // Unlike LOG2_IOC_FILE_DIR, flog_open does not create a missing parent directory.
  EXPECT_EQ(flog_open((d / "no/such").c_str(), &p), nullptr);
}

TEST(LogInfo, DumpListsTheSettingsWithQuotedTexts) {
  LogCapture cap;
  TempDir d;
  FileCtx f;
  const std::string path = d / "with blank.log";
  log2_set_file(f.c, path.c_str());
  log2_ioctl(f.c, LOG2_IOC_SYSLOG_URL, (intptr_t) "udp://127.0.0.1:9", 0);
  log2_ioctl(f.c, LOG2_IOC_FILE_SIZE, 5000, 0);
  log2_ioctl(f.c, LOG2_IOC_SET_LEVEL_STR, (intptr_t) "warn", 0);
  char *text = log2_dump_info(f.c);
  ASSERT_NE(text, nullptr);
  // Quotes appear around the path with a blank and around an empty value, not around the plain
  // URL. Setting the syslog URL does not switch syslog on, so its flag stays 0. The caller owns
  // the returned text and releases it with os_free.
  EXPECT_EQ(std::string(text), "log_level=warn\nlog_shell_enale_out=0\nlog_file_enale_out=1\nlog_file_name='" + path +
                                   "'\nlog_file_max_size=5000\nlog_syslog_enale_out=0\n"
                                   "log_syslog_url=udp://127.0.0.1:9\nlog_bsvlog_url=''\n");
  os_free(text);
  log2_info_t info;
  ASSERT_EQ(log2_get_info(f.c, &info), 0);
  EXPECT_EQ(info.level, LOG2_WARN);
  EXPECT_EQ(info.tags, LOG2_TAG_FUNC);
  EXPECT_EQ(info.file_on, 1);
}

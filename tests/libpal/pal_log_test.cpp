#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/pal_log.h"
#include "support/log_capture.h"

namespace {

// While alive, the log routine is unplugged from the platform's entry point
// and standard error goes to a file; text() gives what was written.
class Unplugged {
 public:
  Unplugged() : saved_ops_(pl_log_get_ops()), path_(dir_ / "stderr") {
    pl_log_set_ops(nullptr);
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    FILE *f = freopen(path_.c_str(), "w", stderr);
    EXPECT_NE(f, nullptr);
    // freopen leaves a stream on a file fully buffered; standard error stays
    // unbuffered after this test, or a later child's message that ends in
    // _exit would be lost in the buffer.
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  ~Unplugged() {
    restore();
    pl_log_set_ops(saved_ops_);
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_fd_ < 0) return;
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
  }
  const pl_log_ops_t *saved_ops_;
  TempDir dir_;
  std::string path_;
  int saved_fd_ = -1;
};

}  // namespace

TEST(PalLog, PlatformRecordsReachTheLogRoutineFromTheStart) {
  // The log library plugs itself in when it is loaded, before any test runs.
  ASSERT_NE(pl_log_get_ops(), nullptr);
  LogCapture cap;
  PAL_LOG(LOG2_INFO, "size=%u\n", 7u);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "size=7\n");
}

TEST(PalLog, WithoutTheRoutineRecordsGoToStandardErrorInTheConsoleFormat) {
  char enoent[512];
  os_errno2str_r(ENOENT, enoent, sizeof enoent);
  struct Case {
    int level_word;
    const char *msg;
    std::string expected;  // after "HH:MM:SS [tid] "; "" writes nothing
  } cases[] = {
      {LOG2_INFO, "hello\n", "fn(): hello\n"},
      {LOG2_DBG, "no newline", "fn(): no newline\n"},
      {LOG2_ERR | LOG2_ERRNO, "open, error: ", std::string("fn(): open, error: ") + enoent + "\n"},
      {LOG2_CRIT | LOG2_NOEXIT, "still here\n", "fn(): still here\n"},
      {LOG2_VERB, "verbose\n", ""},
      {LOG2_INFO | LOG2_BSVNET_ONLY, "packed only\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.msg);
    Unplugged u;
    errno = ENOENT;
    EXPECT_EQ(pl_log_printf(c.level_word, "pal", "f.cpp", 3, "fn", "%s", c.msg), 0);
    EXPECT_EQ(errno, ENOENT);
    const std::string out = u.text();
    if (c.expected.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] ([\s\S]*))"))) << out;
    EXPECT_EQ(std::stoi(m[1]), (int)os_gettid());
    EXPECT_EQ(m[2], c.expected);
  }
}

TEST(PalLog, WithoutTheRoutineACritRecordEndsTheProcessWithOne) {
  ChildEnd end = RunInChild([] {
    pl_log_set_ops(nullptr);
    if (freopen("/dev/null", "w", stderr) == nullptr) return 2;
    pl_log_printf(LOG2_CRIT, "pal", "f.cpp", 1, "fn", "fatal\n");
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(1));
}

TEST(PalLog, WithoutTheRoutineTheControlCallsReportNothingDone) {
  Unplugged u;
  EXPECT_EQ(pl_log_set_level_str("err"), -1);
  EXPECT_STREQ(pl_log_tail_lines(), "");
  EXPECT_EQ(pl_log_close(), 0);
}

/*
 * Checks the names that threads register for themselves: a named thread reads back as the name,
 * four hex digits and the tid, an unnamed one as the tid alone, and log lines can carry the same
 * text. A name belongs to its thread, so the tests that run in this process do their work on fresh
 * threads. The registry behind the names is shared by the process and cannot be reopened after
 * log2_exit(nullptr), so closing it and failing to create it are tried in child processes.
 */
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/tid_name.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// os_thread_name_get returns the buffer it was given, so its result converts straight to a string.
std::string name_text() {
  char buf[256];
  return os_thread_name_get(buf, sizeof buf);
}

std::string tid_text() { return std::to_string(os_gettid()); }

// Runs fn on a fresh thread, so names never stick to the test's own thread.
template <typename Fn>
void on_new_thread(Fn fn) {
  std::thread(fn).join();
}

// keep_line is a plain function and has no way to reach a test's own vector, so the lines are
// gathered here. A test that reads them clears them first.
std::vector<std::string> g_lines;
void keep_line(int, const char *, const char *line, int len) { g_lines.emplace_back(line, (size_t)len); }

}  // namespace

TEST(ThreadName, RegisteredNameCarriesFourHexDigitsAndTheTid) {
  on_new_thread([] {
    EXPECT_EQ(os_thread_name_set("work"), 0);
    const std::string tid = tid_text();
    // The four hex digits are not known beforehand, so a pattern checks their form while the name
    // and the tid are matched exactly.
    EXPECT_TRUE(std::regex_match(name_text(), std::regex("work_[0-9a-f]{4}_" + tid))) << name_text();
    EXPECT_EQ(os_thread_name_set("again"), 0);
    EXPECT_TRUE(std::regex_match(name_text(), std::regex("again_[0-9a-f]{4}_" + tid))) << name_text();
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(name_text(), tid);
    // Deleting a name that is already gone still succeeds.
    EXPECT_EQ(os_thread_name_del(), 0);
  });
}

TEST(ThreadName, UnnamedThreadGetsItsTidAlone) {
  on_new_thread([] { EXPECT_EQ(name_text(), tid_text()); });
}

TEST(ThreadName, NamesBelongToTheirOwnThread) {
  on_new_thread([] {
    os_thread_name_set("outer");
    on_new_thread([] { EXPECT_EQ(name_text(), tid_text()); });
    EXPECT_EQ(name_text().rfind("outer_", 0), 0u);
    os_thread_name_del();
  });
}

// "%s_%04x" of 59 characters and more needs 64 bytes: the name is stored
// empty and the overflow logged.
TEST(ThreadName, OverlongNameIsStoredEmpty) {
  on_new_thread([] {
    LogCapture cap;
    EXPECT_EQ(os_thread_name_set(std::string(58, 'n').c_str()), 0);
    // 58 letters, 5 for "_" and the hex digits, 1 for the "_" before the tid. The stored part is
    // 63 characters, which with the NUL just fills 64 bytes.
    EXPECT_EQ(name_text().size(), 58 + 5 + 1 + tid_text().size());
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    EXPECT_EQ(os_thread_name_set(std::string(59, 'n').c_str()), 0);
    // An empty stored name still counts as a name: the separator stays in front of the tid, unlike
    // for an unnamed thread.
    EXPECT_EQ(name_text(), "_" + tid_text());
    EXPECT_FALSE(cap.lines().empty());
    os_thread_name_del();
  });
}

TEST(ThreadName, GetIsBoundedByTheCallersBuffer) {
  on_new_thread([] {
    LogCapture cap;
    os_thread_name_set("worker");
    // The filling shows that the call writes the buffer. "worker_", four digits, "_" and a tid
    // need far more than 8 bytes, and the result is then empty, not cut short.
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(os_thread_name_get(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    os_thread_name_del();
  });
}

TEST(ThreadName, LogLinesCarryTheNameWithTag0x80) {
  on_new_thread([] {
    log2_ctx_t *ctx = log2_new();
    ASSERT_NE(ctx, nullptr);
    ctx->shell_on = 0;
    ctx->tags = LOG2_TAG_TID_NAME;
    // Both hooks lead to the same function, so a line is kept whichever of them it goes through.
    ctx->hook_hi = keep_line;
    ctx->hook_lo = keep_line;
    g_lines.clear();
    os_thread_name_set("logger");
    log2_printf(ctx, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "hello %d\n", 7);
    os_thread_name_del();
    log2_printf(ctx, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "bye\n");
    log2_exit(ctx);
    ASSERT_EQ(g_lines.size(), 2u);
    const std::string tid = tid_text();
    EXPECT_TRUE(std::regex_match(g_lines[0], std::regex("\\[logger_[0-9a-f]{4}_" + tid + "\\] hello 7\n"))) << g_lines[0];
    EXPECT_EQ(g_lines[1], "[" + tid + "] bye\n");
  });
}

// Closing the default log context releases the registry for good.
TEST(ThreadNameDeathTest, ClosingTheDefaultLogReleasesTheRegistry) {
  // Each failed check sets a bit of its own in the exit code, so 6 would mean that the checks for
  // 2 and 4 failed. After the close, set is refused and get falls back to the tid, yet del and
  // init still return 0.
  EXPECT_EXIT(
      {
        int bad = 0;
        if (os_thread_name_set("main") != 0) bad |= 1;
        log2_exit(nullptr);
        if (os_thread_name_set("main") != -1) bad |= 2;
        if (name_text() != tid_text()) bad |= 4;
        if (os_thread_name_del() != 0) bad |= 8;
        if (os_thread_name_init() != 0) bad |= 16;
        exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

// Creation is tried once: a failure is logged and later calls do not retry.
TEST(ThreadNameDeathTest, FailedCreationIsLoggedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the registry not yet made
  struct Case {
    int nth;
    const char *log;
  };
  // The first allocation that fails is the mutex, the second the map. Only the first init reports
  // -1; the next returns 0 although there is no registry, so names are still refused.
  for (const Case &c : {Case{1, "mutex_malloc filed"}, Case{2, "pl_map_new filed"}}) {
    EXPECT_EXIT(
        {
          FailNthAlloc fail(c.nth);
          int bad = 0;
          if (os_thread_name_init() != -1) bad |= 1;
          if (os_thread_name_init() != 0) bad |= 2;
          if (os_thread_name_set("x") != -1) bad |= 4;
          if (name_text() != tid_text()) bad |= 8;
          exit(bad);
        },
        ::testing::ExitedWithCode(0), c.log);
  }
}

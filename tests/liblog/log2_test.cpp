/*
 * Checks the logger from level filtering to the exact bytes that reach hooks, the recent-lines
 * buffer and standard error. A record enters with a level word, may be taken by a raw hook, passes
 * the level filter, is formatted with its prefixes and then fans out to the outputs. Lower numbers
 * are more severe, from 2 for crit to 8 for verb, so a record is dropped when its number is above
 * the context's level. Tests use either the shared default context, reached with NULL, or a
 * private one that log2_new makes and log2_exit closes. Cases that end the process or close the
 * default context run in a child process, so the other tests keep a working logger.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"
#include "libpal/basic/verr.h"
#include "support/log_capture.h"

// The NULL context selects the default one, and the fixed path, line and function make the
// prefixes predictable. The ## before __VA_ARGS__ removes the comma when a call passes no
// arguments after the format.
#define LOGT(lw, fmt, ...) log2_printf(NULL, (lw), "test", "/a/b/c.cpp", 12, "fn", fmt, ##__VA_ARGS__)

TEST(Log, RecordAboveTheLevelIsDroppedAndErrnoKept) {
  LogCapture cap(LOG2_INFO);
  errno = EAGAIN;
  // Debug is 7 and the capture is set to info, 6, so the record is filtered. The call still
  // returns 0: a dropped record is not an error.
  EXPECT_EQ(LOGT(LOG2_DBG, "hidden\n"), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Log, PrefixesFollowTheTags) {
  LogCapture cap;
  log2_ctx_t *c = log2_get_ctx(NULL);
  struct Case { int tags; const char *func; std::string want; };
  // The messages carry no newline, yet every expected line ends in one, so the logger must add it.
  // A null function name drops the whole "fn(): " prefix, and the base-name tag shortens
  // /a/b/c.cpp to c.cpp.
  const Case cases[] = {
      {0, "fn", "m\n"},
      {LOG2_TAG_FUNC, "fn", "fn(): m\n"},
      {LOG2_TAG_FUNC, nullptr, "m\n"},
      {LOG2_TAG_FILE, "fn", "[/a/b/c.cpp:12] m\n"},
      {LOG2_TAG_FILE | LOG2_TAG_FILE_BASE, "fn", "[c.cpp:12] m\n"},
      {LOG2_TAG_TID, "fn", "[" + std::to_string(os_gettid()) + "] m\n"},
  };
  for (const Case &k : cases) {
    // Without this the size check below would also count the lines of earlier cases.
    cap.clear();
    c->tags = k.tags;
    log2_printf(NULL, LOG2_INFO, "t", "/a/b/c.cpp", 12, k.func, "m");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], k.want) << k.tags;
  }
}

TEST(Log, TimePrefixHasClockLayout) {
  LogCapture cap;
  log2_get_ctx(NULL)->tags = LOG2_TAG_TIME_MS;
  LOGT(LOG2_INFO, "x\n");
  ASSERT_EQ(cap.lines().size(), 1u);
  const std::string &l = cap.lines()[0];
  // Only the length of the sample date matters: 23 characters of date, time and milliseconds plus
  // " x\n" give 26. The test checks separators at fixed places, so it holds at whatever time it
  // runs.
  ASSERT_EQ(l.size(), strlen("2026-01-31 00:00:00.000 x\n"));
  EXPECT_EQ(l[4], '-');
  EXPECT_EQ(l[7], '-');
  EXPECT_EQ(l[10], ' ');
  EXPECT_EQ(l[13], ':');
  EXPECT_EQ(l[19], '.');
  EXPECT_EQ(l.substr(23), " x\n");
}

TEST(Log, ErrnoTextEndsTheLineWithoutASecondNewline) {
  LogCapture cap;
  errno = ENOENT;
  // The format has no newline of its own. The logger must append the errno text and then exactly
  // one newline, and leave errno as the caller set it.
  LOGT(LOG2_ERR | LOG2_ERRNO, "open failed, error: ");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], std::string("open failed, error: ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(errno, ENOENT);
}

TEST(Log, LongMessageIsCutOnTheLine) {
  LogCapture cap;
  std::string big(10000, 'x');
  LOGT(LOG2_INFO, "%s", big.c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  // The line handed to hooks is capped: 10000 characters come out as 8190 of text plus the closing
  // newline, so a cut line is still terminated.
  EXPECT_EQ(cap.lines()[0].size(), 8191u);
  EXPECT_EQ(cap.lines()[0].back(), '\n');
}

TEST(Log, HooksNeedBothSides) {
  LogCapture cap;
  log2_ctx_t *c = log2_get_ctx(NULL);
  // An info record is delivered through hook_hi, yet clearing hook_lo alone silences it. The pair
  // therefore works only when both are set.
  c->hook_lo = nullptr;
  LOGT(LOG2_INFO, "one\n");
  EXPECT_TRUE(cap.lines().empty());
}

// Logs to the same default context that is delivering the outer record, which is what makes the
// inner call re-entrant.
static void reentrant_hook(int, const char *, const char *line, int len) {
  // A sink that logs from inside the fan-out: its record must be dropped.
  log2_printf(NULL, LOG2_ERR, "inner", __FILE__, __LINE__, __func__, "inner\n");
  (void)line;
  (void)len;
}

TEST(Log, RecordFromInsideTheFanOutIsDropped) {
  LogCapture cap;
  log2_ctx_t *c = log2_get_ctx(NULL);
  log2_line_hook_t saved = c->hook_hi;
  c->hook_hi = reentrant_hook;
  LOGT(LOG2_INFO, "outer\n");
  // The capture's own hook has to be back before the next record, or "after" would go to
  // reentrant_hook and never be captured.
  c->hook_hi = saved;
  EXPECT_TRUE(cap.lines().empty());  // hook_hi replaced the capture for level 6
  LOGT(LOG2_ERR, "after\n");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "after\n");
  // A count left above zero would mean that the dropped inner record did not release what it had
  // taken.
  EXPECT_EQ(log2_get_busy(NULL), 0);
}

TEST(Log, TailKeepsTheNewestWholeLines) {
  log2_ctx_t *c = log2_new();
  c->tags = 0;
  c->shell_on = 0;
  // A line is 9 bytes, so 200 of them make 1800 and cannot fit in the 1023 allowed. At most 113
  // whole lines, 1017 bytes, can remain, and the oldest must go first.
  for (int i = 0; i < 200; i++) log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "line %03d\n", i);
  std::string tail = log2_get_tail_lines(c);
  EXPECT_LE(tail.size(), 1023u);
  EXPECT_EQ(tail.substr(tail.size() - 9), "line 199\n");
  // Starting with "line " shows that the oldest text was removed up to a line boundary, not in the
  // middle of a line.
  EXPECT_EQ(tail.substr(0, 5), "line ");
  log2_exit(c);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(log2_level_from_str("verb"), 8);
  EXPECT_EQ(log2_level_from_str("crit"), 2);
  testing::internal::CaptureStderr();
  // An unknown name gives -1 and also prints the list of valid names, so standard error is
  // captured first to check that text and keep it out of the test output.
  EXPECT_EQ(log2_level_from_str("loud"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: invalid level [loud]: the levels are verb, dbg, info, noti, warn, err, crit\n");
  EXPECT_STREQ(log2_level_2_str(9), "unkown(9)");
  EXPECT_STREQ(log2_level_2_prefix(3), "ERROR");
  EXPECT_STREQ(log2_level_2_severity(5), "warning");
}

TEST(Log, SetLevelStrKeepsLevelsOnABadName) {
  log2_ctx_t *c = log2_new();
  log2_set_level(c, 5);
  testing::internal::CaptureStderr();
  // The bad name must be rejected before anything is stored: level stays 5. The good name that
  // follows moves both the record level and the console level to 3.
  EXPECT_EQ(log2_set_level_str(c, "nope"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->level, 5);
  EXPECT_EQ(log2_set_level_str(c, "err"), 0);
  EXPECT_EQ(c->level, 3);
  EXPECT_EQ(c->shell_level, 3);
  log2_exit(c);
}

TEST(Log, TagWords) {
  // Colour, 0x20, is on unless no_colour is given, so the result is 0x40 for time_ms, 0x01 for tid
  // and 0x20. An empty string therefore gives 0x20, and an unknown word adds no bit.
  EXPECT_EQ(log_flags_2_int("time_ms|tid"), 0x61);
  EXPECT_EQ(log_flags_2_int(""), 0x20);
  EXPECT_EQ(log_flags_2_int("time|tid|func"), 0x27);
  EXPECT_EQ(log_flags_2_int("file|no_colour"), 0x18);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_flags_2_int("bogus"), 0x20);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid tags: [bogus]\n");
}

TEST(Log, ControlCodes) {
  log2_ctx_t *c = log2_new();
  int lvl = 0;
  // The last argument is the size of the caller's buffer. Two bytes cannot hold an int and are
  // refused; four are accepted. A set code such as LOG2_IOC_SET_TAGS takes its value in the
  // pointer argument itself, with size 0.
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, (intptr_t)&lvl, 2), -1);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, (intptr_t)&lvl, 4), 0);
  EXPECT_EQ(lvl, 7);
  int tags = 0;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_TAGS, (intptr_t)&tags, 2), -1);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_TAGS, LOG2_TAG_TIME | LOG2_TAG_FILE, 0), 0);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_TAGS, (intptr_t)&tags, 4), 0);
  EXPECT_EQ(tags, LOG2_TAG_TIME | LOG2_TAG_FILE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log2_ioctl(c, 41, 0, 0), -1);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SET_LEVEL_STR, (intptr_t) "zzz", 0), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Invalid command code=41\nerror: invalid level [zzz]: the levels are verb, dbg, info, noti, warn, err, "
            "crit\n");
  // This path differs from log2_set_level_str: the control code returned 0 for the unknown name,
  // and the level now holds -1.
  EXPECT_EQ(c->level, -1);
  log2_exit(c);
}

TEST(LogDeathTest, CritRecordEndsTheProcessUnlessNoExit) {
  // The statement runs in a child process, whose exit status and standard error are both matched.
  // A crit record ends it with status 1.
  EXPECT_EXIT(LOGT(LOG2_CRIT, "fatal\n"), testing::ExitedWithCode(1), "fatal");
  EXPECT_EXIT(
      {
        LOGT(LOG2_CRIT | LOG2_NOEXIT, "survived\n");
        _exit(7);
      },
      testing::ExitedWithCode(7), "survived");
}

TEST(LogDeathTest, ClosedDefaultContextRefusesRecords) {
  EXPECT_EXIT(
      {
        log2_exit(NULL);
        int a = LOGT(LOG2_ERR, "x\n");
        int b = log2_exit(NULL);
        _exit(a == -1 && b == 0 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

namespace {

struct HookSeen {
  int calls = 0;
  std::string tag;
};
// Global because the hook signature has no argument for user data. Tests assign a fresh HookSeen
// before they count.
HookSeen g_seen;

void tag_hook(int, const char *tag, const char *, int) {
  g_seen.calls++;
  g_seen.tag = tag;
}

struct RawSeen {
  int calls = 0;
  int level_word = 0;
  int saved_errno = 0;
  std::string text;
};
RawSeen g_raw;

// Receives the unformatted format string and its arguments, so it does the formatting itself. The
// 64-byte buffer cuts longer text, which is enough for "n=5".
void raw_hook(int level_word, const char *, const char *, int, const char *, int saved_errno, const char *fmt,
              va_list ap) {
  char buf[64];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_raw.calls++;
  g_raw.level_word = level_word;
  g_raw.saved_errno = saved_errno;
  g_raw.text = buf;
  errno = 0;  // the log routine must give the caller its own errno back
}

}  // namespace

TEST(Log, MissingTagIsPassedOnAsTag) {
  log2_ctx_t *c = log2_new();
  c->shell_on = 0;
  c->hook_hi = tag_hook;
  c->hook_lo = tag_hook;
  // The same function sits on both hooks, so the record is seen whichever one serves its level.
  // Null and empty tags must both arrive as the word "tag".
  for (const char *tag : {(const char *)nullptr, ""}) {
    g_seen = HookSeen{};
    log2_printf(c, LOG2_ERR, tag, "f", 1, "fn", "x\n");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.tag, "tag");
  }
  log2_exit(c);
}

TEST(Log, BodyKeepsTheWholeLongMessage) {
  log2_ctx_t *c = log2_new();
  c->shell_on = 0;
  c->tags = LOG2_TAG_FUNC | LOG2_TAG_TID;
  std::string big(10000, 'y');
  log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "%s", big.c_str());
  ASSERT_NE(c->body, nullptr);
  // The body keeps all 10000 characters, unlike the line that goes to the hooks. It also holds the
  // function prefix but not the thread id, although both tags are set.
  EXPECT_EQ(std::string(c->body->data), "fn(): " + big + "\n");
  log2_exit(c);
}

TEST(Log, RawHookTakesTheWholeRecordBeforeTheLevelFilter) {
  log2_ctx_t *c = log2_new();
  c->level = LOG2_CRIT;
  c->hook_hi = tag_hook;
  c->hook_lo = tag_hook;
  ASSERT_EQ(log2_set_raw_hook(c, raw_hook), 0);
  g_seen = HookSeen{};
  g_raw = RawSeen{};
  errno = ENOENT;
  // The level is crit, 2, and the record is verb, 8, so the filter would drop it. The raw hook
  // still gets it once, with the flag bits left in the level word, and the ordinary hooks get
  // nothing.
  EXPECT_EQ(log2_printf(c, LOG2_VERB | LOG2_ERRNO, "t", "f", 1, "fn", "n=%d", 5), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(g_raw.calls, 1);
  EXPECT_EQ(g_raw.level_word, LOG2_VERB | LOG2_ERRNO);
  EXPECT_EQ(g_raw.saved_errno, ENOENT);
  EXPECT_EQ(g_raw.text, "n=5");
  EXPECT_EQ(g_seen.calls, 0);
  // An already formatted message bypasses the raw hook.
  log2_puts(c, LOG2_ERR, "t", "f", 1, "fn", "plain\n");
  EXPECT_EQ(g_raw.calls, 1);
  EXPECT_EQ(g_seen.calls, 0);  // err is above crit: filtered
  log2_exit(c);
}

TEST(Log, HookPrintfIgnoresTheGivenErrno) {
  LogCapture cap;
  errno = 0;
  // EPIPE is passed but errno is 0, and the line ends in "ok", the text for zero. Had the argument
  // been used, the line would end in the text for EPIPE.
  log2_hook_printf(LOG2_ERR | LOG2_ERRNO, "t", "f", 1, "fn", EPIPE, "x err: ");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "x err: ok\n");
}

// Turns variable arguments into the va_list that log2_hook_vprintf takes. The va_end must follow
// the call, since the list is read during it.
static int log_with_errno_text(int err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_hook_vprintf(LOG2_ERR | LOG2_ERRNO, "t", "f", 1, "fn", err, fmt, ap);
  va_end(ap);
  return r;
}

TEST(Log, HookVprintfAppendsTheTextOfTheGivenErrno) {
  LogCapture cap;
  // With errno at zero, the EPIPE text in the line can only have come from the argument.
  errno = 0;
  EXPECT_EQ(log_with_errno_text(EPIPE, "write %s err: ", "x"), 0);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], std::string("write x err: ") + strerror(EPIPE) + "\n");
}

TEST(LogDeathTest, PacketOnlyCritRecordNeitherPrintsNorEnds) {
  EXPECT_EXIT(
      {
        LOGT(LOG2_CRIT | LOG2_BSVNET_ONLY, "packet only\n");
        std::string tail = log2_get_tail_lines(NULL);
        _exit(tail.find("packet only") == std::string::npos ? 5 : 6);
      },
      testing::ExitedWithCode(5), "^$");
}

TEST(LogDeathTest, ClosingTheDefaultContextByItsAddressClosesItOnce) {
  EXPECT_EXIT(
      {
        log2_ctx_t *c = log2_get_ctx(NULL);
        int a = log2_exit(c);
        int b = LOGT(LOG2_ERR, "x\n");
        int d = log2_exit(NULL);
        _exit(a == 0 && b == -1 && d == 0 && log2_get_ctx(NULL) == nullptr ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

TEST(Log, ForkedChildPrintsItsOwnThreadId) {
  LogCapture cap;
  log2_get_ctx(NULL)->tags = LOG2_TAG_TID;
  // This has to run before the child starts: without a cached id there would be nothing stale for
  // the child to inherit.
  LOGT(LOG2_INFO, "parent\n");  // caches the parent's id
  ChildEnd end = RunInChild([&] {
    cap.clear();
    LOGT(LOG2_INFO, "child\n");
    // In the child's main thread the thread id equals the process id, so getpid gives the expected
    // number. The result travels back as exit status 0 or 1.
    std::string want = "[" + std::to_string(getpid()) + "] child\n";
    return !cap.lines().empty() && cap.lines()[0] == want ? 0 : 1;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(LogConsole, LinesGoToStandardErrorInTheLevelColour) {
  struct Case {
    int tags;
    int level;
    int shell_level;
    std::string want;
  };
  // In this mode the colour reset comes after the newline. The crit case needs the no-exit flag or
  // it would end the test program, and the last case is silent because info, 6, is above the
  // console level noti, 5.
  const Case cases[] = {
      {LOG2_TAG_COLOUR, LOG2_ERR, LOG2_DBG, "\033[01;31mm\n\033[0m"},
      {LOG2_TAG_COLOUR, LOG2_CRIT | LOG2_NOEXIT, LOG2_DBG, "\033[01;07;31mm\n\033[0m"},
      {LOG2_TAG_COLOUR, LOG2_WARN, LOG2_DBG, "\033[01;33mm\n\033[0m"},
      {LOG2_TAG_COLOUR, LOG2_DBG, LOG2_DBG, "\033[36mm\n\033[0m"},
      {LOG2_TAG_COLOUR, LOG2_INFO, LOG2_DBG, "m\n"},  // info has no colour
      {0, LOG2_ERR, LOG2_DBG, "m\n"},                 // "no_colour"
      {LOG2_TAG_COLOUR, LOG2_INFO, LOG2_NOTI, ""},    // above the console level
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.level);
    log2_ctx_t *c = log2_new();
    c->tags = k.tags;
    c->shell_level = k.shell_level;
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_printf(c, k.level, "t", "f", 1, "fn", "m"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.want);
    // The recent lines keep the record whether or not the console shows it.
    EXPECT_STREQ(log2_get_tail_lines(c), "m\n");
    log2_exit(c);
  }
}

// The plain console is what a user reads: the message alone on one line,
// however the record was prefixed or what its text held.
TEST(LogConsole, PlainLinesCarryTheMessageAloneOnOneLine) {
  struct Case {
    int tags;
    int level_word;
    const char *msg;
    std::string want;
  };
  // Masking colour out of 0x27 leaves time, thread and function prefixes switched on, and none may
  // show. Control characters inside the text become octal codes, newline \#012 and tab \#011,
  // while one trailing newline simply ends the line. The colour reset here comes before the
  // newline.
  const Case cases[] = {
      {0x27 & ~LOG2_TAG_COLOUR, LOG2_ERR, "o_open [/d/f] error: denied", "o_open [/d/f] error: denied\n"},
      {0x27 & ~LOG2_TAG_COLOUR, LOG2_WARN, "name [a\nb\tc] too long\n", "name [a\\#012b\\#011c] too long\n"},
      {0x27, LOG2_ERR, "m\n", "\033[01;31mm\033[0m\n"},                // colour stays the tags' choice
      {0, LOG2_ERR | LOG2_NO_SHELL, "for the log only", ""},            // never on the console
      {0, LOG2_INFO, "above the console level", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.msg);
    log2_ctx_t *c = log2_new();
    c->tags = k.tags;
    c->shell_level = LOG2_WARN;
    ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SHELL_PLAIN, 1, 0), 0);
    testing::internal::CaptureStderr();
    log2_printf(c, k.level_word, "t", "f", 1, "fn", "%s", k.msg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.want);
    log2_exit(c);
  }
}

TEST(LogConsole, PlainLineKeepsTheErrnoText) {
  log2_ctx_t *c = log2_new();
  c->tags = LOG2_TAG_TIME | LOG2_TAG_FUNC;
  log2_ioctl(c, LOG2_IOC_SHELL_PLAIN, 1, 0);
  testing::internal::CaptureStderr();
  // Set just before the record, because creating the context and starting the capture may change
  // errno.
  errno = ENOENT;
  log2_printf(c, LOG2_ERR | LOG2_ERRNO, "t", "f", 1, "fn", "i_open [x] error: ");
  char text[256];
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("i_open [x] error: ") + os_errno2str_r(ENOENT, text, sizeof text) + "\n");
  log2_exit(c);
}

// A progress line redrawn in place shares the console with the messages: a
// message never continues the status line's text, it is blanked out first,
// and the status line comes back below the message; once ended, the status
// line stays as drawn and nothing redraws it.
TEST(LogConsole, AMessageTakesItsOwnLineAboveTheStatusLine) {
  log2_ctx_t *c = log2_new();
  c->tags = 0;
  c->shell_level = LOG2_WARN;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SHELL_PLAIN, 1, 0), 0);
  testing::internal::CaptureStderr();
  // The leading return puts the cursor at the line start, so the frame is 23 bytes but covers 22
  // columns. Blanking it therefore takes a return, 22 spaces and another return, which is why the
  // expected text uses the size less one.
  const std::string frame = "\r3/9 files  1.0/4.0 MiB";
  ASSERT_EQ(log2_console_status(c, stderr, frame.data(), (int)frame.size()), 0);
  log2_printf(c, LOG2_WARN, "t", "f", 1, "fn", "i_open [/s/f] error: Access denied.");
  // Ending adds a newline below the redrawn frame, so the next message starts on a fresh line and
  // is not followed by another frame.
  ASSERT_EQ(log2_console_status_end(c, stderr), 0);
  log2_printf(c, LOG2_WARN, "t", "f", 1, "fn", "after the end");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            frame + "\r" + std::string(frame.size() - 1, ' ') + "\r" + "i_open [/s/f] error: Access denied.\n" +
                frame + "\n" + "after the end\n");
  log2_exit(c);
}

TEST(LogConsole, ConsoleOffWritesNothing) {
  log2_ctx_t *c = log2_new();
  c->shell_on = 0;
  testing::internal::CaptureStderr();
  log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "quiet\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  log2_exit(c);
}

TEST(Log, DefaultsOfANewContext) {
  log2_ctx_t *c = log2_new();
  // Other tests lean on these defaults. The console starts switched on, for example, so a test
  // that must stay quiet sets shell_on to 0 itself.
  EXPECT_EQ(c->tags, 0x27);
  EXPECT_EQ(c->level, LOG2_DBG);
  EXPECT_EQ(c->shell_level, LOG2_DBG);
  EXPECT_EQ(c->shell_on, 1);
  EXPECT_EQ(c->file_on, 0);
  EXPECT_EQ(c->syslog_on, 0);
  EXPECT_STREQ(log2_get_level_name(c), "dbg");
  log2_exit(c);
}

TEST(Log, TimePrefixWithoutMillisecondsWhenBothTimeTagsAreSet) {
  LogCapture cap;
  // With both time tags set the plain form wins: 19 characters of date and time plus " x\n" give
  // 22, with no milliseconds.
  log2_get_ctx(NULL)->tags = LOG2_TAG_TIME | LOG2_TAG_TIME_MS;
  LOGT(LOG2_INFO, "x\n");
  ASSERT_EQ(cap.lines().size(), 1u);
  const std::string &l = cap.lines()[0];
  ASSERT_EQ(l.size(), strlen("2026-01-31 00:00:00 x\n")) << l;
  EXPECT_EQ(l[4], '-');
  EXPECT_EQ(l[13], ':');
  EXPECT_EQ(l[16], ':');
  EXPECT_EQ(l.substr(19), " x\n");
}

TEST(Log, ThreadNamePrefixShowsTheRegisteredName) {
  LogCapture cap;
  log2_get_ctx(NULL)->tags = LOG2_TAG_TID_NAME;
  std::string got;
  // A separate thread keeps the name and id away from the test's main thread. Passing NULL removes
  // the name, so the second line falls back to the bare id.
  std::thread t([&] {
    log2_thread_name_set("worker");
    LOGT(LOG2_INFO, "named\n");
    log2_thread_name_set(NULL);
    LOGT(LOG2_INFO, "plain\n");
    got = std::to_string(os_gettid());
  });
  // got is written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  // The registry stores the name with a four-digit suffix of its own.
  EXPECT_TRUE(std::regex_match(cap.lines()[0], std::regex("\\[worker_[0-9a-fA-F]{4}_" + got + "\\] named\n")))
      << cap.lines()[0];
  EXPECT_EQ(cap.lines()[1], "[" + got + "] plain\n");
}

TEST(Log, SetLevelStrOnTheDefaultContextFiltersRecords) {
  LogCapture cap;
  ASSERT_EQ(log2_set_level_str(NULL, "warn"), 0);
  EXPECT_EQ(log2_get_level(NULL), LOG2_WARN);
  // Noti is 5 and the level is now warn, 4, so this one is filtered while the warn record passes.
  LOGT(LOG2_NOTI, "dropped\n");
  LOGT(LOG2_WARN, "kept\n");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "kept\n");
}

TEST(Log, SinkCodesWithoutAUsableValueFail) {
  LogCapture cap;
  log2_ctx_t *c = log2_new();
  struct Case { int code; int want; };
  // With a zero value, the open, key and two URL codes return -1, while directory, size and file
  // count accept it and return 0.
  for (const Case k : {Case{LOG2_IOC_FILE_OPEN, -1}, Case{LOG2_IOC_FILE_DIR, 0}, Case{LOG2_IOC_FILE_SIZE, 0},
                       Case{LOG2_IOC_FILE_MAX_NUM, 0}, Case{LOG2_IOC_FILE_KEY, -1}, Case{LOG2_IOC_BSVLOG_URL, -1},
                       Case{LOG2_IOC_SYSLOG_URL, -1}})
    EXPECT_EQ(log2_ioctl(c, k.code, 0, 0), k.want) << k.code;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SET_TAGS_STR, (intptr_t) "time_ms|tid", 0), 0);
  EXPECT_EQ(c->tags, 0x61);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SHELL_ENABLE, 0, 0), 0);
  EXPECT_EQ(c->shell_on, 0);
  log2_exit(c);
}

TEST(Log, WordTables) {
  EXPECT_STREQ(log2_levels_str(), "verb|dbg|info|noti|warn|err|crit");
  EXPECT_STREQ(log2_levels_help(), "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
  struct Row {
    int level;
    const char *name, *prefix, *severity;
  };
  // Severity has fewer words than there are levels: verb and dbg share debug, noti and warn share
  // warning, err and crit share error. It cannot be turned back into a level, so only names and
  // prefixes are tried in reverse.
  const Row rows[] = {{8, "verb", "VERB", "debug"},  {7, "dbg", "DEBUG", "debug"},
                      {6, "info", "INFO", "info"},   {5, "noti", "NOTI", "warning"},
                      {4, "warn", "WARN", "warning"}, {3, "err", "ERROR", "error"},
                      {2, "crit", "CRIT", "error"},  {1, "unkown(1)", "unkown(1)", "unkown(1)"}};
  for (const Row &r : rows) {
    EXPECT_STREQ(log2_level_2_str(r.level), r.name);
    EXPECT_STREQ(log2_level_2_prefix(r.level), r.prefix);
    EXPECT_STREQ(log2_level_2_severity(r.level), r.severity);
    // Level 1 has no word of its own and yields text with its number, which is not a name to look
    // up.
    if (r.level >= 2) {
      EXPECT_EQ(log2_level_from_str(r.name), r.level);
      EXPECT_EQ(log2_prefix_from_str(r.prefix), r.level);
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(log2_prefix_from_str("LOUD"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: invalid prefix [LOUD]\n");
}

TEST(Log, LevelChoosers) {
  // The first argument picks between the two given levels, and a nonzero second argument overrides
  // both with err.
  EXPECT_EQ(log2_level_by_result(1, 0, LOG2_INFO, LOG2_DBG), LOG2_INFO);
  EXPECT_EQ(log2_level_by_result(0, 0, LOG2_INFO, LOG2_DBG), LOG2_DBG);
  EXPECT_EQ(log2_level_by_result(1, 1, LOG2_INFO, LOG2_DBG), LOG2_ERR);
  uint64_t t0 = 0;
  EXPECT_EQ(log2_level_by_time(0, 0, &t0, LOG2_INFO, LOG2_VERB), LOG2_VERB);
  EXPECT_EQ(log2_level_by_time(0, 1, &t0, LOG2_INFO, LOG2_VERB), LOG2_ERR);
  EXPECT_EQ(t0, 0u);  // untimed leaves the start alone
  // The time variable works both ways: it goes in as a start time and comes back as elapsed
  // milliseconds. It must be set again before each timed call.
  t0 = os_monotonic_ms();
  EXPECT_EQ(log2_level_by_time(1, 0, &t0, LOG2_INFO, LOG2_VERB), LOG2_INFO);
  EXPECT_LT(t0, 3000u);  // now the elapsed time
  // A start 5000 ms in the past makes the call slow, which raises the chosen info to warn.
  t0 = os_monotonic_ms() - 5000;
  EXPECT_EQ(log2_level_by_time(1, 0, &t0, LOG2_INFO, LOG2_VERB), LOG2_WARN);
  EXPECT_GE(t0, 5000u);
  t0 = os_monotonic_ms();
  EXPECT_EQ(log2_level_by_time(1, 1, &t0, LOG2_INFO, LOG2_VERB), LOG2_ERR);
}

TEST(Log, OutputTakesTheLineLengthFromTheTextAndFiltersByLevel) {
  log2_ctx_t *c = log2_new();
  c->shell_on = 0;
  c->hook_hi = tag_hook;
  c->hook_lo = tag_hook;
  g_seen = HookSeen{};
  // A length of -1 has the line measured from its text. The later verb record, 8, is above the
  // default level 7, so it reaches neither the hook nor the recent lines.
  EXPECT_EQ(log2_output_line(c, LOG2_WARN, NULL, "direct\n", -1), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.tag, "tag");
  EXPECT_EQ(log2_output(c, LOG2_VERB, "t", "hidden\n", -1, NULL), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_STREQ(log2_get_tail_lines(c), "direct\n");
  log2_exit(c);
}

namespace {

// Atomic because several threads log at once; plain counters could hide the very overlap that the
// test looks for.
std::atomic<int> g_in_hook{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_bad_lines{0};
std::atomic<int> g_lines{0};

void serial_hook(int, const char *, const char *line, int len) {
  // fetch_add returns the count before the increment, so anything but zero means another thread is
  // already inside the hook.
  if (g_in_hook.fetch_add(1) != 0) g_overlaps++;
  // Each record is "thread <t> record <n>\n", whole and alone on its line.
  std::string l(line, (size_t)len);
  // The first newline must also be the last character. Two records joined in one line would have a
  // newline earlier and be counted as bad.
  if (l.rfind("thread ", 0) != 0 || l.find('\n') != l.size() - 1) g_bad_lines++;
  g_lines++;
  // Giving up the processor inside the hook makes an overlap more likely to appear if delivery is
  // not serialised.
  std::this_thread::yield();
  g_in_hook.fetch_sub(1);
}

}  // namespace

TEST(LogThreads, RecordsOfManyThreadsAreSerialisedAndWhole) {
  log2_ctx_t *c = log2_new();
  c->shell_on = 0;
  c->tags = 0;
  c->hook_hi = serial_hook;
  c->hook_lo = serial_hook;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([c, t] {
      // t is captured by value, since the loop changes it while the threads run. Four threads of
      // 300 records give the 1200 lines expected below.
      for (int n = 0; n < 300; n++) log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "thread %d record %d\n", t, n);
    });
  // The threads still use the context, so they must finish before the counters are read and
  // log2_exit closes it.
  for (auto &th : threads) th.join();
  EXPECT_EQ(g_lines.load(), 1200);
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(g_bad_lines.load(), 0);
  EXPECT_EQ(log2_get_busy(c), 0);
  log2_exit(c);
}

namespace {

// A packed-record layer that counts the records it is handed and says
// whether a consumer wants them.
struct PackSeen {
  int packed = 0;
  int wants = 0;
};
PackSeen g_pack;

void pack_count(int, const char *, const char *, int, const char *, const char *) { g_pack.packed++; }
int pack_wants(int) { return g_pack.wants; }
// Filled by position: the first entry counts packed records and the last answers whether a
// consumer wants them. The five between stay null.
const log2_bsv_ops_t kPackOps = {pack_count, nullptr, nullptr, nullptr, nullptr, nullptr, pack_wants};

}  // namespace

// A record finer than info that neither the console, the hooks, the file,
// syslog nor a packed-record consumer takes is dropped before it is
// formatted: it is neither packed nor kept in the recent lines. Once any
// output takes it, it goes everywhere as before.
TEST(Log, RecordNoOutputTakesIsNotFormatted) {
  struct Case {
    int level;
    int shell_level;
    int wants;
    int packed;
    const char *tail;
  };
  // In the first row dbg, 7, is above the console level warn, 4, and no consumer asks, so packed
  // stays 0 and the tail empty. Raising the console to dbg or setting wants to 1 is enough to
  // bring the record back in both places.
  const Case cases[] = {
      {LOG2_DBG, LOG2_WARN, 0, 0, ""},     // nothing takes it
      {LOG2_VERB, LOG2_WARN, 0, 0, ""},
      {LOG2_DBG, LOG2_DBG, 0, 1, "m\n"},  // the console does
      {LOG2_DBG, LOG2_WARN, 1, 1, "m\n"}, // a packed-record consumer does
      {LOG2_INFO, LOG2_WARN, 0, 1, "m\n"},  // the recent lines keep info and above
  };
  // The operations table belongs to the process, not to a context, so the old one is saved here
  // and put back at the end for later tests.
  const log2_bsv_ops_t *saved = log2_get_bsv_ops();
  log2_set_bsv_ops(&kPackOps);
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.level << " " << k.shell_level << " " << k.wants);
    log2_ctx_t *c = log2_new();
    c->tags = 0;
    // The record level is opened fully, so a missing record can only be due to no output taking
    // it.
    c->level = LOG2_VERB;
    c->shell_level = k.shell_level;
    g_pack = PackSeen{};
    g_pack.wants = k.wants;
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_printf(c, k.level, "t", "f", 1, "fn", "m"), 0);
    // The captured text is discarded: the dbg row with a dbg console does print, and the checks
    // here concern packing and the recent lines.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_pack.packed, k.packed);
    EXPECT_STREQ(log2_get_tail_lines(c), k.tail);
    log2_exit(c);
  }
  log2_set_bsv_ops(saved);
}

/*
 * Checks coloured output, waiting for a key, and options given as key=value text. Output is
 * gathered in memory streams, and the waiting runs in child processes because it needs a standard
 * input of its own. For options, os_opt_kv_get only stores the text in the table, os_opt_kv_apply
 * then converts it and writes the targets, and os_opt_kv_free drops the stored text;
 * os_opt_kv_set2 writes a target at once.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_console.h"
#include "support/log_capture.h"

namespace {

// Collects what a writer puts on a FILE.
struct MemFile {
  // buf and len must stay declared before fp: open_memstream receives their addresses, and
  // initialising them afterwards would wipe what it had set.
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  ~MemFile() {
    // Closing comes first, since the stream still uses the buffer until then. The buffer comes
    // from the C library, so it goes back through free and not os_free.
    if (fp) fclose(fp);
    free(buf);
  }
  std::string text() {
    // buf and len are only up to date after a flush or close.
    fflush(fp);
    return std::string(buf, len);
  }
};

}  // namespace

TEST(OsConsole, ColourWrapsTextUnlessZero) {
  struct Case {
    int color;
    const char *out;
  } cases[] = {
      {0, "hi"},
      {2, "\033[07;37mhi\033[0m"},
      {3, "\033[32mhi\033[0m"},
      {4, "\033[37mhi\033[0m"},
      {5, "\033[36mhi\033[0m"},
      {7, "\033[01;33mhi\033[0m"},
      {8, "\033[01;31mhi\033[0m"},
      {9, "\033[01;07;31mhi\033[0m"},
      {-1, "\033[37mhi\033[0m"},
  };
  for (const Case &c : cases) {
    MemFile m;
    EXPECT_EQ(os_fputs_color(m.fp, c.color, "hi"), 0);
    EXPECT_EQ(m.text(), c.out) << c.color;
  }
}

TEST(OsConsole, PrintfFormatsAndCutsAt8191Characters) {
  MemFile m;
  // The result is 0 for success, not a character count as with fprintf.
  EXPECT_EQ(os_fprintf_color(m.fp, 3, "%d-%s", 42, "x"), 0);
  EXPECT_EQ(m.text(), "\033[32m42-x\033[0m");

  std::string big(10000, 'a');
  MemFile m2;
  os_fprintf_color(m2.fp, 0, "%s", big.c_str());
  EXPECT_EQ(m2.text(), std::string(8191, 'a'));
}

// The key is waited for with echo and line mode off, left unread, and the
// terminal's modes are restored.
TEST(OsConsole, WaitKeyLeavesTheByteAndRestoresTheTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a static buffer, so the name is copied.
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it does not run on into the test framework. Codes 10 to
  // 13 tell which step failed.
  if (pid == 0) {
    int s = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (s < 0 || dup2(s, STDIN_FILENO) < 0) _exit(10);
    if (os_wait_key() != 0) _exit(11);
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0 || !(t.c_lflag & ICANON) || !(t.c_lflag & ECHO)) _exit(12);
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1 || c != 'k') _exit(13);
    _exit(0);
  }
  // Gives the child time to switch the terminal's modes before the byte arrives.
  os_msleep(100);
  // Line mode is off while waiting: one byte without a newline wakes it.
  ASSERT_EQ(write(master, "k", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The master stays open until the child has ended, because closing it would hang up the child's
  // terminal.
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OsConsole, WaitKeyWithoutTerminalReturnsMinusOne) {
  ChildEnd end = RunInChild([] {
    // /dev/null is a valid input but has no terminal modes to read or change.
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, STDIN_FILENO);
    return os_wait_key() == -1 ? 0 : 1;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

namespace {

struct OptTable {
  // The table rows point at count and name of the same object, so an OptTable must not be copied.
  // name starts as a literal that must not be freed; once a value has been written, it is a heap
  // string that the test releases.
  int32_t count = 7;
  char *name = const_cast<char *>("default");
  // The flag selects conversion to a number, 0 keeps text, and a null key ends the table.
  os_opt_kv_t tab[3] = {
      {"Count", &count, OS_OPT_KV_INT, nullptr},
      {"name", &name, 0, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  // May run after a test has already freed the table, which works because freeing resets the
  // stored values to null.
  ~OptTable() { os_opt_kv_free(tab); }
};

}  // namespace

TEST(OsOptKv, StoredValuesAreAppliedToTheirTargets) {
  OptTable o;
  EXPECT_EQ(os_opt_kv_get(o.tab, "count=12"), 0);  // key case ignored
  EXPECT_EQ(os_opt_kv_get(o.tab, "NAME=first"), 0);
  // The same key again replaces the stored text, so apply will see only "second".
  EXPECT_EQ(os_opt_kv_get(o.tab, "name=second"), 0);
  EXPECT_EQ(o.count, 7);  // nothing written before apply
  os_opt_kv_apply(o.tab);
  EXPECT_EQ(o.count, 12);
  EXPECT_STREQ(o.name, "second");
  os_free(o.name);
  os_opt_kv_free(o.tab);
  EXPECT_EQ(o.tab[0].val, nullptr);
  EXPECT_EQ(o.tab[1].val, nullptr);
}

TEST(OsOptKv, BadTextsAreLoggedAndRejected) {
  OptTable o;
  LogCapture cap;
  struct Case {
    const char *text;
    const char *line;
  } cases[] = {
      {"novalue", "novalue syntax error Example: k=v\n"},
      {"size=3", "unsupported key [size]\n"},
  };
  for (const Case &c : cases) {
    cap.clear();
    EXPECT_EQ(os_opt_kv_get(o.tab, c.text), -1) << c.text;
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], c.line);
  }
  // A rejected text leaves nothing stored behind.
  EXPECT_EQ(o.tab[0].val, nullptr);
}

TEST(OsOptKv, Set2WritesStraightIntoTheTarget) {
  OptTable o;
  LogCapture cap;
  EXPECT_EQ(os_opt_kv_set2(o.tab, "COUNT", "16"), 0);
  EXPECT_EQ(o.count, 16);
  EXPECT_EQ(os_opt_kv_set2(o.tab, "name", "n"), 0);
  EXPECT_STREQ(o.name, "n");
  os_free(o.name);
  EXPECT_EQ(os_opt_kv_set2(o.tab, "other", "v"), -1);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "unsupported key=[other] val=[v]\n");
}

TEST(OsOptKvDeathTest, ListPrintsTheKeysAndExits) {
  OptTable o;
  // "list" has no '=' but is a command, not the syntax error that "novalue" is. The exit happens
  // in a child process, and the pattern is matched against its standard error, with keys spelled
  // as in the table.
  EXPECT_EXIT(os_opt_kv_get(o.tab, "list"), testing::ExitedWithCode(0),
              "^support the following key settings\nCount\nname\n$");
}

/*
 * Builds log contexts from ini files and ini strings and checks what each setting turned into:
 * level, tags, log file, syslog target and the diagnostics on stderr. The default context is
 * process-wide and is taken by the first set-up, so most tests call ConfigureDefaultOnce before
 * anything else and then work on separate contexts. Owned closes those when a test ends and leaves
 * the default one open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libconf/log2_init.h"
#include "liblog/log2.h"
#include "liblog/log_file.h"
#include "liblog/log_net.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// The first set-up configures the default context; every later one makes a
// separate context, which the tests below work on and close.
void ConfigureDefaultOnce() {
  // The result is not kept: it is the default context, which stays open for the whole run.
  if (log2_default_state != LOG2_DEFAULT_CONFIGURED) log2_init_str("[other]\nk=v\n", NULL);
}

// Holds the context for one scope. It must not be copied, since both copies would close the same
// context.
struct Owned {
  log2_ctx_t *c;
  explicit Owned(log2_ctx_t *ctx) : c(ctx) {}
  ~Owned() {
    if (c != log2_get_ctx(NULL)) log2_exit(c);
  }
};

}  // namespace

TEST(LogInit, FirstSetUpTakesTheDefaultContextLaterOnesAreSeparate) {
  // Read before the first set-up, which changes the state. Another test may have configured the
  // default already, and then the first call here returns a separate context too.
  const bool was_configured = log2_default_state == LOG2_DEFAULT_CONFIGURED;
  log2_ctx_t *def = log2_get_ctx(NULL);
  log2_ctx_t *first = log2_init_str("[other]\nk=v\n", NULL);
  if (!was_configured) {
    EXPECT_EQ(first, def);
  }
  EXPECT_EQ(log2_default_state, LOG2_DEFAULT_CONFIGURED);
  Owned second(log2_init_str("[other]\nk=v\n", NULL));
  ASSERT_NE(second.c, nullptr);
  EXPECT_NE(second.c, def);
  EXPECT_EQ(log2_default_state, LOG2_DEFAULT_CONFIGURED);
}

TEST(LogInit, FixtureFileSetsLevelTagsFileAndSyslog) {
  LogCapture cap;
  ConfigureDefaultOnce();
  TempDir d;
  const std::string logs = d / "logs";
  MakeDir(logs);
  // With k9.log these make four files, and max_num_file=2 leaves k3.log and k9.log.
  for (const char *old : {"k1.log", "k2.log", "k3.log"}) WriteFile(logs + "/" + old, "old\n");
  // The file name in the ini refers to this variable, so k${KM_TEST_N}.log becomes k9.log.
  EnvGuard n("KM_TEST_N", "9");
  const std::string ini = d / "kmcp.ini";
  WriteFile(ini,
            "[log]\n"
            "level=warn\n"
            "flags=time_ms|tid\n"
            "syslog=udp://127.0.0.1:9\n"
            "file_dir=" + logs + "\n"
            "file_mode=a\n"
            "file=k${KM_TEST_N}.log\n"
            "max_num_file=2\n"
            "key=secret\n"
            "file_size=4k\n");
  Owned x(log2_init(ini.c_str(), NULL));
  ASSERT_NE(x.c, nullptr);
  log2_info_t info;
  ASSERT_EQ(log2_get_info(x.c, &info), 0);
  EXPECT_EQ(info.level, LOG2_WARN);
  EXPECT_EQ(info.tags, 0x61);
  EXPECT_EQ(std::string(info.file_name), logs + "/k9.log");
  EXPECT_EQ(info.file_on, 1);
  // The suffix k multiplies by 1024: 4 * 1024 = 4096.
  EXPECT_EQ(info.file_max_size, 4096);
  EXPECT_EQ(info.syslog_on, 1);
  EXPECT_STREQ(info.syslog_url, "udp://127.0.0.1:9");
  EXPECT_STREQ(x.c->file->mode, "a");
  EXPECT_STREQ(x.c->file->key, "secret");
  // Pruning ran after the open, so the new file counts among the two kept.
  EXPECT_FALSE(PathExists(logs + "/k1.log"));
  EXPECT_FALSE(PathExists(logs + "/k2.log"));
  EXPECT_TRUE(PathExists(logs + "/k3.log"));
  EXPECT_TRUE(PathExists(logs + "/k9.log"));
}

TEST(LogInit, FileSizeBelowTheMinimumIsRefusedWithAWarning) {
  LogCapture cap;
  ConfigureDefaultOnce();
  struct Case { const char *value; int cap; bool warned; };
  // 1k is 1024, below the minimum of 2048, so it is refused and the size stays at 2097152. 2048
  // itself is accepted.
  for (const Case k : {Case{"1k", 2097152, true}, Case{"4k", 4096, false}, Case{"2048", 2048, false}}) {
    // One capture serves all the cases, so the warning of the first would otherwise still be found
    // in the next.
    cap.clear();
    Owned x(log2_init_str((std::string("[log]\nfile_size=") + k.value + "\n").c_str(), NULL));
    EXPECT_EQ(log_file_get_size(x.c->file), k.cap) << k.value;
    EXPECT_EQ(cap.contains("log2_ioctl log.file_size=1024 (must>=2048 error)"), k.warned) << cap.text();
  }
}

TEST(LogInit, NameSelectsItsOwnSection) {
  ConfigureDefaultOnce();
  const char *text = "[log]\nlevel=err\n[log_app]\nlevel=info\n";
  Owned plain(log2_init_str(text, NULL));
  Owned named(log2_init_str(text, "app"));
  // No [log_none] exists, and the lookup does not fall back to [log]: the level is the default
  // LOG2_DBG, not err.
  Owned other(log2_init_str(text, "none"));
  EXPECT_EQ(log2_get_level(plain.c), LOG2_ERR);
  EXPECT_EQ(log2_get_level(named.c), LOG2_INFO);
  EXPECT_EQ(log2_get_level(other.c), LOG2_DBG);
}

TEST(LogInit, MissingFileOrBadValuesLeaveTheRestApplied) {
  ConfigureDefaultOnce();
  TempDir d;
  // A file that cannot be read still yields a usable context, with default level and tags and no
  // log file.
  Owned missing(log2_init((d / "absent.ini").c_str(), NULL));
  ASSERT_NE(missing.c, nullptr);
  EXPECT_EQ(log2_get_level(missing.c), LOG2_DBG);
  EXPECT_EQ(missing.c->tags, 0x27);
  EXPECT_STREQ(log2_get_file_name(missing.c), "");

  testing::internal::CaptureStderr();
  Owned bad(log2_init_str("[log]\nlevel=loud\nflags=tid\nfile_mode=x\n", NULL));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: invalid level [loud]: the levels are verb, dbg, info, noti, warn, err, crit\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("mode x err\n"), std::string::npos) << err;
  // A bad level is not replaced by the default but leaves -1, while a bad file mode leaves "w".
  // The valid flags line between them still applies and replaces the default tags 0x27 instead of
  // adding to them.
  EXPECT_EQ(log2_get_level(bad.c), -1);
  EXPECT_EQ(bad.c->tags, 0x21);
  EXPECT_STREQ(bad.c->file->mode, "w");
}

TEST(LogInit, DiagnosticsFollowTheEnvironmentAndTheDebugKey) {
  ConfigureDefaultOnce();
  {
    EnvGuard env("KM_LOG_DBG", "0");
    testing::internal::CaptureStderr();
    Owned x(log2_init_str("[log]\nlevel=warn\n", NULL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  {
    EnvGuard env("KM_LOG_DBG", "1");
    testing::internal::CaptureStderr();
    Owned x(log2_init_str("[log]\nlevel=warn\n", NULL));
    // The text ends in a line feed, so the closing bracket of the dump stands on a line of its
    // own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "conf=[[log]\nlevel=warn\n]\nlog.level=warn\n");
    // The diagnostics switch is process-wide and outlasts the context, so it is turned off before
    // the next block.
    log2_set_dbg(0);
  }
  {
    EnvGuard env("KM_LOG_DBG", nullptr);
    testing::internal::CaptureStderr();
    Owned x(log2_init_str("[log]\ndebug=1\nlevel=warn\n", NULL));
    // Here the switch comes from the text itself, so the dump of the whole text is missing and
    // output starts with the key after debug.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "log.level=warn\n");
    log2_set_dbg(0);
  }
}

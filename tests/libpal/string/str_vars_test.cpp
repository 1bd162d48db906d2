#include "libpal/string/str_vars.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

std::string Take(char *s) {
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "<null>";
  os_free(s);
  return out;
}

// HOME=/root and NOPE unset for the duration of a test.
class StrExpandVars : public ::testing::Test {
 protected:
  EnvGuard home_{"HOME", "/root"};
  EnvGuard nope_{"NOPE", nullptr};
};

struct ExpandCase {
  const char *text;
  const char *want;
  const char *log;  // a line that must be logged, or nullptr for none
};

class StrExpandVarsCases : public StrExpandVars, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(StrExpandVarsCases, ExpandsFromEnvironment) {
  const ExpandCase &c = GetParam();
  LogCapture cap;
  EXPECT_EQ(Take(str_expand_vars(c.text)), c.want);
  if (c.log != nullptr) {
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
  } else {
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    StrVars, StrExpandVarsCases,
    ::testing::Values(ExpandCase{"$HOME/x", "/root/x", nullptr},
                      ExpandCase{"${HOME}/x", "/root/x", nullptr},
                      ExpandCase{"$HOME.x", "${HOME.x}", "[$HOME.x] var=[HOME.x] get_failed"},
                      ExpandCase{"$NOPE/x", "${NOPE}/x", "[$NOPE/x] var=[NOPE] get_failed"},
                      ExpandCase{"a$-b", "a-b", nullptr}, ExpandCase{"100$", "100", nullptr},
                      ExpandCase{"${HOME", "${HOME", "[${HOME] syntax error"},
                      ExpandCase{"x${}y", "xy", nullptr},
                      ExpandCase{"$HOME:$HOME=\\", "/root:/root=\\", nullptr},
                      ExpandCase{"$$HOME$HOME", "/root/root", nullptr},
                      ExpandCase{"$HO{ME}!", "/root!", nullptr},
                      ExpandCase{"", "", nullptr}, ExpandCase{"plain", "plain", nullptr}));

TEST_F(StrExpandVars, GlobFormTurnsEveryVariableIntoStar) {
  EXPECT_EQ(Take(str_expand_vars_glob("log_${DATE}.txt")), "log_?*.txt");
  EXPECT_EQ(Take(str_expand_vars_glob("$A-$B")), "?*-?*");
}

TEST_F(StrExpandVars, PercentForm) {
  LogCapture cap;
  EXPECT_EQ(Take(str_expand_pct_vars("50%")), "50%");
  EXPECT_EQ(Take(str_expand_pct_vars("a%%b")), "ab");
  EXPECT_EQ(Take(str_expand_pct_vars("%NOPE%")), "%NOPE%");
  EXPECT_EQ(Take(str_expand_pct_vars("%HOME%\\x%HOM")), "/root\\x%HOM");
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

// Records the names it is asked for and answers with the name's length.
char *RecordingLookup(const char *name, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(name);
  char *out = nullptr;
  os_asprintf(&out, "<%zu>", strlen(name));
  return out;
}

TEST(StrVarsLookup, NamesReachTheLookupWhole) {
  std::vector<std::string> names;
  std::string longname(5000, 'n');
  std::string text = "${" + longname + "} $a b";
  EXPECT_EQ(Take(str_expand_vars_imp(text.c_str(), RecordingLookup, &names)), "<5000> <3>");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], longname);
  EXPECT_EQ(names[1], "a b");

  names.clear();
  EXPECT_EQ(Take(str_expand_pct_vars_imp("%x y%", RecordingLookup, &names)), "<3>");
  EXPECT_EQ(names, std::vector<std::string>{"x y"});
}

TEST_F(StrExpandVars, BufferFormsCopyStrictly) {
  char buf[16];
  EXPECT_STREQ(str_expand_vars_buf("$HOME/x", buf, sizeof(buf)), "/root/x");
  EXPECT_STREQ(str_expand_pct_vars_buf("%HOME%", buf, sizeof(buf)), "/root");
  EXPECT_STREQ(str_expand_vars_glob_buf("*.$EXT", buf, sizeof(buf)), "*.?*");

  LogCapture cap;
  char small[6];
  EXPECT_STREQ(str_expand_vars_buf("$HOME/x", small, sizeof(small)), "");
  EXPECT_TRUE(cap.contains("buf_size=6 need_size=8")) << cap.text();
}

}  // namespace

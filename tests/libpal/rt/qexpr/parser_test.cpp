/*
 * Drives the rule parser directly, without a program behind it. The parser hands each finished
 * rule to a callback; Collect turns these calls into strings, so that a whole parse can be
 * compared with a list. Refused texts are checked by their exact message, which carries line and
 * column, both in the error buffer and in the log. The formatter tests go the other way and check
 * the normalised text written from the same syntax.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/rt/qexpr/qexpr.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Every rule the parser hands on, as "enabled kind name op [value] expand".
int Collect(void *user, int enabled, const char *name, int op, const char *value, int expand, int kind) {
  auto *out = static_cast<std::vector<std::string> *>(user);
  out->push_back(std::to_string(enabled) + " " + std::to_string(kind) + " " + name + " " + std::to_string(op) +
                 " [" + value + "] " + std::to_string(expand));
  return 0;
}

// Puts the message behind "<null>" on a refusal, so one string comparison covers both outcomes.
// The formatter's result must be released with os_free.
std::string Format(const char *text) {
  char err[QEXPR_ERRBUF_SIZE] = "";
  char *out = expr_format_str(text, err);
  if (out == nullptr) return std::string("<null> ") + err;
  std::string s(out);
  os_free(out);
  return s;
}

}  // namespace

// A negated operator has the code of its plain form plus one, as in find 14 and !find 15. The odd
// bit alone does not mean negation, though: < is 6 and > is 7.
TEST(ExprOpcodes, NamesAndCodesRoundTripAndUnknownsAreMarked) {
  const char *names[] = {"==", "!=", "<", "<=", ">", ">=", "find", "!find", "gfind", "!gfind",
                         "findhex", "!findhex", "startswith", "!startswith", "endswith", "!endswith",
                         "glob", "!glob", "match", "!match"};
  const int codes[] = {2, 3, 6, 10, 7, 11, 14, 15, 18, 19, 0, 1, 22, 23, 26, 27, 30, 31, 34, 35};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
    EXPECT_EQ(expr_opcode_id(names[i]), codes[i]) << names[i];
    EXPECT_STREQ(expr_opcode_name(codes[i]), names[i]);
  }
  EXPECT_EQ(expr_opcode_id("FIND"), -1);  // names are case-sensitive
  EXPECT_EQ(expr_opcode_id(""), -1);
  EXPECT_STREQ(expr_opcode_name(4), "unkown(4)");  // folding codes have no name
  EXPECT_STREQ(expr_opcode_name(38), "unkown(38)");
}

struct AcceptCase {
  const char *text;
  std::vector<std::string> rules;
};

class ExprParseAccepts : public ::testing::TestWithParam<AcceptCase> {};

// The check-only function must accept the same texts as the parse with a callback.
TEST_P(ExprParseAccepts, HandsEveryRuleOn) {
  const AcceptCase &c = GetParam();
  std::vector<std::string> got;
  char err[QEXPR_ERRBUF_SIZE] = "";
  EXPECT_EQ(expr_parse(c.text, Collect, &got, err), 0) << err;
  EXPECT_EQ(got, c.rules);
  EXPECT_EQ(expr_parse_check(c.text, err), 0) << err;
}

// The last figure says whether the value may be expanded: it is 0 for single-quoted values and for
// commands, else 1. The kind is 0 for plain, 1 for ! and 2 for a command. A quoted text where a
// rule would start is a block comment and may span lines, but a quotation mark after # opens
// nothing. A semicolon ends a comment just as a line end does, so "b == 2" in the last row is a
// rule.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExprParseAccepts,
    ::testing::Values(
        AcceptCase{"", {}},
        AcceptCase{"  \n# only a comment\n'a block\nover lines'\n", {}},
        AcceptCase{"a == 1", {"1 0 a 2 [1] 1"}},
        AcceptCase{"a==1;b<=x\nc>=9 # tail", {"1 0 a 2 [1] 1", "1 0 b 10 [x] 1", "1 0 c 11 [9] 1"}},
        AcceptCase{"a.b-c_d@e  find  x\r\n", {"1 0 a.b-c_d@e 14 [x] 1"}},
        AcceptCase{"!name !startswith abc", {"1 1 name 23 [abc] 1"}},
        AcceptCase{"~ x != 'y  z'", {"0 0 x 3 [y  z] 0"}},
        AcceptCase{"~!x glob '*.c'", {"0 1 x 30 [*.c] 0"}},
        AcceptCase{"@rule_mode and;~@include /p", {"1 2 rule_mode 0 [and] 0", "0 2 include 0 [/p] 0"}},
        // A blank after an opening double quotation mark belongs to the value,
        // after a single one it is skipped.
        AcceptCase{"a == \"  b\"", {"1 0 a 2 [  b] 1"}},
        AcceptCase{"a == '  b'", {"1 0 a 2 [b] 0"}},
        AcceptCase{"a == \"x\ny\" ; b == 2", {"1 0 a 2 [x\ny] 1", "1 0 b 2 [2] 1"}},
        AcceptCase{"a == \"unclosed", {"1 0 a 2 [unclosed] 1"}},
        AcceptCase{"a == x\\ty\\\\z", {"1 0 a 2 [x\ty\\z] 1"}},
        AcceptCase{"a == \\0", {"1 0 a 2 [] 1"}},  // a decoded NUL ends the value
        AcceptCase{"a < -5", {"1 0 a 6 [-5] 1"}},
        AcceptCase{"a == #x", {"1 0 a 2 [#x] 1"}},  // a value may start with "#"
        AcceptCase{"# 'not a block\na == 1", {"1 0 a 2 [1] 1"}},
        AcceptCase{"a == 1 # a comment ends at ;b == 2", {"1 0 a 2 [1] 1", "1 0 b 2 [2] 1"}}));

struct RefuseCase {
  const char *text;
  const char *message;
};

class ExprParseRefuses : public ::testing::TestWithParam<RefuseCase> {};

// The callback is null here, so parsing for errors alone must work without one.
TEST_P(ExprParseRefuses, NamesThePositionAndLogsIt) {
  const RefuseCase &c = GetParam();
  char err[QEXPR_ERRBUF_SIZE] = "";
  LogCapture cap;
  EXPECT_EQ(expr_parse(c.text, nullptr, nullptr, err), -1);
  EXPECT_STREQ(err, c.message);
  EXPECT_TRUE(cap.contains(std::string("rule text refused at line")) && cap.contains(c.message)) << cap.text();
}

// The cases below keep only pointers into these strings, so they live at namespace scope and
// outlast the test run.
const std::string kLongName(256, 'n');
const std::string kLongNameText = kLongName + " == 1";
const std::string kLongValueText = "a == " + std::string(256, 'v');
const std::string kLongQuotedText = "a == \"" + std::string(300, 'v') + "\"";
const std::string kLongOpText = "a " + std::string(70, 'o') + " 1";
// The message shows only the first 63 of the 70 operator characters.
const std::string kLongOpMessage = "1:0 opcode=[" + std::string(63, 'o') + "] Unsupported";

// Limits are reported at the first character too many: "a == " takes five columns, so the 256th v
// is at 261, and an opening quotation mark moves it to 262. An empty quoted value is refused, here
// at the line end in column 8. An operator runs on to the next blank when it starts with !, so
// "!=5" is looked up as a whole and not found.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExprParseRefuses,
    ::testing::Values(
        RefuseCase{"a\t== 1", "1:2 [\t-0x 9] syntax error=2"},
        RefuseCase{"a !=5 1", "1:0 opcode=[!=5] Unsupported"},
        RefuseCase{"a !=x", "1:0 mode=7 Incomplete expression error"},
        RefuseCase{"a ==-5", "1:5 [--0x2d] syntax error=4"},
        RefuseCase{"a == \"\"\n", "1:8 [\n-0x a] syntax error=5"},
        RefuseCase{"a == \"\"", "1:0 mode=8 Incomplete expression error"},
        RefuseCase{"a ==", "1:0 mode=7 Incomplete expression error"},
        RefuseCase{"x == 1\nabc", "2:0 mode=5 Incomplete expression error"},
        RefuseCase{"'open block\n", "2:0 mode=3 Incomplete expression error"},
        RefuseCase{"!", "1:0 mode=1 Incomplete expression error"},
        RefuseCase{"1a == 2", "1:1 [1-0x31] error: Var must start with letter or underscore"},
        RefuseCase{"@ =x", "1:3 [=-0x3d] error: Var must start with letter or underscore"},
        RefuseCase{"~1", "1:2 [1-0x31] error:  ban_cmd character cannot appear"},
        RefuseCase{"a ~ 1", "1:3 [~-0x7e] syntax error=3"},
        RefuseCase{"a == 1 b", "1:8 [b-0x62] syntax error=6"},
        RefuseCase{"\n\na == 'x' y", "3:10 [y-0x79] syntax error=6"},
        RefuseCase{"a foo 1", "1:0 opcode=[foo] Unsupported"},
        RefuseCase{"b == 1;\na FIND 1", "2:0 opcode=[FIND] Unsupported"},
        RefuseCase{kLongNameText.c_str(), "1:256 [n-0x6e] error: name longer than 255 characters"},
        RefuseCase{kLongValueText.c_str(), "1:261 [v-0x76] error: value longer than 255 characters"},
        RefuseCase{kLongQuotedText.c_str(), "1:262 [v-0x76] error: value longer than 255 characters"},
        RefuseCase{kLongOpText.c_str(), kLongOpMessage.c_str()}));

// The accepting side of the length limit: 255 characters pass, while the refusals above begin at
// 256.
TEST(ExprParse, LongestNameAndValueAreAccepted) {
  // Built by appending: g++ 12 reports a false bounds error for the same
  // text built with operator+ in some inlining contexts.
  std::string text(255, 'n');
  text += " == ";
  text.append(255, 'v');
  std::vector<std::string> got;
  char err[QEXPR_ERRBUF_SIZE] = "";
  ASSERT_EQ(expr_parse(text.c_str(), Collect, &got, err), 0) << err;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "1 0 " + std::string(255, 'n') + " 2 [" + std::string(255, 'v') + "] 1");
}

// A nonzero result from the callback stops the parse and is returned unchanged. The message
// depends on it: -2 names the missing variable, while -1 and -7 both give the memory text.
TEST(ExprParse, CallbackRefusalEndsTheParseWithItsResult) {
  struct Ctx {
    int calls = 0;
    int fail_with;
  };
  auto refuse_second = [](void *user, int, const char *, int, const char *, int, int) -> int {
    Ctx *c = static_cast<Ctx *>(user);
    // Only the second call refuses, so the first rule goes through and a count of 2 shows where
    // the parse stopped.
    return ++c->calls == 2 ? c->fail_with : 0;
  };
  const struct {
    int fail_with;
    const char *message;
  } cases[] = {{-2, "var [b] does not exist"}, {-1, "expr malloc failed"}, {-7, "expr malloc failed"}};
  for (const auto &c : cases) {
    Ctx ctx;
    ctx.fail_with = c.fail_with;
    char err[QEXPR_ERRBUF_SIZE] = "";
    EXPECT_EQ(expr_parse("a == 1\nb == 2\nc == 3", refuse_second, &ctx, err), c.fail_with);
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(ctx.calls, 2);  // the third rule is never read
  }
}

TEST(ExprParse, NullErrorBufferStillRefusesAndLogs) {
  LogCapture cap;
  EXPECT_EQ(expr_parse("a\t== 1", nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(cap.contains("syntax error=2")) << cap.text();
  // A null text is accepted like an empty one.
  EXPECT_EQ(expr_parse(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ExprFormat, WritesOneNormalisedRulePerLine) {
  EXPECT_EQ(Format(""), "");
  // Quotation marks are written only where needed: 'x y' comes back in double ones, while
  // "*.c|*.h" loses its own. The leading columns hold the ~ and the ! or @ marks.
  EXPECT_EQ(Format("a==1;!b find 'x y';~ c glob \"*.c|*.h\"\n@rule_mode and\n~@include \"my file\""),
            " a == 1\n"
            "! b find \"x y\"\n"
            "~  c glob *.c|*.h\n"
            "@ rule_mode and\n"
            "~ @ include \"my file\"\n");
  // Control characters and backslashes come back escaped.
  EXPECT_EQ(Format("a == \"x\\ty\""), " a == x\\ty\n");
  EXPECT_EQ(Format("a == 1 b"), "<null> 1:8 [b-0x62] syntax error=6");
}

TEST(ExprFormat, FileFormsReadTheWholeFileOrSayItCannot) {
  TempDir dir;
  WriteFile(dir / "rules", "a == 1\n@rule_mode or\n");
  char err[QEXPR_ERRBUF_SIZE] = "";
  char *out = expr_format_file((dir / "rules").c_str(), err);
  ASSERT_NE(out, nullptr) << err;
  EXPECT_STREQ(out, " a == 1\n@ rule_mode or\n");
  os_free(out);
  EXPECT_EQ(expr_parse_check_file((dir / "rules").c_str(), err), 0);

  WriteFile(dir / "empty", "");
  // An empty file is reported just like a missing one, whereas qexpr_parse_file returns 0 for
  // both.
  for (const std::string &path : {dir / "missing", dir / "empty"}) {
    err[0] = '\0';
    EXPECT_EQ(expr_format_file(path.c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
    // Cleared again, so the message from the first call cannot satisfy the check on the second.
    err[0] = '\0';
    EXPECT_EQ(expr_parse_check_file(path.c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
  }
  WriteFile(dir / "bad", "a == 1\nb\t== 2\n");
  EXPECT_EQ(expr_parse_check_file((dir / "bad").c_str(), err), -1);
  EXPECT_STREQ(err, "2:2 [\t-0x 9] syntax error=2");
}

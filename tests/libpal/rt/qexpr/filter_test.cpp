/*
 * Parses rule texts into programs, runs them on named variables and checks the verdict, where 1
 * means drop and 0 keep. Program owns one handle and, through FromMap, feeds it variables from a
 * map; tests with an owner let the owner supply them instead. Parsing is all or nothing: a refused
 * text leaves the former rules in force, which the tests prove by comparing dump, checksum and
 * verdict before and after. The rule mode belongs to the handle rather than to a text, so it
 * outlasts a parse unless a command changes it.
 */
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_time.h"
#include "libpal/rt/qexpr/qexpr.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// The value borrows the text without copying it, so the string must outlive every use of the
// value. The companion stays zero, which means no separate text form is given.
value2_t Str(const char *s) { value2_t v{}; v.type = VALUE_TYPE_STRING; v.value.str = const_cast<char *>(s); return v; }
value2_t U8(uint8_t x) { value2_t v{}; v.type = VALUE_TYPE_U8; v.value.u8 = x; return v; }
value2_t U16(uint16_t x) { value2_t v{}; v.type = VALUE_TYPE_U16; v.value.u16 = x; return v; }
value2_t U32(uint32_t x) { value2_t v{}; v.type = VALUE_TYPE_U32; v.value.u32 = x; return v; }
value2_t U64(uint64_t x) { value2_t v{}; v.type = VALUE_TYPE_U64; v.value.u64 = x; return v; }
value2_t I32(int32_t x) { value2_t v{}; v.type = VALUE_TYPE_I32; v.value.i32 = x; return v; }
value2_t I64(int64_t x) { value2_t v{}; v.type = VALUE_TYPE_I64; v.value.i64 = x; return v; }
value2_t Dbl(double x) { value2_t v{}; v.type = VALUE_TYPE_DOUBLE; v.value.d = x; return v; }

using Vars = std::map<std::string, value2_t>;

// Supplies the variables of a Vars map; a missing name is not available.
int FromMap(const char *name, value2_t *out, void *user) {
  const Vars *vars = static_cast<const Vars *>(user);
  auto it = vars->find(name);
  if (it == vars->end()) return -1;
  out->type = it->second.type;
  // The value is a union, so copying its 64-bit member carries whichever member was set, a string
  // pointer included. The companion is not passed on.
  out->value.u64 = it->second.value.u64;
  return 0;
}

// A program without owner, freed at scope end.
struct Program {
  explicit Program(qexpr_owner_t *owner = nullptr) : q(qexpr_init(owner)) {}
  ~Program() { qexpr_exit(q); }
  int parse(const std::string &text) {
    // Cleared first, so that a message left from an earlier refusal cannot be taken for one from
    // this parse.
    err[0] = '\0';
    return qexpr_parse_str(q, text.c_str(), err);
  }
  // The callback takes a plain void pointer, hence the const_cast; FromMap only reads the map.
  int drop(const Vars &vars) { return qexpr_filter_drop(q, FromMap, const_cast<Vars *>(&vars)); }
  std::string dump() {
    // The dump is a heap string that the caller must release with os_free, so it is copied into a
    // std::string first.
    char *d = qexpr_dump_rules_str(q);
    std::string s = d != nullptr ? d : "<null>";
    os_free(d);
    return s;
  }
  qexpr_t *q;
  char err[QEXPR_ERRBUF_SIZE] = "";
};

}  // namespace

// One rule, the variable v it is tested on, and whether the operator should match.
struct OpCase {
  const char *rule;
  value2_t var;
  int match;  // 1: the plain rule keeps the record in mode or
};

class QexprOperators : public ::testing::TestWithParam<OpCase> {};

TEST_P(QexprOperators, TestTheVariableByItsType) {
  const OpCase &c = GetParam();
  Program p;
  ASSERT_EQ(p.parse(c.rule), 0) << p.err;
  Vars vars{{"v", c.var}};
  // A fresh program is in mode or, where a lone plain rule keeps on a match, so the expected drop
  // is the opposite of match.
  EXPECT_EQ(p.drop(vars), 1 - c.match) << c.rule;
}

// Several rows turn on one number. For U8, 259 is cut to 3 and equals it; for U16, 65536 is cut to
// 0, so 2 is greater; for U32, 4294967296 is cut to 0, so 0 >= 0 holds. 0x1234 is stored low byte
// first, so findhex needs 3412. In 61?63 the question mark stands for one whole byte. A signed or
// floating variable fails even a negated operator such as !find, so a miss there is not the
// opposite of find.
INSTANTIATE_TEST_SUITE_P(
    Table, QexprOperators,
    ::testing::Values(
        // Texts: case folded by default (no owner), findhex exact.
        OpCase{"v == ABC", Str("abc"), 1}, OpCase{"v != ABC", Str("abc"), 0},
        OpCase{"v findhex 414243", Str("abc"), 0}, OpCase{"v findhex 616263", Str("xabcx"), 1},
        OpCase{"v findhex 61?63", Str("axc"), 1}, OpCase{"v !findhex 6162", Str("ab"), 0},
        OpCase{"v findhex zz", Str("zz"), 0},
        OpCase{"v < abd", Str("abc"), 1}, OpCase{"v < ab", Str("abc"), 0}, OpCase{"v > ab", Str("abc"), 1},
        OpCase{"v <= ABC", Str("abc"), 1}, OpCase{"v >= abd", Str("abc"), 0},
        OpCase{"v < \"\xC3\"", Str("z"), 1},  // bytes order unsigned
        OpCase{"v find LL", Str("hello"), 1}, OpCase{"v !find xy", Str("hello"), 1},
        OpCase{"v gfind word", Str("a word here"), 1}, OpCase{"v gfind word", Str("a words"), 0},
        OpCase{"v gfind or", Str("word or"), 1}, OpCase{"v !gfind or", Str("word"), 1},
        OpCase{"v startswith HE", Str("hello"), 1}, OpCase{"v !startswith he", Str("hello"), 0},
        OpCase{"v endswith LO", Str("hello"), 1}, OpCase{"v !endswith lo", Str("hello"), 0},
        OpCase{"v glob *.C|*.h", Str("main.c"), 1}, OpCase{"v glob *.x|*.h", Str("main.c"), 0},
        OpCase{"v !glob *.c", Str("main.c"), 0},
        OpCase{"v match '^MA[a-z]+\\.c$'", Str("main.c"), 1}, OpCase{"v !match '^x'", Str("main.c"), 1},
        OpCase{"v match '('", Str("("), 0},  // does not compile: never matches
        // Unsigned numbers: ordering on the value cut to its width.
        OpCase{"v == 259", U8(3), 1}, OpCase{"v == 3", U16(259), 0}, OpCase{"v > 65536", U16(2), 1},
        OpCase{"v < 10", U32(9), 1}, OpCase{"v >= 4294967296", U32(0), 1}, OpCase{"v <= 5", U64(6), 0},
        OpCase{"v == 18446744073709551615", U64(UINT64_MAX), 1}, OpCase{"v != abc", U32(0), 0},
        // String operators on a number test its decimal text.
        OpCase{"v find 23", U32(1234), 1}, OpCase{"v startswith 12", U8(123), 1},
        OpCase{"v endswith 615", U64(UINT64_MAX), 1}, OpCase{"v glob 1?3", U16(123), 1},
        // findhex on a number: its bytes, least significant first.
        OpCase{"v findhex 3412", U16(0x1234), 1}, OpCase{"v findhex 1234", U16(0x1234), 0},
        OpCase{"v findhex 78563412", U32(0x12345678), 1}, OpCase{"v findhex 01", U8(1), 1},
        // Signed and floating variables never match.
        OpCase{"v == 1", I32(1), 0}, OpCase{"v find 1", I64(1), 0}, OpCase{"v == 1", Dbl(1.0), 0},
        OpCase{"v !find 1", I32(1), 0}));

TEST(QexprFilter, VerdictFollowsModeKindAndMatch) {
  // The deciding rule gives a drop when it is plain and misses, or when it is marked ! and
  // matches. Take "v find a; !v find z; v == x" on "ab" in mode and: the first rule matches, the
  // second misses and so decides, and because it is marked ! the record is kept; the third is not
  // consulted. When no rule is reached at all, mode or drops and mode and keeps.
  const struct {
    int mode;
    const char *rules;
    const char *value;
    int drop;
  } cases[] = {
      // Single rule: the eight combinations of mode, kind and match.
      {QEXPR_MODE_OR, "v == a", "a", 0},
      {QEXPR_MODE_OR, "v == a", "b", 1},
      {QEXPR_MODE_OR, "!v == a", "a", 1},
      {QEXPR_MODE_OR, "!v == a", "b", 0},
      {QEXPR_MODE_AND, "v == a", "a", 0},
      {QEXPR_MODE_AND, "v == a", "b", 1},
      {QEXPR_MODE_AND, "!v == a", "a", 1},
      {QEXPR_MODE_AND, "!v == a", "b", 0},
      // Or: the first match decides; and: the first miss decides.
      {QEXPR_MODE_OR, "v == x; v == a; !v == a", "a", 0},
      {QEXPR_MODE_OR, "v == x; !v == a; v == a", "a", 1},
      {QEXPR_MODE_AND, "v find a; v find b; !v == ab", "ab", 1},
      {QEXPR_MODE_AND, "v find a; !v find z; v == x", "ab", 0},
      {QEXPR_MODE_AND, "v find a; v find z; v == x", "ab", 1},
      {QEXPR_MODE_AND, "v find a; !v == ab; v == x", "ab", 1},
      {QEXPR_MODE_AND, "v find a; !v find q", "ab", 0},
      // A disabled rule neither decides nor counts as reached.
      {QEXPR_MODE_OR, "~v == a", "a", 1},
      {QEXPR_MODE_OR, "~v == a; v == b", "a", 1},
      {QEXPR_MODE_AND, "~v == b", "a", 0},
      // Only commands: nothing reached.
      {QEXPR_MODE_OR, "@rule_mode or", "a", 1},
      {QEXPR_MODE_AND, "@rule_mode and", "a", 0},
  };
  for (const auto &c : cases) {
    Program p;
    // Set before the parse, because a @rule_mode command in the text acts during the parse and
    // would otherwise be overridden.
    qexpr_set_rule_mode(p.q, c.mode);
    ASSERT_EQ(p.parse(c.rules), 0) << p.err;
    Vars vars{{"v", Str(c.value)}};
    EXPECT_EQ(p.drop(vars), c.drop) << c.rules << " mode " << c.mode << " on " << c.value;
  }
}

// FromMap answers -1 for a name not in the map, and the filter then moves on to the next rule
// instead of failing.
TEST(QexprFilter, UnavailableVariablesAreLoggedAndPassedOver) {
  Program p;
  ASSERT_EQ(p.parse("missing == 1\nv == a"), 0);
  LogCapture cap;
  Vars vars{{"v", Str("b")}};
  EXPECT_EQ(p.drop(vars), 1);  // the second rule still decides
  EXPECT_TRUE(cap.contains("var_proc get_arg1 [missing] failed")) << cap.text();
  // All variables unavailable: rules reached, none decided: keep.
  Vars none;
  // This differs from a program of commands only: there no rule is reached and mode or drops,
  // while here two rules are reached but neither has a value to test, so even mode or keeps.
  EXPECT_EQ(p.drop(none), 0);
  qexpr_set_rule_mode(p.q, QEXPR_MODE_AND);
  EXPECT_EQ(p.drop(none), 0);
  // Without a var_proc and without an owner nothing can be fetched.
  EXPECT_EQ(qexpr_filter_drop(p.q, nullptr, nullptr), 0);
}

TEST(QexprFilter, EvaluationAllocatesNothing) {
  Program p;
  ASSERT_EQ(p.parse("a findhex 61?63\nb match '^x+$'\nn find 23\nu != 1\nb glob *x*\n!b == z"), 0) << p.err;
  Vars vars{{"a", Str("abc")}, {"b", Str("xxx")}, {"n", U32(1234)}, {"u", U64(7)}};
  // In mode and a match passes on to the next rule, so all six rules run on every call. The first
  // five match and the last, !b == z, misses on "xxx", which for a ! rule means keep.
  qexpr_set_rule_mode(p.q, QEXPR_MODE_AND);
  // Counting starts only now, since the parse and the map are allowed to allocate.
  CountAllocs count;
  for (int i = 0; i < 100; i++) EXPECT_EQ(p.drop(vars), 0);
  EXPECT_EQ(count.mallocs(), 0u);
  EXPECT_EQ(count.reallocs(), 0u);
}

// A text that must be refused, with the exact message expected in the error buffer and in the log.
struct BadProgramCase {
  const char *text;
  const char *message;
};

class QexprRefusedProgram : public ::testing::TestWithParam<BadProgramCase> {};

// Checks the old program three ways after a refusal: its dump, its checksum and its verdicts on a
// kept and a dropped value.
TEST_P(QexprRefusedProgram, LeavesThePreviousProgramInForce) {
  const BadProgramCase &c = GetParam();
  Program p;
  ASSERT_EQ(p.parse("v == keep"), 0);
  const std::string before = p.dump();
  const uint64_t crc = qexpr_rules_crc64(p.q);
  LogCapture cap;
  EXPECT_EQ(p.parse(c.text), -1);
  EXPECT_STREQ(p.err, c.message);
  EXPECT_TRUE(cap.contains(c.message)) << cap.text();
  EXPECT_EQ(p.dump(), before);
  EXPECT_EQ(qexpr_rules_crc64(p.q), crc);
  EXPECT_EQ(p.drop(Vars{{"v", Str("keep")}}), 0);
  EXPECT_EQ(p.drop(Vars{{"v", Str("other")}}), 1);
  // Nothing of the refused text lingers into the next program.
  ASSERT_EQ(p.parse("w == 1"), 0) << p.err;
  EXPECT_EQ(p.dump(), "# rule_mode=or\n#main----------------------\n w == 1\n#include-------------------\n"
                      "#end-----------------------\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QexprRefusedProgram,
    ::testing::Values(BadProgramCase{"v == 1\nv\t== 2", "2:2 [\t-0x 9] syntax error=2"},
                      BadProgramCase{"v == 1; v nope 2", "1:0 opcode=[nope] Unsupported"},
                      BadProgramCase{"v == 1\nv == \"\"", "2:0 mode=8 Incomplete expression error"},
                      BadProgramCase{"v == 1\n@rule_mode xor", "rule_mode = xor error, [or and]"},
                      BadProgramCase{"v == 1\n@reboot now", "unsupprot cmd [reboot] error"},
                      BadProgramCase{"@include /nonexistent/rules.txt",
                                     "include [/nonexistent/rules.txt][/nonexistent/rules.txt] error: No such file "
                                     "or directory"}));

// Fails the first allocation, then the second, and so on, until a parse gets through. After each
// refused parse the old program must dump exactly as before.
TEST(QexprProgram, MemoryShortageAnywhereInAParseKeepsTheProgram) {
  TempDir dir;
  WriteFile(dir / "inc", "w glob *.c\n@rule_mode and\n");
  const std::string text = "v == a\n!v match '^b'\nv findhex 61?62\n@include " + (dir / "inc");
  Program p;
  ASSERT_EQ(p.parse("v == keep"), 0);
  const std::string before = p.dump();
  // Starts as a failure so that the loop runs at least once; the check after the loop then shows
  // that some parse succeeded before the limit of 400.
  int rc = -1;
  for (int nth = 1; nth < 400 && rc != 0; nth++) {
    {
      // Lives in its own block so that the injected failure ends before the dump below, which
      // needs memory itself.
      FailNthAlloc fail(nth);
      rc = p.parse(text);
    }
    if (rc != 0) {
      ASSERT_EQ(qexpr_set_rule_mode(p.q, QEXPR_MODE_OR), 0);  // an included command may have run
      ASSERT_EQ(p.dump(), before) << "allocation " << nth;
    }
  }
  EXPECT_EQ(rc, 0);
  // Three rules and the @include line make four; the two lines of the included file are not
  // counted.
  EXPECT_EQ(qexpr_rule_count(p.q), 4);
}

TEST(QexprProgram, EmptyTextClearsTheRulesButKeepsTheMode) {
  Program p;
  ASSERT_EQ(p.parse("@rule_mode and\nv == a"), 0);
  // The command counts as a rule too.
  EXPECT_EQ(qexpr_rule_count(p.q), 2);
  EXPECT_EQ(qexpr_has_rules(p.q), 1);
  ASSERT_EQ(p.parse("# nothing\n"), 0);
  EXPECT_EQ(qexpr_rule_count(p.q), 0);
  EXPECT_EQ(qexpr_has_rules(p.q), 0);
  // The command that set mode and is gone, yet the mode stays. With no rules at all the dump also
  // leaves out the include section.
  EXPECT_EQ(p.dump(), "# rule_mode=and\n#main----------------------\n#end-----------------------\n");
  EXPECT_EQ(p.drop(Vars{{"v", Str("b")}}), 0);  // mode and, nothing reached: keep
}

TEST(QexprProgram, IncludesAddRulesAndTheirCommandsActOnTheWholeProgram) {
  TempDir dir;
  WriteFile(dir / "inc1", "@rule_mode and\nv find a\n");
  WriteFile(dir / "inc2", "~ w == 1\n");
  WriteFile(dir / "nested", "@include " + (dir / "inc2") + "\n");
  EnvGuard env("QEXPR_TEST_DIR", dir.path().c_str());
  Program p;
  // Covers both spellings of a variable in a path. The dump below shows the paths as written, not
  // expanded.
  ASSERT_EQ(p.parse("v find b\n@include $QEXPR_TEST_DIR/inc1\n@include ${QEXPR_TEST_DIR}/inc2"), 0) << p.err;
  EXPECT_EQ(p.dump(), "# rule_mode=and\n#main----------------------\n"
                      " v find b\n@ include $QEXPR_TEST_DIR/inc1\n@ include ${QEXPR_TEST_DIR}/inc2\n"
                      "#include-------------------\n@ rule_mode and\n v find a\n~  w == 1\n"
                      "#end-----------------------\n");
  EXPECT_EQ(p.drop(Vars{{"v", Str("ab")}}), 0);
  // "b" passes the main rule "v find b" but misses the included "v find a". In mode or the main
  // rule alone would have kept it, so the drop also proves that the included @rule_mode and took
  // effect.
  EXPECT_EQ(p.drop(Vars{{"v", Str("b")}}), 1);  // the included rule decides in mode and
  EXPECT_EQ(qexpr_has_rules(p.q), 1);

  char *main_only = qexpr_dump_main_rules(p.q);
  ASSERT_NE(main_only, nullptr);
  EXPECT_EQ(std::string(main_only).find("#include"), std::string::npos);
  os_free(main_only);

  Program q2;
  // The inner file exists and is valid by itself, as the include of inc2 above showed, so only the
  // depth can cause this refusal.
  EXPECT_EQ(q2.parse("@include " + (dir / "nested")), -1);
  EXPECT_STREQ(q2.err, "Only one level of include is supported");
}

TEST(QexprProgram, LaterIncludeDoesNotRerunEarlierIncludedCommands) {
  TempDir dir;
  WriteFile(dir / "and", "@rule_mode and\n");
  WriteFile(dir / "plain", "v == 1\n");
  Program p;
  // Commands take effect in text order: the first file sets and, the main text sets or, and the
  // last file has no command. Were the included commands run again at the second include, the mode
  // would fall back to and.
  ASSERT_EQ(p.parse("@include " + (dir / "and") + "\n@rule_mode or\n@include " + (dir / "plain")), 0) << p.err;
  EXPECT_NE(p.dump().find("# rule_mode=or\n"), std::string::npos) << p.dump();
}

// A missing or empty file counts as success and changes nothing, whereas parsing an empty string
// clears the rules.
TEST(QexprProgram, ParseFileKeepsTheProgramWhenTheFileGivesNothing) {
  TempDir dir;
  Program p;
  ASSERT_EQ(p.parse("v == a"), 0);
  const std::string before = p.dump();
  EXPECT_EQ(qexpr_parse_file(p.q, (dir / "missing").c_str(), p.err), 0);
  WriteFile(dir / "empty", "");
  EXPECT_EQ(qexpr_parse_file(p.q, (dir / "empty").c_str(), p.err), 0);
  EXPECT_EQ(p.dump(), before);
  // The first line is valid but differs from the current program, so the unchanged dump shows that
  // it was not taken over alone.
  WriteFile(dir / "bad", "v == b\nv ==-1\n");
  EXPECT_EQ(qexpr_parse_file(p.q, (dir / "bad").c_str(), p.err), -1);
  // In "v ==-1" the minus is the fifth character, which gives 2:5.
  EXPECT_STREQ(p.err, "2:5 [--0x2d] syntax error=4");
  EXPECT_EQ(p.dump(), before);
  WriteFile(dir / "good", "v == b\n");
  EXPECT_EQ(qexpr_parse_file(p.q, (dir / "good").c_str(), p.err), 0);
  EXPECT_EQ(p.drop(Vars{{"v", Str("b")}}), 0);
}

TEST(QexprProgram, ValuesExpandDateWordsAndVariablesUnlessSingleQuoted) {
  EnvGuard env("QEXPR_TEST_VAR", "val");
  char today[64] = "";
  // The expected date comes from the same library, so the test holds on any day.
  os_get_relative_date("today", today, sizeof today);
  Program p;
  // Expansion happens while parsing, so the dump already holds the results. The name in
  // $QEXPR_TEST_VAR/x ends at the slash, giving val/x, and the single quotes leave $today as it
  // stands.
  ASSERT_EQ(p.parse("a == $today\nb == \"${today}\"\nc == '$today'\nd == $QEXPR_TEST_VAR/x"), 0) << p.err;
  const std::string expected = std::string("# rule_mode=or\n#main----------------------\n a == ") + today +
                               "\n b == " + today + "\n c == $today\n d == val/x\n#include-------------------\n"
                               "#end-----------------------\n";
  EXPECT_EQ(p.dump(), expected);
}

TEST(QexprProgram, DumpQuotesBlanksEscapesControlsAndMarksDisabledRules) {
  Program p;
  // Builds a program without rule text: begin opens a new rule list, each add appends to it, and
  // end runs the commands and puts the list in force.
  ASSERT_EQ(qexpr_add_begin(p.q), 0);
  ASSERT_EQ(qexpr_add_rules(p.q, 1, "a", "==", "x y", QEXPR_KIND_PLAIN), 0);
  // A command has no operator, so null is passed for it.
  ASSERT_EQ(qexpr_add_rules(p.q, 0, "include", nullptr, "a file", QEXPR_KIND_CMD), 0);
  ASSERT_EQ(qexpr_add_rules(p.q, 1, "b", "!glob", "*.c", QEXPR_KIND_NOT), 0);
  // The disabled include is never run, so the sequence commits.
  ASSERT_EQ(qexpr_add_end(p.q, p.err), 0) << p.err;
  EXPECT_EQ(p.dump(), "# rule_mode=or\n#main----------------------\n"
                      " a == \"x y\"\n~ @ include 'a file'\n! b !glob *.c\n"
                      "#include-------------------\n#end-----------------------\n");

  // The value of b holds a backslash and a t, that of c a real tab. Both dump as \t because the
  // parser decodes the first into a tab and the dump escapes it again.
  ASSERT_EQ(p.parse("~ a == \"x y\"\n!b find 'tab\\there'\n@rule_mode and\nc != 'p\tq'"), 0) << p.err;
  EXPECT_EQ(p.dump(), "# rule_mode=and\n#main----------------------\n"
                      "~  a == \"x y\"\n! b find \"tab\\there\"\n@ rule_mode and\n c != \"p\\tq\"\n"
                      "#include-------------------\n#end-----------------------\n");
}

TEST(QexprProgram, ChecksumFollowsRulesOrderModeAndMarks) {
  Program a, b;
  ASSERT_EQ(a.parse("x == 1\ny == 2"), 0);
  ASSERT_EQ(b.parse("x == 1\ny == 2"), 0);
  const uint64_t base = qexpr_rules_crc64(a.q);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(qexpr_rules_crc64(b.q), base);
  // Each text changes one thing against the base: the order, a disabling mark, a value, or a !
  // mark.
  for (const char *other : {"y == 2\nx == 1", "x == 1\n~y == 2", "x == 1\ny == 3", "x == 1\n!y == 2"}) {
    ASSERT_EQ(b.parse(other), 0);
    EXPECT_NE(qexpr_rules_crc64(b.q), base) << other;
  }
  // Restores the original rules, so that the mode is the only difference left.
  ASSERT_EQ(b.parse("x == 1\ny == 2"), 0);
  qexpr_set_rule_mode(b.q, QEXPR_MODE_AND);
  EXPECT_NE(qexpr_rules_crc64(b.q), base);
  LogCapture cap;
  EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
  EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed")) << cap.text();
  // A null handle gives 0, which is why the base was first checked to be nonzero.
  EXPECT_EQ(qexpr_rules_crc64(nullptr), 0u);
}

TEST(QexprProgram, AddRulesRefusesUnknownOperatorsAndBuildsLikeAParse) {
  Program p;
  ASSERT_EQ(p.parse("v == keep"), 0);
  ASSERT_EQ(qexpr_add_begin(p.q), 0);
  LogCapture cap;
  // An unknown operator is refused at once, and the list under construction stays usable for the
  // adds that follow.
  EXPECT_EQ(qexpr_add_rules(p.q, 1, "v", "equals", "x", QEXPR_KIND_PLAIN), -1);
  EXPECT_TRUE(cap.contains("opcode=[equals] Unsupported")) << cap.text();
  ASSERT_EQ(qexpr_add_rules(p.q, 1, "v", "startswith", "$QEXPR_UNSET_VAR_X", QEXPR_KIND_PLAIN), 0);
  // The add accepts a bad command value, because commands run only in qexpr_add_end, which then
  // refuses the whole list.
  ASSERT_EQ(qexpr_add_rules(p.q, 1, "rule_mode", "", "sometimes", QEXPR_KIND_CMD), 0);
  EXPECT_EQ(qexpr_add_end(p.q, p.err), -1);
  EXPECT_STREQ(p.err, "rule_mode = sometimes error, [or and]");
  EXPECT_EQ(p.drop(Vars{{"v", Str("keep")}}), 0);  // the old program still rules

  // The refused list is gone, so the rule has to be added again after a new begin.
  ASSERT_EQ(qexpr_add_begin(p.q), 0);
  ASSERT_EQ(qexpr_add_rules(p.q, 1, "v", "startswith", "$QEXPR_UNSET_VAR_X", QEXPR_KIND_PLAIN), 0);
  ASSERT_EQ(qexpr_add_end(p.q, p.err), 0);
  // An unknown variable stays in the value as ${NAME}.
  EXPECT_EQ(p.drop(Vars{{"v", Str("${QEXPR_UNSET_VAR_X}!")}}), 0);
}

TEST(QexprProgram, CopyTakesRulesAndModeAndForeachVisitsMainRules) {
  TempDir dir;
  WriteFile(dir / "inc", "z == 9\n");
  Program src, dst;
  ASSERT_EQ(src.parse("@rule_mode and\n!v find a\n~w == 2\n@include " + (dir / "inc")), 0) << src.err;
  ASSERT_EQ(dst.parse("old == 1"), 0);
  // The copy replaces the rule that dst had, and carries over the mode and the included rules as
  // well, since the dumps must agree.
  ASSERT_EQ(qexpr_copy(dst.q, src.q), 0);
  EXPECT_EQ(dst.dump(), src.dump());
  EXPECT_EQ(qexpr_rules_crc64(dst.q), qexpr_rules_crc64(src.q));
  // Copying a handle onto itself succeeds, and the rules visited below show that it keeps them.
  EXPECT_EQ(qexpr_copy(dst.q, dst.q), 0);

  std::vector<std::string> seen;
  auto visit = [](int enabled, int is_cmd, const char *name, int op, const char *value, int kind, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(std::to_string(enabled) + std::to_string(is_cmd) +
                                                              " " + name + " " + std::to_string(op) + " " +
                                                              value + " " + std::to_string(kind));
    return 0;
  };
  EXPECT_EQ(qexpr_foreach_rule(dst.q, visit, &seen), 0);
  // "10 v 14 a 1" reads as enabled, not a command, name v, operator 14 (find), value a, kind 1
  // (marked !). Commands report operator 0, which is also the code of findhex, so a visitor must
  // look at is_cmd first. The included "z == 9" is not visited.
  const std::vector<std::string> expected = {"11 rule_mode 0 and 0", "10 v 14 a 1", "00 w 2 2 0",
                                             "11 include 0 " + (dir / "inc") + " 0"};
  EXPECT_EQ(seen, expected);
}

TEST(QexprProgram, RuleCountIsAnEightBitValueThatSaturates) {
  Program p;
  std::string text;
  for (int i = 0; i < 200; i++) text += "v == " + std::to_string(i) + "\n";
  ASSERT_EQ(p.parse(text), 0);
  // All 200 rules are accepted, but the count stops at 127, the largest signed 8-bit value,
  // instead of wrapping to -56.
  EXPECT_EQ(qexpr_rule_count(p.q), 127);
  ASSERT_EQ(p.parse("v == 1\nw == 2"), 0);
  EXPECT_EQ(qexpr_rule_count(p.q), 2);
}

// Gives the program an owner that provides string variables, typed variables, its own expansions
// and the nocase and debug switches, so that filtering needs no callback.
TEST(QexprOwner, SuppliesVariablesSwitchesAndExpansions) {
  qexpr_owner_t owner{};
  str_map_init(&owner.str_vars, STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL);
  str_map_init(&owner.typed_vars, STR_MAP_INLINE_KEY);
  owner.expand_vars = pl_map_new_flags(PL_MAP_KEY_STR);
  ASSERT_NE(owner.expand_vars, nullptr);
  char key[] = "today";  // the owner's expansion comes before the date words
  char val[] = "owner-day";
  ASSERT_EQ(pl_map_set(owner.expand_vars, key, val), 0);
  str_map_set(&owner.str_vars, "name", "Main.C");
  value2_t size = U32(4096);
  value2_t port = U16(80);
  char port_text[] = "eighty";  // a text form of the owner's own is kept
  port.companion.str = port_text;
  str_map_set(&owner.typed_vars, "size", &size);
  str_map_set(&owner.typed_vars, "port", &port);

  {
    Program p(&owner);
    // With an owner, an unknown variable is refused during the parse; without one it is only
    // passed over when filtering.
    EXPECT_EQ(p.parse("ghost == 1"), -1);
    EXPECT_STREQ(p.err, "var [ghost] does not exist");
    ASSERT_EQ(p.parse("name == $today"), 0);
    EXPECT_NE(p.dump().find("name == owner-day"), std::string::npos) << p.dump();

    // String operators use a number's companion text when it has one: port is 80 with the text
    // "eighty", so find eighty matches while find 80 misses and drops. size has none, so its
    // digits "4096" are searched and contain 09. The == operator still compares port as a number.
    const struct {
      const char *rules;
      int nocase;
      int drop;
    } cases[] = {
        {"name endswith .c", 0, 1}, {"name endswith .c", 1, 0}, {"size > 4095", 1, 0},
        {"size find 09", 0, 0},     {"port find eighty", 0, 0},   {"port find EIGH", 1, 0},
        {"port == 80", 0, 0},       {"port find 80", 0, 1},
    };
    for (const auto &c : cases) {
      // Set before the parse, so the rule is both built and evaluated under the same setting.
      owner.nocase = c.nocase;
      ASSERT_EQ(p.parse(c.rules), 0) << p.err;
      EXPECT_EQ(qexpr_filter_drop(p.q, nullptr, nullptr), c.drop) << c.rules << " nocase " << c.nocase;
    }
    EXPECT_EQ(port.companion.str, port_text);  // the owner's records are not changed

    owner.debug = 1;
    ASSERT_EQ(p.parse("!size >= 10"), 0);
    LogCapture cap;
    // 4096 >= 10 matches, and the ! mark turns that match into a drop.
    EXPECT_EQ(qexpr_filter_drop(p.q, nullptr, nullptr), 1);
    EXPECT_TRUE(cap.contains("!>= size[4096] [10] = 1")) << cap.text();
  }
  pl_map_exit(owner.expand_vars);
  str_map_exit(&owner.str_vars);
  str_map_exit(&owner.typed_vars);
}

TEST(ExprOperate, StringFormFoldsOnRequestAndLogsWithDebug) {
  EXPECT_EQ(expr_operate_str("Hello", "hello", QEXPR_OP_EQ, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("Hello", "hello", QEXPR_OP_EQ, 1, 0), 1);
  EXPECT_EQ(expr_operate_str("ABC", "414243", QEXPR_OP_FINDHEX, 1, 0), 1);  // findhex never folds
  // Codes outside the operator range, above or below, count as no match.
  EXPECT_EQ(expr_operate_str("a", "b", 38, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("a", "a", -1, 0, 0), 0);
  LogCapture cap;
  EXPECT_EQ(expr_operate_str("abc", "B", QEXPR_OP_FIND, 1, 1), 1);
  EXPECT_TRUE(cap.contains("find [abc] [B]")) << cap.text();

  // A numeric variable without its text form still gets a text test.
  value2_t var = U32(1234);
  value2_t ref = Str("23");
  EXPECT_EQ(expr_operate(&var, &ref, QEXPR_OP_FIND), 1);
  // A numeric comparison takes the reference number from the companion, not from the text: var
  // equals 1234 here although the reference text is still "23".
  ref.companion.u64 = 1234;
  EXPECT_EQ(expr_operate(&var, &ref, QEXPR_OP_EQ), 1);
}

// Filters on one thread while another keeps replacing the program, and expects no verdict to see a
// program that is half built.
TEST(QexprFilter, ConcurrentParsesSwapWholePrograms) {
  Program p;
  // Both programs keep "a" and "b" alike, so any mixture would show as a drop.
  const char *one = "v == a\nv == b";
  const char *two = "v find a\nv find b\nv == zz";
  ASSERT_EQ(p.parse(one), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has its own error buffer, so it does not share the one in Program with this
    // thread.
    char err[QEXPR_ERRBUF_SIZE];
    for (int i = 0; i < 300 && !stop; i++) qexpr_parse_str(p.q, (i & 1) ? one : two, err);
  });
  Vars a{{"v", Str("a")}};
  int drops = 0;
  for (int i = 0; i < 3000; i++) drops += p.drop(a);
  stop = true;
  // The thread must be joined before p is destroyed, because it still uses the handle.
  writer.join();
  EXPECT_EQ(drops, 0);
}

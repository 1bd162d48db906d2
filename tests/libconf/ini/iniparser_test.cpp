/*
 * Parses ini texts held in memory into a dictionary, looks entries up by section, TAB and key, and
 * writes dictionaries back out. Most tests start from Load, which hands the parsed dictionary to
 * an owning Dict; the write tests compare the result of Write byte for byte or load it again to
 * show that nothing changed on the way. Single-value rules sit in one table run by a parameterised
 * test, while limits, comments and odd bytes have tests of their own. Messages of the parser are
 * checked through LogCapture or a replaced error hook.
 */
#include <string>

#include <gtest/gtest.h>

#include "libconf/ini/ini.h"
#include "support/fixtures.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace iniparser_test {
namespace {

// unique_ptr does not call its deleter on NULL, so a Dict from a refused text needs no special
// handling.
struct DictDeleter {
  void operator()(ini_dict_t *d) const { dictionary_free(d); }
};
using Dict = std::unique_ptr<ini_dict_t, DictDeleter>;

// The length is passed along with the pointer, so a NUL byte inside the text reaches the parser
// instead of ending the text early.
Dict Load(const std::string &text) { return Dict(iniparser_load_mem(text.data(), (uint32_t)text.size(), NULL)); }

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a result.
// The text is copied out before the builder that owns it is freed; a NULL data pointer becomes ""
// since std::string must not be built from NULL.
std::string Write(const ini_dict_t *d) {
  str_builder_t *sb = str_builder_new();
  EXPECT_EQ(iniparser_write_str(d, sb), 0);
  std::string out(sb->data != NULL ? sb->data : "", sb->len);
  str_builder_free(sb);
  return out;
}

struct ValueCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of letters
  // and digits only.
  const char *name;
  const char *text;
  const char *key;
  const char *value;  // NULL: the key is absent
};

// Blanks around a value are trimmed, but those at a continuation are kept: "ab " before the
// backslash and "  cd" on the next line join to "ab", three blanks, "cd". A section name ends at
// the first closing bracket, so "[a]b]" opens section a.
const ValueCase kValueCases[] = {
    {"PlainValueTrimmed", "[s]\nk =  v w  \n", "s\tk", "v w"},
    {"SemicolonEndsPlainValue", "[s]\nk = v ; note\n", "s\tk", "v"},
    {"HashEndsPlainValue", "[s]\nk = v#note\n", "s\tk", "v"},
    {"DoubleQuotesKeepSemicolonAndBlanks", "[s]\nk = \" a ; b \" ; note\n", "s\tk", " a ; b "},
    {"SingleQuotesKeepHash", "[s]\nk='x#y'\n", "s\tk", "x#y"},
    {"UnclosedQuoteRunsToTheEnd", "[s]\nk=\"abc\n", "s\tk", "abc"},
    {"TwoDoubleQuotesAreEmpty", "[s]\nk = \"\"\n", "s\tk", ""},
    {"TwoSingleQuotesAreEmpty", "[s]\nk = ''\n", "s\tk", ""},
    {"NothingAfterEqualsIsEmpty", "[s]\nk =\n", "s\tk", ""},
    {"CommentRightAfterEqualsIsEmpty", "[s]\nk = ;c\n", "s\tk", ""},
    {"LaterEqualsBelongToTheValue", "[s]\nk=a=b\n", "s\tk", "a=b"},
    {"SectionNameTrimmedInsideBrackets", "[  sp ace ]\nLevel = 3\n", "sp ace\tLevel", "3"},
    {"KeysKeepTheirCase", "[log]\nLevel = 3\n", "log\tlevel", NULL},
    {"ValuesBeforeAnyHeaderUseTheEmptySection", "k=1\n[s]\n", "\tk", "1"},
    {"ContinuationJoinsAndKeepsBlanksBeforeBackslash", "[s]\nk = ab \\\n  cd\nz=1\n", "s\tk", "ab   cd"},
    {"ContinuationOverThreeLines", "[s]\nk=a\\\nb\\\nc\n", "s\tk", "abc"},
    {"BackslashOnTheLastLineIsDropped", "[s]\nk=v\\", "s\tk", "v"},
    {"LastLineWithoutLineFeed", "[s]\nk=v", "s\tk", "v"},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF[s]\nk=v\n", "s\tk", "v"},
    {"CarriageReturnsDropped", "[s]\r\nk=v\r\n", "s\tk", "v"},
    {"LoneCarriageReturnAtTheEnd", "[s]\nk=v\r", "s\tk", "v"},
    {"LineWithoutEqualsSkipped", "[s]\nnoequals\nk=v\n", "s\tnoequals", NULL},
    {"LineStartingWithEqualsSkipped", "[s]\n=v\n", "s\t", NULL},
    {"SectionHeaderOnlyNeedsBrackets", "[a]b]\nk=1\n", "a\tk", "1"},
    {"LaterDuplicateWins", "[s]\nk=1\nk=2\n", "s\tk", "2"},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValueCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class IniReadValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IniReadValue, Reads) {
  const ValueCase &c = GetParam();
  Dict d = Load(c.text);
  ASSERT_NE(d, nullptr);
  // The default is a text that no case has as its value, which keeps an absent key apart from a
  // key with an empty value.
  const char *got = iniparser_get_str(d.get(), c.key, "<absent>");
  if (c.value == NULL) {
    EXPECT_STREQ(got, "<absent>");
  } else {
    EXPECT_STREQ(got, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniReadValue, ::testing::ValuesIn(kValueCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IniRead, SectionsAreEntriesWithoutValue) {
  // The second [a] reopens the first section: two sections are counted, and y joins x under a.
  Dict d = Load("[a]\nx=1\n[b]\n[a]\ny=2\n");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(iniparser_sec_count(d.get()), 2);
  EXPECT_STREQ(iniparser_sec_name(d.get(), 0), "a");
  EXPECT_STREQ(iniparser_sec_name(d.get(), 1), "b");
  EXPECT_EQ(iniparser_sec_name(d.get(), 2), nullptr);
  EXPECT_EQ(iniparser_sec_name(d.get(), -1), nullptr);
  // A section is stored as an entry whose value is NULL. The lookup finds it and returns that
  // NULL, not the default, so a NULL result does not by itself mean that the key is missing.
  EXPECT_EQ(iniparser_get_str(d.get(), "a", "def"), nullptr);
  EXPECT_EQ(iniparser_sec_key_count(d.get(), "a"), 2);
  EXPECT_EQ(iniparser_sec_key_count(d.get(), "b"), 0);
  EXPECT_EQ(iniparser_sec_key_count(d.get(), "c"), 0);
  // The caller supplies the array and must size it from iniparser_sec_key_count, here 2. On
  // success the same array comes back, filled with key names without their section prefix.
  const char *keys[2] = {};
  ASSERT_EQ(iniparser_sec_keys(d.get(), "a", keys), keys);
  EXPECT_STREQ(keys[0], "x");
  EXPECT_STREQ(keys[1], "y");
  EXPECT_EQ(iniparser_sec_keys(d.get(), "c", keys), nullptr);
  EXPECT_EQ(iniparser_sec_count(NULL), -1);
  EXPECT_TRUE(iniparser_has_entry(d.get(), "a\tx"));
  EXPECT_FALSE(iniparser_has_entry(d.get(), "a\tz"));
}

TEST(IniRead, SyntaxErrorIsLoggedWithLineAndSourceAndKeepsThePendingComment) {
  LogCapture cap;
  Dict d = Load("[s]\n# about k\nnot a pair\nk=v\n");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(cap.contains("syntax error in (3):\n-> not a pair\n")) << cap.text();
  EXPECT_TRUE(cap.contains("[str]:3: line skipped")) << cap.text();
  EXPECT_STREQ(dictionary_get_comment(d.get(), "s\tk"), "# about k\n");
}

// The limit counts the characters of a logical line, after continuations are joined: "k=" and 600
// plus 500 characters make 1102 and fail, while 2 + 500 + 500 = 1002 fits. A last line without a
// line feed may hold one character more.
TEST(IniRead, LineLengthLimit) {
  struct Case {
    std::string text;
    bool loads;
    // The line named in the message. For a joined line it is the physical line on which the limit
    // is passed, hence 3 in the continuation case.
    int line = 2;
  } cases[] = {
      {"[s]\nk=" + std::string(1020, 'v') + "\n", true},   // 1022 characters and the line feed
      {"[s]\nk=" + std::string(1021, 'v') + "\n", false},  // 1023 characters
      {"[s]\nk=" + std::string(1021, 'v'), true},          // the last line needs no line feed
      {"[s]\nk=" + std::string(1100, 'v') + "\nz=1\n", false},
      {"[s]\nk=" + std::string(600, 'v') + "\\\n" + std::string(500, 'w') + "\n", false, 3},
      {"[s]\nk=" + std::string(500, 'v') + "\\\n" + std::string(500, 'w') + "\n", true},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    Dict d = Load(c.text);
    EXPECT_EQ(d != nullptr, c.loads) << c.text.size();
    if (!c.loads) {
      const std::string n = std::to_string(c.line);
      EXPECT_TRUE(cap.contains("input line too long in (" + n + "): \n")) << cap.text();
      EXPECT_TRUE(cap.contains("[str]:" + n + ": line longer than 1022 characters")) << cap.text();
    }
  }
}

TEST(IniRead, CommentsAndBlankLinesStayWithTheFollowingEntry) {
  // Comment lines lose their trailing blanks but keep their indentation, and blank lines count as
  // part of the comment. What follows the last entry has no entry to belong to and goes to
  // tail_comment.
  Dict d = Load("# head\n\n[a]\n  ; indented  \nx=1\n\n# tail\n");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(dictionary_get_comment(d.get(), "a"), "# head\n\n");
  EXPECT_STREQ(dictionary_get_comment(d.get(), "a\tx"), "  ; indented\n");
  EXPECT_STREQ(d->tail_comment, "\n# tail\n");
}

TEST(IniRead, NulByteRefusesTheWholeText) {
  const char raw[] = "[s]\nk=v\n# note\0 more\nz=1\n";
  LogCapture cap;
  // sizeof is needed because strlen would stop at the NUL inside the comment; the 1 taken off is
  // the terminator of the literal.
  EXPECT_EQ(Load(std::string(raw, sizeof raw - 1)), nullptr);
  EXPECT_TRUE(cap.contains("[str]:3: NUL byte in the text, nothing loaded\n")) << cap.text();
}

TEST(IniRead, StrayBytesAndLoneMarksAreSkippedOrKept) {
  // The line holding only a backslash continues into "[t]", which must still be read as a header.
  // Bytes above 0x7F in a value are passed through unchanged.
  Dict d = Load("[s]\nk=a\n\xff\xfe[\n]\n=\n\\\n[t]\nx=\xe9t\xe9\n");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(iniparser_get_str(d.get(), "s\tk", NULL), "a");
  EXPECT_STREQ(iniparser_get_str(d.get(), "t\tx", NULL), "\xe9t\xe9");
}

std::string g_err_seen;
// Keeps the format string alone and ignores the arguments, so the expected text is the message as
// passed, before any formatting.
int RecordErr(const char *fmt, ...) {
  g_err_seen += fmt;
  return 0;
}

TEST(IniRead, TextLoaderRefusesNull) {
  // The hook and the recorded text are both global: the text is emptied first, and the hook is
  // taken out right after the one call it is meant for.
  g_err_seen.clear();
  iniparser_set_err_proc(RecordErr);
  EXPECT_EQ(iniparser_load_text(NULL), nullptr);
  iniparser_set_err_proc(NULL);
  EXPECT_EQ(g_err_seen, "iniparser: cannot open [str]\n");
  Dict d(iniparser_load_text("\xEF\xBB\xBF[s]\nk=v\n"));
  EXPECT_STREQ(iniparser_get_str(d.get(), "s\tk", NULL), "v");
}

TEST(IniRead, TypedLookups) {
  Dict d = Load("[s]\nhex=0x1f\noct=010\nneg=-5\nf=2.5\ny=yes\nT=True\nz=0\nn=No\nodd=maybe\nempty=\n");
  ASSERT_NE(d, nullptr);
  // Integers follow the C prefixes: 0x1f is 16 + 15 = 31, and the leading zero makes 010 octal,
  // which is 8.
  EXPECT_EQ(iniparser_get_int(d.get(), "s\thex", 0), 31);
  EXPECT_EQ(iniparser_get_int(d.get(), "s\toct", 0), 8);
  EXPECT_EQ(iniparser_get_long(d.get(), "s\tneg", 0), -5);
  EXPECT_EQ(iniparser_get_long(d.get(), "s\tmissing", 77), 77);
  EXPECT_DOUBLE_EQ(iniparser_get_double(d.get(), "s\tf", 0), 2.5);
  EXPECT_DOUBLE_EQ(iniparser_get_double(d.get(), "s\tmissing", 1.5), 1.5);
  // The default of -1 is neither true nor false, so it shows that an unknown word, an empty value
  // and a missing key all fall back to the default.
  struct {
    const char *key;
    int expect;
  } bools[] = {{"s\ty", 1}, {"s\tT", 1}, {"s\tz", 0}, {"s\tn", 0}, {"s\todd", -1}, {"s\tempty", -1}, {"s\tnone", -1}};
  for (const auto &b : bools) EXPECT_EQ(iniparser_get_bool(d.get(), b.key, -1), b.expect) << b.key;
}

TEST(IniRead, LookupAndSetCutKeysAt1024) {
  Dict d(dictionary_create(0));
  std::string longkey(1100, 'k');
  // Setting, lookup and deletion cut the key alike. The 1100-character key is stored as 1024
  // characters, is found again by its full form, and is deleted by its cut form; keys that differ
  // only after character 1024 therefore share one entry.
  ASSERT_EQ(iniparser_set_entry(d.get(), longkey.c_str(), "v"), 0);
  EXPECT_STREQ(d->key[0], std::string(1024, 'k').c_str());
  EXPECT_STREQ(iniparser_get_str(d.get(), longkey.c_str(), NULL), "v");
  // The std::string on the right makes this a comparison of contents; two char pointers would be
  // compared by address.
  EXPECT_EQ(iniparser_get_str(NULL, "k", "def"), std::string("def"));
  EXPECT_EQ(iniparser_get_str(d.get(), NULL, "def"), std::string("def"));
  EXPECT_EQ(iniparser_del_entry(d.get(), std::string(1024, 'k').c_str()), 0);
  EXPECT_EQ(d->n, 0);
}

TEST(IniWrite, FileReadAndWrittenKeepsCommentsAndBlankLines) {
  const std::string in =
      "# head\n"
      "[a]\n"
      "x = 1\n"
      "; about y\n"
      "y= \"two words ; semi\"\n"
      "\n"
      "[b]\n"
      "z=3\n"
      "# tail\n";
  Dict d = Load(in);
  ASSERT_NE(d, nullptr);
  const std::string out = Write(d.get());
  // Blanks around the equals sign go, and y is quoted again because a bare semicolon would start a
  // comment. The blank line before [b] is that section's own comment, so no second one is added.
  EXPECT_EQ(out,
            "# head\n"
            "[a]\n"
            "x=1\n"
            "; about y\n"
            "y=\"two words ; semi\"\n"
            "\n"
            "[b]\n"
            "z=3\n"
            "# tail\n");
  Dict again = Load(out);
  EXPECT_EQ(Write(again.get()), out);
}

TEST(IniWrite, BlankLineBeforeLaterSectionsAndAtTheEnd) {
  Dict d = Load("[a]\nx=1\n[b]\ny=\n");
  // Here [b] has no comment, so the writer puts a blank line before it, and another at the end as
  // there is no tail comment. The first section gets none.
  EXPECT_EQ(Write(d.get()), "[a]\nx=1\n\n[b]\ny=\n\n");
}

TEST(IniWrite, ValuesThatWouldNotReadBackAreQuoted) {
  const char *values[] = {"a;b", "x#y", " lead", "trail ", "\"q", "'q", "C:\\dir\\", "''", "say \"hi\"; ok",
                          "plain value", ""};
  Dict d(dictionary_create(0));
  // The section entry has to exist: without any section the writer uses another layout, with full
  // keys.
  dictionary_set_value(d.get(), "s", NULL);
  for (size_t i = 0; i < sizeof values / sizeof *values; ++i)
    dictionary_set_value(d.get(), ("s\tk" + std::to_string(i)).c_str(), values[i]);
  std::string text = Write(d.get());
  // Index 9 is the plain value, which stays bare because blanks inside a value survive reading.
  // Index 6 ends in a backslash, which unquoted would join the next line to it.
  EXPECT_NE(text.find("k9=plain value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("k0=\"a;b\"\n"), std::string::npos) << text;
  Dict back = Load(text);
  ASSERT_NE(back, nullptr);
  for (size_t i = 0; i < sizeof values / sizeof *values; ++i) {
    EXPECT_STREQ(iniparser_get_str(back.get(), ("s\tk" + std::to_string(i)).c_str(), NULL), values[i]) << text;
  }
}

// Texts whose entries a naive write would turn into other lines; each must
// read back to the same entries after one write.
TEST(IniWrite, TrickyTextsReadBackTheSame) {
  const char *texts[] = {
      "[s]\n[k=v]#c\n",            // key "[k", value "v]": not a section header
      "[s]\nk=''\"x'\\ ;c\n",        // both quote kinds and a last '\\'
      "# note\\\\",                // comment ending in backslashes at the end
      "[a\tb]\nk=1\n",              // TAB in a section name
      "[ ]\nk=1\n[a]\nx=2\n[]\ny=3\n",  // the empty section named by brackets
  };
  for (const char *t : texts) {
    Dict d = Load(t);
    ASSERT_NE(d, nullptr) << t;
    const std::string once = Write(d.get());
    Dict back = Load(once);
    ASSERT_NE(back, nullptr) << once;
    for (int i = 0; i < d->size; ++i) {
      // size counts slots, some of which may be empty, so NULL keys are passed over. Keys without
      // a TAB are section entries and have no value to compare.
      if (d->key[i] == NULL || strchr(d->key[i], '\t') == NULL) continue;
      EXPECT_STREQ(iniparser_get_str(back.get(), d->key[i], "<absent>"), d->val[i]) << t << "\n--\n" << once;
    }
    // A second write must reproduce the first. For the text that is only a comment this is the one
    // check that applies, as it has no entries.
    EXPECT_EQ(Write(back.get()), once) << t;
  }
}

TEST(IniRead, TabInSectionNameReadsAsBlank) {
  LogCapture cap;
  // TAB separates section from key in the dictionary, so a section name that kept its own TAB
  // would make "a\tb\tk" ambiguous.
  Dict d = Load("[a\tb]\nk=1\n");
  EXPECT_STREQ(iniparser_get_str(d.get(), "a b\tk", NULL), "1");
  EXPECT_TRUE(cap.contains("[str]:1: TAB in section name read as a blank: [a b]")) << cap.text();
}

TEST(IniWrite, ValuesBeforeTheFirstHeaderAreKept) {
  Dict d = Load("# top\ng=1\n[a]\nx=2\n");
  const std::string out = Write(d.get());
  // g belongs to the empty section and is written first, without a header; placed after [a] it
  // would read back as a key of a.
  EXPECT_EQ(out, "# top\ng=1\n\n[a]\nx=2\n\n");
  Dict back = Load(out);
  EXPECT_STREQ(iniparser_get_str(back.get(), "\tg", NULL), "1");
  EXPECT_STREQ(iniparser_get_str(back.get(), "a\tx", NULL), "2");
}

TEST(IniWrite, WithoutSectionsEveryEntryWithItsFullKeyAndComments) {
  Dict d(dictionary_create(0));
  dictionary_set_value(d.get(), "\tbeta", NULL);
  dictionary_set_comment(d.get(), "\talpha", "1", "# c\n");
  dictionary_set_tail_comment(d.get(), "# end\n");
  const std::string out = Write(d.get());
  // With no section entry present, each line carries the full key, leading TAB included. The
  // reader trims that TAB and files the key under the empty section, which gives the same key
  // again. A NULL value is written as nothing and comes back as "".
  EXPECT_EQ(out, "\tbeta = \n# c\n\talpha = 1\n# end\n");
  Dict back = Load(out);
  EXPECT_STREQ(iniparser_get_str(back.get(), "\talpha", NULL), "1");
  EXPECT_STREQ(iniparser_get_str(back.get(), "\tbeta", NULL), "");
}

TEST(IniWrite, OneSectionToAStream) {
  Dict d = Load("[a]\nx=1\n# b's\n[b]\ny=2\n");
  char *buf = NULL;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  iniparser_write_section(d.get(), "b", 1, out);
  iniparser_write_section(d.get(), "a", 1, out);
  iniparser_write_section(d.get(), "none", 0, out);
  // open_memstream sets buf and len reliably only after a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and is released with free.
  fclose(out);
  // Sections appear in the order of the calls, each with its own comment, and the unknown section
  // adds nothing.
  EXPECT_EQ(std::string(buf, len), "# b's\n[b]\ny=2\n\n[a]\nx=1\n");
  free(buf);
}

}  // namespace
}  // namespace iniparser_test

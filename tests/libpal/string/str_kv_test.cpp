/*
 * Checks the helpers that read, build and edit key and value lists such as "a=1&b=2". One group
 * turns a list into an ordered map or a list of arguments into text; another finds a single value
 * in the text without a map; the last adds or changes entries inside the caller's buffer. The
 * helpers differ in how they treat an item without a separator, in trimming and in what counts as
 * the value, so these rules are tested for each group. An edit that does not fit must leave the
 * buffer as it was.
 */
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the map into a vector in index order, so comparing it checks the order of the entries
// too. The values are taken to be C strings.
Pairs Entries(const str_map_t *m) {
  Pairs out;
  for (uint32_t i = 0; i < m->len; i++)
    out.emplace_back(str_map_key_at(m, i), static_cast<const char *>(str_map_val_at(m, i)));
  return out;
}

// Frees the string when the test ends, also when an ASSERT returns early. Do not copy one, since
// both copies would free the same pointer.
struct OwnedText {
  explicit OwnedText(char *s) : p(s) {}
  ~OwnedText() { os_free(p); }
  char *p;
};

TEST(StrKvMap, LaterItemReplacesValueInItsFirstPlace) {
  str_map_t *m = str_get_key_val_map("a=1&b=2&a=3", "&", "=", 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags, 0x10001u);
  // The second "a" changes the value but keeps the place of the first, so "a" still comes before
  // "b".
  EXPECT_EQ(Entries(m), (Pairs{{"a", "3"}, {"b", "2"}}));
  str_map_free(m);
}

TEST(StrKvMap, ItemWithoutValueFieldEndsReadingWithLogLine) {
  struct Case {
    const char *text;
    Pairs want;
    const char *log;
  } cases[] = {
      {"a=1&&b=2", {{"a", "1"}}, "str_get_key_and_val [] failed\n"},
      {"a=1&", {{"a", "1"}}, "str_get_key_and_val [] failed\n"},
      {"a=1&flag&b=2", {{"a", "1"}}, "str_get_key_and_val [flag] failed\n"},
      {"a=", {{"a", ""}}, nullptr},
      {"a=b=c", {{"a", "b"}}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each row keeps a log line of an earlier row from satisfying this one.
    LogCapture cap;
    str_map_t *m = str_get_key_val_map(c.text, "&", "=", 0);
    ASSERT_NE(m, nullptr);
    // Reading stops at the first item without a value, so "b" is lost after an empty item or
    // "flag", yet the entries read before it are kept. A final separator also yields an empty
    // item. In "a=b=c" only the second field is the value.
    EXPECT_EQ(Entries(m), c.want);
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    }
    str_map_free(m);
  }
  // Empty text gives NULL, not an empty map.
  EXPECT_EQ(str_get_key_val_map("", "&", "=", 0), nullptr);
  EXPECT_EQ(str_get_key_val_map(nullptr, "&", "=", 0), nullptr);
}

TEST(StrKvMap, UnescapeDecodesBackslashEscapesInValues) {
  // The text holds a backslash followed by 't', which becomes a tab, and two backslashes, which
  // become one.
  str_map_t *m = str_get_key_val_map("k=a\\tb\nj=\\\\", "\n", "=", 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Entries(m), (Pairs{{"k", "a\tb"}, {"j", "\\"}}));
  str_map_free(m);
}

TEST(StrKvBuild, PairsJoinedInMapOrderWithoutFinalSeparator) {
  // Keys and values alternate until a NULL key. The pairs pass through a map, so the later "a"
  // replaces the first one in its place.
  OwnedText two(str_build_key_val("&", "=", 0, "a", "1", "b", "2", "a", "3", nullptr));
  EXPECT_STREQ(two.p, "a=3&b=2");
  // No pairs gives an allocated empty string, not NULL.
  OwnedText none(str_build_key_val("&", "=", 0, nullptr));
  EXPECT_STREQ(none.p, "");
  OwnedText escaped(str_build_key_val("\n", "=", 1, "k", "x\ty\n", nullptr));
  // Escaping turns the newline in the value into two characters, so it cannot be taken for the
  // separator.
  EXPECT_STREQ(escaped.p, "k=x\\ty\\n");
}

TEST(StrKvBuild, WholeMultiCharacterSeparatorIsRemovedAtTheEnd) {
  OwnedText crlf(str_build_key_val("\r\n", "=", 0, "a", "1", "b", "2", nullptr));
  EXPECT_STREQ(crlf.p, "a=1\r\nb=2");
  // With an empty separator there is nothing to remove at the end, and the last value must stay
  // whole.
  OwnedText bare(str_build_key_val("", ":", 0, "a", "1", "b", "2", nullptr));
  EXPECT_STREQ(bare.p, "a:1b:2");
}

TEST(StrKvBuildDeathTest, NullValueIsAHardAssertion) {
  // NULL ends the list only in the place of a key. In the place of a value it stops the program.
  EXPECT_DEATH(str_build_key_val("&", "=", 0, "a", static_cast<const char *>(nullptr), nullptr),
               "expr\\[val!=NULL\\]: assert failed");
}

TEST(StrKvField, NthFieldCountsEmptyFieldsAndChecksSize) {
  char out[8];
  struct Case {
    const char *text;
    int n;
    int size;
    const char *want;  // nullptr: no field
  } cases[] = {
      {"a,,b", 1, 8, ""},     {"a,,b", 2, 8, "b"},       {"a,,b", 3, 8, nullptr},
      {"a;b,c", 1, 8, "b"},   {"", 0, 8, ""},            {"abcdefgh", 0, 8, nullptr},
      {"abcdefg", 0, 8, "abcdefg"}, {"x,", 1, 8, ""},    {"x", -1, 8, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    // Fields count from 0, and either character of ",;" ends one. Empty fields count, so "a,,b"
    // has "b" at 2. The size includes the NUL: 7 characters fit in 8 bytes and 8 do not.
    const char *r = str_get_nth_field(c.text, ",;", c.n, out, c.size);
    if (c.want == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_EQ(r, out);
      EXPECT_STREQ(out, c.want);
    }
  }
}

TEST(StrKvField, KeyAndValueAreTheFirstTwoFields) {
  char key[8], val[8];
  ASSERT_EQ(str_get_key_and_val("a=b=c", "=", key, sizeof key, val, sizeof val), 0);
  EXPECT_STREQ(key, "a");
  EXPECT_STREQ(val, "b");
  ASSERT_EQ(str_get_key_and_val("=v", "=", key, sizeof key, val, sizeof val), 0);
  EXPECT_STREQ(key, "");
  EXPECT_STREQ(val, "v");
  EXPECT_EQ(str_get_key_and_val("a", "=", key, sizeof key, val, sizeof val), -1);
  // The value has 8 characters and needs 9 bytes, so the call fails instead of cutting it.
  EXPECT_EQ(str_get_key_and_val("a=12345678", "=", key, sizeof key, val, sizeof val), -1);
}

TEST(StrKvLookup, KeyAndValueAreTrimmedAndItemWithoutSeparatorEndsSearch) {
  char out[16];
  struct Case {
    const char *text;
    const char *key;
    const char *want;  // nullptr: -1
  } cases[] = {
      {"x = 1 & y=2", "x", "1"},  {"x = 1 & y=2", "y", "2"}, {"flag&y=2", "y", nullptr},
      {"&&y=2", "y", "2"},        {"y=a=b", "y", "a=b"},     {"Y=1", "y", nullptr},
      {"x=1", "z", nullptr},      {"k=", "k", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Empty items are skipped here, unlike in the map reader, but "flag" ends the search before
    // "y" is reached. The value is everything after the first '=', so "y=a=b" gives "a=b". Keys
    // are compared with case.
    const int rc = str_get_key_val_eq(c.text, "&", c.key, out, sizeof out);
    if (c.want == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(out, c.want);
    }
  }
}

TEST(StrKvLookup, ValueThatDoesNotFitIsNotReportedAsFound) {
  LogCapture cap;
  char out[4];
  EXPECT_EQ(str_get_key_val_eq("k=long", "&", "k", out, sizeof out), -1);
  // The buffer starts uninitialised, so the empty string must come from the helper, even though it
  // failed.
  EXPECT_STREQ(out, "");
}

TEST(StrKvLookup, TokenLongerThanTheWorkBufferEndsTheSearch) {
  LogCapture cap;
  // The wanted key follows the oversized item, so the -1 shows that the search stops there and
  // does not skip ahead.
  std::string text = "a=" + std::string(9000, 'x') + "&b=1";
  char out[16];
  EXPECT_EQ(str_get_key_val_eq(text.c_str(), "&", "b", out, sizeof out), -1);
}

TEST(StrKvLookup, LineFormsReadKeyValueLines) {
  char out[16];
  ASSERT_EQ(str_get_line_key_val_buf("a=1\r\nb = 2\r\n", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "2");
  ASSERT_EQ(str_get_line_key_val_unquote_buf("NAME=\"Deb\"\nID=x\n", "NAME", out, sizeof out), 0);
  EXPECT_STREQ(out, "Deb");
}

TEST(StrKvLookup, UnquoteRemovesOneEnclosingPair) {
  char out[16];
  struct Case {
    const char *value;
    const char *want;
  } cases[] = {{"'v'", "v"}, {"\"v\"", "v"}, {"[v]", "v"}, {"''", ""},
               {"'", "'"},   {"'v\"", "'v\""}, {"'\"v\"'", "\"v\""}, {"v", "v"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = std::string("k=") + c.value;
    // Only a matching outer pair is removed: a lone quote and 'v" stay as they are, and '"v"'
    // loses just the single quotes.
    ASSERT_EQ(str_get_key_val_unquote_buf(text.c_str(), ";", '=', "k", out, sizeof out), 0);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(StrKvLookup, BracketValueIsTheTextBetweenFirstOpenAndLastClose) {
  char out[16];
  const char *text = "a=1\nb = x[in[ne]r]z\nc=[]\nd=no]brackets[\n";
  // The value runs from the first '[' to the last ']', so inner brackets stay and the 'x' and 'z'
  // around them are dropped.
  ASSERT_EQ(str_get_key_bracket_val_buf(text, "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "in[ne]r");
  ASSERT_EQ(str_get_key_bracket_val_buf(text, "c", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // The only ']' comes before the '[', so nothing is enclosed.
  EXPECT_EQ(str_get_key_bracket_val_buf(text, "d", out, sizeof out), -1);
  EXPECT_EQ(str_get_key_bracket_val_buf(text, "a", out, sizeof out), -1);
  EXPECT_EQ(str_get_key_bracket_val_buf(text, "e", out, sizeof out), -1);
  // "in[ne]r" has 7 characters, so 7 bytes are too few and 8 are just enough.
  EXPECT_EQ(str_get_key_bracket_val_buf(text, "b", out, 7), -1);
  EXPECT_EQ(str_get_key_bracket_val_buf(text, "b", out, 8), 0);
}

TEST(StrKvLookup, KeyByValueSkipsItemsWithoutSeparator) {
  char out[16];
  // Here "flag" is passed over, where str_get_key_val_eq would end its search.
  ASSERT_EQ(str_get_key_by_val_buf("flag; a = 1 ;b= 2", ";", '=', "2", out, sizeof out), 0);
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(str_get_key_by_val_buf("a=1", ";", '=', "3", out, sizeof out), -1);
}

TEST(StrKvUrlArg, ReadsDecodedAndAppendsEncoded) {
  char out[32];
  ASSERT_EQ(str_get_url_arg("a=1&b=x%2Fy", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "x/y");
  EXPECT_EQ(str_get_url_arg("a=1", "b", out, sizeof out), -1);

  // The helper appends, so the buffer must hold a valid string before the first call.
  char buf[32] = "";
  EXPECT_EQ(str_add_url_arg(buf, sizeof buf, "k", "a b"), buf);
  EXPECT_STREQ(buf, "k=a%20b");
  // The '&' before "j" is added because the list is not empty, while the one in the value is
  // encoded as %26 and so cannot split the pair.
  str_add_url_arg(buf, sizeof buf, "j", "&");
  EXPECT_STREQ(buf, "k=a%20b&j=%26");
}

TEST(StrKvUrlArg, PairThatDoesNotFitLeavesTheListAsItWas) {
  LogCapture cap;
  char buf[16] = "k=v";
  // "k=v&long=0123456789" needs 20 bytes with its NUL and the buffer has 16. The separator must
  // not be left behind either.
  str_add_url_arg(buf, sizeof buf, "long", "0123456789");
  EXPECT_STREQ(buf, "k=v");
}

TEST(StrKvSet, ModesRewriteTheList) {
  struct Case {
    const char *list;
    const char *seps;
    int mode;
    const char *key;
    const char *want;
  } cases[] = {
      {"a=1;b=2", ";", 1, "b", "a=1;b=3"},
      {"a=1;b=2", ";", 4, "a", "b=2"},
      {"a=1;b=2", ";", 2, "c", "a=1;b=2;c=3"},
      {"a=1;b=2", ";", 2, "a", "a=1;b=2"},
      {"a=1;b=2", ";", 3, "c", "a=1;b=2"},
      {"a=1;;a=2;", ";", 1, "a", "a=3;a=3"},
      {"ab=1;a", ";", 1, "a", "ab=1;a;a=3"},
      {"", ";", 1, "a", "a=3"},
      {"a=1\nb=2", "\r\n", 1, "c", "a=1\r\nb=2\r\nc=3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " mode " + std::to_string(c.mode));
    char buf[64];
    strcpy(buf, c.list);
    // Mode 1 replaces or appends, 2 appends only a missing key, 3 does not add one, and 4 removes.
    // Mode 1 changes each "a" in "a=1;;a=2;" and drops the empty items, while a bare "a" is not a
    // match. Any character of seps splits the list, but the whole string joins it, so "\n" becomes
    // "\r\n".
    ASSERT_EQ(str_set_key_val(buf, sizeof buf, c.seps, c.mode, c.key, "3"), 0);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(StrKvSet, ResultThatDoesNotFitLeavesTheBufferUnchanged) {
  LogCapture cap;
  char buf[12] = "a=1;b=2";
  // The result "a=1;b=2;c=333" needs 14 bytes and the buffer has 12.
  EXPECT_EQ(str_set_key_val(buf, sizeof buf, ";", 1, "c", "333"), -1);
  EXPECT_STREQ(buf, "a=1;b=2");
  // "a=1;b=2;c=3" would fit exactly, so this failure comes from the unknown mode and not from the
  // size.
  EXPECT_EQ(str_set_key_val(buf, sizeof buf, ";", 5, "c", "3"), -1);
  EXPECT_STREQ(buf, "a=1;b=2");
}

}  // namespace

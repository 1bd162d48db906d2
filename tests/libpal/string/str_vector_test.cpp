#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

std::vector<std::string> Fields(const str_vector_t &v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < v.count; i++) out.emplace_back(v.items[i]);
  return out;
}

// A vector released at scope end, so failing assertions do not leak.
struct Vec {
  explicit Vec(uint32_t flags) { str_vector_init(&v, flags); }
  ~Vec() { str_vector_exit(&v); }
  str_vector_t v;
};

using Strs = std::vector<std::string>;

TEST(StrVector, FlagsWithoutCompareModeGetPointerOrder) {
  Vec plain(0);
  EXPECT_EQ(plain.v.flags, 0x20u);
  Vec owning(STR_VECTOR_OWN_STR | STR_VECTOR_UNIQUE);
  EXPECT_EQ(owning.v.flags, 0x201u);
  EXPECT_EQ(owning.v.cap, 0u);
  EXPECT_EQ(owning.v.items, nullptr);
}

TEST(StrVector, NewRecordIsFreedWholeAndEmbeddedOneSurvivesFree) {
  str_vector_t *v = str_vector_new(STR_VECTOR_OWN_STR);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->allocated, 1);
  ASSERT_EQ(str_vector_push_back(v, "x"), 0);
  str_vector_free(v);  // leak checker: strings, array and record all freed

  Vec embedded(STR_VECTOR_OWN_STR);
  ASSERT_EQ(str_vector_push_back(&embedded.v, "y"), 0);
  str_vector_free(&embedded.v);
  EXPECT_EQ(embedded.v.count, 0u);
  EXPECT_EQ(embedded.v.items, nullptr);
}

TEST(StrVector, OwningVectorStoresCopiesAndUniqueKeepsEachStringOnce) {
  Vec vec(STR_VECTOR_OWN_STR | STR_VECTOR_UNIQUE);
  char text[] = "abc";
  ASSERT_EQ(str_vector_push_back(&vec.v, text), 0);
  ASSERT_EQ(str_vector_push_back(&vec.v, "abc"), 0);
  ASSERT_EQ(vec.v.count, 1u);
  EXPECT_NE(vec.v.items[0], text);
  text[0] = 'z';
  EXPECT_STREQ(vec.v.items[0], "abc");
}

TEST(StrVector, NocaseGovernsFindUniqueAndRemove) {
  Vec vec(STR_VECTOR_NOCASE | STR_VECTOR_UNIQUE);
  ASSERT_EQ(str_vector_push_back(&vec.v, "Key"), 0);
  ASSERT_EQ(str_vector_push_back(&vec.v, "KEY"), 0);
  EXPECT_EQ(vec.v.count, 1u);
  EXPECT_EQ(str_vector_find(&vec.v, "kEy"), 0);
  EXPECT_EQ(str_vector_find_case(&vec.v, "kEy"), -1);
  EXPECT_EQ(str_vector_remove(&vec.v, "key"), 0);
  EXPECT_EQ(vec.v.count, 0u);
}

TEST(StrVector, PushOfNullIsRefusedWithSoftAssertion) {
  LogCapture cap;
  Vec vec(0);
  EXPECT_EQ(str_vector_push_back(&vec.v, nullptr), -1);
  EXPECT_TRUE(cap.contains("expr[str!=NULL]: chk_assert failed")) << cap.text();
  EXPECT_EQ(vec.v.count, 0u);
}

TEST(StrVector, GrowsFrom16ByDoublingAndNullEnds) {
  Vec vec(STR_VECTOR_OWN_STR);
  for (int i = 0; i < 17; i++) ASSERT_EQ(str_vector_push_back(&vec.v, std::to_string(i).c_str()), 0);
  EXPECT_EQ(vec.v.cap, 32u);
  ASSERT_EQ(str_vector_null_end(&vec.v), 0);
  EXPECT_EQ(vec.v.items[17], nullptr);
}

TEST(StrVector, RemoveDropsEveryMatchAndFailsWhenNoneMatched) {
  Vec vec(STR_VECTOR_OWN_STR);
  for (const char *s : {"a", "b", "a", "c"}) ASSERT_EQ(str_vector_push_back(&vec.v, s), 0);
  EXPECT_EQ(str_vector_remove(&vec.v, "a"), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"b", "c"}));
  EXPECT_EQ(vec.v.items[2], nullptr);
  EXPECT_EQ(str_vector_remove(&vec.v, "a"), -1);
}

TEST(StrVector, ClearKeepsArrayAndReleasesSplitBuffer) {
  Vec vec(0);
  ASSERT_EQ(str_split("a,b", ",", &vec.v), 0);
  char **array = vec.v.items;
  str_vector_clear(&vec.v);
  EXPECT_EQ(vec.v.count, 0u);
  EXPECT_EQ(vec.v.items, array);
  EXPECT_EQ(vec.v.split_buf, nullptr);
}

TEST(StrVector, PointerOrderSortsByAddressAndOwningVectorByText) {
  static const char text[] = "b\0a\0c";
  Vec byptr(0);
  for (const char *s : {text + 4, text, text + 2}) ASSERT_EQ(str_vector_push_back(&byptr.v, s), 0);
  str_vector_sort(&byptr.v);
  EXPECT_EQ(byptr.v.items[0], text);
  EXPECT_EQ(byptr.v.items[1], text + 2);
  EXPECT_EQ(byptr.v.items[2], text + 4);

  Vec owning(STR_VECTOR_OWN_STR);
  for (const char *s : {"b", "c", "a", "b", "a"}) ASSERT_EQ(str_vector_push_back(&owning.v, s), 0);
  str_vector_sort(&owning.v);
  str_vector_uniq(&owning.v);  // removed copies are freed (leak checker)
  EXPECT_EQ(Fields(owning.v), (Strs{"a", "b", "c"}));
}

struct SplitCase {
  const char *text;
  const char *delims;
  int by_string;
  int max;
  uint32_t flags;
  Strs want;
};

class StrSplitCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StrSplitCases, GivesFieldsAndNullEndsItems) {
  const SplitCase &c = GetParam();
  Vec vec(c.flags);
  ASSERT_EQ(str_split_dup_imp(c.text, c.delims, c.by_string, c.max, &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), c.want);
  EXPECT_EQ(vec.v.items[vec.v.count], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    StrSplit, StrSplitCases,
    ::testing::Values(
        SplitCase{"a,,b", ",", 0, 0, 0, {"a", "", "b"}},
        SplitCase{"a,,b", ",", 0, 0, STR_VECTOR_SKIP_EMPTY, {"a", "b"}},
        SplitCase{"a;b,c", ",;", 0, 0, 0, {"a", "b", "c"}},
        SplitCase{"", ",", 0, 0, 0, {""}},
        SplitCase{"", ",", 0, 0, STR_VECTOR_SKIP_EMPTY, {}},
        SplitCase{"a=b=c", "=", 0, 2, 0, {"a", "b=c"}},
        SplitCase{"a", "=", 0, 2, 0, {"a"}},
        SplitCase{"a=b=c", "=", 0, 1, 0, {"a=b=c"}},
        SplitCase{"a::b:c::", "::", 1, 0, 0, {"a", "b:c", ""}},
        SplitCase{"k=v&x=&&y", "&", 0, 0, STR_VECTOR_SKIP_EMPTY, {"k=v", "x=", "y"}},
        SplitCase{",a,,b", ",", 0, 2, STR_VECTOR_SKIP_EMPTY, {"a", ",b"}}));

TEST(StrSplit, InPlaceFieldsPointIntoCallersText) {
  Vec vec(0);
  char text[] = "x y";
  ASSERT_EQ(str_split_inplace(text, " ", &vec.v), 0);
  ASSERT_EQ(vec.v.count, 2u);
  EXPECT_EQ(vec.v.items[0], text);
  EXPECT_EQ(vec.v.items[1], text + 2);
  EXPECT_EQ(vec.v.split_buf, nullptr);
}

TEST(StrSplit, SecondSplitOfShorterTextReusesSplitBuffer) {
  Vec vec(0);
  ASSERT_EQ(str_split("first,text", ",", &vec.v), 0);
  const char *kept = vec.v.items[0];
  char *buf = vec.v.split_buf;
  ASSERT_EQ(str_split("new", ",", &vec.v), 0);
  EXPECT_EQ(vec.v.split_buf, buf);
  EXPECT_STREQ(kept, "new");
}

TEST(StrSplit, TextTakenFromThePreviousSplitIsSplitAgain) {
  Vec vec(0);
  ASSERT_EQ(str_split("a.b,c", ",", &vec.v), 0);
  ASSERT_EQ(str_split(vec.v.items[0], ".", &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a", "b"}));
}

TEST(StrSplit, ResplittingAnOwningVectorReleasesEarlierFields) {
  // Under the leak checker: the copies of the first split must be freed, even
  // when the second split reads one of them.
  Vec vec(STR_VECTOR_OWN_STR);
  ASSERT_EQ(str_split("a b,c d", ",", &vec.v), 0);
  ASSERT_EQ(str_split_inplace(vec.v.items[1], " ", &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"c", "d"}));
}

TEST(StrSplitEscape, DelimitersInsideQuotesDoNotSplit) {
  Vec vec(0);
  ASSERT_EQ(str_split_escape("a,\"b,c\",d", ",", "\"", &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a", "\"b,c\"", "d"}));
  EXPECT_EQ(vec.v.items[3], nullptr);

  ASSERT_EQ(str_split_escape("a,,b,", ",", "'", &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a", "", "b", ""}));  // no quote: plain split
  ASSERT_EQ(str_split_escape("'x',", ",", "'", &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"'x'"}));  // empty last field dropped
}

TEST(StrSplitEscape, OddQuoteCountIsSyntaxError) {
  LogCapture cap;
  Vec vec(0);
  EXPECT_EQ(str_split_escape("a,\"b,c", ",", "\"", &vec.v), -1);
  EXPECT_TRUE(cap.contains("syntax error")) << cap.text();
}

TEST(StrSplitEscape, FailedSplitDropsFieldsOfTheReplacedBuffer) {
  // The earlier fields point into the split buffer that the failed split
  // replaced; reading them afterwards would read freed memory.
  for (uint32_t flags : {0u, STR_VECTOR_OWN_STR}) {
    LogCapture cap;
    Vec vec(flags);
    ASSERT_EQ(str_split_escape("a,b", ",", "\"", &vec.v), 0);
    ASSERT_EQ(vec.v.count, 2u);
    EXPECT_EQ(str_split_escape("x,\"y", ",", "\"", &vec.v), -1);
    EXPECT_EQ(vec.v.count, 0u);
    EXPECT_EQ(vec.v.items[0], nullptr);
  }
}

TEST(StrVectorFromZz, StopsAtEmptyStringOrSizeBound) {
  static const char zz[] = "a\0bc\0\0tail";
  Vec vec(0);
  ASSERT_EQ(str_vector_from_zz(zz, -1, &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a", "bc"}));
  EXPECT_EQ(vec.v.items[0], zz);
  ASSERT_EQ(str_vector_from_zz(zz, 5, &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a", "bc"}));
  // A string cut by the bound is not read past it.
  ASSERT_EQ(str_vector_from_zz(zz, 3, &vec.v), 0);
  EXPECT_EQ(Fields(vec.v), (Strs{"a"}));
  EXPECT_EQ(vec.v.items[1], nullptr);
}

TEST(StrSepStr, CutsAtWholeDelimiter) {
  char text[] = "a--b-c";
  char *cursor = text;
  EXPECT_STREQ(str_sep_str(&cursor, "--"), "a");
  EXPECT_STREQ(cursor, "b-c");
  EXPECT_STREQ(str_sep_str(&cursor, "--"), "b-c");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(str_sep_str(&cursor, "--"), nullptr);
  char other[] = "x";
  cursor = other;
  EXPECT_EQ(str_sep_str(&cursor, ""), nullptr);
  EXPECT_EQ(str_sep_str(&cursor, nullptr), nullptr);
}

TEST(StrResplit, JoinsFieldsWithWholeSeparator) {
  char s[] = "a,b,,c";
  EXPECT_EQ(str_resplit(s, ","), 0);
  EXPECT_STREQ(s, "a,b,,c");
}

TEST(StrResplit, OverflowFailsAndLeavesTextUnchanged) {
  LogCapture cap;
  char s[] = "a;b";
  EXPECT_EQ(str_resplit(s, ";,"), -1);
  EXPECT_STREQ(s, "a;b");
  EXPECT_TRUE(cap.contains("buf_size=4 need_size=")) << cap.text();
}

struct VersionCase {
  const char *text;
  uint64_t value;
};

class StrVersionValues : public ::testing::TestWithParam<VersionCase> {};

TEST_P(StrVersionValues, PacksSixteenBitParts) {
  LogCapture quiet;  // "" and "x" log through the number parser
  EXPECT_EQ(str_version_to_u64(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    StrVersion, StrVersionValues,
    ::testing::Values(VersionCase{"1.7.9", 0x0001000700090000ull},
                      VersionCase{"1.2.3.4", 0x0001000200030004ull},
                      VersionCase{"1.2.3.4.5", 0}, VersionCase{"0.9", 0}, VersionCase{"", 0},
                      VersionCase{"2..1", 0x0002000000010000ull},
                      VersionCase{"1.65536", 0x0001000000000000ull},  // spills into part 1
                      VersionCase{"1.-1", 0xFFFFFFFF00000000ull}));

TEST(StrVersion, ComparesUnsignedValues) {
  EXPECT_EQ(str_version_cmp("1.8.5", "1.7.9"), 1);
  EXPECT_EQ(str_version_cmp("1.7", "1.7.0"), 0);
  EXPECT_EQ(str_version_cmp("1.5.2", "1.5.10"), -1);
}

}  // namespace

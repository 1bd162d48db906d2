/*
 * Drives the setters that turn a user's mode, flag, key=value and filter texts into a
 * libcdir_param_t, and the calls that list the accepted words. Mostly a table row holds a text and
 * the fields it must leave behind; a parameterized test applies it to a freshly initialized Param
 * and compares the fields, the log lines or both. Refusal tests first put known values in the
 * record or copy it, so that a partial change shows. What a refused text may alter differs by
 * setter: mode, key=value and filter texts leave their fields as they were, while a flag list
 * keeps the effect of some words read before the bad one. The last tests hold the word lists
 * against the setters, so that a usage text cannot offer a word that is refused.
 */
#include <gtest/gtest.h>
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcdir/libcdir.h"
#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

namespace {

// A parameter record with its defaults that frees the strings the setters
// leave in it.
class Param {
 public:
  Param() { libcdir_param_init(&p_); }
  ~Param() {
    // Strings that no setter filled are still null from libcdir_param_init, so os_free gets null
    // for them. A setter that starts to leave an allocated string in another field needs that
    // field added here, or each test using it leaks.
    for (char *s : {p_.user_name, p_.group_name, p_.i_rdir.include, p_.i_rdir.exclude, p_.i_rdir.dir_include,
                    p_.i_rdir.dir_exclude}) {
      os_free(s);
    }
  }
  libcdir_param_t *operator->() { return &p_; }
  libcdir_param_t *get() { return &p_; }

 private:
  libcdir_param_t p_;
};

// Lets a null string be compared and printed like text. Both sides of a comparison go through it,
// so null equals null and differs from an empty string.
std::string Str(const char *s) { return s != nullptr ? s : "(null)"; }

// A case's text reduced to letters, digits and "_", for test names.
std::string Slug(const char *text) {
  std::string slug;
  // The cut at 48 characters keeps test names short, and a null text, which the ls_mode cases
  // contain, becomes "null". For example "a,/b" gives "a__b".
  for (const char *q = text != nullptr ? text : "null"; *q != '\0' && slug.size() < 48; q++) {
    // The cast matters because isalnum is undefined for a negative char other than EOF, which a
    // byte above 127 can be.
    slug += isalnum(static_cast<unsigned char>(*q)) ? *q : '_';
  }
  return slug;
}

// Test name: the case's index, then its text.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case> &info, const char *text) {
  // The index keeps names unique within a suite, as googletest requires: the ls_mode table has the
  // prefix "sync" in several rows, which the slug alone could not tell apart.
  return "c" + std::to_string(info.index) + Slug(text);
}

// The log lines expected: every record ends with a line feed.
std::vector<std::string> Lines(std::vector<std::string> lines) {
  for (std::string &l : lines) l += "\n";
  return lines;
}

// Hands the setter a writable, terminated copy, then checks that the copy still reads the same. A
// setter that split the list by writing a NUL over a comma would leave a shorter string and fail
// here.
int SetFlag(libcdir_param_t *p, const std::string &list) {
  std::vector<char> buf(list.begin(), list.end());
  buf.push_back('\0');
  int rc = libcdir_set_param_flag(p, buf.data());
  EXPECT_EQ(std::string(buf.data()), list) << "the flag list is the caller's text";
  return rc;
}

// Gives the key=value setter a writable, terminated buffer as SetFlag does, but checks nothing
// about the buffer's content after the call.
int SetKv(libcdir_param_t *p, const std::string &list) {
  std::vector<char> buf(list.begin(), list.end());
  buf.push_back('\0');
  return libcdir_set_param_kv(p, buf.data());
}

TEST(CdirParamInit, OverwritesEveryFieldWithTheDefaults) {
  libcdir_param_t p;
  // The fill makes a forgotten field visible: one that libcdir_param_init does not write keeps
  // 0x5a in its bytes and fails its comparison below. A new field is covered only once it has a
  // line of its own here.
  memset(&p, 0x5a, sizeof p);
  libcdir_param_init(&p);
  EXPECT_EQ(p.i_url, nullptr);
  EXPECT_EQ(p.o_url, nullptr);
  EXPECT_EQ(p.del_flag, 1);
  EXPECT_EQ(p.console, 0u);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.kind, 0u);
  EXPECT_EQ(p.sub_mode, 0u);
  EXPECT_EQ(p.sync_cal_timeout, 30);
  EXPECT_EQ(p.max_read_timeout, 300);
  EXPECT_EQ(p.max_rate, 0);
  EXPECT_EQ(p.bs, 2097152);
  EXPECT_EQ(p.sync_bs, 65536);
  EXPECT_EQ(p.sync_big_bs, 1024);
  EXPECT_EQ(p.user_name, nullptr);
  EXPECT_EQ(p.group_name, nullptr);
  EXPECT_EQ(p.file_mode, 0644u);
  EXPECT_EQ(p.dir_mode, 0755u);
  EXPECT_EQ(p.olist, nullptr);
  for (const librdir_param_t *r : {&p.i_rdir, &p.o_rdir}) {
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->timeout, 5000);
    EXPECT_EQ(r->include, nullptr);
    EXPECT_EQ(r->exclude, nullptr);
    EXPECT_EQ(r->dir_include, nullptr);
    EXPECT_EQ(r->dir_exclude, nullptr);
    EXPECT_EQ(r->misc_exclude, nullptr);
    EXPECT_EQ(r->thread_sigmask, nullptr);
    EXPECT_EQ(r->errp, nullptr);
  }
  EXPECT_EQ(p.mfile.max_mfile_size, 524288u);
  EXPECT_EQ(p.mfile.timeout, 5000);
  EXPECT_EQ(p.mfile.del_flag, 1);
  EXPECT_EQ(p.mfile.uid, 0);
  EXPECT_EQ(p.mfile.gid, 0);
  EXPECT_EQ(p.mfile.file_mode, 0644u);
  EXPECT_EQ(p.mfile.dir_mode, 0755u);
  EXPECT_EQ(p.mfile.errp, nullptr);
  EXPECT_EQ(p.err.code, 0);
  EXPECT_STREQ(p.err.msg, "");
  EXPECT_EQ(p.thread_sigmask, nullptr);
}

// ---- mode -------------------------------------------------------------------

struct ModeCase {
  const char *word;
  uint32_t kind;
  uint32_t sub_mode;
};
// Googletest finds PrintTo by argument lookup and uses it in failure messages, in place of a dump
// of the struct's raw bytes.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << Slug(c.word); }

class CdirParamMode : public testing::TestWithParam<ModeCase> {};

TEST_P(CdirParamMode, WordSetsKindAndSubMode) {
  const ModeCase &c = GetParam();
  Param p;
  ASSERT_EQ(libcdir_set_param_mode(p.get(), c.word), 0);
  EXPECT_EQ(p->kind, c.kind);
  EXPECT_EQ(p->sub_mode, c.sub_mode);
}

// Each row starts from kind 0 and sub_mode 0. The 0 expected as sub_mode for ls and statfs is
// therefore the untouched default, not a value those words write. "sync" is a short form of
// sync_diff_size_date: both give kind 1 and sub_mode 5.
INSTANTIATE_TEST_SUITE_P(
    Words, CdirParamMode,
    testing::Values(ModeCase{"ls", 2, 0}, ModeCase{"statfs", 3, 0}, ModeCase{"cp", 0, 4},
                    ModeCase{"copy_overwrite", 0, 4}, ModeCase{"copy_no_overwrite", 0, 4},
                    ModeCase{"copy_diff_size_date", 0, 2}, ModeCase{"copy_newer", 0, 3}, ModeCase{"sync", 1, 5},
                    ModeCase{"sync_diff_size_date", 1, 5}, ModeCase{"sync_diff_size_date_bin", 1, 6},
                    ModeCase{"sync_diff_size_date_hash", 1, 7}, ModeCase{"sync_diff_size_date_rsync", 1, 8},
                    ModeCase{"sync_diff_size_date_auto_hash_rsync", 1, 9}),
    [](const testing::TestParamInfo<ModeCase> &info) { return CaseName(info, info.param.word); });

// Uses a sub_mode other than the default, 7 from the hash word, so that a write of 0 by ls or
// statfs would show; the table above cannot tell the two apart.
TEST(CdirParamMode, ListAndStatfsKeepTheEarlierSubMode) {
  Param p;
  ASSERT_EQ(libcdir_set_param_mode(p.get(), "sync_diff_size_date_hash"), 0);
  ASSERT_EQ(libcdir_set_param_mode(p.get(), "ls"), 0);
  EXPECT_EQ(p->kind, 2u);
  EXPECT_EQ(p->sub_mode, 7u);
  ASSERT_EQ(libcdir_set_param_mode(p.get(), "statfs"), 0);
  EXPECT_EQ(p->kind, 3u);
  EXPECT_EQ(p->sub_mode, 7u);
}

TEST(CdirParamMode, UnknownWordIsRefusedAndLeavesTheRecordAlone) {
  // The words show that matching is exact: a bare beginning ("copy"), another case ("CP"), a blank
  // before or after, and two modes joined by a comma are all refused.
  for (const char *word : {"copy", "rm", "CP", "Sync", "", "cp ", " ls", "sync_diff_size_date_", "ls,cp"}) {
    SCOPED_TRACE(word);
    Param p;
    ASSERT_EQ(libcdir_set_param_mode(p.get(), "copy_newer"), 0);
    // A bytewise copy that shares the record's string pointers and owns none of them. Comparing it
    // with memcmp covers fields the test does not name, and a string replaced by an equal copy
    // would fail too, since the pointer differs.
    libcdir_param_t before = *p.get();
    LogCapture log;
    EXPECT_EQ(libcdir_set_param_mode(p.get(), word), -1);
    EXPECT_EQ(memcmp(&before, p.get(), sizeof before), 0);
    EXPECT_EQ(log.lines(), Lines({"error: invalid mode [" + std::string(word) +
                                   "]: the modes are ls, statfs, cp, copy_overwrite, copy_no_overwrite, "
                                   "copy_diff_size_date, copy_newer, sync, sync_diff_size_date, "
                                   "sync_diff_size_date_bin, sync_diff_size_date_hash, sync_diff_size_date_rsync, "
                                   "sync_diff_size_date_auto_hash_rsync"}))
        << log.text();
  }
}

// ---- flag -------------------------------------------------------------------

struct FlagCase {
  const char *list;
  // Bit 0x01 is set in every expected value, whatever the words. The listing words add to both
  // sides, while i_rdir and o_rdir add 0x200 to their own side and a_rdir to both.
  uint32_t i_flags;
  uint32_t o_flags;
  // Bits for the engine rather than the listing: sync_reason is 0x01, file_ops 0x02 and debug
  // 0x20. dry_run gives 0x06, so it includes the file_ops bit.
  uint32_t flags;
  uint8_t del_flag;  // also the batch delete flag
};
void PrintTo(const FlagCase &c, std::ostream *os) { *os << Slug(c.list); }

class CdirParamFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(CdirParamFlag, KnownWordsSetListingEngineAndDeleteFlags) {
  const FlagCase &c = GetParam();
  Param p;
  ASSERT_EQ(SetFlag(p.get(), c.list), 0);
  EXPECT_EQ(p->i_rdir.flags, c.i_flags);
  EXPECT_EQ(p->o_rdir.flags, c.o_flags);
  EXPECT_EQ(p->flags, c.flags);
  EXPECT_EQ(p->del_flag, c.del_flag);
  EXPECT_EQ(p->mfile.del_flag, c.del_flag);
}

// Values add up by word: "hardlinks,alt_stream" is 0x01 + 0x08 + 0x02 = 0x0b, and "i_rdir,acl" is
// 0x01 + 0x200 + 0x04 = 0x205 on the input side but 0x05 on the output side. A word given twice
// sets its bit once, so "acl,acl" still gives 0x05.
INSTANTIATE_TEST_SUITE_P(
    Lists, CdirParamFlag,
    testing::Values(FlagCase{"acl", 0x05, 0x05, 0, 1}, FlagCase{"acl,xattr", 0x07, 0x07, 0, 1},
                    FlagCase{"hardlinks,alt_stream", 0x0b, 0x0b, 0, 1}, FlagCase{"i_rdir", 0x201, 0x01, 0, 1},
                    FlagCase{"o_rdir", 0x01, 0x201, 0, 1}, FlagCase{"a_rdir", 0x201, 0x201, 0, 1},
                    FlagCase{"i_rdir,acl", 0x205, 0x05, 0, 1}, FlagCase{"dry_run", 0x01, 0x01, 0x06, 1},
                    FlagCase{"sync_reason,file_ops,debug", 0x01, 0x01, 0x23, 1},
                    FlagCase{"del_directly", 0x01, 0x01, 0, 0},
                    FlagCase{"acl,acl,del_directly,file_ops", 0x05, 0x05, 0x02, 0}),
    [](const testing::TestParamInfo<FlagCase> &info) { return CaseName(info, info.param.list); });

// The first list leaves 0x205 on both sides and engine bits 0x02. The second rebuilds the listing
// flags from 0x01, giving 0x09 with no trace of acl or a_rdir, but ORs debug into the engine bits:
// 0x02 | 0x20 = 0x22.
TEST(CdirParamFlag, LaterListReplacesListingFlagsWhileEngineBitsAccumulate) {
  Param p;
  ASSERT_EQ(SetFlag(p.get(), "acl,a_rdir,file_ops"), 0);
  ASSERT_EQ(SetFlag(p.get(), "hardlinks,debug"), 0);
  EXPECT_EQ(p->i_rdir.flags, 0x09u);
  EXPECT_EQ(p->o_rdir.flags, 0x09u);
  EXPECT_EQ(p->flags, 0x22u);
}

struct BadFlagCase {
  const char *list;
  const char *word;    // named in the log line
  // Engine words take effect as they are read, so those before the bad word stay:
  // "dry_run,bad,acl" leaves 0x06. A caller has to drop the record after a refusal rather than run
  // with it.
  uint32_t flags;      // engine bits after the call
  uint8_t del_flag;    // del_flag after the call; the batch flag stays 1
};
void PrintTo(const BadFlagCase &c, std::ostream *os) { *os << Slug(c.list); }

class CdirParamBadFlag : public testing::TestWithParam<BadFlagCase> {};

TEST_P(CdirParamBadFlag, UnknownWordIsRefusedAndLeavesTheListingFlags) {
  const BadFlagCase &c = GetParam();
  Param p;
  // Gives the two sides listing flags that differ from the defaults and from each other, 0x09 and
  // 0x209, so that a reset or a mix-up of the sides would be seen.
  ASSERT_EQ(SetFlag(p.get(), "hardlinks,o_rdir"), 0);
  LogCapture log;
  EXPECT_EQ(SetFlag(p.get(), c.list), -1);
  EXPECT_EQ(log.lines(), Lines({"error: invalid flag [" + std::string(c.word) +
                                 "]: no such flag word; flag= takes acl, hardlinks, alt_stream, xattr, i_rdir, "
                                 "o_rdir, a_rdir, sync_reason, file_ops, dry_run, debug, del_directly"}))
      << log.text();
  EXPECT_EQ(p->i_rdir.flags, 0x09u);
  EXPECT_EQ(p->o_rdir.flags, 0x209u);
  EXPECT_EQ(p->flags, c.flags);
  EXPECT_EQ(p->del_flag, c.del_flag);
  EXPECT_EQ(p->mfile.del_flag, 1);
}

// An empty item counts as an unknown word and is logged as "[]", whether it comes from an empty
// list or from a comma at either end. Blanks belong to the word, so "acl " is not acl.
INSTANTIATE_TEST_SUITE_P(
    Lists, CdirParamBadFlag,
    testing::Values(BadFlagCase{"acl,foo", "foo", 0, 1}, BadFlagCase{"", "", 0, 1}, BadFlagCase{"acl,", "", 0, 1},
                    BadFlagCase{",acl", "", 0, 1}, BadFlagCase{"ACL", "ACL", 0, 1},
                    BadFlagCase{"acl ,xattr", "acl ", 0, 1}, BadFlagCase{"dry_run,bad,acl", "bad", 0x06, 1},
                    BadFlagCase{"del_directly,x", "x", 0, 0}),
    [](const testing::TestParamInfo<BadFlagCase> &info) { return CaseName(info, info.param.list); });

// ---- param (key=value) ------------------------------------------------------

struct KvCase {
  const char *list;
  const char *user_name;
  const char *group_name;
  uint32_t file_mode;
  uint32_t dir_mode;
  int32_t max_rate;
  // One line for each field set, in the order of these rows' keys: the value as it was understood,
  // and for modes and rates the text it came from in brackets.
  std::vector<std::string> log;
};
void PrintTo(const KvCase &c, std::ostream *os) { *os << Slug(c.list); }

class CdirParamKv : public testing::TestWithParam<KvCase> {};

TEST_P(CdirParamKv, KeysSetTheirFields) {
  const KvCase &c = GetParam();
  Param p;
  LogCapture log;
  EXPECT_EQ(SetKv(p.get(), c.list), 0);
  EXPECT_EQ(Str(p->user_name), Str(c.user_name));
  EXPECT_EQ(Str(p->group_name), Str(c.group_name));
  EXPECT_EQ(p->file_mode, c.file_mode);
  EXPECT_EQ(p->dir_mode, c.dir_mode);
  EXPECT_EQ(p->max_rate, c.max_rate);
  EXPECT_EQ(log.lines(), Lines(c.log)) << log.text();
}

// Modes are read as octal without a leading 0, so "600" is 0600. A rate takes a binary suffix: 10M
// is 10 * 1048576 = 10485760. 4G is 2^32, which does not fit int32_t and would become 0, no limit,
// if simply cut to 32 bits; it is held at INT_MAX instead. A key given twice keeps the last value
// and logs once, the two characters "\t" become a tab, and an empty text is accepted without a log
// line.
INSTANTIATE_TEST_SUITE_P(
    Lists, CdirParamKv,
    testing::Values(
        KvCase{"file_mode=600&dir_mode=700", nullptr, nullptr, 0600, 0700, 0,
               {"default_fmode=0600 [600]", "default_dmode=0700 [700]"}},
        KvCase{"max_rate=10M", nullptr, nullptr, 0644, 0755, 10485760, {"max_rate=10485760 [10M]"}},
        KvCase{"max_rate=8G", nullptr, nullptr, 0644, 0755, INT_MAX, {"max_rate=2147483647 [8G]"}},
        KvCase{"max_rate=4G", nullptr, nullptr, 0644, 0755, INT_MAX, {"max_rate=2147483647 [4G]"}},
        KvCase{"user_name=bob&group_name=staff", "bob", "staff", 0644, 0755, 0,
               {"default_uname=[bob]", "default_gname=[staff]"}},
        KvCase{"user_name=a&user_name=b", "b", nullptr, 0644, 0755, 0, {"default_uname=[b]"}},
        KvCase{"user_name=a\\tb", "a\tb", nullptr, 0644, 0755, 0, {"default_uname=[a\tb]"}},
        KvCase{"", nullptr, nullptr, 0644, 0755, 0, {}}),
    [](const testing::TestParamInfo<KvCase> &info) { return CaseName(info, info.param.list); });

// A value its key cannot take refuses the whole text and names it; a zero
// rate stays "no limit", since only zeros spell it.
TEST(CdirParamKv, ValueItsKeyCannotTakeIsRefusedAndNamed) {
  // Covers the ways a value can fail: no digits, nothing after "=", a sign, an unknown suffix, a
  // digit that is not octal (the 8 in 0800), and a mode above 07777.
  struct Case {
    const char *list;
    const char *named;
  } cases[] = {
      {"max_rate=abc", "invalid value [max_rate=abc]"},
      {"max_rate=", "invalid value [max_rate=]"},
      {"max_rate=-5", "invalid value [max_rate=-5]"},
      {"max_rate=10Q", "invalid value [max_rate=10Q]"},
      {"file_mode=rw", "invalid value [file_mode=rw]"},
      {"file_mode=0800", "invalid value [file_mode=0800]"},
      {"dir_mode=17777", "invalid value [dir_mode=17777]"},
      {"dir_mode=", "invalid value [dir_mode=]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    Param p;
    libcdir_param_t before = *p.get();
    LogCapture log;
    EXPECT_EQ(SetKv(p.get(), c.list), -1);
    EXPECT_EQ(memcmp(&before, p.get(), sizeof before), 0);
    EXPECT_TRUE(log.contains(c.named)) << log.text();
  }
  Param p;
  // Zero is already the default, so a nonzero rate goes in first to prove that "max_rate=0" is
  // really written.
  p->max_rate = 5;
  EXPECT_EQ(SetKv(p.get(), "max_rate=0"), 0);
  EXPECT_EQ(p->max_rate, 0);
}

// A key the setter does not know refuses the whole text before any pair is
// applied: a misspelt max_rate must not turn into a run without a limit.
TEST(CdirParamKv, UnknownKeyIsRefusedNamedAndChangesNothing) {
  const char kWhy[] = ": no such param key (user_name, group_name, file_mode, dir_mode, max_rate, list_mem)";
  // Two rows put known pairs before or between the unknown keys, which shows that the keys are
  // checked before anything is stored. The exact log comparison adds that every unknown key is
  // reported and that no line such as "default_uname=[bob]" appears for a pair that was not
  // applied.
  struct Case {
    const char *list;
    std::vector<std::string> keys;  // named, in the order given
  } cases[] = {
      {"maxrate=10M", {"maxrate"}},
      {"File_mode=600", {"File_mode"}},
      {"dir_mode=750&foo=1", {"foo"}},
      {"foo=1&user_name=bob&max_rate=1M&bar=", {"foo", "bar"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    Param p;
    libcdir_param_t before = *p.get();
    LogCapture log;
    EXPECT_EQ(SetKv(p.get(), c.list), -1);
    EXPECT_EQ(memcmp(&before, p.get(), sizeof before), 0);
    std::vector<std::string> want;
    for (const std::string &k : c.keys) want.push_back("error: invalid key=[" + k + "]" + kWhy);
    EXPECT_EQ(log.lines(), Lines(want)) << log.text();
  }
}

// Text that holds an item which is no KEY=VALUE pair is refused whole,
// each such item named: read up to that item, "dir_mode&max_rate=1M" would
// be a run without the limit asked for.
TEST(CdirParamKv, MalformedTextIsRefusedNamedAndChangesNothing) {
  const char kWhy[] =
      ": param= takes KEY=VALUE pairs joined by \"&\" (user_name, group_name, file_mode, dir_mode, max_rate, list_mem)";
  // An item is malformed when it has no "=" or nothing before it. Each "&" separates two items, so
  // a lone "&" holds two empty ones and "max_rate=1M&" ends in one; only a wholly empty text is
  // accepted, as the table above shows.
  struct Case {
    const char *list;
    std::vector<std::string> items;  // named, in the order given
  } cases[] = {
      {"garbage", {"garbage"}},
      {"max_rate", {"max_rate"}},
      {"dir_mode&max_rate=1M", {"dir_mode"}},
      {"max_rate=1M&", {""}},
      {"&", {"", ""}},
      {"=1", {"=1"}},
      {"max_rate=1M&=5&file_mode", {"=5", "file_mode"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    Param p;
    libcdir_param_t before = *p.get();
    LogCapture log;
    EXPECT_EQ(SetKv(p.get(), c.list), -1);
    EXPECT_EQ(memcmp(&before, p.get(), sizeof before), 0);
    std::vector<std::string> want;
    for (const std::string &item : c.items) want.push_back("error: invalid param [" + item + "]" + kWhy);
    EXPECT_EQ(log.lines(), Lines(want)) << log.text();
  }
}

// The record has one pointer for each name, and Param frees just what is there at the end. A
// replaced copy therefore has no other owner: the setter that overwrites it must release it.
TEST(CdirParamKv, NamesGivenAgainReplaceTheEarlierCopies) {
  Param p;
  ASSERT_EQ(SetKv(p.get(), "user_name=first&group_name=g1"), 0);
  ASSERT_EQ(SetKv(p.get(), "user_name=second&group_name=g2"), 0);
  EXPECT_STREQ(p->user_name, "second");
  EXPECT_STREQ(p->group_name, "g2");
}

// ---- filter -----------------------------------------------------------------

struct FilterCase {
  const char *list;
  const char *include;
  const char *exclude;
  const char *dir_include;
  const char *dir_exclude;
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << Slug(c.list); }

class CdirParamFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(CdirParamFilter, PatternsLandInTheirLists) {
  const FilterCase &c = GetParam();
  Param p;
  EXPECT_EQ(libcdir_set_filter(p.get(), c.list), 0);
  EXPECT_EQ(Str(p->i_rdir.include), Str(c.include));
  EXPECT_EQ(Str(p->i_rdir.exclude), Str(c.exclude));
  EXPECT_EQ(Str(p->i_rdir.dir_include), Str(c.dir_include));
  EXPECT_EQ(Str(p->i_rdir.dir_exclude), Str(c.dir_exclude));
  EXPECT_EQ(p->o_rdir.include, nullptr) << "the destination gets its lists at engine open";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CdirParamFilter,
    testing::Values(FilterCase{"*.tmp", "*/*.tmp", nullptr, nullptr, nullptr},
                    FilterCase{"-/build/", nullptr, nullptr, nullptr, "/build/*"},
                    FilterCase{"-a,b/", nullptr, "*/a", "*/b/*", nullptr},
                    FilterCase{"a,/b,-c,-/d", "*/a\t/b", "*/c\t/d", nullptr, nullptr},
                    FilterCase{"x/,-/y/,/z/", nullptr, nullptr, "*/x/*\t/z/*", "/y/*"},
                    // Every byte is the name's: no "\\" turned into "/", no
                    // scheme cut, no blank trimmed; repeated "/" collapse.
                    FilterCase{"\\\\src\\\\*.c", "*/\\\\src\\\\*.c", nullptr, nullptr, nullptr},
                    FilterCase{"file:///abs//x.c", "*/file:/abs/x.c", nullptr, nullptr, nullptr},
                    FilterCase{"-log//  ", nullptr, "*/log/  ", nullptr, nullptr},
                    FilterCase{"  -log//", nullptr, nullptr, "*/  -log/*", nullptr},
                    // "\\," is a comma of the pattern; the glob's own escapes stay.
                    FilterCase{"-a\\,b,c", "*/c", "*/a,b", nullptr, nullptr},
                    FilterCase{"\\-x,-\\*,-y\\|z", "*/\\-x", "*/\\*\t*/y\\|z", nullptr, nullptr}),
    [](const testing::TestParamInfo<FilterCase> &info) { return CaseName(info, info.param.list); });

TEST(CdirParamFilter, LogsTheValueAndEachList) {
  Param p;
  LogCapture log;
  ASSERT_EQ(libcdir_set_filter(p.get(), "-a,b/"), 0);
  // The order of the lines is fixed, and a list that received no pattern is logged as "[]"
  // although its pointer is null.
  EXPECT_EQ(log.lines(), Lines({"filter=[-a,b/]", "file_include_list=[]", "file_exclude_list=[*/a]",
                                                   "dir_include_list=[*/b/*]", "dir_exclude_list=[]"}))
      << log.text();
}

TEST(CdirParamFilter, LaterFilterReplacesEveryList) {
  Param p;
  // Fills all four lists, so that the second filter, which has a single file pattern, must set the
  // other three back to null and not merely overwrite the one it uses.
  ASSERT_EQ(libcdir_set_filter(p.get(), "a,-b,c/,-d/"), 0);
  ASSERT_EQ(libcdir_set_filter(p.get(), "*.c"), 0);
  EXPECT_STREQ(p->i_rdir.include, "*/*.c");
  EXPECT_EQ(p->i_rdir.exclude, nullptr);
  EXPECT_EQ(p->i_rdir.dir_include, nullptr);
  EXPECT_EQ(p->i_rdir.dir_exclude, nullptr);
}

// Applied in part, a filter is another filter (a lone item left out is no
// filter at all): the whole text is refused and the lists stay.
TEST(CdirParamFilter, OverlongItemRefusesTheWholeFilter) {
  Param p;
  ASSERT_EQ(libcdir_set_filter(p.get(), "*.h"), 0);
  // An item of CDIR_FILTER_ITEM_SIZE characters is already one too many. The first text has a
  // valid "*.c" after the long item, which must not be applied on its own.
  for (const std::string &list : {"-" + std::string(CDIR_FILTER_ITEM_SIZE, 'x') + ",*.c",
                                  std::string(CDIR_FILTER_ITEM_SIZE, 'x')}) {
    LogCapture log;
    EXPECT_EQ(libcdir_set_filter(p.get(), list.c_str()), -1);
    EXPECT_STREQ(p->i_rdir.include, "*/*.h");
    EXPECT_EQ(p->i_rdir.exclude, nullptr);
    EXPECT_TRUE(log.contains("filter item too long")) << log.text();
  }

  // The longest item that fits is kept whole.
  std::string longest = std::string(CDIR_FILTER_ITEM_SIZE - 1, 'y');
  ASSERT_EQ(libcdir_set_filter(p.get(), longest.c_str()), 0);
  EXPECT_EQ(Str(p->i_rdir.include), "*/" + longest);
}

// A "[" that opens no closed class would be matched as a plain character,
// so a typo filters nothing it was meant to: the filter is refused, named,
// and the lists stay as they were.
TEST(CdirParamFilter, UnclosedClassRefusesTheWholeFilter) {
  Param p;
  ASSERT_EQ(libcdir_set_filter(p.get(), "*.h"), 0);
  // "a[]" is unclosed because a "]" directly after "[" is a member of the class and does not end
  // it.
  for (const char *list : {"[abc", "*.c,-x[", "[!", "a[]"}) {
    SCOPED_TRACE(list);
    LogCapture log;
    EXPECT_EQ(libcdir_set_filter(p.get(), list), -1);
    EXPECT_STREQ(p->i_rdir.include, "*/*.h");
    // The message quotes the whole filter first and then the pattern at fault. The check stops at
    // the bracket that opens that second part, which differs from the filter where it has several
    // items.
    EXPECT_TRUE(log.contains(std::string("invalid filter [") + list + "]: [")) << log.text();
  }
  LogCapture log(LOG2_ERR);
  EXPECT_EQ(libcdir_set_filter(p.get(), "[abc"), -1);
  EXPECT_EQ(log.lines(), Lines({"error: invalid filter [[abc]: [[abc] opens a \"[\" class without its \"]\" (a \"[\" "
                                "itself is written [[])"}));
  // The counterparts that must pass: "[]]" is a class holding "]", "x[[]y" one holding "[", and
  // "[!a]b" a negated one.
  for (const char *list : {"[abc]*", "x[[]y", "[]]", "[!a]b", "-*.[ch]"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(libcdir_set_filter(p.get(), list), 0);
  }
}

// A pattern that cannot be read, or that would match every entry when the
// user meant a name, refuses the whole filter: the lists stay.
TEST(CdirParamFilter, UnreadableOrMatchEverythingPatternsAreRefused) {
  Param p;
  ASSERT_EQ(libcdir_set_filter(p.get(), "*.h"), 0);
  // A tab is refused because it separates the patterns in the stored lists: "a<tab>b" would read
  // back as two patterns. Repeated slashes collapse before the check, so "//" is reported as
  // "[/]". The "-" is kept in the quoted pattern but does not make it non-empty.
  const struct {
    const char *list;
    const char *line;
  } cases[] = {
      {"-\\", "error: invalid filter [-\\]: a \"\\\" stands before the end of a pattern; it escapes only , \\ * ? [ ] - | "
               "(\\\\ is a backslash itself, \\, a comma)"},
      {"a\\b", "error: invalid filter [a\\b]: a \"\\\" stands before another byte; it escapes only , \\ * ? [ ] - | "
                "(\\\\ is a backslash itself, \\, a comma)"},
      {"-a\tb", "error: invalid filter [-a\tb]: a pattern holds the control byte 0x09, which a pattern cannot carry (write ? "
                "for one)"},
      {"", "error: invalid filter []: [] is an empty pattern (a comma too many?)"},
      {"a,,b", "error: invalid filter [a,,b]: [] is an empty pattern (a comma too many?)"},
      {"-", "error: invalid filter [-]: [-] is an empty pattern (a comma too many?)"},
      {"x,-/", "error: invalid filter [x,-/]: [-/] would match every entry"},
      {"//", "error: invalid filter [//]: [/] would match every entry"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    LogCapture log(LOG2_ERR);
    EXPECT_EQ(libcdir_set_filter(p.get(), c.list), -1);
    EXPECT_EQ(log.lines(), Lines({c.line})) << log.text();
    EXPECT_STREQ(p->i_rdir.include, "*/*.h");
  }
  // An escaped "[" opens no class.
  EXPECT_EQ(libcdir_set_filter(p.get(), "\\[x"), 0);
  // The backslash stays in the stored pattern, so that the matcher too reads the "[" as a plain
  // character.
  EXPECT_STREQ(p->i_rdir.include, "*/\\[x");
}

// ---- ls_mode ----------------------------------------------------------------

struct ListModesCase {
  const char *prefix;
  int size;
  const char *out;
};
void PrintTo(const ListModesCase &c, std::ostream *os) { *os << Slug(c.prefix); }

class CdirListModes : public testing::TestWithParam<ListModesCase> {};

TEST_P(CdirListModes, ListsTheNamesBeginningWithThePrefix) {
  const ListModesCase &c = GetParam();
  // The buffer has 8 bytes more than the size passed to the call. They are filled with "#", and
  // any that changed shows a write past the end.
  std::vector<char> out(c.size + 8, '#');
  EXPECT_EQ(libcdir_list_modes(c.prefix, out.data(), c.size), 0);
  EXPECT_STREQ(out.data(), c.out);
  for (size_t i = c.size; i < out.size(); i++) EXPECT_EQ(out[i], '#') << "byte " << i << " beyond the buffer";
}

// The sizes sit on the boundary. "copy_overwrite" and its line feed take 15 bytes plus the NUL, so
// 16 fits and 15 leaves an empty string; "sync_diff_size_date" needs 19 + 1 + 1 = 21. The prefix
// "cp" stands for the copy names though none begins with it, and "cpx" finds nothing. The call
// returns 0 in all these rows, so a caller cannot tell from it that names were left out.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, CdirListModes,
    testing::Values(ListModesCase{"cp", 8192, "copy_overwrite\ncopy_diff_size_date\n"},
                    ListModesCase{"copy", 8192, "copy_overwrite\ncopy_diff_size_date\n"},
                    ListModesCase{"sync", 8192, "sync_diff_size_date\n"},
                    ListModesCase{"", 8192, "copy_overwrite\ncopy_diff_size_date\nsync_diff_size_date\n"},
                    ListModesCase{nullptr, 8192, "copy_overwrite\ncopy_diff_size_date\nsync_diff_size_date\n"},
                    ListModesCase{"copy_d", 8192, "copy_diff_size_date\n"},
                    ListModesCase{"c", 8192, "copy_overwrite\ncopy_diff_size_date\n"},
                    ListModesCase{"ls", 8192, ""}, ListModesCase{"cpx", 8192, ""},
                    // Names that do not fit whole are left out, never cut.
                    ListModesCase{"", 16, "copy_overwrite\n"}, ListModesCase{"", 15, ""},
                    ListModesCase{"sync", 20, ""}, ListModesCase{"sync", 21, "sync_diff_size_date\n"}),
    [](const testing::TestParamInfo<ListModesCase> &info) { return CaseName(info, info.param.prefix); });

// ---- word families (usage texts) -------------------------------------------

// Every word a family lists is one its setter takes; a family ends in NULL.
TEST(CdirParamWords, EveryListedWordIsTakenByItsSetter) {
  // Each function builds a new Param, so a word is judged alone and not by what an earlier word
  // left behind. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  struct Family {
    int family;
    int (*take)(const std::string &word);
  } families[] = {
      {CDIR_WORDS_MODE, [](const std::string &w) { Param p; return libcdir_set_param_mode(p.get(), w.c_str()); }},
      {CDIR_WORDS_FLAG, [](const std::string &w) { Param p; return SetFlag(p.get(), w); }},
      {CDIR_WORDS_PARAM_KEY,
       [](const std::string &w) {
         Param p;
         // A value each key takes: a mode and a rate read "600" alike.
         return SetKv(p.get(), w + "=600");
       }},
  };
  for (const Family &f : families) {
    int n = 0;
    for (; const char *w = libcdir_param_word(f.family, n); n++) {
      SCOPED_TRACE(w);
      EXPECT_EQ(f.take(w), 0);
    }
    // Without this check a family that returned null at index 0 would pass, as the loop above
    // would test no word.
    EXPECT_GT(n, 0) << "family " << f.family;
    EXPECT_EQ(libcdir_param_word(f.family, -1), nullptr);
  }
  // A number that is no family gives null at once, so a loop like the one above simply ends.
  EXPECT_EQ(libcdir_param_word(3, 0), nullptr);
  EXPECT_EQ(libcdir_param_word(-1, 0), nullptr);
}

// The mode family holds every name the ls_mode listing gives, and not the
// words the mode setter refuses.
TEST(CdirParamWords, ModeWordsCoverTheListingAndNoRefusedWord) {
  std::vector<std::string> words;
  for (int i = 0; const char *w = libcdir_param_word(CDIR_WORDS_MODE, i); i++) words.push_back(w);
  // Must hold the full listing, since names that do not fit are dropped silently and would go
  // unchecked. The names listed for an empty prefix need 15 + 20 + 20 bytes and a NUL, 56 in all.
  char listed[512];
  ASSERT_EQ(libcdir_list_modes("", listed, sizeof listed), 0);
  std::string rest = listed;
  // Takes one name per pass and erases it together with its line feed; the loop ends when no line
  // feed is left.
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
    const std::string name = rest.substr(0, nl);
    EXPECT_NE(std::find(words.begin(), words.end(), name), words.end()) << name;
  }
  for (const char *refused : {"rm", "copy"}) {
    EXPECT_EQ(std::find(words.begin(), words.end(), refused), words.end()) << refused;
  }
}

// The prefix has 314 characters. Cut to 255 it still has 241 "z" after the mode name, so no name
// begins with it and the result is an empty listing, not an error.
TEST(CdirListModes, OverlongPrefixIsCutTo255Characters) {
  std::string prefix = "copy_overwrite" + std::string(300, 'z');
  char out[64];
  EXPECT_EQ(libcdir_list_modes(prefix.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace

/*
 * Drives the generic conf_* calls through the INI back end and checks values, return codes, log
 * text and saved bytes. Tests of parsing and editing load an inline string with Text(), while
 * those about files write into a temporary directory and load by path. Handles are held in Conf,
 * which closes them at scope end. Vec and Section flatten a result into one string, so content and
 * order are compared together. The ConfFile fixture silences the parser's error output for each of
 * its tests and puts the default back afterwards.
 */
#include <string>

#include <gtest/gtest.h>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"
#include "support/fixtures.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed load held in a Conf does not reach
// conf_close.
struct ConfCloser {
  void operator()(conf_t *c) const { conf_close(c); }
};
using Conf = std::unique_ptr<conf_t, ConfCloser>;

// Takes ownership: the vector is freed here, so a getter's result can be passed straight in. NULL
// and an empty vector both give "", so a test that expects "" does not tell them apart.
std::string Vec(str_vector_t *v) {
  std::string out;
  for (uint32_t i = 0; v != NULL && i < v->count; ++i) out += std::string(v->items[i]) + ",";
  str_vector_free(v);
  return out;
}

Conf Text(const char *text) { return Conf(conf_load_str(text, CONF_TYPE_INI)); }

// Keys of a section with their values, "k=v," in key order.
std::string Section(conf_t *c, const char *sec) {
  // The key vector belongs to this function and is freed below; the values are copied into the
  // string and not freed.
  str_vector_t *keys = conf_get_keys(c, sec);
  std::string out;
  // Each key must hold a value, because conf_get returns NULL for a key set to NULL and a null
  // pointer cannot be appended to a std::string. A "?" in the result would mean that a listed key
  // was not found.
  for (uint32_t i = 0; keys != NULL && i < keys->count; ++i)
    out += std::string(keys->items[i]) + "=" + conf_get(c, sec, keys->items[i], "?") + ",";
  str_vector_free(keys);
  return out;
}

int QuietErr(const char *, ...) { return 0; }

class ConfFile : public ::testing::Test {
 protected:
  void SetUp() override { iniparser_set_err_proc(QuietErr); }
  void TearDown() override { iniparser_set_err_proc(NULL); }
  TempDir dir_;
};

TEST_F(ConfFile, BackEndIsChosenByFileName) {
  // All three files hold the same text, so a different outcome can come only from the name.
  for (const char *name : {"a.txt", "b.INI", "c.cfg"}) WriteFile(dir_ / name, "[s]\nk=v\n");
  EXPECT_EQ(Conf(conf_load((dir_ / "a.txt").c_str())), nullptr);
  Conf upper(conf_load((dir_ / "b.INI").c_str()));
  ASSERT_NE(upper, nullptr);
  EXPECT_STREQ(conf_get(upper.get(), "s", "k", NULL), "v");
  // Compares addresses, so ini_conf_ops_init has to return the same table on each call.
  EXPECT_EQ(upper->ops, ini_conf_ops_init());
  EXPECT_NE(Conf(conf_load((dir_ / "c.cfg").c_str())), nullptr);
  EXPECT_EQ(Conf(conf_load((dir_ / "missing.ini").c_str())), nullptr);
}

TEST_F(ConfFile, NullNameIsASoftAssertion) {
  LogCapture cap;
  EXPECT_EQ(conf_load(NULL), nullptr);
  // The message quotes the checked expression, so rewording that check in conf_load changes the
  // text expected here.
  EXPECT_TRUE(cap.contains("expr[name != NULL]: chk_assert failed\n")) << cap.text();
}

TEST_F(ConfFile, CreateLoadMakesAnEmptyFileThatSaves) {
  std::string path = dir_ / "n.ini";
  Conf c(conf_create_load(path.c_str()));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(PathExists(path));
  ASSERT_EQ(conf_set_int(c.get(), "log", "level", 7), 0);
  ASSERT_EQ(conf_save(c.get()), 0);
  // Setting a key in a missing section creates the section. The number is stored as decimal text,
  // and the saved file gets a byte-order mark in front and a blank line after the section.
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF[log]\nlevel=7\n\n");
}

TEST(ConfText, LoadStrNeedsAKnownType) {
  EXPECT_NE(Text("[s]\n"), nullptr);
  EXPECT_EQ(Conf(conf_load_str("[s]\n", 5)), nullptr);
  EXPECT_EQ(Conf(conf_load_str(NULL, CONF_TYPE_INI)), nullptr);
  Conf c = Text("[s]\nk=v\n");
  EXPECT_EQ(conf_save(c.get()), -1) << "text has no file to go to";
}

TEST(ConfText, IntGetterTellsMissingFromPresent) {
  Conf c = Text("[s]\nseven=7\nblank = 12 \nletters=abc\nempty=\nneg=-3\n");
  struct {
    const char *key;
    int expect;
  } cases[] = {{"seven", 7}, {"blank", 12}, {"letters", 0}, {"empty", 0}, {"neg", -3}, {"missing", 99}};
  LogCapture cap;
  // A key that is present does not fall back to 99: "letters" and "empty" give 0, and " 12 " is
  // read as 12. Only "missing" returns the default.
  for (const auto &k : cases) EXPECT_EQ(conf_get_int(c.get(), "s", k.key, 99), k.expect) << k.key;
  EXPECT_TRUE(cap.contains("illegal char [abc]")) << cap.text();
  EXPECT_EQ(conf_get_int(c.get(), "nosec", "seven", 5), 5);
}

TEST(ConfText, SizeGetterReadsUnits) {
  Conf c = Text("[s]\nbs=64K\nplain=100\nbad=x\n");
  // K multiplies by 1024: 64 * 1024 = 65536.
  EXPECT_EQ(conf_get_size(c.get(), "s", "bs", 1), 65536u);
  EXPECT_EQ(conf_get_size(c.get(), "s", "plain", 1), 100u);
  // An unreadable size gives 0 and not the default 1, because the key exists.
  EXPECT_EQ(conf_get_size(c.get(), "s", "bad", 1), 0u);
  EXPECT_EQ(conf_get_size(c.get(), "s", "missing", 5), 5u);
  EXPECT_EQ(conf_get_size_path(c.get(), "s:bs", 1), 65536u);
}

TEST(ConfText, PathsSplitAtTabOrColon) {
  Conf c = Text("[log]\nlevel=3\n[a:b]\nc=tab\n[x]\ny:z=colon\n");
  // A tab wins over a colon: "a:b\tc" is section "a:b", key "c". Without a tab the first colon
  // splits, so "x:y:z" is section "x", key "y:z". A path with no separator, an empty section or an
  // empty key gives the default.
  struct {
    const char *path;
    const char *expect;
  } cases[] = {{"log\tlevel", "3"}, {"log:level", "3"}, {"loglevel", "def"}, {"a:b\tc", "tab"},
               {"x:y:z", "colon"},   {"log:", "def"},    {":level", "def"}};
  for (const auto &p : cases) EXPECT_STREQ(conf_get_path(c.get(), p.path, "def"), p.expect) << p.path;
  EXPECT_EQ(conf_get_int_path(c.get(), "log:level", 0), 3);
  EXPECT_EQ(conf_get_int_path(c.get(), "loglevel", 9), 9);
  EXPECT_EQ(conf_set_path(c.get(), "nosep", "v"), -1);
  EXPECT_EQ(conf_set_path(c.get(), "new:key", "v"), 0);
  EXPECT_EQ(conf_set_int_path(c.get(), "new\tnum", -12), 0);
  // The colon path and the tab path reached the same section, which the first set had created.
  EXPECT_EQ(Section(c.get(), "new"), "key=v,num=-12,");
  std::string long_sec(9000, 's');
  EXPECT_STREQ(conf_get_path(c.get(), (long_sec + ":k").c_str(), "def"), "def");
}

TEST(ConfText, SectionHeaderKeyGivesNullAndTypedDefault) {
  Conf c = Text("[s]\nk=1\n");
  // A NULL value leaves the key present without a value. conf_get then returns NULL even though a
  // default was given, so its callers must be ready for that, while the integer getter falls back
  // to its default.
  ASSERT_EQ(conf_set(c.get(), "s", "none", NULL), 0);
  EXPECT_EQ(conf_get(c.get(), "s", "none", "def"), nullptr);
  EXPECT_EQ(conf_get_int(c.get(), "s", "none", 4), 4);
}

TEST(ConfText, SectionsMatchingPatterns) {
  Conf c = Text("[conf]\n[x]\n[session/a]\n[y]\n[z]\n[session/b]\n[w]\n");
  // The star also matches the rest of a name after the slash, and matches come back in file order.
  EXPECT_EQ(Vec(conf_get_secs_match(c.get(), "session/*")), "session/a,session/b,");
  EXPECT_EQ(Vec(conf_get_secs_match(c.get(), "x|w")), "x,w,");
  EXPECT_EQ(Vec(conf_get_secs_match(c.get(), "Session/*")), "") << "case matters";
}

TEST(ConfText, ExistenceIsExactAndCaseSensitive) {
  Conf c = Text("[Log]\nLevel=1\n");
  EXPECT_EQ(conf_sec_is_exist(c.get(), "Log"), 1);
  EXPECT_EQ(conf_sec_is_exist(c.get(), "log"), 0);
  EXPECT_EQ(conf_key_is_exist(c.get(), "Log", "Level"), 1);
  EXPECT_EQ(conf_key_is_exist(c.get(), "Log", "level"), 0);
  EXPECT_EQ(conf_key_is_exist(c.get(), "none", "Level"), 0);
  EXPECT_EQ(conf_sec_is_exist(NULL, "Log"), 0);
}

TEST(ConfText, NumberedListReadsDigitKeysOnly) {
  Conf c = Text("[l]\n0=a\nname=x\n1=b\n2=\n3=a\n07=c\n");
  // Key 2 is skipped as empty, key 3 repeats "a" and is dropped, and "name" is no number. Key 07
  // counts because it is all digits, which leaves a, b, c.
  EXPECT_EQ(Vec(conf_get_list(c.get(), "l")), "a,b,c,");
  EXPECT_EQ(Vec(conf_get_list(c.get(), "none")), "");
}

TEST(ConfText, ListAddAppendsOnceAndWritesBack) {
  Conf c = Text("[l]\n0=a\n1=b\n");
  EXPECT_EQ(conf_list_add(c.get(), "l", "b"), 0);
  EXPECT_EQ(Section(c.get(), "l"), "0=a,1=b,") << "an item already there changes nothing";
  // The list holds items 0 and 1, so the new one gets key 2. A section that does not exist yet
  // starts at 0.
  EXPECT_EQ(conf_list_add(c.get(), "l", "c"), 0);
  EXPECT_EQ(Section(c.get(), "l"), "0=a,1=b,2=c,");
  EXPECT_EQ(conf_list_add(c.get(), "fresh", "x"), 0);
  EXPECT_EQ(Section(c.get(), "fresh"), "0=x,");
}

TEST(ConfText, ListDelRewritesAndDropsTheOldLastKey) {
  Conf c = Text("[l]\n0=a\n1=b\n2=c\nname=keep\n");
  EXPECT_EQ(conf_list_del(c.get(), "l", "b"), 0);
  // The remaining items a and c are renumbered to 0 and 1, and then key 2 has to go, or "c" would
  // stand there twice. Keys that are not numbers are left alone.
  EXPECT_EQ(Section(c.get(), "l"), "0=a,1=c,name=keep,");
  EXPECT_EQ(conf_list_del(c.get(), "l", "zz"), 0);
  EXPECT_EQ(Section(c.get(), "l"), "0=a,1=c,name=keep,");
}

TEST(ConfText, ListDelOfAnItemBehindGapsOrRepeatsRemovesIt) {
  struct {
    const char *text;
    const char *item;
    const char *left;
  } cases[] = {
      {"[l]\n0=a\n1=b\n5=c\n", "c", "a,b,"},
      {"[l]\n0=a\n1=a\n2=b\n", "b", "a,"},
  };
  // In the first case "c" sits at key 5 though the list has three items; in the second the
  // repeated "a" makes the list shorter than its keys. Going by item count alone would leave the
  // old key behind. The check reads the list and not the raw keys, so the new numbering stays
  // open.
  for (const auto &k : cases) {
    Conf c = Text(k.text);
    EXPECT_EQ(conf_list_del(c.get(), "l", k.item), 0);
    EXPECT_EQ(Vec(conf_get_list(c.get(), "l")), k.left) << k.text;
  }
}

TEST(ConfText, ListClearDeletesDigitKeysOnly) {
  Conf c = Text("[l]\n0=a\nx=1\n1=b\n");
  EXPECT_EQ(conf_list_clear(c.get(), "l"), 0);
  EXPECT_EQ(Section(c.get(), "l"), "x=1,");
}

TEST(ConfText, MapOfASectionCopiesKeysAndValues) {
  Conf c = Text("[m]\nk1=v1\nk2=\nk3=v3\n");
  str_map_t *m = conf_get_map(c.get(), "m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags & (STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL), STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL);
  // The source is closed before the map is read, so the map must own copies of its keys and
  // values.
  c.reset();
  ASSERT_EQ(m->len, 3u);
  EXPECT_STREQ((const char *)str_map_get(m, "k1"), "v1");
  // An empty value stays in the map, unlike in conf_get_list, which skips it.
  EXPECT_STREQ((const char *)str_map_get(m, "k2"), "");
  EXPECT_STREQ(str_map_key_at(m, 2), "k3");
  str_map_free(m);
}

TEST(ConfText, RenameKeyIsNotImplemented) {
  Conf c = Text("[s]\nk=v\n");
  LogCapture cap;
  // Returns 0 although nothing is renamed, so the return code does not show that the key moved;
  // the log line does.
  EXPECT_EQ(conf_rename_key(c.get(), "s", "k", "n"), 0);
  EXPECT_TRUE(cap.contains("noimpl\n"));
  EXPECT_STREQ(conf_get(c.get(), "s", "k", NULL), "v");
  EXPECT_EQ(conf_rename_sec(c.get(), "s", "t"), 0);
  EXPECT_EQ(conf_del_key(c.get(), "t", "k"), 0);
  // The section is an entry of its own, so it can still be deleted after its only key is gone.
  EXPECT_EQ(conf_del_sec(c.get(), "t"), 0);
  EXPECT_EQ(Vec(conf_get_secs(c.get())), "");
}

TEST_F(ConfFile, OneShotReaders) {
  std::string path = dir_ / "o.ini";
  WriteFile(path, "[log]\nlevel=5\nname=main\n");
  char out[8];
  EXPECT_STREQ(conf_get_file_path_str(path.c_str(), "log:name", "def", out, sizeof out), "main");
  EXPECT_STREQ(conf_get_file_path_str(path.c_str(), "log:none", "def", out, sizeof out), "def");
  EXPECT_STREQ(conf_get_file_path_str((dir_ / "gone.ini").c_str(), "log:name", "def", out, sizeof out), "def");
  // A NULL default yields an empty string, so the result can be used as text in this case too.
  EXPECT_STREQ(conf_get_file_path_str(path.c_str(), "log:none", NULL, out, sizeof out), "");
  char tiny[3];
  // Three bytes hold two characters and the terminator, so "main" is cut to "ma".
  EXPECT_STREQ(conf_get_file_path_str(path.c_str(), "log:name", "def", tiny, sizeof tiny), "ma");
  EXPECT_EQ(conf_get_file_path_int(path.c_str(), "log\tlevel", 1), 5);
  EXPECT_EQ(conf_get_file_path_int((dir_ / "gone.ini").c_str(), "log\tlevel", 1), 1);
}

TEST_F(ConfFile, MergeCopiesSharedKeysOnlyAndSavesOnce) {
  std::string dst = dir_ / "dst.ini";
  std::string src = dir_ / "src.ini";
  WriteFile(dst, "# keep me\n[a]\nx=1\ny=2\n[b]\nz=3\n");
  WriteFile(src, "[a]\nx=10\nonly_src=4\n[c]\nz=30\n");
  ASSERT_EQ(conf_merge_file(dst.c_str(), src.c_str()), 0);
  // Only x is in both files, so it alone changes. only_src and section c are missing from the
  // target and are not added, while y, z and the comment stay.
  EXPECT_EQ(ReadFile(dst), "\xEF\xBB\xBF# keep me\n[a]\nx=10\ny=2\n\n[b]\nz=3\n\n");

  // Same values: still copied and saved (the byte-order mark shows the save).
  WriteFile(dst, "[a]\nx=10\n");
  ASSERT_EQ(conf_merge_file(dst.c_str(), src.c_str()), 0);
  EXPECT_EQ(ReadFile(dst), "\xEF\xBB\xBF[a]\nx=10\n\n");

  // Nothing shared: dst stays untouched.
  WriteFile(dst, "[q]\nw=1\n");
  ASSERT_EQ(conf_merge_file(dst.c_str(), src.c_str()), 0);
  // The missing byte-order mark shows that no save took place, although the merge still returns 0.
  EXPECT_EQ(ReadFile(dst), "[q]\nw=1\n");

  EXPECT_EQ(conf_merge_file(dst.c_str(), (dir_ / "gone.ini").c_str()), -1);
  EXPECT_EQ(conf_merge_file((dir_ / "gone.ini").c_str(), src.c_str()), -1);
}

TEST(ConfText, DumpPrintsTheText) {
  Conf c = Text("[s]\nk=v\n");
  testing::internal::CaptureStdout();
  conf_dump(c.get());
  // Unlike a saved file, the dump has no byte-order mark.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[s]\nk=v\n\n");
}

}  // namespace

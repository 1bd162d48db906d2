/*
 * Checks the hash dictionary that holds INI content as one flat set of entries. A section is an
 * entry under its own name, usually with a NULL value, and a key of it is stored as "section", a
 * tab, then "key". Several tests read the key array, size and n directly, so they pin slot order
 * and growth besides the results of calls. Dict frees each dictionary at scope end.
 */
#include <string>

#include <gtest/gtest.h>

#include "libconf/ini/ini.h"
#include "support/fixtures.h"

namespace {

struct DictDeleter {
  void operator()(ini_dict_t *d) const { dictionary_free(d); }
};
using Dict = std::unique_ptr<ini_dict_t, DictDeleter>;

// Walks all slots and not just the first n, because a delete leaves a NULL hole and entries in use
// can then lie at index n or above.
std::string Keys(const ini_dict_t *d) {
  std::string out;
  for (int i = 0; i < d->size; ++i) {
    if (d->key[i] != NULL) out += std::string(d->key[i]) + ",";
  }
  return out;
}

TEST(IniDictionary, HashIsOneAtATimeOverSignedBytes) {
  EXPECT_EQ(dictionary_hash(""), 0u);
  EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
  EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
  // A byte of 0x80 and above is added as a negative number.
  uint32_t h = 0;
  // 0xE9 as a signed byte is -23, which is 0xFFFFFFE9 modulo 2^32. Adding it as an unsigned 0xE9
  // would give another hash.
  h += 0xFFFFFFE9u;  // (int8_t)0xE9
  h += h << 10;
  h ^= h >> 6;
  // The shifts above run once per byte and these last three once at the end; for a one-byte string
  // each runs a single time.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  EXPECT_EQ(dictionary_hash("\xE9"), h);
}

TEST(IniDictionary, SmallSizesBecome128) {
  Dict d(dictionary_create(3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 128);
  EXPECT_EQ(d->n, 0);
}

TEST(IniDictionary, FullDictionaryDoublesAndKeepsEveryEntry) {
  Dict d(dictionary_create(0));
  for (int i = 0; i < 128; ++i) {
    // Fills the 128 slots exactly, which must not trigger growth yet. Only k5 gets a comment, to
    // show later that comments move along too.
    ASSERT_EQ(dictionary_set_comment(d.get(), ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str(),
                                     i == 5 ? "# five\n" : NULL),
              0);
  }
  EXPECT_EQ(d->size, 128);
  // The 129th entry finds no free slot, so the size doubles from 128 to 256 first.
  ASSERT_EQ(dictionary_set_value(d.get(), "k128", "128"), 0);
  EXPECT_EQ(d->size, 256);
  EXPECT_EQ(d->n, 129);
  for (int i = 0; i <= 128; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_STREQ(dictionary_get_value(d.get(), k.c_str(), "missing"), std::to_string(i).c_str()) << k;
    EXPECT_STREQ(d->key[i], k.c_str()) << "insertion order is slot order";
  }
  EXPECT_STREQ(dictionary_get_comment(d.get(), "k5"), "# five\n");
}

TEST(IniDictionary, AllocationFailureWhileGrowingLeavesTheDictionaryWhole) {
  int refused = 0;
  for (int nth = 1; nth <= 8; ++nth) {
    // Each round starts from a new, full dictionary, so the insert under test has to grow it.
    Dict d(dictionary_create(0));
    for (int i = 0; i < 128; ++i) dictionary_set_value(d.get(), ("k" + std::to_string(i)).c_str(), "v");
    int rc;
    {
      // The failure is armed only inside this block, so that filling the dictionary and the
      // lookups afterwards allocate normally.
      FailNthAlloc fail(nth);
      rc = dictionary_set_comment(d.get(), "extra", "v", "# c\n");
    }
    // Success means that the call made fewer than nth allocations and nothing was refused. Such
    // rounds are not counted.
    if (rc == 0) continue;
    ++refused;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(d->size, 128) << nth;
    EXPECT_EQ(d->n, 128) << nth;
    // The old entries must still be found after a refused growth, so the old arrays may not be
    // given up before all new ones exist.
    EXPECT_STREQ(dictionary_get_value(d.get(), "k127", NULL), "v") << nth;
    EXPECT_EQ(dictionary_get_value(d.get(), "extra", "def"), std::string("def")) << nth;
  }
  EXPECT_GE(refused, 5) << "three copies and four arrays can fail";
}

TEST(IniDictionary, ExistingKeyTakesTheNewValueAndKeepsItsComment) {
  Dict d(dictionary_create(0));
  ASSERT_EQ(dictionary_set_comment(d.get(), "s\tk", "1", "# first\n"), 0);
  ASSERT_EQ(dictionary_set_comment(d.get(), "s\tk", "2", "# second\n"), 0);
  EXPECT_EQ(d->n, 1);
  EXPECT_STREQ(dictionary_get_value(d.get(), "s\tk", NULL), "2");
  // The comment given with the second set is ignored; only the value is replaced.
  EXPECT_STREQ(dictionary_get_comment(d.get(), "s\tk"), "# first\n");
  ASSERT_EQ(dictionary_set_value(d.get(), "s\tk", NULL), 0);
  // NULL here means that the key exists without a value. A missing key would have returned "def".
  EXPECT_EQ(dictionary_get_value(d.get(), "s\tk", "def"), nullptr) << "present without value";
  EXPECT_EQ(dictionary_set_value(NULL, "k", "v"), -1);
  EXPECT_EQ(dictionary_set_value(d.get(), NULL, "v"), -1);
}

TEST(IniDictionary, KeysAreCaseSensitive) {
  Dict d(dictionary_create(0));
  dictionary_set_value(d.get(), "log\tLevel", "3");
  EXPECT_STREQ(dictionary_get_value(d.get(), "log\tLevel", NULL), "3");
  EXPECT_EQ(dictionary_get_value(d.get(), "log\tlevel", NULL), nullptr);
}

TEST(IniDictionary, DeletedSlotIsReusedOnlyAfterTheSlotsInUse) {
  Dict d(dictionary_create(0));
  for (const char *k : {"a", "b", "c"}) dictionary_set_value(d.get(), k, "v");
  EXPECT_EQ(dictionary_del_key(d.get(), "b"), 0);
  EXPECT_EQ(dictionary_del_key(d.get(), "b"), -1);
  EXPECT_EQ(d->n, 2);
  dictionary_set_value(d.get(), "d", "v");  // n = 2, slot 2 taken: slot 3
  // The hole left by "b" stays open. Filling it would list "d" before "c" and break the insertion
  // order.
  EXPECT_EQ(d->key[1], nullptr);
  EXPECT_STREQ(d->key[3], "d");
  EXPECT_EQ(Keys(d.get()), "a,c,d,");
}

TEST(IniDictionary, DeleteSectionTakesItsKeysButNotALongerName) {
  Dict d(dictionary_create(0));
  // The names are picked to catch loose matching: "logx" only begins with "log", and "net\tlog"
  // has it as a key. Names without a tab are section entries and get no value.
  for (const char *k : {"log", "log\tlevel", "log\tfile", "logx", "logx\tlevel", "net\tlog"})
    dictionary_set_value(d.get(), k, strchr(k, '\t') ? "v" : NULL);
  EXPECT_EQ(dictionary_del_sec(d.get(), "log"), 0);
  EXPECT_EQ(Keys(d.get()), "logx,logx\tlevel,net\tlog,");
  // A section that does not exist gives -2, whereas a missing key gives -1 from
  // dictionary_del_key.
  EXPECT_EQ(dictionary_del_sec(d.get(), "log"), -2);
}

TEST(IniDictionary, RenameSectionMovesKeysAndRefusesAnExistingName) {
  Dict d(dictionary_create(0));
  dictionary_set_comment(d.get(), "old", NULL, "# sec\n");
  dictionary_set_comment(d.get(), "old\tk", "1", "# key\n");
  dictionary_set_value(d.get(), "oldx\tk", "2");
  dictionary_set_value(d.get(), "other", NULL);
  EXPECT_EQ(dictionary_secrename(d.get(), "old", "new"), 0);
  // Renamed entries keep their place in the order, and "oldx" is not touched by the rename of
  // "old".
  EXPECT_EQ(Keys(d.get()), "new,new\tk,oldx\tk,other,");
  EXPECT_STREQ(dictionary_get_value(d.get(), "new\tk", NULL), "1");
  EXPECT_STREQ(dictionary_get_comment(d.get(), "new\tk"), "# key\n");
  EXPECT_STREQ(dictionary_get_comment(d.get(), "new"), "# sec\n");
  EXPECT_EQ(dictionary_secrename(d.get(), "gone", "fresh"), -2);

  LogCapture cap;
  EXPECT_EQ(dictionary_secrename(d.get(), "new", "other"), -1);
  EXPECT_TRUE(cap.contains("nsec=other exist error\n")) << cap.text();
  // The clash with "other" is refused before anything is moved, so the old entries can still be
  // read.
  EXPECT_STREQ(dictionary_get_value(d.get(), "new\tk", NULL), "1");
}

TEST(IniDictionary, RenameBuildsLongKeysWhole) {
  Dict d(dictionary_create(0));
  // The key is 5002 characters long, so the renamed key has to be built at its full length and not
  // cut to a fixed size.
  std::string key = "s\t" + std::string(5000, 'k');
  dictionary_set_value(d.get(), "s", NULL);
  dictionary_set_value(d.get(), key.c_str(), "v");
  ASSERT_EQ(dictionary_secrename(d.get(), "s", "t"), 0);
  EXPECT_STREQ(dictionary_get_value(d.get(), ("t\t" + std::string(5000, 'k')).c_str(), NULL), "v");
}

TEST(IniDictionary, PrintForms) {
  Dict d(dictionary_create(0));
  char *buf = NULL;
  size_t len = 0;
  // The buffer and length are up to date only after a flush or close, so they are read after
  // fclose. The buffer then belongs to the caller and is freed at the end.
  FILE *out = open_memstream(&buf, &len);
  dictionary_print(d.get(), out);
  dictionary_set_value(d.get(), "s", NULL);
  dictionary_set_value(d.get(), "s\tk", "v");
  dictionary_print(d.get(), out);
  iniparser_print(d.get(), out);
  fclose(out);
  // dictionary_print right-aligns keys to 20 columns, and the tab inside a key counts as one
  // character. iniparser_print puts the whole key in brackets instead.
  EXPECT_EQ(std::string(buf, len),
            "empty dictionary\n"
            "                   s\t[UNDEF]\n"
            "                 s\tk\t[v]\n"
            "[s]=UNDEF\n"
            "[s\tk]=[v]\n");
  free(buf);
}

}  // namespace

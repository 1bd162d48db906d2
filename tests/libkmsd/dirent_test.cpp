#include "kmsd_fixture.h"

namespace {

struct EntryFixture : ::testing::Test {
  void SetUp() override {
    e = (os_dirent_t *)calloc(1, sizeof(*e));
    ASSERT_NE(nullptr, e);
    strcpy(e->name, "keep");
    strcpy(e->link, "keeplink");
    e->st.atime.nsec = 5;
    e->st.nlink = 9;
  }
  void TearDown() override { free(e); }
  void Parse(std::string line, int extended) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    cli_dirent_parse(e, extended, buf.data());
  }
  os_dirent_t *e = nullptr;
};

TEST_F(EntryFixture, ShortLine) {
  Parse("1\t493\t0\t0\t100\t101\t102\t512\tdir\t", 0);
  EXPECT_EQ(1u, e->st.type);
  EXPECT_EQ(493u, e->st.mode);
  EXPECT_EQ(100, e->st.atime.sec);
  EXPECT_EQ(101, e->st.mtime.sec);
  EXPECT_EQ(102, e->st.ctime.sec);
  EXPECT_EQ(512, e->st.size);
  EXPECT_STREQ("dir", e->name);
  EXPECT_STREQ("", e->link);
  EXPECT_EQ(5, e->st.atime.nsec);  // the short line does not clear them
  EXPECT_EQ(9u, e->st.nlink);
}

TEST_F(EntryFixture, ShortLineReadAsLongTakesNoName) {
  Parse("1\t493\t0\t0\t100\t101\t102\t512\tdir\t", 1);
  EXPECT_EQ(512, e->st.size);
  EXPECT_EQ(0, e->st.atime.nsec);  // "dir" is no number
  EXPECT_EQ(0, e->st.mtime.nsec);
  EXPECT_STREQ("keep", e->name);
  EXPECT_STREQ("keeplink", e->link);
  EXPECT_EQ(9u, e->st.nlink);
}

TEST_F(EntryFixture, LongLineFillsEveryField) {
  Parse("258\t41471\t1000\t100\t1\t2\t3\t4096\t7\t8\t9\t1\t2049\t0\t123456789012\t4096\t8\tlnk\t../t a", 1);
  EXPECT_EQ(258u, e->st.type);
  EXPECT_EQ(41471u, e->st.mode);
  EXPECT_EQ(1000u, e->st.uid);
  EXPECT_EQ(100u, e->st.gid);
  EXPECT_EQ(4096, e->st.size);
  EXPECT_EQ(7, e->st.atime.nsec);
  EXPECT_EQ(8, e->st.mtime.nsec);
  EXPECT_EQ(9, e->st.ctime.nsec);
  EXPECT_EQ(1u, e->st.nlink);
  EXPECT_EQ(2049u, e->st.dev);
  EXPECT_EQ(123456789012ull, e->st.ino);
  EXPECT_EQ(4096, e->st.blksize);
  EXPECT_EQ(8u, e->st.blocks);
  EXPECT_STREQ("lnk", e->name);
  EXPECT_STREQ("../t a", e->link);
}

TEST_F(EntryFixture, OverlongNameIsEmptiedAndLinkStillFilled) {
  Parse("2\t420\t0\t0\t1\t2\t3\t4\t0\t0\t0\t1\t1\t0\t5\t4096\t0\t" + std::string(600, 'n') + "\ttarget", 1);
  EXPECT_STREQ("", e->name);
  EXPECT_STREQ("target", e->link);
  EXPECT_EQ(5u, e->st.ino);
}

TEST_F(EntryFixture, TruncatedLineKeepsWhatItLacks) {
  Parse("2\t420\t5", 0);
  EXPECT_EQ(2u, e->st.type);
  EXPECT_EQ(5u, e->st.uid);
  EXPECT_STREQ("keep", e->name);
  EXPECT_STREQ("keeplink", e->link);
}

}  // namespace

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kMax = 4096;

std::string Esc(const std::string &bytes) {
  char *e = str_escape_tab_n(bytes.data(), static_cast<int>(bytes.size()));
  std::string s(e);
  os_free(e);
  return s;
}

// Escaped zz name of a plain entry name.
std::string Zz(const std::string &name) { return Esc(name + std::string("\0\0", 2)); }

std::string Code(int e) { return std::to_string(os_verr_get(e)); }

os_file_lstat_t Attrs(uint32_t type, uint32_t mode) {
  os_file_lstat_t st{};
  st.type = type;
  st.mode = mode;
  st.uid = static_cast<uint32_t>(getuid());
  st.gid = static_cast<uint32_t>(getgid());
  st.atime = 1600000000;
  st.mtime = 1600000000;
  st.ctime = 1600000000;
  return st;
}

std::string DirLine(const std::string &ename) {
  const os_file_lstat_t st = Attrs(OS_FILE_TYPE_DIR, 040700);
  char buf[1024];
  EXPECT_EQ(libmfile_dir_sprintf(ename.c_str(), &st, buf, sizeof buf), 0);
  return buf;
}

std::string WriteLine(const std::string &ename, uint32_t type, const std::string &data, const std::string &link = "") {
  os_file_lstat_t st = Attrs(type, (type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 040750 : 0100640);
  st.link = link.c_str();
  std::string b64;
  if (!data.empty()) {
    char *e = str_base64_encode_dup(data.data(), static_cast<uint32_t>(data.size()));
    b64 = e;
    os_free(e);
  }
  std::vector<char> buf(b64.size() + 1024);
  EXPECT_EQ(libmfile_write_sprintf(ename.c_str(), &st, b64.c_str(), buf.data(), static_cast<int>(buf.size())), 0);
  return buf.data();
}

class Mfile : public ::testing::Test {
 protected:
  void SetUp() override {
    Reopen(0);
    ASSERT_NE(ctx_, nullptr);
    // A directory beside the root that no request may reach.
    ASSERT_TRUE(MakeTree(tmp_.path(), {"out/", {"out/secret", "keep"}, "root/"}));
  }
  void TearDown() override { libmfile_close(ctx_); }

  // A fresh service with that many file workers (0: as many as the machine
  // gives), sharing the processors of share when given.
  void Reopen(int workers, uint32_t max = kMax, libmfile_share_t *share = nullptr) {
    libmfile_close(ctx_);
    libmfile_param_t p{};
    p.max_mfile_size = max;
    p.timeout = 2000;
    p.del_flag = 1;
    p.uid = -1;
    p.gid = -1;
    p.file_mode = 0644;
    p.dir_mode = 0700;
    p.workers = workers;
    p.share = share;
    ctx_ = libmfile_open(&p);
  }

  std::string Root() const { return tmp_ / "root"; }
  std::string R(const std::string &name) const { return Root() + "/" + name; }

  // Posts one request and returns the whole reply, the end record excluded.
  // The reply is read once it is complete: a reader that meets the end
  // record alone takes it for the rest of an earlier reply, so callers that
  // read while the reply grows count the items they expect instead.
  std::string Run(int cmd, const std::string &path, const std::string &list, int cap = 1 << 16) {
    EXPECT_EQ(libmfile_call_cmd(ctx_, cmd, path.c_str(), list.c_str()), 0);
    // Generous: a long list on a busy machine (the CI's) takes seconds.
    EXPECT_EQ(cmder_wait_idle(ctx_->cmder, 15000), 0);
    return NextReply(cap);
  }
  // The next whole reply waiting, the end record excluded; a failure and
  // what came when it times out.
  std::string NextReply(int cap = 1 << 16) {
    std::string all;
    std::vector<char> buf(static_cast<size_t>(cap) + 1);
    for (;;) {
      memset(buf.data(), 0x7f, buf.size());
      const int n = libmfile_get_list_ret(ctx_, buf.data(), cap, "test");
      if (n == 0 && buf[0] == 0x7f) {
        ADD_FAILURE() << "reply timed out";
        return all;
      }
      all.append(buf.data(), static_cast<size_t>(n));
      if (buf[static_cast<size_t>(n)] == '\0') return all;  // the final "\n" became NUL
    }
  }
  std::string Run(int cmd, const std::string &list) { return Run(cmd, Root(), list); }

  TempDir tmp_;
  libmfile_ctx_t *ctx_ = nullptr;
};

// ---- 1: read files --------------------------------------------------------------

struct Frame {
  int kind;  // MFILE_FRAME_*
  std::string code_or_data;
};

std::vector<Frame> Frames(std::string reply) {
  std::vector<Frame> out;
  uint32_t pos = 0;
  while (pos < reply.size()) {
    mfile_frame_t f;
    uint32_t used = 0;
    if (libmfile_read_get_data_len_err(&reply[pos], static_cast<uint32_t>(reply.size() - pos), &used, &f) != 0) {
      ADD_FAILURE() << "bad frame at " << pos;
      break;
    }
    if (f.open_failed) out.push_back({MFILE_FRAME_OPEN_ERR, std::to_string(f.code)});
    else if (f.read_failed) out.push_back({MFILE_FRAME_READ_ERR, std::to_string(f.code)});
    else out.push_back({MFILE_FRAME_DATA, std::string(f.data != nullptr ? f.data : "", f.len)});
    os_free(f.data);
    pos += used;
  }
  return out;
}

TEST_F(Mfile, ACancelRunsNoFurtherLineOfAnyPostedRequestAndCountsThem) {
  ASSERT_TRUE(MakeTree(Root(), {TreeEntry("old", "stays")}));
  // The service thread waits here until released: everything posted
  // behind it is still to run when the cancel comes.
  std::atomic<bool> go{false};
  ASSERT_EQ(0, cmder_post_func(
                   ctx_->cmder, "gate",
                   [](void *arg) {
                     while (!static_cast<std::atomic<bool> *>(arg)->load()) usleep(1000);
                   },
                   &go));
  std::string writes;
  for (int i = 0; i < 40; i++) writes += WriteLine("w" + std::to_string(i), OS_FILE_TYPE_REG, "data") + "\n";
  const std::string dirs = DirLine("d1") + "\n\n" + DirLine("d2") + "\n";
  ASSERT_EQ(0, libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, Root().c_str(), writes.c_str()));
  ASSERT_EQ(0, libmfile_call_cmd(ctx_, MFILE_CMD_CREATE_DIR_LIST, "", dirs.c_str()));
  ASSERT_EQ(0, libmfile_call_cmd(ctx_, MFILE_CMD_DEL_DIR_FILES, "", ""));
  libmfile_cancel(ctx_);
  go = true;
  EXPECT_EQ(42u, libmfile_close(ctx_));
  ctx_ = nullptr;
  EXPECT_EQ("stays", ReadFile(R("old")));
  EXPECT_EQ((std::vector<std::string>{"old"}), DirNames(Root()));
}

TEST_F(Mfile, ReadFileListGivesOneFramePerLine) {
  ASSERT_TRUE(MakeTree(Root(), {{"ten", "0123456789"}, "sub/", "lnk -> ../out/secret", "ldir -> ../out"}));
  struct Case {
    std::string line;
    int kind;
    std::string expect;
  } cases[] = {
      {Zz("ten") + "\t10", MFILE_FRAME_DATA, "0123456789"},
      {Zz("ten") + "\t4", MFILE_FRAME_DATA, "0123"},
      {Zz("ten") + "\t0", MFILE_FRAME_DATA, ""},
      {Zz("missing") + "\t5", MFILE_FRAME_OPEN_ERR, Code(ENOENT)},
      {Zz("../out/secret") + "\t4", MFILE_FRAME_OPEN_ERR, "-120"},
      {Zz(tmp_ / "out/secret") + "\t4", MFILE_FRAME_OPEN_ERR, "-120"},
      {Zz("ldir/secret") + "\t4", MFILE_FRAME_OPEN_ERR, "-120"},
      {Zz("lnk") + "\t4", MFILE_FRAME_OPEN_ERR, Code(ELOOP)},
      {Zz("") + "\t4", MFILE_FRAME_OPEN_ERR, "-120"},
      {Zz("ten") + "\t" + std::to_string(kMax - 3), MFILE_FRAME_READ_ERR, Code(EFBIG)},
      {Zz("sub") + "\t4", MFILE_FRAME_READ_ERR, Code(EISDIR)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<Frame> f = Frames(Run(MFILE_CMD_READ_FILE_LIST, c.line));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, c.kind);
    EXPECT_EQ(f[0].code_or_data, c.expect);
  }
  // A frame of 10 bytes is 14 bytes long; the largest count fits the buffer.
  EXPECT_EQ(Run(MFILE_CMD_READ_FILE_LIST, Zz("ten") + "\t10").size(), 14u);
  EXPECT_EQ(Frames(Run(MFILE_CMD_READ_FILE_LIST, Zz("ten") + "\t" + std::to_string(kMax - 4)))[0].kind,
            MFILE_FRAME_DATA);
}

// With a bound on the results not read, the service puts one record into
// an empty queue and waits for the reader before the next; a close drops
// what nobody will read instead of waiting for a reader.
TEST_F(Mfile, ResultsPastTheirRoomWaitForTheReaderAndACloseDropsThem) {
  libmfile_close(ctx_);
  std::atomic<int> asked{0};
  libmfile_param_t p{};
  p.max_mfile_size = kMax;
  p.timeout = 2000;
  p.uid = -1;
  p.gid = -1;
  p.workers = 1;
  p.reply_room = +[](void *user, size_t, uint32_t) {
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
    return 0;
  };
  p.reply_user = &asked;
  ctx_ = libmfile_open(&p);
  ASSERT_NE(ctx_, nullptr);
  WriteFile(R("a"), "aaaa");
  std::string list;
  for (int i = 0; i < 1000; i++) list += "a\t4\n";
  ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_READ_FILE_LIST, Root().c_str(), list.c_str()), 0);
  const auto wait_asked = [&](int more) {
    const int want = asked.load() + more;
    for (int i = 0; i < 500 && asked.load() < want; i++) usleep(10000);
    return asked.load() >= want;
  };
  ASSERT_TRUE(wait_asked(2));
  // One frame (4 header bytes and the data) waits; the service runs on.
  const size_t held = libmfile_reply_held(ctx_);
  EXPECT_GT(held, 8u);
  EXPECT_LT(held, 128u);
  EXPECT_NE(cmder_wait_idle(ctx_->cmder, 100), 0);
  std::vector<char> buf(2 * kMax);
  EXPECT_EQ(libmfile_get_list_ret(ctx_, buf.data(), (int)buf.size(), "test"), 8);
  // The reader made room for the next one only.
  ASSERT_TRUE(wait_asked(2));
  EXPECT_EQ(libmfile_reply_held(ctx_), held);
  const uint64_t t0 = os_monotonic_ms();
  libmfile_close(ctx_);
  ctx_ = nullptr;
  EXPECT_LT(os_monotonic_ms() - t0, 2000u);
}

TEST_F(Mfile, ReadFileListStopsAtAMalformedLine) {
  ASSERT_TRUE(MakeTree(Root(), {{"a", "AA"}}));
  LogCapture log;
  for (const std::string bad : {"no-tab", "a\\0\\0\t-1", "a\\0\\0\tx", "a\\0\\0\t99999999999", "a\\0\\0\t"}) {
    SCOPED_TRACE(bad);
    const std::vector<Frame> f =
        Frames(Run(MFILE_CMD_READ_FILE_LIST, Zz("a") + "\t1\n\n" + bad + "\n" + Zz("a") + "\t2\n"));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code_or_data, "A");
  }
  EXPECT_TRUE(log.contains("invalid name_list")) << log.text();
}

// ---- 10: digests of small files ---------------------------------------------------

std::string Digest(const std::string &data) {
  char d[MFILE_DIGEST_TEXT_SIZE];
  libmfile_data_digest(data.data(), static_cast<uint32_t>(data.size()), d);
  return d;
}

TEST_F(Mfile, HashFileListDigestsEachFileAndTellsOneWhichGrew) {
  ASSERT_TRUE(MakeTree(Root(), {{"ten", "0123456789"}, "sub/", "lnk -> ../out/secret", "ldir -> ../out"}));
  ASSERT_EQ(mkfifo(R("fifo").c_str(), 0600), 0);
  const std::string ten = "0\t10\t" + Digest("0123456789") + "\n";
  struct Case {
    std::string line;
    std::string expect;
  } cases[] = {
      {Zz("ten") + "\t10", ten},
      // Asked for fewer bytes than it has: the byte past the count shows it.
      {Zz("ten") + "\t9", ten},
      {Zz("ten") + "\t4", "0\t5\t" + Digest("01234") + "\n"},
      {Zz("ten") + "\t12", ten},
      {Zz("missing") + "\t5", Code(ENOENT) + "\n"},
      {Zz("../out/secret") + "\t4", "-120\n"},
      {Zz("ldir/secret") + "\t4", "-120\n"},
      {Zz("lnk") + "\t4", Code(ELOOP) + "\n"},
      {Zz("sub") + "\t4", Code(EISDIR) + "\n"},
      {Zz("fifo") + "\t4", Code(EOPNOTSUPP) + "\n"},
      // The byte past the count must fit the service's buffer as well.
      {Zz("ten") + "\t" + std::to_string(kMax - 4), Code(EFBIG) + "\n"},
  };
  const struct stat was = Lstat(R("ten"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, c.line), c.expect);
  }
  EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, Zz("ten") + "\t" + std::to_string(kMax - 5)), ten);
  // Read, never written: its change time stays.
  const struct stat now = Lstat(R("ten"));
  EXPECT_EQ(now.st_ctim.tv_sec, was.st_ctim.tv_sec);
  EXPECT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
  // A malformed line ends the list, as a read list's does.
  LogCapture log;
  EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, Zz("ten") + "\t10\n" + Zz("ten") + "\tx\n" + Zz("ten") + "\t10\n"), ten);
  EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, Zz("ten") + "\t10\nno-tab\n" + Zz("ten") + "\t10\n"), ten);
  EXPECT_TRUE(log.contains("invalid name_list")) << log.text();
}

TEST(MfileHashLine, ReplyLinesAreCheckedBeforeUse) {
  const std::string dig(32, 'a');
  struct Case {
    std::string text;
    int rc;
    int32_t code;
    uint64_t size;
    uint32_t used;
  } cases[] = {
      {"0\t10\t" + dig + "\n", 0, 0, 10, 38},
      {"0\t10\t" + dig + "\nrest", 0, 0, 10, 38},
      {"-102\n", 0, -102, 0, 5},
      {"0\t10\t" + dig, 1, 0, 0, 0},  // the rest is still to come
      {"", 1, 0, 0, 0},
      {"0\n", -1, 0, 0, 0},            // success without size and digest
      {"5\n", -1, 0, 0, 0},            // a positive code
      {"-0\n", -1, 0, 0, 0},
      {"-102\t1\t" + dig + "\n", -1, 0, 0, 0},
      {"0\t-1\t" + dig + "\n", -1, 0, 0, 0},
      {"0\t\t" + dig + "\n", -1, 0, 0, 0},
      {"0\t99999999999999999999\t" + dig + "\n", -1, 0, 0, 0},
      {"0\t10\t" + std::string(32, 'A') + "\n", -1, 0, 0, 0},
      {"0\t10\t" + dig.substr(1) + "\n", -1, 0, 0, 0},
      {"0\t10\t" + dig + "a\n", -1, 0, 0, 0},
      {"x\n", -1, 0, 0, 0},
      {std::string(80, '1'), -1, 0, 0, 0},  // no line end within a line's most
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    mfile_hash_ret_t r;
    uint32_t used = 0;
    ASSERT_EQ(libmfile_hash_get_info(c.text.data(), static_cast<uint32_t>(c.text.size()), &used, &r), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(std::string(r.digest), c.code == 0 ? dig : "");
  }
}

// ---- 2: create directories --------------------------------------------------------

TEST_F(Mfile, CreateDirListMakesTheRootThenEachDirectory) {
  ASSERT_TRUE(MakeTree(Root(), {{"file", "x"}, "ldir -> ../out"}));
  struct Case {
    std::string name;
    std::string reply;
  } cases[] = {
      {"new", "0\t"},
      {"a/b/c", "-120\t"},
      {"\\..", "0\t"},  // a name like any other
      {"../escape", "-120\t"},
      {"ldir/x", "-120\t"},
      {"file", Code(EACCES) + "\t"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(MFILE_CMD_CREATE_DIR_LIST, DirLine(Zz(c.name))), c.reply);
  }
  EXPECT_EQ(Lstat(R("new")).st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(Lstat(R("\\..")).st_mode));
  EXPECT_FALSE(PathExists(R("a")));
  EXPECT_FALSE(PathExists(tmp_ / "escape"));
  EXPECT_FALSE(PathExists(tmp_ / "out/x"));

  // The request's directory is made first; a bad line ends the list.
  const std::string deep = Root() + "/d1/d2";
  EXPECT_EQ(Run(MFILE_CMD_CREATE_DIR_LIST, deep, DirLine(Zz("x")) + "\nbad\tline\n" + DirLine(Zz("y"))), "0\t");
  EXPECT_TRUE(PathExists(deep + "/x"));
  EXPECT_FALSE(PathExists(deep + "/y"));
}

// A link made by command 3 must not let command 2 create, truncate or change
// what it points to: a sentinel beside the request's directory stays as it is.
TEST_F(Mfile, CreateDirListNeverOpensThroughALink) {
  ASSERT_TRUE(MakeTree(tmp_.path(), {{"c", "sentinel"}}));
  ASSERT_EQ(chmod((tmp_ / "c").c_str(), 0640), 0);
  const struct stat before = Lstat(tmp_ / "c");
  // Command 3: the link "ln" -> "../c"; command 2: "ln" as a regular file of
  // mode 4.
  EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, "ln\t../c\t102\tf\t8\t5\t5\tf\t0\t0\t"), "0\t0\n");
  ASSERT_TRUE(S_ISLNK(Lstat(R("ln")).st_mode));
  EXPECT_EQ(Run(MFILE_CMD_CREATE_DIR_LIST, "ln\t2\t4\t8\t5\t5\tf\t0\t0"), Code(ELOOP) + "\t");
  // The same for a directory line, and a link line (which has no target) is
  // refused before anything at its path is removed.
  EXPECT_EQ(Run(MFILE_CMD_CREATE_DIR_LIST, "ln\t1\t1ff\t8\t5\t5\tf\t0\t0"), Code(ELOOP) + "\t");
  ASSERT_TRUE(MakeTree(Root(), {{"f", "data"}}));
  EXPECT_EQ(Run(MFILE_CMD_CREATE_DIR_LIST, "f\t101\t1ff\t8\t5\t5\tf\t0\t0"), Code(EINVAL) + "\t");
  EXPECT_EQ(ReadFile(R("f")), "data");

  const struct stat after = Lstat(tmp_ / "c");
  EXPECT_EQ(ReadFile(tmp_ / "c"), "sentinel");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_TRUE(S_ISLNK(Lstat(R("ln")).st_mode));
}

// ---- 3: write files ------------------------------------------------------------------

TEST_F(Mfile, WriteFileListRepliesResultAndCodePerLine) {
  ASSERT_TRUE(MakeTree(Root(), {{"file", "x"}, "lnk -> ../out/secret", "ldir -> ../out"}));
  const uint32_t kReg = OS_FILE_TYPE_REG;
  const uint32_t kLink = OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK;
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {WriteLine(Zz("f1"), kReg, "hello"), "0\t5\n"},
      {WriteLine(Zz("file"), kReg, "replaced"), "0\t8\n"},
      {WriteLine(Zz("d"), OS_FILE_TYPE_DIR, ""), "0\t0\n"},
      {WriteLine(Zz("empty"), kReg, ""), "0\t0\n"},
      {WriteLine(Zz("sl"), kLink, "", Esc("to\tthere")), "0\t0\n"},
      {WriteLine(Zz("../out/new"), kReg, "x"), "1\t-120\n"},
      {WriteLine(Zz("ldir/new"), kReg, "x"), "1\t-120\n"},
      {WriteLine(Zz("lnk"), kReg, "evil"), "1\t" + Code(ELOOP) + "\n"},
      {WriteLine(Zz("lnk"), kReg, ""), "1\t" + Code(ELOOP) + "\n"},
      {WriteLine(Zz("file/x"), kReg, "x"), "1\t-120\n"},
      {WriteLine(Zz("\\.."), kReg, "x"), "0\t1\n"},  // a name like any other
      // Data is written whatever type the line claims, so the link check holds for every type.
      {WriteLine(Zz("lnk"), OS_FILE_TYPE_DIR, "evil"), "1\t" + Code(ELOOP) + "\n"},
      {WriteLine(Zz("lnk"), kLink, "evil"), "1\t" + Code(ELOOP) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, c.line), c.reply);
  }
  EXPECT_EQ(ReadFile(R("f1")), "hello");
  EXPECT_EQ(ReadFile(R("file")), "replaced");
  EXPECT_EQ(Lstat(R("f1")).st_mode & 07777, 0640u);
  EXPECT_EQ(Lstat(R("f1")).st_mtime, 1600000000);
  EXPECT_TRUE(S_ISDIR(Lstat(R("d")).st_mode));
  EXPECT_EQ(ReadFile(R("empty")), "");
  char target[64] = {};
  ASSERT_GT(readlink(R("sl").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "to\tthere");
  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
  EXPECT_FALSE(PathExists(tmp_ / "out/new"));
}

// On workers a file never goes through a link: a longer old file is
// replaced by the new data, and a link (dangling or not) is refused without
// anything made or changed where it points.
TEST_F(Mfile, WorkersNeverWriteThroughALinkAndCutLongerFiles) {
  Reopen(4);
  ASSERT_NE(ctx_, nullptr);
  ASSERT_TRUE(MakeTree(Root(), {{"long", "0123456789"}, "lnk -> ../out/secret", "dangling -> ../out/made", "sub/"}));
  const uint32_t kReg = OS_FILE_TYPE_REG;
  std::string list;
  for (const char *name : {"long", "lnk", "dangling", "sub", "new"}) list += WriteLine(Zz(name), kReg, "ab") + "\n";
  EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, list),
            "0\t2\n1\t" + Code(ELOOP) + "\n1\t" + Code(ELOOP) + "\n1\t" + Code(EISDIR) + "\n0\t2\n");
  EXPECT_EQ(ReadFile(R("long")), "ab");
  EXPECT_EQ(Lstat(R("long")).st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(R("new")), "ab");
  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
  EXPECT_FALSE(PathExists(tmp_ / "out/made"));
  EXPECT_TRUE(S_ISLNK(Lstat(R("dangling")).st_mode));
  // A refused file's data went nowhere: no temporary stays behind.
  for (const std::string &n : DirNames(Root())) EXPECT_EQ(os_replace_is_tmp(n.c_str()), 0) << n;
}

// An attribute item's line stores the value whole and answers its byte
// count; its entry keeps its own mode and times.
TEST_F(Mfile, WriteFileListStoresAnAttributeValueWhole) {
  ASSERT_TRUE(MakeTree(Root(), {{"f", "data"}}));
  ASSERT_EQ(chmod(R("f").c_str(), 0600), 0);
  if (lsetxattr(R("f").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes in the temp directory";
  const std::string value(1500, 'v');
  const std::string item = Esc(std::string("f\0X\0user.big\0\0", 15));
  EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, WriteLine(item, OS_FILE_TYPE_REG, value)), "0\t1500\n");
  std::string got(4096, '\0');
  const ssize_t n = lgetxattr(R("f").c_str(), "user.big", &got[0], got.size());
  ASSERT_EQ(n, 1500);
  EXPECT_EQ(got.substr(0, 1500), value);
  EXPECT_EQ(ReadFile(R("f")), "data");
  EXPECT_EQ(Lstat(R("f")).st_mode & 07777, 0600u);
  EXPECT_NE(Lstat(R("f")).st_mtime, 1600000000);
}

TEST_F(Mfile, WriteFileListEndsAtBadDataOrABadLine) {
  LogCapture log;
  const std::string good = WriteLine(Zz("g"), OS_FILE_TYPE_REG, "ok");
  std::string bad64 = WriteLine(Zz("b"), OS_FILE_TYPE_REG, "zz");
  // The data field ("zz" as "eno="), not the nanosecond fields after it.
  bad64.replace(bad64.find("\teno=\t") + 1, 4, "!!!!");
  const std::string too_big = WriteLine(Zz("big"), OS_FILE_TYPE_REG, std::string(kMax + 1, 'x'));
  for (const std::string &bad : {bad64, too_big, std::string("short\tline")}) {
    EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, good + "\n" + bad + "\n" + WriteLine(Zz("h"), OS_FILE_TYPE_REG, "no")),
              "0\t2\n");
    EXPECT_FALSE(PathExists(R("b")));
    EXPECT_FALSE(PathExists(R("big")));
    EXPECT_FALSE(PathExists(R("h")));
  }
  EXPECT_TRUE(log.contains("file_data base64 decode error")) << log.text();
}

// A backslash is a name byte: every command addresses the entry of that name
// in the request's directory, whatever the name would mean with "\" read as
// "/", and nothing beside the root changes.
TEST_F(Mfile, BackslashNamesAreEntriesOfTheRequestDirectory) {
  ASSERT_TRUE(MakeTree(Root(), {"d\\/"}));
  const std::string names[] = {"..\\out\\secret", "a\\b", "\\..", "\\x", "d\\"};
  const uint32_t kReg = OS_FILE_TYPE_REG;
  // 3: write (d\ is a directory: data opened for writing fails there).
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, WriteLine(Zz(n), kReg, "<" + n + ">")),
              n == "d\\" ? "1\t" + Code(EISDIR) + "\n" : "0\t" + std::to_string(n.size() + 2) + "\n");
    if (n != "d\\") {
      EXPECT_EQ(ReadFile(R(n)), "<" + n + ">");
    }
  }
  EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, Root() + "/d\\", WriteLine(Zz("f"), kReg, "in d\\")), "0\t5\n");
  EXPECT_EQ(ReadFile(R("d\\/f")), "in d\\");
  // 1: read back.
  for (const std::string &n : {names[0], names[1], names[2]}) {
    SCOPED_TRACE(n);
    const std::vector<Frame> f = Frames(Run(MFILE_CMD_READ_FILE_LIST, Zz(n) + "\t64"));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code_or_data, "<" + n + ">");
  }
  // 9: a link "l\" in "d\" to the first link "a\b".
  const std::string pair = Esc(Root() + std::string("\0", 1) + "d\\" + std::string("\0", 1));
  EXPECT_EQ(Run(MFILE_CMD_CREATE_HARDLINK_LIST, pair, Zz("l\\") + "\t" + Zz("/a\\b")), "0\t");
  EXPECT_EQ(Lstat(R("d\\/l\\")).st_ino, Lstat(R("a\\b")).st_ino);
  // 4 and 6: delete.
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, Zz(names[0]) + "\n" + Zz(names[2]) + "\n"), "0\t0\t");
  EXPECT_FALSE(PathExists(R(names[0])));
  EXPECT_FALSE(PathExists(R(names[2])));
  EXPECT_EQ(Run(MFILE_CMD_DEL_DIR_LIST, Zz("d\\") + "\n"), "0\t");
  EXPECT_FALSE(PathExists(R("d\\")));
  EXPECT_TRUE(PathExists(R("a\\b")));

  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
  EXPECT_FALSE(PathExists(tmp_ / "x"));
  EXPECT_FALSE(PathExists(R("a")));
  EXPECT_FALSE(PathExists(R("d")));
}

// ---- 4 and 6: delete listed entries --------------------------------------------------

TEST_F(Mfile, DeleteFileListRemovesEntriesButNeverLeavesTheRoot) {
  ASSERT_TRUE(MakeTree(Root(), {{"f", "x"}, "sub/", "sub/x", "empty/", "lnk -> ../out/secret", "ldir -> ../out"}));
  struct Case {
    std::string name;
    std::string reply;
  } cases[] = {
      {"f", "0\t"},
      {"missing", Code(ENOENT) + "\t"},
      {"sub", Code(ENOTEMPTY) + "\t"},
      {"empty", "0\t"},
      {"lnk", "0\t"},
      {"../out/secret", "-120\t"},
      {"ldir/secret", "-120\t"},
      {".", "-120\t"},
      {"./", "-120\t"},
      {"sub/x", "-120\t"},
  };
  std::string list, want;
  for (const Case &c : cases) {
    list += Zz(c.name) + "\n";
    want += c.reply;
  }
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, list), want);
  EXPECT_FALSE(PathExists(R("f")));
  EXPECT_FALSE(PathExists(R("empty")));
  EXPECT_FALSE(PathExists(R("lnk")));
  EXPECT_TRUE(PathExists(R("sub/x")));
  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
}

TEST_F(Mfile, DeleteDirListRemovesTreesAndLinksOnly) {
  ASSERT_TRUE(MakeTree(Root(), {"t/", "t/a/", "t/a/f", "ldir -> ../out", "t/lout -> ../../out", "ld2 -> ../out", "k/",
                                "k/a/"}));
  struct Case {
    std::string name;
    std::string reply;
  } cases[] = {
      {"t", "0\t"},
      {"ldir", "0\t"},
      {"missing", Code(ENOENT) + "\t"},
      {"..", "-120\t"},
      {"ld2/..", "-120\t"},
      {"/", "-120\t"},
      {"k/a", "-120\t"},
  };
  std::string list, want;
  for (const Case &c : cases) {
    list += Esc(c.name) + "\n";
    want += c.reply;
  }
  EXPECT_EQ(Run(MFILE_CMD_DEL_DIR_LIST, list), want);
  EXPECT_FALSE(PathExists(R("t")));
  EXPECT_FALSE(PathExists(R("ldir")));
  EXPECT_TRUE(PathExists(Root()));
  EXPECT_TRUE(PathExists(R("k/a")));
  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
}

// ---- 5 and 7: delete the entries of a directory ---------------------------------------

TEST_F(Mfile, DeleteDirEntriesTakesOneKindOnly) {
  struct Case {
    int cmd;
    std::string reply;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  } cases[] = {
      {MFILE_CMD_DEL_DIR_FILES, "F\t0\t0\t0\t$", {"sub/x"}, {"a", "b", "ldir"}},
      {MFILE_CMD_DEL_DIR_DIRS, "F\t0\t$", {"a", "b", "ldir"}, {"sub"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_TRUE(MakeTree(Root(), {{"a", "1"}, {"b", "2"}, "sub/", "sub/x", "ldir -> ../out"}));
    EXPECT_EQ(Run(c.cmd, ""), c.reply);  // an empty path keeps the last directory
    for (const std::string &k : c.kept) EXPECT_TRUE(PathExists(R(k))) << k;
    for (const std::string &g : c.gone) EXPECT_FALSE(PathExists(R(g))) << g;
    EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
    Run(MFILE_CMD_DEL_DIR_LIST, Esc("sub") + "\n" + Esc("ldir") + "\n" + Zz("a") + "\n");
    Run(MFILE_CMD_DEL_FILE_LIST, Zz("a") + "\n" + Zz("b") + "\n");
  }
  EXPECT_EQ(Run(MFILE_CMD_DEL_DIR_FILES, tmp_ / "missing", ""), "D\t" + Code(ENOENT) + "\t$");
  EXPECT_EQ(Run(MFILE_CMD_DEL_DIR_DIRS, tmp_ / "missing", ""), "D\t" + Code(ENOENT) + "\t$");
}

// ---- 8: prepare a sync ----------------------------------------------------------------

TEST_F(Mfile, SyncInitListRemovesAndMakesPerLetter) {
  ASSERT_TRUE(MakeTree(Root(), {"tree/", "tree/f", {"file", "x"}, "ldir -> ../out"}));
  LogCapture log;
  const std::string list = "D " + Esc("tree") + "\nF " + Zz("file") + "\nC " + Esc("made") + "\nC " +
                           Esc("ldir/x") + "\nF " + Zz("../out/secret") + "\nD " + Esc("gone") + "\nX " +
                           Esc("made2") + "\nC " + Esc("made3") + "\n";
  EXPECT_EQ(Run(MFILE_CMD_INIT_SYNC_LIST, list), "0\t0\t0\t-120\t-120\t" + Code(ENOENT) + "\t");
  EXPECT_FALSE(PathExists(R("tree")));
  EXPECT_FALSE(PathExists(R("file")));
  EXPECT_EQ(Lstat(R("made")).st_mode & 07777, 0700u);
  EXPECT_FALSE(PathExists(R("made3")));
  EXPECT_FALSE(PathExists(tmp_ / "out/x"));
  EXPECT_EQ(ReadFile(tmp_ / "out/secret"), "keep");
  EXPECT_TRUE(log.contains("cmd=X invalid")) << log.text();
}

// ---- 9: hard links ----------------------------------------------------------------------

TEST_F(Mfile, HardlinkListLinksBelowTheLinkDirectory) {
  ASSERT_TRUE(MakeTree(Root(), {{"t1", "one"}, "links/", {"links/old", "old"}, "ldir -> ../out"}));
  auto pair = [&](const std::string &link_dir) {
    return Esc(Root() + std::string("\0", 1) + link_dir + std::string("\0", 1));
  };
  struct Case {
    std::string link_dir;  // escaped, relative to the root
    std::string line;
    std::string reply;
  } cases[] = {
      {"links", Zz("new") + "\t" + Zz("t1"), "0\t"},
      {"links", Zz("old") + "\t" + Zz("t1"), "0\t"},
      {"", Zz("top") + "\t" + Zz("t1"), "0\t"},
      // First-link paths of the listing reader start with "/" for the root.
      {"links", Zz("abs") + "\t" + Zz("/t1"), "0\t"},
      {"links", Zz("m") + "\t" + Zz("missing"), Code(ENOENT) + "\t"},
      {"links", Zz("../../x") + "\t" + Zz("t1"), "-120\t"},
      {"links", Zz("y") + "\t" + Zz("../out/secret"), "-120\t"},
      {"links", Zz("y") + "\t" + Zz("ldir/secret"), "-120\t"},
      {Esc(".."), Zz("y") + "\t" + Zz("t1"), "-120\t"},
      {Esc("ldir"), Zz("y") + "\t" + Zz("t1"), "-120\t"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link_dir + " " + c.line);
    EXPECT_EQ(Run(MFILE_CMD_CREATE_HARDLINK_LIST, pair(c.link_dir), c.line), c.reply);
  }
  const ino_t ino = Lstat(R("t1")).st_ino;
  EXPECT_EQ(Lstat(R("links/new")).st_ino, ino);
  EXPECT_EQ(Lstat(R("links/old")).st_ino, ino);  // the file in the way was replaced
  EXPECT_EQ(Lstat(R("top")).st_ino, ino);
  EXPECT_EQ(Lstat(R("links/abs")).st_ino, ino);
  EXPECT_FALSE(PathExists(tmp_ / "out/y"));
  EXPECT_FALSE(PathExists(tmp_ / "y"));

  LogCapture log;
  EXPECT_EQ(Run(MFILE_CMD_CREATE_HARDLINK_LIST, pair("links"),
                Zz("z1") + "\t" + Zz("t1") + "\nno-tab\n" + Zz("z2") + "\t" + Zz("t1")),
            "0\t");
  EXPECT_FALSE(PathExists(R("links/z2")));
  EXPECT_TRUE(log.contains("invalid name_list")) << log.text();
}

// With an owner text, a line links only a regular file of that owner or of
// the service's user: whatever else stands at the first link's name (a file
// another user put there) is refused. The links' directory may be given as
// a descriptor the caller opened.
TEST_F(Mfile, HardlinkListWithAnOwnerLinksOnlyAFileOfThatOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of other owners";
  ASSERT_TRUE(MakeTree(Root(), {{"theirs", "t"}, {"other", "o"}, {"mine", "m"}, "links/"}));
  ASSERT_EQ(lchown(R("theirs").c_str(), 4242, 4242), 0);
  ASSERT_EQ(lchown(R("other").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkfifo(R("fifo").c_str(), 0600), 0);
  ASSERT_EQ(lchown(R("fifo").c_str(), 4242, 4242), 0);
  const int links_fd = open(R("links").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(links_fd, 0);
  const std::string by_fd = "/proc/self/fd/" + std::to_string(links_fd);
  auto pair = [&](const std::string &link_dir, const std::string &owner) {
    return Esc(Root() + std::string("\0", 1) + link_dir + std::string("\0", 1) + owner + std::string("\0", 1));
  };
  struct Case {
    std::string link_dir;
    std::string owner;
    std::string target;
    std::string reply;
  } cases[] = {
      {"links", "4242", "theirs", "0\t"},
      {"links", "4242", "mine", "0\t"},  // the service's own
      {"links", "4242", "other", Code(EACCES) + "\t"},
      {"links", "4242", "fifo", Code(EINVAL) + "\t"},
      {"links", "42x", "theirs", Code(EINVAL) + "\t"},
      {by_fd, "4242", "theirs", "0\t"},
      {by_fd, "4242", "other", Code(EACCES) + "\t"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link_dir + " " + c.owner + " " + c.target);
    const std::string name = "l" + std::to_string(++n);
    EXPECT_EQ(Run(MFILE_CMD_CREATE_HARDLINK_LIST, pair(c.link_dir, c.owner), Zz(name) + "\t" + Zz(c.target)),
              c.reply);
    struct stat st;
    const bool linked = lstat(R("links/" + name).c_str(), &st) == 0;
    EXPECT_EQ(linked, c.reply == "0\t");
    if (linked) {
      EXPECT_EQ(st.st_ino, Lstat(R(c.target)).st_ino);
    }
  }
  close(links_fd);
}

// ---- Requests and replies ----------------------------------------------------------------

TEST_F(Mfile, EmptyPathKeepsTheRootOfThePreviousRequest) {
  ASSERT_TRUE(MakeTree(Root(), {{"a", "x"}, {"b", "y"}}));
  // Before any directory was named there is none to work in.
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, "", Zz("a")), "-120\t");
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, Zz("a")), "0\t");
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, "", Zz("b")), "0\t");
  EXPECT_FALSE(PathExists(R("b")));
  // A path too long for the root refuses every name instead of cutting it.
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, std::string(5000, 'p'), Zz("a")), "-120\t");
}

TEST_F(Mfile, ReplyLargerThanTheBufferComesInPieces) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += Zz("m" + std::to_string(i)) + "\n";
  std::string want;
  for (int i = 0; i < 40; ++i) want += Code(ENOENT) + "\t";
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, Root(), list, 16), want);
}

// The reader of a reply that filled the buffer exactly meets the end record
// alone on its next call: that ends this reply at once, it is no leftover.
TEST_F(Mfile, EndRecordAloneAfterAFullBufferEndsTheReply) {
  std::string list;
  for (int i = 0; i < 8; ++i) list += Zz("m" + std::to_string(i)) + "\n";
  const std::string code = Code(ENOENT) + "\t";
  const int cap = static_cast<int>(8 * code.size());
  ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_DEL_FILE_LIST, Root().c_str(), list.c_str()), 0);
  ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 2000), 0);
  std::vector<char> buf(static_cast<size_t>(cap) + 1, 0x7f);
  ASSERT_EQ(libmfile_get_list_ret(ctx_, buf.data(), cap, "test"), cap);
  buf.assign(buf.size(), 0x7f);
  const uint64_t start = os_monotonic_ms();
  EXPECT_EQ(libmfile_get_list_ret(ctx_, buf.data(), cap, "test"), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_LT(os_monotonic_ms() - start, 1000u);

  // A reply abandoned before its end record leaves that record for the
  // next request's reader, which skips it.
  ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_DEL_FILE_LIST, Root().c_str(), list.c_str()), 0);
  ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 2000), 0);
  ASSERT_EQ(libmfile_get_list_ret(ctx_, buf.data(), cap, "test"), cap);
  EXPECT_EQ(Run(MFILE_CMD_DEL_FILE_LIST, Zz("m0")), code);
}

TEST_F(Mfile, ReaderTimesOutWhenNoReplyComes) {
  ctx_->timeout = 50;
  char buf[64];
  LogCapture log;
  EXPECT_EQ(libmfile_call_cmd(ctx_, 42, Root().c_str(), "x"), 0);
  EXPECT_EQ(libmfile_get_list_ret(ctx_, buf, sizeof buf, "none"), 0);
  EXPECT_TRUE(log.contains("invalid cmd=42")) << log.text();
  EXPECT_TRUE(log.contains("readlist timeout=50")) << log.text();
  // A lone end record left over from an earlier reply is skipped.
  qbuf_write(ctx_->reply_queue, "\n", 1);
  qbuf_write(ctx_->reply_queue, "7\t", 2);
  qbuf_write(ctx_->reply_queue, "\n", 1);
  EXPECT_EQ(libmfile_get_list_ret(ctx_, buf, sizeof buf, "x"), 2);
  EXPECT_STREQ(buf, "7\t");
}

// ---- Lists on several workers ---------------------------------------------------

// A write list of every kind of line (files, empty files, directories,
// links, refused names, a name given twice, two names of one file) gives,
// on four workers, the replies and the files that one thread gives. Each
// file written is a new one: two names of one file part.
TEST_F(Mfile, WriteListOnWorkersAnswersAsOneThreadDoes) {
  const uint32_t kReg = OS_FILE_TYPE_REG;
  const uint32_t kLink = OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK;
  std::string list;
  for (int i = 0; i < 90; ++i) {
    const std::string name = "f" + std::to_string(i);
    switch (i % 6) {
      case 0: list += WriteLine(Zz(name), kReg, std::string(static_cast<size_t>(i) * 41 % kMax + 1, 'a')); break;
      case 1: list += WriteLine(Zz(name), OS_FILE_TYPE_DIR, ""); break;
      case 2: list += WriteLine(Zz(name), kReg, ""); break;
      case 3: list += WriteLine(Zz("../" + name), kReg, "x"); break;
      case 4: list += WriteLine(Zz("busy"), kReg, name); break;  // a directory with entries
      default: list += WriteLine(Zz(name), kLink, "", Esc("t/" + name)); break;
    }
    list += "\n";
  }
  list += WriteLine(Zz("f0"), kReg, "second") + "\n";
  list += WriteLine(Zz("h1"), kReg, std::string(3000, 'L')) + "\n";
  list += WriteLine(Zz("h2"), kReg, "short") + "\n";
  std::string replies[2];
  const int workers[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    const std::string root = tmp_ / ("w" + std::to_string(workers[k]));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(root, {"busy/", {"busy/in", "x"}, {"h1", "old"}}));
    ASSERT_EQ(link((root + "/h1").c_str(), (root + "/h2").c_str()), 0);
    Reopen(workers[k]);
    ASSERT_NE(ctx_, nullptr);
    replies[k] = Run(MFILE_CMD_WRITE_FILE_LIST, root, list);
    EXPECT_EQ(ReadFile(root + "/f0"), "second");
    EXPECT_EQ(ReadFile(root + "/f84"), std::string(84 * 41 + 1, 'a'));
    EXPECT_EQ(ReadFile(root + "/f2"), "");
    EXPECT_TRUE(S_ISDIR(Lstat(root + "/f1").st_mode));
    EXPECT_TRUE(S_ISLNK(Lstat(root + "/f5").st_mode));
    EXPECT_EQ(ReadFile(root + "/h1"), std::string(3000, 'L'));
    EXPECT_EQ(ReadFile(root + "/h2"), "short");
    EXPECT_NE(Lstat(root + "/h1").st_ino, Lstat(root + "/h2").st_ino);
  }
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_NE(replies[0].find("1\t" + Code(EISDIR) + "\n"), std::string::npos) << replies[0];
  EXPECT_NE(replies[0].find("1\t-120\n"), std::string::npos) << replies[0];
}

// Compare lists queued back to back, each with failures among its lines,
// give on four workers the digest lines that one thread gives, each
// list's apart and in list order; a file asked for with a count below its
// size still shows the byte past it.
TEST_F(Mfile, CompareListsOnWorkersAnswerAsOneThreadDoes) {
  constexpr int kLists = 4;
  constexpr int kFiles = 150;
  auto data = [](int i) { return std::string(static_cast<size_t>(i) * 131 % 4000 + 1, static_cast<char>('a' + i % 26)); };
  std::string lists[kLists];
  std::string want[kLists];
  for (int l = 0; l < kLists; ++l) {
    for (int i = 0; i < kFiles; ++i) {
      const int f = l * kFiles + i;
      const std::string d = data(f);
      if (i % 37 == 5) {
        lists[l] += Zz("missing" + std::to_string(f)) + "\t10\n";
        want[l] += Code(ENOENT) + "\n";
      } else if (i % 41 == 7) {
        lists[l] += Zz("sub") + "\t10\n";
        want[l] += Code(EISDIR) + "\n";
      } else if (i % 10 == 3 && d.size() > 2) {
        lists[l] += Zz("c" + std::to_string(f)) + "\t" + std::to_string(d.size() - 2) + "\n";
        want[l] += "0\t" + std::to_string(d.size() - 1) + "\t" + Digest(d.substr(0, d.size() - 1)) + "\n";
      } else {
        lists[l] += Zz("c" + std::to_string(f)) + "\t" + std::to_string(d.size()) + "\n";
        want[l] += "0\t" + std::to_string(d.size()) + "\t" + Digest(d) + "\n";
      }
    }
  }
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const std::string root = tmp_ / ("w" + std::to_string(workers));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    for (int f = 0; f < kLists * kFiles; ++f) WriteFile(root + "/c" + std::to_string(f), data(f));
    Reopen(workers);
    ASSERT_NE(ctx_, nullptr);
    for (const std::string &list : lists)
      ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_HASH_FILE_LIST, root.c_str(), list.c_str()), 0);
    ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 15000), 0);
    for (int l = 0; l < kLists; ++l) {
      SCOPED_TRACE(l);
      const std::string reply = NextReply();
      EXPECT_EQ(reply, want[l]);
    }
  }
}

// Lists of every length around the number of records the service puts out
// at a time, run with workers and with none (the items then run as they
// are posted): whatever of a list's records the service still holds goes
// out ahead of its end record, and of a failed line's record.
TEST_F(Mfile, EveryRecordOfAListGoesOutBeforeItsEndAndItsFailures) {
  std::string lines[34], want[34];
  for (int i = 0; i < 34; ++i) {
    const std::string d(static_cast<size_t>(i) + 1, static_cast<char>('a' + i % 26));
    WriteFile(R("s" + std::to_string(i)), d);
    lines[i] = Zz("s" + std::to_string(i)) + "\t" + std::to_string(d.size()) + "\n";
    want[i] = "0\t" + std::to_string(d.size()) + "\t" + Digest(d) + "\n";
  }
  const std::string bad = Zz("../x") + "\t1\n";
  for (bool workers : {true, false}) {
    SCOPED_TRACE(workers);
    // Two processors, and another service running lists on them.
    libmfile_share_t share{2, 1};
    Reopen(4, kMax, workers ? nullptr : &share);
    ASSERT_NE(ctx_, nullptr);
    for (int n : {15, 16, 17, 32, 33}) {
      SCOPED_TRACE(n);
      std::string list, expect;
      for (int i = 0; i < n; ++i) {
        list += lines[i];
        expect += want[i];
      }
      EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, list), expect);
      EXPECT_EQ(Run(MFILE_CMD_HASH_FILE_LIST, list + bad + lines[33]), expect + "-120\n" + want[33]);
    }
    libmfile_close(ctx_);
    ctx_ = nullptr;
  }
}

// A compare queued right behind a write of the same name digests what the
// write left, though the write is slow and a thread is free to take the
// compare's item meanwhile.
TEST_F(Mfile, CompareBehindAWriteOfTheSameNameSeesTheWrittenData) {
  // Both items fit the data the service lets be in flight at once.
  constexpr uint32_t kBig = 3u << 20;
  Reopen(4, kBig + 8);
  ASSERT_NE(ctx_, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string d(kBig, static_cast<char>('a' + round));
    const std::string write = WriteLine(Zz("big"), OS_FILE_TYPE_REG, d) + "\n";
    const std::string compare = Zz("big") + "\t" + std::to_string(kBig) + "\n";
    ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, Root().c_str(), write.c_str()), 0);
    ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_HASH_FILE_LIST, Root().c_str(), compare.c_str()), 0);
    ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 15000), 0);
    std::string replies[2];
    for (std::string &reply : replies) reply = NextReply();
    EXPECT_EQ(replies[0], "0\t" + std::to_string(kBig) + "\n");
    EXPECT_EQ(replies[1], "0\t" + std::to_string(kBig) + "\t" + Digest(d) + "\n");
  }
}

// A service opened after another closed takes over its ring of items (and
// their buffers) unless the kept rings were dropped: either way it answers
// a write list that wraps the ring, and a read list behind it, as the
// first service did, and lands the same files.
TEST_F(Mfile, ServiceOnAKeptRingAnswersAsOnAFreshOne) {
  const uint32_t kReg = OS_FILE_TYPE_REG;
  std::string wlist, rlist;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i);
    wlist += WriteLine(Zz(name), kReg, std::string(static_cast<size_t>(i) * 53 % kMax + 1, 'a' + i % 26)) + "\n";
    rlist += Zz(name) + "\t64\n";
  }
  rlist += Zz("missing") + "\t4\n";
  struct Case {
    const char *what;
    bool drop;
  } cases[] = {{"first", false}, {"on the ring the first left", false}, {"after the kept rings were dropped", true}};
  std::string wrep[3], rrep[3];
  for (int k = 0; k < 3; ++k) {
    if (cases[k].drop) libmfile_rings_drop();
    Reopen(4);
    ASSERT_NE(ctx_, nullptr);
    const std::string root = tmp_ / ("k" + std::to_string(k));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    wrep[k] = Run(MFILE_CMD_WRITE_FILE_LIST, root, wlist);
    rrep[k] = Run(MFILE_CMD_READ_FILE_LIST, root, rlist);
    for (int i = 0; i < 150; i += 7)
      EXPECT_EQ(ReadFile(root + "/f" + std::to_string(i)),
                std::string(static_cast<size_t>(i) * 53 % kMax + 1, 'a' + i % 26))
          << cases[k].what << " f" << i;
    EXPECT_EQ(wrep[k], wrep[0]) << cases[k].what;
    EXPECT_EQ(rrep[k], rrep[0]) << cases[k].what;
  }
  EXPECT_EQ(std::count(wrep[0].begin(), wrep[0].end(), '\n'), 150) << wrep[0];
}

// The threads of the process now.
int Threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The threads of the process once those that ended have left the task
// list: a joined thread lingers there a moment, longer under an emulator.
int SettledThreads() {
  int n = Threads();
  for (int same = 0, i = 0; same < 10 && i < 400; ++i) {
    usleep(5000);
    const int m = Threads();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

// A service that shares the processors with others that fill them runs its
// files on its own thread and starts no worker; alone, or with processors
// to spare, it starts its workers. Either way the files and the reply are
// those of one thread, and the close gives its place back.
TEST_F(Mfile, ServiceBesideOthersFillingTheProcessorsStartsNoWorker) {
  struct Case {
    const char *what;
    bool shared;
    int32_t cpus;
    int32_t others;  // other services of the share running lists
    bool workers;
  };
  const Case cases[] = {
      {"no share", false, 0, 0, true},
      {"alone on one processor", true, 1, 0, true},
      {"processors to spare", true, 8, 1, true},
      {"one processor each", true, 2, 1, false},
      {"more services than processors", true, 2, 5, false},
  };
  std::string list;
  for (int i = 0; i < 40; ++i)
    list += WriteLine(Zz("f" + std::to_string(i)), OS_FILE_TYPE_REG, std::string(100 + i, 'a' + i % 26)) + "\n";
  std::string first;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = tmp_ / c.what;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    libmfile_share_t share{c.cpus, c.others};
    libmfile_close(ctx_);
    ctx_ = nullptr;
    const int before = SettledThreads();
    Reopen(4, kMax, c.shared ? &share : nullptr);
    ASSERT_NE(ctx_, nullptr);
    const std::string reply = Run(MFILE_CMD_WRITE_FILE_LIST, root, list);
    // The service thread, and the workers when they started.
    EXPECT_EQ(c.workers ? 5 : 1, Threads() - before);
    for (int i = 0; i < 40; i += 13)
      EXPECT_EQ(ReadFile(root + "/f" + std::to_string(i)), std::string(100 + i, 'a' + i % 26));
    if (first.empty()) first = reply;
    EXPECT_EQ(first, reply);
    libmfile_close(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(c.others, share.running);
  }
}

// New files made on workers get exactly the mode and owner of their line,
// whatever the umask would leave of the mode and whichever owner the
// system gives a new file: the first file of a directory, made before the
// service knows what new files get there, as much as those after it.
TEST_F(Mfile, NewFilesGetTheLineModeAndOwnerWhateverTheUmask) {
  struct Line {
    uint32_t mode;
    bool other_owner;  // 65534:65534 (root only)
  };
  const Line lines[] = {{0640, false}, {0666, false}, {0777, false}, {0600, true},
                        {04755, false}, {02750, true}, {01644, false}, {0444, false}};
  const bool root = geteuid() == 0;
  const mode_t umasks[] = {022, 077, 0};
  for (const mode_t um : umasks) {
    SCOPED_TRACE(um);
    const std::string dir = tmp_ / ("u" + std::to_string(um));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    Reopen(4);
    ASSERT_NE(ctx_, nullptr);
    std::string list;
    for (int i = 0; i < 48; ++i) {
      const Line &l = lines[i % 8];
      os_file_lstat_t st = Attrs(OS_FILE_TYPE_REG, 0100000 | l.mode);
      if (root && l.other_owner) st.uid = st.gid = 65534;
      char *b64 = str_base64_encode_dup("data", 4);
      std::vector<char> buf(1024);
      ASSERT_EQ(libmfile_write_sprintf(Zz("n" + std::to_string(i)).c_str(), &st, b64, buf.data(),
                                       static_cast<int>(buf.size())),
                0);
      os_free(b64);
      list += std::string(buf.data()) + "\n";
    }
    const mode_t old = umask(um);
    const std::string reply = Run(MFILE_CMD_WRITE_FILE_LIST, dir, list);
    umask(old);
    std::string want;
    for (int i = 0; i < 48; ++i) want += "0\t4\n";
    EXPECT_EQ(reply, want);
    for (int i = 0; i < 48; ++i) {
      SCOPED_TRACE(i);
      const Line &l = lines[i % 8];
      const struct stat st = Lstat(dir + "/n" + std::to_string(i));
      EXPECT_EQ(st.st_mode & 07777, l.mode);
      const uid_t uid = root && l.other_owner ? 65534 : getuid();
      const gid_t gid = root && l.other_owner ? 65534 : getgid();
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_EQ(st.st_gid, gid);
    }
  }
}

// Two requests that name one directory by two paths, each with the same
// name: the second one's file is the one left, as the list order says,
// though workers may take items of two requests at once.
TEST_F(Mfile, ANameInTwoRequestsOfOneDirectoryLandsInListOrder) {
  constexpr uint32_t kBig = 2u << 20;
  Reopen(4, kBig + 4);
  ASSERT_NE(ctx_, nullptr);
  const std::string other = Root() + "/.";
  // The first request's files are slow to write, the second's quick.
  std::string first;
  for (int i = 0; i < 3; ++i) first += WriteLine(Zz("s" + std::to_string(i)), OS_FILE_TYPE_REG, std::string(kBig, 'a')) + "\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string second;
    for (int i = 0; i < 3; ++i) second += WriteLine(Zz("s" + std::to_string(i)), OS_FILE_TYPE_REG, "b" + std::to_string(round)) + "\n";
    ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, Root().c_str(), first.c_str()), 0);
    ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, other.c_str(), second.c_str()), 0);
    ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 5000), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadFile(R("s" + std::to_string(i))), "b" + std::to_string(round)) << i;
    // Both replies are there, in order; the reader drains them.
    for (int r = 0; r < 2; ++r) NextReply();
  }
}

// A service with the smallest data buffer puts out the results of a long
// write list to a reader whose buffer holds just that: results put out
// together never make a record larger than a read frame can be.
TEST_F(Mfile, ResultsOfALongListFitAReaderOfTheSmallestBuffer) {
  Reopen(4, 4096);
  ASSERT_NE(ctx_, nullptr);
  std::string list, want;
  for (int i = 0; i < 2000; ++i) {
    list += WriteLine(Zz("e" + std::to_string(i)), OS_FILE_TYPE_REG, "") + "\n";
    want += "0\t0\n";
  }
  EXPECT_EQ(Run(MFILE_CMD_WRITE_FILE_LIST, Root(), list, 4096), want);
}

// The first file of a read list is large and the files after it are small:
// they are read meanwhile, and their frames still follow its own.
TEST_F(Mfile, ReadListKeepsListOrderWhenTheFirstFileIsSlow) {
  constexpr uint32_t kBig = 8u << 20;
  Reopen(4, kBig + 4);
  ASSERT_NE(ctx_, nullptr);
  WriteFile(R("big"), std::string(kBig, 'B'));
  std::string list = Zz("big") + "\t" + std::to_string(kBig) + "\n";
  auto data = [](int i) { return std::string(static_cast<size_t>(i) * 97 % 3000, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < 30; ++i) {
    const std::string name = "r" + std::to_string(i);
    if (i != 17) WriteFile(R(name), data(i));
    list += Zz(name) + "\t4000\n";
  }
  const std::vector<Frame> f = Frames(Run(MFILE_CMD_READ_FILE_LIST, Root(), list, static_cast<int>(kBig) + 8));
  ASSERT_EQ(f.size(), 31u);
  EXPECT_EQ(f[0].kind, MFILE_FRAME_DATA);
  EXPECT_EQ(f[0].code_or_data.size(), kBig);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const Frame &fr = f[static_cast<size_t>(i) + 1];
    if (i == 17) {  // one failure among many
      EXPECT_EQ(fr.kind, MFILE_FRAME_OPEN_ERR);
      EXPECT_EQ(fr.code_or_data, Code(ENOENT));
    } else {
      EXPECT_EQ(fr.kind, MFILE_FRAME_DATA);
      EXPECT_EQ(fr.code_or_data, data(i));
    }
  }
}

// Lists queued back to back run on the workers without the service
// waiting for each list's end: every reply still holds its own list's
// results, in order, and a command of another kind behind them answers
// after them.
TEST_F(Mfile, ListsQueuedBackToBackKeepTheirRepliesApartAndInOrder) {
  Reopen(4);
  ASSERT_NE(ctx_, nullptr);
  constexpr int kLists = 6;
  constexpr int kFiles = 40;
  for (int l = 0; l < kLists; ++l) {
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
      // A bad name in each list shows where its replies stand.
      const std::string name = i == l ? "../x" : "l" + std::to_string(l) + "_" + std::to_string(i);
      list += WriteLine(Zz(name), OS_FILE_TYPE_REG, std::string(static_cast<size_t>(100 + l * 50 + i), 'a' + l)) + "\n";
    }
    ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, Root().c_str(), list.c_str()), 0);
  }
  ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_DEL_FILE_LIST, Root().c_str(), (Zz("l0_1") + "\n").c_str()), 0);
  ASSERT_EQ(cmder_wait_idle(ctx_->cmder, 5000), 0);
  for (int l = 0; l <= kLists; ++l) {
    SCOPED_TRACE(l);
    const std::string reply = NextReply();
    if (l == kLists) {
      EXPECT_EQ(reply, "0\t");
      break;
    }
    std::string want;
    for (int i = 0; i < kFiles; ++i) want += i == l ? "1\t-120\n" : "0\t" + std::to_string(100 + l * 50 + i) + "\n";
    EXPECT_EQ(reply, want);
  }
  EXPECT_EQ(ReadFile(R("l5_39")), std::string(100 + 5 * 50 + 39, 'f'));
  EXPECT_NE(access(R("l0_1").c_str(), F_OK), 0);
}

// A close right after a long list was posted waits for all of it: every
// file is whole once the close returns, and no worker writes after it.
TEST_F(Mfile, CloseInTheMiddleOfAWriteListFinishesIt) {
  Reopen(4);
  ASSERT_NE(ctx_, nullptr);
  std::string list;
  for (int i = 0; i < 1500; ++i) list += WriteLine(Zz("c" + std::to_string(i)), OS_FILE_TYPE_REG, std::to_string(i)) + "\n";
  ASSERT_EQ(libmfile_call_cmd(ctx_, MFILE_CMD_WRITE_FILE_LIST, Root().c_str(), list.c_str()), 0);
  libmfile_close(ctx_);
  ctx_ = nullptr;
  for (int i = 0; i < 1500; i += 7) EXPECT_EQ(ReadFile(R("c" + std::to_string(i))), std::to_string(i)) << i;
  EXPECT_EQ(ReadFile(R("c1499")), "1499");
}

TEST(MfileName, EveryCommandHasItsName) {
  const char *want[] = {"unkown(0)",           "mfile_read_file_list", "mfile_create_dir_list.",
                        "mfile_write_file_list", "mfile_del_file_list",  "mfile_del_dir_files",
                        "mfile_del_dir_list",   "mfile_del_dir_dirs",   "mfile_init_sync_list",
                        "mfile_create_hardlink_list", "mfile_hash_file_list", "unkown(11)"};
  for (int i = 0; i <= 11; ++i) EXPECT_STREQ(mfile_cmd_2_name(i), want[i]) << i;
}

TEST(MfileOpen, ShortMemoryIsReportedThroughErrp) {
  for (int nth : {1, 2}) {  // the context, then the data buffer
    SCOPED_TRACE(nth);
    vperror_t err{};
    libmfile_param_t p{};
    p.max_mfile_size = kMax;
    p.errp = &err;
    LogCapture log;
    FailNthAlloc fail(nth);
    EXPECT_EQ(libmfile_open(&p), nullptr);
    EXPECT_EQ(err.code, VERR_NO_MEMORY);
    EXPECT_TRUE(log.contains("max_mfile_size=4096 alloc failed")) << log.text();
  }
}

}  // namespace

// Text commands and the listing and batch channels: the exact argument
// texts, the gates that send nothing, and replies copied out bounded.
#include <algorithm>
#include <functional>

#include "kmsd_wire.h"
#include "libpal/string/str_escape.h"
#include "libpwd/libpwd.h"

namespace {

os_file_lstat_t Attrs() {
  os_file_lstat_t st{};
  st.link = "t\tx";
  st.type = 2;
  st.mode = 0644;
  st.mode_alt = 0755;
  st.uid = 1000;
  st.gid = 100;
  st.atime = 0x10;
  st.mtime = 0x20;
  st.ctime = 0x30;
  return st;
}

TEST_F(KmsdHandleTest, FileIoctlCommandsSendTheirTexts) {
  const os_file_lstat_t st = Attrs();
  os_file_times_t t{};
  t.atime = {100, 5};
  t.mtime = {101, 0};
  t.ctime = {0, 0};
  struct Case {
    const char *what;
    std::function<int()> call;
    uint32_t cmd;
    std::string text;
  } cases[] = {
      {"lutime", [&] { return kmsd_cli_lutime(c_, "/p", &t); }, 10030, "/p\t100\t101\t0\t5\t0\t0"},
      {"utime", [&] { return kmsd_cli_utime(c_, "/p", &t); }, 10029, "/p\t100\t101\t0\t5\t0\t0"},
      {"set_lstat", [&] { return kmsd_cli_set_lstat(c_, &st); }, 10039, "2\t1a4\t1ed\t30\t20\t10\t1000\t100"},
      {"set_lstat_path", [&] { return kmsd_cli_set_lstat_path(c_, "a\tb", &st); }, 10038,
       "a\\tb\t2\t1a4\t1ed\t30\t20\t10\t1000\t100"},
      {"create", [&] { return kmsd_cli_create_file_or_dir(c_, "n\nm", &st); }, 10040,
       "n\\nm\tt\\tx\t2\t1a4\t1ed\t30\t20\t10\t1000\t100"},
      // The list travels escaped twice: its marks become "\\0".
      {"create list", [&] { return kmsd_cli_create_file_or_dir_zz(c_, "a\0b\0", &st); }, 10041,
       "a\\\\0b\\\\0\\\\0\tt\\tx\t2\t1a4\t1ed\t30\t20\t10\t1000\t100"},
      {"mkdirs", [&] { return kmsd_cli_mkdirs(c_, "/a/b"); }, 10042, "/a/b"},
      {"rmdir2", [&] { return kmsd_cli_rmdir2(c_, "/a", 1); }, 10036, "/a\t1"},
      {"remove2", [&] { return kmsd_cli_remove2(c_, "/a", 0); }, 10037, "/a\t0"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FeedOk();
    EXPECT_EQ(0, k.call());
    const std::vector<WireReq> reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(KMSD_REQ_FILE_IOCTL, reqs[0].code);
    EXPECT_EQ(k.cmd, reqs[0].U("cmd"));
    EXPECT_EQ(k.text, reqs[0].Text());
  }
}

TEST_F(KmsdHandleTest, CallsThatAnswerWithoutARequest) {
  const os_file_lstat_t st = Attrs();
  EXPECT_EQ(KMSD_CLI_EMPTY_PATH, kmsd_cli_create_file_or_dir_zz(c_, "\0", &st));
  Server("1.6.2");
  uint32_t flags = 0;
  EXPECT_EQ(0, kmsd_cli_hash_flags(c_, &flags));
  EXPECT_EQ(0x3FFu, flags);
  EXPECT_EQ(0, kmsd_cli_hash_get2(nullptr, nullptr, 0));
  Server("1.7.7");
  EXPECT_EQ(-1, kmsd_cli_rmdir2(c_, "/a", 0));
  EXPECT_EQ(VERR_NOT_IMPLEMENTED, err_.code);
  EXPECT_TRUE(Sent().empty());

  Server("1.8.5");
  FeedData("1f");
  EXPECT_EQ(0, kmsd_cli_hash_flags(c_, &flags));
  EXPECT_EQ(0x1Fu, flags);
}

TEST_F(KmsdHandleTest, BatchCommandsEscapeTheirFields) {
  const std::string tabs(3000, '\t');
  std::string escaped_tabs;
  for (size_t i = 0; i < tabs.size(); i++) escaped_tabs += "\\t";
  std::string plain;
  for (int i = 0; i < 2000; i++) plain += "QUJD" + std::to_string(i % 10);
  struct Case {
    const char *what;
    std::function<int()> call;
    uint32_t cmd;
    std::string text;
  } cases[] = {
      // Long lists first: the shorter texts after them carry nothing of theirs.
      {"a list that is all escapes", [&] { return kmsd_cli_mfile_call(c_, 10135, "d", tabs.c_str()); }, 10135,
       "d\t" + escaped_tabs},
      {"a long plain list", [&] { return kmsd_cli_mfile_call(c_, 10135, "d", plain.c_str()); }, 10135, "d\t" + plain},
      {"call", [&] { return kmsd_cli_mfile_call(c_, 10133, "a\tb", "x"); }, 10133, std::string("a\\tb\tx")},
      {"no dir", [&] { return kmsd_cli_mfile_call(c_, 10135, nullptr, "l\n"); }, 10135, "\tl\\n"},
      {"no data", [&] { return kmsd_cli_mfile_call(c_, 10136, "d", nullptr); }, 10136, "d"},
      {"del_dir_files", [&] { return kmsd_cli_mfile_del_dir_files(c_, "d\\", "ignored"); }, 10138, "d\\\\\t"},
      {"hardlinks", [&] { return kmsd_cli_mfile_create_hardlink_list(c_, "d", "a"); }, 10141, "d\ta"},
      {"rdir_open without patterns",
       [&] {
         kmsd_rdir_opts_t o{};
         o.flags = 0x2a;
         o.timeout = 3000;
         return kmsd_cli_rdir_open(c_, "/r", &o);
       },
       10120, "/r\t2a\t3000\t\t\t\t\t"},
      {"rdir_open with patterns",
       [&] {
         kmsd_rdir_opts_t o{};
         o.include = "*.c\t";
         o.misc_exclude = "m";
         return kmsd_cli_rdir_open(c_, "/r", &o);
       },
       10120, "/r\t0\t0\t*.c\\t\t\t\t\tm"},
      {"rdir_enum", [&] { return kmsd_cli_rdir_enum(c_, "/r/s"); }, 10122, "/r/s"},
      {"mfile_open",
       [&] {
         kmsd_mfile_opts_t o{1048576, 5000, 1, 0xFFFFFFFFu, 7, 0644, 0755};
         return kmsd_cli_mfile_open(c_, &o);
       },
       10130, "1048576\t5000\t1\tffffffff\t7\t1a4\t1ed"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FeedData("");
    EXPECT_EQ(0, k.call());
    const std::vector<WireReq> reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(KMSD_REQ_IOCTL2, reqs[0].code);
    EXPECT_EQ(k.cmd, reqs[0].U("cmd"));
    // Sent with its NUL.
    EXPECT_EQ(k.text + std::string(1, '\0'), reqs[0].B("data"));
  }
}

// About 100 KiB of Base64-like text with nothing to escape: more than one
// growth of a request's room.
std::string LongPlainText() {
  std::string plain;
  for (int i = 0; i < 20000; i++) plain += "QUJD" + std::to_string(i % 10);
  return plain;
}

// A list sent without waiting is written into its request as the waiting
// call writes it, however many escapes it holds; a shorter one after a
// longer one carries nothing of it.
TEST_F(KmsdHandleTest, BatchCallBehindSendsTheTextOfTheWaitingCall) {
  std::string escaped_tabs;
  for (int i = 0; i < 3000; i++) escaped_tabs += "\\t";
  const std::string plain = LongPlainText();
  const struct {
    const char *what;
    const char *dir;
    std::string data;
    std::string text;
  } cases[] = {
      {"all escapes", "d", std::string(3000, '\t'), "d\t" + escaped_tabs},
      {"long and plain", "d\\", plain, "d\\\\\t" + plain},
      {"one line", "a\tb", "n\tf\n", "a\\tb\tn\\tf\\n"},
      {"empty", "d", "", "d\t"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, k.dir, k.data.c_str(), 8));
    const std::vector<WireReq> reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(10135u, reqs[0].U("cmd"));
    EXPECT_EQ(0u, reqs[0].U("olen"));
    EXPECT_EQ(k.text + std::string(1, '\0'), reqs[0].B("data"));
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) FeedData("");
  char buf[16];
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(0, c_->wb_n);
}

// A batch request made in place, its text escaped by the caller, is the
// request the call behind makes of the plain text, fields and bytes; its
// room may be left partly unused, and text past the room is refused
// unsent.
TEST_F(KmsdHandleTest, MadeBatchRequestIsTheRequestOfTheCallBehind) {
  const std::string plain = LongPlainText();
  const struct {
    const char *what;
    const char *dir;
    std::string data;
    uint32_t room;  // beyond the escaped text
  } cases[] = {
      {"one line with escapes", "a\tb", "n\tf\\\n", 0},
      {"long and plain, room to spare", "d\\", plain + "\n", 4096},
      {"no text", "d", "", 3},
  };
  kmsd_cli_mreq_t *r = kmsd_cli_mreq_new();
  ASSERT_NE(r, nullptr);
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, k.dir, k.data.c_str(), 8));
    const std::vector<WireReq> want = Requests();
    ASSERT_EQ(1u, want.size());
    char *esc = str_escape_tab_n(k.data.data(), (int)k.data.size());
    ASSERT_NE(esc, nullptr);
    const uint32_t len = (uint32_t)strlen(esc);
    char *at = kmsd_cli_mreq_begin(r, 10135, k.dir, len + k.room);
    ASSERT_NE(at, nullptr);
    memcpy(at, esc, len);
    os_free(esc);
    EXPECT_EQ(0, kmsd_cli_mfile_send_made(c_, r, len, 8));
    const std::vector<WireReq> got = Requests();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(want[0].code, got[0].code);
    EXPECT_EQ(want[0].num, got[0].num);
    EXPECT_EQ(want[0].bytes, got[0].bytes);
  }
  for (size_t i = 0; i < 2 * (sizeof cases / sizeof cases[0]); i++) FeedData("");
  char buf[16];
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(1u, Requests().size());

  // Text past the room, and a request not begun, go nowhere.
  ASSERT_NE(nullptr, kmsd_cli_mreq_begin(r, 10135, "d", 4));
  EXPECT_EQ(-1, kmsd_cli_mfile_send_made(c_, r, 5, 8));
  kmsd_cli_mreq_t *fresh = kmsd_cli_mreq_new();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(-1, kmsd_cli_mfile_send_made(c_, fresh, 0, 8));
  EXPECT_EQ(0u, Requests().size());
  EXPECT_EQ(0, c_->wb_n);
  kmsd_cli_mreq_free(fresh);
  kmsd_cli_mreq_free(r);
}

// A room that would pass the frame limit (or wrap a 32-bit size) is
// refused at the start, and the record, its buffer kept, makes the next
// request as before.
TEST_F(KmsdHandleTest, MadeBatchRequestOverTheFrameLimitIsRefusedAndTheRecordStaysUsable) {
  kmsd_cli_mreq_t *r = kmsd_cli_mreq_new();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(nullptr, kmsd_cli_mreq_begin(r, 10135, "d", 64));
  for (uint32_t room : {(uint32_t)INT32_MAX - 4000, (uint32_t)INT32_MAX, UINT32_MAX - 1, UINT32_MAX}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(nullptr, kmsd_cli_mreq_begin(r, 10135, "d", room));
    EXPECT_EQ(0, kmsd_cli_mreq_made(r));
  }
  char *at = kmsd_cli_mreq_begin(r, 10135, "d", 2);
  ASSERT_NE(at, nullptr);
  memcpy(at, "ok", 2);
  EXPECT_EQ(0, kmsd_cli_mfile_send_made(c_, r, 2, 8));
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(std::string("d\tok") + std::string(1, '\0'), reqs[0].B("data"));
  FeedData("");
  FeedData("");
  char buf[4];
  EXPECT_EQ(0, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  kmsd_cli_mreq_free(r);
}

// With recovery on, a made request's buffer goes with it and is kept for a
// resend until answered; then the caller takes it back, and the next
// requests are made in the same buffers: a pipe of requests in flight
// makes no new ones in its steady state. Buffers not taken back are freed
// with the connection.
TEST_F(KmsdHandleTest, MadeRequestsKeptForAResendComeBackToTheCallerOnceAnswered) {
  c_->reconnect = 1;
  constexpr int kInFlight = 3;
  kmsd_cli_mreq_t *r[kInFlight];
  void *bufs[kInFlight];
  for (int i = 0; i < kInFlight; i++) {
    r[i] = kmsd_cli_mreq_new();
    ASSERT_NE(r[i], nullptr);
    char *at = kmsd_cli_mreq_begin(r[i], 10135, "d", 1000);
    ASSERT_NE(at, nullptr);
    bufs[i] = r[i]->buf.buf;
    memcpy(at, "l\\n", 3);
    ASSERT_EQ(0, kmsd_cli_mfile_send_made(c_, r[i], 3, 8));
    EXPECT_EQ(nullptr, r[i]->buf.buf) << "the kept request's buffer went with it";
    EXPECT_EQ(0, kmsd_cli_mreq_reclaim(c_, r[i])) << "not answered yet";
  }
  EXPECT_EQ(kInFlight, (int)c_->wb_n);
  EXPECT_EQ(kInFlight, (int)Requests().size());
  for (int i = 0; i < kInFlight; i++) FeedData("");
  char buf[16];
  FeedData("0\t4\n");
  EXPECT_EQ(4, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(0, c_->wb_n);
  std::vector<void *> back;
  for (int i = 0; i < kInFlight; i++) {
    ASSERT_EQ(1, kmsd_cli_mreq_reclaim(c_, r[i]));
    back.push_back(r[i]->buf.buf);
    // The same room again: made where it was, no new block.
    char *at = kmsd_cli_mreq_begin(r[i], 10135, "d", 1000);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(back.back(), r[i]->buf.buf);
  }
  std::sort(back.begin(), back.end());
  std::vector<void *> sent(bufs, bufs + kInFlight);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, back);
  kmsd_cli_mreq_t *more = kmsd_cli_mreq_new();
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(0, kmsd_cli_mreq_reclaim(c_, more)) << "every buffer given back once";
  EXPECT_EQ(0, kmsd_cli_mreq_reclaim(c_, r[0])) << "a record holding a buffer takes none";
  kmsd_cli_mreq_free(more);
  // Answered and not taken back: the connection frees them at its end.
  for (int i = 0; i < kInFlight; i++) {
    ASSERT_EQ(0, kmsd_cli_mfile_send_made(c_, r[i], 0, 8));
    kmsd_cli_mreq_free(r[i]);
  }
  for (int i = 0; i < kInFlight; i++) FeedData("");
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(kInFlight, (int)c_->wb_backs);
  Requests();
  c_->reconnect = 0;
}

// Batch lists sent without waiting: the same request as the waiting call;
// the acceptances are read, oldest first, before the next request, and a
// refused one fails that request (not sent) once every reply in flight is
// read, so no later reply is taken for another's.
TEST_F(KmsdHandleTest, BatchCallsBehindAreReadBeforeTheNextRequestAndStopAtARefusal) {
  EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, "d", "l1\n", 8));
  EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, "d", "l2\n", 8));
  EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, "d", "l3\n", 8));
  EXPECT_EQ(3, c_->wb_n);
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(10135u, reqs[2].U("cmd"));
  EXPECT_EQ(0u, reqs[2].U("olen"));
  EXPECT_EQ(std::string("d\tl3\\n") + std::string(1, '\0'), reqs[2].B("data"));

  // All accepted: the results are read behind the acceptances.
  char buf[16];
  FeedData("");
  FeedData("");
  FeedData("");
  FeedData("0\t4\n");
  EXPECT_EQ(4, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(0, memcmp(buf, "0\t4\n", 4));
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(1u, Requests().size());

  // The second of three refused: the question for results fails unsent.
  for (int i = 0; i < 3; i++) EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, "d", "l\n", 8));
  Requests();
  FeedData("");
  FeedErr(12, "Cannot allocate memory");
  FeedData("");
  EXPECT_EQ(-1, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  EXPECT_EQ(12, err_.code);
  EXPECT_STREQ("Cannot allocate memory", vperror_str(&err_));
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(0u, Requests().size());

  // A window of one waits for its reply as the plain call does.
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_mfile_call_behind(c_, 10135, "d", "l\n", 1));
  EXPECT_EQ(0, c_->wb_n);
}

TEST_F(KmsdHandleTest, ChannelRepliesAreCopiedAtMostToTheCapacity) {
  char buf[8];
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_rdir_read_item_list(c_, buf, sizeof(buf)));
  FeedData("0123456789");
  EXPECT_EQ(8, kmsd_cli_rdir_read_item_list(c_, buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf, "01234567", 8));
  FeedData("abc");
  EXPECT_EQ(3, kmsd_cli_mfile_get_list_ret(c_, buf, sizeof(buf), nullptr));
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(8u, reqs[1].U("olen"));
  EXPECT_EQ(std::string(1, '\0'), reqs[2].B("data"));

  // Texts that come without a NUL are read from a terminated copy.
  char id[4];
  FeedData("100000");
  EXPECT_EQ(0, kmsd_cli_get_id_by_name(c_, "uid", "bob", id, sizeof(id)));
  EXPECT_STREQ("100", id);
  reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("uid\tbob", reqs[0].Text());

  os_dirent_t e{};
  const std::string line = "1\t493\t0\t0\t1\t2\t3\t4096\t0\t0\t0\t2\t1\t0\t77\t4096\t8\tsub\tlnk";
  FeedData(line);
  EXPECT_EQ(0, kmsd_cli_ldirent(c_, "/a\tb", 1, &e));
  EXPECT_STREQ("sub", e.name);
  EXPECT_STREQ("lnk", e.link);
  EXPECT_EQ(77u, e.st.ino);
  reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("/a\\tb\t1", reqs[0].Text());
  EXPECT_EQ(0x80000u, reqs[0].U("olen"));
}

TEST_F(KmsdHandleTest, ServerConfigurationCarriesTheCredentialsEncrypted) {
  str_safecopy(c_->lkey, sizeof(c_->lkey), "k3y");
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_set_conf(c_, "port=1\nuser=bob\npasswd=pw\n"));
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  char u[64], p[64];
  ASSERT_EQ(0, libpwd_encode("bob", "k3y", u, sizeof(u)));
  ASSERT_EQ(0, libpwd_encode("pw", "k3y", p, sizeof(p)));
  EXPECT_EQ(std::string("port=1\nuser=") + u + "\npasswd=" + p + "\n", reqs[0].Text());

  // Without both values the text goes as it is.
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_set_conf(c_, "user=bob\n"));
  EXPECT_EQ("user=bob\n", Requests()[0].Text());

  int ro = -1;
  FeedData("a=1\nallow_set_readonly=0\n");
  EXPECT_EQ(0, kmsd_cli_allow_set_readonly(c_, &ro));
  EXPECT_EQ(0, ro);
  FeedData("allow_set_readonly=yes");
  EXPECT_EQ(0, kmsd_cli_allow_set_readonly(c_, &ro));
  EXPECT_EQ(1, ro);
}

}  // namespace

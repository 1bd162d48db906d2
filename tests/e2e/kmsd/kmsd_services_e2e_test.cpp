// The built kmsd's listing and batch services, driven with the client's
// ioctl2 texts: the listing text equals the local service's for the same
// tree and options, replies are cut to olen and come back whole over several
// reads, every batch command answers per item, and nothing outside the
// session's root changes, whatever names and directories a client sends.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir.h"
#include "librdir/rdir_list.h"
#include "support/tree_snapshot.h"

namespace kmsd_services_e2e {

using namespace kmsd_e2e;

std::string Esc(const std::string &s) {
  char *e = str_escape_tab_n(s.data(), (int)s.size());
  std::string r = e != nullptr ? e : "";
  os_free(e);
  return r;
}

struct ListOpts {
  uint32_t flags;
  const char *include, *exclude, *dir_include, *dir_exclude;
};

// One listing stream as a reader sees it: per-directory mode keeps the 'F'
// and 'D' streams apart (chunks may be cut differently), recursive mode is
// one text.
struct Listing {
  std::string f, d, rec;
  bool Done(bool recursive) const {
    if (recursive) return rec.size() >= 2 && rec.compare(rec.size() - 2, 2, "\r\r") == 0;
    return f.find('\r') != std::string::npos && d.find('\r') != std::string::npos;
  }
  // Adds one chunk: per-directory chunks carry their stream's prefix.
  void Add(const std::string &chunk, bool recursive) {
    if (recursive)
      rec += chunk;
    else
      (chunk[0] == 'D' ? d : f) += chunk.substr(1);
  }
};

Listing LocalListing(const std::string &root, const std::string &sub, const ListOpts &o) {
  vperror_t err{};
  librdir_param_t p{};
  p.flags = o.flags;
  p.timeout = 2000;
  p.include = const_cast<char *>(o.include);
  p.exclude = const_cast<char *>(o.exclude);
  p.dir_include = const_cast<char *>(o.dir_include);
  p.dir_exclude = const_cast<char *>(o.dir_exclude);
  p.errp = &err;
  Listing l;
  librdir_ctx_t *ctx = librdir_open(root.c_str(), &p);
  EXPECT_NE(nullptr, ctx) << vperror_str(&err);
  if (ctx == nullptr) return l;
  const bool rec = (o.flags & RDIR_FLAG_RECURSIVE) != 0;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < 2; i++) {
    if (i == 1) {
      if (rec || sub.empty()) break;
      l = Listing();
      librdir_enum_dir(ctx, (root + "/" + sub).c_str());
    }
    while (!l.Done(rec)) {
      const int n = librdir_read_item_list(ctx, buf.data(), (int)buf.size());
      if (n <= 0) break;
      l.Add(std::string(buf.data(), (size_t)n), rec);
    }
  }
  librdir_close(ctx);
  return l;
}

class KmsdServices : public ClientSuite {
 protected:
  void Start(const std::string &server = "") {
    d_ = std::make_unique<Daemon>(DaemonOptions{"", server, "", false});
    ASSERT_TRUE(d_->Start()) << d_->Log();
    // The connection keeps reporting its failures here.
    c_ = kmsd_cli_connect(d_->Url().c_str(), &err_);
    ASSERT_NE(nullptr, c_) << vperror_str(&err_);
    tree_ = d_->root() + "/tree";
    outside_ = d_->dir() + "/outside";
    ASSERT_TRUE(MakeTree(d_->dir(), {"outside/", {"outside/sentinel", "keep me"}, "outside/sub/"}));
    MakeDir(tree_);
    ASSERT_TRUE(MakeTree(tree_, {{"a.txt", "alpha"},
                                 {"b.log", "bravo log"},
                                 "sub/",
                                 {"sub/c.txt", "charlie"},
                                 "sub/deep/",
                                 {"sub/deep/d.txt", "delta"},
                                 {"back\\slash", "a backslash name"},
                                 "ln -> a.txt",
                                 "out -> " + outside_}));
    // Reading a link or a directory moves its access time (relatime) when
    // that is not past its change time: with one in the future, the local
    // listing and the daemon's, made a second apart, show the same times.
    for (const char *l : {"ln", "out", "sub/deep", "sub"}) {
      struct timespec ts[2];
      clock_gettime(CLOCK_REALTIME, &ts[1]);
      ts[0] = ts[1];
      ts[0].tv_sec += 3600;
      ASSERT_EQ(0, utimensat(AT_FDCWD, (tree_ + "/" + l).c_str(), ts, AT_SYMLINK_NOFOLLOW)) << l;
    }
    before_ = SnapshotTree(outside_);
  }
  void TearDown() override {
    if (c_ != nullptr) kmsd_cli_exit(c_);
    if (d_ != nullptr) {
      EXPECT_EQ(before_, SnapshotTree(outside_)) << "something outside the root changed";
      EXPECT_EQ(0, d_->Stop());
    }
  }

  // One ioctl2 with a text and its NUL (or no data); the reply data.
  int Ioctl(uint32_t cmd, const std::string *text, std::string *out = nullptr, int olen = 1 << 20) {
    std::string buf((size_t)olen, '\0');
    int n = 0;
    const int rc = cli_ioctl2(c_, 0, cmd, text != nullptr ? text->c_str() : nullptr,
                              text != nullptr ? (int)text->size() + 1 : 0, &buf[0], olen, &n);
    if (out != nullptr) out->assign(buf.data(), rc == 0 ? (size_t)n : 0);
    return rc;
  }
  int Ioctl(uint32_t cmd, const std::string &text) { return Ioctl(cmd, &text); }
  int32_t LastErr() const { return c_->last_error; }  // the server's status of the last refusal

  int OpenListing(const std::string &dir, const ListOpts &o) {
    char t[256];
    snprintf(t, sizeof t, "%s\t%x\t%d\t", Esc(dir).c_str(), o.flags, 2000);
    return Ioctl(10120, std::string(t) + Esc(o.include) + "\t" + Esc(o.exclude) + "\t" + Esc(o.dir_include) + "\t" +
                            Esc(o.dir_exclude) + "\t");
  }
  // Asks for dirs in one listing exchange (KMSD_IOCTL2_RDIR_LIST), then
  // exchanges until n directories are whole: one Listing each, in the
  // order they came.
  std::vector<Listing> Exchange(const std::vector<std::string> &dirs, size_t n) {
    std::vector<Listing> got(1);
    std::string text = "65536\t" + std::to_string(dirs.size());
    for (const std::string &d : dirs) text += "\t" + Esc(d);
    const uint64_t end = os_monotonic_ms() + 15000;
    while (got.size() <= n && os_monotonic_ms() < end) {
      std::string reply;
      EXPECT_EQ(0, Ioctl(KMSD_IOCTL2_RDIR_LIST, &text, &reply)) << LastErr();
      text = "65536\t0";
      uint32_t pos = 0, len = 0;
      const char *piece = nullptr;
      int r;
      while ((r = kmsd_rdir_list_next(reply.data(), (uint32_t)reply.size(), &pos, 65536, &piece, &len)) == 1) {
        got.back().Add(std::string(piece, len), false);
        if (got.back().Done(false)) got.emplace_back();
      }
      EXPECT_EQ(0, r) << "malformed reply";
      if (r != 0) break;
    }
    got.pop_back();
    return got;
  }
  Listing ReadListing(bool rec, int olen) {
    Listing l;
    const uint64_t end = os_monotonic_ms() + 15000;
    while (!l.Done(rec) && os_monotonic_ms() < end) {
      std::string chunk;
      EXPECT_EQ(0, Ioctl(10123, nullptr, &chunk, olen));
      EXPECT_LE((int)chunk.size(), olen);
      if (!chunk.empty()) l.Add(chunk, rec);
    }
    return l;
  }

  void OpenBatch() {
    ASSERT_EQ(0, Ioctl(10130, std::string("1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed"))) << LastErr();
  }
  // One batch command and its whole reply.
  // The reply of a batch request. With items, it is read until it holds
  // that many results, each ended by sep (a loaded machine may pause
  // between two of them); without, an empty read after some text ends it.
  std::string Batch(uint32_t cmd, const std::string &dir, const std::string &list, size_t items = 0,
                    char sep = '\t') {
    if (Ioctl(cmd, Esc(dir) + "\t" + Esc(list)) != 0) return "error " + std::to_string(LastErr());
    std::string all, part;
    const uint64_t end = os_monotonic_ms() + 15000;
    while (os_monotonic_ms() < end) {
      const std::string name = "test";
      EXPECT_EQ(0, Ioctl(10132, &name, &part));
      all += part;
      if (items != 0 ? (size_t)std::count(all.begin(), all.end(), sep) >= items : part.empty() && !all.empty())
        break;
    }
    return all;
  }
  static std::string WriteLine(const std::string &name, const std::string &data, uint32_t mode, int64_t mtime) {
    os_file_lstat_t st{};
    st.type = OS_FILE_TYPE_REG;
    st.mode = mode;
    st.mtime = mtime;
    st.atime = mtime;
    st.ctime = mtime;
    st.uid = 0;
    st.gid = 0;
    st.link = "";
    std::string b64(data.size() * 2 + 8, '\0');
    const int n = str_base64_encode(data.data(), (uint32_t)data.size(), &b64[0], (uint32_t)b64.size());
    b64.resize(n > 0 ? (size_t)n : 0);
    char line[8192];
    EXPECT_EQ(0, libmfile_write_sprintf(Esc(name).c_str(), &st, b64.c_str(), line, sizeof line));
    return line;
  }

  std::unique_ptr<Daemon> d_;
  kmsd_cli_ctx_t *c_ = nullptr;
  std::string tree_, outside_, before_;
  vperror_t err_{};
};

TEST_F(KmsdServices, ListingTextEqualsTheLocalServiceForEveryOptionSet) {
  Start();
  const ListOpts cases[] = {
      {RDIR_FLAG_ON, "", "", "", ""},
      {RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "", "", ""},
      {RDIR_FLAG_ON, "*.TXT\t", "", "", ""},
      {RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "*.log\t", "", "/sub/deep/\t"},
      {RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "", "/sub/*\t", ""},
  };
  for (const ListOpts &o : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << o.flags << " include [" << o.include << "] exclude ["
                                      << o.exclude << "] dir_include [" << o.dir_include << "]");
    const bool rec = (o.flags & RDIR_FLAG_RECURSIVE) != 0;
    const Listing local = LocalListing(tree_, "", o);
    ASSERT_EQ(0, OpenListing("/tree", o)) << LastErr();
    const Listing remote = ReadListing(rec, 1 << 20);
    EXPECT_EQ(local.f, remote.f);
    EXPECT_EQ(local.d, remote.d);
    EXPECT_EQ(local.rec, remote.rec);
    if (!rec) {
      // The next directory, asked by its full wire path.
      ASSERT_EQ(0, Ioctl(10122, std::string("/tree/sub"))) << LastErr();
      const Listing sub = ReadListing(false, 1 << 20);
      const Listing local_sub = LocalListing(tree_, "sub", o);
      EXPECT_NE(std::string::npos, sub.f.find("c.txt"));
      EXPECT_EQ(local_sub.f, sub.f);
      EXPECT_EQ(local_sub.d, sub.d);
    }
    ASSERT_EQ(0, Ioctl(10121, nullptr));
  }
  // The link to outside is listed as a link, never walked into.
  const Listing local = LocalListing(tree_, "", {RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "", "", ""});
  EXPECT_EQ(std::string::npos, local.rec.find("sentinel"));
}

// Several directories asked in one exchange come back in the order asked,
// each equal to the local service's listing, the root's (which the open
// starts) first; a directory the service cannot list ends its own text
// with the status and the others go on. A request naming any path outside
// the listing is refused whole: nothing of it is listed.
TEST_F(KmsdServices, ListExchangeHandsOutTheAskedDirectoriesInOrder) {
  Start();
  const ListOpts o{RDIR_FLAG_ON, "", "", "", ""};
  ASSERT_EQ(0, OpenListing("/tree", o)) << LastErr();
  const std::vector<Listing> got = Exchange({"/tree/sub", "/tree/out", "/tree/sub/deep"}, 4);
  ASSERT_EQ(4u, got.size());
  const char *subs[] = {"", "sub", nullptr, "sub/deep"};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    if (subs[i] == nullptr) {
      // Through the link: refused in its end records, never followed.
      EXPECT_EQ("\r" + std::to_string(VERR_LINK_LOOP), got[i].f);
      continue;
    }
    const Listing local = LocalListing(tree_, subs[i], o);
    EXPECT_EQ(local.f, got[i].f);
    EXPECT_EQ(local.d, got[i].d);
  }
  for (const char *bad : {"/tree/../..", "/elsewhere"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(0, Ioctl(KMSD_IOCTL2_RDIR_LIST, "65536\t2\t" + Esc("/tree/sub") + "\t" + Esc(bad)));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, LastErr());
  }
  // /tree/sub of the refused requests was not listed: the next directory
  // asked is the next one handed out.
  const std::vector<Listing> next = Exchange({"/tree/sub/deep"}, 1);
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ(LocalListing(tree_, "sub/deep", o).f, next[0].f);
  const struct {
    const char *what;
    std::string text;
    int olen;
  } refused[] = {
      {"piece below the least", "100\t0", 1 << 20},
      {"piece above the most", "1048576\t0", 1 << 20},
      {"count and names differ", "65536\t2\t" + Esc("/tree/sub"), 1 << 20},
      {"reply room below one piece", "65536\t0", 65536},
      {"no count", "65536", 1 << 20},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(0, Ioctl(KMSD_IOCTL2_RDIR_LIST, &c.text, nullptr, c.olen));
    EXPECT_EQ(VERR_INVALID_PARAM, LastErr());
  }
}

// Directories of very different cost asked at once, which the daemon lists
// several at a time: a large one before small and empty ones, so that the
// later ones are ready first. Each comes back whole and in the order asked,
// equal to the local service's listing, over one exchange and over plain
// reads alike.
TEST_F(KmsdServices, ListingHandsOutDirectoriesInTheOrderAskedWhateverTheyCost) {
  Start();
  std::vector<std::string> subs;
  MakeDir(tree_ + "/many");
  for (int i = 0; i < 9; i++) {
    const std::string sub = "many/d" + std::to_string(i);
    MakeDir(tree_ + "/" + sub);
    const int files = i % 3 == 0 ? 300 : (i % 3 == 1 ? 0 : 2);
    for (int k = 0; k < files; k++) WriteFile(tree_ + "/" + sub + "/file_" + std::to_string(k), std::to_string(k));
    subs.push_back(sub);
  }
  const ListOpts o{RDIR_FLAG_ON, "", "", "", ""};
  for (const bool one_exchange : {true, false}) {
    SCOPED_TRACE(one_exchange ? "one exchange" : "plain reads");
    ASSERT_EQ(0, OpenListing("/tree", o)) << LastErr();
    std::vector<Listing> got;
    if (one_exchange) {
      std::vector<std::string> dirs;
      for (const std::string &sub : subs) dirs.push_back("/tree/" + sub);
      got = Exchange(dirs, subs.size() + 1);
    } else {
      got.push_back(ReadListing(false, 1 << 20));
      for (const std::string &sub : subs) ASSERT_EQ(0, Ioctl(10122, "/tree/" + sub)) << LastErr();
      for (size_t i = 0; i < subs.size(); i++) got.push_back(ReadListing(false, 1 << 20));
    }
    ASSERT_EQ(subs.size() + 1, got.size());
    for (size_t i = 0; i < subs.size(); i++) {
      SCOPED_TRACE(subs[i]);
      const Listing local = LocalListing(tree_, subs[i], o);
      EXPECT_EQ(local.f, got[i + 1].f);
      EXPECT_EQ(local.d, got[i + 1].d);
    }
    ASSERT_EQ(0, Ioctl(10121, nullptr));
  }
}

TEST_F(KmsdServices, SmallOlenCutsTheListingAndTheRestComesWhole) {
  Start();
  const ListOpts o{RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "", "", ""};
  const Listing local = LocalListing(tree_, "", o);
  ASSERT_EQ(0, OpenListing("/tree/", o)) << LastErr();
  const Listing remote = ReadListing(true, 7);
  EXPECT_GT(remote.rec.size(), 200u);
  EXPECT_EQ(local.rec, remote.rec);
}

TEST_F(KmsdServices, BatchCommandsAnswerPerItem) {
  Start();
  OpenBatch();
  // Write list: files with data and attributes, in a directory made first.
  const std::string w = WriteLine("new1", "first file", 0640, 1500000000) + "\n" +
                        WriteLine("new2", std::string(3000, 'x'), 0600, 1600000000) + "\n";
  EXPECT_EQ("0\t10\n0\t3000\n", Batch(10135, "/tree/made/here", w, 2, '\n'));
  EXPECT_EQ("first file", ReadFile(tree_ + "/made/here/new1"));
  EXPECT_EQ(0640u, Stat(tree_ + "/made/here/new1").st_mode & 07777);
  EXPECT_EQ(1500000000, Stat(tree_ + "/made/here/new1").st_mtime);
  EXPECT_EQ(std::string(3000, 'x'), ReadFile(tree_ + "/made/here/new2"));

  // Read list: one data frame per file, an open-failure frame for a missing one.
  const std::string frames = Batch(10133, "/tree", "a.txt\t5\nmissing\t3\nback\\\\slash\t16\n");
  uint32_t used = 0, pos = 0;
  std::vector<std::string> got;
  std::string buf = frames;
  while (pos < buf.size()) {
    mfile_frame_t f{};
    ASSERT_EQ(0, libmfile_read_get_data_len_err(&buf[pos], (uint32_t)(buf.size() - pos), &used, &f));
    got.push_back(f.open_failed ? "open " + std::to_string(f.code) : std::string(f.data, f.len));
    os_free(f.data);
    pos += used;
  }
  EXPECT_EQ((std::vector<std::string>{"alpha", "open " + std::to_string(VERR_FILE_NOT_FOUND), "a backslash name"}),
            got);

  // Create dir list.
  os_file_lstat_t st{};
  st.type = OS_FILE_TYPE_DIR;
  st.mode = 0750;
  st.mtime = st.atime = st.ctime = 1400000000;
  char line[512];
  ASSERT_EQ(0, libmfile_dir_sprintf("dnew", &st, line, sizeof line));
  EXPECT_EQ("0\t", Batch(10134, "/tree", std::string(line) + "\n"));
  EXPECT_TRUE(S_ISDIR(Stat(tree_ + "/dnew").st_mode));

  // Hard-link list: the path part is the pair root, directory of the links.
  const std::string pair = Esc(std::string("/tree\0sub\0", 10));
  EXPECT_EQ("0\t", Batch(10141, pair, "hl\t/made/here/new1\n"));
  EXPECT_EQ(Stat(tree_ + "/made/here/new1").st_ino, Stat(tree_ + "/sub/hl").st_ino);

  // Init sync list: make, remove a file, remove a tree.
  EXPECT_EQ("0\t0\t0\t", Batch(10140, "/tree", "C cnew\nF b.log\nD sub\n", 3));
  EXPECT_TRUE(S_ISDIR(Stat(tree_ + "/cnew").st_mode));
  EXPECT_FALSE(PathExists(tree_ + "/b.log"));
  EXPECT_FALSE(PathExists(tree_ + "/sub"));

  // Delete list and delete directory files.
  EXPECT_EQ("0\t" + std::to_string(VERR_FILE_NOT_FOUND) + "\t", Batch(10136, "/tree/made/here", "new2\nnone\n", 2));
  EXPECT_EQ("F\t0\t$", Batch(10138, "/tree/made/here", ""));
  EXPECT_FALSE(PathExists(tree_ + "/made/here/new1"));
  EXPECT_EQ(0, Ioctl(10131, nullptr));
}

// A write list is decoded in the buffer its frame was read into, and that
// buffer goes on to the service while the session reads the next frame
// into another: names with escapes land as named, a text the escape never
// writes is refused whole, and requests back to back (buffers handed on
// and taken again) each land their own files. A text sent without its NUL
// takes the copying way and lands the same.
TEST_F(KmsdServices, WriteListsDecodedWhereTheyWereReadLandEveryFile) {
  Start();
  OpenBatch();
  const std::string odd[] = {"tab\there", "back\\slash", "new\nline"};
  std::string w;
  for (const std::string &n : odd) w += WriteLine(n, "data of " + n, 0644, 1500000000) + "\n";
  EXPECT_EQ("0\t16\n0\t18\n0\t16\n", Batch(10135, "/tree/odd", w, 3, '\n'));
  for (const std::string &n : odd) EXPECT_EQ("data of " + n, ReadFile(tree_ + "/odd/" + n)) << Esc(n);

  struct Case {
    const char *what;
    std::string wire;  // the escaped list as it goes out
  } bad[] = {
      {"unknown escape", Esc(WriteLine("nope1", "x", 0644, 1)) + "\\q"},
      {"backslash at the end", Esc(WriteLine("nope2", "x", 0644, 1)) + "\\"},
      {"NUL escape before a digit", "\\01" + Esc(WriteLine("nope3", "x", 0644, 1))},
      {"escape decoding to a NUL", Esc(WriteLine("nope4", "x", 0644, 1)) + "\\0"},
  };
  for (const Case &c : bad) {
    EXPECT_NE(0, Ioctl(10135, Esc("/tree") + "\t" + c.wire)) << c.what;
    EXPECT_EQ(VERR_INVALID_PARAM, LastErr()) << c.what;
    EXPECT_STREQ("invalid batch request", c_->errno_str) << c.what;
  }
  for (const char *n : {"nope1", "nope2", "nope3", "nope4"}) EXPECT_FALSE(PathExists(tree_ + "/" + n)) << n;

  // Requests posted back to back, their replies read after the last: each
  // list's buffer is still the service's while the next ones come in.
  constexpr int kRequests = 12;
  for (int r = 0; r < kRequests; r++) {
    std::string list;
    for (int f = 0; f < 20; f++)
      list += WriteLine("f" + std::to_string(f), std::to_string(r) + std::string(3000 + r * 100 + f, 'a' + r % 26),
                        0644, 1500000000) + "\n";
    const std::string text = Esc("/tree/r" + std::to_string(r)) + "\t" + Esc(list);
    if (r % 2 == 0) {
      ASSERT_EQ(0, Ioctl(10135, text)) << r << " " << LastErr();
    } else {
      // Without its NUL.
      char out[16];
      int n = 0;
      ASSERT_EQ(0, cli_ioctl2(c_, 0, 10135, text.data(), (int)text.size(), out, sizeof out, &n)) << r;
    }
  }
  std::string all, part;
  const uint64_t end = os_monotonic_ms() + 15000;
  while ((size_t)std::count(all.begin(), all.end(), '\n') < kRequests * 20 && os_monotonic_ms() < end) {
    const std::string name = "test";
    ASSERT_EQ(0, Ioctl(10132, &name, &part));
    all += part;
  }
  for (int r = 0; r < kRequests; r++)
    for (int f = 0; f < 20; f++)
      ASSERT_EQ(std::to_string(r) + std::string(3000 + r * 100 + f, 'a' + r % 26),
                ReadFile(tree_ + "/r" + std::to_string(r) + "/f" + std::to_string(f)))
          << r << "/" << f;
  EXPECT_EQ(0, Ioctl(10131, nullptr));
}

TEST_F(KmsdServices, NamesAndDirectoriesThatLeaveTheRootAreRefused) {
  Start();
  OpenBatch();
  const std::string bad = std::to_string(VERR_NAME_TOO_LONG);
  // Per item: traversal, absolute and "/"-holding names do nothing.
  const char *names[] = {"..", "../x", "a/../../x", "/etc/passwd", "x/y", "."};
  std::string w, del, hash, expect_w, expect_del, expect_hash;
  for (const char *n : names) {
    w += WriteLine(n, "evil", 0644, 1) + "\n";
    del += Esc(n) + "\n";
    hash += Esc(n) + "\t4\n";
    expect_w += "1\t" + bad + "\n";
    expect_del += bad + "\t";
    expect_hash += bad + "\n";
  }
  EXPECT_EQ(expect_w, Batch(10135, "/tree/sub", w));
  EXPECT_EQ(expect_del, Batch(10136, "/tree", del));
  // Digests of small files: nothing outside is read, not through a link.
  EXPECT_EQ(expect_hash, Batch(10142, "/tree", hash, std::size(names), '\n'));
  EXPECT_EQ(std::to_string(VERR_LINK_LOOP) + "\n", Batch(10142, "/tree", "out\t4\n", 1, '\n'));
  // A link at the named path is not written through.
  const std::string lw = Batch(10135, "/tree", WriteLine("out", "evil", 0644, 1) + "\n");
  EXPECT_EQ("1\t" + std::to_string(VERR_LINK_LOOP) + "\n", lw);
  // Hard links to something reached through the link to outside.
  EXPECT_EQ(bad + "\t", Batch(10141, Esc(std::string("/tree\0\0", 7)), "hl\tout/sentinel\n"));
  // Whole requests: directories that leave the tree, by ".." or through a link.
  for (const char *dir : {"/tree/../..", "/../outside", "/tree/out", "/tree/out/sub", "tree/sub/../../.."}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ("error " + std::to_string(VERR_FILE_NOT_FOUND), Batch(10135, dir, WriteLine("f", "evil", 0644, 1)));
    EXPECT_EQ("error " + std::to_string(VERR_FILE_NOT_FOUND), Batch(10138, dir, ""));
    EXPECT_EQ("error " + std::to_string(VERR_FILE_NOT_FOUND), Batch(10142, dir, "sentinel\t4\n"));
  }
  EXPECT_NE(std::string::npos, d_->Log().find("127.0.0.1")) << d_->Log();
  // Listing roots and directories outside are refused too.
  const ListOpts o{RDIR_FLAG_ON, "", "", "", ""};
  EXPECT_NE(0, OpenListing("/tree/out", o));
  EXPECT_EQ(VERR_FILE_NOT_FOUND, LastErr());
  ASSERT_EQ(0, OpenListing("/tree", o));
  ReadListing(false, 1 << 20);
  EXPECT_NE(0, Ioctl(10122, std::string("/tree/../..")));
  EXPECT_NE(0, Ioctl(10122, std::string("/elsewhere")));
  // Through the link the listing reports the refusal in the end records.
  ASSERT_EQ(0, Ioctl(10122, std::string("/tree/out")));
  const Listing l = ReadListing(false, 1 << 20);
  EXPECT_EQ("\r" + std::to_string(VERR_LINK_LOOP), l.f);
}

TEST_F(KmsdServices, ReadOnlySessionRefusesEveryChangeButListsAndReads) {
  Start("read_only=1");
  OpenBatch();
  // The read-only status, as a read-only file system gives it.
  const std::string denied = "error " + std::to_string(VERR_READ_ONLY_FS);
  const std::string w = WriteLine("n", "data", 0644, 1) + "\n";
  EXPECT_EQ(denied, Batch(10134, "/tree", "x\t4000\t1ed\t80\t0\t0\t0\t0\t0\n"));
  EXPECT_EQ(denied, Batch(10135, "/tree", w));
  EXPECT_EQ(denied, Batch(10136, "/tree", "a.txt\n"));
  EXPECT_EQ(denied, Batch(10138, "/tree", ""));
  EXPECT_EQ(denied, Batch(10140, "/tree", "F a.txt\n"));
  EXPECT_EQ(denied, Batch(10141, Esc(std::string("/tree\0\0", 7)), "h\ta.txt\n"));
  EXPECT_TRUE(PathExists(tree_ + "/a.txt"));
  EXPECT_FALSE(PathExists(tree_ + "/n"));
  const std::string r = Batch(10133, "/tree", "a.txt\t5\n");
  EXPECT_EQ(std::string("\0\0\0\5alpha", 9), r);
  // A compare reads: its digests come.
  char digest[MFILE_DIGEST_TEXT_SIZE];
  libmfile_data_digest("alpha", 5, digest);
  EXPECT_EQ("0\t5\t" + std::string(digest) + "\n", Batch(10142, "/tree", "a.txt\t5\n", 1, '\n'));
  ASSERT_EQ(0, OpenListing("/tree", {RDIR_FLAG_ON, "", "", "", ""}));
  EXPECT_NE(std::string::npos, ReadListing(false, 1 << 20).f.find("a.txt"));
}

TEST_F(KmsdServices, SessionEndClosesServicesThatAreStillOpen) {
  Start();
  OpenBatch();
  ASSERT_EQ(0, OpenListing("/tree", {RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE, "", "", "", ""}));
  ASSERT_EQ(0, Ioctl(10135, Esc("/tree") + "\t" + Esc(WriteLine("late", "x", 0644, 1))));
  kmsd_cli_exit(c_);
  c_ = nullptr;
  // The daemon goes on serving, and stops cleanly with the services gone.
  c_ = kmsd_cli_connect(d_->Url().c_str(), &err_);
  ASSERT_NE(nullptr, c_);
  ASSERT_EQ(0, OpenListing("/tree", {RDIR_FLAG_ON, "", "", "", ""}));
}

}  // namespace kmsd_services_e2e

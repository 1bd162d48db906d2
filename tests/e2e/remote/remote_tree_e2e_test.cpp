// The local copy, sync and list scenarios again with one or both sides on a
// kmsd: every scenario in lr, rl and rr over kmp with lz4, a subset over
// kmps and without a codec. A remote run must print the same trace (roots
// aside), end with the same exit status and leave the same tree (contents,
// modes, owners, times, links, hard links, user attributes) as the run of
// the same scenario between two local trees; the source stays untouched.
// The other transports run the scenarios marked wide, in fewer combinations.
#include <dirent.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/case_matrix.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_tree_e2e {
namespace {

using namespace remote_e2e;

constexpr uid_t kNobody = 65534;
constexpr long long kT0 = 1000000000;

bool Root() { return geteuid() == 0; }

// Every kind of entry, files of the small and the block-sized paths, and
// (as root) entries of another owner.
void MakeMixed(const std::string &src) {
  MakeDir(src);
  ASSERT_TRUE(MakeTree(src, {"d/", "d/e/", "empty/", {"a", "alpha"}, {"z", ""}, {"d/b", std::string(300 * 1024, 'b')},
                             {"d/e/c", "deep"}, "l -> a", "d/dangling -> nowhere"}));
  WriteFile(src + "/big", std::string(2 * 1024 * 1024 + 7, 'g'), 0600);
  WriteFile(src + "/ro", "read only", 0444);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
  ASSERT_EQ(chmod((src + "/d/e").c_str(), 0700), 0);
  ASSERT_EQ(chmod((src + "/empty").c_str(), 0751), 0);
  if (Root()) {
    ASSERT_EQ(chown((src + "/d/e/c").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((src + "/empty").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(lchown((src + "/l").c_str(), kNobody, kNobody), 0);
  }
  for (const char *f : {"a", "z", "big", "ro", "d/b", "d/e/c"}) SetMtime(src + "/" + f, kT0);
  SetMtime(src + "/l", kT0 + 100);
  SetMtime(src + "/d/e", kT0 + 300);
  SetMtime(src + "/d", kT0 + 200);
  SetMtime(src + "/empty", kT0 + 400);
}

// Bytes that differ from block to block, so a block compare has work to do.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Gives every entry below root whose time the scenario left at "now" a
// fixed one, so that runs made seconds apart leave equal trees.
void PinRecentTimes(const std::string &root, const std::string &rel = "") {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  const time_t recent = time(nullptr) - 3600;
  for (const std::string &n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) PinRecentTimes(root, r);
    if (st.st_mtime >= recent) SetMtime(root + "/" + r, kT0 + 777);
  }
}

bool SetX(const std::string &path, const char *name, const std::string &value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// More directories than the walk asks for ahead, one level deeper in one of
// them, and one directory on both sides whose listing is longer than a
// piece of listing text (bs=32K makes the pieces, and the replies that
// batch them, small): each directory must meet its own twin's listing,
// however the listings are split and batched.
void MakeManyDirs(const std::string &s, const std::string &d) {
  MakeDir(s);
  MakeDir(d);
  char name[32];
  for (int i = 0; i < 24; i++) {
    snprintf(name, sizeof name, "d%02d", i);
    MakeDir(s + "/" + name);
    WriteFile(s + "/" + name + "/f", name);
    SetMtime(s + "/" + name + "/f", kT0 + i);
  }
  for (int i = 0; i < 10; i++) {
    snprintf(name, sizeof name, "/d05/s%02d", i);
    MakeDir(s + name);
    WriteFile(s + name + "/g", name);
    SetMtime(s + name + "/g", kT0);
  }
  for (const std::string &root : {s, d}) {
    MakeDir(root + "/big");
    for (int i = 0; i < 1200; i++) {
      snprintf(name, sizeof name, "/big/entry-%04d", i);
      WriteFile(root + name, "");
      SetMtime(root + name, kT0);
    }
  }
  ASSERT_TRUE(MakeTree(d, {"d07/", {"d07/old", "x"}, {"big/stale", "y"}, "d23x/", {"d23x/z", "z"}}));
}

struct Scenario {
  const char *name;
  // Fills the source and, where the scenario needs one, the destination.
  void (*make)(const std::string &src, const std::string &dst);
  std::vector<std::string> first;  // a run before the checked one ({} none)
  void (*change)(const std::string &src, const std::string &dst);  // then this, or nullptr
  std::vector<std::string> args;  // the checked run, without if= and of=
  SnapshotOptions snap;
  bool wide;   // also over kmps and without a codec
  bool xattr;  // needs user extended attributes
};

SnapshotOptions Snap(bool dir_mtime = false, bool xattrs = false) {
  SnapshotOptions o;
  o.dir_mtime = dir_mtime;
  o.owners = true;
  o.xattrs = xattrs;
  return o;
}

const Scenario kScenarios[] = {
    {"CopyFresh", [](const std::string &s, const std::string &) { MakeMixed(s); }, {}, nullptr,
     {"mode=cp", "flag=file_ops"}, Snap(true), true, false},
    {"SyncFresh", [](const std::string &s, const std::string &) { MakeMixed(s); }, {}, nullptr,
     {"mode=sync", "flag=file_ops"}, Snap(true), false, false},
    {"DiffSizeDateCopiesWhatDiffers", [](const std::string &s, const std::string &) { MakeMixed(s); },
     {"mode=cp"},
     [](const std::string &s, const std::string &d) {
       WriteFile(s + "/a", "alpha2");
       SetMtime(s + "/a", kT0);
       SetMtime(s + "/d/e/c", kT0 + 2);  // within the 3-second slack
       SetMtime(s + "/z", kT0 + 3);      // outside it
       WriteFile(d + "/extra", "x");
     },
     {"mode=copy_diff_size_date", "flag=file_ops"}, Snap(), false, false},
    {"OverwriteKeepsDestinationExtras",
     [](const std::string &s, const std::string &d) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"a", "new"}, "sub/", {"sub/f", "f"}}));
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {{"a", "old"}, {"extra", "x"}}));
       for (const char *f : {"a", "sub/f"}) SetMtime(s + "/" + f, kT0);
       SetMtime(d + "/a", kT0);
     },
     {}, nullptr, {"mode=copy_overwrite", "flag=file_ops"}, Snap(), false, false},
    {"SyncRemovesAndMakes",
     [](const std::string &s, const std::string &d) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"keep", "k"}, "x/", "newdir/", {"newdir/f", "n"}, "l -> keep"}));
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {{"keep", "k"}, "gone/", "gone/sub/", {"gone/sub/f", "1"}, {"old1", "2"},
                                {"old2", "3"}, {"x", "file where the source has a dir"}, "l -> elsewhere"}));
       for (const std::string &f : {s + "/keep", d + "/keep", s + "/newdir/f"}) SetMtime(f, kT0);
     },
     {}, nullptr, {"mode=sync", "flag=file_ops"}, Snap(), true, false},
    {"SyncOfAnUnchangedTreeDoesNothing", [](const std::string &s, const std::string &) { MakeMixed(s); },
     {"mode=sync"}, nullptr, {"mode=sync", "flag=file_ops"}, Snap(true), false, false},
    {"BlockSyncOfChangedBigFiles",
     [](const std::string &s, const std::string &) {
       MakeDir(s);
       WriteFile(s + "/big", Pattern(3 * 1024 * 1024 + 100, 7));
       WriteFile(s + "/grows", Pattern(200 * 1024, 8));
       WriteFile(s + "/shrinks", Pattern(700 * 1024, 9));
       for (const char *f : {"big", "grows", "shrinks"}) SetMtime(s + "/" + f, kT0);
     },
     {"mode=sync"},
     [](const std::string &s, const std::string &) {
       std::string big = ReadFile(s + "/big");
       for (size_t at : {size_t(10), big.size() / 2, big.size() - 3}) big[at] = static_cast<char>(~big[at]);
       WriteFile(s + "/big", big);
       WriteFile(s + "/grows", ReadFile(s + "/grows") + Pattern(90 * 1024, 10));
       WriteFile(s + "/shrinks", ReadFile(s + "/shrinks").substr(0, 300 * 1024 + 5));
       for (const char *f : {"big", "grows", "shrinks"}) SetMtime(s + "/" + f, kT0 + 50);
     },
     {"mode=sync", "flag=file_ops", "bs=64K"}, Snap(), true, false},
    {"DryRunChangesNothing",
     [](const std::string &s, const std::string &d) {
       MakeMixed(s);
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {{"a", "stale"}, {"extra", "x"}, "olddir/", {"olddir/f", "y"}, "d/"}));
       SetMtime(d + "/d", kT0 + 9);
     },
     {}, nullptr, {"mode=sync", "flag=file_ops,dry_run"}, Snap(true), false, false},
    {"FilterLeavesTheRestAlone",
     [](const std::string &s, const std::string &d) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"a.txt", "1"}, {"b.log", "2"}, "build/", {"build/c.txt", "3"}, "doc/",
                                {"doc/build.log", "4"}}));
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {{"b.log", "dst only"}, "doc/", {"doc/x.log", "dst only"}}));
       for (const char *f : {"a.txt", "b.log", "build/c.txt", "doc/build.log"}) SetMtime(s + "/" + f, kT0);
     },
     {}, nullptr, {"mode=sync", "flag=file_ops", "filter=-*.log"}, Snap(), false, false},
    {"HardLinksStayShared",
     [](const std::string &s, const std::string &d) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {"a/", "b/", {"a/f", "shared"}, {"a/solo", "solo"}}));
       ASSERT_EQ(link((s + "/a/f").c_str(), (s + "/b/g").c_str()), 0);
       ASSERT_EQ(link((s + "/a/f").c_str(), (s + "/h").c_str()), 0);
       SetMtime(s + "/a/f", kT0);
       SetMtime(s + "/a/solo", kT0);
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {"b/", {"b/g", "something else"}}));
     },
     {}, nullptr, {"mode=sync", "flag=hardlinks,file_ops"}, Snap(), false, false},
    {"OddNamesArriveUnderTheirOwnNames",
     [](const std::string &s, const std::string &) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"with space", "1"}, {"per%25cent", "2"}, {"q?x=1&y", "3"}, {"hash#frag", "4"},
                                {"back\\slash", "5"}, {"tab\there", "6"}, {"-dash", "7"}, {"caf\xc3\xa9", "8"},
                                {"bad\xff\xfe", "9"}, "dir with space/", {"dir with space/in", "10"},
                                "sp ace -> q?x=1&y"}));
       MakeDir(s + "/" + std::string(200, 'n'));
       WriteFile(s + "/" + std::string(200, 'n') + "/" + std::string(200, 'm'), "11");
       for (const char *f : {"with space", "per%25cent", "q?x=1&y", "hash#frag", "back\\slash", "tab\there", "-dash",
                             "caf\xc3\xa9", "bad\xff\xfe", "dir with space/in"})
         SetMtime(s + "/" + f, kT0);
       SetMtime(s + "/" + std::string(200, 'n') + "/" + std::string(200, 'm'), kT0);
     },
     {}, nullptr, {"mode=cp", "flag=file_ops"}, Snap(), true, false},
    {"ExtendedAttributesTravel",
     [](const std::string &s, const std::string &d) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"f", "data"}, "d/", {"d/g", "g"}}));
       MakeDir(d);
       ASSERT_TRUE(MakeTree(d, {"d/", {"d/g", "g"}, {"d/keep", "k"}}));
       ASSERT_TRUE(SetX(s + "/f", "user.small", "s"));
       ASSERT_TRUE(SetX(s + "/f", "user.big", std::string(3000, 'v')));
       ASSERT_TRUE(SetX(s + "/d", "user.dir", "on a directory"));
       ASSERT_TRUE(SetX(d + "/d/g", "user.stale", "y"));
       SetMtime(s + "/d/g", kT0);
       SetMtime(d + "/d/g", kT0);
       SetMtime(s + "/f", kT0);
     },
     {}, nullptr, {"mode=sync", "flag=xattr,file_ops", "bs=64K"}, Snap(false, true), false, true},
    {"ListPrintsTheSourceTree",
     [](const std::string &s, const std::string &) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"a", "1"}, "d/", {"d/b", "2"}, "d/e/", "l -> x", {"d/n.log", "3"}}));
     },
     {}, nullptr, {"mode=ls"}, Snap(), true, false},
    {"ListWithAFilter",
     [](const std::string &s, const std::string &) {
       MakeDir(s);
       ASSERT_TRUE(MakeTree(s, {{"a.txt", "1"}, {"b.log", "2"}, "d/", {"d/c.txt", "3"}}));
     },
     {}, nullptr, {"mode=ls", "filter=*.txt"}, Snap(), false, false},
    {"MissingSourceRootIsAnOpenDirError", [](const std::string &, const std::string &) {}, {}, nullptr,
     {"mode=sync", "flag=file_ops"}, Snap(), false, false},
    {"ManyDirectoriesMeetTheirOwnTwins", MakeManyDirs, {}, nullptr, {"mode=cp", "flag=file_ops", "bs=32K"},
     Snap(), false, false},
    {"SingleFileSource", [](const std::string &s, const std::string &) {
       MakeDir(s);
       WriteFile(s + "/one", Pattern(100 * 1024, 3), 0640);
       SetMtime(s + "/one", kT0);
     },
     {}, nullptr, {"mode=cp", "flag=file_ops"}, Snap(), false, false},
};

bool IsList(const Scenario &s) { return s.args[0] == "mode=ls"; }

struct Outcome {
  int status = -1;
  std::string out;   // the trace or listing, roots as SRC and DST
  std::string tree;  // the destination afterwards
  std::string err;   // standard error, to show with a difference
};

// The source and destination arguments of one run of sc.
std::vector<std::string> Args(const Scenario &sc, const std::vector<std::string> &words, const Side &src,
                              const Side &dst) {
  std::vector<std::string> a = words;
  std::string in = src.arg;
  // The single-file scenario names the file inside the source directory.
  if (std::string(sc.name) == "SingleFileSource") {
    const size_t q = in.find('?');
    in = q == std::string::npos ? in + "/one" : in.substr(0, q) + "/one" + in.substr(q);
  }
  a.push_back("if=" + in);
  if (!IsList(sc)) a.push_back("of=" + dst.arg);
  a.push_back("level=err");
  return a;
}

Outcome RunScenario(const Scenario &sc, Combo c, const Transport &tp) {
  Outcome o;
  std::string why;
  Daemons *d = Daemons::Get(tp.tls, &why);
  Side src, dst;
  d->Layout(c, tp, "", &src, &dst);
  sc.make(src.local, dst.local);
  if (::testing::Test::HasFatalFailure()) return o;
  PinRecentTimes(src.local);
  PinRecentTimes(dst.local);
  if (!sc.first.empty()) {
    const KmcpResult r = RunKmcp(Args(sc, sc.first, src, dst));
    EXPECT_EQ(r.status, 0) << "first run: " << r.err;
  }
  if (sc.change != nullptr) {
    sc.change(src.local, dst.local);
    PinRecentTimes(src.local);
    PinRecentTimes(dst.local);
  }
  const std::string src_before = SnapshotTree(src.local, sc.snap);
  const KmcpResult r = RunKmcp(Args(sc, sc.args, src, dst));
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kPwd), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kPwd), std::string::npos) << r.err;
  EXPECT_EQ(SnapshotTree(src.local, sc.snap), src_before) << "the run changed its source";
  o.status = r.status;
  o.out = Normalise(r.out, src, dst);
  o.tree = SnapshotTree(dst.local, sc.snap);
  o.err = r.err;
  return o;
}

// The ll outcome of each scenario, made once per program.
const Outcome &Reference(const Scenario &sc) {
  static std::map<std::string, Outcome> done;
  auto it = done.find(sc.name);
  if (it == done.end()) it = done.emplace(sc.name, RunScenario(sc, Combo::kLL, kKmpLz4)).first;
  return it->second;
}

struct Param {
  const Scenario *sc;
  Combo combo;
  const Transport *tp;
};

void PrintTo(const Param &p, std::ostream *os) {
  *os << p.sc->name << " " << ComboName(p.combo) << " " << p.tp->name;
}

class RemoteTree : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(GetParam().tp->tls);
    if (!why.empty()) GTEST_SKIP() << why;
    if (GetParam().sc->xattr) {
      std::string w;
      Daemons *d = Daemons::Get(false, &w);
      if (d == nullptr) GTEST_SKIP() << "the daemons did not start: " << w;
      if (!SetX(d->dst.root(), "user.probe", "1") || !SetX(d->src.root(), "user.probe", "1"))
        GTEST_SKIP() << "no user extended attributes where the daemons' roots lie";
    }
  }
};

TEST_P(RemoteTree, SameTraceStatusAndTreeAsTheLocalRun) {
  const Param &p = GetParam();
  const Outcome &ll = Reference(*p.sc);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the local run of the scenario failed";
  const Outcome r = RunScenario(*p.sc, p.combo, *p.tp);
  EXPECT_EQ(r.status, ll.status) << r.err << "\nthe local run's: " << ll.err;
  EXPECT_EQ(r.out, ll.out) << r.err;
  if (!IsList(*p.sc)) {
    EXPECT_EQ(r.tree, ll.tree);
  }
}

std::vector<Param> AllParams() {
  std::vector<Param> v;
  for (const Scenario &sc : kScenarios) {
    for (const Transport *tp : {&kKmpLz4, &kKmpsLz4, &kKmpNone}) {
      if (tp != &kKmpLz4 && !sc.wide) continue;
      for (Combo c : {Combo::kLR, Combo::kRL, Combo::kRR}) {
        // A listing has no destination: rl alone lists the daemon's tree.
        if (IsList(sc) && c != Combo::kRL) continue;
        // Over the other transports: TLS with the daemon as destination and
        // at both ends, no codec with the daemon as source.
        if (tp == &kKmpsLz4 && c == Combo::kRL && !IsList(sc)) continue;
        if (tp == &kKmpNone && c != Combo::kRL) continue;
        v.push_back({&sc, c, tp});
      }
    }
  }
  return e2e_matrix::Cases(v, [](const Param &p) {
    return std::vector<std::string>{std::string("scenario=") + p.sc->name,
                                    std::string("combo=") + ComboName(p.combo),
                                    std::string("transport=") + p.tp->name};
  });
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RemoteTree, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param> &i) {
                           return std::string(i.param.sc->name) + "_" + ComboName(i.param.combo) + "_" +
                                  i.param.tp->name;
                         });

}  // namespace
}  // namespace remote_tree_e2e

// kmcp against rsync on random trees. A seeded generator makes a tree of
// every shape a backup meets (sizes around the batch and block sizes,
// sparse files, hard-link groups, links of every kind, FIFOs, odd names,
// modes and set-ID bits, owners, user attributes, times with nanoseconds,
// before 1970 and after 2038) and changes it between rounds. Each round
// syncs the source with `kmcp mode=sync flag=hardlinks,xattr,acl` into one
// destination and with `rsync -aHAX --delete --sparse` into another, then
// compares both with the source field by field (tree_fields.h). A field that
// rsync's copy has right and kmcp's has wrong fails the case, naming the
// path, the field, the three values, the seed and the round, with the
// changes of that round.
//
// Directions: local to local, to and from a loopback kmsd run without a user
// table (it acts as root and keeps owners), and between two such daemons;
// rsync always copies between local trees.
//
// By hand (all optional):
//   KMCP_DIFF_SEED=N|random     the generator's seed (default 1)
//   KMCP_DIFF_ROUNDS=N          rounds, the first makes the tree (default 6
//                               local to local, 4 through a daemon; 3 and 2
//                               under the sanitizers)
//   KMCP_DIFF_ENTRIES=N         entries of the first round (default 50)
//   KMCP_DIFF_CHANGES=N         changes per later round (default 12)
//   KMCP_DIFF_BIG=N             files over 64 KiB per round (default 2)
//   KMCP_DIFF_SHAPES=LIST       "all", or shape names: a bare list replaces
//                               the default set, +name and -name edit it
//   KMCP_DIFF_DIRECTIONS=LIST   ll,lr,rl,rr (default: every direction)
//   KMCP_DIFF_KEEP=1            keep the trees of a failing case and print
//                               where they are
// e.g. (one line) KMCP_DIFF_SEED=random KMCP_DIFF_ROUNDS=30 KMCP_DIFF_SHAPES=all
//        build/default/tests/e2e/e2e_tests --gtest_filter='*RsyncOracle*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/random_tree.h"
#include "support/tree_fields.h"

namespace rsync_oracle_e2e {
namespace {

enum Direction : unsigned { kLL = 1, kLR = 2, kRL = 4, kRR = 8 };
constexpr unsigned kAll = kLL | kLR | kRL | kRR;
constexpr unsigned kNone = 0;

// Each shape of random_tree.h and the directions it is checked in by
// default. A shape left out of a direction names the fault that keeps it
// out; KMCP_DIFF_SHAPES=all puts every shape back.
struct Shape {
  const char *name;
  unsigned directions;
};

const Shape kShapes[] = {
    {"sizes", kAll},
    {"sparse", kAll},
    {"hardlinks", kAll},
    {"symlinks", kAll},
    {"fifos", kAll},
    {"odd_names", kAll},
    {"backslash_names", kAll},
    {"ctl_names", kAll},
    {"modes", kAll},
    {"setid", kAll},
    {"owners", kAll},
    {"xattrs", kAll},
    {"nsec", kAll},
    {"far_times", kAll},
    {"edit_same", kAll},
    {"edit_resize", kAll},
    {"sparse_grow", kAll},
    {"touch", kAll},
    {"touch_near", kAll},
    {"chmod", kAll},
    {"chown", kAll},
    {"chown_setid", kAll},
    {"xattr_edit", kAll},
    {"xattr_same_len", kAll},
    {"retype", kAll},
    {"rename", kAll},
    {"delete", kAll},
    {"relink", kAll},
    {"add", kAll},
    {"dir_now", kAll},
    {"edit_linked", kAll},
    {"root_attrs", kAll},
};

const char *DirectionName(unsigned d) {
  switch (d) {
    case kLL: return "ll";
    case kLR: return "lr";
    case kRL: return "rl";
    case kRR: return "rr";
  }
  return "?";
}

std::string Env(const char *name, const std::string &def = "") {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

int EnvInt(const char *name, int def) {
  const std::string v = Env(name);
  return v.empty() ? def : atoi(v.c_str());
}

std::vector<std::string> SplitList(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) out.push_back(w);
  return out;
}

bool KnownShape(const std::string &name) {
  for (const Shape &s : kShapes)
    if (name == s.name) return true;
  return false;
}

// The shapes of direction d: the table's, edited by KMCP_DIFF_SHAPES.
std::set<std::string> ShapesFor(unsigned d) {
  std::set<std::string> on;
  const std::vector<std::string> words = SplitList(Env("KMCP_DIFF_SHAPES"));
  bool replace = false;
  for (const std::string &w : words) replace |= w == "all" || (w[0] != '+' && w[0] != '-');
  for (const Shape &s : kShapes)
    if (!replace && (s.directions & d) != 0) on.insert(s.name);
  for (const std::string &w : words) {
    if (w == "all") {
      for (const Shape &s : kShapes) on.insert(s.name);
      continue;
    }
    const std::string name = w[0] == '+' || w[0] == '-' ? w.substr(1) : w;
    if (!KnownShape(name)) ADD_FAILURE() << "KMCP_DIFF_SHAPES names no shape: " << name;
    if (w[0] == '-')
      on.erase(name);
    else
      on.insert(name);
  }
  return on;
}

// Runs rsync; its exit status (-1 when it could not run) and output.
int RunRsync(const std::vector<std::string> &args, const std::string &out_file, std::string *out) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  *out = ReadFile(out_file);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Difference {
  std::string path, field, src, rsync, kmcp;
};

const std::string kAbsent = "<absent>";

std::string Field(const EntryFields &f, const std::string &name) {
  auto it = f.find(name);
  return it == f.end() ? kAbsent : it->second;
}

// Every field that rsync's copy has as the source has it and kmcp's copy
// has otherwise; an entry missing (or left over) only in kmcp's copy counts
// as its "entry" field.
std::vector<Difference> Compare(const TreeFields &src, const TreeFields &rs, const TreeFields &km, bool with_root) {
  std::set<std::string> paths;
  for (const TreeFields *t : {&src, &rs, &km})
    for (const auto &[p, f] : *t) paths.insert(p);
  std::vector<Difference> out;
  for (const std::string &p : paths) {
    if (p.empty() && !with_root) continue;
    const auto s = src.find(p), r = rs.find(p), k = km.find(p);
    const std::string sv = s == src.end() ? kAbsent : "present", rv = r == rs.end() ? kAbsent : "present",
                      kv = k == km.end() ? kAbsent : "present";
    if (sv == rv && kv != sv) {
      out.push_back({p, "entry", sv, rv, kv});
      continue;
    }
    if (s == src.end() || r == rs.end() || k == km.end()) continue;
    std::set<std::string> names;
    for (const EntryFields *f : {&s->second, &r->second, &k->second})
      for (const auto &[n, v] : *f) names.insert(n);
    for (const std::string &n : names) {
      const std::string a = Field(s->second, n), b = Field(r->second, n), c = Field(k->second, n);
      if (a == b && c != a) out.push_back({p, n, a, b, c});
    }
  }
  return out;
}

// Fields of the source that a run changed (the source is read only).
std::vector<Difference> SourceChanges(const TreeFields &before, const TreeFields &after) {
  std::vector<Difference> out;
  std::set<std::string> paths;
  for (const TreeFields *t : {&before, &after})
    for (const auto &[p, f] : *t) paths.insert(p);
  for (const std::string &p : paths) {
    const auto b = before.find(p), a = after.find(p);
    if (b == before.end() || a == after.end()) {
      out.push_back({p, "entry", b == before.end() ? kAbsent : "present", "", a == after.end() ? kAbsent : "present"});
      continue;
    }
    for (const auto &[n, v] : b->second)
      if (Field(a->second, n) != v) out.push_back({p, n, v, "", Field(a->second, n)});
  }
  return out;
}

std::string Head(const std::string &text, size_t lines) {
  size_t at = 0;
  for (size_t i = 0; i < lines && at != std::string::npos; i++) at = text.find('\n', at == 0 ? 0 : at + 1);
  return at == std::string::npos ? text : text.substr(0, at) + "\n...";
}

// The loopback daemons of the remote directions: one serves sources, one
// destinations, so rr moves its data through kmcp. No user table: each acts
// as root for every client and keeps owners as sent.
struct Daemons {
  kmsd_e2e::Daemon src{kmsd_e2e::DaemonOptions{}};
  kmsd_e2e::Daemon dst{kmsd_e2e::DaemonOptions{}};
  std::string failed;
  int cases = 0;

  static Daemons *Get(std::string *why) {
    // Stopped by their process ids when the test program ends.
    static std::unique_ptr<Daemons> d;
    if (!d) {
      d = std::make_unique<Daemons>();
      if (!d->src.Start() || !d->dst.Start()) d->failed = d->src.Log() + d->dst.Log();
    }
    *why = d->failed;
    return d->failed.empty() ? d.get() : nullptr;
  }
};

class RsyncOracle : public ::testing::TestWithParam<unsigned> {};

TEST_P(RsyncOracle, KmcpCopyMatchesTheSourceWhereRsyncsDoes) {
  SKIP_WITHOUT_KMCP();
  const unsigned dir = GetParam();
  const std::string wanted = Env("KMCP_DIFF_DIRECTIONS", "ll,lr,rl,rr");
  bool chosen = false;
  for (const std::string &w : SplitList(wanted)) chosen |= w == DirectionName(dir);
  if (!chosen) GTEST_SKIP() << "KMCP_DIFF_DIRECTIONS=" << wanted << " leaves out " << DirectionName(dir);
  const std::string rsync = kmsd_e2e::FindProgram("rsync");
  if (rsync.empty()) GTEST_SKIP() << "no rsync program to compare with";
  if (geteuid() != 0) GTEST_SKIP() << "owners, set-ID bits and FIFOs of other users need root";

  TempDir t;
  std::set<std::string> shapes = ShapesFor(dir);
  if (!UserXattrsWork(t)) {
    for (const char *s : {"xattrs", "xattr_edit", "xattr_same_len"}) shapes.erase(s);
    std::cout << "note: the file system keeps no user attributes here: their shapes are left out\n";
  }

  std::string src_local = t / "src", src_arg = src_local;
  std::string dst_local = t / "kmcp", dst_arg = dst_local;
  if (dir != kLL) {
    if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    std::string why;
    Daemons *d = Daemons::Get(&why);
    ASSERT_NE(d, nullptr) << "the daemons did not start: " << why;
    const std::string name = "c" + std::to_string(++d->cases);
    if (dir == kRL || dir == kRR) {
      MakeDir(d->src.root() + "/" + name);
      src_local = d->src.root() + "/" + name + "/src";
      src_arg = d->src.Url() + name + "/src";
    }
    if (dir == kLR || dir == kRR) {
      MakeDir(d->dst.root() + "/" + name);
      dst_local = d->dst.root() + "/" + name + "/dst";
      dst_arg = d->dst.Url() + name + "/dst";
    }
  }
  MakeDir(src_local);
  const std::string rsync_dst = t / "rsync";

  const std::string seed_text = Env("KMCP_DIFF_SEED", "1");
  const uint64_t seed = seed_text == "random" ? (uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32)
                                              : strtoull(seed_text.c_str(), nullptr, 0);
  // Sized for the CI's budget: a round through a daemon costs more.
#if defined(KMCP_ASAN)
  const int default_rounds = dir == kLL ? 3 : 2;
#else
  const int default_rounds = dir == kLL ? 6 : 4;
#endif
  const int rounds = EnvInt("KMCP_DIFF_ROUNDS", default_rounds);
  RandomTreeSize size;
  size.entries = EnvInt("KMCP_DIFF_ENTRIES", 50);
  size.changes = EnvInt("KMCP_DIFF_CHANGES", 12);
  size.big_files = EnvInt("KMCP_DIFF_BIG", 2);
  RandomTree tree(src_local, seed, shapes, size);

  std::string shape_list;
  for (const std::string &s : shapes) shape_list += (shape_list.empty() ? "" : ",") + s;
  const std::string replay = "KMCP_DIFF_SEED=" + std::to_string(seed) + " KMCP_DIFF_DIRECTIONS=" +
                             DirectionName(dir) + " KMCP_DIFF_SHAPES=" + shape_list;

  for (int round = 0; round < rounds; round++) {
    if (round == 0)
      tree.Make();
    else
      tree.Change();
    if (HasFailure()) return;
    const TreeFields before = ReadTreeFields(src_local);

    const KmcpResult k =
        RunKmcp({"mode=sync", "if=" + src_arg, "of=" + dst_arg, "flag=hardlinks,xattr,acl", "level=err"});
    std::string rsync_out;
    const int rs = RunRsync({rsync, "-aHAX", "--delete", "--sparse", src_local + "/", rsync_dst + "/"},
                            t / "rsync.out", &rsync_out);
    ASSERT_EQ(rs, 0) << "rsync failed, seed " << seed << " round " << round << ":\n" << rsync_out;

    const TreeFields after = ReadTreeFields(src_local);
    std::vector<Difference> diffs =
        Compare(after, ReadTreeFields(rsync_dst), ReadTreeFields(dst_local), shapes.count("root_attrs") != 0);
    const std::vector<Difference> touched = SourceChanges(before, after);
    // A run that ends with 0 leaves nothing on standard error.
    if (diffs.empty() && touched.empty() && k.status == 0 && k.err.empty()) continue;

    std::ostringstream m;
    m << "seed " << seed << " round " << round << " (" << DirectionName(dir) << "): kmcp exit " << k.status
      << ", " << diffs.size() << " field(s) where rsync's copy matches the source and kmcp's does not\n";
    size_t shown = 0;
    for (const Difference &d : diffs) {
      if (++shown > 40) break;
      m << "  '" << PrintableBytes(d.path) << "' " << d.field << ": source " << PrintableBytes(d.src) << ", rsync "
        << PrintableBytes(d.rsync) << ", kmcp " << PrintableBytes(d.kmcp) << "\n";
    }
    for (const Difference &d : touched)
      m << "  source changed by the run: '" << PrintableBytes(d.path) << "' " << d.field << ": "
        << PrintableBytes(d.src) << " -> " << PrintableBytes(d.kmcp) << "\n";
    m << "kmcp's standard error:\n" << Head(k.err, 20) << "\nsteps of the round:\n" << Head(tree.Log(), 80)
      << "\nreplay: " << replay << " KMCP_DIFF_ROUNDS=" << round + 1 << "\n";
    if (Env("KMCP_DIFF_KEEP") == "1") {
      const std::string kept = "/tmp/kmcp-diff-" + std::to_string(getpid());
      const std::string cmd = "cp -a '" + t.path() + "' '" + kept + "' && cp -a '" + dst_local + "' '" + kept +
                              "/kmcp-dst' 2>/dev/null";
      m << "trees kept in " << kept << " (" << (system(cmd.c_str()) == 0 ? "copied" : "copy failed") << ")\n";
    }
    ADD_FAILURE() << m.str();
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, RsyncOracle, ::testing::Values(kLL, kLR, kRL, kRR),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return std::string(DirectionName(i.param)); });

}  // namespace
}  // namespace rsync_oracle_e2e

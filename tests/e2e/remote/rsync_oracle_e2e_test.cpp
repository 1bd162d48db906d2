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
//   KMCP_DIFF_MODE=LIST         kmcp's mode, or a list to draw from by the
//                               seed (default sync): rsync runs with
//                               --delete for every mode that removes
//   KMCP_DIFF_FLAGS=LIST        flag set, or a list to draw from by the seed
//                               (default full): full (hardlinks,xattr,acl
//                               against -aHAX), xattr (-aAX), acl (-aA),
//                               hardlinks (-aH), plain (-a)
//   KMCP_DIFF_AGAIN=1           after each round, run kmcp once more with
//                               file_ops: a mode that compares traces
//                               nothing and the copy stays as it was
//   KMCP_DIFF_KEEP=1            keep the trees of a failing case (and kmcp's
//                               standard error) and print where they are
//   KMCP_DIFF_LEVEL=L           kmcp's log level (default err; the case then
//                               fails on any line it prints)
// e.g. (one line) KMCP_DIFF_SEED=random KMCP_DIFF_ROUNDS=30 KMCP_DIFF_SHAPES=all
//        build/default/tests/e2e/e2e_tests --gtest_filter='*RsyncOracle*'
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/case_matrix.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/random_tree.h"
#include "support/spawn.h"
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
    {"specials", kAll},
    {"acls", kAll},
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
    {"retype_same_time", kAll},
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

// A flag set of kmcp and rsync's options for the same attributes (kmcp's
// xattr takes ACLs too).
struct FlagSet {
  const char *name, *kmcp, *rsync;
};
const FlagSet kFlagSets[] = {{"full", "hardlinks,xattr,acl", "-aHAX"},
                             {"xattr", "xattr", "-aAX"},
                             {"acl", "acl", "-aA"},
                             {"hardlinks", "hardlinks", "-aH"},
                             {"plain", "", "-a"}};

// Modes that remove what the source lacks, and those whose second run over
// an unchanged tree writes nothing.
bool ModeRemoves(const std::string &mode) { return mode != "cp" && mode != "copy_overwrite"; }
bool ModeCompares(const std::string &mode) {
  return mode == "sync" || mode == "sync_diff_size_date" || mode == "copy_diff_size_date";
}

// rsync's status when it ran past kRsyncSeconds and was stopped.
constexpr int kRsyncStalled = -2;
constexpr int kRsyncSeconds = 60;

// Runs rsync; its exit status (-1 when it could not run, kRsyncStalled) and
// output. rsync -H whose generator cannot make way for an entry may wait
// for ever on its own processes, so a run has a time limit: SIGTERM makes
// rsync stop its helper processes too.
int RunRsync(const std::vector<std::string> &args, const std::string &out_file, std::string *out) {
  SpawnSpec spec;
  spec.argv = args;
  spec.parent = ForkingParent();
  const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  spec.out_fd = spec.err_fd = fd;
  const pid_t pid = SpawnProgram(spec);
  if (fd >= 0) close(fd);
  if (pid < 0) return -1;
  int st = 0;
  bool stalled = false;
  for (long waited_ms = 0;; waited_ms += 20) {
    const pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return -1;
    if (waited_ms == kRsyncSeconds * 1000L) {
      stalled = true;
      kill(pid, SIGTERM);
    } else if (waited_ms == (kRsyncSeconds + 10) * 1000L) {
      kill(pid, SIGKILL);
    }
    usleep(20 * 1000);
  }
  *out = ReadFile(out_file);
  if (stalled) {
    *out += "\n(stopped after " + std::to_string(kRsyncSeconds) + " s)\n";
    return kRsyncStalled;
  }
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
      if (!d->src.Start() || !d->dst.Start()) d->failed = d->src.StartFailure() + d->dst.StartFailure();
    }
    *why = d->failed;
    return d->failed.empty() ? d.get() : nullptr;
  }
};

bool AclsWork(const TempDir &t);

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
  if (shapes.count("acls") != 0 && !AclsWork(t)) {
    shapes.erase("acls");
    std::cout << "note: the file system keeps no POSIX ACLs here: their shape is left out\n";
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
  const std::vector<std::string> modes = SplitList(Env("KMCP_DIFF_MODE", "sync"));
  const std::vector<std::string> sets = SplitList(Env("KMCP_DIFF_FLAGS", "full"));
  ASSERT_FALSE(modes.empty() || sets.empty());
  const std::string mode = modes[seed % modes.size()];
  const FlagSet *flags = nullptr;
  for (const FlagSet &f : kFlagSets)
    if (sets[(seed / modes.size()) % sets.size()] == f.name) flags = &f;
  ASSERT_NE(flags, nullptr) << "KMCP_DIFF_FLAGS names no flag set: " << Env("KMCP_DIFF_FLAGS");
  const bool again = Env("KMCP_DIFF_AGAIN") == "1";
  RandomTreeSize size;
  size.entries = EnvInt("KMCP_DIFF_ENTRIES", 50);
  size.changes = EnvInt("KMCP_DIFF_CHANGES", 12);
  size.big_files = EnvInt("KMCP_DIFF_BIG", 2);
  RandomTree tree(src_local, seed, shapes, size);

  std::string shape_list;
  for (const std::string &s : shapes) shape_list += (shape_list.empty() ? "" : ",") + s;
  const std::string replay = "KMCP_DIFF_SEED=" + std::to_string(seed) + " KMCP_DIFF_DIRECTIONS=" +
                             DirectionName(dir) + " KMCP_DIFF_SHAPES=" + shape_list + " KMCP_DIFF_MODE=" + mode +
                             " KMCP_DIFF_FLAGS=" + flags->name + (again ? " KMCP_DIFF_AGAIN=1" : "");
  std::vector<std::string> kmcp_args = {"mode=" + mode, "if=" + src_arg, "of=" + dst_arg,
                                        "level=" + Env("KMCP_DIFF_LEVEL", "err")};
  if (*flags->kmcp != '\0') kmcp_args.push_back(std::string("flag=") + flags->kmcp);
  std::vector<std::string> rsync_args = {rsync, flags->rsync, "--sparse", src_local + "/", rsync_dst + "/"};
  if (ModeRemoves(mode)) rsync_args.insert(rsync_args.begin() + 2, "--delete");

  for (int round = 0; round < rounds; round++) {
    if (round == 0)
      tree.Make();
    else
      tree.Change();
    if (HasFailure()) return;
    const TreeFields before = ReadTreeFields(src_local);

    KmcpResult k = RunKmcp(kmcp_args);
    std::string rsync_out;
    const int rs = RunRsync(rsync_args, t / "rsync.out", &rsync_out);
    // Without --delete a directory that still holds entries cannot make way
    // for another type: rsync says so and ends with 23, and kmcp refuses it
    // with its reason and fails too.
    // (rsync with -H may then end with 2, a protocol error of its own, or
    // wait on itself until it is stopped.)
    const bool both_refused = !ModeRemoves(mode) && (rs == 23 || rs == 2 || rs == kRsyncStalled) && k.status != 0 &&
                              rsync_out.find("could not make way") != std::string::npos &&
                              k.err.find("Directory not empty") != std::string::npos;
    ASSERT_TRUE(rs == 0 || both_refused) << "rsync failed (" << rs << "), seed " << seed << " round " << round
                                         << ", kmcp exit " << k.status << ":\n" << rsync_out << "\nreplay: " << replay;

    const TreeFields after = ReadTreeFields(src_local);
    std::vector<Difference> diffs =
        Compare(after, ReadTreeFields(rsync_dst), ReadTreeFields(dst_local), shapes.count("root_attrs") != 0);
    const std::vector<Difference> touched = SourceChanges(before, after);
    // A second run over the same trees: a mode that compares finds nothing
    // to do, and no mode undoes what the first did.
    std::string again_out;
    if (again && diffs.empty() && touched.empty() && k.status == 0 && k.err.empty()) {
      std::vector<std::string> args = kmcp_args;
      args.push_back("flag=file_ops");
      const TreeFields first = ReadTreeFields(dst_local);
      k = RunKmcp(args);
      if (ModeCompares(mode) && !k.out.empty()) again_out = k.out;
      for (Difference &d : Compare(after, first, ReadTreeFields(dst_local), shapes.count("root_attrs") != 0))
        diffs.push_back({d.path, d.field + " (second run)", d.src, d.rsync, d.kmcp});
    }
    // A run that ends with 0 leaves nothing on standard error.
    if (diffs.empty() && touched.empty() && again_out.empty() && (k.status == 0 || both_refused) &&
        (k.err.empty() || both_refused))
      continue;

    std::ostringstream m;
    m << "seed " << seed << " round " << round << " (" << DirectionName(dir) << ", " << mode << ", " << flags->name
      << "): kmcp exit " << k.status << ", " << diffs.size()
      << " field(s) where rsync's copy matches the source and kmcp's does not\n";
    if (!again_out.empty()) m << "a second run over the same trees did:\n" << Head(again_out, 20) << "\n";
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
      WriteFile(kept + "/kmcp.err", k.err);
      WriteFile(kept + "/kmcp.out", k.out);
    }
    ADD_FAILURE() << m.str();
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, RsyncOracle, ::testing::Values(kLL, kLR, kRL, kRR),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return std::string(DirectionName(i.param)); });

// ---- Corners: one small tree of one shape, run once or twice ---------------

// A POSIX ACL as the system stores it: the owner rwx, user 1000 rwx, the
// group r-x, mask rwx, others r-x.
std::string SampleAcl() {
  std::string v;
  auto u32 = [&v](uint32_t x) {
    for (int i = 0; i < 4; i++) v += (char)(x >> (8 * i));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    v += (char)tag;
    v += (char)(tag >> 8);
    v += (char)perm;
    v += (char)(perm >> 8);
    u32(id);
  };
  u32(2);
  entry(0x01, 7, 0xffffffffu);
  entry(0x02, 7, 1000);
  entry(0x04, 5, 0xffffffffu);
  entry(0x10, 7, 0xffffffffu);
  entry(0x20, 5, 0xffffffffu);
  return v;
}

void SetDefaultAcl(const std::string &dir) {
  const std::string v = SampleAcl();
  if (setxattr(dir.c_str(), "system.posix_acl_default", v.data(), v.size(), 0) != 0)
    ADD_FAILURE() << "set a default ACL on " << dir << ": " << strerror(errno);
}

void SetTimeNs(const std::string &path, time_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << path;
}

void MakeNode(const std::string &path, mode_t mode, dev_t dev) {
  if (mknod(path.c_str(), mode, dev) != 0) ADD_FAILURE() << "mknod " << path << ": " << strerror(errno);
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (char)(x | 1);
  }
  return s;
}

void WriteAtOffset(const std::string &path, off_t at, const std::string &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, data.data(), data.size(), at) != (ssize_t)data.size()) ADD_FAILURE() << "write " << path;
  if (fd >= 0) close(fd);
}

void Punch(const std::string &path, off_t at, off_t len) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len) != 0)
    ADD_FAILURE() << "punch " << path << ": " << strerror(errno);
  if (fd >= 0) close(fd);
}


// The kinds of entry a name can hold, made at `path` (a hard link shares
// the data of "anchor" beside it).
const char kKinds[] = "fdlpscbh";

void MakeKind(const std::string &path, char kind) {
  const std::string dir = path.substr(0, path.rfind('/'));
  int rc = 0;
  switch (kind) {
    case 'f': WriteFile(path, ""); break;
    case 'd': MakeDir(path); break;
    case 'l': rc = symlink("t", path.c_str()); break;
    case 'p': rc = mkfifo(path.c_str(), 0640); break;
    case 'c': rc = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); break;
    case 'b': rc = mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)); break;
    case 'h': rc = link((dir + "/anchor").c_str(), path.c_str()); break;
    case 's': {
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      if (path.size() >= sizeof a.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path;
        return;
      }
      memcpy(a.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
      if (fd >= 0) close(fd);
      break;
    }
  }
  if (rc != 0) ADD_FAILURE() << "make '" << kind << "' at " << path << ": " << strerror(errno);
}

void RemoveKind(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) ADD_FAILURE() << "remove " << path;
}

// Every ordered pair of two kinds: the name "<from><to>" holds `from`
// first, `to` after the change, with the same time throughout.
void MakeKindPairs(const std::string &s) {
  WriteFile(s + "/anchor", "");
  SetTimeNs(s + "/anchor", 1000000000, 0);
  for (const char *a = kKinds; *a != '\0'; a++)
    for (const char *b = kKinds; *b != '\0'; b++)
      if (*a != *b) {
        MakeKind(s + "/" + *a + *b, *a);
        SetTimeNs(s + "/" + *a + *b, 1000000000, 0);
      }
}

void ChangeKindPairs(const std::string &s) {
  for (const char *a = kKinds; *a != '\0'; a++)
    for (const char *b = kKinds; *b != '\0'; b++)
      if (*a != *b) {
        RemoveKind(s + "/" + *a + *b);
        MakeKind(s + "/" + *a + *b, *b);
        SetTimeNs(s + "/" + *a + *b, 1000000000, 0);
      }
  SetTimeNs(s, 1000000000, 0);
}


// Files a sync updates (written whole, not batched) inside a directory
// whose default ACL came after them: the same size with other data, grown,
// and the time alone.
void MakeUpdated(const std::string &s) {
  MakeDir(s + "/d");
  WriteFile(s + "/d/edited", RandomBytes(3 << 20, 5));
  WriteFile(s + "/d/grown", RandomBytes(3 << 20, 6));
  WriteFile(s + "/d/touched", RandomBytes(3 << 20, 7));
  for (const char *n : {"/d/edited", "/d/grown", "/d/touched"}) SetTimeNs(s + n, 1000000000, 0);
  SetDefaultAcl(s + "/d");
}

void ChangeUpdated(const std::string &s) {
  WriteAtOffset(s + "/d/edited", 70 << 10, RandomBytes(4 << 10, 8));
  const int fd = open((s + "/d/grown").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const std::string more = RandomBytes(50 << 10, 9);
  if (fd < 0 || write(fd, more.data(), more.size()) != (ssize_t)more.size()) ADD_FAILURE() << "append";
  if (fd >= 0) close(fd);
  for (const char *n : {"/d/edited", "/d/grown", "/d/touched"}) SetTimeNs(s + n, 1100000000, 0);
}

struct Corner {
  const char *name;
  const char *mode;     // kmcp's mode; "sync" also gives rsync --delete
  const char *flags;    // kmcp's flags
  unsigned directions;  // where the corner is checked by default
  const char *needs;    // "acl", "xattr" or "mknod": skipped where the system allows none
  void (*make)(const std::string &src);
  void (*dst)(const std::string &dst);     // the destination before the first run, or nullptr
  void (*change)(const std::string &src);  // between two runs, or nullptr for one run
  int kmcp_exit;                           // of every run
  const char *err_has;                     // in kmcp's standard error, or nullptr for none
  bool root;                               // the roots' own fields are compared too
  const char *one_file;                    // copy this source file alone to the same name, or nullptr
};

const Corner kCorners[] = {
    // Times within the first second of 1970 are times like any other.
    {"epoch_times", "sync", "level=err", kAll, nullptr,
     [](const std::string &s) {
       WriteFile(s + "/half", "x");
       SetTimeNs(s + "/half", 0, 500000000);
       WriteFile(s + "/zero", "y");
       SetTimeNs(s + "/zero", 0, 0);
       MakeDir(s + "/d");
       SetTimeNs(s + "/d", 0, 250000000);
     },
     nullptr, nullptr, 0, nullptr, false, nullptr},
    // The source's type wins at a name: an empty directory goes, a link
    // goes; a directory that holds entries is refused with its reason.
    {"cp_over_other_types", "cp", "level=err", kAll, nullptr,
     [](const std::string &s) {
       WriteFile(s + "/was_dir", "file now");
       if (mkfifo((s + "/was_dir_fifo").c_str(), 0640) != 0) ADD_FAILURE() << "mkfifo";
       WriteFile(s + "/was_link", "file too");
       WriteFile(s + "/full_dir", "refused");
     },
     [](const std::string &d) {
       MakeDir(d + "/was_dir");
       MakeDir(d + "/was_dir_fifo");
       if (symlink("nowhere", (d + "/was_link").c_str()) != 0) ADD_FAILURE() << "symlink";
       MakeDir(d + "/full_dir");
       WriteFile(d + "/full_dir/keep", "k");
     },
     nullptr, 2, "Directory not empty", false, nullptr},
    // A directory that a file, then a FIFO, cannot replace stays as it was:
    // the attributes and ACL of the refused file do not land on it, and
    // are not there once the source drops them.
    {"cp_refused_keeps_dir_attrs", "cp", "flag=xattr level=err", kAll, "acl",
     [](const std::string &s) {
       WriteFile(s + "/d", "refused");
       const std::string v = SampleAcl();
       if (setxattr((s + "/d").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0 ||
           setxattr((s + "/d").c_str(), "user.k", "v", 1, 0) != 0)
         ADD_FAILURE() << "setxattr";
     },
     [](const std::string &d) {
       MakeDir(d + "/d");
       WriteFile(d + "/d/keep", "k");
     },
     [](const std::string &s) {
       RemoveKind(s + "/d");
       MakeKind(s + "/d", 'p');
     },
     2, "Directory not empty", false, nullptr},
    // A hard-link group whose first name cannot replace a directory that
    // still holds entries: its other names (one of them an old file) get
    // the data, linked together. (Not one beside the first name: rsync
    // -H waits for ever there.)
    {"cp_refused_first_link", "cp", "flag=hardlinks level=err", kAll, nullptr,
     [](const std::string &s) {
       WriteFile(s + "/a", "new data");
       MakeDir(s + "/b");
       for (const char *n : {"/b/h1", "/b/h2"})
         if (link((s + "/a").c_str(), (s + n).c_str()) != 0) ADD_FAILURE() << "link " << n;
     },
     [](const std::string &d) {
       MakeDir(d + "/a");
       WriteFile(d + "/a/keep", "k");
       MakeDir(d + "/b");
       WriteFile(d + "/b/h1", "old");
     },
     nullptr, 2, "Directory not empty", false, nullptr},
    // A set-ID file that gets another owner and time, its mode as it was
    // (its data compares equal block by block, or is a batch's): the new
    // owner does not cost it its set-ID bits.
    {"setid_new_owner", "sync", "level=err", kAll, nullptr,
     [](const std::string &s) {
       for (const char *n : {"/small", "/big"}) {
         WriteFile(s + n, RandomBytes(n[1] == 's' ? 3000 : 3 << 20, 11));
         if (chown((s + n).c_str(), 1000, 1000) != 0 || chmod((s + n).c_str(), 06750) != 0) ADD_FAILURE() << "chmod";
         SetTimeNs(s + n, 1000000000, 0);
       }
     },
     nullptr,
     [](const std::string &s) {
       for (const char *n : {"/small", "/big"}) {
         if (chown((s + n).c_str(), 4242, 100) != 0 || chmod((s + n).c_str(), 06750) != 0) ADD_FAILURE() << "chmod";
         SetTimeNs(s + n, 1000000100, 0);
       }
     },
     0, nullptr, false, nullptr},
    // An attribute the source dropped from a file that cp writes again goes
    // from its copy, an empty file's (made anew, not written) as a full
    // one's.
    {"cp_file_attr_dropped", "cp", "flag=xattr level=err", kAll, "xattr",
     [](const std::string &s) {
       WriteFile(s + "/empty", "");
       WriteFile(s + "/full", "data");
       for (const char *n : {"/empty", "/full"})
         if (setxattr((s + n).c_str(), "user.gone", "", 0, 0) != 0 ||
             setxattr((s + n).c_str(), "user.kept", "k", 1, 0) != 0)
           ADD_FAILURE() << "setxattr";
     },
     nullptr,
     [](const std::string &s) {
       for (const char *n : {"/empty", "/full"})
         if (removexattr((s + n).c_str(), "user.gone") != 0) ADD_FAILURE() << "removexattr";
     },
     0, nullptr, false, nullptr},
    // A set-group-ID directory with ACLs that gets another owner, its mode
    // and ACLs as they were, keeps its ACLs.
    {"acl_dir_new_owner", "sync", "flag=acl level=err", kAll, "acl",
     [](const std::string &s) {
       MakeDir(s + "/d");
       if (chown((s + "/d").c_str(), 4242, 100) != 0 || chmod((s + "/d").c_str(), 02705) != 0)
         ADD_FAILURE() << "chmod";
       const std::string v = SampleAcl();
       if (setxattr((s + "/d").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) ADD_FAILURE() << "acl";
       SetDefaultAcl(s + "/d");
       SetTimeNs(s + "/d", 1000000000, 0);
     },
     nullptr,
     [](const std::string &s) {
       struct stat st;
       if (lstat((s + "/d").c_str(), &st) != 0 || chown((s + "/d").c_str(), 1000, 1000) != 0 ||
           chmod((s + "/d").c_str(), st.st_mode & 07777) != 0)
         ADD_FAILURE() << "chown";
       SetTimeNs(s + "/d", 1000000000, 0);
     },
     0, nullptr, false, nullptr},
    // A hard-linked file whose mode alone changes keeps its attributes.
    {"linked_mode_only", "sync", "flag=hardlinks,xattr,acl level=err", kAll, "xattr",
     [](const std::string &s) {
       WriteFile(s + "/h1", "shared data");
       if (link((s + "/h1").c_str(), (s + "/h2").c_str()) != 0) ADD_FAILURE() << "link";
       if (setxattr((s + "/h1").c_str(), "user.k", "value", 5, 0) != 0) ADD_FAILURE() << "setxattr";
     },
     nullptr,
     [](const std::string &s) {
       if (chmod((s + "/h1").c_str(), 0600) != 0) ADD_FAILURE() << "chmod";
     },
     0, nullptr, false, nullptr},
    // New device numbers at the same time and size.
    {"device_numbers", "sync", "level=err", kAll, "mknod",
     [](const std::string &s) {
       MakeNode(s + "/dev", S_IFCHR | 0600, makedev(1, 3));
       SetTimeNs(s + "/dev", 1000000000, 0);
     },
     nullptr,
     [](const std::string &s) {
       unlink((s + "/dev").c_str());
       MakeNode(s + "/dev", S_IFCHR | 0600, makedev(1, 5));
       SetTimeNs(s + "/dev", 1000000000, 0);
     },
     0, nullptr, false, nullptr},
    // A change of kind at the same time and size is a change: each of
    // the 56 ordered pairs of file, directory, link, FIFO, socket, device
    // nodes and hard link.
    {"retype_same_time", "sync", "flag=hardlinks level=err", kAll, "mknod", MakeKindPairs, nullptr,
     ChangeKindPairs, 0, nullptr, false, nullptr},
    {"retype_same_time_diff", "copy_diff_size_date", "flag=hardlinks level=err", kAll, "mknod", MakeKindPairs,
     nullptr, ChangeKindPairs, 0, nullptr, false, nullptr},
    // Entries made inside a directory with a default ACL end with the
    // source's ACLs (none, or their own), not the inherited one.
    {"default_acl_inherited", "sync", "flag=acl level=err", kAll, "acl",
     [](const std::string &s) {
       WriteFile(s + "/f", "x");
       MakeDir(s + "/d");
       WriteFile(s + "/d/g", "y");
       if (mkfifo((s + "/p").c_str(), 0640) != 0) ADD_FAILURE() << "mkfifo";
       WriteFile(s + "/own", "z");
       const std::string v = SampleAcl();
       if (setxattr((s + "/own").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0)
         ADD_FAILURE() << "acl";
     },
     [](const std::string &d) {
       MakeDir(d + "/d");
       SetDefaultAcl(d);
       SetDefaultAcl(d + "/d");
     },
     nullptr, 0, nullptr, false, nullptr},
    // Files a sync updates take the source's ACLs (none), not their
    // directory's default one, with attributes or ACLs copied.
    {"default_acl_update", "sync", "flag=xattr level=err", kAll, "acl", MakeUpdated, nullptr, ChangeUpdated, 0,
     nullptr, false, nullptr},
    {"default_acl_update_acl", "sync", "flag=acl level=err", kAll, "acl", MakeUpdated, nullptr, ChangeUpdated, 0,
     nullptr, false, nullptr},
    // cp gives a directory it finds the source's attributes: one the source
    // dropped goes, as a dropped ACL does.
    {"cp_dir_xattr_dropped", "cp", "flag=xattr level=err", kAll, "xattr",
     [](const std::string &s) {
       MakeDir(s + "/d");
       WriteFile(s + "/d/f", "x");
       for (const char *n : {"user.k", "user.gone"})
         if (setxattr((s + "/d").c_str(), n, "v", 1, 0) != 0) ADD_FAILURE() << "setxattr " << n;
     },
     nullptr,
     [](const std::string &s) {
       if (removexattr((s + "/d").c_str(), "user.gone") != 0) ADD_FAILURE() << "removexattr";
       if (setxattr((s + "/d").c_str(), "user.k", "w", 1, 0) != 0) ADD_FAILURE() << "setxattr";
     },
     0, nullptr, false, nullptr},
    // cp sets a directory's ACLs as the source has them, a removed default
    // ACL included.
    {"cp_default_acl_removed", "cp", "flag=acl level=err", kAll, "acl",
     [](const std::string &s) {
       MakeDir(s + "/d");
       WriteFile(s + "/d/f", "x");
       SetDefaultAcl(s + "/d");
     },
     nullptr,
     [](const std::string &s) {
       if (removexattr((s + "/d").c_str(), "system.posix_acl_default") != 0) ADD_FAILURE() << "removexattr";
     },
     0, nullptr, false, nullptr},
    // Holes stay holes: a hole punched into a copied file and data written
    // next to it, a small file whose data ends inside a 64 KiB block.
    {"punched_holes", "sync", "level=err", kAll, nullptr,
     [](const std::string &s) {
       WriteFile(s + "/big", RandomBytes(4 << 20, 1));
       WriteFile(s + "/small", RandomBytes(300 << 10, 2));
       if (truncate((s + "/small").c_str(), 1 << 20) != 0) ADD_FAILURE() << "truncate";
     },
     nullptr,
     [](const std::string &s) {
       Punch(s + "/big", 1 << 20, 1 << 20);
       WriteAtOffset(s + "/big", 400 << 10, RandomBytes(16 << 10, 3));
       Punch(s + "/small", 64 << 10, 128 << 10);
       WriteAtOffset(s + "/small", 8 << 10, RandomBytes(4 << 10, 4));
     },
     0, nullptr, false, nullptr},
    // The root's own attributes and ACLs; a second run sets what changed
    // and removes what the source dropped.
    {"root_attrs", "sync", "flag=xattr level=err", kAll, "acl",
     [](const std::string &s) {
       if (setxattr(s.c_str(), "user.k", "v1", 2, 0) != 0) ADD_FAILURE() << "setxattr";
       const std::string v = SampleAcl();
       if (setxattr(s.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) ADD_FAILURE() << "acl";
     },
     nullptr,
     [](const std::string &s) {
       if (setxattr(s.c_str(), "user.k", "v2 longer", 9, 0) != 0) ADD_FAILURE() << "setxattr";
       if (removexattr(s.c_str(), "system.posix_acl_access") != 0) ADD_FAILURE() << "removexattr";
       if (chmod(s.c_str(), 0750) != 0) ADD_FAILURE() << "chmod";
     },
     0, nullptr, true, nullptr},
    // The root's ACLs, access and default, from any source root: a second
    // run sets what changed and removes what the source dropped.
    {"root_acls", "sync", "flag=acl level=err", kAll, "acl",
     [](const std::string &s) {
       const std::string v = SampleAcl();
       if (setxattr(s.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) ADD_FAILURE() << "acl";
       SetDefaultAcl(s);
     },
     nullptr,
     [](const std::string &s) {
       if (removexattr(s.c_str(), "system.posix_acl_access") != 0) ADD_FAILURE() << "removexattr";
       if (chmod(s.c_str(), 0750) != 0) ADD_FAILURE() << "chmod";
     },
     0, nullptr, true, nullptr},
    // A single file's own ACL and attributes go with it; a second run sets
    // what changed and removes what the source dropped.
    {"one_file_attrs", "sync", "flag=xattr level=err", kAll, "acl",
     [](const std::string &s) {
       WriteFile(s + "/f", "one");
       if (setxattr((s + "/f").c_str(), "user.k", "v1", 2, 0) != 0) ADD_FAILURE() << "setxattr";
       if (setxattr((s + "/f").c_str(), "user.gone", "g", 1, 0) != 0) ADD_FAILURE() << "setxattr";
       const std::string v = SampleAcl();
       if (setxattr((s + "/f").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) ADD_FAILURE() << "acl";
     },
     nullptr,
     [](const std::string &s) {
       if (setxattr((s + "/f").c_str(), "user.k", "v2 longer", 9, 0) != 0) ADD_FAILURE() << "setxattr";
       if (setxattr((s + "/f").c_str(), "user.n", "new", 3, 0) != 0) ADD_FAILURE() << "setxattr";
       if (removexattr((s + "/f").c_str(), "user.gone") != 0) ADD_FAILURE() << "removexattr";
     },
     0, nullptr, false, "f"},
    {"one_file_acl", "sync", "flag=acl level=err", kAll, "acl",
     [](const std::string &s) {
       WriteFile(s + "/f", "one");
       const std::string v = SampleAcl();
       if (setxattr((s + "/f").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) ADD_FAILURE() << "acl";
     },
     nullptr,
     [](const std::string &s) {
       if (removexattr((s + "/f").c_str(), "system.posix_acl_access") != 0) ADD_FAILURE() << "removexattr";
     },
     0, nullptr, false, "f"},
    // Link targets as long as the file system takes, beside a name of 255
    // bytes; a second run gives them new ones.
    {"long_link_targets", "sync", "level=err", kAll, nullptr,
     [](const std::string &s) {
       if (symlink(("/" + std::string(4094, 'a')).c_str(), (s + "/" + std::string(255, 'l')).c_str()) != 0 ||
           symlink(std::string(4000, 'b').c_str(), (s + "/short").c_str()) != 0)
         ADD_FAILURE() << "symlink: " << strerror(errno);
     },
     nullptr,
     [](const std::string &s) {
       const std::string l = s + "/" + std::string(255, 'l');
       if (unlink(l.c_str()) != 0 || symlink(("/" + std::string(4094, 'c')).c_str(), l.c_str()) != 0)
         ADD_FAILURE() << "relink: " << strerror(errno);
     },
     0, nullptr, false, nullptr},
    // An attribute only the destination root has goes.
    {"root_attr_dropped", "sync", "flag=xattr level=err", kAll, "acl",
     [](const std::string &s) {
       if (setxattr(s.c_str(), "user.k", "v", 1, 0) != 0) ADD_FAILURE() << "setxattr";
     },
     [](const std::string &d) {
       if (setxattr(d.c_str(), "user.old", "o", 1, 0) != 0) ADD_FAILURE() << "setxattr";
     },
     nullptr, 0, nullptr, true, nullptr},
};

// The blocks every regular file holds, as a field: a copy that holds more
// than its source wrote zeros where the source has holes.
void AddBlocks(const std::string &root, TreeFields *t) {
  for (auto &[rel, f] : *t) {
    struct stat st;
    if (f["type"] == "f" && lstat((root + "/" + rel).c_str(), &st) == 0)
      f["blocks"] = std::to_string((long long)st.st_blocks);
  }
}

TreeFields FieldsWithBlocks(const std::string &root) {
  TreeFields t = ReadTreeFields(root);
  AddBlocks(root, &t);
  return t;
}

bool AclsWork(const TempDir &t) {
  const std::string d = t / "acl-probe";
  MakeDir(d);
  const std::string v = SampleAcl();
  const bool ok = setxattr(d.c_str(), "system.posix_acl_default", v.data(), v.size(), 0) == 0;
  rmdir(d.c_str());
  return ok;
}

using CornerParam = std::tuple<size_t, unsigned>;

class RsyncOracleCorner : public ::testing::TestWithParam<CornerParam> {};

TEST_P(RsyncOracleCorner, KmcpCopyMatchesTheSourceWhereRsyncsDoes) {
  SKIP_WITHOUT_KMCP();
  const Corner &c = kCorners[std::get<0>(GetParam())];
  const unsigned dir = std::get<1>(GetParam());
  if ((c.directions & dir) == 0 && Env("KMCP_DIFF_SHAPES") != "all")
    GTEST_SKIP() << c.name << " is not checked " << DirectionName(dir) << " (see its note)";
  const std::string rsync = kmsd_e2e::FindProgram("rsync");
  if (rsync.empty()) GTEST_SKIP() << "no rsync program to compare with";
  if (geteuid() != 0) GTEST_SKIP() << "device nodes, owners and ACLs of other users need root";
  TempDir t;
  if (c.needs != nullptr && std::string(c.needs) == "xattr" && !UserXattrsWork(t))
    GTEST_SKIP() << "the file system keeps no user attributes here";
  if (c.needs != nullptr && std::string(c.needs) == "acl" && !AclsWork(t))
    GTEST_SKIP() << "the file system keeps no POSIX ACLs here";
  if (c.needs != nullptr && std::string(c.needs) == "mknod") {
    const std::string probe = t / "dev-probe";
    if (mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
      GTEST_SKIP() << "device nodes cannot be made here: " << strerror(errno);
    unlink(probe.c_str());
  }

  std::string src_local = t / "src", src_arg = src_local;
  std::string dst_local = t / "kmcp", dst_arg = dst_local;
  if (dir != kLL) {
    if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    std::string why;
    Daemons *d = Daemons::Get(&why);
    ASSERT_NE(d, nullptr) << "the daemons did not start: " << why;
    const std::string name = std::string("k") + c.name + "-" + DirectionName(dir);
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
  const std::string rsync_dst = t / "rsync";
  MakeDir(src_local);
  c.make(src_local);
  if (c.dst != nullptr || c.one_file != nullptr) {
    for (const std::string &d : {dst_local, rsync_dst}) {
      MakeDir(d);
      if (c.dst != nullptr) c.dst(d);
    }
  }
  const std::string one = c.one_file != nullptr ? std::string("/") + c.one_file : "";
  const bool sync = std::string(c.mode) == "sync";
  std::vector<std::string> args = {"mode=" + std::string(c.mode), "if=" + src_arg + one, "of=" + dst_arg + one};
  std::stringstream words(c.flags);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<std::string> rs_args = {rsync, "-aHAX", "--sparse"};
  if (sync) rs_args.push_back("--delete");
  rs_args.push_back(src_local + (one.empty() ? "/" : one));
  rs_args.push_back(rsync_dst + (one.empty() ? "/" : one));

  for (int round = 0; round < (c.change != nullptr ? 2 : 1); round++) {
    if (round == 1) c.change(src_local);
    if (HasFailure()) return;
    const KmcpResult k = RunKmcp(args);
    std::string rsync_out;
    RunRsync(rs_args, t / "rsync.out", &rsync_out);
    const std::vector<Difference> diffs =
        Compare(FieldsWithBlocks(src_local), FieldsWithBlocks(rsync_dst), FieldsWithBlocks(dst_local), c.root);
    std::ostringstream m;
    for (const Difference &d : diffs)
      m << "  '" << PrintableBytes(d.path) << "' " << d.field << ": source " << d.src << ", rsync " << d.rsync
        << ", kmcp " << d.kmcp << "\n";
    EXPECT_TRUE(diffs.empty()) << c.name << " round " << round << " (" << DirectionName(dir) << "):\n"
                               << m.str() << "kmcp's standard error:\n"
                               << Head(k.err, 20) << "\nrsync:\n"
                               << Head(rsync_out, 10);
    EXPECT_EQ(k.status, c.kmcp_exit) << c.name << " round " << round << ":\n" << Head(k.err, 20);
    if (c.err_has == nullptr)
      EXPECT_EQ(k.err, "") << c.name << " round " << round;
    else
      EXPECT_NE(k.err.find(c.err_has), std::string::npos) << c.name << " round " << round << ":\n" << k.err;
  }
}

// Every corner in every direction; a covering run takes each corner in one
// of the directions it is checked in, and each direction at least once.
std::vector<CornerParam> CornerParams() {
  std::vector<CornerParam> all;
  for (size_t i = 0; i < std::size(kCorners); i++)
    for (unsigned dir : {kLL, kLR, kRL, kRR}) all.emplace_back(i, dir);
  if (!e2e_matrix::CoverOnly()) return all;
  std::vector<CornerParam> checked;
  for (const CornerParam &p : all)
    if ((kCorners[std::get<0>(p)].directions & std::get<1>(p)) != 0 || Env("KMCP_DIFF_SHAPES") == "all")
      checked.push_back(p);
  return e2e_matrix::Covering(checked, [](const CornerParam &p) {
    return std::vector<std::string>{std::string("corner=") + kCorners[std::get<0>(p)].name,
                                    std::string("direction=") + DirectionName(std::get<1>(p))};
  });
}

INSTANTIATE_TEST_SUITE_P(Corners, RsyncOracleCorner, ::testing::ValuesIn(CornerParams()),
                         [](const ::testing::TestParamInfo<CornerParam> &i) {
                           return std::string(kCorners[std::get<0>(i.param)].name) + "_" +
                                  DirectionName(std::get<1>(i.param));
                         });

// A tree about 300 bytes deep below local roots whose own paths are 3,800
// bytes long: its absolute paths come within a few bytes of what the
// system takes in one path. A daemon's side is named as usual.
class RsyncOracleLongRoot : public ::testing::TestWithParam<unsigned> {};

// Makes the directories of rel (relative to the working directory) one by
// one.
void MakeDirsHere(const std::string &rel) {
  for (size_t at = rel.find('/', 1); ; at = rel.find('/', at + 1)) {
    const std::string d = rel.substr(0, at);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir: " << strerror(errno);
    if (at == std::string::npos) break;
  }
}

TEST_P(RsyncOracleLongRoot, ADeepTreeBelowALongRootIsCopiedAsRsyncCopiesIt) {
  SKIP_WITHOUT_KMCP();
  const unsigned dir = GetParam();
  const std::string rsync = kmsd_e2e::FindProgram("rsync");
  if (rsync.empty()) GTEST_SKIP() << "no rsync program to compare with";
  if (geteuid() != 0) GTEST_SKIP() << "owners of other users need root";
  TempDir t;
  const bool xattrs = UserXattrsWork(t);
  std::string base = t.path();
  while (base.size() < 3800) {
    base += "/" + std::string(std::min<size_t>(200, 3800 - base.size()), 'r');
    MakeDir(base);
  }
  // The trees are read below the long base through relative paths.
  char was[PATH_MAX];
  ASSERT_NE(getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(chdir(base.c_str()), 0) << strerror(errno);
  struct Back {
    const char *to;
    std::string rm;
    ~Back() {
      if (chdir(to) != 0) ADD_FAILURE() << "chdir back: " << strerror(errno);
      if (system(("rm -rf '" + rm + "'").c_str()) != 0) ADD_FAILURE() << "rm -rf " << rm;
    }
  } back{was, t.path() + "/" + std::string(200, 'r')};

  std::string src_local = "src", src_arg = base + "/src";
  std::string dst_local = "kmcp", dst_arg = base + "/kmcp";
  if (dir != kLL) {
    if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    std::string why;
    Daemons *d = Daemons::Get(&why);
    ASSERT_NE(d, nullptr) << "the daemons did not start: " << why;
    const std::string name = "long-" + std::string(DirectionName(dir));
    if (dir == kRL) {
      MakeDir(d->src.root() + "/" + name);
      src_local = d->src.root() + "/" + name + "/src";
      src_arg = d->src.Url() + name + "/src";
    } else {
      MakeDir(d->dst.root() + "/" + name);
      dst_local = d->dst.root() + "/" + name + "/dst";
      dst_arg = d->dst.Url() + name + "/dst";
    }
  }
  // Below the long roots the entries' absolute paths reach 4,094 bytes, as
  // far as rsync takes them.
  const std::string deep = src_local + "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" +
                           std::string(80, 'f');
  MakeDirsHere(deep + "/g");
  WriteFile(deep + "/zzzzzz", "deep");
  WriteFile(deep + "/g/h", "deeper");
  if (symlink(std::string(4000, 't').c_str(), (deep + "/lnk").c_str()) != 0) ADD_FAILURE() << "symlink";
  if (xattrs && setxattr((deep + "/g/h").c_str(), "user.k", "v", 1, 0) != 0) ADD_FAILURE() << "setxattr";
  if (HasFailure()) return;

  const std::vector<std::string> args = {"mode=sync", "if=" + src_arg, "of=" + dst_arg, "flag=xattr", "level=err"};
  const std::vector<std::string> rs_args = {rsync, "-aHAX", "--delete", src_local + "/", "rsync/"};
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      WriteFile(deep + "/zzzzzz", "changed data");
      WriteFile(deep + "/g/new", "new");
    }
    const KmcpResult k = RunKmcp(args);
    std::string rsync_out;
    ASSERT_EQ(RunRsync(rs_args, t / "rsync.out", &rsync_out), 0) << rsync_out;
    const std::vector<Difference> diffs =
        Compare(ReadTreeFields(src_local), ReadTreeFields("rsync"), ReadTreeFields(dst_local), false);
    std::ostringstream m;
    for (const Difference &d : diffs)
      m << "  '" << PrintableBytes(d.path) << "' " << d.field << ": source " << PrintableBytes(d.src) << ", rsync "
        << PrintableBytes(d.rsync) << ", kmcp " << PrintableBytes(d.kmcp) << "\n";
    EXPECT_TRUE(diffs.empty()) << "round " << round << ":\n" << m.str() << Head(k.err, 20);
    EXPECT_EQ(k.status, 0) << Head(k.err, 20);
    EXPECT_EQ(k.err, "");
    EXPECT_GT(ReadTreeFields(dst_local).size(), 7u);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, RsyncOracleLongRoot, ::testing::Values(kLL, kLR, kRL),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return std::string(DirectionName(i.param)); });

}  // namespace
}  // namespace rsync_oracle_e2e

// A hard-linked source and the changes its group goes through from run to
// run, shared by the local and the daemon cases: after every run each name
// of a group is one file on the destination with the group's data, mode
// and time, as in the source, and a name the source lost is gone (copy
// runs that compare list the destination and remove what the source
// lacks, as syncs do).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace hardlink_group {

constexpr long long kT0 = 1000000000;

// src/a/f, src/a/g and src/b/h are one file; src/a/solo is alone.
inline void MakeLinkedSource(const std::string &src) {
  MakeDir(src);
  ASSERT_TRUE(MakeTree(src, {"a/", "b/", {"a/f", "shared"}, {"a/solo", "solo"}}));
  ASSERT_EQ(link((src + "/a/f").c_str(), (src + "/a/g").c_str()), 0);
  ASSERT_EQ(link((src + "/a/f").c_str(), (src + "/b/h").c_str()), 0);
  SetMtime(src + "/a/f", kT0);
  SetMtime(src + "/a/solo", kT0);
}

struct GroupStep {
  const char *what;
  void (*change)(const std::string &src);
};

// Each step builds on the ones before it. Directories are walked in name
// order, so a name in a/ is listed before the names in b/ and c/.
inline const GroupStep kGroupSteps[] = {
    // Bigger than half of a 64 KiB block: one file at a time, not batched.
    {"the group's data, mode and time change",
     [](const std::string &s) {
       WriteFile(s + "/a/f", std::string(100 * 1024, 'c'), 0600);
       SetMtime(s + "/a/f", kT0 + 100);
     }},
    {"only the group's time changes", [](const std::string &s) { SetMtime(s + "/b/h", kT0 + 200); }},
    {"a further name joins, in a directory of its own",
     [](const std::string &s) {
       MakeDir(s + "/c");
       ASSERT_EQ(link((s + "/a/f").c_str(), (s + "/c/k").c_str()), 0);
     }},
    {"the first-listed names go",
     [](const std::string &s) {
       ASSERT_EQ(unlink((s + "/a/f").c_str()), 0);
       ASSERT_EQ(unlink((s + "/a/g").c_str()), 0);
     }},
    {"a name joins in a directory listed first, with new data",
     [](const std::string &s) {
       ASSERT_EQ(link((s + "/c/k").c_str(), (s + "/a/e").c_str()), 0);
       WriteFile(s + "/a/e", "joined and changed", 0604);
       SetMtime(s + "/a/e", kT0 + 300);
     }},
    {"a name leaves the group for a file of its own, equal in size and time",
     [](const std::string &s) {
       ASSERT_EQ(unlink((s + "/b/h").c_str()), 0);
       WriteFile(s + "/b/h", "joined and changed", 0640);
       SetMtime(s + "/b/h", kT0 + 300);
     }},
    {"a name leaves the group and the tree", [](const std::string &s) { ASSERT_EQ(unlink((s + "/c/k").c_str()), 0); }},
};

// Makes the source at src (a local path), runs args (which name src and
// the destination) once, then each step and the run again; dst is the
// destination's local path.
inline void CheckGroupSteps(const std::string &src, const std::string &dst, const std::vector<std::string> &args) {
  MakeLinkedSource(src);
  if (::testing::Test::HasFatalFailure()) return;
  KmcpResult r = RunKmcp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(SnapshotTree(dst), SnapshotTree(src));
  for (const GroupStep &step : kGroupSteps) {
    SCOPED_TRACE(step.what);
    step.change(src);
    if (::testing::Test::HasFatalFailure()) return;
    r = RunKmcp(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    ASSERT_EQ(SnapshotTree(dst), SnapshotTree(src));
  }
}

}  // namespace hardlink_group

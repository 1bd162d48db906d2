// Test fixtures shared by the test files: files and trees under a TempDir,
// stat records checked against the system, allocator hooks that fail or
// count, and guards that put process-wide state back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_stat.h"
#include "support/log_capture.h"

// ---- Race-detector builds -----------------------------------------------------
// Skips the running test in the ThreadSanitizer build (KMCP_TSAN), printing
// `why`; does nothing in any other build. Only for a case the detector
// cannot host, never for a race.
#ifdef KMCP_TSAN
#define SKIP_UNDER_TSAN(why) GTEST_SKIP() << "not under ThreadSanitizer: " << why
#else
#define SKIP_UNDER_TSAN(why) (void)0
#endif

// Why a test that cancels a thread stuck in a sleep or a wait and does not
// join it cannot run under the detector (a join orders the end steps).
inline constexpr const char *kCancelUnderTsan =
    "a thread cancelled inside a blocking call leaves the detector blind to its later locks and atomics, "
    "so the end steps of one that is not joined would show as races";

// ---- Files and trees --------------------------------------------------------
// Helpers that return nothing record a failure of the running test when the
// system call fails; the test goes on, as with EXPECT.

// Creates or truncates `path` with `data`; a new file gets 0644 less the umask.
void WriteFile(const std::string &path, const std::string &data = "");

// WriteFile, then sets the file's permission bits to exactly `mode`.
void WriteFile(const std::string &path, const std::string &data, mode_t mode);

// The whole content of `path`, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string &path);

// stat / lstat of `path`; a failure is recorded and gives a zeroed record.
struct stat Stat(const std::string &path);
struct stat Lstat(const std::string &path);

// True when lstat finds `path` (a dangling link exists).
bool PathExists(const std::string &path);

// Makes one directory.
void MakeDir(const std::string &path, mode_t mode = 0755);

// The names in directory `dir` but "." and "..", sorted; empty (and a
// failure recorded) when it cannot be read.
std::vector<std::string> DirNames(const std::string &dir);

// One entry of MakeTree: "name/" is a directory (0755), "name -> target" a
// symbolic link to target, anything else a file holding `data`.
struct TreeEntry {
  // Implicit, so that a list reads as names: {"a/", "a/x", {"b", "data"}}.
  TreeEntry(const char *spec) : spec(spec) {}
  TreeEntry(const std::string &spec) : spec(spec) {}
  TreeEntry(const char *spec, std::string data) : spec(spec), data(std::move(data)) {}
  std::string spec;
  std::string data;
};

// Makes `entries` below `root` in the order given; names the first that fails.
::testing::AssertionResult MakeTree(const std::string &root, std::initializer_list<TreeEntry> entries);

// The value of the extended attribute name of path (not following a link),
// "<none>" when it cannot be read.
std::string GetX(const std::string &path, const char *name);
// Sets it; true on success.
bool SetX(const std::string &path, const char *name, const std::string &value);

// True when the file system under `dir` keeps user xattrs; errno is the probe's.
bool UserXattrsWork(const TempDir &dir);

// The stored form of a POSIX ACL (the value of system.posix_acl_access or
// system.posix_acl_default): owner rw-, the named user `uid` with `perm`,
// group and mask r--, others ---. A named user keeps the kernel from folding
// it into the permission bits, so it stays an attribute.
std::string PosixAclValue(uint32_t uid, uint16_t perm);
// True when the file system under `dir` keeps POSIX ACLs; errno is the probe's.
bool PosixAclsWork(const TempDir &dir);

// ---- Stat records -----------------------------------------------------------

// Every field of `st` but type and reserved equals that of `s`, in `st`'s widths.
::testing::AssertionResult StatFieldsMatch(const os_stat_t &st, const struct stat &s);

// lstat of `path` works, StatFieldsMatch holds for it, and `reserved` is 0.
::testing::AssertionResult StatMatchesLstat(const os_stat_t &st, const std::string &path);

// ---- Allocator hooks --------------------------------------------------------
// The guards replace hooks of g_pl_malloc_hooks and pass every call they do
// not fail on to the hooks installed before them, so a log record written on
// a failure path still gets its memory; the destructor puts those hooks back.
// One guard at a time: they do not nest.

// The nth call from now (1 = the next) of one hook returns NULL; others succeed.
class FailNthAlloc {
 public:
  enum Hook { kMalloc, kRealloc };
  explicit FailNthAlloc(int nth, Hook hook = kMalloc);
  ~FailNthAlloc();
  FailNthAlloc(const FailNthAlloc &) = delete;
  FailNthAlloc &operator=(const FailNthAlloc &) = delete;

 private:
  pl_malloc_hooks_t saved_;
};

// Counts the calls of the malloc and realloc hooks while alive.
class CountAllocs {
 public:
  CountAllocs();
  ~CountAllocs();
  CountAllocs(const CountAllocs &) = delete;
  CountAllocs &operator=(const CountAllocs &) = delete;
  unsigned mallocs() const;
  unsigned reallocs() const;

 private:
  pl_malloc_hooks_t saved_;
};

// ---- Process state ----------------------------------------------------------

// For a forked child that will run a peer program (a daemon, a proxy, a
// kmcp run), so that a test program killed midway leaves no daemon behind:
// ForkingParent() before the fork, EndWithParent(its result) in the child,
// after any change of identity (which clears the setting) and before exec.
// The system then kills the child with SIGKILL when the test program ends;
// the child ends at once when it is already gone. The system ties that to
// the forking thread's end, not the process's: a child forked on another
// thread than the program's main one (a daemon restarted by a helper
// thread) is left as it was (ForkingParent gives 0).
pid_t ForkingParent();
void EndWithParent(pid_t parent);

// Saves an environment variable, set or not, and restores it on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(const char *name);
  // Saves, then sets the variable to `value` (NULL: unsets it).
  EnvGuard(const char *name, const char *value);
  ~EnvGuard();
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;
  // Sets the variable to `value`, or unsets it when `value` is NULL.
  void set(const char *value);
  // The value before the guard, or NULL when the variable was unset.
  const char *old() const { return had_ ? old_.c_str() : nullptr; }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Saves the working directory and returns to it on destruction.
class CwdGuard {
 public:
  CwdGuard();
  // Saves, then changes into `dir`.
  explicit CwdGuard(const std::string &dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard &) = delete;
  CwdGuard &operator=(const CwdGuard &) = delete;

 private:
  std::string saved_;
};

// Sets the umask for the guard's life.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskGuard() { umask(saved_); }
  UmaskGuard(const UmaskGuard &) = delete;
  UmaskGuard &operator=(const UmaskGuard &) = delete;

 private:
  mode_t saved_;
};

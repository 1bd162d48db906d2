// Starts a peer program (a kmcp run, a daemon, a proxy) from a test without
// copying the test program's address space: the child shares the parent's
// memory until it execs, as posix_spawn does. A fork would copy the page
// tables of the whole test program (under the sanitizers: hundreds of
// megabytes of heap, quarantine and shadow) and leave each of its pages to
// fault once more on the parent's next write, which cost more than the
// program it starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
  // Environment changes on top of the test program's own, in order: a
  // NAME=VALUE entry sets NAME, a bare NAME removes it.
  std::vector<std::string> env;
  int out_fd = -1;        // becomes the child's standard output (-1: the parent's)
  int err_fd = -1;        // becomes its standard error (-1: the parent's)
  std::string cwd;        // working directory ("": the parent's)
  bool as_nobody = false; // runs as uid and gid 65534 with no extra groups
  // The result of ForkingParent() taken by the caller: the child gets
  // EndWithParent's setting, so it ends with the test program.
  pid_t parent = 0;
};

// Starts spec.argv[0]. The child's pid, or -1 with errno when no child could
// be made. A child that cannot take the asked descriptors, directory,
// identity or parent tie exits 126 before the program runs; one whose exec
// fails exits 127, as a shell does. Any thread may call it; the calling
// thread waits only until the child has exec'd or ended. Descriptors the
// caller opened without O_CLOEXEC are inherited.
pid_t SpawnProgram(const SpawnSpec &spec);

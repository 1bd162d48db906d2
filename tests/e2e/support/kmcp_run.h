// Runs the built kmcp as a black box: arguments and environment in, exit
// status, signal, standard output and standard error out.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct KmcpResult {
  int status = -1;  // exit status, or -1 when the program was killed
  int signal = 0;   // the signal that ended it, else 0
  std::string out;  // standard output
  std::string err;  // standard error
};

struct KmcpOptions {
  std::vector<std::string> env;  // extra NAME=VALUE entries (TZ=UTC is always set)
  std::string cwd;               // working directory of the run, "" = the test's
  bool as_nobody = false;        // run as uid/gid 65534
  int signal_after_ms = -1;      // send `signal_to_send` this long after the start
  int signal_to_send = 15;
  // With signal_after_ms: the signal also waits until this says the run is
  // where the test wants it (checked every 10 ms; 5 s later it goes
  // anyway), so that a loaded machine's slow start-up is not taken for it.
  std::function<bool()> signal_when;
  int timeout_ms = 120000;       // then SIGKILL; the result shows signal 9
  std::string program;           // another copy of kmcp to run, "" = the built one
                                 // (as_nobody: KmcpPathForAnyUser())
  // Called in the test's process with the child's pid once it is started,
  // before its output is read (keep it short: the child may fill a pipe).
  std::function<void(pid_t)> on_start;
};

// Path of the built kmcp ("" when it was not built).
const char *KmcpPath();

// Path of a copy of the built kmcp (with its kmcp.ini) in a directory every
// user can enter, made once per process and removed at its exit: the build
// tree may sit in a directory only its owner reaches, so runs as another
// user take this copy (RunKmcp does for as_nobody). The built path when the
// copy cannot be made.
const char *KmcpPathForAnyUser();

// True when the test program was built with the path of kmcp.
bool KmcpBuilt();

// Runs kmcp with args (without the program name).
KmcpResult RunKmcp(const std::vector<std::string> &args, const KmcpOptions &opt = {});

// Skips the running test when kmcp was not built.
#define SKIP_WITHOUT_KMCP()                                        \
  do {                                                             \
    if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";         \
  } while (0)

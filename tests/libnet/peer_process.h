// Independent peer programs for the connection tests: a TLS server or a
// proxy from the system, started by a test on a free loopback port and
// stopped by its process id.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet/loopback.h"
#include "support/fixtures.h"

namespace peer {

// The program's path when it is found in PATH, else "".
inline std::string FindProgram(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// A loopback port that was free a moment ago (bound, read back, released).
inline int FreePort() {
  loopback::Listener l("127.0.0.1", 1, false);
  return l.port;
}

// Reads a whole small text file ("" when it is missing).
inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One child process; its standard output and error go to log, its standard
// input is /dev/null. The destructor stops it.
class Process {
 public:
  Process() = default;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process() { Stop(); }

  bool Start(const std::vector<std::string> &argv, const std::string &log) {
    log_ = log;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ForkingParent();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      EndWithParent(parent);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Waits until a TCP connect to port succeeds (the probe connection is
  // closed at once) or ms pass; false when the child ended or time ran out.
  bool WaitConnectable(int port, int ms) {
    const auto start = loopback::Clock::now();
    while (loopback::ElapsedMs(start) < ms) {
      if (!Running()) return false;
      os_ipaddr_t a;
      os_ipaddr_clear(&a);
      os_ipaddr_set(&a, "127.0.0.1", port, 0);
      os_socket_t s = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
      if (s == nullptr) return false;
      int r = os_socket_connect(s, &a);
      if (r == 0 && os_socket_wait(s, OS_SOCKET_WAIT_WRITE, 200) > 0) r = os_socket_connect(s, &a);
      os_socket_exit(s);
      if (r == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits until the log holds text, or ms pass.
  bool WaitLog(const std::string &text, int ms) {
    const auto start = loopback::Clock::now();
    while (loopback::ElapsedMs(start) < ms) {
      if (ReadFile(log_).find(text) != std::string::npos) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL when the child has not ended within a second.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto start = loopback::Clock::now();
    int st;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (loopback::ElapsedMs(start) > 1000) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace peer

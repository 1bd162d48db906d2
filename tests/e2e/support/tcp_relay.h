// A loopback TCP relay a test puts between a client and a server: every
// connection accepted on its port is joined to a new connection to the
// target port and their bytes are forwarded both ways, by one thread.
// Kill() does what a relay process killed does to the connections it
// carries: each is reset on both ends and the port stops listening. Start()
// on the same port serves again.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_(target_port) {}
  ~TcpRelay() { Kill(); }
  TcpRelay(const TcpRelay &) = delete;
  TcpRelay &operator=(const TcpRelay &) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and serves in a thread of its
  // own; false when the port could not be bound or the relay already runs.
  bool Start(int port = 0);

  // Resets every connection the relay carries (both ends, no orderly close)
  // and closes its port; returns once the thread ended. Nothing when it
  // does not run.
  void Kill();

  // The next n connections accepted (over every Start) are reset on both
  // ends once their client's first bytes arrived, before any is passed on:
  // a break inside a TLS handshake, or before a plain session's first
  // reply. Any thread.
  void CutFirstBytes(int n) { cut_next_.store(n); }

  // The port it listens on (kept after Kill, for the next Start).
  int port() const { return port_; }

  // Connections on which the target has answered, over every Start (each
  // counted once its first bytes are passed on).
  int answered() const { return answered_.load(); }

  // Bytes read from the clients (towards the target), over every Start: a
  // test waits on it to break a run once its data is under way, whatever
  // the machine's load made of the start-up.
  uint64_t up_bytes() const { return up_bytes_.load(); }

 private:
  void Serve(int listen_fd, int wake_fd);

  int target_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> answered_{0};
  std::atomic<int> cut_next_{0};
  std::atomic<uint64_t> up_bytes_{0};
  std::thread thread_;
};

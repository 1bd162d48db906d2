/*
 * Runs the event loop behind g_sock_env against real loopback connections and socket pairs,
 * checking how contexts are added, served, timed out and deleted. The fixture starts the loop
 * before a test and stops it afterwards, so the procedures handed to it run beside the test thread
 * and report through a Server, atomics or a locked global. In the accepting tests a connection
 * goes from the listener to AcceptToLoop, which registers Receive, which fills the Server the test
 * waits on. Closings are mostly observed from the far end of a connection, since the loop owns the
 * near one. Whatever a procedure gets as its user pointer has to outlive its registration.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/loopback.h"
#include "libnet/sock.h"
#include "libpal/env/tid_name.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace sock_event_test {
namespace {

using loopback::Clock;
using loopback::ElapsedMs;
using loopback::Listener;

// What the loop's procedures saw, shared with the test thread.
struct Server {
  // Guards data, accepted and peers_loopback. The counter bytes is atomic instead, so a test can
  // poll it without the lock.
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  int accepted = 0;
  bool peers_loopback = true;
  std::atomic<int> bytes{0};

  // The loop thread's last Add ends before the test sees its sockets closed;
  // notifying under the lock, and taking it once more here, lets the race
  // detector see that order too.
  ~Server() { std::lock_guard<std::mutex> g(m); }

  void Add(const char *p, size_t n) {
    std::lock_guard<std::mutex> g(m);
    data.append(p, n);
    // Counted after the append and still under the lock, so the total never runs ahead of data.
    bytes += (int)n;
    cv.notify_all();
  }
  // Compares everything received so far with want, not just the latest chunk: TCP may deliver
  // "hello" in pieces, and the predicate stays false until the last one is in. Returns false when
  // ms runs out first; extra bytes also make it fail.
  bool WaitFor(const std::string &want, int ms) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return data == want; });
  }
};

// Receive procedure: keeps what arrives; a closed peer deletes the context.
int Receive(os_socket_t s, unsigned events, void *user) {
  (void)events;
  auto *srv = static_cast<Server *>(user);
  char buf[256];
  // Drains the socket until recv has nothing more to give. Returning 0 keeps the context; an end
  // of stream (n == 0) or a real error falls through to -1, which makes the loop delete it.
  for (;;) {
    const ssize_t n = ::recv(os_socket_fd(s), buf, sizeof(buf), 0);
    if (n > 0) {
      srv->Add(buf, (size_t)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
  }
}

// Accept procedure: registers each new connection with the loop.
int AcceptToLoop(os_socket_t s, os_ipaddr_t *peer, void *user) {
  auto *srv = static_cast<Server *>(user);
  {
    // The lock covers only the bookkeeping and is released before the call into the loop, because
    // Receive takes the same non-recursive mutex through Add.
    std::lock_guard<std::mutex> g(srv->m);
    srv->accepted++;
    if (!peer || !os_ipaddr_ip_is_loopback(peer)) srv->peers_loopback = false;
  }
  // On NULL the socket has already been closed by sock_add_event, so there is nothing to clean up
  // here and -1 just reports the failure.
  return sock_add_event(s, OS_POLLER_EV_READ, Receive, srv) ? 0 : -1;
}

// Drops the error details: callers learn of a failure only through a null socket.
os_socket_t Connect(int port) {
  sock_tcp_opts_t o{};
  o.connect_timeout = 2000;
  vperror_t e{};
  return sock_tcp_connect("127.0.0.1", port, &o, &e);
}

// F_GETFD fails once the descriptor is closed. The answer holds only until the number is reused,
// so ask before opening anything else.
bool IsOpen(os_socket_t s) { return fcntl(os_socket_fd(s), F_GETFD) != -1; }

class SockEventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sock_env_init(), 0);
    ASSERT_NE(g_sock_env, nullptr);
    // A short wait lets the loop come round often enough for time-outs of 150 ms and for ticks to
    // be noticed in good time.
    SetWaitMs(50);
  }
  // Also runs after a test that stopped the loop itself; a repeated exit returns 0.
  void TearDown() override { sock_env_exit(); }

  // The loop thread uses this field while tests change it, hence the atomic access. Needs a
  // running loop, since g_sock_env is null after the exit.
  static void SetWaitMs(int ms) { std::atomic_ref<int32_t>(g_sock_env->wait_ms).store(ms); }
};

TEST_F(SockEventLoop, AcceptsReceivesAndDeletesAConnectionWhoseProcedureFails) {
  Listener l;
  ASSERT_NE(l.s, nullptr);
  Server srv;
  sock_listen_t ctx{SOCKET_TYPE_LISTEN, "srv", AcceptToLoop, nullptr, &srv};
  ASSERT_EQ(sock_add_listen(l.s, &ctx), 0);

  os_socket_t c = Connect(l.port);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sock_send(c, "hello", 5), 5);
  EXPECT_TRUE(srv.WaitFor("hello", 2000)) << srv.data;
  {
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_EQ(srv.accepted, 1);
    EXPECT_TRUE(srv.peers_loopback);
  }
  // The peer's end makes the procedure fail; the loop then drops the context
  // and closes its socket.
  ASSERT_EQ(sock_kill(c, 1), 0);
  bool closed = false;
  // Only the sending side of c was shut, so c can still read: an empty result plus the end of
  // stream shows the loop closed its socket without sending anything.
  EXPECT_EQ(loopback::ReadUntilClosed(c, 2000, &closed), "");
  EXPECT_TRUE(closed);
  sock_close(c);
  EXPECT_EQ(sock_del_listen(l.s), 0);
}

std::mutex g_work_lock;
std::string g_work_thread_name;

// Runs on a thread of its own and owns the socket, so it has to close it; the test waits for that
// close. The name is stored before the echo goes out, so it is in place once the client has its
// answer.
int EchoWork(void *arg) {
  os_socket_t s = static_cast<os_socket_t>(arg);
  char name[128];
  os_thread_name_get(name, sizeof(name));
  {
    std::lock_guard<std::mutex> g(g_work_lock);
    g_work_thread_name = name;
  }
  const std::string got = loopback::ReadN(s, 4, 2000);
  os_socket_send_all(s, got.data(), got.size());
  sock_close(s);
  return 0;
}

TEST_F(SockEventLoop, ListenerWithoutAcceptProcedureRunsOneThreadPerConnection) {
  Listener l;
  ASSERT_NE(l.s, nullptr);
  sock_listen_t ctx{SOCKET_TYPE_LISTEN, "echo", nullptr, EchoWork, nullptr};
  ASSERT_EQ(sock_add_listen(l.s, &ctx), 0);
  // Two connections in turn show that the listener goes on serving after the first worker has
  // finished.
  for (const char *msg : {"ping", "pong"}) {
    os_socket_t c = Connect(l.port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sock_send(c, msg, 4), 4);
    bool closed = false;
    EXPECT_EQ(loopback::ReadUntilClosed(c, 2000, &closed), msg);
    EXPECT_TRUE(closed);
    sock_close(c);
  }
  std::lock_guard<std::mutex> g(g_work_lock);
  // rfind with position 0 is a prefix test: the name has to begin with the listener's name "echo"
  // and "_work_", and whatever follows is left open.
  EXPECT_EQ(g_work_thread_name.rfind("echo_work_", 0), 0u) << g_work_thread_name;
  sock_del_listen(l.s);
}

// first_recv_timeout, idle_timeout, whether the client sends a byte at once,
// and the kill line expected (NULL: the connection stays open).
struct TimeoutCase {
  int first_recv_timeout;
  int idle_timeout;
  bool sends;
  const char *kill_line;
};

// Found by gtest through argument lookup, so a failing case prints its values instead of raw
// bytes.
void PrintTo(const TimeoutCase &c, std::ostream *os) {
  *os << "{first " << c.first_recv_timeout << ", idle " << c.idle_timeout << (c.sends ? ", sends}" : ", quiet}");
}

// The base fixture is a plain Test, so the parameter comes in through WithParamInterface rather
// than TestWithParam.
class SockEventTimeouts : public SockEventLoop, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SockEventTimeouts, QuietConnectionsAreClosedOnlyByTheTimeoutThatApplies) {
  const TimeoutCase &tc = GetParam();
  sock_event_param_t p{tc.first_recv_timeout, tc.idle_timeout, nullptr, nullptr};
  ASSERT_EQ(sock_event_set_param(&p), 0);
  Listener l;
  ASSERT_NE(l.s, nullptr);
  Server srv;
  sock_listen_t ctx{SOCKET_TYPE_LISTEN, "srv", AcceptToLoop, nullptr, &srv};
  ASSERT_EQ(sock_add_listen(l.s, &ctx), 0);

  LogCapture log;
  // Taken before connecting, so the loop starts counting later than this and took cannot fall
  // below the limit merely through the order of steps.
  const auto start = Clock::now();
  os_socket_t c = Connect(l.port);
  ASSERT_NE(c, nullptr);
  if (tc.sends) {
    ASSERT_EQ(sock_send(c, "x", 1), 1);
    // Waits until the loop has read the byte, so the first-receive wait is over before the quiet
    // period begins.
    ASSERT_TRUE(srv.WaitFor("x", 2000));
  }
  // The larger value is the one that must decide. With {150, 300, sends} the limit is 300, so a
  // close by the 150 ms first-receive wait would show up as too early.
  const int limit = std::max(tc.first_recv_timeout, tc.idle_timeout);
  bool closed = false;
  // A connection meant to stay open is watched for three limits but at least 450 ms: a limit of
  // 150 gives 450, and {0, 0} gets 450 from the floor.
  loopback::ReadUntilClosed(c, tc.kill_line ? 2000 : std::max(3 * limit, 450), &closed);
  const long took = ElapsedMs(start);
  if (tc.kill_line) {
    EXPECT_TRUE(closed);
    EXPECT_GE(took, limit);
    EXPECT_TRUE(log.contains(tc.kill_line)) << log.text();
  } else {
    EXPECT_FALSE(closed);
    EXPECT_FALSE(log.contains("kill")) << log.text();
  }
  sock_close(c);
  sock_del_listen(l.s);
}

// A 0 switches that time-out off. So {150, 0, sends} stays open: the byte ends the first-receive
// wait and no idle limit follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, SockEventTimeouts,
    ::testing::Values(TimeoutCase{150, 0, false, " first_recv_timeout=150 kill"},
                      TimeoutCase{150, 0, true, nullptr},
                      TimeoutCase{0, 150, true, ", idle_timeout=150 kill"},
                      // Idle time is counted only after the first activity.
                      TimeoutCase{0, 150, false, nullptr},
                      TimeoutCase{0, 0, false, nullptr},
                      // Activity ends the first-receive wait; the idle one then applies.
                      TimeoutCase{150, 300, true, ", idle_timeout=300 kill"}));

TEST_F(SockEventLoop, DeleteRequestFromAnotherThreadWakesTheLoopAndClosesTheSocket) {
  // A long wait: only the wake-up makes the deletion prompt.
  SetWaitMs(5000);
  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
  Server srv;
  sock_event_t *e = sock_add_event(pair[0], OS_POLLER_EV_READ, Receive, &srv);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, (uint32_t)SOCKET_TYPE_EVENT);
  EXPECT_EQ(e->first, 1);

  LogCapture log;
  const auto start = Clock::now();
  // This only files a request; the loop thread does the closing. The far end therefore shows when
  // it happened, and the 1000 ms allowed is well below the 5000 ms wait.
  EXPECT_EQ(sock_del_event_proc(e), 0);
  bool closed = false;
  loopback::ReadUntilClosed(pair[1], 3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_TRUE(log.contains(" req_del")) << log.text();
  // A context the loop has already deleted is ignored.
  EXPECT_EQ(sock_del_event_proc(e), 0);
  os_socket_exit(pair[1]);
}

struct CallbackSeen {
  std::atomic<int> calls{0};
  // Starts true and can only turn false, so a single call with a peer is enough to fail the test.
  std::atomic<bool> null_peer{true};
  std::atomic<os_socket_t> socket{nullptr};
};

int CallbackProc(os_socket_t s, os_ipaddr_t *peer, void *user) {
  auto *seen = static_cast<CallbackSeen *>(user);
  if (peer) seen->null_peer = false;
  seen->socket = s;
  char b;
  while (::recv(os_socket_fd(s), &b, 1, 0) == 1) {
  }
  // Raised last, so a test that sees a call counted also finds the socket and peer fields already
  // set.
  seen->calls++;
  return 0;
}

TEST_F(SockEventLoop, CallbackKindGetsTheReadySocketWithoutPeer) {
  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
  CallbackSeen seen;
  sock_listen_t ctx{SOCKET_TYPE_CALLBACK, nullptr, CallbackProc, nullptr, &seen};
  ASSERT_EQ(sock_add_listen(pair[0], &ctx), 0);
  ASSERT_EQ(os_socket_send(pair[1], "k", 1), 1);
  const auto start = Clock::now();
  while (seen.calls == 0 && ElapsedMs(start) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sock_del_listen(pair[0]), 0);
  EXPECT_GE(seen.calls.load(), 1);
  EXPECT_TRUE(seen.null_peer.load());
  EXPECT_EQ(seen.socket.load(), pair[0]);
  // After removal the callback no longer runs, and the socket stays the caller's.
  const int calls = seen.calls;
  ASSERT_EQ(os_socket_send(pair[1], "k", 1), 1);
  // Three times the loop's 50 ms wait, time enough for a callback that was still registered to run
  // on the new byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(seen.calls.load(), calls);
  EXPECT_TRUE(IsOpen(pair[0]));
  os_socket_exit(pair[0]);
  os_socket_exit(pair[1]);
}

void CountTick(void *user) { ++*static_cast<std::atomic<int> *>(user); }

TEST_F(SockEventLoop, TickRunsAfterEveryWait) {
  std::atomic<int> ticks{0};
  sock_event_param_t p{0, 0, CountTick, &ticks};
  ASSERT_EQ(sock_event_set_param(&p), 0);
  const auto start = Clock::now();
  while (ticks < 3 && ElapsedMs(start) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ticks.load(), 3);
  // The loop runs on until TearDown, while ticks ends with this test, so the tick is taken out
  // first.
  sock_event_param_t off{0, 0, nullptr, nullptr};
  ASSERT_EQ(sock_event_set_param(&off), 0);
}

TEST_F(SockEventLoop, ManyThreadsAddWhileTheLoopRuns) {
  constexpr int kThreads = 4;
  constexpr int kEach = 16;
  Server srv;
  // Sized up front so that threads write without a lock: each fills its own slots, for example t =
  // 2, i = 5 gives slot 37. A slot stays null if its pair could not be made.
  std::vector<os_socket_t> far(kThreads * kEach, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        os_socket_t pair[2];
        if (os_socket_pair(OS_SOCKET_STREAM, pair) != 1) return;
        if (sock_add_event(pair[0], OS_POLLER_EV_READ, Receive, &srv)) added++;
        os_socket_send(pair[1], "z", 1);
        far[(size_t)(t * kEach + i)] = pair[1];
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(added.load(), kThreads * kEach);
  const auto start = Clock::now();
  while (srv.bytes < kThreads * kEach && ElapsedMs(start) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(srv.bytes.load(), kThreads * kEach);
  // Closing the far ends makes every procedure fail; the loop closes the near ends.
  for (os_socket_t s : far)
    if (s) sock_kill(s, 1);
  // Waiting for each close also means the loop has finished with srv before it goes out of scope.
  for (os_socket_t s : far) {
    if (!s) continue;
    bool closed = false;
    loopback::ReadUntilClosed(s, 2000, &closed);
    EXPECT_TRUE(closed);
    os_socket_exit(s);
  }
}

TEST_F(SockEventLoop, ShutdownClosesRegisteredSocketsAndRepeatsHarmlessly) {
  EXPECT_EQ(sock_env_init(), 0);  // a second start keeps the running loop
  poller_event_t *pe = g_sock_env;
  EXPECT_EQ(sock_env_init(), 0);
  EXPECT_EQ(g_sock_env, pe);

  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
  Server srv;
  ASSERT_NE(sock_add_event(pair[0], OS_POLLER_EV_READ, Receive, &srv), nullptr);
  {
    LogCapture log;
    EXPECT_EQ(sock_env_exit(), 0);
    EXPECT_EQ(g_sock_env, nullptr);
    EXPECT_TRUE(log.contains("<==")) << log.text();
  }
  bool closed = false;
  loopback::ReadUntilClosed(pair[1], 2000, &closed);
  EXPECT_TRUE(closed);
  os_socket_exit(pair[1]);
  {
    // With no loop left, the repeated exit logs its "==>" line but no "<==", and still returns 0.
    LogCapture log;
    EXPECT_EQ(sock_env_exit(), 0);
    EXPECT_TRUE(log.contains("==>"));
    EXPECT_FALSE(log.contains("<==")) << log.text();
  }
  // Without a loop nothing can be registered, and the socket handed in is closed.
  ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
  {
    LogCapture log;
    EXPECT_EQ(sock_add_event(pair[0], OS_POLLER_EV_READ, Receive, &srv), nullptr);
  }
  EXPECT_FALSE(IsOpen(pair[0]));
  os_socket_exit(pair[1]);
  sock_event_param_t p{};
  EXPECT_EQ(sock_event_set_param(&p), -1);
}

TEST_F(SockEventLoop, ContextWithoutMemoryFailsAndClosesTheSocket) {
  // A long wait keeps the loop thread from allocating while the hook is armed.
  SetWaitMs(5000);
  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
  Server srv;
  sock_event_t *e;
  {
    // Fails the first allocation made while it is in scope. The block ends right after the call,
    // so the checks below can allocate again.
    FailNthAlloc fail(1);
    e = sock_add_event(pair[0], OS_POLLER_EV_READ, Receive, &srv);
  }
  EXPECT_EQ(e, nullptr);
  // NULL always means the socket is gone, whichever step failed.
  EXPECT_FALSE(IsOpen(pair[0]));
  os_socket_exit(pair[1]);
}

TEST(SockEventsCallbackDeathTest, UnknownContextKindEndsTheProcess) {
  // The callback tells contexts apart by their leading type word; 7 matches no known kind.
  uint32_t bogus[8] = {7};
  os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, nullptr};
  // gtest runs the statement in a child process, so the exit does not end the test run. Both death
  // tests do without the fixture, so they start no loop thread before that child is made.
  EXPECT_EXIT(sock_events_callback(nullptr, &obj, OS_POLLER_EV_READ, bogus), ::testing::ExitedWithCode(1),
              "invalid ctx=");
}

TEST(SockEventsCallbackDeathTest, MissingContextIsAFatalAssertion) {
  os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, nullptr};
  // The pattern is a regular expression, so the brackets of the message are escaped.
  EXPECT_DEATH(sock_events_callback(nullptr, &obj, OS_POLLER_EV_READ, nullptr), "expr\\[ctx!=NULL\\]: assert failed");
}

}  // namespace
}  // namespace sock_event_test

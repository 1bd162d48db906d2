/*
 * Drives the select-backed poller through its public calls and checks what reaches the callback. A
 * Poller wraps one os_poller_t whose priv is its own Recorder; Wait passes Record as the callback,
 * so each delivered event becomes a Seen row that tests compare in order. A Pair gives two
 * connected stream sockets, and Feed writes one byte so that s[1] becomes readable and stays so
 * until the byte is read. Many checks rely on new descriptors taking the lowest free number and on
 * events coming out in ascending descriptor order. Tests that change the open-file limit run in a
 * child process and return a step number as its exit code.
 */
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_poller.h"
#include "libpal/network/os_socket.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock cannot disturb a measurement; the result is
// cut to whole milliseconds.
long ElapsedMs(Clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One callback invocation. The defaulted comparison covers the three fields, so comparing two
// vectors of Seen checks the count, the order, the bits and the user pointer at once.
struct Seen {
  int fd;
  uint32_t events;
  void *user;
  bool operator==(const Seen &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable rows on a mismatch. Hex
// mode sticks to a stream, hence the switch back to decimal after the events.
void PrintTo(const Seen &s, std::ostream *os) {
  *os << "{fd " << s.fd << ", events 0x" << std::hex << s.events << std::dec << ", user " << s.user << "}";
}

// The poller's priv: what the callbacks saw, and what they should do.
struct Recorder {
  std::vector<Seen> seen;
  os_socket_t remove_on_call = nullptr;  // removed by the first callback
};

// The cast holds only for a poller created with a Recorder as its priv; with a null priv the first
// event would dereference null.
int Record(os_poller_t *poller, os_poller_object_t *object, uint32_t events, void *user) {
  auto *rec = static_cast<Recorder *>(os_poller_priv(poller));
  rec->seen.push_back({os_socket_fd(object->handle), events, user});
  if (rec->remove_on_call) {
    const os_poller_object_t other = {OS_POLLER_OBJECT_SOCKET, rec->remove_on_call};
    os_poller_remove(poller, &other);
    // Cleared so that the removal happens once; later callbacks of the same or a following pass
    // only record.
    rec->remove_on_call = nullptr;
  }
  return 0;
}

os_poller_object_t Obj(os_socket_t s) { return {OS_POLLER_OBJECT_SOCKET, s}; }

// Owns the poller and the Recorder it points to. The destructor body runs before rec is destroyed,
// so the priv pointer stays valid until os_poller_exit returns. Copying is deleted because a copy
// would exit the same poller twice and still point at the first Recorder. p can be null when
// creation fails.
struct Poller {
  Recorder rec;
  os_poller_t *p = nullptr;
  Poller() { p = os_poller_init(&rec); }
  ~Poller() {
    if (p) os_poller_exit(p);
  }
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // The object is a local that ends with this call, so later waits work only because the poller
  // does not depend on its address.
  int Insert(os_socket_t s, uint32_t events, void *user = nullptr) {
    const os_poller_object_t o = Obj(s);
    return os_poller_insert(p, &o, events, user);
  }
  int Remove(os_socket_t s) {
    const os_poller_object_t o = Obj(s);
    return os_poller_remove(p, &o);
  }
  int Modify(os_socket_t s, uint32_t events, void *user = nullptr) {
    const os_poller_object_t o = Obj(s);
    return os_poller_modify(p, &o, events, user);
  }
  // A negative ms waits without limit until an event or a wake request; zero returns at once.
  int Wait(int ms) { return os_poller_wait(p, Record, ms, nullptr); }
};

// Owns both ends. The handles start as null, so the destructor skips them if the pair could not be
// created. In tests that declare the Pair after the Poller, the sockets close first, while the
// poller still lists them; only os_poller_exit follows.
struct Pair {
  os_socket_t s[2] = {};
  Pair() { EXPECT_EQ(os_socket_pair(OS_SOCKET_STREAM, s), 1); }
  ~Pair() {
    for (os_socket_t h : s)
      if (h) os_socket_exit(h);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  // Makes s[1] readable.
  void Feed() { EXPECT_EQ(os_socket_send(s[0], "x", 1), 1); }
};

// Good only for differences, because the count includes the entries "." and ".." and the
// descriptor of the directory stream itself: with 3 open descriptors it gives 6. Returns -1 when
// the directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Raises the open-file limit in a forked child; false when it cannot.
bool RaiseFileLimit(rlim_t want) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // A soft limit that is already high enough is left alone; otherwise it is raised no further than
  // the hard limit, which needs no privilege.
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Exit code of a child that could not get its file limit. It lies outside the step numbers the
// children return, so the parent can tell a skip from a failure and call GTEST_SKIP itself.
constexpr int kSkip = 77;

// ---- Front --------------------------------------------------------------------------

TEST(PollerFront, ServesReadWriteAndOneShotOnly) {
  Poller po;
  ASSERT_NE(po.p, nullptr);
  EXPECT_EQ(os_poller_type(po.p), OS_POLLER_TYPE_SELECT);
  EXPECT_EQ(os_poller_priv(po.p), &po.rec);
  // One bit outside 0x23 makes the whole request unsupported: 0x21 | 0x4 fails although 0x21 alone
  // would pass. The bit 0x200 is refused here even though a wait can report it for a failed
  // connection.
  const struct {
    uint32_t events;
    int served;
  } cases[] = {{0x0, 1},  {0x1, 1},  {0x2, 1},   {0x3, 1},     {0x20, 1},
               {0x23, 1}, {0x10, 0}, {0x200, 0}, {0x21 | 0x4, 0}, {0x80000000u, 0}};
  for (const auto &c : cases) EXPECT_EQ(os_poller_support(po.p, c.events), c.served) << std::hex << c.events;
  EXPECT_EQ(os_poller_attach(po.p), 0);  // this back-end has no attach operation
}

TEST(PollerFront, ArgumentChecksLogTheirTextAndFail) {
  Poller po;
  Pair pr;
  // The handle is a working socket, so the object type is the one thing that makes these calls
  // fail.
  const os_poller_object_t proc = {OS_POLLER_OBJECT_PROC, pr.s[1]};
  // Each row pairs a call with the condition text its failed check must log and the value it must
  // return. Waiting fails with -1 because 0 already means that no event was delivered.
  const struct {
    const char *text;
    int result;
    std::function<int()> call;
  } cases[] = {
      {"poller", 0, [] { return os_poller_type(nullptr); }},
      {"poller", 0, [] { return os_poller_priv(nullptr) == nullptr ? 0 : 1; }},
      {"poller", 0, [] { return os_poller_support(nullptr, 1); }},
      {"poller", 0, [] { return os_poller_spak(nullptr); }},
      {"poller", 0, [] { return os_poller_kill(nullptr); }},
      {"poller", 0, [] { return os_poller_attach(nullptr); }},
      {"poller && poller->insert && object", 0, [&] { return os_poller_insert(po.p, nullptr, 1, nullptr); }},
      {"poller && poller->insert && object", 0, [&] { return os_poller_insert(nullptr, &proc, 1, nullptr); }},
      {"poller && poller->remove && object", 0, [&] { return os_poller_remove(po.p, nullptr); }},
      {"poller && poller->modify && object", 0, [&] { return os_poller_modify(po.p, nullptr, 1, nullptr); }},
      {"object->type != OS_POLLER_OBJECT_PROC", 0, [&] { return os_poller_insert(po.p, &proc, 1, nullptr); }},
      {"object->type != OS_POLLER_OBJECT_PROC", 0, [&] { return os_poller_remove(po.p, &proc); }},
      {"object->type != OS_POLLER_OBJECT_PROC", 0, [&] { return os_poller_modify(po.p, &proc, 1, nullptr); }},
      {"poller && poller->wait && func", -1, [&] { return os_poller_wait(po.p, nullptr, 0, nullptr); }},
      {"poller && poller->wait && func", -1, [] { return os_poller_wait(nullptr, Record, 0, nullptr); }},
  };
  for (const auto &c : cases) {
    // A new capture for each row, so that the text found was logged by this call and not by an
    // earlier one with the same condition.
    LogCapture cap;
    EXPECT_EQ(c.call(), c.result) << c.text;
    EXPECT_TRUE(cap.contains(std::string("expr[") + c.text + "]: chk_assert failed")) << cap.text();
  }
  // The refused object was never added: it is not reported.
  pr.Feed();
  EXPECT_EQ(po.Wait(50), 0);
  os_poller_exit(nullptr);  // logged, nothing else
}

// ---- Waiting --------------------------------------------------------------------------

TEST(PollerWait, ZeroTimeoutReturnsAtOnceEvenWhenReadable) {
  Poller po;
  Pair pr;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  pr.Feed();
  // A zero limit does not look at the descriptors here: the pending byte is not reported and the
  // callback does not run. The event is not lost, as the next wait with a real limit delivers it.
  EXPECT_EQ(po.Wait(0), 0);
  EXPECT_TRUE(po.rec.seen.empty());
  EXPECT_EQ(po.Wait(2000), 1);
}

TEST(PollerWait, NothingReadyTimesOutAfterTheGivenTime) {
  Poller po;
  Pair pr;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  const auto start = Clock::now();
  EXPECT_EQ(po.Wait(200), 0);
  const long ms = ElapsedMs(start);
  // The lower bound leaves 10 ms for timer rounding, and the wide upper bound keeps a busy machine
  // from failing the test.
  EXPECT_GE(ms, 190);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(po.rec.seen.empty());
}

TEST(PollerWait, ReportsTheReadyBitsWithTheUserValue) {
  // An idle socket is writable but not readable, so the last row watches both bits and gets back
  // 0x2 alone: the report holds what is ready, not what was asked for.
  const struct {
    uint32_t watch;
    bool readable;
    uint32_t reported;
  } cases[] = {
      {OS_POLLER_EV_READ, true, 0x1},
      {OS_POLLER_EV_WRITE, false, 0x2},
      {OS_POLLER_EV_READ | OS_POLLER_EV_WRITE, true, 0x3},
      {OS_POLLER_EV_READ | OS_POLLER_EV_WRITE, false, 0x2},
  };
  int user = 0;
  for (const auto &c : cases) {
    // A new poller and pair for each row; a byte fed in an earlier row would otherwise leave the
    // socket readable in a row that expects it not to be.
    Poller po;
    Pair pr;
    ASSERT_EQ(po.Insert(pr.s[1], c.watch, &user), 1);
    if (c.readable) pr.Feed();
    EXPECT_EQ(po.Wait(2000), 1) << c.watch;
    EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(pr.s[1]), c.reported, &user}})) << c.watch;
  }
}

TEST(PollerWait, PipeEndsAreWatchedWithoutAnErrorBit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Poller po;
  // A pipe is no socket, so a socket option query on it fails with ENOTSOCK. The exact match on
  // 0x1 below demands that no such failure shows up as an error bit.
  ASSERT_EQ(po.Insert(os_socket_from_fd(fds[0]), OS_POLLER_EV_READ), 1);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(po.Wait(2000), 1);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{fds[0], 0x1, nullptr}}));
  close(fds[0]);
  close(fds[1]);
}

TEST(PollerWait, OneShotObjectIsReportedOnceThenNoLongerWatched) {
  Poller po;
  Pair pr;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT), 1);
  pr.Feed();
  EXPECT_EQ(po.Wait(2000), 1);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(pr.s[1]), 0x1, nullptr}}));
  // Still readable, but no longer watched.
  EXPECT_EQ(po.Wait(50), 0);
  EXPECT_EQ(po.rec.seen.size(), 1u);
  // Inserting the object again arms it anew, and the byte that is still unread makes it ready at
  // once.
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  EXPECT_EQ(po.Wait(2000), 1);
}

TEST(PollerWait, RefusedConnectionCarriesTheErrorBit) {
  os_ipaddr_t closed = {};
  {
    // Reserve a port, then release it so nothing listens there.
    os_socket_t l = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
    ASSERT_NE(l, nullptr);
    // Port 0 lets the kernel choose a free port; os_socket_local then stores the chosen one in
    // closed, which outlives this listener.
    os_ipaddr_t any = {};
    ASSERT_EQ(os_ipaddr_set(&any, "127.0.0.1", 0, OS_AF_INET), 1);
    ASSERT_EQ(os_socket_bind(l, &any), 1);
    ASSERT_EQ(os_socket_local(l, &closed), 1);
    os_socket_exit(l);
  }
  os_socket_t c = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
  ASSERT_NE(c, nullptr);
  const int r = os_socket_connect(c, &closed);
  // Only a result of 0 leaves a connection in progress for the poller to report on. Loopback can
  // refuse within the connect call itself, and then there is no later event to wait for.
  if (r != 0) {
    os_socket_exit(c);
    GTEST_SKIP() << "the connection was refused at once (connect gave " << r << "), nothing left pending";
  }
  Poller po;
  // A connection that fails becomes writable, so watching for write is enough to be told; the
  // error bit arrives without being requested.
  ASSERT_EQ(po.Insert(c, OS_POLLER_EV_WRITE), 1);
  EXPECT_EQ(po.Wait(5000), 1);
  ASSERT_EQ(po.rec.seen.size(), 1u);
  // The mask ignores other bits, such as a read bit that may come along, and requires both the
  // error and the write bit.
  EXPECT_EQ(po.rec.seen[0].events & (OS_POLLER_EV_ERROR | OS_POLLER_EV_WRITE), 0x202u)
      << std::hex << po.rec.seen[0].events;
  os_socket_exit(c);
}

// While alive, counts the blocks asked of the platform allocator.
struct AllocCounter {
  // Static because the hooks are captureless lambdas and cannot reach an instance. The constructor
  // resets it, so only one counter may be alive at a time.
  static inline int count = 0;
  // Initialized before the constructor body replaces the hooks, so it holds the previous ones for
  // the destructor to put back.
  pl_malloc_hooks_t saved = g_pl_malloc_hooks;
  AllocCounter() {
    count = 0;
    pl_malloc_init([](unsigned size) { count++; return _malloc(size); },
                   [](void *p, unsigned size) { count++; return _realloc(p, size); }, saved.free);
  }
  ~AllocCounter() { pl_malloc_init(saved.malloc, saved.realloc, saved.free); }
};

TEST(PollerWait, WaitingAllocatesNothing) {
  Poller po;
  Pair a, b;
  ASSERT_EQ(po.Insert(a.s[1], OS_POLLER_EV_READ), 1);
  ASSERT_EQ(po.Insert(b.s[1], OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT), 1);
  // Room for the three events of this test, so that push_back in Record need not grow the vector
  // while blocks are counted.
  po.rec.seen.reserve(16);
  a.Feed();
  b.Feed();
  // Starts after creation and insertion, which may allocate; from here on only waits, the spark
  // and the receive are measured.
  AllocCounter counter;
  EXPECT_EQ(po.Wait(2000), 2);  // events and a one-shot removal
  EXPECT_EQ(os_poller_spak(po.p), 1);
  // Only a is reported: its byte is still unread, while the first pass removed the one-shot b. The
  // receive below drains a, so that the last wait can time out.
  EXPECT_EQ(po.Wait(-1), 1);  // a sparked pass
  char c;
  ASSERT_EQ(os_socket_recv(a.s[1], &c, 1), 1);
  EXPECT_EQ(po.Wait(20), 0);  // a time-out
  EXPECT_EQ(AllocCounter::count, 0);
}

TEST(PollerWait, ClosedDescriptorFailsTheWait) {
  Poller po;
  Pair pr;
  // A duplicate lets the test close the watched number while the pair keeps its own descriptors.
  // Nothing here opens a descriptor between the close and the wait, so the number is not reused
  // and select fails on it.
  const int fd = dup(os_socket_fd(pr.s[1]));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(po.Insert(os_socket_from_fd(fd), OS_POLLER_EV_READ), 1);
  close(fd);
  // Cleared so that EBADF below can only have been set during the wait.
  errno = 0;
  EXPECT_EQ(po.Wait(2000), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(PollerWait, CallbackRemovingALaterObjectKeepsItsEventOfThisPass) {
  Poller po;
  Pair a, b;
  // The case needs a to be delivered before b, and delivery follows descriptor numbers, so this
  // precondition is checked first.
  ASSERT_LT(os_socket_fd(a.s[1]), os_socket_fd(b.s[1]));
  ASSERT_EQ(po.Insert(a.s[1], OS_POLLER_EV_READ), 1);
  ASSERT_EQ(po.Insert(b.s[1], OS_POLLER_EV_READ), 1);
  a.Feed();
  b.Feed();
  po.rec.remove_on_call = b.s[1];
  // Removal inside a callback does not cancel an event already gathered in the same pass: b is
  // still delivered and counted. A callback that frees what the user pointer refers to must allow
  // for this.
  EXPECT_EQ(po.Wait(2000), 2);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(a.s[1]), 0x1, nullptr}, {os_socket_fd(b.s[1]), 0x1, nullptr}}));
  po.rec.seen.clear();
  EXPECT_EQ(po.Wait(2000), 1);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(a.s[1]), 0x1, nullptr}}));
}

// ---- Objects ----------------------------------------------------------------------------

TEST(PollerObjects, RemovingTwiceReturnsOneAndStopsReports) {
  Poller po;
  Pair pr;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  pr.Feed();
  EXPECT_EQ(po.Remove(pr.s[1]), 1);
  // Removing an object that is not listed also gives 1, so the result does not tell whether it was
  // being watched.
  EXPECT_EQ(po.Remove(pr.s[1]), 1);
  EXPECT_EQ(po.Wait(50), 0);
  EXPECT_TRUE(po.rec.seen.empty());
}

TEST(PollerObjects, ModifyReplacesTheWatchedBitsAndTheUserValue) {
  Poller po;
  Pair pr;
  int u1 = 0, u2 = 0;
  const int fd = os_socket_fd(pr.s[1]);
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ, &u1), 1);
  EXPECT_EQ(po.Wait(50), 0);  // not readable yet
  ASSERT_EQ(po.Modify(pr.s[1], OS_POLLER_EV_WRITE, &u2), 1);
  EXPECT_EQ(po.Wait(2000), 1);
  // With no bits, nothing on this descriptor can end a wait. The byte fed next goes unreported,
  // and the single recorded row is the write event with the second user value.
  ASSERT_EQ(po.Modify(pr.s[1], 0, &u1), 1);
  pr.Feed();
  EXPECT_EQ(po.Wait(50), 0);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{fd, 0x2, &u2}}));
}

TEST(PollerObjects, InsertingAgainKeepsTheBitsAlreadyWatched) {
  Poller po;
  Pair pr;
  int u1 = 0, u2 = 0;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, &u1), 1);
  // Unlike a modify, a second insert adds its bits to the watched ones instead of replacing them.
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_WRITE, &u2), 1);
  pr.Feed();
  // Both bits are watched; the row's events and user value are the latest.
  EXPECT_EQ(po.Wait(2000), 1);
  // The second insert carried no one-shot bit and replaced the stored events, so the first report
  // did not remove the object and it is reported again.
  EXPECT_EQ(po.Wait(2000), 1);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(pr.s[1]), 0x3, &u2}, {os_socket_fd(pr.s[1]), 0x3, &u2}}));
}

TEST(PollerObjects, CounterRefusesTheInsertAfter1024Objects) {
  Poller po;
  Pair pr;
  // The wake-up socket is the first object; every insert counts, even of the
  // same descriptor.
  for (int i = 0; i < 1023; i++) ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1) << i;
  LogCapture cap;
  // One wake-up socket plus 1023 inserts make 1024, so this insert is over the limit. It returns 0
  // without logging, unlike a failed argument check.
  EXPECT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
  EXPECT_EQ(po.Remove(pr.s[0]), 1);  // never inserted, still uncounted
  EXPECT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  pr.Feed();
  // The repeated inserts share one row, so the descriptor is reported once and not a thousand
  // times.
  EXPECT_EQ(po.Wait(2000), 1);
}

TEST(PollerObjects, HandleWithoutADescriptorIsRefused) {
  Poller po;
  EXPECT_EQ(po.Insert(nullptr, OS_POLLER_EV_READ), 0);
  EXPECT_EQ(po.Modify(nullptr, OS_POLLER_EV_READ), 0);
  // Calls the back-end's own function, since the wrappers take handles and this checks the raw
  // descriptor value -1.
  EXPECT_EQ(os_poller_select_list_set(po.p, -1, OS_POLLER_EV_READ, nullptr), 0);
  EXPECT_EQ(po.Remove(nullptr), 1);
}

// ---- Waking and stopping ----------------------------------------------------------------

// Runs a wait without time limit on another thread; the caller wakes it.
struct BlockedWait {
  Poller &po;
  std::future<int> result;
  explicit BlockedWait(Poller &p) : po(p) {
    // The async policy forces a separate thread; a deferred task would only run inside get, where
    // nobody could wake it.
    result = std::async(std::launch::async, [this] { return po.Wait(-1); });
  }
  // The wait's result; a wait still blocked after 10 s is stopped and fails the test.
  int Get() {
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not return";
      // Sends another kill after each 100 ms without a result, for about 10 s more, so that a
      // missed wake-up normally ends as a reported failure and not as a hang in get.
      for (int i = 0; i < 100 && result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; i++)
        os_poller_kill(po.p);
    }
    return result.get();
  }
};

TEST(PollerWake, SparkFromAnotherThreadEndsABlockedWaitWithZero) {
  Poller po;
  BlockedWait w(po);
  // Gives the thread time to block. If it has not yet done so, the request stays queued and its
  // wait takes it, so the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(os_poller_spak(po.p), 1);
  EXPECT_EQ(w.Get(), 0);
  EXPECT_TRUE(po.rec.seen.empty());
}

TEST(PollerWake, KillFromAnotherThreadEndsABlockedWaitWithMinusOne) {
  Poller po;
  BlockedWait w(po);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(os_poller_kill(po.p), 1);
  EXPECT_EQ(w.Get(), -1);
}

TEST(PollerWake, QueuedRequestsAreTakenOnePerWaitInOrder) {
  Poller po;
  EXPECT_EQ(os_poller_spak(po.p), 1);
  EXPECT_EQ(os_poller_spak(po.p), 1);
  EXPECT_EQ(os_poller_kill(po.p), 1);
  // Each wait consumes one request, so two sparks are not merged into one and the kill takes
  // effect only at the third wait.
  EXPECT_EQ(po.Wait(-1), 0);
  EXPECT_EQ(po.Wait(-1), 0);
  EXPECT_EQ(po.Wait(-1), -1);
  EXPECT_EQ(po.Wait(50), 0);
}

TEST(PollerWake, SparkedPassStillDeliversItsEvents) {
  Poller po;
  Pair pr;
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  pr.Feed();
  EXPECT_EQ(os_poller_spak(po.p), 1);
  // The wake-up is not counted as an event: the result is 1 for the socket alone, and the spark
  // does not turn it into 0.
  EXPECT_EQ(po.Wait(-1), 1);
  EXPECT_EQ(po.rec.seen.size(), 1u);
}

TEST(PollerWake, KillDeliversTheEventsBeforeTheWakeRowThenFails) {
  Pair low;  // descriptors below the wake pair's
  Poller po;
  Pair high;
  ASSERT_EQ(po.Insert(low.s[1], OS_POLLER_EV_READ), 1);
  ASSERT_EQ(po.Insert(high.s[1], OS_POLLER_EV_READ), 1);
  low.Feed();
  high.Feed();
  EXPECT_EQ(os_poller_kill(po.p), 1);
  // Rows are handled in descriptor order and the kill ends the pass at the wake row, so low is
  // delivered and high is not. The return value is -1 even though a callback ran. Neither byte has
  // been read, so the next wait reports both sockets.
  EXPECT_EQ(po.Wait(-1), -1);
  EXPECT_EQ(po.rec.seen, (std::vector<Seen>{{os_socket_fd(low.s[1]), 0x1, nullptr}}));
  po.rec.seen.clear();
  EXPECT_EQ(po.Wait(2000), 2);
}

TEST(PollerWake, BrokenWakePairIsRebuilt) {
  Pair pr;
  const int before = OpenDescriptors();
  // The wake pair takes the two lowest free descriptors, the sending end first.
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  Poller po;
  int type = 0;
  socklen_t len = sizeof(type);
  // Confirms that the number now belongs to a stream socket before it is shut down, in case the
  // allocation order differs from what the probe assumed.
  ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  ASSERT_EQ(type, SOCK_STREAM);
  ASSERT_EQ(shutdown(probe, SHUT_WR), 0);  // the receiving end now reads end of stream
  ASSERT_EQ(po.Insert(pr.s[1], OS_POLLER_EV_READ), 1);
  pr.Feed();
  {
    LogCapture cap;
    // The broken pair ends the wait with 0 although pr is readable, so a caller without a time
    // limit must simply wait again.
    EXPECT_EQ(po.Wait(-1), 0);
    EXPECT_TRUE(cap.contains("recv ret=0 error: ")) << cap.text();
  }
  EXPECT_TRUE(po.rec.seen.empty());  // the gathered event is reported by the next wait
  EXPECT_EQ(OpenDescriptors(), before + 2);  // the old pair was closed
  EXPECT_EQ(po.Wait(2000), 1);
  // The new pair carries requests.
  EXPECT_EQ(os_poller_spak(po.p), 1);
  EXPECT_EQ(os_poller_kill(po.p), 1);
  // The spark is taken in this pass, and the 1 counts the byte of pr that is still unread. The
  // kill is left for the next wait.
  EXPECT_EQ(po.Wait(-1), 1);
  EXPECT_EQ(po.Wait(-1), -1);
}

TEST(PollerWake, ExitClosesOnlyTheWakePair) {
  Pair pr;
  const int before = OpenDescriptors();
  os_poller_t *p = os_poller_init(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  const os_poller_object_t o = Obj(pr.s[1]);
  // Inserting does not hand over ownership: after the poller is gone the socket is still open and
  // can receive.
  ASSERT_EQ(os_poller_insert(p, &o, OS_POLLER_EV_READ, nullptr), 1);
  os_poller_exit(p);
  EXPECT_EQ(OpenDescriptors(), before);
  pr.Feed();
  char c = 0;
  EXPECT_EQ(os_socket_recv(pr.s[1], &c, 1), 1);
}

// ---- Limits ------------------------------------------------------------------------------

TEST(PollerLimits, DescriptorsAbove1024AreWatched) {
  ChildEnd end = RunInChild([] {
    if (!RaiseFileLimit(1600)) return kSkip;
    Pair pr;
    // Numbers past 1024 do not fit the fixed-size fd_set of the C library, so they test that the
    // poller's sets are large enough. Both duplicates refer to one socket, and a single byte makes
    // both ready.
    if (dup2(os_socket_fd(pr.s[1]), 1500) != 1500) return 2;
    if (dup2(os_socket_fd(pr.s[1]), 1100) != 1100) return 3;
    Poller po;
    int user = 0;
    if (po.Insert(os_socket_from_fd(1500), OS_POLLER_EV_READ, &user) != 1) return 4;
    if (po.Insert(os_socket_from_fd(1100), OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT) != 1) return 5;
    if (po.Wait(50) != 0) return 6;
    pr.Feed();
    if (po.Wait(2000) != 2) return 7;
    // The larger number was inserted first, yet 1100 comes first, since the report follows
    // descriptor order and not insertion order.
    const std::vector<Seen> want = {{1100, 0x1, nullptr}, {1500, 0x1, &user}};
    if (po.rec.seen != want) return 8;
    if (po.Remove(os_socket_from_fd(1500)) != 1) return 9;
    if (po.Wait(50) != 0) return 10;
    return 0;
  });
  if (end == ChildEnd::Exited(kSkip)) GTEST_SKIP() << "cannot raise the open-file limit to 1600";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PollerLimits, RowTableHoldsAtMost1024Descriptors) {
  ChildEnd end = RunInChild([] {
    if (!RaiseFileLimit(2200)) return kSkip;
    Pair pr;
    Poller po;
    std::vector<int> fds;
    // 1023 descriptors and the wake-up socket fill the table.
    for (int i = 0; i < 1024; i++) {
      const int fd = dup(os_socket_fd(pr.s[1]));
      if (fd < 0) return 2;
      fds.push_back(fd);
    }
    for (int i = 0; i < 1023; i++)
      if (po.Insert(os_socket_from_fd(fds[i]), OS_POLLER_EV_READ) != 1) return 3;
    // Removing an absent object lowers the counter but frees no row.
    if (po.Remove(pr.s[0]) != 1) return 4;
    // The counter has room again after the removal above, so the refusal comes from the full row
    // table. The modify below fails too, because this descriptor has no row to update.
    if (po.Insert(os_socket_from_fd(fds[1023]), OS_POLLER_EV_READ) != 0) return 5;
    if (po.Modify(os_socket_from_fd(fds[1023]), OS_POLLER_EV_READ) != 0) return 6;
    // A descriptor already in the table is updated in place.
    if (po.Modify(os_socket_from_fd(fds[0]), OS_POLLER_EV_READ) != 1) return 7;
    if (po.Remove(os_socket_from_fd(fds[0])) != 1) return 8;
    // Takes the row freed by the removal of fds[0]: 1022 remaining duplicates, this one and the
    // wake-up socket make 1024 rows again.
    if (po.Insert(os_socket_from_fd(fds[1023]), OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT) != 1) return 9;
    pr.Feed();
    // 1023 ready rows: 512 this pass, 511 the next.
    if (po.Wait(2000) != 512) return 10;
    return 0;
  });
  if (end == ChildEnd::Exited(kSkip)) GTEST_SKIP() << "cannot raise the open-file limit to 2200";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PollerLimits, ReadyObjectsBeyondOnePassWaitForTheNext) {
  Poller po;
  Pair pr;
  std::vector<int> fds;
  for (int i = 0; i < 520; i++) {
    const int fd = dup(os_socket_fd(pr.s[1]));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(po.Insert(os_socket_from_fd(fd), OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT), 1);
  }
  pr.Feed();
  {
    LogCapture cap;
    EXPECT_EQ(po.Wait(2000), 512);
    int asserts = 0;
    for (const std::string &l : cap.lines()) {
      if (l.find("expr[eventn < pl_arrayn(poller_events)]: chk_assert failed") != std::string::npos) asserts++;
    }
    // One pass takes 512 of the 520 ready objects and logs the check once for each of the 8 left
    // over. Those stay watched despite their one-shot bit, because they have not been delivered
    // yet.
    EXPECT_EQ(asserts, 8);
  }
  EXPECT_EQ(po.Wait(2000), 8);
  EXPECT_EQ(po.Wait(50), 0);
  ASSERT_EQ(po.rec.seen.size(), 520u);
  // No descriptor is closed while duplicating, so the numbers in fds ascend and the order of
  // delivery over both passes matches them.
  for (size_t i = 0; i < fds.size(); i++) EXPECT_EQ(po.rec.seen[i].fd, fds[i]);
  for (int fd : fds) close(fd);
}

TEST(PollerLimits, WithoutFreeDescriptorsCreationFailsAndABrokenPairCannotBeRebuilt) {
  ChildEnd end = RunInChild([] {
    struct rlimit saved;
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return 2;
    // A limit at the lowest free descriptor leaves none to open.
    auto limit_at_lowest_free = [&]() -> int {
      const int probe = dup(0);
      if (probe < 0) return -1;
      close(probe);
      struct rlimit rl = saved;
      // The limit is one above the highest number that may be opened. If 0 to 6 are in use, the
      // probe gives 7 and the limit becomes 7, so the next open fails while open descriptors keep
      // working.
      rl.rlim_cur = (rlim_t)probe;
      return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? probe : -1;
    };
    {
      if (limit_at_lowest_free() < 0) return 3;
      LogCapture cap;
      if (os_poller_init(nullptr) != nullptr) return 4;
      if (!cap.contains("os_socket_pair error: ") || !cap.contains("expr[poller]: chk_assert failed")) return 5;
      // The full limit must be back before the next poller is created, or that creation would fail
      // as well.
      if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 6;
    }
    // The wake pair takes the two lowest free descriptors, the sending end first.
    const int sending = dup(0);
    close(sending);
    Poller po;
    if (!po.p) return 7;
    if (shutdown(sending, SHUT_WR) != 0) return 8;
    struct rlimit rl = saved;
    rl.rlim_cur = (rlim_t)sending;  // the closed pair's descriptors cannot be taken again
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 9;
    LogCapture cap;
    // The wait closes the broken pair and cannot open another, so it returns -1 here, where a
    // successful rebuild would return 0.
    if (po.Wait(-1) != -1) return 10;
    if (!cap.contains("recv ret=0 error: ") || !cap.contains("os_socket_pair error: ")) return 11;
    // No wake pair: requests are not sent.
    if (os_poller_spak(po.p) != 0 || os_poller_kill(po.p) != 0) return 12;
    // Waiting with a time limit still works without a wake pair and ends with an ordinary
    // time-out.
    if (po.Wait(20) != 0) return 13;
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

}  // namespace

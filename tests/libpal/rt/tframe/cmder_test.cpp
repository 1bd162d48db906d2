/*
 * Drives a message server through its C interface and checks what ran, in which order and with
 * which result. A typical test takes its parameters from Harness::param(), which names the Harness
 * as user data, and start() creates the server. The procedures then run on the server's thread and
 * write events into the Harness, which the test reads back. Gates and special message ids hold the
 * server inside a procedure, so that a test can settle what is queued behind it before it acts.
 * The Harness lives on the test's stack, so cmder_exit has to end the server before the test
 * returns.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/cond.h"
#include "libpal/env/tid_name.h"
#include "libpal/rt/tframe/cmder.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace cmder_test {
namespace {

// Polls cond every ms for up to 10 s.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    os_msleep(1);
  }
  // The condition may have become true during the last sleep, so it gets one more look.
  return cond();
}

// One-shot gate a procedure blocks on until the test opens it.
struct Gate {
  pcond_t *ev = pcond_malloc();
  std::atomic<bool> reached{false};
  ~Gate() { pcond_free(ev); }
  void pass() {
    // Set before the wait, so a test that sees it knows the procedure has been entered and the
    // server cannot take another item until the gate opens or the wait's limit runs out.
    reached = true;
    pcond_wait(ev, 10000);
  }
  void open() { pcond_signal(ev); }
};

// User data of every server in these tests: what the procedures saw, in the
// order they ran.
struct Harness {
  // Guards events and ticks, which the server thread writes while the test thread reads.
  std::mutex mu;
  std::vector<std::string> events;
  // Stored by start() once cmder_init has returned, when the server thread may already be running
  // procedures; until then status() answers with a question mark. Atomic because the two threads
  // meet here.
  std::atomic<cmder_t *> srv{nullptr};
  Gate gates[3];
  Gate init_gate;
  // Makes the first init_proc call wait on init_gate until start() has stored srv, so the status
  // in its event is a number and can be compared.
  bool init_waits = false;
  bool init_exits = false;
  std::atomic<int> inits{0};
  std::atomic<int> msgs{0};
  std::atomic<int> cmds{0};
  std::vector<uint64_t> ticks;

  void add(const std::string &e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  size_t count_of(const std::string &e) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (const auto &x : events) n += x == e;
    return n;
  }

  static Harness *of(cmder_proc_ctx_t *ctx) { return static_cast<Harness *>(ctx->user); }
  std::string status() {
    cmder_t *s = srv.load();
    return s == nullptr ? "?" : std::to_string(__atomic_load_n(&s->status, __ATOMIC_SEQ_CST));
  }

  static int init(cmder_proc_ctx_t *ctx) {
    Harness *h = of(ctx);
    bool zero = ctx->exit == 0 && ctx->cancel == nullptr && ctx->need_reinit == 0 && ctx->arg == nullptr;
    // Limited to the first run: start() opens the gate once, and a re-run after a reinit request
    // must not block on it.
    if (h->init_waits && h->inits == 0) h->init_gate.pass();
    h->inits++;
    h->add("init status=" + h->status() + (zero ? "" : " ctx not clear"));
    if (h->init_exits) ctx->exit = 1;
    return 0;
  }
  static int timer(cmder_proc_ctx_t *ctx) {
    Harness *h = of(ctx);
    std::lock_guard<std::mutex> lk(h->mu);
    // Only the first tick leaves an event, so the event list does not depend on how many ticks fit
    // in. It is pushed directly because add() would lock mu a second time, which a std::mutex does
    // not allow.
    if (h->ticks.empty()) h->events.push_back("timer status=" + h->status());
    h->ticks.push_back(os_monotonic_ms());
    return 0;
  }
  static int exit(cmder_proc_ctx_t *ctx) {
    of(ctx)->add("exit");
    return 0;
  }
  // Ids 10..12 block on gates 0..2; id 20 ends the loop; id 21 asks for
  // init_proc again; id 30 blocks until cmder_exit has asked for the stop.
  static int msg(int id, void *data, cmder_proc_ctx_t *ctx) {
    Harness *h = of(ctx);
    // Counted before the event and any gate, so a test that polls for msgs == 1 learns that the
    // message has started, not that it has ended.
    h->msgs++;
    std::string e = "msg " + std::to_string(id);
    if (data != nullptr) {
      e += " [" + std::string(static_cast<const char *>(data)) + "]";
      if (reinterpret_cast<uintptr_t>(data) % alignof(max_align_t) != 0) e += " misaligned";
    }
    if (ctx->arg != nullptr) e += " arg=" + std::string(static_cast<const char *>(ctx->arg));
    h->add(e);
    if (id >= 10 && id <= 12) h->gates[id - 10].pass();
    if (id == 20) ctx->exit = 1;
    if (id == 21) ctx->need_reinit = 1;
    // Returning only once the stop request is visible keeps the items behind this message from
    // running before cmder_exit has asked for the end. The poll gives up after about 10 s.
    if (id == 30) eventually([h] { return __atomic_load_n(&h->srv.load()->stop, __ATOMIC_SEQ_CST) != 0; });
    return 0;
  }
  static void done(void *user, void *arg) {
    static_cast<Harness *>(user)->add(std::string("done ") + (arg != nullptr ? static_cast<const char *>(arg) : "-"));
  }
  // "<number>": the number plus *param; "block": waits on gate 0 and reports
  // whether it was cancelled meanwhile.
  static int cmd(const char *cmd, void *param, cmder_proc_ctx_t *ctx) {
    Harness *h = of(ctx);
    h->cmds++;
    // A command must start with a cancel word that exists and is still zero; -100 is a value no
    // test expects, so a breach shows in the caller's result.
    if (ctx->cancel == nullptr || __atomic_load_n(ctx->cancel, __ATOMIC_SEQ_CST) != 0) return -100;
    if (strcmp(cmd, "block") == 0) {
      h->gates[0].pass();
      return __atomic_load_n(ctx->cancel, __ATOMIC_SEQ_CST) != 0 ? 7 : -7;
    }
    // The three parts show which inputs arrived: command 40 with a parameter of 2 gives 42, and
    // command 5 with a ctx->arg gives 5 + 1000 = 1005.
    int extra = ctx->arg != nullptr ? 1000 : 0;
    return atoi(cmd) + (param != nullptr ? *static_cast<int *>(param) : 0) + extra;
  }

  cmder_param_t param(const char *name = "t_cmder") {
    // Zeroed, so a procedure, limit or interval that a test does not set reaches cmder_init as
    // null or 0.
    cmder_param_t p = {};
    p.user = this;
    p.name = name;
    p.msg_proc = msg;
    p.msg_done = done;
    p.cmd_proc = cmd;
    return p;
  }
  cmder_t *start(const cmder_param_t &p) {
    cmder_t *s = cmder_init(&p);
    // srv has to be stored before the gate opens, or init_proc could read it too early and record
    // a question mark.
    srv = s;
    if (init_waits) init_gate.open();
    return s;
  }
};

int32_t status_of(cmder_t *s) { return __atomic_load_n(&s->status, __ATOMIC_SEQ_CST); }

char kA[] = "a";
char kB[] = "b";
char kC[] = "c";

}  // namespace

TEST(Cmder, MessagesRunInPostOrderWithPrivateCopiesAndDoneAfterEach) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_wait_ready(srv, 10000), 0);

  char text[] = "alpha";
  EXPECT_EQ(cmder_post_msg3(srv, 5, text, kA, 0), 0);
  strcpy(text, "BETA!");  // the server runs on its own copy
  EXPECT_EQ(cmder_post_msg(srv, "x"), 0);
  EXPECT_EQ(cmder_post_msg2(srv, "y", kB), 0);
  EXPECT_EQ(cmder_post_msg3(srv, 7, nullptr, kC, 0), 0);
  // Binary data without a NUL is copied by length and still ends in one.
  const char bin[] = {'p', 'q', 'r', 's'};
  EXPECT_EQ(cmder_post_msg_imp(srv, 8, bin, 2, nullptr, 0), 0);
  // A null pointer wins over the length: 64 is ignored and the procedure sees no data, hence the
  // bare msg 9 below.
  EXPECT_EQ(cmder_post_msg_imp(srv, 9, nullptr, 64, nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(cmder_get_pending(srv), 0);

  EXPECT_EQ(h.got(), (std::vector<std::string>{"msg 5 [alpha] arg=a", "done a", "msg 0 [x]", "done -",
                                                "msg 0 [y] arg=b", "done b", "msg 7 arg=c", "done c",
                                                "msg 8 [pq]", "done -", "msg 9", "done -"}));
  EXPECT_EQ(cmder_exit(srv), 0);
}

TEST(Cmder, ProceduresRunOnTheNamedServerThread) {
  static std::string seen;
  Harness h;
  cmder_param_t p = h.param("srv_name");
  p.msg_proc = [](int, void *, cmder_proc_ctx_t *) {
    char buf[128];
    seen = os_thread_name_get(buf, sizeof(buf));
    return 0;
  };
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg(srv, "n"), 0);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(seen.rfind("srv_name_", 0), 0u) << seen;
  cmder_exit(srv);
}

TEST(Cmder, StartRunsInitThenTheFirstTimerBeforeReadyAndExitProcLast) {
  Harness h;
  h.init_waits = true;  // until the test knows the record
  cmder_param_t p = h.param();
  p.init_proc = Harness::init;
  p.timer_proc = Harness::timer;
  p.exit_proc = Harness::exit;
  p.timer_interval_ms = 60000;  // the start-up tick is the only one
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  for (int i = 40; i < 60; i++) ASSERT_EQ(cmder_post_msg3(srv, i, nullptr, nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(status_of(srv), CMDER_READY_STATUS);
  cmder_exit(srv);

  // Status 0 in both events means that the server is not READY until init_proc and the start-up
  // tick are over. The comparison follows cmder_exit, so that exit is in the list as its last
  // entry.
  std::vector<std::string> want = {"init status=0", "timer status=0"};
  for (int i = 40; i < 60; i++) {
    want.push_back("msg " + std::to_string(i));
    want.push_back("done -");
  }
  want.push_back("exit");
  EXPECT_EQ(h.got(), want);
}

TEST(Cmder, IntervalInForceIsLogged) {
  struct Case {
    int interval;
    int in_force;
  };
  // Zero and negative intervals are replaced by 1000, while a positive one is kept.
  for (Case c : {Case{0, 1000}, Case{-5, 1000}, Case{250, 250}}) {
    LogCapture log;
    Harness h;
    cmder_param_t p = h.param();
    p.timer_interval_ms = c.interval;
    cmder_t *srv = h.start(p);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->param.timer_interval_ms, c.in_force);
    EXPECT_TRUE(log.contains("timer_interval_ms=" + std::to_string(c.in_force) + "\n")) << log.text();
    cmder_exit(srv);
  }
}

TEST(Cmder, IdleServerTicksOncePerInterval) {
  Harness h;
  cmder_param_t p = h.param();
  p.timer_proc = Harness::timer;
  p.timer_interval_ms = 20;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(h.mu);
    return h.ticks.size() >= 4;
  }));
  cmder_exit(srv);
  ASSERT_GE(h.ticks.size(), 4u);
  for (size_t i = 1; i < h.ticks.size(); i++) EXPECT_GE(h.ticks[i] - h.ticks[i - 1], 20u) << i;
}

TEST(Cmder, InitProcThatExitsKeepsTheServerFromServing) {
  LogCapture log;
  Harness h;
  h.init_waits = true;
  h.init_exits = true;
  cmder_param_t p = h.param();
  p.init_proc = Harness::init;
  p.exit_proc = Harness::exit;
  p.timer_proc = Harness::timer;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);

  // Each post waits its second for READY; in parallel they take one.
  int msg_ret = 0, cmd_ret = 0;
  // Each result starts with a value the call must not return, so the checks below prove that it
  // was written.
  cmder_node_t *fn_ret = reinterpret_cast<cmder_node_t *>(1);
  uint64_t t0 = os_monotonic_ms();
  std::thread a([&] { msg_ret = cmder_post_msg(srv, "m"); });
  std::thread b([&] { fn_ret = cmder_post_func2(srv, "f", [](void *) {}, nullptr); });
  std::thread c([&] { cmd_ret = cmder_exec_wait(srv, "1", nullptr, 100); });
  a.join();
  b.join();
  c.join();
  EXPECT_GE(os_monotonic_ms() - t0, 900u);
  EXPECT_EQ(msg_ret, -3);
  EXPECT_EQ(fn_ret, nullptr);
  EXPECT_EQ(cmd_ret, -3);
  EXPECT_EQ(status_of(srv), CMDER_EXIT_STATUS);
  EXPECT_EQ(cmder_wait_ready(srv, 20), -1);
  EXPECT_TRUE(log.contains("status=2 status!=CMDER_READY_STATUS error!\n")) << log.text();
  cmder_exit(srv);
  // Neither the timer, the loop nor exit_proc ran.
  EXPECT_EQ(h.got(), (std::vector<std::string>{"init status=0"}));
  EXPECT_EQ(h.msgs.load(), 0);
}

// A procedure's exit request must survive the timer step that follows it,
// although that step clears the context.
TEST(Cmder, ProcedureExitRequestEndsTheLoopAndQueuedMessagesGoToMsgDone) {
  Harness h;
  cmder_param_t p = h.param();
  p.exit_proc = Harness::exit;
  p.timer_proc = Harness::timer;
  p.timer_interval_ms = 1;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, kA, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  // Message 20 sets ctx->exit while 1 and 2 are still behind it, so the loop ends with exactly
  // those two pending. All three are posted while gate 0 holds the server, which fixes the order.
  ASSERT_EQ(cmder_post_msg3(srv, 20, nullptr, kB, 0), 0);
  ASSERT_EQ(cmder_post_msg3(srv, 1, nullptr, kC, 0), 0);
  ASSERT_EQ(cmder_post_msg3(srv, 2, nullptr, nullptr, 0), 0);
  h.gates[0].open();
  ASSERT_TRUE(eventually([&] { return status_of(srv) == CMDER_EXIT_STATUS; }));
  EXPECT_EQ(cmder_get_pending(srv), 2);
  cmder_exit(srv);

  std::vector<std::string> got = h.got();
  // init_waits is off, so the first tick may run before start() has stored srv and its text can
  // differ from run to run; the timer event is removed by prefix before comparing.
  got.erase(std::remove_if(got.begin(), got.end(), [](const std::string &e) { return e.rfind("timer", 0) == 0; }),
            got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"msg 10 arg=a", "done a", "msg 20 arg=b", "done b", "exit", "done c",
                                           "done -"}));
}

TEST(Cmder, ExitStopsAfterTheRunningMessageAndDropsTheRest) {
  for (bool with_done : {true, false}) {
    SCOPED_TRACE(with_done ? "with msg_done" : "without msg_done");
    Harness h;
    cmder_param_t p = h.param();
    p.exit_proc = Harness::exit;
    if (!with_done) p.msg_done = nullptr;
    cmder_t *srv = h.start(p);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(cmder_post_msg3(srv, 30, nullptr, kA, 0), 0);
    ASSERT_EQ(cmder_post_msg3(srv, 1, "data", kB, 0), 0);
    ASSERT_EQ(cmder_post_msg3(srv, 2, nullptr, kC, 0), 0);
    // Queued functions and commands are finished too: nothing leaks.
    ASSERT_EQ(cmder_post_func(srv, "never", [](void *) { ADD_FAILURE(); }, nullptr), 0);
    // Message 30 has to be running before the stop request; otherwise it could be dropped with the
    // rest and the expected first event would be missing.
    ASSERT_TRUE(eventually([&] { return h.msgs == 1; }));  // message 30 runs
    EXPECT_EQ(cmder_exit(srv), 0);
    if (with_done)
      EXPECT_EQ(h.got(), (std::vector<std::string>{"msg 30 arg=a", "done a", "exit", "done b", "done c"}));
    else
      EXPECT_EQ(h.got(), (std::vector<std::string>{"msg 30 arg=a", "exit"}));
  }
}

// Nothing queued at exit is lost: a waiting caller gets -3 and a kept
// function node goes back to its poster, who releases it.
TEST(Cmder, ExitCompletesQueuedCommandsAndHandsKeptFunctionsBack) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 30, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.msgs == 1; }));
  cmder_node_t *kept = cmder_post_func2(srv, "kept", [](void *) { ADD_FAILURE(); }, nullptr);
  ASSERT_NE(kept, nullptr);
  std::atomic<int> result{1};
  std::thread caller([&] { result = cmder_exec_wait(srv, "1", nullptr, 10000); });
  // Message 30 has left the queue, so two means the function and the command. Without this wait
  // cmder_exit could come before the caller's thread has queued its command.
  ASSERT_TRUE(eventually([&] { return queue_size(srv->queue) == 2; }));
  EXPECT_EQ(cmder_exit(srv), 0);
  caller.join();
  EXPECT_EQ(result.load(), -3);
  EXPECT_EQ(h.cmds.load(), 0);
  // The server is gone, yet the node still belongs to the poster, who closes it. A wait of 0 is
  // enough because the exit has already finished it.
  EXPECT_EQ(cmder_wait_close_func(kept, 0), 0);
}

TEST(Cmder, FunctionsRunInQueueOrderAndKeptHandlesAreReleasedOnceDone) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  auto fn = [](void *arg) {
    Harness *x = static_cast<Harness *>(arg);
    x->add("fn");
  };
  ASSERT_EQ(cmder_post_func(srv, "f1", fn, &h), 0);
  ASSERT_EQ(cmder_post_msg3(srv, 1, nullptr, nullptr, 0), 0);
  cmder_node_t *kept = cmder_post_func2(srv, "f2", fn, &h);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  // Reading the node is valid only until cmder_wait_close_func releases it; a plain
  // cmder_post_func leaves its caller no node to read.
  EXPECT_EQ(__atomic_load_n(&kept->status, __ATOMIC_SEQ_CST), CMDER_NODE_DONE);
  EXPECT_EQ(cmder_wait_close_func(kept, 0), 0);
  EXPECT_EQ(h.got(), (std::vector<std::string>{"fn", "msg 1", "done -", "fn"}));
  cmder_exit(srv);
}

TEST(Cmder, FunctionWithdrawnWhileQueuedNeverRuns) {
  LogCapture log;
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  cmder_node_t *late = cmder_post_func2(srv, "late", [](void *) { ADD_FAILURE(); }, nullptr);
  ASSERT_NE(late, nullptr);
  // Gate 0 keeps the server busy, so the wait of 10 runs out with the function still queued; it is
  // then taken out and the close succeeds with 0.
  EXPECT_EQ(cmder_wait_close_func(late, 10), 0);
  h.gates[0].open();
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_TRUE(log.contains("del [late] func\n")) << log.text();
  cmder_exit(srv);
}

TEST(Cmder, ClosingARunningFunctionFailsUntilItIsDone) {
  LogCapture log;
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  cmder_node_t *hd = cmder_post_func2(srv, "slow", [](void *arg) { static_cast<Gate *>(arg)->pass(); }, &h.gates[0]);
  ASSERT_NE(hd, nullptr);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  // The failed close leaves the node valid, since the server is still using it. That is why the
  // same handle can be closed again after the gate opens.
  EXPECT_EQ(cmder_wait_close_func(hd, 5), -1);
  EXPECT_TRUE(log.contains(" wait_close timeout\n")) << log.text();
  EXPECT_TRUE(log.contains("close failed\n")) << log.text();
  h.gates[0].open();
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(cmder_wait_close_func(hd, 0), 0);
  cmder_exit(srv);
}

TEST(Cmder, ExecWaitReturnsEachCommandsResult) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  int two = 2;
  EXPECT_EQ(cmder_exec_wait(srv, "40", &two, 10000), 42);
  EXPECT_EQ(cmder_exec_wait2(srv, "5", nullptr, -1, kA), 1005);

  // Callers on several threads each get their own result.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        // Distinct for each call: thread 0 sends 0 to 24 and thread 3 sends 300 to 324, so a
        // result delivered to the wrong caller cannot go unnoticed.
        int v = t * 100 + i;
        if (cmder_exec_wait(srv, std::to_string(v).c_str(), nullptr, 10000) != v) wrong++;
      }
    });
  for (auto &c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // Two commands from this thread and 4 * 25 from the callers make 102, so none was lost or run
  // twice.
  EXPECT_EQ(h.cmds.load(), 102);
  EXPECT_EQ(cmder_get_pending(srv), 0);
  cmder_exit(srv);
}

TEST(Cmder, MissingProceduresAreLoggedAndTheNodesCompleted) {
  LogCapture log;
  Harness h;
  cmder_param_t p = h.param();
  p.msg_proc = nullptr;
  p.cmd_proc = nullptr;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  // Without cmd_proc the node must still be completed, or this caller would sit out its whole
  // timeout; -4 tells it that nothing ran.
  EXPECT_EQ(cmder_exec_wait(srv, "hi", nullptr, 10000), -4);
  EXPECT_EQ(cmder_post_msg2(srv, "hello", kA), 0);
  EXPECT_EQ(cmder_post_msg3(srv, 3, nullptr, kB, 0), 0);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_TRUE(log.contains("get cmd=[hi] cmd_proc=NULL\n")) << log.text();
  EXPECT_TRUE(log.contains("get cmd=[hello] msg_proc=NULL\n")) << log.text();
  EXPECT_TRUE(log.contains("get cmd=[] msg_proc=NULL\n")) << log.text();
  // msg_done gets its arguments even though no message procedure ran, which lets a poster release
  // what it passed.
  EXPECT_EQ(h.got(), (std::vector<std::string>{"done a", "done b"}));
  cmder_exit(srv);
}

TEST(Cmder, ExecWaitWithdrawsItsCommandWhenItTimesOutWhileQueued) {
  LogCapture log;
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  EXPECT_EQ(cmder_exec_wait(srv, "1", nullptr, 20), -1);
  // The count of 1 is message 10, which counts as pending while it runs; the withdrawn command is
  // no longer included.
  EXPECT_EQ(cmder_get_pending(srv), 1);
  EXPECT_TRUE(log.contains("wait init del ok\n")) << log.text();
  h.gates[0].open();
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(h.cmds.load(), 0);
  cmder_exit(srv);
}

// A command the server has taken over with the queue's older items cannot be
// withdrawn: the caller waits and the server completes it, cancelled, with -3.
TEST(Cmder, ExecWaitCommandHeldByTheServerCompletesCancelled) {
  LogCapture log;
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  ASSERT_EQ(cmder_post_msg3(srv, 11, nullptr, nullptr, 0), 0);
  std::atomic<int> result{1};
  std::thread caller([&] { result = cmder_exec_wait(srv, "1", nullptr, 1000); });
  // Counted in the queue once linked: the command is behind message 11.
  ASSERT_TRUE(eventually([&] { return queue_size(srv->queue) == 2; }));
  h.gates[0].open();  // the server takes message 11 and the command together
  // Gate 1 now holds the server with the command already out of the queue but not started, the
  // state in which the caller's timeout cannot withdraw it.
  ASSERT_TRUE(eventually([&] { return h.gates[1].reached.load(); }));
  ASSERT_TRUE(eventually([&] { return log.contains("wait init status\n"); }));
  EXPECT_EQ(result.load(), 1);  // still waiting
  // The cancel word was set when the caller's wait ran out, so the server completes the command
  // with -3 and never calls cmd_proc.
  h.gates[1].open();
  caller.join();
  EXPECT_EQ(result.load(), -3);
  EXPECT_EQ(h.cmds.load(), 0);
  EXPECT_FALSE(log.contains("wait init del ok")) << log.text();
  EXPECT_TRUE(log.contains("wait exit status break\n")) << log.text();
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  cmder_exit(srv);
}

// The command's node lives in the caller's frame, so the caller outlasts the
// command however long it runs after the wait ended.
TEST(Cmder, ExecWaitOutlastingItsPassesWaitsForTheRunningCommand) {
  LogCapture log;
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  std::atomic<int> result{1};
  std::thread caller([&] { result = cmder_exec_wait(srv, "block", nullptr, 500); });
  // This line marks the end of the caller's limited waits. Since the command is still on gate 0,
  // result must stay 1 until the gate is opened.
  ASSERT_TRUE(eventually([&] { return log.contains("expr[i != MAX_WAIT_TIME]: assert failed\n"); }));
  EXPECT_TRUE(log.contains("wait run status\n"));
  EXPECT_EQ(result.load(), 1);
  h.gates[0].open();
  caller.join();
  EXPECT_EQ(result.load(), 7);  // the command saw its cancel word set
  cmder_exit(srv);
}

TEST(Cmder, FullBoundedQueueRefusesPosts) {
  LogCapture log;
  Harness h;
  cmder_param_t p = h.param();
  // The limit applies to waiting items only: message 10 is running, message 1 fills the one place,
  // and the third post is refused with -2. The pending count covers both accepted messages, so it
  // is 2.
  p.max = 1;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(eventually([&] { return h.gates[0].reached.load(); }));
  ASSERT_EQ(cmder_post_msg3(srv, 1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(cmder_post_msg3(srv, 2, "lost", nullptr, 20), -2);
  EXPECT_EQ(cmder_post_func2(srv, "f", [](void *) {}, nullptr), nullptr);
  EXPECT_TRUE(log.contains("rqueue_push failed\n")) << log.text();
  EXPECT_EQ(cmder_exec_wait(srv, "1", nullptr, 20), -2);
  EXPECT_EQ(cmder_get_pending(srv), 2);
  h.gates[0].open();
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(h.got(), (std::vector<std::string>{"msg 10", "done -", "msg 1", "done -"}));
  cmder_exit(srv);
}

TEST(Cmder, WaitsWithACountOfZeroFailWithoutLookingAndBusyServersAreNotIdle) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_wait_ready(srv, 10000), 0);
  // The server is READY, yet a count of 0 gives no look at its status and the wait fails. The idle
  // wait follows the same rule, and a count of 1 is enough for success.
  EXPECT_EQ(cmder_wait_ready(srv, 0), -1);
  EXPECT_EQ(cmder_wait_idle(srv, 0), -1);
  EXPECT_EQ(cmder_wait_idle(srv, 1), 0);
  ASSERT_EQ(cmder_post_msg3(srv, 10, nullptr, nullptr, 0), 0);
  EXPECT_EQ(cmder_wait_idle(srv, 20), -1);
  EXPECT_EQ(cmder_get_pending(srv), 1);
  h.gates[0].open();
  EXPECT_EQ(cmder_wait_idle(srv, 10000), 0);
  cmder_exit(srv);
}

// The request must survive the timer step that follows the message.
TEST(Cmder, ReinitRequestRunsInitProcAgainOrEndsTheLoopWithoutOne) {
  for (bool with_init : {true, false}) {
    SCOPED_TRACE(with_init ? "with init_proc" : "without init_proc");
    LogCapture log;
    Harness h;
    h.init_waits = true;
    cmder_param_t p = h.param();
    if (with_init) p.init_proc = Harness::init;
    p.exit_proc = Harness::exit;
    p.timer_proc = Harness::timer;
    p.timer_interval_ms = 1;
    cmder_t *srv = h.start(p);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(cmder_post_msg3(srv, 21, nullptr, nullptr, 0), 0);
    if (with_init) {
      ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
      // A finished message does not by itself prove the re-run, so the second call and the return
      // to READY are polled for.
      ASSERT_TRUE(eventually([&] { return h.inits == 2; }));
      EXPECT_TRUE(eventually([&] { return status_of(srv) == CMDER_READY_STATUS; }));
      EXPECT_TRUE(log.contains("call init_proc\n")) << log.text();
      EXPECT_EQ(h.count_of("init status=0"), 2u);  // INIT again while it re-runs
      ASSERT_EQ(cmder_post_msg3(srv, 1, nullptr, nullptr, 0), 0);
      ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
      EXPECT_EQ(h.count_of("msg 1"), 1u);
      EXPECT_EQ(h.count_of("exit"), 0u);
    } else {
      ASSERT_TRUE(eventually([&] { return status_of(srv) == CMDER_EXIT_STATUS; }));
      EXPECT_TRUE(log.contains("need_reinit but ctx->init_proc=NULL\n")) << log.text();
      EXPECT_EQ(h.count_of("exit"), 1u);
    }
    cmder_exit(srv);
  }
}

TEST(Cmder, EachPostCostsOneAllocation) {
  static std::atomic<int> ran;
  ran = 0;
  Harness h;
  cmder_param_t p = h.param();
  p.msg_proc = [](int, void *, cmder_proc_ctx_t *) {
    ran++;
    return 0;
  };
  p.msg_done = nullptr;
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  // Start-up must be over before counting begins, or its allocations could be added to those of
  // the posts.
  ASSERT_EQ(cmder_wait_ready(srv, 10000), 0);
  unsigned allocs;
  {
    CountAllocs count;
    for (int i = 0; i < 10; i++) ASSERT_EQ(cmder_post_msg3(srv, i, "some directory path", nullptr, 0), 0);
    ASSERT_EQ(cmder_post_func(srv, "f", [](void *) { ran++; }, nullptr), 0);
    allocs = count.mallocs() + count.reallocs();
  }
  // Ten messages and one function give 11, so a node and its copied text share one block. A second
  // allocation for each text would give 21.
  EXPECT_EQ(allocs, 11u);
  ASSERT_EQ(cmder_wait_idle(srv, 10000), 0);
  EXPECT_EQ(ran.load(), 11);
  cmder_exit(srv);
}

TEST(Cmder, RefusedMemoryAndBadArgumentsLeaveNothingBehind) {
  Harness h;
  cmder_t *srv = h.start(h.param());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(cmder_wait_ready(srv, 10000), 0);
  {
    // Each refusal has its own scope, so the count starts anew and the calls outside are not
    // affected.
    FailNthAlloc fail(1);
    EXPECT_EQ(cmder_post_msg(srv, "m"), -4);
  }
  {
    FailNthAlloc fail(1);
    EXPECT_EQ(cmder_post_func2(srv, "f", [](void *) {}, nullptr), nullptr);
  }
  {
    FailNthAlloc fail(1);  // the command's event
    EXPECT_EQ(cmder_exec_wait(srv, "1", nullptr, 1000), -4);
  }
  // A negative length is reported like refused memory, with -4, and nothing is queued.
  EXPECT_EQ(cmder_post_msg_imp(srv, 1, "abc", -1, nullptr, 0), -4);
  EXPECT_EQ(cmder_get_pending(srv), 0);
  EXPECT_EQ(h.msgs.load(), 0);
  cmder_exit(srv);

  cmder_param_t p = h.param();
  p.max = -1;
  EXPECT_EQ(cmder_init(&p), nullptr);
  p = h.param(nullptr);
  EXPECT_EQ(cmder_init(&p), nullptr);
}

TEST(Cmder, CreationFailsCleanlyAtEveryAllocation) {
  LogCapture log;
  int failures = 0;
  for (int nth = 1; nth < 50; nth++) {
    Harness h;
    cmder_param_t p = h.param();
    cmder_t *srv;
    {
      // Allocation nth fails inside cmder_init alone. The loop raises nth until creation gets
      // through, then serves one message to show that the surviving server works, and stops.
      FailNthAlloc fail(nth);
      srv = cmder_init(&p);
    }
    if (srv == nullptr) {
      failures++;
      continue;
    }
    h.srv = srv;
    EXPECT_EQ(cmder_post_msg(srv, "ok"), 0);
    EXPECT_EQ(cmder_wait_idle(srv, 10000), 0);
    cmder_exit(srv);
    break;
  }
  EXPECT_GE(failures, 3);  // the record, the queue, the thread
  EXPECT_TRUE(log.contains("queue_create failed\n")) << log.text();
}

TEST(Cmder, ExitKillsAServerThatDoesNotEndInTime) {
  static std::atomic<bool> started{false}, unwound{false};
  LogCapture log;
  Harness h;
  cmder_param_t p = h.param();
  p.init_proc = [](cmder_proc_ctx_t *) {
    // Cancelling the thread unwinds its stack, so the destructor shows that the server thread was
    // really ended. The endless loop sleeps in os_msleep, where the cancel can act.
    struct Unwind {
      ~Unwind() { unwound = true; }
    } guard;
    started = true;
    for (;;) os_msleep(5);
    return 0;
  };
  cmder_t *srv = h.start(p);
  ASSERT_NE(srv, nullptr);
  ASSERT_TRUE(eventually([] { return started.load(); }));
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(cmder_exit(srv), 0);
  uint64_t spent = os_monotonic_ms() - t0;
  // At least 1900 shows that cmder_exit first waits about two seconds for an orderly end; the
  // upper bound shows that it does not wait for the loop that never ends.
  EXPECT_GE(spent, 1900u);
  EXPECT_LT(spent, 9000u);
  EXPECT_TRUE(log.contains("os_thread_wait_kill_exit ret=-2\n")) << log.text();
  EXPECT_TRUE(eventually([] { return unwound.load(); }));
  os_msleep(20);  // the cancelled thread's end steps free its handle
}

// A log output as slow as a busy disk: each line sleeps under the log's
// lock, in a call where a cancelled thread would stop.
void slow_output(int, const char *, const char *, int) { os_msleep(1); }

// A procedure still logging when the exit's wait for the server runs out:
// the cancel acts between two lines, never inside the log's lock, so the
// exit returns and every later record of the process is still written.
// Run in a child that an alarm ends if the log is left locked.
TEST(Cmder, ExitWhileAProcedureLogsCutsItBetweenLinesAndLeavesTheLogUsable) {
  static std::atomic<bool> started{false}, finished{false};
  const ChildEnd end = RunInChild([]() -> int {
    alarm(30);
    Harness h;
    cmder_param_t p = h.param();
    p.msg_proc = [](int, void *, cmder_proc_ctx_t *) {
      started = true;
      // Longer than the exit's first wait.
      const uint64_t until = os_monotonic_ms() + 5000;
      for (int n = 0; os_monotonic_ms() < until; n++) {
        PAL_LOG(LOG2_INFO, "procedure line %d\n", n);
        // A cancel point with the log's lock released, where a pending cancel can take effect.
        pthread_testcancel();
      }
      finished = true;
      return 0;
    };
    LogCapture cap;
    log2_ctx_t *log = log2_get_ctx(NULL);
    // Both hooks are replaced after LogCapture is set up, so the slow output receives the lines
    // and the cancel is likely to arrive during a write.
    log2_ioctl(log, LOG2_IOC_SET_HOOK_HI, reinterpret_cast<intptr_t>(slow_output), 0);
    log2_ioctl(log, LOG2_IOC_SET_HOOK_LO, reinterpret_cast<intptr_t>(slow_output), 0);
    cmder_t *srv = h.start(p);
    if (srv == nullptr || cmder_post_msg(srv, "log") != 0) return 10;
    if (!eventually([] { return started.load(); })) return 11;
    const uint64_t t0 = os_monotonic_ms();
    if (cmder_exit(srv) != 0) return 12;
    if (os_monotonic_ms() - t0 >= 2000u + OS_THREAD_CANCEL_WAIT_MS) return 13;
    if (finished) return 14;  // the procedure was not cut
    // A return of 0 is read here as not having got the lock, the reverse of pthread_mutex_trylock.
    // On success this thread owns it and must unlock before the log call below, which needs it.
    if (mutex_trylock(log->lock) == 0) return 15;  // held by a thread that no longer runs
    mutex_unlock(log->lock);
    return PAL_LOG(LOG2_INFO, "after the exit\n") == 0 ? 0 : 16;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

}  // namespace cmder_test

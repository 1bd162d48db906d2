#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/queue.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

void *item(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t value(void *p) { return reinterpret_cast<uintptr_t>(p); }

struct FreeLog {
  std::vector<uintptr_t> freed;
  static void proc(void *user, void *data) { static_cast<FreeLog *>(user)->freed.push_back(value(data)); }
};

queue_t *open_queue(int32_t max, FreeLog *log = nullptr, uint8_t not_alloc_node = 0) {
  queue_param_t p = {};
  p.user = log;
  p.max = max;
  p.not_alloc_node = not_alloc_node;
  p.free_proc = log != nullptr ? FreeLog::proc : nullptr;
  return queue_open(&p);
}

}  // namespace

TEST(Queue, SingleProducerItemsPopInPushOrder) {
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  for (uintptr_t i = 1; i <= 5; i++) ASSERT_EQ(queue_push(q, item(i)), 0);
  EXPECT_EQ(queue_size(q), 5);
  for (uintptr_t i = 1; i <= 3; i++) EXPECT_EQ(value(queue_pop(q)), i);
  // Items pushed while the consumer holds a batch come after that batch.
  queue_push(q, item(6));
  for (uintptr_t i = 4; i <= 6; i++) EXPECT_EQ(value(queue_pop(q)), i);
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_EQ(queue_empty(q), 1);
  queue_close(q);
}

TEST(Queue, EachProducerKeepsItsOrderAcrossThreads) {
  constexpr int kProducers = 4, kEach = 2000;
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  std::vector<std::thread> producers;
  for (uintptr_t p = 0; p < kProducers; p++)
    producers.emplace_back([q, p] {
      for (uintptr_t i = 1; i <= kEach; i++) queue_push(q, item(p << 20 | i));
    });
  std::vector<uintptr_t> last(kProducers, 0);
  int got = 0;
  while (got < kProducers * kEach) {
    void *v = queue_pop_wait(q, 10000);
    ASSERT_NE(v, nullptr) << "after " << got;
    uintptr_t p = value(v) >> 20, i = value(v) & 0xFFFFF;
    ASSERT_EQ(i, last[p] + 1) << "producer " << p;
    last[p] = i;
    got++;
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(queue_size(q), 0);
  queue_close(q);
}

TEST(Queue, PopWaitTimesOutOrReturnsTheFirstPush) {
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_LT(os_monotonic_ms() - t0, 1000u);

  t0 = os_monotonic_ms();
  EXPECT_EQ(queue_pop_wait(q, 100), nullptr);
  uint64_t took = os_monotonic_ms() - t0;
  EXPECT_GE(took, 99u);
  EXPECT_LT(took, 5000u);

  std::thread producer([q] {
    os_msleep(30);
    queue_push(q, item(7));
  });
  EXPECT_EQ(value(queue_pop_wait(q, -1)), 7u);
  producer.join();
  queue_close(q);
}

TEST(Queue, StaleSignalsDoNotCutWaitsShort) {
  // A push taken without waiting leaves its wake-up pending; the next wait
  // must still last for its time-out.
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  queue_push(q, item(1));
  EXPECT_EQ(value(queue_pop(q)), 1u);
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(queue_pop_wait(q, 100), nullptr);
  EXPECT_GE(os_monotonic_ms() - t0, 99u);
  queue_close(q);

  // Likewise a room signal of a pop that no producer waited for.
  q = open_queue(1);
  ASSERT_NE(q, nullptr);
  queue_push(q, item(1));
  queue_pop(q);
  queue_push(q, item(2));
  EXPECT_EQ(queue_push(q, item(3)), -1);  // a single look finds only the stale signal
  queue_pop(q);
  queue_push(q, item(4));
  t0 = os_monotonic_ms();
  EXPECT_EQ(queue_push_wait(q, item(5), 100), -2);
  EXPECT_GE(os_monotonic_ms() - t0, 99u);
  EXPECT_EQ(queue_size(q), 1);
  queue_close(q);
}

TEST(Queue, BoundedQueueRefusesOrWaitsForRoom) {
  queue_t *q = open_queue(2);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(queue_push(q, item(1)), 0);
  ASSERT_EQ(queue_push(q, item(2)), 0);
  EXPECT_EQ(queue_isfull(q), 1);
  EXPECT_EQ(queue_push(q, item(3)), -2);
  EXPECT_EQ(queue_push_wait(q, item(3), 50), -2);
  EXPECT_EQ(queue_size(q), 2);

  std::thread consumer([q] {
    os_msleep(30);
    queue_pop(q);
  });
  EXPECT_EQ(queue_push_wait(q, item(3), 10000), 0);
  consumer.join();
  EXPECT_EQ(value(queue_pop(q)), 2u);
  EXPECT_EQ(value(queue_pop(q)), 3u);
  queue_close(q);
}

TEST(Queue, UnboundedQueueIsNeverFull) {
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  for (uintptr_t i = 1; i <= 100; i++) queue_push(q, item(i));
  EXPECT_EQ(queue_isfull(q), 0);
  queue_close(q);
}

TEST(Queue, DeleteRemovesOneQueuedItemThroughTheFreeProcedure) {
  FreeLog log;
  queue_t *q = open_queue(0, &log);
  ASSERT_NE(q, nullptr);
  for (uintptr_t i = 1; i <= 3; i++) queue_push(q, item(i));
  EXPECT_EQ(queue_del(q, item(9)), -1);
  EXPECT_EQ(queue_size(q), 3);

  // Removing the producers' tail must move the tail back, or the next push
  // would be linked after a freed node.
  EXPECT_EQ(queue_del(q, item(3)), 0);
  queue_push(q, item(4));
  EXPECT_EQ(queue_size(q), 3);
  EXPECT_EQ(value(queue_pop(q)), 1u);  // 1 and 2 are now on the consumer's list, 4 follows
  queue_push(q, item(5));
  EXPECT_EQ(queue_del(q, item(2)), 0);
  EXPECT_EQ(value(queue_pop(q)), 4u);
  EXPECT_EQ(value(queue_pop(q)), 5u);
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_EQ(log.freed, (std::vector<uintptr_t>{3, 2}));
  queue_close(q);
}

namespace {
struct OwnNode {
  void *link;
  int payload;
};
}  // namespace

TEST(Queue, ItemsThatAreTheirOwnNodesComeBackUnchangedWithoutAllocation) {
  FreeLog log;
  queue_t *q = open_queue(0, &log, 1);
  ASSERT_NE(q, nullptr);
  OwnNode nodes[3] = {{item(0xdead), 1}, {nullptr, 2}, {nullptr, 3}};

  {
    CountAllocs count;
    for (auto &n : nodes) ASSERT_EQ(queue_push(q, &n), 0);
    EXPECT_EQ(queue_pop(q), &nodes[0]);
    EXPECT_EQ(queue_pop(q), &nodes[1]);
    EXPECT_EQ(count.mallocs() + count.reallocs(), 0u);
  }
  EXPECT_EQ(nodes[2].payload, 3);

  queue_clear(q);  // the remaining item stays with its owner
  EXPECT_TRUE(log.freed.empty());
  EXPECT_EQ(queue_size(q), 0);
  EXPECT_EQ(queue_pop(q), nullptr);
  queue_close(q);
}

TEST(Queue, ClearDiscardsEveryItemOnceAndEmptiesTheQueue) {
  FreeLog log;
  queue_t *q = open_queue(0, &log);
  ASSERT_NE(q, nullptr);
  for (uintptr_t i = 1; i <= 4; i++) queue_push(q, item(i));
  EXPECT_EQ(value(queue_pop(q)), 1u);  // 2..4 wait on the consumer's list
  queue_push(q, item(5));              // 5 on the producers' list
  EXPECT_EQ(queue_clear(q), 0);
  EXPECT_EQ(log.freed, (std::vector<uintptr_t>{2, 3, 4, 5}));
  EXPECT_EQ(queue_size(q), 0);
  EXPECT_EQ(queue_pop(q), nullptr);
  queue_push(q, item(6));
  EXPECT_EQ(value(queue_pop(q)), 6u);
  queue_close(q);
  EXPECT_EQ(log.freed.size(), 4u);
}

TEST(Queue, ClearDuringPushesKeepsCountAndWakeUpsTrue) {
  // Each round races one clear against a burst of pushes, then checks that
  // what the clear left is exactly what the count says, and that the
  // consumer's wake-up is pending whenever items remain.
  FreeLog log;
  queue_t *q = open_queue(0, &log);
  ASSERT_NE(q, nullptr);
  constexpr int kRounds = 6000, kBurst = 8;
  std::atomic<int> start{0}, finished{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int round = 1; round <= kRounds; round++) {
      while (start.load() != round)
        if (stop) return;
        else os_sched_yield();
      for (uintptr_t i = 1; i <= kBurst; i++) queue_push(q, item(i));
      finished = round;
    }
  });
  struct Joiner {
    std::atomic<bool> &stop;
    std::thread &t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, producer};
  int popped_total = 0;
  for (int round = 1; round <= kRounds; round++) {
    pcond_reset(q->not_empty);  // only this round's signals count
    start = round;
    for (int spin = 0; spin < round % 16; spin++) os_sched_yield();
    queue_clear(q);
    while (finished.load() != round) os_sched_yield();

    int left = queue_size(q);
    ASSERT_GE(left, 0) << "round " << round;
    if (left > 0) {
      ASSERT_EQ(pcond_wait(q->not_empty, 0), 0) << "round " << round;
    }
    int popped = 0;
    while (queue_pop(q) != nullptr) popped++;
    ASSERT_EQ(popped, left) << "round " << round;
    ASSERT_EQ(queue_size(q), 0) << "round " << round;
    popped_total += popped;
  }
  EXPECT_EQ((int)log.freed.size() + popped_total, kRounds * kBurst);
  queue_close(q);
}

namespace {

// A push that runs entirely between the clear's discarding and its return.
struct ClearRace {
  queue_t *q = nullptr;
  sem_t go, pushed;
  std::atomic<bool> woken{false};
  ClearRace() {
    sem_init(&go, 0, 0);
    sem_init(&pushed, 0, 0);
  }
  ~ClearRace() {
    sem_destroy(&go);
    sem_destroy(&pushed);
  }
  // Runs under the queue's lock, inside the clear.
  static void discard(void *user, void *) {
    ClearRace *r = static_cast<ClearRace *>(user);
    if (!r->woken.exchange(true)) sem_post(&r->go);
  }
  static void *producer(void *arg) {
    ClearRace *r = static_cast<ClearRace *>(arg);
    sem_wait(&r->go);
    queue_push(r->q, item(99));
    sem_post(&r->pushed);
    return nullptr;
  }
};

}  // namespace

TEST(Queue, PushThatCompletesDuringAClearStaysCountedAndSignalled) {
  // The interleaving is forced, not hoped for: both threads share one CPU
  // and the producer has a real-time priority, so it runs the moment it is
  // woken. The free procedure (under the queue's lock) wakes it; its push
  // blocks on that lock; the clear's unlock hands it the CPU, and the push
  // links, counts and signals its item before the clear goes on.
  cpu_set_t saved;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) cpu++;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  ClearRace race;
  queue_param_t p = {};
  p.user = &race;
  p.free_proc = ClearRace::discard;
  race.q = queue_open(&p);
  ASSERT_NE(race.q, nullptr);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param prio = {};
  prio.sched_priority = 1;
  pthread_attr_setschedparam(&attr, &prio);
  pthread_attr_setaffinity_np(&attr, sizeof(one), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
  pthread_t producer;
  int made = pthread_create(&producer, &attr, ClearRace::producer, &race);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    queue_close(race.q);
    GTEST_SKIP() << "no real-time thread to force the interleaving: " << strerror(made);
  }

  ASSERT_EQ(queue_push(race.q, item(1)), 0);
  EXPECT_EQ(queue_clear(race.q), 0);
  sem_wait(&race.pushed);
  pthread_join(producer, nullptr);
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);

  EXPECT_EQ(queue_size(race.q), 1);
  // The consumer's wake-up survives the clear: an unlimited wait would
  // otherwise sleep on with an item queued.
  EXPECT_EQ(pcond_wait(race.q->not_empty, 0), 0);
  EXPECT_EQ(value(queue_pop_wait(race.q, 2000)), 99u);
  EXPECT_EQ(queue_size(race.q), 0);
  queue_close(race.q);
}

TEST(QueueDeathTest, NullQueueAndNullItemStopTheProcess) {
  EXPECT_DEATH(queue_size(nullptr), "expr\\[hq!=NULL\\]: assert failed");
  queue_t *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  EXPECT_DEATH(queue_push(q, nullptr), "expr\\[node!=NULL\\]: assert failed");
  queue_close(q);
  queue_t *own = open_queue(0, nullptr, 1);
  ASSERT_NE(own, nullptr);
  EXPECT_DEATH(queue_del(own, item(1)), "expr\\[ctx->not_alloc_node == FALSE\\]: assert failed");
  queue_close(own);
}

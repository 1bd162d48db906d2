#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/queue.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace queue_withdraw_test {
namespace {

struct FreeLog {
  std::vector<uintptr_t> freed;
  static void proc(void *user, void *data) {
    static_cast<FreeLog *>(user)->freed.push_back(reinterpret_cast<uintptr_t>(data));
  }
};

struct OwnNode {
  void *link;
  int payload;
};

}  // namespace

// Withdrawing reaches only items the consumer has not taken over: once a pop
// has moved the producers' list to the consumer, its items stay for the pop.
TEST(QueueWithdraw, RemovesOnlyItemsNotYetTakenOverByTheConsumer) {
  FreeLog log;
  queue_param_t p = {};
  p.user = &log;
  p.free_proc = FreeLog::proc;
  queue_t *q = queue_open(&p);
  ASSERT_NE(q, nullptr);
  auto item = [](uintptr_t v) { return reinterpret_cast<void *>(v); };
  for (uintptr_t i = 1; i <= 3; i++) ASSERT_EQ(queue_push(q, item(i)), 0);
  EXPECT_EQ(queue_pop(q), item(1));  // 2 and 3 now belong to the consumer
  queue_push(q, item(4));
  queue_push(q, item(5));
  EXPECT_EQ(queue_withdraw(q, item(2)), -1);
  EXPECT_EQ(queue_withdraw(q, item(9)), -1);
  EXPECT_EQ(queue_withdraw(q, item(5)), 0);  // the tail: the next push must link after 4
  queue_push(q, item(6));
  EXPECT_EQ(queue_size(q), 4);
  for (uintptr_t want : {2u, 3u, 4u, 6u}) EXPECT_EQ(queue_pop(q), item(want));
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_EQ(log.freed, (std::vector<uintptr_t>{5}));
  queue_close(q);
}

TEST(QueueWithdraw, ItemsThatAreTheirOwnNodesAndBoundedRoom) {
  queue_param_t p = {};
  p.max = 2;
  p.not_alloc_node = 1;
  queue_t *q = queue_open(&p);
  ASSERT_NE(q, nullptr);
  OwnNode n[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  ASSERT_EQ(queue_push(q, &n[0]), 0);
  ASSERT_EQ(queue_push(q, &n[1]), 0);
  EXPECT_LT(queue_push(q, &n[2]), 0);
  EXPECT_EQ(queue_withdraw(q, &n[0]), 0);  // the head
  EXPECT_EQ(queue_push_wait(q, &n[2], 1000), 0);
  EXPECT_EQ(queue_pop(q), &n[1]);
  EXPECT_EQ(queue_pop(q), &n[2]);
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_EQ(n[0].payload, 1);
  queue_close(q);
}
}  // namespace queue_withdraw_test

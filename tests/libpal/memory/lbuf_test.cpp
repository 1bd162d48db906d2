/*
 * Checks a pool that keeps track of every item it hands out, so that items can be counted, looked
 * up, walked, cleared together or freed one by one. Items come either with a size given per call
 * or with the fixed item_size of the pool. Optional hooks run when an item is made and when it is
 * released, and the tests record their calls to prove order and number. The pool can also be
 * locked by one thread, which may go on using it while others wait.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libpal/memory/lbuf.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

struct Hooks {
  std::vector<std::string> calls;
};

// Changes only the first byte, so it suits an item of any size from 1 up.
void on_init(void *item, void *user) {
  static_cast<Hooks *>(user)->calls.push_back("init");
  memset(item, 'i', 1);
}

// Reads the item as a string, so a test using this hook must have NUL-terminated text in each item
// by the time it is released.
void on_exit(void *item, void *user) {
  static_cast<Hooks *>(user)->calls.push_back(std::string("exit ") + static_cast<char *>(item));
}

// Closes the pool at the end of the scope. Tests with hooks declare their Hooks before the Pool:
// destruction runs in reverse order, so the user pointer is still valid during lbuf_exit.
struct Pool {
  lbuf_t *l;
  explicit Pool(const lbuf_param_t *p) : l(lbuf_init(p)) {}
  ~Pool() { lbuf_exit(l); }
};

// Everything but the item size is zero: no name, no hooks and no user pointer. With item_size 0
// the pool serves only calls that give a size.
lbuf_param_t plain_param(uint32_t item_size = 0) {
  lbuf_param_t p;
  memset(&p, 0, sizeof p);
  p.item_size = item_size;
  return p;
}

TEST(Lbuf, InitCopiesTheName) {
  char name[] = "records";
  lbuf_param_t p = plain_param(24);
  p.name = name;
  Pool pool(&p);
  ASSERT_NE(pool.l, nullptr);
  // Changing the caller's array after the init shows whether the pool holds a copy or the pointer.
  name[0] = 'X';
  EXPECT_STREQ(pool.l->name, "records");
  EXPECT_EQ(pool.l->item_size, 24u);
  EXPECT_EQ(lbuf_count(pool.l), 0u);
}

TEST(Lbuf, HooksRunOnceEachAndClearGoesInAllocationOrder) {
  Hooks hooks;
  lbuf_param_t p = plain_param();
  p.init_proc = on_init;
  p.exit_proc = on_exit;
  p.user = &hooks;
  Pool pool(&p);
  char *items[3];
  for (int i = 0; i < 3; i++) {
    items[i] = static_cast<char *>(lbuf_malloc0(pool.l, 8));
    ASSERT_NE(items[i], nullptr);
    EXPECT_EQ(items[i][0], 'i');  // init ran after the zeroing
    // Gives each item a one-letter text, "a", "b" or "c", by which on_exit can tell them apart.
    snprintf(items[i], 8, "%c", 'a' + i);
  }
  lbuf_free(pool.l, items[1]);
  EXPECT_EQ(lbuf_count(pool.l), 2u);
  lbuf_clear(pool.l);
  EXPECT_EQ(lbuf_count(pool.l), 0u);
  // "b" comes first because it was freed alone; the clear then releases the remaining two, oldest
  // first.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"init", "init", "init", "exit b", "exit a", "exit c"}));
  // Still usable after clearing.
  EXPECT_NE(lbuf_malloc0(pool.l, 4), nullptr);
  EXPECT_EQ(lbuf_count(pool.l), 1u);
}

TEST(Lbuf, SlabAllocationNeedsAnItemSize) {
  lbuf_param_t p = plain_param();
  Pool pool(&p);
  LogCapture cap;
  EXPECT_EQ(lbuf_slab_malloc(pool.l), nullptr);
  EXPECT_EQ(lbuf_slab_malloc0(pool.l), nullptr);
  ASSERT_FALSE(cap.lines().empty());
  // The log quotes the condition as it is written in the pool's code, so rewording that check
  // changes the expected text.
  EXPECT_EQ(cap.lines()[0], "expr[B->item_size != 0]: chk_assert failed\n");
  EXPECT_NE(lbuf_malloc(pool.l, 100), nullptr);
  EXPECT_EQ(lbuf_count(pool.l), 1u);
}

TEST(Lbuf, SlabAllocationGivesItemSizeBytes) {
  lbuf_param_t p = plain_param(40);
  Pool pool(&p);
  unsigned char *z = static_cast<unsigned char *>(lbuf_slab_malloc0(pool.l));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 40; i++) ASSERT_EQ(z[i], 0) << i;
  // Data keeps the allocator's alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % alignof(max_align_t), 0u);
  memset(lbuf_slab_malloc(pool.l), 0xee, 40);  // the full size is writable
}

TEST(Lbuf, ReallocGrowsByCopyAndShrinksInPlace) {
  Hooks hooks;
  lbuf_param_t p = plain_param();
  p.exit_proc = on_exit;
  p.user = &hooks;
  Pool pool(&p);
  // With a null item, realloc is a plain allocation.
  char *a = static_cast<char *>(lbuf_realloc(pool.l, nullptr, 6));
  ASSERT_NE(a, nullptr);
  memcpy(a, "hello", 6);
  char *b = static_cast<char *>(lbuf_realloc(pool.l, a, 64));
  ASSERT_NE(b, nullptr);
  // Growing from 6 to 64 bytes makes a new item, copies the text and releases the old one, so the
  // count stays 1 and the pointer a must not be used again.
  EXPECT_NE(b, a);
  EXPECT_STREQ(b, "hello");
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"exit hello"}));  // the old item went through exit_proc
  EXPECT_EQ(lbuf_count(pool.l), 1u);
  EXPECT_EQ(lbuf_realloc(pool.l, b, 64), b);
  EXPECT_EQ(lbuf_realloc(pool.l, b, 3), b);
  // The stored size stayed 64: growing to 64 again keeps the item.
  EXPECT_EQ(lbuf_realloc(pool.l, b, 64), b);
  // Size 0 frees the item and returns null. Null is therefore no failure here, while for a growing
  // call it means that the old item is still alive.
  EXPECT_EQ(lbuf_realloc(pool.l, b, 0), nullptr);
  EXPECT_EQ(lbuf_count(pool.l), 0u);
}

// Without memory nothing is linked and no hook runs; a growing realloc keeps
// the old item alive and unchanged.
TEST(Lbuf, AllocationFailuresLeaveThePoolAsItWas) {
  Hooks hooks;
  lbuf_param_t p = plain_param();
  p.init_proc = on_init;
  p.exit_proc = on_exit;
  p.user = &hooks;
  Pool pool(&p);
  char *a = static_cast<char *>(lbuf_malloc(pool.l, 4));
  ASSERT_NE(a, nullptr);
  memcpy(a, "abc", 4);
  // Drops the "init" of the setup, so that an empty list later speaks for the failed calls alone.
  hooks.calls.clear();
  {
    LogCapture cap;
    // The failing allocator lives in a block of its own, so its effect ends before the next step.
    FailNthAlloc fail(1);
    EXPECT_EQ(lbuf_malloc0(pool.l, 8), nullptr);
  }
  {
    LogCapture cap;
    FailNthAlloc fail(1);
    EXPECT_EQ(lbuf_realloc(pool.l, a, 64), nullptr);
  }
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_EQ(lbuf_count(pool.l), 1u);
  EXPECT_EQ(lbuf_contains(pool.l, a), 1);
  EXPECT_STREQ(a, "abc");
}

TEST(Lbuf, StringCopies) {
  lbuf_param_t p = plain_param();
  Pool pool(&p);
  struct {
    uint32_t n;
    const char *want;
  } cases[] = {{3, "abc"}, {10, "abcdef"}, {0, ""}, {6, "abcdef"}};
  // A limit above the length, 10 against 6, copies just the text, and a limit of 0 gives an empty
  // string that is still an item of the pool.
  for (auto c : cases) {
    char *s = lbuf_strndup(pool.l, "abcdef", c.n);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want) << c.n;
    EXPECT_EQ(lbuf_contains(pool.l, s), 1);
  }
  char *d = lbuf_strdup(pool.l, "xyz");
  EXPECT_STREQ(d, "xyz");
  char *f = lbuf_asprintf(pool.l, "%s-%d", "n", 42);
  EXPECT_STREQ(f, "n-42");
  EXPECT_EQ(lbuf_contains(pool.l, f), 1);
  // Four limited copies, one plain copy and one formatted text.
  EXPECT_EQ(lbuf_count(pool.l), 6u);
}

TEST(Lbuf, ContainsOnlyLiveItems) {
  lbuf_param_t p = plain_param();
  Pool pool(&p);
  void *a = lbuf_malloc(pool.l, 8);
  void *b = lbuf_malloc(pool.l, 8);
  EXPECT_EQ(lbuf_contains(pool.l, a), 1);
  // Only the exact start of an item counts as contained, not an address inside it.
  EXPECT_EQ(lbuf_contains(pool.l, static_cast<char *>(a) + 1), 0);
  lbuf_free(pool.l, a);
  EXPECT_EQ(lbuf_contains(pool.l, a), 0);
  EXPECT_EQ(lbuf_contains(pool.l, b), 1);
  // Freeing null does nothing to the count.
  lbuf_free(pool.l, nullptr);
  EXPECT_EQ(lbuf_count(pool.l), 1u);
}

TEST(Lbuf, HolderFreesEveryItemWhileWalking) {
  lbuf_param_t p = plain_param(4);
  Pool pool(&p);
  for (int i = 0; i < 5; i++) *static_cast<int *>(lbuf_slab_malloc(pool.l)) = i;
  // lbuf_free is called below by the thread that already holds the pool, so the lock has to let
  // its own holder in again. The walk must also be able to go on after the item it has just
  // returned is freed.
  ASSERT_EQ(lbuf_lock(pool.l), 1);
  lbuf_iter_t it;
  lbuf_iter_init(pool.l, &it);
  std::vector<int> seen;
  for (void *item; (item = lbuf_iter_next(&it)) != nullptr;) {
    // The value has to be read before the free, after which the item is gone.
    seen.push_back(*static_cast<int *>(item));
    lbuf_free(pool.l, item);
  }
  lbuf_unlock(pool.l);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lbuf_count(pool.l), 0u);
  lbuf_iter_init(pool.l, &it);
  EXPECT_EQ(lbuf_iter_next(&it), nullptr);
}

// Carries the pool and the item to the other thread. The flag is atomic because the test reads it
// while that thread may be writing it.
struct FreeOnOtherThread {
  lbuf_t *l;
  void *item;
  std::atomic<bool> done{false};
};

// Sets the flag only after lbuf_free has returned, so a false flag means that the free has not
// finished.
void *free_item(void *arg) {
  FreeOnOtherThread *f = static_cast<FreeOnOtherThread *>(arg);
  lbuf_free(f->l, f->item);
  f->done = true;
  return nullptr;
}

TEST(Lbuf, FreeOnAnotherThreadWaitsWhileThePoolIsHeld) {
  lbuf_param_t p = plain_param();
  Pool pool(&p);
  FreeOnOtherThread f{pool.l, lbuf_malloc(pool.l, 16)};
  lbuf_malloc(pool.l, 16);
  lbuf_lock(pool.l);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, free_item, &f), 0);
  // Gives the other thread time to reach lbuf_free. If it starts late the flag is false as well,
  // so a slow machine cannot fail the test.
  os_msleep(300);
  // The holder still sees the pool as it left it.
  EXPECT_FALSE(f.done);
  EXPECT_EQ(lbuf_count(pool.l), 2u);
  lbuf_unlock(pool.l);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_TRUE(f.done);
  EXPECT_EQ(lbuf_count(pool.l), 1u);
}

TEST(LbufDeathTest, IteratingWithoutAnIteratorStops) {
  // The expected text is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(lbuf_iter_next(nullptr), "expr\\[iter != NULL\\]: assert failed");
}

}  // namespace

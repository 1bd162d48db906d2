/*
 * Checks two thin managers over a pool: one hands out items of a single size fixed at the start,
 * the other takes a size per call and also copies strings. Both keep their items in the pool
 * member, whose count shows what is alive, and closing a manager ends that pool too.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "libpal/memory/mem_alloc_mgr.h"

namespace {

TEST(MemSlabMgr, HandsOutZeroedItemsOfItsSize) {
  mem_alloc_mgr_t *m = mem_slab_mgr_init(0, nullptr, 48);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, 0);
  EXPECT_EQ(m->item_size, 48u);
  unsigned char *dirty = static_cast<unsigned char *>(mem_slab_mgr_malloc(m));
  ASSERT_NE(dirty, nullptr);
  // Dirties an item before giving it back, so that memory used again would show 0xab if malloc0
  // did not clear it.
  memset(dirty, 0xab, 48);
  mem_slab_mgr_free(m, dirty);
  for (int round = 0; round < 4; round++) {
    unsigned char *z = static_cast<unsigned char *>(mem_slab_mgr_malloc0(m));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 48; i++) ASSERT_EQ(z[i], 0) << i;
  }
  EXPECT_EQ(lbuf_count(m->pool), 4u);
  mem_slab_mgr_clear(m);
  EXPECT_EQ(lbuf_count(m->pool), 0u);
  mem_slab_mgr_malloc(m);
  mem_slab_mgr_exit(m);  // frees the live item with the pool
  mem_slab_mgr_exit(nullptr);
}

TEST(MemPoolMgr, HandsOutItemsOfAnySizeAndCopiesStrings) {
  mem_alloc_mgr_t *m = mem_pool_mgr_init(0, nullptr, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->item_size, 0u);
  void *big = mem_pool_mgr_malloc(m, 1000);
  ASSERT_NE(big, nullptr);
  memset(big, 1, 1000);
  // Even an empty string gets an item of its own.
  char *e = mem_pool_mgr_strdup(m, "");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  EXPECT_EQ(lbuf_contains(m->pool, e), 1);
  char *s = mem_pool_mgr_strdup(m, "node key");
  EXPECT_STREQ(s, "node key");
  mem_pool_mgr_free(m, big);
  // Only the two strings are left.
  EXPECT_EQ(lbuf_count(m->pool), 2u);
  mem_pool_mgr_clear(m);
  EXPECT_EQ(lbuf_count(m->pool), 0u);
  mem_pool_mgr_strdup(m, "left live");
  mem_pool_mgr_exit(m);
}

TEST(MemAllocMgrDeathTest, UnknownTypeStops) {
  // An unknown type stops the process, so a caller gets no null to test for.
  EXPECT_DEATH(mem_slab_mgr_init(1, nullptr, 8), "expr\\[0\\]: assert failed");
  EXPECT_DEATH(mem_pool_mgr_init(2, nullptr, 0), "expr\\[0\\]: assert failed");
}

}  // namespace

/*
 * Drives the intrusive ring list with Items whose node lies inside them, so entries are reached by
 * subtracting an offset. The fixture owns eight Items and one initialised head; lists only link
 * these, and nothing is allocated or freed per entry. Tests link items by index, change the list,
 * then call expect, which compares the contents in both directions and runs the ring check. The
 * last tests damage links by hand or break a precondition to see that this is caught.
 */
#include <gtest/gtest.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "libpal/basic/pl_list.h"
#include "support/log_capture.h"

namespace {

struct Item {
  int value;
  list_node_t node;  // deliberately not first: offsets must be honoured
};

constexpr size_t kOff = offsetof(Item, node);

// The head's own node closes the ring and is not part of an Item, so the walk must stop there
// before converting it.
std::vector<int> values(const list_head_t *h) {
  std::vector<int> out;
  for (const list_node_t *n = h->n.next; n != &h->n; n = n->next)
    out.push_back(static_cast<const Item *>(list_node_to_off(const_cast<list_node_t *>(n), kOff))->value);
  return out;
}

// Walks backwards too, so a broken prev link shows up.
std::vector<int> values_reversed(const list_head_t *h) {
  std::vector<int> out;
  // Putting each value in front undoes the backward order: meeting 3, 2, 0 gives {0, 2, 3},
  // comparable with the same expected list.
  for (const list_node_t *n = h->n.prev; n != &h->n; n = n->prev)
    out.insert(out.begin(), static_cast<const Item *>(list_node_to_off(const_cast<list_node_t *>(n), kOff))->value);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Value equals index, so the expected lists can be read as item numbers.
    for (int i = 0; i < 8; i++) items[i].value = i;
    list_head_init(&h);
  }
  // An Item has a single node, so it must not be on two lists at once.
  void fill(list_head_t *l, std::initializer_list<int> idx) {
    for (int i : idx) list_add_tail(l, &items[i].node);
  }
  void expect(const list_head_t *l, std::vector<int> want) {
    EXPECT_EQ(values(l), want);
    EXPECT_EQ(values_reversed(l), want);
    EXPECT_EQ(list_check(l, nullptr), l);
  }
  Item items[8];
  list_head_t h;
};

TEST_F(ListTest, EmptyListHasNoTopTailOrPop) {
  EXPECT_EQ(list_empty(&h), 1);
  EXPECT_EQ(list_top(&h, kOff), nullptr);
  EXPECT_EQ(list_tail(&h, kOff), nullptr);
  EXPECT_EQ(list_pop(&h, kOff), nullptr);
  // The head node stands for the end of the list, so it converts to null and not to an Item.
  EXPECT_EQ(list_entry_or_null(&h, &h.n, kOff), nullptr);
  expect(&h, {});
}

TEST_F(ListTest, PopOfTheOnlyEntryEmptiesTheList) {
  fill(&h, {3});
  EXPECT_EQ(list_top(&h, kOff), &items[3]);
  EXPECT_EQ(list_tail(&h, kOff), &items[3]);
  EXPECT_EQ(list_pop(&h, kOff), &items[3]);
  EXPECT_EQ(list_empty(&h), 1);
  expect(&h, {});
}

TEST_F(ListTest, AddingAtEachEndAndAroundANode) {
  list_add(&h, &items[2].node);
  list_add(&h, &items[1].node);
  list_add_tail(&h, &items[4].node);
  // The list is 1, 2, 4 by now; 3 goes in after 2, then 0 before 1.
  list_add_after(&h, &items[2].node, &items[3].node);
  list_add_before(&h, &items[1].node, &items[0].node);
  expect(&h, {0, 1, 2, 3, 4});
  EXPECT_EQ(list_top(&h, kOff), &items[0]);
  EXPECT_EQ(list_tail(&h, kOff), &items[4]);
  EXPECT_EQ(list_node_from_off(&items[2], kOff), &items[2].node);
  EXPECT_EQ(list_entry_or_null(&h, &items[2].node, kOff), &items[2]);
}

TEST_F(ListTest, UnlinkVariants) {
  fill(&h, {0, 1, 2, 3});
  list_del(&items[1].node);
  expect(&h, {0, 2, 3});
  list_del_init(&items[2].node);
  expect(&h, {0, 3});
  // After list_del_init the node is a ring of its own, pointing at itself both ways.
  EXPECT_EQ(items[2].node.next, &items[2].node);
  EXPECT_EQ(items[2].node.prev, &items[2].node);
  list_del_from(&h, &items[0].node);
  expect(&h, {3});
}

TEST_F(ListTest, SwapPutsTheNewNodeInTheOldOnesPlace) {
  fill(&h, {0, 1, 2});
  // Item 5 is on no list beforehand; it takes over item 1's neighbours 0 and 2.
  list_swap(&items[1].node, &items[5].node);
  expect(&h, {0, 5, 2});
}

TEST_F(ListTest, AppendAndPrependMoveEveryNodeInOrder) {
  struct Case {
    std::initializer_list<int> to, from;
    bool append;
    std::vector<int> want;
  } cases[] = {
      {{7}, {1, 2}, true, {7, 1, 2}},
      {{7}, {1, 2}, false, {1, 2, 7}},
      {{7}, {}, true, {7}},
      {{7}, {}, false, {7}},
      {{}, {1, 2}, true, {1, 2}},
      {{}, {1, 2}, false, {1, 2}},
      {{}, {}, true, {}},
  };
  for (const Case &c : cases) {
    list_head_t to, from;
    list_head_init(&to);
    list_head_init(&from);
    fill(&to, c.to);
    fill(&from, c.from);
    if (c.append)
      list_append_list(&to, &from);
    else
      list_prepend_list(&to, &from);
    expect(&to, c.want);
    // The source must end as a valid empty ring, not still point at the nodes it gave away.
    expect(&from, {});
  }
}

TEST_F(ListTest, RingCheckFindsABrokenBackLink) {
  fill(&h, {0, 1, 2});
  // Next links stay intact, so a forward walk would still give 0, 1, 2; only comparing back links
  // shows the damage.
  items[1].node.prev = &items[2].node;  // the second node's back link
  EXPECT_EQ(list_check_node(&h.n, nullptr), nullptr);
  EXPECT_EQ(list_check(&h, nullptr), nullptr);
}

TEST_F(ListTest, RingCheckFindsABrokenHeadBackLink) {
  fill(&h, {0, 1});
  // It should be item 1, the last entry. The links between the items are all right, so the fault
  // shows only where the ring closes.
  h.n.prev = &items[0].node;
  EXPECT_EQ(list_check(&h, nullptr), nullptr);
}

using ListDeathTest = ListTest;

TEST_F(ListDeathTest, RingCheckWithAbortTextLogsTheNodeAndStops) {
  fill(&h, {0, 1, 2});
  items[1].node.prev = &items[2].node;
  char want[160];
  snprintf(want, sizeof want, "walk: prev corrupt in node %p (2) of %p", (void *)&items[1].node, (void *)&h.n);
  // EXPECT_DEATH takes a regular expression, so the brackets around the 2 need escaping. Both
  // positions come from the unescaped text; the second is one higher because the first replacement
  // added a character.
  EXPECT_DEATH(list_check(&h, "walk"), std::string(want)
                                           .replace(std::string(want).find('('), 1, "\\(")
                                           .replace(std::string(want).find(')') + 1, 1, "\\)"));
}

TEST_F(ListDeathTest, DeleteFromAnEmptyListStops) {
  EXPECT_DEATH(list_del_from(&h, &items[0].node), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}

}  // namespace

// The compare rule of copy and sync: whether a source item must go to the
// destination, decided from the two stat items alone. Pure functions, no
// engine state, so every rule can be read and tested in one place.
#pragma once

#include <stdint.h>

#include "librdir/rdir.h"

// State codes written into the low byte of an item's flags word.
#define CDIR_STATE_NONE 0u
#define CDIR_STATE_NEW 1u        // the destination has no item of that name
#define CDIR_STATE_DELETE 2u     // written by the trace for removals
#define CDIR_STATE_TYPE 3u       // regular file against something else
#define CDIR_STATE_LINK 4u       // file against a link to a file, or targets differ
#define CDIR_STATE_SIZE 5u
#define CDIR_STATE_TIME 6u

// Modification times closer than this count as equal (file systems that
// keep 2-second times).
#define CDIR_TIME_SLACK_SEC 3

// Outcome of the rule for one pair.
typedef struct cdir_cmp_result_s {
  int copy;       // 1 the source item must go, 0 unchanged
  uint32_t state; // CDIR_STATE_* to record in both items, 0 for none
} cdir_cmp_result_t;

// The rule of sub_mode (CDIR_SUB_*) for src against dst of the same name.
// Only the two diff_size_date sub-modes compare; every other one always
// copies. A hard-link item is unchanged only against a hard link with the
// same first-link path. Does not touch the items.
cdir_cmp_result_t cdir_cmp_rule(uint32_t sub_mode, const mstat_item_t *src, const mstat_item_t *dst);

// 1 when the escaped zz name names an attribute (it has a kind part), 0 for
// a plain entry name.
int cdir_name_is_attr(const char *zz_name);

// Sets the state code in the low byte of the item's flags word.
static inline void cdir_item_set_state(mstat_item_t *it, uint32_t state) {
  it->flags = static_cast<uint16_t>((it->flags & ~MSTAT_ITEM_STATE_MASK) | (state & MSTAT_ITEM_STATE_MASK));
}
static inline uint32_t cdir_item_state(const mstat_item_t *it) { return it->flags & MSTAT_ITEM_STATE_MASK; }

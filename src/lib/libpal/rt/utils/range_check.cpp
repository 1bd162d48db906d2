/*
 * Tests the lower bound first, then the upper, and returns fix without testing it, so fix may
 * itself lie outside the range.
 */
#include "libpal/rt/utils/range_check.h"

#include <stddef.h>

#include "libpal/pal_log.h"

int var_int_check(int value, const char *name, int min, int max, int fix) {
  if (value < min) {
    if (name != NULL) PAL_LOG(LOG2_WARN, "[%s]=%d < min=%d fix=%d", name, value, min, fix);
    return fix;
  }
  if (max != 0 && value > max) {
    if (name != NULL) PAL_LOG(LOG2_WARN, "[%s]=%d > max=%d fix=%d", name, value, max, fix);
    return fix;
  }
  return value;
}

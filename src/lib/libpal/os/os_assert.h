// Assertions and the stack text.
//
// Hard assertion: logs "expr[%s]: assert failed\n" at level err and ends the
// process through the crash path (pl_assert_abort). Soft assertion: logs
// "expr[%s]: chk_assert failed\n", dumps the stack text and makes the calling
// function return its failure value; the process goes on.
#pragma once

#include "libpal/pal_log.h"

// Ends the process through the crash path (a write to address 0, then a trap).
[[noreturn]] void pl_assert_abort(void);

// Logs "[%s]\n" at level err with the stack text; returns the log call's result.
int pl_dump_stack(void);

// The stack text; this build does not walk the stack.
const char *os_get_stack_info(void);

int os_panic_noop(void);
int os_panic_identity(int v);

#define PL_ASSERT(expr)                                              \
  do {                                                               \
    if (!(expr)) {                                                   \
      PAL_LOG(LOG2_ERR, "expr[%s]: assert failed\n", #expr);         \
      pl_assert_abort();                                             \
    }                                                                \
  } while (0)

// Soft assertion: on failure logs, dumps the stack and returns `ret` from the
// enclosing function (use PL_CHK_ASSERT_VOID in functions returning void).
#define PL_CHK_ASSERT(expr, ret)                                     \
  do {                                                               \
    if (!(expr)) {                                                   \
      PAL_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", #expr);     \
      pl_dump_stack();                                               \
      return ret;                                                    \
    }                                                                \
  } while (0)

#define PL_CHK_ASSERT_VOID(expr)                                     \
  do {                                                               \
    if (!(expr)) {                                                   \
      PAL_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", #expr);     \
      pl_dump_stack();                                               \
      return;                                                        \
    }                                                                \
  } while (0)

// Same checks with an explicit expression text, for sites whose logged text
// differs from the C expression (for example "m!=NULL").
#define PL_ASSERT_TXT(expr, text)                                    \
  do {                                                               \
    if (!(expr)) {                                                   \
      PAL_LOG(LOG2_ERR, "expr[%s]: assert failed\n", text);          \
      pl_assert_abort();                                             \
    }                                                                \
  } while (0)

#define PL_CHK_ASSERT_TXT(expr, text, ret)                           \
  do {                                                               \
    if (!(expr)) {                                                   \
      PAL_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", text);      \
      pl_dump_stack();                                               \
      return ret;                                                    \
    }                                                                \
  } while (0)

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

// Writes the soft-assertion record of a failed check: "expr[%s]: chk_assert
// failed\n" with text at level err, under tag and the given site, then the
// stack text (pl_dump_stack). It only reports; the caller decides how to go
// on. For checks that must release something before returning, or that log
// and carry on; a plain early return is PL_CHK_ASSERT. Never fails; any
// thread.
void pl_chk_assert_report(const char *tag, const char *file, int line, const char *func, const char *text);

// The report above for the calling site, under the platform's "pal" tag.
#define PL_CHK_REPORT(text) pl_chk_assert_report("pal", __FILE__, __LINE__, __func__, (text))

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
      PL_CHK_REPORT(#expr);                                          \
      return ret;                                                    \
    }                                                                \
  } while (0)

#define PL_CHK_ASSERT_VOID(expr)                                     \
  do {                                                               \
    if (!(expr)) {                                                   \
      PL_CHK_REPORT(#expr);                                          \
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
      PL_CHK_REPORT(text);                                           \
      return ret;                                                    \
    }                                                                \
  } while (0)

#define PL_CHK_ASSERT_VOID_TXT(expr, text)                           \
  do {                                                               \
    if (!(expr)) {                                                   \
      PL_CHK_REPORT(text);                                           \
      return;                                                        \
    }                                                                \
  } while (0)

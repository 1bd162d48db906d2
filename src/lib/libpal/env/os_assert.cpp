#include "libpal/os/os_assert.h"

__attribute__((no_sanitize("undefined"))) void pl_assert_abort(void) {
  // Reach the panic handler as a crash would: a store through a null pointer
  // raises SIGSEGV; the trap is the fallback should the store come back.
  volatile int *volatile p = nullptr;
  *p = 0;
  __builtin_trap();
}

const char *os_get_stack_info(void) { return "release no stack info"; }

int pl_dump_stack(void) {
  return pl_log_printf(LOG2_ERR, "pal", __FILE__, __LINE__, "pl_dump_stack", "[%s]\n", os_get_stack_info());
}

void pl_chk_assert_report(const char *tag, const char *file, int line, const char *func, const char *text) {
  pl_log_printf(LOG2_ERR, tag, file, line, func, "expr[%s]: chk_assert failed\n", text);
  pl_dump_stack();
}

int os_panic_noop(void) { return 0; }
int os_panic_identity(int v) { return v; }

/*
 * Wraps text in terminal colours, waits for a key press, and collects key=value options in a
 * caller's table. Options take two steps: os_opt_kv_get keeps a copy of the value text in its row,
 * and os_opt_kv_apply later converts the kept texts into the caller's variables. os_opt_kv_set2
 * skips the row and writes to the variable at once, through the same write_target. Text targets
 * get copies of their own, so os_opt_kv_free may run after the apply without touching them.
 */
#include "libpal/os/os_console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_number.h"

// ---- Console --------------------------------------------------------------

char *os_read_line(char *out, int size) { return fgets(out, size, stdin); }

const char *os_color_code(int color) {
  switch (color) {
    case 2: return "\033[07;37m";
    case 3: return "\033[32m";
    case 5: return "\033[36m";
    case 7: return "\033[01;33m";
    case 8: return "\033[01;31m";
    case 9: return "\033[01;07;31m";
    default: return "\033[37m";
  }
}

int os_fputs_color(FILE *fp, int color, const char *text) {
  if (color == 0)
    fputs(text, fp);
  else
    fprintf(fp, "%s%s%s", os_color_code(color), text, OS_COLOR_RESET);
  return 0;
}

int os_fprintf_color(FILE *fp, int color, const char *fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // After a formatting error the buffer's content cannot be relied on, so an empty text is written
  // instead.
  if (n < 0) buf[0] = '\0';
  return os_fputs_color(fp, color, buf);
}

int os_wait_key(void) {
  struct termios saved;
  int have_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_tty) {
    struct termios raw = saved;
    // In canonical mode select would not report a typed key until Enter completes the line.
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  int waited = -1;
  for (;;) {
    // select overwrites the set, so it is rebuilt on each pass.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(STDIN_FILENO, &rd);
    struct timeval tv = {0, 0};
    int r = select(STDIN_FILENO + 1, &rd, NULL, NULL, &tv);
    if (r > 0) {
      waited = 0;
      break;
    }
    // A closed or invalid standard input would otherwise be polled for ever.
    if (r < 0 && errno != EINTR) break;
    os_msleep(10);
  }
  if (!have_tty) return -1;
  // Runs after a failed wait too, so the terminal never stays in the changed mode.
  int r = tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return waited == 0 ? r : -1;
}

// ---- Option tables ----------------------------------------------------------

namespace {

// The first match wins: of two rows named "Port" and "port", the second is never reached.
os_opt_kv_t *find_row(os_opt_kv_t *tab, const char *key) {
  for (os_opt_kv_t *row = tab; row->name != NULL; row++)
    if (strcasecmp(row->name, key) == 0) return row;
  return NULL;
}

int write_target(const os_opt_kv_t *row, const char *val) {
  if (row->type == OS_OPT_KV_INT) {
    int32_t v = str_atoi(val);
    memcpy(row->target, &v, sizeof v);
    return 0;
  }
  char *copy = os_strdup(val);
  if (copy == NULL) return -1;
  *(char **)row->target = copy;
  return 0;
}

}  // namespace

int os_opt_kv_get(os_opt_kv_t *tab, const char *text) {
  if (tab == NULL || text == NULL) return -1;
  if (strcmp(text, "list") == 0) {
    fputs("support the following key settings\n", stderr);
    for (os_opt_kv_t *row = tab; row->name != NULL; row++) fprintf(stderr, "%s\n", row->name);
    exit(0);
  }
  char key[256], val[256];
  if (str_get_key_and_val(text, "=", key, sizeof key, val, sizeof val) != 0) {
    PAL_LOG(LOG2_ERR, "%s syntax error Example: k=v\n", text);
    return -1;
  }
  os_opt_kv_t *row = find_row(tab, key);
  if (row == NULL) {
    PAL_LOG(LOG2_ERR, "unsupported key [%s]\n", key);
    return -1;
  }
  // Copied before the old text is freed, so a failed allocation leaves the earlier value in place.
  char *copy = os_strdup(val);
  if (copy == NULL) return -1;
  os_free(row->val);
  row->val = copy;
  return 0;
}

int os_opt_kv_set2(os_opt_kv_t *tab, const char *key, const char *val) {
  if (tab == NULL || key == NULL || val == NULL) return -1;
  os_opt_kv_t *row = find_row(tab, key);
  if (row == NULL) {
    PAL_LOG(LOG2_DBG, "unsupported key=[%s] val=[%s]\n", key, val);
    return -1;
  }
  return write_target(row, val);
}

void os_opt_kv_apply(os_opt_kv_t *tab) {
  // Rows that were given no value are skipped, so their targets keep the defaults.
  for (os_opt_kv_t *row = tab; row->name != NULL; row++)
    if (row->val != NULL) write_target(row, row->val);
}

void os_opt_kv_free(os_opt_kv_t *tab) {
  for (os_opt_kv_t *row = tab; row->name != NULL; row++) {
    os_free(row->val);
    // Cleared so that a later os_opt_kv_apply skips the row instead of reading freed text.
    row->val = NULL;
  }
}

// Console input and coloured output, and tables of key=value options.
#pragma once

#include <stdio.h>

// ---- Console --------------------------------------------------------------

// fgets from standard input: out, or NULL at the end or on error.
char *os_read_line(char *out, int size);

// Terminal sequence of a console colour number: 2 reverse white, 3 green,
// 5 cyan, 7 bold yellow, 8 bold red, 9 bold reverse red, any other white.
// Colour 0 means plain text to the writers below.
const char *os_color_code(int color);
#define OS_COLOR_RESET "\033[0m"

// Colour 0 writes text as it is; any other colour wraps it in the colour's
// sequence and the reset sequence. Returns 0.
int os_fputs_color(FILE *fp, int color, const char *text);
// Formats into 8192 bytes (longer text is cut) and writes as os_fputs_color.
int os_fprintf_color(FILE *fp, int color, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Waits until standard input has a byte ready, with the terminal in
// non-canonical mode without echo meanwhile; the byte is left unread.
// Returns the result of restoring the terminal attributes: 0, or -1 when
// standard input is not a terminal or cannot be waited on.
int os_wait_key(void);

// ---- Option tables ----------------------------------------------------------

#define OS_OPT_KV_INT 22  // value parsed with str_atoi into an int32_t target

// One row; a table ends with a row whose name is NULL.
typedef struct os_opt_kv_s {
  const char *name;  // key, matched without regard to ASCII case
  void *target;      // int32_t * for OS_OPT_KV_INT rows, char ** for the others
  int type;          // OS_OPT_KV_INT, or anything else for text
  char *val;         // value text given so far (owned by the row), or NULL
} os_opt_kv_t;

// Stores the value of a "k=v" text in its row (replacing an earlier one).
// The text "list" prints the keys to standard error and ends the process with
// status 0. -1 for a text without "=" or an unknown key (both logged).
int os_opt_kv_get(os_opt_kv_t *tab, const char *text);
// Writes val straight into the target of the key's row (a text row gets a new
// os_strdup copy). -1 for an unknown key.
int os_opt_kv_set2(os_opt_kv_t *tab, const char *key, const char *val);
// Writes every row's stored value into its target as os_opt_kv_set2 does. A
// text the target held before is not freed: it may be a literal default.
void os_opt_kv_apply(os_opt_kv_t *tab);
// Frees the rows' stored value texts.
void os_opt_kv_free(os_opt_kv_t *tab);

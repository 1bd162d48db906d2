// Growable strings: the string builder, the string stack and the buffer of
// recent text lines. None keeps global state; each record is used by one
// thread at a time or under its owner's lock.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// ---- Recent lines ---------------------------------------------------------
// Keeps the newest whole lines of text in a caller-owned buffer.
typedef struct str_tail_lines_s {
  char *buf;      // caller-owned, always NUL-terminated
  uint32_t size;  // bytes of buf
  uint32_t len;   // characters held
} str_tail_lines_t;

void str_tail_lines_init(str_tail_lines_t *tl, char *buf, unsigned size);
// Appends text; when it does not fit, drops the fewest leading whole lines
// that make room. When no line boundary makes room the text is not stored.
void str_tail_lines_add(str_tail_lines_t *tl, const char *text);

// ---- String stack -----------------------------------------------------------
#define STR_STACK_OWN 0x1  // the stack holds os_strdup copies

typedef struct str_stack_s {
  char **items;
  uint32_t top;       // strings held
  uint32_t capacity;  // slots; starts at 64 and doubles
  uint32_t flags;
} str_stack_t;

int str_stack_init(str_stack_t *stack, uint32_t flags);  // 0 / -1
int str_stack_push(str_stack_t *stack, const char *str);  // 0 / -1 (stack unchanged)
// The top string (the caller now owns it); NULL when empty.
char *str_stack_pop(str_stack_t *stack);
void str_stack_exit(str_stack_t *stack);

// ---- String builder ---------------------------------------------------------
// data is always NUL-terminated; capacity starts at 4096 and grows 4x while
// below 64 KiB, then 2x; the grown tail is zero-filled.
typedef struct str_builder_s {
  char *data;
  uint32_t len;
  uint32_t capacity;
} str_builder_t;

str_builder_t *str_builder_new(void);  // NULL when memory is short
void str_builder_free(str_builder_t *sb);
// Zero-fills the whole capacity before freeing: texts that held key material.
void str_builder_wipe_free(str_builder_t *sb);
// Hands the data to the caller (os_free) and frees the record; an empty
// builder frees both and gives NULL.
char *str_builder_detach(str_builder_t *sb);
// As str_builder_detach, but an empty builder gives a new empty string.
char *str_builder_detach_str(str_builder_t *sb);
void str_builder_clear(str_builder_t *sb);
char *str_builder_data(str_builder_t *sb);  // NULL while empty
// 0, or -1 when memory is short or the size overflows (builder unchanged).
int str_builder_append_n(str_builder_t *sb, const void *bytes, unsigned n);
int str_builder_append(str_builder_t *sb, const char *s);
int str_builder_append_chr(str_builder_t *sb, int ch);
// Room for n more bytes and the NUL, exactly (a text whose size is known
// is not grown step by step); the grown tail is zero-filled. 0, or -1 when
// memory is short or the size passes 4 GiB (builder unchanged).
int str_builder_reserve(str_builder_t *sb, unsigned n);
// Appends n bytes for the caller to fill and returns where they start (the
// NUL after them is in place, and n + 1 bytes from there may be written
// before it is needed again); NULL when memory is short (builder unchanged).
char *str_builder_extend(str_builder_t *sb, unsigned n);
void str_builder_add_chr_not_exist_tail(str_builder_t *sb, int ch);
// The formatted length; the formatter's result when <= 0 (nothing appended);
// -1 when memory is short.
int str_builder_vprintf(str_builder_t *sb, const char *fmt, va_list ap);
int str_builder_printf(str_builder_t *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void str_builder_del_last_chr(str_builder_t *sb);
void str_builder_del_tail(str_builder_t *sb, unsigned n);  // drops and zero-fills
// Replaces every `from` by `to`: 0, or -1 (builder unchanged) when memory is short.
int str_builder_replace(str_builder_t *sb, const char *from, const char *to);

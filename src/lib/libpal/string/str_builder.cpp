// The string builder, the string stack and the recent-lines buffer.
#include "libpal/string/str_builder.h"

#include <stdio.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kBuilderStart = 4096;
constexpr uint32_t kStackStart = 64;

// A memset the compiler cannot drop although the block is freed right after.
void *(*const volatile g_wipe)(void *, int, size_t) = memset;

// Grows data so that it holds at least `need` bytes: 4x while below 64 KiB,
// then 2x, until the capacity exceeds need. The new tail is zero-filled.
int builder_reserve(str_builder_t *sb, uint64_t need) {
  // The loop below runs until the capacity is strictly above need, so need 5000 from 4096 gives
  // 16384, and need 70000 steps through 16384 and 65536 to 131072.
  if (sb->capacity >= need) return 0;
  // A zero capacity falls back to the start size, because multiplying zero would never end the
  // loop.
  uint64_t cap = sb->capacity != 0 ? sb->capacity : kBuilderStart;
  while (cap <= need) cap *= cap < 0x10000 ? 4 : 2;
  // The 64-bit capacity can step past what the 32-bit field holds. It is then clamped to the
  // largest value that fits: capacity 0x80000000 with need 0x80000001 doubles to 0x100000000 and
  // becomes 0xFFFFFFFF.
  if (cap > 0xFFFFFFFFu) {
    if (need > 0xFFFFFFFFu) return -1;
    cap = 0xFFFFFFFFu;
  }
  // The record keeps its old pointer and capacity until the new block is known to exist, which
  // lets callers report a failure with the builder unchanged.
  char *p = static_cast<char *>(os_realloc_zero(sb->data, sb->capacity, (unsigned)cap));
  if (p == NULL) return -1;
  sb->data = p;
  sb->capacity = (uint32_t)cap;
  return 0;
}

}  // namespace

// ---- Recent lines -----------------------------------------------------------------

void str_tail_lines_init(str_tail_lines_t *tl, char *buf, unsigned size) {
  tl->buf = buf;
  tl->size = size;
  tl->len = 0;
  if (buf != NULL && size > 0) buf[0] = '\0';
}

void str_tail_lines_add(str_tail_lines_t *tl, const char *text) {
  if (tl == NULL || tl->buf == NULL || tl->size == 0 || text == NULL) return;
  const size_t n = strlen(text);
  // The extra byte is the NUL. With size 16 and "ab\ncdef\nghi\n" held (12), adding five
  // characters needs 18. The cut after "ab\n" frees only 3, so the one after "cdef\n" is taken,
  // which frees 8 and keeps "ghi\n".
  if ((uint64_t)tl->len + n + 1 > tl->size) {
    // Cut after the first newline that frees at least n bytes; since len <
    // size, freeing n bytes always makes room.
    char *end = tl->buf + tl->len;
    char *cut = NULL;
    for (char *p = tl->buf; (p = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)))) != NULL;) {
      ++p;
      if ((size_t)(p - tl->buf) >= n) {
        cut = p;
        break;
      }
    }
    // Nothing has been moved yet, so the lines already held stay intact when the new text is
    // dropped.
    if (cut == NULL) return;
    const size_t rest = (size_t)(end - cut);
    memmove(tl->buf, cut, rest);
    tl->len = (uint32_t)rest;
    tl->buf[rest] = '\0';
  }
  memcpy(tl->buf + tl->len, text, n + 1);
  tl->len += (uint32_t)n;
}

// ---- String stack -------------------------------------------------------------------

int str_stack_init(str_stack_t *stack, uint32_t flags) {
  stack->items = static_cast<char **>(os_calloc(kStackStart, sizeof(char *)));
  stack->top = 0;
  // After a failed allocation items is NULL, which push, pop and exit each test first, so the
  // record can still be passed to them.
  stack->capacity = stack->items != NULL ? kStackStart : 0;
  stack->flags = flags;
  return stack->items != NULL ? 0 : -1;
}

int str_stack_push(str_stack_t *stack, const char *str) {
  if (stack->items == NULL) return -1;
  // The copy comes first so that a failure leaves the stack as it was.
  char *item = const_cast<char *>(str);
  if (stack->flags & STR_STACK_OWN) {
    item = os_strdup(str);
    if (item == NULL) return -1;
  }
  if (stack->top == stack->capacity) {
    // Capacity counts slots while the reallocation takes bytes in an unsigned, so the doubled size
    // is worked out in 64 bits and refused before it could wrap.
    const uint64_t slots = (uint64_t)stack->capacity * 2;
    char **p = NULL;
    if (slots * sizeof(char *) <= 0xFFFFFFFFu)
      p = static_cast<char **>(os_realloc_zero(stack->items, stack->capacity * (unsigned)sizeof(char *),
                                               (unsigned)(slots * sizeof(char *))));
    if (p == NULL) {
      // The pointers differ only when the string was duplicated above. A borrowed string still
      // belongs to the caller and must not be freed here.
      if (item != str) os_free(item);
      return -1;
    }
    stack->items = p;
    stack->capacity = (uint32_t)slots;
  }
  stack->items[stack->top++] = item;
  return 0;
}

char *str_stack_pop(str_stack_t *stack) {
  if (stack->items == NULL || stack->top == 0) return NULL;
  char *s = stack->items[--stack->top];
  // The slot leaves the range that str_stack_exit frees, so a popped copy is released by the
  // caller alone. Without STR_STACK_OWN the pointer is the one that was pushed.
  stack->items[stack->top] = NULL;
  return s;
}

void str_stack_exit(str_stack_t *stack) {
  if (stack->items == NULL) return;
  if (stack->flags & STR_STACK_OWN) {
    for (uint32_t i = 0; i < stack->top; ++i) os_free(stack->items[i]);
  }
  os_free(stack->items);
  // Clearing items turns a second exit into a no-op and makes later pushes fail until the stack is
  // initialised again.
  stack->items = NULL;
  stack->top = 0;
  stack->capacity = 0;
}

// ---- String builder -------------------------------------------------------------------

str_builder_t *str_builder_new(void) {
  // Zeroed memory supplies len 0 here and the terminating NUL in the data block below.
  str_builder_t *sb = static_cast<str_builder_t *>(os_malloc0(sizeof(str_builder_t)));
  if (sb == NULL) return NULL;
  sb->data = static_cast<char *>(os_malloc0(kBuilderStart));
  if (sb->data == NULL) {
    os_free(sb);
    return NULL;
  }
  sb->capacity = kBuilderStart;
  return sb;
}

void str_builder_free(str_builder_t *sb) {
  if (sb == NULL) return;
  os_free(sb->data);
  os_free(sb);
}

void str_builder_wipe_free(str_builder_t *sb) {
  if (sb == NULL) return;
  // Older, longer texts may sit beyond len after a clear or a replace.
  if (sb->data != NULL) g_wipe(sb->data, 0, sb->capacity);
  str_builder_free(sb);
}

char *str_builder_detach(str_builder_t *sb) {
  if (sb == NULL) return NULL;
  char *data = sb->data;
  if (sb->len == 0) {
    os_free(data);
    data = NULL;
  }
  os_free(sb);
  return data;
}

char *str_builder_detach_str(str_builder_t *sb) {
  // A null builder also comes back as NULL from the detach, so it too ends as a new empty string.
  char *s = str_builder_detach(sb);
  return s != NULL ? s : os_strdup_empty();
}

void str_builder_clear(str_builder_t *sb) {
  // Only the first two bytes are reset and the block is kept for reuse. The rest of the old text
  // stays in memory, which is why str_builder_wipe_free covers the capacity and not just len.
  sb->len = 0;
  sb->data[0] = '\0';
  sb->data[1] = '\0';
}

char *str_builder_data(str_builder_t *sb) { return sb->len != 0 ? sb->data : NULL; }

int str_builder_append_n(str_builder_t *sb, const void *bytes, unsigned n) {
  if (n == 0) return 0;
  const char *src = static_cast<const char *>(bytes);
  // Bytes taken from the builder's own text must survive the reallocation.
  const uintptr_t at = reinterpret_cast<uintptr_t>(src), base = reinterpret_cast<uintptr_t>(sb->data);
  // The test compares integers because ordering pointers into unrelated blocks is undefined. It
  // spans the whole capacity, and the source is then kept as an offset, since growing may move the
  // block.
  const bool own = at >= base && at - base < sb->capacity;
  const size_t own_off = own ? (size_t)(src - sb->data) : 0;
  // The sum is taken in 64 bits, so a length past 4 GiB fails in builder_reserve instead of
  // wrapping to a small request.
  if (builder_reserve(sb, (uint64_t)sb->len + n + 1) != 0) return -1;
  if (own) src = sb->data + own_off;
  // A source inside the builder can run into the destination when n exceeds the distance from it
  // to the end of the text, so memcpy would not do.
  memmove(sb->data + sb->len, src, n);
  sb->len += n;
  sb->data[sb->len] = '\0';
  return 0;
}

int str_builder_reserve(str_builder_t *sb, unsigned n) {
  const uint64_t need = (uint64_t)sb->len + n + 1;
  if (need <= sb->capacity) return 0;
  if (need > 0xFFFFFFFFu) return -1;
  // The size is taken as it is, without growth steps: len 100 and n 10000 give a capacity of
  // 10101. One byte beyond that sends the next append through builder_reserve, which makes it
  // 40404.
  char *p = static_cast<char *>(os_realloc_zero(sb->data, sb->capacity, (unsigned)need));
  if (p == NULL) return -1;
  sb->data = p;
  sb->capacity = (uint32_t)need;
  return 0;
}

char *str_builder_extend(str_builder_t *sb, unsigned n) {
  if (builder_reserve(sb, (uint64_t)sb->len + n + 1) != 0) return NULL;
  // Taken after the growth, which may have moved the data; a later growth can invalidate it again.
  // The n bytes are not cleared and may show old text after a clear.
  char *at = sb->data + sb->len;
  sb->len += n;
  sb->data[sb->len] = '\0';
  return at;
}

int str_builder_append(str_builder_t *sb, const char *s) {
  if (s == NULL) return 0;
  return str_builder_append_n(sb, s, (unsigned)strlen(s));
}

int str_builder_append_chr(str_builder_t *sb, int ch) {
  const char c = (char)ch;
  return str_builder_append_n(sb, &c, 1);
}

void str_builder_add_chr_not_exist_tail(str_builder_t *sb, int ch) {
  // The cast narrows ch as the stored byte was narrowed, so values above 127 still match where
  // char is signed.
  if (sb->len > 0 && sb->data[sb->len - 1] == (char)ch) return;
  str_builder_append_chr(sb, ch);
}

int str_builder_vprintf(str_builder_t *sb, const char *fmt, va_list ap) {
  // Short texts (listing lines, one per directory entry) are formatted on
  // the stack: no heap block per call.
  char small[2048];
  va_list again;
  // The first formatting uses up ap, so the second one needs its own copy.
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  // vsnprintf returns the full length without the NUL: 2047 characters fit, while 2048 are
  // formatted again on the heap.
  if (n >= 0 && (unsigned)n < sizeof small) {
    va_end(again);
    if (n > 0 && str_builder_append_n(sb, small, (unsigned)n) != 0) return -1;
    return n;
  }
  char *s = NULL;
  const int r = os_vasprintf(&s, fmt, again);
  va_end(again);
  if (r > 0 && str_builder_append_n(sb, s, (unsigned)r) != 0) {
    os_free(s);
    return -1;
  }
  os_free(s);
  return r;
}

int str_builder_printf(str_builder_t *sb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = str_builder_vprintf(sb, fmt, ap);
  va_end(ap);
  return r;
}

void str_builder_del_last_chr(str_builder_t *sb) {
  if (sb->len == 0) return;
  sb->data[--sb->len] = '\0';
}

void str_builder_del_tail(str_builder_t *sb, unsigned n) {
  // Clamped so that len cannot wrap: with len 5 and n 9, five characters go and the builder is
  // empty.
  const uint32_t cut = n < sb->len ? n : sb->len;
  sb->len -= cut;
  memset(sb->data + sb->len, 0, cut);
}

int str_builder_replace(str_builder_t *sb, const char *from, const char *to) {
  // The result is a separate string, so the builder's text is untouched until there is room for
  // it.
  char *s = str_replace(sb->data, from, to);
  if (s == NULL) return -1;
  const size_t n = strlen(s);
  // Room first, so that a failure leaves the old text in place.
  if (builder_reserve(sb, (uint64_t)n + 1) != 0) {
    os_free(s);
    return -1;
  }
  const uint32_t old_len = sb->len;
  memcpy(sb->data, s, n + 1);
  sb->len = (uint32_t)n;
  // Clears what the shorter text left behind, including the old NUL: going from 10 to 4 characters
  // zeroes bytes 5 to 10.
  if (old_len > n) memset(sb->data + n + 1, 0, old_len - n);
  os_free(s);
  return 0;
}

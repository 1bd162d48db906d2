/*
 * Keeps a growable array of string pointers and fills it by cutting text at delimiters. The
 * copying splits first place the text in the vector's split_buf; then, like the in-place ones,
 * they write terminators into it and push pointers to the pieces, which STR_VECTOR_OWN_STR turns
 * into separate copies. A completed split ends with a NULL slot past count. Items that are not
 * owned live only as long as the buffer they point into, so a later split, clear or exit can
 * invalidate them. The separator rewrite and the version packing use a temporary vector that they
 * release themselves.
 */
#include "libpal/string/str_vector.h"

#include <string.h>

#include "libpal/basic/ptr_vector.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kFirstCap = 16;

int ascii_fold(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int ascii_casecmp(const char *a, const char *b) {
  for (;; a++, b++) {
    // Going through unsigned char keeps bytes from 128 up positive, so they order after ASCII as
    // in strcmp.
    int ca = ascii_fold(static_cast<unsigned char>(*a));
    int cb = ascii_fold(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

// Must apply the same rule as str_vector_find, so that removal hits exactly the items a search
// would report.
bool item_matches(const str_vector_t *v, const char *item, const char *s) {
  if (v->flags & STR_VECTOR_NOCASE) return ascii_casecmp(item, s) == 0;
  return strcmp(item, s) == 0;
}

// Grows the item array to twice its slots (16 the first time); the vector is
// unchanged on failure.
int vector_grow(str_vector_t *v) {
  uint32_t ncap = v->cap ? v->cap * 2 : kFirstCap;
  // The first test catches a doubling that wraps in 32 bits, the second a byte size too large for
  // 32 bits: with 8-byte pointers, more than 536870911 slots are refused.
  if (ncap <= v->cap || ncap > UINT32_MAX / sizeof(char *)) return -1;
  void *p = os_realloc(v->items, static_cast<unsigned>(ncap * sizeof(char *)));
  if (p == NULL) return -1;
  v->items = static_cast<char **>(p);
  v->cap = ncap;
  return 0;
}

void free_owned(str_vector_t *v) {
  if (!(v->flags & STR_VECTOR_OWN_STR)) return;
  for (uint32_t i = 0; i < v->count; i++) {
    os_free(v->items[i]);
    v->items[i] = NULL;
  }
}

// Every split starts from count 0. The owned copies of the previous fields
// would leak if merely forgotten, yet the text being split may be one of them,
// so they are set aside with their array and released once the split is done.
class Restart {
 public:
  explicit Restart(str_vector_t *v) {
    // Only owned items need saving; others are dropped by the zero count and their array is
    // reused.
    if ((v->flags & STR_VECTOR_OWN_STR) && v->count > 0) {
      old_items_ = v->items;
      old_count_ = v->count;
      // Detaching the array makes the next push allocate a new one, so the old pointers are not
      // overwritten before the destructor frees them.
      v->items = NULL;
      v->cap = 0;
    }
    v->count = 0;
  }
  ~Restart() {
    for (uint32_t i = 0; i < old_count_; i++) os_free(old_items_[i]);
    os_free(old_items_);
  }
  Restart(const Restart &) = delete;
  Restart &operator=(const Restart &) = delete;

 private:
  char **old_items_ = NULL;
  uint32_t old_count_ = 0;
};

// Runs one of the pointer-vector operations over this vector: the two share
// their first four fields, so a view onto the same array is enough.
template <typename Op>
void with_ptr_view(str_vector_t *v, Op op) {
  ptr_vector_t view;
  memset(&view, 0, sizeof(view));
  view.items = reinterpret_cast<void **>(v->items);
  view.count = v->count;
  view.cap = v->cap;
  view.flags = v->flags;
  op(&view);
  // Only count is copied back: op may reorder or drop items within the array but must not replace
  // or grow it, or items and cap would go stale.
  v->count = view.count;
}

}  // namespace

void str_vector_init(str_vector_t *v, uint32_t flags) {
  // Existing pointers are overwritten without being freed, so a vector in use needs
  // str_vector_exit first.
  memset(v, 0, sizeof(*v));
  if ((flags & 0xF) == 0) flags |= 0x20;
  v->flags = flags;
}

str_vector_t *str_vector_new(uint32_t flags) {
  auto *v = static_cast<str_vector_t *>(os_malloc0(sizeof(str_vector_t)));
  if (v == NULL) return NULL;
  str_vector_init(v, flags);
  // Has to follow str_vector_init, which zeroes the whole record.
  v->allocated = 1;
  return v;
}

void str_vector_exit(str_vector_t *v) {
  if (v == NULL) return;
  free_owned(v);
  os_free(v->items);
  os_free(v->split_buf);
  v->items = NULL;
  v->count = 0;
  v->cap = 0;
  v->split_buf = NULL;
  v->split_buf_size = 0;
}

void str_vector_free(str_vector_t *v) {
  if (v == NULL) return;
  str_vector_exit(v);
  // Still readable here because str_vector_exit leaves flags and allocated as they were.
  if (v->allocated == 1) os_free(v);
}

void str_vector_clear(str_vector_t *v) {
  if (v == NULL) return;
  free_owned(v);
  os_free(v->split_buf);
  v->split_buf = NULL;
  v->split_buf_size = 0;
  v->count = 0;
}

int str_vector_push_back(str_vector_t *v, const char *str) {
  PL_CHK_ASSERT(str!=NULL, -1);
  if ((v->flags & STR_VECTOR_SKIP_EMPTY) && str[0] == '\0') return 0;
  // Growth comes before the duplicate test, so pushing a duplicate onto a full vector can enlarge
  // the array, or fail when memory is short.
  if (v->count == v->cap && vector_grow(v) != 0) return -1;
  if ((v->flags & STR_VECTOR_UNIQUE) && str_vector_find(v, str) >= 0) return 0;
  char *item = const_cast<char *>(str);
  if (v->flags & STR_VECTOR_OWN_STR) {
    item = os_strdup(str);
    if (item == NULL) return -1;
  }
  v->items[v->count++] = item;
  return 0;
}

int str_vector_null_end(str_vector_t *v) {
  if (v->count == v->cap && vector_grow(v) != 0) return -1;
  // The NULL is not counted, so the next push overwrites it; call this again after adding items
  // and before passing the array on.
  v->items[v->count] = NULL;
  return 0;
}

int str_vector_find_case(const str_vector_t *v, const char *s) {
  if (s == NULL) return -1;
  for (uint32_t i = 0; i < v->count; i++)
    if (strcmp(v->items[i], s) == 0) return static_cast<int>(i);
  return -1;
}

int str_vector_find_nocase(const str_vector_t *v, const char *s) {
  if (s == NULL) return -1;
  for (uint32_t i = 0; i < v->count; i++)
    if (ascii_casecmp(v->items[i], s) == 0) return static_cast<int>(i);
  return -1;
}

int str_vector_find(const str_vector_t *v, const char *s) {
  return (v->flags & STR_VECTOR_NOCASE) ? str_vector_find_nocase(v, s)
                                        : str_vector_find_case(v, s);
}

int str_vector_remove(str_vector_t *v, const char *s) {
  if (s == NULL) return -1;
  int removed = 0;
  uint32_t i = 0;
  // After a removal i stays put, because the next item has moved into its slot; advancing would
  // skip the second of two adjacent matches.
  while (i < v->count) {
    if (!item_matches(v, v->items[i], s)) {
      i++;
      continue;
    }
    if (v->flags & STR_VECTOR_OWN_STR) os_free(v->items[i]);
    memmove(&v->items[i], &v->items[i + 1], (v->count - i - 1) * sizeof(char *));
    v->count--;
    // Clearing the vacated slot keeps a NULL-ended array NULL-ended.
    v->items[v->count] = NULL;
    removed++;
  }
  return removed ? 0 : -1;
}

void str_vector_sort(str_vector_t *v) {
  if (v->count == 0) return;
  with_ptr_view(v, [](ptr_vector_t *pv) { ptr_vector_sort(pv); });
}

// Equal items that lie apart both stay, so sort first when each value should remain once.
void str_vector_uniq(str_vector_t *v) {
  if (v->count == 0) return;
  with_ptr_view(v, [](ptr_vector_t *pv) { ptr_vector_uniq(pv); });
}

// ---- Splits ---------------------------------------------------------------

char *str_sep_str(char **cursor, const char *delim) {
  // An empty delim is refused because strstr would match at the start every time and the cursor
  // would never advance. With "::", "a::b" yields "a", then "b" with the cursor at NULL, then
  // NULL.
  if (cursor == NULL || *cursor == NULL || delim == NULL || delim[0] == '\0') return NULL;
  char *field = *cursor;
  char *hit = strstr(field, delim);
  if (hit == NULL) {
    *cursor = NULL;
  } else {
    *hit = '\0';
    *cursor = hit + strlen(delim);
  }
  return field;
}

// An empty text gives one empty field, a NULL text none. A failed push returns at once, leaving
// the fields stored so far without a NULL end.
int str_split_imp(char *text, const char *delims, int by_string, int max, str_vector_t *v) {
  Restart fresh(v);
  if (text != NULL) {
    if (max == 1) {
      if (str_vector_push_back(v, text) != 0) return -1;
    } else {
      char *cursor = text;
      while (cursor != NULL) {
        // Counts stored items, so fields dropped by SKIP_EMPTY or UNIQUE do not use up the limit.
        // With max 3, "a,b,c,d" gives "a", "b" and "c,d".
        if (max > 1 && v->count == static_cast<uint32_t>(max - 1)) {
          if (str_vector_push_back(v, cursor) != 0) return -1;
          break;
        }
        char *field;
        // Tested before the cutters are called, since str_sep_str returns NULL for an empty
        // delimiter and leaves the cursor where it was.
        if (delims == NULL || delims[0] == '\0') {
          // No delimiter: the whole rest is one field.
          field = cursor;
          cursor = NULL;
        } else if (by_string) {
          field = str_sep_str(&cursor, delims);
        } else {
          field = strsep(&cursor, delims);
        }
        if (str_vector_push_back(v, field) != 0) return -1;
      }
    }
  }
  return str_vector_null_end(v);
}

int str_split_inplace(char *text, const char *delims, str_vector_t *v) {
  return str_split_imp(text, delims, 0, 0, v);
}

int str_split_inplace_n(char *text, const char *delims, int max, str_vector_t *v) {
  return str_split_imp(text, delims, 0, max, v);
}

int str_split_dup_imp(const char *text, const char *delims, int by_string, int max,
                      str_vector_t *v) {
  if (text == NULL) return str_split_imp(NULL, delims, by_string, max, v);
  size_t len = strlen(text);
  // The size with its terminator must fit 32 bits; a length of UINT32_MAX would wrap it to 0.
  if (len >= UINT32_MAX) return -1;
  uint32_t need = static_cast<uint32_t>(len) + 1;
  if (v->split_buf != NULL && v->split_buf_size >= need) {
    // The text may itself be a field of the previous split.
    memmove(v->split_buf, text, need);
  } else {
    char *copy = static_cast<char *>(os_malloc(need));
    if (copy == NULL) return -1;
    memcpy(copy, text, need);
    // Freed only after the copy, because text may lie in the old buffer. A failed allocation has
    // already returned with the vector unchanged.
    os_free(v->split_buf);
    v->split_buf = copy;
    v->split_buf_size = need;
  }
  return str_split_imp(v->split_buf, delims, by_string, max, v);
}

int str_split(const char *text, const char *delims, str_vector_t *v) {
  return str_split_dup_imp(text, delims, 0, 0, v);
}

int str_split_n(const char *text, const char *delims, int max, str_vector_t *v) {
  return str_split_dup_imp(text, delims, 0, max, v);
}

int str_split_escape(const char *text, const char *delims, const char *quotes, str_vector_t *v) {
  if (text == NULL) return str_split_imp(NULL, delims, 0, 0, v);
  char *copy = os_strdup(text);
  if (copy == NULL) return -1;
  // The duplicate is made first, since text may point into this buffer.
  os_free(v->split_buf);
  v->split_buf = copy;
  v->split_buf_size = static_cast<uint32_t>(strlen(copy) + 1);

  if (quotes == NULL || quotes[0] == '\0' || strpbrk(copy, quotes) == NULL)
    return str_split_imp(copy, delims, 0, 0, v);

  // All quote kinds are counted together, so one ' and one " pass as a pair; the scan below
  // likewise lets either kind close the other.
  uint32_t nquotes = 0;
  for (const char *p = copy; *p; p++)
    if (strchr(quotes, *p) != NULL) nquotes++;
  if (nquotes % 2 != 0) {
    PAL_LOG(LOG2_ERR, "syntax error\n");
    // The fields of the previous split may point into the buffer just
    // replaced: the vector is left empty rather than holding them.
    Restart empty(v);
    str_vector_null_end(v);
    return -1;
  }

  Restart fresh(v);
  // With an empty set strchr finds no nonzero character, so NULL delims give the whole text as one
  // field.
  const char *dset = delims != NULL ? delims : "";
  bool inside = false;
  char *field = copy;
  for (char *p = copy; *p; p++) {
    if (strchr(quotes, *p) != NULL) {
      inside = !inside;
    } else if (!inside && strchr(dset, *p) != NULL) {
      *p = '\0';
      if (str_vector_push_back(v, field) != 0) return -1;
      field = p + 1;
    }
  }
  // An empty rest after the last delimiter is not pushed here, whereas str_split_imp would push it
  // as an empty field.
  if (*field != '\0' && str_vector_push_back(v, field) != 0) return -1;
  return str_vector_null_end(v);
}

int str_vector_from_zz(const char *zz, int size, str_vector_t *v) {
  Restart fresh(v);
  if (zz != NULL) {
    size_t used = 0;
    // A negative size relies on the closing empty string alone. With size 4 and the bytes a, b,
    // NUL, c, "ab" is pushed and used becomes 3; c has no terminator in the one byte left, so the
    // loop ends.
    while (size < 0 || used < static_cast<size_t>(size)) {
      const char *s = zz + used;
      size_t len;
      if (size < 0) {
        len = strlen(s);
      } else {
        size_t room = static_cast<size_t>(size) - used;
        len = strnlen(s, room);
        // A string not closed within the bound is not read past it.
        if (len == room) break;
      }
      if (len == 0) break;
      if (str_vector_push_back(v, s) != 0) return -1;
      used += len + 1;
    }
  }
  return str_vector_null_end(v);
}

// ---- Separator rewrite and versions ----------------------------------------

int str_resplit(char *s, const char *sep) {
  PL_CHK_ASSERT(s!=NULL && sep!=NULL, -1);
  size_t old_len = strlen(s);
  if (old_len >= UINT32_MAX) return -1;
  unsigned size = static_cast<unsigned>(old_len) + 1;

  str_vector_t fields;
  str_vector_init(&fields, 0);
  // str_split cuts a copy, so s stays intact until the final memcpy.
  if (str_split(s, sep, &fields) != 0) {
    str_vector_exit(&fields);
    return -1;
  }
  // Joined in scratch space, so that an overflow leaves s as it was.
  char *out = static_cast<char *>(os_malloc(size));
  if (out == NULL) {
    str_vector_exit(&fields);
    return -1;
  }
  out[0] = '\0';
  int rc = 0;
  for (uint32_t i = 0; i < fields.count; i++) {
    if ((i > 0 && str_safecat(out, size, sep) != 0) ||
        str_safecat(out, size, fields.items[i]) != 0) {
      rc = -1;
      break;
    }
    if (strlen(out) >= old_len) break;
  }
  // out was allocated with the old length plus one, so the joined text and its terminator fit in
  // s.
  if (rc == 0) memcpy(s, out, strlen(out) + 1);
  os_free(out);
  str_vector_exit(&fields);
  return rc;
}

uint64_t str_version_to_u64(const char *ver) {
  if (ver == NULL) return 0;
  str_vector_t parts;
  str_vector_init(&parts, 0);
  uint64_t value = 0;
  if (str_split(ver, ".", &parts) == 0 && parts.count >= 1 && parts.count <= 4) {
    for (uint32_t i = 0; i < parts.count; i++) {
      int64_t part = str_atoi(parts.items[i]);
      // Stops before later parts are added, so "0.9" packs to 0 just as a NULL text does.
      if (i == 0 && part == 0) break;
      // Deliberately unmasked: an oversized part spills into the next field
      // and a negative one sets every bit above its own.
      value |= static_cast<uint64_t>(part) << (48 - 16 * i);
    }
  }
  str_vector_exit(&parts);
  return value;
}

int str_version_cmp(const char *a, const char *b) {
  uint64_t va = str_version_to_u64(a);
  uint64_t vb = str_version_to_u64(b);
  // Compared rather than subtracted, because a 64-bit difference does not fit the int result.
  // Texts that pack to 0, such as "0.5" and "1.2.3.4.5", are equal to each other and below any
  // other value.
  return va > vb ? 1 : (va < vb ? -1 : 0);
}

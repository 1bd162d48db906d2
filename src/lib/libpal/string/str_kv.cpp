// Key=value text: reading lists into maps, single-key lookups, rewriting one
// key of a list and building lists from pairs.
#include "libpal/string/str_kv.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_zz.h"

namespace {

// Map entries are set from stack buffers that are reused for the next pair and gone on return, so
// the map has to hold its own keys and values.
constexpr uint32_t kKvMapFlags = STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL;
constexpr int kItemPart = 4096;   // key and value of a map item, NUL included
constexpr int kTokenSize = 8192;  // one item of a searched list, NUL included

// Walks the non-empty items of a list, each copied into a private token
// buffer. next() gives the token, or NULL at the end of the text or at a
// token too long for the buffer (str_ctok logs that).
class ItemWalk {
 public:
  // Only the pointers are kept, so text and seps must outlive the walk. A token lasts until the
  // next call of next(); callers may write into it without touching the text.
  ItemWalk(const char *text, const char *seps) : pos_(text), seps_(seps) {}
  char *next() {
    while (pos_ != NULL) {
      const char *end = str_ctok(pos_, seps_, tok_, sizeof tok_);
      if (end == NULL) {
        // Clearing pos_ makes the end final: later calls return NULL as well.
        pos_ = NULL;
        return NULL;
      }
      // Steps over one separator. In "a=1,,b=2" the second token is empty and the loop goes on to
      // "b=2".
      pos_ = *end != '\0' ? end + 1 : NULL;
      if (tok_[0] != '\0') return tok_;
    }
    return NULL;
  }

 private:
  const char *pos_;
  const char *seps_;
  char tok_[kTokenSize];
};

// item[klen] is read only after klen characters matched, so it is at worst the item's NUL. Key "a"
// matches "a=1" but not "ab=1".
bool begins_with_key_eq(const char *item, const char *key, size_t klen) {
  return strncmp(item, key, klen) == 0 && item[klen] == '=';
}

}  // namespace

str_map_t *str_get_key_val_map(const char *text, const char *item_seps, const char *kv_seps, int unescape) {
  if (text == NULL || text[0] == '\0') return NULL;
  str_map_t *map = str_map_new(kKvMapFlags);
  if (map == NULL) return NULL;
  str_vector_t *items = str_vector_new(STR_VECTOR_UNIQUE);
  if (items == NULL) {
    str_map_free(map);
    return NULL;
  }
  if (str_split(text, item_seps, items) != 0) {
    str_vector_free(items);
    str_map_free(map);
    return NULL;
  }
  char key[kItemPart];
  char val[kItemPart];
  for (uint32_t i = 0; i < items->count; i++) {
    const char *item = items->items[i];
    if (str_get_key_and_val(item, kv_seps, key, sizeof key, val, sizeof val) != 0) {
      PAL_LOG(LOG2_ERR, "str_get_key_and_val [%s] failed\n", item);
      // Leaves the loop with the map intact, so the pairs read so far are returned; a failed
      // str_map_set below frees the map and returns NULL instead.
      break;
    }
    if (unescape) {
      uint32_t olen;
      // Decoding comes after the splitting, so an escape that yields a separator character stays
      // part of the value.
      str_unescape_cstr_inplace(val, &olen);
    }
    if (str_map_set(map, key, val) != 0) {
      str_map_free(map);
      map = NULL;
      break;
    }
  }
  str_vector_free(items);
  return map;
}

char *str_build_key_val_v(const char *item_sep, const char *kv_sep, int escape, va_list ap) {
  if (item_sep == NULL) item_sep = "";
  if (kv_sep == NULL) kv_sep = "";
  // Pairs are collected in a map before any text is built, which is what merges repeated keys:
  // a=1, b=2, a=3 with "&" and "=" gives "a=3&b=2".
  str_map_t *map = str_map_new(kKvMapFlags);
  if (map == NULL) return NULL;
  char esc[4096];
  for (;;) {
    const char *key = va_arg(ap, const char *);
    // The NULL key is tested before a value is fetched, so the list ends with a single NULL and
    // needs no value after it.
    if (key == NULL) break;
    const char *val = va_arg(ap, const char *);
    PL_ASSERT_TXT(val != NULL, "val!=NULL");
    if (escape) val = str_escape_tab_buf(val, esc, sizeof esc);
    if (str_map_set(map, key, val) != 0) {
      str_map_free(map);
      return NULL;
    }
  }
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) {
    str_map_free(map);
    return NULL;
  }
  // Each pair is followed by item_sep, the last one too; the surplus is removed after the loop.
  for (uint32_t i = 0; i < map->len; i++) {
    if (str_builder_append(sb, str_map_key_at(map, i)) != 0 || str_builder_append(sb, kv_sep) != 0 ||
        str_builder_append(sb, static_cast<const char *>(str_map_val_at(map, i))) != 0 ||
        str_builder_append(sb, item_sep) != 0) {
      str_builder_free(sb);
      str_map_free(map);
      return NULL;
    }
  }
  // The whole final separator goes: cutting one character would leave half
  // of a two-character separator, or eat the last value with an empty one.
  if (map->len > 0) str_builder_del_tail(sb, static_cast<unsigned>(strlen(item_sep)));
  str_map_free(map);
  return str_builder_detach_str(sb);
}

char *str_build_key_val(const char *item_sep, const char *kv_sep, int escape, ...) {
  va_list ap;
  va_start(ap, escape);
  char *s = str_build_key_val_v(item_sep, kv_sep, escape, ap);
  va_end(ap);
  return s;
}

char *str_get_nth_field(const char *text, const char *seps, int n, char *out, int size) {
  if (text == NULL || out == NULL || n < 0 || size <= 0) return NULL;
  // With an empty set strcspn runs to the end of the text, so field 0 is the whole text and no
  // other field exists.
  const char *set = seps != NULL ? seps : "";
  const char *p = text;
  // Each round skips one field and its separator. For field 1 of "a=b=c" with "=", p stops at "b"
  // and the length below is 1.
  for (int i = 0; i < n; i++) {
    p += strcspn(p, set);
    if (*p == '\0') return NULL;
    p++;
  }
  const size_t k = strcspn(p, set);
  // A field that is too long is refused, not cut, and out is not written.
  if (k >= static_cast<size_t>(size)) return NULL;
  memcpy(out, p, k);
  out[k] = '\0';
  return out;
}

// The key is written before the value is looked for, so key may be filled even when the result is
// -1.
int str_get_key_and_val(const char *item, const char *seps, char *key, int key_size, char *val, int val_size) {
  if (str_get_nth_field(item, seps, 0, key, key_size) == NULL) return -1;
  if (str_get_nth_field(item, seps, 1, val, val_size) == NULL) return -1;
  return 0;
}

int str_get_key_val_buf(const char *text, const char *item_seps, int kv_sep, const char *key, char *out,
                        uint32_t size) {
  // kv_sep 0 is refused because strchr would find the token's own NUL and take it for a separator.
  if (text == NULL || key == NULL || out == NULL || size == 0 || kv_sep == '\0') return -1;
  ItemWalk walk(text, item_seps);
  while (char *tok = walk.next()) {
    // Cut at the first kv_sep, so "a=b=c" has the value "b=c" here, whereas str_get_key_and_val
    // gives "b".
    char *sep = strchr(tok, kv_sep);
    if (sep == NULL) return -1;
    *sep = '\0';
    // The first matching key decides: if its value does not fit, later items with the same key are
    // not tried.
    if (strcmp(str_trim(tok), key) == 0) return str_safecopy(out, size, str_trim(sep + 1)) == 0 ? 0 : -1;
  }
  return -1;
}

int str_get_key_val_eq(const char *text, const char *item_seps, const char *key, char *out, uint32_t size) {
  return str_get_key_val_buf(text, item_seps, '=', key, out, size);
}

int str_get_line_key_val_buf(const char *text, const char *key, char *out, uint32_t size) {
  return str_get_key_val_eq(text, "\r\n", key, out, size);
}

int str_get_key_val_unquote_buf(const char *text, const char *item_seps, int kv_sep, const char *key,
                                char *out, uint32_t size) {
  // The value is copied with its quotes and stripped in out afterwards, so size must count them:
  // "ab" in double quotes needs 5 bytes, not 3.
  if (str_get_key_val_buf(text, item_seps, kv_sep, key, out, size) != 0) return -1;
  switch (out[0]) {
    case '\'': str_strip_pair(out, '\'', '\''); break;
    case '"': str_strip_pair(out, '"', '"'); break;
    case '[': str_strip_pair(out, '[', ']'); break;
    default: break;
  }
  return 0;
}

int str_get_line_key_val_unquote_buf(const char *text, const char *key, char *out, uint32_t size) {
  return str_get_key_val_unquote_buf(text, "\n", '=', key, out, size);
}

int str_get_key_bracket_val_buf(const char *text, const char *key, char *out, uint32_t size) {
  // The whole value goes into a local buffer, so out needs room just for the text inside the
  // brackets.
  char val[kTokenSize];
  if (out == NULL || str_get_key_val_buf(text, "\n", '=', key, val, sizeof val) != 0) return -1;
  const char *open = strchr(val, '[');
  if (open == NULL) return -1;
  // Searching from open ignores any "]" before it and keeps inner brackets: "x[a[1]]y" gives
  // "a[1]".
  const char *close = strrchr(open, ']');
  if (close == NULL) return -1;
  const size_t n = static_cast<size_t>(close - open - 1);
  if (size < n + 1) return -1;
  memcpy(out, open + 1, n);
  out[n] = '\0';
  return 0;
}

int str_get_key_by_val_buf(const char *text, const char *item_seps, int kv_sep, const char *val, char *out,
                           int size) {
  if (text == NULL || val == NULL || out == NULL || size <= 0 || kv_sep == '\0') return -1;
  ItemWalk walk(text, item_seps);
  while (char *tok = walk.next()) {
    char *sep = strchr(tok, kv_sep);
    // Unlike the lookup by key, an item without kv_sep does not end the search.
    if (sep == NULL) continue;
    *sep = '\0';
    if (strcmp(str_trim(sep + 1), val) == 0)
      return str_safecopy(out, static_cast<unsigned>(size), str_trim(tok)) == 0 ? 0 : -1;
  }
  return -1;
}

int str_get_url_arg(const char *text, const char *key, char *out, uint32_t size) {
  char val[kTokenSize];
  if (str_get_key_val_eq(text, "&", key, val, sizeof val) != 0) return -1;
  // Decoded only after the split at "&", so an encoded %26 inside a value does not end the item.
  // The key is compared in its undecoded form.
  return str_unescape_url_args(val, out, size);
}

char *str_add_url_arg(char *buf, uint32_t size, const char *key, const char *value) {
  char enc[kTokenSize];
  if (buf == NULL || key == NULL) return buf;
  // Encoding into a separate buffer first means a failure here has not touched buf. The key itself
  // is appended as given, without encoding.
  if (str_escape_url_args(value != NULL ? value : "", enc, sizeof enc) != 0) return buf;
  strcat_printf(buf, size, "%s%s=%s", buf[0] != '\0' ? "&" : "", key, enc);
  return buf;
}

int str_set_key_val(char *buf, uint32_t size, const char *seps, int mode, const char *key, const char *value) {
  if (buf == NULL || size == 0 || seps == NULL || key == NULL || value == NULL || mode < 1 || mode > 4)
    return -1;
  str_vector_t items;
  str_vector_init(&items, STR_VECTOR_SKIP_EMPTY);
  // As large as buf, so a list that fits here also fits when copied back; buf keeps the old list
  // until then.
  char *work = static_cast<char *>(os_malloc(size));
  if (work == NULL || str_split(buf, seps, &items) != 0) {
    os_free(work);
    str_vector_exit(&items);
    return -1;
  }
  work[0] = '\0';
  const size_t klen = strlen(key);
  const bool replace = mode == 1 || mode == 3;
  bool matched = false;
  bool fits = true;
  // With key a, value 9 and seps ",", the list "a=1,b=2,a=3" becomes "a=9,b=2,a=9" in modes 1 and
  // 3 and "b=2" in mode 4. Mode 2 finds a match and keeps each item as it is.
  for (uint32_t i = 0; i < items.count && fits; i++) {
    const char *item = items.items[i];
    // The key must start the item exactly; blanks are not trimmed here as they are in the lookups.
    if (begins_with_key_eq(item, key, klen)) {
      matched = true;
      if (mode == 4) continue;
      if (replace) {
        fits = strcat_printf(work, size, "%s=%s%s", key, value, seps) >= 0;
        continue;
      }
    }
    fits = strcat_printf(work, size, "%s%s", item, seps) >= 0;
  }
  // Mode 3 and mode 4 never add a key, so without a match they just rejoin the items.
  if (fits && !matched && (mode == 1 || mode == 2))
    fits = strcat_printf(work, size, "%s=%s%s", key, value, seps) >= 0;
  str_vector_exit(&items);
  // Either the whole rewritten list or the old one: never a list cut short.
  if (fits) {
    // Each item was written with seps after it, so the last one is taken off before the copy.
    str_del_tail_str(work, seps);
    memcpy(buf, work, strlen(work) + 1);
  }
  os_free(work);
  return fits ? 0 : -1;
}

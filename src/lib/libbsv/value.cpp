/*
 * Decodes packed binary records by a text schema such as "a-u32,b|c-str": numbers first, at fixed
 * offsets without padding, then NUL-terminated strings of varying length. bsv_value_init parses
 * the schema twice, once to count the fields and once to fill the field table, and indexes the
 * names; the getters then read a field by position or by name. Numbers come straight from their
 * offset, while string offsets are found by a walk whose progress is kept in the context. Reading
 * a string therefore writes to the context, so threads sharing one need their own locking.
 */
#include <stdint.h>
#include <string.h>

#include <bit>

#include "libbsv/bsv.h"
#include "libbsv/bsv_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"

namespace {

struct type_word {
  const char *word;
  int32_t code;
  // Bytes the number takes in the record; the parser adds it to the running offset, and
  // load_number picks the load width by it.
  int32_t size;
};

constexpr type_word kTypeWords[] = {
    {"u64", VALUE_TYPE_U64, 8},
    {"u32", VALUE_TYPE_U32, 4},
    {"u16", VALUE_TYPE_U16, 2},
    {"u8", VALUE_TYPE_U8, 1},
};

constexpr int kHostBigEndian = std::endian::native == std::endian::big ? 1 : 0;

// Stores one field; v NULL only counts. False for a name that does not fit.
bool add_field(bsv_value_t *v, int n, const char *name, size_t name_len, int32_t type, int32_t size,
               int32_t offset) {
  // The length must leave room for the NUL, so the longest name is BSV_FIELD_NAME_MAX - 1 bytes.
  // The counting pass makes this check too, so a bad name is found before anything is allocated.
  if (name_len == 0 || name_len >= BSV_FIELD_NAME_MAX) return false;
  if (v == nullptr) return true;
  bsv_value_item_t *it = &v->val[n];
  memcpy(it->name, name, name_len);
  it->name[name_len] = '\0';
  it->type = type;
  it->size = size;
  it->offset = offset;
  return true;
}

// Offset of string field idx in rec, walking from the first string over the
// strings before it. -1 when a string before it lacks its NUL within len or
// the field starts at or past len.
int32_t str_offset(bsv_value_t *ctx, const uint8_t *rec, int len, int idx) {
  // The cached offsets belong to one pointer and length pair. A buffer refilled in place with the
  // same length looks unchanged here, so bsv_value_reset must be called before its strings are
  // read.
  if (ctx->data != rec || ctx->data_len != len) {
    ctx->data = rec;
    ctx->data_len = len;
    ctx->str_known = ctx->first_str + 1;  // the first string's offset is fixed
  }
  // str_known is one past the last field whose offset is known. For "a-u32,b|c-str" it starts at
  // 2: b is fixed at 4, and c is still to be found.
  if (idx < ctx->str_known) {
    int32_t off = ctx->val[idx].offset;
    // A known offset may equal len, when the string before it ended the record exactly; there is
    // then no byte left to read.
    return off < len ? off : -1;
  }
  int k = ctx->str_known - 1;
  int32_t off = ctx->val[k].offset;
  for (; k < idx; k++) {
    if (off < 0 || off >= len) return -1;
    // With b at 4 holding "hi", the NUL is at 6, so c gets offset 7 and str_known becomes 3.
    // Progress is saved at each step, so a later call resumes there even if this walk fails
    // further on.
    const void *nul = memchr(rec + off, 0, (size_t)(len - off));
    if (nul == nullptr) return -1;
    off = (int32_t)((const uint8_t *)nul - rec) + 1;
    ctx->val[k + 1].offset = off;
    ctx->str_known = k + 2;
  }
  return off < len ? off : -1;
}

// A number field within len, or false.
bool load_number(const bsv_value_t *ctx, const uint8_t *rec, int len, int idx, uint64_t *out) {
  const bsv_value_item_t *it = &ctx->val[idx];
  // Refuses a field that reaches past the record: a 4-byte field at offset 4 needs len of at least
  // 8. String fields have size -1 and must be kept out by the caller.
  if (rec == nullptr || len < 0 || it->offset < 0 || it->offset + it->size > len) return false;
  int swap = ctx->big_endian != kHostBigEndian;
  switch (it->size) {
    case 1: *out = rec[it->offset]; return true;
    case 2: *out = mem_load_u16(swap, rec, (uint32_t)it->offset); return true;
    case 4: *out = mem_load_u32(swap, rec, (uint32_t)it->offset); return true;
    case 8: *out = mem_load_u64(swap, rec, (uint32_t)it->offset); return true;
  }
  return false;
}

// A string field whose NUL lies within len, or NULL.
const char *load_str(bsv_value_t *ctx, const uint8_t *rec, int len, int idx) {
  if (rec == nullptr || len <= 0) return nullptr;
  int32_t off = str_offset(ctx, rec, len, idx);
  if (off < 0) return nullptr;
  // The walk checks only the strings before idx, so this field's own terminator still has to be
  // found before the pointer can be used as a C string.
  if (memchr(rec + off, 0, (size_t)(len - off)) == nullptr) return nullptr;
  return (const char *)rec + off;
}

// Gives 0 when the field does not fit in the record, which looks the same as a stored 0. Callers
// that must tell them apart use bsv_value_get or bsv_value_get_by_name.
uint64_t get_number(bsv_value_t *ctx, const void *rec, int len, int idx) {
  PL_CHK_ASSERT_TXT(idx >= 0 && idx < ctx->count_idx, "idx < ctx->count_idx", 0);
  PL_CHK_ASSERT_TXT(ctx->val[idx].type != VALUE_TYPE_STRING, "ctx->val[idx].type!=VALUE_TYPE_STRING", 0);
  uint64_t n = 0;
  if (!load_number(ctx, (const uint8_t *)rec, len, idx, &n)) return 0;
  return n;
}

}  // namespace

// Returns the number of fields or -1. With v NULL it only counts and checks; otherwise v->val must
// already hold that many items. An empty schema gives 0, one trailing comma is accepted, and an
// empty token between commas is an error.
int value_get_info(bsv_value_t *v, const char *schema) {
  if (schema == nullptr) return -1;
  int n = 0;
  int32_t offset = 0;
  bool in_strings = false;
  const char *p = schema;
  while (*p != '\0') {
    const char *end = strchr(p, ',');
    size_t tlen = end ? (size_t)(end - p) : strlen(p);
    char buf[BSV_FIELD_TOKEN_MAX];
    // An overlong token is cut so that it can still be logged; the tlen test below then rejects
    // it.
    size_t keep = tlen < sizeof(buf) ? tlen : sizeof(buf) - 1;
    memcpy(buf, p, keep);
    buf[keep] = '\0';
    p += tlen;
    if (*p == ',') p++;
    // The first dash splits name from type, so a name cannot contain one: "a-b-u8" is read as type
    // "b-u8" and refused.
    char *dash = strchr(buf, '-');
    if (dash == nullptr || tlen >= sizeof(buf)) {
      BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", buf, schema);
      return -1;
    }
    *dash = '\0';
    const char *word = dash + 1;
    if (strcmp(word, "str") == 0) {
      const char *name = buf;
      // A second str token continues the one group: its strings follow the
      // earlier ones, so their offsets are found by the walk too.
      bool first = !in_strings;
      in_strings = true;
      for (;;) {
        const char *bar = strchr(name, '|');
        size_t nlen = bar ? (size_t)(bar - name) : strlen(name);
        // Only the first string has an offset known from the schema. The others get -1 until
        // str_offset fills them in for a given record.
        if (!add_field(v, n, name, nlen, VALUE_TYPE_STRING, -1, first ? offset : -1)) {
          BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", buf, schema);
          return -1;
        }
        if (first && v != nullptr) v->first_str = n;
        first = false;
        n++;
        if (bar == nullptr) break;
        name = bar + 1;
      }
      continue;
    }
    const type_word *tw = nullptr;
    for (const type_word &t : kTypeWords) {
      if (strcmp(word, t.word) == 0) tw = &t;
    }
    if (tw == nullptr) {
      BSV_LOG(LOG2_ERR, "type=[%s] error\n", word);
      return -1;
    }
    // Numbers have fixed offsets only before the variable-length strings.
    if (in_strings || !add_field(v, n, buf, strlen(buf), tw->code, tw->size, offset)) {
      BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", buf, schema);
      return -1;
    }
    // Fields are packed: "a-u8,b-u32" puts a at 0 and b at 1, and a string after them would start
    // at 5.
    offset += tw->size;
    n++;
  }
  return n;
}

bsv_value_t *bsv_value_init(const char *schema, int big_endian) {
  BSV_LOG(LOG2_VERB, "==>\n");
  int n = value_get_info(nullptr, schema);
  if (n < 0) {
    BSV_LOG(LOG2_DBG, "value_get_info failed\n");
    return nullptr;
  }
  bsv_value_t *v = (bsv_value_t *)os_malloc0(sizeof(bsv_value_t));
  if (v == nullptr) return nullptr;
  // Only the pointer is kept, so the schema text must stay valid for as long as v->schema is used.
  v->schema = schema;
  v->big_endian = big_endian ? 1 : 0;
  // Set before the filling pass, which overwrites it when the schema has a string; -1 remains for
  // a schema of numbers alone.
  v->first_str = -1;
  v->count_idx = n;
  if (n > 0) {
    v->val = (bsv_value_item_t *)os_calloc((unsigned)n, sizeof(bsv_value_item_t));
    if (v->val == nullptr) {
      os_free(v);
      return nullptr;
    }
  }
  // The counting pass accepted this same schema, so the result needs no second check.
  value_get_info(v, schema);
  v->index = str_map_new(STR_MAP_INLINE_KEY);
  if (v->index == nullptr) {
    os_free(v->val);
    os_free(v);
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    // Positions are stored plus one, so that field 0 is not stored as NULL, which the lookup
    // treats as an unknown name.
    if (str_map_add(v->index, v->val[i].name, (const void *)(uintptr_t)(i + 1)) != 0) {
      str_map_free(v->index);
      os_free(v->val);
      os_free(v);
      return nullptr;
    }
  }
  str_map_sort(v->index);
  return v;
}

int bsv_value_exit(bsv_value_t *ctx) {
  PL_ASSERT_TXT(ctx != nullptr, "ctx!=NULL");
  str_map_free(ctx->index);
  os_free(ctx->val);
  os_free(ctx);
  return 0;
}

int bsv_value_get_count(bsv_value_t *ctx) { return ctx->count_idx; }

// Looks up by position despite its name. The item belongs to ctx, and the offset of a string after
// the first is that of the last record walked, or -1 before that.
bsv_value_item_t *bsv_value_get_name(bsv_value_t *ctx, int idx) {
  if (idx < 0 || idx >= ctx->count_idx) return nullptr;
  return &ctx->val[idx];
}

void bsv_value_reset(bsv_value_t *ctx) {
  // load_str refuses a NULL record, so no readable record can match this state and the next string
  // read starts a new walk.
  ctx->data = nullptr;
  ctx->data_len = 0;
  ctx->str_known = 0;
}

// out must have room for 8 bytes, though it need not be aligned. It is zeroed first, so a failure
// leaves 0 there; a string is stored as its address within rec.
int bsv_value_get(void *out, bsv_value_t *ctx, const void *rec, int len, int idx) {
  uint64_t n = 0;
  memcpy(out, &n, sizeof(n));
  PL_CHK_ASSERT_TXT(idx >= 0 && idx < ctx->count_idx, "idx<ctx->count_idx", -1);
  if (ctx->val[idx].type == VALUE_TYPE_STRING) {
    const char *s = load_str(ctx, (const uint8_t *)rec, len, idx);
    if (s == nullptr) return -1;
    n = (uintptr_t)s;
  } else if (!load_number(ctx, (const uint8_t *)rec, len, idx, &n)) {
    return -1;
  }
  memcpy(out, &n, sizeof(n));
  return 0;
}

// The width in the name is only that of the result: a u32 field holding 0x12345 comes back as
// 0x45.
uint8_t bsv_value_get_u8(bsv_value_t *ctx, const void *rec, int len, int idx) {
  return (uint8_t)get_number(ctx, rec, len, idx);
}
uint16_t bsv_value_get_u16(bsv_value_t *ctx, const void *rec, int len, int idx) {
  return (uint16_t)get_number(ctx, rec, len, idx);
}
uint32_t bsv_value_get_u32(bsv_value_t *ctx, const void *rec, int len, int idx) {
  return (uint32_t)get_number(ctx, rec, len, idx);
}
uint64_t bsv_value_get_u64(bsv_value_t *ctx, const void *rec, int len, int idx) {
  return get_number(ctx, rec, len, idx);
}

// The result points into rec and is valid only while that buffer is unchanged.
const char *bsv_value_get_str(bsv_value_t *ctx, const void *rec, int len, int idx) {
  PL_CHK_ASSERT_TXT(idx >= 0 && idx < ctx->count_idx, "idx < ctx->count_idx", nullptr);
  PL_CHK_ASSERT_TXT(ctx->val[idx].type == VALUE_TYPE_STRING, "ctx->val[idx].type==VALUE_TYPE_STRING", nullptr);
  return load_str(ctx, (const uint8_t *)rec, len, idx);
}

int bsv_value_get_by_name(bsv_value_t *ctx, const void *rec, int len, const char *name, value2_t *out) {
  if (name == nullptr) return -1;
  uintptr_t pos = (uintptr_t)str_map_get(ctx->index, name);
  if (pos == 0) return -1;
  int idx = (int)pos - 1;
  const bsv_value_item_t *it = &ctx->val[idx];
  // An unknown name leaves out untouched, but from here on a failure leaves the field's type with
  // a zero value.
  out->type = it->type;
  out->value.u64 = 0;
  if (it->type == VALUE_TYPE_STRING) {
    const char *s = load_str(ctx, (const uint8_t *)rec, len, idx);
    if (s == nullptr) return -1;
    out->value.str = const_cast<char *>(s);
    return 0;
  }
  uint64_t n = 0;
  if (!load_number(ctx, (const uint8_t *)rec, len, idx, &n)) return -1;
  // Storing through the member of the field's own width lets the caller read that member back
  // correctly on either byte order.
  switch (it->type) {
    case VALUE_TYPE_U8: out->value.u8 = (uint8_t)n; break;
    case VALUE_TYPE_U16: out->value.u16 = (uint16_t)n; break;
    case VALUE_TYPE_U32: out->value.u32 = (uint32_t)n; break;
    default: out->value.u64 = n; break;
  }
  return 0;
}

int bsv_value_clear(int *out) {
  *out = 0;
  return 0;
}

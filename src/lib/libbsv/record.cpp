/*
 * Writes log records as packed bytes and reads them back. The pack functions store numbers at
 * fixed offsets and then append six strings, while the unpack functions fetch fields by index
 * through a decoder made from the schema. Offsets, string order and indexes must therefore all
 * change together with the schema. bsv_type_open_value picks the decoder that fits a record type.
 */
#include <stdio.h>
#include <string.h>

#include "libbsv/bsv.h"
#include "libbsv/bsv_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/string/str_safe.h"

namespace {

// Ties a type number to its layout and byte order. The two orders of a layout share one schema and
// differ only in big_endian.
struct record_type {
  int type;
  const char *schema;
  int big_endian;
};

constexpr record_type kTypes[] = {
    {BSV_TYPE_LOG, BSV_SCHEMA_LOG, 0},       {BSV_TYPE_LOG_BE, BSV_SCHEMA_LOG, 1},
    {BSV_TYPE_LOG3, BSV_SCHEMA_LOG3, 0},     {BSV_TYPE_ORIGIN, BSV_SCHEMA_ORIGIN, 0},
    {BSV_TYPE_ORIGIN_BE, BSV_SCHEMA_ORIGIN, 1},
};

const record_type *find_type(int type) {
  for (const record_type &t : kTypes) {
    if (t.type == type) return &t;
  }
  BSV_LOG(LOG2_ERR, "type=%d error: not found\n", type);
  return nullptr;
}

// Numbers go in host order, which makes the record type 1 (or 3) on the
// little-endian hosts the program runs on.
void pack_header(uint8_t *r) {
  os_timespec_t now;
  os_time_now(&now);
  mem_store_u64(0, r, 0, (uint64_t)now.sec);
  // Nanoseconds become microseconds: 123456789 is stored as 123456.
  mem_store_u32(0, r, 8, (uint32_t)(now.nsec / 1000));
  mem_store_u32(0, r, 12, (uint32_t)os_getpid());
  mem_store_u32(0, r, 16, (uint32_t)os_gettid());
}

int pack_strings(uint8_t *area, const char *tag, const char *file, int line, const char *func,
                 const char *msg) {
  char tname[256];
  os_thread_name_get(tname, sizeof(tname));
  char lbuf[128];
  snprintf(lbuf, sizeof(lbuf), "%d", line);
  // The order matches fields 5 to 10 of the log schema and 7 to 12 of log3. A null pointer ends
  // the list, so null arguments are turned into "" first; otherwise a missing tag would cut off
  // everything after it.
  return mem_add_strs2(area, BSV_LOG_STR_MAX, str_or_empty(tag), tname, str_or_empty(file), lbuf, str_or_empty(func),
                       str_or_empty(msg), (const char *)nullptr);
}

// Reads string field idx; a missing one reads as "" and clears *ok.
const char *str_or_empty(bsv_value_t *v, const void *rec, int len, int idx, bool *ok) {
  const char *s = bsv_value_get_str(v, rec, len, idx);
  if (s == nullptr) {
    *ok = false;
    return "";
  }
  return s;
}

}  // namespace

// Null for an unknown type. The caller releases the decoder with bsv_value_exit.
bsv_value_t *bsv_type_open_value(int type) {
  const record_type *t = find_type(type);
  if (t == nullptr) return nullptr;
  return bsv_value_init(t->schema, t->big_endian);
}

// An unknown type also gives 0, so the result alone does not show that the type exists.
int bsv_type_get_os_endian(int type) {
  const record_type *t = find_type(type);
  return t != nullptr ? t->big_endian : 0;
}

// rec must have room for BSV_LOG_HDR_LEN + BSV_LOG_STR_MAX bytes, as no size is passed. Returns
// the bytes used, or -1 when the strings cannot be added.
int bsv_log_pack(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg) {
  uint8_t *r = (uint8_t *)rec;
  pack_header(r);
  r[20] = (uint8_t)level;
  int n = pack_strings(r + BSV_LOG_HDR_LEN, tag, file, line, func, msg);
  return n < 0 ? -1 : BSV_LOG_HDR_LEN + n;
}

int bsv_log3_pack(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg) {
  uint8_t *r = (uint8_t *)rec;
  pack_header(r);
  // These two fields hold constants, read back as cpu_num 1 and irql 2. They push the level from
  // byte 20, where bsv_log_pack puts it, to byte 23.
  mem_store_u16(0, r, 20, 1);
  r[22] = 2;
  r[23] = (uint8_t)level;
  int n = pack_strings(r + BSV_LOG3_HDR_LEN, tag, file, line, func, msg);
  return n < 0 ? -1 : BSV_LOG3_HDR_LEN + n;
}

// Fills out as far as it can even when it returns -1, and its strings are not null in either case.
// Those found point into rec, so out is good only as long as rec stays unchanged.
int bsv_log_unpack(const void *rec, int len, bsv_value_t *v, bsv_log_t *out) {
  bsv_value_reset(v);
  // Eleven fields are five numbers and six strings; another count means that v was opened for a
  // different layout.
  bool ok = len >= BSV_LOG_HDR_LEN && bsv_value_get_count(v) == 11;
  memset(out, 0, sizeof(*out));
  out->sec = bsv_value_get_u64(v, rec, len, 0);
  out->usec = bsv_value_get_u32(v, rec, len, 1);
  out->pid = bsv_value_get_u32(v, rec, len, 2);
  out->tid = bsv_value_get_u32(v, rec, len, 3);
  out->level = bsv_value_get_u8(v, rec, len, 4);
  out->tag = str_or_empty(v, rec, len, 5, &ok);
  out->tid_name = str_or_empty(v, rec, len, 6, &ok);
  out->file = str_or_empty(v, rec, len, 7, &ok);
  out->line = str_or_empty(v, rec, len, 8, &ok);
  out->func = str_or_empty(v, rec, len, 9, &ok);
  out->msg = str_or_empty(v, rec, len, 10, &ok);
  return ok ? 0 : -1;
}

int bsv_log3_unpack(const void *rec, int len, bsv_value_t *v, bsv_log3_t *out) {
  bsv_value_reset(v);
  // Thirteen fields: the eleven of the log layout plus cpu_num and irql, which shift the level to
  // index 6 and the strings to 7 and up.
  bool ok = len >= BSV_LOG3_HDR_LEN && bsv_value_get_count(v) == 13;
  memset(out, 0, sizeof(*out));
  out->sec = bsv_value_get_u64(v, rec, len, 0);
  out->usec = bsv_value_get_u32(v, rec, len, 1);
  out->pid = bsv_value_get_u32(v, rec, len, 2);
  out->tid = bsv_value_get_u32(v, rec, len, 3);
  out->cpu_num = bsv_value_get_u16(v, rec, len, 4);
  out->irql = bsv_value_get_u8(v, rec, len, 5);
  out->level = bsv_value_get_u8(v, rec, len, 6);
  out->tag = str_or_empty(v, rec, len, 7, &ok);
  out->tid_name = str_or_empty(v, rec, len, 8, &ok);
  out->file = str_or_empty(v, rec, len, 9, &ok);
  out->line = str_or_empty(v, rec, len, 10, &ok);
  out->func = str_or_empty(v, rec, len, 11, &ok);
  out->msg = str_or_empty(v, rec, len, 12, &ok);
  return ok ? 0 : -1;
}

// Typed, named tag-length-value messages: the growable buffer a request is
// built in, the field constructors, the trim of a field written in place, and
// the checked parse of a received message against a field policy.
//
// Wire form of one attribute (every number big-endian):
//   header word: bit 31 named flag, bits 24-30 type, bits 0-23 raw length
//   (header included); then the payload; then zero padding to a multiple of
//   4. A named attribute's payload starts with a name header: 16-bit name
//   length N, the name, a 0, zeros to a multiple of 4; its data follows.
// A message is one unnamed head attribute whose payload is its fields.
//
// Attributes are read byte-wise, so a received message need not be aligned.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#define BLOB_ATTR_NAMED 0x80000000u
#define BLOB_ATTR_TYPE_MASK 0x7F000000u
#define BLOB_ATTR_TYPE_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00FFFFFFu
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_HDR_LEN 4
#define BLOB_ATTR_RAW_MAX 0xFFFFFF

// Added to a head's offset to form a nesting cookie, so that offset 0 never
// gives a NULL cookie.
#define BLOB_NEST_COOKIE_BIAS 0x01234567u

// How deep blobmsg_list_valid follows nested arrays and tables.
#define BLOBMSG_NEST_MAX 32

enum {
  BLOBMSG_TYPE_UNSPEC = 0,
  BLOBMSG_TYPE_ARRAY = 1,
  BLOBMSG_TYPE_TABLE = 2,
  BLOBMSG_TYPE_BINARY = 3,
  BLOBMSG_TYPE_STRING = 4,
  BLOBMSG_TYPE_INT64 = 5,
  BLOBMSG_TYPE_INT32 = 6,
  BLOBMSG_TYPE_INT16 = 7,
  BLOBMSG_TYPE_INT8 = 8,
  BLOBMSG_TYPE_LAST = 8,
};

// One attribute; the payload follows the header word in memory. Byte-sized
// members keep the type free of alignment needs.
typedef struct blob_attr_s {
  uint8_t id_len[4];
} blob_attr_t;

typedef struct blob_buf_s blob_buf_t;

// Makes room for `shortfall` more bytes; false when it could not.
typedef bool (*blob_grow_proc_t)(blob_buf_t *buf, int shortfall);

struct blob_buf_s {
  blob_attr_t *head;      // current head attribute, inside buf
  blob_grow_proc_t grow;  // installed by the first start when NULL
  int32_t buflen;         // allocated bytes
  void *buf;              // NULL before the first start and after release
};

// A reply field descriptor. A row with a NULL name is skipped; type 0
// accepts any type.
typedef struct blobmsg_policy_s {
  const char *name;
  int32_t type;
} blobmsg_policy_t;

// ---- Accessors (no side effects) -------------------------------------------
// They read the header of an attribute whose 4 header bytes are readable.
uint32_t blob_attr_raw_len(const blob_attr_t *attr);
unsigned blob_attr_type(const blob_attr_t *attr);
bool blob_attr_named(const blob_attr_t *attr);
// Payload length: raw length - 4, or 0 for a raw length below 4.
uint32_t blob_attr_len(const blob_attr_t *attr);
// Raw length rounded up to a multiple of 4.
uint32_t blob_attr_pad_len(const blob_attr_t *attr);
void *blob_attr_data(const blob_attr_t *attr);

// The following read the name header and are meant for attributes that
// passed blobmsg_attr_valid (or were built here).
// Name length N of a named attribute; 0 for an unnamed one.
uint32_t blobmsg_name_len(const blob_attr_t *attr);
const char *blobmsg_name(const blob_attr_t *attr);  // "" when unnamed
// Name header length: (N + 6) rounded down to a multiple of 4; 0 unnamed.
uint32_t blobmsg_hdr_len(uint32_t name_len);
void *blobmsg_attr_data(const blob_attr_t *attr);
// Data length; 0 when the name header claims more than the payload.
uint32_t blobmsg_attr_data_len(const blob_attr_t *attr);

// Values of validated fields (big-endian on the wire).
uint8_t blobmsg_get_u8(const blob_attr_t *attr);
uint16_t blobmsg_get_u16(const blob_attr_t *attr);
uint32_t blobmsg_get_u32(const blob_attr_t *attr);
uint64_t blobmsg_get_u64(const blob_attr_t *attr);
const char *blobmsg_get_string(const blob_attr_t *attr);

// ---- Building ---------------------------------------------------------------
// Begins a new message in the buffer: a head of `type` with no payload.
// 0, or -1 when the buffer could not grow (the buffer is left as it was).
int blob_buf_start(blob_buf_t *buf, int type);
// Frees the memory; the buffer is empty again.
void blob_buf_release(blob_buf_t *buf);
// The default grow procedure: whole 256-byte units, new bytes zeroed.
bool blob_buf_grow_default(blob_buf_t *buf, int shortfall);
// A grow procedure for buffers that are built again and again (a
// connection's requests): below 64 KiB the size at least doubles, in
// whole 256-byte units; from there on it is what is needed in whole
// 4096-byte units. The new bytes are not cleared (an append clears its
// padding and a field's name room; its payload is the caller's). The bytes
// held are kept; false (buffer unchanged) when memory is short or the size
// would pass INT32_MAX.
bool blob_buf_grow_room(blob_buf_t *buf, int shortfall);

// Appends an unnamed attribute of payload_len bytes (not cleared; padding
// zeroed) to the head. NULL when payload_len is negative, the attribute or
// the head would pass the 24-bit raw length, or the buffer could not grow.
// Every address into the buffer is stale after an append.
blob_attr_t *blob_attr_append(blob_buf_t *buf, int type, int payload_len);
// Appends a named attribute: the name header of name (NULL is "") then
// data_len data bytes (not cleared), whose address goes to *data.
blob_attr_t *blobmsg_attr_new(blob_buf_t *buf, int type, const char *name, int data_len,
                              void **data);
// blobmsg_attr_new and a copy of len bytes of data. 0 or -1.
int blobmsg_add_bytes(blob_buf_t *buf, int type, const char *name, const void *data, int len);
// A named binary field with room for len bytes written in place afterwards.
blob_attr_t *blobmsg_reserve_binary(blob_buf_t *buf, const char *name, int len, void **data);
// Shrinks the data of attr, the last field of the head, to new_len bytes and
// the head with it; the bytes from the new end to the field's padded end
// are zeroed. 0, or -1 when attr is not the head's last field or new_len is
// outside 0..data length (nothing changes then).
int blobmsg_trim(blob_buf_t *buf, blob_attr_t *attr, int new_len);

// A string field with room for maxlen text bytes and the terminator; it must
// stay the last field until committed. _grow enlarges the last field to
// maxlen (the text so far is kept; the returned address replaces the old).
// _commit trims it to the text's length + 1 and clears the padding; the
// room's last byte is always kept as a terminator. NULL or -1 on failure.
char *blobmsg_str_reserve(blob_buf_t *buf, const char *name, int maxlen);
char *blobmsg_str_grow(blob_buf_t *buf, int maxlen);
int blobmsg_str_commit(blob_buf_t *buf);
// A string field holding the formatted text. 0 or -1.
int blobmsg_printf_field(blob_buf_t *buf, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// An unnamed attribute holding a copy of len bytes of data.
blob_attr_t *blob_append(blob_buf_t *buf, int type, const void *data, int len);
// A copy of the whole attribute at attr; len is the readable size there and
// must cover the attribute's raw length (at least 4).
blob_attr_t *blob_append_raw(blob_buf_t *buf, const void *attr, int len);

// Opens a nested attribute as the new head; returns a cookie (the old
// head's offset + BLOB_NEST_COOKIE_BIAS) or NULL. Close with blob_nest_close.
void *blob_nest_open(blob_buf_t *buf, int type);
// A named array (array true) or table as the new head.
void *blobmsg_nest_open(blob_buf_t *buf, const char *name, bool array);
// Adds the nested content to the outer head and makes it the head again.
// 0, or -1 for a cookie that names no enclosing head.
int blob_nest_close(blob_buf_t *buf, void *cookie);

// ---- Reading ------------------------------------------------------------------
// Checks a named field whose raw length was found to fit the message: the
// name header lies inside the payload and ends in 0 (need_name: N > 0), the
// type is at most 8 and the data obeys the type's rule (3/0: any; 4: ends in
// 0; 5..8: exactly 8, 4, 2, 1 bytes; 1/2: content not looked at). An
// unnamed attribute passes only without need_name, its payload as data.
bool blobmsg_attr_valid(const blob_attr_t *attr, bool need_name);

// data/len: a message's payload (after the head's header word, and the
// head's payload length). tb[i] receives the first field matching row i by
// type and name, or NULL. 0; -1 when a candidate field fails validation or
// the arguments are unusable. A field whose length does not fit ends the
// walk quietly. tb entries point into data.
int blobmsg_parse_by_policy(const blobmsg_policy_t *policy, int n, blob_attr_t **tb,
                            const void *data, int len);
// The policy parse, then -1 when a named row found no field.
int blobmsg_parse_all(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                      int len);
// Fills tb in order with the fields whose type matches the next row (type
// 0 matches any), validated without a name; -1 on a field that fails.
int blobmsg_parse_positional(const blobmsg_policy_t *policy, int n, blob_attr_t **tb,
                             const void *data, int len);
// attr (type 1 or 2, its whole padded length readable) holds only fields of
// `type` that pass validation (names required under type 2); nested arrays
// and tables are checked the same way down to BLOBMSG_NEST_MAX levels. The
// walk stops quietly at a nested length that does not fit.
bool blobmsg_list_valid(const blob_attr_t *attr, int type);

// Unnamed parse of attr's payload; a child's type is its index in tb.
enum {
  BLOB_CHECK_UNSPEC = 0,
  BLOB_CHECK_NESTED = 1,
  BLOB_CHECK_BINARY = 2,
  BLOB_CHECK_STRING = 3,  // at least 1 byte, the last 0
  BLOB_CHECK_INT8 = 4,    // 4..7: exactly 1, 2, 4, 8 bytes
  BLOB_CHECK_INT16 = 5,
  BLOB_CHECK_INT32 = 6,
  BLOB_CHECK_INT64 = 7,
};

typedef struct blob_attr_info_s blob_attr_info_t;
struct blob_attr_info_s {
  unsigned type;    // BLOB_CHECK_*
  unsigned minlen;  // payload bounds; maxlen 0 means no upper bound
  unsigned maxlen;
  bool (*validate)(const blob_attr_info_t *info, blob_attr_t *attr);  // may be NULL
};

// tb[0..max) gets the first valid child of each type (info may be NULL:
// no checks); children of a type >= max or failing their row are skipped.
// attr's whole padded length must be readable. Returns the fields taken.
int blob_parse_by_info(const blob_attr_t *attr, blob_attr_t **tb, const blob_attr_info_t *info,
                       int max);

// Equal padded lengths and equal bytes (NULLs are equal only to each other).
bool blob_attr_same(const blob_attr_t *a, const blob_attr_t *b);
// A copy of the attribute's padded length from os_malloc; NULL on failure.
blob_attr_t *blob_attr_dup(const blob_attr_t *attr);

// Building messages: the growable buffer, unnamed and named fields, nesting,
// and trimming a field after its data was written in place.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "blobmsg/blob_imp.h"
#include "blobmsg/blobmsg.h"
#include "libpal/env/pl_alloc.h"

using namespace blob_imp;

namespace {

// Builds a message in one block of memory that may move whenever it grows. The head is the
// attribute now being filled: an append places a field at the head's padded end and then raises
// the head's length. Opening a nest makes the new field the head, and closing it adds the nested
// payload to the outer head. blob_buf_start must come first, since the appending calls refuse a
// buffer without memory, head or grow procedure. Pointers to fields or their data hold only until
// the next growth; offsets and nest cookies stay good.
uint8_t *base(const blob_buf_t *buf) { return static_cast<uint8_t *>(buf->buf); }

uint32_t offset_of(const blob_buf_t *buf, const void *p) {
  return (uint32_t)(static_cast<const uint8_t *>(p) - base(buf));
}

bool usable(const blob_buf_t *buf) {
  return buf != NULL && buf->buf != NULL && buf->head != NULL && buf->grow != NULL;
}

// Makes the buffer hold at least `need` bytes; the head is found again by
// its offset since the memory may move.
bool reserve(blob_buf_t *buf, uint64_t need) {
  // `need` is the total size counted from the start of the block, not the bytes to add.
  if (need <= (uint64_t)buf->buflen) return true;
  if (need > (uint64_t)INT32_MAX) return false;
  // Taken before the call, since afterwards the old head pointer may refer to freed memory.
  uint32_t head_off = offset_of(buf, buf->head);
  if (!buf->grow(buf, (int)(need - (uint64_t)buf->buflen))) return false;
  buf->head = reinterpret_cast<blob_attr_t *>(base(buf) + head_off);
  // A grow procedure may report success and still add less than was asked, so the size is tested
  // again.
  return need <= (uint64_t)buf->buflen;
}

// The last field of the head, or NULL when it has none.
blob_attr_t *last_field(const blob_buf_t *buf) {
  uint8_t *h = reinterpret_cast<uint8_t *>(buf->head);
  uint8_t *cur = h + BLOB_ATTR_HDR_LEN;
  uint8_t *end = h + blob_attr_pad_len(buf->head);
  blob_attr_t *last = NULL;
  while (cur + BLOB_ATTR_HDR_LEN <= end) {
    blob_attr_t *a = reinterpret_cast<blob_attr_t *>(cur);
    uint32_t pad = blob_attr_pad_len(a);
    // A padded length of 0 would keep the walk on the same spot for ever.
    if (pad < BLOB_ATTR_HDR_LEN) break;
    last = a;
    cur += pad;
  }
  return last;
}

bool is_last_field(const blob_buf_t *buf, const blob_attr_t *attr) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(attr);
  const uint8_t *h = reinterpret_cast<const uint8_t *>(buf->head);
  // The range is tested before the attribute's own header is read.
  if (p < h + BLOB_ATTR_HDR_LEN || p >= base(buf) + buf->buflen) return false;
  return p + blob_attr_pad_len(attr) == h + blob_attr_pad_len(buf->head);
}

// Gives the last field `data_len` data bytes, moving its end and the head's.
// Growing may move the buffer: the field is returned at its new address.
blob_attr_t *resize_last(blob_buf_t *buf, blob_attr_t *attr, uint32_t data_len) {
  // Kept as an offset because reserve may move the field.
  uint32_t off = offset_of(buf, attr);
  uint32_t old_pad = blob_attr_pad_len(attr);
  // Swaps the old data length for the new and keeps the headers. A field with a 1-byte name and 9
  // data bytes has raw length 17, padded 20; for 20 data bytes it becomes 28, and a head of 24
  // becomes 32.
  uint64_t raw = (uint64_t)blob_attr_raw_len(attr) - blobmsg_attr_data_len(attr) + data_len;
  if (raw > BLOB_ATTR_RAW_MAX) return NULL;
  uint32_t new_pad = align4((uint32_t)raw);
  uint64_t head_raw = (uint64_t)blob_attr_pad_len(buf->head) - old_pad + new_pad;
  if (head_raw > BLOB_ATTR_RAW_MAX) return NULL;
  if (!reserve(buf, (uint64_t)off + new_pad)) return NULL;
  attr = reinterpret_cast<blob_attr_t *>(base(buf) + off);
  // The limits and the memory are settled before either length changes, so a failure leaves the
  // message as it was.
  set_raw_len(attr, (uint32_t)raw);
  set_raw_len(buf->head, (uint32_t)head_raw);
  return attr;
}

}  // namespace

bool blob_buf_grow_default(blob_buf_t *buf, int shortfall) {
  if (shortfall <= 0) return true;
  // Always adds a multiple of 256 larger than the shortfall: 1 gives 256, 256 gives 512.
  int64_t delta = ((int64_t)shortfall / 256 + 1) * 256;
  int64_t len = (int64_t)buf->buflen + delta;
  if (len > INT32_MAX) return false;
  void *p = os_realloc(buf->buf, (unsigned)len);
  // The old block is still in buf->buf, so a failed growth loses nothing.
  if (p == NULL) return false;
  memset(static_cast<uint8_t *>(p) + buf->buflen, 0, (size_t)delta);
  buf->buf = p;
  buf->buflen = (int32_t)len;
  return true;
}

// Unlike the default procedure, this one leaves the added bytes uncleared, so code that writes
// fields must zero the padding itself.
bool blob_buf_grow_room(blob_buf_t *buf, int shortfall) {
  if (shortfall <= 0) return true;
  if (buf->buflen < 0) return false;
  constexpr int64_t k_double_below = 64 * 1024;
  const int64_t need = (int64_t)buf->buflen + shortfall;
  // Below 64 KiB the size doubles, or takes the rounded need if that is larger: 1024 bytes short
  // by 10 become 2048, and an empty buffer short by 4 gets 256. Above that only the rounding
  // counts: 60000 short by 10000 needs 70000 and gets 73728.
  int64_t len = need < k_double_below ? (int64_t)buf->buflen * 2 : 0;
  // Big messages (a batch request, a block of data) get their own size in
  // whole pages: a connection keeps several of them.
  const int64_t unit = need < k_double_below ? 256 : 4096;
  const int64_t exact = (need + unit - 1) / unit * unit;
  if (len < exact) len = exact;
  // Rounding up can pass the limit although the need does not: 2147483000 would round to
  // 2147483648, so the plain need is used.
  if (len > INT32_MAX) len = need;
  if (len > INT32_MAX) return false;
  void *p = os_realloc(buf->buf, (unsigned)len);
  if (p == NULL) return false;
  buf->buf = p;
  buf->buflen = (int32_t)len;
  return true;
}

int blob_buf_start(blob_buf_t *buf, int type) {
  if (buf == NULL) return -1;
  // With this default, a zero-initialized buffer can be started directly.
  if (buf->grow == NULL) buf->grow = blob_buf_grow_default;
  // Memory from an earlier message is used again; starting over drops its content but not its
  // room.
  if (buf->buf == NULL || buf->buflen < BLOB_ATTR_HDR_LEN) {
    if (buf->buflen < 0) buf->buflen = 0;
    if (!buf->grow(buf, BLOB_ATTR_HDR_LEN - buf->buflen)) return -1;
    if (buf->buf == NULL || buf->buflen < BLOB_ATTR_HDR_LEN) return -1;
  }
  buf->head = static_cast<blob_attr_t *>(buf->buf);
  put_header(buf->head, type, BLOB_ATTR_HDR_LEN);
  return 0;
}

// The grow procedure stays set, so the buffer can be started again later. Until then the appending
// calls refuse it.
void blob_buf_release(blob_buf_t *buf) {
  if (buf == NULL) return;
  os_free(buf->buf);
  buf->buf = NULL;
  buf->buflen = 0;
  buf->head = NULL;
}

blob_attr_t *blob_attr_append(blob_buf_t *buf, int type, int payload_len) {
  if (!usable(buf) || payload_len < 0 || payload_len > BLOB_ATTR_RAW_MAX - BLOB_ATTR_HDR_LEN) return NULL;
  uint32_t raw = BLOB_ATTR_HDR_LEN + (uint32_t)payload_len;
  uint32_t pad = align4(raw);
  // Counting from the head's padded length keeps each field on a 4-byte boundary. Five payload
  // bytes after an empty head make a raw length of 9, padded 12, and the head goes from 4 to 16.
  uint64_t head_raw = (uint64_t)blob_attr_pad_len(buf->head) + pad;
  if (head_raw > BLOB_ATTR_RAW_MAX) return NULL;
  uint32_t off = offset_of(buf, buf->head) + blob_attr_pad_len(buf->head);
  // Room for the padding too: a caller's grow procedure need not keep
  // buflen a multiple of 4.
  if (!reserve(buf, (uint64_t)off + pad)) return NULL;
  blob_attr_t *a = reinterpret_cast<blob_attr_t *>(base(buf) + off);
  put_header(a, type, raw);
  // Cleared here because the block may hold bytes of an earlier message or uncleared new memory.
  memset(base(buf) + off + raw, 0, pad - raw);
  set_raw_len(buf->head, (uint32_t)head_raw);
  return a;
}

blob_attr_t *blobmsg_attr_new(blob_buf_t *buf, int type, const char *name, int data_len,
                              void **data) {
  if (name == NULL) name = "";
  size_t name_len = strlen(name);
  // The name length is stored in 16 bits.
  if (name_len > 0xFFFF || data_len < 0) return NULL;
  uint32_t hdr = blobmsg_hdr_len((uint32_t)name_len);
  if ((uint64_t)hdr + (uint64_t)data_len > BLOB_ATTR_RAW_MAX - BLOB_ATTR_HDR_LEN) return NULL;
  // The name header counts as payload: a 2-byte name and 8 data bytes give 8 + 8, so the raw
  // length is 20. The data bytes are left for the caller to fill.
  blob_attr_t *a = blob_attr_append(buf, type, (int)hdr + data_len);
  if (a == NULL) return NULL;
  store32(a, load32(a) | BLOB_ATTR_NAMED);
  uint8_t *p = payload(a);
  store16(p, (uint16_t)name_len);
  memcpy(p + 2, name, name_len);
  // Writes the name's terminator and the padding, 1 to 4 bytes.
  memset(p + 2 + name_len, 0, hdr - 2 - name_len);
  if (data != NULL) *data = p + hdr;
  return a;
}

// The data must not lie in this buffer, since the append may move the block before the copy. A
// NULL pointer is accepted when the length is 0.
int blobmsg_add_bytes(blob_buf_t *buf, int type, const char *name, const void *data, int len) {
  if (len > 0 && data == NULL) return -1;
  void *dst;
  if (blobmsg_attr_new(buf, type, name, len, &dst) == NULL) return -1;
  if (len > 0) memcpy(dst, data, (size_t)len);
  return 0;
}

// The caller fills the room through *data and may then shorten the field with blobmsg_trim, as
// long as no other field follows.
blob_attr_t *blobmsg_reserve_binary(blob_buf_t *buf, const char *name, int len, void **data) {
  return blobmsg_attr_new(buf, BLOBMSG_TYPE_BINARY, name, len, data);
}

int blobmsg_trim(blob_buf_t *buf, blob_attr_t *attr, int new_len) {
  if (!usable(buf) || attr == NULL || !is_last_field(buf, attr)) return -1;
  uint32_t old_len = blobmsg_attr_data_len(attr);
  if (new_len < 0 || (uint32_t)new_len > old_len) return -1;
  uint32_t old_pad = blob_attr_pad_len(attr);
  // Nothing has to move, because only the last field can shrink. From 20 data bytes to 5, with a
  // 1-byte name, the raw length goes from 28 to 13 and the padded one from 28 to 16, so the head
  // loses 12.
  set_raw_len(attr, blob_attr_raw_len(attr) - (old_len - (uint32_t)new_len));
  set_raw_len(buf->head, blob_attr_raw_len(buf->head) - (old_pad - blob_attr_pad_len(attr)));
  // The room was the caller's to fill: what it left behind the new end,
  // up to the field's padded end, goes out as zeros, not as old bytes.
  uint8_t *raw = reinterpret_cast<uint8_t *>(attr);
  memset(raw + blob_attr_raw_len(attr), 0, blob_attr_pad_len(attr) - blob_attr_raw_len(attr));
  return 0;
}

char *blobmsg_str_reserve(blob_buf_t *buf, const char *name, int maxlen) {
  // INT_MAX is refused because the terminator's byte is added to the length.
  if (maxlen < 0 || maxlen == INT_MAX) return NULL;
  void *d;
  if (blobmsg_attr_new(buf, BLOBMSG_TYPE_STRING, name, maxlen + 1, &d) == NULL) return NULL;
  char *s = static_cast<char *>(d);
  // Zeros at both ends make the text empty at first and give it an end however much the caller
  // fills.
  s[0] = 0;
  s[maxlen] = 0;
  return s;
}

char *blobmsg_str_grow(blob_buf_t *buf, int maxlen) {
  if (!usable(buf) || maxlen < 0 || maxlen == INT_MAX) return NULL;
  blob_attr_t *a = last_field(buf);
  if (a == NULL || blob_attr_type(a) != BLOBMSG_TYPE_STRING || !blob_attr_named(a)) return NULL;
  uint32_t old_len = blobmsg_attr_data_len(a);
  // The field only ever grows here; a smaller maxlen just puts a terminator earlier. The returned
  // pointer replaces earlier ones, as the block may have moved.
  if ((uint32_t)maxlen + 1 > old_len) {
    a = resize_last(buf, a, (uint32_t)maxlen + 1);
    if (a == NULL) return NULL;
  }
  char *s = static_cast<char *>(blobmsg_attr_data(a));
  s[maxlen] = 0;
  return s;
}

int blobmsg_str_commit(blob_buf_t *buf) {
  if (!usable(buf)) return -1;
  blob_attr_t *a = last_field(buf);
  if (a == NULL || blob_attr_type(a) != BLOBMSG_TYPE_STRING || !blob_attr_named(a)) return -1;
  uint32_t room = blobmsg_attr_data_len(a);
  // With no data bytes, room - 1 below would wrap.
  if (room == 0) return -1;
  char *s = static_cast<char *>(blobmsg_attr_data(a));
  // A text that filled the terminator's byte too loses its last byte.
  s[room - 1] = 0;
  uint32_t len = (uint32_t)strlen(s);
  // Cuts the field down to the text and its terminator: "abc" written into room for 100 characters
  // leaves 4 of 101 data bytes.
  if (blobmsg_trim(buf, a, (int)len + 1) < 0) return -1;
  uint8_t *p = reinterpret_cast<uint8_t *>(a);
  memset(p + blob_attr_raw_len(a), 0, blob_attr_pad_len(a) - blob_attr_raw_len(a));
  return 0;
}

int blobmsg_printf_field(blob_buf_t *buf, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || n == INT_MAX) return -1;
  void *d;
  if (blobmsg_attr_new(buf, BLOBMSG_TYPE_STRING, name, n + 1, &d) == NULL) return -1;
  // The measuring pass used up the argument list, so it is started again for the pass that writes.
  va_start(ap, fmt);
  vsnprintf(static_cast<char *>(d), (size_t)n + 1, fmt, ap);
  va_end(ap);
  return 0;
}

blob_attr_t *blob_append(blob_buf_t *buf, int type, const void *data, int len) {
  if (len > 0 && data == NULL) return NULL;
  blob_attr_t *a = blob_attr_append(buf, type, len);
  if (a != NULL && len > 0) memcpy(payload(a), data, (size_t)len);
  return a;
}

blob_attr_t *blob_append_raw(blob_buf_t *buf, const void *attr, int len) {
  if (!usable(buf) || attr == NULL || len < BLOB_ATTR_HDR_LEN) return NULL;
  const blob_attr_t *src = static_cast<const blob_attr_t *>(attr);
  uint32_t raw = blob_attr_raw_len(src);
  // The attribute's own length decides how much is copied; `len` is only the limit it must not
  // pass.
  if (raw < BLOB_ATTR_HDR_LEN || raw > (uint32_t)len) return NULL;
  // A source inside this buffer moves with it when the buffer grows.
  const uint8_t *p = static_cast<const uint8_t *>(attr);
  bool inside = p >= base(buf) && p < base(buf) + buf->buflen;
  uint32_t src_off = inside ? offset_of(buf, p) : 0;
  // Type 0 only holds the place: the copy below overwrites the header with the source's type, flag
  // and equal raw length. The padding zeroed by the append stays.
  blob_attr_t *a = blob_attr_append(buf, 0, (int)(raw - BLOB_ATTR_HDR_LEN));
  if (a == NULL) return NULL;
  memmove(a, inside ? base(buf) + src_off : p, raw);
  return a;
}

void *blob_nest_open(blob_buf_t *buf, int type) {
  if (!usable(buf)) return NULL;
  uint32_t head_off = offset_of(buf, buf->head);
  blob_attr_t *a = blob_attr_append(buf, type, 0);
  if (a == NULL) return NULL;
  buf->head = a;
  // The cookie is the outer head's offset, which survives a move of the block. The bias keeps
  // offset 0 apart from the NULL that reports a failure.
  return reinterpret_cast<void *>((uintptr_t)(head_off + BLOB_NEST_COOKIE_BIAS));
}

void *blobmsg_nest_open(blob_buf_t *buf, const char *name, bool array) {
  if (!usable(buf)) return NULL;
  uint32_t head_off = offset_of(buf, buf->head);
  blob_attr_t *a = blobmsg_attr_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, NULL);
  if (a == NULL) return NULL;
  // The outer head counts only the nested header word for now; the nested
  // payload (name header included) is added when the nest closes.
  set_raw_len(buf->head, blob_attr_pad_len(buf->head) - blob_attr_len(a));
  buf->head = a;
  return reinterpret_cast<void *>((uintptr_t)(head_off + BLOB_NEST_COOKIE_BIAS));
}

int blob_nest_close(blob_buf_t *buf, void *cookie) {
  if (!usable(buf)) return -1;
  uintptr_t c = (uintptr_t)cookie;
  if (c < BLOB_NEST_COOKIE_BIAS) return -1;
  uintptr_t off = c - BLOB_NEST_COOKIE_BIAS;
  uint32_t head_off = offset_of(buf, buf->head);
  // The outer head starts before the nested one and on a field boundary. Nests are closed
  // innermost first, since it is the current head's payload that gets added.
  if (off >= head_off || off % BLOB_ATTR_ALIGN != 0) return -1;
  blob_attr_t *outer = reinterpret_cast<blob_attr_t *>(base(buf) + off);
  // The outer head already counts the nested header word. For a nest with a 1-byte name and one
  // 12-byte field, an outer length of 8 gains 16, the name header and the field, and becomes 24.
  uint64_t raw = (uint64_t)blob_attr_pad_len(outer) + blob_attr_len(buf->head);
  if (raw > BLOB_ATTR_RAW_MAX) return -1;
  set_raw_len(outer, (uint32_t)raw);
  buf->head = outer;
  return 0;
}

// Reading received messages. Every length comes from the peer: an attribute
// is looked at only after its header word, its raw length and its padded
// length were found to lie inside the bytes given, and its name header only
// after it was found to lie inside its payload.
#include <string.h>

#include "blobmsg/blob_imp.h"
#include "blobmsg/blobmsg.h"

using namespace blob_imp;

namespace {

// Walks the attributes in [p, p + len) and stops quietly at the first one
// whose header or padded length does not fit.
class AttrWalk {
 public:
  AttrWalk(const void *data, uint32_t len) : p_(static_cast<const uint8_t *>(data)), rem_(len) {}

  const blob_attr_t *next() {
    if (rem_ < BLOB_ATTR_HDR_LEN) return NULL;
    const blob_attr_t *a = reinterpret_cast<const blob_attr_t *>(p_);
    // A raw length below the header's own size would give a negative
    // payload length; such a field is as unusable as one that overruns.
    if (blob_attr_raw_len(a) < BLOB_ATTR_HDR_LEN) return NULL;
    uint32_t pad = blob_attr_pad_len(a);
    if (pad > rem_) return NULL;
    p_ += pad;
    rem_ -= pad;
    return a;
  }

 private:
  const uint8_t *p_;
  uint32_t rem_;
};

bool data_rule(unsigned type, const uint8_t *data, uint32_t len) {
  switch (type) {
    case BLOBMSG_TYPE_STRING: return len >= 1 && data[len - 1] == 0;
    case BLOBMSG_TYPE_INT64: return len == 8;
    case BLOBMSG_TYPE_INT32: return len == 4;
    case BLOBMSG_TYPE_INT16: return len == 2;
    case BLOBMSG_TYPE_INT8: return len == 1;
    default: return type <= BLOBMSG_TYPE_LAST;
  }
}

bool list_valid(const blob_attr_t *attr, int type, int depth) {
  unsigned t = blob_attr_type(attr);
  if (t != BLOBMSG_TYPE_ARRAY && t != BLOBMSG_TYPE_TABLE) return false;
  if (depth > BLOBMSG_NEST_MAX) return false;
  if (blob_attr_named(attr) && !blobmsg_attr_valid(attr, false)) return false;
  bool need_name = t == BLOBMSG_TYPE_TABLE;
  AttrWalk walk(blobmsg_attr_data(attr), blobmsg_attr_data_len(attr));
  while (const blob_attr_t *cur = walk.next()) {
    unsigned ct = blob_attr_type(cur);
    if (type >= 0 && ct != (unsigned)type) return false;
    if (!blobmsg_attr_valid(cur, need_name)) return false;
    // Nested lists are held to the encoding's rules, whatever their types.
    if ((ct == BLOBMSG_TYPE_ARRAY || ct == BLOBMSG_TYPE_TABLE) && !list_valid(cur, -1, depth + 1)) return false;
  }
  return true;
}

bool check_kind(unsigned kind, const blob_attr_t *attr) {
  uint32_t len = blob_attr_len(attr);
  const uint8_t *d = payload(attr);
  switch (kind) {
    case BLOB_CHECK_STRING: return len >= 1 && d[len - 1] == 0;
    case BLOB_CHECK_INT8: return len == 1;
    case BLOB_CHECK_INT16: return len == 2;
    case BLOB_CHECK_INT32: return len == 4;
    case BLOB_CHECK_INT64: return len == 8;
    default: return true;
  }
}

bool args_ok(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data, int len) {
  if (n < 0 || len < 0) return false;
  if (n > 0 && (policy == NULL || tb == NULL)) return false;
  return len == 0 || data != NULL;
}

}  // namespace

bool blobmsg_attr_valid(const blob_attr_t *attr, bool need_name) {
  if (attr == NULL || blob_attr_raw_len(attr) < BLOB_ATTR_HDR_LEN) return false;
  uint32_t plen = blob_attr_len(attr);
  const uint8_t *p = payload(attr);
  const uint8_t *data = p;
  uint32_t dlen = plen;
  if (blob_attr_named(attr)) {
    if (plen < 2) return false;
    uint32_t n = load16(p);
    if (n == 0 && need_name) return false;
    // The name's terminating 0 and the whole name header lie inside the
    // payload; a sender never ends a payload inside its own name header.
    if (n + 3 > plen) return false;
    if (p[2 + n] != 0) return false;
    uint32_t hdr = blobmsg_hdr_len(n);
    if (hdr > plen) return false;
    data = p + hdr;
    dlen = plen - hdr;
  } else if (need_name) {
    return false;
  }
  return data_rule(blob_attr_type(attr), data, dlen);
}

int blobmsg_parse_by_policy(const blobmsg_policy_t *policy, int n, blob_attr_t **tb,
                            const void *data, int len) {
  if (!args_ok(policy, n, tb, data, len)) return -1;
  for (int i = 0; i < n; i++) tb[i] = NULL;
  if (n == 0) return 0;

  // Row name lengths, measured once per parse for the usual small tables.
  enum { kCached = 32 };
  uint32_t name_len[kCached];
  for (int i = 0; i < n && i < kCached; i++) {
    name_len[i] = policy[i].name != NULL ? (uint32_t)strlen(policy[i].name) : 0;
  }

  AttrWalk walk(data, (uint32_t)len);
  while (const blob_attr_t *a = walk.next()) {
    unsigned type = blob_attr_type(a);
    uint32_t alen = blobmsg_name_len(a);
    int valid = -1;  // unknown until a row needs it
    for (int i = 0; i < n; i++) {
      const char *name = policy[i].name;
      if (name == NULL) continue;
      if (policy[i].type != BLOBMSG_TYPE_UNSPEC && (unsigned)policy[i].type != type) continue;
      uint32_t rlen = i < kCached ? name_len[i] : (uint32_t)strlen(name);
      if (rlen != alen) continue;
      if (valid < 0) valid = blobmsg_attr_valid(a, true) ? 1 : 0;
      if (!valid) return -1;
      if (tb[i] == NULL && memcmp(blobmsg_name(a), name, alen) == 0) tb[i] = const_cast<blob_attr_t *>(a);
    }
  }
  return 0;
}

int blobmsg_parse_all(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                      int len) {
  if (blobmsg_parse_by_policy(policy, n, tb, data, len) < 0) return -1;
  for (int i = 0; i < n; i++) {
    // A row without a name never receives a field and so cannot be missing.
    if (policy[i].name != NULL && tb[i] == NULL) return -1;
  }
  return 0;
}

int blobmsg_parse_positional(const blobmsg_policy_t *policy, int n, blob_attr_t **tb,
                             const void *data, int len) {
  if (!args_ok(policy, n, tb, data, len)) return -1;
  for (int i = 0; i < n; i++) tb[i] = NULL;
  int i = 0;
  AttrWalk walk(data, (uint32_t)len);
  while (i < n) {
    const blob_attr_t *a = walk.next();
    if (a == NULL) break;
    if (policy[i].type != BLOBMSG_TYPE_UNSPEC && (unsigned)policy[i].type != blob_attr_type(a)) continue;
    if (!blobmsg_attr_valid(a, false)) return -1;
    tb[i++] = const_cast<blob_attr_t *>(a);
  }
  return 0;
}

bool blobmsg_list_valid(const blob_attr_t *attr, int type) {
  if (attr == NULL || blob_attr_raw_len(attr) < BLOB_ATTR_HDR_LEN) return false;
  return list_valid(attr, type, 0);
}

int blob_parse_by_info(const blob_attr_t *attr, blob_attr_t **tb, const blob_attr_info_t *info,
                       int max) {
  if (attr == NULL || tb == NULL || max <= 0) return 0;
  for (int i = 0; i < max; i++) tb[i] = NULL;
  int found = 0;
  AttrWalk walk(payload(attr), blob_attr_len(attr));
  while (const blob_attr_t *a = walk.next()) {
    unsigned id = blob_attr_type(a);
    if (id >= (unsigned)max || tb[id] != NULL) continue;
    if (info != NULL) {
      const blob_attr_info_t *row = &info[id];
      uint32_t len = blob_attr_len(a);
      if (!check_kind(row->type, a)) continue;
      if (row->minlen != 0 && len < row->minlen) continue;
      if (row->maxlen != 0 && len > row->maxlen) continue;
      if (row->validate != NULL && !row->validate(row, const_cast<blob_attr_t *>(a))) continue;
    }
    tb[id] = const_cast<blob_attr_t *>(a);
    found++;
  }
  return found;
}

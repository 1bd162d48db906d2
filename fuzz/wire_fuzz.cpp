// Received TLV messages and packed file data: the parses must stay inside the
// message, the fields they hand out must lie inside it, and unpacking must
// fail or stay inside the output, whatever the peer sent.
#include "fuzz_common.h"

#include "blobmsg/blobmsg.h"
#include "libpack/pack.h"

namespace {

// Feeds one received message to the policy parser, the positional parser, the parser by info table
// or the unpacker, as the low two bits of the first byte choose; the other bits vary the details.
// Attributes that a parser hands out must lie inside the message. Those of the policy parser are
// also read by type and copied into a new message. The table mixes typed rows with rows that have
// an empty name, no type or no name at all.
const blobmsg_policy_t kPolicy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64},
    {"data", BLOBMSG_TYPE_BINARY}, {"", 0},                            {"l", BLOBMSG_TYPE_ARRAY},
    {"t", BLOBMSG_TYPE_TABLE},     {"x", 0},                           {NULL, 0},
};
// Nine rows, the NULL one included. The result arrays have this size because the parsers are given
// the same count.
constexpr int kRows = sizeof kPolicy / sizeof kPolicy[0];

// The padded end must lie within the message, but the data must end within the raw length, since
// padding is not data. With a raw length of 10, 12 bytes must be in the message and the data must
// stop by byte 10.
void check_inside(const blob_attr_t *a, const uint8_t *msg, size_t n) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
  FUZZ_CHECK(p >= msg && p + blob_attr_pad_len(a) <= msg + n);
  const uint8_t *d = static_cast<const uint8_t *>(blobmsg_attr_data(a));
  FUZZ_CHECK(d >= p + 4 && d + blobmsg_attr_data_len(a) <= p + blob_attr_raw_len(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t cap = in.size(1 << 16);
  std::string rest = in.rest();
  FuzzBuf msg(rest.size());
  memcpy(msg.get(), rest.data(), rest.size());
  const uint8_t *m = reinterpret_cast<const uint8_t *>(msg.get());
  int len = (int)rest.size();

  switch (sel % 4) {
    case 0: {
      blob_attr_t *tb[kRows];
      if (blobmsg_parse_by_policy(kPolicy, kRows, tb, m, len) == 0) {
        blob_buf_t b{};
        FUZZ_CHECK(blob_buf_start(&b, 2) == 0);
        for (blob_attr_t *a : tb) {
          if (a == NULL) continue;
          check_inside(a, m, rest.size());
          // Checked before the reads by type, which do not look at the data length themselves.
          FUZZ_CHECK(blobmsg_attr_valid(a, true));
          switch (blob_attr_type(a)) {
            case BLOBMSG_TYPE_INT32: (void)blobmsg_get_u32(a); break;
            case BLOBMSG_TYPE_INT64: (void)blobmsg_get_u64(a); break;
            case BLOBMSG_TYPE_STRING: FUZZ_CHECK(strlen(blobmsg_get_string(a)) < blobmsg_attr_data_len(a)); break;
            case BLOBMSG_TYPE_ARRAY:
            case BLOBMSG_TYPE_TABLE: (void)blobmsg_list_valid(a, (int)(sel >> 2) % 9); break;
          }
          // Compared at once, since a later append may move the new message and leave this pointer
          // stale.
          blob_attr_t *copy = blob_append_raw(&b, a, (int)blob_attr_raw_len(a));
          FUZZ_CHECK(copy != NULL && memcmp(copy, a, blob_attr_raw_len(a)) == 0);
        }
        blob_buf_release(&b);
      }
      break;
    }
    case 1: {
      blob_attr_t *tb[kRows];
      if (blobmsg_parse_positional(kPolicy, kRows, tb, m, len) == 0) {
        for (blob_attr_t *a : tb)
          if (a != NULL) check_inside(a, m, rest.size());
      }
      break;
    }
    case 2: {
      // The message as one outer attribute whose length fits what was sent.
      if (len >= 4 && blob_attr_pad_len(reinterpret_cast<const blob_attr_t *>(m)) <= (uint32_t)len &&
          blob_attr_raw_len(reinterpret_cast<const blob_attr_t *>(m)) >= 4) {
        // The size tests come first because the parser gets no message length and relies on the
        // outer header. Six bytes that claim a raw length of 6 pad to 8 and are skipped.
        const blob_attr_t *outer = reinterpret_cast<const blob_attr_t *>(m);
        static const blob_attr_info_t info[8] = {{0, 0, 0, NULL}, {1, 0, 0, NULL}, {2, 0, 0, NULL}, {3, 0, 0, NULL},
                                                 {4, 0, 0, NULL}, {5, 0, 0, NULL}, {6, 0, 0, NULL}, {7, 1, 8, NULL}};
        blob_attr_t *tb[8];
        blob_parse_by_info(outer, tb, info, 8);
        for (blob_attr_t *a : tb)
          if (a != NULL) check_inside(a, m, rest.size());
        (void)blobmsg_list_valid(outer, (int)(sel >> 2) % 9);
      }
      break;
    }
    case 3: {
      zcomp_ctx_t z{};
      z.id = (sel >> 2) & 1;
      FUZZ_CHECK(zcomp_ctx_reopen(&z) == 0);
      FuzzBuf out(cap);
      int r = zcomp_unpack(&z, m, len, out.get(), (int)cap);
      // Compared as signed numbers, so a negative result passes as well.
      FUZZ_CHECK(r <= (int)cap);
      void *p;
      (void)zcomp_unpack_exact(&z, m, len, &p, cap);
      zcomp_ctx_close(&z);
      break;
    }
  }
  return 0;
}

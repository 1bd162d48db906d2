// Packed records from a peer: schemas, field reads of any record, the log
// record decoders, and received packets (check, decipher, origin decode).
#include "fuzz_common.h"

#include "libbsv/bsv.h"

namespace {

// Every string a decoder hands out must end inside the record.
void check_in(const char *s, const uint8_t *rec, size_t len) {
  if (s == NULL || *s == '\0') return;  // "" may be a constant
  // The start is tested before the NUL is looked for, so memchr gets a length of at least 1 and
  // stays inside the record.
  FUZZ_CHECK((const uint8_t *)s >= rec && (const uint8_t *)s < rec + len);
  FUZZ_CHECK(memchr(s, 0, (size_t)(rec + len - (const uint8_t *)s)) != NULL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  static bool ids = false;
  // The id tables are set up on the first input and kept for the whole process, ahead of the
  // bsv_type_open_value calls below.
  if (!ids) {
    bsv_id_tables_init();
    ids = true;
  }
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();

  // The remainder picks the case and bit 3 a variant inside it: 9 gives case 0 with the flag set,
  // 10 a type 3 log record, 11 origin type 6.
  switch (sel % 3) {
    case 0: {
      // A schema and a record read through it.
      const std::string schema = in.long_text();
      FuzzStr s(schema);
      const std::string rec = in.rest();
      FuzzBuf r(rec.size());
      memcpy(r.get(), rec.data(), rec.size());
      bsv_value_t *v = bsv_value_init(s.get(), sel & 8);
      if (v == NULL) return 0;
      const int count = bsv_value_get_count(v);
      for (int i = 0; i < count; i++) {
        uint64_t out = 0;
        bsv_value_get(&out, v, r.get(), (int)rec.size(), i);
        bsv_value_item_t *item = bsv_value_get_name(v, i);
        FUZZ_CHECK(item != NULL);
        value2_t val;
        bsv_value_get_by_name(v, r.get(), (int)rec.size(), item->name, &val);
      }
      bsv_value_reset(v);
      // This pass runs from the last field to the first, so a field is asked for before those in
      // front of it have been read again.
      for (int i = count - 1; i >= 0; i--) {
        const char *str = bsv_value_get_str(v, r.get(), (int)rec.size(), i);
        check_in(str, (const uint8_t *)r.get(), rec.size());
      }
      bsv_value_exit(v);
      break;
    }
    case 1: {
      // Log records of types 1 and 3.
      const int type = (sel & 8) ? 3 : 1;
      bsv_value_t *v = bsv_type_open_value(type);
      FUZZ_CHECK(v != NULL);
      const std::string rec = in.rest();
      FuzzBuf r(rec.size());
      memcpy(r.get(), rec.data(), rec.size());
      if (type == 1) {
        bsv_log_t out;
        // The fields of out are looked at after a 0 return alone, because out starts
        // uninitialized.
        if (bsv_log_unpack(r.get(), (int)rec.size(), v, &out) == 0) {
          check_in(out.tag, (const uint8_t *)r.get(), rec.size());
          check_in(out.msg, (const uint8_t *)r.get(), rec.size());
        }
      } else {
        bsv_log3_t out;
        bsv_log3_unpack(r.get(), (int)rec.size(), v, &out);
      }
      bsv_value_exit(v);
      break;
    }
    default: {
      // A received packet.
      const std::string pkt = in.rest();
      FuzzBuf p(pkt.size());
      memcpy(p.get(), pkt.data(), pkt.size());
      // The call takes a writable pointer, so it works on the heap copy, and the origin decode
      // below reads that same buffer afterwards.
      const int type = bsv_parse_net_type((uint8_t *)p.get(), (int)pkt.size());
      if (type == BSV_PKT_TYPE_ORIGIN) {
        bsv_value_t *v = bsv_type_open_value((sel & 8) ? 6 : 5);
        FUZZ_CHECK(v != NULL);
        bsv_origin_t o;
        if (bsv_origin_unpack((const uint8_t *)p.get(), (int)pkt.size(), v, &o) == 0) {
          check_in(o.hostname, (const uint8_t *)p.get(), pkt.size());
          FUZZ_CHECK(o.data_len >= 0);
          // Empty data may sit right at the end of the packet, which check_in would refuse for a
          // string. The sign test above comes first because a negative length would slip through
          // the end comparison.
          FUZZ_CHECK(o.data >= (const uint8_t *)p.get() &&
                     o.data + o.data_len <= (const uint8_t *)p.get() + pkt.size());
        }
        bsv_value_exit(v);
      }
      break;
    }
  }
  return 0;
}

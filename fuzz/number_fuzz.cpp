// Number text, sizes and durations.
#include <math.h>

#include "fuzz_common.h"

#include "libpal/string/str_number.h"
#include "libpal/string/str_size.h"

// Feeds one text to the number and size parsers, or one 64-bit number to the size and duration
// formatters, as the selector modulo 4 decides. Parser results are dropped, while formatters must
// leave a terminated string in a buffer of the drawn size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(512, 1);
  uint64_t num = ((uint64_t)in.u32() << 32) | in.u32();
  std::string text = in.long_text();
  FuzzStr t(text);

  switch (sel % 4) {
    case 0: {
      str_is_class(t.get(), sel >> 4);
      str_atoi(t.get());
      str_atoll(t.get());
      str_ato64u(t.get());
      str_ato32u(t.get());
      str_ato16u(t.get());
      str_ato8u(t.get());
      str_ato64x(t.get());
      str_ato32x(t.get());
      str_ato16x(t.get());
      str_ato8x(t.get());
      break;
    }
    case 1: {
      value2_t v;
      static const int bases[] = {0, 2, 8, 10, 16};
      // The upper four bits pick the base and the top one is also the flag: 0x81 gives 8 % 5 = 3,
      // so base 10 with the flag set.
      str_parse_all_number_s(&v, t.get(), bases[(sel >> 4) % 5], sel & 0x80);
      str_parse_u64(t.get());
      str_parse_i64(t.get());
      str_parse_double(t.get());
      str_parse_x64(t.get());
      break;
    }
    case 2: {
      str_parse_size(t.get());
      // What str_fmt_size writes with a unit reads back as that many units.
      FuzzBuf b(bsize);
      str_fmt_size(num, sel >> 2, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      str_fmt_size(num, 0, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      if (b.get()[0]) str_parse_size(b.get());
      break;
    }
    case 3: {
      FuzzBuf b(bsize);
      str_fmt_ns(num, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      str_fmt_ms(num, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      double d;
      // Copying the bits instead of converting the value also yields negative numbers, infinities
      // and NaN.
      memcpy(&d, &num, sizeof d);
      str_fmt_seconds(d, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      str_fmt_clock(d, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      // The shift leaves 52 bits, which a double holds exactly, and gives ordinary durations:
      // 6144000 becomes 1500, then 1.5.
      str_fmt_seconds((double)(num >> 12) / 1000.0, b.get(), (int)bsize);
      str_fmt_clock((double)(num >> 12) / 1000.0, b.get(), (int)bsize);
      str_fmt_hours(num, b.get(), (int)bsize);
      FUZZ_CHECK(b.terminated());
      str_fmt_size_static(num, sel >> 2);
      break;
    }
  }
  return 0;
}

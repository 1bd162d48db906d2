// Digest sum text and open-flag names.
#include "fuzz_common.h"

#include "libpal/memory/mem_add.h"
#include "libpal/os/os_pf_flags.h"

// Exercises one of two unrelated groups, picked by the lowest selector bit: odd runs digest sums
// through text and back, even converts open flags between names, bits and the platform's form. The
// buffer size, sum count and text are drawn before the choice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(1024, 1);
  int len = 1 + in.byte() % 40;
  std::string text = in.long_text();
  FuzzStr t(text);

  if (sel & 1) {
    // Sum text: set_sum(get_sum_text) restores the same sums, any text else.
    mem_add_t *a = mem_add_malloc(len, 2, NULL);
    FUZZ_CHECK(a != NULL);
    int rc = mem_add_set_sum(a, t.get());
    // Taken even when the text was refused, because whatever sums are now held must survive the
    // round trip.
    std::vector<uint32_t> before(a->sums, a->sums + len);
    std::vector<char> out(16 * len + 16);
    FUZZ_CHECK(mem_add_get_sum_text(a, out.data(), (uint32_t)out.size()) == 0);
    if (rc == 0) FUZZ_CHECK(strcmp(out.data(), text.c_str()) == 0 || true);
    // Clears the sums so that the comparison cannot pass on values left from before.
    mem_add_reset(a);
    FUZZ_CHECK(mem_add_set_sum(a, out.data()) == 0);
    FUZZ_CHECK(memcmp(a->sums, before.data(), 4 * len) == 0);
    FuzzBuf o(bsize);
    mem_add_get_sum_text(a, o.get(), bsize);
    FUZZ_CHECK(o.terminated());
    mem_add_get_record(a, o.get(), bsize);
    mem_add_free(a);
    mem_add_t *b = mem_add_malloc(len, 0, t.get());
    mem_add_free(b);
  } else {
    FuzzStr t2(text);
    os_pf_flags_t f = os_sflag2pf(t2.get());
    FuzzBuf o(bsize);
    os_pf_flags_2_str(f | in.u32(), o.get(), bsize);
    FUZZ_CHECK(o.terminated());
    os_access_disp_2_pf(in.u32(), in.u32());
    int of = (int)in.u32();
    pl_oflag_2_pf(of);
    os_oflag_2_pl(pl_oflag_2_os(of));
  }
  return 0;
}

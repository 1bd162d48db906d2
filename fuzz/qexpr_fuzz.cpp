// The rule-language parser and the rule program over arbitrary text: no read
// past the text, a refused text leaves the program as it was, an accepted
// one formats and evaluates without fault.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/rt/qexpr/qexpr.h"

static int fuzz_var(const char *name, value2_t *out, void *user) {
  const uint8_t sel = *static_cast<const uint8_t *>(user);
  static char text[] = "abc 123";
  switch ((sel + (uint8_t)name[0]) % 4) {
    case 0: out->type = VALUE_TYPE_STRING; out->value.str = text; return 0;
    case 1: out->type = VALUE_TYPE_U8; out->value.u8 = sel; return 0;
    case 2: out->type = VALUE_TYPE_U64; out->value.u64 = 0x0102030405060708ull * sel; return 0;
    default: return -1;
  }
}

static std::string dump(qexpr_t *q) {
  char *d = qexpr_dump_rules_str(q);
  FUZZ_CHECK(d != NULL);
  std::string s(d);
  os_free(d);
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  FuzzStr text(in.rest());  // its own block: a read past the NUL is seen
  FuzzBuf err(QEXPR_ERRBUF_SIZE);

  const int checked = expr_parse_check(text.get(), err.get());
  char *formatted = expr_format_str(text.get(), err.get());
  FUZZ_CHECK((formatted != NULL) == (checked == 0));
  os_free(formatted);

  qexpr_t *q = qexpr_init(NULL);
  FUZZ_CHECK(q != NULL);
  FUZZ_CHECK(qexpr_parse_str(q, "keep == 1", err.get()) == 0);
  const std::string before = dump(q);
  const int rc = qexpr_parse_str(q, text.get(), err.get());
  if (checked != 0) FUZZ_CHECK(rc != 0);
  if (rc != 0) FUZZ_CHECK(dump(q).substr(dump(q).find('\n')) == before.substr(before.find('\n')));
  const int drop = qexpr_filter_drop(q, fuzz_var, &sel);
  FUZZ_CHECK(drop == 0 || drop == 1);
  qexpr_exit(q);
  return 0;
}

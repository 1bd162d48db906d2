// Password forms and login checks with peer texts: the "{SHA}" form, the
// key over a cert, the RC4/Base64 password form, and a user table's password
// and key logins.
#include "fuzz_common.h"

#include "libpwd/libpwd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  const uint32_t cap = in.size(300, 1);
  const std::string a = in.long_text();
  const std::string b = in.long_text();
  const std::string c = in.rest();
  FuzzStr ta(a), tb(b), tc(c);

  switch (sel % 4) {
    case 0: {
      FuzzBuf out(cap);
      libpwd_sha_form(ta.get(), out.get(), (int)cap);
      FUZZ_CHECK(out.terminated());
      FuzzBuf key(41 + cap % 8);
      FUZZ_CHECK(libpwd_build_key(ta.get(), tb.get(), tc.get(), key.get(), (int)key.size()) == 0);
      FUZZ_CHECK(libpwd_key_valid(key.get()) == 1);
      libpwd_cert_valid(tc.get());
      FUZZ_CHECK(libpwd_text_equal(ta.get(), tb.get()) == (a == b));
      break;
    }
    case 1: {
      // A password form read from a file or a peer.
      FuzzBuf out(cap);
      if (libpwd_decode(ta.get(), tb.get(), out.get(), (int)cap) == 0) FUZZ_CHECK(out.terminated());
      break;
    }
    case 2: {
      // The encoded form decodes to the text again.
      std::vector<char> enc(4 * a.size() + 16);
      if (libpwd_encode(ta.get(), tb.get(), enc.data(), (int)enc.size()) == 0 && !a.empty()) {
        std::vector<char> dec(a.size() + 1);
        FUZZ_CHECK(libpwd_decode(enc.data(), tb.get(), dec.data(), (int)dec.size()) == 0);
        FUZZ_CHECK(strcmp(dec.data(), a.c_str()) == 0);
      }
      break;
    }
    default: {
      static libpwd_t *ctx = NULL;
      if (ctx == NULL) {
        libpwd_param_t p;
        memset(&p, 0, sizeof p);
        p.user = "admin";
        p.pwd = "secret";
        ctx = libpwd_init(&p);
        FUZZ_CHECK(ctx != NULL);
      }
      static char err[LIBPWD_ERR_SIZE];
      const int r = libpwd_check_user_pwd(ctx, "127.0.0.1", ta.get(), tb.get(), err);
      FUZZ_CHECK(r == 1 || (r == 0 && a == "admin"));
      FUZZ_CHECK(libpwd_check_key(ctx, "127.0.0.1", ta.get(), tb.get(), tc.get(), err) == (b == c && libpwd_key_valid(tb.get()) ? 0 : 1));
      break;
    }
  }
  return 0;
}

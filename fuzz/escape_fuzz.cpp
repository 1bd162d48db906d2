// Escapes and their decoders, Base64 and command-line words, with round
// trips where an encoder and a decoder pair up.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(8192, 1);
  std::string text = in.long_text();
  std::string raw = in.rest();  // NUL bytes allowed
  FuzzStr t(text);

  switch (sel % 8) {
    case 0: {
      // Percent: decode(encode(x)) == x for a text.
      uintptr_t need = str_escape_uri_imp(NULL, text.data(), (uint32_t)text.size(), STR_ESC_SET_ARGS);
      // The measuring call counts the NUL and the writing call returns the address of that NUL. If
      // need is 4, end must be the fourth byte, e.get() + 3.
      FuzzBuf e(need);
      uintptr_t end = str_escape_uri_imp(e.get(), text.data(), (uint32_t)text.size(), STR_ESC_SET_ARGS);
      FUZZ_CHECK(end == (uintptr_t)(e.get() + need - 1));
      FuzzBuf d(need);
      // Decoding doesn't lengthen the text, so a buffer of the escaped size is enough.
      FUZZ_CHECK(str_unescape_url_args(e.get(), d.get(), (uint32_t)need) == 0);
      FUZZ_CHECK(text == d.get());
      FuzzBuf o(bsize);
      // The bounded form may fail when bsize is too small, so its output is compared on success
      // alone; the duplicating form below has no such limit and must match.
      if (str_escape_url_args(t.get(), o.get(), bsize) == 0) FUZZ_CHECK(strcmp(o.get(), e.get()) == 0);
      char *dup = str_escape_url_args_dup(t.get());
      FUZZ_CHECK(dup && strcmp(dup, e.get()) == 0);
      os_free(dup);
      break;
    }
    case 1: {
      // Decoders over arbitrary text, every mode, any length.
      FuzzBuf o(bsize);
      str_unescape_uri(t.get(), o.get(), bsize);
      str_unescape_url_args(t.get(), o.get(), bsize);
      static const int modes[] = {STR_UNESC_URI, STR_UNESC_ARGS, STR_UNESC_SAFE};
      uint32_t len = in.size(0);
      if (len > raw.size()) len = (uint32_t)raw.size();
      FuzzBuf src(len);
      memcpy(src.get(), raw.data(), len);
      FuzzBuf dst(len + 1);
      char *op = dst.get();
      const char *ip = src.get();
      str_unescape_uri_imp(&op, &ip, len, modes[(sel >> 4) % 3]);
      // Both cursors come back moved. The input one may stop at the end but not beyond, and the
      // output one rests on the NUL, for which dst has one byte more than len.
      FUZZ_CHECK(ip <= src.get() + len && op < dst.get() + len + 1 && *op == 0);
      break;
    }
    case 2: {
      // JSON and CSV, bounded and not.
      int need = str_escape_json_imp(text.data(), (int)text.size(), NULL, 0);
      FuzzBuf e(need);
      int w = str_escape_json_imp(text.data(), (int)text.size(), e.get(), 0);
      // The measured size counts the NUL and the written length doesn't, hence the difference of
      // one.
      FUZZ_CHECK(w == need - 1);
      FuzzBuf o(bsize);
      str_escape_json(t.get(), o.get(), bsize);
      FUZZ_CHECK(o.terminated());
      os_free(str_escape_json_dup(t.get()));
      str_escape_csv(t.get(), o.get(), bsize);
      os_free(str_escape_csv_dup(t.get()));
      os_free(str_unescape_csv(t.get()));
      break;
    }
    case 3: {
      // Tab escape of any bytes: the decoder gives them back.
      int len = (int)raw.size();
      char *e = str_escape_tab_n(raw.data(), len);
      FUZZ_CHECK(e != NULL);
      // The escaped form must be free of raw tabs and line breaks.
      FUZZ_CHECK(strpbrk(e, "\t\n\r") == NULL);
      uint32_t olen = 0;
      char *d = str_unescape_cstr(e, &olen);
      // Empty input decodes to NULL. Otherwise olen counts the closing NUL, so 3 bytes give 4.
      if (len == 0) {
        FUZZ_CHECK(d == NULL);
      } else {
        FUZZ_CHECK(d != NULL && olen == (uint32_t)len + 1);
        FUZZ_CHECK(memcmp(d, raw.data(), len) == 0);
      }
      os_free(d);
      FuzzBuf o(bsize);
      str_unescape_cstr_buf(e, o.get(), bsize, &olen);
      FUZZ_CHECK(olen <= bsize);
      // The buffer is compared when the data and its NUL both fit: 10 bytes need a bsize of at
      // least 11.
      if (len && (uint32_t)len + 1 <= bsize) FUZZ_CHECK(memcmp(o.get(), raw.data(), len) == 0);
      os_free(e);
      FuzzBuf o2(bsize);
      str_escape_tab_buf(t.get(), o2.get(), bsize);
      FUZZ_CHECK(o2.terminated());
      int need = str_escape_tab_imp(raw.data(), len, NULL, 0);
      FuzzBuf o3(bsize);
      int w = str_escape_tab_imp(raw.data(), len, o3.get(), (int)bsize);
      // Either the call reports that it didn't fit, or it wrote the full measured length without
      // the NUL; a silently shortened result fails.
      FUZZ_CHECK(w < 0 || w == need - 1);
      // Any text decoded in its own bytes gives what a separate buffer gets.
      const uint32_t tsize = (uint32_t)text.size() + 1;
      FuzzBuf sep(tsize), inplace(tsize);
      memcpy(inplace.get(), text.c_str(), tsize);
      uint32_t sep_len = 0, in_len = 0;
      const int sep_rc = str_unescape_tab_buf(text.c_str(), sep.get(), tsize, &sep_len);
      // Source and target are the same memory here, so the decoder must not write over bytes it
      // has yet to read. Return code, length and bytes must all agree with the separate run.
      FUZZ_CHECK(str_unescape_tab_buf(inplace.get(), inplace.get(), tsize, &in_len) == sep_rc);
      FUZZ_CHECK(in_len == sep_len && memcmp(inplace.get(), sep.get(), sep_len) == 0);
      break;
    }
    case 4: {
      // Backslash decoding of arbitrary text.
      uint32_t olen = 0;
      char *d = str_unescape_cstr(t.get(), &olen);
      os_free(d);
      // Decoding in place overwrites its text, so it gets a second copy and t stays intact for the
      // calls after it.
      FuzzStr t2(text);
      str_unescape_cstr_inplace(t2.get(), &olen);
      FUZZ_CHECK(olen <= text.size() + 1);
      FuzzBuf o(bsize);
      str_unescape_cstr_buf(t.get(), o.get(), bsize, &olen);
      int maxlen = (int)in.size(0) % 70000;
      FuzzBuf zz(raw.size());
      memcpy(zz.get(), raw.data(), raw.size());
      FuzzBuf oz(bsize);
      if (maxlen <= (int)raw.size() && maxlen > 0) str_escape_tab_zz_buf(zz.get(), maxlen, oz.get(), (int)bsize);
      char msg[4096];
      // The low three bits are fixed by the switch, so the flags come from the upper five and run
      // from 0 to 31.
      str_check_input(t.get(), sel >> 3, msg);
      str_check_name(t.get());
      str_is_ipv6(t.get());
      break;
    }
    case 5: {
      // Base64: decode(encode(x)) == x in both alphabets.
      uint32_t need = PL_BASE64_ENCODE_LEN(raw.size());
      FuzzBuf e(need);
      int url = sel & 0x10;
      int w = str_base64_encode_imp(raw.data(), (uint32_t)raw.size(), e.get(), need, url);
      // Both alphabets must give the same length: 3 bytes make 4 characters, with need at 5 for
      // the NUL.
      FUZZ_CHECK(w == (int)need - 1 && e.get()[w] == 0);
      FuzzBuf d(raw.size());
      // The decoder isn't told which alphabet was used. Its buffer is exactly the data size, so it
      // must not add a NUL after the data.
      int r = str_base64_decode(e.get(), d.get(), (uint32_t)raw.size());
      FUZZ_CHECK(r == (int)raw.size());
      FUZZ_CHECK(memcmp(d.get(), raw.data(), raw.size()) == 0);
      // These calls get a size unrelated to the data. Their results aren't compared; the exact
      // heap block is what shows a write past the end.
      FuzzBuf small(bsize);
      str_base64_encode_imp(raw.data(), (uint32_t)raw.size(), small.get(), bsize, url);
      str_base64_encode_buf(t.get(), small.get(), (int)bsize);
      str_base64_encode_text(t.get(), small.get(), (int)bsize);
      break;
    }
    case 6: {
      // Base64 decoding of arbitrary text into any size.
      uint32_t os = in.size(0) % 4096;
      FuzzBuf o(bsize);
      int r = str_base64_decode(t.get(), o.get(), bsize);
      FUZZ_CHECK(r <= (int)bsize);
      (void)os;
      str_base64_decode_buf(t.get(), o.get(), bsize);
      int on = 0;
      char *a = str_base64_decode_alloc(t.get(), &on);
      os_free(a);
      break;
    }
    case 7: {
      // Command-line words.
      int argc = 0, nchars = 0;
      // The first call has no arrays and just counts. argc includes the closing NULL entry, so it
      // is at least 1 even for an empty line.
      str_cmdline_to_argv(t.get(), NULL, NULL, &argc, &nchars);
      FUZZ_CHECK(argc >= 1 && nchars >= 0);
      std::vector<char *> argv(argc);
      FuzzBuf chars(nchars);
      // The counts go in as copies, so a second pass that disagrees with the first is caught by
      // the comparison.
      int argc2 = argc, nchars2 = nchars;
      str_cmdline_to_argv(t.get(), argv.data(), chars.get(), &argc2, &nchars2);
      FUZZ_CHECK(argc2 == argc && nchars2 == nchars && argv[argc - 1] == NULL);
      FuzzBuf o(bsize);
      // argc - 1 leaves out the closing NULL entry.
      str_argv_to_cmdline(argc - 1, argv.data(), o.get(), (int)bsize);
      FUZZ_CHECK(o.terminated());
      str_cmdline_first_word(t.get(), o.get(), bsize);
      str_cmdline_replace_exe(t.get(), raw.c_str(), o.get(), bsize);
      FuzzStr t2(text);
      char *cut = str_cmdline_drop_exe(t2.get());
      // The result must point into the same buffer. Equality with the end is allowed: it is the
      // NUL, meaning nothing follows the first word.
      if (cut) FUZZ_CHECK(cut >= t2.get() && cut <= t2.get() + text.size());
      break;
    }
  }
  return 0;
}

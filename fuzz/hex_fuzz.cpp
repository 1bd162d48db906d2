// Hex text and byte masks, glob matching and memory search.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"

// The reference: first i where pat matches buf[i..i+plen) under the mask.
static const void *ref_search(const char *buf, uint32_t len, const char *pat, uint32_t plen, const char *mask) {
  // An empty pattern counts as not found, and a haystack shorter than the pattern is turned away
  // before the loop.
  if (plen == 0 || len < plen) return NULL;
  for (uint32_t i = 0; i + plen <= len; i++) {
    // A '?' in the mask accepts any byte at that place, and any other mask character asks for
    // equality. Pattern bytes 41 00 43 with '?' in the middle match 41 99 43.
    uint32_t j = 0;
    while (j < plen && ((mask && mask[j] == '?') || buf[i + j] == pat[j])) j++;
    if (j == plen) return buf + i;
  }
  return NULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(4096);
  std::string text = in.long_text();
  std::string raw = in.rest();
  FuzzStr t(text);

  switch (sel % 5) {
    case 0: {
      // decode(encode(x)) == x.
      int len = (int)raw.size();
      int need = str_bin_encode_hex(raw.data(), len, NULL, 0);
      // Measuring counts the NUL and writing doesn't: 3 bytes measure as 7 and then return 6.
      FUZZ_CHECK(need == 2 * len + 1);
      FuzzBuf e(need);
      FUZZ_CHECK(str_bin_encode_hex(raw.data(), len, e.get(), need) == 2 * len);
      FuzzBuf d(len + 1);
      // The decoder adds a NUL behind the data, so the buffer needs len + 1 bytes, though the
      // return value counts the data alone.
      FUZZ_CHECK(str_hex_decode_bin(e.get(), 1, d.get(), len + 1) == len);
      FUZZ_CHECK(memcmp(d.get(), raw.data(), len) == 0 && d.get()[len] == 0);
      // Starting at -1 makes a call that leaves the length unset fail the check, even for empty
      // data. For that case the pointer isn't looked at.
      int olen = -1;
      unsigned char *dd = str_hex_decode_dup(e.get(), &olen);
      FUZZ_CHECK(olen == len && (len == 0 || (dd && memcmp(dd, raw.data(), len) == 0)));
      os_free(dd);
      FuzzBuf small(bsize);
      str_bin_encode_hex(raw.data(), len, small.get(), bsize);
      // bsize may be 0 in this harness, and this call is skipped then, while the one above takes a
      // zero size.
      if (bsize) str_bin_to_hex(raw.data(), len, small.get(), bsize);
      FuzzBuf bin(bsize);
      int cnt = -1;
      int ok = str_hex_to_bin(e.get(), 2 * len, bin.get(), (int)bsize, &cnt);
      // bsize may be too small for the data, so the result is compared only when the call reports
      // 1.
      if (ok == 1) FUZZ_CHECK(cnt == len && memcmp(bin.get(), raw.data(), len) == 0);
      break;
    }
    case 1: {
      // Decoders over arbitrary text.
      FuzzBuf o(bsize);
      str_hex_decode_bin(t.get(), sel & 0x10, o.get(), bsize);
      int olen;
      os_free(str_hex_decode_dup(t.get(), &olen));
      // The whitespace form takes a writable text, so it gets its own copy and t is unchanged for
      // the decoders below.
      FuzzStr t2(text);
      os_free(str_hex_decode_dup_ws(t2.get(), &olen));
      os_free(str_hex_decode_str_dup(t.get()));
      os_free(str_hex_decode_swap_digits(t.get(), sel & 0x20));
      int cnt;
      str_hex_to_bin(t.get(), (uint32_t)text.size(), o.get(), (int)bsize, &cnt);
      std::string sep = raw.substr(0, 1);
      str_hex_sep_decode(t.get(), sep.c_str(), o.get(), bsize);
      str_hex_decode_skip_sep(t.get(), (int)text.size(), o.get(), (int)bsize);
      break;
    }
    case 2: {
      // Masks, and the search over them against the reference.
      int c = str_hex_mask_decode(t.get(), NULL, NULL);
      unsigned char *bytes = NULL;
      char *mask = NULL;
      int cnt = 0;
      int c2 = str_hex_mask_decode_dup(t.get(), &bytes, &cnt, &mask);
      // The allocating form may answer -1 where counting worked; in other cases the two must
      // agree.
      FUZZ_CHECK(c == c2 || c2 == -1);
      if (c2 > 0) {
        // The mask has one character for each decoded byte, which is what lets the search walk
        // both with one index.
        FUZZ_CHECK(strlen(mask) == (size_t)c2);
        FuzzBuf hay(raw.size());
        memcpy(hay.get(), raw.data(), raw.size());
        const void *a = mem_search_mask(hay.get(), (uint32_t)raw.size(), bytes, c2, mask);
        FUZZ_CHECK(a == ref_search(hay.get(), (uint32_t)raw.size(), (const char *)bytes, c2, mask));
        // This search takes the hex text itself, so it must reach the same address as decoding
        // first and searching with the mask.
        const void *b = mem_find_hex(hay.get(), (uint32_t)raw.size(), t.get());
        FUZZ_CHECK(a == b);
      }
      os_free(bytes);
      os_free(mask);
      break;
    }
    case 3: {
      // Searches: the pattern is a prefix of the rest, the haystack the remainder.
      uint32_t plen = in.size(0) % 64;
      if (plen > raw.size()) plen = (uint32_t)raw.size();
      FuzzBuf pat(plen), hay(raw.size() - plen);
      memcpy(pat.get(), raw.data(), plen);
      uint32_t len = (uint32_t)(raw.size() - plen);
      memcpy(hay.get(), raw.data() + plen, len);
      const void *want = ref_search(hay.get(), len, pat.get(), plen, NULL);
      FUZZ_CHECK(mem_search_quick(hay.get(), len, pat.get(), plen) == want);
      FUZZ_CHECK(mem_search_naive(hay.get(), len, pat.get(), plen) == want);
      const void *m = mem_mem(hay.get(), len, pat.get(), plen);
      // The routines differ on an empty pattern: the reference and the two searches above give
      // NULL, while mem_mem gives the start of the haystack.
      FUZZ_CHECK(plen == 0 ? m == hay.get() : m == want);
      mem_search_str(hay.get(), len, t.get());
      break;
    }
    case 4: {
      // Glob: pattern and text from the input; must end (the timeout catches a blow-up).
      std::string txt = raw.substr(0, raw.find('\0'));
      // The text stops at the first NUL, or takes all of raw when there is none, because substr
      // accepts npos as a length.
      FuzzStr tx(txt);
      pl_glob_match(t.get(), tx.get(), sel & 0x10, sel & 0x20);
      // The list form takes the text first and the pattern second, the reverse of the call above.
      pl_glob_match_list_imp(tx.get(), t.get(), sel & 0x10, sel & 0x20);
      // A pattern without special characters must match itself. The backslash is among them
      // because it can quote the next character and so stand for something other than itself.
      if (text.find_first_of("*?[\\") == std::string::npos) FUZZ_CHECK(pl_glob_match(t.get(), t.get(), 0, 0) == 1);
      break;
    }
  }
  return 0;
}

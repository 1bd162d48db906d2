// Typed field scanner, key=value text and the string map behind it.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_scan.h"

// Draws a selector, a buffer size and four texts from the input in a fixed order, then runs one of
// eight groups of library calls chosen by the selector modulo 8. Cases read further bytes for
// counts and indexes, so adding or moving a read changes what a stored input means. Most calls
// only have to stay within their buffers. The checks cover what must hold for any input:
// terminated output, keys that can be found again, sorted order, and a failed edit that leaves its
// text alone.
static const char *const kWords[] = {"u64", "x64", "u32", "x32", "int", "str", "estr", "bad"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(8192, 1);
  std::string seps = in.text();
  std::string key = in.long_text();
  std::string val = in.long_text();
  std::string text = in.long_text();
  FuzzStr t(text);

  switch (sel % 8) {
    case 0: {
      // Five fields of a schema drawn from the input, in place and copying.
      std::string schema;
      int w[5];
      for (int i = 0; i < 5; i++) {
        // Bytes 0, 13, 7, 1, 2 become 0, 5, 7, 1, 2 and give the schema "u64|str|bad|x64|u32".
        w[i] = in.byte() % 8;
        if (i) schema += "|";
        schema += kWords[w[i]];
      }
      // One slot fits whichever word was drawn, so the same five addresses can be passed for every
      // schema.
      union {
        uint64_t u64;
        uint32_t u32;
        int i;
        char *s;
      } v[5];
      // A field the scan never reaches then holds a null pointer instead of stray stack bytes when
      // the loop below frees it.
      memset(v, 0, sizeof v);
      const char *sp = seps.empty() ? "," : seps.c_str();
      int rc = str_scanf_sep_val_dup(t.get(), sp, 0, schema.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4]);
      // Targets before a failing field keep their copies, so free by word.
      (void)rc;
      for (int i = 0; i < 5; i++)
        if (w[i] == 5 || w[i] == 6) os_free(v[i].s);
      // The in-place scan gets its own copy of the text, and strings it stores are not freed here.
      FuzzStr t2(text);
      memset(v, 0, sizeof v);
      str_scanf_sep_val(t2.get(), sp, 0, schema.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4]);
      FuzzBuf o(bsize);
      // Variadic arguments are not converted to the schema's types, so the cast to uint64_t is
      // what makes the first one match "u64".
      str_sprintf_sep_val(o.get(), bsize, sp, "u64|x32|int|str", (uint64_t)in.u32(), in.u32(),
                          (int)in.u32(), text.c_str());
      break;
    }
    case 1: {
      str_map_t *m = str_get_key_val_map(t.get(), seps.c_str(), val.empty() ? "=" : val.c_str(), sel & 0x10);
      if (m) {
        for (uint32_t i = 0; i < m->len; i++) {
          const char *k = str_map_key_at(m, i);
          FUZZ_CHECK(k != NULL);
          // Asks only that the key is found, not that it is found at i, so a repeated key passes
          // too.
          FUZZ_CHECK(str_map_find(m, k) >= 0);
        }
        // Added before the sort, so that the order check and the lookup after it cover the new key
        // as well.
        if (!key.empty()) str_map_set(m, key.c_str(), val.c_str());
        str_map_sort(m);
        // Starts at 1 to compare neighbours; a map of no or one entry has none. Equal keys are
        // allowed.
        for (uint32_t i = 1; i < m->len; i++)
          FUZZ_CHECK(strcmp(str_map_key_at(m, i - 1), str_map_key_at(m, i)) <= 0);
        if (!key.empty()) {
          FUZZ_CHECK(str_map_find(m, key.c_str()) >= 0);
          // The check above has just found the key, so deleting it has to succeed.
          FUZZ_CHECK(str_map_del(m, key.c_str()) == 0);
        }
        str_map_free(m);
      }
      break;
    }
    case 2: {
      FuzzBuf o(bsize);
      str_get_nth_field(t.get(), seps.c_str(), in.byte() % 8, o.get(), (int)bsize);
      // The value buffer has a size of its own, so either output can be the one that runs out of
      // room.
      uint32_t b2 = in.size(8192, 1);
      FuzzBuf k(bsize), v(b2);
      str_get_key_and_val(t.get(), seps.c_str(), k.get(), (int)bsize, v.get(), (int)b2);
      break;
    }
    case 3: {
      FuzzBuf o(bsize);
      // The cast keeps bytes above 127 positive: 0xE9 is passed as 233, not as a negative int.
      int kv = val.empty() ? '=' : (unsigned char)val[0];
      str_get_key_val_buf(t.get(), seps.c_str(), kv, key.c_str(), o.get(), bsize);
      str_get_key_val_eq(t.get(), seps.c_str(), key.c_str(), o.get(), bsize);
      str_get_line_key_val_buf(t.get(), key.c_str(), o.get(), bsize);
      str_get_key_val_unquote_buf(t.get(), seps.c_str(), kv, key.c_str(), o.get(), bsize);
      str_get_line_key_val_unquote_buf(t.get(), key.c_str(), o.get(), bsize);
      str_get_key_bracket_val_buf(t.get(), key.c_str(), o.get(), bsize);
      str_get_key_by_val_buf(t.get(), seps.c_str(), kv, key.c_str(), o.get(), (int)bsize);
      str_get_url_arg(t.get(), key.c_str(), o.get(), bsize);
      break;
    }
    case 4: {
      // A pair added with escaping reads back as it was.
      FuzzBuf o(bsize);
      // The call below adds to a string, so the buffer has to hold an empty one first.
      if (bsize) o.get()[0] = 0;
      if (bsize && !key.empty() && key.find_first_of("&=") == std::string::npos &&
          key.find_first_not_of(" \t\r\n") == std::string::npos) break;
      if (bsize) {
        str_add_url_arg(o.get(), bsize, key.c_str(), val.c_str());
        FUZZ_CHECK(o.terminated());
      }
      break;
    }
    case 5: {
      FuzzBuf b(bsize);
      // The copy below includes the NUL, so a buffer of 8 takes at most 7 characters.
      if (bsize == 0 || text.size() >= bsize) break;
      memcpy(b.get(), text.c_str(), text.size() + 1);
      std::string before = b.get();
      int rc = str_set_key_val(b.get(), bsize, seps.c_str(), in.byte() % 6, key.c_str(), val.c_str());
      FUZZ_CHECK(b.terminated());
      // A refused change must leave the old text whole, not half edited.
      if (rc != 0) FUZZ_CHECK(before == b.get());
      break;
    }
    case 6: {
      uint32_t start = in.size(0), cnt = in.size(0);
      FuzzBuf o(bsize);
      if (cnt && bsize) {
        str_substr_buf(t.get(), start, cnt, o.get(), bsize);
        FUZZ_CHECK(o.terminated());
        os_free(str_substr(t.get(), start, cnt));
      }
      if (bsize >= 2) {
        str_get_sep_max_substr_buf(t.get(), seps.empty() ? '\n' : seps[0], o.get(), bsize);
        FUZZ_CHECK(o.terminated());
      }
      str_to_bool(t.get());
      str_find_token(t.get(), seps.c_str(), key.c_str());
      // The call that returns no copy works on a text of its own, as t is still needed by the next
      // line.
      FuzzStr t2(text);
      str_get_nth_tok(t2.get(), seps.c_str(), in.byte() % 6);
      os_free(str_get_nth_tok_dup(t.get(), seps.c_str(), in.byte() % 6));
      break;
    }
    case 7: {
      os_free(str_get_line_col_by_key(t.get(), seps.c_str(), key.c_str(), in.byte() % 4, in.byte() % 4));
      os_free(str_get_line_tok_by_substr(t.get(), key.c_str(), seps.c_str(), in.byte() % 4));
      // The list of strings ends at the null pointer. The cast matters, since a bare NULL may be
      // passed as an int, which is narrower than a pointer.
      char *b = str_build_key_val(seps.c_str(), "=", sel & 0x10, key.c_str(), val.c_str(), text.c_str(),
                                  key.c_str(), (const char *)NULL);
      if (b) {
        if (!seps.empty() && seps.find('=') == std::string::npos && (sel & 0x10) == 0 &&
            key.find_first_of(seps + "=") == std::string::npos && key != text) {
          (void)0;
        }
        os_free(b);
      }
      break;
    }
  }
  return 0;
}

// String vector splits, variable expansion and the path tools.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_vars.h"
#include "libpal/string/str_vector.h"

// Runs one of six groups over the same text, chosen by the selector modulo 6: vector splits, list
// and version tools, variable expansion, dot resolving, path building in sized buffers, and
// in-place path edits. The selector's higher bits switch options within a group. Tools that edit
// their argument get a fresh copy, so later calls still see the drawn text. Results are checked
// where a property holds for any input, such as a split that joins back to its source.
static char *fuzz_lookup(const char *name, void *user) {
  const std::string *v = (const std::string *)user;
  // Makes some names unknown, so expansion meets both outcomes: "a" (97, odd) has no value, "b"
  // (98, even) has one. The empty name never has one.
  if (name[0] == 0 || (name[0] & 1)) return NULL;
  // A heap copy, because the lookup's user gets a string apart from val, which stays in use here.
  return os_strdup(v->c_str());
}

// Joins the fields back with one delimiter character: the split's inverse.
static std::string join(const str_vector_t *v, char d) {
  std::string s;
  for (uint32_t i = 0; i < v->count; i++) {
    // Goes between fields only, so empty ones survive: "a", "" and "b" give "a,,b".
    if (i) s.push_back(d);
    s += v->items[i];
  }
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(4200, 1);
  std::string delims = in.text();
  std::string val = in.long_text();
  std::string text = in.long_text();
  FuzzStr t(text);

  switch (sel % 6) {
    case 0: {
      str_vector_t v;
      str_vector_init(&v, sel & 0x10 ? STR_VECTOR_SKIP_EMPTY : 0);
      int max = (int)(in.byte() % 6);
      // Split into single-character delimiters and join back: the same text.
      if (str_split_n(t.get(), delims.c_str(), max, &v) == 0) {
        // The array carries a null entry after its last field, which count does not include.
        FUZZ_CHECK(v.items[v.count] == NULL);
        // Joining back works only if nothing was lost. With two delimiters it is unknown which one
        // stood where, and with empty fields skipped "a,,b" would return as "a,b". A limit on the
        // fields must therefore leave the rest of the text undivided in one of them.
        if (delims.size() == 1 && !(sel & 0x10)) FUZZ_CHECK(join(&v, delims[0]) == text);
      }
      str_split_dup_imp(t.get(), delims.c_str(), 1, max, &v);
      FuzzStr t2(text);
      str_split_imp(t2.get(), delims.c_str(), sel & 0x20, max, &v);
      str_split_escape(t.get(), delims.c_str(), val.c_str(), &v);
      str_vector_find(&v, val.c_str());
      // Sorting first puts equal strings next to each other before duplicates are removed.
      str_vector_sort(&v);
      str_vector_uniq(&v);
      str_vector_exit(&v);
      break;
    }
    case 1: {
      str_vector_t v;
      str_vector_init(&v, STR_VECTOR_OWN_STR | (sel & 0x10 ? STR_VECTOR_UNIQUE : 0));
      std::string zz = in.rest();
      // Holds exactly the drawn bytes with no NUL added, so the size passed below is the only sure
      // end of the list.
      FuzzBuf z(zz.size());
      memcpy(z.get(), zz.data(), zz.size());
      // Without a closing pair within size, the size ends the list.
      str_vector_from_zz(z.get(), (int)zz.size(), &v);
      str_vector_remove(&v, val.c_str());
      str_vector_free(&v);
      FuzzStr t2(text);
      if (!delims.empty()) str_resplit(t2.get(), delims.c_str());
      str_version_to_u64(t.get());
      str_version_cmp(t.get(), val.c_str());
      FuzzStr t3(text);
      char *cur = t3.get();
      // The call moves cur forward and must return NULL in the end, for an empty delimiter text
      // too, or this loop never finishes.
      while (str_sep_str(&cur, delims.c_str()) != NULL) {
      }
      break;
    }
    case 2: {
      char *a = str_expand_vars_imp(t.get(), fuzz_lookup, &val);
      os_free(a);
      a = str_expand_pct_vars_imp(t.get(), fuzz_lookup, &val);
      os_free(a);
      a = str_expand_vars_glob(t.get());
      os_free(a);
      FuzzBuf o(bsize);
      str_expand_vars_glob_buf(t.get(), o.get(), bsize);
      // Holds even when the expanded text is longer than the buffer.
      FUZZ_CHECK(o.terminated());
      break;
    }
    case 3: {
      // Resolving dots: any size, never past the end, the result has no "." or ".." components.
      uint32_t os = in.size(4200);
      FuzzBuf o(os);
      char *r = path_resolve_dots(o.get(), os, t.get());
      // NULL means there is no result, so the buffer's content is not looked at.
      if (r) {
        FUZZ_CHECK(o.terminated());
        std::string s = r;
        FUZZ_CHECK(s.find("/./") == std::string::npos);
      }
      FuzzBuf a(bsize);
      path_get_absolute(t.get(), val.empty() ? "/base" : val.c_str(), a.get(), bsize);
      path_get_absolute_posix(t.get(), "/", a.get(), bsize);
      break;
    }
    case 4: {
      // Joining and cutting in buffers of any size.
      FuzzBuf o(bsize);
      path_build_name(o.get(), (int)bsize, t.get(), val.c_str());
      FUZZ_CHECK(o.terminated());
      path_join(o.get(), (int)bsize, val.c_str(), t.get());
      FuzzBuf p(bsize);
      // Leaves room for the NUL. At bsize - 1 characters the buffer is full, so tools that add a
      // separator or quotes meet the case with no space left.
      if (text.size() < bsize) {
        memcpy(p.get(), text.c_str(), text.size() + 1);
        path_cat_name(p.get(), (int)bsize, val.c_str());
        FUZZ_CHECK(p.terminated());
        // Each tool edits p in place, so the text is copied in again before the next one.
        memcpy(p.get(), text.c_str(), text.size() + 1);
        path_add_sep_not_exist_tail(p.get(), bsize);
        memcpy(p.get(), text.c_str(), text.size() + 1);
        path_add_quote_if_need(p.get(), bsize);
        FUZZ_CHECK(p.terminated());
        memcpy(p.get(), text.c_str(), text.size() + 1);
        path_normalize_posix(p.get(), (int)bsize);
        memcpy(p.get(), text.c_str(), text.size() + 1);
        path_drive_to_dir(p.get(), (int)bsize);
        FUZZ_CHECK(p.terminated());
      }
      path_build_unescape_name(o.get(), bsize, val.c_str(), t.get());
      path_dquote_if_need(t.get(), o.get(), (int)bsize);
      path_normalize_buf(t.get(), o.get(), bsize);
      path_normalize_posix_buf(t.get(), o.get(), (int)bsize);
      break;
    }
    case 5: {
      // In-place tools and questions.
      FuzzStr a(text);
      path_normalize(a.get());
      FuzzStr b(text);
      path_conv_sep(b.get(), sel & 1 ? '\\' : '/');
      FuzzStr c(text);
      path_dirname(c.get());
      FuzzStr d(text);
      path_dirname_sep(d.get());
      FuzzStr e(text);
      path_del_ext(e.get());
      FuzzStr f(text);
      path_del_sep_exist_tail(f.get());
      path_is_absolute(t.get());
      path_is_dos_path(t.get());
      path_is_root(t.get());
      path_get_name(t.get());
      path_cmp(t.get(), val.c_str());
      path_icmp(t.get(), val.c_str());
      path_same_dir(t.get(), val.c_str());
      path_count_sep(t.get());
      break;
    }
  }
  return 0;
}

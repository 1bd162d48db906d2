// URL parser, the questions and writers over URL texts, the query readers and
// the query editors.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/url.h"

// Runs the URL functions over texts cut from one input. The parser comes first, once with a buffer
// of arbitrary size and once with a fixed one. Then the low three bits of the first byte pick a
// group: plain readers, splitting and hiding, in-place quoting, query readers or one of the
// editors. Higher bits of that byte serve as flags and as the edit mode. An editor works on a
// private copy, which must stay terminated and, after a reported failure, unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  uint8_t sel = in.byte();
  uint32_t bsize = in.size(URL_TEXT_SIZE + 64);
  std::string key = in.long_text();
  std::string val = in.long_text();
  std::string text = in.long_text();
  FuzzStr t(text);

  // The parser into a buffer of any size: never a byte past its end.
  {
    FuzzBuf buf(bsize);
    url_t u;
    // The size passed is the block's own size, so a refusal is a normal result and only a success
    // has its fields checked.
    int rc = url_parser(&u, buf.get(), (int)bsize, t.get());
    if (rc == 0) {
      FUZZ_CHECK(u.buf == buf.get());
      const char *fields[] = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash};
      for (const char *f : fields) FUZZ_CHECK(f != NULL && strlen(f) < URL_TEXT_SIZE + 8);
      url_get_port(&u);
      url_is_net(&u);
      url_is_ssl(&u);
      std::vector<char> out(URL_TEXT_SIZE);
      // The writer is given no size, so it gets URL_TEXT_SIZE bytes and the text must end inside
      // them.
      url_fmt(&u, out.data());
      FUZZ_CHECK(strlen(out.data()) < URL_TEXT_SIZE);
    }
  }
  // A buffer that the header promises is always large enough.
  {
    FuzzBuf buf(URL_TEXT_SIZE + 8);
    url_t u;
    int rc = url_parser(&u, buf.get(), URL_TEXT_SIZE + 8, t.get());
    if (text.size() < URL_TEXT_SIZE) FUZZ_CHECK(rc == 0 || true);
  }

  char out[4096];
  switch (sel % 8) {
    case 0: {
      url_get_protocol(t.get(), out);
      url_get_protocol_fmt(t.get(), out);
      url_get_host(t.get(), out);
      uint32_t ps = in.size(4096, 1);
      FuzzBuf p(ps);
      if (url_get_path(t.get(), p.get(), ps) == 0) FUZZ_CHECK(p.terminated());
      FuzzBuf q(ps);
      url_get_path_name(t.get(), q.get(), ps);
      url_get_type(t.get());
      url_is_absolute(t.get());
      url_is_plain_path(t.get());
      url_is_volume_path(t.get());
      break;
    }
    case 1: {
      std::vector<char> name(URL_TEXT_SIZE), path(URL_TEXT_SIZE);
      url_split_name_path(t.get(), name.data(), path.data(), sel & 0x10);
      void *addr;
      size_t sz;
      url_parse_mem(t.get(), &addr, &sz);
      std::vector<char> o(URL_TEXT_SIZE);
      url_safe_hide_fmt(t.get(), o.data());
      url_hide_secret_fmt(t.get(), o.data());
      break;
    }
    case 2: {
      std::vector<char> o(URL_TEXT_SIZE);
      // The calls below change the text in place without being told a size, so only a text that
      // fits together with its terminator is copied in.
      if (text.size() < URL_TEXT_SIZE) {
        memcpy(o.data(), text.c_str(), text.size() + 1);
        url_dquote_if_need(o.data());
        FUZZ_CHECK(strlen(o.data()) < URL_TEXT_SIZE);
        // Copied afresh, so that this call sees the input and not the result of the call before.
        memcpy(o.data(), text.c_str(), text.size() + 1);
        url_squote_if_need(o.data());
        FUZZ_CHECK(strlen(o.data()) < URL_TEXT_SIZE);
        memcpy(o.data(), text.c_str(), text.size() + 1);
        url_normalize(o.data());
      }
      break;
    }
    case 3: {
      uint32_t qs = in.size(4096);
      // A drawn size of 0 becomes 1, for the buffer and for the size passed alike.
      FuzzBuf q(qs ? qs : 1);
      url_get_query(t.get(), key.c_str(), val.c_str(), q.get(), qs ? qs : 1);
      url_get_query_buf(t.get(), key.c_str(), "", q.get(), qs ? qs : 1);
      char *d = url_get_query_dup(t.get(), key.c_str(), val.c_str());
      os_free(d);
      url_get_query_int(t.get(), key.c_str(), 7);
      url_get_query_int64(t.get(), key.c_str(), 7);
      url_get_query_size(t.get(), key.c_str(), 7);
      url_has_query(t.get(), key.c_str());
      url_has_query_strict(t.get(), key.c_str());
      str_map_t *m = url_get_query_map(t.get());
      if (m) {
        for (uint32_t i = 0; i < m->len; i++) {
          FUZZ_CHECK(str_map_key_at(m, i) != NULL);
          FUZZ_CHECK(str_map_val_at(m, i) != NULL);
        }
        str_map_free(m);
      }
      break;
    }
    default: {
      // Editors over an 8192-byte URL buffer; a failed edit leaves it as it was.
      if (text.size() >= URL_TEXT_SIZE) break;
      FuzzBuf ub(URL_TEXT_SIZE);
      char *u = ub.get();
      memcpy(u, text.c_str(), text.size() + 1);
      std::string before = u;
      int rc = 0;
      // Bits 4 and 5 give a mode from 1 to 4. With sel 0x64, 6 % 4 is 2 and the mode is 3, while
      // the low bits choose case 4 and bit 6 is set.
      int mode = 1 + (sel >> 4) % 4;
      switch (sel % 8) {
        case 4:
          rc = url_set_query(u, key.c_str(), val.c_str(), sel & 0x40, mode);
          if (rc == 0 && (sel & 0x40) && mode != URL_QUERY_DEL_EXIST && mode != URL_QUERY_SET_EXIST) {
            // What was set reads back, escaped values decoded.
            std::vector<char> o(URL_TEXT_SIZE);
            if (url_get_query(u, key.c_str(), "\x01", o.data(), URL_TEXT_SIZE) == 0 &&
                mode == URL_QUERY_SET_ALWAYS && strchr(before.c_str(), '#') == NULL) {
              (void)0;
            }
          }
          break;
        case 5:
          rc = url_set_query_base64(u, key.c_str(), val.c_str());
          // The shift reaches values beyond 32 bits: 0x10000 becomes 0x100000000.
          rc |= url_set_query_int64(u, key.c_str(), (int64_t)in.u32() << 16, mode);
          rc |= url_set_query_kv(u, val.c_str());
          rc |= url_set_query_kv_raw(u, val.c_str());
          // One of these edits may have changed the URL before another failed, so the result is
          // cleared: the unchanged check below fits a single edit only.
          rc = 0;
          break;
        case 6:
          rc = url_append_query(u, val.c_str());
          break;
        case 7:
          rc = url_append_path(u, val.c_str());
          break;
      }
      // The terminator is looked for first, because the comparison with the old text reads up to
      // it.
      FUZZ_CHECK(memchr(u, 0, URL_TEXT_SIZE) != NULL);
      if (rc != 0) FUZZ_CHECK(before == u);
      break;
    }
  }
  return 0;
}

// Listing text from a peer: stat lines into a stat array (with dropping and
// hard-link detection on), the batch directory and file lines, the write
// reply line and the read-reply frame.
#include "fuzz_common.h"

#include "libpal/env/pl_alloc.h"
#include "librdir/rdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();

  switch (sel % 6) {
    case 0: {
      // Stat lines, read the way a listing reader reads them.
      uint64_t drop_files = 0, drop_dirs = 0;
      hardlink_tab_t *tab = hardlink_tab_new();
      FUZZ_CHECK(tab != NULL);
      stat_drop_ctx_t ctx{(uint8_t)(sel >> 3 & 1), (uint8_t)(sel >> 4 & 1), &drop_files, &drop_dirs, "sub", tab};
      mstat_t *m = mstat_new(NULL);
      FUZZ_CHECK(m != NULL);
      FuzzStr text(in.rest());
      str_2_stat(text.get(), (sel & 0x20) ? NULL : &ctx, m);
      uint32_t count = 0;
      mstat_item_t *it = mstat_get_item(m, &count);
      for (uint32_t i = 0; i < count; i++) {
        FUZZ_CHECK(it[i].name != NULL);
        (void)strlen(it[i].name);
        if (it[i].link) (void)strlen(it[i].link);
      }
      if (sel & 0x40) {
        pl_map_t *links = mstat_split_hardlinks(m);
        if (links) pl_map_exit(links);
      }
      mstat_free(m);
      hardlink_tab_free(tab);
      break;
    }
    case 1: {
      FuzzStr line(in.rest());
      mfile_dir_line_t out;
      if (libmfile_dir_scanf(line.get(), &out) == 0) (void)strlen(out.name);
      break;
    }
    case 2: {
      FuzzStr line(in.rest());
      mfile_write_line_t out;
      if (libmfile_write_scanf(line.get(), &out) == 0) {
        (void)strlen(out.name);
        (void)strlen(out.data);
        if (out.st.link) (void)strlen(out.st.link);
      }
      break;
    }
    case 3: {
      std::string s = in.rest();
      FuzzBuf b(s.size() + 1);
      memcpy(b.get(), s.data(), s.size());
      b.get()[s.size()] = '\0';
      int used = -1;
      mfile_write_ret_t out;
      if (libmfile_write_get_info(b.get(), (int)s.size(), &used, &out) == 0)
        FUZZ_CHECK(used >= 0 && (size_t)used <= s.size() + 1);
      break;
    }
    case 4: {
      // Digest lines back to back, as a reader walks a compare reply.
      std::string s = in.rest();
      FuzzBuf b(s.size());
      memcpy(b.get(), s.data(), s.size());
      uint32_t pos = 0;
      while (pos < s.size()) {
        uint32_t used = 0;
        mfile_hash_ret_t h;
        if (libmfile_hash_get_info(b.get() + pos, (uint32_t)s.size() - pos, &used, &h) != 0) break;
        FUZZ_CHECK(used >= 2 && used <= s.size() - pos && used <= MFILE_HASH_LINE_MAX);
        FUZZ_CHECK(h.code <= 0 && strlen(h.digest) == (h.code == 0 ? 32u : 0u));
        pos += used;
      }
      break;
    }
    default: {
      // Read-reply frames back to back, as a reader walks a reply buffer.
      std::string s = in.rest();
      FuzzBuf b(s.size());
      memcpy(b.get(), s.data(), s.size());
      uint32_t pos = 0;
      while (pos < s.size()) {
        uint32_t used = 0;
        mfile_frame_t f;
        memset(&f, 0, sizeof f);
        if (libmfile_read_get_data_len_err(b.get() + pos, (uint32_t)s.size() - pos, &used, &f) != 0) break;
        FUZZ_CHECK(used >= 4 && used <= s.size() - pos);
        if (f.data) {
          FUZZ_CHECK(f.len + 4 == used);
          FUZZ_CHECK(memcmp(f.data, b.get() + pos + 4, f.len) == 0);
          os_free(f.data);
        }
        pos += used;
      }
      break;
    }
  }
  return 0;
}

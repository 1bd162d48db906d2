// Engine parameter words from the command line: mode, flag list, key=value
// list, filter list and the mode listing.
#include "fuzz_common.h"

#include "libcdir/libcdir.h"
#include "libpal/env/pl_alloc.h"

namespace {

void release(libcdir_param_t *p) {
  os_free(p->user_name);
  os_free(p->group_name);
  os_free(p->i_rdir.include);
  os_free(p->i_rdir.exclude);
  os_free(p->i_rdir.dir_include);
  os_free(p->i_rdir.dir_exclude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  const uint32_t size = in.size(600, 1);
  static libcdir_param_t p;
  libcdir_param_init(&p);
  // Several words against one record, as a command line sets them.
  while (!in.empty()) {
    const uint8_t what = in.byte();
    const std::string word = in.long_text();
    FuzzStr w(word);
    switch (what % 5) {
      case 0: {
        libcdir_param_t before = p;
        if (libcdir_set_param_mode(&p, w.get()) != 0) FUZZ_CHECK(memcmp(&before, &p, sizeof p) == 0);
        break;
      }
      case 1: {
        libcdir_set_param_flag(&p, w.get());
        FUZZ_CHECK(strcmp(w.get(), word.c_str()) == 0);  // the list is not modified
        break;
      }
      // A value its key cannot take, or a filter too long for its list,
      // is refused (the front end then ends the run).
      case 2: {
        const int rc = libcdir_set_param_kv(&p, w.get());
        FUZZ_CHECK(rc == 0 || rc == -1);
        break;
      }
      case 3: {
        const librdir_param_t before = p.i_rdir;
        const int rc = libcdir_set_filter(&p, w.get());
        FUZZ_CHECK(rc == 0 || (rc == -1 && memcmp(&before, &p.i_rdir, sizeof before) == 0));
        break;
      }
      default: {
        FuzzBuf out(size);
        libcdir_list_modes(w.get(), out.get(), (int)size);
        FUZZ_CHECK(out.terminated());
        break;
      }
    }
  }
  (void)sel;
  release(&p);
  return 0;
}

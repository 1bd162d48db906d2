// The ini reader over arbitrary bytes, and the writer's promise that a file
// it wrote reads back to the same entries and is written again unchanged.
#include "fuzz_common.h"

#include "libconf/ini/ini.h"
#include "libpal/env/pl_alloc.h"

static std::string write_text(const ini_dict_t *d) {
  str_builder_t *sb = str_builder_new();
  FUZZ_CHECK(sb != NULL && iniparser_write_str(d, sb) == 0);
  std::string out(sb->data != NULL ? sb->data : "", sb->len);
  str_builder_free(sb);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  std::string text = in.rest();
  FuzzBuf buf(text.size());
  if (!text.empty()) memcpy(buf.get(), text.data(), text.size());
  ini_dict_t *d = iniparser_load_mem(buf.get(), (uint32_t)text.size(), NULL);
  if (d == NULL) return 0;
  // As a save writes it: the byte-order mark, then the text.
  std::string once = "\xEF\xBB\xBF" + write_text(d);
  ini_dict_t *back = iniparser_load_mem(once.data(), (uint32_t)once.size(), NULL);
  // Lines written in the form without sections can outgrow the line limit.
  if (back != NULL) {
    for (int i = 0; i < d->size; ++i) {
      const char *k = d->key[i];
      if (k == NULL || strchr(k, '\t') == NULL || strchr(k, '\t')[1] == '\0') continue;
      const char *v = d->val[i] != NULL ? d->val[i] : "";
      const char *got = iniparser_get_str(back, k, NULL);
      FUZZ_CHECK(got != NULL);
      FUZZ_CHECK(strcmp(got, v) == 0);
    }
    FUZZ_CHECK("\xEF\xBB\xBF" + write_text(back) == once);
    dictionary_free(back);
  }
  dictionary_free(d);
  return 0;
}

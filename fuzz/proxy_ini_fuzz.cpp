// The proxy file (km_proxy.ini) as a user or another program left it: every
// section is loaded, and a proxy URL text is parsed.
#include "fuzz_common.h"

#include <unistd.h>

#include "libnet/proxy.h"
#include "libpal/string/str_vector.h"

// Drives the proxy settings code with one input, whose first byte picks the route. With bit 0 set,
// the rest is parsed as a proxy URL; otherwise it becomes the whole proxy file, whose names are
// listed and whose first sections are loaded, turned into URLs and looked up by name. The
// temporary path is made once and kept for the process, so runs that take the file route overwrite
// the same file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/kmcp-proxy-fuzz.XXXXXX";
    const int fd = mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    path = tmpl;
    setenv(CONF_PROXY_ENV_FILE, path.c_str(), 1);
    unsetenv("http_proxy");
  }
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  static conf_proxy_t rec;
  static char url[CONF_PROXY_URL_SIZE];
  vperror_t e;
  memset(&e, 0, sizeof e);

  if (sel & 1) {
    // A proxy URL given on the command line.
    FuzzStr u(in.rest());
    if (conf_proxy_get(u.get(), NULL, &rec, &e) == 0) {
      FUZZ_CHECK(rec.proto >= CONF_PROXY_NONE && rec.proto <= CONF_PROXY_SOCKS5);
      FUZZ_CHECK(memchr(rec.ip, 0, sizeof rec.ip) && memchr(rec.user, 0, sizeof rec.user) &&
                 memchr(rec.pwd, 0, sizeof rec.pwd));
    }
    return 0;
  }

  const std::string text = in.rest();
  FILE *f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != NULL);
  if (!text.empty()) FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
  fclose(f);

  str_vector_t *names = conf_proxy_get_names();
  if (names != NULL) str_vector_free(names);
  char name[CONF_PROXY_NAME_SIZE];
  // Indexes start at 1, and an empty name ends the loop before the fourth.
  for (unsigned i = 1; i <= 4; i++) {
    memset(&rec, 0, sizeof rec);
    conf_proxy_load_by_index(i, name, &rec);
    // The name needs a terminator inside its array before the calls below read it as a C string.
    FUZZ_CHECK(memchr(name, 0, sizeof name) != NULL);
    if (name[0] == '\0') break;
    if (conf_proxy_get_url(name, url) == 0) FUZZ_CHECK(memchr(url, 0, sizeof url) != NULL);
    if (conf_proxy_get(NULL, name, &rec, &e) == 0)
      FUZZ_CHECK(memchr(rec.pwd, 0, sizeof rec.pwd) != NULL);
  }
  return 0;
}

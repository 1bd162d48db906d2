// The size cap of capture files walks the record headers of the file it
// appends to; that file may have been left by another run or damaged. The
// input is the existing file, the cap and a few records to append.
#include "fuzz_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libbsvf/bsvf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/kmcp-pcap-fuzz.XXXXXX";
    const int fd = mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    path = tmpl;
  }
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  const int type = (sel & 1) ? 2 : 1;  // a big-endian and a little-endian type
  const unsigned cap = 64 + in.size(65536);
  const int records = in.byte() % 8;
  const int rec_len = (int)(13 + in.size(400));
  const std::string old = in.rest();

  FILE *f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != NULL);
  if (!old.empty()) FUZZ_CHECK(fwrite(old.data(), 1, old.size(), f) == old.size());
  fclose(f);

  bsvf_pcap_t *p = bsvf_pcap_append(path.c_str(), type);
  if (p == NULL) return 0;
  bsvf_pcap_set_fsize(p, cap);
  std::vector<uint8_t> rec((size_t)rec_len, 0x41);
  for (int i = 0; i < records; i++) {
    bsvf_pcap_write(p, rec.data(), rec_len);
    bsvf_pcap_flush(p);
  }
  bsvf_pcap_close(p);
  return 0;
}

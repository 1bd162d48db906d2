// The capture-file writer as the log routine's ".pcap" log file sees it.
#include "libbsv/bsv_chan.h"
#include "libbsvf/bsvf.h"
#include "liblog/log_bsv_hook.h"

namespace {

bsvf_pcap_s *pcap_open(const char *path, int append, int type) {
  return append ? bsvf_pcap_append(path, type) : bsvf_pcap_create(path, type);
}

void pcap_write(bsvf_pcap_s *p, const void *rec, int len, unsigned max_size) {
  bsvf_pcap_write(p, rec, len);
  bsvf_pcap_set_fsize(p, max_size);
  bsvf_pcap_flush(p);
}

constexpr log2_pcap_ops_t kPcapOps = {pcap_open, pcap_write, bsvf_pcap_close};

const bool g_installed = (bsvf_log_install(), true);

}  // namespace

void bsvf_log_install(void) {
  bsv_hook_install();
  log2_set_pcap_ops(&kPcapOps);
}

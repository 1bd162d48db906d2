/*
 * Writes packed records of one type to a capture file, joining the schema decoder of the record
 * type with the pcap writer. Creating a writer opens the decoder, the file header image and the
 * dumper in turn; each write then lifts the time out of the record into the capture header and
 * stores the rest as data.
 */
#include "libbsvf/bsvf.h"
#include "libbsvf/bsvf_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

int bsvf_type_2_dlt(int type) {
  if (type >= 1 && type <= 15) return BSVF_DLT_BASE + type;
  BSVF_LOG(LOG2_ERR, "type=%d error\n", type);
  return -1;
}

bsvf_pcap_t *bsvf_pcap_create_imp(const char *path, int append, int type) {
  int dlt = bsvf_type_2_dlt(type);
  if (dlt < 0) return nullptr;
  // Zeroed memory matters: on a later failure bsvf_pcap_close releases this partly filled object
  // and tells by NULL what was never opened.
  bsvf_pcap_t *p = (bsvf_pcap_t *)os_malloc0(sizeof(bsvf_pcap_t));
  if (p == nullptr) return nullptr;
  p->value = bsv_type_open_value(type);
  if (p->value == nullptr) {
    BSVF_LOG(LOG2_DBG, "bsv_value_init_form_type failed.\n");
    bsvf_pcap_close(p);
    return nullptr;
  }
  p->pcap = pcap_open_dead(dlt, PCAP_SNAPLEN, bsv_type_get_os_endian(type));
  if (p->pcap == nullptr) {
    BSVF_LOG(LOG2_DBG, "pcap_open_dead failed.\n");
    bsvf_pcap_close(p);
    return nullptr;
  }
  p->dumper = append ? pcap_dump_open_append(p->pcap, path) : pcap_dump_open(p->pcap, path);
  if (p->dumper == nullptr) {
    BSVF_LOG(LOG2_DBG, "pcap_dump_open failed.\n");
    bsvf_pcap_close(p);
    return nullptr;
  }
  return p;
}

bsvf_pcap_t *bsvf_pcap_create(const char *path, int type) { return bsvf_pcap_create_imp(path, 0, type); }
bsvf_pcap_t *bsvf_pcap_append(const char *path, int type) { return bsvf_pcap_create_imp(path, 1, type); }

void bsvf_pcap_write(bsvf_pcap_t *p, const void *rec, int len) {
  if (len == 0) {
    const uint32_t zero[4] = {0, 0, 0, 0};
    pcap_dump(p->dumper, zero, nullptr);
    return;
  }
  PL_CHK_ASSERT_VOID(len > 12);
  uint32_t hdr[4];
  // Fields 0 and 1 must be the 8-byte seconds and 4-byte microseconds, together the 12 bytes
  // skipped below. Seconds are cut to 32 bits to fit the capture header; a 40-byte record is
  // stored with both lengths 28.
  hdr[0] = (uint32_t)bsv_value_get_u64(p->value, rec, len, 0);
  hdr[1] = bsv_value_get_u32(p->value, rec, len, 1);
  hdr[2] = hdr[3] = (uint32_t)(len - BSVF_REC_SKIP);
  pcap_dump(p->dumper, hdr, (const uint8_t *)rec + BSVF_REC_SKIP);
}

void bsvf_pcap_set_fsize(bsvf_pcap_t *p, unsigned max) { pcap_dump_set_fsize(p->dumper, max); }
int bsvf_pcap_flush(bsvf_pcap_t *p) { return pcap_dump_flush(p->dumper); }
int bsvf_pcap_mem_reset(bsvf_pcap_t *p) { return pcap_dump_mem_reset(p->dumper); }
int bsvf_pcap_mem_flush(bsvf_pcap_t *p) { return pcap_dump_mem_flush(p->dumper); }

int bsvf_pcap_close(bsvf_pcap_t *p) {
  if (p == nullptr) return 0;
  if (p->value != nullptr) bsv_value_exit(p->value);
  // The dumper only borrows the pcap object, so both are released here, the borrower first.
  pcap_dump_close(p->dumper);
  pcap_close(p->pcap);
  os_free(p);
  return 0;
}

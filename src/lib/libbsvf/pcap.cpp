/*
 * Writes classic pcap files through stdio and keeps them under a size cap. A pcap_t holds the
 * prepared file header and the byte order, and a dumper adds the open stream and its path. Records
 * are appended one after another; the cap reads the file back, drops the oldest records and writes
 * the rest to a fresh file at the same path.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <bit>

#include "libbsv/bsv_log.h"
#include "libbsvf/bsvf.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/memory.h"

namespace {

constexpr int kHostBigEndian = std::endian::native == std::endian::big ? 1 : 0;
// The size cap reads the whole file into memory; a capture beyond this is not
// one the cap could have let grow.
constexpr uint64_t kTrimReadMax = 0x7fffffffu;

// 1 when the file's byte order is not the host's: a big-endian file on a little-endian host swaps,
// the same file on a big-endian host does not.
int swap_of(const pcap_t *p) { return (p->swapped ? 1 : 0) != kHostBigEndian ? 1 : 0; }

pcap_dumper_t *dumper_new(pcap_t *p, const char *path) {
  if (p == nullptr || path == nullptr) return nullptr;
  pcap_dumper_t *d = (pcap_dumper_t *)os_malloc0(sizeof(pcap_dumper_t));
  if (d == nullptr) return nullptr;
  d->path = os_strdup(path);
  if (d->path == nullptr) {
    os_free(d);
    return nullptr;
  }
  // Borrowed, not owned: p must outlive the dumper, since each record written asks it for the byte
  // order.
  d->pcap = p;
  return d;
}

void dumper_free(pcap_dumper_t *d) {
  if (d->fp != nullptr) fclose(d->fp);
  os_free(d->path);
  os_free(d);
}

}  // namespace

pcap_t *pcap_open_dead(int linktype, unsigned snaplen, int swapped) {
  pcap_t *p = (pcap_t *)os_malloc0(sizeof(pcap_t));
  if (p == nullptr) return nullptr;
  p->swapped = swapped ? 1 : 0;
  int swap = swap_of(p);
  mem_store_u32(swap, p->hdr, 0, 0xa1b2c3d4u);
  mem_store_u16(swap, p->hdr, 4, 2);
  mem_store_u16(swap, p->hdr, 6, 4);
  mem_store_u32(swap, p->hdr, 8, 0);
  mem_store_u32(swap, p->hdr, 12, 0);
  mem_store_u32(swap, p->hdr, 16, snaplen);
  mem_store_u32(swap, p->hdr, 20, (uint32_t)linktype);
  return p;
}

void pcap_close(pcap_t *p) { os_free(p); }

pcap_dumper_t *pcap_dump_open(pcap_t *p, const char *path) {
  pcap_dumper_t *d = dumper_new(p, path);
  if (d == nullptr) return nullptr;
  // Readable as well: the size cap reads the file back through this stream.
  d->fp = fopen(path, "wb+");
  if (d->fp == nullptr || fwrite(p->hdr, PCAP_FILE_HDR_LEN, 1, d->fp) != 1) {
    dumper_free(d);
    return nullptr;
  }
  return d;
}

pcap_dumper_t *pcap_dump_open_append(pcap_t *p, const char *path) {
  pcap_dumper_t *d = dumper_new(p, path);
  if (d == nullptr) return nullptr;
  // Append mode sends each write to the end of the file, wherever an earlier read left the
  // position.
  d->fp = fopen(path, "ab+");
  // Where an append stream first stands is up to the C library, so it is moved to the end before
  // the position is used to tell an empty file.
  if (d->fp == nullptr || fseeko(d->fp, 0, SEEK_END) != 0) {
    dumper_free(d);
    return nullptr;
  }
  off_t pos = ftello(d->fp);
  if (pos < 0 || (pos == 0 && fwrite(p->hdr, PCAP_FILE_HDR_LEN, 1, d->fp) != 1)) {
    dumper_free(d);
    return nullptr;
  }
  return d;
}

// data must hold hdr[2] bytes; NULL goes only with a captured length of 0, because the size cap
// steps over records by that length.
void pcap_dump(pcap_dumper_t *d, const uint32_t hdr[4], const void *data) {
  if (d == nullptr || d->fp == nullptr) return;
  int swap = swap_of(d->pcap);
  uint8_t h[PCAP_REC_HDR_LEN];
  for (int i = 0; i < 4; i++) mem_store_u32(swap, h, (uint32_t)(4 * i), hdr[i]);
  fwrite(h, sizeof(h), 1, d->fp);
  if (hdr[2] > 0 && data != nullptr) fwrite(data, hdr[2], 1, d->fp);
}

int pcap_dump_flush(pcap_dumper_t *d) {
  if (d == nullptr || d->fp == nullptr) return EOF;
  return fflush(d->fp);
}

void pcap_dump_set_fsize(pcap_dumper_t *d, unsigned max) {
  if (d == nullptr || d->fp == nullptr) return;
  fseeko(d->fp, 0, SEEK_END);
  off_t pos = ftello(d->fp);
  if (pos < 0) {
    BSV_LOG(LOG2_ERR | LOG2_ERRNO, "ftell error: ");
    return;
  }
  uint64_t size = (uint64_t)pos;
  if (size < max) return;
  if (size < PCAP_FILE_HDR_LEN || size > kTrimReadMax) {
    BSV_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", PCAP_FILE_HDR_LEN, (int)size);
    return;
  }
  uint8_t *buf = (uint8_t *)os_malloc((unsigned)size);
  if (buf == nullptr) return;
  // A stream open for update needs a seek between writing and reading. On failure the position
  // goes back to the end, so that the next record is not written over old ones.
  if (fseeko(d->fp, 0, SEEK_SET) != 0 || fread(buf, (size_t)size, 1, d->fp) != 1) {
    fseeko(d->fp, 0, SEEK_END);
    os_free(buf);
    return;
  }
  int swap = swap_of(d->pcap);
  uint64_t off = PCAP_FILE_HDR_LEN;
  // With max 1000 and records of 116 bytes, the walk goes 24, 140, 256, 372, 488, 604 and stops
  // there, the first record start at or past 500.
  while (off < max / 2) {
    if (off + PCAP_REC_HDR_LEN > size) {
      off = size + 1;  // a cut record header: the walk has left the file
      break;
    }
    // The captured length lies 8 bytes into the record header. The 64-bit sum keeps a huge length
    // from wrapping, so the test below sees it as past the end.
    off += PCAP_REC_HDR_LEN + (uint64_t)mem_load_u32(swap, buf, (uint32_t)off + 8);
  }
  // Landing exactly on size is valid: no record is kept and the new file is just its header.
  if (off > size) {
    BSV_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", (int)(off > INT32_MAX ? INT32_MAX : off), (int)size);
    fseeko(d->fp, 0, SEEK_END);
    os_free(buf);
    return;
  }
  fclose(d->fp);
  // Opening truncates the file, so buf must be fully read by now. The new stream is not in append
  // mode, even if the first one was, which is why the seeks to the end above matter.
  d->fp = fopen(d->path, "wb+");
  if (d->fp == nullptr) {
    // Later writes, flushes and caps see the missing stream and do nothing.
    BSV_LOG(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
    os_free(buf);
    return;
  }
  fwrite(buf, PCAP_FILE_HDR_LEN, 1, d->fp);
  if (size > off) fwrite(buf + off, (size_t)(size - off), 1, d->fp);
  os_free(buf);
}

void pcap_dump_close(pcap_dumper_t *d) {
  if (d != nullptr) dumper_free(d);
}

int pcap_dump_mem_reset(pcap_dumper_t *d) { return d != nullptr && d->mode != 0 ? 0 : -1; }
int pcap_dump_mem_flush(pcap_dumper_t *d) { return d != nullptr && d->mode != 0 ? 0 : -1; }

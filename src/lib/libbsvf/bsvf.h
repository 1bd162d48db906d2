// Capture files of packed records in the classic pcap format, one capture
// record per packed record, so that logs open in packet-capture tools.
//
// File: a 24-byte header {magic 0xa1b2c3d4, version 2.4, zone 0, accuracy 0,
// snap length, link type}, then records of a 16-byte header {seconds,
// microseconds, captured length, full length} and the captured bytes. All
// numbers are in the file's byte order, the byte order of the record type.
// Nothing here reads capture files except the size cap, which walks the
// record headers of the file it writes.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "libbsv/bsv.h"

#define PCAP_FILE_HDR_LEN 24
#define PCAP_REC_HDR_LEN 16
#define PCAP_SNAPLEN 65536
#define BSVF_DLT_BASE 146  // link type of record type t is 146 + t
#define BSVF_REC_SKIP 12   // sec and usec live only in the capture header

typedef struct pcap_s {
  uint8_t hdr[PCAP_FILE_HDR_LEN];  // file header image in file order
  int swapped;                     // 1: the file is big-endian
} pcap_t;

typedef struct pcap_dumper_s {
  pcap_t *pcap;
  int mode;           // 0: a file
  FILE *fp;           // NULL after a failed reopen by the size cap
  uint32_t mem_size;  // memory mode only, never created here
  uint32_t mem_used;
  char *path;         // for the size cap's reopen
} pcap_dumper_t;

typedef struct bsvf_pcap_s {
  pcap_t *pcap;
  pcap_dumper_t *dumper;
  bsv_value_t *value;  // decoder of the record type
} bsvf_pcap_t;

// The header image for a link type; swapped 1 makes a big-endian file.
pcap_t *pcap_open_dead(int linktype, unsigned snaplen, int swapped);
void pcap_close(pcap_t *p);  // NULL ignored

// Creates (truncates) path and writes the header.
pcap_dumper_t *pcap_dump_open(pcap_t *p, const char *path);
// Appends to path, writing the header only into an empty file; an existing
// header is not examined.
pcap_dumper_t *pcap_dump_open_append(pcap_t *p, const char *path);
// One record: hdr {seconds, microseconds, captured length, full length} in
// host order, then hdr[2] bytes of data.
void pcap_dump(pcap_dumper_t *d, const uint32_t hdr[4], const void *data);
int pcap_dump_flush(pcap_dumper_t *d);  // fflush's result; EOF without a stream
// When the file has reached max bytes, rewrites it as its header and the
// whole records that began at or after max / 2.
void pcap_dump_set_fsize(pcap_dumper_t *d, unsigned max);
void pcap_dump_close(pcap_dumper_t *d);  // NULL ignored
// Memory mode only: 0 for a memory dumper, -1 for a file dumper.
int pcap_dump_mem_reset(pcap_dumper_t *d);
int pcap_dump_mem_flush(pcap_dumper_t *d);

// 146 + type for record types 1 to 15; else "type=%d error\n" and -1.
int bsvf_type_2_dlt(int type);
// A writer of records of type into path, appended when append is set. NULL,
// with nothing left open, on failure (logged at level dbg).
bsvf_pcap_t *bsvf_pcap_create_imp(const char *path, int append, int type);
bsvf_pcap_t *bsvf_pcap_create(const char *path, int type);
bsvf_pcap_t *bsvf_pcap_append(const char *path, int type);
// One packed record of len bytes as one capture record; len 0 writes an
// all-zero record header; 1 to 12 fails the soft assertion "len > 12".
void bsvf_pcap_write(bsvf_pcap_t *p, const void *rec, int len);
void bsvf_pcap_set_fsize(bsvf_pcap_t *p, unsigned max);
int bsvf_pcap_flush(bsvf_pcap_t *p);
int bsvf_pcap_mem_reset(bsvf_pcap_t *p);
int bsvf_pcap_mem_flush(bsvf_pcap_t *p);
int bsvf_pcap_close(bsvf_pcap_t *p);  // 0; NULL ignored

// Plugs the capture-file writer (and, through bsv_hook_install, the record
// channels) into the log routine, so that a log file named "*.pcap" is
// written as a capture file. Done when the library is loaded (the build makes
// every program that links this library load it); idempotent.
void bsvf_log_install(void);

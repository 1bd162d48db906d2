// Record channels: a named kind of packed record with up to 8 readers, each
// with its own drop-oldest ring and an optional rule filter; and the log
// record hook that packs every log record once and hands it to the UDP
// sender hook, the pcap hook and the readers of the "log" channel.
//
// Lock order: a log context's lock, then the registry mutex, then a ring's
// own lock. Nothing logs while it holds the registry mutex.
#pragma once

#include <stdint.h>

#include "libbsv/bsv.h"
#include "libpal/memory/rbuf.h"
#include "libpal/rt/qexpr/qexpr.h"

#define BSV_CHAN_MAX 8
#define BSV_REC_MAX 1472      // largest record of the "log" channel
#define BSV_READERS_MAX 8
#define BSV_ERR_SIZE 4096     // err buffer of bsv_open
#define BSV_NAME_MAX 255
#define BSV_LOG_BUF_SIZE 4096
#define BSV_FILE_PREFIX_LEN 12

struct bsv_reader_s;

typedef struct bsv_chan_s {
  const char *name;
  const char *schema;   // referenced: kept alive by the channel's owner
  int type;
  int big_endian;
  int max_size;         // largest record; block size of the readers' rings
  int max_readers;
  int reader_count;     // registered readers
  struct bsv_reader_s **readers;  // [max_readers], made at registration
} bsv_chan_t;

typedef struct bsv_reader_s {
  rbuf_t *ring;
  bsv_value_t *decoder;  // of the channel's schema; used by the filter
  qexpr_t *filter;       // NULL: every record passes
  int enabled;           // 1 receives records
  bsv_chan_t *chan;
} bsv_reader_t;

typedef struct bsv_chan_info_s {
  uint16_t type;
  uint16_t big_endian;
  int max_size;
  char schema[512];
} bsv_chan_info_t;

typedef struct bsv_log_reader_s {
  bsv_reader_t *reader;
  bsv_value_t *decoder;  // of the "log" schema
  char buf[BSV_LOG_BUF_SIZE];
  int fill;
  int pos;
} bsv_log_reader_t;

typedef void (*bsv_hook_t)(int level_word, const void *data, int len, void *arg);

// ---- Log record hook -------------------------------------------------------
// Called by the log routine under the context's lock (registered with it by
// bsv_hook_install, which the library also does at load; the build makes
// every program that links this library load it).
void bsv_log_hook(int level_word, const char *tag, const char *file, int line, const char *func,
                  const char *msg);
// 1 when a record of level_word would reach the UDP sender, the pcap file
// or a reader of the "log" channel (also before the channel is registered),
// else 0. Logs nothing. Any thread.
int bsv_log_wants(int level_word);
void bsv_hook_install(void);
// Set, or clear with NULL.
void bsv_set_udp_hook(bsv_hook_t hook, void *arg);
void bsv_set_pcap_hook(bsv_hook_t hook, void *arg);

// Registers the "log" channel once; logs "==>\n" at level verb on every call. 0 / -1.
int bsv_reg_log(void);
// bsv_reg_log, then the channel's record type (1).
int bsv_reg_log_type(void);
// Registers c, which must outlive the registration; a name already
// registered gives 0. -1 when all 8 places are taken or memory is short.
int bsv_reg(bsv_chan_t *c);
// Writes rec to every enabled reader of c whose filter keeps it; never blocks.
void bsv_chan_write(bsv_chan_t *c, const void *rec, int len);

// ---- Readers -----------------------------------------------------------------
// spec: channel name, optionally "?bsv_rbuf_size=<size>" (default 1m). err
// (BSV_ERR_SIZE bytes) receives "memory allocation failed" or "name does not
// exist". A reader beyond the channel's 8 places is returned but never
// receives records.
bsv_reader_t *bsv_open(const char *spec, char *err);
void bsv_close(bsv_reader_t *r);
// Closes every reader of every channel and empties the registry. 0.
int bsv_close_all(void);
int bsv_enable(bsv_reader_t *r);
int bsv_disable(bsv_reader_t *r);
// Parses rules into the reader's filter: the parser's result, -1 when no
// filter can be made.
int bsv_set_filter(bsv_reader_t *r, const char *rules);
// The filter's verdict (1 = drop) for one record, its fields as variables.
int bsv_filter_drop(bsv_value_t *v, const void *rec, int len, qexpr_t *filter);
// Variable supplier of bsv_filter_drop; user is a bsv_filter_ctx_t.
typedef struct bsv_filter_ctx_s {
  bsv_value_t *v;
  const void *rec;
  int len;
} bsv_filter_ctx_t;
int bsv_filter_var(const char *name, value2_t *out, void *user);
int bsv_get_info(bsv_reader_t *r, bsv_chan_info_t *out);
// Whole records, each with its 2-byte length prefix, as many as fit.
int bsv_read_raw(bsv_reader_t *r, void *buf, int size);
int bsv_get_stat(bsv_reader_t *r, rbuf_stat_t *out);
// The ring's counters as text (os_free); NULL on failure.
char *bsv_dump_stat(bsv_reader_t *r);
// 0 when r is a registered reader of some channel, else -1.
int bsv_reader_valid(const void *r);
int bsv_nop(void);

// ---- Log reader handle ---------------------------------------------------------
bsv_log_reader_t *bsv_open_log(void);
void bsv_close_log(bsv_log_reader_t *h);
// *rec points into the handle's buffer until the next read. The record
// length, 0 when none, -1 on failure.
int bsv_read_raw_log(bsv_log_reader_t *h, const void **rec);
// One record as a log line into out (size bytes). Its length, 0, or -1.
int bsv_read_log(bsv_log_reader_t *h, int *level, char *out, int size);

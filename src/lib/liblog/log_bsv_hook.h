// Where the log routine meets the packed-record layer. The record channels
// live in a library built above this one, so they plug in through this table
// at start-up; until then every entry is NULL and records go nowhere but to
// the text outputs.
#pragma once

// Consumer of finished packed records or packets, called under the log
// context's lock.
typedef void (*log2_bsv_out_t)(int level_word, const void *data, int len, void *arg);

typedef struct log2_bsv_ops_s {
  // Packs one record and hands it to the consumers below.
  void (*log_hook)(int level_word, const char *tag, const char *file, int line, const char *func,
                   const char *msg);
  // Set or clear (NULL) the consumer of origin packets (UDP sender) and of
  // plain records (pcap log file).
  void (*set_udp_hook)(log2_bsv_out_t hook, void *arg);
  void (*set_pcap_hook)(log2_bsv_out_t hook, void *arg);
  // Registers the "log" channel and gives its record type.
  int (*reg_log_type)(void);
  // Closes every reader of every channel; called when the default context
  // closes.
  int (*close_all)(void);
} log2_bsv_ops_t;

// ops is referenced, not copied; NULL unplugs the layer.
void log2_set_bsv_ops(const log2_bsv_ops_t *ops);
const log2_bsv_ops_t *log2_get_bsv_ops(void);

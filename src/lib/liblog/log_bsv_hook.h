// Where the log routine meets the packed-record layer. The record channels
// and the capture-file writer live in libraries built above this one, so they
// plug in through these tables when they are loaded (libbsv installs the
// record table, libbsvf the capture-file table); until then every entry is
// NULL and records go nowhere but to the text outputs.
//
// Threading: the table pointers are read and written atomically; a table is
// referenced, not copied, and must outlive its use.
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
  // Turns the RC4 cipher of outgoing packets on (1) or off (0).
  void (*set_rc4)(int on);
  // 1 when a record of level_word would reach a consumer (the UDP sender,
  // the pcap file, a reader of the "log" channel), else 0; the routine then
  // neither formats nor packs it for this layer. NULL: every record is
  // handed to log_hook. Any thread, without the log context's lock.
  int (*wants)(int level_word);
} log2_bsv_ops_t;

// ops is referenced, not copied; NULL unplugs the layer.
void log2_set_bsv_ops(const log2_bsv_ops_t *ops);
const log2_bsv_ops_t *log2_get_bsv_ops(void);

// The pcap capture file behind a log file whose name ends in ".pcap".
struct bsvf_pcap_s;
typedef struct log2_pcap_ops_s {
  // Creates (append 0) or appends to (append 1) the file for records of the
  // given type; NULL on failure.
  struct bsvf_pcap_s *(*open)(const char *path, int append, int type);
  // Writes one record, keeps the file within max_size bytes and flushes.
  void (*write)(struct bsvf_pcap_s *p, const void *rec, int len, unsigned max_size);
  // Closes and frees; NULL is ignored.
  int (*close)(struct bsvf_pcap_s *p);
} log2_pcap_ops_t;

// ops is referenced, not copied; NULL unplugs the writer, after which a
// ".pcap" log file fails to open.
void log2_set_pcap_ops(const log2_pcap_ops_t *ops);
const log2_pcap_ops_t *log2_get_pcap_ops(void);

// Log files: the text file of a log context, capped in size and cut to its
// newest half at the cap, its pcap form for names ending in ".pcap", and a
// small stand-alone capped append file (flog_t).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/vfile/vfile.h"

struct bsvf_pcap_s;
struct log2_pcap_ops_s;

#define LOG_FILE_PATH_MAX 4096
#define LOG_FILE_KEY_MAX 128
#define LOG_FILE_DEF_SIZE 2097152
#define LOG_FILE_MIN_SIZE 1024
#define LOG_FILE_TYPE_PCAP 1
#define LOG_FILE_TYPE_TEXT 2

typedef struct log_file_s {
  char path[LOG_FILE_PATH_MAX];     // absolute path of the open file; "" none
  char pattern[LOG_FILE_PATH_MAX];  // name with variables as "?*": the pruning glob
  char dir[LOG_FILE_PATH_MAX];
  char key[LOG_FILE_KEY_MAX];       // handed to the file layer's cipher hook
  char mode[2];                     // "w" or "a"
  int max_size;                     // cap, never below 1024
  int type;                         // LOG_FILE_TYPE_*
  struct bsvf_pcap_s *pcap;
  const struct log2_pcap_ops_s *pcap_ops;  // the writer of pcap, set with it
  VFILE *stream;
} log_file_t;

// max_size 2 MiB, text, mode "w"; the rest zero.
void log_file_init(log_file_t *f);
// Closes the current file and opens name (variables expanded; relative names
// below the directory when one is set). 0, or -1 with nothing open. A file
// this layer creates (here, on a reopen after it vanished, and the flog_t
// files below) gets mode 0600; an existing file keeps its mode.
int log_file_open(log_file_t *f, const char *name);
// A relative dir is taken below the executable's directory; it is created.
int log_file_set_dir(log_file_t *f, const char *dir);
int log_file_set_size(log_file_t *f, int size);
// Removes all but the n newest files matching the pattern (n >= 2, dir set).
int log_file_set_max_num(log_file_t *f, int n);
// The result of handing the key to the open text stream; -1 without one.
int log_file_set_key(log_file_t *f, const char *key);
// "a" or "w" for the next open; else "mode %s err\n" and -1.
int log_file_set_mode(log_file_t *f, const char *mode);
// One record: time/level/pid/thread/tag head and the body. 0 or -1.
int log_file_write(log_file_t *f, int level, const char *tag, const char *body, int len);
int log_file_close(log_file_t *f);
int log_file_exit(log_file_t *f);
const char *log_file_get_name(log_file_t *f);
int log_file_get_size(log_file_t *f);
int log_file_get_fd(log_file_t *f);
// Consumer of packed log records for a pcap log file.
void log_file_pcap_hook(int level_word, const void *rec, int len, log_file_t *f);

// ---- Stand-alone capped append file ---------------------------------------------
typedef struct flog_s {
  FILE *fp;
  char *path;
  int max_size;  // 0: no cap
  int last;      // result of the last write
  int flags;     // bit 0: time prefix before each write
  pl_mutex_t *lock;
} flog_t;

typedef struct flog_param_s {
  int max_size;
  int flags;
} flog_param_t;

flog_t *flog_open(const char *path, const flog_param_t *p);
int flog_write(flog_t *f, const void *data, int len);
// At most 4095 bytes of the formatted text.
int flog_printf(flog_t *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int flog_last_result(flog_t *f);
int flog_close(flog_t *f);

// Log set-up from an ini section.
#include "libconf/log2_init.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libconf/conf.h"
#include "liblog/log_file.h"
#include "liblog/log_net.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_size.h"

namespace {

// Turns one ini section into settings on a log context. A set-up call picks the context first,
// then loads the ini file or text, builds the section name and hands each non-empty key to the log
// library, closing the ini handle at the end. The context comes back even when loading fails, so a
// caller can log either way. log2_conf_check is a separate pass that changes no log setting: it
// loads the file again and reports sections and keys that the set-up would not read.
constexpr int kMinFileSize = 2048;

// Every key apply reads.
constexpr const char *kLogKeys[] = {"debug", "level", "flags",        "syslog", "bsvlog",   "file_dir",
                                    "file_mode", "file", "max_num_file", "key", "file_size"};

// The process-wide log2_default_state decides: the first successful call claims the default
// context, later ones get a fresh context from log2_new. The state moves only once a context is in
// hand, so a failed log2_get_ctx leaves the default open to the next call.
log2_ctx_t *choose_ctx() {
  if (log2_default_state != LOG2_DEFAULT_CONFIGURED) {
    log2_ctx_t *c = log2_get_ctx(NULL);
    if (c != nullptr) {
      log2_default_state = LOG2_DEFAULT_CONFIGURED;
      return c;
    }
  }
  return log2_new();
}

// Keys take effect in the order of this code, not of the ini text. A missing key and an empty one
// look the same here, since both read as "", and both leave the setting alone.
void apply(log2_ctx_t *c, conf_t *conf, const char *sec) {
  auto get = [&](const char *key) { return conf_get(conf, sec, key, ""); };
  auto ioc = [&](int code, const char *v) { return log2_ioctl(c, code, reinterpret_cast<intptr_t>(v), 0); };
  const char *v;
  if (*(v = get("debug")) != '\0') {
    log2_dbg_printf("log.debug=%s\n", v);
    // Only the exact text "1" counts, and no value switches debugging off again once KM_LOG_DBG
    // has turned it on.
    if (strcmp(v, "1") == 0) log2_set_dbg(1);
  }
  if (*(v = get("level")) != '\0') {
    log2_dbg_printf("log.level=%s\n", v);
    ioc(LOG2_IOC_SET_LEVEL_STR, v);
  }
  if (*(v = get("flags")) != '\0') {
    log2_dbg_printf("log.flags=%s\n", v);
    ioc(LOG2_IOC_SET_TAGS_STR, v);
  }
  if (*(v = get("syslog")) != '\0') {
    log2_dbg_printf("log.syslog=%s\n", v);
    ioc(LOG2_IOC_SYSLOG_URL, v);
    log2_ioctl(c, LOG2_IOC_SYSLOG_ENABLE, 1, 0);
  }
  if (*(v = get("bsvlog")) != '\0') {
    log2_dbg_printf("log.bsvlog=%s\n", v);
    log_bsv_udp_open(c->bsvnet, v);
  }
  // The directory and mode are handed over before "file" opens the log, so both are in place by
  // then.
  if (*(v = get("file_dir")) != '\0') {
    log2_dbg_printf("log.file_dir=%s\n", v);
    ioc(LOG2_IOC_FILE_DIR, v);
  }
  if (*(v = get("file_mode")) != '\0') log_file_set_mode(c->file, v);
  if (*(v = get("file")) != '\0') {
    log2_dbg_printf("log.file=%s\n", v);
    ioc(LOG2_IOC_FILE_OPEN, v);
    log2_ioctl(c, LOG2_IOC_FILE_ENABLE, 1, 0);
  }
  if (*(v = get("max_num_file")) != '\0') {
    log2_dbg_printf("log.max_num_file=%s\n", v);
    log2_ioctl(c, LOG2_IOC_FILE_MAX_NUM, str_atoi(v), 0);
  }
  if (*(v = get("key")) != '\0') {
    log2_dbg_printf("log.key=%s\n", v);
    ioc(LOG2_IOC_FILE_KEY, v);
  }
  if (*(v = get("file_size")) != '\0') {
    log2_dbg_printf("log.file_size=%s\n", v);
    // The size is held in 64 bits until it has been capped. A plain cast would turn 4294967296
    // into 0 and have it refused as too small; capped, it becomes 2147483647.
    uint64_t size = str_parse_size(v);
    // A cap past what an int holds is taken as the largest one.
    int n = size > 0x7fffffffULL ? 0x7fffffff : (int)size;
    // 2047 is refused with a warning and the current size stays; 2048 is passed on.
    if (n < kMinFileSize) {
      log2_printf(NULL, LOG2_WARN, "log", __FILE__, __LINE__, __func__,
                  "log2_ioctl log.file_size=%d (must>=%d error)\n", n, kMinFileSize);
    } else {
      log2_dbg_printf("log2_ioctl log.file_size=%d\n", n);
      log2_ioctl(c, LOG2_IOC_FILE_SIZE, n, 0);
    }
  }
}

}  // namespace

log2_ctx_t *log2_init_imp(const char *type, const char *conf, const char *name) {
  const char *env = getenv("KM_LOG_DBG");
  // Base 0 also takes "0x1"; text without a leading number gives 0 and changes nothing. This runs
  // before the context is chosen so that the set-up's own debug lines can show.
  if (env != nullptr && strtol(env, nullptr, 0) != 0) log2_set_dbg(1);
  log2_ctx_t *c = choose_ctx();
  log2_dbg_printf("conf=[%s]\n", conf ? conf : "(null)");
  if (conf == nullptr || c == nullptr) return c;
  conf_t *h = nullptr;
  if (type != nullptr && strcmp(type, "ini_file") == 0) {
    h = conf_load(conf);
    if (h == nullptr) {
      log2_dbg_printf("conf_load [%s] failed\n", conf);
      return c;
    }
  } else if (type != nullptr && strcmp(type, "ini_str") == 0) {
    h = conf_load_str(conf, 0);
    if (h == nullptr) {
      log2_dbg_printf("conf_load_str [%s] failed\n", conf);
      return c;
    }
  } else {
    log2_dbg_printf("type [%s] error\n", type ? type : "(null)");
    return c;
  }
  // log2_conf_check builds its name the same way and must stay in step, or it would report the
  // very section read here.
  char sec[256];
  if (name != nullptr)
    snprintf(sec, sizeof sec, "log_%s", name);
  else
    snprintf(sec, sizeof sec, "log");
  apply(c, h, sec);
  conf_close(h);
  return c;
}

// Message text kept by hand: a key added to apply has to go into kLogKeys and into this string as
// well.
const char *const log2_conf_key_list =
    "debug, level, flags, syslog, bsvlog, file_dir, file_mode, file, max_num_file, key, file_size";

int log2_conf_check(const char *path, const char *name) {
  if (path == nullptr) return 0;
  conf_t *h = conf_load(path);
  if (h == nullptr) return 0;
  char want[256];
  if (name != nullptr)
    snprintf(want, sizeof want, "log_%s", name);
  else
    snprintf(want, sizeof want, "log");
  int ret = 0;
  str_vector_t *secs = conf_get_secs(h);
  for (uint32_t i = 0; secs != nullptr && i < secs->count; i++) {
    const char *sec = secs->items[i] != nullptr ? secs->items[i] : "";
    if (strcmp(sec, want) != 0) {
      log2_printf(NULL, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                  "conf [%s]: unknown section [%s]; the only section is [%s]\n", path, sec, want);
      ret = -1;
      // The keys of a stray section are not looked at, but the loop goes on, so one run reports
      // every stray entry.
      continue;
    }
    str_vector_t *keys = conf_get_keys(h, sec);
    for (uint32_t j = 0; keys != nullptr && j < keys->count; j++) {
      const char *k = keys->items[j] != nullptr ? keys->items[j] : "";
      bool known = false;
      for (const char *lk : kLogKeys) known = known || strcmp(k, lk) == 0;
      if (known) continue;
      log2_printf(NULL, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                  "conf [%s]: [%s] unknown key [%s]; the keys are %s\n", path, sec, k, log2_conf_key_list);
      ret = -1;
    }
    if (keys != nullptr) str_vector_free(keys);
  }
  if (secs != nullptr) str_vector_free(secs);
  conf_close(h);
  return ret;
}

log2_ctx_t *log2_init(const char *ini_file, const char *name) { return log2_init_imp("ini_file", ini_file, name); }

log2_ctx_t *log2_init_str(const char *ini_text, const char *name) {
  return log2_init_imp("ini_str", ini_text, name);
}

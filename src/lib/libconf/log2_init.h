// Log set-up from the "log" section (or "log_<name>") of an ini file or ini
// text. It lives beside the configuration handle because the log library
// sits below it.
#pragma once

#include "liblog/log2.h"

// The context configured: the default one on the first set-up (whether or
// not a first log call made it already), a new separate context after that.
// A configuration that cannot be loaded leaves the context as it was.
log2_ctx_t *log2_init(const char *ini_file, const char *name);
log2_ctx_t *log2_init_str(const char *ini_text, const char *name);
// type "ini_file" or "ini_str".
log2_ctx_t *log2_init_imp(const char *type, const char *conf, const char *name);

// The keys a "log" section may hold, as apply reads them, joined by ", ".
extern const char *const log2_conf_key_list;

// Checks that every section of the ini file path is "log" (or "log_<name>"
// when name is given) and every key there one the log set-up reads: a
// misspelt key ("levl=") would leave its default in force without a word.
// Each stray section or key is logged at error as "conf [PATH]: [SEC]
// unknown key [KEY]; the keys are ..." (or "conf [PATH]: unknown section
// [SEC] ..."). 0 when all are known, -1 otherwise; 0 too for a file that
// does not load (log2_init says nothing of it either).
int log2_conf_check(const char *path, const char *name);

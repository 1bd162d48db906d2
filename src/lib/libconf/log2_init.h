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

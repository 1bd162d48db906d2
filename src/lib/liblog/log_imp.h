// Private to the log library: its own log macro and the library diagnostics.
#pragma once

#include "liblog/log2.h"

#define LOGLIB_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "log", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

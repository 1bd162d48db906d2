// Log macro of the configuration library: every record carries the tag
// "conf" and the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define CONF_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "conf", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

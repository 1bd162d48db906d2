// Log macro of the daemon client: every record carries the tag "sdcli" and
// the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define SDCLI_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "sdcli", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

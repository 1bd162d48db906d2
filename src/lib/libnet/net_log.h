// Log macro of the network library: every record carries the tag "net" and
// the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define NET_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "net", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

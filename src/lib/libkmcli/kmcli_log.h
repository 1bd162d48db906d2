// Log macro of the client configuration: every record carries the tag
// "kmcli" and the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define KMCLI_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "kmcli", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

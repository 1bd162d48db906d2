// Log macro of the platform layer: every record of libpal carries the tag
// "pal" and the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define PAL_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "pal", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

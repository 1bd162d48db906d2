// Log macro of the codec layer: records carry the tag "pack".
#pragma once

#include "liblog/log2.h"

#define PACK_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "pack", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

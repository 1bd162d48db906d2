// Log macro of the packed-record layer: records carry the tag "bsv", which
// the record hook never packs, so this layer cannot feed itself.
#pragma once

#include "liblog/log2.h"

#define BSV_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "bsv", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// Log macro of the capture-file layer: records carry the tag "bsvf".
#pragma once

#include "liblog/log2.h"

#define BSVF_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "bsvf", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// Log macro of the listing and batch service: every record carries the tag
// "rdir" and the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define RDIR_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "rdir", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

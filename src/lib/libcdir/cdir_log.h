// Log macro of the copy engine: every record carries the tag "cdir" and the
// calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define CDIR_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "cdir", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

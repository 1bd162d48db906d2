// Log macro of the password module: every record carries the tag "pwd" and
// the calling site's file, line and function.
#pragma once

#include "liblog/log2.h"

#define PWD_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "pwd", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

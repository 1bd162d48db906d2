// Internals shared by the password module's files.
#pragma once

#include <stddef.h>

// Zeroes n bytes through a call the compiler cannot drop as a dead store.
void pwd_wipe(void *p, size_t n);
// Masks a secret in log records.
#define PWD_MASK "***"

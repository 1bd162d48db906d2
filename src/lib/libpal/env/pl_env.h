// Environment variables of the process, with typed getters. No locks: the
// system library's rules for concurrent getenv and setenv apply.
#pragma once

#include <stdint.h>

// The system library's getenv, setenv and unsetenv.
const char *os_getenv(const char *name);
int os_setenv(const char *name, const char *value, int overwrite);  // 0 / -1
int os_unsetenv(const char *name);                                   // 0 / -1
// Sets name, overwriting, to the text of fmt formatted into 256 bytes. -1
// with the variable unchanged when the text does not fit (logged) or setenv
// fails.
int os_setenv_fmt(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The value as a strict signed decimal (str_atoi); 0 when unset.
int os_getenv_int(const char *name);
// The value as a size text (str_parse_size), "256K" giving 262144; 0 when
// unset.
uint64_t os_getenv_size(const char *name);

// Double-NUL lists ("zz lists"): NUL-terminated strings stored back to back
// and closed by an empty string, so the block ends in two NULs. Its size
// counts every byte up to and including that final NUL.
#pragma once

#include <stdint.h>

// Splits a zz list: array[i] points at the i-th string (array may be NULL to
// count only); *size (when given) receives the list's size. More than `max`
// strings is refused: logged, stack dumped, -1. A NULL list is a hard
// assertion. Returns the number of strings.
int str_split_zz(const char *zz, char **array, uint32_t max, uint32_t *size);

// Index of the first NUL that is followed by a second NUL, both within
// `bound` bytes (0 means 65536); -1 when there is none.
int str_zz_end(const char *zz, uint32_t bound);

// An os_malloc copy of the whole list; NULL when str_split_zz refuses it
// (more than `max` strings) or memory is short.
char *str_zz_dup(const char *zz, uint32_t max);

// 1 for space and the bytes 9..13 (tab, LF, VT, FF, CR), else 0.
int str_is_space(int c);
// 1 for ' and ", else 0.
int str_is_quote(int c);

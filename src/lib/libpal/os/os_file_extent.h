// Data runs of an open file: where a sparse file holds data and where its
// holes lie, so that a copy can write the data and leave the holes out.
#pragma once

#include <stdint.h>

struct os_file_s;

// The first data run at or after from: 1 with [*start, *end) set (end is
// where the next hole begins; the file's end at most); 0 when only a hole
// (or nothing) follows from; -1 with errno when the file system cannot
// tell (a copy then takes the rest as data). Moves the handle's offset, so
// only positioned reads and writes may share the handle. Any thread that
// owns f.
int os_file_data_extent(struct os_file_s *f, int64_t from, int64_t *start, int64_t *end);

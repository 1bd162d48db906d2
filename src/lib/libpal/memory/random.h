// Random fill of a buffer from the process-wide generators.
#pragma once

#include <stdint.h>

// Fills len bytes with successive 32-bit words (host byte order) of the fast
// generator (type 0) or of the system library's generator (any other
// type); a tail of len % 4 bytes takes the first bytes of one more word.
// Returns len, or -1 for a NULL buf.
int memory_random_imp(int type, void *buf, uint32_t len);
int memory_random(void *buf, uint32_t len);
// Reseeds the system library's generator from the monotonic clock, then
// fills from it.
int memory_random_srand(void *buf, uint32_t len);

// Loads and stores at any byte offset in either byte order. memcpy keeps the
// unaligned access legal on every target; the compiler turns it into one move.
#include <string.h>

#include "libpal/memory/memory.h"

uint16_t mem_load_u16(int swap, const void *buf, uint32_t off) {
  uint16_t v;
  memcpy(&v, static_cast<const char *>(buf) + off, sizeof v);
  return swap != 0 ? __builtin_bswap16(v) : v;
}

uint32_t mem_load_u32(int swap, const void *buf, uint32_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const char *>(buf) + off, sizeof v);
  return swap != 0 ? __builtin_bswap32(v) : v;
}

uint64_t mem_load_u64(int swap, const void *buf, uint32_t off) {
  uint64_t v;
  memcpy(&v, static_cast<const char *>(buf) + off, sizeof v);
  return swap != 0 ? __builtin_bswap64(v) : v;
}

void mem_store_u16(int swap, void *buf, uint32_t off, uint16_t v) {
  if (swap == 1) v = __builtin_bswap16(v);
  memcpy(static_cast<char *>(buf) + off, &v, sizeof v);
}

void mem_store_u32(int swap, void *buf, uint32_t off, uint32_t v) {
  if (swap == 1) v = __builtin_bswap32(v);
  memcpy(static_cast<char *>(buf) + off, &v, sizeof v);
}

void mem_store_u64(int swap, void *buf, uint32_t off, uint64_t v) {
  if (swap == 1) v = __builtin_bswap64(v);
  memcpy(static_cast<char *>(buf) + off, &v, sizeof v);
}

// Page size and physical memory, and loads and stores of 16-, 32- and 64-bit
// values at any byte offset in either byte order.
#pragma once

#include <stdint.h>

// Learnt once by mem_init at platform start-up, then only read.
extern uint32_t mem_pagesize;    // bytes; 4096 until mem_init, or when the system gives none
extern uint64_t mem_phys_bytes;  // total physical memory; 0 until mem_init

// Sets mem_pagesize and mem_phys_bytes; returns 0.
int mem_init(void);

// Loads the value at buf + off (which need not be aligned), reversing its
// bytes when swap is non-zero.
uint16_t mem_load_u16(int swap, const void *buf, uint32_t off);
uint32_t mem_load_u32(int swap, const void *buf, uint32_t off);
uint64_t mem_load_u64(int swap, const void *buf, uint32_t off);

// Stores v at buf + off, reversed when swap is exactly 1; any other value
// stores in host order.
void mem_store_u16(int swap, void *buf, uint32_t off, uint16_t v);
void mem_store_u32(int swap, void *buf, uint32_t off, uint32_t v);
void mem_store_u64(int swap, void *buf, uint32_t off, uint64_t v);

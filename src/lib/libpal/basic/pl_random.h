// Cheap non-cryptographic random numbers, random text and GUID texts.
//
// Two sources: a fast xorshift32 generator with one process-wide state, and
// 32-bit values built from two calls of the system library's rand(). Platform
// start-up seeds both from the time in seconds. Nothing here takes a lock;
// threads drawing at the same moment may get the same value or skip one.
#pragma once

#include <stdint.h>

// The smallest buffer guid_fmt_str accepts; the text itself has 38 characters.
#define PL_GUID_MAX_STR 40

// One xorshift step (x ^= x << 13; x ^= x >> 17; x ^= x << 5) on the global
// state (0x811C9DC5 before seeding); returns the new state.
uint32_t pl_rand_fast(void);
uint32_t pl_rand_fast_proc(void);
// state = seed - 1. Seed 1 would make the state 0, a fixed point of xorshift,
// so it gives the unseeded start value instead.
void pl_rand_fast_seed(uint32_t seed);

// (first rand() << 16) | (second rand() & 0xFFFF).
uint32_t pl_rand32(void);
uint32_t pl_rand32_proc(void);

// A value in [lo, hi): a pl_rand32 draw when it lies in the range (compared
// unsigned), else its low 16 bits when those do (compared signed), else a new
// draw. An empty range (hi <= lo) gives lo.
int pl_rand_range(int lo, int hi);

// size - 1 characters of [0-9a-zA-Z] (from pl_rand_fast) and a NUL at
// buf[size - 1]; a size below 2 writes nothing at all.
void pl_rand_str(char *buf, int size);
// The same with the characters 0-9a-f.
void pl_rand_hex_str(char *buf, int size);

// 16 fresh random bytes; len must be 16 (hard assertion "len==16"). GUIDs
// come from a generator of their own, keyed once per process from the clock
// and the process id and stepped by a counter, so GUIDs of one process never
// repeat and those of other processes (forked children included) differ.
void guid_get_buf(void *buf, int len);
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}" from the little-endian 32-bit word of
// bytes 0-3 and the six 16-bit words of bytes 4-15. len must be at least
// PL_GUID_MAX_STR (hard assertion "len>=PL_GUID_MAX_STR"). Returns out.
char *guid_fmt_str(const void *guid, char *out, int len);
// guid_get_buf then guid_fmt_str. Returns out.
char *guid_get_str(char *out, int len);

// A generator of the program's own in the manner of srandom()/random(): an
// additive lagged-Fibonacci generator over 31 words (lags 3 and 0) seeded
// from a 64-bit LCG. Its state is its own and unlocked.
void pl_srandom(uint64_t seed);
int32_t pl_random(void);  // 0 .. 2^31 - 1

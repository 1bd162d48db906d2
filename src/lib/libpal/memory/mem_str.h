// Byte strings in memory.
#pragma once

#include <stdint.h>

// ---- Search -------------------------------------------------------------------
// Every search returns the address in buf where the first occurrence starts,
// or NULL; none reads outside buf[0..len) or pat[0..plen). They are pure
// functions of their arguments.

// Sunday's quick search. NULL for plen 0 or len < plen.
void *mem_search_quick(const void *buf, uint32_t len, const void *pat, uint32_t plen);
// mem_search_quick with the bytes of s (without its NUL).
void *mem_search_str(const void *buf, uint32_t len, const char *s);

// Plain scan; with a mask, a '?' at mask[i] matches any byte at pattern
// position i. Only the first plen characters of the mask are read; a mask
// with its NUL before them gives NULL. plen 0 matches nothing.
void *mem_search_mask(const void *buf, uint32_t len, const void *pat, uint32_t plen, const char *mask);
void *mem_search_naive(const void *buf, uint32_t len, const void *pat, uint32_t plen);

// The pattern as hex text, a lone '?' standing for one wildcard byte
// ("61?63" finds "axc"). NULL when the text does not decode.
void *mem_find_hex(const void *buf, uint32_t len, const char *hex);

// Scan for the first byte, then compare the rest. plen 0 gives buf.
void *mem_mem(const void *buf, uint32_t len, const void *pat, uint32_t plen);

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

// ---- Bounded concatenation -----------------------------------------------------
// Copies pieces one after the other into buf of blen bytes and returns the
// bytes written. A string travels with its NUL; a string list ends at the
// first NULL.

// One piece of mem_add_iovs.
typedef struct mem_iov_s {
  const void *ptr;
  uint32_t len;
} mem_iov_t;

// Strict: a piece that does not fit the room left fails the soft assertion
// "slen <= blen" and gives -1; the pieces before it stay copied.
int mem_add_strs(void *buf, uint32_t blen, ...);  // const char *s1, ..., NULL
int mem_add_iovs(void *buf, uint32_t blen, const mem_iov_t *v, int n);
// Cutting: a piece is cut to the room left, and a piece that reaches the end
// of buf has the last byte of buf set to NUL, so a cut string stays
// terminated. Never fails; at most blen.
int mem_add_strs2(void *buf, uint32_t blen, ...);  // const char *s1, ..., NULL
int mem_add_iovs2(void *buf, uint32_t blen, const mem_iov_t *v, int n);
// The shared step of the strict forms: copies slen bytes of s to buf when
// they fit blen and returns slen, else reports "slen <= blen" and gives -1.
int mem_add_str(void *buf, uint32_t blen, const void *s, uint32_t slen);

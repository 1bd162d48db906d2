// Pointer vector: a growable array of pointers that can own string copies,
// with sort, removal of neighbouring duplicates and a splitter.
//
// The string vector and the string map start with the same four fields, so
// ptr_vector_sort, ptr_vector_uniq and ptr_vector_truncate serve them too.
#pragma once

#include <stdint.h>

// Items are NUL-terminated strings owned by the vector: a push stores an
// os_strdup copy, truncation and freeing release the copies.
#define PTR_VECTOR_OWN_STR 0x1u

// The low byte of flags is the compare mode of sort and uniq (see
// cmp_array_get_proc): 0x1 or 0x10 strings, 0x20 pointer values, 0x40 strings
// reached through a pointer stored in the item.
typedef struct ptr_vector_s {
  void **items;  // slots from count on hold no item
  uint32_t count;
  uint32_t cap;
  uint32_t flags;
} ptr_vector_t;

// An empty vector whose array holds capacity + 1 zeroed slots. Flags whose low
// four bits are all 0 get 0x20 (pointer order). A capacity of 0 is allowed:
// the first push then allocates a small array. NULL when memory is short.
ptr_vector_t *ptr_vector_new(uint32_t capacity, uint32_t flags);
// Appends item (or its copy). 0, or -1 with the vector unchanged and the item
// still the caller's when memory is short.
int ptr_vector_push_back(ptr_vector_t *v, void *item);
// Drops the items from position n on (owned strings freed, slots zeroed);
// nothing when n >= count.
void ptr_vector_truncate(ptr_vector_t *v, uint32_t n);
// Truncates to 0, then frees the array and the header. NULL is ignored.
void ptr_vector_free(ptr_vector_t *v);
// Sorts ascending in the compare mode of the flags.
void ptr_vector_sort(ptr_vector_t *v);
// Keeps the first item of every run of equal neighbours and truncates; 0.
// Sort first to drop every duplicate.
int ptr_vector_uniq(ptr_vector_t *v);
// A new owning vector of the pieces of text between any of the delimiter
// characters; empty pieces stay ("" gives one empty string, NULL none). NULL
// when memory is short.
ptr_vector_t *ptr_vector_split(const char *text, const char *delims);

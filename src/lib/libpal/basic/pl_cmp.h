// Comparators by value type, in ascending and descending form, the tables
// that hand them out by type code, and the key-against-element procedures of
// binary search over typed arrays.
//
// Type codes (shared with typed values): an even code passes the values
// themselves, the next odd code passes pointers to the elements.
//   14/15 u64   16/17 signed char   22/23 int32   24/25 pointer (unsigned)
//   28/29 string (strcmp)
// The by-value comparators of codes 16, 22 and 24 keep the cmp_proc_t shape
// and carry the value in the pointer-size argument slot; code 14 takes the two
// u64 values themselves (cmp_u64_val_proc_t) and its table entry must be cast
// back to that type before the call.
//
// Numeric comparators return exactly -1, 0 or 1. The ascending string
// comparators return strcmp's result unchanged; all descending ones return
// -1, 0 or 1. No comparator checks for NULL.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_id_name.h"
#include "libpal/basic/pl_sort.h"

typedef int (*cmp_u64_val_proc_t)(uint64_t a, uint64_t b);

// Key-against-element procedure of binary search: the key is the searched
// value itself, carried in the pointer-size key slot; element points into the
// array. Negative when the key orders before the element.
typedef int (*cmp2_find_proc_t)(const void *key, const void *element);

// A row of the comparator tables, laid out as the id-to-name rows.
typedef struct cmp_val_proc_s {
  int32_t val_type;
  cmp_proc_t proc;
} cmp_val_proc_t;

typedef struct cmp2_find_val_proc_s {
  int32_t val_type;
  cmp2_find_proc_t proc;
} cmp2_find_val_proc_t;

static_assert(sizeof(cmp_val_proc_t) == sizeof(pl_id_name_t), "comparator rows are id-name rows");
static_assert(sizeof(cmp2_find_val_proc_t) == sizeof(pl_id_name_t), "find rows are id-name rows");

// Rows in the code order 28, 29, 16, 17, 22, 23, 14, 15, 24, 25.
#define CMP_VAL_PROCS_N 10
extern const cmp_val_proc_t cmp_asc_procs[CMP_VAL_PROCS_N];
extern const cmp_val_proc_t cmp_desc_procs[CMP_VAL_PROCS_N];
// Rows in the code order 29, 17, 23, 15, 25.
#define CMP2_FIND_PROCS_N 5
extern const cmp2_find_val_proc_t cmp2_find_procs[CMP2_FIND_PROCS_N];

// Strings: a and b are the char pointers themselves (code 28).
int cmp_str_asc(const void *a, const void *b);
int cmp_str_desc(const void *a, const void *b);
// Pointers to char* elements (code 29).
int cmp_pstr_asc(const void *a, const void *b);
int cmp_pstr_desc(const void *a, const void *b);
// Pointers to elements that point to records whose first field is a char*.
int cmp_ppstr_asc(const void *a, const void *b);
int cmp_ppstr_desc(const void *a, const void *b);

// Signed 8-bit values in the argument slots (16) / pointers to them (17).
int cmp_char_val_asc(const void *a, const void *b);
int cmp_char_val_desc(const void *a, const void *b);
int cmp_char_asc(const void *a, const void *b);
int cmp_char_desc(const void *a, const void *b);

// int values in the argument slots (22) / pointers to int32 elements (23).
int cmp_int_val_asc(const void *a, const void *b);
int cmp_int_val_desc(const void *a, const void *b);
int cmp_int_asc(const void *a, const void *b);
int cmp_int_desc(const void *a, const void *b);

// u64 values themselves (14) / pointers to u64 elements (15).
int cmp_u64_val_asc(uint64_t a, uint64_t b);
int cmp_u64_val_desc(uint64_t a, uint64_t b);
int cmp_u64_asc(const void *a, const void *b);
int cmp_u64_desc(const void *a, const void *b);

// Pointer values as unsigned addresses (24) / pointers to pointer slots (25).
int cmp_ptr_val_asc(const void *a, const void *b);
int cmp_ptr_val_desc(const void *a, const void *b);
int cmp_ptr_asc(const void *a, const void *b);
int cmp_ptr_desc(const void *a, const void *b);

// Find procedures (table codes in brackets).
int cmp2_find_str(const void *key, const void *element);   // [29] strcmp(key, *element)
int cmp2_find_char(const void *key, const void *element);  // [17] low 8 bits of the key, signed
int cmp2_find_int(const void *key, const void *element);   // [23]
int cmp2_find_u64(const void *key, const void *element);   // [15] key: u32 widened with a zero high word
int cmp2_find_ptr(const void *key, const void *element);   // [25] unsigned
// Key: u32 widened with a zero high word; element: int64, compared signed.
int cmp2_find_i64(const void *key, const void *element);
// strcmp(key, **element): slots pointing to records whose first field is a
// char*.
int cmp2_find_pstr(const void *key, const void *element);

// The comparator of val_type, descending when desc != 0. NULL (logged with a
// stack dump) for a code without comparators.
cmp_proc_t cmp_val_get_proc(int val_type, int desc);

// fn when not NULL; else the comparator for an array of pointers by compare
// mode: bit 0x1 or 0x10 string pointers (cmp_pstr_*), else 0x20 pointer
// values (cmp_ptr_*), else 0x40 pointers to records led by a char*
// (cmp_ppstr_*). NULL (logged with a stack dump) for any other mode.
cmp_proc_t cmp_array_get_proc(uint32_t mode, cmp_proc_t fn, int desc);

// The find procedure of val_type; NULL (logged with a stack dump) when the
// table has none.
cmp2_find_proc_t cmp2_val_get_find_proc(int val_type);

// Ready-made ascending sorts with pl_qsort.
void pl_qsort_chars(char *base, uint32_t n);    // signed 8-bit values
void pl_qsort_strs(char **base, uint32_t n);    // by the pointed-to strings
void pl_qsort_pstrs(void **base, uint32_t n);   // by the records' leading strings
void pl_qsort_ptrs(void **base, uint32_t n);    // by address

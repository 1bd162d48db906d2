// Comparators and find procedures by value type.
#include "libpal/basic/pl_cmp.h"

#include <string.h>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/value/pl_value.h"

namespace {

// Subtracting two comparisons cannot overflow, unlike a - b: for INT32_MIN and 1 it gives 0 - 1 =
// -1.
template <typename T>
constexpr int cmp3(T a, T b) {
  return (a > b) - (a < b);
}

// Elements are read with memcpy so that packed or unaligned arrays are safe.
template <typename T>
inline T load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A value carried in a pointer-size argument slot.
template <typename T>
inline T slot(const void *p) {
  // Only the low bits that fit T are kept, so a slot holding 0xFF read as int8_t is -1.
  return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

// The element is itself a char pointer, so p is the address of that pointer and not of the text.
inline const char *str_at(const void *p) { return load<const char *>(p); }
// The string leading the record an element points to.
inline const char *lead_str_at(const void *p) { return load<const char *>(load<const void *>(p)); }

// Descending twin of an ascending result that is only sign-bearing.
inline int flip(int r) { return r == 0 ? 0 : (r > 0 ? -1 : 1); }

// Row search of the id tables: the direct row, else the first matching row.
template <typename Row, int N>
const Row *find_row(int val_type, const Row (&tab)[N]) {
  // The direct hit needs the row's own id to match its index; otherwise the scan finds it, so the
  // tables may list their rows in any order.
  if (val_type >= 0 && val_type < N && tab[val_type].val_type == val_type) return &tab[val_type];
  for (const Row &r : tab)
    if (r.val_type == val_type) return &r;
  return nullptr;
}

// The u64 row keeps its own shape; callers cast it back before the call.
// Going through void (*)(void) is the sanctioned generic function pointer.
cmp_proc_t as_cmp(cmp_u64_val_proc_t f) {
  // The u64 comparators take two 64-bit values, not pointers, so calling one through cmp_proc_t
  // without the cast back would be undefined.
  return reinterpret_cast<cmp_proc_t>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

// The arguments are the strings themselves and must not be null. Only the sign of the result has
// meaning.
int cmp_str_asc(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
// flip is used instead of a minus sign because strcmp promises no range, and negating INT_MIN
// would overflow.
int cmp_str_desc(const void *a, const void *b) { return flip(cmp_str_asc(a, b)); }

// For arrays of char pointers: a and b are the addresses of two elements.
int cmp_pstr_asc(const void *a, const void *b) { return strcmp(str_at(a), str_at(b)); }
int cmp_pstr_desc(const void *a, const void *b) { return flip(cmp_pstr_asc(a, b)); }

// One level deeper than cmp_pstr_asc: each element points to a record whose first word is a char
// pointer.
int cmp_ppstr_asc(const void *a, const void *b) { return strcmp(lead_str_at(a), lead_str_at(b)); }
int cmp_ppstr_desc(const void *a, const void *b) { return flip(cmp_ppstr_asc(a, b)); }

// Characters compare as signed 8-bit numbers, so 0x80 counts as -128 and sorts before 0.
int cmp_char_val_asc(const void *a, const void *b) { return cmp3(slot<int8_t>(a), slot<int8_t>(b)); }
// The by-value descending forms swap the arguments instead of flipping the result.
int cmp_char_val_desc(const void *a, const void *b) { return cmp3(slot<int8_t>(b), slot<int8_t>(a)); }
int cmp_char_asc(const void *a, const void *b) { return cmp3(load<int8_t>(a), load<int8_t>(b)); }
int cmp_char_desc(const void *a, const void *b) { return flip(cmp_char_asc(a, b)); }

// The low 32 bits of the slot are read as signed, so 0xFFFFFFFF is -1 and sorts before 0.
int cmp_int_val_asc(const void *a, const void *b) { return cmp3(slot<int32_t>(a), slot<int32_t>(b)); }
int cmp_int_val_desc(const void *a, const void *b) { return cmp3(slot<int32_t>(b), slot<int32_t>(a)); }
int cmp_int_asc(const void *a, const void *b) { return cmp3(load<int32_t>(a), load<int32_t>(b)); }
int cmp_int_desc(const void *a, const void *b) { return flip(cmp_int_asc(a, b)); }

// Takes full 64-bit arguments, since a pointer-size slot would cut them on a 32-bit target.
int cmp_u64_val_asc(uint64_t a, uint64_t b) { return cmp3(a, b); }
int cmp_u64_val_desc(uint64_t a, uint64_t b) { return cmp3(b, a); }
int cmp_u64_asc(const void *a, const void *b) { return cmp3(load<uint64_t>(a), load<uint64_t>(b)); }
int cmp_u64_desc(const void *a, const void *b) { return flip(cmp_u64_asc(a, b)); }

// Addresses compare as unsigned integers, which also orders pointers into unrelated objects.
int cmp_ptr_val_asc(const void *a, const void *b) { return cmp3(slot<uintptr_t>(a), slot<uintptr_t>(b)); }
int cmp_ptr_val_desc(const void *a, const void *b) { return cmp3(slot<uintptr_t>(b), slot<uintptr_t>(a)); }
int cmp_ptr_asc(const void *a, const void *b) { return cmp3(load<uintptr_t>(a), load<uintptr_t>(b)); }
int cmp_ptr_desc(const void *a, const void *b) { return flip(cmp_ptr_asc(a, b)); }

// The find procedures are lopsided: key is the sought value itself, while element is the address
// of an array entry. The result places the key relative to the element, as a binary search needs.
int cmp2_find_str(const void *key, const void *element) {
  return strcmp(static_cast<const char *>(key), str_at(element));
}
int cmp2_find_char(const void *key, const void *element) {
  return cmp3(slot<int8_t>(key), load<int8_t>(element));
}
int cmp2_find_int(const void *key, const void *element) {
  return cmp3(slot<int32_t>(key), load<int32_t>(element));
}
// The key slot supplies an unsigned 32-bit number, which is widened before it meets the 64-bit
// element.
int cmp2_find_u64(const void *key, const void *element) {
  return cmp3(static_cast<uint64_t>(slot<uint32_t>(key)), load<uint64_t>(element));
}
int cmp2_find_ptr(const void *key, const void *element) {
  return cmp3(slot<uintptr_t>(key), load<uintptr_t>(element));
}
int cmp2_find_i64(const void *key, const void *element) {
  return cmp3(static_cast<int64_t>(slot<uint32_t>(key)), load<int64_t>(element));
}
// Matches a plain string against the leading string of the record that the element points to.
int cmp2_find_pstr(const void *key, const void *element) {
  return strcmp(static_cast<const char *>(key), lead_str_at(element));
}

// The plain type id selects a comparator for values carried in the arguments; id + 1 selects the
// one for addresses of such values. For strings, the plain id takes the char pointers themselves.
const cmp_val_proc_t cmp_asc_procs[CMP_VAL_PROCS_N] = {
    {VALUE_TYPE_STRING, cmp_str_asc},         {VALUE_TYPE_STRING + 1, cmp_pstr_asc},
    {VALUE_TYPE_CHAR, cmp_char_val_asc},      {VALUE_TYPE_CHAR + 1, cmp_char_asc},
    {VALUE_TYPE_INT, cmp_int_val_asc},        {VALUE_TYPE_INT + 1, cmp_int_asc},
    {VALUE_TYPE_U64, as_cmp(cmp_u64_val_asc)}, {VALUE_TYPE_U64 + 1, cmp_u64_asc},
    {VALUE_TYPE_PTR, cmp_ptr_val_asc},        {VALUE_TYPE_PTR + 1, cmp_ptr_asc},
};

const cmp_val_proc_t cmp_desc_procs[CMP_VAL_PROCS_N] = {
    {VALUE_TYPE_STRING, cmp_str_desc},         {VALUE_TYPE_STRING + 1, cmp_pstr_desc},
    {VALUE_TYPE_CHAR, cmp_char_val_desc},      {VALUE_TYPE_CHAR + 1, cmp_char_desc},
    {VALUE_TYPE_INT, cmp_int_val_desc},        {VALUE_TYPE_INT + 1, cmp_int_desc},
    {VALUE_TYPE_U64, as_cmp(cmp_u64_val_desc)}, {VALUE_TYPE_U64 + 1, cmp_u64_desc},
    {VALUE_TYPE_PTR, cmp_ptr_val_desc},        {VALUE_TYPE_PTR + 1, cmp_ptr_desc},
};

// Just the id + 1 forms appear, because a search always reads its elements through an address.
const cmp2_find_val_proc_t cmp2_find_procs[CMP2_FIND_PROCS_N] = {
    {VALUE_TYPE_STRING + 1, cmp2_find_str}, {VALUE_TYPE_CHAR + 1, cmp2_find_char},
    {VALUE_TYPE_INT + 1, cmp2_find_int},    {VALUE_TYPE_U64 + 1, cmp2_find_u64},
    {VALUE_TYPE_PTR + 1, cmp2_find_ptr},
};

cmp_proc_t cmp_val_get_proc(int val_type, int desc) {
  // An unknown type is logged with a stack dump and yields null, so callers must test the result
  // before using it. A u64 value comparator must also be cast back to its own type.
  const cmp_val_proc_t *row = desc ? find_row(val_type, cmp_desc_procs) : find_row(val_type, cmp_asc_procs);
  if (row == nullptr) {
    PAL_LOG(LOG2_ERR, "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
  }
  return row->proc;
}

cmp_proc_t cmp_array_get_proc(uint32_t mode, cmp_proc_t fn, int desc) {
  // A caller's own comparator wins outright, and desc then has no effect on it.
  if (fn != nullptr) return fn;
  // Either bit of 0x11 selects strings. The tests run in order, so mode 0x30 sorts by text
  // although its 0x20 bit is also set.
  if (mode & 0x11) return desc ? cmp_pstr_desc : cmp_pstr_asc;
  if (mode & 0x20) return desc ? cmp_ptr_desc : cmp_ptr_asc;
  if (mode & 0x40) return desc ? cmp_ppstr_desc : cmp_ppstr_asc;
  PAL_LOG(LOG2_ERR, "mode=0x%x not support\n", mode);
  pl_dump_stack();
  return nullptr;
}

cmp2_find_proc_t cmp2_val_get_find_proc(int val_type) {
  const cmp2_find_val_proc_t *row = find_row(val_type, cmp2_find_procs);
  if (row == nullptr) {
    PAL_LOG(LOG2_ERR, "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
  }
  return row->proc;
}

// Sorts single bytes as signed values, so bytes from 0x80 up come first.
void pl_qsort_chars(char *base, uint32_t n) { pl_qsort(base, n, 1, cmp_char_asc); }
void pl_qsort_strs(char **base, uint32_t n) { pl_qsort(base, n, sizeof *base, cmp_pstr_asc); }
// Orders records by their leading string; the array holds pointers, and only those are moved.
void pl_qsort_pstrs(void **base, uint32_t n) { pl_qsort(base, n, sizeof *base, cmp_ppstr_asc); }
void pl_qsort_ptrs(void **base, uint32_t n) { pl_qsort(base, n, sizeof *base, cmp_ptr_asc); }

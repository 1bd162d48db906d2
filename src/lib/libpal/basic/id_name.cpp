// Id-to-name tables.
#include "libpal/basic/pl_id_name.h"

#include <string.h>

#include "libpal/basic/pl_sort.h"
#include "libpal/string/str_safe.h"

// Rows are two words: 8 bytes on a 32-bit target.
static_assert(sizeof(void *) != 4 || sizeof(pl_id_name_t) == 8, "id-name row is 8 bytes");

namespace {

// Compares instead of subtracting, because the difference of two int32 ids can overflow.
int cmp_row_by_id(const void *a, const void *b) {
  int32_t x = static_cast<const pl_id_name_t *>(a)->id;
  int32_t y = static_cast<const pl_id_name_t *>(b)->id;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The key is the id itself, carried in the pointer-size key slot.
int cmp_id_key_row(const void *key, const void *row) {
  int32_t x = static_cast<int32_t>(reinterpret_cast<intptr_t>(key));
  int32_t y = static_cast<const pl_id_name_t *>(row)->id;
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Reorders the caller's rows in place by ascending id, the order that lookups with sorted set rely
// on.
void pl_id_name_sort(pl_id_name_t *tab, int n) {
  if (tab == NULL || n < 2) return;
  pl_qsort(tab, static_cast<uint32_t>(n), sizeof *tab, cmp_row_by_id);
}

int pl_id_name_index(int id, const pl_id_name_t *tab, int n, int sorted) {
  if (tab == NULL || n <= 0) return -1;
  // Tables whose row i carries id i are answered here without a search. With duplicate ids this
  // may pick a row other than the first one.
  if (id >= 0 && id < n && tab[id].id == id) return id;
  if (sorted)
    return pl_bsearch(reinterpret_cast<const void *>(static_cast<intptr_t>(id)), tab,
                      static_cast<uint32_t>(n), sizeof *tab, cmp_id_key_row);
  for (int i = 0; i < n; i++)
    if (tab[i].id == id) return i;
  return -1;
}

const char *pl_id_2_name_imp(int id, const pl_id_name_t *tab, int n, int sorted) {
  int i = pl_id_name_index(id, tab, n, sorted);
  // A row found with a NULL name returns NULL, not the miss text.
  if (i >= 0) return static_cast<const char *>(tab[i].name);
  // Per thread, so that a miss on one thread never rewrites the text another
  // thread is still printing.
  static thread_local char miss[32];
  // The text lasts until the next miss on the same thread, so two missed ids in one print call
  // would show the same text. The longest one, for -2147483648, takes 20 bytes with its
  // terminator.
  str_sprintf_s(miss, sizeof miss, "unkown(%d)", id);
  return miss;
}

const char *pl_id_2_name(int id, const pl_id_name_t *tab, int n) {
  return pl_id_2_name_imp(id, tab, n, 0);
}

const char *pl_id_2_name_sorted(int id, const pl_id_name_t *tab, int n) {
  return pl_id_2_name_imp(id, tab, n, 1);
}

// Searches linearly after the direct try, so the table need not be sorted. Only the pointer is
// stored, so name must outlive its use in the table.
int pl_id_set_name(int id, pl_id_name_t *tab, int n, const void *name) {
  int i = pl_id_name_index(id, tab, n, 0);
  if (i < 0) return -1;
  tab[i].name = name;
  return 0;
}

// A result of -1 is ambiguous if the table has a row with id -1.
int pl_name_2_id(const char *name, const pl_id_name_t *tab, int n) {
  if (name == NULL || tab == NULL) return -1;
  for (int i = 0; i < n; i++)
    if (tab[i].name != NULL && strcmp(static_cast<const char *>(tab[i].name), name) == 0)
      return tab[i].id;
  return -1;
}

int pl_ptr_2_id(const void *p, const pl_id_name_t *tab, int n) {
  if (tab == NULL) return -1;
  // Compares addresses, not text; a NULL p finds the first row without a name.
  for (int i = 0; i < n; i++)
    if (tab[i].name == p) return tab[i].id;
  return -1;
}

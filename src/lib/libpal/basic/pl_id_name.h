// Id-to-name tables: small constant arrays of {id, name} rows mapping integer
// ids to texts (or, in the comparator tables, to procedures). Tables are an
// array plus a separate row count; in a direct table row i has id i, which
// the lookups try first.
#pragma once

#include <stdint.h>

typedef struct pl_id_name_s {
  int32_t id;
  const void *name;  // a text, or a procedure in the comparator tables
} pl_id_name_t;

// Sorts the rows by id, ascending as signed ints, so that
// pl_id_2_name_sorted may bisect.
void pl_id_name_sort(pl_id_name_t *tab, int n);

// Index of the row with that id: the direct row when tab[id].id == id, else
// the bisection (sorted != 0, table sorted with pl_id_name_sort) or the first
// row of a linear scan; -1 when no row has the id.
int pl_id_name_index(int id, const pl_id_name_t *tab, int n, int sorted);

// The name of the row with that id (as stored, so NULL for a row without a
// name). A missing id gives "unkown(<id>)" in a buffer of the calling thread
// that stays valid until that thread's next miss. Callers that must tell a
// miss from a name use pl_id_name_index.
const char *pl_id_2_name_imp(int id, const pl_id_name_t *tab, int n, int sorted);
const char *pl_id_2_name(int id, const pl_id_name_t *tab, int n);         // linear scan
const char *pl_id_2_name_sorted(int id, const pl_id_name_t *tab, int n);  // bisection

// Stores name in the row with that id (direct row, else the first row of a
// linear scan). 0, or -1 when no row has the id.
int pl_id_set_name(int id, pl_id_name_t *tab, int n, const void *name);

// The id of the first row whose name is a text equal to name (exact, with
// case); rows without a name are skipped. -1 when none.
int pl_name_2_id(const char *name, const pl_id_name_t *tab, int n);

// The id of the first row whose name pointer is p itself; -1 when none.
int pl_ptr_2_id(const void *p, const pl_id_name_t *tab, int n);

// Include and exclude filter of the listing service: two groups of glob
// patterns, one for files and one for directories.
#include <string.h>
#include <strings.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_glob.h"
#include "librdir/rdir_list.h"

namespace {

// Pushes every non-empty TAB-separated piece of list. false when memory is short.
bool add_patterns(str_vector_t *v, const char *list) {
  if (list == NULL) return true;
  const char *p = list;
  char one[4096];
  while (*p != '\0') {
    const char *tab = strchrnul(p, '\t');
    size_t n = static_cast<size_t>(tab - p);
    if (n > 0) {
      // A piece of up to 4095 bytes fits the stack buffer with its NUL; only a longer one costs an
      // allocation.
      char *copy = n < sizeof one ? one : static_cast<char *>(os_malloc(static_cast<unsigned>(n + 1)));
      if (copy == NULL) return false;
      memcpy(copy, p, n);
      copy[n] = '\0';
      // The buffer is freed or overwritten by the next piece right after this, so the vector has
      // to keep its own copy.
      int r = str_vector_push_back(v, copy);
      if (copy != one) os_free(copy);
      if (r != 0) return false;
    }
    // Steps over the TAB, or stays on the final NUL so that the loop ends: "a\t\tb" gives "a", an
    // empty piece that is skipped, then "b".
    p = *tab != '\0' ? tab + 1 : tab;
  }
  return true;
}

// On failure the group stays half built; rdir_filter_new then releases it through
// rdir_filter_free.
bool group_init(rdir_filter_group_t *g, const char *include, const char *exclude) {
  g->include = str_vector_new(STR_VECTOR_OWN_STR | STR_VECTOR_UNIQUE);
  g->exclude = str_vector_new(STR_VECTOR_OWN_STR | STR_VECTOR_UNIQUE);
  if (g->include == NULL || g->exclude == NULL) return false;
  if (!add_patterns(g->include, include) || !add_patterns(g->exclude, exclude)) return false;
  // The mode follows the patterns stored, not the arguments: a list of nothing but TABs sets no
  // bit, and a group of mode 0 keeps every path.
  g->mode = (g->include->count > 0 ? RDIR_FILTER_INCLUDE : 0u) | (g->exclude->count > 0 ? RDIR_FILTER_EXCLUDE : 0u);
  return true;
}

bool any_match(const str_vector_t *v, const char *path) {
  for (uint32_t i = 0; i < v->count; i++) {
    if (pl_glob_match_list_nocase(path, v->items[i])) return true;
  }
  return false;
}

bool any_begins_with(const str_vector_t *v, const char *path) {
  const size_t n = strlen(path);
  for (uint32_t i = 0; i < v->count; i++) {
    if (strncasecmp(v->items[i], path, n) == 0) return true;
  }
  return false;
}

}  // namespace

rdir_filter_t *rdir_filter_new(const char *include, const char *exclude, const char *dir_include,
                               const char *dir_exclude) {
  // Zeroed, so that vectors group_init never reached are NULL when rdir_filter_free runs.
  rdir_filter_t *f = static_cast<rdir_filter_t *>(os_malloc0(sizeof(rdir_filter_t)));
  if (f == NULL) return NULL;
  if (!group_init(&f->file, include, exclude) || !group_init(&f->dir, dir_include, dir_exclude)) {
    rdir_filter_free(f);
    return NULL;
  }
  return f;
}

void rdir_filter_free(rdir_filter_t *f) {
  if (f == NULL) return;
  str_vector_free(f->file.include);
  str_vector_free(f->file.exclude);
  str_vector_free(f->dir.include);
  str_vector_free(f->dir.exclude);
  os_free(f);
}

int rdir_filter_match(const rdir_filter_group_t *g, const char *path, int is_dir) {
  if (g == NULL || path == NULL) return 1;
  switch (g->mode) {
    case RDIR_FILTER_INCLUDE:
      if (any_match(g->include, path)) return 1;
      return is_dir && any_begins_with(g->include, path) ? 1 : 0;
    case RDIR_FILTER_EXCLUDE:
      return any_match(g->exclude, path) ? 0 : 1;
    case RDIR_FILTER_INCLUDE | RDIR_FILTER_EXCLUDE:
      // Exclude is tested first: a path that matches both lists is dropped.
      if (any_match(g->exclude, path)) return 0;
      return any_match(g->include, path) ? 1 : 0;
    default:
      return 1;
  }
}

int rdir_filter_check(const rdir_filter_t *f, const char *path, int is_dir) {
  if (f == NULL) return 1;
  if (is_dir) return rdir_filter_match(&f->dir, path, 1);
  // A file must pass the directory patterns too, with is_dir 0, so merely beginning an include
  // pattern is not enough here.
  if (f->dir.mode != 0 && !rdir_filter_match(&f->dir, path, 0)) return 0;
  return rdir_filter_match(&f->file, path, 0);
}

/*
 * Turns ids given as text into names, and an application name into its id, using three fixed
 * tables. Lookups go through bsv_id_tables_init first, which sorts the tables in place once, so
 * they cannot be const.
 */
#include <stdio.h>
#include <stdlib.h>

#include "libbsv/bsv.h"
#include "libpal/basic/pl_id_name.h"

namespace {

pl_id_name_t g_arch[] = {
    {1, "x86"}, {2, "x64"}, {10, "arm64"}, {12, "armv4tl"}, {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"},
};
pl_id_name_t g_os[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};
// Ids 1 to 11 belong to sibling programs that share the record format; this
// program is not among them and so sends application id 0.
pl_id_name_t g_apps[] = {
    {1, "app1"}, {2, "app2"}, {3, "app3"}, {4, "app4"},   {5, "app5"},   {6, "app6"},
    {7, "app7"}, {8, "app8"}, {9, "app9"}, {10, "app10"}, {11, "app11"},
};

constexpr int kArchN = sizeof(g_arch) / sizeof(g_arch[0]);
constexpr int kOsN = sizeof(g_os) / sizeof(g_os[0]);
constexpr int kAppN = sizeof(g_apps) / sizeof(g_apps[0]);

int g_sorted;
// One buffer shared by all three lookups: the next id without a name overwrites the text returned
// before.
char g_unknown[32];

// Null or non-numeric text counts as id 0, which no table holds. With g_os, "2" gives "linux" and
// "9" gives "unkown(9)".
const char *id_str(const char *text, const pl_id_name_t *tab, int n) {
  bsv_id_tables_init();
  int id = text != nullptr ? atoi(text) : 0;
  int i = pl_id_name_index(id, tab, n, 1);
  if (i >= 0 && tab[i].name != nullptr) return (const char *)tab[i].name;
  snprintf(g_unknown, sizeof(g_unknown), "unkown(%d)", id);
  return g_unknown;
}

}  // namespace

void bsv_id_tables_init(void) {
  if (g_sorted) return;
  pl_id_name_sort(g_arch, kArchN);
  pl_id_name_sort(g_os, kOsN);
  pl_id_name_sort(g_apps, kAppN);
  g_sorted = 1;
}

// Null, empty and unlisted names all give 0, which cannot clash because table ids start at 1.
int bsv_app_name_2_id(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  bsv_id_tables_init();
  int id = pl_name_2_id(name, g_apps, kAppN);
  return id < 0 ? 0 : id;
}

const char *bsv_app_id_str(const char *text) { return id_str(text, g_apps, kAppN); }
const char *bsv_os_id_str(const char *text) { return id_str(text, g_os, kOsN); }
const char *bsv_arch_id_str(const char *text) { return id_str(text, g_arch, kArchN); }

// Variable expansion: $NAME, ${NAME} or %NAME% in a text replaced by values
// from a look-up procedure (the environment, or "?*" for every name).
//
// Expansion never fails on its text: a name without a value stays in the
// output (as ${name}, logged; or as %name%, silently) and an unclosed "${" is
// logged and output as written. Each call returns a new string that the
// caller frees with os_free, or NULL when memory is short.
#pragma once

#include <stdint.h>

#include "libpal/string/str_builder.h"

// Returns an os_malloc'd value for name, or NULL when it has none.
typedef char *(*str_var_lookup_t)(const char *name, void *user);

// $NAME ends at "\", "-", "/", ":", "=" or "$" (or the end); "." and blanks
// belong to the name. ${NAME} ends at "}".
char *str_expand_vars_imp(const char *text, str_var_lookup_t lookup, void *user);
char *str_expand_vars(const char *text);       // environment
char *str_expand_vars_glob(const char *text);  // every variable becomes "?*"
// %NAME%; "%%" expands to nothing and an unclosed name is kept as written.
char *str_expand_pct_vars_imp(const char *text, str_var_lookup_t lookup, void *user);
char *str_expand_pct_vars(const char *text);

// Buffer forms: the expansion copied into buf with the strict copy (a result
// that does not fit is logged and leaves buf empty). Return buf.
char *str_expand_vars_buf(const char *text, char *buf, uint32_t size);
char *str_expand_vars_glob_buf(const char *text, char *buf, uint32_t size);
char *str_expand_pct_vars_buf(const char *text, char *buf, uint32_t size);

// Look-ups: a copy of the environment variable (NULL when unset), and "?*".
char *str_var_getenv(const char *name, void *user);
char *str_var_glob_star(const char *name, void *user);

// Looks name up and appends its value to sb; a missing value is logged
// ("[%s] var=[%s] get_failed" with text and name) and appended as ${name}.
// 0, or -1 when memory is short.
int str_var_get(const char *text, str_builder_t *sb, str_var_lookup_t lookup, const char *name,
                void *user);

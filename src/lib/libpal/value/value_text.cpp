// The text forms of an int value, apart from the value's own calls (value.cpp):
// the number parsers of the string layer use those, and this file uses the
// parsers.
#include "libpal/os/os_assert.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/pl_value.h"
#include "libpal/value/value_imp.h"

namespace {

// The int a VALUE_TYPE_INT or VALUE_TYPE_PINT value stands for; NULL for any
// other type (logged) and for a PINT without its int.
const int *int_slot(const value2_t *v) {
  switch (v->type) {
    case VALUE_TYPE_INT: return &v->value.i;
    case VALUE_TYPE_PINT: return v->value.pint;
    default: value2_log_unsupported(v->type); return NULL;
  }
}

}  // namespace

int value2_set_str(value2_t *v, const char *text) {
  PL_CHK_ASSERT(text!=NULL, -1);
  int *slot = const_cast<int *>(int_slot(v));
  PL_CHK_ASSERT_TXT(slot != NULL || v->type != VALUE_TYPE_PINT, "v->value.pint!=NULL", -1);
  if (slot == NULL) return -1;
  *slot = str_atoi(text);
  return 0;
}

int value2_get_str(const value2_t *v, char *buf, unsigned size) {
  const int *slot = int_slot(v);
  PL_CHK_ASSERT_TXT(slot != NULL || v->type != VALUE_TYPE_PINT, "v->value.pint!=NULL", -1);
  if (slot == NULL) return -1;
  int n = str_sprintf_s(buf, size, "%d", *slot);
  return (n < 0 || (unsigned)n >= size) ? -1 : 0;
}

// Internal to the rule filter: the operand of a rule prepared once when the
// rule is made, so that evaluating a record allocates nothing.
#pragma once

#include <regex.h>
#include <stdint.h>

#include "libpal/rt/qexpr/qexpr.h"

typedef struct qexpr_prep_s {
  uint64_t number;  // the value read by str_parse_u64 (0 when not a number)
  // findhex: the decoded pattern; mask NULL without wildcards. count <= 0
  // when the hex text does not decode, which finds nothing.
  unsigned char *hex_bytes;
  char *hex_mask;
  int hex_count;
  // match: the expression compiled case-sensitive [0] and folding [1].
  regex_t re[2];
  uint8_t re_ok[2];
} qexpr_prep_t;

// Prepares the operand for op; NULL when memory is short.
qexpr_prep_t *qexpr_prep_new(int op, const char *value);
void qexpr_prep_free(qexpr_prep_t *prep);

// expr_operate with the rule's prepared operand (NULL: prepare nothing, decode
// and compile per call).
int expr_operate_imp(const value2_t *var, const value2_t *ref, int op, const qexpr_prep_t *prep);

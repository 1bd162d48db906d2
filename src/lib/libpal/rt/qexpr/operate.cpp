// The tests behind the opcodes: on texts, and on typed variables whose type
// selects a numeric or a text test. Nothing here allocates when the rule's
// operand was prepared.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "libpal/memory/mem_str.h"
#include "libpal/pal_log.h"
#include "libpal/rt/qexpr/qexpr_imp.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"

namespace {

// Applies one opcode to a variable and a rule's operand and gives 1 or 0. expr_operate_imp picks
// the route by type: texts go to text_test, while unsigned numbers are searched as bytes, compared
// as numbers, or turned into decimal text for text_test. An operand prepared by qexpr_prep_new
// saves decoding hex or compiling a regex at each test; without one the helpers work from the
// operand's text. Outside codes 6 to 13, an odd code is the negation of the even code before it.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

// Byte-wise order of unsigned bytes, the shorter text first when it is a
// prefix; with nocase ASCII letters are folded to lower case first.
int compare(const char *a, const char *b, bool nocase) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (;; x++, y++) {
    const unsigned char cx = nocase ? fold(*x) : *x;
    const unsigned char cy = nocase ? fold(*y) : *y;
    if (cx != cy) return cx < cy ? -1 : 1;
    // Both texts end together here: with unequal lengths the shorter one's NUL has already
    // differed, and it sorts lowest.
    if (cx == '\0') return 0;
  }
}

bool hex_found(const void *buf, uint32_t len, const char *hex, const qexpr_prep_t *prep) {
  if (prep == NULL) return mem_find_hex(buf, len, hex) != NULL;
  // An operand that gave no bytes finds nothing, so findhex fails and !findhex holds.
  if (prep->hex_count <= 0) return false;
  if (prep->hex_mask != NULL)
    return mem_search_mask(buf, len, prep->hex_bytes, (uint32_t)prep->hex_count, prep->hex_mask) != NULL;
  return mem_search_quick(buf, len, prep->hex_bytes, (uint32_t)prep->hex_count) != NULL;
}

// Slot 0 of the prepared pair respects case and slot 1 ignores it. A pattern that did not compile
// counts as not found, which makes the negated test true.
bool regex_found(const char *text, const char *pattern, bool nocase, const qexpr_prep_t *prep) {
  if (prep == NULL) return regmatch_imp(pattern, text, nocase ? 1 : 0) == 1;
  const int i = nocase ? 1 : 0;
  if (!prep->re_ok[i]) return false;
  return regexec(&prep->re[i], text, 0, NULL, 0) == 0;
}

// The even (positive) test of a pair; op is even.
bool positive(const char *v, const char *p, int op, const qexpr_prep_t *prep) {
  switch (op) {
    case 0: return hex_found(v, (uint32_t)strlen(v), p, prep);
    case 2: return strcmp(v, p) == 0;
    case 4: return compare(v, p, true) == 0;
    case 14: return strstr(v, p) != NULL;
    case 16: return str_istr(v, p) != NULL;
    case 18: return str_find_word(v, p) != NULL;
    case 20: return str_ifind_word(v, p) != NULL;
    case 22: return str_begin_with(v, p) != 0;
    case 24: return str_ibegin_with(v, p) != 0;
    case 26: return str_end_with(v, p) != 0;
    case 28: return str_iend_with(v, p) != 0;
    case 30: return pl_glob_match_list(v, p) != 0;
    case 32: return pl_glob_match_list_nocase(v, p) != 0;
    case 34: return regex_found(v, p, false, prep);
    case 36: return regex_found(v, p, true, prep);
    default: return false;
  }
}

// Codes 6 to 13 are handled first because their neighbours are not opposites: 6 is "less" and 7 is
// "greater", and both fail on equal texts. For the rest, code 3 becomes 3 & ~1 = 2, runs the
// equality test and negates it.
int text_test(const char *v, const char *p, int op, const qexpr_prep_t *prep) {
  if (op < 0 || op > QEXPR_OP_MAX) return 0;
  switch (op) {
    case 6: return compare(v, p, false) < 0;
    case 7: return compare(v, p, false) > 0;
    case 8: return compare(v, p, true) < 0;
    case 9: return compare(v, p, true) > 0;
    case 10: return compare(v, p, false) <= 0;
    case 11: return compare(v, p, false) >= 0;
    case 12: return compare(v, p, true) <= 0;
    case 13: return compare(v, p, true) >= 0;
    default: break;
  }
  const bool r = positive(v, p, op & ~1, prep);
  return ((op & 1) ? !r : r) ? 1 : 0;
}

bool is_numeric_order(int op) { return op == 2 || op == 3 || op == 6 || op == 7 || op == 10 || op == 11; }

}  // namespace

// For the numeric comparisons the operand comes from ref->companion.u64, not from its text, so the
// caller must have filled that in. An unknown type or a code out of range gives 0, for negated
// codes as well.
int expr_operate_imp(const value2_t *var, const value2_t *ref, int op, const qexpr_prep_t *prep) {
  if (var == NULL || ref == NULL || op < 0 || op > QEXPR_OP_MAX) return 0;
  const char *p = ref->value.str != NULL ? ref->value.str : "";
  unsigned width;
  uint64_t u;
  switch (var->type) {
    case VALUE_TYPE_STRING:
      return text_test(var->value.str != NULL ? var->value.str : "", p, op, prep);
    case VALUE_TYPE_U8: width = 1; u = var->value.u8; break;
    case VALUE_TYPE_U16: width = 2; u = var->value.u16; break;
    case VALUE_TYPE_U32: width = 4; u = var->value.u32; break;
    case VALUE_TYPE_U64: width = 8; u = var->value.u64; break;
    default: return 0;
  }
  if (op <= 1) {
    uint8_t bytes[8];
    // The fixed order makes the result independent of the host: a U16 of 0x1234 is searched as the
    // bytes 34 12.
    for (unsigned i = 0; i < width; i++) bytes[i] = (uint8_t)(u >> (8 * i));  // least significant first
    const bool found = hex_found(bytes, width, p, prep);
    return (op == 0 ? found : !found) ? 1 : 0;
  }
  if (is_numeric_order(op)) {
    // The operand is cut to the variable's width, so 300 against a U8 compares as 300 & 255 = 44.
    // Width 8 is set apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = width == 8 ? UINT64_MAX : ((UINT64_C(1) << (8 * width)) - 1);
    const uint64_t pv = ref->companion.u64 & mask;
    switch (op) {
      case 2: return u == pv;
      case 3: return u != pv;
      case 6: return u < pv;
      case 7: return u > pv;
      case 10: return u <= pv;
      default: return u >= pv;
    }
  }
  // The text form comes with the variable; a caller that left it out gets it
  // made here rather than a NULL text.
  char text[32];
  const char *v = var->companion.str;
  if (v == NULL) {
    snprintf(text, sizeof text, "%" PRIu64, u);
    v = text;
  }
  return text_test(v, p, op, prep);
}

// Without a prepared operand, hex and regex patterns are worked out again on each call.
int expr_operate(const value2_t *var, const value2_t *ref, int op) { return expr_operate_imp(var, ref, op, NULL); }

int expr_operate_str(const char *text, const char *pattern, int op, int nocase, int debug) {
  if (text == NULL) text = "";
  if (pattern == NULL) pattern = "";
  if (debug) PAL_LOG(LOG2_DBG, "%s [%s] [%s]\n", expr_opcode_name(op), text, pattern);
  // op must be a case-sensitive code: 2 becomes 4, equality without case, but passing 4 here would
  // give 6, which is "less".
  if (nocase && op >= 2) op += 2;
  return text_test(text, pattern, op, NULL);
}

// The number is parsed whatever the opcode, since the type of the variable is known only at
// evaluation. The caller owns the result and releases it with qexpr_prep_free.
qexpr_prep_t *qexpr_prep_new(int op, const char *value) {
  qexpr_prep_t *prep = static_cast<qexpr_prep_t *>(os_malloc0(sizeof(qexpr_prep_t)));
  if (prep == NULL) return NULL;
  prep->number = str_parse_u64(value);
  if (op == 0 || op == 1) {
    int count = 0;
    if (strchr(value, '?') != NULL) {
      count = str_hex_mask_decode_dup(value, &prep->hex_bytes, &count, &prep->hex_mask);
    } else {
      prep->hex_bytes = str_hex_decode_dup(value, &count);
      if (prep->hex_bytes == NULL) count = 0;
    }
    prep->hex_count = count;
  } else if (op >= 34 && op <= 37) {
    // REG_NEWLINE lets ^ and $ match at line breaks inside the text and keeps a dot from matching
    // one.
    const int flags = REG_EXTENDED | REG_NEWLINE | REG_NOSUB;
    const int rc = regcomp(&prep->re[0], value, flags);
    if (rc != 0) {
      char err[128];
      regerror(rc, &prep->re[0], err, sizeof err);
      PAL_LOG(LOG2_ERR, "%s: regex '%s'\n", err, value);
    } else {
      prep->re_ok[0] = 1;
      // Both variants are compiled because nocase is applied at evaluation, where code 34 may turn
      // into 36.
      prep->re_ok[1] = regcomp(&prep->re[1], value, flags | REG_ICASE) == 0 ? 1 : 0;
    }
  }
  return prep;
}

// Only patterns that compiled may go to regfree, hence the check of re_ok; the zeroed allocation
// makes it hold for other opcodes too.
void qexpr_prep_free(qexpr_prep_t *prep) {
  if (prep == NULL) return;
  os_free(prep->hex_bytes);
  os_free(prep->hex_mask);
  for (int i = 0; i < 2; i++)
    if (prep->re_ok[i]) regfree(&prep->re[i]);
  os_free(prep);
}

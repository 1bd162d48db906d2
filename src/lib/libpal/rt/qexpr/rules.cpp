// Rules and rule lists, and the read-only views of a committed program: the
// dumps, their checksum, the iteration and the counts.
#include <atomic>
#include <string.h>

#include "libpal/env/mutex_guard.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"
#include "libpal/rt/qexpr/qexpr_imp.h"
#include "libpal/string/str_escape.h"

// The record starts zeroed, so whichever allocation fails, the half-built rule can go to
// qexpr_rule_free, which finds NULL for the parts never made. The caller gets a complete rule or
// NULL, and keeps ownership of the strings it passed in.
qexpr_rule_t *qexpr_rule_new(int enabled, const char *name, int op, const char *value, int kind) {
  if (name == NULL || value == NULL) return NULL;
  qexpr_rule_t *r = static_cast<qexpr_rule_t *>(os_malloc0(sizeof(qexpr_rule_t)));
  if (r == NULL) return NULL;
  r->enabled = enabled ? 1 : 0;
  r->op = op;
  r->kind = kind;
  r->name = os_strdup(name);
  r->value = os_strdup(value);
  // Commands are never evaluated: their operand needs no preparing.
  if (kind != QEXPR_KIND_CMD) r->prep = qexpr_prep_new(op, value);
  if (r->name == NULL || r->value == NULL || (kind != QEXPR_KIND_CMD && r->prep == NULL)) {
    qexpr_rule_free(r);
    return NULL;
  }
  return r;
}

// Also takes rules that were only partly built; for a command prep is NULL, since none was
// prepared.
void qexpr_rule_free(qexpr_rule_t *r) {
  if (r == NULL) return;
  os_free(r->name);
  os_free(r->value);
  qexpr_prep_free(r->prep);
  os_free(r);
}

// The list owns its rules, so they are freed first, while the item array can still be read. No
// pointer to a rule may be kept past this call.
void qexpr_rules_free(mem_vector_t *list) {
  if (list == NULL) return;
  for (uint32_t i = 0; i < list->len; i++) qexpr_rule_free(static_cast<qexpr_rule_t *>(list->items[i]));
  mem_vector_exit(list);
  os_free(list);
}

// Each copy is built by qexpr_rule_new and so prepares its own operand instead of sharing compiled
// expressions; either list can then be freed first. The stored value is already decoded and
// expanded, so it is copied as it stands.
mem_vector_t *qexpr_rules_dup(const mem_vector_t *list) {
  if (list == NULL) return NULL;
  mem_vector_t *out = static_cast<mem_vector_t *>(os_malloc0(sizeof(mem_vector_t)));
  if (out == NULL) return NULL;
  if (mem_vector_init(out, list->len > 16 ? list->len : 16) != 0) {
    os_free(out);
    return NULL;
  }
  for (uint32_t i = 0; i < list->len; i++) {
    const qexpr_rule_t *r = static_cast<const qexpr_rule_t *>(list->items[i]);
    qexpr_rule_t *c = qexpr_rule_new(r->enabled, r->name, r->op, r->value, r->kind);
    // A rule that could not be pushed is not in out, so freeing the list would miss it; it is
    // freed on its own.
    if (c == NULL || mem_vector_push_index(out, c, NULL) != 0) {
      qexpr_rule_free(c);
      qexpr_rules_free(out);
      return NULL;
    }
  }
  return out;
}

namespace {

bool has_blank(const char *s) { return strchr(s, ' ') != NULL || strchr(s, '\t') != NULL; }

// A disabled rule gets the "~ " prefix. A negated rule starts with "!", while a plain one has just
// the blank that follows it: name n with value "a b" gives a blank, n, the operator name and the
// value in double quotes. Commands use single quotes instead.
int dump_rule(str_builder_t *sb, const qexpr_rule_t *r) {
  const char *prefix = r->enabled ? "" : "~ ";
  char *e = str_escape_tab(r->value);
  if (e == NULL) return -1;
  // Decided on the raw value, so a tab still causes quoting even if the escaped text no longer
  // shows one.
  const bool blank = has_blank(r->value);
  int rc;
  if (r->kind == QEXPR_KIND_CMD) {
    rc = str_builder_printf(sb, blank ? "%s@ %s '%s'\n" : "%s@ %s %s\n", prefix, r->name, e);
  } else {
    const char *bang = r->kind == QEXPR_KIND_NOT ? "!" : "";
    rc = str_builder_printf(sb, blank ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", prefix, bang, r->name,
                            expr_opcode_name(r->op), e);
  }
  os_free(e);
  return rc < 0 ? -1 : 0;
}

int dump_list(str_builder_t *sb, const mem_vector_t *list) {
  if (list == NULL) return 0;
  for (uint32_t i = 0; i < list->len; i++)
    if (dump_rule(sb, static_cast<const qexpr_rule_t *>(list->items[i])) != 0) return -1;
  return 0;
}

// Mode line and section titles start with "#", which the rule language reads as comments. One lock
// covers both lists, so the text never mixes two committed programs.
char *qexpr_dump_imp(qexpr_t *q, bool with_include) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", NULL);
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return NULL;
  int rc;
  {
    MutexGuard lock(q->lock);
    const int mode = std::atomic_ref<int32_t>(q->rule_mode).load(std::memory_order_relaxed);
    rc = str_builder_printf(sb, "# rule_mode=%s\n", mode == QEXPR_MODE_AND ? "and" : "or") < 0 ? -1 : 0;
    if (rc == 0) rc = str_builder_append(sb, "#main----------------------\n");
    if (rc == 0) rc = dump_list(sb, q->main);
    if (rc == 0 && with_include && q->main != NULL) {
      rc = str_builder_append(sb, "#include-------------------\n");
      if (rc == 0) rc = dump_list(sb, q->include);
    }
    if (rc == 0) rc = str_builder_append(sb, "#end-----------------------\n");
  }
  if (rc != 0) {
    str_builder_free(sb);
    return NULL;
  }
  return str_builder_detach_str(sb);
}

}  // namespace

char *qexpr_dump_main_rules(qexpr_t *q) { return qexpr_dump_imp(q, false); }

char *qexpr_dump_rules_str(qexpr_t *q) { return qexpr_dump_imp(q, true); }

// The summed text includes the mode line, disabled rules and the include section, so changing any
// of them changes the input of the checksum, while comments and spacing of the source text do not.
uint64_t qexpr_rules_crc64(qexpr_t *q) {
  char *text = qexpr_dump_rules_str(q);
  if (text == NULL) return 0;
  const size_t len = strlen(text);
  // A dump past 2 GiB cannot be summed in one call; such programs do not occur.
  const uint64_t crc = len <= INT32_MAX ? hash_crc64(text, (int)len, 0) : 0;
  os_free(text);
  return crc;
}

// The lock is held during every call of fn, so a slow visitor delays whoever else needs the lock.
// The result of fn is ignored: a visit cannot be stopped early.
int qexpr_foreach_rule(qexpr_t *q, qexpr_rule_visit_t fn, void *user) {
  if (q == NULL || fn == NULL) return 0;
  MutexGuard lock(q->lock);
  if (q->main == NULL) return 0;
  for (uint32_t i = 0; i < q->main->len; i++) {
    const qexpr_rule_t *r = static_cast<const qexpr_rule_t *>(q->main->items[i]);
    if (r->kind == QEXPR_KIND_CMD) fn(r->enabled, 1, r->name, 0, r->value, 0, user);
    else fn(r->enabled, 0, r->name, r->op, r->value, r->kind, user);
  }
  return 0;
}

// Disabled rules count too, included ones do not.
int8_t qexpr_rule_count(qexpr_t *q) {
  if (q == NULL) return 0;
  MutexGuard lock(q->lock);
  if (q->main == NULL) return 0;
  // The count is an 8-bit value: a larger program reads as full, never negative.
  return q->main->len > INT8_MAX ? INT8_MAX : (int8_t)q->main->len;
}

int qexpr_has_rules(qexpr_t *q) {
  if (q == NULL) return 0;
  MutexGuard lock(q->lock);
  // Unlike the count, this looks at both lists: a main list of one command and one disabled rule
  // counts 2 but gives 0 here unless an included rule is active.
  for (const mem_vector_t *list : {q->main, q->include}) {
    if (list == NULL) continue;
    for (uint32_t i = 0; i < list->len; i++) {
      const qexpr_rule_t *r = static_cast<const qexpr_rule_t *>(list->items[i]);
      if (r->enabled && r->kind != QEXPR_KIND_CMD) return 1;
    }
  }
  return 0;
}

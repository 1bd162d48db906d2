// The rule program: building it (by parse or by calls), committing it as a
// whole, and evaluating it per record.
//
// Invariant: the committed lists (main, include) change only under the lock
// and only by the swap at the end of a successful commit; the pending lists
// belong to the one parse or add sequence in progress.
#include <atomic>
#include <stdarg.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/mutex_guard.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_time.h"
#include "libpal/pal_log.h"
#include "libpal/rt/qexpr/qexpr_imp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vars.h"

namespace {

// Holds a rule program and decides per record whether its rules drop it. Rule text goes through
// expr_parse, which hands each rule to qexpr_add_rules_imp; that fills the pending lists, and
// qexpr_commit_imp then runs the commands and swaps the lists in. The same can be built by calls:
// qexpr_add_begin, qexpr_add_rules per rule, then qexpr_add_end, without which the added rules
// have no effect. Evaluation and copying read the committed lists under q->lock, while the pending
// lists and q->level are used without it, so one thread at a time may build on a given q.
std::atomic_ref<int32_t> mode_of(qexpr_t *q) { return std::atomic_ref<int32_t>(q->rule_mode); }

// Resetting both pointers matters: a failed include frees the lists here, and the level 0 commit
// that called it then frees again, so the second call has to find NULL.
void free_pending(qexpr_t *q) {
  qexpr_rules_free(q->pending_main);
  qexpr_rules_free(q->pending_include);
  q->pending_main = NULL;
  q->pending_include = NULL;
}

// Falls back to a local buffer so that the log line has its text even when the caller gave no
// errbuf. A buffer that is given must hold QEXPR_ERRBUF_SIZE bytes, since that size is assumed.
void set_err(char *errbuf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *errbuf, const char *fmt, ...) {
  char local[QEXPR_ERRBUF_SIZE];
  char *out = errbuf != NULL ? errbuf : local;
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s(out, QEXPR_ERRBUF_SIZE, fmt, ap);
  va_end(ap);
  PAL_LOG(LOG2_ERR, "rule program refused: %s\n", out);
}

// $NAME in a rule value: the owner's expansion variables, the date words,
// then the environment. A new string, or NULL.
char *qexpr_var_lookup(const char *name, void *user) {
  const qexpr_t *q = static_cast<const qexpr_t *>(user);
  if (q->owner != NULL && q->owner->expand_vars != NULL) {
    const char *v = static_cast<const char *>(pl_map_get_def(q->owner->expand_vars, name, NULL));
    if (v != NULL) return os_strdup(v);
  }
  // The call below reports nothing that is checked; the buffer starts empty, so text in it is what
  // marks the name as a date word.
  char date[64] = "";
  os_get_relative_date(name, date, sizeof date);
  if (date[0] != '\0') return os_strdup(date);
  const char *env = os_getenv(name);
  return env != NULL ? os_strdup(env) : NULL;
}

int qexpr_parse_imp(qexpr_t *q, const char *text, int level, char *errbuf);

// Runs the enabled commands of the pending list of `level` from index `from`
// on, then (level 0) commits. On failure both pending lists are freed.
int qexpr_commit_imp(qexpr_t *q, int level, uint32_t from, char *errbuf) {
  int rc = 0;
  for (uint32_t i = from;; i++) {
    // Re-read every turn: an include appends to the include list.
    mem_vector_t *list = level == 1 ? q->pending_include : q->pending_main;
    if (list == NULL || i >= list->len) break;
    const qexpr_rule_t *r = static_cast<const qexpr_rule_t *>(list->items[i]);
    // A command stays in the list after it has run; qexpr_filter_drop steps over it by its kind.
    if (!r->enabled || r->kind != QEXPR_KIND_CMD) continue;
    if (strcmp(r->name, "rule_mode") == 0) {
      if (strcmp(r->value, "or") == 0) {
        mode_of(q).store(QEXPR_MODE_OR);
      } else if (strcmp(r->value, "and") == 0) {
        mode_of(q).store(QEXPR_MODE_AND);
      } else {
        set_err(errbuf, "rule_mode = %s error, [or and]", r->value);
        rc = -1;
      }
    } else if (strcmp(r->name, "include") == 0) {
      // Commands run at level 1 come from an included text. Refusing an include there also keeps a
      // file that includes itself from recursing without end.
      if (level == 1) {
        set_err(errbuf, "Only one level of include is supported");
        rc = -1;
      } else {
        // Commands are added with expand 0, so their value is still raw and the path is expanded
        // here.
        char *path = str_expand_vars(r->value);
        char *text = path != NULL ? os_cat(path) : NULL;
        if (text == NULL) {
          set_err(errbuf, "include [%s][%s] error: %s", r->value, path != NULL ? path : "",
                  os_last_errno_str());
          rc = -1;
        } else {
          // The nested call adds to pending_include and runs the commands it finds there, but
          // leaves the swap to this level.
          rc = qexpr_parse_imp(q, text, 1, errbuf);
          // The nested parse left the level at 1; without the reset, rules added later could land
          // in the include list.
          q->level = 0;
        }
        os_free(text);
        os_free(path);
      }
    } else {
      set_err(errbuf, "unsupprot cmd [%s] error", r->name);
      rc = -1;
    }
    if (rc != 0) break;  // r and list may be gone now
  }
  if (rc != 0) {
    // The committed lists have not been touched yet, so the previous ones stay in use after a
    // refusal.
    free_pending(q);
    return -1;
  }
  if (level == 1) return 0;
  // Both lists are swapped in one hold of the lock, so an evaluation sees the old pair or the new
  // one, not a mix. With nothing pending they become NULL, which is how an empty text clears the
  // rules.
  MutexGuard lock(q->lock);
  qexpr_rules_free(q->main);
  qexpr_rules_free(q->include);
  q->main = q->pending_main;
  q->include = q->pending_include;
  q->pending_main = NULL;
  q->pending_include = NULL;
  return 0;
}

// Collects the rules of one text, then has qexpr_commit_imp work on them; for an include the two
// call each other. If an earlier include left 3 rules, the next one starts at index 3, so the
// earlier commands do not run twice.
int qexpr_parse_imp(qexpr_t *q, const char *text, int level, char *errbuf) {
  q->level = level;
  // An included text runs only its own commands, not those of earlier includes.
  const uint32_t from = (level == 1 && q->pending_include != NULL) ? q->pending_include->len : 0;
  // Rules read ahead of the error are already pending by now, so a failure has to throw them away.
  if (expr_parse(text, qexpr_add_rules_imp, q, errbuf) < 0) {
    free_pending(q);
    return -1;
  }
  return qexpr_commit_imp(q, level, from, errbuf);
}

}  // namespace

// Zeroed memory gives NULL lists, so a fresh program has no rules. The owner is kept as a bare
// pointer that qexpr_exit does not free, and it has to outlive q.
qexpr_t *qexpr_init(qexpr_owner_t *owner) {
  qexpr_t *q = static_cast<qexpr_t *>(os_malloc0(sizeof(qexpr_t)));
  if (q == NULL) return NULL;
  q->lock = mutex_malloc();
  if (q->lock == NULL) {
    os_free(q);
    return NULL;
  }
  q->owner = owner;
  q->rule_mode = QEXPR_MODE_OR;
  return q;
}

// Takes no lock, so no other thread may still be evaluating, copying or building q.
int qexpr_exit(qexpr_t *q) {
  if (q == NULL) return 0;
  qexpr_rules_free(q->main);
  qexpr_rules_free(q->include);
  free_pending(q);  // an add sequence that was never ended
  mutex_free(q->lock);
  os_free(q);
  return 0;
}

// Serves as the parser's callback and as the last step of qexpr_add_rules. It returns -2 for a
// name the owner does not have, which expr_check turns into a message of its own, and -1 for other
// failures.
int qexpr_add_rules_imp(void *user, int enabled, const char *name, int op, const char *value, int expand,
                        int kind) {
  qexpr_t *q = static_cast<qexpr_t *>(user);
  if (q == NULL || name == NULL || value == NULL) return -1;
  char *expanded = NULL;
  if (expand) {
    expanded = str_expand_vars_imp(value, qexpr_var_lookup, q);
    if (expanded == NULL) return -1;
    value = expanded;
  }
  // Command names are not variables and are exempt. Without an owner a name is accepted unchecked,
  // and a missing variable shows up only at evaluation.
  if (q->owner != NULL && kind != QEXPR_KIND_CMD && str_map_find(&q->owner->typed_vars, name) < 0 &&
      str_map_find(&q->owner->str_vars, name) < 0) {
    os_free(expanded);
    return -2;
  }
  // The rule must hold its own copy of the value, because the expanded text is freed right after.
  qexpr_rule_t *r = qexpr_rule_new(enabled, name, op, value, kind);
  os_free(expanded);
  if (r == NULL) return -1;
  mem_vector_t **slot = q->level == 1 ? &q->pending_include : &q->pending_main;
  // The list is made for the first rule, so a text without rules leaves the pointer NULL.
  if (*slot == NULL) {
    mem_vector_t *list = static_cast<mem_vector_t *>(os_malloc0(sizeof(mem_vector_t)));
    if (list == NULL || mem_vector_init(list, 16) != 0) {
      os_free(list);
      qexpr_rule_free(r);
      return -1;
    }
    *slot = list;
  }
  // The rule belongs to the list once the push has succeeded; until then it has to be freed here.
  if (mem_vector_push_index(*slot, r, NULL) != 0) {
    qexpr_rule_free(r);
    return -1;
  }
  return 0;
}

int qexpr_parse_str(qexpr_t *q, const char *text, char *errbuf) {
  if (q == NULL) {
    set_err(errbuf, "expr malloc failed");
    return -1;
  }
  free_pending(q);  // rules of an add sequence that was never ended
  return qexpr_parse_imp(q, text != NULL ? text : "", 0, errbuf);
}

// A path that is NULL or cannot be read counts as success and leaves the current program alone.
// The text is checked without a callback first, so a syntax error or an unknown opcode is found
// before qexpr_parse_str drops the pending rules.
int qexpr_parse_file(qexpr_t *q, const char *path, char *errbuf) {
  char *text = path != NULL ? os_cat(path) : NULL;
  if (text == NULL) return 0;
  int rc = expr_parse_check(text, errbuf);
  if (rc == 0) rc = qexpr_parse_str(q, text, errbuf);
  os_free(text);
  return rc < 0 ? -1 : 0;
}

int qexpr_add_begin(qexpr_t *q) {
  if (q == NULL) return 0;
  q->level = 0;
  free_pending(q);
  return 0;
}

// Commands skip the operator lookup and the expansion, as they do when the parser delivers them.
// Other rules get their variables expanded, there being no single quote here to turn that off.
int qexpr_add_rules(qexpr_t *q, int enabled, const char *name, const char *opcode_name, const char *value,
                    int kind) {
  if (q == NULL || name == NULL || value == NULL) return -1;
  if (kind == QEXPR_KIND_CMD) return qexpr_add_rules_imp(q, enabled, name, 0, value, 0, kind);
  if (kind != QEXPR_KIND_PLAIN && kind != QEXPR_KIND_NOT) return -1;
  const int op = expr_opcode_id(opcode_name);
  if (op < 0) {
    PAL_LOG(LOG2_ERR, "opcode=[%s] Unsupported", opcode_name != NULL ? opcode_name : "");
    return -1;
  }
  return qexpr_add_rules_imp(q, enabled, name, op, value, 1, kind);
}

// After a failure the added rules are gone, so a retry has to start again from the first rule.
int qexpr_add_end(qexpr_t *q, char *errbuf) {
  if (q == NULL) return -1;
  q->level = 0;
  return qexpr_commit_imp(q, 0, 0, errbuf);
}

// Works at once, without a commit; an evaluation already past its own load of the mode finishes
// with the old one.
int qexpr_set_rule_mode(qexpr_t *q, int mode) {
  if (q != NULL) mode_of(q).store(mode != 0 ? QEXPR_MODE_AND : QEXPR_MODE_OR);
  return 0;
}

// dst keeps its own owner and pending lists. The lock of src is released before that of dst is
// taken, so two threads copying in opposite directions cannot block each other for good.
int qexpr_copy(qexpr_t *dst, const qexpr_t *src) {
  if (dst == NULL || src == NULL) return -1;
  if (dst == src) return 0;
  mem_vector_t *main = NULL;
  mem_vector_t *include = NULL;
  {
    // src may be committing a new program on another thread.
    MutexGuard lock(src->lock);
    main = qexpr_rules_dup(src->main);
    include = qexpr_rules_dup(src->include);
    // A NULL list is a valid empty one, so a failed duplicate shows only by src having a list
    // where the copy has none.
    if ((src->main != NULL && main == NULL) || (src->include != NULL && include == NULL)) {
      qexpr_rules_free(main);
      qexpr_rules_free(include);
      return -1;
    }
  }
  const int32_t mode = std::atomic_ref<int32_t>(const_cast<qexpr_t *>(src)->rule_mode).load();
  MutexGuard lock(dst->lock);
  qexpr_rules_free(dst->main);
  qexpr_rules_free(dst->include);
  dst->main = main;
  dst->include = include;
  mode_of(dst).store(mode);
  return 0;
}

// ---- Evaluation ---------------------------------------------------------------

namespace {

// Fetches the rule's variable into var: 1 when it is there, 0 to pass over the
// rule, -1 to pass over the rest of the list.
int fetch_var(const qexpr_t *q, const qexpr_rule_t *r, qexpr_var_proc_t var_proc, void *user, value2_t *var) {
  // A callback replaces the owner's tables altogether: when it fails, the rule is passed over and
  // the tables are not searched.
  if (var_proc != NULL) {
    if (var_proc(r->name, var, user) < 0) {
      PAL_LOG(LOG2_ERR, "var_proc get_arg1 [%s] failed\n", r->name);
      return 0;
    }
    var->companion.u64 = 0;  // the filter's own field
    return 1;
  }
  if (q->owner == NULL) return -1;
  const value2_t *typed = static_cast<const value2_t *>(str_map_get(&q->owner->typed_vars, r->name));
  if (typed != NULL) {
    *var = *typed;
    return 1;
  }
  const char *s = static_cast<const char *>(str_map_get(&q->owner->str_vars, r->name));
  if (s == NULL) return 0;
  var->type = VALUE_TYPE_STRING;
  var->value.str = const_cast<char *>(s);
  return 1;
}

// The text form of an unsigned variable without one, written into buf.
void add_text_form(value2_t *var, char *buf, unsigned size) {
  if (var->companion.u64 != 0) return;
  switch (var->type) {
    case VALUE_TYPE_U8: snprintf(buf, size, "%u", (unsigned)var->value.u8); break;
    case VALUE_TYPE_U16: snprintf(buf, size, "%u", (unsigned)var->value.u16); break;
    case VALUE_TYPE_U32: snprintf(buf, size, "%u", (unsigned)var->value.u32); break;
    case VALUE_TYPE_U64: snprintf(buf, size, "%llu", (unsigned long long)var->value.u64); break;
    default: return;
  }
  // This points into the caller's buffer, which must outlive the use of var; qexpr_filter_drop
  // therefore declares it outside its loops.
  var->companion.str = buf;
}

const char *text_of(const value2_t *var) {
  if (var->type == VALUE_TYPE_STRING) return var->value.str != NULL ? var->value.str : "";
  switch (var->type) {
    case VALUE_TYPE_U8:
    case VALUE_TYPE_U16:
    case VALUE_TYPE_U32:
    case VALUE_TYPE_U64:
      return var->companion.str != NULL ? var->companion.str : "";
    default:
      return "";
  }
}

}  // namespace

// In OR mode the first rule with m = 1 ends the walk: a plain rule gives 1 - 1 = 0, a NOT rule
// gives 1. In AND mode the first rule with m = 0 ends it, a plain rule giving 1 - 0 = 1. The lock
// is held during var_proc too, so a slow callback delays a commit.
int qexpr_filter_drop(qexpr_t *q, qexpr_var_proc_t var_proc, void *user) {
  if (q == NULL) return 0;
  MutexGuard lock(q->lock);
  const int nocase = q->owner != NULL ? q->owner->nocase : 1;
  const int debug = q->owner != NULL ? q->owner->debug : 0;
  const int mode = mode_of(q).load(std::memory_order_relaxed);
  bool reached = false;
  int verdict = 0;  // of the last rule that got to a verdict; 0 when none did
  char text[128];
  for (const mem_vector_t *list : {q->main, q->include}) {
    if (list == NULL) continue;
    for (uint32_t i = 0; i < list->len; i++) {
      const qexpr_rule_t *r = static_cast<const qexpr_rule_t *>(list->items[i]);
      if (!r->enabled || r->kind == QEXPR_KIND_CMD) continue;
      // Set before the fetch, so a rule whose variable is missing still counts: the result is then
      // the initial verdict 0, not the default for a program without rules.
      reached = true;
      value2_t var;
      memset(&var, 0, sizeof var);
      const int got = fetch_var(q, r, var_proc, user, &var);
      // This leaves the current list only; the include list is still tried after the main one.
      if (got < 0) break;
      if (got == 0) continue;
      add_text_form(&var, text, sizeof text);

      value2_t ref;
      memset(&ref, 0, sizeof ref);
      ref.type = VALUE_TYPE_STRING;
      ref.value.str = r->value;
      ref.companion.u64 = r->prep != NULL ? r->prep->number : 0;

      // A nocase test sits two codes above its case-sensitive one, as 4 does above 2 for equality.
      // For numbers the shift starts at 14, because 4, 5, 8, 9, 12 and 13 have no numeric form and
      // would compare decimal texts, putting 10 before 9.
      int code = r->op;
      if (nocase && ((var.type == VALUE_TYPE_STRING && code >= 2) || (var.type != VALUE_TYPE_STRING && code >= 14)))
        code += 2;
      const int m = expr_operate_imp(&var, &ref, code, r->prep);
      if (debug)
        PAL_LOG(LOG2_DBG, "%s%s %s[%s] [%s] = %d\n", r->kind == QEXPR_KIND_NOT ? "!" : "",
                expr_opcode_name(r->op), r->name, text_of(&var), r->value, m);
      verdict = r->kind == QEXPR_KIND_NOT ? m : 1 - m;
      if ((mode == QEXPR_MODE_OR && m == 1) || (mode != QEXPR_MODE_OR && m == 0)) return verdict;
    }
  }
  if (!reached) return mode == QEXPR_MODE_OR ? 1 : 0;
  return verdict;
}

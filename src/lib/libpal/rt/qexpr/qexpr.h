// Rule expressions: a small program of rules that decides, one record at a
// time, whether the record is dropped.
//
// Each rule tests one named variable against an operand with an operator.
// Programs are written in the rule language (one rule or "@" command per line
// or per ";", "#" comments, "'...'" comment blocks at the start of a rule,
// quoted values, backslash escapes) and read by a single-pass parser that
// hands every complete rule to a callback. The filter keeps the committed
// program behind one lock and swaps in a newly parsed program as a whole, so
// a failed parse leaves the previous program in force.
//
// Variables are not part of the program: at evaluation time a callback of the
// caller (or an optional owner object) supplies each one as a typed value.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_id_name.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_vector.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_map.h"
#include "libpal/value/pl_value.h"

// Size of the caller's error buffer that every parse and commit call fills.
#define QEXPR_ERRBUF_SIZE 4096

// ---- Opcodes ------------------------------------------------------------------
// Even codes test, the odd code next to them is the opposite test (6/7 and
// 10/11 are the two orderings). code + 2 is the same test with ASCII letters
// folded; those codes have no name in the language.
#define QEXPR_OP_FINDHEX 0
#define QEXPR_OP_NOT_FINDHEX 1
#define QEXPR_OP_EQ 2
#define QEXPR_OP_NE 3
#define QEXPR_OP_LT 6
#define QEXPR_OP_GT 7
#define QEXPR_OP_LE 10
#define QEXPR_OP_GE 11
#define QEXPR_OP_FIND 14
#define QEXPR_OP_NOT_FIND 15
#define QEXPR_OP_GFIND 18
#define QEXPR_OP_NOT_GFIND 19
#define QEXPR_OP_STARTSWITH 22
#define QEXPR_OP_NOT_STARTSWITH 23
#define QEXPR_OP_ENDSWITH 26
#define QEXPR_OP_NOT_ENDSWITH 27
#define QEXPR_OP_GLOB 30
#define QEXPR_OP_NOT_GLOB 31
#define QEXPR_OP_MATCH 34
#define QEXPR_OP_NOT_MATCH 35
#define QEXPR_OP_MAX 37  // codes above never match

// The operator names of the language: 21 rows, the last one empty.
#define EXPR_OPCODE_ROWS 21
extern const pl_id_name_t g_expr_opcodes[EXPR_OPCODE_ROWS];

// The code of the first row whose name equals name exactly; -1 when none.
int expr_opcode_id(const char *name);
// The name of the row with that code, or "unkown(%d)" in a per-thread buffer.
const char *expr_opcode_name(int code);

// ---- Parser -------------------------------------------------------------------
// Rule kinds.
#define QEXPR_KIND_PLAIN 0
#define QEXPR_KIND_NOT 1  // written with a leading "!"
#define QEXPR_KIND_CMD 2  // written with a leading "@"

// Receives one complete rule: 0 or more to go on; -2 "no such variable"; any
// other negative value is a failure. op is 0 for a command; expand is 1 for a
// rule that is not a command and whose value was not in single quotes.
typedef int (*expr_rule_proc)(void *user, int enabled, const char *name, int op, const char *value,
                              int expand, int kind);

#define EXPR_NAME_MAX 255   // characters of a name; a longer one is refused
#define EXPR_OP_MAX 63      // characters of an operator; a longer one is unsupported
#define EXPR_VALUE_MAX 255  // characters of a value; a longer one is refused

// The rule being read; cleared at the start of every rule.
typedef struct expr_s {
  uint8_t enabled;
  char name[EXPR_NAME_MAX + 1];
  char op[EXPR_OP_MAX + 1];
  char value[EXPR_VALUE_MAX + 1];
  int32_t quote;  // 0 none, 1 double quotation mark, 2 single
  int32_t kind;
  int32_t line;  // 1-based line on which the rule started
  expr_rule_proc callback;
  void *user;
  char *errbuf;  // QEXPR_ERRBUF_SIZE bytes, or NULL
  uint32_t name_len;
  uint32_t op_len;
  uint32_t value_len;
} expr_t;

// Reads text to its NUL. 0 when the whole text was read; -1 with a message in
// errbuf on a syntax error or an unsupported operator ("%d:%d [%c-0x%2x] ..."
// names line, column and byte); the callback's negative result when it refused
// a rule. Rules handed on before a failure stay handed. A NULL callback only
// checks. Every failure is also logged at level err. errbuf may be NULL.
int expr_parse(const char *text, expr_rule_proc callback, void *user, char *errbuf);
int expr_parse_check(const char *text, char *errbuf);
// "file open failed" when the file cannot be read or is empty.
int expr_parse_check_file(const char *path, char *errbuf);
// The normalised text (one rule per line; caller frees with os_free), or NULL
// with a message in errbuf. A text without rules gives "".
char *expr_format_str(const char *text, char *errbuf);
char *expr_format_file(const char *path, char *errbuf);
// End of one rule: operator lookup, escape decoding, callback.
int expr_check(expr_t *rule);
// The formatter's rule callback; user is a str_builder_t. Returns 0 (-1 when
// memory is short).
int expr_dump_proc(void *builder, int enabled, const char *name, int op, const char *value, int expand,
                   int kind);

// ---- Filter -------------------------------------------------------------------
#define QEXPR_MODE_OR 0
#define QEXPR_MODE_AND 1

// Optional host object that supplies variables and two switches.
typedef struct qexpr_owner_s {
  str_map_t str_vars;       // name -> NUL-terminated text
  str_map_t typed_vars;     // name -> value2_t *; looked up first
  pl_map_t *expand_vars;    // name -> text for $NAME in rule values, or NULL
  int32_t debug;            // non-zero: every evaluated rule is logged
  int32_t nocase;           // non-zero: string tests fold ASCII letters
} qexpr_owner_t;

struct qexpr_prep_s;

typedef struct qexpr_rule_s {
  uint8_t enabled;  // 0: kept and printed, never evaluated nor run
  char *name;       // variable name, or command name
  int32_t op;       // 0 for a command
  char *value;      // decoded and expanded operand text
  int32_t kind;     // QEXPR_KIND_*
  struct qexpr_prep_s *prep;  // operand prepared once (number, hex, regex)
} qexpr_rule_t;

typedef struct qexpr_s {
  qexpr_owner_t *owner;
  int32_t rule_mode;  // QEXPR_MODE_OR / _AND; read and written atomically
  pl_mutex_t *lock;   // guards main and include
  mem_vector_t *main;
  mem_vector_t *include;
  mem_vector_t *pending_main;
  mem_vector_t *pending_include;
  int32_t level;  // 0 top-level text, 1 included text: chooses the pending list
} qexpr_t;

// Supplies one variable: sets out's type and value, returns 0 or more; below
// 0 the variable is not available. The companion field is the filter's.
typedef int (*qexpr_var_proc_t)(const char *name, value2_t *out, void *user);

typedef int (*qexpr_rule_visit_t)(int enabled, int is_cmd, const char *name, int op, const char *value,
                                  int kind, void *user);

// A new empty program (mode or) with the owner stored; NULL when memory is short.
qexpr_t *qexpr_init(qexpr_owner_t *owner);
// Frees the program, its lists (pending ones included) and its lock. 0.
int qexpr_exit(qexpr_t *q);

// Parses text and on success replaces the program. On failure errbuf holds the
// message and the committed program is unchanged. 0 / -1.
int qexpr_parse_str(qexpr_t *q, const char *text, char *errbuf);
// An unreadable or empty file gives 0 and changes nothing; otherwise the text
// is checked, then parsed as qexpr_parse_str.
int qexpr_parse_file(qexpr_t *q, const char *path, char *errbuf);

// A program built by calls: begin, add rules, end (which commits).
int qexpr_add_begin(qexpr_t *q);
// opcode_name is looked up unless kind is QEXPR_KIND_CMD; an unknown name logs
// "opcode=[%s] Unsupported" and gives -1. Then as qexpr_add_rules_imp with
// expansion on (off for a command). 0 / -1 / -2 (no such owner variable).
int qexpr_add_rules(qexpr_t *q, int enabled, const char *name, const char *opcode_name, const char *value,
                    int kind);
int qexpr_add_end(qexpr_t *q, char *errbuf);
// The parser's rule callback; user is the qexpr_t. Adds one rule to the
// pending list of the current level. 0 / -1 / -2.
int qexpr_add_rules_imp(void *q, int enabled, const char *name, int op, const char *value, int expand,
                        int kind);

int qexpr_set_rule_mode(qexpr_t *q, int mode);
// dst receives copies of src's committed lists and its mode. -1 (dst
// unchanged) when memory is short.
int qexpr_copy(qexpr_t *dst, const qexpr_t *src);

// 1 when the record is dropped, 0 when it passes. var_proc may be NULL (the
// owner then supplies the variables). Allocates nothing.
int qexpr_filter_drop(qexpr_t *q, qexpr_var_proc_t var_proc, void *user);

// One opcode on a typed variable and a string operand whose companion holds
// the operand's number. 1 match / 0.
int expr_operate(const value2_t *var, const value2_t *ref, int op);
// Both sides as texts; nocase adds 2 to op when op >= 2. 1 / 0.
int expr_operate_str(const char *text, const char *pattern, int op, int nocase, int debug);

// fn for every committed main rule in order, under the lock. 0.
int qexpr_foreach_rule(qexpr_t *q, qexpr_rule_visit_t fn, void *user);
// The program as text (caller frees): main rules only, or with the include
// section. NULL for a NULL q (soft assertion) or when memory is short.
char *qexpr_dump_main_rules(qexpr_t *q);
char *qexpr_dump_rules_str(qexpr_t *q);
// CRC-64 (initial 0) of qexpr_dump_rules_str; 0 when no dump could be made.
uint64_t qexpr_rules_crc64(qexpr_t *q);
// Rules of the main list, commands included, saturating at 127.
int8_t qexpr_rule_count(qexpr_t *q);
// 1 when an enabled rule that is not a command is committed, else 0.
int qexpr_has_rules(qexpr_t *q);

// ---- Rules and lists ----------------------------------------------------------
// A rule holding copies of name and value; NULL when memory is short.
qexpr_rule_t *qexpr_rule_new(int enabled, const char *name, int op, const char *value, int kind);
void qexpr_rule_free(qexpr_rule_t *r);
// Frees every rule, the item array and the list record; NULL is allowed.
void qexpr_rules_free(mem_vector_t *list);
// A deep copy; NULL for a NULL list or when memory is short.
mem_vector_t *qexpr_rules_dup(const mem_vector_t *list);

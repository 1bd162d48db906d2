// The rule-language parser: one pass over the text, one byte at a time, with
// a small state machine. Nothing is read past the terminating NUL and no
// field of the rule being read grows past its buffer.
#include <stdarg.h>
#include <string.h>

#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/rt/qexpr/qexpr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

// Turns rule text into calls of a callback, one per rule, and can print rules back in a uniform
// layout. expr_parse sets up one expr_t and runs parse_imp, which fills its name, operator and
// value byte by byte; where a value ends, expr_check looks up the operator here, decodes escapes
// and calls the callback. Rules are thus delivered while later text is still unread, so a receiver
// must be ready to discard them when the parse fails. Checking is the same parse without a
// callback, and formatting is the same parse with expr_dump_proc as the callback.
const pl_id_name_t g_expr_opcodes[EXPR_OPCODE_ROWS] = {
    {QEXPR_OP_EQ, "=="},
    {QEXPR_OP_NE, "!="},
    {QEXPR_OP_LT, "<"},
    {QEXPR_OP_LE, "<="},
    {QEXPR_OP_GT, ">"},
    {QEXPR_OP_GE, ">="},
    {QEXPR_OP_FIND, "find"},
    {QEXPR_OP_NOT_FIND, "!find"},
    {QEXPR_OP_GFIND, "gfind"},
    {QEXPR_OP_NOT_GFIND, "!gfind"},
    {QEXPR_OP_FINDHEX, "findhex"},
    {QEXPR_OP_NOT_FINDHEX, "!findhex"},
    {QEXPR_OP_STARTSWITH, "startswith"},
    {QEXPR_OP_NOT_STARTSWITH, "!startswith"},
    {QEXPR_OP_ENDSWITH, "endswith"},
    {QEXPR_OP_NOT_ENDSWITH, "!endswith"},
    {QEXPR_OP_GLOB, "glob"},
    {QEXPR_OP_NOT_GLOB, "!glob"},
    {QEXPR_OP_MATCH, "match"},
    {QEXPR_OP_NOT_MATCH, "!match"},
    {0, NULL},
};

int expr_opcode_id(const char *name) {
  if (name == NULL) return -1;
  return pl_name_2_id(name, g_expr_opcodes, EXPR_OPCODE_ROWS);
}

const char *expr_opcode_name(int code) {
  // The empty last row has code 0 too; the scan meets "findhex" first.
  return pl_id_2_name(code, g_expr_opcodes, EXPR_OPCODE_ROWS);
}

namespace {

// The number of a state appears as mode=%d in the message for an incomplete rule, so reordering
// these changes that message.
enum State {
  kBetween = 0,   // start of a rule
  kAfterMark,     // after "!" or "@"
  kComment,       // "#" to the end of the line or ";"
  kCommentBlock,  // "'" ... "'"
  kAfterTilde,
  kName,
  kBeforeOp,
  kOp,
  kBeforeValue,
  kValue,
  kAfterValue,
};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_op_char(unsigned char c) { return c == '=' || c == '!' || c == '<' || c == '>'; }

void errbuf_printf(char *errbuf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void errbuf_printf(char *errbuf, const char *fmt, ...) {
  if (errbuf == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s(errbuf, QEXPR_ERRBUF_SIZE, fmt, ap);
  va_end(ap);
}

// "%d:%d [%c-0x%2x] <what>" for the byte at line:col.
void byte_error(char *errbuf, int line, int col, unsigned char c, const char *what) {
  errbuf_printf(errbuf, "%d:%d [%c-0x%2x] %s", line, col, c, (unsigned)c, what);
}

// Clears what the previous rule left in the fields but keeps the caller's callback, user pointer
// and errbuf, which have to last for the whole text.
void rule_start(expr_t *r, int line) {
  expr_rule_proc cb = r->callback;
  void *user = r->user;
  char *errbuf = r->errbuf;
  memset(r, 0, sizeof *r);
  r->callback = cb;
  r->user = user;
  r->errbuf = errbuf;
  r->enabled = 1;
  r->line = line;
}

// Appends c to a field of `max` characters; false when it is full.
bool field_add(char *field, uint32_t *len, uint32_t max, unsigned char c) {
  // The terminator goes in after the last character, so a field needs max + 1 bytes, and it is a
  // valid C string after each call.
  if (*len >= max) return false;
  field[(*len)++] = (char)c;
  field[*len] = '\0';
  return true;
}

}  // namespace

// Finishes the rule in hand and delivers it. A command has no operator, so its code stays 0 and
// the lookup is skipped. The result is 0, or the negative value that stops the parse.
int expr_check(expr_t *rule) {
  int code = 0;
  if (rule->kind != QEXPR_KIND_CMD) {
    code = expr_opcode_id(rule->op);
    if (code < 0) {
      errbuf_printf(rule->errbuf, "%d:0 opcode=[%s] Unsupported", rule->line, rule->op);
      return -1;
    }
  }
  // Single quotes (quote 2) keep $NAME as written; double-quoted and bare values have it expanded
  // by the receiver.
  const int expand = (rule->kind != QEXPR_KIND_CMD && rule->quote != 2) ? 1 : 0;

  // Decoding never lengthens the text, so the decoded value fits the field.
  char decoded[EXPR_VALUE_MAX + 1];
  uint32_t olen = 0;
  str_unescape_cstr_buf(rule->value, decoded, sizeof decoded, &olen);
  if (olen <= 1) {
    PAL_LOG(LOG2_DBG, "avg2=%s escape fail\n", rule->value);
  } else {
    memcpy(rule->value, decoded, sizeof rule->value);
    rule->value_len = (uint32_t)strlen(rule->value);
  }

  // A mere check ends here: operators have been verified, but whether variables exist or commands
  // are known has not.
  if (rule->callback == NULL) return 0;
  const int r = rule->callback(rule->user, rule->enabled, rule->name, code, rule->value, expand, rule->kind);
  // Only -2 has a meaning of its own; other negative results share one message, whatever their
  // cause.
  if (r == -2) {
    errbuf_printf(rule->errbuf, "var [%s] does not exist", rule->name);
  } else if (r < 0) {
    errbuf_printf(rule->errbuf, "expr malloc failed");
  }
  return r;
}

namespace {

// The state machine proper. Returns the parse result; errbuf holds the message
// of a failure.
int parse_imp(const char *text, expr_t *r, int *fail_line) {
  int state = kBetween;
  int line = 1;
  int col = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  for (; *p != '\0'; p++) {
    const unsigned char c = *p;
    // Columns count from 1: this runs before the byte is looked at, and a counted newline sets col
    // back to 0.
    col++;
    *fail_line = line;
    bool newline = false;  // the byte ends a counted line
    int rc = 0;
    switch (state) {
      case kBetween:
        // Passing over '\r' here lets lines end in CR LF.
        if (is_blank(c) || c == '\r') break;
        if (c == '\n') { newline = true; break; }
        if (c == '#') { state = kComment; break; }
        if (c == '\'') { state = kCommentBlock; break; }
        // Called at the first byte of a rule and not at its end, so blanks and comments in between
        // leave the old fields alone.
        rule_start(r, line);
        if (c == '!') {
          r->kind = QEXPR_KIND_NOT;
          state = kAfterMark;
        } else if (c == '@') {
          r->kind = QEXPR_KIND_CMD;
          state = kAfterMark;
        } else if (c == '~') {
          r->enabled = 0;
          state = kAfterTilde;
        } else if (is_letter(c) || c == '_') {
          field_add(r->name, &r->name_len, EXPR_NAME_MAX, c);
          state = kName;
        } else {
          byte_error(r->errbuf, line, col, c, "error: Var must start with letter or underscore");
          return -1;
        }
        break;
      case kAfterMark:
        if (is_blank(c)) break;
        if (is_letter(c) || c == '_') {
          field_add(r->name, &r->name_len, EXPR_NAME_MAX, c);
          state = kName;
        } else {
          byte_error(r->errbuf, line, col, c, "error: Var must start with letter or underscore");
          return -1;
        }
        break;
      case kComment:
        if (c == '\n') {
          newline = true;
          state = kBetween;
        } else if (c == ';') {
          // The text after a ';' in a comment is read as rules again, so a comment must not
          // contain one by accident.
          state = kBetween;
        }
        break;
      case kCommentBlock:
        if (c == '\'') state = kBetween;
        else if (c == '\n') newline = true;
        break;
      case kAfterTilde:
        if (is_blank(c)) break;
        if (c == '!') {
          // The marks have a fixed order: "~ !name" is accepted, but "! ~name" is not, because the
          // state after '!' takes only blanks and the start of a name.
          r->kind = QEXPR_KIND_NOT;
          state = kAfterMark;
        } else if (c == '@') {
          r->kind = QEXPR_KIND_CMD;
          state = kAfterMark;
        } else if (is_letter(c) || c == '_') {
          r->kind = QEXPR_KIND_PLAIN;
          field_add(r->name, &r->name_len, EXPR_NAME_MAX, c);
          state = kName;
        } else {
          byte_error(r->errbuf, line, col, c, "error:  ban_cmd character cannot appear");
          return -1;
        }
        break;
      case kName:
        if (c == '\r') break;
        if (is_letter(c) || is_digit(c) || c == '.' || c == '@' || c == '_' || c == '-') {
          if (!field_add(r->name, &r->name_len, EXPR_NAME_MAX, c)) {
            byte_error(r->errbuf, line, col, c, "error: name longer than 255 characters");
            return -1;
          }
        } else if (c == ' ') {
          // A command goes straight to its value, as in "@ include path".
          state = r->kind == QEXPR_KIND_CMD ? kBeforeValue : kBeforeOp;
        } else if (is_op_char(c)) {
          // Symbols may follow the name directly, as in "a==1". A word such as find needs a space
          // before it, since its letters would be read as part of the name.
          field_add(r->op, &r->op_len, EXPR_OP_MAX, c);
          state = kOp;
        } else {
          byte_error(r->errbuf, line, col, c, "syntax error=2");
          return -1;
        }
        break;
      case kBeforeOp:
        if (is_blank(c)) break;
        if (is_op_char(c) || is_letter(c)) {
          field_add(r->op, &r->op_len, EXPR_OP_MAX, c);
          state = kOp;
        } else {
          byte_error(r->errbuf, line, col, c, "syntax error=3");
          return -1;
        }
        break;
      case kOp:
        if (is_blank(c)) {
          state = kBeforeValue;
        } else if (is_op_char(c)) {
          // An overlong operator is cut; no name of the table is that long,
          // so it ends as unsupported.
          field_add(r->op, &r->op_len, EXPR_OP_MAX, c);
        } else if (is_letter(c) || is_digit(c)) {
          // After '=', '<' or '>' a letter or digit can only begin the value: "a==1" gives
          // operator "==" and value "1". A leading '!' may start "!find", so there the character
          // joins the operator, and "!=" needs a blank before its value.
          if (r->op[0] == '=' || r->op[0] == '<' || r->op[0] == '>') {
            field_add(r->value, &r->value_len, EXPR_VALUE_MAX, c);
            state = kValue;
          } else {
            field_add(r->op, &r->op_len, EXPR_OP_MAX, c);
          }
        } else {
          byte_error(r->errbuf, line, col, c, "syntax error=4");
          return -1;
        }
        break;
      case kBeforeValue:
        if (is_blank(c) && r->quote != 1) break;  // after '"' a blank is part of the value
        if (c == '"') {
          r->quote = 1;
          break;
        }
        if (c == '\'') {
          r->quote = 2;
          break;
        }
        if (c == '\r' || c == '\n') {
          byte_error(r->errbuf, line, col, c, "syntax error=5");
          return -1;
        }
        field_add(r->value, &r->value_len, EXPR_VALUE_MAX, c);
        state = kValue;
        break;
      case kValue: {
        bool end = false;
        if (r->quote == 1 && c == '"') {
          end = true;
          state = kAfterValue;
        } else if (r->quote == 2 && c == '\'') {
          end = true;
          state = kAfterValue;
        } else if (r->quote == 0) {
          // Outside quotes a blank ends the value, so a value with spaces has to be quoted. Inside
          // quotes the bytes tested in this branch, ';' and '#' among them, belong to the value.
          if (c == ' ' || c == '\t' || c == '\r') {
            end = true;
            state = kAfterValue;
          } else if (c == ';') {
            end = true;
            state = kBetween;
          } else if (c == '\n') {
            end = true;
            newline = true;
            state = kBetween;
          } else if (c == '#') {
            end = true;
            // In "a == 1#note" the value is 1 and the rest is a comment.
            state = kComment;
          }
        }
        if (end) {
          // The rule is delivered here, before the text after it has been looked at, and a refusal
          // by the callback ends the parse at once.
          rc = expr_check(r);
          if (rc < 0) return rc;
        } else if (!field_add(r->value, &r->value_len, EXPR_VALUE_MAX, c)) {
          byte_error(r->errbuf, line, col, c, "error: value longer than 255 characters");
          return -1;
        }
        break;
      }
      case kAfterValue:
        if (is_blank(c) || c == '\r') break;
        if (c == ';') {
          state = kBetween;
        } else if (c == '\n') {
          newline = true;
          state = kBetween;
        } else if (c == '#') {
          state = kComment;
        } else {
          byte_error(r->errbuf, line, col, c, "syntax error=6");
          return -1;
        }
        break;
    }
    if (newline) {
      line++;
      col = 0;
    }
  }
  *fail_line = line;
  switch (state) {
    case kValue:
      // A last rule without a newline or ';' has not been delivered yet; this is where that
      // happens.
      return expr_check(r);  // an unclosed quote ends the rule too
    case kBetween:
    case kComment:
    case kAfterValue:
      return 0;
    default:
      // The text stopped inside a rule that has no value yet, or inside a '...' comment that was
      // not closed.
      errbuf_printf(r->errbuf, "%d:0 mode=%d Incomplete expression error", line, state);
      return -1;
  }
}

}  // namespace

// Returns a negative value on failure, which may be the -2 of the callback as well as -1, so
// callers should test for less than 0 and not for -1. A NULL text is parsed as an empty one and
// succeeds.
int expr_parse(const char *text, expr_rule_proc callback, void *user, char *errbuf) {
  char local[QEXPR_ERRBUF_SIZE];
  // The messages go to a buffer in any case, because the log line below prints them even when the
  // caller wants none.
  if (errbuf == NULL) errbuf = local;
  errbuf[0] = '\0';
  if (text == NULL) text = "";
  // The rule being read is about 600 bytes: kept off the heap.
  expr_t rule;
  memset(&rule, 0, sizeof rule);
  rule.callback = callback;
  rule.user = user;
  rule.errbuf = errbuf;
  int line = 1;
  const int rc = parse_imp(text, &rule, &line);
  if (rc < 0) PAL_LOG(LOG2_ERR, "rule text refused at line %d: %s\n", line, errbuf);
  return rc;
}

int expr_parse_check(const char *text, char *errbuf) { return expr_parse(text, NULL, NULL, errbuf); }

// A file that cannot be read is an error here, unlike in qexpr_parse_file, where it counts as
// nothing to do.
int expr_parse_check_file(const char *path, char *errbuf) {
  char *text = path != NULL ? os_cat(path) : NULL;
  if (text == NULL) {
    errbuf_printf(errbuf, "file open failed");
    return -1;
  }
  const int rc = expr_parse_check(text, errbuf);
  os_free(text);
  return rc;
}

// An expr_rule_proc that appends one line per rule to the builder. A disabled NOT rule on a with
// find and the value x y becomes: ~ ! a find "x y". A plain enabled rule starts with a space,
// which the parser skips.
int expr_dump_proc(void *builder, int enabled, const char *name, int op, const char *value, int expand,
                   int kind) {
  (void)expand;
  str_builder_t *sb = static_cast<str_builder_t *>(builder);
  const char *prefix = enabled ? "" : "~ ";
  // The value arrives with its escapes decoded by expr_check, so they are put back for printing.
  char *e = str_escape_tab(value);
  if (e == NULL) return -1;
  // A space would end a bare value when the line is read again, hence the quotes.
  const bool spaced = strchr(value, ' ') != NULL;
  int rc;
  if (kind == QEXPR_KIND_CMD) {
    if (spaced) rc = str_builder_printf(sb, "%s@ %s \"%s\"\n", prefix, name, value);
    else rc = str_builder_printf(sb, "%s@ %s %s\n", prefix, name, e);
  } else {
    const char *bang = kind == QEXPR_KIND_NOT ? "!" : "";
    if (spaced) rc = str_builder_printf(sb, "%s%s %s %s \"%s\"\n", prefix, bang, name, expr_opcode_name(op), e);
    else rc = str_builder_printf(sb, "%s%s %s %s %s\n", prefix, bang, name, expr_opcode_name(op), e);
  }
  os_free(e);
  return rc < 0 ? -1 : 0;
}

// Rules keep their order, while comments and the original spacing are lost because the callback
// sees only rules. $NAME stays unexpanded, since the dump callback ignores expand. The caller
// frees the returned string; NULL means failure, with the reason in errbuf.
char *expr_format_str(const char *text, char *errbuf) {
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) {
    errbuf_printf(errbuf, "expr malloc failed");
    return NULL;
  }
  if (expr_parse(text, expr_dump_proc, sb, errbuf) < 0) {
    str_builder_free(sb);
    return NULL;
  }
  char *out = str_builder_detach_str(sb);
  if (out == NULL) errbuf_printf(errbuf, "expr malloc failed");
  return out;
}

// NULL stands for an unreadable file as well as for refused text; errbuf tells them apart.
char *expr_format_file(const char *path, char *errbuf) {
  char *text = path != NULL ? os_cat(path) : NULL;
  if (text == NULL) {
    errbuf_printf(errbuf, "file open failed");
    return NULL;
  }
  char *out = expr_format_str(text, errbuf);
  os_free(text);
  return out;
}

/*
 * Scans a text once, character by character, and builds a new string in which variable references
 * are replaced by looked-up values. The dollar scanner and the percent scanner share one scheme:
 * literal text is appended in runs, a name is collected in a NameBuf, and a look-up callback
 * supplies the value as a heap string that is freed once appended. The first nonzero result stops
 * the scan, and finish then turns the builder into the returned string or NULL. The wrappers
 * choose the callback, and the buffer forms copy the result out and free it.
 */
#include "libpal/string/str_vars.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// The variable name being collected. Names live in a 4096-byte buffer; a
// longer one moves to the heap so that it is looked up whole rather than cut.
class NameBuf {
 public:
  NameBuf() { stack_[0] = '\0'; }
  ~NameBuf() { os_free(heap_); }
  NameBuf(const NameBuf &) = delete;
  NameBuf &operator=(const NameBuf &) = delete;

  bool empty() const { return len_ == 0; }
  const char *str() const { return heap_ ? heap_ : stack_; }
  uint32_t len() const { return len_; }
  void clear() {
    len_ = 0;
    buf()[0] = '\0';
  }
  bool add(char c) {
    // Two bytes must be free, for the character and its terminator: in the first 4096 bytes a name
    // grows to 4095 characters, and the next one moves it to 8192 bytes.
    if (len_ + 2 > cap_ && !grow()) return false;
    char *b = buf();
    b[len_++] = c;
    b[len_] = '\0';
    return true;
  }

 private:
  char *buf() { return heap_ ? heap_ : stack_; }
  bool grow() {
    if (cap_ > UINT32_MAX / 2) return false;
    uint32_t ncap = cap_ * 2;
    char *p = static_cast<char *>(os_realloc(heap_, ncap));
    if (p == NULL) return false;
    // Only the first growth copies by hand, because the name is still in stack_; later os_realloc
    // carries it over. The + 1 brings the terminator.
    if (heap_ == NULL) memcpy(p, stack_, len_ + 1);
    heap_ = p;
    cap_ = ncap;
    return true;
  }

  char stack_[4096];
  char *heap_ = NULL;
  uint32_t len_ = 0;
  uint32_t cap_ = sizeof(stack_);
};

int append_run(str_builder_t *sb, const char *from, const char *to) {
  if (to <= from) return 0;
  return str_builder_append_n(sb, from, static_cast<unsigned>(to - from));
}

bool ends_dollar_name(char c) {
  return c == '\\' || c == '-' || c == '/' || c == ':' || c == '=';
}

// Takes over sb in both cases, so the caller must not touch it afterwards; a partial expansion is
// freed, not returned.
char *finish(str_builder_t *sb, int rc) {
  if (rc != 0) {
    str_builder_free(sb);
    return NULL;
  }
  return str_builder_detach_str(sb);
}

// Consumes value. A NULL expansion, from a NULL text or short memory, becomes an empty buf.
char *to_buf(char *value, char *buf, uint32_t size) {
  if (value == NULL) {
    if (size > 0) buf[0] = '\0';
    return buf;
  }
  str_safecopy(buf, size, value);
  os_free(value);
  return buf;
}

}  // namespace

int str_var_get(const char *text, str_builder_t *sb, str_var_lookup_t lookup, const char *name,
                void *user) {
  // The value is freed even when the append fails. An empty value does not count as missing: it
  // adds nothing and is not logged.
  char *value = lookup(name, user);
  if (value != NULL) {
    int rc = str_builder_append(sb, value);
    os_free(value);
    return rc;
  }
  PAL_LOG(LOG2_ERR, "[%s] var=[%s] get_failed", text, name);
  return str_builder_printf(sb, "${%s}", name) < 0 ? -1 : 0;
}

char *str_expand_vars_imp(const char *text, str_var_lookup_t lookup, void *user) {
  if (text == NULL) return NULL;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return NULL;

  enum { kText, kName, kBrace } state = kText;
  NameBuf name;
  // Start of the literal text not yet output, meaningful only in kText. For "a$HOME/b" the $
  // flushes "a", the / ends HOME and becomes the new run start, and the end of the text flushes
  // "/b".
  const char *run = text;
  const char *p = text;
  int rc = 0;
  for (; *p && rc == 0; p++) {
    char c = *p;
    switch (state) {
      case kText:
        if (c == '$') {
          rc = append_run(sb, run, p);
          name.clear();
          state = kName;
        }
        break;
      case kName:
        if (c == '{') {
          state = kBrace;
        } else if (ends_dollar_name(c)) {
          if (!name.empty()) rc = str_var_get(text, sb, lookup, name.str(), user);
          run = p;  // the ending character is output with the next literal run
          state = kText;
        } else if (c == '$') {
          // This $ ends one name and starts the next, so the state stays kName: "$A$B" gives both
          // values in turn.
          if (!name.empty()) rc = str_var_get(text, sb, lookup, name.str(), user);
          name.clear();
        } else if (!name.add(c)) {
          rc = -1;
        }
        break;
      case kBrace:
        if (c == '}') {
          if (!name.empty()) rc = str_var_get(text, sb, lookup, name.str(), user);
          run = p + 1;
          state = kText;
        } else if (!name.add(c)) {
          rc = -1;
        }
        break;
    }
  }
  if (rc == 0) {
    // The text may end inside a reference: $NAME needs no closing character and is looked up here,
    // while an unclosed brace is put back.
    switch (state) {
      case kText:
        rc = append_run(sb, run, p);
        break;
      case kName:
        if (!name.empty()) rc = str_var_get(text, sb, lookup, name.str(), user);
        break;
      case kBrace:
        PAL_LOG(LOG2_ERR, "[%s] syntax error", text);
        rc = str_builder_append(sb, "${");
        if (rc == 0) rc = str_builder_append_n(sb, name.str(), name.len());
        break;
    }
  }
  return finish(sb, rc);
}

char *str_expand_pct_vars_imp(const char *text, str_var_lookup_t lookup, void *user) {
  if (text == NULL) return NULL;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return NULL;

  bool in_name = false;
  NameBuf name;
  const char *run = text;
  const char *p = text;
  int rc = 0;
  for (; *p && rc == 0; p++) {
    char c = *p;
    if (!in_name) {
      if (c == '%') {
        rc = append_run(sb, run, p);
        name.clear();
        in_name = true;
      }
      continue;
    }
    if (c != '%') {
      if (!name.add(c)) rc = -1;
      continue;
    }
    if (!name.empty()) {
      char *value = lookup(name.str(), user);
      if (value != NULL) {
        rc = str_builder_append(sb, value);
        os_free(value);
      } else {
        rc = str_builder_printf(sb, "%%%s%%", name.str()) < 0 ? -1 : 0;
      }
    }
    in_name = false;
    run = p + 1;
  }
  if (rc == 0) {
    if (in_name) {
      // The opening % was left out of the flushed run, so it goes back before the collected name:
      // "50% off" comes out unchanged.
      rc = str_builder_append_chr(sb, '%');
      if (rc == 0) rc = str_builder_append_n(sb, name.str(), name.len());
    } else {
      rc = append_run(sb, run, p);
    }
  }
  return finish(sb, rc);
}

// Returns a copy because the scanners free what a look-up returns. If the copy fails, the NULL
// reads as a missing value and the reference stays in the text.
char *str_var_getenv(const char *name, void * /*user*/) {
  const char *value = os_getenv(name);
  return value != NULL ? os_strdup(value) : NULL;
}

char *str_var_glob_star(const char * /*name*/, void * /*user*/) { return os_strdup("?*"); }

char *str_expand_vars(const char *text) { return str_expand_vars_imp(text, str_var_getenv, NULL); }

char *str_expand_vars_glob(const char *text) {
  return str_expand_vars_imp(text, str_var_glob_star, NULL);
}

char *str_expand_pct_vars(const char *text) {
  return str_expand_pct_vars_imp(text, str_var_getenv, NULL);
}

char *str_expand_vars_buf(const char *text, char *buf, uint32_t size) {
  return to_buf(str_expand_vars(text), buf, size);
}

char *str_expand_vars_glob_buf(const char *text, char *buf, uint32_t size) {
  return to_buf(str_expand_vars_glob(text), buf, size);
}

char *str_expand_pct_vars_buf(const char *text, char *buf, uint32_t size) {
  return to_buf(str_expand_pct_vars(text), buf, size);
}

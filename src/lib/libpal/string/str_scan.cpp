// Typed field scanner and printer, substrings, boolean words and token
// lookups in command output.
#include "libpal/string/str_scan.h"

#include <errno.h>
#include <string.h>

#include <string_view>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// Field kinds a schema word can name, shared by the scanner and the printer. word_of maps each
// word to one of them; the scanner converts all but kUnknown, while the printer also refuses kEstr
// through its default branch.
enum class Word { kU64, kX64, kU32, kX32, kInt, kStr, kEstr, kUnknown };

// Called once per field of every listing line: decided on the length and a
// few bytes instead of comparing against each word in turn.
Word word_of(std::string_view w) {
  // The length is tested first, which makes the fixed indexes below valid; a view has no NUL to
  // stop at.
  if (w.size() == 3) {
    if (w[1] == '6' && w[2] == '4') return w[0] == 'u' ? Word::kU64 : w[0] == 'x' ? Word::kX64 : Word::kUnknown;
    if (w[1] == '3' && w[2] == '2') return w[0] == 'u' ? Word::kU32 : w[0] == 'x' ? Word::kX32 : Word::kUnknown;
    if (w == "int") return Word::kInt;
    if (w == "str") return Word::kStr;
  } else if (w == "estr") {
    return Word::kEstr;
  }
  return Word::kUnknown;
}

// Cursor over the words of a schema; words are not copied.
class SchemaWalk {
 public:
  explicit SchemaWalk(const char *schema) : pos_(schema) {}
  bool next(std::string_view *w) {
    if (pos_ == NULL) return false;
    // strchrnul gives the final NUL when no '|' is left, so the last word needs no case of its
    // own.
    const char *end = strchrnul(pos_, '|');
    *w = std::string_view(pos_, static_cast<size_t>(end - pos_));
    // NULL means finished, while a pointer to the NUL still yields one empty word. Thus "u32|"
    // gives "u32" and then "", and an empty schema gives a single "", which word_of reports as
    // unknown.
    pos_ = *end != '\0' ? end + 1 : NULL;
    return true;
  }

 private:
  const char *pos_;
};

// The separator characters of a record. One separator (the usual TAB) is
// found with strchrnul; a set is looked up in a bitmap, so each byte of the
// record is examined once.
class SepSet {
 public:
  explicit SepSet(const char *seps) {
    // NULL and empty separators both leave single_ and the bitmap clear, so the whole record is
    // one field.
    const char *set = seps != NULL ? seps : "";
    single_ = set[0] != '\0' && set[1] == '\0' ? set[0] : '\0';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(set); *p; ++p)
      bits_[*p >> 6] |= uint64_t{1} << (*p & 63);
  }
  // The separator or the NUL that ends the field starting at p.
  char *field_end(char *p) const {
    // Stops at the NUL as well, so the caller must look at the returned character to know whether
    // another field follows.
    if (single_ != '\0') return strchrnul(p, single_);
    while (*p != '\0' && !has(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

 private:
  // The top two bits of c choose one of four 64-bit words, the low six the bit in it: '|' is 124,
  // so word 1, bit 60.
  bool has(unsigned char c) const { return ((bits_[c >> 6] >> (c & 63)) & 1) != 0; }
  uint64_t bits_[4] = {};
  char single_;
};

int invalid_word(std::string_view w) {
  // The word is a slice of the schema without its own NUL, so its length has to be passed to the
  // format.
  PAL_LOG(LOG2_ERR, "invalid param [%.*s]", static_cast<int>(w.size()), w.data());
  os_verr_set(VERR_INVALID_PARAM);
  return -1;
}

template <typename T>
void store(void *target, T v) {
  // Copies bytes rather than assigning through a cast pointer, so target need not be aligned for
  // T.
  memcpy(target, &v, sizeof v);
}

// Converts one field into its target. field is a NUL-terminated piece of a
// writable split text.
int scan_field(std::string_view w, char *field, int copy, int with_sizes, va_list *ap) {
  void *target = va_arg(*ap, void *);
  // Read for the string kinds too, although they do not check it; skipping it would shift every
  // later argument.
  const int vlen = with_sizes ? va_arg(*ap, int) : 0;
  if (target == NULL) {
    os_verr_set(VERR_INVALID_PARAM);
    return -1;
  }
  uint32_t olen;
  switch (word_of(w)) {
    case Word::kU64:
      if (with_sizes) PL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
      store<uint64_t>(target, str_ato64u(field));
      return 0;
    case Word::kX64:
      if (with_sizes) PL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
      store<uint64_t>(target, str_ato64x(field));
      return 0;
    case Word::kU32:
      if (with_sizes) PL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
      store<uint32_t>(target, str_ato32u(field));
      return 0;
    case Word::kX32:
      if (with_sizes) PL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
      store<uint32_t>(target, str_ato32x(field));
      return 0;
    case Word::kInt:
      if (with_sizes) PL_CHK_ASSERT(vlen==sizeof(int), -1);
      store<int>(target, str_atoi(field));
      return 0;
    case Word::kStr:
      // In copy mode the working buffer is freed before the scan returns, so the target gets its
      // own duplicate, which then belongs to the caller. Otherwise the target points into the
      // split text and lives only as long as that does.
      if (copy) {
        char *s = os_strdup(field);
        if (s == NULL) return -1;
        store<char *>(target, s);
      } else {
        store<char *>(target, field);
      }
      return 0;
    case Word::kEstr:
      store<char *>(target, copy ? str_unescape_cstr(field, &olen) : str_unescape_cstr_inplace(field, &olen));
      return 0;
    case Word::kUnknown: break;
  }
  return invalid_word(w);
}

}  // namespace

// Walks fields and schema words side by side and returns the number converted, or -1. A short
// record is no error: "7,abc" with the separator "," and "u32|str|int" returns 2 and leaves the
// third target untouched.
int str_scanf_sep_val_imp(const char *text, int copy, const char *seps, int with_sizes, const char *schema,
                          va_list ap) {
  if (text == NULL || schema == NULL) {
    os_verr_set(VERR_INVALID_PARAM);
    return -1;
  }
  char *owned = NULL;
  char *buf;
  if (copy) {
    owned = os_strdup(text);
    if (owned == NULL) return -1;
    buf = owned;
  } else {
    // Without copy the separators are overwritten in the caller's text, so it must be writable
    // despite the const.
    buf = const_cast<char *>(text);
  }
  // Each field is cut off just before it is converted; the separators after
  // the last field used are cut as well, as a whole-record split does.
  const SepSet set(seps);
  va_list args;
  // Works on a copy, so the caller's ap is not advanced and is still the caller's to end.
  va_copy(args, ap);
  SchemaWalk words(schema);
  std::string_view w;
  int n = 0;
  char *field = buf;  // NULL once the record has no more fields
  // The field is tested first, so no word is taken once the record has run out. Fields beyond the
  // last word are not converted.
  while (field != NULL && words.next(&w)) {
    char *end = set.field_end(field);
    // Taken before the separator is overwritten, since *end tells whether the record goes on.
    // Adjacent separators give an empty field: "1,,3" has three.
    char *next = *end != '\0' ? end + 1 : NULL;
    *end = '\0';
    if (scan_field(w, field, copy, with_sizes, &args) != 0) {
      // Targets filled before the failing field keep their values; only the count is replaced by
      // -1.
      n = -1;
      field = next;
      break;
    }
    n++;
    field = next;
  }
  if (!copy) {
    for (char *p = field; p != NULL;) {
      char *end = set.field_end(p);
      // Advances before the cut for the same reason as in the loop above.
      p = *end != '\0' ? end + 1 : NULL;
      *end = '\0';
    }
  }
  va_end(args);
  os_free(owned);
  return n;
}

int str_scanf_sep_val(char *text, const char *seps, int with_sizes, const char *schema, ...) {
  va_list ap;
  va_start(ap, schema);
  const int n = str_scanf_sep_val_imp(text, 0, seps, with_sizes, schema, ap);
  va_end(ap);
  return n;
}

int str_scanf_sep_val_dup(const char *text, const char *seps, int with_sizes, const char *schema, ...) {
  va_list ap;
  va_start(ap, schema);
  const int n = str_scanf_sep_val_imp(text, 1, seps, with_sizes, schema, ap);
  va_end(ap);
  return n;
}

// Appends each value followed by sep and removes the last sep at the end. For "u32|str" with 7,
// "ab" and ",", out grows to "7," and "7,ab,", then becomes "7,ab" and 2 is returned. The trailing
// separator must fit for a moment, so this needs 6 bytes rather than 5.
int str_sprintf_sep_val_imp(char *out, uint32_t size, const char *sep, const char *schema, va_list ap) {
  if (out == NULL || size == 0 || schema == NULL) return -1;
  if (sep == NULL) sep = "";
  out[0] = '\0';
  va_list args;
  va_copy(args, ap);
  SchemaWalk words(schema);
  std::string_view w;
  int n = 0;
  while (n >= 0 && words.next(&w)) {
    int r;
    switch (word_of(w)) {
      case Word::kU64:
        r = strcat_printf(out, size, "%llu%s", static_cast<unsigned long long>(va_arg(args, uint64_t)), sep);
        break;
      case Word::kX64:
        r = strcat_printf(out, size, "%llx%s", static_cast<unsigned long long>(va_arg(args, uint64_t)), sep);
        break;
      case Word::kU32: r = strcat_printf(out, size, "%u%s", va_arg(args, uint32_t), sep); break;
      case Word::kX32: r = strcat_printf(out, size, "%x%s", va_arg(args, uint32_t), sep); break;
      case Word::kInt: r = strcat_printf(out, size, "%d%s", va_arg(args, int), sep); break;
      case Word::kStr: {
        const char *s = va_arg(args, const char *);
        // Replaces NULL here, because passing it to %s is undefined.
        r = strcat_printf(out, size, "%s%s", s != NULL ? s : "(null)", sep);
        break;
      }
      default:
        // Takes no argument from the list, whose type is unknown here; the -1 ends the loop, so
        // the arguments behind it are not read out of step.
        r = invalid_word(w);
        break;
    }
    if (r < 0) {
      // A record cut short is never handed on as if whole.
      out[0] = '\0';
      n = -1;
    } else {
      n++;
    }
  }
  va_end(args);
  if (n > 0) str_del_tail_str(out, sep);
  return n;
}

int str_sprintf_sep_val(char *out, uint32_t size, const char *sep, const char *schema, ...) {
  va_list ap;
  va_start(ap, schema);
  const int n = str_sprintf_sep_val_imp(out, size, sep, schema, ap);
  va_end(ap);
  return n;
}

// ---- Substrings ---------------------------------------------------------------

char *str_substr_buf(const char *text, uint32_t start, uint32_t n, char *out, uint32_t size) {
  PL_ASSERT_TXT(text != NULL, "srcstr != NULL");
  PL_ASSERT_TXT(n > 0, "length > 0");
  if (out == NULL || size == 0) return out;
  const size_t len = strlen(text);
  size_t k = 0;
  if (start < len) {
    // Takes the smallest of what is left, what was asked for and what fits. For "abcdef" with
    // start 2, n 3 and size 3, k goes from 4 to 3 to 2 and out is "cd". A start at or past the end
    // leaves k at 0 and gives "".
    k = len - start;
    if (k > n) k = n;
    if (k > size - 1) k = size - 1;
    memcpy(out, text + start, k);
  }
  out[k] = '\0';
  return out;
}

char *str_substr(const char *text, uint32_t start, uint32_t n) {
  PL_ASSERT_TXT(text != NULL, "srcstr != NULL");
  PL_ASSERT_TXT(n > 0, "length > 0");
  const size_t len = strlen(text);
  // Here a start at or past the end gives NULL, where the buffer form gives an empty text.
  if (start >= len) return NULL;
  const size_t k = len - start < n ? len - start : n;
  return os_strndup(text + start, static_cast<unsigned>(k));
}

// Cuts the text to the buffer and then at the last separator left in it: "a/b/c" with size 5 is
// first "a/b/", then "a/b". The last piece goes even when everything fits, so "a/b" becomes "a"; a
// text without the separator is kept.
char *str_get_sep_max_substr_buf(const char *text, int sep, char *out, uint32_t size) {
  PL_ASSERT_TXT(size >= 2, "blen>=2");
  if (out == NULL) return NULL;
  const size_t k = text != NULL ? strnlen(text, size - 1) : 0;
  if (k > 0) memcpy(out, text, k);
  out[k] = '\0';
  char *cut = static_cast<char *>(memrchr(out, sep, k));
  if (cut != NULL) *cut = '\0';
  return out;
}

// ---- Words and tokens ---------------------------------------------------------

int str_to_bool(const char *text) {
  constexpr size_t kWork = 16;
  if (text == NULL) return -1;
  const size_t len = strnlen(text, kWork);
  // The longest listed word has 11 letters, so a text of 16 or more cannot match and is refused
  // before the copy into word.
  if (len >= kWork) return -1;
  char word[kWork];
  memcpy(word, text, len + 1);
  str_tolower(word);
  if (str_sep_list_find(word, "true,t,yes,y,on,up,running,enabled,available", ',') == 0) return 1;
  if (str_sep_list_find(word, "false,f,no,n,off,down,unused,disabled,unavailable", ',') == 0) return 0;
  return -1;
}

int str_find_token(const char *text, const char *seps, const char *word) {
  if (text == NULL || word == NULL) return -1;
  char tok[8192];
  for (const char *p = text;;) {
    const char *end = str_ctok(p, seps, tok, sizeof tok);
    // Also ends the search when a token does not fit tok, so words behind such a token are not
    // looked at.
    if (end == NULL) return -1;
    // Trimming changes tok only, so end still points into text and the walk can go on from it.
    if (tok[0] != '\0' && strcmp(str_trim(tok), word) == 0) return 0;
    if (*end == '\0') return -1;
    p = end + 1;
  }
}

// n counts from 0. strtok_r writes NULs into text and treats a run of delimiters as one, so "a::b"
// with ":" has "b" as token 1, unlike the field scanner, which would see an empty field between.
char *str_get_nth_tok(char *text, const char *delims, int n) {
  if (text == NULL || delims == NULL || n < 0) return NULL;
  char *save = NULL;
  char *tok = strtok_r(text, delims, &save);
  for (int i = 0; tok != NULL && i < n; i++) tok = strtok_r(NULL, delims, &save);
  return tok;
}

char *str_get_nth_tok_dup(const char *text, const char *delims, int n) {
  if (text == NULL) return NULL;
  char *copy = os_strdup(text);
  if (copy == NULL) return NULL;
  const char *tok = str_get_nth_tok(copy, delims, n);
  // The token points into copy, so it is duplicated before copy is freed.
  char *res = tok != NULL ? os_strdup(tok) : NULL;
  os_free(copy);
  return res;
}

// ---- Command output ---------------------------------------------------------

namespace {

// Calls match(a, b) for each "\n"-separated line of text, a and b being two
// private writable copies of the line, until it gives a result.
template <typename Match>
char *scan_lines(const char *text, Match match) {
  if (text == NULL) return NULL;
  const size_t len = strlen(text);
  // Keeps 2 * (len + 1) within 32 bits: the largest accepted length, 2147483646, needs 4294967294
  // bytes.
  if (len >= UINT32_MAX / 2) return NULL;
  char *work = static_cast<char *>(os_malloc(static_cast<unsigned>(2 * (len + 1))));
  if (work == NULL) return NULL;
  char *const a = work;
  // Each half holds len + 1 bytes, enough for the whole text should it be a single line.
  char *const b = work + len + 1;
  char *res = NULL;
  for (const char *line = text; res == NULL;) {
    const size_t k = strcspn(line, "\n");
    memcpy(a, line, k);
    a[k] = '\0';
    memcpy(b, a, k + 1);
    // Both copies are rebuilt for every line, so match may cut them up freely. Its result must not
    // point into them, since work is freed before the return.
    res = match(a, b);
    if (line[k] == '\0') break;
    line += k + 1;
  }
  os_free(work);
  return res;
}

// Returns a new string, which the caller of the lookup then owns.
char *dup_trimmed(char *tok) { return tok != NULL ? os_strdup(str_trim(tok)) : NULL; }

}  // namespace

char *str_get_line_col_by_key(const char *text, const char *seps, const char *key, int key_col,
                              int val_col) {
  if (key == NULL || seps == NULL) return NULL;
  // The key lookup cuts a up, so the value is taken from the untouched b and val_col may lie
  // before key_col. In "eth0 up\neth1 down" with " ", key "eth1" and columns 0 and 1, the second
  // line gives "down". A matching line without the value column gives NULL, and the search goes
  // on.
  return scan_lines(text, [&](char *a, char *b) -> char * {
    const char *k = str_get_nth_tok(a, seps, key_col);
    if (k == NULL || strcmp(k, key) != 0) return NULL;
    return dup_trimmed(str_get_nth_tok(b, seps, val_col));
  });
}

char *str_get_line_tok_by_substr(const char *text, const char *substr, const char *seps, int n) {
  if (substr == NULL || seps == NULL) return NULL;
  return scan_lines(text, [&](char *a, char *) -> char * {
    // Has to come before the split, since strtok_r would end the line at its first token and hide
    // the rest from strstr.
    if (strstr(a, substr) == NULL) return NULL;
    return dup_trimmed(str_get_nth_tok(a, seps, n));
  });
}

// The ini reader and writer and the lookups over a loaded dictionary.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libconf/conf_log.h"
#include "libconf/ini/ini.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_tool.h"
#include "libpal/vfile/vfile.h"

namespace {

int default_err_proc(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return r;
}

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
// Section and key joined by a TAB, each at most a line long.
constexpr size_t kFullKeySize = 2 * INI_LINE_SIZE + 2;

bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void rtrim_blanks(char *s) {
  size_t n = strlen(s);
  while (n > 0 && is_blank((unsigned char)s[n - 1])) s[--n] = '\0';
}

void copy_span(char *out, const char *from, size_t n) {
  memcpy(out, from, n);
  out[n] = '\0';
}

// Splits a trimmed line that is no comment and no section header into key and
// value (both INI_LINE_SIZE bytes). The forms are tried in order: "..."
// quoted, '...' quoted, plain up to ';' or '#', a value part that starts a
// comment, nothing after '='. false when the line has no key before a '='.
bool parse_key_value(const char *line, char *key, char *val) {
  const char *eq = strchr(line, '=');
  if (eq == NULL || eq == line) return false;
  copy_span(key, line, (size_t)(eq - line));
  str_trim(key);
  if (key[0] == '\0') return false;
  const char *r = eq + 1;
  while (is_blank((unsigned char)*r)) ++r;
  for (char quote : {'"', '\''}) {
    if (*r != quote) continue;
    const char *start = r + 1;
    const char *end = strchr(start, quote);
    if (end == NULL) end = start + strlen(start);
    if (end > start) {
      copy_span(val, start, (size_t)(end - start));
      return true;
    }
  }
  if (*r != '\0' && *r != ';' && *r != '#') {
    copy_span(val, r, strcspn(r, ";#"));
    str_trim(val);
    if (strcmp(val, "\"\"") == 0 || strcmp(val, "''") == 0) val[0] = '\0';
    return true;
  }
  val[0] = '\0';
  return true;
}

// A value the reader would not give back as written (comment characters,
// outer blanks or quotes, a trailing '\' that continues the line) is written
// in quotes of a kind it does not contain.
// A key that starts with '[' and a value that ends with ']' would make a
// section header.
int append_value(str_builder_t *sb, const char *v, bool key_bracket) {
  size_t n = strlen(v);
  bool plain = n == 0 ||
               (strpbrk(v, ";#") == NULL && !is_blank((unsigned char)v[0]) &&
                !is_blank((unsigned char)v[n - 1]) && v[0] != '"' && v[0] != '\'' && v[n - 1] != '\\' &&
                !(key_bracket && v[n - 1] == ']'));
  if (!plain) {
    if (strchr(v, '"') == NULL) return str_builder_printf(sb, "\"%s\"\n", v) < 0 ? -1 : 0;
    if (strchr(v, '\'') == NULL) return str_builder_printf(sb, "'%s'\n", v) < 0 ? -1 : 0;
    // Both quote kinds inside: an empty trailing comment still keeps a last
    // '\' or ']' from ending the line.
    if (v[n - 1] == '\\' || v[n - 1] == ']') return str_builder_printf(sb, "%s ;\n", v) < 0 ? -1 : 0;
  }
  return str_builder_printf(sb, "%s\n", v) < 0 ? -1 : 0;
}

int append_entry(str_builder_t *sb, const ini_dict_t *d, int i, const char *name, const char *sep) {
  if (d->comment[i] != NULL && str_builder_append(sb, d->comment[i]) != 0) return -1;
  if (str_builder_printf(sb, "%s%s", name, sep) < 0) return -1;
  const char *first = name;
  while (is_blank((unsigned char)*first)) ++first;
  return append_value(sb, d->val[i] != NULL ? d->val[i] : "", *first == '[');
}

bool is_section_key(const char *k) { return strchr(k, '\t') == NULL; }

int write_section_str(const ini_dict_t *d, const char *sec, int index, str_builder_t *sb) {
  int s = dictionary_find(d, sec);
  if (s < 0 || !is_section_key(sec)) return 0;
  if (d->comment[s] != NULL) {
    if (str_builder_append(sb, d->comment[s]) != 0) return -1;
  } else if (index > 0 && str_builder_append(sb, "\n") != 0) {
    return -1;
  }
  if (str_builder_printf(sb, "[%s]\n", sec) < 0) return -1;
  size_t len = strlen(sec);
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    if (k == NULL || strncmp(k, sec, len) != 0 || k[len] != '\t') continue;
    if (append_entry(sb, d, i, k + len + 1, "=") != 0) return -1;
  }
  return 0;
}

void flush_to(str_builder_t *sb, FILE *out) {
  if (sb->len > 0) fwrite(sb->data, 1, sb->len, out);
}

// The comment gathered so far, NULL when there is none.
const char *pending(str_builder_t *sb) { return sb->len > 0 ? sb->data : NULL; }

}  // namespace

ini_err_proc_t g_ini_err_proc = default_err_proc;
ini_dat_decode_t g_ini_dat_decode = NULL;

void iniparser_set_err_proc(ini_err_proc_t proc) { g_ini_err_proc = proc != NULL ? proc : default_err_proc; }

// ---- Reading -------------------------------------------------------------------------

ini_dict_t *iniparser_load_mem(const char *buf, uint32_t len, const char *name) {
  if (buf == NULL) return NULL;
  if (name == NULL) name = "[str]";
  if (len >= 3 && memcmp(buf, kBom, 3) == 0) {
    buf += 3;
    len -= 3;
  }
  // A NUL byte would cut a line short of what the file holds, and a save
  // would then write that cut text back: such a file is not loaded at all.
  if (const char *nul = static_cast<const char *>(memchr(buf, '\0', len))) {
    int at = 1;
    for (const char *p = buf; p < nul; ++p) at += *p == '\n';
    CONF_LOG(LOG2_ERR, "%s:%d: NUL byte in the text, nothing loaded\n", name, at);
    return NULL;
  }
  ini_dict_t *d = dictionary_create(0);
  str_builder_t *comment = str_builder_new();
  if (d == NULL || comment == NULL) {
    dictionary_free(d);
    str_builder_free(comment);
    return NULL;
  }
  char line[INI_LINE_SIZE];
  char copy[INI_LINE_SIZE];
  char section[INI_LINE_SIZE] = "";
  char key[INI_LINE_SIZE];
  char val[INI_LINE_SIZE];
  char full_key[kFullKeySize];
  size_t off = 0;  // where the next physical line goes: after the text a '\' continued
  uint32_t pos = 0;
  int lineno = 0;
  bool store_failed = false;

  for (;;) {
    if (pos >= len) {
      // A '\' on the last line has nothing to join: the text before it is the line.
      if (off == 0) break;
      line[off] = '\0';
    } else {
      size_t room = INI_LINE_SIZE - 1 - off;
      size_t n = 0;
      while (n < room && pos + n < len) {
        if (buf[pos + n++] == '\n') break;
      }
      memcpy(line + off, buf + pos, n);
      pos += (uint32_t)n;
      size_t end = off + n;
      line[end] = '\0';
      ++lineno;
      if (end >= 2 && line[end - 2] == '\r' && line[end - 1] == '\n') {
        line[end - 2] = '\n';
        line[--end] = '\0';
      } else if (end >= 1 && line[end - 1] == '\r' && pos >= len) {
        line[--end] = '\0';
      }
      bool has_lf = end > 0 && line[end - 1] == '\n';
      if (line[0] == '\0' || (line[0] == '\n' && line[1] == '\0')) {
        if (str_builder_append(comment, "\n") != 0) {
          store_failed = true;
          break;
        }
        off = 0;
        continue;
      }
      if (!has_lf && pos < len) {
        CONF_LOG(LOG2_ERR, "input line too long in (%d): \n", lineno);
        CONF_LOG(LOG2_ERR, "%s:%d: line longer than %d characters, nothing loaded\n", name, lineno,
                 INI_LINE_SIZE - 2);
        dictionary_free(d);
        str_builder_free(comment);
        return NULL;
      }
    }
    rtrim_blanks(line);
    size_t tlen = strlen(line);
    if (tlen > 0 && line[tlen - 1] == '\\' && pos < len) {
      CONF_LOG(LOG2_DBG, "null_line_3\n");
      off = tlen - 1;
      continue;
    }
    // Nothing follows to join: no '\' may stay at the end, or the line would
    // take in whatever a save writes after it.
    while (tlen > 0 && line[tlen - 1] == '\\') {
      line[--tlen] = '\0';
      rtrim_blanks(line);
      tlen = strlen(line);
    }
    off = 0;

    memcpy(copy, line, tlen + 1);
    str_trim(copy);
    size_t clen = strlen(copy);
    int rc = 0;
    if (clen == 0) {
      rc = str_builder_append(comment, "\n");
    } else if (copy[0] == '#' || copy[0] == ';') {
      rc = str_builder_printf(comment, "%s\n", line) < 0 ? -1 : 0;
    } else if (copy[0] == '[' && copy[clen - 1] == ']') {
      copy_span(section, copy + 1, strcspn(copy + 1, "]"));
      str_trim(section);
      // A TAB is the separator of section and key inside the dictionary.
      if (strchr(section, '\t') != NULL) {
        for (char *p = section; *p != '\0'; ++p) *p = *p == '\t' ? ' ' : *p;
        CONF_LOG(LOG2_WARN, "%s:%d: TAB in section name read as a blank: [%s]\n", name, lineno, section);
      }
      rc = dictionary_set_comment(d, section, NULL, pending(comment));
      str_builder_clear(comment);
    } else if (parse_key_value(copy, key, val)) {
      snprintf(full_key, sizeof full_key, "%s\t%s", section, key);
      rc = dictionary_set_comment(d, full_key, val, pending(comment));
      str_builder_clear(comment);
    } else {
      CONF_LOG(LOG2_DBG, "syntax error in (%d):\n-> %s\n", lineno, line);
      CONF_LOG(LOG2_WARN, "%s:%d: line skipped, no section, key=value or comment: %s\n", name, lineno, copy);
    }
    if (rc != 0) {
      store_failed = true;
      break;
    }
  }
  if (store_failed) CONF_LOG(LOG2_ERR, "memory allocation failure\n");
  if (comment->len > 0) dictionary_set_tail_comment(d, comment->data);
  str_builder_free(comment);
  return d;
}

ini_dict_t *iniparser_load_text(const char *text) {
  if (text == NULL) {
    g_ini_err_proc("iniparser: cannot open [str]\n");
    return NULL;
  }
  size_t n = strlen(text);
  if (n > UINT32_MAX) return NULL;
  return iniparser_load_mem(text, (uint32_t)n, NULL);
}

namespace {

// Far beyond any configuration file; a name that leads to a device or an
// endless file stops here instead of filling memory.
constexpr uint32_t kFileMax = 64u << 20;

// The whole file into a new builder; NULL when it cannot be opened or read.
str_builder_t *read_file(const char *path) {
  os_file_t *f = os_file_open(path, OS_PF_RO);
  if (f == NULL) return NULL;
  str_builder_t *sb = str_builder_new();
  char chunk[4096];
  while (sb != NULL) {
    int n = os_file_read(f, chunk, sizeof chunk);
    if (n == 0) break;
    if (n > 0 && sb->len + (uint32_t)n > kFileMax) {
      CONF_LOG(LOG2_ERR, "%s: larger than %u bytes, not loaded\n", path, (unsigned)kFileMax);
      n = -1;
    }
    if (n < 0 || str_builder_append_n(sb, chunk, (unsigned)n) != 0) {
      str_builder_free(sb);
      sb = NULL;
    }
  }
  os_file_close(f);
  return sb;
}

// The rest of a stream into a new builder; NULL on a read error, when memory
// is short or when the stream holds more than kFileMax bytes.
str_builder_t *read_stream(VFILE *in) {
  str_builder_t *sb = str_builder_new();
  char chunk[4096];
  while (sb != NULL) {
    size_t n = kmread(chunk, 1, sizeof chunk, in);
    if (n == 0) {
      if (kmerror(in)) {
        str_builder_free(sb);
        sb = NULL;
      }
      break;
    }
    if (sb->len + n > kFileMax) {
      CONF_LOG(LOG2_ERR, "stream larger than %u bytes, not loaded\n", (unsigned)kFileMax);
      str_builder_free(sb);
      sb = NULL;
    } else if (str_builder_append_n(sb, chunk, (unsigned)n) != 0) {
      str_builder_free(sb);
      sb = NULL;
    }
  }
  return sb;
}

}  // namespace

ini_dict_t *iniparser_load_all(VFILE *in) {
  if (in == NULL) return NULL;
  str_builder_t *sb = read_stream(in);
  if (sb == NULL) return NULL;
  ini_dict_t *d = iniparser_load_mem(sb->data != NULL ? sb->data : "", sb->len, NULL);
  str_builder_free(sb);
  return d;
}

ini_dict_t *iniparser_load_path(const char *path) {
  if (path == NULL) return NULL;
  if (pl_glob_match("*.dat", path, 1, 0)) {
    uint32_t len = 0;
    char *data = static_cast<char *>(os_cat_bin(path, &len));
    if (data == NULL || len < 2 || g_ini_dat_decode == NULL) {
      os_free(data);
      return NULL;
    }
    g_ini_dat_decode(data, len);
    data[len - 1] = '\0';
    ini_dict_t *d = iniparser_load_text(data);
    os_free(data);
    return d;
  }
  str_builder_t *sb = read_file(path);
  if (sb == NULL) {
    g_ini_err_proc("iniparser: cannot open %s\n", path);
    return NULL;
  }
  ini_dict_t *d = iniparser_load_mem(sb->data != NULL ? sb->data : "", sb->len, path);
  str_builder_free(sb);
  return d;
}

// ---- Writing -------------------------------------------------------------------------

int iniparser_write_str(const ini_dict_t *d, str_builder_t *sb) {
  if (d == NULL || sb == NULL) return -1;
  // The empty section ("[ ]" in a file) has no header line of its own, so
  // only named sections choose the form with headers.
  bool has_sections = false;
  for (int i = 0; i < d->size && !has_sections; ++i) {
    has_sections = d->key[i] != NULL && d->key[i][0] != '\0' && is_section_key(d->key[i]);
  }
  if (!has_sections) {
    for (int i = 0; i < d->size; ++i) {
      if (d->key[i] == NULL) continue;
      if (d->key[i][0] == '\0') {
        if (d->comment[i] != NULL && str_builder_append(sb, d->comment[i]) != 0) return -1;
      } else if (append_entry(sb, d, i, d->key[i], " = ") != 0) {
        return -1;
      }
    }
    if (d->tail_comment != NULL && str_builder_append(sb, d->tail_comment) != 0) return -1;
    return 0;
  }
  // Values before the first section header come first, where they were read
  // from; the empty section has no header line of its own.
  int written = 0;
  for (int i = 0; i < d->size; ++i) {
    if (d->key[i] == NULL || d->key[i][0] != '\t') continue;
    if (append_entry(sb, d, i, d->key[i] + 1, "=") != 0) return -1;
    written = 1;
  }
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    if (k == NULL || k[0] == '\0' || !is_section_key(k)) continue;
    if (write_section_str(d, k, written++, sb) != 0) return -1;
  }
  return str_builder_append(sb, d->tail_comment != NULL ? d->tail_comment : "\n");
}

void iniparser_write_ini(const ini_dict_t *d, FILE *out) {
  if (d == NULL || out == NULL) return;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return;
  if (iniparser_write_str(d, sb) == 0) flush_to(sb, out);
  str_builder_free(sb);
}

void iniparser_write_section(const ini_dict_t *d, const char *sec, int index, FILE *out) {
  if (d == NULL || sec == NULL || out == NULL) return;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return;
  if (write_section_str(d, sec, index, sb) == 0) flush_to(sb, out);
  str_builder_free(sb);
}

// ---- Lookups and changes -----------------------------------------------------------------

namespace {

const char *cut_key(const char *key, char *buf) {
  size_t n = strnlen(key, INI_KEY_MAX);
  memcpy(buf, key, n);
  buf[n] = '\0';
  return buf;
}

}  // namespace

const char *iniparser_get_str(const ini_dict_t *d, const char *key, const char *def) {
  if (d == NULL || key == NULL) return def;
  char buf[INI_KEY_MAX + 1];
  return dictionary_get_value(d, cut_key(key, buf), def);
}

int iniparser_has_entry(const ini_dict_t *d, const char *key) {
  if (d == NULL || key == NULL) return 0;
  char buf[INI_KEY_MAX + 1];
  return dictionary_find(d, cut_key(key, buf)) >= 0 ? 1 : 0;
}

int iniparser_sec_count(const ini_dict_t *d) {
  if (d == NULL) return -1;
  int count = 0;
  for (int i = 0; i < d->size; ++i) count += d->key[i] != NULL && is_section_key(d->key[i]);
  return count;
}

const char *iniparser_sec_name(const ini_dict_t *d, int n) {
  if (d == NULL || n < 0) return NULL;
  for (int i = 0; i < d->size; ++i) {
    if (d->key[i] != NULL && is_section_key(d->key[i]) && n-- == 0) return d->key[i];
  }
  return NULL;
}

int iniparser_sec_key_count(const ini_dict_t *d, const char *sec) {
  if (d == NULL || sec == NULL || dictionary_find(d, sec) < 0) return 0;
  size_t len = strlen(sec);
  int count = 0;
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    count += k != NULL && strncmp(k, sec, len) == 0 && k[len] == '\t';
  }
  return count;
}

const char **iniparser_sec_keys(const ini_dict_t *d, const char *sec, const char **keys) {
  if (d == NULL || sec == NULL || keys == NULL || dictionary_find(d, sec) < 0) return NULL;
  size_t len = strlen(sec);
  int j = 0;
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    if (k != NULL && strncmp(k, sec, len) == 0 && k[len] == '\t') keys[j++] = k + len + 1;
  }
  return keys;
}

long iniparser_get_long(const ini_dict_t *d, const char *key, long def) {
  const char *s = iniparser_get_str(d, key, NULL);
  return s == NULL ? def : strtol(s, NULL, 0);
}

int iniparser_get_int(const ini_dict_t *d, const char *key, int def) {
  const char *s = iniparser_get_str(d, key, NULL);
  return s == NULL ? def : (int)strtol(s, NULL, 0);
}

double iniparser_get_double(const ini_dict_t *d, const char *key, double def) {
  const char *s = iniparser_get_str(d, key, NULL);
  return s == NULL ? def : atof(s);
}

int iniparser_get_bool(const ini_dict_t *d, const char *key, int def) {
  const char *s = iniparser_get_str(d, key, NULL);
  if (s == NULL) return def;
  if (strchr("yY1tT", s[0]) != NULL && s[0] != '\0') return 1;
  if (strchr("nN0fF", s[0]) != NULL && s[0] != '\0') return 0;
  return def;
}

int iniparser_set_entry(ini_dict_t *d, const char *key, const char *value) {
  if (key == NULL) return -1;
  char buf[INI_KEY_MAX + 1];
  return dictionary_set_value(d, cut_key(key, buf), value);
}

int iniparser_del_entry(ini_dict_t *d, const char *key) { return dictionary_del_key(d, key); }

void iniparser_free(ini_dict_t *d) { dictionary_free(d); }

void iniparser_print(const ini_dict_t *d, FILE *out) {
  if (d == NULL || out == NULL) return;
  for (int i = 0; i < d->size; ++i) {
    if (d->key[i] == NULL) continue;
    if (d->val[i] != NULL) {
      fprintf(out, "[%s]=[%s]\n", d->key[i], d->val[i]);
    } else {
      fprintf(out, "[%s]=UNDEF\n", d->key[i]);
    }
  }
}

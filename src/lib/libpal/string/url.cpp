// URL record: the parser, the questions asked of a URL text and the writers
// that turn a record back into text.
#include "libpal/string/url.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/basic/pl_id_name.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_vector.h"

namespace {

// Fields a form does not use point here; it is never written.
const char kNoText[1] = "";
inline char *no_text() { return const_cast<char *>(kNoText); }

bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Stores the record's fields one after another in its buffer. Every store is
// bounded by the buffer's size: a field that does not fit is refused, so the
// parse fails instead of writing or pointing past the buffer.
class FieldStore {
 public:
  explicit FieldStore(const url_t *url)
      : pos_(url->buf), left_(url->buf != NULL && url->buf_size > 0 ? static_cast<size_t>(url->buf_size) : 0) {}

  char *put(const char *s, size_t n) {
    if (n >= left_) {
      char head[32];
      PAL_LOG(LOG2_ERR, "buf_size=%u need_size=%u head=[%s]\n", static_cast<unsigned>(left_),
              static_cast<unsigned>(n + 1), str_get_head(s, head, sizeof head));
      left_ = 0;
      return NULL;
    }
    char *field = pos_;
    memcpy(field, s, n);
    field[n] = '\0';
    pos_ += n + 1;
    left_ -= n + 1;
    return field;
  }
  char *put(const char *s) { return put(s, strlen(s)); }

 private:
  char *pos_;
  size_t left_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the "%XX" escapes of a user or password field in place. false for
// a "%" without two hex digits after it and for an escaped NUL, which would
// cut the field short: such a URL does not parse rather than log in with
// other bytes than the ones meant.
bool userinfo_decode(char *s) {
  char *w = s;
  for (const char *r = s; *r != '\0'; ++r) {
    if (*r != '%') {
      *w++ = *r;
      continue;
    }
    const int hi = hex_digit(r[1]);
    const int lo = hi < 0 ? -1 : hex_digit(r[2]);
    if (lo < 0 || (hi == 0 && lo == 0)) return false;
    *w++ = static_cast<char>(hi * 16 + lo);
    r += 2;
  }
  *w = '\0';
  return true;
}

// User information: the text up to the last "@" of the authority (see
// url_userinfo_find); a ":" before that "@" separates the password. An "@"
// further on belongs to the path, the query or the fragment (a proxy URL in
// the query carries its own), and taking it would connect to another host.
// NULL when the user part cannot be read.
const char *str_url_parse_passwd(url_t *url, FieldStore *fs, const char *p) {
  size_t at_off = 0;
  const int found = url_userinfo_find(p, &at_off);
  if (found < 0) return NULL;
  const char *at = found > 0 ? p + at_off : NULL;
  char *user;
  char *passwd;
  if (at == NULL) {
    user = fs->put("", 0);
    passwd = fs->put("", 0);
  } else {
    const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(at - p)));
    if (colon != NULL) {
      user = fs->put(p, static_cast<size_t>(colon - p));
      passwd = fs->put(colon + 1, static_cast<size_t>(at - colon - 1));
    } else {
      user = fs->put(p, static_cast<size_t>(at - p));
      passwd = fs->put("", 0);
    }
    p = at + 1;
  }
  url->user = user;
  url->passwd = passwd;
  PL_CHK_ASSERT(user && passwd && p, NULL);
  return p;
}

// Host (brackets of an IPv6 address dropped), then ":" and up to 12 digits
// of port.
const char *str_url_parse_host(url_t *url, FieldStore *fs, const char *p) {
  char *host;
  if (*p == '[') {
    const char *close = strchr(p + 1, ']');
    const size_t n = close != NULL ? static_cast<size_t>(close - p - 1) : strlen(p + 1);
    host = fs->put(p + 1, n);
    p += 1 + n + (close != NULL ? 1 : 0);
  } else {
    const size_t n = strcspn(p, " \t\n\v\f\r\\&/:?");
    host = fs->put(p, n);
    p += n;
  }
  url->host = host;
  if (*p == ':') {
    p++;
    char digits[13];
    size_t n = 0;
    while (n < 12 && isdigit(static_cast<unsigned char>(p[n]))) {
      digits[n] = p[n];
      n++;
    }
    digits[n] = '\0';
    // The field keeps the low 16 bits, as the port field of the wire does.
    if (n > 0) url->port = static_cast<uint16_t>(str_atoi(digits));
    p += n;
  }
  PL_CHK_ASSERT(host && p, NULL);
  return p;
}

const char *str_url_parse_path(url_t *url, FieldStore *fs, const char *p) {
  while (is_blank(static_cast<unsigned char>(*p))) p++;
  const size_t n = strcspn(p, "?#");
  char *path = n > 0 ? fs->put(p, n) : fs->put("/", 1);
  p += n;
  url->path = path;
  PL_CHK_ASSERT(path && p, NULL);
  return p;
}

const char *str_url_parse_query(url_t *url, FieldStore *fs, const char *p) {
  char *query;
  if (*p == '?') {
    p++;
    while (*p == '?' || is_blank(static_cast<unsigned char>(*p))) p++;
    const size_t n = strcspn(p, "#");
    query = fs->put(p, n);
    p += n;
  } else {
    query = fs->put("", 0);
  }
  url->query = query;
  PL_CHK_ASSERT(query && p, NULL);
  return p;
}

// A URL parsed into a buffer of its own. The 8 bytes beyond the text size
// hold the terminators and the "/" of an empty path of the longest text.
struct Parsed {
  url_t url;
  char buf[URL_TEXT_SIZE + 8];
  int rc;
  explicit Parsed(const char *text) { rc = url_parser(&url, buf, sizeof buf, text); }
  bool ok() const { return rc == 0; }
};

// Appends to an 8192-byte text with the strict formatted append; the first
// overflow marks the text as failed (it is then emptied by done()).
class TextOut {
 public:
  explicit TextOut(char *out) : out_(out) { out_[0] = '\0'; }
  STR_PRINTF(2, 3) void add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (ok_ && strcat_vprintf(out_, URL_TEXT_SIZE, fmt, ap, 1) < 0) ok_ = false;
    va_end(ap);
  }
  char *done() {
    if (!ok_) out_[0] = '\0';
    return out_;
  }
  void fail() { ok_ = false; }

 private:
  char *out_;
  bool ok_ = true;
};

// Appends a user or password field with every byte the parser would read
// otherwise ("@", ":", "/", "%", blanks, ...) percent-encoded, so the text
// parses back to the same field.
void add_userinfo(TextOut *t, const char *field) {
  char esc[URL_TEXT_SIZE];
  if (url_userinfo_escape(field, esc, sizeof esc) != 0) {
    t->fail();
    return;
  }
  t->add("%s", esc);
}

// Appends the host, an IPv6 address in brackets: its colons would be read
// back as the port's.
void add_host(TextOut *t, const char *host) {
  if (strchr(host, ':') != NULL)
    t->add("[%s]", host);
  else
    t->add("%s", host);
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------

char *url_normalize(char *text) {
  if (text == NULL) return NULL;
  str_trim_space_quote(text);
  return str_replace_chr(text, '\\', '/');
}

int url_parser_imp(url_t *url, const char *text) {
  PL_CHK_ASSERT(url != NULL, -1);
  PL_CHK_ASSERT(text != NULL, -1);
  char work[URL_TEXT_SIZE];
  // A text that does not fit is refused rather than read as an empty path,
  // and before the strict copy: its overflow line would log the head of the
  // text, password included.
  if (strnlen(text, sizeof work) >= sizeof work) return -1;
  if (str_safecopy(work, sizeof work, text) != 0) return -1;
  url_normalize(work);

  FieldStore fs(url);
  const char *p;
  const char *rest;
  if (strncmp(work, "///", 3) == 0) {
    p = url->protocol = fs.put("name");
    rest = work + 3;
  } else if (const char *sep = strstr(work, "://")) {
    p = url->protocol = fs.put(work, static_cast<size_t>(sep - work));
    rest = sep + 3;
  } else {
    url->protocol = fs.put("file");
    url->user = url->passwd = url->host = url->hash = no_text();
    url->port = 0;
    const size_t n = strcspn(work, "?");
    url->path = fs.put(work, n);
    url->query = work[n] == '?' ? fs.put(work + n + 1) : no_text();
    p = url->protocol && url->path && url->query ? work : NULL;
    PL_CHK_ASSERT(p, -1);
    return 0;
  }
  PL_CHK_ASSERT(p, -1);
  // Refused quietly, as a bad escape below: the text holds the password.
  if (url_userinfo_find(rest, NULL) < 0) return -1;
  p = str_url_parse_passwd(url, &fs, rest);
  PL_CHK_ASSERT(p, -1);
  // Split first, then decoded, so a user or password may hold any byte but
  // NUL ("al%40ice:p%3Ass@host"). Refused quietly: the text holds the
  // password.
  if (!userinfo_decode(url->user) || !userinfo_decode(url->passwd)) return -1;
  p = str_url_parse_host(url, &fs, p);
  PL_CHK_ASSERT(p, -1);
  p = str_url_parse_path(url, &fs, p);
  PL_CHK_ASSERT(p, -1);
  p = str_url_parse_query(url, &fs, p);
  PL_CHK_ASSERT(p, -1);
  url->hash = *p == '#' ? fs.put(p + 1) : fs.put("", 0);
  p = url->hash;
  PL_CHK_ASSERT(p, -1);
  return 0;
}

int url_parser(url_t *url, char *buf, int size, const char *text) {
  PL_CHK_ASSERT(url != NULL, -1);
  memset(url, 0, sizeof *url);
  url->buf = buf;
  url->buf_size = size;
  PL_CHK_ASSERT(buf != NULL && size > 0, -1);
  // No record needs more than this; bytes past the size given stay untouched.
  const size_t clear = static_cast<size_t>(size) < sizeof(Parsed::buf) ? static_cast<size_t>(size)
                                                                         : sizeof(Parsed::buf);
  memset(buf, 0, clear);
  return url_parser_imp(url, text);
}

int url_percent_decode(char *text) {
  if (text == NULL) return -1;
  return userinfo_decode(text) ? 0 : -1;
}

int url_userinfo_escape(const char *field, char *out, size_t size) {
  if (field == NULL || out == NULL || size < 1) return -1;
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(field); *p != 0; ++p) {
    // RFC 3986 unreserved and sub-delimiters pass; "\\", quotes and blanks
    // do not, as the normaliser would change them.
    const bool plain = isalnum(*p) || (*p < 0x80 && strchr("-._~!$&()*+,;=", *p) != NULL);
    if (n + (plain ? 1 : 3) >= size) {
      out[0] = '\0';
      return -1;
    }
    if (plain) {
      out[n++] = static_cast<char>(*p);
    } else {
      out[n++] = '%';
      out[n++] = kHex[*p >> 4];
      out[n++] = kHex[*p & 0x0f];
    }
  }
  out[n] = '\0';
  return 0;
}

int url_userinfo_find(const char *rest, size_t *at) {
  if (rest == NULL) return 0;
  const size_t authority = strcspn(rest, URL_AUTHORITY_STOPS);
  const char *last = static_cast<const char *>(memrchr(rest, '@', authority));
  if (last != NULL) {
    if (at != NULL) *at = static_cast<size_t>(last - rest);
    return 1;
  }
  if (strchr(rest + authority, '@') == NULL) return 0;
  // No host is followed by a "\\" or a "#" that an "@" comes after: they
  // stand in the user part.
  if (rest[authority] == '\\' || rest[authority] == '#') return -1;
  // An "@" follows the authority: it is the path's or the query's own when
  // the authority reads as a host and port. A port that is no number is
  // the start of a password holding one of the stops.
  const char *host_end = rest;
  if (*rest == '[') {
    const char *close = static_cast<const char *>(memchr(rest, ']', authority));
    host_end = close != NULL ? close + 1 : rest + authority;
  }
  const char *colon = static_cast<const char *>(memchr(host_end, ':', authority - static_cast<size_t>(host_end - rest)));
  if (colon == NULL) return 0;
  const char *port = colon + 1;
  const char *end = rest + authority;
  if (port == end) return -1;
  for (const char *c = port; c < end; ++c)
    if (!isdigit(static_cast<unsigned char>(*c))) return -1;
  return 0;
}

int url_userinfo_ok(const char *text) {
  if (text == NULL) return 1;
  const char *sep = strstr(text, "://");
  if (sep == NULL) return 1;
  const char *p = sep + 3;
  size_t at_off = 0;
  if (url_userinfo_find(p, &at_off) <= 0) return 1;
  const char *at = p + at_off;
  for (; p < at; ++p) {
    if (*p != '%') continue;
    if (p + 2 >= at) return 0;
    const int hi = hex_digit(p[1]), lo = hex_digit(p[2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return 0;
    p += 2;
  }
  return 1;
}

char *url_userinfo_unreadable_fmt(const char *text, char *out) {
  const char *sep = text != NULL ? strstr(text, "://") : NULL;
  if (sep == NULL || out == NULL || url_userinfo_find(sep + 3, NULL) >= 0) return NULL;
  return url_userinfo_masked_fmt(text, out);
}

char *url_userinfo_masked_fmt(const char *text, char *out) {
  const char *sep = text != NULL ? strstr(text, "://") : NULL;
  if (sep == NULL || out == NULL || strchr(sep + 3, '@') == NULL) return NULL;
  // The user name ends at a ":" or where the authority would; nothing
  // after the text's last "@" is part of a password, whichever "@" ended
  // it.
  const char *user = sep + 3;
  const size_t user_len = strcspn(user, ":" URL_AUTHORITY_STOPS);
  const char *host = strrchr(user, '@') + 1;
  const size_t host_len = strcspn(host, URL_AUTHORITY_STOPS);
  str_sprintf_s(out, URL_TEXT_SIZE, "%.*s%.*s@%.*s%s", static_cast<int>(user - text), text,
                static_cast<int>(user_len), user, static_cast<int>(host_len), host,
                host[host_len] != '\0' ? "/..." : "");
  return out;
}

// ---- Questions about a URL text -------------------------------------------------

int url_get_protocol(const char *text, char *out) {
  Parsed u(text);
  if (!u.ok()) return -1;
  return str_safecopy(out, 4096, u.url.protocol) == 0 ? 0 : -1;
}

char *url_get_protocol_fmt(const char *text, char *out) {
  Parsed u(text);
  str_sprintf_s(out, 4096, "%s://...", u.ok() ? u.url.protocol : "file");
  return out;
}

int url_get_host(const char *text, char *out) {
  Parsed u(text);
  if (!u.ok() || u.url.host[0] == '\0') return -1;
  return str_safecopy(out, 4096, u.url.host) == 0 ? 0 : -1;
}

int url_get_path(const char *text, char *out, uint32_t size) {
  Parsed u(text);
  if (!u.ok() || u.url.path[0] == '\0') return -1;
  return str_safecopy(out, size, u.url.path) == 0 ? 0 : -1;
}

char *url_get_path_name(const char *text, char *out, uint32_t size) {
  if (url_get_path(text, out, size) != 0) {
    if (out != NULL && size > 0) out[0] = '\0';
    return out;
  }
  return path_get_name(out);
}

int url_get_type(const char *text) {
  static constexpr struct {
    const char *protocol;
    int type;
  } kTypes[] = {{"file", URL_TYPE_FILE}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP},
                {"kmp", URL_TYPE_KMP},   {"kmps", URL_TYPE_KMP},  {"ftp", URL_TYPE_FTP},
                {"ftps", URL_TYPE_FTP},  {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET},
                {"name", URL_TYPE_NAME}};
  Parsed u(text);
  if (!u.ok()) return URL_TYPE_UNKNOWN;
  for (const auto &row : kTypes)
    if (strcasecmp(u.url.protocol, row.protocol) == 0) return row.type;
  return URL_TYPE_UNKNOWN;
}

uint16_t url_get_port(const url_t *url) {
  if (url == NULL) return 0;
  if (url->port != 0 || url->protocol == NULL) return url->port;
  if (strcasecmp(url->protocol, "http") == 0) return 80;
  if (strcasecmp(url->protocol, "https") == 0) return 443;
  return 0;
}

int url_is_net(const url_t *url) {
  return url != NULL && str_sep_list_find(url->protocol, "tcp|tcps|http|https|kmp|kmps", '|') == 0;
}

int url_is_ssl(const url_t *url) {
  return url != NULL && str_sep_list_find(url->protocol, "tcps|https|kmps", '|') == 0;
}

int url_is_absolute(const char *text) {
  char work[URL_TEXT_SIZE];
  if (text == NULL || str_safecopy(work, sizeof work, text) != 0) return 0;
  url_normalize(work);
  return strstr(work, "://") != NULL || work[0] == '/' || (work[0] != '\0' && work[1] == ':');
}

int url_is_plain_path(const char *text) {
  if (text == NULL) return 0;
  // Normalising only trims the ends and turns "\" into "/", so ":" and two
  // separators of either kind is what it would turn into "://".
  for (const char *p = strchr(text, ':'); p != NULL; p = strchr(p + 1, ':'))
    if (path_is_sep(p[1]) && path_is_sep(p[2])) return 0;
  return 1;
}

int url_is_volume_path(const char *text) {
  return text != NULL && isdigit(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

int url_split_name_path(const char *text, char *name, char *path, int keep_slash) {
  char work[URL_TEXT_SIZE];
  name[0] = '\0';
  path[0] = '\0';
  if (text == NULL || str_safecopy(work, sizeof work, text) != 0) return 0;
  url_normalize(work);
  if (strncmp(work, "///", 3) != 0) {
    str_safecopy(path, URL_TEXT_SIZE, work);
    return 0;
  }
  const char *start = work + 3;
  const char *slash = strchr(start, '/');
  if (slash == NULL) {
    str_safecopy(name, URL_TEXT_SIZE, start);
    str_safecopy(path, URL_TEXT_SIZE, keep_slash ? "" : "/");
  } else {
    str_safecopy_n(name, URL_TEXT_SIZE, start, static_cast<unsigned>(slash - start));
    str_safecopy(path, URL_TEXT_SIZE, keep_slash ? slash : slash + 1);
  }
  return 0;
}

char *url_fmt_mem(char *out, const void *addr, size_t size) {
  str_sprintf_s(out, URL_TEXT_SIZE, "mem://%p_%zu", addr, size);
  return out;
}

int url_parse_mem(const char *text, void **addr, size_t *size) {
  if (text == NULL || addr == NULL || size == NULL || strncmp(text, "mem://", 6) != 0) return -1;
  void *p;
  size_t n;
  if (sscanf(text, "mem://%p_%zu", &p, &n) != 2) return -1;
  *addr = p;
  *size = n;
  return 0;
}

// ---- Writing back ------------------------------------------------------------------

char *url_fmt(const url_t *url, char *out) {
  TextOut t(out);
  if (url == NULL) return t.done();
  // A record whose parse failed part-way has NULL fields: they write nothing.
  auto f = [](const char *s) { return s != NULL ? s : ""; };
  const char *protocol = f(url->protocol), *user = f(url->user), *passwd = f(url->passwd);
  const char *path = f(url->path), *query = f(url->query), *hash = f(url->hash);
  if (strcmp(protocol, "file") == 0) {
    t.add("file://%s", path);
    return t.done();
  }
  t.add("%s://", protocol);
  if (user[0] != '\0') {
    add_userinfo(&t, user);
    if (passwd[0] != '\0') {
      t.add(":");
      add_userinfo(&t, passwd);
    }
    t.add("@");
  }
  add_host(&t, f(url->host));
  if (url->port != 0) t.add(":%u", static_cast<unsigned>(url->port));
  if (path[0] != '\0') t.add("%s", path);
  if (query[0] != '\0') t.add("?%s", query);
  if (hash[0] != '\0') t.add("#%s", hash);
  return t.done();
}

namespace {

void add_prefix(TextOut *t, const url_t *url) {
  if (strcmp(url->protocol, "file") == 0) return;
  if (strcmp(url->protocol, "name") == 0)
    t->add("///");
  else
    t->add("%s://", url->protocol);
}

char *hide_own_secret(const char *text, char *out);

// A proxy URL in the query (proxy_url=http://user:pwd@host:port) carries a
// password of its own: out shows it without that password, and with no
// query at all when the proxy's URL cannot be shown safely.
char *hide_proxy_secret(char *out) {
  char *q = strchr(out, '?');
  if (q == NULL || !url_has_query_strict(out, "proxy_url")) return out;
  char proxy[URL_TEXT_SIZE], shown[URL_TEXT_SIZE];
  const bool read = url_get_query(out, "proxy_url", "", proxy, sizeof proxy) == 0;
  if (read && strchr(proxy, '@') == NULL) return out;  // no user part
  hide_own_secret(read ? proxy : NULL, shown);
  memset(proxy, 0, sizeof proxy);
  // A refused edit would log the text it was given, password included:
  // only values the editor takes are handed to it.
  const bool raw = shown[0] != '\0' && str_check_query_val(shown);
  const bool fits = shown[0] != '\0' && strlen(shown) * 3 < sizeof shown;
  if (!read || !(raw || fits) || url_set_query(out, "proxy_url", shown, raw ? 0 : 1, URL_QUERY_SET_EXIST) != 0)
    *q = '\0';
  return out;
}
}  // namespace

char *url_safe_hide_fmt(const char *text, char *out) {
  PL_ASSERT_TXT(out != NULL, "out!=NULL");
  TextOut t(out);
  if (text == NULL) return t.done();
  Parsed u(text);
  if (!u.ok()) {
    t.add("url parser error");
    return t.done();
  }
  const url_t &r = u.url;
  add_prefix(&t, &r);
  if (r.user[0] != '\0') t.add(r.passwd[0] != '\0' ? "user:pwd@" : "user@");
  if (r.host[0] != '\0') t.add("host");
  if (r.port != 0) t.add(":port");
  t.add("%s", r.path);
  if (r.query[0] != '\0') t.add("?%s", r.query);
  if (r.hash[0] != '\0') t.add("#hash");
  return hide_proxy_secret(t.done());
}

char *url_hide_secret_fmt(const char *text, char *out) {
  PL_ASSERT_TXT(out != NULL, "out!=NULL");
  return hide_proxy_secret(hide_own_secret(text, out));
}

namespace {

// url_hide_secret_fmt without a look into the query's proxy URL.
char *hide_own_secret(const char *text, char *out) {
  TextOut t(out);
  if (text == NULL) return t.done();
  Parsed u(text);
  if (!u.ok() && url_userinfo_unreadable_fmt(text, out) != NULL) return out;
  if (!u.ok() && url_userinfo_ok(text) == 0 && strnlen(text, URL_TEXT_SIZE) < URL_TEXT_SIZE) {
    // A malformed escape in the user or password: the text as typed, the
    // password cut out, so the refusal can name the URL.
    const char *auth = strstr(text, "://") + 3;
    size_t at_off = 0;
    url_userinfo_find(auth, &at_off);
    const char *at = auth + at_off;
    const char *colon = static_cast<const char *>(memchr(auth, ':', static_cast<size_t>(at - auth)));
    const char *user_end = colon != NULL ? colon : at;
    t.add("%.*s%s", static_cast<int>(user_end - text), text, at);
    return t.done();
  }
  if (!u.ok()) {
    t.add("url parser error");
    return t.done();
  }
  const url_t &r = u.url;
  add_prefix(&t, &r);
  if (r.user[0] != '\0') {
    add_userinfo(&t, r.user);
    t.add("@");
  }
  if (r.host[0] != '\0') add_host(&t, r.host);
  if (r.port != 0) t.add(":%u", static_cast<unsigned>(r.port));
  if (r.path[0] != '\0') t.add("%s", r.path);
  if (r.query[0] != '\0') t.add("?%s", r.query);
  if (r.hash[0] != '\0') t.add("#%s", r.hash);
  t.done();
  url_set_query_escape(out, "alg", "_", URL_QUERY_SET_EXIST);
  url_set_query_escape(out, "key", "_", URL_QUERY_SET_EXIST);
  return out;
}

}  // namespace

void url_dump(const url_t *url) {
  if (url == NULL) return;
  const struct {
    const char *fmt;
    const char *val;
  } rows[] = {{"protocol=%s\n", url->protocol}, {"user=%s\n", url->user}, {"passwd=%s\n", url->passwd},
              {"host=%s\n", url->host}};
  for (const auto &row : rows)
    if (row.val != NULL && row.val[0] != '\0') printf(row.fmt, row.val);
  if (url->port != 0) printf("port=%d\n", url->port);
  const struct {
    const char *fmt;
    const char *val;
  } tail[] = {{"path=%s\n", url->path}, {"query=%s\n", url->query}, {"hash=%s\n", url->hash}};
  for (const auto &row : tail)
    if (row.val != NULL && row.val[0] != '\0') printf(row.fmt, row.val);
}

namespace {

char *quote_in_place(char *text, char *(*quote)(const char *, char *, unsigned)) {
  if (text == NULL) return NULL;
  char work[URL_TEXT_SIZE];
  quote(text, work, sizeof work);
  // An empty result means the quoted text did not fit: keep the text whole.
  if (work[0] != '\0') memcpy(text, work, strlen(work) + 1);
  return text;
}

}  // namespace

char *url_dquote_if_need(char *text) { return quote_in_place(text, str_dquote_if_need); }

char *url_squote_if_need(char *text) { return quote_in_place(text, str_squote_if_need); }

// ---- Query readers ----------------------------------------------------------------

namespace {

const char *query_part(const char *text) {
  const char *q = strchr(text, '?');
  return q != NULL ? q + 1 : text;
}

bool find_query(const char *query, const char *key, char *val, uint32_t size) {
  return key != NULL && str_get_key_val_buf(query, "&", '=', key, val, size) == 0;
}

}  // namespace

int url_get_query(const char *text, const char *key, const char *def, char *out, uint32_t size) {
  char val[URL_TEXT_SIZE];
  if (text != NULL && find_query(query_part(text), key, val, sizeof val)) {
    char dec[URL_TEXT_SIZE];
    // Decoding never lengthens a text, so dec holds any value.
    str_unescape_url_args(val, dec, sizeof dec);
    return str_safecopy(out, size, dec);
  }
  return str_safecopy(out, size, def != NULL ? def : "");
}

char *url_get_query_buf(const char *text, const char *key, const char *def, char *out, uint32_t size) {
  url_get_query(text, key, def, out, size);
  return out;
}

char *url_get_query_dup(const char *text, const char *key, const char *def) {
  char val[4096];
  url_get_query(text, key, def, val, sizeof val);
  return os_strdup(val);
}

namespace {

// The value read into the 64-byte buffer of the number readers; false when
// absent, empty or too long.
bool query_number(const char *text, const char *key, char (&num)[64]) {
  url_get_query(text, key, "", num, sizeof num);
  return num[0] != '\0';
}

}  // namespace

int url_get_query_int(const char *text, const char *key, int def) {
  char num[64];
  return query_number(text, key, num) ? str_atoi(num) : def;
}

int64_t url_get_query_int64(const char *text, const char *key, int64_t def) {
  char num[64];
  return query_number(text, key, num) ? str_atoll(num) : def;
}

uint64_t url_get_query_size(const char *text, const char *key, uint64_t def) {
  char num[64];
  return query_number(text, key, num) ? str_parse_size(num) : def;
}

int url_has_query(const char *text, const char *key) {
  char val[URL_TEXT_SIZE];
  return text != NULL && find_query(query_part(text), key, val, sizeof val);
}

int url_has_query_strict(const char *text, const char *key) {
  char val[URL_TEXT_SIZE];
  const char *q = text != NULL ? strchr(text, '?') : NULL;
  return q != NULL && find_query(q + 1, key, val, sizeof val);
}

str_map_t *url_get_query_map(const char *text) {
  Parsed u(text);
  if (!u.ok() || u.url.query[0] == '\0') return NULL;
  str_map_t *map = str_map_new(STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL);
  if (map == NULL) return NULL;
  str_vector_t *items = str_vector_new(STR_VECTOR_UNIQUE);
  if (items == NULL || str_split(u.url.query, "&", items) != 0) {
    str_vector_free(items);
    str_map_free(map);
    return NULL;
  }
  char key[4096];
  char val[URL_TEXT_SIZE];
  char dec[URL_TEXT_SIZE];
  for (uint32_t i = 0; i < items->count; i++) {
    const char *item = items->items[i];
    if (str_get_key_and_val(item, "=", key, sizeof key, val, sizeof val) != 0) {
      PAL_LOG(LOG2_ERR, "str_get_key_and_val [%s] failed\n", item);
      break;
    }
    str_unescape_url_args(val, dec, sizeof dec);
    if (str_map_set(map, key, dec) != 0) {
      str_map_free(map);
      map = NULL;
      break;
    }
  }
  str_vector_free(items);
  return map;
}

// ---- Query editors --------------------------------------------------------------

namespace {

const pl_id_name_t kQueryModes[] = {{URL_QUERY_SET_ALWAYS, "set_always"},
                                    {URL_QUERY_SET_NOT_EXIST, "set_not_exist"},
                                    {URL_QUERY_SET_EXIST, "set_exist"},
                                    {URL_QUERY_DEL_EXIST, "del_exist"}};

int refuse(const char *url, const char *key, const char *val, int escape, int mode, const char *why) {
  PAL_LOG(LOG2_ERR, "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", url,
          key != NULL ? key : "(null)", val != NULL ? val : "(null)", escape,
          pl_id_2_name(mode, kQueryModes, static_cast<int>(sizeof kQueryModes / sizeof kQueryModes[0])), why);
  return -1;
}

// Copies a rebuilt URL back; the caller's buffer holds URL_TEXT_SIZE bytes
// and the rebuilt text fitted one of that size.
int put_back(char *url, const char *text) {
  memcpy(url, text, strlen(text) + 1);
  return 0;
}

}  // namespace

int url_set_query(char *url, const char *key, const char *val, int escape, int mode) {
  PL_CHK_ASSERT(url != NULL, -1);
  if (key == NULL || val == NULL) return refuse(url, key, val, escape, mode, "key or val cannot be null");
  if (key[0] == '\0') return refuse(url, key, val, escape, mode, "key cannot be empty");
  if (!str_check_query_key(key))
    return refuse(url, key, val, escape, mode, "key cannot contain [" STR_QUERY_KEY_RESERVED "]");
  char value[URL_TEXT_SIZE];
  if (escape) {
    if (str_escape_url_args(val, value, sizeof value) != 0) value[0] = '\0';
  } else {
    if (!str_check_query_val(val)) return refuse(url, key, val, escape, mode, "escape_val cannot contain [&]");
    str_safecopy(value, sizeof value, val);
  }
  if (mode != URL_QUERY_DEL_EXIST && value[0] == '\0')
    return refuse(url, key, val, escape, mode, "val cannot be empty");

  const bool add_missing = mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST;
  char *q = strchr(url, '?');
  char out[URL_TEXT_SIZE];
  const size_t base = q != NULL ? static_cast<size_t>(q - url) : strlen(url);
  if (base >= sizeof out) return -1;
  memcpy(out, url, base);
  out[base] = '\0';

  if (q == NULL || q[1] == '\0') {
    if (!add_missing) {
      if (q != NULL) *q = '\0';
      return 0;
    }
    if (strcat_printf(out, sizeof out, "?%s=%s", key, value) < 0) return -1;
    return put_back(url, out);
  }

  str_vector_t items;
  str_vector_init(&items, STR_VECTOR_UNIQUE);
  if (str_split(q + 1, "&", &items) != 0) {
    str_vector_exit(&items);
    return refuse(url, key, val, escape, mode, "memory allocation failed");
  }
  const size_t klen = strlen(key);
  const bool replace = mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST;
  bool matched = false;
  bool fits = true;
  int written = 0;
  auto write = [&](const char *fmt, const char *a, const char *b) {
    if (fits && strcat_printf(out, sizeof out, fmt, written > 0 ? '&' : '?', a, b) < 0) fits = false;
    written++;
  };
  for (uint32_t i = 0; i < items.count; i++) {
    const char *item = items.items[i];
    if (strncmp(item, key, klen) == 0 && item[klen] == '=') {
      matched = true;
      if (mode == URL_QUERY_DEL_EXIST) continue;
      if (replace) {
        write("%c%s=%s", key, value);
        continue;
      }
    }
    write("%c%s%s", item, "");
  }
  if (!matched && add_missing) write("%c%s=%s", key, value);
  str_vector_exit(&items);
  return fits ? put_back(url, out) : -1;
}

int url_set_query_escape(char *url, const char *key, const char *val, int mode) {
  return url_set_query(url, key, val, 1, mode);
}

int url_set_query_str(char *url, const char *key, const char *val) {
  return url_set_query(url, key, val, 1, URL_QUERY_SET_ALWAYS);
}

int url_set_query_raw(char *url, const char *key, const char *val) {
  return url_set_query(url, key, val, 0, URL_QUERY_SET_ALWAYS);
}

int url_set_query_int(char *url, const char *key, int val, int mode) {
  char num[32];
  snprintf(num, sizeof num, "%d", val);
  return url_set_query(url, key, num, 1, mode);
}

int url_set_query_int_always(char *url, const char *key, int val) {
  return url_set_query_int(url, key, val, URL_QUERY_SET_ALWAYS);
}

int url_set_query_int64(char *url, const char *key, int64_t val, int mode) {
  char num[64];
  snprintf(num, sizeof num, "%lli", static_cast<long long>(val));
  return url_set_query(url, key, num, 1, mode);
}

int url_set_query_int64_always(char *url, const char *key, int64_t val) {
  return url_set_query_int64(url, key, val, URL_QUERY_SET_ALWAYS);
}

namespace {

int set_query_base64(char *url, const char *key, const char *text, int urlsafe) {
  char enc[URL_TEXT_SIZE];
  if (text == NULL) return -1;
  str_base64_encode_buf_imp(text, enc, sizeof enc, urlsafe);
  if (enc[0] == '\0') return -1;
  return url_set_query_str(url, key, enc);
}

int set_query_kv(char *url, const char *item, int escape) {
  char key[URL_TEXT_SIZE];
  char val[URL_TEXT_SIZE];
  if (str_get_key_and_val(item, "=", key, sizeof key, val, sizeof val) != 0) return -1;
  return url_set_query(url, key, val, escape, URL_QUERY_SET_ALWAYS);
}

}  // namespace

int url_set_query_base64(char *url, const char *key, const char *text) {
  return set_query_base64(url, key, text, 0);
}

int url_set_query_base64url(char *url, const char *key, const char *text) {
  return set_query_base64(url, key, text, 1);
}

int url_set_query_kv(char *url, const char *item) { return set_query_kv(url, item, 1); }

int url_set_query_kv_raw(char *url, const char *item) { return set_query_kv(url, item, 0); }

int url_del_query(char *url, const char *key) { return url_set_query(url, key, "", 1, URL_QUERY_DEL_EXIST); }

int url_append_query(char *url, const char *item) {
  if (url == NULL || item == NULL) return -1;
  // The strict append keeps the URL as it was when the item does not fit.
  return strcat_printf(url, URL_TEXT_SIZE, "%c%s", strchr(url, '?') != NULL ? '&' : '?', item) < 0 ? -1 : 0;
}

int url_append_path(char *url, const char *path) {
  if (url == NULL || path == NULL) return -1;
  const char *q = strchr(url, '?');
  if (q == NULL) return strcat_printf(url, URL_TEXT_SIZE, "%s", path) < 0 ? -1 : 0;
  char out[URL_TEXT_SIZE];
  const size_t base = static_cast<size_t>(q - url);
  if (base >= sizeof out) return -1;
  memcpy(out, url, base);
  out[base] = '\0';
  const char *join = path_is_sep(path[0]) ? "" : "/";
  if (strcat_printf(out, sizeof out, "%s%s%s", join, path, q) < 0) return -1;
  return put_back(url, out);
}

#include "kmcp_args.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "libpal/string/path.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

#define KMCP_ARGS_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "kmcp", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

// The query keys the daemon connection, its network layer and its TLS
// trust read; anything else would be ignored without a word.
constexpr const char *kQueryKeys[] = {"pack", "read_timeout", "connect_timeout", "write_timeout",
                                      "proxy_url", "proxy", "pin", "ca"};
constexpr const char *kQueryKeyList = "pack, read_timeout, connect_timeout, write_timeout, proxy_url, proxy, pin, ca";

// The scheme of a daemon URL (kmp, kmps, any case) ends at the returned
// offset of "://"; npos for any other text.
size_t daemon_scheme_end(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return sep;
  const std::string_view scheme = text.substr(0, sep);
  if (scheme.size() == 3 && strncasecmp(scheme.data(), "kmp", 3) == 0) return sep;
  if (scheme.size() == 4 && strncasecmp(scheme.data(), "kmps", 4) == 0) return sep;
  return std::string_view::npos;
}

// Where the user part of the text after a URL's "://" ends: at the last
// "@" ahead of the first of stops (URL_AUTHORITY_STOPS for a URL of its
// own, as the URL parser reads it), the URL grammar's rule (an "@" further
// on belongs to the path or the query, where a proxy URL carries its own);
// npos when there is none.
size_t userinfo_end(std::string_view rest, const char *stops) {
  return rest.substr(0, rest.find_first_of(stops)).rfind('@');
}

// Whether every "@" of tail (the text after a URL's authority) stands in
// a query value that is a URL (proxy_url=http://user:pwd@host), which
// brings its own user part.
bool at_only_in_query_urls(std::string_view tail) {
  const size_t path = tail.find_first_of("?#");
  if (tail.substr(0, path).find('@') != std::string_view::npos) return false;
  if (path == std::string_view::npos || tail[path] != '?') return tail.find('@') == std::string_view::npos;
  for (std::string_view query = tail.substr(path + 1);;) {
    const size_t end = query.find_first_of("&#");
    const std::string_view item = query.substr(0, end);
    const size_t at = item.find('@');
    const size_t eq = item.find('=');
    if (at != std::string_view::npos && (eq > at || item.substr(eq + 1, at - eq - 1).find("://") == std::string_view::npos))
      return false;
    if (end == std::string_view::npos) return true;
    if (query[end] == '#') return query.substr(end).find('@') == std::string_view::npos;
    query.remove_prefix(end + 1);
  }
}

// Whether the user part of rest (the text after a daemon URL's "://")
// cannot be read: one the URL grammar cannot read (url_userinfo_find), or
// none while an "@" follows the authority outside a URL in the query. The grammar
// takes "own:12/34pw@host" as host own, port 12 and a path holding an
// "@", but every byte before that "@" may be a password holding a "/" or
// "?": such a text is shown and handled as one whose user part cannot be
// read, and a path writes its "@" as %40.
bool user_part_unknown(const char *rest) {
  const int found = url_userinfo_find(rest, nullptr);
  if (found != 0) return found < 0;
  return !at_only_in_query_urls(std::string_view(rest).substr(strcspn(rest, URL_AUTHORITY_STOPS)));
}

// Cuts "user:pwd@" to "user@" in place in the text after a URL's "://",
// whose authority ends at the first of stops, and zeroes the bytes freed
// at the end of the string, so no byte of the password stays in the
// buffer. 1 when a password was cut, else 0.
int cut_userinfo_password(char *rest, const char *stops) {
  const size_t at_off = userinfo_end(rest, stops);
  if (at_off == std::string_view::npos) return 0;
  char *at = rest + at_off;
  char *colon = static_cast<char *>(memchr(rest, ':', at_off));
  if (colon == nullptr) return 0;
  const size_t tail = strlen(at) + 1;
  const size_t cut = (size_t)(at - colon);
  memmove(colon, at, tail);
  memset(colon + tail, 0, cut);
  return 1;
}

// Cuts the passwords out of a daemon URL's text in place: its own, and
// that of a URL a query value holds (proxy_url=http://user:pwd@host:port).
// 1 when a password was cut, else 0.
int cut_password(char *text) {
  const size_t sep = daemon_scheme_end(text);
  if (sep == std::string_view::npos) return 0;
  char *rest = text + sep + 3;
  if (user_part_unknown(rest)) {
    // Which "@" ends the password is unknown: everything from the first
    // ":" to the last "@" goes.
    char *at = strrchr(rest, '@');
    char *colon = static_cast<char *>(memchr(rest, ':', (size_t)(at - rest)));
    // No ":" ahead of it: no password, only a user name.
    if (colon == nullptr) return 0;
    const size_t tail = strlen(at) + 1;
    const size_t cut = (size_t)(at - colon);
    memmove(colon, at, tail);
    memset(colon + tail, 0, cut);
    return 1;
  }
  int cut = cut_userinfo_password(rest, URL_AUTHORITY_STOPS);
  for (char *item = strchr(rest, '?'); item != nullptr && *item != '#'; item = strpbrk(item + 1, "&#")) {
    char *scheme_end = strstr(item + 1, "://");
    if (scheme_end != nullptr && scheme_end < item + 1 + strcspn(item + 1, "&#"))
      cut |= cut_userinfo_password(scheme_end + 3, "/?#&");
  }
  return cut;
}

// The URL as a message shows it: as typed, without its password; only its
// user, host and port when the user part cannot be read.
const char *shown(const char *text) {
  static std::string out;
  const size_t sep = daemon_scheme_end(text);
  static char masked[URL_TEXT_SIZE];
  if (sep != std::string_view::npos && user_part_unknown(text + sep + 3) &&
      url_userinfo_masked_fmt(text, masked) != nullptr)
    return masked;
  out.assign(text);
  cut_password(out.data());
  out.resize(strlen(out.c_str()));
  return out.c_str();
}

// The host and port run from the end of the user part "user[:pwd]@" to the
// first "/", "\", "?" or "#".
std::string_view host_port_of(std::string_view rest) {
  const size_t at = userinfo_end(rest, URL_AUTHORITY_STOPS);
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find_first_of("/\\?#"));
}

bool known_query_key(std::string_view key) {
  for (const char *k : kQueryKeys)
    if (key == k) return true;
  return false;
}

// What a query value its key cannot take is refused with ("" when the
// value is fine). The connection would otherwise put its default in place
// of a time-out it cannot read or that lies outside 1-600 s, with a
// warning at most ("write_timeout=900" a run with 8 s), and learn of a
// codec it does not know only from the daemon. read_timeout only shortens
// the listing limit, so a longer one is no error.
const char *query_value_fault(std::string_view key, std::string_view value) {
  const bool read = key == "read_timeout";
  if (read || key == "connect_timeout" || key == "write_timeout") {
    unsigned long n = 0;
    bool digits = !value.empty() && value.size() <= 9;
    for (char c : value) {
      if (c < '0' || c > '9') digits = false;
      if (digits) n = n * 10 + (unsigned long)(c - '0');
    }
    if (read) return digits && n >= 1 ? "" : "a whole number of seconds, at least 1";
    return digits && n >= 1 && n <= 600 ? "" : "a whole number of seconds from 1 to 600";
  }
  if (key == "pack") return value == "lz4" || value == "none" ? "" : "lz4 or none";
  return "";
}

}  // namespace

namespace {

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A text as a message shows it: control bytes and backslashes escaped, the
// head of a long one only.
std::string visible(std::string_view text) {
  constexpr size_t kHead = 96;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kHead; i++) {
    const unsigned char c = (unsigned char)text[i];
    char esc[8];
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  if (text.size() > kHead) out += "...";
  return out;
}

// A "%" of a daemon URL's path and query not followed by two hex digits,
// or one that stands for a NUL byte: npos when there is none.
size_t bad_percent(std::string_view text) {
  auto hex = [](char c) { return isxdigit((unsigned char)c) != 0; };
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return i;
    if (text[i + 1] == '0' && text[i + 2] == '0') return i;
  }
  return std::string_view::npos;
}

}  // namespace

int kmcp_check_path_text(const char *key, const char *text) {
  const std::string_view t(text);
  const bool url = daemon_scheme_end(t) != std::string_view::npos;
  // A refusal names a URL without its password, a long text by its head.
  const std::string named = url ? visible(shown(text)) : visible(t);
  // A daemon URL's path is a path too; the URL text has room for it.
  size_t path_len = t.size();
  if (url) {
    const std::string_view after = t.substr(daemon_scheme_end(t) + 3);
    const size_t slash = after.find('/');
    path_len = slash == std::string_view::npos ? 0 : after.substr(slash).find('?');
    if (slash != std::string_view::npos && path_len == std::string_view::npos) path_len = after.size() - slash;
  }
  if (path_len >= (size_t)PL_PATH_SIZE || t.size() >= (size_t)URL_TEXT_SIZE) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: a path of %zu bytes; a path holds at most %d", key, named.c_str(),
                  path_len, PL_PATH_SIZE - 1);
    return -1;
  }
  if (url && user_part_unknown(text + daemon_scheme_end(t) + 3)) {
    KMCP_ARGS_LOG(LOG2_ERR,
                  "error: %s=[%s]: the user part cannot be read: a \"/\", \"?\", \"#\" or \"\\\" in a password "
                  "is written %%2F, %%3F, %%23 or %%5C, an \"@\" in a path %%40",
                  key, named.c_str());
    return -1;
  }
  // Trimmed, unquoted or turned into "/", the text would name another
  // entry than the one written, and a sync would delete in that one.
  if (!t.empty() && (is_blank((unsigned char)t.front()) || is_blank((unsigned char)t.back()))) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: a blank or line break at %s would be dropped; %s", key, named.c_str(),
                  is_blank((unsigned char)t.front()) ? "the start" : "the end",
                  url ? "write %20 for a blank that belongs to a name" : "a path names what it holds");
    return -1;
  }
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: the quotes around the text would be dropped; give it without them",
                  key, named.c_str());
    return -1;
  }
  if (!url) {
    // The path layer expands a leading "~" to the home directory and joins
    // what follows to it: "~proj" would be "/rootproj", no user's home.
    if (t.size() > 1 && t[0] == '~' && t[1] != '/') {
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: a leading \"~\" is the home directory only as ~ or ~/...; a name that starts "
                    "with \"~\" is written ./%s",
                    key, named.c_str(), named.c_str());
      return -1;
    }
    if (t.find('\\') != std::string_view::npos) {
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: a backslash would be read as \"/\"; directories are separated by \"/\", and "
                    "an entry whose name holds a backslash is reached through its directory",
                    key, named.c_str());
      return -1;
    }
    return 0;
  }
  const size_t start = daemon_scheme_end(t) + 3;
  size_t at = 0;
  const size_t host_at = url_userinfo_find(text + start, &at) > 0 ? start + at + 1 : start;
  const std::string_view after_user = t.substr(host_at);
  const size_t hash = after_user.find('#');
  if (hash != std::string_view::npos) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: a \"#\" would end the URL there; write %%23 for a \"#\" in a name",
                  key, named.c_str());
    return -1;
  }
  const size_t back = after_user.find('\\');
  if (back != std::string_view::npos) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: a backslash would be read as \"/\"; write %%5C for one in a name", key,
                  named.c_str());
    return -1;
  }
  const std::string_view authority = after_user.substr(0, after_user.find_first_of("/?"));
  for (char c : authority)
    if (is_blank((unsigned char)c) || (unsigned char)c < 0x20 || c == 0x7f) {
      KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: the host and port [%s] hold a blank or control byte", key,
                    named.c_str(), visible(authority).c_str());
      return -1;
    }
  const std::string_view path = after_user.substr(authority.size());
  const size_t pct = bad_percent(path.substr(0, path.find('?')));
  if (pct != std::string_view::npos) {
    KMCP_ARGS_LOG(LOG2_ERR,
                  "error: %s=[%s]: a \"%%\" in the path is followed by two hex digits, not [%s] (%%25 is a \"%%\" "
                  "itself; %%00 is refused)",
                  key, named.c_str(), visible(path.substr(pct, 3)).c_str());
    return -1;
  }
  return 0;
}

int kmcp_check_daemon_url(const char *key, const char *text) {
  const std::string_view t(text);
  const size_t sep = daemon_scheme_end(t);
  if (sep == std::string_view::npos) {
    // Any other scheme would reach the daemon client and fail there after
    // the set-up; "///NAME/path" (a saved session) has none.
    const size_t other = t.find("://");
    const std::string_view scheme = other == std::string_view::npos ? std::string_view() : t.substr(0, other);
    if (scheme.empty() || scheme.find('/') != std::string_view::npos) return 0;
    static char hidden[URL_TEXT_SIZE];
    KMCP_ARGS_LOG(LOG2_ERR,
                  "error: %s=[%s]: unkouwn protocol [%.*s]: a kmsd daemon is written kmp://USER@HOST:PORT/PATH "
                  "(kmps:// over TLS), a local path without a scheme",
                  key, url_hide_secret_fmt(text, hidden), static_cast<int>(scheme.size()), scheme.data());
    return -1;
  }
  const bool tls = sep == 4;
  const std::string_view rest = t.substr(sep + 3);
  const std::string_view hp = host_port_of(rest);
  std::string_view port;
  bool has_port = false;
  if (!hp.empty() && hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: the \"[\" of an IPv6 address is not closed: kmp://user@[::1]:6688/path", key,
                    shown(text));
      return -1;
    }
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') {
        KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: text after the bracketed address: write [ADDRESS]:PORT", key,
                      shown(text));
        return -1;
      }
      port = hp.substr(close + 2);
      has_port = true;
    }
  } else {
    const size_t colon = hp.find(':');
    if (colon != std::string_view::npos && hp.find(':', colon + 1) != std::string_view::npos) {
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: an IPv6 address is written in brackets, with the port after them: "
                    "kmp://user@[::1]:6688/path",
                    key, shown(text));
      return -1;
    }
    if (colon != std::string_view::npos) {
      port = hp.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    unsigned long n = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') digits = false;
      if (digits) n = n * 10 + (unsigned long)(c - '0');
    }
    if (!digits || n < 1 || n > 65535) {
      KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: port [%.*s] is not a number from 1 to 65535", key, shown(text),
                    static_cast<int>(port.size()), port.data());
      return -1;
    }
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = rest.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    const std::string_view k = item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (!item.empty() && !known_query_key(k)) {
      KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: unknown URL query key [%.*s]; the keys are %s", key, shown(text),
                    static_cast<int>(k.size()), k.data(), kQueryKeyList);
      return -1;
    }
    if (!item.empty()) {
      const char *fault = query_value_fault(k, value);
      if (fault[0] != '\0') {
        KMCP_ARGS_LOG(LOG2_ERR, "error: %s=[%s]: URL query key [%.*s] takes %s, not [%.*s]", key, shown(text),
                      static_cast<int>(k.size()), k.data(), fault, static_cast<int>(value.size()), value.data());
        return -1;
      }
    }
    // The trust keys check a TLS certificate: a plain connection has none,
    // and a run the user meant to be checked would go unencrypted.
    if (!item.empty() && !tls && (k == "pin" || k == "ca")) {
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: URL query key [%.*s] checks the certificate of a TLS connection: write "
                    "kmps:// (a kmp:// connection is not encrypted)",
                    key, shown(text), static_cast<int>(k.size()), k.data());
      return -1;
    }
    // proxy= names a proxy of the proxy file; a URL there is the other key's.
    if (k == "proxy" && value.find("://") != std::string_view::npos) {
      std::string proxy_url(value);
      cut_userinfo_password(proxy_url.data() + proxy_url.find("://") + 3, "/?#&");
      KMCP_ARGS_LOG(LOG2_ERR,
                    "error: %s=[%s]: proxy= names a proxy of the file KM_PROXY_FILE names; a proxy URL is "
                    "written proxy_url=%s",
                    key, shown(text), proxy_url.c_str());
      return -1;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return 0;
}

namespace {

// A host as a remote shell or an rsync daemon address writes it: a name or
// an IPv4 address (letters, digits, ".", "-", "_"), or an IPv6 address in
// brackets.
bool host_like(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

bool scheme_word(std::string_view word) {
  return (word.size() == 3 && strncasecmp(word.data(), "kmp", 3) == 0) ||
         (word.size() == 4 && strncasecmp(word.data(), "kmps", 4) == 0);
}

}  // namespace

int kmcp_check_remote_form(const char *key, const char *text) {
  const std::string_view t(text);
  // An IPv6 host's colons stand in brackets: the one that ends the host
  // follows the "]".
  size_t from = 0;
  const size_t bracket = t.find('[');
  if (bracket != std::string_view::npos && (bracket == 0 || t[bracket - 1] == '@') &&
      t.find(']', bracket) != std::string_view::npos)
    from = t.find(']', bracket);
  const size_t colon = t.find(':', from);
  // A colon after the first "/" is part of a local name; "://" is a URL,
  // checked as one.
  if (colon == std::string_view::npos || colon > t.find('/') || t.substr(colon, 3) == "://") return 0;
  const std::string_view word = t.substr(0, colon);
  std::string meant;
  if (scheme_word(word)) {
    // kmp:/host:port/path, kmps:host:port/path: the "//" is missing.
    std::string_view rest = t.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    meant = std::string(word) + "://" + std::string(rest);
  } else {
    // [user@]host:path, host::module/path (an rsync daemon's form).
    const size_t at = word.find('@');
    const std::string_view user = at == std::string_view::npos ? std::string_view() : word.substr(0, at);
    const std::string_view host = at == std::string_view::npos ? word : word.substr(at + 1);
    if ((at != std::string_view::npos && user.empty()) || !host_like(host)) return 0;
    std::string_view path = t.substr(colon + 1);
    if (!path.empty() && path.front() == ':') path.remove_prefix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    meant = "kmp://" + (user.empty() ? std::string("USER") : std::string(user)) + "@" + std::string(host) + "/" +
            std::string(path);
  }
  KMCP_ARGS_LOG(LOG2_ERR,
                "error: %s=[%s] names a remote host, not a kmsd daemon URL: write %s%s; a local directory of that "
                "name is written ./%s",
                key, text, meant.c_str(), scheme_word(word) ? "" : " (kmps:// over TLS)", text);
  return -1;
}

int kmcp_password_from(const char *password_file, std::string *out) {
  out->clear();
  if (password_file == nullptr) {
    const char *env = getenv("KMCP_PASSWORD");
    if (env != nullptr) out->assign(env);
    return 0;
  }
  const int fd = open(password_file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    KMCP_ARGS_LOG(LOG2_ERR, "error: password file [%s] cannot be read: %s", password_file, strerror(e));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    KMCP_ARGS_LOG(LOG2_ERR, "error: password file [%s] is not a regular file", password_file);
    return -1;
  }
  // As for any file holding a secret: others may not even read it.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    KMCP_ARGS_LOG(LOG2_ERR, "error: password file [%s] is open to group or others (mode %03o): chmod 600 it",
                  password_file, (unsigned)(st.st_mode & 0777));
    return -1;
  }
  char buf[1024];
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + len, sizeof(buf) - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      KMCP_ARGS_LOG(LOG2_ERR, "error: password file [%s] cannot be read: %s", password_file, strerror(e));
      return -1;
    }
    if (n == 0 || (len += (size_t)n) == sizeof(buf) - 1) break;
  }
  close(fd);
  // The first line, without its line end.
  size_t end = 0;
  while (end < len && buf[end] != '\n' && buf[end] != '\r') end++;
  out->assign(buf, end);
  memset(buf, 0, sizeof(buf));
  // Taken as an empty password it would only fail the login, and count
  // toward the account's lock-out.
  if (out->empty()) {
    KMCP_ARGS_LOG(LOG2_ERR, "error: password file [%s] holds no password: its first line is empty", password_file);
    return -1;
  }
  return 0;
}

std::string kmcp_url_with_password(const std::string &url, const std::string &password) {
  if (password.empty()) return url;
  const size_t sep = daemon_scheme_end(url);
  if (sep == std::string::npos) return url;
  const size_t start = sep + 3;
  const size_t user_end = userinfo_end(std::string_view(url).substr(start), URL_AUTHORITY_STOPS);
  if (user_end == std::string::npos || user_end == 0) return url;
  const size_t at = start + user_end;
  const size_t colon = url.find(':', start);
  if (colon < at) return url;
  char escaped[3 * 1024 + 1];
  if (url_userinfo_escape(password.c_str(), escaped, sizeof(escaped)) != 0) return url;
  std::string with = url.substr(0, at) + ":" + escaped + url.substr(at);
  memset(escaped, 0, sizeof(escaped));
  return with;
}

void kmcp_scrub_argv_passwords(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    char *eq = strchr(argv[i], '=');
    if (eq != nullptr) cut_password(eq + 1);
  }
}

std::string kmcp_url_shown(const char *text) {
  if (daemon_scheme_end(text) != std::string_view::npos) return shown(text);
  static char hidden[URL_TEXT_SIZE];
  return strstr(text, "://") != nullptr ? url_hide_secret_fmt(text, hidden) : text;
}

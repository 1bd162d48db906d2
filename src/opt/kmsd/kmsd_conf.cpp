// Configuration of the daemon: kmsd.ini through the configuration handle,
// the command line's key=value overrides of [server], and the checks that
// keep a misconfigured daemon from starting.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

#include "kmsd.h"
#include "libconf/conf.h"
#include "liblog/log2.h"

namespace {

// Keys of [server]; the same names are the command line's overrides.
const char *const kServerKeys[] = {"listen",          "port",          "tls_port",     "root",
                                   "cert",            "key",           "max_conn",     "max_conn_per_ip",
                                   "login_timeout",   "read_timeout",  "idle_timeout", "users",
                                   "read_only",       "version",       "proto",        "login_fail_count",
                                   "lock_minutes",    "max_sessions_per_user",         "max_handles_per_user",
                                   "max_parked_per_user", "batch_mib_per_user",         "batch_wait",
                                   "max_user_conn_per_ip", "mem_mib_per_user", "park_timeout"};

// Hooks of [test]; the section is read only for these.
const char *const kTestKeys[] = {"rtt_delay_ms", "plat",     "drop_after",   "bad_reply",   "resolve_walk",
                                 "batch_hold",   "hold_request", "hold_sub", "hold_nth", "unsupported_ioctl",
                                 "rdir_prefix",  "ver",          "version",  "oplog_window", "rdir_endless",
                                 "batch_cut",    "batch_repeat", "batch_junk"};

template <size_t N>
bool is_one_of(const char *k, const char *const (&names)[N]) {
  for (const char *s : names)
    if (strcmp(k, s) == 0) return true;
  return false;
}

bool is_server_key(const std::string &k) { return is_one_of(k.c_str(), kServerKeys); }

// A level name of the log, checked without the log's own line: the
// configuration's refusal names the file and the key.
bool log_level_known(const char *name) {
  for (int level = LOG2_CRIT; level <= LOG2_VERB; level++)
    if (strcmp(log2_level_2_str(level), name) == 0) return true;
  return false;
}

std::string trimmed(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\v\f");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\v\f") - b + 1);
}


// Every section and every key of [server] and [test] is one the daemon
// reads: a misspelt key ("readonly=1") or section would otherwise leave
// its default in force without a word, and a daemon meant to be read-only
// would serve writes. [log] is the log module's and read by it.
bool conf_names_known(conf_t *cf, const std::string &path) {
  bool ok = true;
  str_vector_t *secs = conf_get_secs(cf);
  for (uint32_t i = 0; secs != nullptr && i < secs->count; i++) {
    const char *sec = secs->items[i] != nullptr ? secs->items[i] : "";
    const bool server = strcmp(sec, "server") == 0;
    const bool test = strcmp(sec, "test") == 0;
    if (!server && !test && strcmp(sec, "log") != 0) {
      KMSD_LOG(LOG2_ERR, "conf [%s]: unknown section [%s]; the sections are [server], [log] and [test]\n",
               path.c_str(), sec);
      ok = false;
      continue;
    }
    if (!server && !test) continue;
    str_vector_t *keys = conf_get_keys(cf, sec);
    for (uint32_t j = 0; keys != nullptr && j < keys->count; j++) {
      const char *k = keys->items[j] != nullptr ? keys->items[j] : "";
      if (server ? is_one_of(k, kServerKeys) : is_one_of(k, kTestKeys)) continue;
      KMSD_LOG(LOG2_ERR, "conf [%s]: [%s] unknown key [%s]\n", path.c_str(), sec, k);
      ok = false;
    }
    if (keys != nullptr) str_vector_free(keys);
  }
  if (secs != nullptr) str_vector_free(secs);
  return ok;
}

bool to_int(const std::string &v, int lo, int hi, int *out) {
  if (v.empty()) return false;
  char *end = nullptr;
  const long n = strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < lo || n > hi) return false;
  *out = (int)n;
  return true;
}

bool is_ip(int family, const std::string &text) {
  unsigned char a[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), a) == 1;
}

// The listen value as the listeners take it: an address or a host name,
// without a port (the ports have keys of their own). An IPv6 address in
// brackets, as clients write it in URLs, is taken without them. A value
// that carries a port ("127.0.0.1:44021", "[::1]:44021", "::1:44021") is
// refused with the two keys to write instead: read as an address it would
// fail later for a reason that names something else.
bool listen_value(const std::string &v, std::string *out) {
  if (v.empty()) {
    KMSD_LOG(LOG2_ERR, "[server] listen= is empty: give an IPv4 or IPv6 address (default 127.0.0.1)\n");
    return false;
  }
  std::string addr = v;
  bool has_port = false, bad = false;
  std::string port;
  if (v[0] == '[') {
    const size_t close = v.find(']');
    addr = v.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    const std::string rest = close == std::string::npos ? "" : v.substr(close + 1);
    bad = close == std::string::npos || !is_ip(AF_INET6, addr) || (!rest.empty() && rest[0] != ':');
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
  } else if (v.find(':') != std::string::npos && !is_ip(AF_INET6, v)) {
    const size_t last = v.rfind(':');
    addr = v.substr(0, last);
    port = v.substr(last + 1);
    has_port = true;
    bad = addr.empty() || (addr.find(':') != std::string::npos && !is_ip(AF_INET6, addr));
  }
  if (bad || (has_port && (port.empty() || port.find_first_not_of("0123456789") != std::string::npos))) {
    KMSD_LOG(LOG2_ERR, "[server] listen=[%s] is no address: listen takes an IPv4 or IPv6 address or a host name\n",
             v.c_str());
    return false;
  }
  if (has_port) {
    KMSD_LOG(LOG2_ERR,
             "[server] listen=[%s] holds a port: listen takes the address alone and the port has its own key; "
             "write listen=%s port=%s (tls_port= for the TLS port)\n",
             v.c_str(), addr.c_str(), port.c_str());
    return false;
  }
  *out = addr;
  return true;
}

// Applies one [server] value; false (logged) when it is out of range.
bool apply(KmsdConf *c, const std::string &k, const std::string &v) {
  struct IntKey {
    const char *name;
    int *dst;
    int lo, hi;
  } ints[] = {
      {"port", &c->port, 1, 65535},          {"tls_port", &c->tls_port, 0, 65535},
      {"max_conn", &c->max_conn, 1, 4096},   {"max_conn_per_ip", &c->max_conn_per_ip, 1, 4096},
      {"login_timeout", &c->login_timeout, 1, 3600}, {"read_timeout", &c->read_timeout, 1, 3600},
      {"idle_timeout", &c->idle_timeout, 1, 86400}, {"proto", &c->proto, 1, 2},
      {"park_timeout", &c->park_timeout, 1, 86400},
      {"login_fail_count", &c->login_fail_count, 0, 1000000}, {"lock_minutes", &c->lock_minutes, 1, 5256000},
      {"max_sessions_per_user", &c->max_sessions_per_user, 1, 4096},
      {"max_handles_per_user", &c->max_handles_per_user, 1, 1048576},
      {"max_parked_per_user", &c->max_parked_per_user, 0, KMSD_CTX_PARKED_MAX},
      {"batch_mib_per_user", &c->batch_mib_per_user, 1, 4096}, {"batch_wait", &c->batch_wait, 1, 3600},
      {"max_user_conn_per_ip", &c->max_user_conn_per_ip, 0, 4096},
      // Below KMSD_MEM_MIB_MIN it is raised to that (see below).
      {"mem_mib_per_user", &c->mem_mib_per_user, 1, 65536},
  };
  for (const IntKey &ik : ints) {
    if (k != ik.name) continue;
    if (!to_int(v, ik.lo, ik.hi, ik.dst)) {
      KMSD_LOG(LOG2_ERR, "[server] %s=[%s] must be a number in %d..%d\n", k.c_str(), v.c_str(), ik.lo, ik.hi);
      return false;
    }
    // The smallest budget grew when a session's TLS buffers came to count
    // against it: a value that was enough before still starts the daemon,
    // with the least that holds a lone session's largest request.
    if (ik.dst == &c->mem_mib_per_user && c->mem_mib_per_user < KMSD_MEM_MIB_MIN) {
      KMSD_LOG(LOG2_WARN, "[server] mem_mib_per_user=%d is below the least budget a session needs: %d is used\n",
               c->mem_mib_per_user, KMSD_MEM_MIB_MIN);
      c->mem_mib_per_user = KMSD_MEM_MIB_MIN;
    }
    if (ik.dst == &c->tls_port) c->tls_port_given = true;
    return true;
  }
  if (k == "read_only") {
    int b = 0;
    if (!to_int(v, 0, 1, &b)) {
      KMSD_LOG(LOG2_ERR, "[server] read_only=[%s] must be 0 or 1\n", v.c_str());
      return false;
    }
    c->read_only = b != 0;
  } else if (k == "listen") {
    return listen_value(v, &c->listen);
  } else if (k == "root") {
    c->root = v;
  } else if (k == "cert") {
    c->cert = v;
  } else if (k == "key") {
    c->key = v;
  } else if (k == "users") {
    c->users = v;
  } else if (k == "version") {
    c->version = v;
  }
  return true;
}

bool is_loopback(const std::string &addr) {
  in_addr a4;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return addr == "localhost";
}

// TLS is served when cert and key are both set (on tls_port, default 6686;
// tls_port=0 turns it off). A daemon asked for TLS that it cannot serve
// does not start: an operator who set tls_port, or only one of the two
// files, expects kmps clients to be served, and a daemon that quietly
// serves plain text alone would leave them failing without a word here.
// Nothing of the three set: plain only (said at start).
bool tls_settings_usable(const KmsdConf &c) {
  if (c.cert.empty() != c.key.empty()) {
    KMSD_LOG(LOG2_ERR, "[server] cert and key go together: %s is set, %s is not\n", c.cert.empty() ? "key" : "cert",
             c.cert.empty() ? "cert" : "key");
    return false;
  }
  if (c.cert.empty() && c.tls_port != 0 && c.tls_port_given) {
    KMSD_LOG(LOG2_ERR, "[server] tls_port=%d needs cert and key (PEM files); set both, or tls_port=0 for no TLS\n",
             c.tls_port);
    return false;
  }
  return true;
}

}  // namespace

conf_t *kmsd_ini_load(const std::string &path, const char *what) {
  struct stat st;
  const bool found = stat(path.c_str(), &st) == 0;
  if (!found || !S_ISREG(st.st_mode)) {
    KMSD_LOG(LOG2_ERR, "%s [%s] cannot be loaded: %s\n", what, path.c_str(),
             found ? "not a regular file" : strerror(errno));
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    KMSD_LOG(LOG2_ERR, "%s [%s] cannot be read\n", what, path.c_str());
    return nullptr;
  }
  conf_t *cf = nullptr;
  if (text.find('\0') != std::string::npos) {
    KMSD_LOG(LOG2_ERR, "%s [%s] holds a NUL byte: not an ini text\n", what, path.c_str());
  } else {
    cf = conf_load_str(text.c_str(), CONF_TYPE_INI);
    if (cf == nullptr) KMSD_LOG(LOG2_ERR, "%s [%s] cannot be loaded (out of memory)\n", what, path.c_str());
  }
  // A user table's text holds passwords.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  return cf;
}

bool kmsd_ini_lines_usable(const std::string &path, const char *what, bool show_values) {
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, std::pair<std::string, int>> seen;  // "section\tkey" -> value, line
  std::string raw, section;
  bool ok = true;
  int lineno = 0;
  while (std::getline(in, raw)) {
    const int first = ++lineno;
    std::string t = trimmed(raw);
    if (first == 1 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t = trimmed(t.substr(3));
    // A '\' at the end joins the next line, as the reader does.
    while (!t.empty() && t.back() == '\\' && std::getline(in, raw)) {
      lineno++;
      t = trimmed(t.substr(0, t.size() - 1) + raw);
    }
    while (!t.empty() && t.back() == '\\') t = trimmed(t.substr(0, t.size() - 1));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[' && t.back() == ']') {
      section = trimmed(t.substr(1, t.find(']') - 1));
      continue;
    }
    const size_t eq = t.find('=');
    const std::string key = eq != std::string::npos ? trimmed(t.substr(0, eq)) : "";
    if (key.empty()) {
      // The text is shown only where it holds no password.
      if (show_values)
        KMSD_LOG(LOG2_ERR, "%s [%s]:%d: [%.200s] is no section, key=value or comment\n", what, path.c_str(), first,
                 t.c_str());
      else
        KMSD_LOG(LOG2_ERR, "%s [%s]:%d: the line is no section, key=value or comment\n", what, path.c_str(), first);
      ok = false;
      continue;
    }
    const std::string value = trimmed(t.substr(eq + 1));
    auto [at, fresh] = seen.try_emplace(section + "\t" + key, value, first);
    if (!fresh && at->second.first != value && show_values)
      KMSD_LOG(LOG2_WARN, "%s [%s]:%d: [%s] %s= given again (first on line %d): [%s] is dropped, the last one [%s] "
               "is used\n", what, path.c_str(), first, section.c_str(), key.c_str(), at->second.second,
               at->second.first.c_str(), value.c_str());
    else if (!fresh && at->second.first != value)
      KMSD_LOG(LOG2_WARN, "%s [%s]:%d: [%s] %s= given again (first on line %d): the last one is used\n", what,
               path.c_str(), first, section.c_str(), key.c_str(), at->second.second);
    at->second = {value, first};
  }
  return ok;
}

int kmsd_user_conn_per_ip(const KmsdConf &c) {
  const int below = c.max_conn_per_ip > 1 ? c.max_conn_per_ip - 1 : 1;
  const int want = c.max_user_conn_per_ip > 0 ? c.max_user_conn_per_ip : c.max_conn_per_ip * 3 / 4;
  return want < 1 ? 1 : want > below ? below : want;
}

int kmsd_user_sessions_cap(const KmsdConf &c) {
  const int share = c.max_conn * 3 / 4 > 0 ? c.max_conn * 3 / 4 : 1;
  return c.max_sessions_per_user < share ? c.max_sessions_per_user : share;
}

void kmsd_usage(FILE *to) {
  fprintf(to,
          "usage: kmsd [conf=PATH] [key=value ...]\n"
          "       kmsd fingerprint [conf=PATH] [key=value ...]\n"
          "       kmsd -v | --version | -h | --help | help\n"
          "Serves one directory tree to kmcp clients (kmp:// and kmps://).\n"
          "fingerprint prints the SHA-256 fingerprint of the cert (sha256:<hex>) and exits.\n"
          "conf=PATH   the configuration file (sections [server], [log], [test])\n"
          "level=LEVEL log level: verb, dbg, info (default), warn, err\n"
          "key=value   overrides a [server] key: listen port tls_port root cert key max_conn\n"
          "            max_conn_per_ip login_timeout read_timeout idle_timeout users read_only\n"
          "            version proto login_fail_count lock_minutes max_sessions_per_user\n"
          "            max_handles_per_user max_parked_per_user batch_mib_per_user batch_wait\n"
          "            max_user_conn_per_ip mem_mib_per_user park_timeout\n"
          "Exit status: 0 after a stop by SIGTERM or SIGINT, 1 usage error, 2 start failed.\n");
}

int kmsd_conf_load(int argc, char **argv, KmsdConf *out) {
  std::vector<std::pair<std::string, std::string>> overrides;
  // A later key=value overrides an earlier one, as kmcp's arguments do; a
  // dropped value that differs is named, so "root=/a root=/b" does not serve
  // a tree the operator may not have meant without a word.
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "fingerprint") == 0) {
      out->fingerprint = true;
      continue;
    }
    const char *eq = strchr(argv[i], '=');
    if (eq == nullptr || eq == argv[i]) {
      fprintf(stderr, "kmsd: bad argument [%s]\n", argv[i]);
      kmsd_usage(stderr);
      return 1;
    }
    const std::string k(argv[i], (size_t)(eq - argv[i]));
    const std::string v(eq + 1);
    auto [seen, fresh] = given.try_emplace(k, v);
    if (!fresh && seen->second != v)
      fprintf(stderr, "kmsd: warning: %s= given twice: [%s] is dropped, the last one [%s] is used\n", k.c_str(),
              seen->second.c_str(), v.c_str());
    seen->second = v;
    if (k == "conf") {
      out->conf_path = v;
    } else if (k == "level") {
      // An unknown name is refused: its line, which names the levels, is
      // out; the usage would bury it.
      if (log2_level_from_str(v.c_str()) < 0) return 1;
      out->log_level = v;
    } else if (is_server_key(k)) {
      overrides.emplace_back(k, v);
    } else {
      fprintf(stderr, "kmsd: unknown key [%s]\n", k.c_str());
      kmsd_usage(stderr);
      return 1;
    }
  }
  if (!out->conf_path.empty()) {
    if (out->fingerprint && access(out->conf_path.c_str(), R_OK) != 0) {
      fprintf(stderr, "kmsd: conf [%s]: %s\n", out->conf_path.c_str(), strerror(errno));
      return 1;
    }
    // A file that cannot be read is named once, with the reason, before
    // the ini reader would print a line of its own for it.
    if (access(out->conf_path.c_str(), R_OK) != 0) {
      KMSD_LOG(LOG2_ERR, "conf [%s] cannot be loaded: %s\n", out->conf_path.c_str(), strerror(errno));
      return KMSD_EXIT_START_FAILED;
    }
    // A line the daemon refuses is named once, by the check below, not
    // a second time by the reader's own warning as it skips it.
    if (!kmsd_ini_lines_usable(out->conf_path, "conf", true)) return KMSD_EXIT_START_FAILED;
    conf_t *cf = kmsd_ini_load(out->conf_path, "conf");
    if (cf == nullptr) return KMSD_EXIT_START_FAILED;
    bool ok = true;
    if (!conf_names_known(cf, out->conf_path)) ok = false;
    // The log module takes a level it does not know as none given.
    const char *level = conf_get(cf, "log", "level", "");
    if (level[0] != '\0' && !log_level_known(level)) {
      KMSD_LOG(LOG2_ERR, "conf [%s]: [log] level=[%s] is no log level (verb, dbg, info, warn, err)\n",
               out->conf_path.c_str(), level);
      ok = false;
    }
    for (const char *k : kServerKeys) {
      const char *v = conf_get(cf, "server", k, CONF_NOT_EXIST_VAL);
      if (strcmp(v, CONF_NOT_EXIST_VAL) != 0 && !apply(out, k, v)) ok = false;
    }
    out->log_file = conf_get(cf, "log", "file", "");
    out->rtt_delay_ms = conf_get_int(cf, "test", "rtt_delay_ms", 0);
    out->plat = conf_get(cf, "test", "plat", out->plat.c_str());
    out->drop_after = conf_get_int(cf, "test", "drop_after", 0);
    out->bad_reply = conf_get_int(cf, "test", "bad_reply", 0);
    out->resolve_walk = conf_get_int(cf, "test", "resolve_walk", 0) != 0;
    out->batch_hold = conf_get_int(cf, "test", "batch_hold", 0) != 0;
    out->hold_request = conf_get_int(cf, "test", "hold_request", 0);
    out->hold_sub = (unsigned)conf_get_int(cf, "test", "hold_sub", 0);
    out->hold_nth = conf_get_int(cf, "test", "hold_nth", 0);
    out->unsupported_ioctl = (unsigned)conf_get_int(cf, "test", "unsupported_ioctl", 0);
    out->rdir_prefix = conf_get(cf, "test", "rdir_prefix", "");
    out->oplog_window = conf_get_int(cf, "test", "oplog_window", 0);
    out->rdir_endless = conf_get_int(cf, "test", "rdir_endless", 0) != 0;
    out->batch_cut = conf_get_int(cf, "test", "batch_cut", 0);
    out->batch_repeat = conf_get_int(cf, "test", "batch_repeat", 0);
    out->batch_junk = conf_get_int(cf, "test", "batch_junk", 0);
    // The reported version may be overridden for tests under either name.
    for (const char *k : {"ver", "version"}) {
      const char *v = conf_get(cf, "test", k, CONF_NOT_EXIST_VAL);
      if (strcmp(v, CONF_NOT_EXIST_VAL) != 0) out->version = v;
    }
    conf_close(cf);
    if (!ok) return KMSD_EXIT_START_FAILED;
  }
  for (const auto &kv : overrides)
    if (!apply(out, kv.first, kv.second)) return KMSD_EXIT_START_FAILED;
  if (out->fingerprint) return 0;
  if (out->rtt_delay_ms < 0 || out->drop_after < 0 || out->bad_reply < 0 || out->hold_nth < 0 ||
      out->oplog_window < 0 || out->batch_cut < 0 || out->batch_repeat < 0 || out->batch_junk < 0) {
    KMSD_LOG(LOG2_ERR, "[test] values must not be negative\n");
    return KMSD_EXIT_START_FAILED;
  }
  if (out->root.empty()) {
    KMSD_LOG(LOG2_ERR, "[server] root is required\n");
    return KMSD_EXIT_START_FAILED;
  }
  if (out->users.empty() && !is_loopback(out->listen)) {
    KMSD_LOG(LOG2_ERR, "[server] users is required when listen=[%s] is not a loopback address\n",
             out->listen.c_str());
    return KMSD_EXIT_START_FAILED;
  }
  if (out->tls_port != 0 && out->tls_port == out->port) {
    KMSD_LOG(LOG2_ERR, "[server] port and tls_port must differ\n");
    return KMSD_EXIT_START_FAILED;
  }
  if (!tls_settings_usable(*out)) return KMSD_EXIT_START_FAILED;
  return 0;
}

// Proxy configuration: the named proxies of the proxy file and the choice of
// the proxy for one connection.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libconf/conf.h"
#include "libnet/net_log.h"
#include "libnet/proxy.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// The stored hex password is copied into a buffer of this size first, so at
// most 255 digits (127 bytes) are read back; a longer value loads as empty.
constexpr unsigned kPwdHexSize = 256;

// The proxy file: KM_PROXY_FILE as exported by the client configuration;
// "" when unset.
const char *proxy_file(void) {
  const char *p = getenv(CONF_PROXY_ENV_FILE);
  // Callers pass the result straight on as a path, so an unset variable must not yield NULL. The
  // variable is read on each call, so a changed value counts from the next call on.
  return p ? p : "";
}

// Inverse of conf_proxy_2_id for the ids 1 to 3. Any other id, CONF_PROXY_NONE included, gets a
// text that conf_proxy_2_id refuses when the section is read back.
const char *proto_text(int32_t proto) {
  switch (proto) {
    case CONF_PROXY_HTTP: return "http";
    case CONF_PROXY_SOCKS4: return "socks4";
    case CONF_PROXY_SOCKS5: return "socks5";
    default: return "unkown";
  }
}

}  // namespace

// The match is case-sensitive, so "HTTP" is refused, and a NULL text is refused like an unknown
// one.
int conf_proxy_2_id(const char *text, vperror_t *errp) {
  if (text) {
    if (strcmp(text, "http") == 0) return CONF_PROXY_HTTP;
    if (strcmp(text, "socks4") == 0) return CONF_PROXY_SOCKS4;
    if (strcmp(text, "socks5") == 0) return CONF_PROXY_SOCKS5;
  }
  // One line: the message ends a user's error line.
  if (errp)
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy protocol [%s] Unsupported: a proxy is http, socks4 or socks5",
                text ? text : "");
  return -1;
}

int conf_proxy_load(const char *ini_path, const char *name, conf_proxy_t *rec, char *url_out, vperror_t *errp) {
  if (!ini_path || !name || !rec || !url_out) {
    if (errp) VPERROR_SET(errp, VERR_INVALID_PARAM, "conf_load [%s] failed", ini_path ? ini_path : "");
    return -1;
  }
  // Emptied before the file is opened, so each failure below leaves an empty URL instead of the
  // caller's old bytes.
  url_out[0] = '\0';
  conf_t *conf = conf_load(ini_path);
  if (!conf) {
    if (errp) VPERROR_SET(errp, VERR_INVALID_PARAM, "conf_load [%s] failed", ini_path);
    return -1;
  }
  if (!conf_sec_is_exist(conf, name)) {
    conf_close(conf);
    if (errp) VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy name [%s] does not exist", name);
    return -1;
  }
  str_safecopy(rec->proto_name, sizeof(rec->proto_name), conf_get(conf, name, "proto", ""));
  // An unknown protocol does not stop the load: rec->proto becomes -1 and errp is set, yet the
  // function can still return 0. conf_proxy_get converts the text again and refuses it there.
  rec->proto = conf_proxy_2_id(rec->proto_name, errp);
  str_safecopy(rec->ip, sizeof(rec->ip), conf_get(conf, name, "ip", ""));
  rec->port = conf_get_int(conf, name, "port", 0);
  str_safecopy(rec->user, sizeof(rec->user), conf_get(conf, name, "user", ""));
  char hex[kPwdHexSize];
  str_safecopy(hex, sizeof(hex), conf_get(conf, name, "pwd", ""));
  // The values wanted from conf have been copied into rec and hex by now, so nothing below reads
  // it.
  conf_close(conf);

  if (str_hex_decode_bin(hex, 1, rec->pwd, sizeof(rec->pwd)) < 0) {
    rec->pwd[0] = '\0';
    if (errp) VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy pwd [%s] invalid", hex);
    return -1;
  }
  // The URL carries credentials only when both parts are present. A user without a password is
  // left out of the URL but stays in rec->user.
  if (rec->user[0] && rec->pwd[0]) {
    // The URL parser decodes "%XX" in user and password.
    char user[3 * sizeof(rec->user)], pwd[3 * sizeof(rec->pwd)];
    // An escaped byte takes three characters, so 4095 bytes can grow to 12285, which with the
    // terminator fits the 12288-byte buffers.
    url_userinfo_escape(rec->user, user, sizeof(user));
    url_userinfo_escape(rec->pwd, pwd, sizeof(pwd));
    str_sprintf_s2(url_out, CONF_PROXY_URL_SIZE, "%s://%s:%s@%s:%d", rec->proto_name, user, pwd, rec->ip,
                   (int)rec->port);
  }
  else
    str_sprintf_s2(url_out, CONF_PROXY_URL_SIZE, "%s://%s:%d", rec->proto_name, rec->ip, (int)rec->port);
  return 0;
}

int conf_proxy_get_url(const char *name, char *url_out) {
  // The record takes over 9 KiB, mostly user and password, so it is kept on the heap.
  auto rec = std::make_unique<conf_proxy_t>();
  *rec = conf_proxy_t{};
  return conf_proxy_load(proxy_file(), name, rec.get(), url_out, NULL);
}

str_vector_t *conf_proxy_get_names(void) {
  conf_t *conf = conf_load(proxy_file());
  if (!conf) return NULL;
  str_vector_t *v = conf_get_secs(conf);
  conf_close(conf);
  return v;
}

// The file is loaded anew for each call, so an edit between two calls can shift the numbering.
// With three sections, index 2 reads items[1] and index 4 leaves the name empty. The result is 0
// in either case; callers must test name_out[0].
int conf_proxy_get_name(unsigned index, char *name_out) {
  if (!name_out) return 0;
  name_out[0] = '\0';
  if (index == 0) return 0;
  str_vector_t *v = conf_proxy_get_names();
  if (!v) return 0;
  if (index <= v->count && v->items[index - 1]) str_safecopy(name_out, CONF_PROXY_NAME_SIZE, v->items[index - 1]);
  str_vector_free(v);
  return 0;
}

// A result of 0 alone does not prove that rec was filled: name_out must also be non-empty.
int conf_proxy_load_by_index(unsigned index, char *name_out, conf_proxy_t *rec) {
  conf_proxy_get_name(index, name_out);
  if (!name_out || !name_out[0] || !rec) return 0;
  // conf_proxy_load refuses a NULL url_out, so it gets a scratch buffer that is then dropped.
  auto url = std::make_unique<char[]>(CONF_PROXY_URL_SIZE);
  return conf_proxy_load(proxy_file(), name_out, rec, url.get(), NULL);
}

int conf_proxy_save(const char *ini_path, const char *name, const conf_proxy_t *rec) {
  if (!ini_path || !name || !rec) return -1;
  conf_t *conf = conf_create_load(ini_path);
  if (!conf) {
    NET_LOG(LOG2_ERR, "conf_create_load %s failed\n", ini_path);
    return -1;
  }
  char hex[kPwdHexSize];
  // Encoding comes before the first conf_set, so a password that does not fit leaves the section's
  // values alone. 127 bytes make 254 digits plus the terminator and fit in 256; 128 bytes would
  // need 257.
  if (str_bin_encode_hex(rec->pwd, -1, hex, sizeof(hex)) < 0) {
    NET_LOG(LOG2_ERR, "encode data failed\n");
    conf_close(conf);
    return -1;
  }
  // The text comes from rec->proto; rec->proto_name is ignored, so a caller changing the protocol
  // must set the id.
  conf_set(conf, name, "proto", proto_text(rec->proto));
  conf_set(conf, name, "ip", rec->ip);
  conf_set_int(conf, name, "port", (int)rec->port);
  conf_set(conf, name, "user", rec->user);
  conf_set(conf, name, "pwd", hex);
  const int r = conf_save(conf);
  conf_close(conf);
  return r;
}

int conf_proxy_rename_save(const char *old_name, const char *new_name, const conf_proxy_t *rec) {
  if (!new_name) return -1;
  const char *file = proxy_file();
  if (old_name && old_name[0] && strcmp(old_name, new_name) != 0) {
    // The rename is saved and closed before conf_proxy_save loads the file again, since that load
    // has to find the section under its new name. If the later save fails, a completed rename
    // stays in the file with the old values.
    conf_t *conf = conf_load(file);
    if (conf) {
      conf_rename_sec(conf, old_name, new_name);
      conf_save(conf);
      conf_close(conf);
    }
  }
  return conf_proxy_save(file, new_name, rec);
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy_t *out, vperror_t *errp) {
  if (!out) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "no proxy record");
    return -1;
  }
  // An empty text counts as not given, so the choice moves on to the next source. A source that is
  // given but fails ends the call with an error and does not fall back to the next one.
  const bool by_url = proxy_url && proxy_url[0], by_name = proxy_name && proxy_name[0];
  // Most connections have no proxy: they take none of the 17 KiB below.
  if (!by_url && !by_name && !getenv("http_proxy")) return 1;
  // The URL text's fields point into buf; a named proxy lands in rec.
  auto buf = std::make_unique<char[]>(URL_TEXT_SIZE + 8);
  // Declared outside the branches because scheme, host, user and pwd point into buf or rec until
  // the copies into got are done.
  auto rec = std::make_unique<conf_proxy_t>();
  *rec = conf_proxy_t{};
  url_t url;
  const char *scheme, *host, *user, *pwd;
  int port;
  if (by_url) {
    if (url_parser(&url, buf.get(), URL_TEXT_SIZE + 8, proxy_url) != 0) {
      char shown[URL_TEXT_SIZE];
      VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy url [%s] invalid", url_hide_secret_fmt(proxy_url, shown));
      return -1;
    }
    scheme = url.protocol, host = url.host, user = url.user, pwd = url.passwd, port = url.port;
  } else if (by_name) {
    // Read directly and not through proxy_file, so that an unset variable gets its own message.
    const char *file = getenv(CONF_PROXY_ENV_FILE);
    if (!file) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "%%KM_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    const int r = conf_proxy_load(file, proxy_name, rec.get(), buf.get(), errp);
    if (r != 0) return r;
    char shown[URL_TEXT_SIZE];
    NET_LOG(LOG2_DBG, "use proxy=%s [%s]\n", proxy_name, url_hide_secret_fmt(buf.get(), shown));
    // The fields come from rec, not from the URL in buf, which here serves only the log line. They
    // need no unescaping, and a user without a password is kept.
    scheme = rec->proto_name, host = rec->ip, user = rec->user, pwd = rec->pwd, port = rec->port;
  } else {
    const char *env = getenv("http_proxy");
    if (!env) return 1;
    if (url_parser(&url, buf.get(), URL_TEXT_SIZE + 8, env) != 0) {
      char shown[URL_TEXT_SIZE];
      VPERROR_SET(errp, VERR_INVALID_PARAM, "env url [%s] invalid", url_safe_hide_fmt(env, shown));
      return -1;
    }
    char shown[URL_TEXT_SIZE];
    NET_LOG(LOG2_DBG, "use http_proxy=%s\n", url_hide_secret_fmt(env, shown));
    scheme = url.protocol, host = url.host, user = url.user, pwd = url.passwd, port = url.port;
  }

  // This also catches a named proxy whose protocol conf_proxy_load could not convert.
  const int proto = conf_proxy_2_id(scheme, errp);
  if (proto < 0) return -1;
  if (!host || !host[0]) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy ip is empty");
    return -1;
  }
  // 0 is also what conf_proxy_load stores when the section has no "port" key.
  if (port == 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy port is empty");
    return -1;
  }
  // A stored port is any integer; only a real port reaches the connect.
  if (port < 0 || port > 65535) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy port [%d] invalid", port);
    return -1;
  }
  // Filled aside so that a failure leaves out as it was; an over-long host
  // is emptied by the strict copy and reads as no host.
  auto got = std::make_unique<conf_proxy_t>();
  *got = conf_proxy_t{};
  str_safecopy(got->ip, sizeof(got->ip), host);
  if (!got->ip[0]) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy ip is empty");
    return -1;
  }
  // A failed copy must be an error here: an empty user means no authentication, so carrying on
  // could connect without the configured credentials.
  if (str_safecopy(got->user, sizeof(got->user), user ? user : "") != 0 ||
      str_safecopy(got->pwd, sizeof(got->pwd), pwd ? pwd : "") != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy user or pwd too long");
    return -1;
  }
  // Reached only after the last check, so out changes completely or not at all. Whole arrays are
  // copied, which also overwrites the tail of a longer earlier user or password. out->proto_name
  // is not written; callers must go by proto.
  memcpy(out->ip, got->ip, sizeof(out->ip));
  memcpy(out->user, got->user, sizeof(out->user));
  memcpy(out->pwd, got->pwd, sizeof(out->pwd));
  out->proto = proto;
  out->port = port;
  return 0;
}

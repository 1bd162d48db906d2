// Saved sessions: sections "session/<name>" of the client ini, read into a
// session record, written back, listed, and turned into URLs; "///name/path"
// texts resolved into the session's URL.
#include <string.h>

#include "libconf/conf.h"
#include "libkmcli/kmcli.h"
#include "libkmcli/kmcli_int.h"
#include "libkmcli/kmcli_log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Reads and writes saved sessions as ini sections and turns them into URLs. A lookup loads the
// file, fills a record according to its "prot" value, and the record is then rendered as a URL;
// resolving a "///name/path" text runs that chain and adds the query and path. The writing calls
// load the whole file, change one section and save it again, closing the handle on each way out.
// The calls share no state but the client path, which must have been set beforehand.
constexpr const char *kSessionPrefix = "session/";
// "session/" and a name of the record's 255 characters.
constexpr unsigned kSecSize = 8 + 256;

// The section of a session; false when the name cannot be a stored session
// (too long for the record).
bool session_sec(const char *name, char *sec) {
  // The longest name has 255 characters, which with the 8 of the prefix and the terminator fills
  // kSecSize exactly. sec is a bare pointer, so each caller must supply a buffer of that size.
  if (name == NULL || strlen(name) >= sizeof(conf_client_info_t::name)) return false;
  str_sprintf_s(sec, kSecSize, "%s%s", kSessionPrefix, name);
  return true;
}

enum field_need { kOptional, kMustFit };

// Copies [sec] key (default def) into a field of size bytes. A value that
// does not fit is logged with the file, section and key; an optional field
// then gets def, a kMustFit one fails (false).
bool read_field(conf_t *conf, const char *sec, const char *key, const char *def, char *dst, unsigned size,
                field_need need) {
  const char *v = conf_get(conf, sec, key, def);
  if (v == NULL) v = def;
  // Strictly less, to leave room for the terminator: fmod has 4 bytes, so "644" fits, while "0644"
  // is logged and replaced by the default.
  if (strlen(v) < size) {
    str_safecopy(dst, size, v);
    return true;
  }
  // Only the length is logged, not the value, since this also runs for "pwd".
  KMCLI_LOG(LOG2_WARN, "%s: [%s] %s: value of %u characters is longer than %u%s\n", g_conf_client_file, sec, key,
            (unsigned)strlen(v), size - 1, need == kMustFit ? "" : ", using the default");
  str_safecopy(dst, size, need == kMustFit ? "" : def);
  return need != kMustFit;
}

// A mode text: one to three octal digits.
bool is_mode_text(const char *s) {
  size_t n = strlen(s);
  if (n == 0 || n > 3) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '7') return false;
  }
  return true;
}

// Two checks in turn: read_field handles a text that is too long, then the digits are tested. An
// empty value or "689" therefore also ends as def, which must itself be a valid mode.
void read_mode(conf_t *conf, const char *sec, const char *key, const char *def, char *dst, unsigned size) {
  read_field(conf, sec, key, def, dst, size, kOptional);
  if (is_mode_text(dst)) return;
  KMCLI_LOG(LOG2_WARN, "%s: [%s] %s=[%s] is not an octal mode, using %s\n", g_conf_client_file, sec, key, dst, def);
  str_safecopy(dst, size, def);
}

// The kmp fields of a session; -1 with errp set when one cannot be used.
int read_kmp(conf_t *conf, const char *sec, conf_client_info_t *out, vperror_t *errp) {
  // The marker default tells a missing "ip" from an empty one; only the missing key is an error
  // here.
  const char *ip = conf_get(conf, sec, "ip", CONF_CLIENT_ERROR_VAL);
  if (ip == NULL || strcmp(ip, CONF_CLIENT_ERROR_VAL) == 0) {
    VPERROR_SET(errp, VERR_GENERAL, "Failed to get ip");
    return -1;
  }
  out->use_ssl = (uint8_t)kmcli_get_int(conf, sec, "use_ssl", 0);
  // A host, account or proxy cut short would reach another peer or identity.
  const struct {
    const char *key;
    char *dst;
    unsigned size;
  } must_fit[] = {
      {"ip", out->ip, sizeof out->ip},         {"port", out->port, sizeof out->port},
      {"user", out->user, sizeof out->user},   {"pwd", out->pwd, sizeof out->pwd},
      {"proxy", out->proxy, sizeof out->proxy},
  };
  // Stops at the first field that does not fit. The fields before it are already filled, so the
  // record must not be used after -1.
  for (const auto &f : must_fit) {
    if (!read_field(conf, sec, f.key, "", f.dst, f.size, kMustFit)) {
      VPERROR_SET(errp, VERR_GENERAL, "%s: [%s] %s is too long", g_conf_client_file, sec, f.key);
      return -1;
    }
  }
  read_field(conf, sec, "bs", "2M", out->bs, sizeof out->bs, kOptional);
  read_mode(conf, sec, "fmod", "644", out->fmod, sizeof out->fmod);
  read_mode(conf, sec, "dmod", "755", out->dmod, sizeof out->dmod);
  return 0;
}

// Works on a handle that is already open, so conf_walk_item can read many sessions from one load.
// The caller zeroes out beforehand, because "net" and "loc" return with only the name and prot
// set.
int get_info_loaded(conf_t *conf, const char *name, conf_client_info_t *out, vperror_t *errp) {
  char sec[kSecSize];
  if (!session_sec(name, sec)) {
    VPERROR_SET(errp, VERR_GENERAL, "'%s' does not exist", name != NULL ? name : "");
    return -1;
  }
  str_safecopy(out->name, sizeof out->name, name);
  const char *prot = conf_get(conf, sec, "prot", CONF_CLIENT_ERROR_VAL);
  if (prot == NULL) prot = "";
  // A section without a "prot" key counts as no session at all, whereas conf_client_is_exist asks
  // only for the section.
  if (strcmp(prot, CONF_CLIENT_ERROR_VAL) == 0) {
    VPERROR_SET(errp, VERR_GENERAL, "'%s' does not exist", name);
    return -1;
  }
  if (strcmp(prot, "net") == 0) {
    out->prot = CONF_CLIENT_PROT_NET;
    return 0;
  }
  if (strcmp(prot, "loc") == 0) {
    out->prot = CONF_CLIENT_PROT_LOC;
    return 0;
  }
  if (strcmp(prot, "kmp") != 0) {
    VPERROR_SET(errp, VERR_GENERAL, "Unsupported protocol [%s]", prot);
    return -1;
  }
  out->prot = CONF_CLIENT_PROT_KMP;
  return read_kmp(conf, sec, out, errp);
}

void conf_load_failed(vperror_t *errp) {
  KMCLI_LOG(LOG2_ERR, "conf_load [%s] failed\n", g_conf_client_file);
  VPERROR_SET(errp, VERR_GENERAL, "conf_load [%s] failed", g_conf_client_file);
}

}  // namespace

int conf_client_get_info(const char *name, conf_client_info_t *out, vperror_t *errp) {
  if (out == NULL) return -1;
  // Cleared before the file is opened, so a failed load leaves an all-zero record and not old
  // contents.
  memset(out, 0, sizeof *out);
  conf_t *conf = conf_load(g_conf_client_file);
  if (conf == NULL) {
    VPERROR_SET(errp, VERR_GENERAL, "conf_load [%s] failed", g_conf_client_file);
    return -1;
  }
  int rc = get_info_loaded(conf, name, out, errp);
  conf_close(conf);
  return rc;
}

void conf_client_info_to_url(const conf_client_info_t *info, char *out, int size) {
  if (info == NULL || out == NULL || size < 1) return;
  // The URL is built here and copied at the end, which is why an unknown prot can return with out
  // untouched.
  char url[KM_CONF_URL_SIZE];
  url[0] = '\0';
  if (info->prot == CONF_CLIENT_PROT_KMP) {
    str_safecopy(url, sizeof url, info->use_ssl != 0 ? "kmps://" : "kmp://");
    // A password is written only together with a user. The escape buffer allows three bytes for
    // each source byte, as one character can become "%XX".
    if (info->user[0] != '\0') {
      // The ini holds them as typed; the URL parser decodes "%XX".
      char esc[3 * sizeof info->pwd];
      url_userinfo_escape(info->user, esc, sizeof esc);
      str_safecat(url, sizeof url, esc);
      if (info->pwd[0] != '\0') {
        url_userinfo_escape(info->pwd, esc, sizeof esc);
        strcat_printf(url, sizeof url, ":%s", esc);
      }
      str_safecat(url, sizeof url, "@");
    }
    char host[sizeof info->ip];
    str_safecopy2(host, sizeof host, info->ip);
    // An address stored as "fe80__1" becomes "fe80::1" and is written as "[fe80::1]"; without the
    // brackets its colons could not be told from the one before the port.
    str_replace_chr(host, '_', ':');
    strcat_printf(url, sizeof url, strchr(host, ':') != NULL ? "[%s]" : "%s", host);
    bool def_port = (info->use_ssl == 0 && strcmp(info->port, "KMP_DEF_PORT") == 0) ||
                    (info->use_ssl == 1 && strcmp(info->port, "KMPS_DEF_PORT") == 0);
    // An empty port or the default marker of the chosen scheme adds nothing, leaving the default
    // port to the reader of the URL.
    if (info->port[0] != '\0' && !def_port) strcat_printf(url, sizeof url, ":%s", info->port);
    if (info->proxy[0] != '\0') url_set_query_str(url, "proxy", info->proxy);
  } else if (info->prot == CONF_CLIENT_PROT_NET) {
    str_sprintf_s(url, sizeof url, "net://%s", info->name);
  } else if (info->prot == CONF_CLIENT_PROT_LOC) {
    str_safecopy(url, sizeof url, "loc://");
  } else {
    return;
  }
  str_safecopy(out, (unsigned)size, url);
}

// No size is passed, so out must have KM_CONF_URL_SIZE bytes. When the session cannot be read, out
// is not written.
int conf_client_get_url(const char *name, char *out, vperror_t *errp) {
  conf_client_info_t info;
  if (conf_client_get_info(name, &info, errp) != 0) return -1;
  conf_client_info_to_url(&info, out, KM_CONF_URL_SIZE);
  return 0;
}

int conf_client_get_url2(const char *name, char *out, vperror_t *errp) {
  if (name == NULL || name[0] == '\0') {
    out[0] = '\0';
    return 0;
  }
  return conf_client_get_url(name, out, errp);
}

// url and out must be different buffers, because out is emptied before url is read;
// conf_client_url_resolve_inplace exists for the case where they are the same.
int conf_client_url_resolve(const char *url, char *out, vperror_t *errp) {
  if (url == NULL || out == NULL) return -1;
  out[0] = '\0';
  char text[KM_CONF_URL_SIZE];
  // Refused before the copy, so a long URL is reported and not silently cut.
  if (strlen(url) >= sizeof text) {
    VPERROR_SET(errp, VERR_GENERAL, "url longer than %d characters", KM_CONF_URL_SIZE - 1);
    return -1;
  }
  str_safecopy(text, sizeof text, url);
  url_normalize(text);
  // Tested before the "///" branch, so it covers plain URLs as well. The message shows the text
  // through url_hide_secret_fmt to keep the password out of it.
  if (url_userinfo_ok(text) == 0) {
    char shown[KM_CONF_URL_SIZE];
    VPERROR_SET(errp, VERR_INVALID_PARAM,
                "url [%s]: a \"%%\" in the user or password must be followed by two hex digits (\"%%25\" is a "
                "\"%%\" itself)",
                url_hide_secret_fmt(text, shown));
    return -1;
  }
  if (strncmp(text, "///", 3) != 0) {
    str_safecopy(out, KM_CONF_URL_SIZE, text);
    return 0;
  }
  char name[KM_CONF_URL_SIZE];
  char rest[KM_CONF_URL_SIZE];
  // Both parts have buffers as large as text itself, so neither can outgrow its own.
  url_split_name_path(text, name, rest, 1);
  if (conf_client_get_url2(name, out, errp) != 0) return -1;
  // A local session stands for the plain path that follows it.
  if (strcmp(out, "loc://") == 0) out[0] = '\0';
  char *q = strchr(rest, '?');
  int rc = 0;
  // The query is cut off rest first, so that url_append_path receives the path alone. The path
  // step is skipped once the query has failed, which keeps the error in rc.
  if (q != NULL) {
    *q = '\0';
    rc = url_append_query(out, q + 1);
  }
  if (rc == 0) rc = url_append_path(out, rest);
  if (rc != 0) {
    VPERROR_SET(errp, VERR_GENERAL, "session '%s': url longer than %d characters", name, KM_CONF_URL_SIZE - 1);
    // Drops the half-built URL, so that out is empty on failure.
    out[0] = '\0';
    return -1;
  }
  url_normalize(out);
  return 0;
}

int conf_client_url_resolve_inplace(char *url, vperror_t *errp) {
  char out[KM_CONF_URL_SIZE];
  // Resolved into a separate buffer and copied back only on success, which is what keeps url
  // unchanged on an error.
  if (conf_client_url_resolve(url, out, errp) != 0) return -1;
  str_safecopy(url, KM_CONF_URL_SIZE, out);
  return 0;
}

int conf_client_set_info(void *unused, const conf_client_info_t *info) {
  (void)unused;
  char sec[kSecSize];
  if (info == NULL || !session_sec(info->name, sec)) return -1;
  conf_t *conf = conf_create_load(g_conf_client_file);
  if (conf == NULL) {
    KMCLI_LOG(LOG2_ERR, "conf_load [%s] failed\n", g_conf_client_file);
    return -1;
  }
  int rc = 0;
  if (info->prot == CONF_CLIENT_PROT_KMP) {
    const char *keys[][2] = {
        {"prot", "kmp"},      {"ip", info->ip},       {"port", info->port}, {"user", info->user},
        {"pwd", info->pwd},   {"bs", info->bs},       {"fmod", info->fmod}, {"dmod", info->dmod},
        {"proxy", info->proxy},
    };
    rc = conf_set_int(conf, sec, "use_ssl", info->use_ssl);
    for (const auto &kv : keys) {
      // After the first failure the remaining keys are passed over and rc stays non-zero, which
      // also stops the save below.
      if (rc == 0) rc = conf_set(conf, sec, kv[0], kv[1]);
    }
  } else if (info->prot == CONF_CLIENT_PROT_NET) {
    // Only "prot" is written. Keys of an earlier "kmp" session are not removed here, but reading
    // stops at "net" and ignores them.
    rc = conf_set(conf, sec, "prot", "net");
  } else {
    KMCLI_LOG(LOG2_ERR, "cc->prot=%d error\n", (int)info->prot);
    rc = -1;
  }
  // A half-written session is never saved.
  if (rc == 0) rc = conf_save(conf);
  conf_close(conf);
  return rc == 0 ? 0 : -1;
}

int conf_client_is_exist(const char *name) {
  char sec[kSecSize];
  conf_t *conf = conf_create_load(g_conf_client_file);
  if (conf == NULL) {
    conf_load_failed(NULL);
    return -1;
  }
  // The order matters: sec is filled only when session_sec succeeds. A name too long to be stored
  // counts as not existing and gives 0.
  int found = session_sec(name, sec) && conf_sec_is_exist(conf, sec) ? 1 : 0;
  conf_close(conf);
  return found;
}

int conf_client_del(const char *name) {
  char sec[kSecSize];
  if (!session_sec(name, sec)) return -1;
  conf_t *conf = conf_load(g_conf_client_file);
  if (conf == NULL) return -1;
  // The result of the removal is not looked at, so 0 says that the file was saved, not that the
  // session had been there.
  conf_del_sec(conf, sec);
  int rc = conf_save(conf);
  conf_close(conf);
  return rc == 0 ? 0 : -1;
}

int conf_client_copy_move(const char *old_name, const char *new_name) {
  char old_sec[kSecSize];
  char new_sec[kSecSize];
  if (!session_sec(old_name, old_sec) || !session_sec(new_name, new_sec)) return -1;
  conf_t *conf = conf_load(g_conf_client_file);
  if (conf == NULL) {
    conf_load_failed(NULL);
    return -1;
  }
  // The section is renamed, not copied, so the old name is gone afterwards. The save runs only
  // when the rename succeeded.
  int rc = conf_rename_sec(conf, old_sec, new_sec);
  if (rc == 0) rc = conf_save(conf);
  conf_close(conf);
  return rc == 0 ? 0 : -1;
}

int conf_walk_item(void (*fn)(void *user, const char *name, int prot), void *user) {
  if (fn == NULL) return -1;
  conf_t *conf = conf_create_load(g_conf_client_file);
  if (conf == NULL) {
    conf_load_failed(NULL);
    return -1;
  }
  // Set on each walk, so both entries are there even with a new file. If the save fails, the walk
  // still goes on with the sections in memory.
  conf_set(conf, "session/localhost", "prot", "loc");
  conf_set(conf, "session/network", "prot", "net");
  if (conf_save(conf) != 0) KMCLI_LOG(LOG2_WARN, "%s: not saved\n", g_conf_client_file);
  str_vector_t *secs = conf_get_secs_match(conf, "session/*");
  for (uint32_t i = 0; secs != NULL && i < secs->count; ++i) {
    // The pattern guarantees the prefix, so stepping over it stays inside the string:
    // "session/nas" gives "nas". The name points into secs and is freed after the loop, so fn must
    // copy it to keep it.
    const char *name = secs->items[i] + strlen(kSessionPrefix);
    if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0) continue;
    conf_client_info_t info;
    // Needed on each round, as get_info_loaded fills only part of the record for "net" and "loc".
    memset(&info, 0, sizeof info);
    // A session that cannot be read is skipped and does not end the walk; with NULL for errp its
    // error text goes nowhere.
    if (get_info_loaded(conf, name, &info, NULL) == 0) fn(user, name, info.prot);
  }
  str_vector_free(secs);
  conf_close(conf);
  return 0;
}

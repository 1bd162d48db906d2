// The configuration directory, the two ini paths, the environment variables
// they are exported through, and the values of section "conf".
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "libkmcli/kmcli.h"
#include "libkmcli/kmcli_int.h"
#include "libkmcli/kmcli_log.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// Decides where the client's two ini files live and reads and writes the values of section "conf".
// The two global paths are the shared state: km_conf_init or km_conf_set_path fills them, and the
// getters and setters then open the client path afresh on each call, so a path must be chosen
// before values are read. The cache directory is also carried in an environment variable, which
// wins over the file when read through km_conf_get_str. Bad numbers end in a logged default, not
// in an error to the caller.
char g_conf_client_file[KM_CONF_PATH_SIZE];
char g_conf_proxy_file[KM_CONF_PATH_SIZE];

namespace {

constexpr const char *kConfSec = "conf";

struct timeout_row {
  int def;
  const char *key;
};

// The three time-outs; km_conf_get_int also recognises its keys by this table.
constexpr timeout_row kTimeouts[] = {
    {6, "connect_timeout"},
    {15, "read_timeout"},
    {8, "write_timeout"},
};

// The result points into the static table, so it needs no release and stays valid. The match is
// exact and case-sensitive.
const timeout_row *find_timeout(const char *key) {
  if (key == NULL) return NULL;
  for (const auto &row : kTimeouts) {
    if (strcmp(row.key, key) == 0) return &row;
  }
  return NULL;
}

// The row's value from a loaded file (NULL: the default), range-checked.
int timeout_value(conf_t *conf, const timeout_row &row) {
  if (conf == NULL) return row.def;
  int v = kmcli_get_int(conf, kConfSec, row.key, row.def);
  // Both limits are allowed: read_timeout=600 is used as it is, while 0 or 601 is logged and
  // becomes 15.
  if (v < KM_CONF_TIMEOUT_MIN || v > KM_CONF_TIMEOUT_MAX) {
    KMCLI_LOG(LOG2_WARN, "%s: [%s] %s=%d outside %d..%d seconds, using %d\n", g_conf_client_file, kConfSec,
              row.key, v, KM_CONF_TIMEOUT_MIN, KM_CONF_TIMEOUT_MAX, row.def);
    return row.def;
  }
  return v;
}

void export_proxy_file() {
  if (os_setenv(KM_ENV_PROXY_FILE, g_conf_proxy_file, 1) != 0) {
    KMCLI_LOG(LOG2_ERR | LOG2_ERRNO, "setenv %s=[%s] failed\n", KM_ENV_PROXY_FILE, g_conf_proxy_file);
  }
}

void export_cache(const char *dir) {
  if (os_setenv(KM_ENV_CACHE, dir, 1) != 0) {
    KMCLI_LOG(LOG2_ERR | LOG2_ERRNO, "setenv %s=[%s] failed\n", KM_ENV_CACHE, dir);
  }
}

// The user's own configuration directory into out: $XDG_CONFIG_HOME/kmcp
// when that is an absolute path, else $HOME/.config/kmcp. false when neither
// is set or the path does not fit.
bool user_conf_dir(char *out, int size) {
  const char *xdg = os_getenv("XDG_CONFIG_HOME");
  // Emptied first so that a false return leaves an empty string, and so that the tests below can
  // tell whether path_join produced anything.
  out[0] = '\0';
  // With XDG_CONFIG_HOME=/srv/cfg the result is /srv/cfg/kmcp. A relative value is passed over in
  // favour of HOME, but an absolute one whose join comes back empty gives false without trying
  // HOME.
  if (xdg != NULL && xdg[0] == '/') {
    path_join(out, size, xdg, KM_CONF_USER_SUBDIR);
    return out[0] != '\0';
  }
  const char *home = os_getenv("HOME");
  if (home == NULL || home[0] != '/') return false;
  char base[KM_CONF_PATH_SIZE];
  path_join(base, sizeof base, home, ".config");
  if (base[0] != '\0') path_join(out, size, base, KM_CONF_USER_SUBDIR);
  return out[0] != '\0';
}

}  // namespace

conf_t *kmcli_load_existing(void) {
  // Looking for the file first keeps the ordinary unconfigured case out of the log. A non-NULL
  // result belongs to the caller, who closes it with conf_close.
  if (g_conf_client_file[0] == '\0' || os_is_file(g_conf_client_file) != 1) return NULL;
  return conf_load(g_conf_client_file);
}

int kmcli_get_int(conf_t *conf, const char *sec, const char *key, int def) {
  // NULL as the default tells a missing key from a present one, so a missing key returns def
  // without a warning.
  const char *v = conf_get(conf, sec, key, NULL);
  if (v == NULL) return def;
  while (*v == ' ' || *v == '\t') ++v;
  if (*v == '\0') return def;
  // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise spoil a good number.
  errno = 0;
  char *end = NULL;
  long n = strtol(v, &end, 10);
  while (end != NULL && (*end == ' ' || *end == '\t')) ++end;
  // "15 " passes because trailing blanks were skipped; "15s" stops at the "s" and gives def. Text
  // without digits leaves end at v. 3000000000 fails the INT_MAX test where long has 64 bits and
  // gives ERANGE where it has 32.
  if (end == v || end == NULL || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
    KMCLI_LOG(LOG2_WARN, "%s: [%s] %s=[%s] is not a whole number, using %d\n", g_conf_client_file, sec, key, v,
              def);
    return def;
  }
  return (int)n;
}

// The client path has to be set before the cache directory is looked up, because km_conf_get_str
// reads the file at that path. When KM_CACHE is already set, the lookup returns it, and the same
// value is exported again.
void km_conf_use_dir(const char *dir) {
  path_join(g_conf_client_file, sizeof g_conf_client_file, dir, KM_CONF_CLIENT_NAME);
  path_join(g_conf_proxy_file, sizeof g_conf_proxy_file, dir, KM_CONF_PROXY_NAME);
  export_proxy_file();
  char cache[KM_CONF_PATH_SIZE];
  km_conf_get_str("cache_dir", cache, sizeof cache);
  if (cache[0] != '\0') export_cache(cache);
}

int km_conf_try_dir(const char *dir) {
  if (dir == NULL) return -1;
  // The global path is written before the test, since that is the path being tested. After a -1 it
  // still names the failed candidate, and km_conf_init replaces or clears it.
  path_join(g_conf_client_file, sizeof g_conf_client_file, dir, KM_CONF_CLIENT_NAME);
  if (g_conf_client_file[0] == '\0' || os_is_file(g_conf_client_file) != 1) return -1;
  km_conf_use_dir(dir);
  return 0;
}

int km_conf_init(void) {
  // A non-empty client path is the mark that a directory was already chosen, for example by
  // km_conf_set_path.
  if (g_conf_client_file[0] != '\0') return 0;
  // Never the working directory: the file sets which certificates are
  // trusted, and a run started from a directory someone else can write to
  // (a cron job's, a download folder) must not take its trust from there.
  const char *env = os_getenv(KM_ENV_CONF_DIR);
  // A directory named in the environment without a client ini does not end the search; the next
  // candidates are still tried.
  if (env != NULL && env[0] != '\0' && km_conf_try_dir(env) == 0) return 0;
  char user[KM_CONF_PATH_SIZE];
  const bool have_user = user_conf_dir(user, sizeof user);
  if (have_user && km_conf_try_dir(user) == 0) return 0;
  char exe[KM_CONF_PATH_SIZE];
  const bool have_exe = os_exe_get_dir(exe, sizeof exe) == 0 && exe[0] != '\0';
  if (have_exe && km_conf_try_dir(exe) == 0) return 0;
  // No candidate held the file, so a directory is chosen for a file that may be created later by a
  // setter. The order differs from the search above: there the user's directory is tried first,
  // here the executable's is preferred.
  if (have_exe || have_user) {
    km_conf_use_dir(have_exe ? exe : user);
    return 0;
  }
  KMCLI_LOG(LOG2_WARN, "no configuration directory: neither the executable's nor $HOME is known\n");
  // A failed try of the environment's directory may have left its path behind, so both are cleared
  // to mean "unknown".
  g_conf_client_file[0] = g_conf_proxy_file[0] = '\0';
  return 0;
}

// Unlike km_conf_try_dir, this does not ask whether the ini exists, and it replaces paths chosen
// earlier.
int km_conf_set_path(const char *dir) {
  const char *use = dir != NULL ? dir : "";
  const char *env = os_getenv(KM_ENV_CONF_DIR);
  if (env != NULL && env[0] != '\0') {
    KMCLI_LOG(LOG2_DBG, "use env_conf_dir=[%s]\n", env);
    use = env;
  }
  KMCLI_LOG(LOG2_VERB, "path=[%s] epath=[%s]\n", dir != NULL ? dir : "", use);
  path_join(g_conf_client_file, sizeof g_conf_client_file, use, KM_CONF_CLIENT_NAME);
  path_join(g_conf_proxy_file, sizeof g_conf_proxy_file, use, KM_CONF_PROXY_NAME);
  export_proxy_file();
  char cache[KM_CONF_PATH_SIZE];
  km_conf_get_str("cache_dir", cache, sizeof cache);
  export_cache(cache);
  KMCLI_LOG(LOG2_VERB, "conf_client=[%s] conf_proxy=[%s]\n", g_conf_client_file, g_conf_proxy_file);
  return 0;
}

namespace {

// Every key of [conf] and of a session section that this client reads.
constexpr const char *kConfKeys[] = {"connect_timeout", "read_timeout", "write_timeout", "cache_dir", "pin", "ca"};
// Shown in the error text only; the check uses the array above, so a new key must be added to
// both. The same holds for the session pair below.
constexpr const char *kConfKeyList = "connect_timeout, read_timeout, write_timeout, cache_dir, pin, ca";
constexpr const char *kSessionKeys[] = {"prot", "ip",  "port", "user", "pwd",  "use_ssl",
                                        "bs",   "fmod", "dmod", "proxy"};
constexpr const char *kSessionKeyList = "prot, ip, port, user, pwd, use_ssl, bs, fmod, dmod, proxy";

// N is deduced from the array, so a list can grow without a count to maintain.
template <size_t N>
bool one_of(const char *k, const char *const (&list)[N]) {
  for (const char *w : list)
    if (strcmp(k, w) == 0) return true;
  return false;
}

}  // namespace

int km_conf_check(void) {
  conf_t *conf = kmcli_load_existing();
  if (conf == NULL) return 0;
  int ret = 0;
  str_vector_t *secs = conf_get_secs(conf);
  for (uint32_t i = 0; secs != NULL && i < secs->count; i++) {
    const char *sec = secs->items[i] != NULL ? secs->items[i] : "";
    const bool is_conf = strcmp(sec, kConfSec) == 0;
    // "session/" has 8 characters, so sec[8] is the first one of the name; a bare "session/" is
    // reported as unknown. The index is read only after all 8 matched, which keeps it inside the
    // string.
    const bool is_session = strncmp(sec, "session/", 8) == 0 && sec[8] != '\0';
    if (!is_conf && !is_session) {
      KMCLI_LOG(LOG2_ERR, "conf [%s]: unknown section [%s]; the sections are [conf] and [session/NAME]\n",
                g_conf_client_file, sec);
      ret = -1;
      continue;
    }
    str_vector_t *keys = conf_get_keys(conf, sec);
    for (uint32_t j = 0; keys != NULL && j < keys->count; j++) {
      const char *k = keys->items[j] != NULL ? keys->items[j] : "";
      // Each kind of section has its own list: "port" is known in a session but stray in [conf].
      if (is_conf ? one_of(k, kConfKeys) : one_of(k, kSessionKeys)) continue;
      KMCLI_LOG(LOG2_ERR, "conf [%s]: [%s] unknown key [%s]; the keys are %s\n", g_conf_client_file, sec, k,
                is_conf ? kConfKeyList : kSessionKeyList);
      ret = -1;
    }
    if (keys != NULL) str_vector_free(keys);
  }
  if (secs != NULL) str_vector_free(secs);
  conf_close(conf);
  return ret;
}

int km_conf_get_int(const char *key) {
  // An unknown key is turned away before any file is opened.
  const timeout_row *row = find_timeout(key);
  if (row == NULL) return 0;
  conf_t *conf = kmcli_load_existing();
  int v = timeout_value(conf, *row);
  conf_close(conf);
  return v;
}

int km_conf_get_str(const char *key, char *out, int size) {
  if (out == NULL || size < 1) return -1;
  out[0] = '\0';
  if (key == NULL) return 0;
  if (strcmp(key, "cache_dir") == 0) {
    const char *env = os_getenv(KM_ENV_CACHE);
    // Being set is enough: an empty KM_CACHE also wins and gives "", without a look at the file.
    if (env != NULL) {
      str_safecopy(out, (unsigned)size, env);
      return 0;
    }
  }
  if (km_conf_get_text(key, out, size) == 0 && out[0] != '\0') path_normalize(out);
  return 0;
}

int km_conf_get_text(const char *key, char *out, int size) {
  if (out == NULL || size < 1) return -1;
  out[0] = '\0';
  if (key == NULL) return 0;
  conf_t *conf = kmcli_load_existing();
  if (conf == NULL) return 0;
  const char *v = conf_get(conf, kConfSec, key, "");
  // A value that does not fit is dropped whole, because a shortened path or name would point at
  // something else.
  if (v != NULL && str_safecopy(out, (unsigned)size, v) != 0) {
    out[0] = '\0';
    KMCLI_LOG(LOG2_WARN, "%s: [%s] %s: value longer than %d characters, ignored\n", g_conf_client_file, kConfSec,
              key, size - 1);
  }
  conf_close(conf);
  return 0;
}

namespace {

int set_conf_value(const char *key, const char *value) {
  if (key == NULL || value == NULL) return -1;
  conf_t *conf = conf_create_load(g_conf_client_file);
  if (conf == NULL) {
    KMCLI_LOG(LOG2_ERR, "conf_create_load [%s] fail\n", g_conf_client_file);
    return -1;
  }
  // The save runs only after the value was stored, so a failed conf_set leaves the file as it was.
  int rc = conf_set(conf, kConfSec, key, value) == 0 && conf_save(conf) == 0 ? 0 : -1;
  if (rc != 0) KMCLI_LOG(LOG2_ERR, "%s: [%s] %s not saved\n", g_conf_client_file, kConfSec, key);
  conf_close(conf);
  return rc;
}

}  // namespace

int km_conf_set_int(const char *key, int value) {
  char buf[32];
  str_sprintf_s(buf, sizeof buf, "%d", value);
  return set_conf_value(key, buf);
}

int km_conf_set_str(const char *key, const char *value) {
  // km_conf_get_str prefers the environment to the file, so without this export the process would
  // go on reading the old directory. The export stands even if the save then fails.
  if (key != NULL && value != NULL && strcmp(key, "cache_dir") == 0) export_cache(value);
  return set_conf_value(key, value);
}

int km_conf_set_url_timeout(char *url) {
  if (url == NULL) return 0;
  conf_t *conf = kmcli_load_existing();
  for (const auto &row : kTimeouts) {
    // One loaded handle serves all three rows. A time-out already in the URL is kept; with no file
    // the missing ones become 6, 15 and 8.
    url_set_query_int(url, row.key, timeout_value(conf, row), URL_QUERY_SET_NOT_EXIST);
  }
  conf_close(conf);
  return 0;
}

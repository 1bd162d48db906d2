// Client configuration: where "km_client.ini" and "km_proxy.ini" live, the
// connection time-outs of section "conf", and saved sessions (sections
// "session/<name>") that turn into URLs.
//
// The two paths and the environment variables KM_PROXY_FILE and KM_CACHE are
// set once at start-up on the main thread (km_conf_init) and only read
// afterwards. Every other call loads the ini file, reads or changes it, saves
// when it changed something and closes it again; nothing is cached. The file
// is not locked: two writers overwrite each other's saves.
//
// The ini file is user input: a value that is not a whole number, lies
// outside its range or does not fit its field is logged with the file, the
// section and the key, and the key's default is used instead (a session's
// host, port, user, password or proxy that does not fit fails the lookup).
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"

#define KM_CONF_PATH_SIZE 4096
#define KM_CONF_URL_SIZE 8192

#define KM_CONF_CLIENT_NAME "km_client.ini"
#define KM_CONF_PROXY_NAME "km_proxy.ini"
#define KM_ENV_CONF_DIR "KM_ENV_CONF_DIR"
#define KM_ENV_PROXY_FILE "KM_PROXY_FILE"
#define KM_ENV_CACHE "KM_CACHE"
// The user's configuration directory is this one below $XDG_CONFIG_HOME
// (else below $HOME/.config).
#define KM_CONF_USER_SUBDIR "kmcp"

// Time-outs in seconds; a configured value outside this range gets the
// key's default.
#define KM_CONF_TIMEOUT_MIN 1
#define KM_CONF_TIMEOUT_MAX 600

// Session kinds.
#define CONF_CLIENT_PROT_LOC 2  // "loc": the local file system
#define CONF_CLIENT_PROT_NET 3  // "net": network browser entry
#define CONF_CLIENT_PROT_KMP 4  // "kmp": a kmsd daemon

// The default of a lookup that tells a missing "prot" or "ip" key from an
// empty one.
#define CONF_CLIENT_ERROR_VAL "error_val!!!"

// Process-wide paths, empty until set.
extern char g_conf_client_file[KM_CONF_PATH_SIZE];
extern char g_conf_proxy_file[KM_CONF_PATH_SIZE];

// One saved session. For "loc" and "net" only prot and name are filled.
typedef struct conf_client_info_s {
  int32_t prot;  // CONF_CLIENT_PROT_*
  char name[256];
  uint8_t use_ssl;  // non-zero: "kmps"
  char ip[256];     // '_' stands for ':' (IPv6)
  char port[32];    // "" or a default marker: the default port
  char user[256];
  char pwd[256];
  char bs[8];
  char fmod[4];
  char dmod[4];
  char proxy[256];  // a proxy name of "km_proxy.ini"
} conf_client_info_t;

// ---- Directory and paths ---------------------------------------------------------

// Picks the configuration directory once: the first of KM_ENV_CONF_DIR (set
// and non-empty), the user's directory ($XDG_CONFIG_HOME/kmcp when that
// variable is an absolute path, else $HOME/.config/kmcp) and the
// executable's directory that holds a regular "km_client.ini"; when none
// does, the executable's directory all the same (the user's when the
// executable's is unknown; both paths stay empty, logged, when neither is
// known). The working directory is never looked at. Does nothing when
// g_conf_client_file is set. 0.
int km_conf_init(void);
// Uses dir, or KM_ENV_CONF_DIR when that is set and non-empty; exports
// KM_PROXY_FILE and KM_CACHE (even an empty one). 0.
int km_conf_set_path(const char *dir);
// 0 and km_conf_use_dir(dir) when dir holds a regular "km_client.ini";
// else -1 (g_conf_client_file names the file looked for).
int km_conf_try_dir(const char *dir);
// Both paths inside dir; KM_PROXY_FILE exported; KM_CACHE exported with
// "cache_dir" when that is not empty.
void km_conf_use_dir(const char *dir);

// Checks the chosen "km_client.ini" (when there is one): every section is
// [conf] or [session/NAME], and every key one this client reads there; a
// misspelt key ("cache_dri=") would leave its default in force without a
// word. Each stray section or key is logged at error, "conf [PATH]: [SEC]
// unknown key [KEY]; the keys are ...". 0 when all are known (or there is
// no file), -1 otherwise. Run after km_conf_init.
int km_conf_check(void);

// ---- Values of section "conf" -----------------------------------------------------

// "connect_timeout" (6), "read_timeout" (15) or "write_timeout" (8) from
// [conf], the default when the file does not load, the key is missing or its
// value is malformed or outside 1..600; 0 for any other key.
int km_conf_get_int(const char *key);
// out = the [conf] value (default ""), normalised as a path; for "cache_dir"
// a set KM_CACHE is copied unchanged instead. 0; -1 for a NULL out or a size
// below 1.
int km_conf_get_str(const char *key, char *out, int size);
// out = the [conf] value as the file holds it (default ""), not read as a
// path and KM_CACHE not consulted; a value longer than size - 1 is logged and
// gives "". 0; -1 for a NULL out or a size below 1.
int km_conf_get_text(const char *key, char *out, int size);
// Set [conf] key in the client ini (created when absent) and save. 0, or -1
// when the file does not load, the value cannot be stored or the save
// fails. Setting "cache_dir" exports KM_CACHE first.
int km_conf_set_int(const char *key, int value);
int km_conf_set_str(const char *key, const char *value);
// Adds connect_timeout, read_timeout and write_timeout (km_conf_get_int) to
// the query of url (KM_CONF_URL_SIZE bytes, in place) where the key is not
// there yet. 0.
int km_conf_set_url_timeout(char *url);

// ---- Sessions ------------------------------------------------------------------------

// Reads the session name into out. -1 with errp (code -1) holding
// "conf_load [%s] failed", "'%s' does not exist", "Unsupported protocol [%s]"
// or "Failed to get ip"; errp may be NULL.
int conf_client_get_info(const char *name, conf_client_info_t *out, vperror_t *errp);
// The session as a URL into out (size bytes, strict): "kmp[s]://[user[:pwd]@]
// host[:port][?proxy=name]", "net://name" or "loc://". out is untouched for
// an unknown prot.
void conf_client_info_to_url(const conf_client_info_t *info, char *out, int size);
// conf_client_get_info, then conf_client_info_to_url into out (8192 bytes).
int conf_client_get_url(const char *name, char *out, vperror_t *errp);
// As conf_client_get_url; an empty or NULL name empties out and gives 0.
int conf_client_get_url2(const char *name, char *out, vperror_t *errp);
// out (8192 bytes) = url normalised; a "///name/path?query" text becomes the
// session's URL with the path and query added ("loc" sessions give the plain
// path). 0, or -1 with errp when the session cannot be read or the result
// does not fit, or (VERR_INVALID_PARAM, the URL named without its password)
// when the user or password holds a malformed "%" escape.
int conf_client_url_resolve(const char *url, char *out, vperror_t *errp);
// The same, in place in url (8192 bytes); url is unchanged on failure.
int conf_client_url_resolve_inplace(char *url, vperror_t *errp);
// Writes the session (prot "kmp" with every field, or "net"); the first
// argument is not read. 0, or -1 when the file does not load, the prot is
// neither, a value cannot be stored or the save fails (nothing is saved).
int conf_client_set_info(void *unused, const conf_client_info_t *info);
// 1 when the session exists, 0 when not, -1 when the file does not load.
int conf_client_is_exist(const char *name);
// Removes the session from an existing file. 0 / -1.
int conf_client_del(const char *name);
// Renames the session old_name to new_name. 0, or -1 when the file does not
// load, old_name is missing, new_name exists or the save fails.
int conf_client_copy_move(const char *old_name, const char *new_name);
// Makes sure the sessions "localhost" (loc) and "network" (net) exist, then
// calls fn for every session that reads, in file order, except "network" and
// "_Quick_Connection". 0 / -1.
int conf_walk_item(void (*fn)(void *user, const char *name, int prot), void *user);

// The user table: one ini section per user with "pwd" (the plain password,
// which the key login needs), optional "root" below the export root,
// "read_only", the identity "uid" and "gid" (ids or names) and "owners". The file holds passwords, so it must not be readable by
// group or others.
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "kmsd.h"
#include "libconf/conf.h"

namespace {

struct Entry {
  std::string name;
  std::string pwd;
  KmsdUser info;
};

// Reads and checks the whole file before anything changes.
bool read_table(const std::string &path, std::vector<Entry> *out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    KMSD_LOG(LOG2_ERR | LOG2_ERRNO, "user table [%s] cannot be read: ", path.c_str());
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    KMSD_LOG(LOG2_ERR, "user table [%s] is readable by group or others (mode %03o); it holds passwords: chmod 600 it\n",
             path.c_str(), (unsigned)(st.st_mode & 0777));
    return false;
  }
  conf_t *cf = conf_load(path.c_str());
  if (cf == nullptr) {
    KMSD_LOG(LOG2_ERR, "user table [%s] cannot be parsed\n", path.c_str());
    return false;
  }
  bool ok = true;
  str_vector_t *secs = conf_get_secs(cf);
  const int n = secs != nullptr ? (int)secs->count : 0;
  for (int i = 0; i < n; i++) {
    Entry e;
    e.name = secs->items[i] != nullptr ? secs->items[i] : "";
    if (e.name.empty()) continue;  // keys before the first section
    e.pwd = conf_get(cf, e.name.c_str(), "pwd", "");
    e.info.root = conf_get(cf, e.name.c_str(), "root", "");
    e.info.read_only = conf_get_int(cf, e.name.c_str(), "read_only", 0) != 0;
    e.info.owners = conf_get_int(cf, e.name.c_str(), "owners", 0) != 0;
    for (const bool group : {false, true}) {
      const char *key = group ? "gid" : "uid";
      const std::string v = conf_get(cf, e.name.c_str(), key, "");
      if (!v.empty() && kmsd_identity_parse_id(v, group, group ? &e.info.gid : &e.info.uid) != 0) {
        KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] %s [%s] is no %s of this system\n", path.c_str(),
                 e.name.c_str(), key, v.c_str(), group ? "group" : "user");
        ok = false;
      }
    }
    if (e.pwd.empty()) {
      KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] has no pwd\n", path.c_str(), e.name.c_str());
      ok = false;
    } else if (!kmsd_path_is_clean(e.info.root.c_str(), (int)e.info.root.size())) {
      KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] root [%s] must stay below the export root\n", path.c_str(),
               e.name.c_str(), e.info.root.c_str());
      ok = false;
    }
    out->push_back(std::move(e));
  }
  if (secs != nullptr) str_vector_free(secs);
  conf_close(cf);
  if (ok && out->empty()) {
    KMSD_LOG(LOG2_ERR, "user table [%s] holds no user\n", path.c_str());
    ok = false;
  }
  return ok;
}

void wipe(std::vector<Entry> *v) {
  for (Entry &e : *v)
    if (!e.pwd.empty()) libpwd_wipe(e.pwd.data(), e.pwd.size());
}

void collect_name(void *arg, const char *user, void *) { static_cast<std::vector<std::string> *>(arg)->push_back(user); }

}  // namespace

int kmsd_users_load(const KmsdConf &conf, const std::string &path, KmsdUsers *into) {
  std::vector<Entry> table;
  if (!read_table(path, &table)) {
    wipe(&table);
    return -1;
  }
  char err[LIBPWD_ERR_SIZE] = "";
  bool ok = true;
  if (into->pwd == nullptr) {
    libpwd_param_t p = {};
    p.user = table[0].name.c_str();
    p.pwd = table[0].pwd.c_str();
    p.login_fail_count = conf.login_fail_count;
    p.lock_minutes = conf.lock_minutes;
    into->pwd = libpwd_init(&p);
    if (!libpwd_user_exists(into->pwd, p.user)) ok = false;  // refused and logged by the module
  }
  for (const Entry &e : table) {
    const int rc = libpwd_user_exists(into->pwd, e.name.c_str())
                       ? libpwd_user_modify(into->pwd, e.name.c_str(), e.pwd.c_str(), err)
                       : libpwd_user_add(into->pwd, e.name.c_str(), e.pwd.c_str(), nullptr, err);
    if (rc != 0) {
      KMSD_LOG(LOG2_ERR, "user table [%s]: %s\n", path.c_str(), err);
      ok = false;
    }
  }
  std::vector<std::string> known;
  libpwd_user_foreach(into->pwd, collect_name, &known);
  std::map<std::string, KmsdUser> info;
  for (const Entry &e : table) info[e.name] = e.info;
  for (const std::string &name : known)
    if (info.find(name) == info.end()) libpwd_user_del(into->pwd, name.c_str());
  {
    std::lock_guard<std::mutex> g(into->mu);
    into->info.swap(info);
  }
  wipe(&table);
  KMSD_LOG(LOG2_INFO, "user table [%s]: %d users\n", path.c_str(), (int)table.size());
  return ok ? 0 : -1;
}

void kmsd_users_free(KmsdUsers *u) {
  if (u == nullptr) return;
  libpwd_exit(u->pwd);
  u->pwd = nullptr;
}

bool kmsd_users_get(KmsdUsers *u, const std::string &user, KmsdUser *out) {
  std::lock_guard<std::mutex> g(u->mu);
  const auto it = u->info.find(user);
  if (it == u->info.end()) return false;
  *out = it->second;
  return true;
}

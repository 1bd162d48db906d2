// The user table: one ini section per user with "pwd" (the plain password,
// which the key login needs), optional "root" below the export root,
// "read_only", the identity "uid" and "gid" (ids or names) and "owners". The file holds passwords, so it must not be readable by
// group or others.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <vector>

#include "kmsd.h"
#include "libconf/conf.h"
#include "libpal/string/str_escape.h"

namespace {

struct Entry {
  std::string name;
  std::string pwd;
  KmsdUser info;
};

// The byte of text a user name or password cannot hold: a control byte,
// which the ini reader cannot carry whole, or one the password store
// reserves (STR_NAME_RESERVED: ';', '#' and blanks also end or cut an ini
// value, quotes end it, a '\\' at the end of a line joins the next). -1 when
// there is none.
int bad_credential_byte(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || strchr(STR_NAME_RESERVED, c) != nullptr) return c;
  return -1;
}

std::string byte_text(int c) {
  char shown[8];
  if (c > 0x20 && c < 0x7f)
    snprintf(shown, sizeof shown, "'%c'", c);
  else if (c == ' ')
    snprintf(shown, sizeof shown, "a blank");
  else
    snprintf(shown, sizeof shown, "0x%02x", c);
  return shown;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// What the ini reader would make of a value other than the text written
// ("" when it takes the text whole): it ends an unquoted value at ";" or
// "#", drops blanks at the end of the line, and takes a quoted value up to
// its next quote.
const char *value_cut(const std::string &line_end_trimmed, const std::string &value) {
  if (!line_end_trimmed.empty() && is_blank_byte(line_end_trimmed.back()))
    return "ends in a blank, which the reader would drop";
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    const size_t close = value.find(value[0], 1);
    if (close == std::string::npos) return "opens a quote it does not close";
    if (close + 1 != value.size()) return "goes on after its closing quote, which the reader would drop";
    return "";
  }
  if (value.find_first_of(";#") != std::string::npos) return "holds \";\" or \"#\", where the reader would end it";
  return "";
}

// Every line of the table must mean to the ini reader what it says: a
// section name or a value the reader would cut or trim (root=areas/carol#2
// read as areas/carol, "[ann]x]" as user ann, a blank at the end of a
// root) would serve another account or directory than the one written.
// Every user name and pwd value must also be free of the bytes above, so
// that the password the login checks is the one written. One line names
// the line number, the user and the key (never a pwd value); a reserved
// byte, the user and the byte. Any other
// byte (UTF-8 included) reaches the login key as written; one pair of
// quotes around a value is allowed and is no part of it.
bool table_lines_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string raw, section;
  bool ok = true;
  auto trim = [](const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r\v\f");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\v\f") - b + 1);
  };
  // The line end of a file written with CR LF is no blank of a value.
  auto line_of = [](std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  };
  const char *reserved = "which a user name or password cannot hold (control bytes and ; / \\ \" ' ? : @ # blank)";
  int lineno = 0;
  while (std::getline(in, raw)) {
    const int first = ++lineno;
    std::string line = line_of(raw);
    if (first == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // A "\\" at the end joins the next line, as the reader does.
    while (!trim(line).empty() && trim(line).back() == '\\' && std::getline(in, raw)) {
      lineno++;
      const std::string t = trim(line);
      line = t.substr(0, t.size() - 1) + line_of(raw);
    }
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[' && t.back() == ']') {
      const std::string inner = t.substr(1, t.size() - 2);
      section = trim(inner.substr(0, inner.find(']')));
      const char *why = inner.find(']') != std::string::npos ? "holds a \"]\", where the reader would end the name"
                        : inner != trim(inner)                 ? "has blanks inside its brackets, which the reader would drop"
                                                               : "";
      if (why[0] != '\0') {
        KMSD_LOG(LOG2_ERR, "user table [%s]:%d: the section [%s] %s\n", path.c_str(), first, inner.c_str(), why);
        ok = false;
        continue;
      }
      const int c = bad_credential_byte(section);
      if (c >= 0) {
        KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] holds %s, %s\n", path.c_str(), section.c_str(),
                 byte_text(c).c_str(), reserved);
        ok = false;
      }
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;  // refused by the line check before
    const std::string key = trim(t.substr(0, eq));
    const std::string value = trim(t.substr(eq + 1));
    if (key == "pwd") {
      std::string v = value;
      if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
      const int c = bad_credential_byte(v);
      if (c >= 0) {
        KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] pwd holds %s, %s\n", path.c_str(), section.c_str(),
                 byte_text(c).c_str(), reserved);
        ok = false;
        continue;
      }
    }
    const char *why = value_cut(line, value);
    if (why[0] != '\0') {
      KMSD_LOG(LOG2_ERR,
               "user table [%s]:%d: user [%s] %s= %s: write the value whole in double quotes (%s=\"...\")\n",
               path.c_str(), first, section.c_str(), key.c_str(), why, key.c_str());
      ok = false;
    }
  }
  return ok;
}

// Every key of a user's section is one the daemon reads: a misspelt
// "readonly" or "roto" would leave the user writing, or served the whole
// export, without a word.
bool user_keys_known(conf_t *cf, const std::string &path, const std::string &user) {
  static const char *const known[] = {"pwd", "root", "read_only", "owners", "uid", "gid"};
  bool ok = true;
  str_vector_t *keys = conf_get_keys(cf, user.c_str());
  for (uint32_t j = 0; keys != nullptr && j < keys->count; j++) {
    const char *k = keys->items[j] != nullptr ? keys->items[j] : "";
    bool found = false;
    for (const char *name : known) found = found || strcmp(k, name) == 0;
    if (found) continue;
    KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] unknown key [%s]; the keys are pwd, root, read_only, owners, uid, gid\n",
             path.c_str(), user.c_str(), k);
    ok = false;
  }
  if (keys != nullptr) str_vector_free(keys);
  return ok;
}

// A 0/1 key of a user's section (absent: 0). Any other text is refused:
// "read_only=yes" read as a number is 0, a user meant read-only served
// writes.
bool user_flag(conf_t *cf, const std::string &path, const std::string &user, const char *key, bool *out) {
  const std::string v = conf_get(cf, user.c_str(), key, "0");
  if (v != "0" && v != "1") {
    KMSD_LOG(LOG2_ERR, "user table [%s]: user [%s] %s=[%s] must be 0 or 1\n", path.c_str(), user.c_str(), key,
             v.c_str());
    *out = false;
    return false;
  }
  *out = v == "1";
  return true;
}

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
  // The ini reader says only that it could not open the file: the reason
  // (a daemon started as a user who may not read it) comes from here.
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    KMSD_LOG(LOG2_ERR | LOG2_ERRNO, "user table [%s] cannot be read: ", path.c_str());
    return false;
  }
  close(probe);
  // The lines are judged before the ini reader sees them: the reader logs
  // a line it skips with its text, which may hold a password.
  if (!kmsd_ini_lines_usable(path, "user table", false)) return false;
  conf_t *cf = kmsd_ini_load(path, "user table");
  if (cf == nullptr) return false;
  bool ok = table_lines_whole(path);
  str_vector_t *secs = conf_get_secs(cf);
  const int n = secs != nullptr ? (int)secs->count : 0;
  for (int i = 0; i < n; i++) {
    Entry e;
    e.name = secs->items[i] != nullptr ? secs->items[i] : "";
    if (e.name.empty()) continue;  // keys before the first section
    e.pwd = conf_get(cf, e.name.c_str(), "pwd", "");
    e.info.root = conf_get(cf, e.name.c_str(), "root", "");
    if (!user_keys_known(cf, path, e.name)) ok = false;
    if (!user_flag(cf, path, e.name, "read_only", &e.info.read_only)) ok = false;
    if (!user_flag(cf, path, e.name, "owners", &e.info.owners)) ok = false;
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

const char *kmsd_user_change(const KmsdUser &was, const KmsdUser *now) {
  if (now == nullptr) return "removed from the user table";
  if (now->root != was.root || now->uid != was.uid || now->gid != was.gid || now->owners != was.owners)
    return "root or identity changed in the user table";
  if (now->read_only && !was.read_only) return "made read-only in the user table";
  return nullptr;
}

const char *kmsd_user_moved(const KmsdUser &was, const KmsdUser *now) {
  if (now == nullptr) return kmsd_user_change(was, now);
  KmsdUser same = was;
  same.read_only = now->read_only;
  return kmsd_user_change(same, now);
}

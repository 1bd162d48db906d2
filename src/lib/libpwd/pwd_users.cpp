// The server's user table and its login checks.
#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>

#include "libpal/basic/pl_map.h"
#include "libpal/env/mutex_guard.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpwd/ipchk.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_imp.h"
#include "libpwd/pwd_log.h"

namespace {

// The client's login probe names this user; no user of the table can have
// the name, as ':' is a reserved character.
constexpr const char *kProbeUser = ":";

// A stored form is at most 33 characters; room to spare for a copy.
constexpr int kFormBuf = 64;
// Room for a plain password copied out of the table.
constexpr int kPlainBuf = 1024;

libpwd_user_t *find(libpwd_t *ctx, const char *user) {
  return static_cast<libpwd_user_t *>(pl_map_get_imp(ctx->users, str_or_empty(user)));
}

void set_err(char *err, const char *fmt, const char *arg) {
  if (err != nullptr) str_sprintf_s(err, LIBPWD_ERR_SIZE, fmt, arg);
}

void set_refused(char *err) {
  if (err != nullptr) str_sprintf_s(err, LIBPWD_ERR_SIZE, "%s", LIBPWD_LOGIN_REFUSED);
}

void free_str(char *s) {
  if (s == nullptr) return;
  pwd_wipe(s, strlen(s));
  os_free(s);
}

int user_set(libpwd_t *ctx, const char *user, const char *pwd, void *data, char *err, bool add) {
  if (ctx == nullptr) return -1;
  MutexGuard g(ctx->lock);
  libpwd_user_t *rec = find(ctx, user);
  if (add) {
    if (rec != nullptr) {
      set_err(err, "User [%s] already exists", str_or_empty(user));
      return -1;
    }
    if (!str_check_name(user)) {
      set_err(err, "user is invalid, Cannot use [%s]", STR_NAME_RESERVED);
      return -1;
    }
  } else if (rec == nullptr) {
    set_err(err, "User [%s] not exists", str_or_empty(user));
    return -1;
  }
  if (!str_check_name(pwd)) {
    set_err(err, "passwd is invalid, Cannot use [%s]", STR_NAME_RESERVED);
    return -1;
  }
  char form[kFormBuf];
  libpwd_sha_form(pwd, form, sizeof(form));
  char *copy = os_strdup(form);
  pwd_wipe(form, sizeof(form));
  char *plain = os_strdup(str_or_empty(pwd));
  if (copy == nullptr || plain == nullptr) {
    free_str(copy);
    free_str(plain);
    set_err(err, "%s", "out of memory");
    return -1;
  }
  if (!add) {
    free_str(rec->pwd);
    free_str(rec->plain);
    rec->pwd = copy;
    rec->plain = plain;
    return 0;
  }
  rec = static_cast<libpwd_user_t *>(os_malloc0(sizeof(libpwd_user_t)));
  if (rec == nullptr) {
    free_str(copy);
    free_str(plain);
    set_err(err, "%s", "out of memory");
    return -1;
  }
  rec->pwd = copy;
  rec->plain = plain;
  rec->data = data;
  if (pl_map_set(ctx->users, const_cast<char *>(str_or_empty(user)), rec) != 0) {
    // Not stored: the caller keeps its data.
    free_str(rec->pwd);
    free_str(rec->plain);
    os_free(rec);
    set_err(err, "%s", "out of memory");
    return -1;
  }
  return 0;
}

// Copies the user's stored form into form (kFormBuf bytes); false when there
// is no such user.
bool stored_form(libpwd_t *ctx, const char *user, char *form) {
  MutexGuard g(ctx->lock);
  const libpwd_user_t *rec = find(ctx, user);
  if (rec == nullptr) return false;
  str_safecopy2(form, kFormBuf, rec->pwd);
  return true;
}

// The cert is the challenge of a key login: a cert that repeats or can be
// guessed lets a recorded answer be replayed. The C library's generator
// reseeded from the millisecond clock gives the same cert twice within one
// millisecond and has few seeds to try, so the bytes come from the kernel;
// that generator is only the fallback of a kernel without getrandom.
void cert_bytes(uint8_t *raw, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(raw + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      PWD_LOG(LOG2_WARN | LOG2_ERRNO, "getrandom failed, cert from the C library generator\n");
      memory_random_srand(raw, static_cast<uint32_t>(n));
      return;
    }
  }
}

void new_cert(char *cert, int cert_cap) {
  uint8_t raw[LIBPWD_CERT_BYTES];
  cert_bytes(raw, sizeof(raw));
  const int ret = cert != nullptr && cert_cap > 0 ? str_bin_to_hex(raw, sizeof(raw), cert, static_cast<uint32_t>(cert_cap)) : 0;
  PL_ASSERT_TXT(ret != 0, "ret != FALSE");
}

// Asks the lockout about user at ip before a key-login step: 2 (logged, err
// set) when locked, else 0.
int key_login_locked(libpwd_t *ctx, const char *ip, const char *user, char *err) {
  char msg[LIBPWD_ERR_SIZE] = "";
  if (ipcheck_check(ctx->hipchk, ip, user, msg) != 2) return 0;
  PWD_LOG(LOG2_WARN, "ip=[%s] user=[%s] err: %s\n", str_or_empty(ip), StrShown(user).c_str(), msg);
  if (err != nullptr) str_safecopy2(err, LIBPWD_ERR_SIZE, msg);
  return 2;
}

// A password nobody knows, in place of the one of a user that does not
// exist: the key built over it costs the same and matches no answer.
void decoy_plain(char *plain, int plain_cap) {
  uint8_t raw[16];
  cert_bytes(raw, sizeof(raw));
  if (str_bin_to_hex(raw, sizeof(raw), plain, static_cast<uint32_t>(plain_cap)) == 0) plain[0] = '\0';
  pwd_wipe(raw, sizeof(raw));
}

// The cert step of the key routines. A user that does not exist gets a
// fresh cert all the same, and nothing is counted yet: the peer must not
// tell a missing user from a wrong password, so its key check fails and
// counts as one would. plain (when given, plain_cap bytes) receives a
// decoy password for a missing user and, with copy_found, the plain
// password of a found one, read under the same lock as the look-up (""
// when it does not fit). 0 found, 1 missing, 2 locked (no cert).
int cert_comm(libpwd_t *ctx, const char *ip, const char *user, char *cert, int cert_cap, libpwd_user_t **rec,
              char *plain, int plain_cap, bool copy_found, char *err) {
  if (rec != nullptr) *rec = nullptr;
  if (key_login_locked(ctx, ip, user, err) != 0) return 2;
  libpwd_user_t *found = nullptr;
  {
    MutexGuard g(ctx->lock);
    found = find(ctx, user);
    // A cut password would give a key that never matches: none instead.
    if (found != nullptr && copy_found && plain != nullptr && plain_cap > 0) {
      const char *src = str_or_empty(found->plain);
      const size_t n = strlen(src);
      if (n < static_cast<size_t>(plain_cap))
        memcpy(plain, src, n + 1);
      else
        plain[0] = '\0';
    }
  }
  if (rec != nullptr) *rec = found;
  new_cert(cert, cert_cap);
  if (found != nullptr) return 0;
  PWD_LOG(LOG2_WARN, "ip=[%s] wrong user [%.64s]\n", str_or_empty(ip), StrShown(user).c_str());
  if (plain != nullptr && plain_cap > 0) decoy_plain(plain, plain_cap);
  return 1;
}

// Stands for the stored form of a user that does not exist, so that a
// password login of one hashes and compares as for any other user. Of the
// length of a real form (the compare time depends on the lengths only).
constexpr const char *kDecoyForm = "{SHA}****************************";
static_assert(__builtin_strlen(kDecoyForm) == LIBPWD_SHA_FORM_SIZE - 1, "decoy of a form's length");

}  // namespace

void libpwd_user_free(void *user, void *rec) {
  libpwd_t *ctx = static_cast<libpwd_t *>(user);
  libpwd_user_t *r = static_cast<libpwd_user_t *>(rec);
  if (r == nullptr) return;
  if (r->data != nullptr && ctx != nullptr && ctx->free_proc != nullptr) ctx->free_proc(r->data);
  free_str(r->pwd);
  free_str(r->plain);
  os_free(r);
}

libpwd_t *libpwd_init(const libpwd_param_t *p) {
  static const libpwd_param_t kNone = {};
  if (p == nullptr) p = &kNone;
  libpwd_t *ctx = static_cast<libpwd_t *>(safe_malloc(sizeof(libpwd_t)));
  ctx->free_proc = p->free_proc != nullptr ? p->free_proc : os_free;
  ctx->hipchk = ipcheck_init(p);
  PL_ASSERT_TXT(ctx->hipchk != nullptr, "ctx->hipchk!=NULL");
  pl_map_param_t mp = {};
  mp.type = PL_MAP_TYPE_HASH;
  mp.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_FREE;
  mp.value_free_proc = libpwd_user_free;
  mp.value_free_user = ctx;
  ctx->users = pl_map_new(&mp);
  PL_ASSERT_TXT(ctx->users != nullptr, "ctx->users!=NULL");
  ctx->lock = mutex_malloc();
  PL_ASSERT_TXT(ctx->lock != nullptr, "ctx->lock!=NULL");
  char err[LIBPWD_ERR_SIZE] = "";
  if (libpwd_user_add(ctx, p->user, p->pwd, nullptr, err) != 0) PWD_LOG(LOG2_ERR, "err: %s", err);
  return ctx;
}

void libpwd_exit(libpwd_t *ctx) {
  if (ctx == nullptr) return;
  pl_map_exit(ctx->users);
  ipcheck_exit(ctx->hipchk);
  mutex_free(ctx->lock);
  os_free(ctx);
}

int libpwd_user_add(libpwd_t *ctx, const char *user, const char *pwd, void *data, char *err) {
  return user_set(ctx, user, pwd, data, err, true);
}

int libpwd_user_modify(libpwd_t *ctx, const char *user, const char *pwd, char *err) {
  return user_set(ctx, user, pwd, nullptr, err, false);
}

int libpwd_user_set_data(libpwd_t *ctx, const char *user, void *data) {
  if (ctx == nullptr) return -1;
  MutexGuard g(ctx->lock);
  libpwd_user_t *rec = find(ctx, user);
  if (rec == nullptr) return -1;
  rec->data = data;
  return 0;
}

void *libpwd_user_get_data(libpwd_t *ctx, const char *user) {
  if (ctx == nullptr) return nullptr;
  MutexGuard g(ctx->lock);
  const libpwd_user_t *rec = find(ctx, user);
  return rec != nullptr ? rec->data : nullptr;
}

int libpwd_user_del(libpwd_t *ctx, const char *user) {
  if (ctx == nullptr) return -1;
  MutexGuard g(ctx->lock);
  return pl_map_del(ctx->users, str_or_empty(user));
}

int libpwd_user_exists(libpwd_t *ctx, const char *user) {
  if (ctx == nullptr) return 0;
  MutexGuard g(ctx->lock);
  return find(ctx, user) != nullptr;
}

void libpwd_user_foreach(libpwd_t *ctx, void (*fn)(void *arg, const char *user, void *data), void *arg) {
  if (ctx == nullptr || fn == nullptr) return;
  MutexGuard g(ctx->lock);
  pl_map_iter_t it;
  for (pl_map_first(ctx->users, &it, 0); it.key != nullptr; pl_map_next(ctx->users, &it))
    fn(arg, static_cast<const char *>(it.key), static_cast<libpwd_user_t *>(it.value)->data);
}

int libpwd_lockout_clear(libpwd_t *ctx) { return ctx != nullptr ? ipcheck_clear(ctx->hipchk) : 0; }

int libpwd_check_user_pwd(libpwd_t *ctx, const char *ip, const char *user, const char *passwd, char *err) {
  if (ctx == nullptr) return 1;
  if (ipcheck_check(ctx->hipchk, ip, user, err) == 2) {
    PWD_LOG(LOG2_WARN, "ip=[%s] user=[%s] err: %s\n", str_or_empty(ip), StrShown(user).c_str(),
            err != nullptr ? err : "");
    return 2;
  }
  // The probe names no user a table can hold: not a login attempt.
  if (user != nullptr && strcmp(user, kProbeUser) == 0) {
    set_refused(err);
    return 1;
  }
  char form[kFormBuf];
  const bool found = stored_form(ctx, user, form);
  if (!found) str_safecopy2(form, kFormBuf, kDecoyForm);
  char sent_form[kFormBuf];
  libpwd_sha_form(passwd, sent_form, sizeof(sent_form));
  // Both compares always run, for a missing user too: the time taken tells
  // nothing of which matched or whether the user exists.
  const int as_sent = libpwd_text_equal(form, str_or_empty(passwd));
  const int as_plain = libpwd_text_equal(form, sent_form);
  pwd_wipe(form, sizeof(form));
  pwd_wipe(sent_form, sizeof(sent_form));
  if (found && (as_sent | as_plain) != 0) {
    ipcheck_login_ok(ctx->hipchk, ip, user);
    PWD_LOG(LOG2_VERB, "ip=[%s] user=[%s] login_ok\n", str_or_empty(ip), StrShown(user).c_str());
    return 0;
  }
  PWD_LOG(LOG2_WARN, "ip=[%s] user=[%.64s] err: %s\n", str_or_empty(ip), StrShown(user).c_str(),
          found ? "wrong pwd" : "user does not exist");
  set_refused(err);
  ipcheck_login_fail(ctx->hipchk, ip, user);
  return 1;
}

int libpwd_user_get_cert_comm(libpwd_t *ctx, const char *ip, const char *user, char *cert, int cert_cap,
                              libpwd_user_t **rec, char *err) {
  if (ctx == nullptr) return 1;
  return cert_comm(ctx, ip, user, cert, cert_cap, rec, nullptr, 0, false, err);
}

int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *cert, int cert_cap, char *key,
                             int key_cap, char *err) {
  if (ctx == nullptr) return 1;
  // A key over the stored "{SHA}" text would never match the client's,
  // which keys with the password itself.
  char plain[kPlainBuf] = "";
  const int rc = cert_comm(ctx, ip, user, cert, cert_cap, nullptr, plain, sizeof(plain), true, err);
  if (rc != 2) libpwd_build_key(user, plain, cert, key, key_cap);
  pwd_wipe(plain, sizeof(plain));
  return rc == 2 ? 2 : 0;
}

int libpwd_user_get_cert_key2(libpwd_t *ctx, const char *ip, const char *user, const char *pwd, char *cert,
                              int cert_cap, char *key, int key_cap, char *err) {
  if (ctx == nullptr) return 1;
  char decoy[kFormBuf] = "";
  const int rc = cert_comm(ctx, ip, user, cert, cert_cap, nullptr, decoy, sizeof(decoy), false, err);
  if (rc != 2) libpwd_build_key(user, rc == 0 ? pwd : decoy, cert, key, key_cap);
  pwd_wipe(decoy, sizeof(decoy));
  return rc == 2 ? 2 : 0;
}

int libpwd_check_key(libpwd_t *ctx, const char *ip, const char *user, const char *key, const char *expected,
                     char *err) {
  if (ctx == nullptr) return 1;
  if (key_login_locked(ctx, ip, user, err) != 0) return 2;
  // A malformed key from the peer or an unset expected key never matches;
  // the compare itself runs in constant time.
  const bool ok = libpwd_key_valid(key) && libpwd_key_valid(expected) && libpwd_text_equal(key, expected);
  if (!ok) {
    PWD_LOG(LOG2_WARN, "ip=[%s] wrong key [%s]\n", str_or_empty(ip), PWD_MASK);
    set_refused(err);
    ipcheck_login_fail(ctx->hipchk, ip, user);
    return 1;
  }
  PWD_LOG(LOG2_VERB, "ip=[%s] key=[%s] login_ok\n", str_or_empty(ip), PWD_MASK);
  ipcheck_login_ok(ctx->hipchk, ip, user);
  return 0;
}

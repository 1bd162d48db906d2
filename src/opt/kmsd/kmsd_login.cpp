// Login: the probe, the "{SHA}" password login (request 1) and the key
// login (cert request 90, key check 91). The password module keeps the
// failed-login lockout per (address, user) and per address; it is asked
// before any password or key is looked at, and every refusal counts.
// Passwords, keys and certs never reach a log line.
//
// The session's identity is fixed by its login: a login or cert request
// that comes after it is refused and changes nothing, so a session can
// never pass from one user to another.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kmsd.h"

namespace {

// The server's error-number family in the probe's reply: POSIX.
constexpr uint32_t kOsTypePosix = 2;

const char *str_of(const blob_attr_t *a) { return a != nullptr ? blobmsg_get_string(a) : ""; }

// Takes the user's settings and opens the session's root; false (reply
// written) when the user is gone or the root cannot be opened.
bool start_user(KmsdSession *s, const std::string &user) {
  // The generation first: a reload after it is seen by the session, even
  // one that lands between the two reads.
  const uint64_t gen = s->srv->users_gen.load();
  KmsdUser u;
  if (!kmsd_users_get(s->srv->users, user, &u)) {
    kmsd_reply_error(s, VERR_ACCESS_DENIED, LIBPWD_LOGIN_REFUSED);
    return false;
  }
  // No link is followed on the way: a link another user put in place of
  // the root (or of a directory above it) would serve that user's choice of
  // tree, and the identity taken from its owner.
  std::vector<KmsdRootStep> steps;
  std::string why;
  const int fd = kmsd_path_open_user_root(s->srv->root_fd, u.root, &steps, &why);
  if (fd < 0) {
    KMSD_LOG(LOG2_ERR, "user [%.64s]: root [%s] %s: %s\n", user.c_str(), u.root.c_str(),
             fd == VERR_ACCESS_DENIED ? "refused" : "cannot be opened", why.c_str());
    kmsd_reply_error(s, fd, fd == VERR_ACCESS_DENIED ? "the user's root is refused: a symbolic link in its path"
                                                     : "the user's root cannot be opened");
    return false;
  }
  if (!kmsd_identity_begin(s, user, u, fd, steps)) return false;
  if (s->root_fd >= 0) close(s->root_fd);
  s->root_fd = fd;
  s->read_only = s->srv->conf.read_only || u.read_only;
  s->entry = u;
  s->users_gen = gen;
  s->user = user;
  s->tree = s->srv->conf.root;
  if (!u.root.empty()) s->tree += (u.root[0] == '/' ? "" : "/") + u.root;
  s->logged_in = true;
  KMSD_LOG(LOG2_INFO, "peer %s: user [%.64s] logged in\n", s->peer.c_str(), user.c_str());
  return true;
}

void refused(KmsdSession *s, const char *user, int rc, const char *err) {
  KMSD_LOG(LOG2_WARN, "peer %s: login of user [%.64s] refused%s\n", s->peer.c_str(), StrShown(user).c_str(),
           rc == 2 ? " (address locked)" : "");
  kmsd_reply_error(s, VERR_ACCESS_DENIED, err[0] != '\0' ? err : LIBPWD_LOGIN_REFUSED);
}

// Refuses a login step on a session that is logged in already; true when
// it did (reply written). Not a failed login: nothing is counted.
bool refused_after_login(KmsdSession *s, int code) {
  if (!s->logged_in) return false;
  KMSD_LOG(LOG2_WARN, "peer %s: request %d after the login of user [%.64s] refused\n", s->peer.c_str(), code,
           s->user.c_str());
  kmsd_reply_error(s, VERR_ACCESS_DENIED, "already logged in");
  return true;
}

}  // namespace

void kmsd_on_init1(KmsdSession *s, blob_attr_t **tb) {
  const char *user = str_of(tb[KMSD_FIELD_INIT1_USER]);
  const char *passwd = str_of(tb[KMSD_FIELD_INIT1_PASSWD]);
  if (strcmp(user, KMSD_PROBE_USER) == 0) {
    if (s->srv->users == nullptr)
      kmsd_reply_start(&s->rb, 0, "");
    else
      kmsd_reply_start(&s->rb, KMSD_ERRNO_NEED_LOGIN, "login required");
  } else if (s->srv->users == nullptr) {
    kmsd_reply_start(&s->rb, 0, "");  // nothing to check, the one anonymous user stays
  } else if (!refused_after_login(s, KMSD_REQ_INIT1)) {
    char err[LIBPWD_ERR_SIZE] = "";
    const int rc = libpwd_check_user_pwd(s->srv->users->pwd, s->peer.c_str(), user, passwd, err);
    if (rc == 0) {
      if (start_user(s, user)) kmsd_reply_start(&s->rb, 0, "");
    } else {
      refused(s, user, rc, err);
    }
  }
  kmsd_msg_add_i32(&s->rb, "os_type", kOsTypePosix);
}

void kmsd_on_init2(KmsdSession *s, blob_attr_t **tb) {
  const char *user = str_of(tb[KMSD_FIELD_INIT2_USER]);
  if (s->srv->users == nullptr) {
    kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: no login needed");
    return;
  }
  if (refused_after_login(s, KMSD_REQ_INIT2)) return;
  char err[LIBPWD_ERR_SIZE] = "";
  // A fresh cert for every request: an earlier one is void from now on.
  libpwd_wipe(s->key, sizeof(s->key));
  const int rc = libpwd_user_get_cert_key(s->srv->users->pwd, s->peer.c_str(), user, s->cert, sizeof(s->cert),
                                          s->key, sizeof(s->key), err);
  if (rc != 0) {
    libpwd_wipe(s->cert, sizeof(s->cert));
    libpwd_wipe(s->key, sizeof(s->key));
    refused(s, user, rc, err);
    return;
  }
  // Also for a user not in the table: the module answered a cert and a key
  // nobody can give, so the key check refuses it as a wrong password.
  s->user = user;
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_i32(&s->rb, "ver", KMSD_INIT2_VER);
  kmsd_msg_add_str(&s->rb, "cert", s->cert);
}

void kmsd_on_init3(KmsdSession *s, blob_attr_t **tb) {
  if (s->srv->users == nullptr) {
    kmsd_reply_error(s, VERR_NOT_SUPPORTED, "unsupported: no login needed");
    return;
  }
  if (refused_after_login(s, KMSD_REQ_INIT3)) return;
  char err[LIBPWD_ERR_SIZE] = "";
  // Without a cert handed out the expected key is "", which no key matches:
  // the attempt is refused and counted like any other.
  const int rc = libpwd_check_key(s->srv->users->pwd, s->peer.c_str(), s->user.c_str(), str_of(tb[KMSD_FIELD_INIT3_LKEY]), s->key, err);
  libpwd_wipe(s->cert, sizeof(s->cert));
  libpwd_wipe(s->key, sizeof(s->key));
  if (rc == 0) {
    if (start_user(s, s->user)) kmsd_reply_start(&s->rb, 0, "");
  } else {
    refused(s, s->user.c_str(), rc, err);
  }
}

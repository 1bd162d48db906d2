// Passwords of the daemon protocol: the "{SHA}" form, the login key, the RC4
// text forms, and the server's user table with its login checks.
//
// "{SHA}" form of p: "{SHA}" + standard Base64 of SHA-1(p), 33 characters;
// the empty text for a NULL or empty p. It is one-way but stands for the
// password: whoever holds it can log in with it.
//
// Login key: lowercase hex of SHA-1("QEZOL" + user + pwd + cert), the parts
// joined without separators; 40 digits and a NUL. The cert is a one-login
// random text of 256 lowercase hex digits handed out by the server.
//
// RC4 form of t under k: Base64 of RC4_k(t), without the NULs of t and k.
//
// Secrets are never logged: where a record names a password or a key, it
// prints "***" in its place. Every temporary copy of a password, a form or a
// key is zeroed before its memory is given back. Keys and forms are compared
// in a time that does not depend on where they first differ.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/pl_alloc.h"

#define LIBPWD_KEY_PREFIX "QEZOL"
#define LIBPWD_SHA_PREFIX "{SHA}"
// Buffer sizes, NUL included.
#define LIBPWD_SHA_FORM_SIZE 34
#define LIBPWD_KEY_SIZE 41
#define LIBPWD_CERT_SIZE 257
#define LIBPWD_ERR_SIZE 4096
// Random bytes behind one cert.
#define LIBPWD_CERT_BYTES 128
// Every refused login answers this, whatever the cause.
#define LIBPWD_LOGIN_REFUSED "Wrong user or password"

typedef void (*libpwd_free_proc_t)(void *data);

// Set-up record of the server's table; the lockout reads it too.
typedef struct libpwd_param_s {
  const char *user;          // user created at start-up (NULL: the empty name)
  const char *pwd;           // that user's password
  const char *log_file;      // login log file (NULL or "" = none)
  int log_max_size;          // size cap of that file
  int login_fail_count;      // failures before a user at an address is locked (0 = no lockout);
                             // the address as a whole: IPCHECK_ADDR_FACTOR times as many
  int lock_minutes;          // lock duration (0 = 60)
  int max_ips;               // records of each lockout table (0 = 10000)
  libpwd_free_proc_t free_proc;  // releases a user's data; NULL = os_free
} libpwd_param_t;

struct ipcheck_s;
struct pl_map_s;

// One user: the stored "{SHA}" form (owned; "" without password), the
// caller's data (owned by the table, released with free_proc) and the plain
// password (owned, wiped on release). The login key is built over the plain
// password, so a server that offers the key login must hold it.
typedef struct libpwd_user_s {
  char *pwd;
  void *data;
  char *plain;
} libpwd_user_t;

typedef struct libpwd_s {
  struct ipcheck_s *hipchk;      // failed-login lockout
  struct pl_map_s *users;        // user name -> libpwd_user_t *
  libpwd_free_proc_t free_proc;
  // Guards users. Held across each whole call (look-up and update together)
  // so records are never read or changed while another thread replaces them.
  pl_mutex_t *lock;
} libpwd_t;

// ---- Forms and key (client and server) -----------------------------------------
// The "{SHA}" form of pwd into out; "" for a NULL or empty pwd. cap must be
// at least 34: with less room out is only "{SHA}" (the Base64 step logs), or
// "" when even that does not fit. Returns out.
char *libpwd_sha_form(const char *pwd, char *out, int cap);
// The same as a new copy (ends the process when memory is short).
char *libpwd_sha_form_dup(const char *pwd);
// The login key of user, pwd and cert (NULL reads as "") into key. A cap
// below 41 is the hard assertion "ret != FALSE". Returns 0.
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *key, int cap);
// 1 when cert is exactly 256 hex digits; a cert from a peer is checked with
// this before a key is built over it.
int libpwd_cert_valid(const char *cert);
// 1 when key is exactly 40 lowercase hex digits.
int libpwd_key_valid(const char *key);
// 1 when the two texts are equal (NULL reads as ""), compared in a time that
// depends only on their lengths.
int libpwd_text_equal(const char *a, const char *b);
// The RC4 form of text under key into out (cap bytes). 0; -1 with out ""
// for a NULL text, a NULL or empty key, or a result that does not fit.
int libpwd_encode(const char *text, const char *key, char *out, int cap);
// Decodes the Base64 b64, deciphers it under key and ends it with a NUL.
// 0; -1 with out "" for a bad Base64 text, an empty result, a result of cap
// bytes or more (no room for the NUL), or a NULL or empty key.
int libpwd_decode(const char *b64, const char *key, char *out, int cap);

// Zeroes n bytes of a secret in a way the compiler keeps.
void libpwd_wipe(void *p, size_t n);

// ---- User table (server) -------------------------------------------------------
// err arguments are buffers of LIBPWD_ERR_SIZE bytes (NULL: no message).
// A user name or password may not hold any of STR_NAME_RESERVED; NULL is
// valid and a NULL user is the empty name.

// A new table holding p->user; a refused start-up user is logged "err: %s"
// and the context is returned all the same. The lockout must start (hard
// assertion "ctx->hipchk!=NULL").
libpwd_t *libpwd_init(const libpwd_param_t *p);
// Releases every record, the lockout and ctx.
void libpwd_exit(libpwd_t *ctx);
// The table's release routine for one record (user is the context): the data
// through free_proc, then the wiped form and the record.
void libpwd_user_free(void *user, void *rec);
// 0, or -1 with the reason in err ("User [%s] already exists", "user is
// invalid, Cannot use [%s]", "passwd is invalid, Cannot use [%s]"). data is
// the table's on success only.
int libpwd_user_add(libpwd_t *ctx, const char *user, const char *pwd, void *data, char *err);
// A new password, data unchanged. 0, or -1 ("User [%s] not exists", "passwd
// is invalid, Cannot use [%s]").
int libpwd_user_modify(libpwd_t *ctx, const char *user, const char *pwd, char *err);
// Replaces the data without releasing the old one. 0 / -1 (no such user).
int libpwd_user_set_data(libpwd_t *ctx, const char *user, void *data);
// The user's data; NULL for no such user.
void *libpwd_user_get_data(libpwd_t *ctx, const char *user);
int libpwd_user_del(libpwd_t *ctx, const char *user);     // 0 / -1 (no such user)
int libpwd_user_exists(libpwd_t *ctx, const char *user);  // non-zero when present
// Calls fn for every user with the table locked; fn must not call back into
// the table.
void libpwd_user_foreach(libpwd_t *ctx, void (*fn)(void *arg, const char *user, void *data), void *arg);

// Clears the failed-login lock-out of the table (every count and lock, per
// address and per user); the number of locks that were in force.
int libpwd_lockout_clear(libpwd_t *ctx);

// ---- Login checks (server) -----------------------------------------------------
// ip is the client's address text. Refusals put LIBPWD_LOGIN_REFUSED in err.
// The lockout (ipchk.h) counts failures per (ip, user) and per ip and is
// asked before any password or key is looked at. A user that does not exist
// is answered, hashed and counted as a wrong password, so that a peer
// cannot tell which users exist.

// A password login: passwd may be the "{SHA}" form or the plain password.
// 0 accepted (clears only user's count at ip), 1 refused (counted), 2 locked
// (err holds the lockout's message). The client's probe (user ":") is
// refused without a record or a count.
int libpwd_check_user_pwd(libpwd_t *ctx, const char *ip, const char *user, const char *passwd, char *err);
// The key login, which the server answers in two requests: the cert request
// (the routines below) and the key check. Both ask the lockout first, so a
// locked user or address gets neither a cert nor a key compare. A cert
// request is not counted; a refused key check is.

// A new cert for user; *rec (when given) receives the record, valid only
// while no other thread changes the table. cert_cap below 257 is the hard
// assertion "ret != FALSE". 0; 1 no such user (cert made all the same, not
// counted: a server answers it as for any user); 2 locked (no cert, err
// holds the lockout's message).
int libpwd_user_get_cert_comm(libpwd_t *ctx, const char *ip, const char *user, char *cert, int cert_cap,
                              libpwd_user_t **rec, char *err);
// A new cert and the key the client must answer, built over the user's
// plain password as the client builds it. 0, also for a user that does not
// exist, whose key is built over a random password nobody knows (so its
// key check fails as a wrong password's does); 2 locked.
int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *cert, int cert_cap,
                             char *key, int key_cap, char *err);
// The same over the password the caller gives (a random one for a user not
// in the table).
int libpwd_user_get_cert_key2(libpwd_t *ctx, const char *ip, const char *user, const char *pwd, char *cert,
                              int cert_cap, char *key, int key_cap, char *err);
// A key login: key (from the peer) against expected, compared in constant
// time. 0 accepted (clears only user's count at ip), 1 refused (counted),
// 2 locked; a key that is not 40 lowercase hex digits is refused unread.
int libpwd_check_key(libpwd_t *ctx, const char *ip, const char *user, const char *key, const char *expected,
                     char *err);

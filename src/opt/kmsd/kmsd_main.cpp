// kmsd: serves one directory tree to kmcp clients. Start-up: arguments,
// configuration, log, user table, export root, TLS; then the listeners
// until SIGTERM or SIGINT.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kmsd.h"
#include "libconf/log2_init.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/pal.h"
#include "libssl/ssl_net.h"
#include "libssl/ssl_trust.h"

namespace {

// Everything after the configuration; the exit status.
int run(KmsdServer *srv) {
  KmsdConf &c = srv->conf;
  if (c.resolve_walk) {
    kmsd_path_force_walk(true);
    os_beneath_set_mode(OS_BENEATH_WALK);
  }
  srv->root_fd = open(c.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (srv->root_fd < 0) {
    KMSD_LOG(LOG2_ERR | LOG2_ERRNO, "root [%s] is not a directory that can be opened: ", c.root.c_str());
    return KMSD_EXIT_START_FAILED;
  }
  // kmsd_conf_load has refused a half or unusable TLS set-up. A cert or
  // key file that is missing, unreadable or no PEM, and a key that is not
  // the certificate's, are named with the reason before anything else is
  // loaded: the TLS library would only say that it failed, and a key of
  // another certificate would start a daemon whose every handshake fails.
  vperror_t why{};
  if (c.tls_port != 0 && !c.cert.empty() && ssl_cert_key_check(c.cert.c_str(), c.key.c_str(), &why) != 0) {
    KMSD_LOG(LOG2_ERR, "%s\n", vperror_str(&why));
    return KMSD_EXIT_START_FAILED;
  }
  if (!c.users.empty()) {
    srv->users = new KmsdUsers;
    if (kmsd_users_load(c, c.users, srv->users) != 0) return KMSD_EXIT_START_FAILED;
  } else {
    KMSD_LOG(LOG2_WARN, "no user table: clients need no credentials (loopback only)\n");
  }
  if (c.tls_port != 0 && !c.cert.empty()) {
    srv->tls = ssl_srv_conf_new(c.cert.c_str(), c.key.c_str());
    if (srv->tls == nullptr) {
      KMSD_LOG(LOG2_ERR, "TLS cert [%s] or key [%s] cannot be loaded\n", c.cert.c_str(), c.key.c_str());
      return KMSD_EXIT_START_FAILED;
    }
  } else if (c.cert.empty()) {
    KMSD_LOG(LOG2_INFO, "no cert and key configured: serving plain connections only, no TLS\n");
  }
  return kmsd_serve(srv);
}

// "kmsd fingerprint": the first certificate of cert, as clients pin it.
// 0, or 1 with the path and the reason on standard error.
int print_fingerprint(const KmsdConf &c) {
  if (c.cert.empty()) {
    fprintf(stderr, "kmsd: no cert configured ([server] cert or cert=PATH)\n");
    return 1;
  }
  char fp[SSL_FP_SIZE];
  vperror_t err{};
  if (ssl_cert_file_fp(c.cert.c_str(), fp, &err) != 0) {
    fprintf(stderr, "kmsd: %s\n", vperror_str(&err));
    return 1;
  }
  printf("%s\n", fp);
  return 0;
}

// Colour codes only for a terminal, whatever the tags a [log] section set.
void log_colour_fit(void) {
  if (isatty(STDERR_FILENO) == 1) return;
  int tags = 0;
  if (log2_ioctl(NULL, LOG2_IOC_GET_TAGS, (intptr_t)&tags, sizeof(tags)) == 0)
    log2_ioctl(NULL, LOG2_IOC_SET_TAGS, tags & ~LOG2_TAG_COLOUR, 0);
}

// The log before the configuration is read: info records and up on
// standard error, in colour only when it is a terminal (a file or a
// service manager gets plain text).
void log_defaults(void) {
  log2_set_level(NULL, LOG2_INFO);
  log_colour_fit();
}

// After the [log] section: its level holds for standard error too, and the
// command line's level= over both.
void log_configure(const KmsdConf &c) {
  if (!c.conf_path.empty()) {
    log2_init(c.conf_path.c_str(), nullptr);
    log2_set_level(NULL, log2_get_level(NULL));
  }
  if (!c.log_level.empty()) log2_set_level_str(NULL, c.log_level.c_str());
  log_colour_fit();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0)) {
    printf("kmsd %s\n", KMSD_VERSION_DEFAULT);
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0)) {
    kmsd_usage(stdout);
    return 0;
  }
  pl_init();
  log_defaults();
  // Batch requests and replies pass through megabyte buffers.
  pl_malloc_keep_big_blocks();
  // Connections close their TLS context through the connection layer.
  ssl_net_register();
  kmsd_cli_init();  // fills the request and reply tables
  KmsdServer *srv = new KmsdServer;
  int rc = kmsd_conf_load(argc, argv, &srv->conf);
  if (srv->conf.fingerprint) {
    // Usage and configuration errors alike are this word's status 1.
    rc = rc == 0 ? print_fingerprint(srv->conf) : 1;
  } else if (rc == 0) {
    log_configure(srv->conf);
    rc = run(srv);
  }
  if (srv->users != nullptr) {
    kmsd_users_free(srv->users);
    delete srv->users;
  }
  if (srv->tls != nullptr) ssl_srv_conf_free(srv->tls);
  if (srv->root_fd >= 0) close(srv->root_fd);
  delete srv;
  pl_exit();
  return rc;
}

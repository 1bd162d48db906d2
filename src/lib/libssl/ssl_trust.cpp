// Trust in the daemon's certificate: fingerprints, the pin and CA checks and
// the known-daemons file.
#include "libssl/ssl_trust.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "libkmcli/kmcli.h"
#include "libpal/env/pl_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libssl/ssl_san.h"
#include "mbedtls/error.h"
#include "mbedtls/md.h"
#include "mbedtls/version.h"
#include "mbedtls/x509_crt.h"

namespace {

// Decides whether a daemon's certificate is accepted, by comparing SHA-256 fingerprints, checking
// a chain against a CA file, or remembering the first certificate seen under a name.
// ssl_trust_load runs first and fills an ssl_trust_t from the URL or the configuration;
// ssl_trust_verify then applies it to a connection that has its peer certificate. A pin and a CA
// must both hold when both are set, and the known-daemons file is consulted when neither is. That
// file is shared between processes, so its lookup and its update happen under one file lock, and a
// new version replaces it by rename. Failures come back as -1, for the most part with a text in
// errp.
constexpr size_t kDigestSize = 32;
constexpr size_t kPrefixLen = sizeof(SSL_FP_PREFIX) - 1;
// Two digits for each digest byte, so 64. The pin message in ssl_trust_load spells that number out
// and has to change along with it.
constexpr size_t kHexLen = 2 * kDigestSize;
static_assert(kPrefixLen + kHexLen + 1 == SSL_FP_SIZE, "a fingerprint text and its NUL fill SSL_FP_SIZE");

// Gives the value 0 to 15 of a hex digit in either case, 'F' being 70 - 65 + 10 = 15, and -1 for
// other characters, which ssl_fp_parse takes as a malformed text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char *errno_text(int e) { return strerror(e); }

// The reason a file cannot be used as input, from opening it: "" when it
// opens.
std::string open_failure(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  // Opening alone proves too little: a directory opens read-only without an error, so the file
  // type is checked as well.
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) why = errno_text(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  close(fd);
  return why;
}

std::string tls_error_text(int code) {
  char text[256];
  ssl_strerror(code, text, sizeof(text));
  return text;
}

// "host:port", an address with ":" in brackets.
std::string daemon_name(const char *host, uint16_t port) {
  // A NULL host becomes an empty string, and the search for ':' then fails before front() is
  // reached, which must not be called on an empty string. Host "::1" with port 7000 gives
  // "[::1]:7000", while "[::1]" is not wrapped a second time. The result is also the key in the
  // known-daemons file, so a change of its form would make recorded daemons look new.
  const std::string h = host != NULL ? host : "";
  const bool wrap = h.find(':') != std::string::npos && h.front() != '[';
  return (wrap ? "[" + h + "]" : h) + ":" + std::to_string(port);
}

// The whole file into out; false with errno set (ENOENT for a missing file).
bool read_whole(int fd, std::string *out) {
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, (size_t)n);
  }
}

// Writes all of data, going on after a short write from the bytes already done. A write that
// returns 0 counts as a failure, so the loop cannot spin without progress.
bool write_whole(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// $HOME without its trailing slashes; "" when unset or relative.
std::string home_dir() {
  const char *home = os_getenv("HOME");
  // Only an absolute value is taken. The trailing slashes go because make_dirs and ssl_known_check
  // compare this text with a directory path as strings; "/home/u/" would not equal "/home/u".
  std::string h = home != NULL && home[0] == '/' ? home : "";
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// Creates dir and its missing parents, each new one 0700, but never the
// home directory itself: a home that is missing (HOME=/nonexistent for a
// system user) must not appear, owned by whoever ran the program, because
// a file wanted a place below it. false with errno set and *failed naming
// the directory that is not there or could not be made.
bool make_dirs(const std::string &dir, std::string *failed) {
  // An empty dir stands for a file name without a slash, where there is no directory to make.
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *failed = dir;
    errno = ENOTDIR;
    return false;
  }
  // Only a missing directory may be created. The test for the home directory comes before the
  // recursion, so a missing home stops the walk here and nothing above it is made either.
  if (errno != ENOENT || dir == home_dir()) {
    *failed = dir;
    return false;
  }
  // Parents are made first. For "/home/u/.cache/kmcp" with "/home/u" present, the recursion ends
  // at "/home/u", then ".cache" and "kmcp" are made on the way back. A cut of 0 means the parent
  // is the root, which needs no making.
  const size_t cut = dir.find_last_of('/');
  if (cut != std::string::npos && cut > 0 && !make_dirs(dir.substr(0, cut), failed)) return false;
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  *failed = dir;
  return false;
}

// One line of the file: "name fp", blanks around either allowed. Comments
// ("#") and lines of another form are kept as they are but never match.
bool split_line(std::string_view line, std::string_view *name, std::string_view *fp) {
  // The carriage return is trimmed too, so a file with CR LF line ends still matches.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  if (line.empty() || line.front() == '#') return false;
  // The line is trimmed already, so a blank found here has text on both sides, and name and fp are
  // both non-empty. A line "a b c" gives the name "a" and the fp "b c".
  const size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return false;
  *name = line.substr(0, sp);
  *fp = trim(line.substr(sp));
  return true;
}

// Holds an exclusive lock on a lock file while alive.
class FileLock {
 public:
  // The lock is taken on a file of its own because replace_file puts a new file in place of the
  // data file: a lock on the old one would not hold back a process that opens the new one. On
  // failure held() is false and errno tells why.
  explicit FileLock(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // close may change errno, which the caller reports, so it is saved across the call.
        const int e = errno;
        close(fd_);
        fd_ = -1;
        errno = e;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  // A copy would close the same descriptor twice and drop the lock early.
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// file replaced by data: a temporary file beside it, synced, renamed over it.
bool replace_file(const std::string &file, const std::string &data) {
  // The temporary file stands in the same directory because rename does not work across file
  // systems. The process id keeps the names of different processes apart.
  const std::string tmp = file + ".tmp." + std::to_string((long)getpid());
  // A left-over of a run that died is removed; whatever stands there after
  // that (a link planted in a shared cache directory) is never written
  // through.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data is synced before the rename, so that a crash does not leave the new name on a file
  // whose contents never reached the disk.
  bool ok = write_whole(fd, data) && fsync(fd) == 0;
  int e = errno;
  // An error from close counts as well, since some file systems report a failed write only there.
  // An earlier error keeps its own errno.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    // The old file is untouched at this point; only the temporary one is removed, and errno is put
    // back because unlink may overwrite it.
    unlink(tmp.c_str());
    errno = e;
  }
  return ok;
}

// 1 when the certificate's subjectAltName holds ip as an IP-address entry,
// 0 when not, -1 when the extension cannot be read.
int ip_san_match(const mbedtls_x509_crt *crt, const ssl_ip_t &ip) {
  ssl_ip_t names[16];
  const int n = ssl_cert_ip_sans(crt->raw.p, crt->raw.len, names, 16);
  if (n < 0) return -1;
  // The count n includes entries that found no room in names, so the loop is bounded by the array
  // size too. Lengths are compared first, so an IPv4 address matches only a 4-byte entry.
  for (int i = 0; i < n && i < 16; i++)
    if (names[i].len == ip.len && memcmp(names[i].addr, ip.addr, ip.len) == 0) return 1;
  return 0;
}

}  // namespace

// Writes the prefix and the digest in lower-case hex into out, which must have room for
// SSL_FP_SIZE bytes. Lower case matters: ssl_trust_verify compares the text with strcmp against a
// pin that ssl_fp_parse brought to the same form.
int ssl_fp_of_der(const unsigned char *der, size_t len, char *out) {
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  unsigned char digest[kDigestSize];
  if (md == NULL || der == NULL || out == NULL || mbedtls_md(md, der, len, digest) != 0) return -1;
  static const char kHex[] = "0123456789abcdef";
  memcpy(out, SSL_FP_PREFIX, kPrefixLen);
  // The high half of the byte goes first: 0xA7 becomes "a7".
  for (size_t i = 0; i < kDigestSize; i++) {
    out[kPrefixLen + 2 * i] = kHex[digest[i] >> 4];
    out[kPrefixLen + 2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[kPrefixLen + kHexLen] = '\0';
  return 0;
}

// Checks a fingerprint text and writes it to out with its digits in lower case. The prefix must
// match exactly and 64 digits must follow with nothing after them. out may be NULL for a check
// alone, and it is written only on success.
int ssl_fp_parse(const char *text, char *out) {
  if (text == NULL || strncmp(text, SSL_FP_PREFIX, kPrefixLen) != 0) return -1;
  const char *hex = text + kPrefixLen;
  if (strlen(hex) != kHexLen) return -1;
  // The text is built aside, so a bad digit halfway leaves out unchanged.
  char norm[SSL_FP_SIZE];
  memcpy(norm, SSL_FP_PREFIX, kPrefixLen);
  for (size_t i = 0; i < kHexLen; i++) {
    const int v = hex_value(hex[i]);
    if (v < 0) return -1;
    norm[kPrefixLen + i] = "0123456789abcdef"[v];
  }
  norm[kPrefixLen + kHexLen] = '\0';
  if (out != NULL) memcpy(out, norm, sizeof(norm));
  return 0;
}

// Gives the fingerprint of the first certificate in the file, the one the library puts at the head
// of its chain. The file is opened once beforehand so that a missing or unreadable one is reported
// with the system's reason.
int ssl_cert_file_fp(const char *path, char *out, vperror_t *errp) {
  const std::string why = open_failure(path);
  if (!why.empty()) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "cert [%s]: %s", path, why.c_str());
    return -1;
  }
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  const int rc = mbedtls_x509_crt_parse_file(&crt, path);
  int ret = -1;
  // A positive result counts the certificates of a PEM file that did not
  // parse; the first one may still be good.
  if (rc < 0 || crt.raw.p == NULL) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "cert [%s]: %s", path,
                rc < 0 ? tls_error_text(rc).c_str() : "no certificate that can be read");
  } else if (ssl_fp_of_der(crt.raw.p, crt.raw.len, out) != 0) {
    VPERROR_SET(errp, VERR_NOT_SUPPORTED, "cert [%s]: no SHA-256 in this build", path);
  } else {
    ret = 0;
  }
  mbedtls_x509_crt_free(&crt);
  return ret;
}

// Confirms that both files load and that the private key belongs to the first certificate of
// cert_path. The steps form one chain of conditions, so the first failure sets the error and every
// path after the init calls reaches the two frees.
int ssl_cert_key_check(const char *cert_path, const char *key_path, vperror_t *errp) {
  for (const char *path : {cert_path, key_path}) {
    const std::string why = open_failure(path);
    if (!why.empty()) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "TLS %s [%s] cannot be read: %s", path == cert_path ? "cert" : "key",
                  path, why.c_str());
      return -1;
    }
  }
  mbedtls_x509_crt crt;
  mbedtls_pk_context key;
  mbedtls_x509_crt_init(&crt);
  mbedtls_pk_init(&key);
  int ret = -1;
  // A positive rc is let through here: some certificates of the file did not parse, but the first
  // usable one is present when raw.p is set.
  int rc = mbedtls_x509_crt_parse_file(&crt, cert_path);
  if (rc < 0 || crt.raw.p == NULL) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "TLS cert [%s] cannot be loaded: %s", cert_path,
                rc < 0 ? tls_error_text(rc).c_str() : "no certificate that can be read");
  } else if ((rc =
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
                  mbedtls_pk_parse_keyfile(&key, key_path, NULL, ssl_default_rng, NULL)
#else
                  mbedtls_pk_parse_keyfile(&key, key_path, NULL)
#endif
                  ) != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "TLS key [%s] cannot be loaded: %s", key_path, tls_error_text(rc).c_str());
  } else if ((rc =
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
                  mbedtls_pk_check_pair(&crt.pk, &key, ssl_default_rng, NULL)
#else
                  mbedtls_pk_check_pair(&crt.pk, &key)
#endif
                  ) != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "TLS key [%s] does not belong to cert [%s]: %s", key_path, cert_path,
                tls_error_text(rc).c_str());
  } else {
    ret = 0;
  }
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&crt);
  return ret;
}

// Needs a handshake that has delivered the peer's certificate; without one the result is -1 and
// out is not written.
int ssl_tls_peer_fp(const ssl_tls_t *tls, char *out) {
  if (tls == NULL) return -1;
  const mbedtls_x509_crt *crt = mbedtls_ssl_get_peer_cert(&tls->ssl);
  if (crt == NULL || crt->raw.p == NULL) return -1;
  return ssl_fp_of_der(crt->raw.p, crt->raw.len, out);
}

// Builds the path of the known-daemons file from the configured cache directory, or from a place
// below HOME when none is set. It only forms the text; directories are made later, in
// ssl_known_check.
int ssl_known_file(char *out, unsigned size, vperror_t *errp) {
  char dir[PL_PATH_SIZE];
  km_conf_get_str("cache_dir", dir, (int)sizeof(dir));
  std::string base = dir;
  // A relative place would be the working directory's: a known_daemons
  // file planted there would decide which certificate is trusted.
  if (!base.empty() && base[0] != '/') {
    // This block only finds out which setting to name in the message. The value is compared both
    // as text and as km_conf_get_str returned it.
    char text[PL_PATH_SIZE];
    km_conf_get_text("cache_dir", text, (int)sizeof(text));
    const char *env = os_getenv(KM_ENV_CACHE);
    // km_conf_init exports the ini's cache_dir as KM_CACHE: the ini is named
    // when the value is its.
    char from[KM_CONF_PATH_SIZE + 64];
    if (text[0] != '\0' && (env == NULL || strcmp(env, text) == 0 || strcmp(env, dir) == 0))
      snprintf(from, sizeof(from), "cache_dir in [conf] of %s", g_conf_client_file);
    else
      snprintf(from, sizeof(from), "%s", KM_ENV_CACHE);
    VPERROR_SET(errp, VERR_INVALID_PARAM,
                "cache directory [%s] (%s) is a relative path: the %s file is never taken from the working "
                "directory; give an absolute path",
                dir, from, SSL_KNOWN_NAME);
    return -1;
  }
  if (base.empty()) {
    // HOME must be absolute for the same reason as the cache directory: a relative one would lead
    // to the working directory.
    const char *home = os_getenv("HOME");
    if (home == NULL || home[0] != '/') {
      VPERROR_SET(errp, VERR_INVALID_PARAM,
                  "no cache directory for the %s file: set %s or [conf] cache_dir to an absolute path (HOME is %s)",
                  SSL_KNOWN_NAME, KM_ENV_CACHE, home == NULL || home[0] == '\0' ? "not set" : "not absolute");
      return -1;
    }
    base = std::string(home) + "/.cache/kmcp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string file = base + "/" + SSL_KNOWN_NAME;
  if (str_safecopy(out, size, file.c_str()) != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "cache directory [%s]: path too long", base.c_str());
    return -1;
  }
  return 0;
}

// Looks name up in the file and returns SSL_KNOWN_MATCH, or appends it with fp and returns
// SSL_KNOWN_RECORDED when no line has it. A different fingerprint under that name is an error and
// leaves the file as it is. line_out and recorded_out may be NULL; recorded_out is filled only on
// such a mismatch and needs SSL_FP_SIZE bytes.
int ssl_known_check(const char *file, const char *name, const char *fp, int *line_out, char *recorded_out,
                    vperror_t *errp) {
  if (line_out != NULL) *line_out = 0;
  const std::string path = file;
  const size_t cut = path.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "" : path.substr(0, cut);
  std::string failed;
  if (!make_dirs(dir, &failed)) {
    const int e = errno;
    if (e == ENOENT && failed == home_dir())
      VPERROR_SET(errp, VERR_GENERAL,
                  "known daemons [%s] cannot be written: the home directory [%s] does not exist, and it is not "
                  "made for this file (give a cache directory with %s or [conf] cache_dir, or a pin= or ca=)",
                  file, failed.c_str(), KM_ENV_CACHE);
    else
      VPERROR_SET(errp, VERR_GENERAL, "known daemons [%s] cannot be written: directory [%s]: %s", file,
                  failed.c_str(), errno_text(e));
    return -1;
  }
  // Held until the function returns, across both the reading and the rewriting. Without it two
  // processes could read the same old contents, and the later rename would lose the line the other
  // had added.
  FileLock lock(path + ".lock");
  if (!lock.held()) {
    VPERROR_SET(errp, VERR_GENERAL, "known daemons [%s.lock]: %s", file, errno_text(errno));
    return -1;
  }
  std::string data;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  // A missing file is the normal first use: data stays empty and the new line becomes the whole
  // file.
  if (fd < 0 && errno != ENOENT) {
    VPERROR_SET(errp, VERR_GENERAL, "known daemons [%s]: %s", file, errno_text(errno));
    return -1;
  }
  if (fd >= 0) {
    const bool ok = read_whole(fd, &data);
    const int e = errno;
    close(fd);
    if (!ok) {
      VPERROR_SET(errp, VERR_GENERAL, "known daemons [%s]: %s", file, errno_text(e));
      return -1;
    }
  }
  int line_no = 0;
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    // Comments and blank lines are counted too, so the number in the message is the one an editor
    // shows.
    line_no++;
    std::string_view n, f;
    if (split_line(std::string_view(data).substr(at, end - at), &n, &f) && n == name) {
      // The first line with this name decides; later lines for it are not looked at.
      if (f == fp) return SSL_KNOWN_MATCH;
      if (line_out != NULL) *line_out = line_no;
      if (recorded_out != NULL) str_safecopy2(recorded_out, SSL_FP_SIZE, std::string(f).c_str());
      VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED,
                  "the certificate of kmsd %s has changed: it presents %s, but %.*s is recorded for it in %s "
                  "line %d. If the daemon's certificate was replaced on purpose, remove that line and connect "
                  "again",
                  name, fp, (int)f.size(), f.data(), file, line_no);
      return -1;
    }
    // Steps over the line feed. For a last line without one, at becomes size + 1 and the loop
    // ends.
    at = end + 1;
  }
  // Without this, the new entry would be joined to an unfinished last line and neither could be
  // found.
  if (!data.empty() && data.back() != '\n') data += '\n';
  data += std::string(name) + " " + fp + "\n";
  // When the entry cannot be stored the check fails, so a certificate is not accepted as known
  // without a record of it.
  if (!replace_file(path, data)) {
    VPERROR_SET(errp, VERR_GENERAL, "known daemons [%s]: %s", file, errno_text(errno));
    return -1;
  }
  return SSL_KNOWN_RECORDED;
}

// Fills out with a pin, a CA path or both, or else with the path of the known-daemons file. Files
// and texts are checked here, so a bad setting is reported before ssl_trust_verify needs it.
int ssl_trust_load(const char *url, ssl_trust_t *out, vperror_t *errp) {
  memset(out, 0, sizeof(*out));
  char pin[256] = "";
  // The two settings are taken from one source together. A URL with only ca= therefore leaves the
  // pin empty even if the configuration has one.
  const bool in_url = url_has_query_strict(url, "pin") || url_has_query_strict(url, "ca");
  if (in_url) {
    if (url_get_query(url, "pin", "", pin, sizeof(pin)) != 0 ||
        url_get_query(url, "ca", "", out->ca, sizeof(out->ca)) != 0) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "pin or ca in the URL too long");
      return -1;
    }
  } else {
    km_conf_get_text("pin", pin, (int)sizeof(pin));
    km_conf_get_str("ca", out->ca, (int)sizeof(out->ca));
  }
  const char *from = in_url ? "the URL" : "the client configuration";
  // The normalized form is stored, so a pin given in upper-case digits still equals the peer's
  // fingerprint later.
  if (pin[0] != '\0' && ssl_fp_parse(pin, out->pin) != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM,
                "pin [%s] from %s is malformed: it must be \"" SSL_FP_PREFIX "\" and 64 hex digits", pin, from);
    return -1;
  }
  if (out->ca[0] != '\0') {
    std::string why = open_failure(out->ca);
    if (why.empty()) {
      // Parsed only to prove that the file is usable, then freed; ssl_trust_verify reads it again
      // from the path.
      mbedtls_x509_crt ca;
      mbedtls_x509_crt_init(&ca);
      const int rc = mbedtls_x509_crt_parse_file(&ca, out->ca);
      if (rc < 0) why = tls_error_text(rc);
      else if (ca.raw.p == NULL) why = "no certificate that can be read";
      mbedtls_x509_crt_free(&ca);
    }
    if (!why.empty()) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "ca [%s] from %s: %s", out->ca, from, why.c_str());
      return -1;
    }
  }
  // The known-daemons path is worked out only when it will be used, so a missing HOME does not
  // disturb a client that has a pin or a CA.
  if (out->pin[0] != '\0' || out->ca[0] != '\0') return 0;
  return ssl_known_file(out->known, sizeof(out->known), errp);
}

// Applies the checks in order: pin, CA, then the known-daemons file if neither was set. Returns 0
// only when the checks that apply have passed, and may write to the known-daemons file on a first
// connection.
int ssl_trust_verify(const ssl_trust_t *t, const ssl_tls_t *tls, const char *host, uint16_t port, vperror_t *errp) {
  const std::string name = daemon_name(host, port);
  char fp[SSL_FP_SIZE];
  const mbedtls_x509_crt *peer = tls != NULL ? mbedtls_ssl_get_peer_cert(&tls->ssl) : NULL;
  if (peer == NULL || ssl_tls_peer_fp(tls, fp) != 0) {
    VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED, "kmsd %s presented no certificate", name.c_str());
    return -1;
  }
  if (t->pin[0] != '\0' && strcmp(t->pin, fp) != 0) {
    VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED, "the certificate of kmsd %s is %s, not the pinned %s",
                name.c_str(), fp, t->pin);
    return -1;
  }
  if (t->ca[0] != '\0') {
    mbedtls_x509_crt ca;
    mbedtls_x509_crt_init(&ca);
    // Stays 0 if the CA file fails to parse; the message below then takes its text from rc instead
    // of from the flags.
    uint32_t flags = 0;
    int rc = mbedtls_x509_crt_parse_file(&ca, t->ca);
    if (rc >= 0) {
      // The library's verify takes the chain as not const; it does not
      // change it.
      rc = mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt *>(peer), &ca, NULL, host, &flags, NULL, NULL);
    }
    mbedtls_x509_crt_free(&ca);
    ssl_ip_t ip;
    if (rc != 0 && flags == MBEDTLS_X509_BADCERT_CN_MISMATCH && ssl_ip_parse(host, &ip) == 1) {
      // The chain holds; only the name check failed, and the library's
      // compares the host's text with DNS names and the common name alone.
      // An address is looked for among the IP-address entries instead.
      const int n = ip_san_match(peer, ip);
      // Returning here skips nothing, since a pin was compared above and the known-daemons file
      // has no part when a CA is set.
      if (n == 1) return 0;
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(ip.len == 4 ? AF_INET : AF_INET6, ip.addr, text, sizeof text);
      VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED,
                  "the certificate of kmsd %s (%s) chain-verifies against ca [%s] but is not issued for the "
                  "address %s: %s",
                  name.c_str(), fp, t->ca, text,
                  n < 0 ? "its subjectAltName cannot be read"
                        : "no IP-address entry of its subjectAltName, nor its common name, is that address");
      return -1;
    }
    if (rc != 0) {
      char why[512] = "";
      // Each set flag has its own reason text, so several can be listed. The loop turns "a\nb\n"
      // into "a;b": a line feed inside becomes ';' and the last one ends the string.
      if (flags != 0) {
        mbedtls_x509_crt_verify_info(why, sizeof(why), "", flags);
        // One line: the library ends each reason with a line feed.
        for (char *p = why; *p != '\0'; p++)
          if (*p == '\n') *p = p[1] != '\0' ? ';' : '\0';
      } else {
        str_safecopy2(why, sizeof(why), tls_error_text(rc).c_str());
      }
      VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED,
                  "the certificate of kmsd %s (%s) does not verify against ca [%s]: %s",
                  name.c_str(), fp, t->ca, why);
      return -1;
    }
  }
  // Reaching this point with a pin or a CA means that those checks held.
  if (t->pin[0] != '\0' || t->ca[0] != '\0') return 0;
  const int r = ssl_known_check(t->known, name.c_str(), fp, NULL, NULL, errp);
  if (r < 0) return -1;
  // The user is told on the first connection because nothing vouched for this certificate yet; the
  // printed fingerprint can be compared with the daemon's own.
  if (r == SSL_KNOWN_RECORDED)
    fprintf(stderr, "kmps: first connection to %s: recorded its certificate %s in %s\n", name.c_str(), fp, t->known);
  return 0;
}

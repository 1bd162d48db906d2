// Trust in the daemon's certificate on the client side. The TLS handshake
// itself accepts any certificate; once it is done, the certificate the peer
// presented is checked against one of three sources, in this order:
//
// - a pin: "pin=sha256:<64 hex digits>" in the URL query, else the [conf]
//   key "pin" of the client ini: the leaf certificate must have exactly this
//   fingerprint;
// - a CA file: "ca=<PEM file>" in the URL query, else [conf] "ca": the
//   presented chain must verify against the file's certificates, and the
//   name the URL reaches the daemon by must be the certificate's: a host
//   name one of its DNS names (or its common name); an IPv4 or IPv6 address
//   one of the IP-address entries of its subjectAltName (or, as before, its
//   common name or a DNS name written as that address);
// - neither given: the known-daemons file (trust on first use). The first
//   connection to a host:port records the leaf certificate's fingerprint;
//   later connections must present the same one.
//
// Where the URL names a pin or a CA file, the ini's two keys are not read;
// a pin and a CA file given together must both hold.
//
// Fingerprints are written "sha256:" followed by 64 lower-case hex digits:
// the SHA-256 of the certificate's DER bytes.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/string/path.h"
#include "libssl/ssl.h"

// Room of a fingerprint text with its NUL.
#define SSL_FP_SIZE 72
#define SSL_FP_PREFIX "sha256:"

// Name of the known-daemons file in the client's cache directory.
#define SSL_KNOWN_NAME "known_daemons"

// ---- Fingerprints -------------------------------------------------------------

// The fingerprint text of der (len bytes) into out (SSL_FP_SIZE bytes). 0, or
// -1 when the digest is not available.
int ssl_fp_of_der(const unsigned char *der, size_t len, char *out);
// Reads a fingerprint: "sha256:" in lower case, then exactly 64 hex digits of
// either case and nothing else. 0 and the written form (lower-case digits) in
// out when given (SSL_FP_SIZE bytes); -1 for anything else.
int ssl_fp_parse(const char *text, char *out);
// The fingerprint of the first certificate of a PEM (or DER) file. 0, or -1
// with errp (VERR_INVALID_PARAM) "cert [path]: reason".
int ssl_cert_file_fp(const char *path, char *out, vperror_t *errp);
// Checks a server's own pair before it serves: cert_path's first
// certificate and key_path's private key both load, and the key is the one
// of that certificate (a server with another key would fail every
// handshake). 0, or -1 with errp (VERR_INVALID_PARAM) "TLS cert [path]:
// reason", "TLS key [path]: reason" or "TLS key [key] does not belong to
// cert [cert]: reason".
int ssl_cert_key_check(const char *cert_path, const char *key_path, vperror_t *errp);
// The fingerprint of the leaf certificate the peer presented. 0, or -1 when
// the context holds none.
int ssl_tls_peer_fp(const ssl_tls_t *tls, char *out);

// ---- Trust settings and the check -------------------------------------------------

typedef struct ssl_trust_s {
  char pin[SSL_FP_SIZE];   // "" or a fingerprint in written form
  char ca[PL_PATH_SIZE];   // "" or the CA file
  char known[PL_PATH_SIZE];  // the known-daemons file; used when both above are ""
} ssl_trust_t;

// The settings for url: its "pin" and "ca" query keys, else the client
// ini's (libkmcli), else the known-daemons file of the cache directory
// (ssl_known_file). A malformed pin and a CA file that cannot be read or
// holds no certificate fail here, before any connection is made. 0, or -1
// with errp (VERR_INVALID_PARAM) naming the key, the value or path and the
// reason. Reads the ini and the environment; any thread.
int ssl_trust_load(const char *url, ssl_trust_t *out, vperror_t *errp);

// Checks the certificate the peer of tls presented against t. host and port
// name the daemon as the URL does (the CA check matches host against the
// certificate's names; the known-daemons file keys its lines by them). On
// first use the fingerprint is recorded and one line says so on standard
// error. 0 when the certificate is accepted; -1 with errp:
// VERR_AUTHENTICATION_FAILED for a certificate that is refused (the text names
// the daemon, both fingerprints and, for a recorded one, the file and line to
// remove), or the file's own failure (path and reason).
int ssl_trust_verify(const ssl_trust_t *t, const ssl_tls_t *tls, const char *host, uint16_t port, vperror_t *errp);

// ---- Known-daemons file ---------------------------------------------------------

// The known-daemons file into out (size bytes): SSL_KNOWN_NAME in the cache
// directory, which is KM_CACHE or the client ini's "cache_dir"
// (km_conf_get_str), else $HOME/.cache/kmcp. 0, or -1 with errp when none of
// them is set, the one in force is not an absolute path (the text names it
// and where it came from) or the path does not fit.
int ssl_known_file(char *out, unsigned size, vperror_t *errp);

// Results of ssl_known_check.
#define SSL_KNOWN_MATCH 0     // recorded before, the same fingerprint
#define SSL_KNOWN_RECORDED 1  // first use: the line was added

// Looks name ("host:port") up in file and adds "name fp" when it is not
// there, creating the file (mode 0600) and its directory (0700) as needed.
// Lookup and addition run under an exclusive lock on "<file>.lock", and the
// file is replaced whole (a temporary file in the same directory, then a
// rename), so concurrent callers in any process each leave their line and a
// reader never sees a torn file. SSL_KNOWN_MATCH or SSL_KNOWN_RECORDED; -1
// when the recorded fingerprint differs (*line_out, when given, gets its
// line number and recorded_out, SSL_FP_SIZE bytes, the recorded text) with
// errp VERR_AUTHENTICATION_FAILED, or when the file cannot be read or written
// (errp: path and reason, *line_out 0).
int ssl_known_check(const char *file, const char *name, const char *fp, int *line_out, char *recorded_out,
                    vperror_t *errp);

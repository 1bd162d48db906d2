// The IP-address entries of a certificate's subjectAltName, read from its
// DER bytes. The crypto library checks a certificate's DNS names and common
// name against the host a client asked for, but not its IP-address entries,
// and older versions keep no parsed copy of them; a file server reached by
// its address needs them.
//
// Pure functions over caller memory: no allocation, no lock, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One IP-address entry: 4 bytes (IPv4) or 16 (IPv6), in network order.
typedef struct ssl_ip_s {
  uint8_t len;
  uint8_t addr[16];
} ssl_ip_t;

// Reads the iPAddress entries ([7] of GeneralName) of the subjectAltName
// extension of the X.509 certificate der (len bytes) into out (room for max
// entries; more are counted but not stored). The count of entries, 0 when the
// certificate has no such extension or entry, or -1 when the bytes on the way
// to them are not well-formed DER (every length is checked against what
// encloses it; nothing is read past der + len) or an entry is neither 4 nor
// 16 bytes long.
int ssl_cert_ip_sans(const unsigned char *der, size_t len, ssl_ip_t *out, int max);

// Parses an IPv4 or IPv6 literal (an IPv6 one may stand in brackets, as a URL
// writes it) into out. 1 when host is such a literal, else 0.
int ssl_ip_parse(const char *host, ssl_ip_t *out);

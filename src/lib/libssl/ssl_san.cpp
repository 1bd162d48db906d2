// The IP-address entries of a certificate's subjectAltName, from its DER.
#include "libssl/ssl_san.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>

namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagOctets = 0x04;
constexpr uint8_t kTagExtensions = 0xA3;  // [3] EXPLICIT of TBSCertificate
constexpr uint8_t kTagIpAddress = 0x87;   // [7] IMPLICIT OCTET STRING of GeneralName
// id-ce-subjectAltName, 2.5.29.17.
constexpr uint8_t kSanOid[] = {0x55, 0x1D, 0x11};

// A span of DER bytes being read; an element is taken off its front.
struct Der {
  const uint8_t *p;
  const uint8_t *end;
  bool empty() const { return p >= end; }
};

// Takes one element (tag, length, content) off the front of in. false for a
// multi-byte tag, an indefinite or over-long length, or content that runs
// past the end of in; in is then unchanged.
bool take(Der *in, uint8_t *tag, Der *content) {
  const uint8_t *p = in->p;
  size_t left = (size_t)(in->end - p);
  if (left < 2 || (p[0] & 0x1F) == 0x1F) return false;
  *tag = p[0];
  const uint8_t first = p[1];
  p += 2;
  left -= 2;
  size_t len = first;
  if (first & 0x80) {
    const size_t n = first & 0x7F;
    // 0x80 is the indefinite form, which DER forbids; four length bytes
    // already exceed any certificate.
    if (n == 0 || n > 4 || n > left) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | p[i];
    p += n;
    left -= n;
  }
  if (len > left) return false;
  content->p = p;
  content->end = p + len;
  in->p = p + len;
  return true;
}

// Takes an element that must carry tag.
bool take_tagged(Der *in, uint8_t want, Der *content) {
  uint8_t tag = 0;
  Der saved = *in;
  if (!take(in, &tag, content)) return false;
  if (tag != want) {
    *in = saved;
    return false;
  }
  return true;
}

// Adds the iPAddress entries of one GeneralNames value; -1 when malformed.
int read_names(Der names, ssl_ip_t *out, int max, int count) {
  Der seq;
  if (!take_tagged(&names, kTagSequence, &seq)) return -1;
  while (!seq.empty()) {
    uint8_t tag = 0;
    Der name;
    if (!take(&seq, &tag, &name)) return -1;
    if (tag != kTagIpAddress) continue;
    const size_t n = (size_t)(name.end - name.p);
    if (n != 4 && n != 16) return -1;
    if (count < max) {
      out[count].len = (uint8_t)n;
      memcpy(out[count].addr, name.p, n);
    }
    count++;
  }
  return count;
}

}  // namespace

int ssl_cert_ip_sans(const unsigned char *der, size_t len, ssl_ip_t *out, int max) {
  if (der == NULL || (out == NULL && max > 0)) return -1;
  Der all{der, der + len}, cert, tbs;
  if (!take_tagged(&all, kTagSequence, &cert) || !take_tagged(&cert, kTagSequence, &tbs)) return -1;
  int count = 0;
  while (!tbs.empty()) {
    uint8_t tag = 0;
    Der field;
    if (!take(&tbs, &tag, &field)) return -1;
    if (tag != kTagExtensions) continue;
    Der exts;
    if (!take_tagged(&field, kTagSequence, &exts)) return -1;
    while (!exts.empty()) {
      Der ext, oid, value;
      if (!take_tagged(&exts, kTagSequence, &ext) || !take_tagged(&ext, kTagOid, &oid)) return -1;
      // The optional critical flag stands between the OID and the value.
      uint8_t skip_tag = 0;
      Der skipped;
      Der probe = ext;
      if (take(&probe, &skip_tag, &skipped) && skip_tag == 0x01) ext = probe;
      if (!take_tagged(&ext, kTagOctets, &value)) return -1;
      if ((size_t)(oid.end - oid.p) != sizeof kSanOid || memcmp(oid.p, kSanOid, sizeof kSanOid) != 0) continue;
      count = read_names(value, out, max, count);
      if (count < 0) return -1;
    }
  }
  return count;
}

int ssl_ip_parse(const char *host, ssl_ip_t *out) {
  if (host == NULL || out == NULL) return 0;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), out->addr) == 1) {
    out->len = 4;
    return 1;
  }
  if (inet_pton(AF_INET6, h.c_str(), out->addr) == 1) {
    out->len = 16;
    return 1;
  }
  return 0;
}

// The IP-address entries of a certificate's subjectAltName, read from DER
// that the openssl command made, and the reader's refusal of damaged DER.
#include "libssl/ssl_san.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mbedtls/x509_crt.h"
#include "support/fixtures.h"

namespace ssl_san_test {
namespace {

// The DER of a self-signed certificate with the given subjectAltName text
// ("" none), or empty when openssl failed.
std::vector<unsigned char> MakeCert(const TempDir &dir, const std::string &san, bool critical = false) {
  const std::string pem = dir / "c.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=kmcp-san -keyout '" + (dir / "c.key") + "' -out '" + pem + "'";
  if (!san.empty()) cmd += " -addext '" + std::string(critical ? "subjectAltName=critical," : "subjectAltName=") + san + "'";
  if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  std::vector<unsigned char> der;
  if (mbedtls_x509_crt_parse_file(&crt, pem.c_str()) == 0) der.assign(crt.raw.p, crt.raw.p + crt.raw.len);
  mbedtls_x509_crt_free(&crt);
  return der;
}

std::vector<std::string> Texts(const ssl_ip_t *ips, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string t;
    for (int b = 0; b < ips[i].len; b++) t += (b ? "." : "") + std::to_string(ips[i].addr[b]);
    out.push_back(t);
  }
  return out;
}

class SslSan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command to make certificates";
  }
  TempDir dir_;
};

TEST_F(SslSan, ReadsEveryIpEntryAndSkipsOtherNames) {
  const std::string v6 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1";
  struct Case {
    const char *san;
    bool critical;
    std::vector<std::string> want;
  } cases[] = {
      {"", false, {}},
      {"DNS:nas.example", false, {}},
      {"IP:127.0.0.1", false, {"127.0.0.1"}},
      {"DNS:nas,IP:192.168.1.10,email:a@b,IP:::1", false, {"192.168.1.10", v6}},
      {"IP:10.0.0.1", true, {"10.0.0.1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.san);
    const std::vector<unsigned char> der = MakeCert(dir_, c.san, c.critical);
    ASSERT_FALSE(der.empty());
    ssl_ip_t ips[4];
    const int n = ssl_cert_ip_sans(der.data(), der.size(), ips, 4);
    ASSERT_EQ(n, (int)c.want.size());
    EXPECT_EQ(Texts(ips, n), c.want);
  }
  // More entries than room: all are counted, the room is filled.
  const std::vector<unsigned char> der = MakeCert(dir_, "IP:1.1.1.1,IP:2.2.2.2,IP:3.3.3.3");
  ssl_ip_t one[1];
  EXPECT_EQ(ssl_cert_ip_sans(der.data(), der.size(), one, 1), 3);
  EXPECT_EQ(Texts(one, 1), std::vector<std::string>{"1.1.1.1"});
}

// Every cut of the bytes, and every length byte set to its largest value,
// is read within the buffer (the sanitiser build checks it): a damaged
// certificate gives -1 or what it still holds, never more.
TEST_F(SslSan, DamagedDerIsReadWithinItsBounds) {
  const std::vector<unsigned char> der = MakeCert(dir_, "DNS:nas,IP:192.168.1.10");
  ASSERT_FALSE(der.empty());
  ssl_ip_t ips[4];
  for (size_t cut = 0; cut < der.size(); cut++) {
    std::vector<unsigned char> part(der.begin(), der.begin() + (long)cut);  // its own allocation, exact size
    EXPECT_EQ(ssl_cert_ip_sans(part.data(), part.size(), ips, 4), -1) << "cut at " << cut;
  }
  for (size_t at = 0; at < der.size(); at++) {
    std::vector<unsigned char> bad = der;
    bad[at] = 0xFF;
    EXPECT_LE(ssl_cert_ip_sans(bad.data(), bad.size(), ips, 4), 1) << "byte " << at;
  }
  const unsigned char indefinite[] = {0x30, 0x80, 0x30, 0x00, 0x00, 0x00};
  const unsigned char long_len[] = {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(ssl_cert_ip_sans(indefinite, sizeof indefinite, ips, 4), -1);
  EXPECT_EQ(ssl_cert_ip_sans(long_len, sizeof long_len, ips, 4), -1);
  EXPECT_EQ(ssl_cert_ip_sans(der.data(), 0, ips, 4), -1);
}

TEST(SslIpParse, LiteralsAndNames) {
  struct Case {
    const char *host;
    int len;  // 0: not a literal
  } cases[] = {
      {"127.0.0.1", 4}, {"192.168.1.10", 4}, {"::1", 16}, {"[::1]", 16}, {"fe80::1:2", 16},
      {"nas.example", 0}, {"localhost", 0}, {"1.2.3", 0}, {"[127.0.0.1", 0}, {"", 0},
  };
  for (const Case &c : cases) {
    ssl_ip_t ip{};
    EXPECT_EQ(ssl_ip_parse(c.host, &ip), c.len != 0 ? 1 : 0) << c.host;
    if (c.len != 0) {
      EXPECT_EQ(ip.len, c.len) << c.host;
    }
  }
}

}  // namespace
}  // namespace ssl_san_test

// TLS connections to an independent TLS 1.2 server program of the system,
// started on a free loopback port with a certificate made for the run.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libnet/loopback.h"
#include "libnet/peer_process.h"
#include "libnet/sock.h"
#include "libssl/ssl_net.h"
#include "support/client_cache.h"
#include "support/log_capture.h"

namespace {

class TlsPeerTest : public ::testing::Test {
 protected:
  // TLS is registered with the net layer once for the suite and withdrawn at its end, so suites
  // that run later do not inherit it.
  static void SetUpTestSuite() { ssl_net_register(); }
  static void TearDownTestSuite() {
    net_exit();
    net_set_tls_ops(nullptr);
  }
  void SetUp() override {
    os_socket_init_env();
    // A proxy set in the caller's environment must not come between the client and the loopback
    // server.
    unsetenv("http_proxy");
    openssl_ = peer::FindProgram("openssl");
    if (openssl_.empty()) GTEST_SKIP() << "the openssl command is not installed";
    // -nodes leaves the key unencrypted, so neither this command nor the server stops to ask for a
    // passphrase.
    const std::string cmd = openssl_ + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kmcp-peer -keyout '" +
                            (dir_ / "key.pem") + "' -out '" + (dir_ / "cert.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  }
  // The server answers every line with the line reversed.
  void StartServer(const char *protocol) {
    port_ = peer::FreePort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(srv_.Start({openssl_, "s_server", protocol, "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                            dir_ / "cert.pem", "-key", dir_ / "key.pem", "-rev"},
                           dir_ / "s_server.log"));
    // s_server prints ACCEPT once it is ready for connections. Connecting before that could be
    // refused.
    ASSERT_TRUE(srv_.WaitLog("ACCEPT", 10000)) << srv_.Log();
  }
  std::string Url() const { return "kmps://127.0.0.1:" + std::to_string(port_) + "/?read_timeout=10"; }

  TempDir dir_;
  std::string openssl_;
  // Members are destroyed in reverse order, so srv_ goes before dir_ and the certificate, key and
  // log outlast it.
  peer::Process srv_;
  int port_ = 0;
};

// The server keeps the line feed at the end, so callers reverse the text without it and add it
// afterwards.
std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

TEST_F(TlsPeerTest, LinesCrossBothWaysExactly) {
  StartServer("-tls1_2");
  auto nc = std::make_unique<net_conn_t>();
  auto err = std::make_unique<vperror_t>();
  memset(nc.get(), 0, sizeof(net_conn_t));
  memset(err.get(), 0, sizeof(vperror_t));
  ASSERT_EQ(net_open3(nc.get(), Url().c_str(), nullptr, err.get()), 0) << vperror_str(err.get()) << srv_.Log();
  ASSERT_NE(nc->tls, nullptr);
  EXPECT_STREQ(ssl_tls_version((ssl_tls_t *)nc->tls), "TLSv1.2");
  // A short line, and one that spans several reads of the server.
  std::string long_line;
  // The 26-letter cycle makes lost or swapped pieces visible. The last index is 2999, and 2999 %
  // 26 is 9, so the line ends in 'j' and the reply must begin with it.
  for (int i = 0; i < 3000; i++) long_line.push_back((char)('a' + i % 26));
  for (const std::string &line : {std::string("hello kmcp"), long_line}) {
    SCOPED_TRACE(line.size());
    const std::string out = line + "\n";
    ASSERT_EQ(net_write(nc.get(), out.data(), (int)out.size()), (int)out.size());
    std::string back(out.size(), '\0');
    // One call must return the whole reply, 3001 bytes for the long line, even if it arrives in
    // several pieces.
    ASSERT_EQ(net_read(nc.get(), back.data(), (int)back.size()), (int)back.size()) << vperror_str(&nc->err);
    EXPECT_EQ(back, Reversed(line) + "\n");
  }
  EXPECT_EQ(net_close(nc.get()), 0);
}

TEST_F(TlsPeerTest, ForcedSuiteIsTheOneNegotiated) {
  StartServer("-tls1_2");
  auto nc = std::make_unique<net_conn_t>();
  memset(nc.get(), 0, sizeof(net_conn_t));
  vperror_t err{};
  sock_tcp_opts_t opts{};
  opts.connect_timeout = 5000;
  // The connection is put together by hand here because the suite name is an argument of
  // ssl_cli_connect2. The transport has to be connected before that call, which runs the handshake
  // over it.
  nc->type = NET_TCP_TYPE;
  nc->read_timeout = 10000;
  nc->transport = sock_tcp_connect("127.0.0.1", port_, &opts, &err);
  ASSERT_NE(nc->transport, nullptr) << vperror_str(&err);
  int code = 0;
  nc->tls = ssl_cli_connect2(nullptr, nc.get(), "aes_256_ecb", &code);
  ASSERT_NE(nc->tls, nullptr) << vperror_str(&nc->err) << srv_.Log();
  // The name is looked up from the suite's number in the library, so both sides of the comparison
  // use the same spelling.
  EXPECT_STREQ(ssl_tls_cipher((ssl_tls_t *)nc->tls), mbedtls_ssl_get_ciphersuite_name(SSL_FORCED_SUITE));
  const char line[] = "xy\n";
  ASSERT_EQ(net_write(nc.get(), line, 3), 3);
  char back[3];
  ASSERT_EQ(net_read(nc.get(), back, 3), 3);
  EXPECT_EQ(std::string(back, 3), "yx\n");
  net_close(nc.get());
}

// A server that speaks only a version this client does not offer: the open
// fails, and the caller's record says why in the library's words.
TEST_F(TlsPeerTest, RefusedHandshakeCarriesTheLibraryReason) {
  StartServer("-tls1_3");
  auto nc = std::make_unique<net_conn_t>();
  auto err = std::make_unique<vperror_t>();
  memset(nc.get(), 0, sizeof(net_conn_t));
  memset(err.get(), 0, sizeof(vperror_t));
  EXPECT_EQ(net_open3(nc.get(), Url().c_str(), nullptr, err.get()), -1);
  EXPECT_EQ(err->code, VERR_GENERAL);
  const std::string msg = vperror_str(err.get());
  // The part after the colon starts with "SSL - ", the way mbedTLS begins its own SSL error texts;
  // the rest is left open.
  EXPECT_EQ(msg.rfind("ssl connection failed: SSL - ", 0), 0u) << msg;
  // A failed open leaves no transport behind, so the test has nothing to close.
  EXPECT_EQ(nc->transport, nullptr);
}

}  // namespace

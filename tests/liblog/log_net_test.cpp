/*
 * Tests the log library's two network outputs, syslog text over UDP or TCP and packed records over
 * UDP, against real loopback sockets in the same process. Peer plays the server: a test points a
 * context at its port, logs, then reads what arrived with a bounded wait. Syslog text is split by
 * AfterStamp into its priority and the part that can be predicted. For packed records a small hook
 * table stands between the logger and the sender, and MessageOf unpacks the result. That table is
 * process-wide, so tests that install it also remove it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"
#include "liblog/log_net.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace log_net_test {
namespace {

// A loopback socket on an ephemeral port; reads wait at most 3 s.
struct Peer {
  int fd = -1;
  int port = 0;
  explicit Peer(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. On failure port stays 0, which is why tests assert that it is above 0.
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &n) != 0) return;
    if (type == SOCK_STREAM) listen(fd, 4);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
  static bool Ready(int s) {
    pollfd p{s, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not ready. A closed connection counts as
    // ready, and the recv that follows then returns 0.
    return poll(&p, 1, 3000) == 1;
  }
  std::string RecvDatagram() {
    char buf[4096];
    if (!Ready(fd)) return "<timeout>";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, (size_t)n);
  }
  // Accepts one connection and reads up to and with the first NUL.
  std::string RecvStreamText() {
    if (!Ready(fd)) return "<timeout>";
    int c = accept(fd, nullptr, nullptr);
    std::string out;
    char ch;
    // Reading one byte at a time lets the loop stop right at the NUL. The sender keeps its
    // connection open, so waiting for end of stream would cost the full timeout.
    while (Ready(c) && recv(c, &ch, 1, 0) == 1) {
      out.push_back(ch);
      if (ch == '\0') break;
    }
    close(c);
    return out;
  }
};

std::string HostName() {
  // One byte more than gethostname may fill, zeroed beforehand, so the name is terminated even
  // when it gets truncated. The fallback "unknown" and the cut to 32 characters have to match what
  // the syslog sender puts in its line.
  char h[129] = {0};
  gethostname(h, 128);
  std::string s(h);
  return s.empty() || s == "(none)" ? "unknown" : s.substr(0, 32);
}

// The part of a syslog text after its PRI and time stamp.
std::string AfterStamp(const std::string &text, int *pri) {
  std::smatch m;
  // The message part uses [\s\S] because a dot does not match a newline in this regex grammar, and
  // messages end with one. The day may be padded with a blank, as in "Jan  5".
  static const std::regex kHead(R"(<(-?\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\s\S]*))");
  if (!std::regex_match(text, m, kHead)) return "<no header: " + text + ">";
  *pri = std::stoi(m[1]);
  return m[2];
}

struct Ctx {
  log2_ctx_t *c = log2_new();
  Ctx() {
    c->shell_on = 0;
    // The level is opened fully so that debug and verbose records reach the sink too.
    c->level = LOG2_VERB;
  }
  ~Ctx() { log2_exit(c); }
};

}  // namespace

TEST(Syslog, UdpLineSkipsTheTimePieceAndCarriesPriAndNul) {
  LogCapture cap;
  Peer peer(SOCK_DGRAM);
  ASSERT_GT(peer.port, 0);
  struct Case { int tags; int level_word; int pri; };
  // Expected priorities are facility user (8) plus the syslog severity: WARN gives 8 + 4 = 12, ERR
  // 8 + 3 = 11. VERB shares 15 with DBG, since 7 is the lowest severity syslog has. LOG2_NOEXIT
  // must not leak into the number, so CRIT still gives 10.
  const Case cases[] = {
      {LOG2_TAG_TIME | LOG2_TAG_FUNC, LOG2_WARN, 12},
      {LOG2_TAG_TIME_MS | LOG2_TAG_FUNC, LOG2_DBG, 15},
      {LOG2_TAG_FUNC, LOG2_VERB, 15},
      {LOG2_TAG_TIME | LOG2_TAG_FUNC, LOG2_INFO, 14},
      {LOG2_TAG_TIME | LOG2_TAG_FUNC, LOG2_NOTI, 13},
      {LOG2_TAG_TIME | LOG2_TAG_FUNC, LOG2_ERR, 11},
      {LOG2_TAG_TIME | LOG2_TAG_FUNC, LOG2_CRIT | LOG2_NOEXIT, 10},
  };
  Ctx x;
  const std::string url = "udp://127.0.0.1:" + std::to_string(peer.port);
  ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_URL, (intptr_t)url.c_str(), 0), 0);
  ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_ENABLE, 1, 0), 0);
  // One expected tail serves every case: whichever time tag is set, the logger's own time must not
  // appear a second time after the syslog stamp.
  const std::string tail = HostName() + " tst[" + std::to_string(getpid()) + "]: fn(): hello 7\n";
  for (const Case &k : cases) {
    x.c->tags = k.tags;
    EXPECT_EQ(log2_printf(x.c, k.level_word, "tst", "f.cpp", 1, "fn", "hello %d\n", 7), 0);
    std::string d = peer.RecvDatagram();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '\0') << "the datagram carries the terminating NUL";
    d.pop_back();
    // No case expects -2, so a header that failed to parse cannot pass the priority check with a
    // value left from an earlier round.
    int pri = -2;
    EXPECT_EQ(AfterStamp(d, &pri), tail) << k.tags;
    EXPECT_EQ(pri, k.pri) << k.level_word;
  }
}

TEST(Syslog, TcpLineAndATagMissingOrTooLong) {
  LogCapture cap;
  Peer peer(SOCK_STREAM);
  ASSERT_GT(peer.port, 0);
  Ctx x;
  x.c->tags = LOG2_TAG_TIME;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port);
  ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_URL, (intptr_t)url.c_str(), 0), 0);
  EXPECT_EQ(x.c->syslog->kind, LOG_NET_KIND_STREAM);
  EXPECT_EQ(x.c->syslog->state, LOG_NET_SET);
  ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_ENABLE, 1, 0), 0);
  // The connection is made by this first record; setting the URL merely moved the state to
  // LOG_NET_SET. One thread is enough, because the kernel completes the handshake from the listen
  // backlog before the peer calls accept. The empty tag is sent as "tag".
  EXPECT_EQ(log2_printf(x.c, LOG2_WARN, "", "f.cpp", 1, "fn", "over tcp\n"), 0);
  std::string t = peer.RecvStreamText();
  ASSERT_FALSE(t.empty());
  ASSERT_EQ(t.back(), '\0');
  t.pop_back();
  int pri = 0;
  EXPECT_EQ(AfterStamp(t, &pri), HostName() + " tag[" + std::to_string(getpid()) + "]: over tcp\n");
  EXPECT_EQ(pri, 12);
  EXPECT_EQ(x.c->syslog->state, LOG_NET_IN_USE);

  // syslog_write itself on a datagram pair: NULL tag, tag and message cuts.
  int sv[2];
  // A datagram pair keeps message boundaries, so one recv returns exactly one syslog text, without
  // a server or a connection.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  x.c->tags = 0;
  char prio[] = "local3.err";
  const std::string tag(70, 't'), msg(900, 'm');
  ASSERT_GT(syslog_write(x.c, sv[0], prio, tag.c_str(), msg.c_str()), 0);
  char buf[2048];
  ssize_t n = recv(sv[1], buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The last byte received is the NUL, hence n - 1. Of the 70 tag characters 64 survive, and of
  // the 900 message characters 800.
  std::string d(buf, (size_t)n - 1);
  EXPECT_EQ(AfterStamp(d, &pri), HostName() + " " + tag.substr(0, 64) + "[" + std::to_string(getpid()) + "]: " +
                                     msg.substr(0, 800));
  // local3 is facility 19, shifted by three bits to 152; with err (3) the priority is 155. A
  // priority name without a facility, as in "info" below, falls back to user: 8 | 6 = 14.
  EXPECT_EQ(pri, 152 | 3);
  char none[] = "info";
  ASSERT_GT(syslog_write(x.c, sv[0], none, nullptr, "m"), 0);
  n = recv(sv[1], buf, sizeof buf, 0);
  EXPECT_EQ(AfterStamp(std::string(buf, (size_t)n - 1), &pri), HostName() + " <someone>[" +
                                                                   std::to_string(getpid()) + "]: m");
  EXPECT_EQ(pri, 8 | 6);
  close(sv[0]);
  close(sv[1]);
}

TEST(Syslog, NamesDecodeByTableAndBadUrlLeavesTheSinkOff) {
  struct Case { const char *name; const syslog_code_t *table; int want; };
  // Names match in either case. A number is accepted up to 40 and must be digits throughout, so
  // "41" and "8x" give -1, like an unknown name.
  const Case cases[] = {
      {"USER", syslog_facility_names, 8},  {"local7", syslog_facility_names, 184},
      {"40", syslog_facility_names, 40},   {"41", syslog_facility_names, -1},
      {"8x", syslog_facility_names, -1},   {"nope", syslog_facility_names, -1},
      {"Warning", syslog_priority_names, 4}, {"panic", syslog_priority_names, 0},
      {"none", syslog_priority_names, 16},
  };
  for (const Case &k : cases) EXPECT_EQ(syslog_decode(k.name, k.table), k.want) << k.name;
  EXPECT_STREQ(syslog_level_2_prio(3), "error");
  EXPECT_STREQ(syslog_level_2_prio(8), "debug");

  LogCapture cap;
  Ctx x;
  const std::string bad = "udp://" + std::string(9000, 'h');
  EXPECT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_URL, (intptr_t)bad.c_str(), 0), -1);
  EXPECT_TRUE(cap.contains("url_parser udp://hhh"));
  EXPECT_EQ(x.c->syslog->state, LOG_NET_OFF);
  // Writing to a sink that is off counts as success, so a bad URL does not make later log calls
  // fail.
  EXPECT_EQ(log_net_write(x.c->syslog, LOG2_WARN, "t", "l\n", 2), 0);
}

TEST(Syslog, ServerDownCostsOneAttemptPerRecordAndTheLogCallSucceeds) {
  LogCapture cap;
  int port;
  {
    // Peer takes a free port and releases it at the end of the scope. Nothing listens there
    // afterwards, so a connection attempt is refused at once instead of timing out.
    Peer gone(SOCK_STREAM);
    port = gone.port;
  }
  Ctx x;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_SYSLOG_URL, (intptr_t)url.c_str(), 0), 0);
  log2_ioctl(x.c, LOG2_IOC_SYSLOG_ENABLE, 1, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log2_printf(x.c, LOG2_WARN, "t", "f", 1, "fn", "a\n"), 0);
  EXPECT_EQ(log2_printf(x.c, LOG2_WARN, "t", "f", 1, "fn", "b\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << err;
  // A failed connection does not switch the sink off; it stays in use, so a later record can try
  // again.
  EXPECT_EQ(x.c->syslog->state, LOG_NET_IN_USE);
}

// ---- Packed-record packets over UDP ------------------------------------------------

namespace {

log2_bsv_out_t g_udp_hook;
void *g_udp_arg;

// Stands in for the record layer: packs the record into an origin packet.
void TestLogHook(int level_word, const char *tag, const char *file, int line, const char *func, const char *msg) {
  // Records without a network flag stop here, which is what keeps "not sent" off the wire in the
  // test below.
  if (g_udp_hook == nullptr || !(level_word & (LOG2_BSVNET | LOG2_BSVNET_ONLY))) return;
  uint8_t rec[BSV_LOG_MAX];
  uint8_t pkt[BSV_PKT_MAX];
  int n = bsv_log_pack(rec, level_word & 0xFF, tag, file, line, func, msg);
  int p = n > 0 ? bsv_origin_pack(pkt, 0, rec, n) : -1;
  if (p > 0) g_udp_hook(level_word, pkt, p, g_udp_arg);
}
void TestSetUdp(log2_bsv_out_t h, void *arg) {
  g_udp_hook = h;
  g_udp_arg = arg;
}
// The second slot registers the UDP sender's output hook, and the sixth lets the library switch
// the cipher on or off.
const log2_bsv_ops_t kOps = {TestLogHook, TestSetUdp, nullptr, nullptr, nullptr, bsv_set_rc4, nullptr};

// Taken by value because the unpacking calls get a writable pointer, so they work on a copy. The
// origin packet is opened first, since its data is the log record that the second call unpacks;
// the text is copied to out before the values are released.
std::string MessageOf(std::string pkt) {
  uint8_t *p = reinterpret_cast<uint8_t *>(pkt.data());
  if (bsv_parse_net_type(p, (int)pkt.size()) != BSV_PKT_TYPE_ORIGIN) return "<bad packet>";
  bsv_value_t *ov = bsv_type_open_value(BSV_TYPE_ORIGIN);
  bsv_value_t *lv = bsv_type_open_value(BSV_TYPE_LOG);
  bsv_origin_t o{};
  bsv_log_t l{};
  std::string out = "<bad body>";
  if (bsv_origin_unpack(p, (int)pkt.size(), ov, &o) == 0 && bsv_log_unpack(o.data, o.data_len, lv, &l) == 0)
    out = std::to_string(l.level) + " " + l.tag + " " + l.msg;
  bsv_value_exit(ov);
  bsv_value_exit(lv);
  return out;
}

}  // namespace

TEST(BsvUdp, RecordsMarkedForTheNetworkArriveAsParsablePackets) {
  LogCapture cap;
  Peer peer(SOCK_DGRAM);
  log2_set_bsv_ops(&kOps);
  for (const char *scheme : {"udp", "UDPS"}) {
    Ctx x;
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port);
    ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_BSVLOG_URL, (intptr_t)url.c_str(), 0), 0);
    EXPECT_EQ(std::string(log_bsv_udp_get_url(x.c->bsvnet)), url);
    EXPECT_EQ(log2_printf(x.c, LOG2_INFO, "app", "f.cpp", 1, "fn", "not sent\n"), 0);
    EXPECT_EQ(log2_printf(x.c, LOG2_INFO | LOG2_BSVNET, "app", "f.cpp", 1, "fn", "sent %s\n", scheme), 0);
    // The unmarked record was logged first, so if it had been sent, this call would return it and
    // the comparison below would fail.
    std::string d = peer.RecvDatagram();
    ASSERT_GT(d.size(), 4u);
    EXPECT_EQ((d[3] & BSV_PKT_F_RC4) != 0, strcmp(scheme, "UDPS") == 0) << "enciphered only for udps";
    EXPECT_EQ(MessageOf(d), std::string("6 app sent ") + scheme + "\n");
  }
  // The cipher setting belongs to the process, not to the context, and the UDPS round has turned
  // it on.
  bsv_set_rc4(0);
  log2_set_bsv_ops(nullptr);
  EXPECT_EQ(g_udp_hook, nullptr);
}

TEST(BsvUdp, FirstPacketWhileConnectingIsHeldAndTheSecondDropped) {
  LogCapture cap;
  Peer peer(SOCK_DGRAM);
  log_bsv_udp_t u;
  log_bsv_udp_init(&u);
  EXPECT_EQ(u.port, 514);
  // The connecting state as "bsvnet" leaves it before its socket is open.
  u.lock = mutex_malloc();
  u.connecting = 1;
  snprintf(u.host, sizeof u.host, "127.0.0.1");
  u.port = peer.port;
  // The two packets differ in length and level word, so the pending fields reveal which one is
  // held: 5 and 5 mean that "second" did not replace "first".
  log_bsv_udp_send(5, "first", 5, &u);
  log_bsv_udp_send(6, "second", 6, &u);
  EXPECT_EQ(u.pending_len, 5);
  EXPECT_EQ(u.pending_level_word, 5);
  // Calling the thread function directly makes the order certain: it opens the socket and sends
  // the held packet before it returns, and "third" then goes out straight away.
  ASSERT_EQ(log_bsv_udp_thread(&u), 0);
  EXPECT_EQ(peer.RecvDatagram(), "first");
  log_bsv_udp_send(7, "third", 5, &u);
  EXPECT_EQ(peer.RecvDatagram(), "third");
  log_bsv_udp_close(&u);
  EXPECT_EQ(u.udp, nullptr);
  EXPECT_STREQ(u.url, "");

  log_bsv_udp_init(&u);
  const std::string bad = "udp://" + std::string(9000, 'h');
  EXPECT_EQ(log_bsv_udp_open(&u, bad.c_str()), -1);
  EXPECT_EQ(u.thread, nullptr);
  EXPECT_TRUE(cap.contains("url_parserudp://hhh"));
  // Closing must also work after an open that failed before any thread was started.
  log_bsv_udp_close(&u);
}

TEST(BsvUdp, NetworkOnlyCritGoesToThePacketAloneAndDoesNotExit) {
  Peer peer(SOCK_DGRAM);
  log2_set_bsv_ops(&kOps);
  {
    Ctx x;
    // Shell output is on here, so an empty stderr shows that the network-only flag suppressed it.
    // LOG2_NOEXIT is deliberately absent: the flag alone has to keep a CRIT record from ending the
    // process.
    x.c->shell_on = 1;
    const std::string url = "udp://127.0.0.1:" + std::to_string(peer.port);
    ASSERT_EQ(log2_ioctl(x.c, LOG2_IOC_BSVLOG_URL, (intptr_t)url.c_str(), 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_printf(x.c, LOG2_CRIT | LOG2_BSVNET_ONLY, "app", "f.cpp", 1, "fn", "crash %d\n", 11), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(log2_get_tail_lines(x.c), "");
    EXPECT_EQ(MessageOf(peer.RecvDatagram()), "2 app crash 11\n");
  }
  // Checked while kOps is still installed, because the sender unregisters through TestSetUdp when
  // its context is closed.
  EXPECT_EQ(g_udp_hook, nullptr);  // the closed sender unregistered itself
  log2_set_bsv_ops(nullptr);
}
}  // namespace log_net_test

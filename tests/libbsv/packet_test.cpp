/*
 * Tests the network packet that carries a record: building it from the record and the process data
 * in g_app, parsing it on receipt, and unpacking it. Parsing comes first on the receiving side,
 * since it checks the packet and deciphers it in place, and unpacking then reads the plain bytes.
 * The fixture fills g_app with fixed values, so the tests can compare single bytes at fixed
 * positions. Another part changes good packets and checks that each is refused with the expected
 * log line.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/rt/tframe/app.h"
#include "support/log_capture.h"

namespace {

// g_app as the origin header sees it, restored afterwards; RC4 left off.
class BsvPacket : public ::testing::Test {
 protected:
  // g_app is shared by the whole process, so all of it is saved here and put back in TearDown.
  void SetUp() override {
    saved_ = g_app;
    strcpy(g_app.hostname, "hostx");
    g_app.sid = 0x1122334455667788ull;
    g_app.bid = 1700000000;
    g_app.stime = 1700000100;
    g_app.ver_id = 0x01000800;
    // 0 means not looked up yet, so packing searches by app_name; "kmcp" has no id and the field
    // stays 0.
    g_app.app_id = 0;
    g_app.app_name = "kmcp";
    g_app.os_id = 2;
    g_app.arch_id = 21;
    // 7 is odd, so the 100 values are all different modulo 256, and a record copied to a shifted
    // place would be noticed.
    for (int i = 0; i < 100; i++) rec_[i] = (uint8_t)(i * 7 + 1);
  }
  void TearDown() override {
    bsv_set_rc4(0);
    g_app = saved_;
  }
  int Pack(uint8_t *pkt) { return bsv_origin_pack(pkt, 0, rec_, sizeof(rec_)); }

  app_t saved_;
  uint8_t rec_[100];
};

}  // namespace

TEST_F(BsvPacket, OriginPacketLayout) {
  uint8_t pkt[BSV_PKT_MAX];
  // 42 header bytes, "hostx" with its NUL (6), the record (100) and the CRC byte make 149.
  ASSERT_EQ(Pack(pkt), 149);
  EXPECT_EQ(memcmp(pkt, "bsv", 3), 0);
  EXPECT_EQ(pkt[3], 2);
  EXPECT_EQ(pkt[4], 149);
  EXPECT_EQ(pkt[5], 0);
  EXPECT_EQ(pkt[6], 5);
  EXPECT_EQ(pkt[7], 0);
  // The CRC runs from the flags byte up to the byte before the trailer, 149 - 3 - 1 = 145 bytes.
  // The magic is left out.
  EXPECT_EQ(pkt[148], hash_crc8(pkt + 3, 145, 0));
  const uint8_t sid_le[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(pkt + 8, sid_le, 8), 0);
  EXPECT_EQ(pkt[32], 0x00);
  EXPECT_EQ(pkt[35], 0x01);  // ver_id little-endian
  EXPECT_EQ(pkt[36] | pkt[37] << 8, 0);  // "kmcp" has no application id
  EXPECT_EQ(pkt[38], 2);
  EXPECT_EQ(pkt[39], 21);
  EXPECT_EQ(pkt[40] | pkt[41] << 8, 1);  // type_id 0 stands for the log record
  EXPECT_STREQ(reinterpret_cast<const char *>(pkt + 42), "hostx");
  EXPECT_EQ(memcmp(pkt + 48, rec_, 100), 0);
}

TEST_F(BsvPacket, RoundTripPlainAndEnciphered) {
  uint8_t plain[BSV_PKT_MAX];
  ASSERT_EQ(Pack(plain), 149);
  bsv_set_rc4(1);
  uint8_t enc[BSV_PKT_MAX];
  ASSERT_EQ(Pack(enc), 149);
  // 2 marks the CRC trailer and 4 the enciphering. This byte stays readable, since the receiver
  // needs it to know how to treat the rest.
  EXPECT_EQ(enc[3], 6);
  EXPECT_EQ(memcmp(enc, plain, 3), 0);
  int same = 0;
  for (int i = 4; i < 149; i++) same += enc[i] == plain[i];
  // Enciphered bytes can equal the plain ones by chance, about one in 256, so a few matches among
  // the 145 are tolerated.
  EXPECT_LT(same, 10);
  EXPECT_EQ(bsv_parse_net_type(enc, 149), 5);
  EXPECT_EQ(memcmp(enc + 4, plain + 4, 144), 0);  // deciphered in place; the CRC covers the flags
  EXPECT_EQ(enc[148], hash_crc8(enc + 3, 145, 0));

  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_ORIGIN);
  for (uint8_t *p : {plain, enc}) {
    // enc was already parsed above and is plain now; parsing it again would run the cipher over it
    // a second time.
    if (p == plain) {
      ASSERT_EQ(bsv_parse_net_type(p, 149), 5);
    }
    bsv_origin_t o;
    ASSERT_EQ(bsv_origin_unpack(p, 149, v, &o), 0);
    EXPECT_EQ(o.sid, 0x1122334455667788ull);
    EXPECT_EQ(o.bid, 1700000000u);
    EXPECT_EQ(o.stime, 1700000100u);
    EXPECT_EQ(o.ver_id, 0x01000800u);
    EXPECT_EQ(o.app_id, 0);
    EXPECT_EQ(o.os_id, 2);
    EXPECT_EQ(o.arch_id, 21);
    EXPECT_EQ(o.type_id, 1);
    EXPECT_STREQ(o.hostname, "hostx");
    // One less than the bytes after the host name's NUL: the trailer.
    EXPECT_EQ(o.data_len, 100);
    EXPECT_EQ(memcmp(o.data, rec_, 100), 0);
  }
  bsv_value_exit(v);
}

TEST_F(BsvPacket, RecordsThatDoNotFitAreNotBuilt) {
  std::vector<uint8_t> big(2000, 0xab);
  uint8_t pkt[BSV_PKT_MAX + 8];
  // 42 + 6 + n + 1 <= 1472 gives n <= 1423.
  EXPECT_EQ(bsv_origin_pack(pkt, 1, big.data(), 1423), 1472);
  EXPECT_EQ(bsv_origin_pack(pkt, 1, big.data(), 1424), -1);
  EXPECT_EQ(bsv_origin_pack(pkt, 1, big.data(), 2000), -1);
  EXPECT_EQ(bsv_origin_pack(pkt, 1, big.data(), -1), -1);
  EXPECT_EQ(bsv_origin_pack(pkt, 1, nullptr, 5), -1);
  bsv_pkt_begin(pkt, 9);
  // The length given here excludes the trailer, so 1471 becomes 1472. A length of 7 is less than
  // the eight bytes in front of the sid.
  EXPECT_EQ(bsv_pkt_end(pkt, 7), -1);
  EXPECT_EQ(bsv_pkt_end(pkt, 1471), 1472);
  pkt[3] = 0;  // no trailer: the whole 1472 bytes may be header and body
  EXPECT_EQ(bsv_pkt_end(pkt, 1472), 1472);
  EXPECT_EQ(bsv_pkt_end(pkt, 1473), -1);
}

TEST_F(BsvPacket, AppIdIsLookedUpOnceFromTheName) {
  g_app.app_name = "app4";
  uint8_t pkt[BSV_PKT_MAX];
  ASSERT_GT(Pack(pkt), 0);
  EXPECT_EQ(pkt[36], 4);
  // The id found is stored in g_app, so later packets need no search.
  EXPECT_EQ(g_app.app_id, 4);
}

TEST_F(BsvPacket, EveryFlippedByteFailsTheCrc) {
  uint8_t pkt[BSV_PKT_MAX];
  ASSERT_EQ(Pack(pkt), 149);
  for (int i = 3; i < 148; i++) {
    if (i == 3) continue;  // the flags byte changes how the packet is read; below
    uint8_t copy[BSV_PKT_MAX];
    memcpy(copy, pkt, 149);
    // One flipped bit is always caught by a CRC. Changing the length bytes at 4 and 5 gives the
    // CRC message too, which shows that the CRC is checked before the length field is compared.
    copy[i] ^= 0x10;
    LogCapture cap;
    EXPECT_EQ(bsv_parse_net_type(copy, 149), -1) << i;
    EXPECT_TRUE(cap.contains("crc check failed\n")) << i;
  }
  uint8_t copy[BSV_PKT_MAX];
  memcpy(copy, pkt, 149);
  copy[3] ^= 0x08;  // a flag bit without meaning is still covered by the CRC
  EXPECT_EQ(bsv_parse_net_type(copy, 149), -1);
}

TEST_F(BsvPacket, HostileDatagramsAreRefused) {
  uint8_t good[BSV_PKT_MAX];
  ASSERT_EQ(Pack(good), 149);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string line;
  };
  // Copies the first len bytes of the good packet and changes one of them; a negative position
  // changes none.
  auto with = [&](int len, int at, uint8_t val) {
    std::vector<uint8_t> b(good, good + len);
    if (at >= 0) b[at] = val;
    return b;
  };
  // Computes the trailer anew, so that a changed packet passes the CRC check and reaches the
  // length check behind it.
  auto crc_fixed = [](std::vector<uint8_t> b) {
    b.back() = hash_crc8(b.data() + 3, (int)b.size() - 4, 0);
    return b;
  };
  std::vector<uint8_t> big_len = with(149, 4, 150);
  std::vector<uint8_t> no_crc = with(149, 3, 0);
  // The checks run in the order size, magic, version, CRC, length. The version is the high half of
  // the flags byte, so 0x12 gives 1. With flag 1 the length bytes 0x95 0x00 are read as
  // big-endian: 0x9500 = 38144.
  const Case cases[] = {
      {"empty", {}, "len=0 error: len<16 \n"},
      {"15 bytes", with(15, -1, 0), "len=15 error: len<16 \n"},
      {"magic", with(149, 1, 'x'), "magic 0x62-0x78-0x76 error\n"},
      {"version", with(149, 3, 0x12), "ver=1 not supportd\n"},
      {"cut by one", with(148, -1, 0), "crc check failed\n"},
      {"length field", crc_fixed(big_len), "len=149 dlen=150 endian=0 error: len!=dlen\n"},
      {"big-endian length", crc_fixed(with(149, 3, 3)), "len=149 dlen=38144 endian=1 error: len!=dlen\n"},
      {"no trailer, cut", std::vector<uint8_t>(no_crc.begin(), no_crc.end() - 1),
       "len=148 dlen=149 endian=0 error: len!=dlen\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    std::vector<uint8_t> b = c.bytes;
    // An empty vector may give a null data pointer. Reserving a byte makes it non-null, so the
    // first case tests the length and not the null check.
    b.reserve(1);
    EXPECT_EQ(bsv_parse_net_type(b.data(), (int)b.size()), -1) << c.name;
    EXPECT_TRUE(cap.contains(c.line)) << c.name << ": " << cap.text();
  }
  EXPECT_EQ(bsv_parse_net_type(nullptr, 100), -1);
  std::vector<uint8_t> ok_no_crc = no_crc;
  // With flags 0 there is no trailer, so the last byte counts as body and the length 149 still
  // agrees.
  EXPECT_EQ(bsv_parse_net_type(ok_no_crc.data(), 149), 5);
}

TEST_F(BsvPacket, OriginUnpackRefusesBodiesWithoutAHostName) {
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_ORIGIN);
  uint8_t pkt[BSV_PKT_MAX];
  bsv_origin_t o;
  // The buffer holds no NUL, and the host name begins at offset 42, so none of these lengths
  // contains a finished name.
  for (int len : {0, 16, 41, 42}) {
    memset(pkt, 'z', sizeof(pkt));
    pkt[3] = BSV_PKT_F_CRC;
    EXPECT_EQ(bsv_origin_unpack(pkt, len, v, &o), -1) << len;
  }
  memset(pkt, 'z', sizeof(pkt));
  pkt[3] = BSV_PKT_F_CRC;
  pkt[60] = 0;  // the host name's NUL as the last byte before the trailer
  // The name fills bytes 42 to 59, the NUL is byte 60 and the trailer byte 61, which leaves no
  // record data.
  EXPECT_EQ(bsv_origin_unpack(pkt, 62, v, &o), 0);
  EXPECT_EQ(o.data_len, 0);
  EXPECT_EQ(bsv_origin_unpack(pkt, 61, v, &o), -1);  // the NUL would be the trailer
  bsv_value_exit(v);
}

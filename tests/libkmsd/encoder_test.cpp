// Every request kind goes out byte for byte as the protocol lays it down.
// The expected frames are built here from the wire rules alone (header
// word, 16-bit name length, name, NUL, padding, big-endian data), not
// with the message builder the client uses.
#include <functional>

#include "kmsd_fixture.h"
#include "libkmsd/sd_comm.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_safe.h"

namespace {

// Takes the left side by value, so frames can be chained from pieces without changing any of them.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Pad4(Bytes &b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// Packs a type byte and a 24-bit big-endian length; bits of raw above the 24th are dropped.
// Word(0x02, 4) gives 02 00 00 04, the empty table head.
Bytes Word(uint8_t first, uint32_t raw) {
  return {first, (uint8_t)(raw >> 16), (uint8_t)(raw >> 8), (uint8_t)raw};
}

// The length counts the head word, the padded name and the data, but not the padding after the
// data. For S("name", "n") the name part is 2 + 4 + 1 = 7 bytes, padded to 8; with 2 data bytes
// the length is 4 + 8 + 2 = 14, while the field takes up 16. The 0x80 bit marks an attribute that
// carries a name.
Bytes Field(const std::string &name, uint8_t type, const Bytes &data) {
  Bytes nh = {(uint8_t)(name.size() >> 8), (uint8_t)name.size()};
  nh.insert(nh.end(), name.begin(), name.end());
  nh.push_back(0);
  Pad4(nh);
  Bytes f = Word((uint8_t)(0x80 | type), (uint32_t)(4 + nh.size() + data.size())) + nh + data;
  Pad4(f);
  return f;
}

// The terminator is part of the data and of its length, so an empty text still carries one byte.
Bytes S(const std::string &name, const std::string &text) {
  Bytes d(text.begin(), text.end());
  d.push_back(0);
  return Field(name, BLOBMSG_TYPE_STRING, d);
}
Bytes I32(const std::string &name, uint32_t v) {
  return Field(name, BLOBMSG_TYPE_INT32, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
}
Bytes I64(const std::string &name, uint64_t v) {
  Bytes d;
  for (int i = 0; i < 8; i++) d.push_back((uint8_t)(v >> (56 - 8 * i)));
  return Field(name, BLOBMSG_TYPE_INT64, d);
}
// Adds no terminator: a case whose data includes one has to spell it out, as in
// std::string("ab\0", 3).
Bytes B(const std::string &name, const std::string &raw) {
  return Field(name, BLOBMSG_TYPE_BINARY, Bytes(raw.begin(), raw.end()));
}

// A request frame: magic, protocol 1, code, then the table head and fields.
Bytes Req(uint8_t code, std::initializer_list<Bytes> fields) {
  // Each field arrives already padded, so the sum of their sizes is the table's length once its
  // own 4-byte head is added. Closing handle 3 has one 20-byte field, which gives a table length
  // of 24 and a frame of 28 bytes.
  Bytes body;
  for (const Bytes &f : fields) body = body + f;
  return Bytes{'K', 'M', 1, code} + Word(BLOBMSG_TYPE_TABLE, (uint32_t)(4 + body.size())) + body;
}

// 256 hex digits is the shape cli_init2 wants: the decoder tests show 255, 257 and a non-hex digit
// refused.
const std::string kCert(256, 'a');

// One reply that satisfies every kind's policy (fields are matched by name
// and type, so the two "len" forms live side by side).
void Union(Msg &m) {
  // Error number 0 lets the calls succeed. The other values only have to be acceptable to the
  // decoders, since the test compares the bytes sent and not the outputs.
  m.Errno(0)
      .I32("os_type", 2)
      .Str("lsblk", "")
      .Str("info", "")
      .Bin("data", {})
      .I32("len", 0)
      .I64("fd", 9)
      .I32("flags", 0)
      .I64("offset", 0)
      .I32("ver", 1)
      .Str("cert", kCert)
      .I32("type", 1)
      .I32("attrib_mode", 0)
      .I32("uid", 0)
      .I32("gid", 0)
      .I64("len", 0)
      .I64("time_access", 0)
      .I64("time_write", 0)
      .I64("time_create", 0)
      .I32("time_access_ns", 0)
      .I32("time_write_ns", 0)
      .I32("time_create_ns", 0)
      .I64("st_nlink", 0)
      .I64("st_dev", 0)
      .I64("st_rdev", 0)
      .I64("st_ino", 0)
      .I64("st_blksize", 0)
      .I64("st_blocks", 0)
      .I32("name_len", 0)
      .I64("avail_bytes", 0)
      .I64("free_bytes", 0)
      .I64("total_bytes", 0)
      .Str("fs_name", "")
      .Str("vol_name", "")
      .I32("sector_bytes", 0)
      .Str("info", "");
}

class KmsdEncoderTest : public KmsdCliTest {
 protected:
  void SetUp() override {
    KmsdCliTest::SetUp();
    // The name comes first because the reopen picks the codec by it. With none the payload goes
    // out unchanged, so the expected data fields can hold the plain bytes.
    str_safecopy(c_->codec.name, sizeof(c_->codec.name), "none");
    ASSERT_EQ(0, zcomp_ctx_reopen(&c_->codec));
  }
};

struct EncCase {
  const char *what;
  bool ext;       // the server sends the long forms (from 1.5.3)
  bool replies;   // a reply is read
  std::function<int(kmsd_cli_ctx_t *)> call;
  Bytes want;
};

TEST_F(KmsdEncoderTest, EveryRequestKindGoesOutByteForByte) {
  // Static, so the lambdas without a capture can name them; the constants below are locals and
  // have to be captured.
  static char out[64];
  static int n;
  static uint64_t fd;
  static int64_t pos;
  static os_stat_t st;
  static os_statfs_t sfs;
  static os_file_info_t fi;
  const os_file_times_t t = {{100, 11}, {200, 22}, {300, 33}};
  const os_file_range_lock_t lk = {OS_FILE_LOCK_EXCL, 4096, 512};
  // As a signed offset this is -4294967296. It must still go out as a positioned read, request 29,
  // with all 64 bits intact; offset 0 must not fall back to request 12 either.
  const uint64_t kHighOnes = 0xFFFFFFFF00000000ull;
  const std::string key(40, 'f');

  // Several rows pin down a conversion. A length of -1 means the text with its terminator, so "ab"
  // sends 3 bytes. Open flags widen as a signed 32-bit value, 0x80000001 becoming
  // 0xFFFFFFFF80000001, while the handle 0xFFFFFFFF of the windows open gets zeros above it. That
  // call's security argument is replaced by an empty text. A path list travels with each NUL
  // written as a backslash and a 0, the closing one included. A raw write states 100 as its length
  // although only 2 packed bytes follow.
  const EncCase cases[] = {
      {"password login", false, true, [](auto c) { return cli_init1(c, "alice", "secret"); },
       Req(1, {S("user", "alice"), S("passwd", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=")})},
      {"login probe", false, true, [](auto c) { return cli_init1(c, ":", ""); },
       Req(1, {S("user", ":"), S("passwd", "")})},
      {"exit is the bare header", false, false, [](auto c) { return cli_exit(c); },
       Bytes{'K', 'M', 1, 2, 0x02, 0, 0, 4}},
      {"lsblk", false, true, [](auto c) { return cli_lsblk(c, out, sizeof(out)); }, Req(3, {S("param", "")})},
      {"info", false, true, [](auto c) { return cli_info(c, out, sizeof(out)); }, Req(4, {S("param", "")})},
      {"statfs", false, true, [](auto c) { return cli_statfs(c, "/d", &sfs); }, Req(5, {S("path", "/d")})},
      {"stat", false, true, [](auto c) { return cli_stat(c, "/d", &st); }, Req(6, {S("path", "/d")})},
      {"stat, long form", true, true, [](auto c) { return cli_stat(c, "/d", &st); }, Req(7, {S("path", "/d")})},
      {"ioctl2", false, true, [](auto c) { return cli_ioctl2(c, 5, 10101, "ab", -1, out, 64, &n); },
       Req(8, {I64("fd", 5), I32("cmd", 10101), B("data", std::string("ab\0", 3)), I32("olen", 64)})},
      {"named data", false, true, [](auto c) { return cli_put_named_data(c, "/f", "n", "xyz", 3, 7); },
       Req(9, {S("path", "/f"), S("name", "n"), I32("flags", 7), I32("len", 3), B("data", "xyz")})},
      {"open", false, true, [](auto c) { return cli_open(c, "/f", 0x41, &fd); },
       Req(10, {S("path", "/f"), I64("mode", 0x41)})},
      {"open flags sign-extended", false, true, [](auto c) { return cli_open(c, "/f", 0x80000001u, &fd); },
       Req(10, {S("path", "/f"), I64("mode", 0xFFFFFFFF80000001ull)})},
      {"open of a path list", false, true,
       [](auto c) { return cli_open(c, "a\0X\0n\0", OS_PF_NAME_ZZ_END, &fd); },
       Req(10, {S("path", "a\\0X\\0n\\0\\0"), I64("mode", OS_PF_NAME_ZZ_END)})},
      {"close", false, true, [](auto c) { return cli_close(c, 3); }, Req(11, {I64("fd", 3)})},
      {"read", false, true, [](auto c) { return cli_read(c, 3, out, 32, &n); },
       Req(12, {I64("fd", 3), I32("len", 32)})},
      {"read at offset 0", false, true, [](auto c) { return cli_pread(c, 3, out, 32, &n, 0); },
       Req(29, {I64("fd", 3), I32("len", 32), I64("offset", 0)})},
      {"read at an offset with its high word all ones", false, true,
       [=](auto c) { return cli_pread(c, 3, out, 32, &n, (int64_t)kHighOnes); },
       Req(29, {I64("fd", 3), I32("len", 32), I64("offset", kHighOnes)})},
      {"write", false, true, [](auto c) { return cli_write(c, 3, "abc", 3, &n); },
       Req(13, {I64("fd", 3), I32("flags", 0), I32("len", 3), B("data", "abc")})},
      {"write at offset 0", false, true, [](auto c) { return cli_pwrite(c, 3, "abcde", 5, &n, 0); },
       Req(30, {I64("fd", 3), I32("flags", 0), I32("len", 5), I64("offset", 0), B("data", "abcde")})},
      {"raw write keeps the unpacked length", false, true,
       [](auto c) { return cli_write_raw(c, 3, "pk", 100, &n, 2); },
       Req(13, {I64("fd", 3), I32("flags", 0), I32("len", 100), B("data", "pk")})},
      {"request 14", false, true, [](auto c) { return cli_fd_op14(c, 3); }, Req(14, {I64("fd", 3)})},
      {"seek", false, true, [](auto c) { return cli_seek(c, 3, -5, 2, &pos); },
       Req(15, {I64("fd", 3), I64("offset", (uint64_t)-5), I64("mode", 2)})},
      {"truncate", false, true, [](auto c) { return cli_ftruncate(c, 3, 4096); },
       Req(16, {I64("fd", 3), I64("len", 4096)})},
      {"file information", false, true, [](auto c) { return cli_file_info(c, 3, &fi); }, Req(19, {I64("fd", 3)})},
      {"file ioctl", false, true, [](auto c) { return cli_file_ioctl(c, 0, 10013, "/p", -1); },
       Req(20, {I64("fd", 0), I32("cmd", 10013), I32("len", 3), B("data", std::string("/p\0", 3))})},
      {"fstat", false, true, [](auto c) { return cli_fstat(c, 3, &st); }, Req(21, {I64("fd", 3)})},
      {"fstat, long form", true, true, [](auto c) { return cli_fstat(c, 3, &st); }, Req(26, {I64("fd", 3)})},
      {"file times", false, true, [&](auto c) { return cli_futime(c, 3, &t); },
       Req(22, {I64("fd", 3), I64("time_access", 100), I64("time_write", 200), I64("time_create", 300)})},
      {"file times with nanoseconds", true, true, [&](auto c) { return cli_futime(c, 3, &t); },
       Req(27, {I64("fd", 3), I64("time_access", 100), I64("time_write", 200), I64("time_create", 300),
                I32("time_access_ns", 11), I32("time_write_ns", 22), I32("time_create_ns", 33)})},
      {"lock", false, true, [&](auto c) { return cli_lock(c, 3, &lk); },
       Req(23, {I64("fd", 3), I32("type", OS_FILE_LOCK_EXCL), I64("offset", 4096), I64("len", 512)})},
      {"windows open", false, true,
       [](auto c) { return cli_wopen(c, "/w", 1, 2, "ignored", 3, 4, 0xFFFFFFFFu, &fd); },
       Req(24, {S("path", "/w"), I32("desire_access", 1), I32("share_mode", 2), S("sec_attrib", ""),
                I32("creat_disp", 3), I32("flag_attrib", 4), I64("temp_handle", 0xFFFFFFFFull)})},
      {"open2", false, true, [](auto c) { return cli_open2(c, "/o", 0101, 0644, &fd); },
       Req(25, {S("path", "/o"), I32("flag", 0101), I32("mode", 0644)})},
      {"second path stat", false, true, [](auto c) { return cli_stat2(c, "/d", &st); }, Req(28, {S("path", "/d")})},
      {"opendir without pattern", false, true, [](auto c) { return cli_opendir(c, "/d", nullptr, &fd); },
       Req(41, {S("path", "/d"), S("pattern", "")})},
      {"readdir", false, true, [](auto c) { return cli_readdir(c, 4, out, sizeof(out), &n); },
       Req(42, {I64("fd", 4), I32("len", 64)})},
      {"readdir, long lines", true, true, [](auto c) { return cli_readdir(c, 4, out, sizeof(out), &n); },
       Req(44, {I64("fd", 4), I32("len", 64)})},
      {"closedir", false, true, [](auto c) { return cli_closedir(c, 4); }, Req(43, {I64("fd", 4)})},
      {"opendir with a flag", false, true, [](auto c) { return cli_opendir2(c, "/d", "*.c", 1, &fd); },
       Req(45, {S("path", "/d"), S("pattern", "*.c"), I32("flag", 1)})},
      {"extended positioned write", false, true, [](auto c) { return cli_pwritex(c, 3, 1, 8192, 65536, &n); },
       Req(50, {I64("fd", 3), I32("mode", 1), I32("len", 8192), I64("offset", 65536)})},
      {"login key", false, true, [&](auto c) { return cli_init3(c, key.c_str()); }, Req(91, {S("lkey", key)})},
      {"attach reply reads nothing", false, false,
       [](auto c) { return cli_ioctl2(c, 0, KMSD_IOCTL2_ATTACH_CTX_REPLY, "", 0, nullptr, 0, nullptr); },
       Req(8, {I64("fd", 0), I32("cmd", 105), B("data", ""), I32("olen", 0)})},
  };
  for (const EncCase &ec : cases) {
    SCOPED_TRACE(ec.what);
    // Set for each row because they share one context; it decides, for example, between stat
    // requests 6 and 7.
    c_->ge_1_5_3 = ec.ext;
    Msg reply;
    Union(reply);
    // A call that reads no reply gets none, as the frame could otherwise be taken by the next row.
    if (ec.replies) Feed(reply.Frame());
    ASSERT_EQ(KMSD_CLI_OK, ec.call(c_));
    EXPECT_EQ(ec.want, Sent());
    // Every request kind has its layout in the protocol table, so the
    // daemon parses exactly what the client sends.
    const Bytes &w = ec.want;
    const kmsd_req_desc_t *d = kmsd_req_desc(w[3]);
    ASSERT_NE(nullptr, d);
    // The longest requests above have seven fields, so eight slots are enough; a longer kind needs
    // a larger array.
    blob_attr_t *tb[8];
    // Skips the 4 header bytes and the 4-byte table head. For the bare exit request that leaves 0
    // bytes, which must parse as a layout without fields.
    EXPECT_EQ(0, kmsd_req_parse(d, w.data() + 8, (int)w.size() - 8, tb));
  }
}

// With this flag the path is a list ended by an empty name, so one that starts with NUL has no
// entries. It gets its own status before the handle or the request count changes.
TEST_F(KmsdEncoderTest, EmptyPathListIsRefusedWithoutTouchingTheNetwork) {
  uint64_t fd = 77;
  EXPECT_EQ(KMSD_CLI_EMPTY_PATH, cli_open(c_, "\0", OS_PF_NAME_ZZ_END, &fd));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(77u, fd);
  EXPECT_EQ(0u, c_->sent_count);
}

// Packing has to finish before anything is sent, or a failure would leave part of a request on the
// connection. No reply is fed because none may be awaited.
TEST_F(KmsdEncoderTest, WriteThatCannotBePackedSendsNothing) {
  zcomp_ctx_close(&c_->codec);  // no codec: packing fails
  int n = -1;
  EXPECT_EQ(KMSD_CLI_UNPACK_ERROR, cli_write(c_, 3, "abc", 3, &n));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(-1, n);
}

// A request built off its kind's layout (a field out of order, of another
// type, one too many or one short, a kind nobody knows) goes nowhere: the
// daemon would refuse it or, worse, read a field for another.
TEST_F(KmsdEncoderTest, RequestOffItsLayoutIsRefusedWithoutSending) {
  // The read layout is a 64-bit fd and then a 32-bit length; the positioned read adds a 64-bit
  // offset. Each of the first four rows departs from these in one way, so a check that misses that
  // kind of mistake shows up by name.
  struct Case {
    const char *what;
    int code;
    std::function<void(SdReq &)> build;
  } cases[] = {
      {"fields swapped", KMSD_REQ_READ,
       [](SdReq &r) { r.I32(KMSD_FIELD_READ_LEN, 4).I64(KMSD_FIELD_FD, 1); }},
      {"wrong type", KMSD_REQ_READ, [](SdReq &r) { r.I32(KMSD_FIELD_FD, 1).I32(KMSD_FIELD_READ_LEN, 4); }},
      {"a field short", KMSD_REQ_PREAD, [](SdReq &r) { r.I64(KMSD_FIELD_FD, 1).I32(KMSD_FIELD_READ_LEN, 4); }},
      {"a field too many", KMSD_REQ_READ,
       [](SdReq &r) { r.I64(KMSD_FIELD_FD, 1).I32(KMSD_FIELD_READ_LEN, 4).I64(KMSD_FIELD_PREAD_OFFSET, 0); }},
      {"unknown kind", 17, [](SdReq &r) { r.I64(KMSD_FIELD_FD, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SdReq r(c_, c.code);
    c.build(r);
    // The builder calls report nothing themselves; a layout error comes out here, as the status of
    // Send.
    EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, r.Send());
    EXPECT_TRUE(Sent().empty());
    // The rows share one context, so this also shows that no earlier refusal was counted.
    EXPECT_EQ(0u, c_->sent_count);
  }
}

TEST(KmsdProtoTable, RequestKindsAndReplyRows) {
  int n = 0;
  const kmsd_req_desc_t *all = kmsd_req_desc_all(&n);
  // Adding or removing a request kind means changing this number too.
  ASSERT_EQ(36, n);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(all[i].code);
    // Compares addresses, not contents: if two rows had the same code, the lookup could return
    // only one of them and the other would fail.
    EXPECT_EQ(&all[i], kmsd_req_desc(all[i].code));
    if (all[i].reply == nullptr) {
      EXPECT_EQ(KMSD_REQ_EXIT, all[i].code);
      continue;
    }
    // Stops the test before the two rows below are indexed in a shorter array.
    ASSERT_GE(all[i].reply_n, 2);
    // These two lead every reply layout, so a server error is found at the same positions whatever
    // the request was.
    EXPECT_STREQ("errno", all[i].reply[0].name);
    EXPECT_STREQ("errno_str", all[i].reply[1].name);
  }
  // 17 is a gap among the codes in use and 0 lies below them; both must give null and not a
  // neighbouring row.
  EXPECT_EQ(nullptr, kmsd_req_desc(17));
  EXPECT_EQ(nullptr, kmsd_req_desc(0));
}

}  // namespace

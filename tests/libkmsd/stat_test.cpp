/*
 * Checks how the client turns stat, file system and file information replies into records. The
 * first tests build replies field by field, so a field can be left out or given another type; the
 * last two let the daemon's own writers fill the reply and compare the record read back with the
 * source. Each reply must be fed before the reader is called, since the reader takes it from the
 * in-memory connection. For stat, `ge_1_5_3` on the connection selects the short or the long form,
 * and the fixture's zeroed context starts with the short one.
 */
#include <functional>

#include "kmsd_fixture.h"

namespace {

// Starts the message with the errno pair, so it must run before LongTail. The gid has its top bit
// set and the length needs more than 32 bits, which shows up sign or truncation mistakes.
void ShortStat(Msg &m) {
  m.Errno(0)
      .I32("type", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK)
      .I32("attrib_mode", 0100644)
      .I32("uid", 1000)
      .I32("gid", 0xFFFFFFFEu)
      .I64("len", 0x123456789ull)
      .I64("time_access", 100)
      .I64("time_write", 101)
      .I64("time_create", 102);
}

// Appends to a message ShortStat has begun. Without `st_blocks` the long form lacks just its last
// field.
void LongTail(Msg &m, bool with_blocks) {
  m.I32("time_access_ns", 11)
      .I32("time_write_ns", 12)
      .I32("time_create_ns", 13)
      .I64("st_nlink", 2)
      .I64("st_dev", 0x801)
      .I64("st_rdev", 0)
      .I64("st_ino", 0xABCDEF0123ull)
      .I64("st_blksize", 4096);
  if (with_blocks) m.I64("st_blocks", 8);
}

// The 0x77 pattern tells a field the reader cleared from one it never wrote.
os_stat_t Prefilled() {
  os_stat_t st;
  memset(&st, 0x77, sizeof(st));
  return st;
}

TEST_F(KmsdCliTest, ShortStatReplyClearsNanosecondsAndKeepsTheRest) {
  Msg m;
  ShortStat(m);
  LongTail(m, true);  // extra fields of a newer server are ignored
  Feed(m.Frame());
  os_stat_t st = Prefilled();
  const os_stat_t before = st;
  ASSERT_EQ(0, cli_stat_get(c_, &st));
  EXPECT_EQ(OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, st.type);
  EXPECT_EQ(0100644u, st.mode);
  EXPECT_EQ(1000u, st.uid);
  EXPECT_EQ(0xFFFFFFFEu, st.gid);
  EXPECT_EQ(0x123456789ll, st.size);
  EXPECT_EQ(100, st.atime.sec);
  EXPECT_EQ(101, st.mtime.sec);
  EXPECT_EQ(102, st.ctime.sec);
  EXPECT_EQ(0, st.atime.nsec);
  EXPECT_EQ(0, st.mtime.nsec);
  EXPECT_EQ(0, st.ctime.nsec);
  // The reply did carry these three (nlink was 2), so finding the old pattern proves the short
  // form does not read them.
  EXPECT_EQ(before.nlink, st.nlink);
  EXPECT_EQ(before.ino, st.ino);
  EXPECT_EQ(before.blocks, st.blocks);
  EXPECT_EQ(0, c_->last_error);
}

TEST_F(KmsdCliTest, LongStatReplyFillsEveryField) {
  c_->ge_1_5_3 = 1;
  Msg m;
  ShortStat(m);
  LongTail(m, true);
  Feed(m.Frame());
  os_stat_t st = Prefilled();
  ASSERT_EQ(0, cli_stat_get(c_, &st));
  EXPECT_EQ(101, st.mtime.sec);
  EXPECT_EQ(11, st.atime.nsec);
  EXPECT_EQ(12, st.mtime.nsec);
  EXPECT_EQ(13, st.ctime.nsec);
  EXPECT_EQ(2u, st.nlink);
  EXPECT_EQ(0x801u, st.dev);
  EXPECT_EQ(0u, st.rdev);
  EXPECT_EQ(0xABCDEF0123ull, st.ino);
  EXPECT_EQ(4096, st.blksize);
  EXPECT_EQ(8u, st.blocks);
}

TEST_F(KmsdCliTest, FailedStatLeavesTheRecordUntouched) {
  c_->ge_1_5_3 = 1;
  Msg lacking;
  ShortStat(lacking);
  LongTail(lacking, false);
  Msg wrong_type;  // size sent as a 32-bit field
  wrong_type.Errno(0).I32("type", 1).I32("attrib_mode", 1).I32("uid", 1).I32("gid", 1).I32("len", 1);
  Msg server;
  server.Errno(13, "Permission denied");
  // The rows are, in order: a long reply without its last field, a wrong field type, an error sent
  // by the server, and a frame cut after 7 bytes, 3 bytes into the message that follows the 4-byte
  // frame head.
  const struct {
    Bytes frame;
    int status;
  } rows[] = {{lacking.Frame(), KMSD_CLI_NET_DATA_ERROR},
              {wrong_type.Frame(), KMSD_CLI_NET_DATA_ERROR},
              {server.Frame(), KMSD_CLI_SRV_ERROR},
              {{'K', 'M', 1, 0, 2, 0, 0}, KMSD_CLI_DATA_LEN}};
  for (const auto &r : rows) {
    Feed(r.frame);
    os_stat_t st = Prefilled();
    const os_stat_t before = st;
    EXPECT_EQ(r.status, cli_stat_get(c_, &st));
    EXPECT_EQ(0, memcmp(&before, &st, sizeof(st)));
    // Both directions share one loop, so bytes left from a refused frame would be read as the
    // start of the next reply.
    Sent();
  }
  // Set by the third row; the cut frame after it carries no server error and leaves number and
  // text as they were.
  EXPECT_EQ(13, c_->last_error);
  EXPECT_STREQ("Permission denied", c_->errno_str);
}

TEST_F(KmsdCliTest, FileSystemReply) {
  // A name of 15 characters is kept whole. One of 16 is dropped rather than cut, and the call
  // still succeeds with the other fields filled.
  const struct {
    std::string fs_name;
    std::string want;
  } rows[] = {{"ext4", "ext4"}, {std::string(15, 'f'), std::string(15, 'f')}, {std::string(16, 'f'), ""}};
  for (const auto &r : rows) {
    Msg m;
    m.Errno(0)
        .I32("flags", 3)
        .I32("name_len", 255)
        .I64("avail_bytes", 1ull << 40)
        .I64("free_bytes", 2ull << 40)
        .I64("total_bytes", 3ull << 40)
        .Str("fs_name", r.fs_name)
        .Str("vol_name", "data");
    Feed(m.Frame());
    os_statfs_t fs;
    memset(&fs, 0, sizeof(fs));
    ASSERT_EQ(0, cli_statfs_get(c_, &fs));
    EXPECT_EQ(3u, fs.flags);
    EXPECT_EQ(255u, fs.name_len);
    EXPECT_EQ(1ull << 40, fs.avail_bytes);
    EXPECT_EQ(2ull << 40, fs.free_bytes);
    EXPECT_EQ(3ull << 40, fs.total_bytes);
    EXPECT_EQ(r.want, fs.fs_name);
    EXPECT_STREQ("data", fs.vol_name);
  }
}

TEST_F(KmsdCliTest, FileInformationReply) {
  Msg m;
  m.Errno(0)
      .I32("type", OS_FILE_KIND_BDEV)
      .I64("len", 1ull << 33)
      .I64("offset", 4096)
      .I32("sector_bytes", 512)
      .Str("info", "disk model");
  Feed(m.Frame());
  os_file_info_t fi;
  memset(&fi, 0, sizeof(fi));
  ASSERT_EQ(0, cli_file_info_get(c_, &fi));
  EXPECT_EQ((uint32_t)OS_FILE_KIND_BDEV, fi.kind);
  EXPECT_EQ(1ll << 33, fi.size);
  EXPECT_EQ(4096, fi.offset);
  EXPECT_EQ(512u, fi.block_size);
  EXPECT_STREQ("disk model", fi.model);

  // The `info` text is required too: without it the reply is refused although every number is
  // present.
  Msg no_info;
  no_info.Errno(0).I32("type", 2).I64("len", 1).I64("offset", 0).I32("sector_bytes", 512);
  Feed(no_info.Frame());
  EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, cli_file_info_get(c_, &fi));
}

}  // namespace

namespace {

// The daemon's reply writers and the client's readers agree on every field.
Bytes ReplyFrame(const std::function<int(blob_buf_t *)> &fill) {
  blob_buf_t b{};
  EXPECT_EQ(0, kmsd_reply_start(&b, 0, ""));
  EXPECT_EQ(0, fill(&b));
  int len = 0;
  kmsd_msg_head(&b, &len);
  const uint8_t *p = (const uint8_t *)b.head;
  // The extra 4 bytes are the frame head. The vector starts zeroed, so the code byte `f[3]` stays
  // 0.
  Bytes f((size_t)len + 4);
  f[0] = 'K';
  f[1] = 'M';
  f[2] = 1;
  memcpy(f.data() + 4, p, (size_t)len);
  blob_buf_release(&b);
  return f;
}

TEST_F(KmsdCliTest, StatReplyWrittenFromARecordReadsBackTheSame) {
  os_stat_t src;
  memset(&src, 0, sizeof(src));
  src.type = OS_FILE_TYPE_REG;
  src.mode = 0100600;
  src.uid = 1000;
  src.gid = 0xFFFFFFFEu;
  src.size = 0x123456789ll;
  src.atime = {100, 1};
  src.mtime = {-5, 999999999};
  src.ctime = {102, 3};
  src.nlink = 2;
  src.dev = 0x801;
  src.rdev = 7;
  src.ino = 0xABCDEF0123ull;
  src.blksize = 4096;
  src.blocks = 8;
  for (const int rows : {KMSD_STAT_ROWS_SHORT, KMSD_STAT_ROWS_LONG}) {
    SCOPED_TRACE(rows);
    // Must agree with the number of rows written, as the reader picks its form from this flag and
    // not from the reply.
    c_->ge_1_5_3 = rows == KMSD_STAT_ROWS_LONG;
    Feed(ReplyFrame([&](blob_buf_t *b) { return kmsd_reply_add_stat(b, &src, rows); }));
    os_stat_t st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(KMSD_CLI_OK, cli_stat_get(c_, &st));
    os_stat_t want = src;
    // The short form carries no nanoseconds and none of the fields from nlink on, so those are
    // expected as zero, the value `st` was given before the call.
    if (rows == KMSD_STAT_ROWS_SHORT) {
      want.atime.nsec = want.mtime.nsec = want.ctime.nsec = 0;
      want.nlink = want.dev = want.rdev = want.ino = want.blocks = 0;
      want.blksize = 0;
    }
    ExpectSameStat(want, st);
  }
}

TEST_F(KmsdCliTest, FileSystemAndFileInformationRepliesReadBackTheSame) {
  os_statfs_t sf;
  memset(&sf, 0, sizeof(sf));
  sf.flags = 3;
  sf.name_len = 255;
  sf.avail_bytes = 1ull << 40;
  sf.free_bytes = 2ull << 40;
  sf.total_bytes = 3ull << 40;
  strcpy(sf.fs_name, "ext4");
  strcpy(sf.vol_name, "data");
  Feed(ReplyFrame([&](blob_buf_t *b) { return kmsd_reply_add_statfs(b, &sf); }));
  os_statfs_t got;
  memset(&got, 0, sizeof(got));
  ASSERT_EQ(KMSD_CLI_OK, cli_statfs_get(c_, &got));
  // Comparing whole records works because both were zeroed first, so the bytes behind the names'
  // terminators match as well.
  EXPECT_EQ(0, memcmp(&sf, &got, sizeof(sf)));

  os_file_info_t fi;
  memset(&fi, 0, sizeof(fi));
  fi.kind = 1;
  fi.size = 1 << 20;
  fi.offset = 4096;
  fi.block_size = 512;
  strcpy(fi.model, "disk");
  Feed(ReplyFrame([&](blob_buf_t *b) { return kmsd_reply_add_file_info(b, &fi); }));
  os_file_info_t fgot;
  memset(&fgot, 0, sizeof(fgot));
  ASSERT_EQ(KMSD_CLI_OK, cli_file_info_get(c_, &fgot));
  EXPECT_EQ(0, memcmp(&fi, &fgot, sizeof(fi)));
}

}  // namespace

/*
 * Drives the capture writer against real files in temporary directories and checks the bytes it
 * leaves there. A test opens a writer with create or append, feeds it records, flushes or closes
 * it so that buffered bytes reach the disk, and reads the file back. An input record starts with
 * 12 bytes of time (8 of seconds, 4 of microseconds); the file holds a 16-byte record header
 * instead, so a record of n bytes takes n + 4 bytes after the 24-byte file header.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "libpal/memory/memory.h"
#include "support/log_capture.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // The empty second iterator marks the end of the stream. A file that cannot be opened also gives
  // an empty vector, so a caller cannot tell a missing file from an empty one.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// The leading 0 picks little-endian order, where the big-endian test passes 1. Nothing here checks
// the offset, so callers establish the size first.
uint32_t Le32(const std::vector<uint8_t> &b, size_t off) { return mem_load_u32(0, b.data(), (uint32_t)off); }

// A type-1 record of len bytes (len > 21) with the given time.
std::vector<uint8_t> LogRecord(int len, uint64_t sec, uint32_t usec) {
  std::vector<uint8_t> r((size_t)len, 'x');
  mem_store_u64(0, r.data(), 0, sec);
  mem_store_u32(0, r.data(), 8, usec);
  // Payload starts at byte 12, and each of these bytes holds its own index, so a copy that begins
  // at the wrong offset fails the comparison.
  for (int i = 12; i < 21; i++) r[(size_t)i] = (uint8_t)i;
  for (int i = 21; i < len; i += 10) r[(size_t)i] = 0;
  r.back() = 0;
  return r;
}

// Offsets of the records in a capture file; fails the test on a cut record.
std::vector<size_t> Walk(const std::vector<uint8_t> &f) {
  std::vector<size_t> offs;
  size_t off = PCAP_FILE_HDR_LEN;
  while (off < f.size()) {
    EXPECT_LE(off + PCAP_REC_HDR_LEN, f.size());
    // The expectation above records a failure but does not stop the loop; without this break, the
    // length would be read past the end of the buffer.
    if (off + PCAP_REC_HDR_LEN > f.size()) break;
    offs.push_back(off);
    off += PCAP_REC_HDR_LEN + Le32(f, off + 8);
  }
  // A last record whose data is cut short pushes the offset beyond the file size, which shows up
  // here.
  EXPECT_EQ(off, f.size());
  return offs;
}

}  // namespace

TEST(BsvfPcap, LinkTypeOfRecordTypes) {
  EXPECT_EQ(bsvf_type_2_dlt(1), 147);
  EXPECT_EQ(bsvf_type_2_dlt(15), 161);
  for (int t : {0, 16, -3}) {
    // A fresh capture for each value keeps a line logged for an earlier one from satisfying this
    // check.
    LogCapture cap;
    EXPECT_EQ(bsvf_type_2_dlt(t), -1);
    EXPECT_TRUE(cap.contains("type=" + std::to_string(t) + " error\n"));
  }
}

TEST(BsvfPcap, LittleEndianCaptureOfLogRecords) {
  TempDir dir;
  const std::string path = dir / "a.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> rec = LogRecord(100, 0x1234567890ull, 123456);
  bsvf_pcap_write(p, rec.data(), (int)rec.size());
  // A null record of length 0 is accepted and becomes a bare record header with both lengths zero:
  // the last 16 bytes, offsets 128 to 143.
  bsvf_pcap_write(p, nullptr, 0);
  EXPECT_EQ(bsvf_pcap_flush(p), 0);
  // The memory calls are refused with -1 on a writer that was opened on a path.
  EXPECT_EQ(bsvf_pcap_mem_reset(p), -1);
  EXPECT_EQ(bsvf_pcap_mem_flush(p), -1);
  EXPECT_EQ(bsvf_pcap_close(p), 0);

  std::vector<uint8_t> f = ReadFile(path);
  const uint8_t hdr[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                           0,    0,    0,    0,    0, 0, 1, 0, 147, 0, 0, 0};
  ASSERT_EQ(f.size(), 24u + 16 + 88 + 16);
  EXPECT_EQ(memcmp(f.data(), hdr, 24), 0);
  EXPECT_EQ(Le32(f, 24), 0x34567890u);  // low 32 bits of sec
  EXPECT_EQ(Le32(f, 28), 123456u);
  EXPECT_EQ(Le32(f, 32), 88u);
  EXPECT_EQ(Le32(f, 36), 88u);
  EXPECT_EQ(memcmp(f.data() + 40, rec.data() + 12, 88), 0);
  for (size_t i = 128; i < 144; i++) EXPECT_EQ(f[i], 0) << i;
}

TEST(BsvfPcap, BigEndianTypeWritesABigEndianFile) {
  TempDir dir;
  const std::string path = dir / "b.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG_BE);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> rec(40, 0);
  mem_store_u64(1, rec.data(), 0, 7);
  mem_store_u32(1, rec.data(), 8, 9);
  bsvf_pcap_write(p, rec.data(), (int)rec.size());
  bsvf_pcap_close(p);
  std::vector<uint8_t> f = ReadFile(path);
  ASSERT_EQ(f.size(), 24u + 16 + 28);
  const uint8_t hdr[24] = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0,
                           0,    0,    0,    0,    0, 1, 0, 0, 0, 0, 0, 148};
  EXPECT_EQ(memcmp(f.data(), hdr, 24), 0);
  const uint8_t rh[16] = {0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 28, 0, 0, 0, 28};
  EXPECT_EQ(memcmp(f.data() + 24, rh, 16), 0);
}

TEST(BsvfPcap, ShortRecordsAreSkipped) {
  TempDir dir;
  const std::string path = dir / "s.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  uint8_t rec[12] = {0};
  // A length of 12 is the boundary: the time fields alone, with no payload behind them. The
  // refused writes add nothing, so only the file header remains.
  for (int len : {1, 12, -5}) {
    LogCapture cap;
    bsvf_pcap_write(p, rec, len);
    EXPECT_TRUE(cap.contains("expr[len > 12]: chk_assert failed\n")) << len;
  }
  bsvf_pcap_close(p);
  EXPECT_EQ(ReadFile(path).size(), 24u);
}

TEST(BsvfPcap, AppendAddsRecordsWithoutASecondHeader) {
  TempDir dir;
  const std::string path = dir / "c.pcap";
  std::vector<uint8_t> rec = LogRecord(50, 1, 2);
  WriteFile(path, {});  // an empty file gets the header first
  // Round one finds an empty file and writes the header; round two finds that header and adds only
  // its record. Each 50-byte record stores 38 bytes of payload.
  for (int round = 0; round < 2; round++) {
    bsvf_pcap_t *p = bsvf_pcap_append(path.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(p, nullptr);
    bsvf_pcap_write(p, rec.data(), (int)rec.size());
    bsvf_pcap_close(p);
  }
  std::vector<uint8_t> f = ReadFile(path);
  EXPECT_EQ(f.size(), 24u + 2 * (16 + 38));
  EXPECT_EQ(Walk(f).size(), 2u);
  // Create starts afresh.
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  bsvf_pcap_close(p);
  EXPECT_EQ(ReadFile(path).size(), 24u);
}

TEST(BsvfPcap, CreateFailuresLeaveNothingOpen) {
  TempDir dir;
  struct Case { std::string path; int type; const char *line; };
  // The x.pcap cases lie in a directory that exists, so the record type alone makes them fail; the
  // others have a usable type but no directory to write in.
  const Case cases[] = {
      {dir / "x.pcap", 4, "bsv_value_init_form_type failed.\n"},
      {dir / "missing/x.pcap", 1, "pcap_dump_open failed.\n"},
      {dir / "missing/y.pcap", 2, "pcap_dump_open failed.\n"},
      {dir / "x.pcap", 16, "type=16 error\n"},
  };
  for (const Case &c : cases) {
    for (int append : {0, 1}) {
      LogCapture cap;
      EXPECT_EQ(bsvf_pcap_create_imp(c.path.c_str(), append, c.type), nullptr) << c.path;
      EXPECT_TRUE(cap.contains(c.line)) << cap.text();
    }
  }
}

TEST(BsvfPcap, SizeCapKeepsTheHeaderAndWholeRecordsOfTheNewerHalf) {
  TempDir dir;
  const std::string path = dir / "cap.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> old_file;
  uint32_t n = 0;
  // Records of varying size, capped after each as the log file does.
  for (; n < 200; n++) {
    std::vector<uint8_t> rec = LogRecord(30 + (int)(n * 37 % 150), n, n);
    bsvf_pcap_write(p, rec.data(), (int)rec.size());
    bsvf_pcap_flush(p);
    // Taken after a flush and before the cap, so it still holds what the trim is about to drop.
    old_file = ReadFile(path);
    bsvf_pcap_set_fsize(p, 4096);
    bsvf_pcap_flush(p);
    if (ReadFile(path).size() < old_file.size()) break;
  }
  ASSERT_LT(n, 200u) << "the cap never trimmed";
  ASSERT_GE(old_file.size(), 4096u);
  std::vector<uint8_t> f = ReadFile(path);
  EXPECT_EQ(memcmp(f.data(), old_file.data(), 24), 0);
  std::vector<size_t> old_offs = Walk(old_file);
  size_t first = 0;
  for (size_t o : old_offs) {
    // The cut goes to the first record starting at or after half the cap, 4096 / 2 = 2048. A
    // record that starts at 2000 and crosses that point is dropped whole. With an old size of 4150
    // and a first kept record at 2100, the new size is 24 + 2050 = 2074.
    if (o >= 2048) {
      first = o;
      break;
    }
  }
  ASSERT_GT(first, 0u);
  ASSERT_EQ(f.size(), 24 + old_file.size() - first);
  EXPECT_EQ(memcmp(f.data() + 24, old_file.data() + first, f.size() - 24), 0);
  Walk(f);
  // Writing goes on into the trimmed file.
  std::vector<uint8_t> rec = LogRecord(40, 999, 1);
  bsvf_pcap_write(p, rec.data(), (int)rec.size());
  bsvf_pcap_close(p);
  std::vector<uint8_t> g = ReadFile(path);
  EXPECT_EQ(g.size(), f.size() + 16 + 28);
  EXPECT_EQ(Le32(g, f.size()), 999u);
}

TEST(BsvfPcap, SizeCapLeavesACorruptFileAsItIs) {
  TempDir dir;
  const std::string path = dir / "bad.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  // A captured length that runs past the end of the file.
  uint32_t hdr[4] = {1, 2, 0x7fffff00u, 0x7fffff00u};
  uint8_t data[64] = {0};
  // Goes straight to the dumper because bsvf_pcap_write derives the length from the record, which
  // could not produce this mismatch. The eight valid records that follow, 80 bytes each, put the
  // file well over the 200-byte cap, so a trim is attempted.
  pcap_dump(p->dumper, hdr, nullptr);
  hdr[2] = hdr[3] = 64;
  for (int i = 0; i < 8; i++) pcap_dump(p->dumper, hdr, data);
  bsvf_pcap_flush(p);
  std::vector<uint8_t> before = ReadFile(path);
  {
    LogCapture cap;
    bsvf_pcap_set_fsize(p, 200);
    EXPECT_TRUE(cap.contains("file error offset=")) << cap.text();
  }
  bsvf_pcap_flush(p);
  EXPECT_EQ(ReadFile(path), before);
  // A file shorter than its header is refused too.
  bsvf_pcap_close(p);
  std::vector<uint8_t> cut(before.begin(), before.begin() + 10);
  WriteFile(path, cut);
  // The file is not empty, so append adds no header and the 10 bytes stay as they are. The cap of
  // 5 below is smaller still, which makes the trim look at them.
  p = bsvf_pcap_append(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  {
    LogCapture cap;
    bsvf_pcap_set_fsize(p, 5);
    EXPECT_TRUE(cap.contains("file error offset=")) << cap.text();
  }
  bsvf_pcap_close(p);
  EXPECT_EQ(ReadFile(path), cut);
}

TEST(BsvfPcap, FailedReopenLeavesAWriterThatWritesNothing) {
  TempDir dir;
  const std::string sub = dir / "d";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/r.pcap";
  bsvf_pcap_t *p = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> rec = LogRecord(100, 1, 1);
  bsvf_pcap_write(p, rec.data(), (int)rec.size());
  bsvf_pcap_flush(p);
  // The path vanishes: the reopen after the cap cannot create it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The directory has to go as well, since a reopen could otherwise create the file anew. The file
  // is unlinked first because rmdir needs an empty directory.
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  {
    LogCapture cap;
    bsvf_pcap_set_fsize(p, 50);
    EXPECT_TRUE(cap.contains("fopen error: ")) << cap.text();
  }
  // The writer itself survives with a null stream, and the later calls must cope with that: a
  // write is dropped, a flush reports EOF, another cap does nothing, and close still returns 0.
  EXPECT_EQ(p->dumper->fp, nullptr);
  bsvf_pcap_write(p, rec.data(), (int)rec.size());
  EXPECT_EQ(bsvf_pcap_flush(p), EOF);
  bsvf_pcap_set_fsize(p, 50);
  EXPECT_EQ(bsvf_pcap_close(p), 0);
}

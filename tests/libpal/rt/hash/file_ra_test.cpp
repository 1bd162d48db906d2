/*
 * Reads through a read-ahead buffer laid over a fake source and compares two things: the bytes
 * handed back and the exact list of reads that reached the source. The source computes each byte
 * from its offset, so data from a wrong position shows up without a real file. Open comes first in
 * a test, because it ties the reader to src_, whose record and failure switch the later steps use.
 */
#include "libpal/rt/hash/file_ra.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Records every read of the underlying function; the data is its offset's
// low byte.
struct Source {
  struct Read {
    int len;
    int64_t off;
    bool operator==(const Read &) const = default;
  };
  std::vector<Read> reads;
  int fail = 0;

  static int Fn(void *h, void *buf, int len, int64_t off) {
    Source *s = static_cast<Source *>(h);
    // Recorded before the failure check, so a read that fails is listed too.
    s->reads.push_back({len, off});
    if (s->fail) return -1;
    // The cast keeps the low eight bits, so offset 259 yields 3.
    for (int i = 0; i < len; i++) static_cast<uint8_t *>(buf)[i] = (uint8_t)(off + i);
    return len;
  }
};

class FileRa : public ::testing::Test {
 protected:
  void Open(int size, uint64_t limit) {
    file_ra_param_t p = {size, limit, &src_, Source::Fn};
    ra_ = file_ra_open(&p);
    ASSERT_NE(ra_, nullptr);
  }
  void TearDown() override { file_ra_close(ra_); }
  bool DataAt(const uint8_t *buf, int n, uint64_t off) {
    for (int i = 0; i < n; i++)
      if (buf[i] != (uint8_t)(off + (uint64_t)i)) return false;
    return true;
  }

  Source src_;
  file_ra_t *ra_ = NULL;
  uint8_t buf_[8192];
};

TEST_F(FileRa, ZeroSizeMeansTwoMiB) {
  Open(0, 0);
  EXPECT_EQ(ra_->buf_size, 0x200000);
}

TEST_F(FileRa, ConsecutiveReadsShareOneLargeRead) {
  Open(16384, 0);
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 0), 4096);
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 4096), 4096);
  EXPECT_TRUE(DataAt(buf_, 4096, 4096));
  EXPECT_EQ(src_.reads, (std::vector<Source::Read>{{16384, 0}}));
  // Straddling the end of the buffer: the rest of it plus one refill.
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 8192), 4096);
  // 12288 + 6000 runs past 16384: 4096 bytes come from the buffer and 1904 from the refill.
  EXPECT_EQ(file_ra_pread(ra_, buf_, 6000, 12288), 6000);
  EXPECT_TRUE(DataAt(buf_, 6000, 12288));
  EXPECT_EQ(src_.reads, (std::vector<Source::Read>{{16384, 0}, {16384, 16384}}));
}

TEST_F(FileRa, ReadElsewhereRefillsFromThatOffset) {
  Open(16384, 0);
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 8192), 4096);
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 100), 4096);
  EXPECT_TRUE(DataAt(buf_, 4096, 100));
  EXPECT_EQ(src_.reads, (std::vector<Source::Read>{{16384, 8192}, {16384, 100}}));
}

TEST_F(FileRa, SizeLimitBoundsTheRefillAndEndsTheData) {
  Open(16384, 10000);
  // Only 10000 - 8192 = 1808 bytes lie below the limit, so the refill and the result both shrink
  // to that.
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 8192), 1808);
  EXPECT_EQ(src_.reads, (std::vector<Source::Read>{{1808, 8192}}));
  EXPECT_EQ(file_ra_pread(ra_, buf_, 4096, 10000), 0);
  EXPECT_EQ(src_.reads.size(), 1u);
}

TEST_F(FileRa, LongReadBypassesTheBufferAndFailureIsMinusOne) {
  Open(4096, 0);
  // 8192 exceeds the 4096-byte buffer, so the request reaches the source unchanged, at offset 3.
  EXPECT_EQ(file_ra_pread(ra_, buf_, 8192, 3), 8192);
  EXPECT_EQ(src_.reads, (std::vector<Source::Read>{{8192, 3}}));
  src_.fail = 1;
  EXPECT_EQ(file_ra_pread(ra_, buf_, 100, 0), -1);
  EXPECT_EQ(ra_->valid, 0);
}

}  // namespace

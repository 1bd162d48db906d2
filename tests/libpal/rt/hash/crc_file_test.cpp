#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "libpal/basic/pl_hash.h"
#include "libpal/rt/hash/crc_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

TEST(HashCrcFile, WholeFileEqualsOneCallOverItsBytes) {
  TempDir dir;
  const int kPiece = 2 << 20;
  // Empty, one short piece, exactly one full piece (a second read finds the
  // end), and a full piece with a short tail.
  for (int size : {0, 9, kPiece, kPiece + 5}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (int i = 0; i < size; i++) data[i] = (char)(i * 31 + (i >> 11));
    WriteFile(dir / "f", data);
    uint32_t crc = 0xDEADBEEF;
    ASSERT_EQ(hash_crc32_file((dir / "f").c_str(), &crc), 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), size, 0));
  }
}

TEST(HashCrcFile, MissingFileFailsAndLeavesTheResultUntouched) {
  TempDir dir;
  uint32_t crc = 0x12345678;
  EXPECT_EQ(hash_crc32_file((dir / "absent").c_str(), &crc), -1);
  EXPECT_EQ(crc, 0x12345678u);
}

TEST(HashCrcFile, ReadErrorFails) {
  TempDir dir;
  uint32_t crc = 0x12345678;
  LogCapture cap;  // the failed read may be logged
  // A directory opens read-only but every read fails.
  EXPECT_EQ(hash_crc32_file(dir.path().c_str(), &crc), -1);
  EXPECT_EQ(crc, 0u);
}

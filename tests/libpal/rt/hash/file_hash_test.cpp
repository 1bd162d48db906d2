/*
 * Runs the file hasher over known bytes and compares its results with digests the helpers compute
 * independently through pl_digest. A typical test opens a hasher over a disk file or a MemFile in
 * one of four modes, hashes ranges with file_hash_cal, and then asks for the block list, the
 * digests or the state. The FileHash fixture holds the hasher, its file, its pool and the error
 * record that open and later ranges report through. Further tests resume from saved state, provoke
 * refused parameters and failed reads, and hold a reader thread up while its hasher is closed. The
 * last group checks the text formats without any hasher.
 */
#include "libpal/basic/verr.h"
#include "libpal/rt/hash/file_hash.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_pf_flags.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace file_hash_test {
namespace {

struct Alg {
  uint32_t bit;
  int digest_alg;  // pl_digest alg
  bool per_block;
};

// The order matters: the size test builds its expected block list by walking this table, so the
// per-block entries must stand in the order in which the hasher prints its lines.
const Alg kAlgs[] = {
    {FILE_HASH_MD5, PL_DIGEST_MD5, false},       {FILE_HASH_SHA1, PL_DIGEST_SHA1, false},
    {FILE_HASH_SHA256, PL_DIGEST_SHA256, false}, {FILE_HASH_SHA512, PL_DIGEST_SHA512, false},
    {FILE_HASH_SM3, PL_DIGEST_SM3, false},       {FILE_HASH_XXH3, PL_DIGEST_XXH3_128, false},
    {FILE_HASH_PMD5, PL_DIGEST_MD5, true},       {FILE_HASH_PSHA1, PL_DIGEST_SHA1, true},
    {FILE_HASH_PSHA256, PL_DIGEST_SHA256, true}, {FILE_HASH_PSHA512, PL_DIGEST_SHA512, true},
    {FILE_HASH_PSM3, PL_DIGEST_SM3, true},       {FILE_HASH_PXXH3, PL_DIGEST_XXH3_128, true},
};

std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}

// A linear congruential generator whose top byte becomes each output byte. The fixed seed makes
// every run see the same data, and makes a shorter result a prefix of a longer one.
std::string Bytes(size_t n, uint32_t seed = 0x9e3779b9u) {
  std::string v(n, '\0');
  uint32_t x = seed;
  for (auto &b : v) {
    x = x * 1664525u + 1013904223u;
    b = (char)(x >> 24);
  }
  return v;
}

// The 64-byte buffer fits the largest digest in use, SHA-512. The text is cut to the size
// pl_digest_size gives for the algorithm.
std::string OneShot(int alg, const std::string &data) {
  uint8_t out[64];
  EXPECT_EQ(pl_digest(alg, data.data(), data.size(), out), 0);
  return Hex(out, (size_t)pl_digest_size(alg));
}

// The last block keeps whatever is left, so 10000 bytes in blocks of 4096 give 4096, 4096 and
// 1808. Empty data gives no block at all rather than one empty block.
std::vector<std::string> Blocks(const std::string &data, int bs) {
  std::vector<std::string> v;
  for (size_t at = 0; at < data.size(); at += (size_t)bs) v.push_back(data.substr(at, (size_t)bs));
  return v;
}

// The block list line of one per-block variant computed from the bytes.
std::string ExpectedLine(const char *name, int alg, const std::string &data, int bs) {
  // The space after the name is there even when no block follows, so empty data gives "pxxh3 "
  // with nothing behind it.
  std::string line = std::string(name) + " ";
  bool first = true;
  for (const auto &b : Blocks(data, bs)) {
    if (!first) line += "|";
    line += OneShot(alg, b);
    first = false;
  }
  return line;
}

// The combined digest: CRC-8 of every column sum over all blocks hashed.
std::string ExpectedCombined(int alg, const std::vector<std::string> &blocks) {
  const int n = pl_digest_size(alg);
  // Column i adds up byte i of every block digest, as a 32-bit sum that wraps. Two blocks with 200
  // and 100 in a column give 300, which is fed to the CRC as the bytes 44, 1, 0, 0.
  std::vector<uint32_t> sums((size_t)n, 0);
  for (const auto &b : blocks) {
    uint8_t d[64];
    pl_digest(alg, b.data(), b.size(), d);
    for (int i = 0; i < n; i++) sums[(size_t)i] += d[i];
  }
  std::vector<uint8_t> out((size_t)n);
  for (int i = 0; i < n; i++) {
    const uint32_t s = sums[(size_t)i];
    // Laid out low byte first by shifts, so the expected value does not depend on the byte order
    // of the machine.
    const uint8_t le[4] = {(uint8_t)s, (uint8_t)(s >> 8), (uint8_t)(s >> 16), (uint8_t)(s >> 24)};
    out[(size_t)i] = hash_crc8(le, 4, 0);
  }
  return Hex(out.data(), out.size());
}

// Failures come back as marker texts that no hex digest can equal, so the caller's comparison
// fails and shows the reason. The digest size is looked up in kAlgs by the exact flag, so pass a
// single bit.
std::string Digest(file_hash_t *h, uint32_t flag) {
  uint8_t out[64];
  if (file_hash_get_digest(h, flag, out, sizeof out) != 0) return "<failed>";
  for (const Alg &a : kAlgs)
    if (a.bit == flag) return Hex(out, (size_t)pl_digest_size(a.digest_alg));
  return "<no alg>";
}

// Reading the list also takes it: a second call before the next range gives only the names. Call
// this once per range and keep the result if it is needed twice.
std::string BlockList(file_hash_t *h) {
  std::vector<char> out(1 << 20);
  EXPECT_EQ(file_hash_get_block_list(h, out.data(), (int)out.size()), 0);
  return out.data();
}

std::string State(file_hash_t *h) {
  std::vector<char> out(1 << 16);
  EXPECT_EQ(file_hash_get_state(h, out.data(), (int)out.size()), 0);
  return out.data();
}

// A file served from memory; reads at or past fail_at fail, and the data
// seen by reads can be cut to `visible` bytes (a file shrunk under the reader).
struct MemFile {
  std::string data;
  // A negative value turns the failure off.
  int64_t fail_at = -1;
  size_t visible = SIZE_MAX;
  int reads = 0;
  int max_piece = 0;  // 0: whole reads; else reads return at most this many bytes

  static int Read(void *h, void *buf, int len, int64_t off) {
    MemFile *f = static_cast<MemFile *>(h);
    f->reads++;
    // The test uses the length asked for, before it is cut to the file's size. With fail_at 20000,
    // a read of 8192 bytes at 8192 passes, while one at 16384 reaches 24576 and fails without
    // giving any bytes.
    if (f->fail_at >= 0 && off + len > f->fail_at) return -1;
    const size_t size = f->data.size() < f->visible ? f->data.size() : f->visible;
    // Zero means end of file, which the hasher must tell apart from the -1 above and from a merely
    // short piece.
    if ((uint64_t)off >= size) return 0;
    size_t n = size - (size_t)off < (size_t)len ? size - (size_t)off : (size_t)len;
    if (f->max_piece > 0 && n > (size_t)f->max_piece) n = (size_t)f->max_piece;
    memcpy(buf, f->data.data() + off, n);
    return (int)n;
  }
  static int Error(void *, vperror_t *e) {
    // A code of its own lets the failure tests tell a read that failed from a file that ended
    // early, which gives VERR_EOF.
    VPERROR_SET(e, VERR_INVALID_MEMORY_ADDRESS, "mem read failed");
    return 0;
  }
};

// The two pool modes differ in who makes the pool: for kOwnPool the hasher is only told to be
// threaded, for kLentPool the fixture makes the pool and passes it in.
enum Mode { kReader, kOwnPool, kLentPool, kInline };

const char *ModeName(Mode m) {
  return m == kReader ? "reader" : m == kOwnPool ? "own_pool" : m == kLentPool ? "lent_pool" : "inline";
}

class FileHash : public ::testing::Test {
 protected:
  void TearDown() override {
    // The hasher goes first because it still refers to the file and to a lent pool. After a
    // refused open h_ is NULL here, and without a lent pool pool_ is NULL too.
    file_hash_close(h_);
    if (f_ != NULL) os_file_close(f_);
    thread_ctx_exit(pool_);
  }

  // A hasher over a file on disk holding data.
  file_hash_t *OpenFile(const std::string &data, uint32_t flags, int bs, int count, Mode mode,
                        const char *state = NULL) {
    WriteFile(dir_ / "f", data);
    f_ = os_file_open_posix((dir_ / "f").c_str(), PL_O_RDONLY, 0);
    EXPECT_NE(f_, nullptr);
    file_hash_param_t p{};
    p.flags = flags;
    // No read procedure is set, so the hasher reads this handle with its default one. OpenMem is
    // the way to supply MemFile's procedures instead.
    p.handle = f_;
    p.block_size = bs;
    p.block_count = count;
    p.state = state;
    SetMode(&p, mode);
    h_ = file_hash_open(&p, &err_);
    return h_;
  }

  // The hasher reads through m for as long as ranges are hashed, so the MemFile must outlive them.
  // A test that opens a second hasher has to close the first and clear h_, since h_ is simply
  // overwritten.
  file_hash_t *OpenMem(MemFile *m, uint32_t flags, int bs, int count, Mode mode, int ra = 0,
                       int64_t size_limit = 0) {
    file_hash_param_t p{};
    p.flags = flags;
    p.handle = m;
    p.pread = MemFile::Read;
    p.vperror = MemFile::Error;
    p.block_size = bs;
    p.block_count = count;
    p.ra_size = ra;
    p.size_limit = size_limit;
    p.timeout = 5000;
    SetMode(&p, mode);
    h_ = file_hash_open(&p, &err_);
    return h_;
  }

  void SetMode(file_hash_param_t *p, Mode mode) {
    p->threaded = mode == kOwnPool || mode == kLentPool;
    p->inline_only = mode == kInline;
    if (mode == kLentPool) {
      thread_pool_param_t tp = {2, "test_pool", NULL};
      // Kept in pool_ so that TearDown can end it after the hasher is closed, and so that a test
      // can put jobs of its own into it.
      pool_ = thread_pool_init(&tp);
      p->thread_pool = pool_;
    }
  }

  TempDir dir_;
  os_file_t *f_ = NULL;
  thread_pool_t *pool_ = NULL;
  file_hash_t *h_ = NULL;
  // Its address is given only at open, yet later ranges write their errors here too. It therefore
  // has to live as long as the hasher, which a fixture member does.
  vperror_t err_{};
};

// ---- Whole file against one-shot digests ------------------------------------

struct SizeCase {
  size_t size;
  int bs;
  Mode mode;
};

// gtest finds this overload by argument-dependent lookup and uses it in failure messages in place
// of the raw bytes of the struct.
void PrintTo(const SizeCase &c, std::ostream *os) {
  *os << ModeName(c.mode) << " size=" << c.size << " bs=" << c.bs;
}

class FileHashSizes : public FileHash, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FileHashSizes, WholeAndPerBlockDigestsMatchOneShotDigestsOfTheSameBytes) {
  const SizeCase c = GetParam();
  const std::string data = Bytes(c.size);
  // Pool mode takes per-block variants only; the reader and inline modes take
  // all twelve.
  // Several MiB through all twelve would only slow the sanitizer build.
  const bool big = c.size >= (1u << 20);
  const bool pool = c.mode == kOwnPool || c.mode == kLentPool;
  uint32_t flags = pool ? FILE_HASH_PER_BLOCK : FILE_HASH_ALL;
  // The mask leaves four variants in the reader and inline modes. In pool mode only PXXH3 and PSM3
  // remain, as the whole-range bits were not set to begin with.
  if (big) flags &= FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PXXH3 | FILE_HASH_PSM3;
  ASSERT_NE(OpenFile(data, flags, c.bs, 0, c.mode), nullptr) << vperror_str(&err_);
  // Size 0 is a valid range as well: it must succeed and leave the digest of no bytes.
  ASSERT_EQ(file_hash_cal(h_, 0, (int)data.size()), 0) << vperror_str(&err_);
  EXPECT_EQ(h_->mbuf2 != NULL, pool);
  // The inline mode reads and hashes in the caller: no reader thread.
  EXPECT_EQ(h_->reader == NULL, c.mode != kReader);

  std::string want_list;
  for (const Alg &a : kAlgs) {
    if (!a.per_block || (flags & a.bit) == 0) continue;
    // The newline stands between lines only, so neither the expected list nor the real one ends in
    // one.
    if (!want_list.empty()) want_list += "\n";
    want_list += ExpectedLine(file_hash_flags_to_str(a.bit), a.digest_alg, data, c.bs);
  }
  // The list is taken before the digests are asked for, which also shows that the combined digests
  // do not depend on the list still being there.
  EXPECT_EQ(BlockList(h_), want_list);
  for (const Alg &a : kAlgs) {
    if ((flags & a.bit) == 0) continue;
    const std::string want = a.per_block ? ExpectedCombined(a.digest_alg, Blocks(data, c.bs))
                                         : OneShot(a.digest_alg, data);
    EXPECT_EQ(Digest(h_, a.bit), want) << file_hash_flags_to_str(a.bit);
  }
}

std::vector<SizeCase> SizeCases() {
  std::vector<SizeCase> v;
  for (Mode m : {kReader, kOwnPool, kLentPool, kInline}) {
    // The sizes sit around one block of 4096: nothing, one byte, one short of a block, exactly a
    // block, one over, and five whole blocks.
    for (size_t s : {0, 1, 4095, 4096, 4097, 5 * 4096}) v.push_back({s, 4096, m});
    // Twelve whole blocks of 256 KiB and a last one of 7 bytes, so a large input ends in a short
    // block too.
    v.push_back({(3u << 20) + 7, 256 << 10, m});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileHashSizes, ::testing::ValuesIn(SizeCases()),
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique, so mode, size and block size are all joined
                           // in, as in own_pool_4097_bs4096.
                           return std::string(ModeName(i.param.mode)) + "_" + std::to_string(i.param.size) +
                                  "_bs" + std::to_string(i.param.bs);
                         });

// ---- Ranges -----------------------------------------------------------------

TEST_F(FileHash, RangesInTurnContinueTheWholeDigestAndListTheirOwnBlocks) {
  const int bs = 4096;
  const std::string data = Bytes(10 * bs + 123);
  ASSERT_NE(OpenFile(data, FILE_HASH_SHA256 | FILE_HASH_XXH3 | FILE_HASH_PXXH3, bs, 4, kReader), nullptr);
  // The 41083 bytes go in as ranges of 16384, 16384 and 8315. Only the last one ends in a short
  // block, of 123 bytes, so the blocks of the ranges are the same as those of the whole file and
  // the combined digest can be compared with Blocks over all data.
  for (size_t at = 0; at < data.size(); at += 4 * bs) {
    const std::string part = data.substr(at, 4 * bs);
    ASSERT_EQ(file_hash_cal(h_, at, (int)part.size()), 0) << vperror_str(&err_) << " at " << at;
    EXPECT_EQ(BlockList(h_), ExpectedLine("pxxh3", PL_DIGEST_XXH3_128, part, bs));
  }
  EXPECT_EQ(Digest(h_, FILE_HASH_SHA256), OneShot(PL_DIGEST_SHA256, data));
  EXPECT_EQ(Digest(h_, FILE_HASH_XXH3), OneShot(PL_DIGEST_XXH3_128, data));
  EXPECT_EQ(Digest(h_, FILE_HASH_PXXH3), ExpectedCombined(PL_DIGEST_XXH3_128, Blocks(data, bs)));
}

TEST_F(FileHash, RangeInsideTheFileHashesOnlyItsBytes) {
  const int bs = 4096;
  const std::string data = Bytes(20 * bs);
  for (Mode m : {kReader, kOwnPool, kInline}) {
    SCOPED_TRACE(ModeName(m));
    MemFile mf{data};
    ASSERT_NE(OpenMem(&mf, FILE_HASH_PMD5 | FILE_HASH_PSHA1, bs, 8, m), nullptr);
    // Blocks are counted from the start of the range, not from the file's block boundaries. This
    // range starts at 12305 and has 20489 bytes, giving five blocks of 4096 and one of 9.
    const std::string part = data.substr(3 * bs + 17, 5 * bs + 9);
    ASSERT_EQ(file_hash_cal(h_, 3 * bs + 17, (int)part.size()), 0) << vperror_str(&err_);
    EXPECT_EQ(BlockList(h_), ExpectedLine("pmd5", PL_DIGEST_MD5, part, bs) + "\n" +
                                 ExpectedLine("psha1", PL_DIGEST_SHA1, part, bs));
    file_hash_close(h_);
    // Cleared so that TearDown does not close the same hasher again after the last mode.
    h_ = NULL;
  }
}

TEST_F(FileHash, TenThousandBytesInBlocksOf4096GiveThreeDigestsInBlockOrder) {
  const std::string data = Bytes(10000);
  ASSERT_NE(OpenFile(data, FILE_HASH_PXXH3, 4096, 0, kOwnPool), nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 10000), 0);
  std::string line = BlockList(h_);
  str_vector_t v;
  str_vector_init(&v, 0);
  // Takes a writable buffer, hence the non-const data() of a local string.
  ASSERT_EQ(file_hash_split_list(line.data(), &v), 0);
  ASSERT_EQ(v.count, 3u);
  EXPECT_EQ(v.items[0], OneShot(PL_DIGEST_XXH3_128, data.substr(0, 4096)));
  EXPECT_EQ(v.items[1], OneShot(PL_DIGEST_XXH3_128, data.substr(4096, 4096)));
  EXPECT_EQ(v.items[2], OneShot(PL_DIGEST_XXH3_128, data.substr(8192)));
  str_vector_exit(&v);
  // The list was taken: the next one is empty until the next range.
  EXPECT_EQ(BlockList(h_), "pxxh3 ");
}

TEST_F(FileHash, FirstRangeFixesTheLongestRange) {
  MemFile mf{Bytes(64 << 10)};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_XXH3, 4096, 0, kReader), nullptr);
  // With a block count of 0 the first range sets the limit, here 8192 bytes. One byte more is
  // refused, and the refusal leaves the hasher usable: the same offset with 8192 bytes then
  // succeeds.
  ASSERT_EQ(file_hash_cal(h_, 0, 8192), 0);
  LogCapture cap;
  EXPECT_EQ(file_hash_cal(h_, 8192, 8193), -1);
  EXPECT_TRUE(cap.contains("len=8193 > max_len=8192")) << cap.text();
  EXPECT_EQ(file_hash_cal(h_, 8192, 8192), 0);
}

TEST_F(FileHash, ARangeAfterOneEndingInAShortBlockStillGetsHashed) {
  const std::string data = Bytes(3 * 4096);
  MemFile mf{data};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_PMD5, 4096, 3, kReader), nullptr);
  // 5000 bytes make a block of 4096 and one of 904, and the reader ends after the short one. The
  // next range therefore works only if the hasher gets a reader going again.
  ASSERT_EQ(file_hash_cal(h_, 0, 5000), 0);
  EXPECT_TRUE(__atomic_load_n(&h_->reader_done, __ATOMIC_ACQUIRE));  // its reader has ended
  // Takes the first range's digests away, so that the comparison below is about the second range's
  // two blocks alone.
  BlockList(h_);
  ASSERT_EQ(file_hash_cal(h_, 4096, 8192), 0) << vperror_str(&err_);
  EXPECT_EQ(BlockList(h_), ExpectedLine("pmd5", PL_DIGEST_MD5, data.substr(4096), 4096));
}

TEST_F(FileHash, WholeRangeAlgorithmWithThreadedStaysInReaderMode) {
  MemFile mf{Bytes(9000)};
  // MD5 over the whole range needs its bytes in order, so blocks cannot be spread over a pool. The
  // request for threads is dropped rather than refused, and the per-block variant goes along in
  // reader mode.
  ASSERT_NE(OpenMem(&mf, FILE_HASH_MD5 | FILE_HASH_PMD5, 4096, 4, kOwnPool), nullptr);
  EXPECT_EQ(h_->threaded, 0);
  EXPECT_NE(h_->mbuf, nullptr);
  EXPECT_EQ(h_->mbuf2, nullptr);
  EXPECT_EQ(h_->thread_pool, nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 9000), 0);
  EXPECT_EQ(Digest(h_, FILE_HASH_MD5), OneShot(PL_DIGEST_MD5, mf.data));
}

TEST_F(FileHash, ReadAheadTurnsBlockReadsIntoLargeReads) {
  MemFile mf{Bytes(1 << 20)};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_XXH3, 4096, 256, kReader, 256 << 10), nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 1 << 20), 0);
  // 1 MiB in reads of 256 KiB is exactly four. Reading block by block would take 256, and one
  // extra read to find the end of the file would make five.
  EXPECT_EQ(mf.reads, 4);
}

TEST_F(FileHash, ReaderModeRangesAllocateNothing) {
  const std::string data = Bytes(32 * 4096);
  MemFile mf{data};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PXXH3 | FILE_HASH_PSHA256, 4096, 16,
                    kReader),
            nullptr);
  // The first range may still allocate; only the one after it is held to zero.
  ASSERT_EQ(file_hash_cal(h_, 0, 16 * 4096), 0);
  {
    // The scope ends the count before Digest, whose strings allocate on their own.
    CountAllocs allocs;
    ASSERT_EQ(file_hash_cal(h_, 16 * 4096, 16 * 4096), 0);
    EXPECT_EQ(allocs.mallocs() + allocs.reallocs(), 0u);
  }
  EXPECT_EQ(Digest(h_, FILE_HASH_XXH3), OneShot(PL_DIGEST_XXH3_128, data));
}

// ---- Resume -----------------------------------------------------------------

TEST_F(FileHash, StateOfAFirstRangeLetsANewHasherContinueDigestsAndSums) {
  const int bs = 4096;
  const std::string data = Bytes(7 * bs + 5);
  const uint32_t flags = FILE_HASH_ALL;
  // The cut lies on a block boundary. Elsewhere the resumed hasher would start its blocks at other
  // offsets than Blocks does, and the combined digests could not match.
  const int cut = 4 * bs;
  std::string state;
  {
    MemFile mf{data};
    ASSERT_NE(OpenMem(&mf, flags, bs, 4, kReader), nullptr);
    ASSERT_EQ(file_hash_cal(h_, 0, cut), 0);
    state = State(h_);
    file_hash_close(h_);
    h_ = NULL;
  }
  // One line per algorithm in the fixed order.
  std::vector<std::string> names;
  // Walks the text line by line. The last line has no newline after it, in which case the rest of
  // the text is taken and the loop ends.
  for (size_t at = 0; at < state.size();) {
    const size_t nl = state.find('\n', at);
    const std::string line = state.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    names.push_back(line.substr(0, line.find(' ')));
    at = nl == std::string::npos ? state.size() : nl + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"md5", "sha1", "sha256", "sha512", "sm3", "xxh3", "pmd5",
                                             "psha1", "psha256", "psha512", "psm3", "pxxh3"}));

  MemFile mf{data};
  // Filled by hand because OpenMem has no parameter for a state.
  file_hash_param_t p{};
  p.flags = flags;
  p.handle = &mf;
  p.pread = MemFile::Read;
  p.vperror = MemFile::Error;
  p.block_size = bs;
  p.block_count = 4;
  p.state = state.c_str();
  h_ = file_hash_open(&p, &err_);
  ASSERT_NE(h_, nullptr) << vperror_str(&err_);
  // Hashes the remaining 12293 bytes, three whole blocks and one of 5. Each digest below must
  // cover the whole file, although this hasher never read the first 16384 bytes.
  ASSERT_EQ(file_hash_cal(h_, cut, (int)data.size() - cut), 0);
  for (const Alg &a : kAlgs) {
    const std::string want = a.per_block ? ExpectedCombined(a.digest_alg, Blocks(data, bs))
                                         : OneShot(a.digest_alg, data);
    EXPECT_EQ(Digest(h_, a.bit), want) << file_hash_flags_to_str(a.bit);
  }
}

TEST_F(FileHash, SetStateRestoresAnOpenHasherAndRefusesAMissingLine) {
  const std::string data = Bytes(8192 + 100);
  MemFile mf{data};
  std::string state;
  ASSERT_NE(OpenMem(&mf, FILE_HASH_SHA1 | FILE_HASH_PSHA256, 4096, 2, kReader), nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 8192), 0);
  state = State(h_);
  ASSERT_EQ(file_hash_cal(h_, 8192, 100), 0);  // moves past the saved point
  // Goes back to the point after 8192 bytes. Without it the last 100 bytes would be counted twice,
  // in the SHA-1 as well as in the sums.
  ASSERT_EQ(file_hash_set_state(h_, state.c_str()), 0);
  ASSERT_EQ(file_hash_cal(h_, 8192, 100), 0);
  EXPECT_EQ(Digest(h_, FILE_HASH_SHA1), OneShot(PL_DIGEST_SHA1, data));
  EXPECT_EQ(Digest(h_, FILE_HASH_PSHA256), ExpectedCombined(PL_DIGEST_SHA256, Blocks(data, 4096)));
  // Keeps only the sha1 line. The psha256 line is then missing for a selected algorithm, and a
  // partial restore is refused.
  EXPECT_EQ(file_hash_set_state(h_, state.substr(0, state.find('\n')).c_str()), -1);
}

TEST_F(FileHash, StateThatDoesNotRestoreIsRefusedAtOpen) {
  MemFile mf{Bytes(100)};
  LogCapture cap;
  file_hash_param_t p{};
  p.flags = FILE_HASH_MD5;
  p.handle = &mf;
  p.pread = MemFile::Read;
  p.block_size = 4096;
  p.block_count = 1;
  p.state = "md5 1,2,3";
  h_ = file_hash_open(&p, &err_);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(err_.code, VERR_INVALID_PARAM);
  EXPECT_TRUE(cap.contains("pl_md5_set_ctx [1,2,3] failed")) << cap.text();
}

// ---- Failures ---------------------------------------------------------------

TEST_F(FileHash, OpenRefusesBadFlagsAndSizes) {
  struct Case {
    uint32_t flags;
    int64_t limit;
    int bs;
    int count;
    int code;
  } cases[] = {
      {0x1000, 0, 4096, 0, -37}, {0x1001, 0, 4096, 0, -37},     {0, 0, 4096, 0, -2},
      {FILE_HASH_MD5, -1, 4096, 0, -2}, {FILE_HASH_MD5, 0, 0, 0, -2}, {FILE_HASH_MD5, 0, 4096, -1, -2},
      {FILE_HASH_MD5, 0, 1 << 20, 4096, -2},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    file_hash_param_t p{};
    p.flags = c.flags;
    p.size_limit = c.limit;
    p.block_size = c.bs;
    p.block_count = c.count;
    vperror_t e{};
    EXPECT_EQ(file_hash_open(&p, &e), nullptr) << c.flags;
    EXPECT_EQ(e.code, c.code) << c.flags;
    // Only the refusals for unknown bits are checked for naming the flags in the log.
    if (c.code == VERR_NOT_SUPPORTED) {
      char want[32];
      snprintf(want, sizeof want, "flag=0x%x", c.flags);
      EXPECT_TRUE(cap.contains(want)) << cap.text();
    }
  }
}

struct FailCase {
  const char *what;
  Mode mode;
  // Also -1 for no failure, as in MemFile.
  int64_t fail_at;     // reads reaching past it fail
  size_t visible;      // bytes the reads see
  int max_piece;       // short reads
  int64_t size_limit;
  uint64_t offset;
  int len;
  int code;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.what; }

class FileHashFailures : public FileHash, public ::testing::WithParamInterface<FailCase> {};

// Blocks before the failure may have been hashed, but the range fails: a
// digest is never reported for fewer bytes than were asked.
TEST_P(FileHashFailures, FailedOrShortReadFailsTheRange) {
  const FailCase c = GetParam();
  MemFile mf{Bytes(64 << 10)};
  mf.fail_at = c.fail_at;
  mf.visible = c.visible;
  mf.max_piece = c.max_piece;
  const uint32_t flags = c.mode == kReader ? (FILE_HASH_MD5 | FILE_HASH_PXXH3) : FILE_HASH_PXXH3;
  // Sixteen blocks of 4096 allow ranges up to the full 65536 bytes. The read-ahead of 8192 makes
  // one read span two blocks, so a failure can fall between blocks that are already handed on.
  ASSERT_NE(OpenMem(&mf, flags, 4096, 16, c.mode, 8192, c.size_limit), nullptr) << vperror_str(&err_);
  LogCapture cap;
  EXPECT_EQ(file_hash_cal(h_, c.offset, c.len), -1);
  EXPECT_EQ(err_.code, c.code) << vperror_str(&err_);
}

// The visible sizes choose where the data ends. With 8192 it stops after two whole blocks, where
// an end could pass for a finished range; with 10000 the third block gets only 1808 bytes. The
// range of 8000 at 60000 finds just 5536 bytes.
const FailCase kFailCases[] = {
    {"read_error_mid_range", kReader, 20000, SIZE_MAX, 0, 0, 0, 65536, VERR_INVALID_MEMORY_ADDRESS},
    {"read_error_mid_range_pool", kOwnPool, 20000, SIZE_MAX, 0, 0, 0, 65536, VERR_INVALID_MEMORY_ADDRESS},
    {"range_at_end_of_file", kReader, -1, SIZE_MAX, 0, 0, 65536, 4096, VERR_EOF},
    {"range_past_end_of_file", kOwnPool, -1, SIZE_MAX, 0, 0, 65536 + 100, 10, VERR_EOF},
    {"file_shrunk_to_a_block_boundary", kReader, -1, 8192, 0, 0, 0, 65536, VERR_EOF},
    {"file_shrunk_inside_a_block", kReader, -1, 10000, 0, 0, 0, 65536, VERR_EOF},
    {"file_shrunk_inside_a_block_pool", kLentPool, -1, 10000, 0, 0, 0, 65536, VERR_EOF},
    {"read_error_mid_range_inline", kInline, 20000, SIZE_MAX, 0, 0, 0, 65536, VERR_INVALID_MEMORY_ADDRESS},
    {"file_shrunk_inside_a_block_inline", kInline, -1, 10000, 0, 0, 0, 65536, VERR_EOF},
    {"file_shorter_than_its_size", kReader, -1, 30000, 0, 65536, 0, 65536, VERR_EOF},
    {"range_longer_than_the_file", kReader, -1, SIZE_MAX, 0, 0, 60000, 8000, VERR_EOF},
};

INSTANTIATE_TEST_SUITE_P(Reads, FileHashFailures, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.what); });

TEST_F(FileHash, ShortPiecesFromTheReadProcedureAreReadOn) {
  MemFile mf{Bytes(50000)};
  // A block of 4096 now takes at least five reads, four of 1000 bytes and one of 96. A short piece
  // must be followed by another read and not be taken for the end of the file.
  mf.max_piece = 1000;
  ASSERT_NE(OpenMem(&mf, FILE_HASH_SHA256 | FILE_HASH_PSHA1, 4096, 0, kReader), nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 50000), 0) << vperror_str(&err_);
  EXPECT_EQ(Digest(h_, FILE_HASH_SHA256), OneShot(PL_DIGEST_SHA256, mf.data));
  EXPECT_EQ(Digest(h_, FILE_HASH_PSHA1), ExpectedCombined(PL_DIGEST_SHA1, Blocks(mf.data, 4096)));
}

TEST_F(FileHash, FailedReadOfTheDefaultProcedureGivesTheErrnoStatus) {
  WriteFile(dir_ / "w", Bytes(10000));
  // Opened for writing only, so that the read itself fails with EBADF while the open of the hasher
  // still succeeds.
  f_ = os_file_open_posix((dir_ / "w").c_str(), PL_O_WRONLY, 0);
  ASSERT_NE(f_, nullptr);
  file_hash_param_t p{};
  p.flags = FILE_HASH_XXH3;
  p.handle = f_;
  p.block_size = 4096;
  h_ = file_hash_open(&p, &err_);
  ASSERT_NE(h_, nullptr);
  LogCapture cap;
  EXPECT_EQ(file_hash_cal(h_, 0, 10000), -1);
  EXPECT_EQ(err_.code, os_verr_get(EBADF));
  EXPECT_STREQ(err_.msg, os_errno2str(EBADF));
}

TEST_F(FileHash, BusyLentPoolIsRefused) {
  MemFile mf{Bytes(8192)};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_PXXH3, 4096, 2, kLentPool), nullptr);
  // Static because the job is a plain function without captures and can reach the gate no other
  // way. It is set to 0 again below since its value outlives one run of the test.
  static int gate;
  gate = 0;
  ASSERT_EQ(thead_ctx_create(pool_, [](void *) {
              while (!__atomic_load_n(&gate, __ATOMIC_ACQUIRE)) usleep(1000);
              return 0;
            }, NULL), 0);
  LogCapture cap;
  // The waiting job keeps the pool occupied, so the range is refused at once. The checks up to the
  // opening of the gate are EXPECTs: an ASSERT would leave the test with the job still waiting.
  EXPECT_EQ(file_hash_cal(h_, 0, 8192), -1);
  EXPECT_EQ(err_.code, VERR_GENERAL);
  EXPECT_TRUE(cap.contains("thread_pool must empty")) << cap.text();
  __atomic_store_n(&gate, 1, __ATOMIC_RELEASE);
  ASSERT_EQ(thread_pool_wait_idle(pool_, 5000), 0);
  // The same range from offset 0 now works, which shows that the refused call had used up nothing.
  EXPECT_EQ(file_hash_cal(h_, 0, 8192), 0);
}

// ---- Stopping the reader -----------------------------------------------------

// The reader held up at a block table's lock when the close's wait for it
// runs out: its cancel cannot act there, so the close waits on for it and
// frees the hasher only once it has ended; when it is held past the
// cancel's own wait too, the close returns and leaves the hasher allocated
// for the thread. Freed under a running reader, the tables and the pipe
// would be written after their release. Run in a child: the second case
// leaves the hasher to the process's end.
TEST(FileHashStop, CloseFreesNothingTheReaderStillUses) {
  // The first release comes 500 ms after the close's own wait has run out, while the cancel's wait
  // is still on. The second comes 1000 ms after both waits together.
  struct Case {
    int release_ms;  // after the close began
    bool left;
  } cases[] = {
      {FILE_HASH_READER_EXIT_WAIT_MS + 500, false},
      {FILE_HASH_READER_EXIT_WAIT_MS + OS_THREAD_CANCEL_WAIT_MS + 1000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.release_ms);
    const ChildEnd end = RunInChild([&c]() -> int {
      // A close that never returns would hang the child; the alarm's signal kills it, and the
      // parent sees something other than a normal exit with 0.
      alarm(30);
      MemFile mf{Bytes(8192)};
      file_hash_param_t p{};
      p.flags = FILE_HASH_PXXH3;
      p.handle = &mf;
      p.pread = MemFile::Read;
      p.vperror = MemFile::Error;
      p.block_size = 4096;
      p.block_count = 2;
      p.timeout = 200;
      vperror_t err{};
      file_hash_t *h = file_hash_open(&p, &err);
      // padd[5] is the block table whose lock the test holds, so it must exist before the holder
      // starts. Each step returns its own number, which tells from the exit status where the child
      // stopped.
      if (h == NULL || h->reader == NULL || h->padd[5] == NULL) return 10;
      std::atomic<bool> held{false}, released{false};
      // Zero means that no release time is set yet, so the holder keeps the lock through the whole
      // timed-out range and into the close.
      std::atomic<uint64_t> release_at{0};
      std::thread holder([&] {
        mutex_lock(h->padd[5]->lock);
        held = true;
        while (release_at == 0 || os_monotonic_ms() < release_at) os_msleep(1);
        released = true;  // set first: the reader may end at once
        mutex_unlock(h->padd[5]->lock);
      });
      while (!held) os_msleep(1);
      LogCapture cap;
      // The reader takes the first block and waits for the table.
      if (file_hash_cal(h, 0, 8192) != -1 || err.code != VERR_TIMEOUT) return 11;
      // Set right before the close, so that release_ms counts from its start and not from the
      // range, which has already used up its timeout of 200.
      release_at = os_monotonic_ms() + (uint64_t)c.release_ms;
      file_hash_close(h);
      // Read straight after the close returns. The holder sets the flag before it unlocks, so a
      // close that waited for the reader cannot return with it still false.
      const bool waited = released;
      if (c.left) {
        // Still allocated for the reader, which ends once let through.
        if (waited || !h->left) return 12;
        holder.join();
        // The wait is bounded to 10000 rounds of 1 ms. Reading h after its close is right only in
        // this case, where it was left allocated; the other branch does not touch it.
        for (int i = 0; i < 10000 && !__atomic_load_n(&h->reader_done, __ATOMIC_ACQUIRE); i++) os_msleep(1);
        if (!__atomic_load_n(&h->reader_done, __ATOMIC_ACQUIRE)) return 13;
        if (!cap.contains("the reader still runs: the hasher stays allocated")) return 14;
      } else {
        holder.join();
        if (!waited) return 15;  // closed under the running reader
      }
      return 0;
    });
    EXPECT_EQ(end, ChildEnd::Exited(0));
  }
}

// ---- Texts ------------------------------------------------------------------

TEST_F(FileHash, TooSmallOutputsFailAndComeBackEmpty) {
  MemFile mf{Bytes(8192)};
  ASSERT_NE(OpenMem(&mf, FILE_HASH_SHA1 | FILE_HASH_PMD5, 4096, 2, kReader), nullptr);
  ASSERT_EQ(file_hash_cal(h_, 0, 8192), 0);
  LogCapture cap;
  char small[16];
  // Filled with other bytes first, so that the empty text afterwards proves the failed call wrote
  // its terminator. The list would need 70 characters: the name, a space, two MD5 digests of 32
  // and the bar between them.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(file_hash_get_state(h_, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  memset(small, 'x', sizeof small);
  EXPECT_EQ(file_hash_get_block_list(h_, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  // One byte less than SHA-1 needs. XXH3's 16 bytes would fit, so its refusal below comes from not
  // being selected.
  uint8_t d[19];
  EXPECT_EQ(file_hash_get_digest(h_, FILE_HASH_SHA1, d, sizeof d), -1);
  EXPECT_EQ(file_hash_get_digest(h_, FILE_HASH_XXH3, d, sizeof d), -1);  // not selected
}

TEST(FileHashText, StateValueIsTheRestOfTheFirstLineOfThatName) {
  // The name must match from the start of a line, since "md5" is also inside "pmd5", and the
  // second md5 line must not replace the first. A name that is absent is no failure but gives an
  // empty value.
  const char *state = "md5 aa,bb\npmd5 1,2\nmd5 cc";
  struct {
    uint32_t flag;
    const char *want;
  } cases[] = {{FILE_HASH_MD5, "aa,bb"}, {FILE_HASH_PMD5, "1,2"}, {FILE_HASH_SHA1, ""}, {FILE_HASH_PXXH3, ""}};
  for (const auto &c : cases) {
    char out[64] = "junk";
    EXPECT_EQ(file_hash_get_state_value(state, c.flag, out, sizeof out), 0);
    EXPECT_STREQ(out, c.want);
  }
  // "aa,bb" needs six bytes with its terminator, so four are too few and the old text is cleared.
  // The last check asks for two algorithms at once, which is refused because a value belongs to
  // one line.
  char out[4] = "jk";
  EXPECT_EQ(file_hash_get_state_value(state, FILE_HASH_MD5, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(file_hash_get_state_value(state, FILE_HASH_MD5 | FILE_HASH_SHA1, out, sizeof out), -1);
}

TEST(FileHashText, SplitListGivesTheDigestsAfterTheName) {
  // Only the first line is split; the pmd5 line behind it adds nothing to the count. A line
  // without a space after the name has no list and is refused.
  char line[] = "pxxh3 aa|bb|cc\npmd5 dd";
  str_vector_t v;
  str_vector_init(&v, 0);
  ASSERT_EQ(file_hash_split_list(line, &v), 0);
  ASSERT_EQ(v.count, 3u);
  EXPECT_STREQ(v.items[0], "aa");
  EXPECT_STREQ(v.items[1], "bb");
  EXPECT_STREQ(v.items[2], "cc");
  char none[] = "pxxh3";
  EXPECT_EQ(file_hash_split_list(none, &v), -1);
  str_vector_exit(&v);
}

TEST(FileHashText, FlagNamesBothWays) {
  EXPECT_STREQ(file_hash_flags_to_str(0), "");
  EXPECT_STREQ(file_hash_flags_to_str(FILE_HASH_PXXH3), "pxxh3");
  EXPECT_STREQ(file_hash_flags_to_str(FILE_HASH_ALL),
               "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
  // The names follow the fixed order whatever order the flags are written in, and the unknown bit
  // is passed over in silence.
  EXPECT_STREQ(file_hash_flags_to_str(FILE_HASH_PMD5 | FILE_HASH_SHA1 | 0x1000), "sha1|pmd5");
  struct {
    const char *names;
    int flags;
  } cases[] = {
      {"md5", 0x1},           {"pxxh3,md5", 0x801}, {"sha256,bogus,psm3", 0x210},
      {"MD5", -1},            {"", -1},             {"md5 ", -1},
      {"md5,,sha1", 0x3},
  };
  for (const auto &c : cases) EXPECT_EQ(file_hash_str_to_flags(c.names), c.flags) << c.names;
  EXPECT_EQ(file_hash_str_to_flags(NULL), -1);
}

}  // namespace
}  // namespace file_hash_test

/*
 * Runs the extent chain against local temporary files and checks the bytes moved, the counts
 * handed back and the failure codes. Chain owns a file_chain_t wired to plain positioned transfers
 * and to batch exchanges that call the server-side executors in process, so a batched test covers
 * both ends of the wire format. Extents are added first, then a read pass fills the item buffers
 * and sets rlen, and a write pass sends out just those bytes. Canned replies and hand-built
 * requests cover malformed input on either side. Counters such as g_exchanges and g_calls are
 * globals shared between tests, so a test resets them before it relies on them.
 */
#include "libpal/basic/verr.h"
#include "libpal/rt/utils/file_chain.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// ---- Transfer functions over local file handles -----------------------------

int fpread(void *h, void *buf, int len, uint64_t off) {
  // The handle travels as void * through the chain, so the cast must match what File opens. A
  // read-pass test that passes a null handle has to replace this function or set dry_run.
  return os_file_pread(static_cast<os_file_t *>(h), buf, (uint32_t)len, (int64_t)off);
}

int fpwrite(void *h, const void *buf, int len, uint64_t off) {
  return os_file_pwrit(static_cast<os_file_t *>(h), buf, (uint32_t)len, (int64_t)off);
}

void io_error(void *, vperror_t *e) { os_file_last_vperror(e); }

// Counts calls in both directions, so one batched read followed by one batched write gives 2.
int g_exchanges;  // batch exchanges since the last reset

// The server's side run in process: the executors over the same handle.
int fcpread(void *h, const void *req, int len, void *rsp, int cap) {
  // Counted before the executor runs, so a failed exchange is included.
  g_exchanges++;
  file_chain_io_t io{};
  // Only the read procedure is set, which is all this executor needs; fcpwrite sets only the write
  // one.
  io.proc.pread = fpread;
  io.error = io_error;
  vperror_t e{};
  // The return value is the reply length, or -1 on failure. The error details in e are dropped
  // here, and the chain learns of the failure from the -1 alone.
  return file_chain_cpread_buf(h, &io, req, len, rsp, cap, &e);
}

int fcpwrite(void *h, const void *req, int len, void *rsp, int cap) {
  g_exchanges++;
  file_chain_io_t io{};
  io.proc.pwrite = fpwrite;
  io.error = io_error;
  vperror_t e{};
  return file_chain_cpwrite_buf(h, &io, req, len, rsp, cap, &e);
}

// Reached through chain->user. The tests read calls and op to see that a failure was reported once
// and by which kind of transfer, and fail_read for its direction; the initial -1 differs from both
// real values, 0 and 1.
struct ErrorLog {
  int calls = 0;
  std::string op;
  int fail_read = -1;
  int set_err = 0;  // stored in chain->err by the error procedure
};

void record_error(file_chain_t *chain, file_chain_rec_t *rec) {
  ErrorLog *log = static_cast<ErrorLog *>(chain->user);
  log->calls++;
  log->op = rec->op;
  log->fail_read = rec->fail_read;
  // A nonzero chain->err becomes the return value of the failed pass; left at zero, the pass
  // returns -1.
  if (log->set_err != 0) chain->err = log->set_err;
}

// Repeatable pseudo-random bytes: the same seed gives the same string, and different seeds keep
// source and destination distinguishable, so a byte copied to the wrong place shows up.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The xorshift steps below map zero to zero, so a zero state would yield nothing but zero bytes.
  // Adding 1 gives seed 0 a usable start.
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (char)x;
  }
  return s;
}

// A chain over local files, freed at the end of the test.
struct Chain {
  // Zeroed first, so that options the constructor does not set, such as check, dry_run and err,
  // start out off.
  file_chain_t c{};
  ErrorLog errors;
  explicit Chain(int buf_size, bool batch_read = false, bool batch_write = false, bool dual = false) {
    c.dual = dual;
    c.batch_read = batch_read;
    c.batch_write = batch_write;
    c.pread = fpread;
    c.pwrite = fpwrite;
    c.cpread = fcpread;
    c.cpwrite = fcpwrite;
    c.error = record_error;
    // Points into this object, so a Chain has to stay where it was built for as long as callbacks
    // can run.
    c.user = &errors;
    c.buf_size = buf_size;
    // The settings above must be in place before this call, which already validates buf_size. The
    // checks are EXPECT because a fatal ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(file_chain_init(&c), 0);
    EXPECT_EQ(file_chain_list_init(&c), 0);
  }
  ~Chain() {
    // Undoes the constructor in reverse: the lists go first, then the chain that holds them.
    file_chain_list_free(&c);
    file_chain_exit(&c);
  }
  // Queues the extents in the given order. An ASSERT failing here leaves only this helper, not the
  // calling test.
  void Add(const std::vector<std::pair<int, int>> &extents) {
    for (auto [off, len] : extents) ASSERT_EQ(file_chain_add(&c, off, len), 0);
    // An add of length zero ends the list. The extent being merged is held back until a gap or
    // this flush shows that it is complete, so without it the last one would be missing.
    ASSERT_EQ(file_chain_add(&c, 0, 0), 0);
  }
  // Reads the list back as (offset, length) pairs in the chain's own order, which is by length and
  // not by offset. Passing 1 selects the second list, which exists only in a chain built with
  // dual.
  std::vector<std::pair<int, int>> List(int which = 0) const {
    file_chain_rec_t *rec = which == 1 ? c.rec2 : c.rec;
    std::vector<std::pair<int, int>> out;
    for (uint32_t i = 0; i < rec->list->count; i++) {
      auto *it = static_cast<file_chain_item_t *>(rec->list->data[i]);
      out.emplace_back(it->off, it->len);
    }
    return out;
  }
  // The index follows the sorted list: after adding lengths 300, 20 and 100, item 0 is the one of
  // length 20.
  file_chain_item_t *Item(uint32_t i) const { return static_cast<file_chain_item_t *>(c.rec->list->data[i]); }
};

// Holds an open handle for the length of a scope. Opening may fail and leave f null, which the
// destructor tolerates; tests that depend on the handle check it themselves.
struct File {
  os_file_t *f;
  File(const std::string &path, os_pf_flags_t flags) : f(os_file_open(path.c_str(), flags)) {}
  ~File() {
    if (f != nullptr) os_file_close(f);
  }
};

int Sum(const std::vector<std::pair<int, int>> &extents) {
  int n = 0;
  for (auto e : extents) n += e.second;
  return n;
}

}  // namespace

// ---- Building the extent list ---------------------------------------------------

struct AddCase {
  const char *name;
  std::vector<std::pair<int, int>> adds;
  std::vector<std::pair<int, int>> list;  // after the flush, in list order
};

class FileChainAdd : public ::testing::TestWithParam<AddCase> {};

// An extent that starts where the previous one ended is joined to it, so {0,5} and {5,5} become
// {0,10}, while {20,1} after a gap starts a new one. A dual chain must build the same list twice.
TEST_P(FileChainAdd, MergesTouchingExtentsAndSortsShortestFirst) {
  for (bool dual : {false, true}) {
    Chain ch(4096, false, false, dual);
    ch.Add(GetParam().adds);
    EXPECT_EQ(ch.List(), GetParam().list);
    if (dual) {
      EXPECT_EQ(ch.List(1), GetParam().list);
      // The second list has buffers of its own.
      EXPECT_NE(static_cast<file_chain_item_t *>(ch.c.rec2->list->data[0])->buf, ch.Item(0)->buf);
    }
  }
}

// In "sorted" the lengths 300, 20 and 100 come back as 20, 100, 300 with their offsets attached.
// In "merge_then_gap" the second pair joins into {20,101}, so sorting works on merged lengths.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileChainAdd,
    ::testing::Values(AddCase{"adjacent", {{0, 4096}, {4096, 4096}, {8192, 4096}}, {{0, 12288}}},
                      AddCase{"gap", {{0, 10}, {100, 100}}, {{0, 10}, {100, 100}}},
                      AddCase{"sorted", {{0, 300}, {1000, 20}, {2000, 100}}, {{1000, 20}, {2000, 100}, {0, 300}}},
                      AddCase{"merge_then_gap", {{0, 5}, {5, 5}, {20, 1}, {21, 100}}, {{0, 10}, {20, 101}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FileChain, AddRefusesNegativeExtentsAndInitRefusesTinyBuffers) {
  LogCapture cap;
  Chain ch(64);
  EXPECT_EQ(file_chain_add(&ch.c, -1, 10), -1);
  EXPECT_EQ(file_chain_add(&ch.c, 0, -10), -1);
  // Built by hand because Chain expects init to succeed. The refused init leaves rec null, and
  // tiny is dropped without calling file_chain_exit.
  file_chain_t tiny{};
  tiny.buf_size = FILE_CHAIN_MIN_BUF - 1;
  EXPECT_EQ(file_chain_init(&tiny), -1);
  EXPECT_EQ(tiny.rec, nullptr);
}

// ---- Transfers between two files, byte for byte ----------------------------------

struct CopyCase {
  bool batch_read;
  bool batch_write;
  int buf_size;
};

class FileChainCopy : public ::testing::TestWithParam<CopyCase> {};

// Starts from two different patterns and compares the whole destination, so bytes written into the
// gaps between extents are caught as well as missing ones.
TEST_P(FileChainCopy, MovesExactlyTheExtentsAndHandsBackTheCounts) {
  const CopyCase p = GetParam();
  TempDir dir;
  const size_t size = 64000;
  // Extent offsets are relative to this base, which the transfer adds. A nonzero value exposes a
  // path that forgets it.
  const uint64_t base = 1000;
  std::string src = Pattern(size, 1), dst = Pattern(size, 2);
  WriteFile(dir / "src", src);
  WriteFile(dir / "dst", dst);
  // Short ones that share batches, lengths around the single-transfer
  // thresholds of both directions, and ones longer than the buffer.
  std::vector<std::pair<int, int>> extents;
  int off = 0;
  // A record opening a write batch costs 16 bytes besides its data, and a read reply record costs
  // 4, hence the lengths just around buf_size - 16 and buf_size - 4. With a buffer of 100 that
  // means 84, 85 and 95, 96.
  for (int len : {1, 7, 30, p.buf_size - 16, p.buf_size - 15, p.buf_size - 13, p.buf_size - 12, p.buf_size - 5,
                  p.buf_size - 4, p.buf_size, p.buf_size + 3, 2 * p.buf_size + 1, 2, 3, 50}) {
    // With a very small buffer the subtractions above can reach zero or less. A zero length would
    // flush the list early and a negative one would be refused.
    if (len <= 0) continue;
    extents.emplace_back(off, len);
    // The 11-byte hole keeps neighbours from touching, otherwise they would merge into one long
    // extent and the chosen lengths would be lost.
    off += len + 11;
  }
  // Guards the test's own layout. With a buffer of 4096 the extents and holes take 41157 bytes, so
  // the last one ends below 42157 of the 64000.
  ASSERT_LT(base + (uint64_t)off, size);
  std::string want = dst;
  for (auto [o, l] : extents) want.replace(base + o, l, src, base + o, l);

  Chain ch(p.buf_size, p.batch_read, p.batch_write);
  ch.Add(extents);
  File in(dir / "src", OS_PF_RO), out(dir / "dst", OS_PF_RW);
  ASSERT_NE(in.f, nullptr);
  ASSERT_NE(out.f, nullptr);
  // Starting at -1 makes a count that was never stored fail the comparison below.
  int nread = -1, nwritten = -1;
  ASSERT_EQ(file_chain_pread(in.f, &ch.c, base, &nread), 0);
  ASSERT_EQ(file_chain_pwrite(out.f, &ch.c, base, &nwritten), 0);
  EXPECT_EQ(nread, Sum(extents));
  EXPECT_EQ(nwritten, Sum(extents));
  EXPECT_EQ(ch.errors.calls, 0);
  // Compared as a boolean so that a failure does not print two 64000-byte binary strings.
  EXPECT_TRUE(ReadFile(dir / "dst") == want) << "destination differs";
}

// Mixed modes are included because the read and write passes meet only in the item buffers: data
// read in a batch has to be writable singly, and the other way round.
INSTANTIATE_TEST_SUITE_P(Modes, FileChainCopy,
                         ::testing::Values(CopyCase{false, false, 64}, CopyCase{true, true, 64},
                                           CopyCase{true, false, 100}, CopyCase{false, true, 100},
                                           CopyCase{true, true, 100}, CopyCase{true, true, 4096},
                                           CopyCase{true, true, FILE_CHAIN_MIN_BUF}),
                         [](const auto &info) {
                           return std::string(info.param.batch_read ? "cpread_" : "pread_") +
                                  (info.param.batch_write ? "cpwrite_" : "pwrite_") +
                                  std::to_string(info.param.buf_size);
                         });

// Ten extents of 100 bytes fit one buffer of 4096 in both directions, so the passes must need one
// exchange each and work entirely in memory set aside earlier.
TEST(FileChain, ShortExtentsShareOneExchangeEachWayWithoutAllocating) {
  TempDir dir;
  std::string src = Pattern(4000, 3);
  WriteFile(dir / "src", src);
  WriteFile(dir / "dst", std::string(4000, 'z'));
  Chain ch(4096, true, true);
  std::vector<std::pair<int, int>> extents;
  // Extents lie 300 apart with 200 bytes between them, so none merge and the list really holds ten
  // items.
  for (int i = 0; i < 10; i++) extents.emplace_back(i * 300, 100);
  ch.Add(extents);
  File in(dir / "src", OS_PF_RO), out(dir / "dst", OS_PF_RW);
  g_exchanges = 0;
  {
    // The scope is limited to the two passes, since opening files and building the list may
    // allocate.
    CountAllocs allocs;
    ASSERT_EQ(file_chain_pread(in.f, &ch.c, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pwrite(out.f, &ch.c, 0, nullptr), 0);
    EXPECT_EQ(allocs.mallocs() + allocs.reallocs(), 0u);
  }
  EXPECT_EQ(g_exchanges, 2);
  // The whole buffer is offered for the reply. Of it, 10 * (4-byte count + 100 bytes) = 1040 are
  // asked for, and the write request takes an 8-byte base plus 10 * (4 offset + 4 length + 100
  // bytes) = 1088.
  EXPECT_EQ(ch.c.rec->rd_offered, 4096u);
  EXPECT_EQ(ch.c.rec->rd_requested, 10u * 104u);
  EXPECT_EQ(ch.c.rec->wr_requested, 8u + 10u * 108u);
  std::string got = ReadFile(dir / "dst");
  for (auto [o, l] : extents) EXPECT_EQ(got.substr(o, l), src.substr(o, l));
  EXPECT_EQ(got.substr(100, 200), std::string(200, 'z'));
}

// A record takes 16 bytes besides its data when it opens a batch: an extent
// that cannot fit an empty request goes singly instead of overrunning it.
TEST(FileChain, WriteBatchSendsSinglyAnExtentThatCannotFitAnEmptyRequest) {
  TempDir dir;
  std::string src = Pattern(400, 9);
  WriteFile(dir / "src", src);
  WriteFile(dir / "dst", std::string(400, '#'));
  Chain ch(100, false, true);
  // The smallest needs 85 + 16 = 101 bytes, one more than the buffer of 100. All three are still
  // shorter than the buffer, so a check of the data length alone would wrongly let them into a
  // batch.
  ch.Add({{0, 85}, {100, 86}, {200, 87}});
  File in(dir / "src", OS_PF_RO), out(dir / "dst", OS_PF_RW);
  ASSERT_EQ(file_chain_pread(in.f, &ch.c, 0, nullptr), 0);
  g_exchanges = 0;
  int n = 0;
  ASSERT_EQ(file_chain_pwrite(out.f, &ch.c, 0, &n), 0);
  // No batch exchange at all: the three extents went through the single write procedure.
  EXPECT_EQ(g_exchanges, 0);
  EXPECT_EQ(n, 85 + 86 + 87);
  std::string want(400, '#');
  for (auto [o, l] : std::vector<std::pair<int, int>>{{0, 85}, {100, 86}, {200, 87}}) want.replace(o, l, src, o, l);
  EXPECT_EQ(ReadFile(dir / "dst"), want);
}

// A source shorter than the extents: each mode reads what is there, writes
// only that, and hands back counts that show the shortfall.
TEST(FileChain, ShortSourceMovesOnlyWhatWasReadAndReportsIt) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "single");
    TempDir dir;
    std::string src = Pattern(250, 4);
    WriteFile(dir / "src", src);
    WriteFile(dir / "dst", std::string(600, '.'));
    Chain ch(4096, batched, batched);
    // The second is cut at 250 and the third lies past the end. Distinct
    // lengths keep the list (sorted by length) in offset order.
    ch.Add({{0, 100}, {200, 101}, {400, 102}});
    File in(dir / "src", OS_PF_RO), out(dir / "dst", OS_PF_RW);
    int nread = 0, nwritten = 0;
    ASSERT_EQ(file_chain_pread(in.f, &ch.c, 0, &nread), 0);
    // 100 bytes of the first extent, 50 of the second (200 to 249) and none of the third. Running
    // short is not a failure, so the return value is 0 and only the count tells.
    EXPECT_EQ(nread, 150);
    ASSERT_EQ(file_chain_pwrite(out.f, &ch.c, 0, &nwritten), 0);
    EXPECT_EQ(nwritten, 150);
    std::string want = std::string(600, '.');
    want.replace(0, 100, src, 0, 100);
    want.replace(200, 50, src, 200, 50);
    EXPECT_EQ(ReadFile(dir / "dst"), want);
    for (uint32_t i = 0; i < 3; i++) {
      file_chain_item_t *it = ch.Item(i);
      // The write pass is limited by rlen and not by len; otherwise leftover buffer contents would
      // land in the destination, as with the 51 bytes missing from the second extent.
      EXPECT_EQ(it->wlen, it->rlen);
      EXPECT_EQ(it->rlen, it->off == 0 ? 100 : it->off == 200 ? 50 : 0);
    }
  }
}

struct FailCase {
  bool batched;
  bool write_side;  // the destination cannot be written, else the source cannot be read
  const char *op;
};

class FileChainFail : public ::testing::TestWithParam<FailCase> {};

// The handles are opened with the wrong access so that the operating system itself rejects the
// transfer. The lengths 10, 20 and 500 with a buffer of 256 mix short extents with one longer than
// the buffer, yet a pass must stop at its first failure.
TEST_P(FileChainFail, FailedTransferCallsTheErrorProcedureOnceAndReturnsItsCode) {
  const FailCase p = GetParam();
  TempDir dir;
  WriteFile(dir / "src", Pattern(1000, 5));
  WriteFile(dir / "dst", std::string(1000, '-'));
  Chain ch(256, p.batched, p.batched);
  ch.errors.set_err = VERR_IO;
  ch.Add({{0, 10}, {100, 20}, {300, 500}});
  // Write-only source handle: reads fail with EBADF; read-only destination:
  // writes fail the same way.
  File in(dir / "src", p.write_side ? OS_PF_RO : OS_PF_WO);
  File out(dir / "dst", OS_PF_RO);
  int n = -1;
  int r = file_chain_pread(in.f, &ch.c, 0, &n);
  if (!p.write_side) {
    EXPECT_EQ(r, VERR_IO);
    EXPECT_EQ(ch.errors.fail_read, 1);
  } else {
    // The write case needs a successful read first, since an extent with nothing read has nothing
    // to write.
    ASSERT_EQ(r, 0);
    EXPECT_EQ(file_chain_pwrite(out.f, &ch.c, 0, &n), VERR_IO);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ch.errors.fail_read, 0);
    EXPECT_EQ(ReadFile(dir / "dst"), std::string(1000, '-'));
  }
  // Checked before the second attempt below, which fails again and calls the procedure once more.
  EXPECT_EQ(ch.errors.calls, 1);
  EXPECT_EQ(ch.errors.op, p.op);
  // Without a stored code the failure is -1.
  ch.errors.set_err = 0;
  r = p.write_side ? file_chain_pwrite(out.f, &ch.c, 0, &n) : file_chain_pread(in.f, &ch.c, 0, &n);
  EXPECT_EQ(r, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileChainFail,
                         ::testing::Values(FailCase{false, false, "pread"}, FailCase{true, false, "cpread"},
                                           FailCase{false, true, "pwrite"}, FailCase{true, true, "cpwrite"}),
                         [](const auto &info) { return std::string(info.param.op); });

// ---- Malformed batch replies --------------------------------------------------------

namespace {
// A std::string, because replies contain zero bytes. It is set before the transfer runs.
std::string g_reply;  // what the fake server answers

// Ignores the handle and the request, which is why the tests using it can pass a null handle. A
// reply larger than the room offered counts as a failed exchange.
int canned(void *, const void *, int, void *rsp, int cap) {
  if ((int)g_reply.size() > cap) return -1;
  memcpy(rsp, g_reply.data(), g_reply.size());
  return (int)g_reply.size();
}

// Encodes a value as the batch format carries it, lowest byte first: 3 becomes 03 00 00 00. The
// cast to unsigned lets negative lengths such as -1 be encoded by plain shifts.
std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = (char)((uint32_t)v >> (8 * i));
  return s;
}
}  // namespace

struct ReplyCase {
  const char *name;
  bool write_side;
  std::string reply;  // for two extents of lengths 3 and 4 (sorted 3, 4)
  const char *log;
};

class FileChainReply : public ::testing::TestWithParam<ReplyCase> {};

// The exchange itself succeeds here and only the contents are wrong, so the pass returns -1 and
// logs the reason but does not call the error procedure.
TEST_P(FileChainReply, MalformedReplyFailsWithoutTheErrorProcedure) {
  const ReplyCase p = GetParam();
  LogCapture cap;
  Chain ch(256, true, true);
  ch.c.cpread = canned;
  ch.c.cpwrite = canned;
  ch.Add({{0, 3}, {10, 4}});
  // The write cases have no read before them, so rlen is set by hand; with it at zero there would
  // be nothing to send.
  for (uint32_t i = 0; i < 2; i++) ch.Item(i)->rlen = ch.Item(i)->len;
  g_reply = p.reply;
  int r = p.write_side ? file_chain_pwrite(nullptr, &ch.c, 0, nullptr) : file_chain_pread(nullptr, &ch.c, 0, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(ch.errors.calls, 0);
  EXPECT_TRUE(cap.contains(p.log)) << cap.text();
}

// The first item has length 3. "read_count_past_reply" announces 3 bytes with 2 present, while
// "read_count_past_extent" carries all 5 announced bytes but overruns the item's 3. The leftover
// cases end with 2 bytes, too few for another 4-byte count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileChainReply,
    ::testing::Values(
        ReplyCase{"read_extra_record", false, le32(3) + "abc" + le32(4) + "defg" + le32(0), "idx=2 error: Too much Data"},
        ReplyCase{"read_leftover", false, le32(3) + "abc" + "xy", "blen=2 error: Not Enough Data"},
        ReplyCase{"read_count_past_reply", false, le32(3) + "ab", "len=3 error: Data may be incorrect or incomplete"},
        ReplyCase{"read_count_past_extent", false, le32(5) + "abcde",
                  "len=5 error: Data may be incorrect or incomplete"},
        ReplyCase{"write_extra_count", true, le32(3) + le32(4) + le32(0), "idx=2 error: Too much Data"},
        ReplyCase{"write_leftover", true, le32(3) + "xy", "blen=2 error: Not Enough Data"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FileChain, ShortReplyRecordLeavesTheRestOfItsBatchUnreadAndUnwritten) {
  Chain ch(256, true, true);
  ch.c.cpread = canned;
  ch.Add({{0, 3}, {10, 4}, {20, 5}});
  // Two of the first extent's 3 bytes, and no records for the other two. This is a valid short
  // reply, unlike the malformed ones above.
  g_reply = le32(2) + "ab";  // the first extent comes back short: the server stopped there
  int n = 0;
  ASSERT_EQ(file_chain_pread(nullptr, &ch.c, 0, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ch.Item(0)->rlen, 2);
  EXPECT_EQ(ch.Item(1)->rlen, 0);
  EXPECT_EQ(ch.Item(2)->rlen, 0);
  // Switches to single writes so the replacement below sees the offset and length of an individual
  // transfer.
  ch.c.batch_write = 0;
  ch.c.pwrite = [](void *, const void *, int len, uint64_t off) -> int {
    EXPECT_EQ(off, 0u);  // only the bytes of the first extent go out
    return len;
  };
  ASSERT_EQ(file_chain_pwrite(nullptr, &ch.c, 0, &n), 0);
  EXPECT_EQ(n, 2);
}

// ---- Check procedure and dry run ------------------------------------------------------

namespace {
int stop_at_once(file_chain_t *, file_chain_rec_t *) { return 1; }
// Shared by the dry-run test and the malformed-request test, both of which expect it to stay at
// zero and reset it first.
int g_calls;
int count_pread(void *, void *, int len, uint64_t) { return g_calls++, len; }
int count_pwrite(void *, const void *, int len, uint64_t) { return g_calls++, len; }
// Fails on purpose, so a batch sent by mistake would also show in the return value.
int count_batch(void *, const void *, int, void *, int) { return g_calls++, -1; }
}  // namespace

// A nonzero result from check ends the pass early but still as a success, with stop set. Single
// mode has moved the first 10 bytes by then.
TEST(FileChain, CheckProcedureStopsAfterTheFirstExtentSuccessfully) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "single");
    TempDir dir;
    std::string src = Pattern(600, 6);
    WriteFile(dir / "src", src);
    WriteFile(dir / "dst", std::string(600, '_'));
    Chain ch(256, batched, batched);
    ch.c.check = stop_at_once;
    ch.Add({{0, 10}, {100, 20}, {300, 30}});
    File in(dir / "src", OS_PF_RO), out(dir / "dst", OS_PF_RW);
    int n = -1;
    // Batched, the first entry only fills the batch, which is then never sent.
    EXPECT_EQ(file_chain_pread(in.f, &ch.c, 0, &n), 0);
    EXPECT_EQ(n, batched ? 0 : 10);
    EXPECT_EQ(ch.c.stop, 1);
    EXPECT_EQ(file_chain_pwrite(out.f, &ch.c, 0, &n), 0);
    std::string want(600, '_');
    if (!batched) want.replace(0, 10, src, 0, 10);
    EXPECT_EQ(ReadFile(dir / "dst"), want);
  }
}

TEST(FileChain, CheckProcedureRunsBetweenTheChunksOfALongExtent) {
  Chain ch(64);
  // Static because the lambda below must convert to a plain function pointer and so cannot capture
  // a local. It is reset explicitly, as it keeps its value between runs of the test.
  static int checks;
  checks = 0;
  ch.c.dry_run = 1;
  ch.c.check = [](file_chain_t *, file_chain_rec_t *rec) -> int {
    checks++;
    // With a buffer of 64 the total is 64 at the first check and 128 at the second, which stops
    // the pass long before the 1000 bytes are done.
    return rec->rd_total >= 128 ? 1 : 0;
  };
  ch.Add({{0, 1000}});
  int n = 0;
  EXPECT_EQ(file_chain_pread(nullptr, &ch.c, 0, &n), 0);
  EXPECT_EQ(n, 128);
  EXPECT_EQ(checks, 2);
}

TEST(FileChain, DryRunCountsEverythingAndCallsNoTransferFunction) {
  for (bool batched : {false, true}) {
    Chain ch(64, batched, batched);
    ch.c.dry_run = 1;
    ch.c.pread = count_pread;
    ch.c.pwrite = count_pwrite;
    ch.c.cpread = count_batch;
    ch.c.cpwrite = count_batch;
    g_calls = 0;
    ch.Add({{0, 5}, {10, 6}, {100, 200}});
    int r = -1, w = -1;
    EXPECT_EQ(file_chain_pread(nullptr, &ch.c, 0, &r), 0);
    EXPECT_EQ(file_chain_pwrite(nullptr, &ch.c, 0, &w), 0);
    // 5 + 6 + 200 = 211. The write pass counts the same, so a dry read must mark the extents as
    // read even though no data arrives.
    EXPECT_EQ(r, 211);
    EXPECT_EQ(w, 211);
    EXPECT_EQ(g_calls, 0);
  }
}

// ---- Executors ------------------------------------------------------------------

namespace {
// Low half first, which together with le32 gives eight bytes, lowest first. The batch requests
// begin with such a base offset.
std::string le64(uint64_t v) { return le32((int32_t)(uint32_t)v) + le32((int32_t)(uint32_t)(v >> 32)); }
}  // namespace

TEST(FileChainExec, CpreadAnswersInRequestOrderAndStopsAfterAShortRecord) {
  TempDir dir;
  std::string data = Pattern(300, 7);
  WriteFile(dir / "f", data);
  File f(dir / "f", OS_PF_RO);
  file_chain_io_t io{};
  io.proc.pread = fpread;
  io.error = io_error;
  // Base 100, then (offset, length) pairs relative to it. The second pair lies before the first in
  // the file, so sorting by offset would show in the reply, and the fourth must go unanswered
  // because the third comes back short.
  std::string req = le64(100) + le32(50) + le32(4) + le32(0) + le32(3) + le32(190) + le32(20) + le32(0) + le32(1);
  char rsp[256];
  int n = file_chain_cpread_buf(f.f, &io, req.data(), (int)req.size(), rsp, sizeof(rsp), nullptr);
  // 150..153, 100..102, then 290..299 (10 of 20 bytes: the last record).
  std::string want = le32(4) + data.substr(150, 4) + le32(3) + data.substr(100, 3) + le32(10) + data.substr(290, 10);
  ASSERT_EQ(n, (int)want.size());
  EXPECT_EQ(std::string(rsp, (size_t)n), want);
  // Simulated: every count is the length asked for and the data is skipped.
  n = file_chain_cpread_buf(nullptr, nullptr, req.data(), (int)req.size(), rsp, sizeof(rsp), nullptr);
  // Four counts of 4 bytes plus room for 4, 3, 20 and 1 bytes of data, 44 in total. Without an io
  // record nothing can come back short, so the fourth record is answered too.
  EXPECT_EQ(n, 4 * 4 + 4 + 3 + 20 + 1);
  EXPECT_EQ(std::string(rsp, 4), le32(4));
}

TEST(FileChainExec, CpwriteWritesEachRecordAndAnswersOneCountPerRecord) {
  TempDir dir;
  WriteFile(dir / "f", std::string(20, '.'));
  File f(dir / "f", OS_PF_RW);
  file_chain_io_t io{};
  io.proc.pwrite = fpwrite;
  io.error = io_error;
  // Each record is offset, length and data. With base 10 the first goes to 10..12 and the second
  // to 16..17, and the dots in between must survive.
  std::string req = le64(10) + le32(0) + le32(3) + "abc" + le32(6) + le32(2) + "XY";
  char rsp[64];
  int n = file_chain_cpwrite_buf(f.f, &io, req.data(), (int)req.size(), rsp, sizeof(rsp), nullptr);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(std::string(rsp, 8), le32(3) + le32(2));
  EXPECT_EQ(ReadFile(dir / "f"), "..........abc...XY..");
}

struct ExecCase {
  const char *name;
  bool write;
  std::string req;
  int cap;
  const char *log;
  const char *msg;
};

class FileChainExecBad : public ::testing::TestWithParam<ExecCase> {};

// No error procedure is set in io, so the message and VERR_GENERAL have to come from the executor
// itself. The call counter shows that the request was refused before a transfer started.
TEST_P(FileChainExecBad, MalformedRequestIsRefusedAndReported) {
  const ExecCase p = GetParam();
  LogCapture cap;
  std::vector<char> rsp((size_t)p.cap + 1);
  vperror_t e{};
  g_calls = 0;
  file_chain_io_t io{};
  if (p.write)
    io.proc.pwrite = count_pwrite;
  else
    io.proc.pread = count_pread;
  auto run = p.write ? file_chain_cpwrite_buf : file_chain_cpread_buf;
  EXPECT_EQ(run(nullptr, &io, p.req.data(), (int)p.req.size(), rsp.data(), p.cap, &e), -1);
  EXPECT_TRUE(cap.contains(p.log)) << cap.text();
  EXPECT_STREQ(e.msg, p.msg);
  EXPECT_EQ(e.code, VERR_GENERAL);
  EXPECT_EQ(g_calls, 0);
}

// In "cpread_reply_too_small" the count and data need 4 + 61 = 65 bytes of a 64-byte reply. In
// "cpwrite_reply_too_small" the 3 bytes offered cannot hold one 4-byte count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileChainExecBad,
    ::testing::Values(
        ExecCase{"cpread_7_bytes", false, std::string(7, '\0'), 64, "lbs=7 <8", "invalid param lbs=7 <8"},
        ExecCase{"cpread_half_pair", false, le64(0) + le32(0), 64, "lbs=4 <8", "invalid param lbs=4 <8"},
        ExecCase{"cpread_reply_too_small", false, le64(0) + le32(0) + le32(61), 64,
                 "len=61 error: Data may be incorrect", "Data may be incorrect"},
        ExecCase{"cpread_negative_length", false, le64(0) + le32(0) + le32(-1), 64,
                 "len=-1 error: Data may be incorrect", "Data may be incorrect"},
        ExecCase{"cpwrite_7_bytes", true, std::string(7, '\0'), 64, "lbs=7 <8", "invalid param lbs=7 <8"},
        ExecCase{"cpwrite_data_past_request", true, le64(0) + le32(0) + le32(5) + "abc", 64,
                 "len=5 error: Data may be incorrect", "Data may be incorrect"},
        ExecCase{"cpwrite_reply_too_small", true, le64(0) + le32(0) + le32(1) + "a", 3,
                 "olen=3 error: Data may be incorrect", "Data may be incorrect"}),
    [](const auto &info) { return std::string(info.param.name); });

// The request is well formed, but the handle is read-only, so the write is rejected by the system
// and io_error supplies the code.
TEST(FileChainExec, FailedTransferLetsTheIoRecordFillTheErrorRecord) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  File f(dir / "f", OS_PF_RO);
  file_chain_io_t io{};
  io.proc.pwrite = fpwrite;
  io.error = io_error;
  std::string req = le64(0) + le32(0) + le32(1) + "x";
  char rsp[16];
  vperror_t e{};
  EXPECT_EQ(file_chain_cpwrite_buf(f.f, &io, req.data(), (int)req.size(), rsp, sizeof(rsp), &e), -1);
  EXPECT_NE(e.code, 0);
  EXPECT_EQ(ReadFile(dir / "f"), "data");
}

// ---- Comparing two files and dumping a list -------------------------------------------

TEST(FileChain, CompareFindsTheDifferingBytesOfTwoFiles) {
  TempDir dir;
  std::string a = Pattern(500, 8), b = a;
  // Flipping a bit guarantees a difference whatever the pattern holds there. Offsets 120 and 410
  // fall in the second and third extents of the sorted list.
  b[120] ^= 1;
  b[410] ^= 2;
  WriteFile(dir / "a", a);
  WriteFile(dir / "b", b);
  Chain ch(64, true, false, true);
  ch.Add({{400, 50}, {100, 30}, {0, 10}});
  File fa(dir / "a", OS_PF_RO), fb(dir / "b", OS_PF_RO);
  // The compare needs both passes: this one fills the first list from one file, and
  // file_chain_pread2 fills the second list from the other.
  ASSERT_EQ(file_chain_pread(fa.f, &ch.c, 0, nullptr), 0);
  ASSERT_EQ(file_chain_pread2(fb.f, &ch.c, 0, nullptr), 0);
  mem_diff_t *d = mem_diff_init(0, 100);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(file_chain_compare(&ch.c, d), 0);
  std::vector<uint64_t> offsets;
  lbuf_iter_t it;
  lbuf_iter_init(mem_diff_get_records(d), &it);
  while (void *r = lbuf_iter_next(&it)) offsets.push_back(static_cast<mem_diff_byte_rec_t *>(r)->offset);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{120, 410}));
  mem_diff_exit(d);
}

TEST(FileChain, SecondReadWithoutASecondListIsAHardAssertion) {
  Chain ch(64);
  ch.Add({{0, 1}});
  EXPECT_DEATH(file_chain_pread2(nullptr, &ch.c, 0, nullptr), "expr\\[fctx!=NULL\\]: assert failed");
}

TEST(FileChain, DumpLogsOneLinePerExtent) {
  LogCapture cap(LOG2_DBG);
  Chain ch(64, false, false, true);
  ch.Add({{0, 3}, {10, 4}});
  // Changed in the first list only. The dump of list 1 must still show rlen=0, which proves that
  // it reads the second one.
  ch.Item(0)->rlen = 3;
  file_chain_buf_dump(&ch.c, 1);
  std::vector<std::string> want = {"[1]===========================\n", "off=0 len=3 rlen=0 wlen=0\n",
                                   "off=10 len=4 rlen=0 wlen=0\n", "===========================\n"};
  EXPECT_EQ(cap.lines(), want);
}

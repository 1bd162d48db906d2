/*
 * Checks the buffering between callers and a driver: reads, writes, seeks, push-back, line reading
 * and formatted output. Most tests open a stream on the fixture's Sink through OpenSink and
 * compare what the stream answered with what the driver saw, using the sink's data, position and
 * list of write sizes. Cut-short or failing writes are switched on in the sink after the open. The
 * last tests make allocations fail and flush all streams while other threads open and close
 * theirs.
 */
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/log_capture.h"
#include "vfile_fixture.h"

namespace {

class VFileStream : public VFileTest {
 protected:
  // Fills the sink, then opens a stream on it. Sink::Open does not truncate, so content alone
  // decides the starting bytes, even for "w". The records are cleared after the open, because the
  // open may itself read for the mark check. All streams opened here share one sink, so a test
  // closes one before it opens the next.
  VFILE *OpenSink(const char *mode, const std::string &content = "") {
    sink_.data = content;
    sink_.pos = 0;
    drv_ = sink_.Driver();
    VFILE *f = kmopen_drv("s", mode, &drv_);
    if (f) {
      sink_.writes.clear();
      sink_.reads = 0;
    }
    return f;
  }
  Sink sink_;
  // A member, so that it outlives the stream: the stream keeps a pointer to this table and calls
  // through it up to its close.
  vfile_drv_t drv_{};
};

}  // namespace

TEST_F(VFileStream, SmallWriteIsOnlyBufferedUntilFlush) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmwrite("abc", 1, 3, f), 3u);
  EXPECT_TRUE(sink_.writes.empty());
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(sink_.writes, std::vector<uint32_t>{3});
  EXPECT_EQ(sink_.data, "abc");
  kmclose(f);
}

TEST_F(VFileStream, WriteLargerThanTheRoomGoesOutInOneRound) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  std::string big(0x40001, 'x');
  EXPECT_EQ(kmwrite(big.data(), 1, big.size(), f), big.size());
  // A single entry shows that the data went straight to the driver and was not cut into
  // buffer-sized pieces.
  EXPECT_EQ(sink_.writes, std::vector<uint32_t>{0x40001});
  // With pending bytes the round writes them first, then the data.
  kmputc('p', f);
  EXPECT_EQ(kmwrite(big.data(), 1, big.size(), f), big.size());
  EXPECT_EQ(sink_.writes, (std::vector<uint32_t>{0x40001, 1, 0x40001}));
  EXPECT_EQ(sink_.data.size(), 2 * big.size() + 1);
  EXPECT_EQ(sink_.data[big.size()], 'p');
  kmclose(f);
}

TEST_F(VFileStream, ItemCountsAndRefusedProducts) {
  VFILE *f = OpenSink("w+b");
  ASSERT_NE(f, nullptr);
  // An item size of 0 gives 0 items and is not an error, unlike the overflowing product below.
  EXPECT_EQ(kmwrite("abcd", 0, 4, f), 0u);
  EXPECT_EQ(kmwrite("abcd", 2, 2, f), 2u);
  EXPECT_EQ(kmerror(f), 0);
  // A product that does not fit size_t is refused, never wrapped.
  EXPECT_EQ(kmwrite("abcd", SIZE_MAX / 2, 3, f), 0u);
  EXPECT_EQ(kmerror(f), 1);
  char buf[4];
  EXPECT_EQ(kmread(buf, SIZE_MAX / 2, 3, f), 0u);
  kmclearerr(f);
  kmrewind(f);
  EXPECT_EQ(kmread(buf, 3, 2, f), 1u);  // 4 bytes: one whole item of 3
  EXPECT_EQ(kmread(buf, 0, 2, f), 0u);
  kmclose(f);
}

TEST_F(VFileStream, ShortDriverWritesAreRetriedUntilEverythingIsOut) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  // The driver now takes two bytes at a time, so "hello" needs three calls of 2, 2 and 1 bytes.
  // The write must go on from where the last call stopped.
  sink_.max_write = 2;
  EXPECT_EQ(kmwrite("hello", 1, 5, f), 5u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(sink_.data, "hello");
  std::string big(0x40003, 'y');
  big[0x40002] = 'z';
  EXPECT_EQ(kmwrite(big.data(), 1, big.size(), f), big.size());
  EXPECT_EQ(sink_.data, "hello" + big);
  kmclose(f);
}

TEST_F(VFileStream, FailedWriteIsReportedAndLeavesNoWriteWindow) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  sink_.fail_writes = true;
  // Succeeds although the driver fails, because the bytes are just buffered. The failure shows at
  // the flush.
  EXPECT_EQ(kmwrite("abc", 1, 3, f), 3u);
  EXPECT_EQ(kmflush(f), -1);
  EXPECT_EQ(kmerror(f), 1);
  EXPECT_EQ(f->wend, nullptr);
  EXPECT_EQ(f->wpos, nullptr);
  // The next write starts a new window; a failing bypass reports 0 items.
  EXPECT_EQ(kmwrite("de", 1, 2, f), 2u);
  std::string big(0x40001, 'x');
  EXPECT_EQ(kmwrite(big.data(), 1, big.size(), f), 0u);
  EXPECT_EQ(kmfprintf(f, "%s", big.c_str()), -1);
  sink_.fail_writes = false;
  kmclearerr(f);
  EXPECT_EQ(kmfprintf(f, "n=%d", 42), 4);
  EXPECT_EQ(kmclose(f), 0);
  // Bytes whose write failed are dropped and not tried again: neither "abc" nor "de" turns up once
  // the driver works.
  EXPECT_EQ(sink_.data, "n=42");
}

TEST_F(VFileStream, FlushOfAllStreamsReportsAFailure) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  Sink other;
  vfile_drv_t od = other.Driver();
  VFILE *g = kmopen_drv("o", "w", &od);
  ASSERT_NE(g, nullptr);
  kmputc('a', f);
  kmputc('b', g);
  EXPECT_EQ(kmflush(nullptr), 0);
  EXPECT_EQ(sink_.data, "a");
  EXPECT_EQ(other.data, "b");
  kmputc('c', f);
  sink_.fail_writes = true;
  // One failing stream is enough to make the result for the whole set -1.
  EXPECT_EQ(kmflush(nullptr), -1);
  kmclose(f);
  kmclose(g);
}

TEST_F(VFileStream, PutcAnswersTheCharacterBufferedOrWrittenThrough) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  f->lbf = '\n';
  // The answer is the byte as an unsigned value, 233, so a character above 0x7F cannot be mistaken
  // for the -1 of a failure.
  EXPECT_EQ(kmputc(0xE9, f), 0xE9);
  EXPECT_TRUE(sink_.writes.empty());
  EXPECT_EQ(kmputc('\n', f), '\n');  // the line character writes through
  EXPECT_EQ(sink_.data, "\xE9\n");
  // A line-buffered write sends everything up to the last line feed.
  EXPECT_EQ(kmwrite("a\nb\nc", 1, 5, f), 5u);
  // The final "c" has no line feed after it and stays pending.
  EXPECT_EQ(sink_.data, "\xE9\na\nb\n");
  sink_.fail_writes = true;
  EXPECT_EQ(kmputc('\n', f), -1);
  kmclose(f);
}

TEST_F(VFileStream, ReadsAndWritesRefusedByTheMode) {
  VFILE *r = OpenSink("r", "data");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kmwrite("x", 1, 1, r), 0u);
  EXPECT_EQ(kmerror(r), 1);
  EXPECT_EQ(kmputc('x', r), -1);
  kmclose(r);
  VFILE *w = OpenSink("w");
  ASSERT_NE(w, nullptr);
  char buf[4];
  EXPECT_EQ(kmread(buf, 1, 4, w), 0u);
  EXPECT_EQ(kmerror(w), 1);
  EXPECT_EQ(kmgetc(w), -1);
  kmclose(w);
}

TEST_F(VFileStream, TextReadsDropCarriageReturnsBinaryReadsKeepThem) {
  for (const char *mode : {"r", "rb"}) {
    const bool bin = mode[1] == 'b';
    VFILE *f = OpenSink(mode, "a\r\nb");
    ASSERT_NE(f, nullptr);
    std::string got;
    int c;
    while ((c = kmgetc(f)) >= 0) got += static_cast<char>(c);
    EXPECT_EQ(got, bin ? "a\r\nb" : "a\nb") << mode;
    EXPECT_EQ(kmeof(f), 1);
    kmrewind(f);
    char buf[8] = {};
    // The count is taken after the carriage return is dropped, so a text read of four stored bytes
    // answers 3.
    EXPECT_EQ(kmread(buf, 1, sizeof buf, f), bin ? 4u : 3u);
    EXPECT_EQ(std::string(buf), bin ? "a\r\nb" : "a\nb") << mode;
    kmclose(f);
  }
}

TEST_F(VFileStream, GetsReturnsLinesAndTheUnterminatedLast) {
  VFILE *f = kmopen_str("a\r\nb");
  ASSERT_NE(f, nullptr);
  char buf[16];
  ASSERT_NE(kmgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "a\n");
  ASSERT_NE(kmgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(kmgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(kmgets(buf, 0, f), nullptr);
  buf[0] = 'x';
  // One byte has room for the terminator alone. The call gives an empty line and not null, even
  // though the data has already ended.
  EXPECT_EQ(kmgets(buf, 1, f), buf);
  EXPECT_STREQ(buf, "");
  kmclose(f);
}

// A line longer than the buffer comes in pieces of n - 1 bytes; nothing is
// written past the n bytes given. A piece ending in a carriage return loses
// it, as every line end is cleaned.
TEST_F(VFileStream, GetsNeverWritesPastTheBufferOfALongLine) {
  const std::string text = "abcdefg\nhi\r\nlast\r";
  VFILE *f = kmopen_str(text.c_str());
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  char area[8];
  for (;;) {
    // Refilled before each call, so that the four bytes behind the space given to kmgets reveal a
    // write past it in any round.
    memset(area, '#', sizeof area);
    if (!kmgets(area, 4, f)) break;
    EXPECT_EQ(std::string(area + 4, 4), "####");
    lines.emplace_back(area);
  }
  // With room for four bytes a piece has at most three. The fourth piece is read as "hi" and a
  // carriage return, which is removed, so its line feed arrives alone as the fifth.
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "g\n", "hi", "\n", "las", "t"}));
  kmclose(f);
}

TEST_F(VFileStream, GetsToUtf8ConvertsOnlyOtherCodePages) {
  VFILE *f = kmopen_str("\xEF\xBB\xBFk=v\n");
  ASSERT_NE(f, nullptr);
  char buf[16];
  ASSERT_NE(kmgets_to_utf8(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "k=v\n");
  kmclose(f);
  VFILE *g = kmopen_str("k=v\n");  // code page 0: no conversion exists here
  ASSERT_NE(g, nullptr);
  LogCapture cap;
  EXPECT_EQ(kmgets_to_utf8(buf, sizeof buf, g), nullptr);
  EXPECT_TRUE(cap.contains("str_iconv_to_utf8 failed")) << cap.text();
  kmclose(g);
}

TEST_F(VFileStream, GetlineGrowsTheBufferAndStoresItBack) {
  std::string text(300, 'q');
  text += "\nz";
  VFILE *f = kmopen_str(text.c_str());
  ASSERT_NE(f, nullptr);
  char *line = nullptr;
  int cap = 0;
  EXPECT_EQ(kmgetline(&line, &cap, f), 301);
  EXPECT_GT(cap, 301);
  EXPECT_EQ(std::string(line), text.substr(0, 301));
  EXPECT_EQ(kmgetline(&line, &cap, f), 1);
  EXPECT_STREQ(line, "z");
  EXPECT_EQ(kmgetline(&line, &cap, f), -1);
  os_free(line);
  kmclose(f);
}

TEST_F(VFileStream, UngetcReachesEightBytesBeforeTheBuffer) {
  VFILE *f = OpenSink("rb", std::string(100, 'd'));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmgetc(f), 'd');
  ASSERT_EQ(f->rpos, f->buf + 1);
  // Eight bytes are reserved in front of the buffer. One byte was read, so rpos is at buf + 1 and
  // nine characters can go back, down to buf - 8. The tenth is refused.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(kmungetc('0' + i, f), '0' + i) << i;
  EXPECT_EQ(kmungetc('x', f), -1);
  EXPECT_EQ(kmungetc(-1, f), -1);
  EXPECT_EQ(kmgetc(f), '8');
  kmclose(f);
}

TEST_F(VFileStream, UngetcClearsEndOfData) {
  VFILE *f = kmopen_str("");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmgetc(f), -1);
  EXPECT_EQ(kmeof(f), 1);
  // Just the low eight bits are kept, so 0x1FF comes back as 0xFF.
  EXPECT_EQ(kmungetc(0x1FF, f), 0xFF);
  EXPECT_EQ(kmeof(f), 0);
  EXPECT_EQ(kmgetc(f), 0xFF);
  kmclose(f);
}

TEST_F(VFileStream, SeekFromCurrentAccountsForTheReadAhead) {
  VFILE *f = OpenSink("rb", std::string(100, 'r'));
  ASSERT_NE(f, nullptr);
  char buf[10];
  EXPECT_EQ(kmread(buf, 1, 10, f), 10u);
  EXPECT_EQ(sink_.pos, 100u);  // the first refill buffered everything
  EXPECT_EQ(kmtell(f), 10);
  EXPECT_EQ(kmseek(f, 0, SEEK_CUR), 0);
  // The driver stood at 100 while the caller had used 10 bytes. The 90 unread bytes must be
  // subtracted from a relative seek, otherwise it would leave the position at 100.
  EXPECT_EQ(sink_.pos, 10u);
  EXPECT_EQ(kmtell(f), 10);
  int64_t pos = -1;
  EXPECT_EQ(kmgetpos(f, &pos), 0);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(kmsetpos(f, -5), -1);
  kmclose(f);
}

TEST_F(VFileStream, FlushHandsTheReadAheadBack) {
  VFILE *f = OpenSink("r+b", "0123456789");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmgetc(f), '0');
  EXPECT_EQ(kmgetc(f), '1');
  EXPECT_EQ(kmflush(f), 0);
  // Two of the ten buffered bytes were used, so the flush moves the driver from 10 back to 2. The
  // write that follows then replaces "23" and does not land at the end.
  EXPECT_EQ(sink_.pos, 2u);
  EXPECT_EQ(kmwrite("AB", 1, 2, f), 2u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(sink_.data, "01AB456789");
  // Reading after writing writes the pending bytes first.
  EXPECT_EQ(kmputc('C', f), 'C');
  EXPECT_EQ(kmgetc(f), '5');
  EXPECT_EQ(sink_.data, "01ABC56789");
  kmclose(f);
}

TEST_F(VFileStream, TellOfAnAppendStreamCountsFromTheEnd) {
  TempDir dir;
  WriteFile(dir / "a", "12345");
  VFILE *f = kmopen((dir / "a").c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kmwrite("678", 1, 3, f), 3u);
  // The three new bytes are counted with the five in the file, before the close has written out
  // what is pending.
  EXPECT_EQ(kmtell(f), 8);
  EXPECT_EQ(kmclose(f), 0);
  EXPECT_EQ(ReadFile(dir / "a"), "12345678");
}

TEST_F(VFileStream, CrlfStreamExpandsLoneLineFeeds) {
  VFILE *f = OpenSink("wb");
  ASSERT_NE(f, nullptr);
  f->flags |= VFILE_F_CRLF;
  // The result counts input bytes, 7, although 9 go out. The line feed that already follows a
  // carriage return is not expanded again.
  EXPECT_EQ(kmwrite("a\nb\r\nc\n", 1, 7, f), 7u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(sink_.data, "a\r\nb\r\nc\r\n");
  // Cut short, the count covers only whole input bytes; the retry completes.
  sink_.data.clear();
  // Goes with the clear: Sink::Write pads the data up to pos, so an old position would put null
  // bytes in front.
  sink_.pos = 0;
  sink_.max_write = 3;
  EXPECT_EQ(kmwrite("\n\n\n", 1, 3, f), 3u);
  EXPECT_EQ(kmflush(f), 0);
  EXPECT_EQ(sink_.data, "\r\n\r\n\r\n");
  kmclose(f);
}

TEST_F(VFileStream, SmallBufferAndZeroBufferStillCarryAllBytes) {
  for (int bs : {0, 1, 3}) {
    kmfile_set_rw_bsize(bs);
    VFILE *f = OpenSink("w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->buf_size, static_cast<uint32_t>(bs));
    EXPECT_EQ(kmputs_to("hello world", f), '\n') << bs;
    EXPECT_EQ(kmflush(f), 0);
    kmrewind(f);
    char line[32];
    ASSERT_NE(kmgets(line, sizeof line, f), nullptr) << bs;
    EXPECT_STREQ(line, "hello world\n");
    // Push-back works even with a buffer size of 0, since its room lies in front of the buffer and
    // is not part of buf_size.
    EXPECT_EQ(kmungetc('x', f), 'x');
    EXPECT_EQ(kmgetc(f), 'x');
    kmclose(f);
  }
}

// A zero-filled VFILE plays the freed stream: its magic does not match, so the check can be tested
// without touching released memory. The brackets are escaped because the expected text is a
// regular expression.
TEST(VFileStreamDeathTest, LockStopsOnANullOrFreedStream) {
  EXPECT_DEATH({ KMLOCK(nullptr); }, "expr\\[f!=NULL\\]: assert failed");
  EXPECT_DEATH(
      {
        VFILE freed{};
        KMLOCK(&freed);
      },
      "expr\\[f->magic==VFILE_MAGIC\\]: assert failed");
}

// The first growth moves the buffer; when the second fails, the caller still
// gets the moved buffer back and frees it (a leak or a double free shows
// under the sanitizers).
TEST_F(VFileStream, GetlineFailedGrowthKeepsTheMovedBuffer) {
  std::string text(200, 'g');
  VFILE *f = kmopen_str(text.c_str());
  ASSERT_NE(f, nullptr);
  char *line = nullptr;
  int cap = 0;
  {
    FailNthAlloc fail(2, FailNthAlloc::kRealloc);
    EXPECT_EQ(kmgetline(&line, &cap, f), -1);
  }
  ASSERT_NE(line, nullptr);
  // 64 is the size after the first growth. Capacity and pointer must be stored back as a pair, or
  // a later call would misjudge the room in the buffer.
  EXPECT_EQ(cap, 64);
  os_free(line);
  kmclose(f);
}

// Whichever allocation of an open fails, the open gives NULL and leaves no
// driver handle open.
TEST_F(VFileStream, OpenWithoutMemoryNeverLeavesTheHandleOpen) {
  int failures = 0;
  // Moves the failing allocation one step further in each round. Once nth exceeds what an open
  // needs, the open succeeds and the stream is just closed.
  for (int nth = 1; nth <= 12; ++nth) {
    Sink s;
    vfile_drv_t d = s.Driver();
    VFILE *f;
    {
      FailNthAlloc fail(nth);
      f = kmopen_drv("s", "wb", &d);
    }
    if (f) {
      kmclose(f);
      continue;
    }
    ++failures;
    // Either the driver was not reached, which leaves the path empty, or its handle was opened and
    // must have been closed again.
    EXPECT_TRUE(s.path.empty() || s.closed) << nth;
  }
  EXPECT_GT(failures, 0);
}

// Streams opened and closed on some threads while others flush every stream:
// the list of writable streams never hands out a freed one.
TEST_F(VFileStream, GlobalFlushRacesWithOpenAndClose) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        VFILE *f = kmtmpfile();
        if (!f) continue;
        kmputs_to("x", f);
        kmclose(f);
      }
    });
  std::thread flusher([&] {
    while (!stop) kmflush(nullptr);
  });
  // The openers are joined before stop is set, so the flusher keeps running for as long as streams
  // come and go.
  for (auto &t : threads) t.join();
  stop = true;
  flusher.join();
  SUCCEED();
}

/*
 * Checks a queue of byte records that several threads may write and one reader drains. A write
 * stores one whole record, and a read takes records in order and joins them, adds length headers,
 * returns a single one or passes each to a procedure. A record too large for the room left is
 * taken off the queue and held, and the next read starts with it. A stop procedure can end a read
 * early, and a timed read waits for data. The callbacks have no context argument, so they share
 * globals that each test must reset.
 */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/qbuf.h"
#include "support/log_capture.h"

namespace {

// Owns the queue for one test. Creation may fail, hence the null check here and the assertion at
// the start of each test.
struct Q {
  qbuf_t *q = qbuf_init(nullptr);
  ~Q() {
    if (q != nullptr) qbuf_exit(q);
  }
};

// A failed ASSERT leaves just this helper, and the calling test goes on.
void put(qbuf_t *q, const std::string &s) { ASSERT_EQ(qbuf_write(q, s.data(), (uint32_t)s.size()), 0); }

// Filled by collect and not emptied by a read, so a test clears it before its first use.
std::vector<std::string> g_seen;
void collect(const void *data, uint32_t len) { g_seen.emplace_back(static_cast<const char *>(data), len); }

int g_stop_calls;
// Stops on the second record since g_stop_calls was last set to 0.
int stop_on_second(const void *, uint32_t) { return ++g_stop_calls == 2; }
// The length is compared first, so a shorter record is not read past its end.
int stop_on_end_line(const void *data, uint32_t len) { return len == 3 && memcmp(data, "END", 3) == 0; }

}  // namespace

TEST(Qbuf, ReadTypesDeliverRecordsTheirWay) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  put(a.q, "ab");
  put(a.q, "cde");
  char buf[32] = {};
  // Record borders are lost in this form: 2 + 3 bytes come back as one run.
  EXPECT_EQ(qbuf_read(a.q, buf, 10), 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(qbuf_is_empty(a.q), 1);

  put(a.q, "ab");
  put(a.q, "cde");
  uint8_t raw[32] = {};
  // Each record is preceded by its 4-byte length, so the total is (4 + 2) + (4 + 3) = 13.
  EXPECT_EQ(qbuf_read_raw(a.q, raw, sizeof raw), 13);
  uint32_t n;
  memcpy(&n, raw, 4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string((char *)raw + 4, 2), "ab");
  // The second header starts at offset 6, which is not aligned for a 32-bit load, so it is copied
  // out.
  memcpy(&n, raw + 6, 4);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string((char *)raw + 10, 3), "cde");

  // One record per call even when the buffer would hold more.
  put(a.q, "fg");
  put(a.q, "h");
  EXPECT_EQ(qbuf_read_one(a.q, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "fg");
  EXPECT_EQ(qbuf_is_empty(a.q), 0);
  EXPECT_EQ(qbuf_read_one(a.q, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'h');

  // The procedure sees every record in order; nothing is copied.
  put(a.q, "x");
  put(a.q, "");
  put(a.q, "yz");
  g_seen.clear();
  EXPECT_EQ(qbuf_read_proc(a.q, collect), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"x", "", "yz"}));
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
}

TEST(Qbuf, RecordThatDoesNotFitIsHeldBackWhole) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  put(a.q, "123");
  put(a.q, "abcdefgh");
  char buf[16] = {};
  {
    LogCapture cap;
    // After "123" three bytes are left and the next record needs 8. It is not split, and because
    // something was delivered the short room is not logged.
    EXPECT_EQ(qbuf_read(a.q, buf, 6), 3);
    EXPECT_EQ(std::string(buf, 3), "123");
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
  }
  // A held record is not counted as queued.
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
  {
    LogCapture cap;
    // Now nothing can be delivered, and the log line is what tells this 0 from that of an empty
    // queue.
    EXPECT_EQ(qbuf_read(a.q, buf, 6), 0);
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], "len=6 blen=8 len must >= blen\n");
  }
  // The held record comes first, ahead of records written after it.
  put(a.q, "z");
  // The held 8 bytes and the new one add up to exactly 9.
  EXPECT_EQ(qbuf_read(a.q, buf, 9), 9);
  EXPECT_EQ(std::string(buf, 9), "abcdefghz");
}

TEST(Qbuf, RoomNeededByEachTypeIsChecked) {
  // For "abcd" a raw read needs 4 + 4 = 8 bytes of room, the other two types need 4. One byte less
  // returns 0.
  struct Case {
    int type;
    uint32_t room;
    int want;  // bytes returned for the record "abcd"
  } cases[] = {
      {QBUF_READ_RAW, 7, 0}, {QBUF_READ_RAW, 8, 8}, {QBUF_READ_ONE, 3, 0},
      {QBUF_READ_ONE, 4, 4}, {QBUF_READ_DATA, 3, 0}, {QBUF_READ_DATA, 4, 4},
  };
  for (const Case &c : cases) {
    Q a;
    ASSERT_NE(a.q, nullptr);
    put(a.q, "abcd");
    uint8_t buf[8] = {};
    LogCapture cap;
    EXPECT_EQ(qbuf_read_imp(a.q, buf, c.room, c.type, 0, nullptr, nullptr), c.want)
        << "type " << c.type << " room " << c.room;
    EXPECT_EQ(cap.contains("len must >= blen"), c.want == 0) << cap.text();
  }
}

TEST(Qbuf, StopProcedureEndsTheReadAfterItsRecord) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  for (const char *s : {"a", "bb", "ccc"}) put(a.q, s);
  char buf[32] = {};
  uint8_t stopped = 0;
  g_stop_calls = 0;
  // The stop procedure is asked about a record that is still delivered: "a" and "bb" make 3 bytes,
  // and "ccc" stays queued.
  EXPECT_EQ(qbuf_read_stop_timeout(a.q, buf, sizeof buf, stop_on_second, &stopped, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abb");
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(qbuf_is_empty(a.q), 0);

  stopped = 0;
  EXPECT_EQ(qbuf_read_stop_timeout(a.q, buf, sizeof buf, stop_on_end_line, &stopped, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "ccc");
  // The flag tells a stop from a queue that ran empty. "ccc" has the right length but is not the
  // end line.
  EXPECT_EQ(stopped, 0);
}

// A procedure read with a stop procedure hands out records up to the one it
// stops on and leaves the rest queued, in order.
TEST(Qbuf, StopProcedureEndsAProcedureReadAfterItsRecord) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  for (const char *s : {"a", "bb", "ccc"}) put(a.q, s);
  g_seen.clear();
  g_stop_calls = 0;
  uint8_t stopped = 0;
  // For this type the buffer argument carries the procedure itself, so the room is 0. The result
  // is 0 as well, not a record count.
  EXPECT_EQ(qbuf_read_imp(a.q, reinterpret_cast<void *>(collect), 0, QBUF_READ_PROC, 0, stop_on_second, &stopped), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(stopped, 1);
  stopped = 0;
  EXPECT_EQ(qbuf_read_imp(a.q, reinterpret_cast<void *>(collect), 0, QBUF_READ_PROC, 0, stop_on_end_line, &stopped), 0);
  // The list was not cleared between the two reads, so it shows the order across both.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
}

TEST(Qbuf, EmptyQueueReadsReturnZero) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  char buf[8];
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(qbuf_read(a.q, buf, sizeof buf), 0);
  EXPECT_EQ(qbuf_read_raw(a.q, buf, sizeof buf), 0);
  EXPECT_EQ(qbuf_read_one(a.q, buf, sizeof buf), 0);
  g_seen.clear();
  EXPECT_EQ(qbuf_read_proc(a.q, collect), 0);
  EXPECT_TRUE(g_seen.empty());
  // The wide limit only has to show that reads without a timeout do not wait.
  EXPECT_LT(os_monotonic_ms() - t0, 1000u);

  // A timed read of a queue that stays empty gives up after its wait.
  const uint64_t t1 = os_monotonic_ms();
  EXPECT_EQ(qbuf_read_timeout(a.q, buf, sizeof buf, 30), 0);
  // The bound is a little under the 30 ms asked for, to allow for coarse clocks.
  EXPECT_GE(os_monotonic_ms() - t1, 25u);
}

TEST(Qbuf, RefusedCallsChangeNothing) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  LogCapture cap;
  char buf[8];
  EXPECT_EQ(qbuf_read_imp(nullptr, buf, sizeof buf, QBUF_READ_DATA, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(qbuf_write(a.q, nullptr, 3), -1);
  EXPECT_EQ(qbuf_read_imp(a.q, buf, sizeof buf, 4, 0, nullptr, nullptr), -1);
  EXPECT_EQ(qbuf_read_imp(a.q, nullptr, 8, QBUF_READ_DATA, 0, nullptr, nullptr), -1);
  // A length the record header would wrap is refused before any allocation.
  EXPECT_EQ(qbuf_write(a.q, buf, UINT32_MAX - 2), -1);
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
  // The record pool is untouched, so the refused writes left no allocation behind.
  EXPECT_EQ(lbuf_count(a.q->pool), 0u);
}

TEST(Qbuf, ClearDropsQueuedAndHeldRecords) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  put(a.q, "long record");
  put(a.q, "x");
  char buf[4];
  {
    LogCapture cap;
    EXPECT_EQ(qbuf_read(a.q, buf, sizeof buf), 0);  // holds the long one
  }
  ASSERT_NE(a.q->held, nullptr);
  EXPECT_EQ(qbuf_clear(a.q), 0);
  EXPECT_EQ(a.q->held, nullptr);
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
  // Both the held and the queued record have left the pool, not merely the queue.
  EXPECT_EQ(lbuf_count(a.q->pool), 0u);
  put(a.q, "new");
  EXPECT_EQ(qbuf_read(a.q, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "new");
  // Records still queued or held at exit are freed with the queue (checked
  // by the sanitizer's leak report).
  put(a.q, "left behind");
  put(a.q, "y");
  LogCapture cap;
  // The 11-byte record does not fit in 4 and becomes held while "y" stays queued, so the
  // destructor meets one of each.
  EXPECT_EQ(qbuf_read(a.q, buf, sizeof buf), 0);
}

TEST(Qbuf, WritersOnSeveralThreadsReachOneReaderWhole) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&a, w] {
      for (int i = 0; i < kEach; i++) {
        // The reader may get several records joined in one read. The semicolon lets it separate
        // them, and the two numbers show writer and sequence.
        std::string rec = std::to_string(w) + ":" + std::to_string(i) + ";";
        ASSERT_EQ(qbuf_write(a.q, rec.data(), (uint32_t)rec.size()), 0);
      }
    });
  }
  // Per writer, records arrive in the order written and none is split.
  std::vector<int> next(kWriters, 0);
  int got = 0;
  char buf[64];
  // The deadline ends the loop if a record is lost, so the count check fails instead of the test
  // hanging.
  const uint64_t deadline = os_monotonic_ms() + 20000;
  while (got < kWriters * kEach && os_monotonic_ms() < deadline) {
    int n = qbuf_read_timeout(a.q, buf, sizeof buf, 100);
    ASSERT_GE(n, 0);
    std::string text(buf, (size_t)n);
    size_t p = 0;
    while (p < text.size()) {
      size_t semi = text.find(';', p);
      // A read delivers whole records, so text without a closing semicolon would mean one was cut.
      ASSERT_NE(semi, std::string::npos) << "split record in " << text;
      std::string rec = text.substr(p, semi - p);
      size_t colon = rec.find(':');
      ASSERT_NE(colon, std::string::npos) << rec;
      int w = std::stoi(rec.substr(0, colon));
      int i = std::stoi(rec.substr(colon + 1));
      // A lost, repeated or reordered record breaks the sequence of its writer. The order between
      // writers is left open.
      ASSERT_EQ(i, next[w]) << "writer " << w;
      next[w]++;
      got++;
      p = semi + 1;
    }
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(got, kWriters * kEach);
  EXPECT_EQ(qbuf_is_empty(a.q), 1);
}

TEST(Qbuf, TimedReadWakesOnAWriteFromAnotherThread) {
  Q a;
  ASSERT_NE(a.q, nullptr);
  std::thread writer([&a] {
    // The pause makes it likely that the reader is already waiting when the record arrives.
    os_msleep(20);
    put(a.q, "late");
  });
  char buf[8] = {};
  // The 10 seconds are an upper limit, since the write should wake the reader long before.
  EXPECT_EQ(qbuf_read_one_timeout(a.q, buf, sizeof buf, 10000), 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  writer.join();
}

/*
 * Tests the log channel from a log call to what its receivers get: reader rings, the UDP and pcap
 * hooks, and a handle that formats text lines. Most tests go through a fixture that registers the
 * "log" channel, captures the console output and closes its readers afterwards. They log with Log,
 * read back with Drain or through a hook's copied bytes, and decode the records with a value
 * decoder. That decoder caches string offsets, so it is reset when a buffer is reused. The channel
 * list belongs to the process, so the test that closes all channels runs in a child process.
 */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libbsv/bsv_chan.h"
#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

namespace {

// Holds copies of the texts, because the pointers in a bsv_log_t lead into the record's own bytes,
// which the next read overwrites.
struct Rec {
  int level;
  std::string tag, file, func, msg;
};

// Every record a reader holds now, decoded.
std::vector<Rec> Drain(bsv_reader_t *r) {
  std::vector<Rec> out;
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  char buf[8192];
  for (;;) {
    // One read can bring several records, each with a two-byte length in front, so the iterator
    // has to walk them before the next read reuses buf.
    int n = bsv_read_raw(r, buf, (int)sizeof buf);
    // Zero means the ring is empty and a negative value means failure; both end the loop, so a
    // reader without a place in the channel simply gives an empty list.
    if (n <= 0) break;
    rbuf_iter_t it{reinterpret_cast<uint8_t *>(buf), (uint32_t)n, 0};
    uint32_t len = 0;
    while (void *rec = rbuf_iter_next(&it, &len)) {
      bsv_log_t lg;
      // The decoder recognises a record by address and length. A later read can put another record
      // of equal length at the same place in buf, and without the reset its strings would be
      // looked up at the old offsets.
      bsv_value_reset(v);
      if (bsv_log_unpack(rec, (int)len, v, &lg) == 0) out.push_back({lg.level, lg.tag, lg.file, lg.func, lg.msg});
    }
  }
  bsv_value_exit(v);
  return out;
}

// The message goes through "%s", so a percent sign in it is plain text. The line number 7 and the
// function "fn" are fixed here, and the hook test compares the stored line with "7".
void Log(int level_word, const char *tag, const char *msg, const char *file = "f.c") {
  log2_printf(NULL, level_word, tag, file, 7, "fn", "%s", msg);
}

struct Captured {
  int level_word;
  std::vector<uint8_t> data;
};

// Has the form both hooks expect; arg is the test's vector. The bytes are copied so the test can
// examine them after the log call has returned.
void Collect(int level_word, const void *data, int len, void *arg) {
  auto *v = static_cast<std::vector<Captured> *>(arg);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  v->push_back({level_word, std::vector<uint8_t>(p, p + len)});
}

// The default context at level verb without console; hooks and readers of
// a test go away with it.
class BsvChannel : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so within one process bsv_reg_log has to return 0 also
  // when the channel is already registered.
  void SetUp() override { ASSERT_EQ(bsv_reg_log(), 0); }
  void TearDown() override {
    // The hook argument points to a vector local to the test body, which is gone by now, so the
    // hooks are removed before anything else is done.
    bsv_set_udp_hook(nullptr, nullptr);
    bsv_set_pcap_hook(nullptr, nullptr);
    for (bsv_reader_t *r : readers_) bsv_close(r);
  }
  // The fixture owns the returned reader and closes it in TearDown. A test that closes one itself
  // must also take it out of readers_, or it would be closed twice. A failed open is reported
  // without ending the test and gives null.
  bsv_reader_t *Open(const char *spec) {
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *r = bsv_open(spec, err);
    EXPECT_NE(r, nullptr) << err;
    if (r != nullptr) readers_.push_back(r);
    return r;
  }
  LogCapture cap_{LOG2_VERB};
  std::vector<bsv_reader_t *> readers_;
};

// The stored path begins after a "\src\" part written with backslashes, so "D:\kmcp\src\lib\a.c"
// becomes "lib\a.c". Forward slashes, "srX" and a path that ends in "\src" without a further
// backslash are left whole. Tags are compared in full: "net" is held back from the hook but
// "network" passes.
TEST_F(BsvChannel, HookSkipsOwnTagsAndStripsBuildPrefix) {
  std::vector<Captured> got;
  bsv_set_pcap_hook(Collect, &got);
  const struct {
    const char *tag;
    const char *file;
    const char *stored;  // nullptr: the record never reaches the hook
  } cases[] = {
      {"app", "D:\\kmcp\\src\\lib\\a.c", "lib\\a.c"},
      {"app", "src/lib/a.c", "src/lib/a.c"},
      {"app", "D:\\kmcp\\srX\\a.c", "D:\\kmcp\\srX\\a.c"},
      {"app", "D:\\kmcp\\src", "D:\\kmcp\\src"},
      {"net", "n.c", nullptr},
      {"bsv", "b.c", nullptr},
      {"network", "n.c", "n.c"},
  };
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  for (const auto &c : cases) {
    got.clear();
    cap_.clear();
    Log(LOG2_INFO, c.tag, "m\n", c.file);
    EXPECT_TRUE(cap_.contains("m")) << c.tag;  // the console path is unaffected
    if (c.stored == nullptr) {
      EXPECT_TRUE(got.empty()) << c.tag;
      continue;
    }
    // Fatal on purpose: the lines below index got[0].
    ASSERT_EQ(got.size(), 1u) << c.file;
    bsv_log_t lg;
    bsv_value_reset(v);
    ASSERT_EQ(bsv_log_unpack(got[0].data.data(), (int)got[0].data.size(), v, &lg), 0);
    EXPECT_STREQ(lg.file, c.stored);
    EXPECT_STREQ(lg.tag, c.tag);
    EXPECT_STREQ(lg.msg, "m\n");
    EXPECT_STREQ(lg.line, "7");
    EXPECT_EQ(lg.level, LOG2_INFO);
  }
  bsv_value_exit(v);
}

TEST_F(BsvChannel, UdpHookGetsOriginPacketOnlyWhenAsked) {
  std::vector<Captured> got;
  bsv_set_udp_hook(Collect, &got);
  // The low bits of the word are the level, here 6, and the bits above choose the way out. 0x400
  // adds a UDP packet to the console line, 0x800 sends the packet without the console line, and
  // with neither only the console gets it.
  const struct {
    int word;
    size_t packets;
    bool console;
  } cases[] = {{0x406, 1, true}, {0x006, 0, true}, {0x806, 1, false}};
  for (const auto &c : cases) {
    got.clear();
    cap_.clear();
    Log(c.word, "app", "udp\n");
    ASSERT_EQ(got.size(), c.packets) << std::hex << c.word;
    EXPECT_EQ(cap_.contains("udp"), c.console) << std::hex << c.word;
    if (c.packets == 0) continue;
    // The hook sees the whole word with its routing bits, whereas the record inside the packet
    // keeps just the level.
    EXPECT_EQ(got[0].level_word, c.word);
    // Parsing takes a writable packet, since an enciphered one is deciphered in place. o.data
    // below points into this copy, so it has to outlive the log decoding.
    std::vector<uint8_t> pkt = got[0].data;
    ASSERT_EQ(bsv_parse_net_type(pkt.data(), (int)pkt.size()), BSV_PKT_TYPE_ORIGIN);
    bsv_value_t *ov = bsv_type_open_value(BSV_TYPE_ORIGIN);
    bsv_origin_t o;
    ASSERT_EQ(bsv_origin_unpack(pkt.data(), (int)pkt.size(), ov, &o), 0);
    EXPECT_EQ(o.type_id, BSV_TYPE_LOG);  // 0 is sent as the log record type
    // The record inside the packet has a schema of its own, so it needs a second decoder beside
    // the one for the origin header.
    bsv_value_t *lv = bsv_type_open_value(BSV_TYPE_LOG);
    bsv_log_t lg;
    ASSERT_EQ(bsv_log_unpack(o.data, o.data_len, lv, &lg), 0);
    EXPECT_STREQ(lg.msg, "udp\n");
    bsv_value_exit(lv);
    bsv_value_exit(ov);
  }
}

TEST_F(BsvChannel, OpenTakesRingSizeAndRefusesUnknownNames) {
  // The name ends at the question mark and must match in full, so "lo" and "log2" are refused.
  // Parameters follow, separated by "&", and unknown ones are skipped. The suffixes count in
  // 1024s: 64k is 64 * 1024 = 65536. A missing size or a size of 0 gives the default of 1 MiB. 16G
  // is 2^34, which cut to 32 bits would be 0 and so pass for the default.
  const struct {
    const char *spec;
    uint32_t ring;  // 0: refused
  } cases[] = {
      {"log?bsv_rbuf_size=64k", 65536},
      {"log", 1024 * 1024},
      {"log?bsv_rbuf_size=0", 1024 * 1024},
      {"log?other=1&bsv_rbuf_size=2m", 2 * 1024 * 1024},
      {"nope", 0},
      {"lo", 0},
      {"log2?bsv_rbuf_size=64k", 0},
      {"", 0},
      {"log?bsv_rbuf_size=16G", 0},  // beyond a ring's 32-bit size
  };
  for (const auto &c : cases) {
    // Emptied for each case, so a text found after a refusal comes from this very call.
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *r = bsv_open(c.spec, err);
    if (c.ring == 0) {
      EXPECT_EQ(r, nullptr) << c.spec;
      EXPECT_STRNE(err, "") << c.spec;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.spec << ": " << err;
    EXPECT_EQ(r->ring->all_size, c.ring) << c.spec;
    EXPECT_EQ(r->enabled, 1);
    EXPECT_EQ(bsv_reader_valid(r), 0);
    bsv_close(r);
  }
  char err[BSV_ERR_SIZE] = "";
  EXPECT_EQ(bsv_open("nope?bsv_rbuf_size=64k", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
  std::string long_name(300, 'l');
  EXPECT_EQ(bsv_open(long_name.c_str(), err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
}

// The channel has eight places. A ninth open still returns a reader, so callers have to ask
// bsv_reader_valid to learn whether it will receive anything.
TEST_F(BsvChannel, NinthReaderIsReturnedButReceivesNothing) {
  std::vector<bsv_reader_t *> rs;
  for (int i = 0; i < 9; i++) rs.push_back(Open("log?bsv_rbuf_size=64k"));
  EXPECT_EQ(bsv_reader_valid(rs[7]), 0);
  EXPECT_EQ(bsv_reader_valid(rs[8]), -1);
  Log(LOG2_INFO, "app", "one\n");
  for (int i = 0; i < 8; i++) EXPECT_EQ(Drain(rs[i]).size(), 1u) << i;
  EXPECT_TRUE(Drain(rs[8]).empty());
  // A freed place is taken by the next reader.
  bsv_close(rs[0]);
  // Open appends in order, so the front entry is rs[0], which has just been closed; leaving it
  // would make TearDown close it again.
  readers_.erase(readers_.begin());
  bsv_reader_t *again = Open("log?bsv_rbuf_size=64k");
  EXPECT_EQ(bsv_reader_valid(again), 0);
  EXPECT_EQ(bsv_reader_valid(nullptr), -1);
}

// Being disabled is a state of one reader: b gets all three records while a misses the one logged
// in between. Records missed that way are not delivered later.
TEST_F(BsvChannel, DisabledReaderMissesRecordsUntilEnabled) {
  bsv_reader_t *a = Open("log?bsv_rbuf_size=64k");
  bsv_reader_t *b = Open("log?bsv_rbuf_size=64k");
  Log(LOG2_INFO, "app", "kept\n");
  ASSERT_EQ(bsv_disable(a), 0);
  Log(LOG2_INFO, "app", "missed\n");
  ASSERT_EQ(bsv_enable(a), 0);
  Log(LOG2_INFO, "app", "again\n");
  std::vector<Rec> ra = Drain(a), rb = Drain(b);
  ASSERT_EQ(ra.size(), 2u);
  EXPECT_EQ(ra[0].msg, "kept\n");
  EXPECT_EQ(ra[1].msg, "again\n");
  EXPECT_EQ(rb.size(), 3u);
}

TEST_F(BsvChannel, FilterKeepsDebugRecordsOutOfItsReaderOnly) {
  bsv_reader_t *filtered = Open("log?bsv_rbuf_size=64k");
  bsv_reader_t *plain = Open("log?bsv_rbuf_size=64k");
  // The rule says what is kept. Debug records have level 7, for which "!level == 7" is false, so
  // three of the six records remain for this reader while the plain one gets all six.
  ASSERT_EQ(bsv_set_filter(filtered, "!level == 7"), 0);
  for (int i = 0; i < 3; i++) {
    Log(LOG2_DBG, "app", "dbg\n");
    Log(LOG2_INFO, "app", "info\n");
  }
  std::vector<Rec> f = Drain(filtered), p = Drain(plain);
  ASSERT_EQ(f.size(), 3u);
  for (const Rec &r : f) EXPECT_EQ(r.level, LOG2_INFO);
  EXPECT_EQ(p.size(), 6u);
  // String fields by name; a bad rule leaves the program as it was.
  ASSERT_EQ(bsv_set_filter(filtered, "msg startswith x"), 0);
  Log(LOG2_INFO, "app", "xyz\n");
  Log(LOG2_INFO, "app", "abc\n");
  f = Drain(filtered);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].msg, "xyz\n");
  EXPECT_NE(bsv_set_filter(filtered, "msg bogusop x"), 0);
  EXPECT_EQ(bsv_set_filter(nullptr, "level == 7"), -1);
}

TEST(BsvFilterDrop, SameAddressAndLengthStillReadsTheNewRecord) {
  // Two records of equal length in one buffer: the cached offsets of the
  // first must not answer for the second.
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  qexpr_t *q = qexpr_init(nullptr);
  char err[4096];
  ASSERT_EQ(qexpr_parse_str(q, "tag == aaa", err), 0) << err;
  uint8_t rec[BSV_LOG_MAX];
  int n1 = bsv_log_pack(rec, 6, "aaa", "f.c", 1, "fn", "m");
  // 0 means the record is kept and 1 that it is dropped.
  EXPECT_EQ(bsv_filter_drop(v, rec, n1, q), 0);
  // The tag grows by one character and the function name shrinks by one, so the length stays the
  // same and the decoder can't tell the records apart by address and length. Read at the old
  // offsets, the tag would still seem to have its old place and end.
  int n2 = bsv_log_pack(rec, 6, "bbbb", "f.c", 1, "f", "m");
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(bsv_filter_drop(v, rec, n2, q), 1);
  EXPECT_EQ(bsv_filter_drop(v, rec, n2, nullptr), 0);
  qexpr_exit(q);
  bsv_value_exit(v);
}

TEST_F(BsvChannel, InfoAndStatisticsOfAReader) {
  bsv_reader_t *r = Open("log?bsv_rbuf_size=64k");
  bsv_chan_info_t info;
  ASSERT_EQ(bsv_get_info(r, &info), 0);
  EXPECT_EQ(info.type, BSV_TYPE_LOG);
  EXPECT_EQ(info.big_endian, 0);
  EXPECT_EQ(info.max_size, 1472);
  EXPECT_STREQ(info.schema, BSV_SCHEMA_LOG);
  EXPECT_EQ(bsv_reg_log_type(), 1);
  Log(LOG2_INFO, "app", "a\n");
  Log(LOG2_INFO, "app", "b\n");
  rbuf_stat_t st;
  ASSERT_EQ(bsv_get_stat(r, &st), 0);
  EXPECT_EQ(st.write_count, 2u);
  ASSERT_EQ(Drain(r).size(), 2u);
  // The text is allocated for the caller, who releases it with os_free; it is copied into a string
  // first.
  char *d = bsv_dump_stat(r);
  ASSERT_NE(d, nullptr);
  std::string text = d;
  os_free(d);
  // Nothing is read between the dump and this call, so both describe the same state. The exact
  // read_count is not fixed by the test, only that it is above 0, and the expected text takes it
  // from here. After the drain read_byte equals write_byte.
  ASSERT_EQ(bsv_get_stat(r, &st), 0);
  EXPECT_GT(st.read_count, 0u);
  const std::string w = std::to_string(st.write_byte);
  EXPECT_EQ(text, "write_byte=" + w + "\nread_byte=" + w + "\ndrop_byte=0\nwrite_count=2\nread_count=" +
                      std::to_string(st.read_count) + "\ndrop_count=0\n");
  EXPECT_EQ(bsv_dump_stat(nullptr), nullptr);
  EXPECT_EQ(bsv_nop(), 0);
}

TEST_F(BsvChannel, FullRingDropsOldestAndCountsThem) {
  // 4096 bytes hold two 1474-byte slots.
  bsv_reader_t *r = Open("log?bsv_rbuf_size=4096");
  // Two slots take 2948 bytes and a third would need 4422, so five records can't all stay.
  for (int i = 0; i < 5; i++) Log(LOG2_INFO, "app", std::to_string(i).c_str());
  std::vector<Rec> got = Drain(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().msg, "4");
  rbuf_stat_t st;
  ASSERT_EQ(bsv_get_stat(r, &st), 0);
  // Each record is either read or counted as dropped, so the two numbers add up to the five
  // written, whatever the number of slots.
  EXPECT_EQ(st.drop_count + got.size(), 5u);
}

TEST_F(BsvChannel, LogReaderFormatsLinesWithMilliseconds) {
  bsv_log_reader_t *h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  uint8_t rec[BSV_LOG_MAX];
  int n = bsv_log_pack(rec, LOG2_DBG, "app", "f.c", 3, "work", "done\n");
  ASSERT_GT(n, 0);
  // The packer stamps the current time, so the test overwrites it to get a fixed line. mktime
  // reads the fields as local time, and the expected text is local time too, so the result doesn't
  // depend on the time zone.
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // A negative value lets mktime work out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  uint64_t sec = (uint64_t)mktime(&tm);
  uint32_t usec = 123456;
  // The seconds fill the first eight bytes of the record and the microseconds the next four.
  // 123456 microseconds are shown as .123, cut to milliseconds.
  memcpy(rec, &sec, 8);
  memcpy(rec + 8, &usec, 4);
  // Written straight into the handle's ring, because a normal log call would stamp its own time.
  ASSERT_EQ(rbuf_write(h->reader->ring, rec, (uint32_t)n), 0);
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  bsv_log_t lg;
  ASSERT_EQ(bsv_log_unpack(rec, n, v, &lg), 0);
  const std::string want = "2024-03-05 14:03:07.123 DEBUG " + std::to_string(lg.pid) + " --- [" +
                           lg.tid_name + "] app work(): done\n";
  bsv_value_exit(v);

  char out[512];
  int level = 0;
  ASSERT_EQ(bsv_read_log(h, &level, out, (int)sizeof out), (int)want.size());
  EXPECT_EQ(level, LOG2_DBG);
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(bsv_read_log(h, &level, out, (int)sizeof out), 0);  // none left
  // A small buffer holds a cut line and says so by its length.
  ASSERT_EQ(rbuf_write(h->reader->ring, rec, (uint32_t)n), 0);
  // Room for ten characters and the NUL, which is just the date.
  char small[11];
  EXPECT_EQ(bsv_read_log(h, &level, small, (int)sizeof small), 10);
  EXPECT_STREQ(small, "2024-03-05");
  EXPECT_EQ(bsv_read_log(h, nullptr, out, (int)sizeof out), -1);
  EXPECT_EQ(bsv_read_log(nullptr, &level, out, (int)sizeof out), -1);
  EXPECT_EQ(bsv_read_raw_log(nullptr, nullptr), -1);
  bsv_close_log(h);
}

TEST_F(BsvChannel, LogReaderRefusesBadLengthPrefixes) {
  bsv_log_reader_t *h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  const struct {
    uint16_t prefix;
    int fill;
  } cases[] = {{0, 2}, {100, 50}, {0, 1}};
  for (const auto &c : cases) {
    // Fills the handle's own buffer as if a read had just left fill bytes there, unread from pos
    // 0. The three cases are a record of length 0, a prefix that claims 100 bytes where 50 are
    // held, and a single byte that can't even hold the two-byte prefix.
    memset(h->buf, 'x', 64);
    memcpy(h->buf, &c.prefix, 2);
    h->fill = c.fill;
    h->pos = 0;
    const void *rec = nullptr;
    EXPECT_EQ(bsv_read_raw_log(h, &rec), -1) << c.prefix << "/" << c.fill;
  }
  bsv_close_log(h);
}

TEST_F(BsvChannel, WritersOnManyThreadsReachEveryReaderInOrder) {
  constexpr int kThreads = 4, kEach = 150;
  bsv_log_reader_t *h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  bsv_reader_t *other = Open("log?bsv_rbuf_size=4m");
  // The log handle's ring is 1 MiB: about 700 slots, more than written.
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen_h(kThreads), seen_o(kThreads);
  // Skips messages that don't have the writers' form. Each reader thread passes its own table, and
  // the main thread looks at the tables after joining, so they need no lock.
  auto note = [](std::vector<std::vector<int>> &seen, const std::string &msg) {
    int t = -1, i = -1;
    if (sscanf(msg.c_str(), "w%d %d", &t, &i) == 2 && t >= 0 && t < kThreads) seen[t].push_back(i);
  };
  std::thread rd_h([&] {
    bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
    for (;;) {
      // The flag is read before the ring is emptied. If it is set, all writers have finished, so
      // the pass that follows finds everything. Tested after the pass instead, records written
      // between the last read and the test would be missed.
      const bool last = done.load();
      const void *rec = nullptr;
      int n;
      while ((n = bsv_read_raw_log(h, &rec)) > 0) {
        bsv_log_t lg;
        bsv_value_reset(v);
        if (bsv_log_unpack(rec, n, v, &lg) == 0) note(seen_h, lg.msg);
      }
      if (last) break;
      std::this_thread::yield();
    }
    bsv_value_exit(v);
  });
  std::thread rd_o([&] {
    for (;;) {
      const bool last = done.load();
      for (const Rec &r : Drain(other)) note(seen_o, r.msg);
      if (last) break;
      std::this_thread::yield();
    }
  });
  // Four writers with 150 records each make 600, which fits into either ring, so nothing is
  // dropped even if a reader gets no time to run until the end.
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; i++) log2_printf(NULL, LOG2_INFO, "w", "w.c", 1, "wr", "w%d %d\n", t, i);
    });
  }
  for (auto &w : writers) w.join();
  done = true;
  rd_h.join();
  rd_o.join();
  std::vector<int> want(kEach);
  for (int i = 0; i < kEach; i++) want[i] = i;
  for (int t = 0; t < kThreads; t++) {
    // Equality with 0 to 149 shows that nothing was lost, doubled or reordered within one writer.
    // The order between writers is left open.
    EXPECT_EQ(seen_h[t], want) << "log handle, writer " << t;
    EXPECT_EQ(seen_o[t], want) << "reader, writer " << t;
  }
  bsv_close_log(h);
}

TEST(BsvRegistry, HoldsEightChannelsAndCloseAllEmptiesIt) {
  // Closing everything ends the "log" channel for the whole process.
  ChildEnd end = RunInChild([]() -> int {
    // The registry works with these very objects, as the readers field checked below shows, so
    // they are static and stay put.
    static bsv_chan_t chans[8];
    static char names[8][8];
    int placed = bsv_reg_log() == 0 ? 1 : 0;  // "log" takes one place
    for (int i = 0; i < 8; i++) {
      snprintf(names[i], sizeof names[i], "c%d", i);
      chans[i] = bsv_chan_t{names[i], "a-u32,s-str", 9, 0, 64, 2, 0, nullptr};
      if (bsv_reg(&chans[i]) == 0) placed++;
    }
    // Nine registrations are tried, "log" and c0 to c7, and the ninth must be refused.
    if (placed != 8) return 10;
    static bsv_chan_t dup{"c0", "a-u32", 9, 0, 64, 2, 0, nullptr};
    // Registering a name a second time reports success but leaves the new object unused; the first
    // one stays in force.
    if (bsv_reg(&dup) != 0 || dup.readers != nullptr) return 11;
    char err[BSV_ERR_SIZE];
    bsv_reader_t *a = bsv_open("c0?bsv_rbuf_size=4k", err);
    bsv_reader_t *b = bsv_open("c0?bsv_rbuf_size=4k", err);
    bsv_reader_t *c = bsv_open("c0?bsv_rbuf_size=4k", err);  // beyond c0's 2 places
    if (!a || !b || !c || bsv_reader_valid(c) != -1) return 12;
    if (bsv_set_filter(b, "!a == 5") != 0) return 13;
    // Field a is 5 in little-endian order and s is "x" with its NUL, 4 + 2 = 6 bytes in all.
    uint8_t rec[8] = {5, 0, 0, 0, 'x', 0};
    bsv_chan_write(&chans[0], rec, 6);
    rec[0] = 6;
    bsv_chan_write(&chans[0], rec, 6);
    uint8_t buf[256];
    // Each record comes with its two-byte length, so two of them give 16 bytes. Reader b has
    // filtered out the first, and buf[2], the first byte after the prefix, is the 6 of the second.
    if (bsv_read_raw(a, buf, sizeof buf) != 2 * (2 + 6)) return 14;
    if (bsv_read_raw(b, buf, sizeof buf) != 2 + 6 || buf[2] != 6) return 15;
    bsv_close(c);
    if (bsv_close_all() != 0) return 16;
    if (bsv_reader_valid(a) != -1 || chans[0].readers != nullptr) return 17;
    if (bsv_open("c0", err) != nullptr || strcmp(err, "name does not exist") != 0) return 18;
    // The hook does not bring the "log" channel back.
    log2_printf(NULL, LOG2_ERR, "app", "f.c", 1, "fn", "after\n");
    if (bsv_open("log", err) != nullptr) return 19;
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

}  // namespace

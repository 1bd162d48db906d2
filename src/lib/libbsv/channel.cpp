/*
 * Packs each log record once, on the logging thread, and passes that one copy on: wrapped as a
 * packet to the UDP hook, bare to the pcap hook and to the rings of the "log" channel's readers. A
 * channel has to be registered before bsv_open can find it; for "log" the first hooked record or
 * bsv_open_log does that. One lazily made mutex guards the registry, the reader places and every
 * channel write, while draining a ring does not take it. On top of this, the log reader handle
 * fetches a batch of records and hands them out one by one.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "libbsv/bsv.h"
#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_log.h"
#include "liblog/log_bsv_hook.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_size.h"
#include "libpal/string/url.h"

namespace {

// Registry: channel places and the one mutex guarding them, their reader
// places and every channel write.
bsv_chan_t *g_chans[BSV_CHAN_MAX];
// Null until something first registers or opens. Functions that only act on existing entries load
// it directly and take null as an empty registry; the others go through reg_lock, which makes it.
std::atomic<pl_mutex_t *> g_reg_lock{nullptr};

// The "log" channel; its schema is a literal, so it outlives every reader.
bsv_chan_t g_log_chan{"log", BSV_SCHEMA_LOG, BSV_TYPE_LOG, 0, BSV_REC_MAX, BSV_READERS_MAX, 0, nullptr};
// Set by the first bsv_reg_log and not cleared again, so bsv_close_all leaves it true.
std::atomic<bool> g_log_registered{false};
// Stays 0 until bsv_reg_log sets it; with 0 the hook leaves file names whole.
std::atomic<int> g_prefix_len{0};

// The maker's build directory, stripped from the front of file names.
constexpr char kBuildPrefix[] = "D:\\kmcp\\src\\";
static_assert(sizeof kBuildPrefix - 1 == BSV_FILE_PREFIX_LEN, "prefix length");

// A hook and its argument as two separate atomics, so the logging thread can read them without a
// lock. The order of stores in set_hook and of loads in call_hook is what ties them together.
struct hook_slot {
  std::atomic<bsv_hook_t> hook{nullptr};
  std::atomic<void *> arg{nullptr};
};
hook_slot g_udp;
hook_slot g_pcap;

// Makes the mutex on first use without needing another lock. Null means that it could not be made.
pl_mutex_t *reg_lock() {
  pl_mutex_t *m = g_reg_lock.load();
  if (m != nullptr) return m;
  pl_mutex_t *made = mutex_malloc();
  if (made == nullptr) return nullptr;
  // Two threads can both get here with a new mutex. The exchange lets one in; for the other it
  // fails and loads the winner's pointer into m, so the loser frees its own and returns the shared
  // one.
  if (!g_reg_lock.compare_exchange_strong(m, made)) {
    mutex_free(made);
    return m;
  }
  return made;
}

// Lets bsv_chan_write and bsv_log_wants read the count without the mutex, while bsv_chan_t stays a
// plain struct. Changes to a registered channel's count are made under the mutex.
inline std::atomic_ref<int> count_of(bsv_chan_t *c) { return std::atomic_ref<int>(c->reader_count); }

// Accepts a half-built reader, which bsv_open passes when the ring or the decoder could not be
// made. A channel write must not be able to reach r any more: bsv_close empties its place first,
// and bsv_close_all holds the mutex throughout.
void free_reader(bsv_reader_t *r) {
  if (r->ring != nullptr) rbuf_exit(r->ring);
  if (r->filter != nullptr) qexpr_exit(r->filter);
  if (r->decoder != nullptr) bsv_value_exit(r->decoder);
  os_free(r);
}

// Call with the registry mutex held. The length is passed because name may be the front of a
// longer spec without its own terminator; comparing lengths first also keeps "lo" from matching
// "log".
bsv_chan_t *find_chan(const char *name, size_t len) {
  for (bsv_chan_t *c : g_chans) {
    if (c != nullptr && strlen(c->name) == len && memcmp(c->name, name, len) == 0) return c;
  }
  return nullptr;
}

void call_hook(hook_slot &s, int level_word, const void *data, int len) {
  // Loaded once, so the pointer tested is the pointer called even if the hook is cleared in
  // between.
  bsv_hook_t h = s.hook.load();
  if (h != nullptr) h(level_word, data, len, s.arg.load());
}

void set_hook(hook_slot &s, bsv_hook_t hook, void *arg) {
  bsv_hook_install();
  // The argument goes in before the hook: a record that already sees the new hook then also sees
  // its argument.
  s.arg.store(arg);
  s.hook.store(hook);
}

// Installed at load, so any program that links the channels packs its log.
const bool g_installed = (bsv_hook_install(), true);

}  // namespace

// May be called repeatedly, since each call passes the same static table. The calls from set_hook
// and bsv_open cover use before this file's load-time initialiser has run.
void bsv_hook_install(void) {
  static const log2_bsv_ops_t ops = {bsv_log_hook,  bsv_set_udp_hook, bsv_set_pcap_hook, bsv_reg_log_type,
                                     bsv_close_all, bsv_set_rc4,      bsv_log_wants};
  log2_set_bsv_ops(&ops);
}

void bsv_set_udp_hook(bsv_hook_t hook, void *arg) { set_hook(g_udp, hook, arg); }
void bsv_set_pcap_hook(bsv_hook_t hook, void *arg) { set_hook(g_pcap, hook, arg); }

int bsv_nop(void) { return 0; }

// Takes the first free place and gives the channel a zeroed array of reader places. When the name
// is already registered, c is left untouched and its readers array is not made. The channel itself
// is not copied, only its pointer is kept.
int bsv_reg(bsv_chan_t *c) {
  if (c == nullptr || c->name == nullptr || c->schema == nullptr || c->max_readers <= 0 || c->max_size <= 0)
    return -1;
  pl_mutex_t *m = reg_lock();
  if (m == nullptr) return -1;
  mutex_lock(m);
  int rc = 0;
  if (find_chan(c->name, strlen(c->name)) == nullptr) {
    // Failure is assumed until both a free place and the array are there, so a full registry falls
    // out of the loop with -1.
    rc = -1;
    for (bsv_chan_t *&slot : g_chans) {
      if (slot != nullptr) continue;
      c->readers = static_cast<bsv_reader_t **>(os_malloc0((unsigned)(sizeof(bsv_reader_t *) * c->max_readers)));
      if (c->readers != nullptr) {
        c->reader_count = 0;
        slot = c;
        rc = 0;
      }
      // Outside the inner if on purpose: when the array cannot be allocated, the search ends too
      // and the place stays empty.
      break;
    }
  }
  mutex_unlock(m);
  return rc;
}

// The hook calls this while handling a record. The line logged here carries the "bsv" tag, which
// the hook turns away at its top, so the two do not call each other endlessly.
int bsv_reg_log(void) {
  BSV_LOG(LOG2_VERB, "==>\n");
  // The exchange lets exactly one caller through to bsv_reg, and only that caller gets its result;
  // later ones return 0 at once.
  if (g_log_registered.exchange(true)) return 0;
  g_prefix_len.store(BSV_FILE_PREFIX_LEN);
  return bsv_reg(&g_log_chan);
}

int bsv_reg_log_type(void) {
  bsv_reg_log();
  return g_log_chan.type;
}

int bsv_filter_var(const char *name, value2_t *out, void *user) {
  const bsv_filter_ctx_t *f = static_cast<const bsv_filter_ctx_t *>(user);
  return bsv_value_get_by_name(f->v, f->rec, f->len, name, out);
}

// Keeps the record when there is no decoder or no filter. The call changes the decoder's state, so
// one decoder must not serve two threads at once; in bsv_chan_write the registry mutex sees to
// that.
int bsv_filter_drop(bsv_value_t *v, const void *rec, int len, qexpr_t *filter) {
  if (v == nullptr || filter == nullptr) return 0;
  // The decoder's string offsets belong to the previous record, which may
  // have sat at the same address with the same length.
  bsv_value_reset(v);
  bsv_filter_ctx_t f{v, rec, len};
  return qexpr_filter_drop(filter, bsv_filter_var, &f);
}

void bsv_chan_write(bsv_chan_t *c, const void *rec, int len) {
  // Checked before the mutex, so a record for a channel without readers costs one atomic load.
  if (c == nullptr || count_of(c).load() == 0) return;
  // The rings were made with max_size as their block size, so a longer record is dropped here for
  // all readers.
  if (rec == nullptr || len <= 0 || len > c->max_size) return;
  pl_mutex_t *m = g_reg_lock.load();
  if (m == nullptr) return;
  mutex_lock(m);
  // Counts occupied places, enabled or not, to end the scan early. With readers in places 0 and 3
  // and reader_count 2, the loop stops after place 3 instead of walking all 8.
  int seen = 0;
  for (int i = 0; c->readers != nullptr && i < c->max_readers && seen < c->reader_count; i++) {
    bsv_reader_t *r = c->readers[i];
    if (r == nullptr) continue;
    seen++;
    if (!r->enabled) continue;
    // Only a verdict of exactly 1 drops the record; any other result lets it through.
    if (r->filter != nullptr && bsv_filter_drop(r->decoder, rec, len, r->filter) == 1) continue;
    rbuf_write(r->ring, rec, (uint32_t)len);
  }
  mutex_unlock(m);
}

void bsv_log_hook(int level_word, const char *tag, const char *file, int line, const char *func,
                  const char *msg) {
  // Has to come before the registration below, whose own log line arrives here with the tag "bsv".
  if (tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
  if (!g_log_registered.load()) bsv_reg_log();
  const int cut = g_prefix_len.load();
  // A match proves that file has at least cut characters, so the pointer stays inside the string.
  // "D:\kmcp\src\lib\a.cpp" becomes "lib\a.cpp".
  if (file != nullptr && cut > 0 && strncmp(file, kBuildPrefix, (size_t)cut) == 0) file += cut;

  // bsv_log_pack is given no size: rec must hold its fixed header plus BSV_LOG_STR_MAX bytes of
  // text.
  uint8_t rec[BSV_REC_MAX];
  // Only the low eight bits go into the record. The hooks get the whole level word, whose flags
  // also decide below whether a packet is built.
  int len = bsv_log_pack(rec, level_word & 0xFF, tag, file, line, func, msg);
  if (len <= 0) return;
  if (g_udp.hook.load() != nullptr && (level_word & (LOG2_BSVNET | LOG2_BSVNET_ONLY))) {
    uint8_t pkt[BSV_PKT_MAX];
    // Type id 0 makes bsv_origin_pack fill in BSV_TYPE_LOG. If the packet cannot be built, only
    // the UDP hook misses the record; the pcap hook and the readers still get it.
    int plen = bsv_origin_pack(pkt, 0, rec, len);
    if (plen > 0) call_hook(g_udp, level_word, pkt, plen);
  }
  call_hook(g_pcap, level_word, rec, len);
  if (g_log_registered.load()) bsv_chan_write(&g_log_chan, rec, len);
}

int bsv_log_wants(int level_word) {
  // The first record registers the "log" channel (in the hook, where a
  // record the registration logs is dropped), so that a reader can open it.
  if (!g_log_registered.load()) return 1;
  if (g_udp.hook.load() != nullptr && (level_word & (LOG2_BSVNET | LOG2_BSVNET_ONLY))) return 1;
  if (g_pcap.hook.load() != nullptr) return 1;
  // Looks at registered readers, not at whether they are enabled or what their filters say, so a
  // record may be packed and then reach no ring.
  return g_log_registered.load() && count_of(&g_log_chan).load() > 0 ? 1 : 0;
}

// Builds the ring and decoder outside the mutex and takes it only to look up the channel and, at
// the end, to link the finished reader. A failure before that point therefore leaves the channel
// unchanged.
bsv_reader_t *bsv_open(const char *spec, char *err) {
  char dummy[BSV_ERR_SIZE];
  if (err == nullptr) err = dummy;
  err[0] = '\0';
  bsv_hook_install();
  bsv_reader_t *r = static_cast<bsv_reader_t *>(os_malloc0(sizeof(bsv_reader_t)));
  if (r == nullptr) {
    snprintf(err, BSV_ERR_SIZE, "memory allocation failed");
    return nullptr;
  }
  if (spec == nullptr) spec = "";
  const char *q = strchr(spec, '?');
  // The name ends at the question mark: "log?bsv_rbuf_size=1m" gives 3, and find_chan compares
  // just "log".
  size_t nlen = q != nullptr ? (size_t)(q - spec) : strlen(spec);
  pl_mutex_t *m = reg_lock();
  bsv_chan_t *c = nullptr;
  if (m != nullptr && nlen <= BSV_NAME_MAX) {
    mutex_lock(m);
    c = find_chan(spec, nlen);
    mutex_unlock(m);
  }
  if (c == nullptr) {
    snprintf(err, BSV_ERR_SIZE, "name does not exist");
    os_free(r);
    return nullptr;
  }
  char size_text[64];
  uint64_t size = 0;
  if (q != nullptr && url_get_query(q, "bsv_rbuf_size", "1m", size_text, sizeof size_text) == 0)
    size = str_parse_size(size_text);
  // Zero stands for a missing query as well as a size that parsed to nothing; both become 1048576
  // bytes.
  if (size == 0) size = 1024 * 1024;
  // A size beyond what a ring can address is refused, not cut to 32 bits.
  if (size <= UINT32_MAX) r->ring = rbuf_init((uint32_t)size, (uint32_t)c->max_size);
  // Each reader has its own decoder because decoding leaves per-record state in it.
  if (r->ring != nullptr) r->decoder = bsv_value_init(c->schema, c->big_endian);
  if (r->ring == nullptr || r->decoder == nullptr) {
    snprintf(err, BSV_ERR_SIZE, "memory allocation failed");
    free_reader(r);
    return nullptr;
  }
  r->chan = c;
  mutex_lock(m);
  for (int i = 0; i < c->max_readers; i++) {
    if (c->readers[i] == nullptr) {
      c->readers[i] = r;
      // Raised only when a place was found, so the count equals the occupied places, which the
      // early stop in bsv_chan_write relies on.
      count_of(c).fetch_add(1);
      break;
    }
  }
  // Set under the same mutex as the link, so a write finds the reader either absent or complete
  // and enabled.
  r->enabled = 1;
  mutex_unlock(m);
  return r;
}

// Empties the place under the mutex and frees afterwards, so no write is still using the ring. A
// reader that never got a place is just freed, without touching the count. r must not be one that
// bsv_close_all has already freed.
void bsv_close(bsv_reader_t *r) {
  if (r == nullptr) return;
  pl_mutex_t *m = g_reg_lock.load();
  if (m != nullptr) {
    mutex_lock(m);
    bsv_chan_t *c = r->chan;
    for (int i = 0; c != nullptr && c->readers != nullptr && i < c->max_readers; i++) {
      if (c->readers[i] == r) {
        c->readers[i] = nullptr;
        count_of(c).fetch_sub(1);
        break;
      }
    }
    mutex_unlock(m);
  }
  free_reader(r);
}

// Frees the readers and the arrays of places, but not the channels, which belong to whoever
// registered them. Reader pointers still held elsewhere are dangling afterwards.
int bsv_close_all(void) {
  pl_mutex_t *m = g_reg_lock.load();
  if (m == nullptr) return 0;
  mutex_lock(m);
  for (bsv_chan_t *&c : g_chans) {
    if (c == nullptr) continue;
    for (int i = 0; c->readers != nullptr && i < c->max_readers; i++) {
      if (c->readers[i] != nullptr) free_reader(c->readers[i]);
    }
    count_of(c).store(0);
    os_free(c->readers);
    c->readers = nullptr;
    c = nullptr;
  }
  mutex_unlock(m);
  // The "log" channel stays marked registered: the hook does not bring it
  // back in this process.
  if (g_reg_lock.compare_exchange_strong(m, nullptr)) mutex_free(m);
  return 0;
}

int bsv_enable(bsv_reader_t *r) {
  PL_CHK_ASSERT(r != nullptr, -1);
  std::atomic_ref<int>(r->enabled).store(1);
  return 0;
}

// The reader keeps its place and whatever its ring holds; those records can still be read while
// new ones pass it by.
int bsv_disable(bsv_reader_t *r) {
  PL_CHK_ASSERT(r != nullptr, -1);
  std::atomic_ref<int>(r->enabled).store(0);
  return 0;
}

// The first call makes the filter and later calls parse into the same one. Null rules are handed
// on as empty text. The parser's message stays in errbuf, so the caller learns only the result
// code.
int bsv_set_filter(bsv_reader_t *r, const char *rules) {
  if (r == nullptr) return -1;
  if (r->filter == nullptr) {
    qexpr_t *q = qexpr_init(nullptr);
    if (q == nullptr) return -1;
    // Published under the registry mutex: a channel write may be reading it.
    pl_mutex_t *m = reg_lock();
    if (m != nullptr) mutex_lock(m);
    r->filter = q;
    if (m != nullptr) mutex_unlock(m);
  }
  char errbuf[4096];
  errbuf[0] = '\0';
  return qexpr_parse_str(r->filter, rules != nullptr ? rules : "", errbuf);
}

int bsv_get_info(bsv_reader_t *r, bsv_chan_info_t *out) {
  PL_CHK_ASSERT(r != nullptr && r->chan != nullptr && out != nullptr, -1);
  memset(out, 0, sizeof *out);
  out->type = (uint16_t)r->chan->type;
  out->big_endian = (uint16_t)r->chan->big_endian;
  out->max_size = r->chan->max_size;
  // A schema longer than 511 characters is cut here, so this copy is for display rather than for
  // decoding.
  snprintf(out->schema, sizeof out->schema, "%s", r->chan->schema);
  return 0;
}

int bsv_read_raw(bsv_reader_t *r, void *buf, int size) {
  if (r == nullptr || buf == nullptr || size <= 0) return -1;
  return rbuf_read_raw(r->ring, buf, (uint32_t)size);
}

int bsv_get_stat(bsv_reader_t *r, rbuf_stat_t *out) {
  if (r == nullptr || out == nullptr) return -1;
  return rbuf_get_stat(r->ring, out) < 0 ? -1 : 0;
}

char *bsv_dump_stat(bsv_reader_t *r) {
  rbuf_stat_t st;
  if (bsv_get_stat(r, &st) != 0) return nullptr;
  char *out = nullptr;
  if (os_asprintf(&out,
                  "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\n"
                  "write_count=%lli\nread_count=%lli\ndrop_count=%lli\n",
                  (long long)st.write_byte, (long long)st.read_byte, (long long)st.drop_byte,
                  (long long)st.write_count, (long long)st.read_count, (long long)st.drop_count) < 0) {
    os_free(out);
    return nullptr;
  }
  return out;
}

// Compares addresses and does not look inside r, so a pointer to a freed reader may be passed. It
// gives -1 unless a newer registered reader sits at that address.
int bsv_reader_valid(const void *r) {
  if (r == nullptr) return -1;
  pl_mutex_t *m = g_reg_lock.load();
  if (m == nullptr) return -1;
  int rc = -1;
  mutex_lock(m);
  for (bsv_chan_t *c : g_chans) {
    for (int i = 0; c != nullptr && c->readers != nullptr && i < c->max_readers && rc != 0; i++) {
      if (c->readers[i] == r) rc = 0;
    }
  }
  mutex_unlock(m);
  return rc;
}

// Registers the channel first, since bsv_open only finds registered names. The handle gets a
// second decoder because the reader's own one is reset by logging threads whenever a filter runs,
// while this one belongs to the thread that reads.
bsv_log_reader_t *bsv_open_log(void) {
  bsv_log_reader_t *h = static_cast<bsv_log_reader_t *>(os_malloc0(sizeof(bsv_log_reader_t)));
  if (h == nullptr) return nullptr;
  bsv_reg_log();
  char err[BSV_ERR_SIZE];
  h->reader = bsv_open("log", err);
  if (h->reader == nullptr) {
    BSV_LOG(LOG2_ERR, "bsv_open(log), error: %s\n", err);
    os_free(h);
    return nullptr;
  }
  bsv_chan_info_t info;
  bsv_get_info(h->reader, &info);
  // The decoder keeps the schema pointer: take the channel's own text, not
  // the copy in info.
  h->decoder = bsv_value_init(h->reader->chan->schema, info.big_endian);
  if (h->decoder == nullptr) {
    BSV_LOG(LOG2_ERR, "bsv_value_init(log) [%s], failed\n", info.schema);
    bsv_close(h->reader);
    os_free(h);
    return nullptr;
  }
  bsv_enable(h->reader);
  return h;
}

void bsv_close_log(bsv_log_reader_t *h) {
  if (h == nullptr) return;
  bsv_close(h->reader);
  bsv_value_exit(h->decoder);
  os_free(h);
}

// Refills the buffer only once it is used up. If a refill brings 100 bytes with records of 40 and
// 56, the first call moves pos to 42, the second to 100, and the third reads the ring again.
int bsv_read_raw_log(bsv_log_reader_t *h, const void **rec) {
  PL_CHK_ASSERT_TXT(h != nullptr, "h != NULL", -1);
  if (h->pos >= h->fill) {
    int n = bsv_read_raw(h->reader, h->buf, (int)sizeof h->buf);
    if (n <= 0) return n;
    h->fill = n;
    h->pos = 0;
  }
  uint16_t vlen = 0;
  if (h->fill - h->pos < (int)sizeof vlen) {
    // Marking the buffer as used up makes the next call refill it instead of meeting the same
    // stray byte again.
    h->pos = h->fill;
    return -1;
  }
  memcpy(&vlen, h->buf + h->pos, sizeof vlen);
  PL_CHK_ASSERT_TXT(vlen != 0, "vlen != 0", -1);
  // A prefix that claims more than was filled is dropped with the rest of
  // the buffer rather than read past it.
  if ((int)vlen > h->fill - h->pos - (int)sizeof vlen) {
    h->pos = h->fill;
    return -1;
  }
  if (rec != nullptr) *rec = h->buf + h->pos + sizeof vlen;
  h->pos += (int)sizeof vlen + vlen;
  return vlen;
}

int bsv_read_log(bsv_log_reader_t *h, int *level, char *out, int size) {
  PL_CHK_ASSERT_TXT(h != nullptr, "h != NULL", -1);
  PL_CHK_ASSERT_TXT(level != nullptr, "log_level != NULL", -1);
  if (out == nullptr || size <= 0) return -1;
  const void *rec = nullptr;
  int len = bsv_read_raw_log(h, &rec);
  if (len <= 0) return len;
  bsv_log_t lg;
  bsv_value_reset(h->decoder);
  // The result is not needed here: a string that is missing comes back as "", so the format below
  // gets no null pointer.
  bsv_log_unpack(rec, len, h->decoder, &lg);
  *level = lg.level;
  time_t sec = (time_t)lg.sec;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&sec, &tm);
  // The time is in the local zone and cut to milliseconds: 123456 microseconds print as .123. The
  // record's file and line are left out.
  int n = snprintf(out, (size_t)size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   (int)(lg.usec / 1000), log2_level_2_prefix(lg.level), (int)lg.pid, lg.tid_name, lg.tag,
                   lg.func, lg.msg);
  if (n < 0) return -1;
  // A line cut by size reports what out holds, not what would have been.
  return n < size ? n : size - 1;
}

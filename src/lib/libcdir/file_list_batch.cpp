// Small files in batches: a node's small files read from the source's batch
// channel (command 1, one read-reply frame per file) and / or written to
// the destination's (command 3, one 11-field line with the data as Base64
// per file). A half that is not batched goes through the side's file-data
// object, one file at a time, so one routine serves rl, lr and rr.
//
// A small file is held in memory between its read and its write; the files
// of one chunk together fit one write request of bs - 1 bytes. A file whose
// read failed gets no write line: the destination keeps its copy.
//
// Chunks are pipelined: up to k_window requests of a channel are sent
// before the oldest one's results are collected, so the daemon works on the
// next chunks while this side handles the last one. The pipe is the run's,
// not a directory's: a directory whose list is plain entries leaves its
// last chunks on it, with the steps that must follow their results (the
// directory's end, its times and modes) queued behind them, and the next
// directory's chunks go out while they are answered. An upload's directory
// steps (directories made, a sync's pruning) ride it too, in their turn
// (cdir_batch_request); whatever else uses a batch channel drains the pipe
// first. Uploading from a local source, the
// files of the chunks ahead are read and encoded on reader threads
// (cdir_readers_post) while this thread sends and collects. A channel
// answers its requests in order and never mixes two replies in one result
// text, so the results are matched to the chunks in the order sent, and a
// chunk is only ever sent between two collections, never while one is half
// read. Traces and counters come in list order as chunks finish.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_builder.h"

namespace {

// Room of a write line beside its Base64 data and name: the attribute
// fields and separators.
constexpr uint32_t k_line_room = 160;

struct Small {
  mstat_item_t *it;
  char *data;     // os_malloc'd, len bytes; NULL for none
  uint32_t len;
  // 0 pending, 1 data in hand, 2 written (compared equal, in a compare
  // chunk), 3 goes the per-file way, -1 failed (reported)
  int8_t state;
  // A compared file: each side's digest of its data, "" while not known or
  // when that side's data is not the listed size.
  char digest[2][MFILE_DIGEST_TEXT_SIZE];
};

// Requests of a channel sent ahead of the collection of their results.
constexpr uint32_t k_window = 8;
// Files of one compare request, at most: a directory of thousands of small
// files goes in a few requests, the first answered while the next are read.
constexpr uint32_t k_compare_items = 512;
// The request text a chunk aims at (a single larger file still makes one).
constexpr uint32_t k_chunk_text = 256u << 10;
// The step a write text's room grows by.
constexpr uint32_t k_text_step = 64u << 10;
// The text of the chunks on their way, at most (a single chunk may pass
// it): each holds its request until the daemon has taken it, and every
// request buffer in use is memory the client writes afresh, while four
// full chunks already keep the daemon busy between two collections.
constexpr uint64_t k_pipe_text = 4ull * k_chunk_text;

// One chunk on its way: its items and its request on a channel. Or, with
// step set, a step that runs once every chunk ahead of it was collected.
struct Chunk {
  Small *v;
  uint32_t n;
  uint32_t *line_item;  // write request: which item each line sent stands for
  uint32_t lines;
  int8_t sent;          // 1 sent, -1 not sent (its items fail at their turn)
  uint32_t conn;        // the channel's reconnect count after the send
  cdir_node_t *node;    // whose items these are
  cdir_file_range_t per_file;  // the way of an item a batch line could not take
  uint32_t group;       // the call that started it (batch_file_list)
  uint32_t text_est;    // its estimated text (counted in the pipe's)
  // Write request made ahead of its send (upload from a local source):
  // in place, in the request the channel sends (made), or as text.
  str_builder_t *text;  // its lines; NULL when none could be made
  vmfile_req_t req;     // the request made in place (and, between uses, its buffer)
  bool made;            // its lines are in req: at[0..len) of room bytes
  char *at;
  uint32_t len;
  uint32_t room;
  bool in_place;        // it may be made in place (an upload's chunk)
  char *scratch;        // while it is made: the buffer its files are read into in turn (NULL: one each)
  bool queued;          // that step was posted to a reader
  cdir_read_ticket_t ready;  // the reader's, until the step ran
  cdir_flow_end_t step;
  void *step_arg;
  // A step with a request of its own on the destination's channel (a
  // directory step): sent in its turn, its results read by the step.
  int (*request)(libcdir_ctx_t *ctx, void *arg);
  // A compare chunk: the items' data is compared by digest, nothing is
  // written. Its request (sent, conn) asks a remote source for digests, or
  // an upload's destination; a second remote side is asked when the chunk
  // is collected.
  bool compare;
};

uint32_t write_line_estimate(const mstat_item_t *it) {
  return PL_BASE64_ENCODE_LEN(it->size) + static_cast<uint32_t>(strlen(it->name)) + k_line_room;
}

uint32_t piece_limit(const libcdir_ctx_t *ctx) {
  return ctx->cfg.batch_bs > 1 ? static_cast<uint32_t>(ctx->cfg.batch_bs - 1) : 1;
}

// What a step that may run on a reader is given of the run.
cdir_side_env_t run_env(libcdir_ctx_t *ctx) { return cdir_side_env_t{&ctx->cfg, &ctx->run, ctx->sides}; }

bool is_plain_file(const mstat_item_t *it) {
  return (it->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && !(it->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION)) &&
         !(it->flags & MSTAT_ITEM_HARDLINK);
}

// The destination may be written in place only where nothing stands that
// the per-file path would clear first (a link, a device, a file with other
// names): a directory this run made, or a listed name that is absent or a
// single-name regular file.
bool dst_writable_in_place(const cdir_side_t *dside, cdir_node_t *node, const mstat_item_t *it) {
  if (cdir_name_is_attr(it->name)) return true;
  if (dside->not_exist || !node->dst_exist) return true;
  if (node->dst_hstat_file == NULL || node->dst_list_err != 0) return false;
  uint32_t dn = 0;
  mstat_item_t *d = mstat_get_item(node->dst_hstat_file, &dn);
  const int i = dn != 0 ? pl_bsearch(it->name, d, dn, sizeof(mstat_item_t), cdir_rstat_cmp_key_name) : -1;
  if (i < 0) return true;
  return is_plain_file(&d[i]) && d[i].nlink <= 1;
}

// The largest file a batch takes: bs/2, or under a rate limit one paced
// step (a bigger one goes the per-file way, paced in steps, rather than
// through the pipe at once).
uint64_t batch_file_max(const libcdir_ctx_t *ctx) {
  return cdir_pace_step(&ctx->run, static_cast<uint32_t>(ctx->cfg.half_bs));
}

// The items that go in batches: data of at most batch_file_max bytes that
// the per-file path would move as a whole.
bool batchable(libcdir_ctx_t *ctx, cdir_node_t *node, const mstat_item_t *it, bool dst_batched) {
  if (it->size == 0 || it->size > batch_file_max(ctx)) return false;
  const bool attr = cdir_name_is_attr(it->name) != 0;
  if (!attr) {
    if (!is_plain_file(it) || cdir_item_state(it) == CDIR_STATE_ATTR) return false;
    // A batch names each file as it writes it: one that takes extended
    // attributes or ACLs goes the per-file way, which sets them first.
    if ((it->flags & (CDIR_ITEM_HAS_ATTRS | CDIR_ITEM_REWRITTEN)) == (CDIR_ITEM_HAS_ATTRS | CDIR_ITEM_REWRITTEN))
      return false;
    // A sync keeps a destination file it can block-compare.
    if (ctx->cfg.kind == CDIR_KIND_SYNC && it->dst_size != 0) return false;
  }
  if (dst_batched && !dst_writable_in_place(&ctx->sides[CDIR_DST], node, it)) return false;
  return write_line_estimate(it) <= piece_limit(ctx);
}

// A hash line, at most: the name, its size and the separators.
uint32_t hash_line_estimate(const mstat_item_t *it) { return static_cast<uint32_t>(strlen(it->name)) + 16; }

// The items compared in batches: files of a block-compare mode whose
// listings agree in all but the data, small enough that the batch service
// reads one byte past their size.
bool comparable(const libcdir_ctx_t *ctx, const mstat_item_t *it) {
  return cdir_block_compare_mode(ctx->cfg.sub_mode) && (it->flags & CDIR_ITEM_LISTED_SAME) != 0 && is_plain_file(it) &&
         it->size != 0 && it->size < static_cast<uint64_t>(ctx->cfg.half_bs) && it->dst_size == it->size &&
         hash_line_estimate(it) <= piece_limit(ctx);
}

bool build_paths(cdir_run_state_t *run, cdir_node_t *node, const mstat_item_t *it, char *src, char *dst) {
  cdir_path_build_zz(src, CDIR_PATH_SIZE, node->src_path, it->name);
  if (src[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "idir=[%s] name=[%.*s] too long\n", node->src_path, cdir_ename_len(it->name), it->name);
    run->stat.i_drop_name_too_long_count.fetch_add(1);
    return false;
  }
  cdir_path_build_zz(dst, CDIR_PATH_SIZE, node->dst_path, it->name);
  if (dst[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
    run->stat.o_drop_name_too_long_count.fetch_add(1);
    return false;
  }
  return true;
}

void fail_item(libcdir_ctx_t *ctx, cdir_node_t *node, Small &s, bool input, const char *why, int code,
               const char *op = nullptr) {
  char path[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  char note[CDIR_ATTR_NOTE_SIZE];
  cdir_path_build_zz(path, sizeof path, input ? node->src_path : node->dst_path, s.it->name);
  // The entry's line reads as the local one: the path and the reason.
  if (op == nullptr) op = input ? "i_read" : "create_file";
  CDIR_LOG(cdir_fail_level(&ctx->run, code), "%s [%s]%s error: %s", op,
           path[0] != '\0' ? cdir_pathzz_real(&ctx->cfg, path, shown) : s.it->name,
           path[0] != '\0' && cdir_name_is_attr(s.it->name) ? cdir_pathzz_attr_note(path, note) : "", why);
  if (input) cdir_stat_i_fail(ctx, 1, s.it->name);
  else cdir_stat_o_fail(ctx, 1, s.it->name);
  if (code != 0) cdir_verr_check(&ctx->run, code);
  s.state = -1;
}

// ---- Reading -----------------------------------------------------------------------------------

bool write_text_add(const cdir_side_env_t *env, Chunk &c, uint32_t i);

// Reads the chunk's files through in, a file-data object on the source.
// With into, each file read goes into into's write request at once (its
// data in into's scratch buffer when it has one).
void read_each(const cdir_side_env_t *env, cdir_node_t *node, vbfile_t *in, Small *v, uint32_t n,
               Chunk *into = nullptr) {
  char *const scratch = into != nullptr ? into->scratch : nullptr;
  const cdir_settings_t *cfg = env->cfg;
  cdir_run_state_t *run = env->run;
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < n && !cdir_need_exit(run); i++) {
    Small &s = v[i];
    if (!build_paths(run, node, s.it, src, dst)) {
      s.state = -1;
      continue;
    }
    if (vbfile_open_read(in, src) != 0) {
      CDIR_LOG(cdir_file_fail_level(run), "i_open [%s] error: %s", cdir_pathzz_real(cfg, src, shown),
               verr2str(run->last_verr.load()));
      cdir_run_stat_i_fail(cfg, run, 0, src);
      s.state = -1;
      continue;
    }
    const uint32_t want = static_cast<uint32_t>(s.it->size);
    s.data = scratch != nullptr ? scratch : static_cast<char *>(os_malloc(want));
    uint32_t got = 0;
    int r = s.data != NULL ? 1 : -1;
    while (r > 0 && got < want) {
      r = vbfile_pread(in, s.data + got, static_cast<int>(want - got), got);
      if (r > 0) got += static_cast<uint32_t>(r);
    }
    // Whether this was the entry listed, and whether it stayed as listed
    // while it was read, is judged once the read is over: the open was
    // non-blocking, and data that fails the check goes nowhere.
    const int moved = r >= 0 ? vbfile_read_check(in, s.it, src) : 0;
    vbfile_close(in, NULL);
    if (moved == -2) {
      cdir_run_stat_i_fail(cfg, run, 0, src);
      s.state = -1;
    } else if (r < 0 || moved < 0) {
      CDIR_LOG(cdir_file_fail_level(run), "i_read [%s] error: %s", cdir_pathzz_real(cfg, src, shown),
               s.data == NULL ? "out of memory" : verr2str(run->last_verr.load()));
      cdir_run_stat_i_fail(cfg, run, 0, src);
      s.state = -1;
    } else if (got != want || moved > 0) {
      // Half old, half new data must not reach the destination.
      CDIR_LOG(LOG2_ERR, "i_read [%s] error: changed during the copy", cdir_pathzz_real(cfg, src, shown));
      cdir_run_stat_i_fail(cfg, run, 0, src);
      s.state = -1;
    } else {
      s.len = got;
      s.state = 1;
      if (into != nullptr) write_text_add(env, *into, i);
    }
    if (s.data == scratch) s.data = NULL;
  }
}

// The reply text of a batch request, gathered across calls: what a call
// returns is appended behind the part of the last one not used yet.
struct Reply {
  libcdir_ctx_t *ctx;
  vmfile_t *h;
  const char *name;
  char *buf;
  uint32_t cap;
  uint32_t have;
  uint32_t pos;  // first byte not used yet
  // Why the last part did not come: the channel's error (a refused request
  // names its directory and reason), 0 with "no reply" for a time-out.
  int code;
  char why[256];
  uint32_t conn;  // the channel's reconnects when the collection started
  // The channel lost its session during the collection and goes on on a
  // new one: the rest of the results will never come, the work they
  // answer is to be done again.
  bool renewed;
};

// The reason of the items of a reply that held more than was asked for.
constexpr const char *k_unasked = "the daemon's reply holds more than was asked for";

// The reason an item without a result fails with.
const char *reply_why(const Reply &r) { return r.why[0] != '\0' ? r.why : "no reply"; }

// Moves the unused rest to the front and appends the next part. The bytes
// added, or -1 (no reply, failure, or a rest that fills the buffer).
int reply_more(Reply &r) {
  if (r.pos != 0) {
    memmove(r.buf, r.buf + r.pos, r.have - r.pos);
    r.have -= r.pos;
    r.pos = 0;
  }
  if (r.cap - r.have < 2) {
    CDIR_LOG(LOG2_ERR, "%s error: reply part of %u bytes not understood", r.name, r.have);
    cdir_verr_check(&r.ctx->run, VERR_INVALID_DATA);
    return -1;
  }
  // What the channel says now, not what an earlier request left there.
  memset(&r.h->cerr, 0, sizeof r.h->cerr);
  const int n = vmfile_list_ret(r.h, r.buf + r.have, static_cast<int>(r.cap - r.have), r.name);
  if (n < 0 && r.h->reconnects != r.conn) {
    CDIR_LOG(LOG2_DBG, "%s: the session was replaced, %u bytes of results in hand", r.name, r.have - r.pos);
    r.renewed = true;
    r.have = r.pos = 0;
    return -1;
  }
  if (n < 0) {
    // A request the daemon refused answers its results read with the
    // refusal at once: that is no time-out, and says what went wrong.
    const vperror_t *e = &r.h->cerr;
    if (e->code != 0 && e->code != VERR_TIMEOUT) {
      r.code = e->code;
      snprintf(r.why, sizeof r.why, "%s", vperror_str(e));
      // A daemon gone for good is the lost daemon's one line and class.
      if (r.h->url != NULL && (cdir_side_need_reconnect(e->code) || e->code == VERR_AUTHENTICATION_FAILED))
        cdir_side_lost(&r.ctx->run, r.h->url, e);
      else
        CDIR_LOG(LOG2_ERR, "%s error: %s (the daemon refused the batch %s of the small files in that directory)",
                 r.name, r.why, strncmp(r.name, "read", 4) == 0 ? "read" : "write");
    } else if (e->code == VERR_TIMEOUT && r.h->url != NULL) {
      // No result for the read time-out, whether the daemon stopped
      // answering or answers every poll with nothing: the run ends with
      // the time-out class, the files of the request fail with it.
      r.code = e->code;
      snprintf(r.why, sizeof r.why, "%s", vperror_str(e));
      cdir_side_lost(&r.ctx->run, r.h->url, e);
    } else {
      CDIR_LOG(LOG2_ERR, "%s error: no reply within %d ms", r.name, r.ctx->cfg.max_read_timeout);
    }
    return -1;
  }
  if (static_cast<uint32_t>(n) >= r.cap - r.have) {
    CDIR_LOG(LOG2_ERR, "%s error: reply of %d bytes overruns its buffer", r.name, n);
    cdir_verr_check(&r.ctx->run, VERR_INVALID_DATA);
    return -1;
  }
  r.have += static_cast<uint32_t>(n);
  r.buf[r.have] = '\0';
  return n;
}

bool reply_open(Reply &r, libcdir_ctx_t *ctx, vmfile_t *h, const char *name, uint32_t cap) {
  memset(&r, 0, sizeof r);
  r.ctx = ctx;
  r.h = h;
  r.name = name;
  r.cap = cap;
  r.conn = h->reconnects;
  r.buf = static_cast<char *>(os_malloc(cap + 1));
  if (r.buf == NULL) cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
  return r.buf != NULL;
}

// A reply buffer kept across the chunks of one call: made on first use,
// emptied for each request.
bool reply_reuse(Reply &r, libcdir_ctx_t *ctx, vmfile_t *h, const char *name, uint32_t cap) {
  if (r.buf == NULL || r.cap != cap) {
    os_free(r.buf);
    return reply_open(r, ctx, h, name, cap);
  }
  r.ctx = ctx;
  r.h = h;
  r.name = name;
  r.have = 0;
  r.pos = 0;
  r.code = 0;
  r.why[0] = '\0';
  r.conn = h->reconnects;
  r.renewed = false;
  return true;
}

// Items from..to of the chunk (write: lines from..to) whose results were
// lost with a session (read: not read yet; write: read, not yet written)
// go the per-file way instead.
void redo_items(Chunk &c, bool input, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++) {
    Small &s = input ? c.v[i] : c.v[c.line_item[i]];
    if (input ? s.state == 0 : s.state == 1) s.state = 3;
  }
}

// Where a channel stands for the chunks still to be collected on it.
struct Channel {
  vmfile_t *h;
  Reply r;
  // 1 + the channel's reconnect count when a collection failed: what was
  // sent before it on that service cannot be matched any more; 0 for none.
  // A request sent later goes to a new service (vmfile_abandon) and is
  // collected as usual.
  uint32_t failed_conn;
};

// A collection on ch was given up half way: the results still queued on the
// service belong to no request.
void channel_out_of_step(Channel &ch) {
  ch.failed_conn = ch.h->reconnects + 1;
  vmfile_abandon(ch.h);
}

// The chunk's request can have no results to collect: never sent, behind a
// failed collection (its items fail with why), or sent on a session the
// channel has since lost and replaced (its items are done again, file by
// file: the daemon may or may not have done them). 0: it has results; 1:
// its items failed; 2: they are to be redone.
int lost_request(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c, bool input) {
  const char *why = NULL;
  if (c.sent < 0) {
    why = input ? "read request not sent" : "write request not sent";
  } else if (ch.failed_conn == c.conn + 1) {
    why = "no reply";
  } else if (c.conn != ch.h->reconnects) {
    for (uint32_t i = 0; i < c.n; i++) {
      Small &s = c.v[i];
      if (input ? s.state == 0 : s.state == 1) s.state = 3;
    }
    return 2;
  }
  if (why == NULL) return 0;
  for (uint32_t i = 0; i < c.n; i++) {
    Small &s = c.v[i];
    if (input ? s.state == 0 : s.state == 1) fail_item(ctx, node, s, input, why, 0);
  }
  return 1;
}

uint32_t be32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) | (static_cast<uint32_t>(u[2]) << 8) |
         u[3];
}

// The file data a chunk moves: what its read request asks for, or what
// the lines of its write request carry.
uint64_t chunk_data(const Chunk &c, bool read) {
  uint64_t n = 0;
  if (read) {
    for (uint32_t i = 0; i < c.n; i++) n += c.v[i].it->size;
  } else {
    for (uint32_t i = 0; i < c.lines; i++) n += c.v[c.line_item[i]].len;
  }
  return n;
}

// Sends the read request (command 1) of the chunk's files on the source's
// channel; a failure is left for the chunk's collection.
void read_send(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  CDIR_LOG(LOG2_VERB, "[%s]", node->src_path);
  str_builder_t *sb = str_builder_new();
  c.sent = -1;
  if (sb == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    return;
  }
  for (uint32_t i = 0; i < c.n; i++)
    str_builder_printf(sb, "%s\t%u\n", c.v[i].it->name, static_cast<unsigned>(c.v[i].it->size));
  const int rc = cdir_batch_send(ctx, ch.h, vmfile_read_file_list, node->src_path, str_builder_data(sb), sb->len,
                                 piece_limit(ctx));
  str_builder_free(sb);
  c.conn = ch.h->reconnects;
  if (rc >= 0 && static_cast<uint32_t>(rc) == c.n) c.sent = 1;
  // The data asked for is on its way: the next request waits for its
  // time at the rate limit.
  if (c.sent > 0 && ctx->run.pace_limit != 0) cdir_pace(&ctx->run, chunk_data(c, true));
}

// Collects the read results of the chunk: one frame per file, in order. 0,
// or -1 when the request or its reply failed (the files without a frame are
// counted as failed).
int read_collect(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  const int lost = lost_request(ctx, node, ch, c, true);
  if (lost != 0) return lost == 2 ? 0 : -1;
  Small *v = c.v;
  const uint32_t n = c.n;
  char name[CDIR_PATH_SIZE + 32];
  snprintf(name, sizeof name, "read_add_list [%s]", node->src_path);
  Reply &r = ch.r;
  // Whole frames of up to bs/2 + 4 bytes, and a rest of one beside a part.
  if (!reply_reuse(r, ctx, ch.h, name, 2 * static_cast<uint32_t>(ctx->cfg.half_bs) + 64)) {
    for (uint32_t i = 0; i < n; i++) fail_item(ctx, node, v[i], true, "no memory", VERR_NO_MEMORY);
    channel_out_of_step(ch);
    return -1;
  }
  uint32_t got = 0;
  int rc = 0;
  while (got < n) {
    const uint32_t avail = r.have - r.pos;
    char *p = r.buf + r.pos;
    if (avail >= 4) {
      const uint32_t hdr = be32(p);
      const bool flagged = (hdr & 0xc0000000u) != 0;
      const uint32_t len = hdr & 0x3fffffffu;
      Small &s = v[got];
      // A length is checked against what was asked before anything is
      // taken from the buffer.
      if ((flagged && len != 4) || (!flagged && len > s.it->size)) {
        CDIR_LOG(LOG2_ERR, "%s error: frame of %u bytes for a file of %llu", name, len,
                 static_cast<unsigned long long>(s.it->size));
        cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
        rc = -1;
        break;
      }
      if (avail >= len + 4) {
        uint32_t used = 0;
        mfile_frame_t fr;
        memset(&fr, 0, sizeof fr);
        if (libmfile_read_get_data_len_err(p, avail, &used, &fr) != 0) {
          cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
          rc = -1;
          break;
        }
        r.pos += used;
        got++;
        if (fr.read_failed && fr.code == VERR_FILE_CHANGED) {
          // Not of the size listed once the service read it.
          os_free(fr.data);
          fail_item(ctx, node, s, true, "changed during the copy", 0);
        } else if (fr.open_failed || fr.read_failed) {
          // The daemon's reason in words, as a local open or read says it.
          const char *why = fr.code == 0           ? (fr.open_failed ? "open failed" : "read failed")
                            : fr.open_failed && !cdir_name_is_attr(s.it->name) ? cdir_read_open_reason(fr.code)
                                                                              : cdir_reason(fr.code);
          fail_item(ctx, node, s, true, why, fr.code, fr.open_failed ? "i_open" : "i_read");
          os_free(fr.data);
        } else if (fr.len != s.it->size) {
          os_free(fr.data);
          fail_item(ctx, node, s, true, "changed during the copy", 0);
        } else {
          s.data = fr.data;
          s.len = fr.len;
          s.state = 1;
        }
        continue;
      }
    }
    if (reply_more(r) < 0) {
      rc = -1;
      break;
    }
  }
  if (rc != 0 && r.renewed) {
    redo_items(c, true, got, n);
    return 0;
  }
  if (rc == 0 && r.have > r.pos) {
    // More than was asked for: the reply is out of step with the request
    // (repeated, or another's), so none of its frames can be taken for
    // the files they stand at, and the channel starts afresh.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s error: %u bytes beyond the last frame", name, r.have - r.pos);
    for (uint32_t i = 0; i < got; i++) {
      if (v[i].state != 1) continue;
      os_free(v[i].data);
      v[i].data = NULL;
      fail_item(ctx, node, v[i], true, k_unasked, VERR_PROTOCOL);
    }
    rc = -1;
  }
  for (uint32_t i = got; i < n; i++)
    fail_item(ctx, node, v[i], true, r.code != 0 ? r.why : "no frame in the reply", r.code);
  if (rc != 0) {
    channel_out_of_step(ch);
  }
  return rc;
}

// ---- Writing -----------------------------------------------------------------------------------

void count_written(const cdir_side_env_t *env, cdir_node_t *node, Small &s) {
  char src[CDIR_PATH_SIZE];
  cdir_path_build_zz(src, sizeof src, node->src_path, s.it->name);
  cdir_run_stat_open(env->cfg, env->run, 0, src);
  env->run->stat.total_read += s.len;
  env->run->stat.total_write += s.len;
  s.state = 2;
}

void want_attrs(const cdir_settings_t *cfg, const mstat_item_t *it, os_file_lstat_t *st) {
  cdir_rstat_to_new_lstat(cfg, it, st);
  st->link = NULL;
  cdir_own_ids_unless_root(cfg, st);
}

// Writes the files in hand through out, a file-data object on the
// destination.
void write_each(const cdir_side_env_t *env, cdir_node_t *node, vbfile_t *out, Small *v, uint32_t n) {
  const cdir_settings_t *cfg = env->cfg;
  cdir_run_state_t *run = env->run;
  cdir_side_t *dside = &env->sides[CDIR_DST];
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < n && !cdir_need_exit(run); i++) {
    Small &s = v[i];
    if (s.state != 1 || !build_paths(run, node, s.it, src, dst)) continue;
    const bool attr = cdir_name_is_attr(s.it->name) != 0;
    // Nothing to clear where the listing found nothing or a lone regular
    // file (a name looked up before it exists waits on the directory's lock
    // behind the files being made there); a run that lists no destination
    // knows nothing of what stands at the name.
    if (!attr && !dside->not_exist && (!dst_writable_in_place(dside, node, s.it) || !cfg->need_dst_list) &&
        dside->ops->dst_prepare(dside, dst, 0) < 0) {
      const int e = errno;
      CDIR_LOG(cdir_fail_level(run, os_verr_get(e)) | LOG2_ERRNO, "remove [%s] not done: ",
               cdir_pathzz_real(cfg, dst, shown));
      cdir_verr_check(run, os_verr_get(e));
      cdir_run_stat_o_fail(cfg, run, 0, dst);
      s.state = -1;
      continue;
    }
    if (attr) {
      // A value is set whole: the file-data path would take the attribute
      // driver's answer of 0 for a write that made no progress.
      if (cdir_attr_value_set(cfg, run, dside, dst, s.data, static_cast<int>(s.len)) != 0) s.state = -1;
      else count_written(env, node, s);
      continue;
    }
    os_file_lstat_t st;
    want_attrs(cfg, s.it, &st);
    out->sparse = (s.it->type & OS_FILE_FLAG_SPARSE) != 0 ? 1 : 0;
    if (vbfile_open_new(out, dst, &st) != 0) {
      CDIR_LOG(cdir_file_fail_level(run), "o_open [%s] error: %s", cdir_pathzz_real(cfg, dst, shown),
               vbfile_fail_text(out, run));
      cdir_run_stat_o_fail(cfg, run, 0, dst);
      s.state = -1;
      continue;
    }
    if (vbfile_pwrite(out, s.data, static_cast<int>(s.len), 0) != static_cast<int>(s.len)) {
      CDIR_LOG(cdir_file_fail_level(run), "o_write [%s] error: %s", cdir_pathzz_real(cfg, dst, shown),
               verr2str(run->last_verr.load()));
      cdir_run_stat_o_fail(cfg, run, 0, dst);
      vbfile_discard(out);
      s.state = -1;
      continue;
    }
    if (vbfile_close(out, &st) != 0) {
      CDIR_LOG(cdir_file_fail_level(run), "o_close [%s] error: %s", cdir_pathzz_real(cfg, dst, shown),
               verr2str(run->last_verr.load()));
      cdir_run_stat_o_fail(cfg, run, 0, dst);
      s.state = -1;
      continue;
    }
    count_written(env, node, s);
  }
}

// A share of a chunk's files written locally on a helper thread.
struct WriteShare {
  cdir_node_t *node;
  Small *v;
  uint32_t n;
  cdir_read_ticket_t done;
};

void write_share(const cdir_side_env_t *env, vbfile_t *out, void *arg) {
  WriteShare &w = *static_cast<WriteShare *>(arg);
  write_each(env, w.node, out, w.v, w.n);
}

// Writes the files in hand to a local destination, shared in list order
// between this thread and the helper threads (cdir_readers_post). A share
// never starts at an attribute item: an entry's attributes follow it on
// the same thread, after its data.
void write_spread(libcdir_ctx_t *ctx, cdir_node_t *node, Small *v, uint32_t n) {
  constexpr uint32_t k_share_min = 8;
  constexpr uint32_t k_shares_max = 4;
  const cdir_side_env_t env = run_env(ctx);
  cdir_lane_t scratch;
  vbfile_t *own = cdir_lane_main(ctx, &scratch)->vb[CDIR_DST];
  cdir_readers_t *readers = cdir_readers_of(ctx);
  uint32_t shares = cdir_readers_count(readers) + 1;
  if (shares > k_shares_max) shares = k_shares_max;
  if (shares > n / k_share_min) shares = n / k_share_min;
  if (shares < 2) {
    write_each(&env, node, own, v, n);
    return;
  }
  WriteShare w[k_shares_max];
  uint32_t start = 0;
  uint32_t count = 0;
  for (uint32_t k = 0; k < shares && start < n; k++) {
    uint32_t end = k + 1 == shares ? n : n * (k + 1) / shares;
    while (end < n && cdir_name_is_attr(v[end].it->name)) end++;
    if (end <= start) continue;
    w[count++] = {node, v + start, end - start, {0, NULL}};
    start = end;
  }
  bool posted[k_shares_max] = {};
  for (uint32_t k = 1; k < count; k++) posted[k] = cdir_readers_post(readers, write_share, &w[k], &w[k].done) == 0;
  write_each(&env, node, own, w[0].v, w[0].n);
  for (uint32_t k = 1; k < count; k++) {
    if (posted[k]) cdir_readers_wait(readers, &w[k].done);
    else write_each(&env, node, own, w[k].v, w[k].n);
  }
}

// Starts the write request (command 3) of the chunk: its builder (one
// handed over by the pipe keeps the room an earlier chunk grew) with room
// for the chunk's lines, and the table of which item each line stands for.
// false when memory is short (recorded: the chunk has no text, its items
// fail unsent). Any thread that owns the chunk.
bool write_text_begin(const cdir_side_env_t *env, Chunk &c) {
  c.lines = 0;
  c.made = false;
  if (c.line_item == NULL)
    c.line_item = static_cast<uint32_t *>(os_malloc((c.n + 1) * static_cast<uint32_t>(sizeof(uint32_t))));
  if (c.in_place && c.line_item != NULL) {
    // Room for every line at its longest: a line never has to wait for
    // more, and the request is never moved.
    uint64_t most = 0;
    for (uint32_t i = 0; i < c.n; i++)
      most += libmfile_write_esc_max(static_cast<uint32_t>(strlen(c.v[i].it->name)), 0,
                                     static_cast<uint32_t>(c.v[i].it->size));
    // In whole steps, as the text's room: a buffer given back has the room
    // of the next chunk, and is not grown again.
    most = (most + k_text_step - 1) / k_text_step * k_text_step;
    c.at = most < UINT32_MAX / 2 ? vmfile_req_begin(env->sides[CDIR_DST].batch, &c.req, MFILE_CMD_WRITE_FILE_LIST,
                                                    c.node->dst_path, static_cast<uint32_t>(most))
                                 : NULL;
    if (c.at != NULL) {
      c.made = true;
      c.len = 0;
      c.room = static_cast<uint32_t>(most);
      return true;
    }
  }
  str_builder_t *sb = c.text != NULL ? c.text : str_builder_new();
  c.text = NULL;
  if (sb == NULL || c.line_item == NULL) {
    cdir_verr_check(env->run, VERR_NO_MEMORY);
    str_builder_free(sb);
    return false;
  }
  str_builder_clear(sb);
  uint64_t est = 0;
  for (uint32_t i = 0; i < c.n; i++) est += write_line_estimate(c.v[i].it);
  // Room at once, not grown step by step; the appends grow it if need be.
  // Rounded up to whole steps: a text handed on from an earlier chunk then
  // has the room of the next one, whose estimate differs by a few bytes,
  // and is neither moved nor zeroed again.
  est = (est + k_text_step - 1) / k_text_step * k_text_step;
  if (est < UINT32_MAX / 2) str_builder_reserve(sb, static_cast<unsigned>(est));
  c.text = sb;
  return true;
}

// Adds the line of item i, whose data is in hand, and lets go of the data.
// false when the chunk has no text or memory is short (recorded: the text
// is dropped).
bool write_text_add(const cdir_side_env_t *env, Chunk &c, uint32_t i) {
  Small &s = c.v[i];
  int rc = -1;
  if (c.made || c.text != NULL) {
    os_file_lstat_t st;
    want_attrs(env->cfg, s.it, &st);
    if (c.made) {
      const int w = libmfile_write_line_esc(c.at + c.len, c.room - c.len, s.it->name, &st, s.data, s.len);
      rc = w >= 0 ? 0 : -1;
      if (w >= 0) c.len += static_cast<uint32_t>(w);
    } else {
      rc = libmfile_write_append(c.text, s.it->name, &st, s.data, s.len);
    }
  }
  if (s.data != c.scratch) os_free(s.data);
  s.data = NULL;
  if (rc != 0) {
    if (c.made || c.text != NULL) cdir_verr_check(env->run, VERR_NO_MEMORY);
    str_builder_free(c.text);
    c.text = NULL;
    c.made = false;
    c.lines = 0;
    return false;
  }
  c.line_item[c.lines++] = i;
  return true;
}

// Makes the write request of the chunk's files in hand: its lines in
// c.text and which item each stands for. The files' data is freed once
// encoded.
void write_text(const cdir_side_env_t *env, Chunk &c) {
  if (!write_text_begin(env, c)) return;
  for (uint32_t i = 0; i < c.n; i++)
    if (c.v[i].state == 1 && !write_text_add(env, c, i)) return;
}

// Sends the chunk's write request, made by write_text, on the destination's
// channel; a failure is left for the chunk's collection. The text stays
// with the chunk.
void write_send_text(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  c.sent = -1;
  int rc = c.text != NULL || c.made ? 0 : -1;
  if (rc == 0 && c.lines != 0 && c.made) {
    rc = vmfile_req_send(ch.h, &c.req, c.len);
    if (rc != 0) cdir_batch_send_failed(ctx, ch.h, node->dst_path);
  } else if (rc == 0 && c.lines != 0) {
    const int sent = cdir_batch_send(ctx, ch.h, vmfile_write_file_list, node->dst_path, str_builder_data(c.text),
                                     c.text->len, piece_limit(ctx));
    if (sent < 0 || static_cast<uint32_t>(sent) != c.lines) rc = -1;
  }
  c.conn = ch.h->reconnects;
  if (rc == 0) c.sent = 1;
  else c.lines = 0;
}

// Sends an upload's chunk (its request made ahead) and holds the next one
// back for its time at the rate limit.
void write_send_paced(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  write_send_text(ctx, node, ch, c);
  if (c.sent > 0 && ctx->run.pace_limit != 0) cdir_pace(&ctx->run, chunk_data(c, false));
}

// Makes and sends the write request of the chunk's files in hand.
void write_send(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  const cdir_side_env_t env = run_env(ctx);
  write_text(&env, c);
  write_send_text(ctx, node, ch, c);
  str_builder_free(c.text);
  c.text = NULL;
}

// Collects the write results of the chunk: one line per line sent, in
// order. 0, or -1 when the request or its reply failed.
int write_collect(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c) {
  const int lost = lost_request(ctx, node, ch, c, false);
  if (lost != 0) return lost == 2 ? 0 : -1;
  if (c.lines == 0) return 0;
  const cdir_side_env_t env = run_env(ctx);
  Small *v = c.v;
  const uint32_t lines = c.lines;
  char name[CDIR_PATH_SIZE + 32];
  snprintf(name, sizeof name, "write_add_list [%s]", node->dst_path);
  Reply &r = ch.r;
  uint32_t got = 0;
  int rc = 0;
  if (!reply_reuse(r, ctx, ch.h, name, 64 * 1024)) rc = -1;
  while (rc == 0 && got < lines) {
    char *p = r.buf + r.pos;
    char *nl = static_cast<char *>(memchr(p, '\n', r.have - r.pos));
    if (nl == NULL) {
      if (reply_more(r) < 0) rc = -1;
      continue;
    }
    int used = 0;
    mfile_write_ret_t wr;
    memset(&wr, 0, sizeof wr);
    if (libmfile_write_get_info(p, static_cast<int>(nl - p + 1), &used, &wr) != 0) {
      CDIR_LOG(LOG2_ERR, "%s error: reply line not understood", name);
      cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
      rc = -1;
      break;
    }
    r.pos += static_cast<uint32_t>(nl - p + 1);
    Small &s = v[c.line_item[got++]];
    if (wr.result == 1 && (wr.code == os_verr_get(ELOOP) || wr.code == os_verr_get(EISDIR)) &&
        !cdir_name_is_attr(s.it->name)) {
      // A link or a directory stands at the name: the service never writes
      // over one, the per-file way clears it first, as it does every type
      // change (a directory that still holds entries stays, refused).
      s.state = 3;
    } else if (wr.result == 1 || wr.result == 2) {
      fail_item(ctx, node, s, false, cdir_reason(wr.code), wr.code);
      if (cdir_need_exit(&ctx->run)) rc = -1;
    } else if (wr.result != 0 || wr.code < 0 || static_cast<uint32_t>(wr.code) != s.len) {
      // A reply that does not say all the data went is no success.
      fail_item(ctx, node, s, false, "short write", VERR_INVALID_DATA);
    } else {
      count_written(&env, node, s);
    }
  }
  if (rc != 0 && r.renewed) {
    redo_items(c, false, got, lines);
    return 0;
  }
  if (rc == 0 && r.have > r.pos) {
    // More results than lines: which line each stands for is not known,
    // so the files are not counted as written (the next run looks at them
    // again), and the channel starts afresh.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s error: more replies than lines", name);
    for (uint32_t i = 0; i < got; i++) {
      Small &s = v[c.line_item[i]];
      if (s.state != -1 && s.state != 3) fail_item(ctx, node, s, false, k_unasked, VERR_PROTOCOL);
    }
    rc = -1;
  }
  for (uint32_t i = got; i < lines; i++) fail_item(ctx, node, v[c.line_item[i]], false, reply_why(r), r.code);
  // A stop seen in a result ends the collection early: what is left of this
  // reply would meet the next chunk.
  if (rc != 0) {
    channel_out_of_step(ch);
  }
  return rc;
}

// ---- Comparing -----------------------------------------------------------------------------

// Sends the hash request (command 10) of the chunk's files on ch, for dir;
// a failure is left for the chunk's collection, whose files then go the
// per-file way.
void hash_send(libcdir_ctx_t *ctx, Channel &ch, Chunk &c, const char *dir) {
  str_builder_t *sb = str_builder_new();
  c.sent = -1;
  if (sb == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    return;
  }
  for (uint32_t i = 0; i < c.n; i++)
    str_builder_printf(sb, "%s\t%u\n", c.v[i].it->name, static_cast<unsigned>(c.v[i].it->size));
  const int rc = cdir_batch_send(ctx, ch.h, vmfile_hash_file_list, dir, str_builder_data(sb), sb->len, piece_limit(ctx));
  str_builder_free(sb);
  c.conn = ch.h->reconnects;
  if (rc >= 0 && static_cast<uint32_t>(rc) == c.n) c.sent = 1;
}

// Collects the digests the hash request of the chunk brought from side's
// channel ch: one line per file, in order. A file whose line says it could
// not be read, or read another size, keeps no digest (the per-file way
// then decides). 0, or -1 when the reply made no sense (recorded) or ended
// early; a request that was not sent or whose results were lost leaves its
// files to the per-file way.
int hash_collect(libcdir_ctx_t *ctx, cdir_node_t *node, Channel &ch, Chunk &c, int side) {
  if (c.sent <= 0 || ch.failed_conn == c.conn + 1 || c.conn != ch.h->reconnects) return 0;
  char name[CDIR_PATH_SIZE + 32];
  snprintf(name, sizeof name, "hash_list [%s]", side == CDIR_SRC ? node->src_path : node->dst_path);
  Reply &r = ch.r;
  if (!reply_reuse(r, ctx, ch.h, name, 64 * 1024)) {
    channel_out_of_step(ch);
    return -1;
  }
  uint32_t got = 0;
  int rc = 0;
  while (got < c.n) {
    uint32_t used = 0;
    mfile_hash_ret_t hr;
    const int st = libmfile_hash_get_info(r.buf + r.pos, r.have - r.pos, &used, &hr);
    if (st < 0) {
      CDIR_LOG(LOG2_ERR, "%s error: reply line not understood", name);
      cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
      rc = -1;
      break;
    }
    if (st > 0) {
      if (reply_more(r) < 0) {
        rc = -1;
        break;
      }
      continue;
    }
    r.pos += used;
    Small &s = c.v[got++];
    if (hr.code == 0 && hr.size == s.it->size) memcpy(s.digest[side], hr.digest, sizeof hr.digest);
  }
  if (rc == 0 && r.have > r.pos) {
    CDIR_LOG(LOG2_ERR, "%s error: more replies than lines", name);
    cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
  }
  if (rc != 0 && !r.renewed) channel_out_of_step(ch);
  return r.renewed ? 0 : rc;
}

// Digests side's local copies of the chunk's files through vb, a file-data
// object of that side. A source read is checked to be the entry listed and
// unchanged; a file that cannot be had as listed keeps no digest.
void hash_local(const cdir_side_env_t *env, cdir_node_t *node, vbfile_t *vb, Chunk &c, int side) {
  const cdir_settings_t *cfg = env->cfg;
  cdir_run_state_t *run = env->run;
  uint64_t most = 0;
  for (uint32_t i = 0; i < c.n; i++)
    if (c.v[i].it->size > most) most = c.v[i].it->size;
  char *buf = most < UINT32_MAX / 2 ? static_cast<char *>(os_malloc(static_cast<uint32_t>(most) + 1)) : NULL;
  if (buf == NULL) {
    cdir_verr_check(run, VERR_NO_MEMORY);
    return;
  }
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < c.n && !cdir_need_exit(run); i++) {
    Small &s = c.v[i];
    if (s.state != 0 || !build_paths(run, node, s.it, src, dst)) continue;
    const char *path = side == CDIR_SRC ? src : dst;
    if (vbfile_open_read(vb, path) != 0) continue;
    const uint32_t want = static_cast<uint32_t>(s.it->size);
    uint32_t got = 0;
    int r = 1;
    // One byte past the listed size tells a destination that grew since;
    // the source's check after the read tells that of the source.
    // A short read of a regular file is its end.
    const uint32_t end = side == CDIR_SRC ? want : want + 1;
    while (r > 0 && got < end) {
      const int ask = static_cast<int>(end - got);
      r = vbfile_pread(vb, buf + got, ask, got);
      if (r > 0) got += static_cast<uint32_t>(r);
      if (r < ask) break;
    }
    const int moved = side == CDIR_SRC && r >= 0 ? vbfile_read_check(vb, s.it, src) : 0;
    vbfile_close(vb, NULL);
    if (moved == -2) {
      cdir_run_stat_i_fail(cfg, run, 0, src);
      s.state = -1;
    } else if (r >= 0 && moved == 0 && got == want) {
      libmfile_data_digest(buf, want, s.digest[side]);
    }
  }
  os_free(buf);
}

// ---- One routine for every side combination -------------------------------------------

// Entries of the pipe (chunks and steps), at most.
constexpr uint32_t k_slots = 4 * k_window;

}  // namespace

// The run's chunks on their way, oldest first, across the calls of
// batch_file_list: a directory's last results and its end steps are
// collected while the next directory's chunks go out. Made on first use,
// the command server's alone; freed at the context's end.
struct cdir_batch_pipe_s {
  libcdir_ctx_t *ctx;
  cdir_side_env_t env;      // what the readers' steps are given of the run
  cdir_readers_t *readers;  // the run's readers, taken at the first upload chunk; NULL: none
  bool src_batched;
  bool dst_batched;
  Channel ch[2];
  Chunk q[k_slots];
  uint32_t head;
  uint32_t count;   // entries, chunks and steps
  uint32_t chunks;  // chunks among them
  uint64_t text;    // their estimated text (Chunk.text_est)
  uint32_t unsent;  // entries from the head whose request went out (the rest wait)
  uint32_t group;   // the number of the latest call (from 1)
  // The latest call one of whose chunks failed (0: none). No chunk of that
  // call is started after the failure; the other calls go on.
  uint32_t failed_group;
  // Write texts sent and emptied, their room kept for the next chunks: a
  // text of a quarter megabyte grown anew per chunk costs its page faults
  // and its zeroing every time.
  str_builder_t *spare[k_window];
  uint32_t spares;
  // Requests made in place, sent and given back, or their empty records.
  vmfile_req_t spare_req[k_window];
  uint32_t spare_reqs;
};

namespace {

using Pipe = cdir_batch_pipe_s;

// The read and encode step of an upload's chunk, on a reader or here: each
// file is encoded as soon as it is read, from one buffer the chunk's files
// share.
void chunk_make(const cdir_side_env_t *env, vbfile_t *in, void *arg) {
  Chunk &c = *static_cast<Chunk *>(arg);
  if (!write_text_begin(env, c)) {
    read_each(env, c.node, in, c.v, c.n);
    return;
  }
  uint64_t most = 1;
  for (uint32_t i = 0; i < c.n; i++)
    if (c.v[i].it->size > most) most = c.v[i].it->size;
  // Items are at most half a block; without the buffer each file gets a block of its own.
  c.scratch = most <= UINT32_MAX / 2 ? static_cast<char *>(os_malloc(static_cast<uint32_t>(most))) : NULL;
  read_each(env, c.node, in, c.v, c.n, &c);
  os_free(c.scratch);
  c.scratch = NULL;
}

void chunk_failed(Pipe &p, const Chunk &c) { p.failed_group = c.group; }

// Takes the chunk's text and its request back into the spares (or frees
// them).
void text_recycle(Pipe &p, Chunk &c) {
  c.made = false;
  if (c.req.back != NULL) {
    if (p.spare_reqs < k_window) p.spare_req[p.spare_reqs++] = c.req;
    else vmfile_req_free(p.ch[CDIR_DST].h, &c.req);
    c.req.back = NULL;
  }
  if (c.text == NULL) return;
  if (p.spares < k_window) p.spare[p.spares++] = c.text;
  else str_builder_free(c.text);
  c.text = NULL;
}

// Sends, in order, the upload's chunks whose request is made; waits for the
// make step of the first need entries from the head. The requests of a
// remote source's chunks went out when they started.
void pipe_send(Pipe &p, uint32_t need) {
  libcdir_ctx_t *ctx = p.ctx;
  if (p.src_batched) {
    p.unsent = p.count;
    return;
  }
  while (p.unsent < p.count) {
    Chunk &c = p.q[(p.head + p.unsent) % k_slots];
    if (c.step != NULL) {
      if (c.request != NULL && !cdir_need_exit(&ctx->run)) {
        c.sent = c.request(ctx, c.step_arg) == 0 ? 1 : -1;
        c.conn = p.ch[CDIR_DST].h->reconnects;
      }
      p.unsent++;
      continue;
    }
    if (c.compare) {
      if (!cdir_need_exit(&ctx->run)) hash_send(ctx, p.ch[CDIR_DST], c, c.node->dst_path);
      p.unsent++;
      continue;
    }
    if (c.queued) {
      if (cdir_readers_ran(&c.ready) == 0 && p.unsent >= need) return;
      cdir_readers_wait(p.readers, &c.ready);
      c.queued = false;
    }
    if (!cdir_need_exit(&ctx->run)) write_send_paced(ctx, c.node, p.ch[CDIR_DST], c);
    text_recycle(p, c);
    if (c.sent < 0) chunk_failed(p, c);
    p.unsent++;
  }
}

// The next free entry, its fields cleared.
Chunk &pipe_push(Pipe &p, uint32_t group) {
  Chunk &c = p.q[(p.head + p.count) % k_slots];
  memset(&c, 0, sizeof c);
  c.group = group;
  p.count++;
  return c;
}

// A new chunk of items[0..n) of node in the pipe, or NULL (the group
// failed: no memory).
Chunk *chunk_new(Pipe &p, cdir_node_t *node, cdir_file_range_t per_file, uint32_t group, mstat_item_t **items,
                 uint32_t n, uint32_t text_est) {
  Small *v = static_cast<Small *>(os_malloc0(n * static_cast<uint32_t>(sizeof(Small))));
  if (v == NULL) {
    cdir_verr_check(&p.ctx->run, VERR_NO_MEMORY);
    p.failed_group = group;
    return NULL;
  }
  for (uint32_t i = 0; i < n; i++) v[i].it = items[i];
  Chunk &c = pipe_push(p, group);
  c.v = v;
  c.n = n;
  c.node = node;
  c.per_file = per_file;
  c.text_est = text_est;
  return &c;
}

// Reads items[0..n) of node (or sends their read request) and, reading
// locally, makes their write request (on a reader when there are some).
void chunk_start(Pipe &p, cdir_node_t *node, cdir_file_range_t per_file, uint32_t group, mstat_item_t **items,
                 uint32_t n, uint32_t text_est) {
  libcdir_ctx_t *ctx = p.ctx;
  Chunk *made = chunk_new(p, node, per_file, group, items, n, text_est);
  if (made == NULL) return;
  Chunk &c = *made;
  p.chunks++;
  p.text += text_est;
  if (p.src_batched) {
    read_send(ctx, node, p.ch[CDIR_SRC], c);
    if (c.sent < 0) chunk_failed(p, c);
    return;
  }
  if (p.readers == NULL) p.readers = cdir_readers_of(ctx);
  if (p.spares != 0) c.text = p.spare[--p.spares];
  // The request is made in a buffer the channel has done with, when it
  // has one: the pipe's steady state touches no new memory.
  c.in_place = true;
  if (p.spare_reqs != 0) c.req = p.spare_req[--p.spare_reqs];
  vmfile_req_reclaim(p.ch[CDIR_DST].h, &c.req);
  if (cdir_readers_post(p.readers, chunk_make, &c, &c.ready) == 0) {
    c.queued = true;
  } else {
    cdir_lane_t scratch;
    chunk_make(&p.env, cdir_lane_main(ctx, &scratch)->vb[CDIR_SRC], &c);
  }
  pipe_send(p, 0);
}

// The local side's digests of a compare chunk, on a helper (vb its object
// on the local side) or here.
void compare_make(const cdir_side_env_t *env, vbfile_t *vb, void *arg) {
  Chunk &c = *static_cast<Chunk *>(arg);
  const int side = env->sides[CDIR_SRC].ops->local_files ? CDIR_SRC : CDIR_DST;
  hash_local(env, c.node, vb, c, side);
}

// Starts the compare chunk of items[0..n) of node: its hash request goes to
// a remote source now, to an upload's destination in its turn.
void compare_start(Pipe &p, cdir_node_t *node, cdir_file_range_t per_file, uint32_t group, mstat_item_t **items,
                   uint32_t n, uint32_t text_est) {
  libcdir_ctx_t *ctx = p.ctx;
  Chunk *made = chunk_new(p, node, per_file, group, items, n, text_est);
  if (made == NULL) return;
  Chunk &c = *made;
  c.compare = true;
  p.chunks++;
  p.text += text_est;
  if (p.src_batched) hash_send(ctx, p.ch[CDIR_SRC], c, node->src_path);
  // The local side's digests are made on a helper while the daemon works.
  if (p.src_batched != p.dst_batched) {
    if (p.readers == NULL) p.readers = cdir_readers_of(ctx);
    c.queued = cdir_readers_post(p.readers, compare_make, &c, &c.ready) == 0;
  }
  if (!p.src_batched) pipe_send(p, 0);
}

// Collects a compare chunk: each side's digests, from its batch service
// (the second of two remote sides asked now, behind what its channel
// already answered) or read here; a file whose two digests agree is done,
// counted and traced as compared; the others go the per-file way. 0, or
// -1 when a reply failed.
int compare_finish(Pipe &p, Chunk &c) {
  libcdir_ctx_t *ctx = p.ctx;
  int rc = 0;
  // One side local: its digests were made on a helper, or are made now.
  if (p.src_batched != p.dst_batched && !c.queued && !cdir_need_exit(&ctx->run)) {
    cdir_lane_t scratch;
    const int side = p.src_batched ? CDIR_DST : CDIR_SRC;
    hash_local(&p.env, c.node, cdir_lane_main(ctx, &scratch)->vb[side], c, side);
  }
  if (p.src_batched) rc = hash_collect(ctx, c.node, p.ch[CDIR_SRC], c, CDIR_SRC);
  if (p.dst_batched && rc == 0 && !cdir_need_exit(&ctx->run)) {
    // A second remote side is asked now, behind what its channel answered.
    if (p.src_batched) hash_send(ctx, p.ch[CDIR_DST], c, c.node->dst_path);
    rc = hash_collect(ctx, c.node, p.ch[CDIR_DST], c, CDIR_DST);
  }
  char src[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < c.n; i++) {
    Small &s = c.v[i];
    if (s.state != 0) continue;
    if (rc == 0 && s.digest[CDIR_SRC][0] != '\0' && strcmp(s.digest[CDIR_SRC], s.digest[CDIR_DST]) == 0) {
      cdir_path_build_zz(src, sizeof src, c.node->src_path, s.it->name);
      cdir_run_stat_open(&ctx->cfg, &ctx->run, 0, src);
      // Left as it was: no new file, so its attribute items need not go.
      s.it->flags &= static_cast<uint16_t>(~CDIR_ITEM_REWRITTEN);
      s.state = 2;
    } else {
      s.state = 3;
    }
  }
  return rc;
}

// Collects the chunk's results, writes what it read, traces what was done
// and frees its items.
void chunk_finish(Pipe &p, Chunk &c) {
  libcdir_ctx_t *ctx = p.ctx;
  int rc = 0;
  if (c.compare) {
    if (!cdir_need_exit(&ctx->run)) rc = compare_finish(p, c);
  } else if (p.src_batched) {
    rc = read_collect(ctx, c.node, p.ch[CDIR_SRC], c);
    if (rc == 0 && !cdir_need_exit(&ctx->run)) {
      if (p.dst_batched) {
        // Both sides remote: the write goes straight after its read.
        write_send(ctx, c.node, p.ch[CDIR_DST], c);
        rc = write_collect(ctx, c.node, p.ch[CDIR_DST], c);
      } else {
        write_spread(ctx, c.node, c.v, c.n);
      }
    }
  } else if (c.sent != 0 && !cdir_need_exit(&ctx->run)) {
    rc = write_collect(ctx, c.node, p.ch[CDIR_DST], c);
  }
  // The trace says what was done, in list order.
  for (uint32_t i = 0; i < c.n; i++) {
    if (c.v[i].state == 2) cdir_trace_file_ops(ctx, c.node, c.v[i].it, CDIR_OP_COPY, NULL, NULL);
    // Failed, or never got its turn.
    if (c.v[i].state != 2 && c.v[i].state != 3) c.v[i].it->flags |= CDIR_ITEM_NOT_WRITTEN;
    // In list order: the per-file way traces what it did itself.
    if (c.v[i].state == 3 && !cdir_need_exit(&ctx->run)) c.per_file(ctx, c.node, &c.v[i].it, 1);
    os_free(c.v[i].data);
  }
  os_free(c.v);
  os_free(c.line_item);
  text_recycle(p, c);
  if (rc != 0) chunk_failed(p, c);
}

// Takes the oldest entry off the pipe: collects a chunk, or runs a step
// (after the entry left, so that the step may use the pipe itself).
void pipe_finish_one(Pipe &p) {
  pipe_send(p, 1);
  // A reader's make step is over (pipe_send waited for it; a compare
  // chunk's is waited for here): the entry moves out of its slot.
  Chunk &slot = p.q[p.head];
  if (slot.compare && slot.queued) cdir_readers_wait(p.readers, &slot.ready);
  Chunk c = slot;
  memset(&slot, 0, sizeof slot);
  p.head = (p.head + 1) % k_slots;
  p.count--;
  p.unsent--;
  if (c.step != NULL) {
    int state = p.failed_group == c.group ? 1 : 0;
    if (c.request != NULL) {
      // Its results are next on the channel unless it never went out or
      // went on a session since lost (or behind a collection given up).
      const Channel &ch = p.ch[CDIR_DST];
      state = c.sent <= 0 ? 1 : ch.failed_conn == c.conn + 1 || c.conn != ch.h->reconnects ? 2 : 0;
    }
    c.step(p.ctx, c.step_arg, state);
    return;
  }
  p.chunks--;
  p.text -= c.text_est;
  chunk_finish(p, c);
}

void pipe_drain(Pipe &p) {
  while (p.count != 0) pipe_finish_one(p);
}

// The run's pipe for the sides' batched halves; one whose halves differ is
// run out first. NULL when memory is short.
Pipe *pipe_of(libcdir_ctx_t *ctx, bool src_batched, bool dst_batched) {
  Pipe *p = ctx->copy.batch_pipe;
  if (p != NULL && (p->src_batched != src_batched || p->dst_batched != dst_batched)) {
    pipe_drain(*p);
    p->src_batched = src_batched;
    p->dst_batched = dst_batched;
  }
  if (p != NULL) return p;
  p = static_cast<Pipe *>(os_malloc0(sizeof(Pipe)));
  if (p == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    return NULL;
  }
  p->ctx = ctx;
  p->env = run_env(ctx);
  p->src_batched = src_batched;
  p->dst_batched = dst_batched;
  p->ch[CDIR_SRC].h = ctx->sides[CDIR_SRC].batch;
  p->ch[CDIR_DST].h = ctx->sides[CDIR_DST].batch;
  ctx->copy.batch_pipe = p;
  return p;
}

// leave: the call's last chunks stay on the pipe (the caller queues what
// must follow them with cdir_batch_after); else the pipe is run out.
int batch_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n,
                    cdir_file_range_t per_file, bool src_batched, bool dst_batched, bool leave) {
  // No channel, nothing to batch on that side.
  src_batched = src_batched && ctx->sides[CDIR_SRC].batch != NULL;
  dst_batched = dst_batched && ctx->sides[CDIR_DST].batch != NULL;
  // A dry run sends nothing: the per-file path traces the plan.
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 || (!src_batched && !dst_batched)) {
    cdir_batch_drain(ctx);
    per_file(ctx, node, items, n);
    return cdir_need_exit(&ctx->run) ? -1 : 0;
  }
  Pipe *pp = pipe_of(ctx, src_batched, dst_batched);
  if (pp == NULL) return -1;
  Pipe &p = *pp;
  if (++p.group == 0) p.group = 1;
  const uint32_t group = p.group;
  // Under a rate limit a chunk holds at most one paced step of data: the
  // pipe sends it at once and waits its time after it.
  const uint32_t step = cdir_pace_step(&ctx->run, k_chunk_text);
  uint32_t limit = piece_limit(ctx) < k_chunk_text ? piece_limit(ctx) : k_chunk_text;
  if (step < k_chunk_text && PL_BASE64_ENCODE_LEN(step) + k_line_room < limit)
    limit = PL_BASE64_ENCODE_LEN(step) + k_line_room;
  uint32_t i = 0;
  while (i < n && p.failed_group != group && !cdir_need_exit(&ctx->run)) {
    uint32_t j = i;
    if (comparable(ctx, items[i])) {
      // Compared by digest, many files to a request: one line each.
      uint64_t est = 0;
      while (j < n && comparable(ctx, items[j]) && j - i < k_compare_items &&
             (j == i || est + hash_line_estimate(items[j]) <= limit)) {
        est += hash_line_estimate(items[j]);
        j++;
      }
      while (p.chunks == k_window || p.count == k_slots || (p.chunks != 0 && p.text + est > k_pipe_text))
        pipe_finish_one(p);
      if (p.failed_group == group) break;
      compare_start(p, node, per_file, group, items + i, j - i, static_cast<uint32_t>(est));
      i = j;
      continue;
    }
    if (!batchable(ctx, node, items[i], dst_batched)) {
      // What goes file by file keeps its place in the list.
      pipe_drain(p);
      if (p.failed_group == group) break;
      while (j < n && !batchable(ctx, node, items[j], dst_batched) && !comparable(ctx, items[j])) j++;
      per_file(ctx, node, items + i, j - i);
      i = j;
      continue;
    }
    // A chunk fits one request piece, so it is one request.
    uint64_t est = 0;
    while (j < n && batchable(ctx, node, items[j], dst_batched) && (j == i || est + write_line_estimate(items[j]) <= limit)) {
      est += write_line_estimate(items[j]);
      j++;
    }
    while (p.chunks == k_window || p.count == k_slots || (p.chunks != 0 && p.text + est > k_pipe_text))
      pipe_finish_one(p);
    if (p.failed_group == group) break;
    chunk_start(p, node, per_file, group, items + i, j - i, est < UINT32_MAX ? static_cast<uint32_t>(est) : UINT32_MAX);
    i = j;
  }
  if (!leave) pipe_drain(p);
  return p.failed_group == group || cdir_need_exit(&ctx->run) ? -1 : 0;
}

}  // namespace

void cdir_batch_after(libcdir_ctx_t *ctx, cdir_flow_end_t step, void *arg) {
  Pipe *p = ctx->copy.batch_pipe;
  if (p == NULL || p->count == 0) {
    step(ctx, arg, 0);
    return;
  }
  if (p->count == k_slots) pipe_finish_one(*p);
  Chunk &c = pipe_push(*p, p->group);
  c.step = step;
  c.step_arg = arg;
}

int cdir_batch_request(libcdir_ctx_t *ctx, int (*request)(libcdir_ctx_t *ctx, void *arg), cdir_flow_end_t end,
                       void *arg) {
  // Only an upload's pipe sends its requests in list order as they are
  // made; the other forms send a write once its read is in.
  if (ctx->cfg.side != CDIR_SIDE_LR || ctx->sides[CDIR_DST].batch == NULL || (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0)
    return -1;
  Pipe *p = pipe_of(ctx, false, true);
  if (p == NULL) return -1;
  if (p->count == k_slots) pipe_finish_one(*p);
  Chunk &c = pipe_push(*p, p->group);
  c.step = end;
  c.step_arg = arg;
  c.request = request;
  pipe_send(*p, 0);
  return 0;
}

int cdir_batch_busy(const libcdir_ctx_t *ctx) {
  const Pipe *p = ctx->copy.batch_pipe;
  return p != NULL && p->count != 0 ? 1 : 0;
}

void cdir_batch_drain(libcdir_ctx_t *ctx) {
  if (ctx->copy.batch_pipe != NULL) pipe_drain(*ctx->copy.batch_pipe);
}

void cdir_batch_pipe_free(libcdir_ctx_t *ctx) {
  Pipe *p = ctx->copy.batch_pipe;
  if (p == NULL) return;
  pipe_drain(*p);
  for (uint32_t i = 0; i < p->spares; i++) str_builder_free(p->spare[i]);
  for (uint32_t i = 0; i < p->spare_reqs; i++) vmfile_req_free(p->ch[CDIR_DST].h, &p->spare_req[i]);
  os_free(p->ch[CDIR_SRC].r.buf);
  os_free(p->ch[CDIR_DST].r.buf);
  os_free(p);
  ctx->copy.batch_pipe = NULL;
}

int cdir_batch_name_ok(const char *dir, const char *ename) {
  if (rdir_name_is_safe(ename, 1)) return 1;
  CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%s] error: not one entry name, refused", dir != NULL ? dir : "",
           ename != NULL ? ename : "");
  return 0;
}

void cdir_batch_send_failed(libcdir_ctx_t *ctx, vmfile_t *h, const char *path) {
  // A daemon's refusal (a read-only user, a budget) says why itself; a
  // daemon gone for good is the lost daemon's one line and class, not a
  // time-out of every line the request held.
  if (h->url != NULL && (cdir_side_need_reconnect(h->cerr.code) || h->cerr.code == VERR_AUTHENTICATION_FAILED))
    cdir_side_lost(&ctx->run, h->url, &h->cerr);
  else if (h->remote != NULL && h->cerr.code != 0)
    CDIR_LOG(LOG2_ERR, "[%s] error: %s", path, vperror_str(&h->cerr));
  else
    CDIR_LOG(cdir_fail_level(&ctx->run, 0), "[%s] error: batch request not sent", path);
}

int cdir_batch_send(libcdir_ctx_t *ctx, vmfile_t *h, int (*send)(vmfile_t *, const char *, const char *),
                    const char *path, const char *text, uint32_t len, uint32_t limit) {
  if (h == NULL || text == NULL || limit == 0) return -1;
  // A text that fits one request goes as it lies (it ends in a NUL).
  char *piece = NULL;
  if (len > limit || text[len] != '\0') {
    piece = static_cast<char *>(os_malloc(limit + 1));
    if (piece == NULL) {
      cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
      return -1;
    }
  }
  int lines = 0;
  uint32_t pos = 0;
  while (pos < len) {
    uint32_t take = len - pos;
    if (take > limit) {
      const char *cut = static_cast<const char *>(memrchr(text + pos, '\n', limit));
      if (cut == NULL) {
        CDIR_LOG(LOG2_ERR, "[%s] error: a batch line is longer than %u bytes", path, limit);
        cdir_verr_check(&ctx->run, VERR_BUFFER_TOO_SMALL);
        lines = -1;
        break;
      }
      take = static_cast<uint32_t>(cut - (text + pos)) + 1;
    }
    const char *req = text;
    if (piece != NULL) {
      memcpy(piece, text + pos, take);
      piece[take] = '\0';
      req = piece;
    }
    if (send(h, path, req) != 0) {
      cdir_batch_send_failed(ctx, h, path);
      lines = -1;
      break;
    }
    for (const char *q = req, *end = req + take; (q = static_cast<const char *>(memchr(q, '\n', end - q))) != NULL; q++)
      lines++;
    pos += take;
    if (pos < len && cdir_need_exit(&ctx->run)) {
      lines = -1;
      break;
    }
  }
  // The pieces that went out bring results nobody will ask for.
  if (lines < 0 && pos > 0) vmfile_abandon(h);
  os_free(piece);
  return lines;
}

int cdir_batch_codes(libcdir_ctx_t *ctx, vmfile_t *h, const char *name, int32_t *codes, uint32_t count) {
  if (count == 0) return 0;
  Reply r;
  if (!reply_open(r, ctx, h, name, 64 * 1024)) return -1;
  uint32_t got = 0;
  int rc = 0;
  while (got < count) {
    char *p = r.buf + r.pos;
    char *tab = static_cast<char *>(memchr(p, '\t', r.have - r.pos));
    if (tab == NULL) {
      if (reply_more(r) < 0) {
        rc = r.renewed ? 1 : -1;
        // A request the daemon refused as a whole fails each line it held
        // with the refusal's own reason, not with a time-out of each.
        if (!r.renewed && r.code != 0)
          for (uint32_t i = got; i < count; i++) codes[i] = r.code;
        break;
      }
      continue;
    }
    *tab = '\0';
    char *end = NULL;
    const long c = strtol(p, &end, 10);
    if (end == p || *end != '\0' || c < INT32_MIN || c > INT32_MAX) {
      CDIR_LOG(LOG2_ERR, "%s error: reply code [%s] not understood", name, p);
      cdir_verr_check(&ctx->run, VERR_INVALID_DATA);
      rc = -1;
      break;
    }
    codes[got++] = static_cast<int32_t>(c);
    r.pos = static_cast<uint32_t>(tab - r.buf) + 1;
  }
  if (rc == 0 && r.have > r.pos) {
    // More results than lines: none of them can be matched to its line.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s error: more replies than lines", name);
    for (uint32_t i = 0; i < got; i++) codes[i] = VERR_PROTOCOL;
    vmfile_abandon(h);
  }
  if (rc < 0) vmfile_abandon(h);
  os_free(r.buf);
  return rc < 0 ? -1 : static_cast<int>(got);
}

int cdir_rl_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file) {
  return batch_file_list(ctx, node, items, n, per_file, true, false, false);
}

int cdir_lr_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file) {
  return batch_file_list(ctx, node, items, n, per_file, false, true, false);
}

int cdir_rr_file_list(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n, cdir_file_range_t per_file) {
  return batch_file_list(ctx, node, items, n, per_file, true, true, false);
}

int cdir_batch_file_list_send(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n,
                              cdir_file_range_t per_file) {
  const int side = ctx->cfg.side;
  const bool src = side == CDIR_SIDE_RL || side == CDIR_SIDE_RR;
  const bool dst = side == CDIR_SIDE_LR || side == CDIR_SIDE_RR;
  return batch_file_list(ctx, node, items, n, per_file, src, dst, true);
}

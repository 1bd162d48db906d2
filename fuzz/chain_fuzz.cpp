// Extent chains against a peer: the cpread and cpwrite batch replies come
// from the input (a server's answer), and the two executors run requests from
// the input against an in-memory file.
#include "fuzz_common.h"

#include "libpal/rt/utils/file_chain.h"

#include <algorithm>

namespace {

constexpr uint64_t kFileMax = 1u << 20;

// Passed as the opaque handle to the callbacks below. Direct reads and writes go to file, while
// the batch calls are answered with the two prepared replies, whatever the request says.
struct Peer {
  std::vector<uint8_t> file;
  std::string read_reply;
  std::string write_reply;
  bool fail;
};

int mem_pread(void *h, void *buf, int len, uint64_t off) {
  Peer *p = (Peer *)h;
  if (len < 0) return -1;
  // Reads behave as on a real file: with 4096 bytes, 10 bytes from offset 4090 come back as 6, and
  // a read at or past the end gives 0.
  if (off >= p->file.size()) return 0;
  const size_t n = std::min<size_t>((size_t)len, p->file.size() - (size_t)off);
  memcpy(buf, p->file.data() + off, n);
  return (int)n;
}

int mem_pwrite(void *h, const void *buf, int len, uint64_t off) {
  Peer *p = (Peer *)h;
  // The offset is tested first so that kFileMax - off can't wrap, and the length is compared
  // without adding it to the offset, which could overflow for a huge one. The cap also bounds how
  // far a write can grow the vector.
  if (len < 0 || off > kFileMax || (uint64_t)len > kFileMax - off) return -1;
  if (p->file.size() < off + (size_t)len) p->file.resize(off + (size_t)len);
  memcpy(p->file.data() + off, buf, (size_t)len);
  return len;
}

int reply(const std::string &r, bool fail, void *rsp, int cap) {
  if (fail) return -1;
  const int n = (int)std::min<size_t>(r.size(), (size_t)cap);
  memcpy(rsp, r.data(), (size_t)n);
  return n;
}
int peer_cpread(void *h, const void *, int, void *rsp, int cap) {
  Peer *p = (Peer *)h;
  return reply(p->read_reply, p->fail, rsp, cap);
}
int peer_cpwrite(void *h, const void *, int, void *rsp, int cap) {
  Peer *p = (Peer *)h;
  return reply(p->write_reply, p->fail, rsp, cap);
}

void io_error(void *, vperror_t *e) { VPERROR_SET(e, -1, "%s", "io"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  Peer peer;
  peer.file.assign(4096 + in.size(8192), 0);
  for (size_t i = 0; i < peer.file.size(); i++) peer.file[i] = (uint8_t)(i * 7);
  // Both top bits must be set, so a quarter of the selector values make the batch calls fail and
  // the others get the reply bytes.
  peer.fail = (sel & 0x40) != 0 && (sel & 0x80) != 0;

  if (sel & 1) {
    // Executors: the request comes from the peer.
    const int cap = (int)in.size(65536, 1);
    std::string req = in.rest();
    FuzzBuf r(req.size());
    memcpy(r.get(), req.data(), req.size());
    FuzzBuf rsp((size_t)cap);
    file_chain_io_t io;
    vperror_t e;
    memset(&e, 0, sizeof e);
    // With sim set the executor gets no I/O table at all, so the callbacks filled in below go
    // unused.
    const bool sim = (sel & 2) != 0;
    int got;
    if (sel & 4) {
      io.proc.pwrite = mem_pwrite;
      io.error = io_error;
      got = file_chain_cpwrite_buf(&peer, sim ? NULL : &io, r.get(), (int)req.size(), rsp.get(), cap, &e);
    } else {
      io.proc.pread = mem_pread;
      io.error = io_error;
      got = file_chain_cpread_buf(&peer, sim ? NULL : &io, r.get(), (int)req.size(), rsp.get(), cap, &e);
    }
    // Just the upper bound is checked; a negative result for a refused request passes.
    FUZZ_CHECK(got <= cap);
    return 0;
  }

  file_chain_t chain;
  memset(&chain, 0, sizeof chain);
  // Bit 0 is clear on this path and bits 1 to 3 choose the mode: 0x0A means batch reads and dual
  // without batch writes.
  chain.batch_read = (sel >> 1) & 1;
  chain.batch_write = (sel >> 2) & 1;
  chain.dual = (sel >> 3) & 1;
  chain.pread = mem_pread;
  chain.pwrite = mem_pwrite;
  chain.cpread = peer_cpread;
  chain.cpwrite = peer_cpwrite;
  chain.buf_size = (int)(FILE_CHAIN_MIN_BUF + in.size(4096));
  if (file_chain_init(&chain) != 0) return 0;
  FUZZ_CHECK(file_chain_list_init(&chain) == 0);
  const int extents = in.byte() % 24;
  int off = 0;
  for (int i = 0; i < extents; i++) {
    // A gap of 0 to 2000 and then a length of 1 to 3000 keep the extents ascending and free of
    // overlap; a gap of 0 makes two of them touch. At most 23 extents end by 115000, far from int
    // overflow.
    off += (int)in.size(2000);
    const int len = (int)in.size(3000, 1);
    file_chain_add(&chain, off, len);
    off += len;
  }
  file_chain_add(&chain, 0, 0);
  const uint64_t base = in.size(4096);
  const size_t split = in.size(8192);
  const std::string rest = in.rest();
  // The split is clamped to what is left: with 60 bytes and a split of 100, the read reply takes
  // all 60 and the write reply is empty.
  peer.read_reply = rest.substr(0, std::min(split, rest.size()));
  peer.write_reply = rest.substr(peer.read_reply.size());
  int bytes = 0;
  // The second read and the write run after a successful first read, as they work on the chain it
  // went through. The write goes one byte further on than the read.
  if (file_chain_pread(&peer, &chain, base, &bytes) == 0) {
    FUZZ_CHECK(bytes >= 0);
    if (chain.dual) file_chain_pread2(&peer, &chain, base, &bytes);
    file_chain_pwrite(&peer, &chain, base + 1, &bytes);
  }
  file_chain_list_free(&chain);
  file_chain_exit(&chain);
  return 0;
}

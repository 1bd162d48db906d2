// Shared pieces of the stream tests: a layer set up and torn down per test,
// and a recording in-memory driver whose writes can be cut short or fail.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_fd.h"
#include "libpal/vfile/vfile.h"
#include "libpal/vfile/vfile_imp.h"

// Starts every test with the layer initialised and ends it with the layer
// and the descriptor table shut down, so that no stream outlives its test.
class VFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pl_std_init();
    kmfile_init();
  }
  void TearDown() override {
    kmfile_set_rw_bsize(VFILE_DEFAULT_BSIZE);
    kmfile_exit();
    pl_std_exit();
  }
};

// A seekable byte store. Every driver write is recorded; max_write cuts
// writes short and fail_writes makes them fail.
struct Sink {
  std::string data;
  size_t pos = 0;
  std::vector<uint32_t> writes;
  int reads = 0;
  uint32_t max_write = UINT32_MAX;
  bool fail_writes = false;
  bool closed = false;
  os_pf_flags_t flags = 0;
  std::string path;

  static void *Open(void *ctx, const char *path, os_pf_flags_t flags) {
    auto *s = static_cast<Sink *>(ctx);
    s->flags = flags;
    s->path = path;
    return s;
  }
  static int Close(void *h) {
    static_cast<Sink *>(h)->closed = true;
    return 0;
  }
  static int64_t Size(void *h) { return static_cast<int64_t>(static_cast<Sink *>(h)->data.size()); }
  static int64_t Seek(void *h, int64_t off, int whence) {
    auto *s = static_cast<Sink *>(h);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                                                : static_cast<int64_t>(s->data.size());
    if (base + off < 0) return -1;
    s->pos = static_cast<size_t>(base + off);
    return static_cast<int64_t>(s->pos);
  }
  static int Read(void *h, void *buf, uint32_t n) {
    auto *s = static_cast<Sink *>(h);
    ++s->reads;
    if (s->pos >= s->data.size()) return 0;
    const size_t k = std::min<size_t>(n, s->data.size() - s->pos);
    memcpy(buf, s->data.data() + s->pos, k);
    s->pos += k;
    return static_cast<int>(k);
  }
  static int Write(void *h, const void *buf, uint32_t n) {
    auto *s = static_cast<Sink *>(h);
    s->writes.push_back(n);
    if (s->fail_writes) return -1;
    const uint32_t k = std::min(n, s->max_write);
    if (s->pos > s->data.size()) s->data.resize(s->pos);
    s->data.replace(s->pos, std::min<size_t>(k, s->data.size() - s->pos), static_cast<const char *>(buf), k);
    s->pos += k;
    return static_cast<int>(k);
  }

  vfile_drv_t Driver() {
    vfile_drv_t d{};
    d.open = Open;
    d.close = Close;
    d.size = Size;
    d.seek = Seek;
    d.read = Read;
    d.write = Write;
    d.ctx = this;
    return d;
  }
};

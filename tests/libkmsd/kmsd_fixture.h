// A daemon connection on the in-memory loop: what the client writes is read
// back by the test as the server's view, and what the test writes is the
// next reply the client reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libkmsd/kmsd_cli_imp.h"
#include "libpal/env/pl_alloc.h"

using Bytes = std::vector<uint8_t>;

// Builds one TLV message (a table head and its named fields).
class Msg {
 public:
  Msg() { blob_buf_start(&b_, BLOBMSG_TYPE_TABLE); }
  ~Msg() { blob_buf_release(&b_); }
  Msg(const Msg &) = delete;
  Msg &operator=(const Msg &) = delete;

  Msg &I32(const char *name, uint32_t v) {
    uint8_t be[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    EXPECT_EQ(0, blobmsg_add_bytes(&b_, BLOBMSG_TYPE_INT32, name, be, 4));
    return *this;
  }
  Msg &I64(const char *name, uint64_t v) {
    uint8_t be[8];
    for (int i = 0; i < 8; i++) be[i] = (uint8_t)(v >> (56 - 8 * i));
    EXPECT_EQ(0, blobmsg_add_bytes(&b_, BLOBMSG_TYPE_INT64, name, be, 8));
    return *this;
  }
  Msg &Str(const char *name, const std::string &s) {
    EXPECT_EQ(0, blobmsg_add_bytes(&b_, BLOBMSG_TYPE_STRING, name, s.c_str(), (int)s.size() + 1));
    return *this;
  }
  Msg &Bin(const char *name, const Bytes &d) {
    EXPECT_EQ(0, blobmsg_add_bytes(&b_, BLOBMSG_TYPE_BINARY, name, d.data(), (int)d.size()));
    return *this;
  }
  // A field of any type with the bytes as given (no terminator added).
  Msg &Raw(int type, const char *name, const void *d, int len) {
    EXPECT_EQ(0, blobmsg_add_bytes(&b_, type, name, d, len));
    return *this;
  }
  Msg &Errno(uint32_t e, const std::string &text = "") { return I32("errno", e).Str("errno_str", text); }

  Bytes Body() const {
    const uint8_t *p = (const uint8_t *)b_.head;
    return Bytes(p, p + blob_attr_pad_len(b_.head));
  }
  // The reply frame: magic, protocol byte, code, then the whole message.
  Bytes Frame(uint8_t code = 0, uint8_t proto = 1) const {
    Bytes f = {'K', 'M', proto, code};
    Bytes b = Body();
    f.insert(f.end(), b.begin(), b.end());
    return f;
  }

 private:
  blob_buf_t b_{};
};

// Field by field: the records have padding that assignments need not keep.
inline void ExpectSameStat(const os_stat_t &want, const os_stat_t &got) {
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.mode, got.mode);
  EXPECT_EQ(want.uid, got.uid);
  EXPECT_EQ(want.gid, got.gid);
  EXPECT_EQ(want.size, got.size);
  EXPECT_EQ(want.atime.sec, got.atime.sec);
  EXPECT_EQ(want.atime.nsec, got.atime.nsec);
  EXPECT_EQ(want.mtime.sec, got.mtime.sec);
  EXPECT_EQ(want.mtime.nsec, got.mtime.nsec);
  EXPECT_EQ(want.ctime.sec, got.ctime.sec);
  EXPECT_EQ(want.ctime.nsec, got.ctime.nsec);
  EXPECT_EQ(want.nlink, got.nlink);
  EXPECT_EQ(want.dev, got.dev);
  EXPECT_EQ(want.rdev, got.rdev);
  EXPECT_EQ(want.ino, got.ino);
  EXPECT_EQ(want.blksize, got.blksize);
  EXPECT_EQ(want.blocks, got.blocks);
}

class KmsdCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = (kmsd_cli_ctx_t *)calloc(1, sizeof(*c_));
    ASSERT_NE(nullptr, c_);
    memset(&err_, 0, sizeof(err_));
    vperror_t open_err{};
    ASSERT_EQ(0, net_open3(&c_->net, "net://mem", NULL, &open_err));
    c_->errp = &err_;
  }
  void TearDown() override {
    zcomp_ctx_close(&c_->codec);
    net_close(&c_->net);
    os_free(c_->reply);
    blob_buf_release(&c_->req);
    os_free(c_->text_buf);
    for (blob_buf_t &kept : c_->wb_keep) blob_buf_release(&kept);
    blob_buf_release(&c_->wb_spare);
    for (blob_buf_t &back : c_->wb_back) blob_buf_release(&back);
    free(c_);
  }
  // Everything the client wrote since the last reply was fed.
  Bytes Sent() {
    Bytes out;
    uint8_t buf[256];
    int n;
    while ((n = net_read(&c_->net, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void Feed(const Bytes &b) {
    ASSERT_EQ((int)b.size(), net_write(&c_->net, b.data(), (int)b.size()));
  }

  kmsd_cli_ctx_t *c_ = nullptr;
  vperror_t err_;
};

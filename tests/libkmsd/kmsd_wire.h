// Reading back the requests a client wrote on the in-memory loop, and a
// fixture for the handle and command calls: a connection with the plain
// codec, a known server version and block size, and replies built per kind.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kmsd_fixture.h"
#include "libpal/string/str_safe.h"

#include "libpal/network/os_socket.h"

// One request as the server would parse it: fields by name (integers as
// their value, texts and binaries as their bytes).
struct WireReq {
  int code = 0;
  std::map<std::string, uint64_t> num;
  std::map<std::string, std::string> bytes;
  uint64_t U(const char *name) const {
    auto it = num.find(name);
    return it == num.end() ? ~0ull : it->second;
  }
  std::string B(const char *name) const {
    auto it = bytes.find(name);
    return it == bytes.end() ? std::string("<none>") : it->second;
  }
  // ioctl data without its NUL.
  std::string Text() const {
    std::string d = B("data");
    if (!d.empty() && d.back() == '\0') d.pop_back();
    return d;
  }
};

inline std::vector<WireReq> ParseRequests(const Bytes &b) {
  std::vector<WireReq> out;
  size_t i = 0;
  while (i + 8 <= b.size()) {
    WireReq r;
    r.code = b[i + 3];
    const uint32_t total = ((uint32_t)b[i + 5] << 16 | (uint32_t)b[i + 6] << 8 | b[i + 7]);
    const size_t padded = (total + 3) & ~3u;
    EXPECT_LE(i + 4 + padded, b.size());
    if (i + 4 + padded > b.size()) break;
    const kmsd_req_desc_t *d = kmsd_req_desc(r.code);
    EXPECT_NE(nullptr, d) << r.code;
    if (d != nullptr) {
      blob_attr_t *tb[32] = {};
      EXPECT_EQ(0, kmsd_req_parse(d, &b[i + 8], (int)total - 4, tb)) << r.code;
      for (int k = 0; k < d->req_n; k++) {
        if (tb[k] == nullptr) continue;
        const char *name = d->req[k].name;
        switch (d->req[k].type) {
          case BLOBMSG_TYPE_INT32: r.num[name] = blobmsg_get_u32(tb[k]); break;
          case BLOBMSG_TYPE_INT64: r.num[name] = blobmsg_get_u64(tb[k]); break;
          default:
            r.bytes[name] = std::string((const char *)blobmsg_attr_data(tb[k]), blobmsg_attr_data_len(tb[k]));
        }
      }
    }
    out.push_back(r);
    i += 4 + padded;
  }
  return out;
}

class KmsdHandleTest : public KmsdCliTest {
 protected:
  void SetUp() override {
    KmsdCliTest::SetUp();
    // A socket pair in place of the in-memory loop: a call that sends
    // several requests finds each reply queued behind the one before.
    net_close(&c_->net);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    peer_ = sv[1];
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    c_->net.type = NET_TCP_TYPE;
    c_->net.transport = os_socket_from_fd(sv[0]);
    c_->net.read_timeout = 2000;
    str_safecopy(c_->codec.name, sizeof(c_->codec.name), "none");
    ASSERT_EQ(0, zcomp_ctx_reopen(&c_->codec));
    Server("1.8.5");
    c_->block_size = 0x200000;
    c_->read_timeout = 15000;
    c_->write_timeout = 8000;
  }
  void TearDown() override {
    // Handles a test left open are freed as the connection's end would.
    for (ptr_vector_t *v : {c_->files, c_->dirs}) {
      if (v == nullptr) continue;
      for (uint32_t i = 0; i < v->count; i++) {
        if (v == c_->files) {
          os_free(((kmsd_cli_file_t *)v->items[i])->path);
        } else {
          os_free(((kmsd_cli_dir_ctx_t *)v->items[i])->buf);
        }
        os_free(v->items[i]);
      }
      ptr_vector_free(v);
    }
    KmsdCliTest::TearDown();
    close(peer_);
  }
  Bytes Sent() {
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(peer_, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void Feed(const Bytes &b) { ASSERT_EQ((ssize_t)b.size(), write(peer_, b.data(), b.size())); }
  void Server(const char *ver) {
    str_safecopy(c_->ver, sizeof(c_->ver), ver);
    c_->ge_1_5_3 = kmsd_cli_ver_ge(c_, "1.5.3");
    c_->ge_1_6_4 = kmsd_cli_ver_ge(c_, "1.6.4");
    c_->ge_1_8_2 = kmsd_cli_ver_ge(c_, "1.8.2");
    c_->ge_1_8_5 = kmsd_cli_ver_ge(c_, "1.8.5");
  }
  std::vector<WireReq> Requests() { return ParseRequests(Sent()); }

  void FeedOk() {
    Msg m;
    m.Errno(0);
    Feed(m.Frame());
  }
  void FeedErr(uint32_t e, const std::string &text) {
    Msg m;
    m.Errno(e, text);
    Feed(m.Frame());
  }
  void FeedFd(uint64_t fd) {
    Msg m;
    m.Errno(0).I64("fd", fd);
    Feed(m.Frame());
  }
  void FeedRead(const Bytes &data) {
    Msg m;
    m.Errno(0).I32("len", (uint32_t)data.size()).I32("flags", 0).Bin("data", data);
    Feed(m.Frame());
  }
  void FeedLen(uint32_t n) {
    Msg m;
    m.Errno(0).I32("len", n);
    Feed(m.Frame());
  }
  void FeedOffset(uint64_t off) {
    Msg m;
    m.Errno(0).I64("offset", off);
    Feed(m.Frame());
  }
  void FeedData(const std::string &d) {
    Msg m;
    m.Errno(0).Bin("data", Bytes(d.begin(), d.end()));
    Feed(m.Frame());
  }
  int peer_ = -1;
  kmsd_cli_file_t *Open(uint64_t fd = 7) {
    FeedFd(fd);
    kmsd_cli_file_t *f = kmsd_cli_open(c_, "/d/f", 0);
    EXPECT_NE(nullptr, f);
    Sent();
    return f;
  }
};

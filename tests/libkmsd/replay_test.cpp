// Recovery of a broken stream against the fake daemon: the server's count
// of executed requests decides between reading the stored reply, sending
// the request again, and giving up.
#include <gtest/gtest.h>
#include <signal.h>

#include "fake_kmsd.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t kCtx = 77;

struct ReplayScript {
  int64_t idx_delta = 0;   // server index of the old context = count + delta
  uint64_t count = 0;      // the client's count once the failing request went out
};

class KmsdReplay : public ::testing::Test {
 protected:
  void Start(ReplayScript *s) {
    // The fake may still write the reply a broken read gave up on after
    // the client closed its end.
    signal(SIGPIPE, SIG_IGN);
    FakeKmsdOptions o;
    o.ioctl2 = [s](uint32_t cmd, const std::string &data, blob_buf_t *rb) {
      kmsd_reply_start(rb, 0, "");
      std::string out;
      if (cmd == KMSD_IOCTL2_GET_CTX) out = std::to_string(kCtx);
      if (cmd == KMSD_IOCTL2_CTX_RUN_STATUS) out = "0";
      if (cmd == KMSD_IOCTL2_GET_LAST_CMD_IDX)
        out = data == "0" ? "500" : std::to_string((int64_t)s->count + s->idx_delta);
      if (cmd == KMSD_IOCTL2_ATTACH_CTX_REPLY) {
        // The stored reply of the lost request.
        kmsd_msg_add_str(rb, "info", "ver=[stored]\n");
        return;
      }
      kmsd_msg_add_bin(rb, "data", out.data(), (int)out.size());
    };
    fake_ = std::make_unique<FakeKmsd>(o);
    ASSERT_TRUE(fake_->ok());
    memset(&err_, 0, sizeof(err_));
    c_ = kmsd_cli_connect(fake_->Url().c_str(), &err_);
    ASSERT_NE(nullptr, c_) << vperror_str(&err_);
  }
  void TearDown() override {
    if (c_ != nullptr) kmsd_cli_free(c_);
  }
  int Count(int code, uint32_t cmd = 0) {
    int n = 0;
    for (const FakeSeen &s : fake_->seen()) n += s.code == code && s.cmd == cmd;
    return n;
  }
  std::unique_ptr<FakeKmsd> fake_;
  kmsd_cli_ctx_t *c_ = nullptr;
  vperror_t err_;
};

TEST_F(KmsdReplay, DisabledRecoveryLeavesTheFailure) {
  ReplayScript s;
  Start(&s);
  kmsd_cli_set_test_state(c_, 1);
  char buf[256];
  EXPECT_EQ(-1, kmsd_cli_info(c_, buf, sizeof(buf)));
  EXPECT_EQ(1, Count(KMSD_REQ_INIT1, 0) > 0 ? 1 : 0);
  EXPECT_EQ(0, c_->replay_failed);
}

TEST_F(KmsdReplay, ServerCountDecidesWhatTheRecoveryDoes) {
  struct Case {
    const char *what;
    int test_state;
    int64_t delta;
    int result;
    const char *info;    // the reply delivered
    int infos;           // info requests the server saw in all
  } cases[] = {
      {"reply lost: the stored reply is read", 1, 0, 0, "ver=[stored]", 2},
      {"request lost: it goes out again", 2, -1, 0, "ver=[1.8.5]", 2},
      {"two behind: the connection gives up", 2, -2, -1, "", 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ReplayScript s;
    Start(&s);
    ASSERT_EQ(0, kmsd_cli_reconnect_enable(c_));
    EXPECT_EQ(kCtx, c_->server_ctx);
    s.count = c_->sent_count + 1;
    s.idx_delta = k.delta;
    kmsd_cli_set_test_state(c_, k.test_state);
    char buf[256] = "";
    EXPECT_EQ(k.result, kmsd_cli_info(c_, buf, sizeof(buf)));
    EXPECT_NE(nullptr, strstr(buf, k.info)) << buf;
    EXPECT_EQ(k.infos, Count(KMSD_REQ_INFO));
    if (k.result == 0) {
      EXPECT_EQ(501u, c_->sent_count);
      EXPECT_EQ(0, c_->test_state);
      EXPECT_EQ(k.delta == 0 ? 1 : 0, Count(KMSD_REQ_IOCTL2, KMSD_IOCTL2_ATTACH_CTX_REPLY));
      EXPECT_EQ(k.delta == 0 ? 0 : 1, Count(KMSD_REQ_IOCTL2, KMSD_IOCTL2_ATTACH_CTX));
    } else {
      // Final: later requests answer at once without the network, as a
      // lost connection (not a time-out: nothing was slow).
      const size_t seen = fake_->seen().size();
      EXPECT_EQ(-1, kmsd_cli_info(c_, buf, sizeof(buf)));
      EXPECT_EQ(VERR_CONN_ABORTED, err_.code);
      EXPECT_EQ(seen, fake_->seen().size());
    }
    kmsd_cli_free(c_);
    c_ = nullptr;
    fake_.reset();
  }
}

}  // namespace

// Daemon reply messages against every reply policy: the payload bounds, the
// policy parse, the server error text and the layouts that fill the stat,
// file-system and file-information records; and directory-entry lines.
#include "fuzz_common.h"

#include "libkmsd/kmsd_cli_imp.h"
#include "libpal/string/str_safe.h"

namespace {

struct Policy {
  const blobmsg_policy_t *p;
  int rows;
};

const Policy kPolicies[] = {
    {g_kmsd_stat_policy, KMSD_STAT_ROWS_SHORT},
    {g_kmsd_stat_policy, KMSD_STAT_ROWS_LONG},
    {g_kmsd_statfs_policy, KMSD_STATFS_ROWS},
    {g_kmsd_file_info_policy, KMSD_FILE_INFO_ROWS},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();

  if (sel & 0x80) {
    FuzzStr line(in.rest());
    os_dirent_t e;
    memset(&e, 0, sizeof e);
    cli_dirent_parse(&e, sel & 1, line.get());
    return 0;
  }

  const Policy &pol = kPolicies[sel % 4];
  std::string msg = in.rest();
  FuzzBuf reply(msg.size());
  memcpy(reply.get(), msg.data(), msg.size());
  static kmsd_cli_ctx_t c;  // large (error text); zero-filled like its owner does
  memset(&c, 0, sizeof c);
  c.reply = reply.get();
  c.reply_cap = (int32_t)msg.size();

  void *payload = NULL;
  int plen = 0;
  if (kmsd_cli_reply_payload(&c, (int)msg.size(), &payload, &plen) != 0) return 0;
  FUZZ_CHECK(plen >= 0 && (uint8_t *)payload + plen <= (uint8_t *)reply.get() + msg.size());

  blob_attr_t *tb[KMSD_STAT_ROWS_LONG];
  memset(tb, 0, sizeof tb);
  const int r = cli_blobmsg_parse(pol.p, pol.rows, tb, payload, plen);
  if (r > 0 || r < -1) {
    // A server error: the client keeps its text.
    str_safecopy2(c.errno_str, sizeof c.errno_str, blobmsg_get_string(tb[1]));
    FUZZ_CHECK(memchr(c.errno_str, 0, sizeof c.errno_str) != NULL);
  } else if (r == 0) {
    if (pol.p == g_kmsd_stat_policy) {
      os_stat_t st;
      memset(&st, 0, sizeof st);
      cli_stat_from_reply(tb, pol.rows, &st);
    } else if (pol.p == g_kmsd_statfs_policy) {
      os_statfs_t fs;
      memset(&fs, 0, sizeof fs);
      cli_statfs_from_reply(tb, &fs);
    } else {
      os_file_info_t fi;
      memset(&fi, 0, sizeof fi);
      cli_file_info_from_reply(tb, &fi);
    }
  }
  return 0;
}

// Field layout of every request kind and its reply, shared by the client's
// encoders and the daemon's request handlers.
#include <stddef.h>

#include "libkmsd/kmsd_proto.h"

namespace {

constexpr int32_t S = BLOBMSG_TYPE_STRING;
constexpr int32_t I32 = BLOBMSG_TYPE_INT32;
constexpr int32_t I64 = BLOBMSG_TYPE_INT64;
constexpr int32_t BIN = BLOBMSG_TYPE_BINARY;

#define ROWS(a) (a), (int32_t)(sizeof(a) / sizeof((a)[0]))

// Requests, fields in message order.
const blobmsg_policy_t q_init1[] = {{"user", S}, {"passwd", S}};
const blobmsg_policy_t q_param[] = {{"param", S}};
const blobmsg_policy_t q_path[] = {{"path", S}};
const blobmsg_policy_t q_fd[] = {{"fd", I64}};
const blobmsg_policy_t q_ioctl2[] = {{"fd", I64}, {"cmd", I32}, {"data", BIN}, {"olen", I32}};
const blobmsg_policy_t q_named[] = {{"path", S}, {"name", S}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_open[] = {{"path", S}, {"mode", I64}};
const blobmsg_policy_t q_read[] = {{"fd", I64}, {"len", I32}};
const blobmsg_policy_t q_pread[] = {{"fd", I64}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t q_write[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_pwrite[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"offset", I64}, {"data", BIN}};
const blobmsg_policy_t q_seek[] = {{"fd", I64}, {"offset", I64}, {"mode", I64}};
const blobmsg_policy_t q_trunc[] = {{"fd", I64}, {"len", I64}};
const blobmsg_policy_t q_file_ioctl[] = {{"fd", I64}, {"cmd", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_futime[] = {{"fd", I64}, {"time_access", I64}, {"time_write", I64}, {"time_create", I64}};
const blobmsg_policy_t q_futime_ex[] = {{"fd", I64},           {"time_access", I64},    {"time_write", I64},
                                        {"time_create", I64},  {"time_access_ns", I32}, {"time_write_ns", I32},
                                        {"time_create_ns", I32}};
const blobmsg_policy_t q_lock[] = {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}};
const blobmsg_policy_t q_wopen[] = {{"path", S},       {"desire_access", I32}, {"share_mode", I32},
                                    {"sec_attrib", S}, {"creat_disp", I32},    {"flag_attrib", I32},
                                    {"temp_handle", I64}};
const blobmsg_policy_t q_open2[] = {{"path", S}, {"flag", I32}, {"mode", I32}};
const blobmsg_policy_t q_opendir[] = {{"path", S}, {"pattern", S}};
const blobmsg_policy_t q_readdir[] = {{"fd", I64}, {"len", I32}};
const blobmsg_policy_t q_opendir2[] = {{"path", S}, {"pattern", S}, {"flag", I32}};
const blobmsg_policy_t q_pwritex[] = {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t q_init2[] = {{"user", S}, {"ver", I32}};
const blobmsg_policy_t q_init3[] = {{"lkey", S}};

// Replies: "errno" and "errno_str", then the kind's own fields.
#define ERR_ROWS {"errno", I32}, {"errno_str", S}
const blobmsg_policy_t r_none[] = {ERR_ROWS};
const blobmsg_policy_t r_init1[] = {ERR_ROWS, {"os_type", I32}};
const blobmsg_policy_t r_lsblk[] = {ERR_ROWS, {"lsblk", S}};
const blobmsg_policy_t r_info[] = {ERR_ROWS, {"info", S}};
const blobmsg_policy_t r_data[] = {ERR_ROWS, {"data", BIN}};
const blobmsg_policy_t r_len[] = {ERR_ROWS, {"len", I32}};
const blobmsg_policy_t r_fd[] = {ERR_ROWS, {"fd", I64}};
const blobmsg_policy_t r_read[] = {ERR_ROWS, {"len", I32}, {"flags", I32}, {"data", BIN}};
const blobmsg_policy_t r_seek[] = {ERR_ROWS, {"offset", I64}};
const blobmsg_policy_t r_readdir[] = {ERR_ROWS, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t r_init2[] = {ERR_ROWS, {"ver", I32}, {"cert", S}};

const kmsd_req_desc_t kDescs[] = {
    {KMSD_REQ_INIT1, "cli_init1", ROWS(q_init1), ROWS(r_init1)},
    {KMSD_REQ_EXIT, "cli_exit", NULL, 0, NULL, 0},
    {KMSD_REQ_LSBLK, "cli_lsblk", ROWS(q_param), ROWS(r_lsblk)},
    {KMSD_REQ_INFO, "cli_info", ROWS(q_param), ROWS(r_info)},
    {KMSD_REQ_STATFS, "cli_statfs", ROWS(q_path), g_kmsd_statfs_policy, KMSD_STATFS_ROWS},
    {KMSD_REQ_STAT, "cli_stat", ROWS(q_path), g_kmsd_stat_policy, KMSD_STAT_ROWS_SHORT},
    {KMSD_REQ_STAT_EX, "cli_stat", ROWS(q_path), g_kmsd_stat_policy, KMSD_STAT_ROWS_LONG},
    {KMSD_REQ_IOCTL2, "cli_ioctl2_imp", ROWS(q_ioctl2), ROWS(r_data)},
    {KMSD_REQ_NAMED_DATA, "cli_put_named_data", ROWS(q_named), ROWS(r_len)},
    {KMSD_REQ_OPEN, "cli_open", ROWS(q_open), ROWS(r_fd)},
    {KMSD_REQ_CLOSE, "cli_close", ROWS(q_fd), ROWS(r_none)},
    {KMSD_REQ_READ, "cli_read_imp", ROWS(q_read), ROWS(r_read)},
    {KMSD_REQ_WRITE, "cli_write_imp", ROWS(q_write), ROWS(r_len)},
    {KMSD_REQ_FD_OP14, "cli_fd_op14", ROWS(q_fd), ROWS(r_none)},
    {KMSD_REQ_SEEK, "cli_seek", ROWS(q_seek), ROWS(r_seek)},
    {KMSD_REQ_FTRUNCATE, "cli_ftruncate", ROWS(q_trunc), ROWS(r_none)},
    {KMSD_REQ_FILE_INFO, "cli_file_info", ROWS(q_fd), g_kmsd_file_info_policy, KMSD_FILE_INFO_ROWS},
    {KMSD_REQ_FILE_IOCTL, "cli_file_ioctl", ROWS(q_file_ioctl), ROWS(r_none)},
    {KMSD_REQ_FSTAT, "cli_fstat", ROWS(q_fd), g_kmsd_stat_policy, KMSD_STAT_ROWS_SHORT},
    {KMSD_REQ_FUTIME, "cli_futime", ROWS(q_futime), ROWS(r_none)},
    {KMSD_REQ_LOCK, "cli_lock", ROWS(q_lock), ROWS(r_none)},
    {KMSD_REQ_WOPEN, "cli_wopen", ROWS(q_wopen), ROWS(r_fd)},
    {KMSD_REQ_OPEN2, "cli_open2", ROWS(q_open2), ROWS(r_fd)},
    {KMSD_REQ_FSTAT_EX, "cli_fstat", ROWS(q_fd), g_kmsd_stat_policy, KMSD_STAT_ROWS_LONG},
    {KMSD_REQ_FUTIME_EX, "cli_futime", ROWS(q_futime_ex), ROWS(r_none)},
    // The client reads the form its version flag selects; a server of this
    // protocol's age sends the long one.
    {KMSD_REQ_STAT2, "cli_stat2", ROWS(q_path), g_kmsd_stat_policy, KMSD_STAT_ROWS_LONG},
    {KMSD_REQ_PREAD, "cli_read_imp", ROWS(q_pread), ROWS(r_read)},
    {KMSD_REQ_PWRITE, "cli_write_imp", ROWS(q_pwrite), ROWS(r_len)},
    {KMSD_REQ_OPENDIR, "cli_opendir", ROWS(q_opendir), ROWS(r_fd)},
    {KMSD_REQ_READDIR, "cli_readdir", ROWS(q_readdir), ROWS(r_readdir)},
    {KMSD_REQ_CLOSEDIR, "cli_closedir", ROWS(q_fd), ROWS(r_none)},
    {KMSD_REQ_READDIR_EX, "cli_readdir", ROWS(q_readdir), ROWS(r_readdir)},
    {KMSD_REQ_OPENDIR2, "cli_opendir2", ROWS(q_opendir2), ROWS(r_fd)},
    {KMSD_REQ_PWRITEX, "cli_pwritex", ROWS(q_pwritex), ROWS(r_len)},
    {KMSD_REQ_INIT2, "cli_init2", ROWS(q_init2), ROWS(r_init2)},
    {KMSD_REQ_INIT3, "cli_init3", ROWS(q_init3), ROWS(r_none)},
};

}  // namespace

const kmsd_req_desc_t *kmsd_req_desc(int code) {
  for (const kmsd_req_desc_t &d : kDescs)
    if (d.code == code) return &d;
  return NULL;
}

const kmsd_req_desc_t *kmsd_req_desc_all(int *n) {
  if (n != NULL) *n = (int)(sizeof(kDescs) / sizeof(kDescs[0]));
  return kDescs;
}

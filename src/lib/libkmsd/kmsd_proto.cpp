// Field layout of every request kind and its reply, shared by the client's
// encoders and the daemon's request handlers.
#include <stddef.h>

#include "libkmsd/kmsd_proto.h"

namespace {

// Short aliases keep each table row to a name and a type. They are constexpr because the request
// tables built from them are read at compile time by the assertions below.
constexpr int32_t S = BLOBMSG_TYPE_STRING;
constexpr int32_t I32 = BLOBMSG_TYPE_INT32;
constexpr int32_t I64 = BLOBMSG_TYPE_INT64;
constexpr int32_t BIN = BLOBMSG_TYPE_BINARY;

// Expands to two initializers, the array and its row count, which fill a pointer and count pair in
// kmsd_req_desc_t. ROWS(q_pread) gives q_pread, 3. The argument must be a real array: with a
// pointer the sizeof division would give a wrong count.
#define ROWS(a) (a), (int32_t)(sizeof(a) / sizeof((a)[0]))

// Requests, fields in message order.
constexpr blobmsg_policy_t q_init1[] = {{"user", S}, {"passwd", S}};
constexpr blobmsg_policy_t q_param[] = {{"param", S}};
constexpr blobmsg_policy_t q_path[] = {{"path", S}};
constexpr blobmsg_policy_t q_fd[] = {{"fd", I64}};
constexpr blobmsg_policy_t q_ioctl2[] = {{"fd", I64}, {"cmd", I32}, {"data", BIN}, {"olen", I32}};
constexpr blobmsg_policy_t q_named[] = {{"path", S}, {"name", S}, {"flags", I32}, {"len", I32}, {"data", BIN}};
// The mode is 64 bits wide here but 32 bits in q_open2, so the two open kinds need different field
// writers.
constexpr blobmsg_policy_t q_open[] = {{"path", S}, {"mode", I64}};
constexpr blobmsg_policy_t q_read[] = {{"fd", I64}, {"len", I32}};
// Extends q_read at its end, so KMSD_FIELD_READ_LEN is 1 for both kinds and only the offset needs
// a position of its own.
constexpr blobmsg_policy_t q_pread[] = {{"fd", I64}, {"len", I32}, {"offset", I64}};
constexpr blobmsg_policy_t q_write[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"data", BIN}};
// The offset sits before the data, which moves "data" from position 3 in q_write to 4 here. That
// is why the two write kinds have separate position constants.
constexpr blobmsg_policy_t q_pwrite[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"offset", I64}, {"data", BIN}};
constexpr blobmsg_policy_t q_seek[] = {{"fd", I64}, {"offset", I64}, {"mode", I64}};
constexpr blobmsg_policy_t q_trunc[] = {{"fd", I64}, {"len", I64}};
constexpr blobmsg_policy_t q_file_ioctl[] = {{"fd", I64}, {"cmd", I32}, {"len", I32}, {"data", BIN}};
constexpr blobmsg_policy_t q_futime[] = {{"fd", I64}, {"time_access", I64}, {"time_write", I64}, {"time_create", I64}};
// The first four rows repeat q_futime in the same order, so both kinds share the
// KMSD_FIELD_FUTIME_ATIME, MTIME and CTIME positions. New fields belong after them.
constexpr blobmsg_policy_t q_futime_ex[] = {{"fd", I64},           {"time_access", I64},    {"time_write", I64},
                                        {"time_create", I64},  {"time_access_ns", I32}, {"time_write_ns", I32},
                                        {"time_create_ns", I32}};
constexpr blobmsg_policy_t q_lock[] = {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}};
constexpr blobmsg_policy_t q_wopen[] = {{"path", S},       {"desire_access", I32}, {"share_mode", I32},
                                    {"sec_attrib", S}, {"creat_disp", I32},    {"flag_attrib", I32},
                                    {"temp_handle", I64}};
constexpr blobmsg_policy_t q_open2[] = {{"path", S}, {"flag", I32}, {"mode", I32}};
constexpr blobmsg_policy_t q_opendir[] = {{"path", S}, {"pattern", S}};
constexpr blobmsg_policy_t q_readdir[] = {{"fd", I64}, {"len", I32}};
// Adds its flag behind the two rows of q_opendir, so KMSD_FIELD_OPENDIR_PATTERN holds for both
// kinds.
constexpr blobmsg_policy_t q_opendir2[] = {{"path", S}, {"pattern", S}, {"flag", I32}};
// This request has a length and an offset but no data field, unlike q_pwrite.
constexpr blobmsg_policy_t q_pwritex[] = {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}};
constexpr blobmsg_policy_t q_init2[] = {{"user", S}, {"ver", I32}};
constexpr blobmsg_policy_t q_init3[] = {{"lkey", S}};

// The header's field positions name these rows: each kind's positions in
// order, with the name found there, and no row left unnamed.
struct At {
  // A position constant from the header. laid_out wants it equal to the index of its pair in the
  // list.
  int pos;
  const char *name;
};
// String equality that can run inside a static_assert, where strcmp can't be relied on. The loop
// stops at the first difference or at the end of a.
constexpr bool same(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) a++, b++;
  // Equal only if both strings ended together: for "len" against "length" the loop stops at a's
  // terminator while b still has 'g', so the result is false.
  return *a == *b;
}
// Both array sizes are deduced, M from the braced list at the call, so a caller never states a
// count. Names and positions are compared but types are not, so a changed field type passes here
// and must be matched in the writers and readers by hand.
template <size_t N, size_t M>
constexpr bool laid_out(const blobmsg_policy_t (&t)[N], const At (&at)[M]) {
  // Differing sizes are rejected first, which keeps the loop inside both arrays and makes a field
  // added to a table fail the build until it gets a position too.
  if (N != M) return false;
  for (size_t i = 0; i < M; i++)
    if (at[i].pos != (int)i || !same(t[i].name, at[i].name)) return false;
  return true;
}
// A mismatch in any of these assertions stops the build, so a table and the header's positions
// have to be changed together. If KMSD_FIELD_INIT1_PASSWD became 2, the second pair would hold 2
// at index 1 and fail.
static_assert(laid_out(q_init1, {{KMSD_FIELD_INIT1_USER, "user"}, {KMSD_FIELD_INIT1_PASSWD, "passwd"}}));
static_assert(laid_out(q_param, {{KMSD_FIELD_PARAM, "param"}}));
static_assert(laid_out(q_path, {{KMSD_FIELD_PATH, "path"}}));
static_assert(laid_out(q_fd, {{KMSD_FIELD_FD, "fd"}}));
static_assert(laid_out(q_ioctl2, {{KMSD_FIELD_FD, "fd"},
                                  {KMSD_FIELD_IOCTL2_CMD, "cmd"},
                                  {KMSD_FIELD_IOCTL2_DATA, "data"},
                                  {KMSD_FIELD_IOCTL2_OLEN, "olen"}}));
static_assert(laid_out(q_named, {{KMSD_FIELD_PATH, "path"},
                                 {KMSD_FIELD_NAMED_NAME, "name"},
                                 {KMSD_FIELD_NAMED_FLAGS, "flags"},
                                 {KMSD_FIELD_NAMED_LEN, "len"},
                                 {KMSD_FIELD_NAMED_DATA, "data"}}));
static_assert(laid_out(q_open, {{KMSD_FIELD_PATH, "path"}, {KMSD_FIELD_OPEN_MODE, "mode"}}));
static_assert(laid_out(q_read, {{KMSD_FIELD_FD, "fd"}, {KMSD_FIELD_READ_LEN, "len"}}));
// KMSD_FIELD_READ_LEN is asserted against q_read and again here, so it can't move for one kind
// alone.
static_assert(laid_out(q_pread, {{KMSD_FIELD_FD, "fd"}, {KMSD_FIELD_READ_LEN, "len"}, {KMSD_FIELD_PREAD_OFFSET, "offset"}}));
static_assert(laid_out(q_write, {{KMSD_FIELD_FD, "fd"},
                                 {KMSD_FIELD_WRITE_FLAGS, "flags"},
                                 {KMSD_FIELD_WRITE_LEN, "len"},
                                 {KMSD_FIELD_WRITE_DATA, "data"}}));
static_assert(laid_out(q_pwrite, {{KMSD_FIELD_FD, "fd"},
                                  {KMSD_FIELD_PWRITE_FLAGS, "flags"},
                                  {KMSD_FIELD_PWRITE_LEN, "len"},
                                  {KMSD_FIELD_PWRITE_OFFSET, "offset"},
                                  {KMSD_FIELD_PWRITE_DATA, "data"}}));
static_assert(laid_out(q_seek, {{KMSD_FIELD_FD, "fd"}, {KMSD_FIELD_SEEK_OFFSET, "offset"}, {KMSD_FIELD_SEEK_MODE, "mode"}}));
static_assert(laid_out(q_trunc, {{KMSD_FIELD_FD, "fd"}, {KMSD_FIELD_FTRUNCATE_LEN, "len"}}));
static_assert(laid_out(q_file_ioctl, {{KMSD_FIELD_FD, "fd"},
                                      {KMSD_FIELD_FILE_IOCTL_CMD, "cmd"},
                                      {KMSD_FIELD_FILE_IOCTL_LEN, "len"},
                                      {KMSD_FIELD_FILE_IOCTL_DATA, "data"}}));
static_assert(laid_out(q_futime, {{KMSD_FIELD_FD, "fd"},
                                  {KMSD_FIELD_FUTIME_ATIME, "time_access"},
                                  {KMSD_FIELD_FUTIME_MTIME, "time_write"},
                                  {KMSD_FIELD_FUTIME_CTIME, "time_create"}}));
// The three time positions are also asserted against q_futime, which ties the shared front part of
// both tables together.
static_assert(laid_out(q_futime_ex, {{KMSD_FIELD_FD, "fd"},
                                     {KMSD_FIELD_FUTIME_ATIME, "time_access"},
                                     {KMSD_FIELD_FUTIME_MTIME, "time_write"},
                                     {KMSD_FIELD_FUTIME_CTIME, "time_create"},
                                     {KMSD_FIELD_FUTIME_ATIME_NS, "time_access_ns"},
                                     {KMSD_FIELD_FUTIME_MTIME_NS, "time_write_ns"},
                                     {KMSD_FIELD_FUTIME_CTIME_NS, "time_create_ns"}}));
static_assert(laid_out(q_lock, {{KMSD_FIELD_FD, "fd"},
                                {KMSD_FIELD_LOCK_TYPE, "type"},
                                {KMSD_FIELD_LOCK_OFFSET, "offset"},
                                {KMSD_FIELD_LOCK_LEN, "len"}}));
static_assert(laid_out(q_wopen, {{KMSD_FIELD_PATH, "path"},
                                 {KMSD_FIELD_WOPEN_DESIRE_ACCESS, "desire_access"},
                                 {KMSD_FIELD_WOPEN_SHARE_MODE, "share_mode"},
                                 {KMSD_FIELD_WOPEN_SEC_ATTRIB, "sec_attrib"},
                                 {KMSD_FIELD_WOPEN_CREAT_DISP, "creat_disp"},
                                 {KMSD_FIELD_WOPEN_FLAG_ATTRIB, "flag_attrib"},
                                 {KMSD_FIELD_WOPEN_TEMP_HANDLE, "temp_handle"}}));
static_assert(laid_out(q_open2, {{KMSD_FIELD_PATH, "path"}, {KMSD_FIELD_OPEN2_FLAG, "flag"}, {KMSD_FIELD_OPEN2_MODE, "mode"}}));
static_assert(laid_out(q_opendir, {{KMSD_FIELD_PATH, "path"}, {KMSD_FIELD_OPENDIR_PATTERN, "pattern"}}));
static_assert(laid_out(q_readdir, {{KMSD_FIELD_FD, "fd"}, {KMSD_FIELD_READDIR_LEN, "len"}}));
// Checks the pattern position shared with q_opendir a second time, then the flag that only this
// kind has.
static_assert(laid_out(q_opendir2, {{KMSD_FIELD_PATH, "path"},
                                    {KMSD_FIELD_OPENDIR_PATTERN, "pattern"},
                                    {KMSD_FIELD_OPENDIR2_FLAG, "flag"}}));
static_assert(laid_out(q_pwritex, {{KMSD_FIELD_FD, "fd"},
                                   {KMSD_FIELD_PWRITEX_MODE, "mode"},
                                   {KMSD_FIELD_PWRITEX_LEN, "len"},
                                   {KMSD_FIELD_PWRITEX_OFFSET, "offset"}}));
static_assert(laid_out(q_init2, {{KMSD_FIELD_INIT2_USER, "user"}, {KMSD_FIELD_INIT2_VER, "ver"}}));
static_assert(laid_out(q_init3, {{KMSD_FIELD_INIT3_LKEY, "lkey"}}));

// Replies: "errno" and "errno_str", then the kind's own fields.
#define ERR_ROWS {"errno", I32}, {"errno_str", S}
// For kinds that answer with a status only. The assertions above cover request tables alone, so
// the order of these reply rows must be kept in step with kmsd_reply_row by hand.
const blobmsg_policy_t r_none[] = {ERR_ROWS};
// The single field after the two error rows lands at index 2, which is KMSD_ROW_VALUE. The same
// holds for the other three-row replies below.
const blobmsg_policy_t r_init1[] = {ERR_ROWS, {"os_type", I32}};
const blobmsg_policy_t r_lsblk[] = {ERR_ROWS, {"lsblk", S}};
const blobmsg_policy_t r_info[] = {ERR_ROWS, {"info", S}};
const blobmsg_policy_t r_data[] = {ERR_ROWS, {"data", BIN}};
const blobmsg_policy_t r_len[] = {ERR_ROWS, {"len", I32}};
const blobmsg_policy_t r_fd[] = {ERR_ROWS, {"fd", I64}};
// "len", "flags" and "data" fall at rows 2, 3 and 4, matching the KMSD_ROW_READ_ constants. Both
// read and pread use this table.
const blobmsg_policy_t r_read[] = {ERR_ROWS, {"len", I32}, {"flags", I32}, {"data", BIN}};
const blobmsg_policy_t r_seek[] = {ERR_ROWS, {"offset", I64}};
const blobmsg_policy_t r_readdir[] = {ERR_ROWS, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t r_init2[] = {ERR_ROWS, {"ver", I32}, {"cert", S}};

// Rows must stay in ascending code order, because kmsd_req_desc_all promises that order. The code
// identifies a row, not the name: "cli_stat" appears under two codes. Short and long stat replies
// share one policy table and differ only in row count, 10 against 19, so the short form is a
// prefix of the long one. KMSD_REQ_EXIT has no fields and a NULL reply.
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

// Scans the table from the start, so gaps in the numbering are harmless: codes 17 and 18 match no
// row and give NULL. The result points into the constant table, stays valid for the whole run and
// must not be freed.
const kmsd_req_desc_t *kmsd_req_desc(int code) {
  for (const kmsd_req_desc_t &d : kDescs)
    if (d.code == code) return &d;
  return NULL;
}

const kmsd_req_desc_t *kmsd_req_desc_all(int *n) {
  // The count comes from the table itself, so a new row needs no change here. A caller that
  // doesn't want it may pass NULL.
  if (n != NULL) *n = (int)(sizeof(kDescs) / sizeof(kDescs[0]));
  return kDescs;
}

void kmsd_rdir_list_put_len(void *out, uint32_t len) {
  // Writing single bytes means out needs no alignment and the host's byte order plays no part. A
  // len of 70000 (0x00011170) is stored as 00 01 11 70, which kmsd_rdir_list_next reads back.
  uint8_t *p = (uint8_t *)out;
  p[0] = (uint8_t)(len >> 24);
  p[1] = (uint8_t)(len >> 16);
  p[2] = (uint8_t)(len >> 8);
  p[3] = (uint8_t)len;
}

// The caller starts with *pos at 0 and repeats the call while it returns 1. *chunk points into
// data, so it lives only as long as that buffer and has no terminator: *chunk_len must be used. On
// 0 or -1 neither the outputs nor *pos is changed.
int kmsd_rdir_list_next(const char *data, uint32_t len, uint32_t *pos, uint32_t max, const char **chunk,
                        uint32_t *chunk_len) {
  // Also catches a position beyond the end, which would make the unsigned subtraction below wrap
  // to a huge value.
  if (*pos >= len) return 0;
  if (len - *pos < KMSD_RDIR_LIST_HDR) return -1;
  const uint8_t *p = (const uint8_t *)data + *pos;
  // Each byte is widened to uint32_t before the shift; otherwise it would be promoted to a signed
  // int, and a top byte of 0x80 or more would not fit after a shift by 24.
  const uint32_t n = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
  // Can't wrap, because the check above proved that a whole length word is there. With len 20 and
  // *pos 0, left is 16.
  const uint32_t left = len - *pos - KMSD_RDIR_LIST_HDR;
  // Comparing n with what is left avoids adding it to *pos, a sum that could overflow for a huge
  // n. Rejecting 0 guarantees that the type byte read below exists.
  if (n == 0 || n > left || n > max) return -1;
  const char *c = data + *pos + KMSD_RDIR_LIST_HDR;
  // The type byte is part of the chunk and counted in its length, so the caller finds it at the
  // front of *chunk.
  if (c[0] != 'F' && c[0] != 'D') return -1;
  *chunk = c;
  *chunk_len = n;
  *pos += KMSD_RDIR_LIST_HDR + n;
  // For a first chunk of 6 bytes *pos has gone from 0 to 10, where the next call expects a length
  // word or the end.
  return 1;
}

// Metadata requests of the daemon client (stat by path and by handle,
// file-system and file information) and their reply layouts.
//
// The layouts are the protocol's, both ways: the client fills the
// platform's records from a reply parsed against the kind's policy, and the
// daemon writes the same fields from the same records, so that remote
// metadata reads exactly like local metadata. Which stat form a reply has
// (short or long) follows the connection's version flag.

#include <string.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"

// ---- Stat, file-system and file-information replies into the platform's
// records, so that remote metadata reads exactly like local metadata; and
// the same replies written from those records, for the daemon's side.

const blobmsg_policy_t g_kmsd_stat_policy[KMSD_STAT_ROWS_LONG] = {
    {"errno", BLOBMSG_TYPE_INT32},        {"errno_str", BLOBMSG_TYPE_STRING},
    {"type", BLOBMSG_TYPE_INT32},         {"attrib_mode", BLOBMSG_TYPE_INT32},
    {"uid", BLOBMSG_TYPE_INT32},          {"gid", BLOBMSG_TYPE_INT32},
    {"len", BLOBMSG_TYPE_INT64},          {"time_access", BLOBMSG_TYPE_INT64},
    {"time_write", BLOBMSG_TYPE_INT64},   {"time_create", BLOBMSG_TYPE_INT64},
    {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
    {"time_create_ns", BLOBMSG_TYPE_INT32}, {"st_nlink", BLOBMSG_TYPE_INT64},
    {"st_dev", BLOBMSG_TYPE_INT64},       {"st_rdev", BLOBMSG_TYPE_INT64},
    {"st_ino", BLOBMSG_TYPE_INT64},       {"st_blksize", BLOBMSG_TYPE_INT64},
    {"st_blocks", BLOBMSG_TYPE_INT64},
};

// Row order matters here: the parsed attributes are reached through the KMSD_STATFS_* indexes, so
// moving a row without its index makes cli_statfs_from_reply read another field. The names have to
// match those kmsd_reply_add_statfs writes; that function leaves out the two errno rows.
const blobmsg_policy_t g_kmsd_statfs_policy[KMSD_STATFS_ROWS] = {
    {"errno", BLOBMSG_TYPE_INT32},       {"errno_str", BLOBMSG_TYPE_STRING},
    {"flags", BLOBMSG_TYPE_INT32},       {"name_len", BLOBMSG_TYPE_INT32},
    {"avail_bytes", BLOBMSG_TYPE_INT64}, {"free_bytes", BLOBMSG_TYPE_INT64},
    {"total_bytes", BLOBMSG_TYPE_INT64}, {"fs_name", BLOBMSG_TYPE_STRING},
    {"vol_name", BLOBMSG_TYPE_STRING},
};

// Some wire names differ from the record's: "type" travels from kind, "len" from size,
// "sector_bytes" from block_size and "info" from model. Renaming a row here without
// kmsd_reply_add_file_info would break the match between the two sides.
const blobmsg_policy_t g_kmsd_file_info_policy[KMSD_FILE_INFO_ROWS] = {
    {"errno", BLOBMSG_TYPE_INT32},        {"errno_str", BLOBMSG_TYPE_STRING},
    {"type", BLOBMSG_TYPE_INT32},         {"len", BLOBMSG_TYPE_INT64},
    {"offset", BLOBMSG_TYPE_INT64},       {"sector_bytes", BLOBMSG_TYPE_INT32},
    {"info", BLOBMSG_TYPE_STRING},
};

// Needs a tb from a parse that succeeded, and the same rows value that parse was given. It reports
// no status of its own.
void cli_stat_from_reply(blob_attr_t **tb, int rows, os_stat_t *out) {
  out->type = blobmsg_get_u32(tb[KMSD_STAT_TYPE]);
  out->mode = blobmsg_get_u32(tb[KMSD_STAT_MODE]);
  out->uid = blobmsg_get_u32(tb[KMSD_STAT_UID]);
  out->gid = blobmsg_get_u32(tb[KMSD_STAT_GID]);
  // Signed values travel as their unsigned 64-bit twins and the cast brings the sign back: a time
  // of -1 is written as 0xFFFFFFFFFFFFFFFF and reads as -1 again.
  out->size = (int64_t)blobmsg_get_u64(tb[KMSD_STAT_SIZE]);
  out->atime.sec = (int64_t)blobmsg_get_u64(tb[KMSD_STAT_ATIME]);
  out->mtime.sec = (int64_t)blobmsg_get_u64(tb[KMSD_STAT_MTIME]);
  out->ctime.sec = (int64_t)blobmsg_get_u64(tb[KMSD_STAT_CTIME]);
  // A short parse was asked for the first rows entries of tb only, so the slots after them must
  // not be touched.
  if (rows < KMSD_STAT_ROWS_LONG) {
    // The short form has no sub-second times; the fields after them keep
    // what the caller's record held.
    out->atime.nsec = 0;
    out->mtime.nsec = 0;
    out->ctime.nsec = 0;
    return;
  }
  out->atime.nsec = (int32_t)blobmsg_get_u32(tb[KMSD_STAT_ATIME_NS]);
  out->mtime.nsec = (int32_t)blobmsg_get_u32(tb[KMSD_STAT_MTIME_NS]);
  out->ctime.nsec = (int32_t)blobmsg_get_u32(tb[KMSD_STAT_CTIME_NS]);
  out->nlink = blobmsg_get_u64(tb[KMSD_STAT_NLINK]);
  out->dev = blobmsg_get_u64(tb[KMSD_STAT_DEV]);
  out->rdev = blobmsg_get_u64(tb[KMSD_STAT_RDEV]);
  out->ino = blobmsg_get_u64(tb[KMSD_STAT_INO]);
  out->blksize = (int64_t)blobmsg_get_u64(tb[KMSD_STAT_BLKSIZE]);
  out->blocks = blobmsg_get_u64(tb[KMSD_STAT_BLOCKS]);
}

// Reads the reply of a stat request that was already sent. On failure the parse status is returned
// and out is left as it was.
int cli_stat_get(kmsd_cli_ctx_t *c, os_stat_t *out) {
  // Sized for the long form, so that either row count fits.
  blob_attr_t *tb[KMSD_STAT_ROWS_LONG];
  // The flag that picks the request code in cli_stat and cli_fstat picks the row count here; the
  // two choices have to change together.
  const int rows = c->ge_1_5_3 ? KMSD_STAT_ROWS_LONG : KMSD_STAT_ROWS_SHORT;
  const int st = kmsd_cli_recv_parse(c, g_kmsd_stat_policy, rows, tb);
  if (st != KMSD_CLI_OK) return st;
  cli_stat_from_reply(tb, rows, out);
  return KMSD_CLI_OK;
}

void cli_statfs_from_reply(blob_attr_t **tb, os_statfs_t *out) {
  out->flags = blobmsg_get_u32(tb[KMSD_STATFS_FLAGS]);
  out->name_len = blobmsg_get_u32(tb[KMSD_STATFS_NAME_LEN]);
  out->avail_bytes = blobmsg_get_u64(tb[KMSD_STATFS_AVAIL]);
  out->free_bytes = blobmsg_get_u64(tb[KMSD_STATFS_FREE]);
  out->total_bytes = blobmsg_get_u64(tb[KMSD_STATFS_TOTAL]);
  // The size passed is that of the array inside the record, which bounds the copy however long the
  // received name is.
  str_safecopy(out->fs_name, sizeof(out->fs_name), blobmsg_get_string(tb[KMSD_STATFS_FS_NAME]));
  str_safecopy(out->vol_name, sizeof(out->vol_name), blobmsg_get_string(tb[KMSD_STATFS_VOL_NAME]));
}

void cli_file_info_from_reply(blob_attr_t **tb, os_file_info_t *out) {
  out->kind = blobmsg_get_u32(tb[KMSD_FILE_INFO_KIND]);
  out->size = (int64_t)blobmsg_get_u64(tb[KMSD_FILE_INFO_SIZE]);
  out->offset = (int64_t)blobmsg_get_u64(tb[KMSD_FILE_INFO_OFFSET]);
  out->block_size = blobmsg_get_u32(tb[KMSD_FILE_INFO_BLOCK_SIZE]);
  str_safecopy(out->model, sizeof(out->model), blobmsg_get_string(tb[KMSD_FILE_INFO_MODEL]));
}

// Unlike stat, this reply has one form, so the full policy is used whatever the connection's
// version flag. out is written only after a successful parse.
int cli_statfs_get(kmsd_cli_ctx_t *c, os_statfs_t *out) {
  blob_attr_t *tb[KMSD_STATFS_ROWS];
  const int st = kmsd_cli_recv_parse(c, g_kmsd_statfs_policy, KMSD_STATFS_ROWS, tb);
  if (st != KMSD_CLI_OK) return st;
  cli_statfs_from_reply(tb, out);
  return KMSD_CLI_OK;
}

int cli_file_info_get(kmsd_cli_ctx_t *c, os_file_info_t *out) {
  blob_attr_t *tb[KMSD_FILE_INFO_ROWS];
  const int st = kmsd_cli_recv_parse(c, g_kmsd_file_info_policy, KMSD_FILE_INFO_ROWS, tb);
  if (st != KMSD_CLI_OK) return st;
  cli_file_info_from_reply(tb, out);
  return KMSD_CLI_OK;
}

// Appends the stat fields to a message the caller has started. A result of -1 can leave some
// fields already in b, so the message should not be used then.
int kmsd_reply_add_stat(blob_buf_t *b, const os_stat_t *st, int rows) {
  if (b == NULL || st == NULL) return -1;
  // The results are joined with | rather than ||, so each add runs even when another fails, and
  // one nonzero result is enough to make rc nonzero.
  int rc = kmsd_msg_add_i32(b, "type", st->type) | kmsd_msg_add_i32(b, "attrib_mode", st->mode) |
           kmsd_msg_add_i32(b, "uid", st->uid) | kmsd_msg_add_i32(b, "gid", st->gid) |
           kmsd_msg_add_i64(b, "len", (uint64_t)st->size) |
           kmsd_msg_add_i64(b, "time_access", (uint64_t)st->atime.sec) |
           kmsd_msg_add_i64(b, "time_write", (uint64_t)st->mtime.sec) |
           kmsd_msg_add_i64(b, "time_create", (uint64_t)st->ctime.sec);
  // The short form ends here with eight fields, the ones cli_stat_from_reply reads before its own
  // test of rows.
  if (rows < KMSD_STAT_ROWS_LONG) return rc != 0 ? -1 : 0;
  // Nine more fields complete the long form: 8 + 9, plus the two errno rows, gives the 19 rows of
  // the stat policy. The |= keeps a failure from the first group.
  rc |= kmsd_msg_add_i32(b, "time_access_ns", (uint32_t)st->atime.nsec) |
        kmsd_msg_add_i32(b, "time_write_ns", (uint32_t)st->mtime.nsec) |
        kmsd_msg_add_i32(b, "time_create_ns", (uint32_t)st->ctime.nsec) | kmsd_msg_add_i64(b, "st_nlink", st->nlink) |
        kmsd_msg_add_i64(b, "st_dev", st->dev) | kmsd_msg_add_i64(b, "st_rdev", st->rdev) |
        kmsd_msg_add_i64(b, "st_ino", st->ino) | kmsd_msg_add_i64(b, "st_blksize", (uint64_t)st->blksize) |
        kmsd_msg_add_i64(b, "st_blocks", st->blocks);
  return rc != 0 ? -1 : 0;
}

int kmsd_reply_add_statfs(blob_buf_t *b, const os_statfs_t *sf) {
  if (b == NULL || sf == NULL) return -1;
  // One byte more than the field: a name that fills all N bytes of fs_name still gets its
  // terminator, at index N.
  char fs[sizeof(sf->fs_name) + 1];
  char vol[sizeof(sf->vol_name) + 1];
  // The record's texts need not end inside their fields.
  memcpy(fs, sf->fs_name, sizeof(sf->fs_name));
  fs[sizeof(sf->fs_name)] = '\0';
  memcpy(vol, sf->vol_name, sizeof(sf->vol_name));
  vol[sizeof(sf->vol_name)] = '\0';
  const int rc = kmsd_msg_add_i32(b, "flags", sf->flags) | kmsd_msg_add_i32(b, "name_len", sf->name_len) |
                 kmsd_msg_add_i64(b, "avail_bytes", sf->avail_bytes) |
                 kmsd_msg_add_i64(b, "free_bytes", sf->free_bytes) |
                 kmsd_msg_add_i64(b, "total_bytes", sf->total_bytes) | kmsd_msg_add_str(b, "fs_name", fs) |
                 kmsd_msg_add_str(b, "vol_name", vol);
  return rc != 0 ? -1 : 0;
}

int kmsd_reply_add_file_info(blob_buf_t *b, const os_file_info_t *fi) {
  if (b == NULL || fi == NULL) return -1;
  // model gets the same treatment as the file-system names: a copy one byte longer, ended by hand,
  // because the string add takes no length.
  char model[sizeof(fi->model) + 1];
  memcpy(model, fi->model, sizeof(fi->model));
  model[sizeof(fi->model)] = '\0';
  const int rc = kmsd_msg_add_i32(b, "type", fi->kind) | kmsd_msg_add_i64(b, "len", (uint64_t)fi->size) |
                 kmsd_msg_add_i64(b, "offset", (uint64_t)fi->offset) |
                 kmsd_msg_add_i32(b, "sector_bytes", fi->block_size) | kmsd_msg_add_str(b, "info", model);
  return rc != 0 ? -1 : 0;
}

// ---- Path and handle stat requests (6/7, 28, 21/26); the reply layout is
// read by cli_stat_get.

namespace {

// The result of Str needs no check: SdReq keeps its first failure, and Send returns it without
// sending anything.
int path_stat(kmsd_cli_ctx_t *c, int code, const char *path, os_stat_t *out) {
  SdReq r(c, code);
  r.Str(KMSD_FIELD_PATH, path);
  // Send first collects write-behind replies still in flight, so the next reply read from the
  // stream belongs to this request.
  const int st = r.Send();
  return st != KMSD_CLI_OK ? st : cli_stat_get(c, out);
}

}  // namespace

int cli_stat(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  return path_stat(c, c->ge_1_5_3 ? KMSD_REQ_STAT_EX : KMSD_REQ_STAT, path, out);
}

// One request code serves both versions here, yet the reply's row count still follows the
// connection's flag in cli_stat_get.
int cli_stat2(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  return path_stat(c, KMSD_REQ_STAT2, path, out);
}

int cli_fstat(kmsd_cli_ctx_t *c, uint64_t fd, os_stat_t *out) {
  SdReq r(c, c->ge_1_5_3 ? KMSD_REQ_FSTAT_EX : KMSD_REQ_FSTAT);
  r.I64(KMSD_FIELD_FD, fd);
  const int st = r.Send();
  // The reply is read only after a successful Send; otherwise there may be none to wait for.
  return st != KMSD_CLI_OK ? st : cli_stat_get(c, out);
}

// ---- The file-system information request (5).

int cli_statfs(kmsd_cli_ctx_t *c, const char *path, os_statfs_t *out) {
  SdReq r(c, KMSD_REQ_STATFS);
  r.Str(KMSD_FIELD_PATH, path);
  const int st = r.Send();
  // A build failure, such as a path that did not fit the buffer, also comes out here as Send's
  // status.
  if (st != KMSD_CLI_OK) return st;
  return cli_statfs_get(c, out);
}

// ---- The file-information request (19).

int cli_file_info(kmsd_cli_ctx_t *c, uint64_t fd, os_file_info_t *out) {
  SdReq r(c, KMSD_REQ_FILE_INFO);
  // SdReq accepts a field only at the next position. No field is written yet, so KMSD_FIELD_FD has
  // to be 0 and the layout's first field a 64-bit integer, or the request fails with
  // KMSD_CLI_NET_DATA_ERROR.
  r.I64(KMSD_FIELD_FD, fd);
  const int st = r.Send();
  return st != KMSD_CLI_OK ? st : cli_file_info_get(c, out);
}

// Directory-entry lines of a readdir block into os_dirent_t, the readdir
// request that fetches such a block, and the line written from an entry
// for the daemon's side.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "libkmsd/kmsd_cli.h"
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_scan.h"
#include "libpal/string/str_safe.h"

#define DIRENT_SHORT_FIELDS 10
#define DIRENT_LONG_FIELDS 19

void cli_dirent_parse(os_dirent_t *e, int extended, char *line) {
  if (e == NULL || line == NULL) return;
  os_stat_t *st = &e->st;
  char *name = NULL;
  char *link = NULL;
  // The scanner stores only the fields the line has, so a short line keeps
  // the targets of the fields it lacks. Signed times and sizes are read as
  // their unsigned twins, as the server writes them.
  if (extended) {
    str_scanf_sep_val(line, "\t", 0,
                      "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str",
                      &st->type, &st->mode, &st->uid, &st->gid, (uint64_t *)&st->atime.sec,
                      (uint64_t *)&st->mtime.sec, (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size,
                      (uint32_t *)&st->atime.nsec, (uint32_t *)&st->mtime.nsec,
                      (uint32_t *)&st->ctime.nsec, &st->nlink, &st->dev, &st->rdev, &st->ino,
                      (uint64_t *)&st->blksize, &st->blocks, &name, &link);
  } else {
    str_scanf_sep_val(line, "\t", 0, "u32|u32|u32|u32|u64|u64|u64|u64|str|str", &st->type, &st->mode,
                      &st->uid, &st->gid, (uint64_t *)&st->atime.sec, (uint64_t *)&st->mtime.sec,
                      (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size, &name, &link);
  }
  if (name != NULL) str_safecopy(e->name, sizeof(e->name), name);
  if (link != NULL) str_safecopy(e->link, sizeof(e->link), link);
}

// The readdir requests (42, or 44 for long entry lines).
int cli_readdir(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t cap, int *out_len) {
  if (cap > 0x7FFFFFFFu) return KMSD_CLI_DATA_LEN;
  SdReq r(c);
  r.I64("fd", fd).I32("len", cap);
  const int code = c->ge_1_5_3 ? KMSD_REQ_READDIR_EX : KMSD_REQ_READDIR;
  const int sst = r.Send(code);
  if (sst != KMSD_CLI_OK) return sst;
  const kmsd_req_desc_t *d = kmsd_req_desc(code);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st == KMSD_CLI_SRV_ERROR) SDCLI_LOG(LOG2_VERB, "ctx->last_error=%d\n", c->last_error);
  if (st != KMSD_CLI_OK) return st;
  const int n = sd_unpack(c, tb[3], buf, cap);
  if (n < 0) return KMSD_CLI_UNPACK_ERROR;
  if (out_len != NULL) *out_len = n;
  return KMSD_CLI_OK;
}

int kmsd_dirent_fmt(char *out, int cap, const os_dirent_t *e, int extended) {
  if (out == NULL || cap <= 0 || e == NULL) return -1;
  const os_stat_t *st = &e->st;
  // The line carries names as they stand: one that holds a tab or a line
  // end would split the line, so it is refused.
  const size_t nlen = strnlen(e->name, sizeof(e->name));
  const size_t llen = strnlen(e->link, sizeof(e->link));
  if (nlen == sizeof(e->name) || llen == sizeof(e->link) || strpbrk(e->name, "\t\n") != NULL ||
      strpbrk(e->link, "\t\n") != NULL) {
    out[0] = '\0';
    return -1;
  }
  int n;
  if (extended) {
    n = snprintf(out, (size_t)cap,
                 "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n",
                 st->type, st->mode, st->uid, st->gid, (unsigned long long)st->atime.sec,
                 (unsigned long long)st->mtime.sec, (unsigned long long)st->ctime.sec, (unsigned long long)st->size,
                 (unsigned)st->atime.nsec, (unsigned)st->mtime.nsec, (unsigned)st->ctime.nsec,
                 (unsigned long long)st->nlink, (unsigned long long)st->dev, (unsigned long long)st->rdev,
                 (unsigned long long)st->ino, (unsigned long long)st->blksize, (unsigned long long)st->blocks, e->name,
                 e->link);
  } else {
    n = snprintf(out, (size_t)cap, "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n", st->type, st->mode, st->uid,
                 st->gid, (unsigned long long)st->atime.sec, (unsigned long long)st->mtime.sec,
                 (unsigned long long)st->ctime.sec, (unsigned long long)st->size, e->name, e->link);
  }
  if (n < 0 || n >= cap) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

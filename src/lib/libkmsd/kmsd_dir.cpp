// Remote directory handles: open, the buffered listing read line by line,
// position and close.
#include <stdio.h>
#include <string.h>

#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/pl_alloc.h"


namespace {

int done(kmsd_cli_ctx_t *c, int st) {
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

// Fetches the next block of entry lines. The buffer holds one byte more
// than is asked for, so the received text always ends in a NUL.
int refill(kmsd_cli_ctx_t *c, kmsd_cli_dir_ctx_t *d, uint32_t cap) {
  int n = 0;
  const int st = cli_readdir(c, d->fd, d->buf, cap, &n);
  if (st == KMSD_CLI_OK && (n < 0 || (uint32_t)n > cap)) return KMSD_CLI_NET_DATA_ERROR;
  if (st != KMSD_CLI_OK) return st;
  d->len = (uint32_t)n;
  d->buf[d->len] = '\0';
  d->cursor = 0;
  return KMSD_CLI_OK;
}

}  // namespace

kmsd_cli_dir_ctx_t *kmsd_cli_opendir2(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint32_t flag) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return NULL;
  if (!c->ge_1_8_5 && flag != 0) {
    kmsd_cli_set_last_error(c, KMSD_CLI_TOO_OLD);
    return NULL;
  }
  kmsd_cli_dir_ctx_t *d = (kmsd_cli_dir_ctx_t *)os_malloc0(sizeof(*d));
  if (d == NULL) {
    kmsd_cli_set_last_error(c, KMSD_CLI_MEMORY);
    return NULL;
  }
  d->kind = KMSD_CLI_KIND_DIR;
  d->conn = c;
  d->cursor = -1;
  int st = c->ge_1_8_5 ? cli_opendir2(c, path, pattern, flag, &d->fd) : cli_opendir(c, path, pattern, &d->fd);
  if (st == KMSD_CLI_OK && sd_list_add(&c->dirs, d) != 0) st = KMSD_CLI_MEMORY;
  kmsd_cli_set_last_error(c, st);
  if (st == KMSD_CLI_OK) return d;
  os_free(d);
  return NULL;
}

kmsd_cli_dir_ctx_t *kmsd_cli_opendir(kmsd_cli_ctx_t *c, const char *path) {
  return kmsd_cli_opendir2(c, path, NULL, 0);
}

os_dirent_t *kmsd_cli_readdir(kmsd_cli_dir_ctx_t *d) {
  kmsd_cli_ctx_t *c = sd_dir_ctx(d, NULL);
  if (c == NULL) return NULL;
  if (d->buf == NULL) {
    sd_rtt_adopt(c);
    if (c->block_size <= 0) {
      kmsd_cli_set_last_error(c, KMSD_CLI_DATA_LEN);
      return NULL;
    }
    // The buffer keeps its size for the listing's life, whatever the
    // connection's block size becomes meanwhile.
    d->cap = (uint32_t)c->block_size;
    d->buf = (char *)os_malloc(d->cap + 1u);
    if (d->buf == NULL) {
      kmsd_cli_set_last_error(c, KMSD_CLI_MEMORY);
      return NULL;
    }
    d->len = 0;
    d->buf[0] = '\0';
  }
  if (d->cursor < 0 || (uint32_t)d->cursor > d->len) {
    const int st = refill(c, d, d->cap);
    if (st != KMSD_CLI_OK) {
      // The stream may hold the rest of a reply: it cannot be used again.
      kmsd_cli_set_last_error(c, st);
      net_close(&c->net);
      d->cursor = -1;
      return NULL;
    }
  }
  char *line = d->buf + d->cursor;
  const uint32_t rest = d->len - (uint32_t)d->cursor;
  char *nl = (char *)memchr(line, '\n', rest);
  if (nl == NULL) {
    // Only the bytes received are shown: the block need not end in a NUL.
    SDCLI_LOG(LOG2_ERR, "error: info=[%.*s]\n", (int)strnlen(line, rest), line);
    kmsd_cli_set_last_error(c, KMSD_CLI_NET_DATA_ERROR);
    return NULL;
  }
  if (nl == line) {  // the empty line that ends the listing
    kmsd_cli_set_last_error(c, KMSD_CLI_OK);
    return NULL;
  }
  *nl = '\0';
  cli_dirent_parse(&d->entry, c->ge_1_5_3, line);
  const uint32_t next = (uint32_t)(nl + 1 - d->buf);
  d->cursor = next >= d->len || d->buf[next] == '\0' ? -1 : (int32_t)next;
  d->count++;
  kmsd_cli_set_last_error(c, KMSD_CLI_OK);
  return &d->entry;
}

int kmsd_cli_closedir(kmsd_cli_dir_ctx_t *d) {
  kmsd_cli_ctx_t *c = sd_dir_ctx(d, NULL);
  if (c == NULL) return -1;
  int ret = 0;
  if (sd_connected(c)) ret = done(c, cli_closedir(c, d->fd));
  sd_list_remove(c->dirs, d);
  os_free(d->buf);
  os_free(d);
  return ret;
}

uint64_t kmsd_cli_dir_count(kmsd_cli_dir_ctx_t *d) { return sd_dir_ctx(d, NULL) != NULL ? d->count : 0; }

int kmsd_cli_seekdir(kmsd_cli_dir_ctx_t *d, uint64_t n) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_dir_ctx(d, &fd);
  if (c == NULL) return -1;
  char text[24];
  snprintf(text, sizeof(text), "%llu", (unsigned long long)n);
  if (done(c, cli_ioctl2(c, fd, KMSD_IOCTL2_SEEKDIR, text, -1, NULL, 0, NULL)) != 0) return -1;
  d->count = n;
  d->cursor = -1;
  return 0;
}

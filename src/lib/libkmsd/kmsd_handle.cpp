// Handle resolution for the typed calls and the connection's handle lists.
#include "libkmsd/kmsd_handle.h"

#include <string.h>

#include "libkmsd/kmsd_log.h"

kmsd_cli_ctx_t *sd_file_ctx(kmsd_cli_file_t *f, uint64_t *fd) {
  if (f == NULL) return NULL;
  // The other kinds resolve too, but carry no file descriptor.
  if (f->kind != KMSD_CLI_KIND_FILE) {
    if (f->kind == KMSD_CLI_KIND_CTX || f->kind == KMSD_CLI_KIND_DIR) SDCLI_LOG(LOG2_ERR, "invalid handle\n");
    else cli_get_ctx(f, NULL);  // logs the unknown kind
    return NULL;
  }
  return cli_get_ctx(f, fd);
}

kmsd_cli_ctx_t *sd_dir_ctx(kmsd_cli_dir_ctx_t *d, uint64_t *fd) {
  if (d == NULL) return NULL;
  if (d->kind != KMSD_CLI_KIND_DIR) {
    if (d->kind == KMSD_CLI_KIND_CTX || d->kind == KMSD_CLI_KIND_FILE) SDCLI_LOG(LOG2_ERR, "invalid handle\n");
    else cli_get_ctx(d, NULL);  // logs the unknown kind
    return NULL;
  }
  return cli_get_ctx(d, fd);
}

int sd_list_add(ptr_vector_t **v, void *h) {
  if (*v == NULL) *v = ptr_vector_new(0, 0);
  if (*v == NULL) return -1;
  return ptr_vector_push_back(*v, h);
}

void sd_list_remove(ptr_vector_t *v, const void *h) {
  if (v == NULL) return;
  for (uint32_t i = 0; i < v->count; i++) {
    if (v->items[i] != h) continue;
    memmove(&v->items[i], &v->items[i + 1], (size_t)(v->count - i - 1) * sizeof(v->items[0]));
    v->count--;
    v->items[v->count] = NULL;
    return;
  }
}

// Transports other than sockets: the in-memory loop and the named pipes.
#include <string.h>

#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_name_pipe.h"

struct net_mem_pipe_s {
  mem_buf_t buf;
  uint32_t rpos;  // bytes of buf already read; never above buf.len
};

net_mem_pipe_t *net_mem_open(void) {
  net_mem_pipe_t *m = (net_mem_pipe_t *)os_calloc(1, sizeof(*m));
  if (m == NULL) return NULL;
  // A record whose buffer could not be set up is freed here, so the caller gets either a usable
  // loop or NULL.
  if (mem_buf_init(&m->buf, MEM_BUF_PAGE) != 0) {
    os_free(m);
    return NULL;
  }
  return m;
}

int net_mem_read(net_mem_pipe_t *m, void *buf, int len) {
  if (m == NULL || len < 0 || (buf == NULL && len > 0)) return -1;
  // Cannot wrap below zero, because rpos never passes buf.len. With 10 bytes buffered and rpos 4,
  // a read of 8 copies 6 and the next one returns 0.
  const uint32_t left = m->buf.len - m->rpos;
  const uint32_t n = (uint32_t)len < left ? (uint32_t)len : left;
  if (n == 0) return 0;
  memcpy(buf, m->buf.data + m->rpos, n);
  m->rpos += n;
  return (int)n;
}

int net_mem_write(net_mem_pipe_t *m, const void *buf, int len) {
  if (m == NULL || len < 0 || (buf == NULL && len > 0)) return -1;
  // A message stays readable until the first write after it was read from.
  if (m->rpos != 0) {
    // Unread bytes go too: after 10 written and 4 read, a write of 3 leaves just those 3.
    // Resetting rpos along with the buffer keeps it within buf.len.
    mem_buf_clear(&m->buf);
    m->rpos = 0;
  }
  if (len > 0 && mem_buf_append(&m->buf, buf, (uint32_t)len) != 0) return -1;
  return len;
}

int net_mem_close(net_mem_pipe_t *m) {
  if (m == NULL) return 0;
  mem_buf_exit(&m->buf);
  os_free(m);
  return 0;
}

int npipe_read(net_conn_t *nc, void *buf, int len) {
  if (nc->type == NET_PIPE_SRV_TYPE) {
    const int r = os_name_pipe_srv_read((os_name_pipe_srv_t *)nc->transport, buf, len);
    if (r < 0) {
      NET_LOG(LOG2_ERR | LOG2_ERRNO, "os_name_pipe_srv_read error: ");
      // The step loop of net_read_all_step stops on 0 as it does on a negative count, so an
      // exact-length read still fails.
      return 0;
    }
    return r;
  }
  // The cast below relies on the kind, since transport is an untyped pointer.
  PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
  return os_name_pipe_cli_read((os_name_pipe_cli_t *)nc->transport, buf, len);
}

int npipe_write(net_conn_t *nc, const void *buf, int len) {
  if (nc->type == NET_PIPE_SRV_TYPE)
    return os_name_pipe_srv_write((os_name_pipe_srv_t *)nc->transport, buf, len);
  PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
  return os_name_pipe_cli_write((os_name_pipe_cli_t *)nc->transport, buf, len);
}

// The exit request (2): a bare table head, no reply.
#include "libkmsd/sd_comm.h"

int cli_exit(kmsd_cli_ctx_t *c) {
  SdReq r(c);
  return r.Send(KMSD_REQ_EXIT);
}

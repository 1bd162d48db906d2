// Recovery after a broken stream. Reconnect and session reattach are not
// part of this client yet, so a recovery cannot succeed: the frame layer
// then marks the connection failed and answers every later exchange with a
// time-out instead of reading a stream that lost its place.
#include "libkmsd/kmsd_cli.h"
#include "libkmsd/kmsd_log.h"

int client_fix_last_error_imp(kmsd_cli_ctx_t *c, int *len) {
  (void)len;
  SDCLI_LOG(LOG2_VERB, "reconnect not available [last_code=%d]\n", c->last_code);
  return -1;
}

int kmsd_cli_set_test_state(kmsd_cli_ctx_t *c, int state) {
  c->test_state = state;
  return 0;
}

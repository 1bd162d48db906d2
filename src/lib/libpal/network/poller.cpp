// Generic poller front: argument checks, then the back-end's operation.
#include "libpal/network/os_poller.h"
#include "libpal/os/os_assert.h"

// Checks the arguments of a poller operation and passes it on through the function pointers that
// the select back-end's init stored in the poller. The block made by init is handed to the other
// calls until exit, which gives it up. A missing insert, remove, modify or wait pointer fails the
// check, while a missing spak, kill or attach pointer just yields 0.
os_poller_t *os_poller_init(void *priv) {
  os_poller_t *poller = os_poller_select_init(priv);
  PL_CHK_ASSERT(poller, NULL);
  return poller;
}

void os_poller_exit(os_poller_t *poller) {
  PL_CHK_ASSERT_VOID(poller);
  // The kill byte must go out first, because the select back-end's exit closes the wake pair and
  // frees the block.
  os_poller_kill(poller);
  if (poller->exit) poller->exit(poller);
}

void *os_poller_priv(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, NULL);
  return poller->priv;
}

int os_poller_type(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, 0);
  return poller->type;
}

int os_poller_support(os_poller_t *poller, uint32_t events) {
  PL_CHK_ASSERT(poller, 0);
  // Any requested bit outside the served set survives the mask: read plus one unserved bit gives
  // 0, while events of 0 gives 1.
  return (events & ~(uint32_t)poller->events) == 0 ? 1 : 0;
}

int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user) {
  PL_CHK_ASSERT(poller && poller->insert && object, 0);
  // Process objects stop here, since the select back-end hands the handle straight to
  // os_socket_fd.
  PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->insert(poller, object, events, user);
}

int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object) {
  PL_CHK_ASSERT(poller && poller->remove && object, 0);
  PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->remove(poller, object);
}

int os_poller_modify(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user) {
  PL_CHK_ASSERT(poller && poller->modify && object, 0);
  PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller_t *poller, os_poller_func_t func, int ms, void *arg) {
  PL_CHK_ASSERT(poller && poller->wait && func, -1);
  return poller->wait(poller, func, ms, arg);
}

int os_poller_spak(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, 0);
  return poller->spak ? poller->spak(poller) : 0;
}

int os_poller_kill(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, 0);
  return poller->kill ? poller->kill(poller) : 0;
}

int os_poller_attach(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, 0);
  return poller->attach ? poller->attach(poller) : 0;
}

// Event poller: one thread watches many descriptors (sockets in practice) and
// a callback runs for each one that became readable, writable or got a
// socket error. A generic front forwards to a back-end through the table of
// operations at the head of os_poller_t; the one back-end (type 5) is built on
// poll over a table of rows kept sorted by descriptor, so descriptors of any
// number can be watched.
//
// Other threads wake a waiting poller (spak) or make it stop (kill) by
// sending one byte on a socket pair the poller watches itself; those two
// calls are the only ones meant for threads other than the waiting one. The
// poller takes no lock: insert, remove and modify must not run while a wait
// is scanning, nor two at once. Callbacks run on the waiting thread after the
// whole pass was gathered, and may insert and remove objects.
#pragma once

#include <stdint.h>

#include "libpal/network/os_socket.h"

// Object types.
#define OS_POLLER_OBJECT_SOCKET 1  // a descriptor handle
#define OS_POLLER_OBJECT_PROC 3    // refused by insert, remove and modify

// Event bits of insert, modify and the callback.
#define OS_POLLER_EV_READ 0x1
#define OS_POLLER_EV_WRITE 0x2
#define OS_POLLER_EV_ONESHOT 0x20  // removed just before its first callback
#define OS_POLLER_EV_ERROR 0x200   // reported only: the socket had a pending error

// Back-end types.
#define OS_POLLER_TYPE_SELECT 5

// Built by the caller (on the stack); the poller keeps no pointer to it.
typedef struct os_poller_object_s {
  uint8_t type;
  os_socket_t handle;  // descriptor + 1; NULL is none
} os_poller_object_t;

typedef struct os_poller_s os_poller_t;

// Runs on the waiting thread for each delivered event; its result is ignored.
typedef int (*os_poller_func_t)(os_poller_t *poller, os_poller_object_t *object, uint32_t events,
                                void *user);

// The generic head every back-end's state begins with.
struct os_poller_s {
  void *priv;       // the caller's value given to os_poller_init
  uint16_t type;    // back-end type
  uint16_t events;  // event bits the back-end serves
  void (*exit)(os_poller_t *poller);
  int (*kill)(os_poller_t *poller);
  int (*spak)(os_poller_t *poller);
  int (*wait)(os_poller_t *poller, os_poller_func_t func, int ms, void *arg);
  int (*insert)(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user);
  int (*remove)(os_poller_t *poller, const os_poller_object_t *object);
  int (*modify)(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user);
  int (*attach)(os_poller_t *poller);  // optional
};

// ---- Generic front (argument checks are soft assertions) ------------------------
// A type-5 poller holding priv; NULL on failure.
os_poller_t *os_poller_init(void *priv);
// Sends the kill byte, then destroys the back-end and frees the poller. The
// descriptors of the objects are not closed. No wait may be running.
void os_poller_exit(os_poller_t *poller);
void *os_poller_priv(os_poller_t *poller);
int os_poller_type(os_poller_t *poller);
// 1 when every bit of events is served, else 0.
int os_poller_support(os_poller_t *poller, uint32_t events);
// 1 done, 0 refused. Objects of type OS_POLLER_OBJECT_PROC are refused.
int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user);
int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object);
int os_poller_modify(os_poller_t *poller, const os_poller_object_t *object, uint32_t events, void *user);
// Waits up to ms (0: no waiting, negative: no limit) and delivers the events
// of one pass to func. The number delivered, 0 on time-out, spark or
// interruption, -1 after a kill or on failure. arg goes to the back-end.
int os_poller_wait(os_poller_t *poller, os_poller_func_t func, int ms, void *arg);
// Make a waiting (or the next) wait return 0 (spak) or -1 (kill); one byte
// each, taken one per pass in order. 1 sent, 0 would block or no wake pair,
// -1 on error. Safe from any thread.
int os_poller_spak(os_poller_t *poller);
int os_poller_kill(os_poller_t *poller);
// Runs the back-end's attach operation when it has one; 0 otherwise.
int os_poller_attach(os_poller_t *poller);

// ---- Back-end of type 5 ----------------------------------------------------------
// At most 1024 objects, counting the wake-up socket (insert counts every call,
// remove uncounts every call); at most 1024 rows, one per descriptor.
#define OS_POLLER_SELECT_MAX 1024
// Ready objects delivered by one pass; later ones wait for the next pass.
#define OS_POLLER_SELECT_EVENTS 512

os_poller_t *os_poller_select_init(void *priv);
void os_poller_select_exit(os_poller_t *poller);
int os_poller_select_kill(os_poller_t *poller);
int os_poller_select_spak(os_poller_t *poller);
int os_poller_select_wait(os_poller_t *poller, os_poller_func_t func, int ms, void *arg);
int os_poller_select_insert(os_poller_t *poller, const os_poller_object_t *object, uint32_t events,
                            void *user);
int os_poller_select_remove(os_poller_t *poller, const os_poller_object_t *object);
int os_poller_select_modify(os_poller_t *poller, const os_poller_object_t *object, uint32_t events,
                            void *user);
// Records (or updates) the row of descriptor d; 1 done, 0 when the row table
// cannot be allocated or already holds OS_POLLER_SELECT_MAX other rows.
int os_poller_select_list_set(os_poller_t *poller, int d, uint32_t events, void *user);
// Replaces a broken wake pair; 1 done, 0 when the poller is left without one.
int os_poller_reset_pair(os_poller_t *poller);

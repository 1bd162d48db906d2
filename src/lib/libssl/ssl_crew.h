// Helpers that seal or open the records of one direction of a TLS
// connection next to the thread that owns that direction (the writer, or the
// reader), so that one stream's cipher runs on several cores: the owner
// hands a batch of records, each thread takes records from it until none is
// left, and the owner goes on once all are done. The helper threads start
// on the first batch worth sharing, so a connection that only ever moves
// short messages keeps none.
//
// Threading: one owner thread at a time calls ssl_crew_run; each thread,
// the owner included, has a cipher state of its own for the direction's key.
#pragma once

#include <stdint.h>

#include "libssl/ssl_rec.h"

typedef struct ssl_crew_s ssl_crew_t;

// The work of record i of a batch, on a thread whose cipher state is a.
typedef void (*ssl_crew_fn)(void *job, ssl_aead_t *a, uint32_t i);

// Most threads one crew runs a batch on, its owner included.
#define SSL_CREW_MAX 4

// Threads a crew of this process uses, its owner included: one fewer than
// the processors this thread may run on, at least 1, at most SSL_CREW_MAX;
// or what ssl_crew_set_width last set.
uint32_t ssl_crew_width(void);
// Sets the width of the crews made from now on (clamped to 1..SSL_CREW_MAX),
// so that a test runs batches on several threads on any machine; 0 goes
// back to the processor count. Thread-safe.
void ssl_crew_set_width(uint32_t width);

// A crew of width threads (1..SSL_CREW_MAX, the owner included) for the out
// (out != 0) or in key of keys, which outlive it. NULL when memory is
// short or the key does not load.
ssl_crew_t *ssl_crew_new(const ssl_keys_t *keys, int out, uint32_t width);
// Stops and joins the helpers; NULL is accepted.
void ssl_crew_free(ssl_crew_t *crew);
// Threads of a batch, the owner included (fewer than asked when helpers
// could not start).
uint32_t ssl_crew_threads(const ssl_crew_t *crew);
// The owner's cipher state, for a record it handles alone.
ssl_aead_t *ssl_crew_own(ssl_crew_t *crew);

// Runs fn(job, a, i) for every i in [0, n) and returns once all ran; a
// batch of one, or a crew whose helpers could not start, runs on the owner
// alone.
void ssl_crew_run(ssl_crew_t *crew, uint32_t n, ssl_crew_fn fn, void *job);
// ssl_crew_run in two halves, so that the owner does other work (sends the
// last batch, receives the next) while the helpers start on this one:
// ssl_crew_start hands the batch over and returns at once, ssl_crew_finish
// takes on the owner whatever records are left and returns once all ran.
// One batch at a time; every start is followed by a finish before the next
// start, and before job or what it points to goes away. Without helpers
// (or for a batch of one) the whole batch runs in ssl_crew_finish.
void ssl_crew_start(ssl_crew_t *crew, uint32_t n, ssl_crew_fn fn, void *job);
void ssl_crew_finish(ssl_crew_t *crew);

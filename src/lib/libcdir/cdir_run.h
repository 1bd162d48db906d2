// The run state of one run: its stop flags, the class of its result and
// its counters, and the calls that record a failure, test for a stop and
// mark an early end of the walk (run_state.cpp). They take the run record
// alone: any part of the engine, a back-end included, may call them with
// the run it was given.
#pragma once

#include <atomic>

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_stats.h"

// Run state: stop flags, result class, counters. Any thread writes; the
// atomics are the guard (no lock). errp is the caller's record: set-up
// writes it, and a refusal recorded by a run thread (the caller reads it
// after the run).
typedef struct cdir_run_state_s {
  vperror_t *errp;
  std::atomic<int32_t> result;    // class, 0 while none recorded
  std::atomic<int32_t> last_verr;
  cdir_stat_t stat;
  std::atomic<int> opened;
  std::atomic<int> err_stop;
  std::atomic<int> user_stop;
  // Set when the walk ended before it was complete without a stop request
  // (a listing could not be read); wait turns it into a failure.
  std::atomic<int> walk_failed;
  // The source root could not be listed at all.
  std::atomic<int> root_failed;
  // A daemon was lost for good (its reconnect failed): said once, on one
  // line; the failures it causes afterwards go to the log only.
  std::atomic<int> daemon_lost;
  // A daemon's account for the run changed under it (its root or identity
  // moved, or its user was removed): said once, on one line; the run stops
  // and keeps the access class.
  std::atomic<int> account_changed;
  // Bytes the run's listings hold together (every stat array made with
  // cfg.mstat_conf adds to it atomically): bounded by cfg.list_mem.
  uint64_t list_held;
  // The run's rate limit (max_rate, bytes per second, 0 for none): set at
  // open, read-only afterwards. pace_due_us is its clock (cdir_pace): the
  // monotonic microsecond at which every byte booked so far is due.
  uint64_t pace_limit;
  std::atomic<uint64_t> pace_due_us;
} cdir_run_state_t;

// The level word of an entry's failure record with status code `code`:
// LOG2_ERR, kept off the console (LOG2_NO_SHELL) when the run is stopping or
// its daemon is lost, or the code is VERR_CANCELLED. What stopped the run has
// its own line; the entries cut short by the stop are the log's. Any thread.
int cdir_fail_level(const cdir_run_state_t *run, int code);
// The level word of the line of a file that could not be opened, read,
// written or closed: LOG2_ERR, kept off the console once the
// run's account changed on a daemon (whose own line says why every later
// file fails). A failure that stops the run by itself (a read-only
// destination) keeps its line. Any thread.
int cdir_file_fail_level(const cdir_run_state_t *run);
// The reason of status code `code` on an entry's line: its text, but for
// VERR_GENERAL, which a peer answers when it knows no better and whose text
// is meant for no user, "failed without a reason given". Static text. Pure.
const char *cdir_reason(int code);
// The reason on the line of a listed regular file whose open for reading
// failed with `code`: as cdir_reason, but VERR_NOT_SUPPORTED, which every
// back-end answers for an entry that is no regular file (a FIFO or device
// put at the name since the listing), says that the entry changed. Static
// text. Pure.
const char *cdir_read_open_reason(int code);

// Records a failure: code stored, classes CDIR_ENO_READONLY, CDIR_ENO_DISK_FULL,
// CDIR_ENO_IO and CDIR_ENO_TIMEOUT raise the error stop. The result keeps the
// weightiest class recorded: a class that stops the run over one that does not,
// either over none; of two alike the later. Once a failure has stopped the run, a
// failure without a class of its own leaves the stop's code as it is too. Any thread.
void cdir_verr_check(cdir_run_state_t *run, int verr);
// Text of an error class (-1..-8), "" for others (run_state.cpp). Static
// text. Pure.
const char *cdir_eno_str(int eno);
// 1 when the run must end (error stop or user stop), else 0. Any thread.
int cdir_need_exit(const cdir_run_state_t *run);
// The rate limit of the run as a whole. Every path that moves file data (a
// file's chunks, a batch of small files, a block update's blocks and block
// lists, a copy of an old file's data) books the bytes it moved, from any
// thread, and waits until they are due at the limit behind everything
// booked before them. Time without data earns a 64th of a second of
// credit at most, so no window sees more than its worth at the limit plus
// that and one step (cdir_pace_step) of each thread that moves data. 0,
// or -1 when the run was stopped during the wait (looked at every 100 ms
// at most). Without a limit or bytes: 0 at once. Any thread.
int cdir_pace(cdir_run_state_t *run, uint64_t bytes);
// The most a paced path moves between two calls of cdir_pace: want, or
// under a limit at most a 64th of a second's worth (never below 4 KiB).
// Pure.
uint32_t cdir_pace_step(const cdir_run_state_t *run, uint32_t want);
// Marks the walk as ended early (not by a stop); root set when the source
// root itself could not be listed. Any thread.
void cdir_walk_failed(cdir_run_state_t *run, int root);

// Test hook, off unless the environment sets KMCP_TEST_HOLD to a moment of
// a file's copy ("data": its data written, nothing else; "attrs": its
// extended attributes and ACLs on the new file, before the close sets its
// mode and times and names it; "attr_item": an attribute about to be set
// by name after the entries): the first copy that reaches that moment
// creates the file KMCP_TEST_HOLD_MARK names (when set) and waits there
// until the run stops (a minute at most), so that a test can kill the run,
// or its daemon, at that moment. Any thread.
void cdir_test_hold(const cdir_run_state_t *run, const char *moment);

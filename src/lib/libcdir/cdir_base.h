// Common ground of the copy engine's private headers: path sizes, side
// indices, message ids, error classes, item states and trace operations.
// Nothing here is public; the front end sees libcdir.h only. The threads of
// a run are described in cdir_ctx.h.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "libcdir/libcdir.h"
#include "libpal/basic/pl_map.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/verr.h"
#include "libpal/rt/hash/file_hash.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/path.h"
#include "libpal/rt/tframe/cmder.h"
#include "libpal/rt/tframe/thread_pool.h"
#include "libpal/rt/tframe/timer.h"
#include "libpal/rt/utils/file_chain.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "librdir/rdir_list.h"

// The daemon connection stays opaque here: the remote branch of every
// back-end goes through the seam calls of side_remote.cpp and
// remote_conn.cpp.
struct kmsd_cli_ctx_s;
typedef struct kmsd_cli_ctx_s kmsd_cli_ctx_t;

// Path buffers of the engine: every built path fits this or is refused. A
// local side reaches its entries from the root's descriptor, so a path is
// a root the system opens (PL_PATH_SIZE with its NUL) and, below it, as
// much as a daemon takes (the same), with a separator and the two closing
// NULs of a zz path: the absolute length of an entry is no limit.
#define CDIR_PATH_SIZE (2 * PL_PATH_SIZE + 4)
#define CDIR_URL_SIZE 8192
// The largest batch request (a list of small files with their data, of
// directories or of links): a daemon takes requests of a few MiB whatever bs
// the run uses, and a batch is about round trips, not size.
#define CDIR_BATCH_MAX (2 * 1024 * 1024)

// Side combinations (libcdir_ctx_t.side).
#define CDIR_SIDE_LL 0  // both local
#define CDIR_SIDE_RL 1  // remote source, local destination
#define CDIR_SIDE_LR 2  // local source, remote destination
#define CDIR_SIDE_RR 3  // both remote

// Side index of the per-side arrays of the context.
#define CDIR_SRC 0
#define CDIR_DST 1

// Steps of a side's times (cdir_side_time_step): nanoseconds, a power of
// ten up to a second; CDIR_TIME_COARSE for 2-second times, compared with
// CDIR_TIME_SLACK_SEC of slack.
#define CDIR_TIME_EXACT 1u
#define CDIR_TIME_COARSE 0u

// Messages of the command server "cdir_cmder".
#define CDIR_MSG_DIFF 2
#define CDIR_MSG_FILES 3
#define CDIR_MSG_NEW_DIRS 4
#define CDIR_MSG_LS_DIR 5
#define CDIR_MSG_LS_EXTRA 6
#define CDIR_MSG_DIR_DONE 7
#define CDIR_MSG_FLUSH 8  // no node: the copies still under way end

// Error classes (results of a run, negated for the exit status).
#define CDIR_ENO_GENERAL (-1)
#define CDIR_ENO_WARNING (-2)
#define CDIR_ENO_OPEN_DIR (-3)
#define CDIR_ENO_READONLY (-4)
#define CDIR_ENO_DISK_FULL (-5)
#define CDIR_ENO_IO (-6)
#define CDIR_ENO_CANCEL (-7)
#define CDIR_ENO_TIMEOUT (-8)

// Item state codes (low byte of mstat_item_t.flags) and their trace letters.
#define CDIR_STATE_NONE 0   // "+"
#define CDIR_STATE_NEW 1    // "+" the destination lacks it
#define CDIR_STATE_DEL 2    // "-"
#define CDIR_STATE_TYPE 3   // "P" type differs
#define CDIR_STATE_LINK 4   // "K" link target differs
#define CDIR_STATE_SIZE 5   // "L" size differs
#define CDIR_STATE_TIME 6   // "T" time differs
#define CDIR_STATE_ATTR 7   // "A" data equal, permission bits or owner differ
#define CDIR_STATE_VALUE 8  // "V" an attribute's value differs at equal size
// Set on a listed entry by the selection of its directory's list: it goes
// as a new file, so its attribute items go with it (a bit of the item's
// flags above the ones the listing sets). A block-compare copy that finds
// the data equal and keeps the old file clears it again.
#define CDIR_ITEM_REWRITTEN 0x200u
// Set on a listed entry whose copy failed or never ran: what stays at its
// name (an old file, a directory that could not make way) is not the
// source's entry, and the entry's attribute items do not go onto it.
#define CDIR_ITEM_NOT_WRITTEN 0x400u
// Set on a listed source file by the compare of a block-compare sub-mode
// when the listings agree in all but the data (type, size, time, permission
// bits, owner): a file whose data then compares equal is left as it is, not
// opened for writing, its times and attributes not set again.
#define CDIR_ITEM_LISTED_SAME 0x800u
// Set on a listed entry that has attribute items in the list (extended
// attributes or ACLs to copy): its file takes them before its name, and it
// does not go in a batch of small files, which names each file at once.
#define CDIR_ITEM_HAS_ATTRS 0x1000u
// Set on such an entry by its copy once its attributes are on it: its
// attribute items have nothing left to do.
#define CDIR_ITEM_ATTRS_SET 0x2000u
// Set on a listed attribute item by the compare when both listings carry
// the same digest and size of its value: where its entry keeps its file
// (not rewritten in this run), the value is not set again.
#define CDIR_ITEM_VALUE_SAME 0x4000u

// Operations of the file-operation trace (cdir_trace_file_ops).
#define CDIR_OP_COPY 1      // write a file (or create an entry)
#define CDIR_OP_MKDIR 2     // create a directory
#define CDIR_OP_DEL_FILE 3  // remove a file
#define CDIR_OP_DEL_DIR 4   // remove a directory
#define CDIR_OP_LINK 5      // make a hard link

typedef struct libcdir_ctx_s libcdir_ctx_t;
typedef struct cdir_settings_s cdir_settings_t;
typedef struct cdir_run_state_s cdir_run_state_t;
typedef struct cdir_node_s cdir_node_t;


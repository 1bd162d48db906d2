// The copy engine's private headers in one, for tests: base definitions,
// sides, the walk, the lanes, the file operations, the counters, the
// context, and the back-ends' own headers. Engine sources include the
// topic headers they need; only a back-end includes its own.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_lanes.h"
#include "libcdir/cdir_local.h"
#include "libcdir/cdir_ops.h"
#include "libcdir/cdir_remote.h"
#include "libcdir/cdir_side.h"
#include "libcdir/cdir_stats.h"
#include "libcdir/cdir_walk.h"

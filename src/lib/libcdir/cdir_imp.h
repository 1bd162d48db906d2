// The copy engine's private headers in one: base definitions, sides and
// their back-ends, the walk, the lanes, the file operations, the counters
// and the context. Engine sources may include the topic header they need
// instead; tests include this one.
#pragma once

#include "libcdir/cdir_base.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_lanes.h"
#include "libcdir/cdir_ops.h"
#include "libcdir/cdir_side.h"
#include "libcdir/cdir_stats.h"
#include "libcdir/cdir_walk.h"

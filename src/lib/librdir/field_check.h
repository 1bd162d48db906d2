// Syntax check of the fields of one tab-separated line before the typed
// scanner converts them: the scanner turns a field that is not a number into
// 0, which must never pass for a value read from a peer.
#pragma once

#include <stdint.h>

// Kinds, one character per field:
//   's' any text        'x' hex, 32 bits   'X' hex, 64 bits
//   'u' decimal, 32 bits  'U' decimal, 64 bits  'i' signed decimal, 32 bits
// Numbers are plain digits (no blanks, no "0x"; leading zeros allowed) that
// fit their width; "i" takes one leading '-' or '+'.
//
// Returns the number of fields of line (a NUL-terminated text), counted up to
// strlen(kinds) and no further. *bad is the 0-based index of the first of
// those fields that does not match its kind, or -1.
int rdir_check_fields(const char *line, const char *kinds, int *bad);

// Logs "line=[...] field=%d [...] error: not a number" with a bounded head
// of the line and of the field (level err).
void rdir_log_bad_field(const char *line, int field);

// A tree as a map of entries to named fields, for comparing two copies of a
// tree field by field (the snapshot of tree_snapshot.h compares whole
// trees as text; this one says which field of which entry differs).
//
// Keys are paths relative to the root ("" is the root itself). Fields, each
// present only where it applies to the entry's type:
//   type    d f l p s c b
//   mode    permission and set-ID bits, octal (not for links)
//   uid gid numeric owner (links included)
//   size    bytes (files)
//   data    content digest (files)
//   target  link target (links)
//   rdev    major:minor (device nodes)
//   mtime   seconds.nanoseconds (every type, links included)
//   holes   "yes" when a file of at least 256 KiB lacks 128 KiB or more of
//           its blocks, else "no": a sparse file copied dense shows here
//   links   a file whose inode has more names in the tree: all of those
//           names, sorted and joined by " | ", so hard-link groups compare
//           as partitions of names
//   x:NAME  digest of the value of each user.* extended attribute
//   acl:access, acl:default  digests of the POSIX ACLs the entry has
#pragma once

#include <map>
#include <string>

using EntryFields = std::map<std::string, std::string>;
using TreeFields = std::map<std::string, EntryFields>;

// The fields of every entry below root, root included; empty when root
// cannot be read.
TreeFields ReadTreeFields(const std::string &root);

// A path or value as printable text: bytes below 0x20, 0x7F and above, and
// the backslash as \xHH, so a name with control bytes reads on one line.
std::string PrintableBytes(const std::string &s);

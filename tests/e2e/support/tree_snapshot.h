// A tree as comparable text: one line per entry below the root, in byte
// order of the relative paths, so a whole resulting tree is asserted with
// one string comparison and a difference reads as a line diff.
//
// Line forms ("<path>" relative to the root, "/" ending directories):
//   d <mode> [<owner>] [<mtime>] <path>/
//   f <mode> [<owner>] <size> <mtime> <content hash> [=<group>] <path>
//   l [<owner>] <path> -> <target>
//   p|c|b|s <mode> [<owner>] <path>
//   x <path> <name>=<value hash>     (one per user extended attribute)
// <owner> is "<uid>:<gid>", with the owners option only; the x lines follow
// their entry's line, by attribute name, with the xattrs option only.
// The group marks files that share one inode (hard links): every name of a
// shared inode carries the same letter, given in order of first appearance.
#pragma once

#include <string>

struct SnapshotOptions {
  bool dir_mtime = false;  // directory times (only runs that set them)
  bool file_mtime = true;
  bool modes = true;
  bool owners = false;  // numeric owner and group of every entry
  bool xattrs = false;  // the user.* extended attributes
};

// The snapshot of root, or "<missing>" when root cannot be read.
std::string SnapshotTree(const std::string &root, const SnapshotOptions &opt = {});

// Sets the modification (and access) time of path itself (not of a link's
// target) to t seconds.
void SetMtime(const std::string &path, long long t);

// A 64-bit FNV-1a of the text, as 16 hex digits.
std::string ContentHash(const std::string &data);

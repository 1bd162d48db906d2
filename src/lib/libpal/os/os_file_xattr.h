// Extended-attribute calls that never follow symbolic links, the translation
// of the set flags, and the attribute summary text of directory entries.
#pragma once

#include <stdint.h>

// Set flags: the program's numbers equal the platform's.
#define PL_XATTR_CREATE_OR_REPLACE 0
#define PL_XATTR_CREATE 1   // fail when the attribute exists
#define PL_XATTR_REPLACE 2  // fail when it does not

// Each forwards to the system call of the same name; errno is the call's.
// Value length in bytes or -1; size 0 asks for the length only.
int os_lgetxattr(const char *path, const char *name, void *value, uint32_t size);
// 0 or -1. A flag outside 0..2 is logged and fails with EINVAL without
// touching the attribute.
int os_lsetxattr(const char *path, const char *name, const void *value, int len, int flag);
int os_lremovexattr(const char *path, const char *name);
// NUL-separated names: bytes or -1; size 0 asks for the length only.
int os_llistxattr(const char *path, char *list, uint32_t size);

// 0, 1 and 2 pass unchanged; anything else logs "flag=%d error: unspport"
// and gives 0.
int os_setxattr_flag_2_pl(int flag);
int pl_setxattr_flag_2_os(int flag);

// Which attributes a summary holds (os_get_file_xattr_info_of).
#define OS_XATTR_INFO_OTHER 0x1u  // every attribute but the two POSIX ACLs
#define OS_XATTR_INFO_ACL 0x2u    // the POSIX ACLs (os_xattr_is_posix_acl)
#define OS_XATTR_INFO_ALL (OS_XATTR_INFO_OTHER | OS_XATTR_INFO_ACL)
// With the kinds above: no "trusted.*" attribute, for a reader who may not
// read them.
#define OS_XATTR_INFO_NO_TRUSTED 0x4u

// One line "%s\tX\t%lld\t%016llx\n" (name, value size, hash_xxh64 of the
// value) per attribute of the kinds in which, in listing order. Each value
// is read once (one call for a value of up to 1 KiB): its digest lets a
// reader see a value change that keeps the size, and readers that know only
// three fields ignore the fourth. A name whose value cannot be read is
// logged and left out. os_free the text; NULL when the path has no such
// attributes or cannot be listed.
char *os_get_file_xattr_info_of(const char *path, uint32_t which);
// The same summary of the entry name (one name: no "/", not "..") of the
// open directory dirfd, reached
// through the descriptor ("/proc/self/fd/N/name"): the entry in that very
// directory, whatever its path leads to by now, and name itself is not
// followed. dir names the directory in messages only. NULL as above, and
// when /proc is not mounted or name is no single name or too long.
char *os_get_file_xattr_info_at(int dirfd, const char *name, const char *dir, uint32_t which);
// os_get_file_xattr_info_of(path, OS_XATTR_INFO_ALL).
char *os_get_file_xattr_info(const char *path);

// Diagnostic dump on standard output: "name: value" per attribute, values
// read following links, no line breaks between entries. -1 when listing
// fails, else 0.
int os_llistxattr2(const char *path);

// 1 when name is one of the two POSIX ACL attributes (the access ACL and a
// directory's default ACL), which the kernel lets an entry's owner set;
// else 0.
int os_xattr_is_posix_acl(const char *name);
#define OS_XATTR_POSIX_ACL_ACCESS "system.posix_acl_access"
#define OS_XATTR_POSIX_ACL_DEFAULT "system.posix_acl_default"
// Removes both POSIX ACLs (the access ACL and a directory's default ACL) of
// path itself, never of a link's target, or of the open file fd: what a new
// entry inherited from its directory's default ACL goes. An ACL that is
// not there (looked at, not removed: no need to own the entry), and a
// file system that keeps none, are no failure; the mode bits stay as they
// are. 0, or -1 with the errno of the first failure.
int os_ldrop_posix_acls(const char *path);
int os_fdrop_posix_acls(int fd);
// Removes every user.* attribute of the open file fd, as a file made anew
// has none: for a file emptied in place to stand for another. A file
// system that keeps none is no failure. 0, or -1 with the errno of the
// first failure.
int os_fdrop_user_xattrs(int fd);

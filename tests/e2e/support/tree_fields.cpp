/*
 * Turns a directory tree into a map from relative path to named text fields, so that two trees can
 * be compared entry by entry. The walk starts at the root and goes depth first: Entry fills the
 * fields of one path and hands directories to Dir, which calls Entry again for what it finds. On
 * the way, names of multiply linked files are gathered by inode. Only after the walk are they
 * turned into link groups, since a group is complete only then.
 */
#include "support/tree_fields.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/tree_snapshot.h"

namespace {

constexpr long long kHoleMinSize = 256 * 1024;
constexpr long long kHoleMinMissing = 128 * 1024;

std::string ReadAll(const std::string &path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, (size_t)n);
  }
  close(fd);
  return data;
}

// Extended attributes other than user.* belong to the system (security
// labels, ACLs) and are not what a copy of user data is checked for.
void AddXattrs(const std::string &path, EntryFields *f) {
  std::string names(65536, '\0');
  const ssize_t n = llistxattr(path.c_str(), &names[0], names.size());
  if (n <= 0) return;
  names.resize((size_t)n);
  // The list is names packed end to end, each closed by a NUL: for "user.a" and "user.bc" it is 15
  // bytes and at goes 0, 7, 15.
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.compare(0, 5, "user.") != 0) continue;
    std::string value(65536, '\0');
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
    value.resize(v > 0 ? (size_t)v : 0);
    (*f)["x:" + name] = v < 0 ? "<unreadable>" : ContentHash(value) + "/" + std::to_string(value.size());
  }
}

// The POSIX ACLs as the system keeps them (an ACL equal to the mode bits
// is kept as those alone, so "absent" is its own state).
void AddAcls(const std::string &path, EntryFields *f) {
  // Both names share a 17-character prefix, so name + 17 leaves "access" or "default" for the key.
  for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    std::string value(65536, '\0');
    const ssize_t v = lgetxattr(path.c_str(), name, &value[0], value.size());
    if (v < 0) continue;
    value.resize((size_t)v);
    (*f)[std::string("acl:") + (name + 17)] = ContentHash(value) + "/" + std::to_string(value.size());
  }
}

char TypeLetter(mode_t m) {
  if (S_ISDIR(m)) return 'd';
  if (S_ISREG(m)) return 'f';
  if (S_ISLNK(m)) return 'l';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  if (S_ISCHR(m)) return 'c';
  return 'b';
}

struct Walker {
  std::string root;
  TreeFields *out;
  // Keyed by device as well as inode number, as inode numbers are unique only within one
  // filesystem.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;

  void Entry(const std::string &rel, const struct stat &st) {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    EntryFields &f = (*out)[rel];
    f["type"] = std::string(1, TypeLetter(st.st_mode));
    if (!S_ISLNK(st.st_mode)) {
      char mode[16];
      snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
      f["mode"] = mode;
    }
    f["uid"] = std::to_string((unsigned long)st.st_uid);
    f["gid"] = std::to_string((unsigned long)st.st_gid);
    char t[48];
    snprintf(t, sizeof(t), "%lld.%09ld", (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    f["mtime"] = t;
    if (S_ISREG(st.st_mode)) {
      f["size"] = std::to_string((long long)st.st_size);
      f["data"] = ContentHash(ReadAll(path));
      // st_blocks counts units of 512 bytes. A 1 MiB file with 1536 blocks occupies 786432 bytes,
      // so 262144 are missing and holes is "yes".
      const long long missing = (long long)st.st_size - (long long)st.st_blocks * 512;
      f["holes"] = st.st_size >= kHoleMinSize && missing >= kHoleMinMissing ? "yes" : "no";
      if (st.st_nlink > 1) inodes[{st.st_dev, st.st_ino}].push_back(rel);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      f["rdev"] = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    } else if (S_ISLNK(st.st_mode)) {
      char target[8192];
      // readlink adds no NUL, so the string is built from the returned length.
      const ssize_t n = readlink(path.c_str(), target, sizeof(target));
      f["target"] = n >= 0 ? std::string(target, (size_t)n) : "<unreadable>";
    }
    if (!S_ISLNK(st.st_mode)) {
      AddXattrs(path, &f);
      AddAcls(path, &f);
    }
    if (S_ISDIR(st.st_mode)) Dir(rel);
  }

  void Dir(const std::string &rel) {
    DIR *d = opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    // Names are collected and the directory closed before descending, so a deep tree does not hold
    // one descriptor per level.
    closedir(d);
    for (const std::string &n : names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      // lstat keeps a link to a directory a link, so the walk neither leaves the tree through it
      // nor loops.
      if (lstat((root + "/" + r).c_str(), &st) == 0) Entry(r, st);
    }
  }
};

}  // namespace

TreeFields ReadTreeFields(const std::string &root) {
  TreeFields out;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return out;
  Walker w{root, &out, {}};
  w.Entry("", st);
  for (auto &[key, names] : w.inodes) {
    // The link count also includes names outside the tree, so a file can arrive here with a single
    // name and gets no links field.
    if (names.size() < 2) continue;
    // readdir gives no fixed order; sorting makes equal groups give equal text.
    std::sort(names.begin(), names.end());
    std::string group;
    for (const std::string &n : names) group += (group.empty() ? "" : " | ") + n;
    for (const std::string &n : names) out[n]["links"] = group;
  }
  return out;
}

std::string PrintableBytes(const std::string &s) {
  std::string out;
  // Unsigned, so byte 0xFF prints as \xff and not as a sign-extended value. Escaping the backslash
  // too (\x5c) keeps a literal "\x0a" in a name distinct from a newline.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char b[8];
      snprintf(b, sizeof(b), "\\x%02x", c);
      out += b;
    } else {
      out += (char)c;
    }
  }
  return out;
}

#include "support/tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

struct Entry {
  std::string rel;
  struct stat st;
};

void Walk(const std::string &root, const std::string &rel, std::vector<Entry> *out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    Entry en;
    en.rel = r;
    if (lstat((root + "/" + r).c_str(), &en.st) != 0) continue;
    out->push_back(en);
    if (S_ISDIR(en.st.st_mode)) Walk(root, r, out);
  }
}

std::string Mode(mode_t m) {
  char b[16];
  snprintf(b, sizeof(b), "%04o", (unsigned)(m & 07777));
  return b;
}

std::string Owner(const struct stat &st) {
  return std::to_string((unsigned long)st.st_uid) + ":" + std::to_string((unsigned long)st.st_gid) + " ";
}

// "x <rel> <name>=<hash>" lines of the user attributes of path itself.
std::string XattrLines(const std::string &path, const std::string &rel) {
  std::string names(65536, '\0');
  const ssize_t n = llistxattr(path.c_str(), &names[0], names.size());
  if (n <= 0) return "";
  names.resize((size_t)n);
  std::vector<std::string> user;
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.compare(0, 5, "user.") == 0) user.push_back(name);
  }
  std::sort(user.begin(), user.end());
  std::string text;
  for (const std::string &name : user) {
    std::string value(65536, '\0');
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
    value.resize(v > 0 ? (size_t)v : 0);
    text += "x " + rel + " " + name + "=" + ContentHash(value) + "\n";
  }
  return text;
}

}  // namespace

std::string ContentHash(const std::string &data) {
  uint64_t h = 1469598103934665603ull;
  // Indexing the bytes directly: an unoptimised test build calls the
  // string's iterator operators for every byte otherwise.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  for (size_t i = 0, n = data.size(); i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  char b[24];
  snprintf(b, sizeof(b), "%016llx", (unsigned long long)h);
  return b;
}

std::string SnapshotTree(const std::string &root, const SnapshotOptions &opt) {
  struct stat rs;
  if (lstat(root.c_str(), &rs) != 0) return "<missing>";
  std::vector<Entry> entries;
  Walk(root, "", &entries);
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.rel < b.rel; });
  // Inodes with more than one name among the entries get a group letter.
  std::map<std::pair<dev_t, ino_t>, int> seen;
  for (const Entry &e : entries)
    if (S_ISREG(e.st.st_mode)) seen[{e.st.st_dev, e.st.st_ino}]++;
  std::map<std::pair<dev_t, ino_t>, char> group;
  char next_group = 'a';
  std::string text;
  for (const Entry &e : entries) {
    const std::string path = root + "/" + e.rel;
    const std::string mode =
        (opt.modes ? Mode(e.st.st_mode) + " " : "") + (opt.owners && !S_ISLNK(e.st.st_mode) ? Owner(e.st) : "");
    char line[8192];
    if (S_ISDIR(e.st.st_mode)) {
      std::string t = opt.dir_mtime ? std::to_string((long long)e.st.st_mtime) + " " : "";
      snprintf(line, sizeof(line), "d %s%s%s/\n", mode.c_str(), t.c_str(), e.rel.c_str());
    } else if (S_ISLNK(e.st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
      target[n > 0 ? n : 0] = '\0';
      snprintf(line, sizeof(line), "l %s%s -> %s\n", opt.owners ? Owner(e.st).c_str() : "", e.rel.c_str(), target);
    } else if (S_ISREG(e.st.st_mode)) {
      std::string g;
      auto key = std::make_pair(e.st.st_dev, e.st.st_ino);
      if (seen[key] > 1) {
        if (group.count(key) == 0) group[key] = next_group++;
        g = std::string("=") + group[key] + " ";
      }
      std::string t = opt.file_mtime ? std::to_string((long long)e.st.st_mtime) + " " : "";
      snprintf(line, sizeof(line), "f %s%lld %s%s %s%s\n", mode.c_str(), (long long)e.st.st_size, t.c_str(),
               ContentHash(ReadFile(path)).c_str(), g.c_str(), e.rel.c_str());
    } else {
      char kind = S_ISFIFO(e.st.st_mode) ? 'p' : S_ISCHR(e.st.st_mode) ? 'c' : S_ISBLK(e.st.st_mode) ? 'b' : 's';
      snprintf(line, sizeof(line), "%c %s%s\n", kind, mode.c_str(), e.rel.c_str());
    }
    text += line;
    if (opt.xattrs) text += XattrLines(path, e.rel);
  }
  return text;
}

void SetMtime(const std::string &path, long long t) {
  timespec ts[2];
  ts[0].tv_sec = t;
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << path;
}

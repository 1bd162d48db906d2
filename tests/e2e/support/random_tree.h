// A seeded random tree and random changes to it, for tests that copy a tree
// with kmcp and with another program and compare the results. The same
// seed, shapes and sizes give the same steps (times the system sets when an
// entry changes, such as a directory's mtime, aside).
//
// Shapes, each switched on by its name in the set given:
//   made:    sizes (files around the batch and block-sync sizes), sparse,
//            hardlinks (groups across directories), symlinks (relative,
//            absolute, dangling, to directories), fifos, odd_names (spaces,
//            bytes that are not UTF-8), backslash_names (backslashes in
//            names and link targets), ctl_names (control
//            bytes, newline included), modes, setid, owners (several uids
//            and gids; needs root), xattrs (user.*), nsec (times with
//            nanoseconds), far_times (before 1970, after 2038), specials
//            (sockets, character and block devices), acls (POSIX access
//            ACLs of files and directories, default ACLs of directories)
//   changes: edit_same (data of the same size, a new time), edit_resize
//            (cut, or rewritten to another size), sparse_grow (edit_resize
//            also grows a file by a hole at its end),
//            touch (time only, 3 s or more), touch_near (time within 3 s,
//            sub-second included, half of them with the data edited to the
//            same size), chmod, chown (entries without set-ID bits),
//            chown_setid (a set-ID file gets another owner and keeps its
//            bits), xattr_edit (values of another length, names added and
//            removed), xattr_same_len, retype (file, directory, link and
//            FIFO, with specials sockets and devices too, replace each
//            other), retype_same_time (some of those take the time the old
//            entry had), rename, delete,
//            relink (a name joins,
//            leaves or moves between hard-link groups), add, root_attrs
//            (mode, owner and time of the root itself), edit_linked (the
//            data and attribute changes above reach files of several names;
//            without it they leave those alone), dir_now (directories the
//            changes touched keep the time they got, seconds before the
//            copy; without it they get random times)
// Plain directories and small files are always made.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

struct RandomTreeSize {
  int entries = 60;      // entries Make adds (a hard-link group counts once)
  int changes = 12;      // steps of one Change
  int big_files = 3;     // at most this many files of the "sizes" shape over 64 KiB per Make or Change
};

class RandomTree {
 public:
  RandomTree(std::string root, uint64_t seed, std::set<std::string> shapes, RandomTreeSize size);

  // Fills root, which must exist and be empty.
  void Make();
  // One round of random changes.
  void Change();
  // The steps of the last Make or Change, one line each ("<shape> <path> ...").
  const std::string &Log() const { return log_; }

 private:
  struct Item {
    std::string rel;
    struct stat st;
  };

  bool On(const char *shape) const { return shapes_.count(shape) != 0; }
  uint64_t Next();
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(int percent) { return (int)Below(100) < percent; }
  std::string Bytes(size_t n);
  void Note(const std::string &what, const std::string &rel, const std::string &detail = "");

  std::string Path(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::vector<Item> List() const;
  std::vector<Item> Pick(bool (*fits)(const Item &)) const;
  std::vector<Item> Changeable(std::vector<Item> items) const;
  std::string RandomDir();
  std::string NewName(const char *stem);
  size_t FileSize(bool *big);
  timespec Time();
  void SetTime(const std::string &rel, timespec t);
  void SetAttrs(const std::string &rel, char type);
  void SetXattrs(const std::string &rel);
  void SetDirTimes();

  std::string AddFile(const std::string &dir);
  std::string AddSparse(const std::string &dir);
  std::string AddLinkGroup(const std::string &dir);
  std::string AddSymlink(const std::string &dir);
  std::string AddFifo(const std::string &dir);
  std::string AddSpecial(const std::string &dir);
  bool MakeSpecial(const std::string &rel, char kind);
  void SetAcls(const std::string &rel, bool dir);
  std::string AddDir(const std::string &dir);
  void AddOne(const std::string &dir);
  std::string RelTarget(const std::string &from_dir, const std::string &to) const;

  bool EditSame();
  bool EditResize();
  bool Touch(bool near);
  bool Chmod();
  bool Chown(bool setid);
  bool XattrEdit(bool same_len);
  bool Retype();
  bool Rename();
  bool Delete();
  bool Relink();
  bool RootAttrs();
  bool ChangeOne(const std::string &kind);

  std::string root_;
  uint64_t state_;
  std::set<std::string> shapes_;
  RandomTreeSize size_;
  int counter_ = 0;
  int big_left_ = 0;
  std::vector<std::string> made_dirs_;  // directories made this round, for their times
  std::string log_;
};

/*
 * Builds a tree of random files, directories, links and special entries under one root, then
 * alters it in rounds, so that a seed and a set of shape names describe a test input. Make fills
 * the tree and Change applies a round of edits; both pick their targets by reading the tree back
 * from disk, and both leave directory times to the end, because adding or removing an entry resets
 * its parent's time. The shape names switch features on. Each step is written to log_, and a
 * failed system call is reported as a test failure while the work goes on.
 */
#include "support/random_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "support/tree_fields.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
// Files of at most half the default bs (2 MiB) travel in batches, larger
// ones as single files; a sync compares blocks of 64 KiB.
constexpr size_t kBoundarySizes[] = {0,           1,       64 * kKiB - 1, 64 * kKiB,   64 * kKiB + 1,
                                     kMiB - 1,    kMiB,    kMiB + 1,      2 * kMiB + 3};
constexpr uid_t kUids[] = {0, 1, 2, 1000, 4242, 65534};
constexpr gid_t kGids[] = {0, 1, 100, 1000, 4242, 65534};
const char *const kOddParts[] = {" with space", "\xff\xfe", "caf\xc3\xa9", "trail ", "#hash"};
const char *const kCtlParts[] = {"\x01", "tab\t", "new\nline", "\x1b[0m", "\x7f"};
// ChangeOne matches these names one by one. Change picks by position among the enabled ones, so
// reordering or inserting a name changes what an existing seed does.
const char *const kChangeShapes[] = {"edit_same", "edit_resize", "touch",   "touch_near", "chmod",
                                     "chown",     "chown_setid", "xattr_edit", "xattr_same_len", "retype",
                                     "rename",    "delete",      "relink",  "add",        "root_attrs"};

// The error_code overload reports a failure instead of throwing, and a path that is already gone
// counts as success.
void RemoveAll(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links are removed, never followed
  if (ec) ADD_FAILURE() << "remove " << PrintableBytes(path) << ": " << ec.message();
}

// Writes data at offset at; an offset past the end leaves a hole before it. O_NOFOLLOW refuses a
// symlink as the last component, so an edit can't land on a link's target. Empty data still opens
// the file, which is enough to create or truncate it through flags. A short write counts as
// failure.
bool WriteAt(const std::string &path, int flags, off_t at, const std::string &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
  if (fd < 0) return false;
  const bool ok = data.empty() || pwrite(fd, data.data(), data.size(), at) == (ssize_t)data.size();
  close(fd);
  return ok;
}

// The file system's room for an entry's attributes (one block on ext4) is
// full: the value is left out, as any tool would have to.
bool NoRoom() { return errno == ENOSPC || errno == E2BIG; }

// Works both ways: a smaller size cuts the file, a larger one extends it with a hole.
bool Truncate(const std::string &path, off_t size) { return truncate(path.c_str(), size) == 0; }

// "a/b/c" gives "a/b"; a top-level name gives "", which stands for the root throughout this class.
std::string Dirname(const std::string &rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

bool IsReg(const struct stat &st) { return S_ISREG(st.st_mode); }
bool HasSetId(const struct stat &st) { return (st.st_mode & (S_ISUID | S_ISGID)) != 0; }

long long Ns(const timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }
// Rounds the seconds down, also before 1970, because tv_nsec must lie in 0 to 999999999. For ns =
// -1 the seconds become -1 and the nanoseconds 999999999; plain division would give 0 and -1,
// which utimensat rejects.
timespec FromNs(long long ns) {
  timespec t;
  t.tv_sec = (time_t)(ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL));
  t.tv_nsec = (long)(ns - (long long)t.tv_sec * 1000000000LL);
  return t;
}

}  // namespace

RandomTree::RandomTree(std::string root, uint64_t seed, std::set<std::string> shapes, RandomTreeSize size)
    : root_(std::move(root)), state_(seed), shapes_(std::move(shapes)), size_(size) {}

// splitmix64: the same on every platform and library, unlike the standard
// distributions.
uint64_t RandomTree::Next() {
  // The sequence depends only on the seed and on how many draws came before, so one more draw
  // anywhere shifts every later choice of the same seed.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Random bytes: no long runs of zeros, so a copier that punches holes in
// zero blocks finds none in a file that is not sparse.
std::string RandomTree::Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    // The OR sets the lowest bit of each of the eight bytes, so no byte is ever zero. A draw
    // serves eight bytes: n = 10 takes two draws and uses two bytes of the second, n = 0 takes
    // none.
    const uint64_t v = Next() | 0x0101010101010101ull;
    for (size_t k = 0; k < 8 && i + k < n; k++) s[i + k] = (char)(v >> (8 * k));
  }
  return s;
}

// Only rel is made printable here; a detail that holds a path or link target must be passed
// through PrintableBytes by the caller.
void RandomTree::Note(const std::string &what, const std::string &rel, const std::string &detail) {
  log_ += what + " '" + PrintableBytes(rel) + "'" + (detail.empty() ? "" : " " + detail) + "\n";
}

// Walks the tree with a stack of directories still to read and returns every entry but the root,
// with its path relative to the root. The result is a snapshot: the stat data is that from before
// any change the caller then makes, which the edits rely on for the old size, time and mode.
std::vector<RandomTree::Item> RandomTree::List() const {
  std::vector<Item> out;
  std::vector<std::string> dirs = {""};
  while (!dirs.empty()) {
    const std::string rel = dirs.back();
    dirs.pop_back();
    DIR *d = opendir(Path(rel).c_str());
    // A directory that can't be opened is itself listed but its contents are left out.
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    // Directory order is the file system's: sort, so a seed picks the same entries.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      Item it{rel.empty() ? n : rel + "/" + n, {}};
      // lstat describes a symlink itself, so a link to a directory is not walked and can't lead
      // out of the tree or into a loop.
      if (lstat(Path(it.rel).c_str(), &it.st) != 0) continue;
      out.push_back(it);
      if (S_ISDIR(it.st.st_mode)) dirs.push_back(it.rel);
    }
  }
  // The stack visits directories out of order, so the whole list is sorted once more. The order is
  // by bytes of the path: "a", "a.b", "a/c", since '.' sorts before '/'. A directory's children
  // therefore need not follow it directly.
  std::sort(out.begin(), out.end(), [](const Item &a, const Item &b) { return a.rel < b.rel; });
  return out;
}

// fits is a plain function pointer, so a lambda passed here can't capture anything.
std::vector<RandomTree::Item> RandomTree::Pick(bool (*fits)(const Item &)) const {
  std::vector<Item> all = List(), out;
  for (const Item &it : all)
    if (fits(it)) out.push_back(it);
  return out;
}

// Without edit_linked, data and attribute changes leave files of more than
// one name alone.
std::vector<RandomTree::Item> RandomTree::Changeable(std::vector<Item> items) const {
  // Names of one inode share data, mode, owner and times, so an edit through one name would show
  // up in all of them.
  if (On("edit_linked")) return items;
  std::vector<Item> out;
  for (Item &it : items)
    if (!IsReg(it.st) || it.st.st_nlink < 2) out.push_back(std::move(it));
  return out;
}

std::string RandomTree::RandomDir() {
  std::vector<Item> dirs = Pick([](const Item &it) { return S_ISDIR(it.st.st_mode); });
  // One slot more than there are directories stands for the root. With three directories the draw
  // is 0 to 3 and 3 gives ""; in an empty tree the root is the only choice.
  const uint64_t i = Below(dirs.size() + 1);
  return i == dirs.size() ? "" : dirs[i].rel;
}

std::string RandomTree::NewName(const char *stem) {
  // Neither Make nor Change resets counter_, so a name is not used twice even across rounds, and
  // the O_EXCL and mkdir calls meet no existing entry. The parts added below must not contain '/',
  // as paths are split on it.
  std::string name = stem + std::to_string(counter_++);
  if (On("odd_names") && Chance(30)) {
    const std::string part = kOddParts[Below(std::size(kOddParts))];
    name = Chance(50) ? part + name : name + part;
  }
  if (On("ctl_names") && Chance(25)) name += kCtlParts[Below(std::size(kCtlParts))];
  if (On("backslash_names") && Chance(20)) name = Chance(50) ? "back\\slash" + name : name + "\\";
  return name;
}

size_t RandomTree::FileSize(bool *big) {
  *big = false;
  // big_left_ is the budget of files above 64 KiB for this round. Sizes such as 0 or 65536 cost
  // nothing, 65537 costs one. Once the budget is spent the whole table is closed and sizes are 0
  // to 4096.
  if (On("sizes") && big_left_ > 0 && Chance(30)) {
    const size_t n = kBoundarySizes[Below(std::size(kBoundarySizes))];
    if (n > 64 * kKiB) {
      big_left_--;
      *big = true;
    }
    return n;
  }
  return Chance(5) ? 0 : 1 + (size_t)Below(4096);
}

timespec RandomTree::Time() {
  timespec t;
  t.tv_sec = 946684800 + (time_t)Below(30ull * 365 * 86400);  // 2000 to 2030
  // Half of these lie before 1970, from -1 down to -2000000000, where seconds are negative. The
  // others start at 2147483648, the first second that doesn't fit a signed 32-bit number.
  if (On("far_times") && Chance(25))
    t.tv_sec = Chance(50) ? -1 - (time_t)Below(2000000000) : (time_t)(2147483648ll + (long long)Below(1ull << 32));
  t.tv_nsec = On("nsec") ? (long)Below(1000000000) : 0;
  return t;
}

// Sets access and modification time alike, and for a symlink the time of the link itself. It has
// to follow the last write to the entry, which would set the time to now.
void RandomTree::SetTime(const std::string &rel, timespec t) {
  const timespec ts[2] = {t, t};
  if (utimensat(AT_FDCWD, Path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    ADD_FAILURE() << "utimensat " << PrintableBytes(rel);
}

// Children first: setting a directory's time changes no other time. A
// directory renamed, removed or retyped since it was made is left out.
void RandomTree::SetDirTimes() {
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
    struct stat st;
    if (lstat(Path(*it).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) SetTime(*it, Time());
  }
}

// One to three values go to four possible names, so a later turn may replace the value of an
// earlier one.
void RandomTree::SetXattrs(const std::string &rel) {
  const int n = 1 + (int)Below(3);
  for (int i = 0; i < n; i++) {
    const std::string name = "user.a" + std::to_string(Below(4));
    // The length is 0, 1 to 40, or now and then up to 2000 bytes, which can use up the room an
    // entry has for attributes.
    const std::string value = Bytes(Chance(10) ? 0 : 1 + Below(Chance(20) ? 2000 : 40));
    if (lsetxattr(Path(rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && !NoRoom())
      ADD_FAILURE() << "lsetxattr " << PrintableBytes(rel);
  }
}

// A POSIX ACL as the system stores it: the owner's, one or two named users'
// and groups', the group's, the mask and others' permissions.
void RandomTree::SetAcls(const std::string &rel, bool dir) {
  // The default ACL exists only for directories, and only some of them get one.
  for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (std::string(name) == "system.posix_acl_default" && (!dir || !Chance(40))) continue;
    std::string v;
    auto u32 = [&v](uint32_t x) {
      for (int i = 0; i < 4; i++) v += (char)(x >> (8 * i));
    };
    // Each entry takes 8 bytes, low byte first: tag, permissions and id in 2, 2 and 4. After the
    // 4-byte header there are five to seven entries, so the value is 44 to 60 bytes long.
    auto entry = [&](uint16_t tag, uint32_t id) {
      const uint16_t perm = (uint16_t)Below(8);
      v += (char)tag;
      v += (char)(tag >> 8);
      v += (char)perm;
      v += (char)(perm >> 8);
      u32(id);
    };
    u32(2);
    entry(0x01, 0xffffffffu);
    // The second named user is uid + 10, which keeps the two ids distinct. At least one named user
    // is present in each ACL, so the mask entry below is required and can't be made optional.
    const uint32_t uid = 1000 + (uint32_t)Below(3);
    entry(0x02, uid);
    if (Chance(50)) entry(0x02, uid + 10);
    entry(0x04, 0xffffffffu);
    if (Chance(50)) entry(0x08, 100 + (uint32_t)Below(3));
    entry(0x10, 0xffffffffu);
    entry(0x20, 0xffffffffu);
    if (lsetxattr(Path(rel).c_str(), name, v.data(), v.size(), 0) != 0)
      ADD_FAILURE() << "set " << name << " on " << PrintableBytes(rel) << ": " << strerror(errno);
  }
}

// A socket (bound at a short name, then moved into place: a bound path
// must fit a socket address) or a character or block device.
bool RandomTree::MakeSpecial(const std::string &rel, char kind) {
  const std::string p = Path(rel);
  // The minor number runs to 299, so some devices need more than 8 bits for it.
  if (kind == 'c' || kind == 'b')
    return mknod(p.c_str(), (kind == 'c' ? S_IFCHR : S_IFBLK) | 0600,
                 makedev(1 + (unsigned)Below(8), (unsigned)Below(300))) == 0;
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  const std::string tmp = "/tmp/.rt-sock-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
  // The copy has no length check: it relies on the temporary name being short, with only a pid and
  // a counter in it.
  memcpy(a.sun_path, tmp.c_str(), tmp.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  // Closing the descriptor leaves the bound name on disk, which is all the tree needs.
  if (fd >= 0) close(fd);
  if (ok && rename(tmp.c_str(), p.c_str()) != 0) {
    unlink(tmp.c_str());
    // Another file system: a device in its place.
    ok = mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }
  return ok;
}

std::string RandomTree::AddSpecial(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("x");
  const char kind = "scb"[Below(3)];
  if (!MakeSpecial(rel, kind)) ADD_FAILURE() << "make '" << kind << "' " << PrintableBytes(rel) << ": " << strerror(errno);
  // Type 'p' serves sockets and devices as well as fifos: they get an owner and a mode, but no
  // set-ID bits, extended attributes or ACLs.
  SetAttrs(rel, 'p');
  SetTime(rel, Time());
  Note("special", rel, std::string(1, kind));
  return rel;
}

// Owner before mode: a change of owner clears the set-ID bits.
void RandomTree::SetAttrs(const std::string &rel, char type) {
  const std::string p = Path(rel);
  if (On("owners") && lchown(p.c_str(), kUids[Below(std::size(kUids))], kGids[Below(std::size(kGids))]) != 0)
    ADD_FAILURE() << "lchown " << PrintableBytes(rel);
  // chmod follows symlinks and would change the target's mode, so a link gets no more than its
  // owner.
  if (type == 'l') return;
  mode_t mode = type == 'd' ? 0755 : 0644;
  // Below(01000) covers 0 to 0777. A directory also gets 0700, so its owner can still enter and
  // fill it: a draw of 0050 becomes 0750.
  if (On("modes")) mode = (mode_t)Below(01000) | (type == 'd' ? 0700 : 0);
  if (On("modes") && type == 'd' && Chance(15)) mode |= S_ISVTX;
  // Of the files chosen, about half get set-user-ID, a quarter set-group-ID and a quarter both.
  if (On("setid") && type == 'f' && Chance(25)) mode |= Chance(50) ? S_ISUID : Chance(50) ? S_ISGID : S_ISUID | S_ISGID;
  if (On("setid") && type == 'd' && Chance(20)) mode |= S_ISGID;
  if (chmod(p.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << PrintableBytes(rel);
  // Linux allows user attributes only on regular files and directories, hence the type check.
  if (On("xattrs") && (type == 'f' || type == 'd') && Chance(40)) SetXattrs(rel);
  // The access ACL comes after chmod because writing it replaces the permission bits with those of
  // its owner, mask and other entries.
  if (On("acls") && (type == 'f' || type == 'd') && Chance(30)) SetAcls(rel, type == 'd');
}

// O_EXCL makes a name clash a failure instead of an overwrite. The time is set last, since writing
// the data sets it to now.
std::string RandomTree::AddFile(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("f");
  bool big = false;
  const size_t n = FileSize(&big);
  if (!WriteAt(Path(rel), O_CREAT | O_EXCL, 0, Bytes(n))) ADD_FAILURE() << "write " << PrintableBytes(rel);
  SetAttrs(rel, 'f');
  SetTime(rel, Time());
  Note("file", rel, std::to_string(n));
  return rel;
}

std::string RandomTree::AddSparse(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("s");
  const std::string p = Path(rel);
  // Created empty first, so that each step below only opens an existing file. Holes come from
  // writing past the end or extending the size. These files are not charged to big_left_.
  bool ok = WriteAt(p, O_CREAT | O_EXCL, 0, "");
  const int kind = (int)Below(4);
  switch (kind) {
    case 0:  // data, a hole of 2 MiB, data: a file of the big path
      // The second write starts at 2 MiB, so the file is 2 MiB + 4 KiB long and the hole runs from
      // 4 KiB to 2 MiB.
      ok = ok && WriteAt(p, 0, 0, Bytes(4 * kKiB)) && WriteAt(p, 0, 2 * kMiB, Bytes(4 * kKiB));
      break;
    case 1:  // a leading hole, a file still small enough for a batch
      // Only the last 4 KiB of the 516 KiB hold data.
      ok = ok && WriteAt(p, 0, 512 * kKiB, Bytes(4 * kKiB));
      break;
    case 2:  // a trailing hole
      ok = ok && WriteAt(p, 0, 0, Bytes(8 * kKiB)) && Truncate(p, 1536 * kKiB);
      break;
    default:  // nothing but a hole
      ok = ok && Truncate(p, 3 * kMiB);
  }
  if (!ok) ADD_FAILURE() << "sparse " << PrintableBytes(rel);
  SetAttrs(rel, 'f');
  SetTime(rel, Time());
  Note("sparse", rel, std::to_string(kind));
  return rel;
}

// Makes a file and one to three further names for it in random directories. The names share one
// inode, so the attributes and time AddFile set hold for the whole group and need no second call.
std::string RandomTree::AddLinkGroup(const std::string &dir) {
  const std::string first = AddFile(dir);
  const int more = 1 + (int)Below(3);
  for (int i = 0; i < more; i++) {
    const std::string d = RandomDir();
    const std::string rel = (d.empty() ? "" : d + "/") + NewName("h");
    if (link(Path(first).c_str(), Path(rel).c_str()) != 0) ADD_FAILURE() << "link " << PrintableBytes(rel);
    Note("hardlink", rel, "= '" + PrintableBytes(first) + "'");
  }
  return first;
}

// A target relative to the link's directory: up to the root, then down.
std::string RandomTree::RelTarget(const std::string &from_dir, const std::string &to) const {
  // One "../" for each level of from_dir, which is its slashes plus one: from "a/b" to "c/d" gives
  // "../../c/d". From the root the target stays as it is.
  std::string up;
  if (!from_dir.empty()) {
    up = "../";
    for (char c : from_dir)
      if (c == '/') up += "../";
  }
  return up + to;
}

std::string RandomTree::AddSymlink(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("l");
  std::string target;
  std::vector<Item> all = List();
  switch (Below(5)) {
    case 0:  // relative, to whatever entry (a directory included)
      // The target may be any kind of entry, another symlink included. In an empty tree "." points
      // at the link's own directory.
      target = all.empty() ? "." : RelTarget(dir, all[Below(all.size())].rel);
      break;
    case 1: {  // relative, to a directory
      const std::string d = RandomDir();
      // The root has an empty name, which is no valid link target, so "." takes its place: a link
      // in "a" gets "../.".
      target = d.empty() ? RelTarget(dir, ".") : RelTarget(dir, d);
      break;
    }
    case 2:
      target = Chance(50) ? "/" : "/nonexistent/abs\\olute " + std::to_string(Below(100));
      break;
    // A dangling relative target: NewName makes no name that begins with "missing-".
    case 3:
      target = "missing-" + std::to_string(Below(1000)) + "/x";
      break;
    default:
      // The run of 1 to 200 letters varies the target's length, and so the size lstat reports for
      // the link.
      target = std::string(On("odd_names") ? "odd \xff target" : "plain-target") +
               (On("backslash_names") ? "\\back" : "") + std::string(1 + Below(200), 't');
  }
  if (symlink(target.c_str(), Path(rel).c_str()) != 0) ADD_FAILURE() << "symlink " << PrintableBytes(rel);
  SetAttrs(rel, 'l');
  SetTime(rel, Time());
  Note("symlink", rel, "-> '" + PrintableBytes(target) + "'");
  return rel;
}

std::string RandomTree::AddFifo(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("p");
  if (mkfifo(Path(rel).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << PrintableBytes(rel);
  SetAttrs(rel, 'p');
  SetTime(rel, Time());
  Note("fifo", rel);
  return rel;
}

std::string RandomTree::AddDir(const std::string &dir) {
  const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("d");
  if (mkdir(Path(rel).c_str(), 0755) != 0) ADD_FAILURE() << "mkdir " << PrintableBytes(rel);
  SetAttrs(rel, 'd');
  // The time is not set here, because each entry added later would reset it. The path is recorded
  // instead, and SetDirTimes handles it at the end.
  made_dirs_.push_back(rel);
  Note("dir", rel);
  return rel;
}

// Draws a kind in proportion to its weight among those enabled. With only "symlinks" on, the total
// is 6 + 1 + 2 = 9; a draw of 7 drops to 1 after files and to 0 after directories, and so picks a
// symlink. Both loops must skip the same kinds. Files and directories are always in, so the total
// is never zero.
void RandomTree::AddOne(const std::string &dir) {
  struct Kind {
    const char *shape;  // nullptr: always
    int weight;
    std::string (RandomTree::*add)(const std::string &);
  };
  static const Kind kinds[] = {{nullptr, 6, &RandomTree::AddFile},     {nullptr, 1, &RandomTree::AddDir},
                               {"sparse", 1, &RandomTree::AddSparse},  {"hardlinks", 1, &RandomTree::AddLinkGroup},
                               {"symlinks", 2, &RandomTree::AddSymlink}, {"fifos", 1, &RandomTree::AddFifo},
                               {"specials", 1, &RandomTree::AddSpecial}};
  int total = 0;
  for (const Kind &k : kinds)
    if (k.shape == nullptr || On(k.shape)) total += k.weight;
  int at = (int)Below((uint64_t)total);
  for (const Kind &k : kinds) {
    if (k.shape != nullptr && !On(k.shape)) continue;
    if (at < k.weight) {
      (this->*k.add)(dir);
      return;
    }
    at -= k.weight;
  }
}

void RandomTree::Make() {
  log_.clear();
  made_dirs_.clear();
  big_left_ = size_.big_files;
  // Directories come first so that later entries have places to go. With 40 entries there are 7
  // directories and 33 further steps; a link group adds several names in one step, so the tree can
  // end up larger than size_.entries.
  const int dirs = 2 + size_.entries / 8;
  for (int i = 0; i < dirs; i++) AddDir(RandomDir());
  for (int i = dirs; i < size_.entries; i++) AddOne(RandomDir());
  SetDirTimes();
  if (On("root_attrs")) RootAttrs();
}

// ---- Changes ----------------------------------------------------------------

// A new time at least 3 s away from old.
static timespec Away(timespec fresh, timespec old) {
  // Whole seconds are compared: with old at 1000, a fresh time of 1002 becomes 1010, while 1003 is
  // kept.
  if (llabs((long long)(fresh.tv_sec - old.tv_sec)) < 3) fresh.tv_sec = old.tv_sec + 10;
  return fresh;
}

bool RandomTree::EditSame() {
  std::vector<Item> files = Changeable(Pick([](const Item &it) { return IsReg(it.st) && it.st.st_size > 0; }));
  if (files.empty()) return false;
  const Item &it = files[Below(files.size())];
  const off_t at = (off_t)Below((uint64_t)it.st.st_size);
  // The length is capped at what is left after at, so the size can't change: in a 10-byte file
  // with at = 7, at most 3 bytes are written.
  const size_t n = std::min((size_t)(it.st.st_size - at), 1 + (size_t)Below(4096));
  if (!WriteAt(Path(it.rel), 0, at, Bytes(n))) ADD_FAILURE() << "edit " << PrintableBytes(it.rel);
  SetTime(it.rel, Away(Time(), it.st.st_mtim));
  Note("edit_same", it.rel, std::to_string(n) + " bytes at " + std::to_string((long long)at));
  return true;
}

bool RandomTree::EditResize() {
  std::vector<Item> files = Changeable(Pick([](const Item &it) { return IsReg(it.st); }));
  if (files.empty()) return false;
  const Item &it = files[Below(files.size())];
  bool big = false;
  size_t n = FileSize(&big);
  // Makes sure the size really differs from the old one.
  if ((off_t)n == it.st.st_size) n++;
  // Cut, or grown by a hole at its end (sparse_grow), or rewritten whole.
  const bool rewrite = Chance(50) || ((off_t)n > it.st.st_size && !On("sparse_grow"));
  // A rewrite truncates first and then writes n new bytes. The other way keeps the leading data;
  // without sparse_grow it is reached only when the file shrinks.
  const bool ok = rewrite ? WriteAt(Path(it.rel), O_TRUNC, 0, Bytes(n)) : Truncate(Path(it.rel), (off_t)n);
  if (!ok) ADD_FAILURE() << "resize " << PrintableBytes(it.rel);
  SetTime(it.rel, Away(Time(), it.st.st_mtim));
  Note("edit_resize", it.rel, std::string(rewrite ? "rewritten, " : "cut or grown by a hole, ") + std::to_string(n));
  return true;
}

// Moves an entry's time, far away or, with near, by less than 3 s. The near form also edits one
// byte in about half of the non-empty files, so that content differs at equal size and almost
// equal time. The time is set after that write, which would otherwise replace it.
bool RandomTree::Touch(bool near) {
  std::vector<Item> all = Changeable(List());
  if (all.empty()) return false;
  const Item &it = all[Below(all.size())];
  timespec t;
  std::string detail;
  if (near) {
    // Within 3 s of the old time, never equal to it; whole seconds without nsec.
    long long delta = On("nsec") ? 1 + (long long)Below(2999999999ull) : 1000000000LL * (1 + (long long)Below(2));
    if (Chance(50)) delta = -delta;
    t = FromNs(Ns(it.st.st_mtim) + delta);
    detail = "by " + std::to_string(delta) + " ns";
    if (IsReg(it.st) && it.st.st_size > 0 && Chance(50)) {
      const off_t at = (off_t)Below((uint64_t)it.st.st_size);
      if (!WriteAt(Path(it.rel), 0, at, Bytes(1))) ADD_FAILURE() << "edit " << PrintableBytes(it.rel);
      detail += ", one byte at " + std::to_string((long long)at) + " edited";
    }
  } else {
    t = Away(Time(), it.st.st_mtim);
    detail = "to " + std::to_string((long long)t.tv_sec) + "." + std::to_string(t.tv_nsec);
  }
  SetTime(it.rel, t);
  Note(near ? "touch_near" : "touch", it.rel, detail);
  return true;
}

bool RandomTree::Chmod() {
  // Symlinks are left out, as chmod would act on their target.
  std::vector<Item> all = Changeable(Pick([](const Item &it) { return !S_ISLNK(it.st.st_mode); }));
  if (all.empty()) return false;
  const Item &it = all[Below(all.size())];
  const char type = S_ISDIR(it.st.st_mode) ? 'd' : IsReg(it.st) ? 'f' : 'p';
  mode_t mode = (mode_t)Below(01000) | (type == 'd' ? 0700 : 0);
  if (On("setid") && type == 'f' && Chance(30)) mode |= Chance(50) ? S_ISUID : S_ISGID;
  if (On("setid") && type == 'd' && Chance(20)) mode |= S_ISGID;
  // A draw equal to the old mode has its lowest bit flipped, so 0644 becomes 0645 and the change
  // is never empty. The modification time stays as it was.
  if (mode == (it.st.st_mode & 07777)) mode ^= 0001;
  if (chmod(Path(it.rel).c_str(), mode) != 0) ADD_FAILURE() << "chmod " << PrintableBytes(it.rel);
  char b[16];
  snprintf(b, sizeof(b), "%04o", (unsigned)mode);
  Note("chmod", it.rel, b);
  return true;
}

// setid selects which entries qualify: those with a set-ID bit or those without. Keeping the
// groups apart means a plain "chown" changes the owner alone, while "chown_setid" has mode bits to
// restore.
bool RandomTree::Chown(bool setid) {
  std::vector<Item> all = Changeable(List()), fit;
  for (const Item &it : all)
    if (HasSetId(it.st) == setid) fit.push_back(it);
  if (fit.empty()) return false;
  const Item &it = fit[Below(fit.size())];
  uid_t uid = kUids[Below(std::size(kUids))];
  gid_t gid = kGids[Below(std::size(kGids))];
  // If the draw matches the current owner and group, another uid is forced: 4242, or 1000 when it
  // is 4242 already.
  if (uid == it.st.st_uid && gid == it.st.st_gid) uid = uid == 4242 ? 1000 : 4242;
  if (lchown(Path(it.rel).c_str(), uid, gid) != 0) ADD_FAILURE() << "lchown " << PrintableBytes(it.rel);
  // Keeps the set-ID bits the change of owner cleared.
  if (setid && chmod(Path(it.rel).c_str(), it.st.st_mode & 07777) != 0) ADD_FAILURE() << "chmod " << PrintableBytes(it.rel);
  Note(setid ? "chown_setid" : "chown", it.rel, std::to_string(uid) + ":" + std::to_string(gid));
  return true;
}

bool RandomTree::XattrEdit(bool same_len) {
  std::vector<Item> all = Changeable(Pick([](const Item &it) { return IsReg(it.st) || S_ISDIR(it.st.st_mode); }));
  std::vector<std::pair<std::string, std::string>> have;  // (entry, name) with a non-empty value
  for (const Item &it : all) {
    char names[4096];
    const ssize_t n = llistxattr(Path(it.rel).c_str(), names, sizeof(names));
    // The names come back to back, each ended by a NUL, so a step is the name's length plus one. A
    // failed call gives -1 and the loop does not run. The "user." filter keeps ACLs out of the
    // choice.
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1)
      if (strncmp(names + at, "user.", 5) == 0) have.emplace_back(it.rel, names + at);
  }
  if (same_len) {
    if (have.empty()) return false;
    const auto &[rel, name] = have[Below(have.size())];
    const ssize_t len = lgetxattr(Path(rel).c_str(), name.c_str(), nullptr, 0);
    // An empty value can't change at equal length, so false is returned and Change draws again.
    if (len <= 0) return false;
    const std::string value = Bytes((size_t)len);
    if (lsetxattr(Path(rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && !NoRoom())
      ADD_FAILURE() << "lsetxattr " << PrintableBytes(rel);
    Note("xattr_same_len", rel, name);
    return true;
  }
  if (all.empty()) return false;
  // With no attribute anywhere, adding one is the only possible edit.
  const int op = have.empty() ? 0 : (int)Below(3);
  if (op == 0) {  // a new name
    const Item &it = all[Below(all.size())];
    // "user.n" names can't meet the "user.a" names of SetXattrs, and the counter keeps them apart
    // from each other.
    const std::string name = "user.n" + std::to_string(counter_++);
    const std::string value = Bytes(1 + Below(60));
    if (lsetxattr(Path(it.rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && !NoRoom())
      ADD_FAILURE() << "lsetxattr " << PrintableBytes(it.rel);
    Note("xattr_edit", it.rel, "+" + name);
  } else if (op == 1) {  // a name removed
    const auto &[rel, name] = have[Below(have.size())];
    if (lremovexattr(Path(rel).c_str(), name.c_str()) != 0) ADD_FAILURE() << "lremovexattr " << PrintableBytes(rel);
    Note("xattr_edit", rel, "-" + name);
  } else {  // a value of another length
    const auto &[rel, name] = have[Below(have.size())];
    const ssize_t len = lgetxattr(Path(rel).c_str(), name.c_str(), nullptr, 0);
    // Always at least one byte longer than before: a value of 5 bytes becomes 6 to 35. A failed
    // length query counts as 0.
    const std::string value = Bytes((size_t)std::max<ssize_t>(len, 0) + 1 + Below(30));
    if (lsetxattr(Path(rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && !NoRoom())
      ADD_FAILURE() << "lsetxattr " << PrintableBytes(rel);
    Note("xattr_edit", rel, name + " now " + std::to_string(value.size()) + " bytes");
  }
  return true;
}

// Replaces an entry by one of another type under the same name. Files with several names are not
// spared: only this name goes, and the other names keep the old inode.
bool RandomTree::Retype() {
  std::vector<Item> all = List();
  if (all.empty()) return false;
  const Item &it = all[Below(all.size())];
  const char from = S_ISDIR(it.st.st_mode)    ? 'd'
                    : IsReg(it.st)             ? 'f'
                    : S_ISLNK(it.st.st_mode)   ? 'l'
                    : S_ISSOCK(it.st.st_mode)  ? 's'
                    : S_ISCHR(it.st.st_mode)   ? 'c'
                    : S_ISBLK(it.st.st_mode)   ? 'b'
                                               : 'p';
  static const char kTo[] = {'f', 'd', 'l', 'p', 's', 'c', 'b'};
  // The first four types need no "specials", so the order of kTo matters.
  char to = kTo[Below(On("specials") ? std::size(kTo) : 4)];
  // The three corrections run in this order and never end on the old type. A file that draws 'p'
  // with fifos off becomes 'l', and with symlinks off as well it becomes 'd'.
  if (to == from) to = from == 'f' ? 'd' : 'f';
  if (to == 'p' && !On("fifos")) to = from == 'f' ? 'l' : 'f';
  if (to == 'l' && !On("symlinks")) to = from == 'd' ? 'f' : 'd';
  RemoveAll(Path(it.rel));
  const std::string p = Path(it.rel);
  switch (to) {
    case 'f': {
      bool big = false;
      if (!WriteAt(p, O_CREAT | O_EXCL, 0, Bytes(FileSize(&big)))) ADD_FAILURE() << "write " << PrintableBytes(it.rel);
      break;
    }
    case 'd':
      if (mkdir(p.c_str(), 0755) != 0) ADD_FAILURE() << "mkdir " << PrintableBytes(it.rel);
      // The file inside keeps the new directory from being empty. Its time waits for SetDirTimes,
      // which is why directories are left out of the SetTime call below.
      AddFile(it.rel);
      made_dirs_.push_back(it.rel);
      break;
    case 'l':
      // The link points at the root of the tree: for "a/b" the target is "../.".
      if (symlink(RelTarget(Dirname(it.rel), ".").c_str(), p.c_str()) != 0)
        ADD_FAILURE() << "symlink " << PrintableBytes(it.rel);
      break;
    case 'p':
      if (mkfifo(p.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << PrintableBytes(it.rel);
      break;
    default:
      if (!MakeSpecial(it.rel, to)) ADD_FAILURE() << "make '" << to << "' " << PrintableBytes(it.rel);
  }
  SetAttrs(it.rel, to == 'f' || to == 'd' || to == 'l' ? to : 'p');
  // A new type at the old time: only the type tells the two apart.
  const bool same_time = On("retype_same_time") && to != 'd' && from != 'd' && Chance(30);
  if (to != 'd') SetTime(it.rel, same_time ? it.st.st_mtim : Time());
  Note("retype", it.rel, std::string(1, from) + " -> " + std::string(1, to) + (same_time ? " at the old time" : ""));
  return true;
}

bool RandomTree::Rename() {
  std::vector<Item> all = List();
  if (all.empty()) return false;
  const Item &it = all[Below(all.size())];
  std::string dir = RandomDir();
  // A directory can't be moved into itself or below itself. For "a", both "a" and "a/b" are turned
  // down and its own parent is used; "ab" is accepted, because the comparison includes the slash.
  if (dir == it.rel || dir.compare(0, it.rel.size() + 1, it.rel + "/") == 0) dir = Dirname(it.rel);
  const std::string to = (dir.empty() ? "" : dir + "/") + NewName("r");
  if (rename(Path(it.rel).c_str(), Path(to).c_str()) != 0) ADD_FAILURE() << "rename " << PrintableBytes(it.rel);
  Note("rename", it.rel, "to '" + PrintableBytes(to) + "'");
  return true;
}

bool RandomTree::Delete() {
  std::vector<Item> all = List();
  if (all.empty()) return false;
  const Item &it = all[Below(all.size())];
  // A directory goes with everything below it, so one step can remove many entries.
  RemoveAll(Path(it.rel));
  Note("delete", it.rel);
  return true;
}

bool RandomTree::Relink() {
  std::vector<Item> files = Pick([](const Item &it) { return IsReg(it.st); });
  if (files.size() < 2) return false;
  const Item &a = files[Below(files.size())];
  const Item &b = files[Below(files.size())];
  // a and b may be the same file or names of one inode. Operation 0 then has nothing to join, and
  // operation 1 needs a file of several names; when its condition fails, either falls through to
  // the last branch and adds a name.
  const int op = (int)Below(3);
  if (op == 0 && (a.st.st_ino != b.st.st_ino)) {  // b becomes a name of a's inode
    if (unlink(Path(b.rel).c_str()) != 0 || link(Path(a.rel).c_str(), Path(b.rel).c_str()) != 0)
      ADD_FAILURE() << "relink " << PrintableBytes(b.rel);
    Note("relink", b.rel, "now = '" + PrintableBytes(a.rel) + "'");
  } else if (op == 1 && a.st.st_nlink > 1) {  // a leaves its group as a copy of its own
    // The copy is built beside the file and renamed over it, so only this name moves to a new
    // inode and the rest of the group keeps the old one.
    const std::string tmp = Path(a.rel) + ".relink-tmp";
    std::string data;
    const int fd = open(Path(a.rel).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0;) data.append(buf, (size_t)n);
    if (fd >= 0) close(fd);
    if (!WriteAt(tmp, O_CREAT | O_EXCL, 0, data) || lchown(tmp.c_str(), a.st.st_uid, a.st.st_gid) != 0 ||
        chmod(tmp.c_str(), a.st.st_mode & 07777) != 0 || rename(tmp.c_str(), Path(a.rel).c_str()) != 0)
      ADD_FAILURE() << "unlink from group " << PrintableBytes(a.rel);
    // With the old time put back, the time doesn't give away that the file was replaced.
    SetTime(a.rel, a.st.st_mtim);
    Note("relink", a.rel, "left its group");
  } else {  // one more name for a
    const std::string dir = RandomDir();
    const std::string rel = (dir.empty() ? "" : dir + "/") + NewName("h");
    if (link(Path(a.rel).c_str(), Path(rel).c_str()) != 0) ADD_FAILURE() << "link " << PrintableBytes(rel);
    Note("relink", rel, "new name = '" + PrintableBytes(a.rel) + "'");
  }
  return true;
}

bool RandomTree::RootAttrs() {
  if (On("owners") && lchown(root_.c_str(), kUids[Below(std::size(kUids))], kGids[Below(std::size(kGids))]) != 0)
    ADD_FAILURE() << "lchown root";
  // The owner's bits are always on, so the root stays open to its owner.
  const mode_t mode = 0700 | (mode_t)Below(01000);
  if (chmod(root_.c_str(), mode) != 0) ADD_FAILURE() << "chmod root";
  made_dirs_.push_back("");
  char b[16];
  snprintf(b, sizeof(b), "%04o", (unsigned)mode);
  Note("root_attrs", "", b);
  return true;
}

// Returns false when the tree has nothing the kind can work on. A name without a branch here,
// "add" among them, ends in AddOne, so a new entry in kChangeShapes needs its own line or it will
// only add entries.
bool RandomTree::ChangeOne(const std::string &kind) {
  if (kind == "edit_same") return EditSame();
  if (kind == "edit_resize") return EditResize();
  if (kind == "touch") return Touch(false);
  if (kind == "touch_near") return Touch(true);
  if (kind == "chmod") return Chmod();
  if (kind == "chown") return Chown(false);
  if (kind == "chown_setid") return Chown(true);
  if (kind == "xattr_edit") return XattrEdit(false);
  if (kind == "xattr_same_len") return XattrEdit(true);
  if (kind == "retype") return Retype();
  if (kind == "rename") return Rename();
  if (kind == "delete") return Delete();
  if (kind == "relink") return Relink();
  if (kind == "root_attrs") return RootAttrs();
  AddOne(RandomDir());
  return true;
}

// Applies one round of up to size_.changes edits. The log and the list of made directories start
// afresh, so afterwards they describe this round alone.
void RandomTree::Change() {
  const time_t start = time(nullptr);
  log_.clear();
  made_dirs_.clear();
  big_left_ = size_.big_files;
  std::vector<std::string> kinds;
  for (const char *k : kChangeShapes)
    if (On(k)) kinds.push_back(k);
  if (kinds.empty()) return;
  for (int i = 0; i < size_.changes; i++) {
    // A kind that finds no target is replaced by another draw; after eight failures the change is
    // dropped, so a nearly empty tree can't loop forever.
    for (int tries = 0; tries < 8 && !ChangeOne(kinds[Below(kinds.size())]); tries++) {
    }
  }
  // Comes after all edits, since any of them may touch a directory that was made earlier in the
  // round.
  SetDirTimes();
  if (On("dir_now")) return;
  // The directories this round changed have times of now, nanoseconds
  // included, seconds before the copy: dir_now keeps them, else they get
  // times of their own.
  std::vector<std::string> recent;
  struct stat st;
  // A second of margin on each side allows for rounding: with start 100 and the clock now at 103,
  // times from 99 to 104 count as recent.
  const time_t end = time(nullptr) + 1;
  if (lstat(root_.c_str(), &st) == 0 && st.st_mtime >= start - 1 && st.st_mtime <= end) recent.push_back("");
  for (const Item &it : List())
    if (S_ISDIR(it.st.st_mode) && it.st.st_mtime >= start - 1 && it.st.st_mtime <= end) recent.push_back(it.rel);
  for (const std::string &rel : recent) SetTime(rel, Time());
}

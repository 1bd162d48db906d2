/*
 * Answers questions about the file system behind a path, which need not exist yet. A query first
 * climbs to the nearest existing ancestor, may then turn that into a mount directory by comparing
 * device numbers with the mount table, and hands the result to statfs. The record is filled before
 * the volume label is looked up, because filling zeroes it. The label comes from a blkid child
 * process, matched through the device the mount table names. Nothing is cached between calls, so
 * each query reads the current tables again.
 */
#include "libpal/os/os_fs_info.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_popen.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"

namespace {

struct FsName {
  uint32_t magic;
  const char *name;
};

// Scanned from the top by os_fs_type. Several numbers may share a name, and 0xef53 stands for ext2
// and ext3 as well as ext4, so the name cannot be turned back into one number. A name added here
// has to fit the 16 bytes of fs_name, terminator included.
constexpr FsName kFsNames[] = {
    {0x2f, "QNX4"},          {0x187, "AUTOFS"},        {0x137f, "MINIX"},       {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},      {0x2468, "MINIX2"},       {0x2478, "MINIX2"},      {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},       {0x4d5a, "MINIX3"},       {0x517b, "SMB"},         {0x564c, "NCP"},
    {0x6969, "NFS"},         {0x72b6, "JFFS2"},        {0x9660, "ISOFS"},       {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},    {0x9fa2, "USBDEVICE"},    {0xadf5, "ADFS"},        {0xadff, "AFFS"},
    {0xef53, "EXT4"},        {0xf15f, "ECRYPTFS"},     {0x27e0eb, "CGROUP"},    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},    {0x1021994, "TMPFS"},     {0x1021997, "V9FS"},     {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},     {0xbad1dea, "FUTEXFS"},   {0x11307854, "MTD"},     {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},     {0x2011bab0, "exfat"},    {0x28cd3d45, "CRAMFS"},  {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"}, {0x43415d53, "SMACK"},   {0x453dcd28, "CRAMFS"},  {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"}, {0x5346414f, "AFS"},     {0x5346544e, "ntfs"},    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},    {0x57ac6e9d, "STACK"},    {0x58295829, "ZSMALLOC"}, {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"}, {0x62646576, "BDEVFS"},  {0x62656572, "SYSFS"},   {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"}, {0x64646178, "DAXFS"},    {0x65735546, "VMHGFS-FUSE"}, {0x68191122, "QNX6"},
    {0x6b414653, "AFS"},     {0x6e736673, "NSFS"},     {0x73636673, "SECURITYFS"}, {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},   {0x73757245, "CODA"},     {0x7461636f, "OCFS2"},   {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"}, {0x858458f6, "RAMFS"},  {0x9123683e, "BTRFS"},   {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},   {0xcafe4a11, "BPF"},      {0xde5e81e4, "EFIVARFS"}, {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"}, {0xf995e849, "HPFS"},
};

struct FlagWord {
  uint32_t bit;
  const char *word;
};

// The order in which the words are written; xattr comes after hard_links.
constexpr FlagWord kFlagWords[] = {
    {OS_FS_READONLY, "readonly"}, {OS_FS_UNICODE, "unicode"},       {OS_FS_CASE_NAME, "case_name"},
    {OS_FS_CASE_SEARCH, "case_search"}, {OS_FS_STREAMS, "streams"}, {OS_FS_ACLS, "acls"},
    {OS_FS_HARD_LINKS, "hard_links"}, {OS_FS_XATTR, "xattr"},       {OS_FS_WINDOWS, "windows"},
};

// A table given by the caller is used alone, without falling back to the system's tables when it
// cannot be opened. The caller closes the stream with endmntent.
FILE *open_mount_table(const char *tab) {
  if (tab != nullptr) return setmntent(tab, "r");
  FILE *f = setmntent("/etc/mtab", "r");
  return f != nullptr ? f : setmntent("/proc/mounts", "r");
}

// Mount directory and device of every entry, in table order.
bool read_mount_table(const char *tab, std::vector<std::pair<std::string, std::string>> &out) {
  FILE *f = open_mount_table(tab);
  if (f == nullptr) return false;
  struct mntent ent;
  char buf[3 * PL_PATH_SIZE];
  // The strings of ent point into buf, which the next read overwrites, so they are copied out at
  // once.
  while (getmntent_r(f, &ent, buf, sizeof(buf)) != nullptr)
    out.emplace_back(ent.mnt_dir ? ent.mnt_dir : "", ent.mnt_fsname ? ent.mnt_fsname : "");
  endmntent(f);
  return true;
}

// Device named by the mount table for mount directory mnt, or "".
std::string mount_device(const char *mnt) {
  // A table that cannot be read leaves tab empty and so ends in "", which os_blkid_label takes as
  // no device to look for.
  std::vector<std::pair<std::string, std::string>> tab;
  read_mount_table(nullptr, tab);
  for (const auto &e : tab)
    if (e.first == mnt) return e.second;
  return "";
}

// Returns 0 even when blkid cannot be started or prints nothing: the label is an extra, and
// vol_name then keeps the empty text set by os_statfs_fill.
int statfs_label(const char *mnt, os_statfs_t *out) {
  os_popen_t *p = os_popen("blkid -s LABEL", "r");
  if (p == nullptr) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_popen error: ");
    return 0;
  }
  char *text = os_popen_read_out(p);
  if (text != nullptr) {
    os_blkid_label(text, mnt, mount_device(mnt).c_str(), out->vol_name, (int)sizeof(out->vol_name));
    os_free(text);
  }
  os_pclose(p);
  return 0;
}

}  // namespace

// With the line /dev/sda1: LABEL="data" and dev /dev/sda1, the value found is the part after the
// colon; what follows its first "=" is "data" in quotes, and trimming them leaves data.
char *os_blkid_label(const char *blkid_out, const char *mnt, const char *dev, char *out, int size) {
  if (out == nullptr || size <= 0) return out;
  out[0] = '\0';
  if (blkid_out == nullptr) return out;
  char val[512];
  // blkid names devices, never mount directories: the device of the mount
  // entry is asked when the directory itself has no line.
  int r = mnt != nullptr && mnt[0] ? str_get_key_val_buf(blkid_out, "\n", ':', mnt, val, sizeof(val)) : -1;
  if (r != 0 && dev != nullptr && dev[0]) r = str_get_key_val_buf(blkid_out, "\n", ':', dev, val, sizeof(val));
  if (r != 0) return out;
  const char *eq = strchr(val, '=');
  if (eq == nullptr) return out;
  str_safecopy2(out, (unsigned)size, eq + 1);
  str_trim_quotes(out);
  return out;
}

int os_get_exist_path(const char *path, char *out, int size) {
  if (out == nullptr || size <= 0) return 0;
  char cur[PL_PATH_SIZE];
  str_safecopy2(cur, sizeof(cur), path != nullptr ? path : "");
  // Noted before the path is shortened, since cur may be empty by the time the choice between "/"
  // and "." is made.
  const bool absolute = cur[0] == '/';
  path_del_sep_exist_tail(cur);
  // With only /data present, /data/new/a.txt is cut to /data/new and then to /data, where access
  // succeeds.
  while (cur[0] != '\0' && access(cur, F_OK) != 0 && errno == ENOENT) {
    const size_t before = strlen(cur);
    path_dirname(cur);
    // Without this a name that path_dirname cannot shorten would keep the loop running forever.
    if (strlen(cur) == before) cur[0] = '\0';  // a last component without separator
  }
  // Running out of components means the root of the walk: "/" of an
  // absolute path, the current directory of a relative one.
  if (cur[0] == '\0') str_safecopy2(cur, sizeof(cur), absolute ? "/" : ".");
  str_safecopy2(out, (unsigned)size, cur);
  return 0;
}

// out doubles as the work buffer and must hold PL_PATH_SIZE bytes. Entries are matched by st_dev
// instead of by path prefix, so the first table entry on the same device wins, also where a bind
// mount shows that device in several places.
int os_get_mount_point_tab(const char *path, char *out, const char *tab) {
  if (out == nullptr) return -1;
  os_get_exist_path(path, out, PL_PATH_SIZE);
  struct stat st;
  if (stat(out, &st) != 0) return -1;
  std::vector<std::pair<std::string, std::string>> dirs;
  if (!read_mount_table(tab, dirs)) return -1;
  for (const auto &d : dirs) {
    struct stat ms;
    // An entry that cannot be stat'ed, for instance for lack of permission, is passed over and
    // does not end the search.
    if (stat(d.first.c_str(), &ms) != 0 || ms.st_dev != st.st_dev) continue;
    str_safecopy2(out, PL_PATH_SIZE, d.first.c_str());
    return 0;
  }
  return -1;
}

int os_get_mount_point(const char *path, char *out) { return os_get_mount_point_tab(path, out, nullptr); }

const char *os_fs_type(uint32_t f_type) {
  for (const FsName &n : kFsNames)
    if (n.magic == f_type) return n.name;
  PAL_LOG(LOG2_VERB, "unkown fs_type=0x%x\n", f_type);
  return "UNKOWN";
}

char *os_fs_flags_2_str(uint32_t flags, char *out, int size) {
  if (out == nullptr || size <= 0) return out;
  std::string words;
  for (const FlagWord &w : kFlagWords) {
    if (!(flags & w.bit)) continue;
    if (!words.empty()) words += ',';
    words += w.word;
  }
  // A text that does not fit keeps its whole leading words, never a piece.
  while (words.size() >= (size_t)size) {
    const size_t comma = words.rfind(',');
    words.resize(comma == std::string::npos ? 0 : comma);
  }
  memcpy(out, words.c_str(), words.size() + 1);
  return out;
}

void os_statfs_fill(const struct statfs *sf, os_statfs_t *out) {
  memset(out, 0, sizeof(*out));
  // Widened before the multiplications so that the byte counts are computed in 64 bits.
  const uint64_t bs = (uint64_t)sf->f_bsize;
  out->avail_bytes = bs * (uint64_t)sf->f_bavail;
  out->free_bytes = bs * (uint64_t)sf->f_bfree;
  out->total_bytes = bs * (uint64_t)sf->f_blocks;
  out->name_len = sf->f_namelen == 0 ? 255u : (uint32_t)sf->f_namelen;
  str_safecopy2(out->fs_name, sizeof(out->fs_name), os_fs_type((uint32_t)sf->f_type));
}

int os_statfs_ex(const char *path, os_statfs_t *out, int with_label) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Every path of a file system reports the same record as its mount
  // point: the mount table is read only to find the label.
  char mnt[PL_PATH_SIZE];
  // The result is not checked: when no mount entry matches, mnt still holds the existing ancestor,
  // which statfs can answer for just as well.
  if (with_label)
    os_get_mount_point(path, mnt);
  else
    os_get_exist_path(path, mnt, sizeof(mnt));
  struct statfs sf;
  if (statfs(mnt, &sf) != 0) return -1;
  os_statfs_fill(&sf, out);
  return with_label ? statfs_label(mnt, out) : 0;
}

int os_statfs(const char *path, os_statfs_t *out) { return os_statfs_ex(path, out, 1); }

// A null out only tests whether statvfs succeeds. The initialiser is positional, so its order must
// follow the members of os_statvfs_t.
int os_statvfs(const char *path, os_statvfs_t *out) {
  struct statvfs v;
  const int r = statvfs(path, &v);
  if (r != 0 || out == nullptr) return r;
  *out = {v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree, v.f_bavail, v.f_files,
          v.f_ffree, v.f_favail, v.f_fsid,   v.f_flag,   v.f_namemax};
  return r;
}

int os_disk_space_check(const char *path, int64_t need, char *msg) {
  char dir[PL_PATH_SIZE];
  str_safecopy2(dir, sizeof(dir), path != nullptr ? path : "");
  path_dirname_sep(dir);
  os_statfs_t fs;
  if (os_statfs(dir, &fs) != 0) return -1;
  // A negative need is caught before the cast, which would turn it into a huge unsigned number.
  // The file system has been asked by then, so a failing statfs gives -1 whatever need is.
  if (need < 0 || fs.free_bytes >= (uint64_t)need) return 0;
  if (msg != nullptr) {
    str_sprintf_s2(msg, PL_PATH_SIZE, "%s free=[%s] ", dir, str_fmt_size_static(fs.free_bytes, 0));
    strcat_printf2(msg, PL_PATH_SIZE, " need=[%s] not enough space", str_fmt_size_static((uint64_t)need, 0));
  }
  return 1;
}

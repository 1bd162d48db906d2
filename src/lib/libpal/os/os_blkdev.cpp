/*
 * Finds a text that names a block device and looks up the device's mount entry. The model search
 * runs a fixed chain of sources, from ioctls on the open descriptor to kernel text files, and the
 * shared output buffer is its only state: a source that finds something fills the buffer, and a
 * non-empty buffer stops the later ones from running. A source that fails just returns, so the
 * caller sees an empty text and not an error code. The mount lookup is separate and reports
 * failure by its result.
 */
#include "libpal/os/os_blkdev.h"

#include <errno.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_scan.h"
#include "libpal/string/str_tool.h"

namespace {

// A NULL root counts as an empty prefix, so the path then names the real file.
std::string under(const char *root, const char *path) { return std::string(root != nullptr ? root : "") + path; }

// n bytes of raw device text as a trimmed C string.
std::string field(const unsigned char *p, size_t n) {
  // Device text has no terminating NUL, so it is copied and terminated here before trimming. A
  // field is cut at 63 bytes, which leaves room for the NUL.
  char buf[64];
  if (n >= sizeof(buf)) n = sizeof(buf) - 1;
  memcpy(buf, p, n);
  buf[n] = '\0';
  str_trim(buf);
  return buf;
}

// Leaves out untouched when the ioctl fails, which lets the next source run. On success the text
// is model|serial, or the model alone.
void ata_identity(int fd, char *out, int size) {
  unsigned char id[512];
  memset(id, 0, sizeof(id));
  const int r = ioctl(fd, HDIO_GET_IDENTITY, id);
  char eb[128];
  PAL_LOG(LOG2_VERB, "HDIO_GET_IDENTITY ret=%d [%s]\n", r, os_errno2str_r(r == 0 ? 0 : errno, eb, sizeof(eb)));
  if (r != 0) return;
  const std::string model = field(id + 54, 40);
  std::string serial = field(id + 20, 19);
  // A serial with a character outside the accepted classes is dropped whole, and the model is then
  // written without the separator.
  if (!str_is_class(serial.c_str(), STR_CLASS_ALPHA | STR_CLASS_DIGIT)) serial.clear();
  if (!serial.empty())
    str_sprintf_s2(out, (unsigned)size, "%s|%s", model.c_str(), serial.c_str());
  else
    str_safecopy2(out, (unsigned)size, model.c_str());
  PAL_LOG(LOG2_VERB, "tmp1=%s\n", out);
}

void scsi_query_product_info(int fd, char *out, int size) {
  int version = 0;
  const int r = ioctl(fd, SG_GET_VERSION_NUM, &version);
  char eb[128];
  PAL_LOG(LOG2_VERB, "SG_GET_VERSION_NUM ret=%d [%s]\n", r, os_errno2str_r(r == 0 ? 0 : errno, eb, sizeof(eb)));
  // The sg_io_hdr_t request below needs the version 3 interface of the sg driver. A descriptor
  // that is no SCSI device already fails the version ioctl.
  if (r != 0 || version < 30000) return;
  // The 96 in the command is the reply length the device is told. It must stay equal to the size
  // of reply, which also goes into dxfer_len.
  unsigned char cmd[6] = {0x12, 0, 0, 0, 96, 0};
  unsigned char reply[96];
  unsigned char sense[32];
  memset(reply, 0, sizeof(reply));
  sg_io_hdr_t io;
  memset(&io, 0, sizeof(io));
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof(cmd);
  io.cmdp = cmd;
  io.dxfer_len = sizeof(reply);
  io.dxferp = reply;
  io.mx_sb_len = sizeof(sense);
  io.sbp = sense;
  // The sg timeout is in milliseconds, so a silent device holds the caller for up to 20 seconds.
  io.timeout = 20000;
  // The ioctl can succeed although the device reported an error, so the info bits are checked too
  // before reply is used.
  if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
  const std::string vendor = field(reply + 8, 8);
  const std::string product = field(reply + 16, 16);
  const std::string rev = field(reply + 32, 4);
  PAL_LOG(LOG2_VERB, "1: %s\n", vendor.c_str());
  PAL_LOG(LOG2_VERB, "2: %s\n", product.c_str());
  PAL_LOG(LOG2_VERB, "3: %s\n", rev.c_str());
  str_sprintf_s2(out, (unsigned)size, "%s-%s", vendor.c_str(), product.c_str());
}

void sysfs_model(const char *root, const char *name, char *out, int size) {
  PAL_LOG(LOG2_VERB, "read_device_sysfs_file ==>\n");
  char *vendor = os_sysfs_block_attr_at(root, name, "vendor");
  char *model = os_sysfs_block_attr_at(root, name, "model");
  char *rev = os_sysfs_block_attr_at(root, name, "rev");
  // An attribute file with a blank first line gives an empty string, not NULL, so both are tested
  // before out is written.
  if (model != nullptr && model[0]) str_safecopy2(out, (unsigned)size, model);
  os_free(vendor);
  os_free(model);
  os_free(rev);
}

void mtd_model(const char *root, const char *name, char *out, int size) {
  PAL_LOG(LOG2_VERB, "/proc/mtd ==>\n");
  const char *last = nullptr;
  // Keeps the last occurrence, so a directory of the same name earlier in the path does not
  // mislead the lookup.
  for (const char *p = strstr(name, "mtdblock"); p != nullptr; p = strstr(p + 1, "mtdblock")) last = p;
  if (last == nullptr) return;
  char key[128];
  // The colon ends the number: mtdblock1 gives the key "mtd1:", which is no prefix of "mtd10:".
  str_sprintf_s2(key, sizeof(key), "mtd%s:", last + strlen("mtdblock"));
  PAL_LOG(LOG2_VERB, "/dev/mtd dev_name=[%s]\n", key);
  char *text = os_cat(under(root, "/proc/mtd").c_str());
  if (text == nullptr) {
    PAL_LOG(LOG2_VERB, "open /proc/mtd failed\n");
    return;
  }
  if (char *col = str_get_line_col_by_key(text, " \t", key, 0, 3)) {
    // Removes the quotes in place: w never gets ahead of r, so no unread byte is overwritten.
    // "boot" with its quotes becomes boot.
    char *w = col;
    for (const char *r = col; *r; r++)
      if (*r != '"') *w++ = *r;
    *w = '\0';
    str_safecopy2(out, (unsigned)size, col);
    os_free(col);
  }
  os_free(text);
}

// Partition index from the number after the last occurrence of the first
// marker found in name; -1 when there is none.
int cmdline_index(const char *name) {
  // Order matters: the first marker found in name decides, and a bad number after it ends the
  // search without trying the next one.
  static const char *const kMarkers[] = {"/mmcblk1p", "/bml"};
  for (const char *m : kMarkers) {
    const char *last = nullptr;
    for (const char *p = strstr(name, m); p != nullptr; p = strstr(p + 1, m)) last = p;
    if (last == nullptr) continue;
    const char *num = last + strlen(m);
    // strtol would also take blanks and a sign, so a digit is required first.
    if (*num < '0' || *num > '9') return -1;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(num, &end, 10);
    if (errno != 0 || v > 0x10000) return -1;
    // Partitions count from 1 and the index from 0: /dev/mmcblk1p3 gives 2. The number 0 gives -1,
    // which the caller treats as no index.
    return (int)v - 1;
  }
  return -1;
}

void cmdline_model(const char *root, const char *name, char *out, int size) {
  PAL_LOG(LOG2_VERB, "/proc/cmdline ==>\n");
  const int idx = cmdline_index(name);
  PAL_LOG(LOG2_VERB, "/proc/cmdline idx=[%d]\n", idx);
  if (idx < 0) return;
  char *text = os_cat(under(root, "/proc/cmdline").c_str());
  if (text == nullptr) {
    PAL_LOG(LOG2_VERB, "open /proc/cmdline failed\n");
    return;
  }
  PAL_LOG(LOG2_VERB, "/proc/cmdline 1==>\n");
  char *list = strstr(text, "mtdparts=");
  // The file ends in a newline, which ends the list as a blank does.
  char *end = list != nullptr ? strpbrk(list, " \t\r\n") : nullptr;
  // Cutting the list at its first blank keeps later kernel parameters out of the tokens.
  if (end != nullptr) {
    *end = '\0';
    char *item = str_get_nth_tok(list, ",", idx);
    // Only the text in parentheses is wanted, so whatever precedes it in the item, such as a size
    // or the mtdparts= prefix, needs no parsing. For "2M(root)" the length passed below is 4.
    char *open = item != nullptr ? strchr(item, '(') : nullptr;
    char *close = open != nullptr ? strchr(open + 1, ')') : nullptr;
    if (close != nullptr) str_safecopy_imp(out, (unsigned)size, open + 1, (int)(close - open - 1), 0);
  }
  os_free(text);
}

}  // namespace

char *os_sysfs_block_attr_at(const char *root, const char *dev, const char *attr) {
  if (dev == nullptr || attr == nullptr) return nullptr;
  char path[4096];
  // A path that does not fit is refused, since a shortened one could name another file. /dev/sda
  // with attr model reads /sys/block/sda/device/model.
  if (str_sprintf_s(path, sizeof(path), "%s/sys/block/%s/device/%s", root != nullptr ? root : "",
                    path_get_name(dev), attr) >= (int)sizeof(path))
    return nullptr;
  char *text = os_cat(path);
  if (text == nullptr) return nullptr;
  char line[256];
  str_safecopy2(line, sizeof(line), text);
  os_free(text);
  line[strcspn(line, "\n")] = '\0';
  str_trim(line);
  return os_strdup(line);
}

char *os_sysfs_block_attr(const char *dev, const char *attr) { return os_sysfs_block_attr_at(nullptr, dev, attr); }

int os_dev_get_model_imp_at(int fd, char *out, int size, const char *name, const char *root) {
  if (out == nullptr || size <= 0) return 0;
  // The name-based sources search name with strstr, which must not get NULL.
  if (name == nullptr) name = "";
  PAL_LOG(LOG2_VERB, "fd=%d name=%s\n", fd, name);
  // The test before each call is what keeps a found text: without it a later source could
  // overwrite an earlier answer.
  if (out[0] == '\0') ata_identity(fd, out, size);
  if (out[0] == '\0') scsi_query_product_info(fd, out, size);
  if (out[0] == '\0') sysfs_model(root, name, out, size);
  if (out[0] == '\0') mtd_model(root, name, out, size);
  if (out[0] == '\0') cmdline_model(root, name, out, size);
  return 0;
}

int os_dev_get_model_imp(int fd, char *out, int size, const char *name) {
  return os_dev_get_model_imp_at(fd, out, size, name, nullptr);
}

int os_dev_get_model(int fd, char *out, int size, const char *name) {
  if (out == nullptr || size <= 0) return 0;
  // os_dev_get_model_imp skips its sources when out holds text, so leftovers from the caller must
  // go first.
  out[0] = '\0';
  if (name != nullptr && (strcmp(name, "/dev/mem") == 0 || strcmp(name, "/dev/pmem") == 0 ||
                          strcmp(name, "/dev/ram") == 0)) {
    str_safecopy2(out, (unsigned)size, "PhysicalMemory");
    return 0;
  }
  return os_dev_get_model_imp(fd, out, size, name);
}

int os_dev_get_mount_tab(const char *tab, const char *dev, const char *key, char *out, int size) {
  if (dev == nullptr || key == nullptr || out == nullptr || size <= 0) return -1;
  const bool want_dir = strcmp(key, "mnt_dir") == 0;
  // Any other key is refused before the table is opened. out is written only on a match, so it
  // keeps its content whenever -1 is returned.
  if (!want_dir && strcmp(key, "mnt_type") != 0) return -1;
  FILE *f = tab != nullptr ? setmntent(tab, "r") : setmntent("/etc/mtab", "r");
  // The fallback serves only the default table; a table the caller named is never replaced by
  // another.
  if (f == nullptr && tab == nullptr) f = setmntent("/proc/mounts", "r");
  if (f == nullptr) {
    PAL_LOG(LOG2_ERR, "setmntent failed\n");
    return -1;
  }
  int r = -1;
  struct mntent ent;
  char buf[3 * 4096];
  while (getmntent_r(f, &ent, buf, sizeof(buf)) != nullptr) {
    if (ent.mnt_fsname == nullptr || strcmp(ent.mnt_fsname, dev) != 0) continue;
    // The strings of ent point into buf, which the next getmntent_r call reuses, so the wanted one
    // is copied out at once.
    str_safecopy2(out, (unsigned)size, want_dir ? ent.mnt_dir : ent.mnt_type);
    r = 0;
    break;
  }
  endmntent(f);
  return r;
}

int os_dev_get_mount(const char *dev, const char *key, char *out, int size) {
  return os_dev_get_mount_tab(nullptr, dev, key, out, size);
}

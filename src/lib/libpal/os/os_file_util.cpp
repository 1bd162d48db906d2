/*
 * Reads, saves, copies, creates and time-stamps whole files by path, and handles a BOM at the
 * start of a stream. The readers gather chunks of 4096 bytes in a string builder and hand its
 * buffer to the caller. The writers create the parent directories before the open and count a
 * failed close as a failed write. Clean-up after a failure keeps errno, so that the caller sees
 * the first cause and not that of a later close.
 */
#include "libpal/os/os_file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_stat.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_builder.h"

namespace {

constexpr size_t kChunk = 4096;
constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

// fclose that keeps the errno of an earlier failure.
void close_quiet(FILE *fp) {
  int saved = errno;
  fclose(fp);
  errno = saved;
}

// Reads the whole stream; with add_nul one NUL byte follows the data.
// NULL (everything freed) on a read error or when memory is short.
str_builder_t *read_all(FILE *fp, bool add_nul) {
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return NULL;
  char buf[kChunk];
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, fp);
    if (n > 0 && str_builder_append_n(sb, buf, (unsigned)n) != 0) {
      str_builder_free(sb);
      errno = ENOMEM;
      return NULL;
    }
    // A short count means the end or an error, which ferror tells apart below. A file of exactly
    // 4096 bytes takes a second round that reads 0.
    if (n < sizeof buf) break;
  }
  if (ferror(fp) || (add_nul && str_builder_append_n(sb, "", 1) != 0)) {
    // After a read error errno is left as the stream set it; only a failed append is reported as
    // ENOMEM.
    if (!ferror(fp)) errno = ENOMEM;
    str_builder_free(sb);
    return NULL;
  }
  return sb;
}

void *cat_imp(const char *path, uint32_t *len, bool add_nul) {
  // Cleared first, so that every failure return leaves a length of 0.
  if (len != NULL) *len = 0;
  FILE *fp = os_fopen2(path, "rb");
  if (fp == NULL) return NULL;
  str_builder_t *sb = read_all(fp, add_nul);
  close_quiet(fp);
  if (sb == NULL) return NULL;
  if (len != NULL) *len = sb->len;
  return str_builder_detach(sb);
}

// Replaces path with len bytes of data; an empty data set just empties it.
int save_imp(const char *path, const void *data, size_t len, const char *mode) {
  // The result is not looked at: if a directory is still missing, the open below fails and gives
  // the errno.
  os_mkdirs_parent(path);
  FILE *fp = os_fopen2(path, mode);
  if (fp == NULL) return -1;
  // The data goes out as one item, so the result is 1 for all of it or 0. With len 0 fwrite
  // returns 0 as well, which would make saving an empty file look like a failure; hence the test.
  if (len > 0 && fwrite(data, len, 1, fp) != 1) {
    close_quiet(fp);
    return -1;
  }
  // Buffered data reaches the file only at the close: its failure is the
  // write's failure.
  return fclose(fp) == 0 ? 0 : -1;
}

}  // namespace

// Each chunk is appended as a NUL-terminated string, so this suits text: bytes behind a NUL within
// a chunk are left out. os_cat_str appends by length and keeps them.
char *os_cat(const char *path) {
  FILE *fp = os_fopen2(path, "r");
  if (fp == NULL) return NULL;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) {
    close_quiet(fp);
    return NULL;
  }
  // The extra byte takes the terminator of a full chunk, which lands at buf[4096].
  char buf[kChunk + 1];
  for (;;) {
    size_t n = fread(buf, 1, kChunk, fp);
    buf[n] = '\0';
    if (str_builder_append(sb, buf) != 0) {
      str_builder_free(sb);
      close_quiet(fp);
      errno = ENOMEM;
      return NULL;
    }
    if (n < kChunk) break;
  }
  if (ferror(fp)) {
    str_builder_free(sb);
    close_quiet(fp);
    return NULL;
  }
  fclose(fp);
  return str_builder_detach(sb);
}

void *os_cat_bin(const char *path, uint32_t *len) { return cat_imp(path, len, false); }

char *os_cat_str(const char *path) { return (char *)cat_imp(path, NULL, true); }

int os_file_save_str(const char *path, const char *text) {
  return save_imp(path, text, strlen(text), "w");
}

int os_file_save(const char *path, const void *buf, uint32_t len) {
  return save_imp(path, buf, len, "wb");
}

// The source is opened before anything is created, so a missing source leaves dst and its
// directories untouched. A dst ending in a separator names a directory, and the source's name is
// joined to it. An existing dst is emptied at the open, and a copy that fails midway leaves the
// part already written.
int os_file_copy(const char *src, const char *dst) {
  FILE *in = os_fopen2(src, "rb");
  if (in == NULL) return -1;
  char joined[OS_FILE_NAME_SIZE];
  size_t dlen = strlen(dst);
  if (dlen > 0 && path_is_sep(dst[dlen - 1])) {
    path_join(joined, (int)sizeof joined, dst, path_get_name(src));
    if (joined[0] == '\0') {
      fclose(in);
      errno = ENAMETOOLONG;
      return -1;
    }
    dst = joined;
  }
  os_mkdirs_parent(dst);
  FILE *out = os_fopen2(dst, "wb+");
  if (out == NULL) {
    close_quiet(in);
    return -1;
  }
  char buf[kChunk];
  int rc = 0;
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, in);
    if (n > 0 && fwrite(buf, 1, n, out) != n) {
      rc = -1;
      break;
    }
    if (n < sizeof buf) {
      // A short read is the end only when the stream says so.
      if (ferror(in)) rc = -1;
      break;
    }
  }
  // Taken before the closes, which may change errno. The close of out flushes its buffer, so a
  // full disk may show only there; its errno counts only if the copy had succeeded so far.
  int saved = errno;
  if (fclose(out) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  fclose(in);
  errno = saved;
  return rc;
}

// Follows symbolic links. Anything that is no directory gives 1, devices and pipes included; -1
// means stat failed, so test for 1 and not for non-zero.
int os_is_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

// An existing file is left as it is, its times included. The open has no O_TRUNC, so a file that
// another process creates after the stat keeps its contents.
int os_file_touch(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  os_mkdirs_parent(path);
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : -1;
}

int os_file_set_time_now(const char *path) {
  os_file_t *f = os_file_open(path, 0);
  if (f == NULL) return -1;
  // Only whole seconds are filled in; the rest of the record stays zero.
  os_file_times_t t = {};
  int64_t now = os_time_sec();
  t.atime.sec = now;
  t.mtime.sec = now;
  t.ctime.sec = now;
  int done = os_file_set_times(f, &t);
  int saved = errno;
  os_file_close(f);
  errno = saved;
  return done ? 0 : -1;
}

// Tries whether the file can have a length of size by growing it and cutting it back: a file of
// 100 bytes checked for 5000 goes to 5000 and returns to 100. Only the length is tried; no blocks
// are reserved. A missing file is created and stays behind empty, and one already long enough is
// not changed.
int os_file_save_space_check(const char *path, int64_t size) {
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return -1;
  auto fail = [fd]() {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail();
  if ((int64_t)st.st_size < size) {
    if (ftruncate(fd, (off_t)size) != 0) return fail();
    if (ftruncate(fd, st.st_size) != 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "ftruncate error:");
  }
  close(fd);
  return 0;
}

// Seeks from the start of the file, so fp must be seekable and is best passed just after its open.
// A file of 2 bytes gives a short read and goes back to 0; the seek also clears the end-of-file
// mark. Returns 0, or -1 when the seek fails.
int os_fskip_bom(FILE *fp) {
  unsigned char head[3];
  size_t n = fread(head, 1, sizeof head, fp);
  long pos = (n == sizeof head && memcmp(head, kBom, sizeof kBom) == 0) ? 3 : 0;
  return fseek(fp, pos, SEEK_SET);
}

// Returns the item count, 1 for written and 0 for failed, unlike the 0 and -1 of the calls above.
int os_fwrite_bom(FILE *fp) { return (int)fwrite(kBom, sizeof kBom, 1, fp); }

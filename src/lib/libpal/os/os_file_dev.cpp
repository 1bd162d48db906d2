// The small virtual devices: stdin, stdout, stderr, null, zero and random.
//
// The standard devices transfer on descriptor handle - 1, so a handle
// replaced by os_file_set_std_fd_proc redirects them; opening and closing
// them never touches the descriptors.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

namespace {

// The most one transfer moves on Linux; keeps every byte count within int.
constexpr uint32_t kIoMax = 0x7ffff000u;

// Driver values are the descriptor plus one, so descriptor 0 becomes 1 and 0 stays free to mean a
// failed open. Value 3, for example, transfers on descriptor 2.
int std_fd(uintptr_t h) { return (int)(h - 1); }

// Path and flags are ignored: the value depends on the table alone, and 1, 2 and 3 map through
// std_fd to descriptors 0, 1 and 2.
uintptr_t stdin_init(const char *, uint32_t) { return 1; }
uintptr_t stdout_init(const char *, uint32_t) { return 2; }
uintptr_t stderr_init(const char *, uint32_t) { return 3; }
// These devices have no descriptor behind them. The 1 only has to differ from 0, which an init
// slot returns for failure.
uintptr_t one_init(const char *, uint32_t) { return 1; }
int dev_exit(uintptr_t) { return 1; }

// The offset is dropped, so successive calls continue through the stream wherever the caller says
// they start. The two pwrit forms below do the same.
int stdin_pread(uintptr_t h, void *buf, uint32_t len, int64_t) { return os_stdin_file_read(h, buf, len); }
int stdout_pwrit(uintptr_t h, const void *buf, uint32_t len, int64_t) { return os_stdout_file_writ(h, buf, len); }
int stderr_pwrit(uintptr_t h, const void *buf, uint32_t len, int64_t) { return os_stderr_file_writ(h, buf, len); }

// Unlike os_comm_file_sync this reaches the descriptor, so the answer depends on what it is bound
// to: a pipe, which fsync refuses with EINVAL, gives 0.
int std_sync(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return fsync(std_fd(h)) == 0 ? 1 : 0;
}

// Nothing is stored, but data must still be non-NULL, even for a length of 0. A length of
// 0xffffffff is answered with 0x7ffff000, a short write; without the cap the cast to int would
// turn it negative.
int null_writ(uintptr_t h, const void *data, uint32_t len) {
  PL_CHK_ASSERT_TXT(h && data, "file && data", -1);
  return (int)(len > kIoMax ? kIoMax : len);
}
int null_pwrit(uintptr_t h, const void *data, uint32_t len, int64_t) { return null_writ(h, data, len); }

int zero_read(uintptr_t h, void *data, uint32_t len) {
  PL_CHK_ASSERT_TXT(h && data, "file && data", -1);
  // Capped before the fill, so that the count returned is exactly the number of bytes set. A
  // caller wanting more has to ask again.
  if (len > kIoMax) len = kIoMax;
  memset(data, 0, len);
  return (int)len;
}
int zero_pread(uintptr_t h, void *data, uint32_t len, int64_t) { return zero_read(h, data, len); }

int random_read(uintptr_t h, void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
  if (len > kIoMax) len = kIoMax;
  return memory_random(buf, len);
}
int random_pread(uintptr_t h, void *buf, uint32_t len, int64_t) { return random_read(h, buf, len); }

}  // namespace

// The result of read(2) is passed on as it is: possibly fewer bytes than asked, 0 at the end, or
// -1 with errno. Nothing here retries an interrupted call.
int os_stdin_file_read(uintptr_t h, void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return (int)read(std_fd(h), buf, len > kIoMax ? kIoMax : len);
}

int os_stdout_file_writ(uintptr_t h, const void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return (int)write(std_fd(h), buf, len > kIoMax ? kIoMax : len);
}

int os_stderr_file_writ(uintptr_t h, const void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return (int)write(std_fd(h), buf, len > kIoMax ? kIoMax : len);
}

int os_comm_file_sync(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return 1;
}

int os_comm_file_truncate(uintptr_t h, int64_t) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return 1;
}

int64_t os_comm_file_seek(uintptr_t h, int64_t, int) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return 0;
}

int64_t os_comm_file_offset(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return 0;
}

int64_t os_comm_file_size(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return 0;
}

// The length argument is ignored, so data must point to a whole record of the code's type.
int os_comm_file_ioctl(uintptr_t h, int code, void *data, int) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  switch (code) {
    case OS_FILE_GET_INFO: {
      if (data == NULL) return 0;
      // The model text is not touched: os_file_ioctl clears it before the driver runs, and a
      // direct caller has to do so itself.
      os_file_info_t *info = static_cast<os_file_info_t *>(data);
      info->kind = OS_FILE_KIND_VDEV;
      info->size = 0;
      info->offset = 0;
      info->block_size = 512;
      return 1;
    }
    case OS_FILE_GET_LAST_ERROR:
      if (data == NULL) return 0;
      *static_cast<uint32_t *>(data) = OS_FILE_ERR_NONE;
      return 1;
    // OS_FILE_IS_SPARSE ends here too, and its 0 says that these devices do not support sparse
    // writing.
    default:
      return 0;
  }
}

// Slots: name init init_disp open_raw init_stream exit read writ pread pwrit
// readv writv preadv pwritv sync truncate seek offset size ioctl.
os_file_ops_t g_os_stdin_file_ops = {
    "stdin", stdin_init, NULL, NULL, NULL, dev_exit, os_stdin_file_read, NULL, stdin_pread, NULL,
    NULL, NULL, NULL, NULL, os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

// Writable, as the stdin and stderr tables are, because os_file_set_std_fd_proc exchanges the read
// and writ slots in place. The pwrit slot calls os_stdout_file_writ directly, so an exchanged writ
// procedure does not affect positioned writes, whereas a replaced handle value reaches both.
os_file_ops_t g_os_stdout_file_ops = {
    "stdout", stdout_init, NULL, NULL, NULL, dev_exit, NULL, os_stdout_file_writ, NULL, stdout_pwrit,
    NULL, NULL, NULL, NULL, std_sync, os_comm_file_truncate, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

os_file_ops_t g_os_stderr_file_ops = {
    "stderr", stderr_init, NULL, NULL, NULL, dev_exit, NULL, os_stderr_file_writ, NULL, stderr_pwrit,
    NULL, NULL, NULL, NULL, std_sync, os_comm_file_truncate, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

// The read slots are NULL, so a generic read fails with -1 instead of reporting the end of the
// file. Sync and truncate are filled and succeed without doing anything.
const os_file_ops_t g_os_null_file_ops = {
    "null", one_init, NULL, NULL, NULL, dev_exit, NULL, null_writ, NULL, null_pwrit,
    NULL, NULL, NULL, NULL, os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

// A source only: with the write, sync and truncate slots NULL, the generic calls for them give
// their failure values.
const os_file_ops_t g_os_zero_file_ops = {
    "zero", one_init, NULL, NULL, NULL, dev_exit, zero_read, NULL, zero_pread, NULL,
    NULL, NULL, NULL, NULL, NULL, NULL, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

const os_file_ops_t g_os_random_file_ops = {
    "random", one_init, NULL, NULL, NULL, dev_exit, random_read, NULL, random_pread, NULL,
    NULL, NULL, NULL, NULL, NULL, NULL, os_comm_file_seek,
    os_comm_file_offset, os_comm_file_size, os_comm_file_ioctl,
};

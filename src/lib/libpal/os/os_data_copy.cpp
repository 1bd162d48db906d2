// Copying a file's data into a new file: shared blocks, the kernel's copy,
// or reads and writes, data runs only.
#include "libpal/os/os_data_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include "libpal/env/pl_alloc.h"

namespace {

// The most one transfer moves between two pace calls unless the caller
// asks for less: a limiter then sees the copy in steps, and a stop request
// is seen within one of them.
constexpr uint64_t kPiece = 8ull << 20;
// The buffer of the read-and-write form.
constexpr uint32_t kBuf = 1u << 20;

// Shares all of in's blocks with out (out's old contents go). A file
// system without shared blocks, or two of them, refuses.
bool clone_all(int in, int out) {
#if defined(FICLONERANGE)
  struct file_clone_range r = {};
  r.src_fd = in;
  r.src_offset = 0;
  r.src_length = 0;  // to the end of in
  r.dest_offset = 0;
  return ioctl(out, FICLONERANGE, &r) == 0;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

// Refusals of copy_file_range that the read-and-write form gets around.
bool kernel_refused(int e) { return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF; }

struct Copy {
  int in;
  int out;
  os_data_copy_pace_proc_t pace;
  void *user;
  uint64_t piece;
  bool kernel = true;
  bool used_kernel = false;
  char *buf = nullptr;

  ~Copy() { os_free(buf); }

  bool paced(uint64_t n, uint64_t done_to) {
    if (pace == nullptr || pace(user, n, done_to) == 0) return true;
    errno = ECANCELED;
    return false;
  }

  // Reads and writes up to n bytes at off: the bytes moved (0 at in's end),
  // or -1.
  int64_t read_write(uint64_t off, uint64_t n) {
    if (buf == nullptr) {
      buf = static_cast<char *>(os_malloc(kBuf));
      if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
      }
    }
    const size_t want = n < kBuf ? static_cast<size_t>(n) : kBuf;
    ssize_t got;
    do {
      got = pread(in, buf, want, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    ssize_t put = 0;
    while (put < got) {
      const ssize_t w = pwrite(out, buf + put, static_cast<size_t>(got - put), static_cast<off_t>(off) + put);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      if (w == 0) {
        errno = ENOSPC;  // no progress and no error: the device took nothing more
        return -1;
      }
      put += w;
    }
    return got;
  }

  // The data run [a, b). 0, or -1 with errno. A source that ends before b
  // (shrunk meanwhile) ends the run.
  int run(uint64_t a, uint64_t b) {
    while (a < b) {
      const uint64_t left = b - a;
      const uint64_t n = left < piece ? left : piece;
      int64_t done = -1;
      if (kernel) {
        off64_t io = static_cast<off64_t>(a);
        off64_t oo = io;
        do {
          done = copy_file_range(in, &io, out, &oo, static_cast<size_t>(n), 0);
        } while (done < 0 && errno == EINTR);
        if (done < 0 && kernel_refused(errno)) {
          kernel = false;
        } else if (done >= 0) {
          used_kernel = used_kernel || done > 0;
        }
        // Some file systems report an end the file does not have: the
        // reads find the real one.
        if (done == 0) kernel = false;
      }
      if (!kernel && done <= 0) done = read_write(a, n);
      if (done < 0) return -1;
      if (done == 0) return 0;
      a += static_cast<uint64_t>(done);
      if (!paced(static_cast<uint64_t>(done), a)) return -1;
    }
    return 0;
  }
};

}  // namespace

int os_fd_copy_data(int in, int out, os_data_copy_pace_proc_t pace, void *user, int *how) {
  return os_fd_copy_data_steps(in, out, 0, pace, user, how);
}

int os_fd_copy_data_steps(int in, int out, uint64_t piece, os_data_copy_pace_proc_t pace, void *user, int *how) {
  struct stat st;
  if (fstat(in, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size != 0 && clone_all(in, out)) {
    if (how != nullptr) *how = OS_DATA_COPY_CLONED;
    return 0;
  }
  Copy c{in, out, pace, user, piece != 0 && piece < kPiece ? piece : kPiece};
  uint64_t pos = 0;
  while (pos < size) {
    const off_t a = lseek(in, static_cast<off_t>(pos), SEEK_DATA);
    uint64_t from = pos;
    uint64_t to = size;
    if (a < 0) {
      if (errno == ENXIO) break;  // only a hole follows
      // A file system that cannot tell: the rest is data.
      if (errno != EINVAL && errno != EOPNOTSUPP) return -1;
    } else {
      from = static_cast<uint64_t>(a);
      const off_t b = lseek(in, a, SEEK_HOLE);
      if (b > a && static_cast<uint64_t>(b) < size) to = static_cast<uint64_t>(b);
    }
    if (from >= size) break;
    if (c.run(from, to) != 0) return -1;
    pos = to;
  }
  // Holes at the end, and a source shorter than it was: out ends where in
  // ended when the copy began.
  if (ftruncate(out, static_cast<off_t>(size)) != 0) return -1;
  if (how != nullptr) *how = c.used_kernel ? OS_DATA_COPY_KERNEL : OS_DATA_COPY_RW;
  return 0;
}

// The buffer discipline of a stream: entering write and read mode, the
// two-piece write-out, the refill, line reads, push-back, seek and tell.
#include <stdarg.h>
#include <string.h>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "libpal/vfile/vfile_imp.h"

// Moves bytes between callers and a driver through one buffer per stream, which serves either
// writing or reading at a time. In write mode wend is set and the bytes from wbase to wpos wait to
// go out; in read mode the bytes from rpos to rend were read ahead of the caller. Writes pass from
// __kmfwritex to __kmfile_writv, then through line-end expansion and the cipher to the driver;
// reads enter through __kmtoread and __kmfile_read. Calls such as kmread and kmwrite take the
// stream lock, and the helpers below them expect it to be held.
void KMLOCK(VFILE *f) {
  PL_ASSERT_TXT(f != nullptr, "f!=NULL");
  PL_ASSERT_TXT(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
  if (f->lock) mutex_lock(f->lock);
}

void KMUNLOCK(VFILE *f) {
  if (f->lock) mutex_unlock(f->lock);
}

namespace {

// Holds the stream lock for a scope, so early returns release it too. Copying is barred because a
// copy would unlock a second time.
struct Guard {
  explicit Guard(VFILE *f) : f_(f) { KMLOCK(f_); }
  ~Guard() { KMUNLOCK(f_); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  VFILE *f_;
};

bool pending(const VFILE *f) { return f->wpos != nullptr && f->wpos > f->wbase; }

// With a buf_size of 0 the three pointers are equal: wend still marks write mode, but there is no
// room, so data goes straight to __kmfile_writv.
void reset_write_window(VFILE *f) {
  f->wbase = f->wpos = f->buf;
  f->wend = f->buf + f->buf_size;
}

// 0, or -1 (error flag set) for a stream that refuses writes.
int enter_write(VFILE *f) {
  // A set wend means write mode is already on. A failed write-out clears it, so the next write
  // starts again here with an empty buffer.
  if (f->wend) return 0;
  if (f->flags & VFILE_F_NOWR) {
    f->flags |= VFILE_F_ERR;
    return -1;
  }
  // Unread read-ahead is dropped: the driver position stays behind it.
  f->rpos = f->rend = nullptr;
  reset_write_window(f);
  return 0;
}

// Detects overflow by dividing instead of multiplying: for size 4, a count of SIZE_MAX / 4 passes
// and one more fails. The test for size 0 comes first to avoid dividing by zero.
size_t checked_len(size_t size, size_t count, bool *ok) {
  *ok = size == 0 || count <= SIZE_MAX / size;
  return *ok ? size * count : 0;
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

int __kmfile_write_crypt(VFILE *f, const uint8_t *bytes, uint32_t n) {
  const vfile_drv_t *d = f->drv;
  if (!d || !d->write) return -1;
  // A clamped length looks like a short write to the callers, which continue with the rest.
  if (n > KMFILE_IO_CHUNK) n = KMFILE_IO_CHUNK;
  if (!f->crypt || n == 0) return d->write(f->handle, bytes, n);
  // The cipher works on a copy: the bytes may be the caller's constant data,
  // and a short write retried later must not see them encrypted twice.
  if (!d->seek) return -1;
  // The cipher is given the file position of the bytes. Those of an append stream land at the end
  // of the file, so the offset is taken there and not at the current position.
  int64_t off = d->seek(f->handle, 0, (f->flags & VFILE_F_APPEND) ? SEEK_END : SEEK_CUR);
  if (off < 0) return -1;
  uint8_t scratch[8192];
  uint32_t done = 0;
  while (done < n) {
    // An n of 20000 goes out as pieces of 8192, 8192 and 3616 bytes.
    const uint32_t k = n - done < sizeof scratch ? n - done : static_cast<uint32_t>(sizeof scratch);
    memcpy(scratch, bytes + done, k);
    kmfile_crypt(f, 1, scratch, k, off + done);
    const int w = d->write(f->handle, scratch, k);
    // Once something was written, an error is reported as the count so far, so the caller does not
    // send those bytes again.
    if (w < 0) return done > 0 ? static_cast<int>(done) : -1;
    done += static_cast<uint32_t>(w);
    if (static_cast<uint32_t>(w) < k) break;
  }
  return static_cast<int>(done);
}

// Input bytes covered by the first out_done output bytes of the expansion of
// data (a byte counts once all the output it makes was written).
static uint32_t crlf_consumed(const uint8_t *data, uint32_t len, uint32_t out_done) {
  uint32_t i = 0, o = 0;
  while (i < len) {
    uint32_t in_n = 1, out_n = 1;
    // An existing pair passes through unchanged, two bytes in and two out; only a bare line feed
    // grows.
    if (data[i] == '\r' && i + 1 < len && data[i + 1] == '\n') in_n = out_n = 2;
    else if (data[i] == '\n') out_n = 2;
    // For the input a, LF, b with 2 output bytes written, a is covered, but the line feed needs
    // two more and 1 + 2 exceeds 2, so the result is 1.
    if (o + out_n > out_done) break;
    o += out_n;
    i += in_n;
  }
  return i;
}

// Each scratch is written out whole (a short write continues with its rest),
// so that no carriage return is ever left without its line feed. When the
// driver stops taking bytes, the count covers the whole input bytes written.
int __kmfile_write_crlf(VFILE *f, const uint8_t *data, uint32_t len) {
  uint8_t scratch[8190];
  uint32_t i = 0;
  while (i < len) {
    uint32_t o = 0;
    const uint32_t start = i;
    // One step can add two bytes, so filling stops while fewer than two are free.
    while (i < len && o + 2 <= sizeof scratch) {
      if (data[i] == '\r' && i + 1 < len && data[i + 1] == '\n') {
        scratch[o++] = '\r';
        scratch[o++] = '\n';
        i += 2;
      } else if (data[i] == '\n') {
        scratch[o++] = '\r';
        scratch[o++] = '\n';
        ++i;
      } else {
        scratch[o++] = data[i++];
      }
    }
    uint32_t out = 0;
    while (out < o) {
      const int w = __kmfile_write_crypt(f, scratch + out, o - out);
      if (w <= 0) {
        // Only a failure before the first output byte of the call gives -1; later ones return the
        // input bytes already covered.
        if (w < 0 && start == 0 && out == 0) return -1;
        return static_cast<int>(start + crlf_consumed(data + start, i - start, out));
      }
      out += static_cast<uint32_t>(w);
    }
  }
  return static_cast<int>(i);
}

// Sends the buffered bytes and then data, looping until the driver has taken both. The result
// counts bytes of data only: len on success, and on failure those finished in earlier rounds, or 0
// if buffered bytes were still unsent. A call with no data therefore returns 0 either way, and its
// callers look for a null wpos to detect failure.
int64_t __kmfile_writv(VFILE *f, const uint8_t *data, size_t len) {
  struct Piece {
    const uint8_t *p;
    size_t n;
  } list[2];
  int count = 0;
  bool pending_listed = false;
  if (pending(f)) {
    list[count++] = {f->wbase, static_cast<size_t>(f->wpos - f->wbase)};
    pending_listed = true;
  }
  if (len > 0) list[count++] = {data, len};
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += list[i].n;
  Piece *l = count ? list : nullptr;
  // There must be at least one byte to write, so callers check pending() or a non-zero length
  // beforehand.
  PL_CHK_ASSERT_TXT(f && l && size, "f && list && size", (f->flags |= VFILE_F_ERR, -1));

  size_t data_done = 0;  // data bytes written in earlier rounds
  int first = 0;
  for (;;) {
    size_t round = 0;
    bool failed = false;
    for (int i = first; i < count; ++i) {
      uint32_t n = list[i].n > KMFILE_IO_CHUNK ? KMFILE_IO_CHUNK : static_cast<uint32_t>(list[i].n);
      const int w = (f->flags & VFILE_F_CRLF) ? __kmfile_write_crlf(f, list[i].p, n)
                                              : __kmfile_write_crypt(f, list[i].p, n);
      if (w < 0) {
        failed = true;
        break;
      }
      round += static_cast<size_t>(w);
      // A short piece ends the round, since sending the next one now would put bytes out of order.
      if (static_cast<size_t>(w) < list[i].n) break;
    }
    if (!failed && round == size) {
      reset_write_window(f);
      return static_cast<int64_t>(len);
    }
    if (failed || round == 0) {
      // Failure drops the buffered bytes and leaves write mode; the null wpos is what
      // __kmflush_unlocked and __kmseeko_unlocked test for.
      f->wend = f->wbase = f->wpos = nullptr;
      f->flags |= VFILE_F_ERR;
      return pending_listed ? 0 : static_cast<int64_t>(data_done);
    }
    size -= round;
    // Steps over what the round wrote. With 10 buffered bytes, 100 of data and a round of 40, the
    // first piece is used up, data_done becomes 30 and 70 bytes remain.
    while (round > 0) {
      const size_t k = round < list[first].n ? round : list[first].n;
      list[first].p += k;
      list[first].n -= k;
      round -= k;
      if (!(pending_listed && first == 0)) data_done += k;
      if (list[first].n == 0) {
        if (pending_listed && first == 0) pending_listed = false;
        ++first;
      }
    }
  }
}

int64_t __kmfwritex(const uint8_t *data, size_t len, VFILE *f) {
  if (enter_write(f) != 0) return 0;
  const size_t total = len;
  // Data that does not fit goes out together with the buffered bytes, without being copied into
  // the buffer.
  if (len > static_cast<size_t>(f->wend - f->wpos)) return __kmfile_writv(f, data, len);
  if (f->lbf >= 0 && len > 0) {
    // On a line-buffered stream everything up to the last line end goes out now and the tail is
    // kept: with a line feed as lbf, ab, LF, cd writes three bytes and buffers cd. The tail fits,
    // since the length was checked above and the write-out empties the buffer. A negative lbf
    // turns this off.
    const void *last = memrchr(data, f->lbf, len);
    if (last) {
      const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(last) - data) + 1;
      const int64_t r = __kmfile_writv(f, data, n);
      if (r < static_cast<int64_t>(n)) return r;
      data += n;
      len -= n;
    }
  }
  if (len > 0) memcpy(f->wpos, data, len);
  f->wpos += len;
  return static_cast<int64_t>(total);
}

// Returns the byte as 0 to 255, so a c of -1 is written as 255 and cannot be confused with the
// failure result.
int __kmoverflow(int c, VFILE *f) {
  const uint8_t ch = static_cast<uint8_t>(c);
  if (f->wend && static_cast<int>(ch) != f->lbf && f->wpos < f->wend) {
    *f->wpos++ = ch;
    return ch;
  }
  if (enter_write(f) != 0) return -1;
  if (f->wpos < f->wend && static_cast<int>(ch) != f->lbf) {
    *f->wpos++ = ch;
    return ch;
  }
  // Reached when there is no room or the byte ends a line: the buffered bytes and this one go out
  // in a single call.
  return __kmfile_writv(f, &ch, 1) == 1 ? ch : -1;
}

size_t kmwrite(const void *data, size_t size, size_t count, VFILE *f) {
  Guard g(f);
  bool ok;
  const size_t len = checked_len(size, count, &ok);
  if (!ok) {
    f->flags |= VFILE_F_ERR;
    return 0;
  }
  if (size == 0) return 0;
  const int64_t r = __kmfwritex(static_cast<const uint8_t *>(data), len, f);
  if (r == static_cast<int64_t>(len)) return count;
  // Only whole items count: 10 bytes taken with a size of 4 give 2.
  return r > 0 ? static_cast<size_t>(r) / size : 0;
}

int kmputc(int c, VFILE *f) {
  Guard g(f);
  return __kmoverflow(c, f);
}

// Success returns the value of the line feed, 10, and not a length.
int kmputs_to(const char *s, VFILE *f) {
  const size_t n = strlen(s);
  int64_t r;
  {
    Guard g(f);
    r = __kmfwritex(reinterpret_cast<const uint8_t *>(s), n, f);
  }
  if (r != static_cast<int64_t>(n)) return -1;
  return kmputc('\n', f);
}

int kmputs(const char *s) { return kmputs_to(s, km_stdout); }
int kmputchar(int c) { return kmputc(c, km_stdout); }

// The text is formatted completely before the stream is touched, so it enters under a single hold
// of the lock in kmwrite.
static int kmvfprintf(VFILE *f, const char *fmt, va_list ap) {
  char *text = nullptr;
  const int n = os_vasprintf(&text, fmt, ap);
  if (n < 0) return n;
  const size_t put = kmwrite(text, 1, static_cast<size_t>(n), f);
  os_free(text);
  // A text the stream did not take is a failure, not a length.
  return put == static_cast<size_t>(n) ? n : -1;
}

int kmfprintf(VFILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = kmvfprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

int kmprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = kmvfprintf(km_stdout, fmt, ap);
  va_end(ap);
  return r;
}

int __kmflush_unlocked(VFILE *f) {
  // Only pending bytes go out: an idle or reading stream has nothing to write.
  if (pending(f) && (__kmfile_writv(f, nullptr, 0), f->wpos == nullptr)) return -1;
  // The driver is ahead of the caller by the unread bytes, so it is moved back. After 4096 bytes
  // read and 100 consumed, the seek is by -3996.
  if (f->rend && f->rpos && f->rend > f->rpos && f->drv && f->drv->seek)
    f->drv->seek(f->handle, -static_cast<int64_t>(f->rend - f->rpos), SEEK_CUR);
  // The stream is now in neither mode, and the next read or write sets up its own window.
  f->rpos = f->rend = f->wend = f->wpos = f->wbase = nullptr;
  return 0;
}

int kmflush(VFILE *f) {
  if (f) {
    Guard g(f);
    return __kmflush_unlocked(f);
  }
  int r = 0;
  mutex_lock(&g_kmfile_list_lock);
  if (g_write_fp_array) {
    for (uint32_t i = 0; i < g_write_fp_array->count; ++i) {
      auto *s = static_cast<VFILE *>(g_write_fp_array->data[i]);
      if (!s) continue;
      Guard g(s);
      // One failing stream does not stop the walk; the others are still flushed and the result is
      // -1.
      if (__kmflush_unlocked(s) != 0) r = -1;
    }
  }
  mutex_unlock(&g_kmfile_list_lock);
  return r;
}

// ---- Reading -------------------------------------------------------------------

int __kmfile_read_crypt(VFILE *f, void *buf, uint32_t n) {
  const vfile_drv_t *d = f->drv;
  if (!d || !d->read) return -1;
  int64_t off = 0;
  if (f->crypt) {
    // The offset must be taken before the read moves the position. An encrypted stream therefore
    // needs a driver that can seek, even for reading in sequence.
    if (!d->seek || (off = d->seek(f->handle, 0, SEEK_CUR)) < 0) return -1;
  }
  const int r = d->read(f->handle, buf, n);
  if (r > 0 && f->crypt) kmfile_crypt(f, 0, buf, static_cast<uint32_t>(r), off);
  return r;
}

int __kmtoread(VFILE *f) {
  if (pending(f)) __kmfile_writv(f, nullptr, 0);
  f->wpos = f->wbase = f->wend = nullptr;
  if (f->flags & VFILE_F_NORD) {
    f->flags |= VFILE_F_ERR;
    return -1;
  }
  // An empty window at the end of the buffer: non-null pointers mark read mode, and kmungetc can
  // step back from here through the whole buffer.
  f->rpos = f->rend = f->buf + f->buf_size;
  // End of file is sticky: reads are refused until a seek, a push-back or kmclearerr clears the
  // flag. The window is set up even so.
  return (f->flags & VFILE_F_EOF) ? -1 : 0;
}

int64_t __kmfile_read(VFILE *f, uint8_t *dst, size_t len) {
  // A buffered stream reads at most len - 1 bytes into dst and the rest into
  // its buffer, whose first byte then completes dst.
  const bool buffered = f->buf_size != 0;
  // Needs a len of at least 1, or the subtraction would wrap. For a len of 10 and a 4096-byte
  // buffer, 9 bytes go to dst and up to 4096 to the buffer; if all arrive, total is 4105, the
  // first buffered byte becomes dst[9] and the result is 10.
  size_t a = buffered ? len - 1 : len;
  if (a > KMFILE_IO_CHUNK) a = KMFILE_IO_CHUNK;
  int64_t total;
  if (a == 0) {
    total = __kmfile_read_crypt(f, f->buf, f->buf_size);
  } else {
    total = __kmfile_read_crypt(f, dst, static_cast<uint32_t>(a));
    // The buffer is filled only when dst lacks exactly its last byte. After a clamped or short
    // read its first byte would belong elsewhere, so the shorter count is returned and kmread
    // loops.
    if (total == static_cast<int64_t>(a) && f->buf_size && len - 1 == a) {
      const int r = __kmfile_read_crypt(f, f->buf, f->buf_size);
      total = r < 0 ? -1 : total + r;
    }
  }
  if (total == 0) {
    f->flags |= VFILE_F_EOF;
    return 0;
  }
  if (total < 0) {
    f->flags |= VFILE_F_ERR;
    // Errors and end of file both return 0; the flags tell them apart.
    return 0;
  }
  if (total <= static_cast<int64_t>(a) || !buffered) return total;
  f->rpos = f->buf;
  f->rend = f->buf + (total - static_cast<int64_t>(a));
  dst[a] = *f->rpos++;
  return static_cast<int64_t>(a) + 1;
}

int __kmuflow(VFILE *f) {
  if (__kmtoread(f) < 0) return -1;
  uint8_t c;
  return __kmfile_read(f, &c, 1) == 1 ? c : -1;
}

int __kmgetc_unlocked(VFILE *f) {
  for (;;) {
    const int c = (f->rpos && f->rpos < f->rend) ? *f->rpos++ : __kmuflow(f);
    if (c < 0) return -1;
    // Text mode drops carriage returns wherever they stand, so a, CR, LF, b reads as a, LF, b.
    if ((f->flags & VFILE_F_BIN) || c != '\r') return c;
  }
}

size_t kmread(void *buf, size_t size, size_t count, VFILE *f) {
  Guard g(f);
  bool ok;
  const size_t len = checked_len(size, count, &ok);
  if (!ok) {
    f->flags |= VFILE_F_ERR;
    return 0;
  }
  if (size == 0) return 0;
  auto *dst = static_cast<uint8_t *>(buf);
  size_t got = 0;
  if (f->flags & VFILE_F_BIN) {
    if (f->rpos && f->rpos < f->rend) {
      const size_t avail = static_cast<size_t>(f->rend - f->rpos);
      got = avail < len ? avail : len;
      memcpy(dst, f->rpos, got);
      f->rpos += got;
    }
    // Bytes still missing here mean that the window is used up, so __kmtoread loses nothing by
    // resetting it.
    while (got < len) {
      if (__kmtoread(f) < 0) break;
      const int64_t r = __kmfile_read(f, dst + got, len - got);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
  } else {
    // Text goes byte by byte, because dropped carriage returns make the number of raw bytes needed
    // unknown in advance.
    while (got < len) {
      const int c = __kmgetc_unlocked(f);
      if (c < 0) break;
      dst[got++] = static_cast<uint8_t>(c);
    }
  }
  // Bytes of an incomplete last item are in buf and gone from the stream, though not counted: 10
  // bytes with a size of 4 give 2.
  return got == len ? count : got / size;
}

int kmgetc(VFILE *f) {
  Guard g(f);
  return __kmgetc_unlocked(f);
}

int kmgetchar(void) { return kmgetc(km_stdin); }

char *kmgets(char *buf, unsigned n, VFILE *f) {
  if (n == 0) return nullptr;
  // There is room for the terminator only, so the stream is not touched.
  if (n == 1) {
    buf[0] = '\0';
    return buf;
  }
  Guard g(f);
  const size_t room = n - 1;
  size_t i = 0;
  while (i < room) {
    if (f->rpos && f->rpos < f->rend) {
      size_t k = static_cast<size_t>(f->rend - f->rpos);
      if (k > room - i) k = room - i;
      const void *lf = memchr(f->rpos, '\n', k);
      if (lf) k = static_cast<size_t>(static_cast<const uint8_t *>(lf) - f->rpos) + 1;
      memcpy(buf + i, f->rpos, k);
      f->rpos += k;
      i += k;
      if (lf) break;
      continue;
    }
    // The window is empty: this refills it and yields one byte, and the following rounds copy from
    // the window.
    const int c = __kmgetc_unlocked(f);
    if (c < 0) {
      // A last line without a line feed is still returned at end of file. A read error, or an end
      // with nothing read, gives null.
      if (i > 0 && (f->flags & VFILE_F_EOF)) break;
      return nullptr;
    }
    buf[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[i] = '\0';
  // The line ab, CR, LF becomes ab, LF.
  if (i >= 2 && buf[i - 2] == '\r' && buf[i - 1] == '\n') {
    buf[i - 2] = '\n';
    buf[i - 1] = '\0';
  } else if (i >= 1 && buf[i - 1] == '\r') {
    // A carriage return in last place is cut. With n of 4, a buffered ab, CR, LF gives ab, and the
    // next call returns the line feed alone.
    buf[i - 1] = '\0';
  }
  return buf;
}

char *kmgets_stdin(char *buf, unsigned n) { return kmgets(buf, n, km_stdin); }

char *kmgets_to_utf8(char *buf, unsigned n, VFILE *f) {
  if (!kmgets(buf, n, f)) return nullptr;
  if (f->cp == 65001) return buf;
  char *t = str_iconv_to_utf8(static_cast<int>(f->cp), buf);
  if (!t) {
    PAL_LOG(LOG2_ERR, "str_iconv_to_utf8 failed");
    return nullptr;
  }
  // By now the line has left the stream, so a failed conversion or copy does not put it back.
  const int r = str_safecopy(buf, n, t);
  os_free(t);
  return r == 0 ? buf : nullptr;
}

// Returns the length with the line feed included, or -1 at the end of input or when the buffer
// cannot grow. The caller keeps the buffer and may pass it in again; it must be a block os_realloc
// accepts, with its real size in cap.
int kmgetline(char **line, int *cap, VFILE *f) {
  char *p = *line;
  int c_cap = *cap < 0 ? 0 : *cap;
  int i = 0;
  int r = 0;
  for (;;) {
    const int c = kmgetc(f);
    if (c < 0) break;
    // Keeps a place for the terminator besides the new byte. Starting from 0, the capacity grows
    // to 64, 144 and then 244.
    if (i + 1 >= c_cap) {
      const int64_t grown = static_cast<int64_t>(c_cap) + c_cap / 4 + 64;
      if (grown > INT32_MAX) {
        r = -1;
        break;
      }
      char *q = static_cast<char *>(os_realloc(p, static_cast<unsigned>(grown)));
      if (!q) {
        r = -1;
        break;
      }
      p = q;
      c_cap = static_cast<int>(grown);
    }
    p[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  // Stored back also on failure: an earlier growth moved the buffer.
  *line = p;
  *cap = c_cap;
  if (r < 0 || i == 0) return -1;
  p[i] = '\0';
  return i;
}

int kmungetc(int c, VFILE *f) {
  if (c < 0) return -1;
  Guard g(f);
  // The result is ignored on purpose: at end of file the window is set up all the same, while on a
  // stream that cannot be read rpos stays null and the push-back fails below.
  if (!f->rpos) __kmtoread(f);
  // The window may reach back into the VFILE_UNGET_SIZE bytes that __kmfile_alloc places before
  // the buffer.
  if (f->rpos && f->rpos > f->buf - VFILE_UNGET_SIZE) {
    *--f->rpos = static_cast<uint8_t>(c);
    f->flags &= ~VFILE_F_EOF;
    return c & 0xFF;
  }
  return -1;
}

// ---- Positioning -----------------------------------------------------------------

int __kmseeko_unlocked(VFILE *f, int64_t offset, int whence) {
  // The driver stands after the read-ahead but the caller does not: with 3996 bytes unread, a move
  // by 10 becomes one by -3986.
  if (whence == SEEK_CUR && f->rend) offset -= f->rend - f->rpos;
  // Buffered bytes must go out before the position moves, or they would land at the new place.
  if (pending(f) && (__kmfile_writv(f, nullptr, 0), f->wpos == nullptr)) return -1;
  f->wpos = f->wbase = f->wend = nullptr;
  if (!f->drv || !f->drv->seek) return -1;
  if (f->drv->seek(f->handle, offset, whence) < 0) return -1;
  f->flags &= ~VFILE_F_EOF;
  // Dropped only after the driver has moved. When a seek fails the unread bytes stay readable,
  // which __kmfile_skip_bom relies on for pipes.
  f->rpos = f->rend = nullptr;
  return 0;
}

int kmseeko(VFILE *f, int64_t offset, int whence) {
  Guard g(f);
  return __kmseeko_unlocked(f, offset, whence);
}

int kmseek(VFILE *f, int64_t offset, int whence) { return kmseeko(f, offset, whence); }
int kmsetpos(VFILE *f, int64_t pos) { return kmseeko(f, pos, SEEK_SET); }

void kmrewind(VFILE *f) {
  Guard g(f);
  __kmseeko_unlocked(f, 0, SEEK_SET);
  // Cleared even if the seek failed, and the caller gets no result.
  f->flags &= ~VFILE_F_ERR;
}

int64_t __kmtello_unlocked(VFILE *f) {
  if (!f->drv || !f->drv->seek) return -1;
  // Pending bytes of an append stream will land at the end of the file, so the position is counted
  // from there.
  const bool append_pending = (f->flags & VFILE_F_APPEND) && pending(f);
  int64_t pos = f->drv->seek(f->handle, 0, append_pending ? SEEK_END : SEEK_CUR);
  if (pos < 0) return pos;
  // With the driver at 4096 and 3996 bytes unread, the caller stands at 100; in write mode the
  // waiting bytes are added instead.
  if (f->rend) pos -= f->rend - f->rpos;
  if (f->wend) pos += f->wpos - f->wbase;
  return pos;
}

int64_t kmtello(VFILE *f) {
  Guard g(f);
  return __kmtello_unlocked(f);
}

int64_t kmtell(VFILE *f) { return kmtello(f); }

int kmgetpos(VFILE *f, int64_t *pos) {
  const int64_t p = kmtello(f);
  if (p < 0) return -1;
  *pos = p;
  return 0;
}

int kmeof(VFILE *f) {
  Guard g(f);
  return (f->flags & VFILE_F_EOF) ? 1 : 0;
}

int kmerror(VFILE *f) {
  Guard g(f);
  return (f->flags & VFILE_F_ERR) ? 1 : 0;
}

void kmclearerr(VFILE *f) {
  Guard g(f);
  f->flags &= ~(VFILE_F_EOF | VFILE_F_ERR);
}

int kmfileno(VFILE *f) {
  Guard g(f);
  // Descriptor 0 under the raw-descriptor driver is a null handle, so 0 is its right number; a
  // file stream without a handle gives 0 as well.
  if (!f->handle) return 0;
  if (f->drv == kmfile_drv_file_get()) return os_file_get_fd(static_cast<os_file_t *>(f->handle));
  if (f->drv == kmfile_drv_get(KMFILE_DRV_FD))
    return static_cast<int>(reinterpret_cast<intptr_t>(f->handle));
  return -1;
}

// This is the size the driver sees: bytes still waiting in the write buffer are not included.
int64_t kmfile_size(VFILE *f) {
  if (!f->handle || !f->drv || !f->drv->size) return -1;
  return f->drv->size(f->handle);
}

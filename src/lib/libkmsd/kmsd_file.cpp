// Remote file handles: open and close, the position, the chunked read and
// write loops, the per-file time-outs of a Windows server, and the calls on
// paths and file systems.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/env/pl_alloc.h"

// Turns calls on a file handle or a connection into requests to the server and keeps the handle's
// position in step with the replies. A typical call resolves its handle to a connection and
// descriptor, runs a cli_ request and passes the status through done. Opens build the local handle
// first, so that the descriptor has a place to land, and list it on the connection; close undoes
// both. Plain transfers go block by block, one reply at a time. The write-behind and read-ahead
// calls share the connection's ring of requests in flight and fall back to the plain loops when
// their conditions fail.
#define SD_OPEN_NEEDS_1_6_7 0x10000u
#define SD_OPEN_NEEDS_1_8_2 0x100000u

// Attribute text of the set-attribute commands (kmsd_cmds.cpp), with the
// nanosecond fields for a server that takes them.
int sd_lstat_text(const kmsd_cli_ctx_t *c, const os_file_lstat_t *st, char *out, int cap);

namespace {

// Records st and answers the call's result: -1 on failure.
int done(kmsd_cli_ctx_t *c, int st) {
  // Success is passed on as well, so the record describes the latest call and not just the last
  // failure.
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

// The path is copied, so the caller may release its own string; a NULL path becomes an empty one.
// NULL means memory ran out, and the error record is left to file_alloc_or_fail.
kmsd_cli_file_t *file_new(kmsd_cli_ctx_t *c, const char *path, uint32_t flags) {
  kmsd_cli_file_t *f = (kmsd_cli_file_t *)os_malloc0(sizeof(*f));
  if (f == NULL) return NULL;
  f->kind = KMSD_CLI_KIND_FILE;
  f->conn = c;
  f->path = os_strdup(path != NULL ? path : "");
  if (f->path == NULL) {
    os_free(f);
    return NULL;
  }
  f->flags = flags;
  // One-shot marks for a Windows server: the first plain read or write sends the time-out and
  // clears its mark. While a mark is set, the read-ahead and write-behind calls take the plain
  // path, which sees to it.
  f->set_read_timeout = c->is_windows;
  f->set_write_timeout = c->is_windows;
  return f;
}

// Releases local memory only: it neither closes the server's file nor takes the handle off the
// files vector.
void file_free(kmsd_cli_file_t *f) {
  os_free(f->path);
  os_free(f);
}

// The last step of every open: the status into the error record, the
// handle into the files vector or freed.
kmsd_cli_file_t *file_opened(kmsd_cli_ctx_t *c, kmsd_cli_file_t *f, int st) {
  if (st == KMSD_CLI_OK && sd_list_add(&c->files, f) != 0) st = KMSD_CLI_MEMORY;
  kmsd_cli_set_last_error(c, st);
  if (st == KMSD_CLI_OK) return f;
  file_free(f);
  return NULL;
}

kmsd_cli_file_t *file_alloc_or_fail(kmsd_cli_ctx_t *c, const char *path, uint32_t flags) {
  kmsd_cli_file_t *f = file_new(c, path, flags);
  if (f == NULL) kmsd_cli_set_last_error(c, KMSD_CLI_MEMORY);
  return f;
}

// Once the handle resolves, f is freed whatever the server answers, so the caller must not use it
// again even after -1. Without an open stream nothing is sent and the result is 0.
int file_close(kmsd_cli_file_t *f, const os_file_lstat_t *st) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  int ret = 0;
  if (sd_connected(c)) {
    int s;
    if (st != NULL) {
      char text[4096];
      s = sd_lstat_text(c, st, text, sizeof(text)) < 0
              ? KMSD_CLI_DATA_LEN
              : cli_file_ioctl(c, fd, KMSD_IOCTL_CLOSE_SET_LSTAT, text, -1);
    } else {
      s = cli_close(c, fd);
    }
    ret = done(c, s);
  }
  // The list entry goes before the memory does, so the vector never holds a freed handle.
  sd_list_remove(c->files, f);
  file_free(f);
  return ret;
}

// A block size of zero or less means no splitting. With blocks of 65536 and 150000 bytes left,
// successive calls give 65536, 65536 and 18928.
uint32_t chunk_of(const kmsd_cli_ctx_t *c, uint32_t left) {
  if (c->block_size <= 0 || (uint32_t)c->block_size >= left) return left;
  return (uint32_t)c->block_size;
}

// The time-out travels as decimal text; 16 bytes hold any int with its sign and terminator. A
// refusal is logged here, and each caller decides whether it matters.
int set_fd_timeout(kmsd_cli_file_t *f, uint32_t cmd, int ms, const char *what) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  char text[16];
  snprintf(text, sizeof(text), "%d", ms);
  const int ret = done(c, cli_file_ioctl(c, fd, cmd, text, -1));
  if (ret != 0) SDCLI_LOG(LOG2_WARN, "warn: %s %s\n", what, kmsd_cli_get_last_errstr(c));
  return ret;
}

// Positions the server's file for a transfer at off on a server whose
// requests carry no offset; pos follows.
int place(kmsd_cli_file_t *f, int64_t off) {
  // An offset of -1 asks for the current position, so nothing is moved.
  if (off == -1) return 0;
  // Only the older server needs a seek of its own. The newer one gets f->pos inside each request,
  // so setting it below is enough.
  if (!f->conn->ge_1_6_4 && kmsd_cli_lseek(f, off, 0) < 0) return -1;
  f->pos = off;
  return 0;
}

// One request brings back both values and the flag picks one. A failure gives -1.
int64_t info_field(kmsd_cli_file_t *f, bool size) {
  os_file_info_t fi;
  memset(&fi, 0, sizeof(fi));
  if (kmsd_cli_file_ioctl(f, OS_FILE_GET_INFO, &fi, (int)sizeof(fi)) != 0) return -1;
  return size ? fi.size : fi.offset;
}

}  // namespace

kmsd_cli_file_t *kmsd_cli_open(kmsd_cli_ctx_t *c, const char *path, uint32_t flags) {
  // A file or directory handle passed by mistake resolves to its connection, which differs from c.
  // NULL needs the second test, because NULL compared with NULL would pass the first.
  if (cli_get_ctx(c, NULL) != c || c == NULL) return NULL;
  // Flags that need a newer server are refused before a handle is allocated or a request sent.
  if ((flags & SD_OPEN_NEEDS_1_6_7) != 0 && kmsd_cli_ver_gate(c, "1.6.7") != 0) return NULL;
  if ((flags & SD_OPEN_NEEDS_1_8_2) != 0 && kmsd_cli_ver_gate(c, "1.8.2") != 0) return NULL;
  kmsd_cli_file_t *f = file_alloc_or_fail(c, path, flags);
  if (f == NULL) return NULL;
  // The request is an argument, so it has run and filled f->fd before file_opened lists or frees
  // the handle.
  return file_opened(c, f, cli_open(c, path, flags, &f->fd));
}

kmsd_cli_file_t *kmsd_cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return NULL;
  kmsd_cli_file_t *f = file_alloc_or_fail(c, path, (uint32_t)mode);
  if (f == NULL) return NULL;
  return file_opened(c, f, cli_open2(c, path, flag, mode, &f->fd));
}

kmsd_cli_file_t *kmsd_cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
                                const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib,
                                uint32_t temp_handle) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return NULL;
  kmsd_cli_file_t *f = file_alloc_or_fail(c, path, 0);
  if (f == NULL) return NULL;
  return file_opened(c, f,
                     cli_wopen(c, path, desire_access, share_mode, sec_attrib, creat_disp, flag_attrib, temp_handle,
                               &f->fd));
}

int kmsd_cli_close(kmsd_cli_file_t *f) { return file_close(f, NULL); }

int kmsd_cli_close_set_lstat(kmsd_cli_file_t *f, const os_file_lstat_t *st) { return file_close(f, st); }

// The new position is taken from the server's reply, not computed here. After a failure f->pos
// keeps its old value.
int64_t kmsd_cli_lseek(kmsd_cli_file_t *f, int64_t off, int whence) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  int64_t pos = 0;
  if (done(c, cli_seek(c, fd, off, whence, &pos)) != 0) return -1;
  f->pos = pos;
  return pos;
}

int kmsd_cli_ftruncate(kmsd_cli_file_t *f, int64_t len) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  if (done(c, cli_ftruncate(c, fd, len)) != 0) return -1;
  // A seek by 0 from the current position moves nothing; it refreshes f->pos from the server after
  // the length changed.
  return kmsd_cli_lseek(f, 0, 1) < 0 ? -1 : 0;
}

// Returns the bytes read, which is less than len at the end of the file. A failing chunk makes the
// whole call -1, although f->pos has already moved past the chunks before it. A NULL buffer is
// accepted only with len 0.
int kmsd_cli_pread(kmsd_cli_file_t *f, void *buf, uint32_t len, int64_t off) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  sd_rtt_adopt(c);
  // The count is returned as an int.
  if (len > INT32_MAX || (len > 0 && buf == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  if (f->set_read_timeout) {
    // The server gives up one second before this side does.
    if (kmsd_cli_set_fd_read_timeout(f, c->read_timeout - 1000) != 0) return -1;
    // Reached only when the server took the time-out, so a failed attempt is repeated by the next
    // read.
    f->set_read_timeout = 0;
  }
  if (place(f, off) != 0) return -1;
  const bool at = off != -1 && c->ge_1_6_4;
  uint32_t total = 0;
  uint32_t left = len;
  while (left > 0) {
    const uint32_t chunk = chunk_of(c, left);
    int got = 0;
    uint8_t *p = (uint8_t *)buf + total;
    // place set f->pos to off and the loop advances it, so each positioned request starts where
    // the last reply ended.
    const int st = at ? cli_pread(c, fd, p, chunk, &got, f->pos) : cli_read(c, fd, p, chunk, &got);
    if (done(c, st) != 0) return -1;
    // The count is checked before it moves the position or the buffer offset, as a larger one
    // would carry the next chunk past the buffer.
    if (got < 0 || (uint32_t)got > chunk) return done(c, KMSD_CLI_NET_DATA_ERROR);
    f->pos += got;
    total += (uint32_t)got;
    // Subtracting the requested length is enough, since a shorter reply ends the loop on the next
    // line. With blocks of 1000, len 2500 and 1600 bytes in the file, the replies are 1000 and
    // 600, and the third chunk is never requested.
    left -= chunk;
    if ((uint32_t)got < chunk) break;  // end of file
  }
  return (int)total;
}

// Works like kmsd_cli_pread, with one request and one reply per block. A short count is returned
// without an error, so the caller has to compare it with len.
int kmsd_cli_pwrite(kmsd_cli_file_t *f, const void *buf, uint32_t len, int64_t off) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  sd_rtt_adopt(c);
  if (len > INT32_MAX || (len > 0 && buf == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  if (f->set_write_timeout) {
    // Only a hint to the server: the write goes on without it.
    kmsd_cli_set_fd_write_timeout(f, c->write_timeout);
    // Cleared whether or not the server accepted it, so unlike the read time-out it is tried once
    // only.
    f->set_write_timeout = 0;
  }
  if (place(f, off) != 0) return -1;
  const bool at = off != -1 && c->ge_1_6_4;
  uint32_t total = 0;
  uint32_t left = len;
  while (left > 0) {
    const uint32_t chunk = chunk_of(c, left);
    int got = 0;
    const uint8_t *p = (const uint8_t *)buf + total;
    const int st = at ? cli_pwrite(c, fd, p, chunk, &got, f->pos) : cli_write(c, fd, p, chunk, &got);
    if (done(c, st) != 0) return -1;
    // A server that claims more than it was sent cannot be believed about
    // any of it.
    if (got < 0 || (uint32_t)got > chunk) {
      SDCLI_LOG(LOG2_ERR, "write reply len=%d chunk=%u\n", got, chunk);
      return done(c, KMSD_CLI_NET_DATA_ERROR);
    }
    f->pos += got;
    total += (uint32_t)got;
    left -= chunk;
    if ((uint32_t)got < chunk) break;
  }
  return (int)total;
}

// Sends the blocks without waiting for each reply. The returned count therefore says what was
// sent, not what the server confirmed; a failed write shows up in a later call that collects
// replies, at the latest in kmsd_cli_flush.
int kmsd_cli_pwrite_behind(kmsd_cli_file_t *f, const void *buf, uint32_t len, int64_t off, int window) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  sd_rtt_adopt(c);
  if (len > INT32_MAX || (len > 0 && buf == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  // Overlap needs at least two requests in flight and an explicit offset in each, which rules out
  // -1 and older servers.
  if (window < 2 || off < 0 || !c->ge_1_6_4 || f->set_write_timeout || c->replaying || c->test_state != 0)
    return kmsd_cli_pwrite(f, buf, len, off);
  if (window > KMSD_CLI_WB_MAX) window = KMSD_CLI_WB_MAX;
  window = sd_wb_window(c, window);
  uint32_t total = 0;
  while (total < len) {
    const uint32_t chunk = chunk_of(c, len - total);
    // Replies are collected until at most window - 1 are outstanding, so this request fits: with a
    // window of 4 it waits until 3 are left.
    int st = sd_wb_collect(c, window - 1);
    if (st == KMSD_CLI_OK) {
      SdReq r(c, KMSD_REQ_PWRITE);
      r.I64(KMSD_FIELD_FD, fd)
          .I32(KMSD_FIELD_PWRITE_FLAGS, 0)
          .I32(KMSD_FIELD_PWRITE_LEN, chunk)
          .I64(KMSD_FIELD_PWRITE_OFFSET, (uint64_t)(off + total))
          .Packed(KMSD_FIELD_PWRITE_DATA, (const uint8_t *)buf + total, chunk, 0, 0);
      c->wb_busy = 1;
      st = r.Send();
      c->wb_busy = 0;
      if (st == KMSD_CLI_OK) {
        // Entered only after a successful send, so the ring lists requests that have a reply to
        // come. Offset and length identify the piece.
        sd_wb_push(c, SD_WB_WRITE, fd, off + total, chunk);
      } else {
        // The replies to earlier requests are still taken in, but the status reported is that of
        // the failed send.
        sd_wb_collect(c, 0);
      }
    }
    // f->pos stays where it was, even if earlier chunks of this call went out.
    if (st != KMSD_CLI_OK) return done(c, st);
    total += chunk;
  }
  f->pos = off + total;
  done(c, KMSD_CLI_OK);
  return (int)total;
}

namespace {

// Sends a read of len bytes at off and leaves its reply in flight.
int send_read_ahead(kmsd_cli_ctx_t *c, uint64_t fd, int64_t off, uint32_t len) {
  SdReq r(c, KMSD_REQ_PREAD);
  r.I64(KMSD_FIELD_FD, fd).I32(KMSD_FIELD_READ_LEN, len).I64(KMSD_FIELD_PREAD_OFFSET, (uint64_t)off);
  c->wb_busy = 1;
  const int st = r.Send();
  c->wb_busy = 0;
  // Kind, descriptor, offset and length are what kmsd_cli_pread_ahead later compares to recognise
  // its own chunk.
  if (st == KMSD_CLI_OK) sd_wb_push(c, SD_WB_READ, fd, off, len);
  return st;
}

}  // namespace

// Meant for sequential reads up to end, where each call finds its data already requested. With
// blocks of 1000, len 1000 and a window of 3, a call at 0 sends reads for 0, 1000 and 2000 and
// takes the first reply; the next call, at 1000, finds its read at the head and sends only the one
// for 3000.
int kmsd_cli_pread_ahead(kmsd_cli_file_t *f, void *buf, uint32_t len, int64_t off, int64_t end, int window) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  sd_rtt_adopt(c);
  if (len > INT32_MAX || (len > 0 && buf == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  const uint32_t bs = c->block_size > 0 ? (uint32_t)c->block_size : 0;
  // Read-ahead is cut in full blocks, so a call must be too or its chunks would not match. With
  // blocks of 1000, a len of 1500 asks for a 500-byte second chunk where 1000 was requested; it
  // fits only if end lies there as well.
  const bool whole = bs > 0 && (len % bs == 0 || (int64_t)len >= end - off);
  if (window < 2 || off < 0 || end < off + (int64_t)len || !whole || !c->ge_1_6_4 || f->set_read_timeout ||
      c->replaying || c->test_state != 0 || len > 0x7FFFFFFFu / 2) {
    // Replies in flight come first on the stream, so they are taken off before the plain read
    // sends its own request.
    if (c->wb_n > 0) sd_wb_collect(c, 0);
    return kmsd_cli_pread(f, buf, len, off);
  }
  if (window > KMSD_CLI_WB_MAX) window = KMSD_CLI_WB_MAX;
  uint32_t total = 0;
  while (total < len) {
    const int64_t at = off + total;
    const uint32_t chunk = chunk_of(c, len - total);
    const int h = c->wb_head;
    // The head is the oldest request and its reply is next on the stream, so it must match in
    // every field. A pending write fails the test too, and its status then comes back through this
    // call.
    if (c->wb_n > 0 && !(c->wb_read[h] == SD_WB_READ && c->wb_fd[h] == fd && c->wb_off[h] == at && c->wb_len[h] == chunk)) {
      // Not what was read ahead: it goes, and reading starts over here.
      const int st = sd_wb_collect(c, 0);
      if (st != KMSD_CLI_OK) return done(c, st);
    }
    int st = c->wb_n == 0 ? send_read_ahead(c, fd, at, chunk) : KMSD_CLI_OK;
    // Keep the window full with the chunks that follow, up to end.
    while (st == KMSD_CLI_OK && c->wb_n < window) {
      // The newest entry, wrapping at the ring's end: with the head in the last slot and two in
      // flight, it is slot 0. At least one entry exists here, either kept from before or just
      // sent.
      const int t = (c->wb_head + c->wb_n - 1) % KMSD_CLI_WB_MAX;
      const int64_t next = c->wb_off[t] + c->wb_len[t];
      if (next >= end) break;
      // The last request stops at end: with blocks of 1000, end 2500 and next 2000, it asks for
      // 500.
      st = send_read_ahead(c, fd, next, end - next < (int64_t)bs ? (uint32_t)(end - next) : bs);
    }
    if (st != KMSD_CLI_OK) {
      sd_wb_collect(c, 0);
      return done(c, st);
    }
    // The oldest in flight is this chunk's read.
    c->wb_head = (uint8_t)((c->wb_head + 1) % KMSD_CLI_WB_MAX);
    // The entry leaves the ring before its reply is read, so that a later sd_wb_collect does not
    // wait for the same reply again.
    c->wb_n--;
    int got = 0;
    bool lost = false;
    const uint8_t reconnect = c->reconnect;
    c->reconnect = 0;  // a recovery could bring back the last request's reply only
    st = cli_read_reply(c, (uint8_t *)buf + total, chunk, &got, &lost);
    // Restored before the status is looked at, so every way out leaves the connection's setting as
    // it was.
    c->reconnect = reconnect;
    if (st != KMSD_CLI_OK) {
      // A broken stream takes the reads behind it along.
      if (lost) c->wb_n = 0;
      if (lost && reconnect && !c->replaying && !c->replay_failed && client_stream_broken(st)) {
        // The session goes on on a new stream; the rest of this call is
        // read there, one request at a time (it recovers by itself).
        if (client_resume_imp(c, NULL) != KMSD_CLI_OK) return done(c, KMSD_CLI_TIMEOUT);
        // Earlier chunks are already in buf, so only the rest is read and the counts are added:
        // 1000 before and 500 now give 1500.
        const int n = kmsd_cli_pread(f, (uint8_t *)buf + total, len - total, at);
        return n < 0 ? -1 : (int)total + n;
      }
      sd_wb_collect(c, 0);
      return done(c, st);
    }
    if (got < 0 || (uint32_t)got > chunk) {
      sd_wb_collect(c, 0);
      return done(c, KMSD_CLI_NET_DATA_ERROR);
    }
    f->pos = at + got;
    total += (uint32_t)got;
    if ((uint32_t)got < chunk) {
      // The end of the file came early: what was read past it goes.
      sd_wb_collect(c, 0);
      break;
    }
  }
  done(c, KMSD_CLI_OK);
  return (int)total;
}

// The ring belongs to the connection, so this waits for the replies of its other files as well.
int kmsd_cli_flush(kmsd_cli_file_t *f) {
  kmsd_cli_ctx_t *c = sd_file_ctx(f, NULL);
  if (c == NULL) return -1;
  return done(c, sd_wb_collect(c, 0));
}

// One request without splitting into blocks. The position moves by got, while pack_len, which may
// be NULL, receives the packed size and is left alone on failure.
int kmsd_cli_pread_raw(kmsd_cli_file_t *f, void *buf, uint32_t len, int *pack_len, int64_t off) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  if (len > INT32_MAX || buf == NULL) return done(c, KMSD_CLI_DATA_LEN);
  if (place(f, off) != 0) return -1;
  int got = 0;
  int packed = 0;
  const int st = off != -1 && c->ge_1_6_4 ? cli_pread_raw(c, fd, buf, len, &got, &packed, f->pos)
                                          : cli_read_raw(c, fd, buf, len, &got, &packed);
  if (done(c, st) != 0) return -1;
  if (got < 0 || (uint32_t)got > len) return done(c, KMSD_CLI_NET_DATA_ERROR);
  f->pos += got;
  if (pack_len != NULL) *pack_len = packed;
  return got;
}

// The position and the reply check go by len, whereas pack_len gives the size of the data handed
// over. A NULL buffer passes only when pack_len is 0.
int kmsd_cli_pwrite_raw(kmsd_cli_file_t *f, const void *packed, uint32_t len, int pack_len, int64_t off) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  if (len > INT32_MAX || pack_len < 0 || (pack_len > 0 && packed == NULL)) return done(c, KMSD_CLI_DATA_LEN);
  if (place(f, off) != 0) return -1;
  int got = 0;
  const int st = off != -1 && c->ge_1_6_4 ? cli_pwrite_raw(c, fd, packed, len, &got, pack_len, f->pos)
                                          : cli_write_raw(c, fd, packed, len, &got, pack_len);
  if (done(c, st) != 0) return -1;
  if (got < 0 || (uint32_t)got > len) return done(c, KMSD_CLI_NET_DATA_ERROR);
  f->pos += got;
  return got;
}

// Servers before 1.6.2 get a request of its own; later ones get the range as text, so offset 4096
// and length 512 become the two numbers with a tab between. f->pos does not change.
int kmsd_cli_pwritex(kmsd_cli_file_t *f, int mode, uint32_t len, int64_t off) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  if (kmsd_cli_ver_gate(c, "1.5.2") != 0) return -1;
  if (!kmsd_cli_ver_ge(c, "1.6.2")) {
    int n = 0;
    if (done(c, cli_pwritex(c, fd, mode, len, off, &n)) != 0) return -1;
    return n;
  }
  char text[48];
  snprintf(text, sizeof(text), "%lld\t%u", (long long)off, len);
  char reply[32];
  int n = 0;
  // One byte is held back so that the terminator atoi needs still fits when a reply fills the
  // buffer.
  if (done(c, cli_ioctl2(c, fd, KMSD_IOCTL2_PWRITEX, text, -1, reply, (int)sizeof(reply) - 1, &n)) != 0) return -1;
  reply[n] = '\0';
  return atoi(reply);
}

int kmsd_cli_set_fd_read_timeout(kmsd_cli_file_t *f, int ms) {
  return set_fd_timeout(f, KMSD_IOCTL_SET_READ_TIMEOUT, ms, "set_read_timeout");
}

int kmsd_cli_set_fd_write_timeout(kmsd_cli_file_t *f, int ms) {
  return set_fd_timeout(f, KMSD_IOCTL_SET_WRITE_TIMEOUT, ms, "set_write_timeout");
}

int64_t kmsd_cli_get_size(kmsd_cli_file_t *f) { return info_field(f, true); }

// Asks the server for its offset, which need not be what f->pos holds.
int64_t kmsd_cli_get_offset(kmsd_cli_file_t *f) { return info_field(f, false); }

int kmsd_cli_fstat(kmsd_cli_file_t *f, os_stat_t *out) {
  return kmsd_cli_file_ioctl(f, OS_FILE_GET_STAT, out, (int)sizeof(*out));
}

// The cast only fits the shared ioctl signature; its set-times case reads the times as const
// again.
int kmsd_cli_futime(kmsd_cli_file_t *f, const os_file_times_t *t) {
  return kmsd_cli_file_ioctl(f, OS_FILE_SET_TIMES, (void *)t, (int)sizeof(*t));
}

int kmsd_cli_lock(kmsd_cli_file_t *f, uint32_t op, int64_t offset, int64_t length) {
  os_file_range_lock_t l;
  // Zeroed first, so anything in the structure not set below is 0.
  memset(&l, 0, sizeof(l));
  l.op = op;
  l.offset = offset;
  l.length = length;
  return kmsd_cli_file_ioctl(f, OS_FILE_LOCK, &l, (int)sizeof(l));
}

int kmsd_cli_fd_op14(kmsd_cli_file_t *f) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = sd_file_ctx(f, &fd);
  if (c == NULL) return -1;
  return done(c, cli_fd_op14(c, fd));
}

// Takes a handle of any kind that cli_get_ctx resolves, as just the connection is needed.
int kmsd_cli_put_named_data(void *h, const char *path, const char *name, const void *data, uint32_t len,
                            int flags) {
  kmsd_cli_ctx_t *c = cli_get_ctx(h, NULL);
  if (c == NULL) return -1;
  return done(c, cli_put_named_data(c, path, name, data, len, flags));
}

// Read from the connection without a request, so the error record stays as it is.
int kmsd_cli_codec_id(kmsd_cli_file_t *f) {
  kmsd_cli_ctx_t *c = sd_file_ctx(f, NULL);
  if (c == NULL) return -1;
  return c->codec.id;
}

// The path calls need the connection itself; a file handle is refused although it would resolve to
// one.
int kmsd_cli_statfs(kmsd_cli_ctx_t *c, const char *path, os_statfs_t *out) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return -1;
  return done(c, cli_statfs(c, path, out));
}

int kmsd_cli_stat(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return -1;
  return done(c, cli_stat(c, path, out));
}

int kmsd_cli_stat2(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return -1;
  return done(c, cli_stat2(c, path, out));
}

int kmsd_cli_lsblk(kmsd_cli_ctx_t *c, char *buf, int cap) {
  if (cli_get_ctx(c, NULL) != c || c == NULL) return -1;
  return done(c, cli_lsblk(c, buf, cap));
}

// The block-wise hasher run on an open file for the client: the same flags,
// block size, state and block-list texts as the local hasher, so a remote
// file hashes exactly like a local one.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/rt/hash/file_hash.h"

namespace kmsd_hash {
namespace {


// The longest range one hash command may cover, and the block size bounds.
constexpr uint32_t kRangeMax = 64u * 1024 * 1024;
constexpr uint32_t kBlockMax = 16u * 1024 * 1024;
// State and block-list texts of the largest range stay below this.
constexpr int kTextMax = 8 * 1024 * 1024;

// Read callback the hasher calls with p.handle, which carries the descriptor number itself in the
// pointer's value. pread leaves the descriptor's file position alone, and a short read is passed
// on as its byte count. On failure errno stays set for host_vperror.
int host_pread(void *handle, void *buf, int len, int64_t offset) {
  const int fd = (int)(intptr_t)handle;
  const ssize_t n = pread(fd, buf, (size_t)len, (off_t)offset);
  return n < 0 ? -1 : (int)n;
}

// Takes errno before any other call can change it, so it reports a failed host_pread correctly
// only while nothing in between has overwritten errno.
int host_vperror(void *, vperror_t *errp) {
  const int e = errno;
  VPERROR_SET(errp, os_verr_get(e), "pread error: %s", strerror(e));
  return 0;
}

// Splits at tabs into at most max pieces; the last keeps whatever remains, further tabs included.
// With max 2, "a\tb\tc" gives "a" and "b\tc". The result has at least one element: an empty text
// gives one empty field, so callers check the count.
std::vector<std::string> fields(const std::string &s, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < max) {
    const size_t t = s.find('\t', start);
    if (t == std::string::npos) break;
    out.push_back(s.substr(start, t - start));
    start = t + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// strtoull would accept a sign and turn "-1" into a huge value, so the first character is checked
// beforehand. Overflow shows in errno, trailing characters at end.
bool u64_of(const std::string &f, int base, uint64_t *out) {
  if (f.empty() || f[0] == '-' || f[0] == '+' || f[0] == ' ') return false;
  char *end = nullptr;
  errno = 0;
  *out = strtoull(f.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

std::string hex(const uint8_t *p, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// The hasher's own code and message win; a code that is not negative or an empty message falls
// back, so the client still gets a failure with a text.
void reply_err(KmsdSession *s, const vperror_t &e, const char *what) {
  kmsd_reply_error(s, e.code < 0 ? e.code : VERR_INVALID_PARAM, e.msg[0] != '\0' ? e.msg : what);
}

// Expects five fields: a hexadecimal fd, then flags, block size and threaded in decimal, then the
// state, which may hold tabs itself. The file hashed is the handle's, whatever number the first
// field gives.
void on_init(KmsdSession *s, KmsdHandle *h, const std::string &arg) {
  const std::vector<std::string> f = fields(arg, 5);
  uint64_t fd = 0, flags = 0, block = 0, threaded = 0;
  if (f.size() != 5 || !u64_of(f[0], 16, &fd) || !u64_of(f[1], 10, &flags) || !u64_of(f[2], 10, &block) ||
      !u64_of(f[3], 10, &threaded) || flags == 0 || flags > FILE_HASH_ALL || block == 0 || block > kBlockMax) {
    kmsd_reply_error(s, VERR_INVALID_PARAM, "bad hash_init command");
    return;
  }
  // The earlier hasher goes before anything below can fail, and the cleared pointer makes later
  // commands answer "hash_init first" instead of using a closed one.
  file_hash_close(static_cast<file_hash_t *>(h->hash));
  h->hash = nullptr;
  struct stat st;
  if (fstat(h->fd, &st) != 0) {
    kmsd_reply_error(s, os_verr_get(errno), "fstat failed");
    return;
  }
  file_hash_param_t p;
  memset(&p, 0, sizeof(p));
  p.flags = (uint32_t)flags;
  p.handle = (void *)(intptr_t)h->fd;
  p.pread = host_pread;
  p.vperror = host_vperror;
  p.size_limit = st.st_size;
  p.block_size = (int)block;
  // Hashed on the session's own thread: one session never holds more than
  // its own thread and one block buffer for this.
  p.inline_only = 1;
  // Points into f, which outlives the file_hash_open call below.
  p.state = f[4].empty() ? nullptr : f[4].c_str();
  // The error record lives in the handle, not on this stack, because the hasher still reports
  // through it during later hash_cal commands.
  memset(&h->hash_err, 0, sizeof(h->hash_err));
  file_hash_t *fh = file_hash_open(&p, &h->hash_err);
  if (fh == nullptr) {
    reply_err(s, h->hash_err, "hash_init failed");
    return;
  }
  h->hash = fh;
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_bin(&s->rb, "data", "", 0);
}

}  // namespace
}  // namespace kmsd_hash

using namespace kmsd_hash;

// Returns true once a reply has been made, errors included, and false with no reply when cmd is
// not a hash command. HASH_FLAGS is answered before the handle check, so h may be null there.
bool kmsd_hash_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &arg, int32_t olen) {
  if (cmd == KMSD_IOCTL2_HASH_FLAGS) {
    char t[16];
    snprintf(t, sizeof(t), "%x", FILE_HASH_ALL);
    kmsd_reply_data(s, nullptr, cmd, t, olen);
    return true;
  }
  if (cmd != KMSD_IOCTL2_HASH_INIT && cmd != KMSD_IOCTL2_HASH_CAL && cmd != KMSD_IOCTL2_HASH_GET &&
      cmd != KMSD_IOCTL2_HASH_GET2)
    return false;
  if (h == nullptr || h->dir || h->xattr) {
    kmsd_reply_error(s, VERR_INVALID_HANDLE, "hash commands need a file handle");
    return true;
  }
  if (cmd == KMSD_IOCTL2_HASH_INIT) {
    on_init(s, h, arg);
    return true;
  }
  file_hash_t *fh = static_cast<file_hash_t *>(h->hash);
  if (fh == nullptr) {
    kmsd_reply_error(s, VERR_INVALID_STATE, "hash_init first");
    return true;
  }
  vperror_t &e = h->hash_err;
  // Cleared for each command, or reply_err could repeat the failure of an earlier one.
  memset(&e, 0, sizeof(e));
  // Filled by the hasher up to its terminating NUL: a zeroed buffer of this
  // size would cost every request 8 MiB of fresh pages.
  std::unique_ptr<char[]> text;
  switch (cmd) {
    case KMSD_IOCTL2_HASH_CAL: {
      const std::vector<std::string> f = fields(arg, 2);
      char *end = nullptr;
      errno = 0;
      const long long off = f.size() == 2 ? strtoll(f[0].c_str(), &end, 10) : -1;
      uint64_t len = 0;
      // The field count is tested first, since f[1] exists only when there are two. The limit of
      // 64 MiB also makes len fit the int cast below.
      if (f.size() != 2 || errno != 0 || end == nullptr || *end != '\0' || off < 0 || !u64_of(f[1], 10, &len) ||
          len == 0 || len > kRangeMax) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "bad hash_cal command");
        return true;
      }
      if (file_hash_cal(fh, (uint64_t)off, (int)len) != 0) {
        reply_err(s, e, "hash_cal failed");
        return true;
      }
      text = std::make_unique_for_overwrite<char[]>(kTextMax);
      // The buffer starts uninitialised, so its text is sent only after the hasher reports
      // success.
      if (file_hash_get_state(fh, text.get(), kTextMax) != 0) {
        kmsd_reply_error(s, VERR_BUFFER_OVERFLOW, "hash state too long");
        return true;
      }
      kmsd_reply_data(s, h, cmd, text.get(), olen);
      return true;
    }
    case KMSD_IOCTL2_HASH_GET: {
      uint64_t flag = 0;
      // Holds the longest digest in kSizes, 64 bytes.
      uint8_t d[64];
      if (!u64_of(arg, 10, &flag) || flag == 0 || flag > FILE_HASH_ALL ||
          file_hash_get_digest(fh, (uint32_t)flag, d, sizeof(d)) != 0) {
        kmsd_reply_error(s, VERR_INVALID_PARAM, "no such hash");
        return true;
      }
      int n = 16;
      // Only algorithms both asked for and opened count. Asking for MD5 and SHA1 on a hasher
      // opened with SHA1 alone leaves SHA1: 20 bytes, sent as 40 hex digits.
      const uint32_t first = (uint32_t)(flag & fh->flags);
      // The digest size of the algorithm file_hash_get_digest chose.
      static const struct {
        uint32_t flag;
        int size;
      } kSizes[] = {{FILE_HASH_MD5, 16},    {FILE_HASH_SHA1, 20},   {FILE_HASH_SHA256, 32}, {FILE_HASH_SHA512, 64},
                    {FILE_HASH_SM3, 32},    {FILE_HASH_XXH3, 16},   {FILE_HASH_PMD5, 16},   {FILE_HASH_PSHA1, 20},
                    {FILE_HASH_PSHA256, 32}, {FILE_HASH_PSHA512, 64}, {FILE_HASH_PSM3, 32},  {FILE_HASH_PXXH3, 16}};
      // With several bits left the first table row wins, so the order of kSizes must match the
      // preference of file_hash_get_digest; otherwise the digest would be cut short or padded with
      // stray bytes.
      for (const auto &k : kSizes)
        if (first & k.flag) {
          n = k.size;
          break;
        }
      kmsd_reply_data(s, h, cmd, hex(d, n), olen);
      return true;
    }
    default: {  // KMSD_IOCTL2_HASH_GET2
      text = std::make_unique_for_overwrite<char[]>(kTextMax);
      // The argument text is not read for this command.
      if (file_hash_get_block_list(fh, text.get(), kTextMax) != 0) {
        kmsd_reply_error(s, VERR_BUFFER_OVERFLOW, "block list too long");
        return true;
      }
      kmsd_reply_data(s, h, cmd, text.get(), olen);
      return true;
    }
  }
}

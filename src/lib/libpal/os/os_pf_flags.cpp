/*
 * Converts open flags between several notations, with the OS_PF_ word in the middle: option text,
 * a Windows access/disposition pair and descriptor flags are turned into it, and the name table
 * turns it back into text. Descriptor flags also go to and from the platform's open(2) word, both
 * directions walking kOflagPairs, so a pair added there works both ways. The access value and sync
 * stay outside that table, since neither is a plain one-bit match. The functions share constant
 * tables alone and need no call order.
 */
#include "libpal/os/os_pf_flags.h"

#include <fcntl.h>
#include <string.h>

#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

// Row order is the order of names in os_pf_flags_2_str: 0x9 prints as "RO|CREAT". A row missing
// from the list would be zero-filled, and its bit 0 would match no flags.
const os_pf_flag_name_t g_os_pf_flag_names[OS_PF_FLAG_NAME_COUNT] = {
    {OS_PF_RO, "RO"},
    {OS_PF_WO, "WO"},
    {OS_PF_RW, "RW"},
    {OS_PF_CREAT, "CREAT"},
    {OS_PF_APPEND, "APPEND"},
    {OS_PF_TRUNC, "TRUNC"},
    {OS_PF_DIRECT, "DIRECT"},
    {OS_PF_POPEN, "POPEN"},
    {OS_PF_SHREAD, "SHREAD"},
    {OS_PF_SHWRIT, "SHWRIT"},
    {OS_PF_SHDEL, "SHDEL"},
    {OS_PF_SYNC, "SYNC"},
    {OS_PF_SEQUENTIAL, "SEQUENTIAL"},
    {OS_PF_RANDOM_RW, "RANDOM_RW"},
    {OS_PF_FORCE_SYNC, "FORCE_SYNC"},
    {OS_PF_BDEV, "BDEV"},
    {OS_PF_BAK_VSS, "BAK_VSS"},
    {OS_PF_SPARSE_W, "SPARSE_W"},
    {OS_PF_FORCE_OPEN, "FORCE_OPEN"},
    {OS_PF_NAME_ZZ_END, "NAME_ZZ_END"},
    {OS_PF_ARGS, "ARGS"},
    {OS_PF_NAME_NO_FMT, "NAME_NO_FMT"},
};

namespace {

// Folds only `word` to lower case, so `name` must already be lower case. When one string is
// shorter, its NUL differs from the other's character and ends the loop before either is overrun.
bool word_is(const char *word, const char *name) {
  for (;; word++, name++) {
    int a = static_cast<unsigned char>(*word);
    int b = static_cast<unsigned char>(*name);
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (a != b) return false;
    if (a == 0) return true;
  }
}

// Descriptor bits that map one to one onto a platform open(2) flag.
struct oflag_pair {
  int pl;
  int os;
};
constexpr oflag_pair kOflagPairs[] = {
    {PL_O_CREAT, O_CREAT},         {PL_O_APPEND, O_APPEND},     {PL_O_TRUNC, O_TRUNC},
    {PL_O_DIRECT, O_DIRECT},       {PL_O_EXCL, O_EXCL},         {PL_O_NOFOLLOW, O_NOFOLLOW},
    {PL_O_NONBLOCK, O_NONBLOCK},   {PL_O_DIRECTORY, O_DIRECTORY}, {PL_O_CLOEXEC, O_CLOEXEC},
    {PL_O_LARGEFILE, O_LARGEFILE},
};

}  // namespace

os_pf_flags_t os_sflag2pf(char *text) {
  if (text == NULL) return 0;
  os_pf_flags_t added = 0;
  // Kept apart from `added` so that a later access word replaces the earlier one: "rw,readonly"
  // gives 0x1, not 0x5.
  os_pf_flags_t access = 0;
  char *save = NULL;
  // Runs of separators count as one, and "-" is a separator too, so "read-only" arrives as two
  // unknown words and logs two warnings.
  for (char *word = strtok_r(text, ",.-", &save); word != NULL;
       word = strtok_r(NULL, ",.-", &save)) {
    if (word_is(word, "rw")) {
      access = OS_PF_RW;
    } else if (word_is(word, "readonly")) {
      access = OS_PF_RO;
    } else if (word_is(word, "direct")) {
      added |= OS_PF_DIRECT;
    } else if (word_is(word, "sync")) {
      added |= OS_PF_SYNC;
    } else if (word_is(word, "vss")) {
      added |= OS_PF_BAK_VSS;
    } else {
      PAL_LOG(LOG2_WARN, "flags=[%s] not support\n", word);
    }
  }
  return added | access;
}

char *os_pf_flags_2_str(os_pf_flags_t flags, char *out, unsigned size) {
  if (out == NULL || size == 0) return out;
  out[0] = '\0';
  for (const auto &row : g_os_pf_flag_names) {
    if (!(flags & row.bit)) continue;
    if (strcat_printf(out, size, "%s%s", out[0] ? "|" : "", row.name) < 0) {
      // A list with names missing would misdescribe the flags.
      out[0] = '\0';
      break;
    }
  }
  return out;
}

os_pf_flags_t os_access_disp_2_pf(uint32_t access, uint32_t disposition) {
  constexpr uint32_t kGenericRead = 0x80000000u;
  constexpr uint32_t kGenericWrite = 0x40000000u;
  constexpr uint32_t kGenericExecute = 0x20000000u;
  // Execute access needs the file's contents, so it counts as reading: 0x60000000 (execute and
  // write) becomes OS_PF_RW.
  bool rd = (access & (kGenericRead | kGenericExecute)) != 0;
  bool wr = (access & kGenericWrite) != 0;
  os_pf_flags_t f = 0;
  if (rd && wr) {
    f = OS_PF_RW;
  } else if (rd) {
    f = OS_PF_RO;
  } else if (wr) {
    f = OS_PF_WO;
  }
  switch (disposition) {
    case 1:  // CREATE_NEW: "must not exist" is the driver's concern
    case 4:  // OPEN_ALWAYS
      f |= OS_PF_CREAT;
      break;
    case 2:  // CREATE_ALWAYS
      f |= OS_PF_CREAT | OS_PF_TRUNC;
      break;
    case 5:  // TRUNCATE_EXISTING
      f |= OS_PF_TRUNC;
      break;
    // OPEN_EXISTING (3) and unknown values add neither CREAT nor TRUNC.
    default:
      break;
  }
  return f;
}

// Flags without an OS_PF_ counterpart, such as PL_O_EXCL or PL_O_NONBLOCK, are dropped. PL_O_RDWR
// | PL_O_CREAT (0x6) gives 0x8C: POPEN, CREAT and RW.
os_pf_flags_t pl_oflag_2_pf(int flags) {
  os_pf_flags_t f = OS_PF_POPEN;
  switch (flags & PL_O_ACCMODE) {
    case PL_O_RDONLY: f |= OS_PF_RO; break;
    case PL_O_WRONLY: f |= OS_PF_WO; break;
    case PL_O_RDWR: f |= OS_PF_RW; break;
    default: break;
  }
  if (flags & PL_O_CREAT) f |= OS_PF_CREAT;
  if (flags & PL_O_APPEND) f |= OS_PF_APPEND;
  if (flags & PL_O_TRUNC) f |= OS_PF_TRUNC;
  if (flags & PL_O_DIRECT) f |= OS_PF_DIRECT;
  if (flags & PL_O_SYNC) f |= OS_PF_SYNC;
  return f;
}

int pl_oflag_2_os(int flags) {
  // Also the result for the invalid access value 3.
  int os = O_RDONLY;
  switch (flags & PL_O_ACCMODE) {
    case PL_O_WRONLY: os = O_WRONLY; break;
    case PL_O_RDWR: os = O_RDWR; break;
    default: break;
  }
  for (const auto &p : kOflagPairs)
    if (flags & p.pl) os |= p.os;
  if (flags & PL_O_SYNC) os |= O_SYNC;
  return os;
}

int os_oflag_2_pl(int flags) {
  int pl = PL_O_RDONLY;
  switch (flags & O_ACCMODE) {
    case O_WRONLY: pl = PL_O_WRONLY; break;
    case O_RDWR: pl = PL_O_RDWR; break;
    default: break;
  }
  // A flag the platform defines as 0 would match any word, hence the test for 0. The comparison
  // with the whole mask keeps a flag of several bits from matching on just one of them.
  for (const auto &p : kOflagPairs)
    if (p.os != 0 && (flags & p.os) == p.os) pl |= p.pl;
  // O_DSYNC alone also becomes PL_O_SYNC, so a round trip through pl_oflag_2_os returns the
  // stronger O_SYNC.
  if (flags & (O_SYNC | O_DSYNC)) pl |= PL_O_SYNC;
  return pl;
}

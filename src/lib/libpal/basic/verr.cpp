/*
 * Turns status codes into message text, fills records that say where and why a call failed, and
 * translates between status codes and errno values. Three constant tables drive the lookups: one
 * is expanded from the shared code list, the other two are written by hand, one for each direction
 * of the errno translation. The lookups are linear scans that take the first matching row and fall
 * back to a fixed answer plus a log line when nothing matches. A failure record holds its own text
 * or none, and reading it falls back to the message table when the text is empty. No mutable
 * global state is kept here; errno is the one thing outside the arguments that gets written.
 */
#include "libpal/basic/verr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

// The order is the scan order of verr2str; codes are grouped by area:
// general (0 to -99), files and paths (-100 to -159), directory search (-200
// to -202 and 203), internal (-225 to -234), device I/O (-250 to -258),
// pipes (-300 to -308), semaphores and locks (-350 to -377), network and
// sockets (-400 to -467), executables and modules (-600 to -619) and
// privileges (-901, -902).
const verr_msg_t g_verr_msgs[] = {
#define VERR_MSG_ROW_(name, value, msg) {msg, name},
    VERR_CODE_LIST(VERR_MSG_ROW_)
#undef VERR_MSG_ROW_
    {NULL, 0},
};

// Stops the build when a code is added or removed without updating the count. The extra 1 is the
// closing row that ends the scan in verr2str.
static_assert(sizeof g_verr_msgs / sizeof g_verr_msgs[0] == 259 + 1, "259 codes and the closing row");

// The scan must stop on the NULL message and not on code 0, because the closing row and VERR_OK
// both carry 0. If two rows had the same value, the earlier one would supply the message.
const char *verr2str(int code) {
  for (const verr_msg_t *row = g_verr_msgs; row->msg != NULL; row++)
    if (row->code == code) return row->msg;
  // The cast gives %x the unsigned argument it expects. With 32-bit int the gap value -15 is
  // logged as "-15 (0xfffffff1)".
  PAL_LOG(LOG2_DBG, "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
  return "Invalid error code";
}

namespace {

// Shared body of both setters, which own ap: they start it before the call and end it afterwards.
// e must not be NULL here. Neither fmt nor its arguments may point into e->msg, as that buffer is
// emptied before the formatting starts.
void vperror_fill(vperror_t *e, const char *file, int line, const char *func, int code, const char *fmt,
                  va_list ap) {
  // Only the pointers are stored, so both strings must outlive the record. __FILE__ and __func__,
  // as passed by the VPERROR_SET macros, have static storage and meet this.
  e->file = file;
  e->func = func;
  e->line = line;
  e->code = code;
  // Clears text left from an earlier use of the record. With a NULL fmt nothing else is written,
  // and vperror_str then reports the message of the code.
  e->msg[0] = '\0';
  // vsnprintf cuts what does not fit; an encoding error leaves msg empty.
  if (fmt != NULL && vsnprintf(e->msg, sizeof e->msg, fmt, ap) < 0) e->msg[0] = '\0';
}

}  // namespace

void vperror_set(vperror_t *e, const char *file, int line, const char *func, int code, const char *fmt,
                 ...) {
  if (e == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  vperror_fill(e, file, line, func, code, fmt, ap);
  va_end(ap);
}

void vperror_set2(vperror_t *e, const char *file, int line, const char *func, int code, const char *extra,
                  const char *fmt, ...) {
  // Tested ahead of the assertion, so a caller that wants no record passes NULL e and gets no
  // assertion even when fmt is NULL too.
  if (e == NULL) return;
  // Has to come before va_start, since leaving the function after it would skip the matching
  // va_end.
  PL_CHK_ASSERT_VOID(fmt!=NULL);
  va_list ap;
  va_start(ap, fmt);
  vperror_fill(e, file, line, func, code, fmt, ap);
  va_end(ap);
  size_t n = strlen(e->msg);
  // The n == 0 test also keeps msg[n - 1] from indexing before the buffer. With extra "x", both
  // "open" and "open " end up as "open x"; a NULL extra still leaves the blank at the end.
  if (n == 0 || e->msg[n - 1] != ' ') str_safecat(e->msg, sizeof e->msg, " ");
  str_safecat(e->msg, sizeof e->msg, extra != NULL ? extra : "");
}

// The result points either into e->msg or to constant table text, so use it before the record is
// refilled or goes away. e must not be NULL.
const char *vperror_str(const vperror_t *e) { return e->msg[0] != '\0' ? e->msg : verr2str(e->code); }

int vperror_copy(vperror_t *dst, const vperror_t *src) {
  // Comes before the NULL check, so two NULL records count as the same record and give 0 without
  // an assertion. It also keeps the text copy below from having the same buffer as source and
  // target.
  if (dst == src) return 0;
  PL_CHK_ASSERT(dst!=NULL && src!=NULL, -1);
  dst->file = src->file;
  dst->line = src->line;
  dst->func = src->func;
  dst->code = src->code;
  // Both buffers have the same size, so a terminated source text fits. The other fields are
  // already set at this point, whatever the text copy returns.
  return str_safecopy(dst->msg, sizeof dst->msg, src->msg);
}

// ---- errno <-> status code ------------------------------------------------------

namespace {

// Row type of both tables. The errno value stands first in each, even in the one that is searched
// by status code.
struct ErrnoCode {
  int os_errno;
  int code;
};

// errno value -> status code. Several values share a code.
constexpr ErrnoCode kErrnoToVerr[] = {
    {EPERM, VERR_ACCESS_DENIED}, {ENOENT, VERR_FILE_NOT_FOUND},
    {ESRCH, VERR_NO_SUCH_PROCESS}, {EINTR, VERR_INTERRUPTED},
    {EIO, VERR_IO}, {ENXIO, VERR_NO_SUCH_DEVICE_OR_ADDRESS},
    {E2BIG, VERR_TOO_BIG}, {ENOEXEC, VERR_EXEC_FORMAT_ERROR},
    {EBADF, VERR_INVALID_HANDLE}, {ECHILD, VERR_NO_SUCH_PROCESS},
    {EAGAIN, VERR_RETRY}, {ENOMEM, VERR_NO_MEMORY},
    {EACCES, VERR_ACCESS_DENIED}, {EFAULT, VERR_INVALID_MEMORY_ADDRESS},
    {EBUSY, VERR_DEVICE_OR_RESOURCE_BUSY}, {EEXIST, VERR_EXISTS},
    {EXDEV, VERR_NOT_SAME_DEVICE}, {ENODEV, VERR_FILE_NOT_FOUND},
    {ENOTDIR, VERR_PATH_NOT_FOUND}, {EISDIR, VERR_IS_DIRECTORY},
    {EINVAL, VERR_INVALID_PARAM}, {ENFILE, VERR_TOO_MANY_OPEN_FILES},
    {EMFILE, VERR_TOO_MANY_OPEN_FILES}, {ENOTTY, VERR_INVALID_IOCTL},
    {ETXTBSY, VERR_TEXT_FILE_BUSY}, {EFBIG, VERR_FILE_TOO_LARGE},
    {ENOSPC, VERR_DISK_FULL}, {ESPIPE, VERR_ILLEGAL_SEEK},
    {EROFS, VERR_READ_ONLY_FS}, {EPIPE, VERR_BROKEN_PIPE},
    {EDOM, VERR_INVALID_PARAM}, {ERANGE, VERR_INVALID_PARAM},
    {EDEADLK, VERR_DEADLOCK_AVOIDED}, {ENOLCK, VERR_NO_LOCKS_AVAILABLE},
    {ENODATA, VERR_NO_DATA_AVAILABLE}, {ENONET, VERR_NOT_ON_NETWORK},
    {EPROTO, VERR_PROTOCOL}, {ENAMETOOLONG, VERR_NAME_TOO_LONG},
    {EOVERFLOW, VERR_TOO_BIG}, {ENOTUNIQ, VERR_NAME_NOT_UNIQUE},
    {EBADFD, VERR_INVALID_HANDLE}, {EILSEQ, VERR_ILLEGAL_BYTE_SEQUENCE},
    {ENOSYS, VERR_NOT_IMPLEMENTED}, {ELOOP, VERR_LINK_LOOP},
    {ERESTART, VERR_INTERRUPTED}, {ENOTEMPTY, VERR_DIRECTORY_NOT_EMPTY},
    {ENOTSOCK, VERR_NOT_SOCKET}, {EDESTADDRREQ, VERR_DEST_ADDR_REQUIRED},
    {EMSGSIZE, VERR_MESSAGE_TOO_LONG}, {EPROTOTYPE, VERR_PROTOCOL_WRONG_TYPE},
    {ENOPROTOOPT, VERR_PROTOCOL_NOT_AVAILABLE}, {EPROTONOSUPPORT, VERR_PROTOCOL_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, VERR_SOCKET_TYPE_NOT_SUPPORTED}, {EOPNOTSUPP, VERR_NOT_SUPPORTED},
    {EPFNOSUPPORT, VERR_PROTOCOL_FAMILY_NOT_SUPPORTED}, {EAFNOSUPPORT, VERR_AF_NOT_SUPPORTED},
    {EADDRINUSE, VERR_ADDR_IN_USE}, {EADDRNOTAVAIL, VERR_ADDR_NOT_AVAIL},
    {ENETDOWN, VERR_NET_DOWN}, {ENETUNREACH, VERR_NET_UNREACHABLE},
    {ENETRESET, VERR_NET_RESET}, {ECONNABORTED, VERR_CONN_ABORTED},
    {ECONNRESET, VERR_CONN_RESET}, {ENOBUFS, VERR_NO_BUFFER_SPACE},
    {EISCONN, VERR_ALREADY_CONNECTED}, {ENOTCONN, VERR_NOT_CONNECTED},
    {ESHUTDOWN, VERR_SHUTDOWN}, {ETOOMANYREFS, VERR_TOO_MANY_REFS1},
    {ETIMEDOUT, VERR_TIMEOUT}, {ECONNREFUSED, VERR_CONN_REFUSED},
    {EHOSTDOWN, VERR_HOST_DOWN}, {EHOSTUNREACH, VERR_NO_ROUTE},
    {EALREADY, VERR_ALREADY_IN_PROGRESS}, {EINPROGRESS, VERR_NOW_IN_PROGRESS},
    {ECANCELED, VERR_ABORTED}, {ENOMEDIUM, VERR_NO_MEDIUM_FOUND},
    {EMEDIUMTYPE, VERR_WRONG_MEDIUM_TYPE}, {EDQUOT, VERR_DISK_FULL},
};
// Forces a deliberate count change with every added or dropped row. Ten rows repeat a code that an
// earlier row already gives, which leaves 68 distinct codes.
static_assert(sizeof kErrnoToVerr / sizeof kErrnoToVerr[0] == 78);

// status code -> errno value. Not the inverse of the table above: a shared
// code comes back as one of its errno values.
constexpr ErrnoCode kVerrToErrno[] = {
    {EPERM, VERR_ACCESS_DENIED}, {ENOENT, VERR_FILE_NOT_FOUND},
    {ESRCH, VERR_NO_SUCH_PROCESS}, {EINTR, VERR_INTERRUPTED},
    {EIO, VERR_IO}, {ENXIO, VERR_DEVICE_NOT_FOUND},
    {ENXIO, VERR_NO_SUCH_DEVICE_OR_ADDRESS}, {E2BIG, VERR_TOO_BIG},
    {ENOEXEC, VERR_EXEC_FORMAT_ERROR}, {EBADF, VERR_INVALID_HANDLE},
    {EAGAIN, VERR_RETRY}, {ENOMEM, VERR_NO_MEMORY},
    {EFAULT, VERR_INVALID_MEMORY_ADDRESS}, {EBUSY, VERR_DEVICE_OR_RESOURCE_BUSY},
    {EEXIST, VERR_EXISTS}, {EXDEV, VERR_NOT_SAME_DEVICE},
    {ENOTDIR, VERR_PATH_NOT_FOUND}, {EISDIR, VERR_IS_DIRECTORY},
    {EINVAL, VERR_INVALID_PARAM}, {EMFILE, VERR_TOO_MANY_OPEN_FILES},
    {ENOTTY, VERR_INVALID_IOCTL}, {ETXTBSY, VERR_TEXT_FILE_BUSY},
    {EFBIG, VERR_FILE_TOO_LARGE}, {ENOSPC, VERR_DISK_FULL},
    {ESPIPE, VERR_ILLEGAL_SEEK}, {EROFS, VERR_READ_ONLY_FS},
    {EPIPE, VERR_BROKEN_PIPE}, {EDEADLK, VERR_DEADLOCK_AVOIDED},
    {ENOLCK, VERR_NO_LOCKS_AVAILABLE}, {ENODATA, VERR_NO_DATA_AVAILABLE},
    {ENONET, VERR_NOT_ON_NETWORK}, {EPROTO, VERR_PROTOCOL},
    {ENAMETOOLONG, VERR_NAME_TOO_LONG}, {ENOTUNIQ, VERR_NAME_NOT_UNIQUE},
    {EILSEQ, VERR_ILLEGAL_BYTE_SEQUENCE}, {ENOSYS, VERR_NOT_IMPLEMENTED},
    {ELOOP, VERR_LINK_LOOP}, {ENOTEMPTY, VERR_DIRECTORY_NOT_EMPTY},
    {ENOTSOCK, VERR_NOT_SOCKET}, {EDESTADDRREQ, VERR_DEST_ADDR_REQUIRED},
    {EMSGSIZE, VERR_MESSAGE_TOO_LONG}, {EPROTOTYPE, VERR_PROTOCOL_WRONG_TYPE},
    {ENOPROTOOPT, VERR_PROTOCOL_NOT_AVAILABLE}, {EPROTONOSUPPORT, VERR_PROTOCOL_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, VERR_SOCKET_TYPE_NOT_SUPPORTED}, {EOPNOTSUPP, VERR_NOT_SUPPORTED},
    {EOPNOTSUPP, VERR_SOCKET_OP_NOT_SUPPORTED}, {EPFNOSUPPORT, VERR_PROTOCOL_FAMILY_NOT_SUPPORTED},
    {EAFNOSUPPORT, VERR_AF_NOT_SUPPORTED}, {EADDRINUSE, VERR_ADDR_IN_USE},
    {EADDRNOTAVAIL, VERR_ADDR_NOT_AVAIL}, {ENETDOWN, VERR_NET_DOWN},
    {ENETUNREACH, VERR_NET_UNREACHABLE}, {ENETRESET, VERR_NET_RESET},
    {ECONNABORTED, VERR_CONN_ABORTED}, {ECONNRESET, VERR_CONN_RESET},
    {ENOBUFS, VERR_NO_BUFFER_SPACE}, {EISCONN, VERR_ALREADY_CONNECTED},
    {ENOTCONN, VERR_NOT_CONNECTED}, {ESHUTDOWN, VERR_SHUTDOWN},
    {ETOOMANYREFS, VERR_TOO_MANY_REFS1}, {ETIMEDOUT, VERR_TIMEOUT},
    {ECONNREFUSED, VERR_CONN_REFUSED}, {EHOSTDOWN, VERR_HOST_DOWN},
    {EHOSTUNREACH, VERR_NO_ROUTE}, {EALREADY, VERR_ALREADY_IN_PROGRESS},
    {EINPROGRESS, VERR_NOW_IN_PROGRESS}, {ECANCELED, VERR_ABORTED},
    {ECANCELED, VERR_CANCELLED}, {ENOMEDIUM, VERR_NO_MEDIUM_FOUND},
    {EMEDIUMTYPE, VERR_WRONG_MEDIUM_TYPE},
};
// The 71 rows are the 68 codes the first table can produce plus VERR_DEVICE_NOT_FOUND,
// VERR_SOCKET_OP_NOT_SUPPORTED and VERR_CANCELLED, which no errno value maps to. Each code has one
// row here, so row order does not affect the result.
static_assert(sizeof kVerrToErrno / sizeof kVerrToErrno[0] == 71);

}  // namespace

// Takes the value as an argument, so a caller can save errno right after the failing call and
// convert it later. Different causes can merge: EPERM and EACCES both give VERR_ACCESS_DENIED, and
// verr_2_posix turns that back into EPERM.
int os_verr_get(int os_errno) {
  // The table has no row for 0; without this test success would be logged as unknown and returned
  // as VERR_GENERAL.
  if (os_errno == 0) return 0;
  for (const ErrnoCode &row : kErrnoToVerr)
    if (row.os_errno == os_errno) return row.code;
  // A code without a row is a gap of this table, not news for the user:
  // the caller's own line says what failed.
  PAL_LOG(LOG2_WARN | LOG2_NO_SHELL, "unkown eno=%d\n", os_errno);
  // The value is lost from here on: an errno without a row becomes -1, and verr_2_posix makes
  // EPERM of that.
  return VERR_GENERAL;
}

// Searches by code and returns the errno column. A round trip from the status side can change the
// code: VERR_CANCELLED gives ECANCELED, which os_verr_get reads as VERR_ABORTED.
int verr_2_posix(int code) {
  if (code == 0) return 0;
  // VERR_GENERAL is what os_verr_get returns for an unknown errno, which has been logged there
  // already. Handling it before the scan gives the same EPERM as the fallback below but without a
  // second warning.
  if (code == VERR_GENERAL) return EPERM;
  for (const ErrnoCode &row : kVerrToErrno)
    if (row.code == code) return row.os_errno;
  PAL_LOG(LOG2_WARN | LOG2_NO_SHELL, "unkown verrno = %d\n", code);
  // Also the answer for codes that exist but have no errno counterpart, such as VERR_EOF. A caller
  // that must tell these apart has to keep the status code itself.
  return EPERM;
}

int os_verr_set(int code) {
  // The conversion may write a log line, and logging can change errno. Its result is therefore
  // held in e and assigned to errno last. Code 0 sets errno to 0.
  int e = verr_2_posix(code);
  errno = e;
  return e;
}

int os_verr_set2(int code) { return os_verr_set(code); }

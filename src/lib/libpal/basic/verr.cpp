#include "libpal/basic/verr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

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

static_assert(sizeof g_verr_msgs / sizeof g_verr_msgs[0] == 259 + 1, "259 codes and the closing row");

const char *verr2str(int code) {
  for (const verr_msg_t *row = g_verr_msgs; row->msg != NULL; row++)
    if (row->code == code) return row->msg;
  PAL_LOG(LOG2_DBG, "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
  return "Invalid error code";
}

namespace {

void vperror_fill(vperror_t *e, const char *file, int line, const char *func, int code, const char *fmt,
                  va_list ap) {
  e->file = file;
  e->func = func;
  e->line = line;
  e->code = code;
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
  if (e == NULL) return;
  PL_CHK_ASSERT_VOID(fmt!=NULL);
  va_list ap;
  va_start(ap, fmt);
  vperror_fill(e, file, line, func, code, fmt, ap);
  va_end(ap);
  size_t n = strlen(e->msg);
  if (n == 0 || e->msg[n - 1] != ' ') str_safecat(e->msg, sizeof e->msg, " ");
  str_safecat(e->msg, sizeof e->msg, extra != NULL ? extra : "");
}

const char *vperror_str(const vperror_t *e) { return e->msg[0] != '\0' ? e->msg : verr2str(e->code); }

int vperror_copy(vperror_t *dst, const vperror_t *src) {
  if (dst == src) return 0;
  PL_CHK_ASSERT(dst!=NULL && src!=NULL, -1);
  dst->file = src->file;
  dst->line = src->line;
  dst->func = src->func;
  dst->code = src->code;
  return str_safecopy(dst->msg, sizeof dst->msg, src->msg);
}

// ---- errno <-> status code ------------------------------------------------------

namespace {

struct ErrnoCode {
  int os_errno;
  int code;
};

// errno value -> status code. Several values share a code.
constexpr ErrnoCode kErrnoToVerr[] = {
    {EPERM, -38},           {ENOENT, -102},         {ESRCH, -50},           {EINTR, -39},
    {EIO, -250},            {ENXIO, -258},          {E2BIG, -42},           {ENOEXEC, -608},
    {EBADF, -4},            {ECHILD, -50},          {EAGAIN, -52},          {ENOMEM, -8},
    {EACCES, -38},          {EFAULT, -6},           {EBUSY, -138},          {EEXIST, -105},
    {EXDEV, -119},          {ENODEV, -102},         {ENOTDIR, -103},        {EISDIR, -127},
    {EINVAL, -2},           {ENFILE, -106},         {EMFILE, -106},         {ENOTTY, -36},
    {ETXTBSY, -114},        {EFBIG, -128},          {ENOSPC, -152},         {ESPIPE, -109},
    {EROFS, -113},          {EPIPE, -301},          {EDOM, -2},             {ERANGE, -2},
    {EDEADLK, -365},        {ENOLCK, -115},         {ENODATA, -304},        {ENONET, -405},
    {EPROTO, -466},         {ENAMETOOLONG, -120},   {EOVERFLOW, -42},       {ENOTUNIQ, -406},
    {EBADFD, -4},           {EILSEQ, -58},          {ENOSYS, -12},          {ELOOP, -156},
    {ERESTART, -39},        {ENOTEMPTY, -125},      {ENOTSOCK, -438},       {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},       {EPROTOTYPE, -441},     {ENOPROTOOPT, -442},    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37},     {EPFNOSUPPORT, -446},   {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},     {EADDRNOTAVAIL, -449},  {ENETDOWN, -450},       {ENETUNREACH, -451},
    {ENETRESET, -452},      {ECONNABORTED, -453},   {ECONNRESET, -454},     {ENOBUFS, -455},
    {EISCONN, -456},        {ENOTCONN, -457},       {ESHUTDOWN, -458},      {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},       {ECONNREFUSED, -461},   {EHOSTDOWN, -464},      {EHOSTUNREACH, -465},
    {EALREADY, -437},       {EINPROGRESS, -436},    {ECANCELED, -14},       {ENOMEDIUM, -121},
    {EMEDIUMTYPE, -122},    {EDQUOT, -152},
};
static_assert(sizeof kErrnoToVerr / sizeof kErrnoToVerr[0] == 78);

// status code -> errno value. Not the inverse of the table above: a shared
// code comes back as one of its errno values.
constexpr ErrnoCode kVerrToErrno[] = {
    {EPERM, -38},           {ENOENT, -102},         {ESRCH, -50},           {EINTR, -39},
    {EIO, -250},            {ENXIO, -252},          {ENXIO, -258},          {E2BIG, -42},
    {ENOEXEC, -608},        {EBADF, -4},            {EAGAIN, -52},          {ENOMEM, -8},
    {EFAULT, -6},           {EBUSY, -138},          {EEXIST, -105},         {EXDEV, -119},
    {ENOTDIR, -103},        {EISDIR, -127},         {EINVAL, -2},           {EMFILE, -106},
    {ENOTTY, -36},          {ETXTBSY, -114},        {EFBIG, -128},          {ENOSPC, -152},
    {ESPIPE, -109},         {EROFS, -113},          {EPIPE, -301},          {EDEADLK, -365},
    {ENOLCK, -115},         {ENODATA, -304},        {ENONET, -405},         {EPROTO, -466},
    {ENAMETOOLONG, -120},   {ENOTUNIQ, -406},       {EILSEQ, -58},          {ENOSYS, -12},
    {ELOOP, -156},          {ENOTEMPTY, -125},      {ENOTSOCK, -438},       {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},       {EPROTOTYPE, -441},     {ENOPROTOOPT, -442},    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37},     {EOPNOTSUPP, -445},     {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},   {EADDRINUSE, -448},     {EADDRNOTAVAIL, -449},  {ENETDOWN, -450},
    {ENETUNREACH, -451},    {ENETRESET, -452},      {ECONNABORTED, -453},   {ECONNRESET, -454},
    {ENOBUFS, -455},        {EISCONN, -456},        {ENOTCONN, -457},       {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},   {ETIMEDOUT, -40},       {ECONNREFUSED, -461},   {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},   {EALREADY, -437},       {EINPROGRESS, -436},    {ECANCELED, -14},
    {ECANCELED, -70},       {ENOMEDIUM, -121},      {EMEDIUMTYPE, -122},
};
static_assert(sizeof kVerrToErrno / sizeof kVerrToErrno[0] == 71);

}  // namespace

int os_verr_get(int os_errno) {
  if (os_errno == 0) return 0;
  for (const ErrnoCode &row : kErrnoToVerr)
    if (row.os_errno == os_errno) return row.code;
  PAL_LOG(LOG2_WARN, "unkown eno=%d\n", os_errno);
  return -1;
}

int verr_2_posix(int code) {
  if (code == 0) return 0;
  if (code == -1) return EPERM;
  for (const ErrnoCode &row : kVerrToErrno)
    if (row.code == code) return row.os_errno;
  PAL_LOG(LOG2_WARN, "unkown verrno = %d\n", code);
  return EPERM;
}

int os_verr_set(int code) {
  int e = verr_2_posix(code);
  errno = e;
  return e;
}

int os_verr_set2(int code) { return os_verr_set(code); }

// ---- errno texts ------------------------------------------------------------------

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the XSI one
// fills the buffer and returns a status. Overloading on the result type
// takes whichever the system library declares.
[[maybe_unused]] const char *strerror_pick(const char *text, const char *) { return text; }
[[maybe_unused]] const char *strerror_pick(int status, const char *buf) { return status == 0 ? buf : ""; }

}  // namespace

char *os_errno2str_r(int os_errno, char *buf, unsigned size) {
  if (buf == NULL || size == 0) return NULL;
  if (os_errno == 0) {
    str_safecopy(buf, size, "ok");
    return buf;
  }
  char tmp[256];
  tmp[0] = '\0';
  const char *text = strerror_pick(strerror_r(os_errno, tmp, sizeof tmp), tmp);
  str_safecopy2(buf, size, text != NULL ? text : "");
  str_trim(buf);
  if (buf[0] == '\0') str_sprintf_s(buf, size, "unkown os_errno=%u (0x%x)", (unsigned)os_errno, (unsigned)os_errno);
  return buf;
}

const char *os_last_errno_str(void) {
  int e = errno;
  return e == 0 ? "ok" : strerror(e);
}

const char *os_errno2str(int os_errno) { return os_errno == 0 ? "ok" : strerror(os_errno); }

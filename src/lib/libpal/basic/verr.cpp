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
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid function.", -3},
    {"Invalid handle.", -4},
    {"Invalid state for the request.", -5},
    {"Invalid memory address.", -6},
    {"The buffer is too small.", -7},
    {"Memory allocation failed.", -8},
    {"Invalid data.", -9},
    {"Permission denied.", -10},
    {"The object is not initialized.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid format.", -13},
    {"The request was aborted.", -14},
    {"No more items.", -18},
    {"The item was not found.", -19},
    {"Invalid size.", -20},
    {"Invalid name.", -21},
    {"Invalid flags.", -22},
    {"Invalid type.", -23},
    {"Invalid version.", -24},
    {"Invalid offset.", -26},
    {"Invalid length.", -27},
    {"Invalid index.", -28},
    {"Invalid character.", -29},
    {"Invalid number.", -30},
    {"Invalid address.", -31},
    {"Invalid configuration.", -32},
    {"Invalid command.", -33},
    {"Invalid option.", -34},
    {"Invalid checksum.", -35},
    {"Inappropriate control request for the device.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"The operation was interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer overflow.", -41},
    {"Argument list or value too large.", -42},
    {"Buffer underflow.", -43},
    {"Value out of range.", -44},
    {"The resource is in use.", -45},
    {"The object is already open.", -46},
    {"The object is not open.", -47},
    {"The object is closed.", -48},
    {"The object is already initialized.", -49},
    {"No such process.", -50},
    {"The process has exited.", -51},
    {"Retry the operation.", -52},
    {"The operation would block.", -53},
    {"The operation is in progress.", -54},
    {"The operation is already done.", -55},
    {"Too many items.", -56},
    {"Too many requests.", -57},
    {"Illegal byte sequence.", -58},
    {"Character set conversion failed.", -59},
    {"Invalid signature.", -60},
    {"Invalid key.", -61},
    {"Invalid password.", -62},
    {"Invalid user name.", -63},
    {"Authentication failed.", -64},
    {"Not licensed.", -65},
    {"The object has expired.", -66},
    {"Quota exceeded.", -67},
    {"A limit was reached.", -68},
    {"The request was rejected.", -69},
    {"The operation was cancelled.", -70},
    {"The data is corrupt.", -71},
    {"Unexpected data.", -72},
    {"Unexpected end of data.", -73},
    {"Parse error.", -74},
    {"Syntax error.", -75},
    {"Encoding failed.", -76},
    {"Decoding failed.", -77},
    {"Compression failed.", -78},
    {"Decompression failed.", -79},
    {"Encryption failed.", -80},
    {"Decryption failed.", -81},
    {"Hash mismatch.", -82},
    {"Version mismatch.", -83},
    {"Size mismatch.", -84},
    {"Type mismatch.", -85},
    {"Not ready.", -86},
    {"Not enough data.", -87},
    {"The container is empty.", -88},
    {"The container is full.", -89},
    {"Resources are exhausted.", -90},
    {"The resource is unavailable.", -91},
    {"The service is unavailable.", -92},
    {"The service is stopping.", -93},
    {"Internal consistency check failed.", -95},
    {"Unexpected result.", -96},
    {"Unknown error.", -97},
    {"Not a valid operation for this object.", -98},
    {"The operation is not allowed in the current mode.", -99},
    {"Invalid file.", -100},
    {"Invalid file name.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid path.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Open file failed.", -107},
    {"Invalid file access mode.", -108},
    {"Illegal seek.", -109},
    {"Reached the end of the file.", -110},
    {"Read file failed.", -111},
    {"Write file failed.", -112},
    {"Read-only file system.", -113},
    {"Text file busy.", -114},
    {"No locks available.", -115},
    {"The file is locked.", -116},
    {"Lock violation.", -117},
    {"Sharing violation.", -118},
    {"Not the same device.", -119},
    {"File name too long.", -120},
    {"No medium found.", -121},
    {"Wrong medium type.", -122},
    {"Invalid drive.", -123},
    {"Cannot remove the current directory.", -124},
    {"Directory not empty.", -125},
    {"Not a directory.", -126},
    {"Is a directory.", -127},
    {"File too large.", -128},
    {"Seek file failed.", -129},
    {"Close file failed.", -130},
    {"Flush file failed.", -131},
    {"Truncate file failed.", -132},
    {"Delete file failed.", -133},
    {"Rename file failed.", -134},
    {"Copy file failed.", -135},
    {"Create directory failed.", -136},
    {"Remove directory failed.", -137},
    {"Device or resource busy.", -138},
    {"Invalid file handle.", -139},
    {"Invalid file type.", -140},
    {"Invalid file attributes.", -141},
    {"Set file attributes failed.", -142},
    {"Get file attributes failed.", -143},
    {"Set file time failed.", -144},
    {"Invalid file system.", -145},
    {"File system not supported.", -146},
    {"Mount failed.", -147},
    {"Unmount failed.", -148},
    {"The file was changed while in use.", -149},
    {"The file is damaged.", -150},
    {"The file is empty.", -151},
    {"Disk is full.", -152},
    {"Disk error.", -153},
    {"Not a regular file.", -154},
    {"Invalid link.", -155},
    {"Too many levels of symbolic links.", -156},
    {"Sparse files are not supported.", -157},
    {"Extended attributes are not supported.", -158},
    {"The stream was not found.", -159},
    {"Open directory failed.", -200},
    {"Read directory failed.", -201},
    {"No more directory entries.", -202},
    {"The extra data of the directory entry could not be fetched.", 203},
    {"Internal error.", -225},
    {"Internal assertion failed.", -226},
    {"Invalid internal state.", -227},
    {"Internal buffer overflow.", -228},
    {"Reference count error.", -229},
    {"Internal table error.", -230},
    {"Internal table error.", -231},
    {"Internal table error.", -232},
    {"Internal list is corrupt.", -233},
    {"Unexpected internal call.", -234},
    {"Input/output error.", -250},
    {"Device not ready.", -251},
    {"Device not found.", -252},
    {"Device read failed.", -253},
    {"Device write failed.", -254},
    {"Device control request failed.", -255},
    {"Device is busy.", -256},
    {"Device was removed.", -257},
    {"No such device or address.", -258},
    {"Pipe error.", -300},
    {"Broken pipe.", -301},
    {"Create pipe failed.", -302},
    {"The pipe is closed.", -303},
    {"No data available.", -304},
    {"The pipe is full.", -305},
    {"The pipe is being closed.", -306},
    {"No process is on the other end of the pipe.", -307},
    {"Invalid pipe state.", -308},
    {"Semaphore error.", -350},
    {"Create semaphore failed.", -351},
    {"Semaphore wait timed out.", -352},
    {"Too many semaphore posts.", -353},
    {"Invalid semaphore.", -354},
    {"Mutex error.", -355},
    {"Create mutex failed.", -356},
    {"Invalid mutex.", -357},
    {"The mutex is not owned by the caller.", -358},
    {"The mutex was abandoned.", -359},
    {"Lock failed.", -360},
    {"Unlock failed.", -361},
    {"Lock wait timed out.", -362},
    {"The lock is held by another owner.", -363},
    {"The lock is not held.", -364},
    {"Resource deadlock avoided.", -365},
    {"Too many recursive locks.", -366},
    {"Create event failed.", -367},
    {"Invalid event.", -368},
    {"Event wait failed.", -369},
    {"Create thread failed.", -370},
    {"Invalid thread.", -371},
    {"Thread join failed.", -372},
    {"The thread is not running.", -373},
    {"Too many threads.", -374},
    {"Condition variable error.", -375},
    {"Read-write lock error.", -376},
    {"Spin lock error.", -377},
    {"Unresolved (unknown) network error.", -400},
    {"The network is not initialized.", -401},
    {"Host not found.", -402},
    {"Name resolution failed temporarily.", -403},
    {"Invalid network address.", -404},
    {"Machine is not on the network.", -405},
    {"Name not unique on network.", -406},
    {"Operation now in progress.", -436},
    {"Operation already in progress.", -437},
    {"Socket operation on non-socket.", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported on socket.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol.", -447},
    {"Address already in use.", -448},
    {"Cannot assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Cannot send after socket shutdown.", -458},
    {"Too many references: cannot splice.", -459},
    {"Too many references: cannot splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Too many network connections.", -467},
    {"Module error.", -600},
    {"Exec format error.", -608},
    {"Load module failed.", -609},
    {"Symbol not found in module.", -610},
    {"Invalid executable.", -619},
    {"Administrator privileges are required.", -901},
    {"Privilege elevation failed.", -902},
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

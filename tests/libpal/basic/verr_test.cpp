/*
 * Checks the library's error codes from four sides: the message table g_verr_msgs with its lookup
 * verr2str, the error record vperror_t, the mapping between errno values and codes, and the texts
 * for errno values. Rows feeds the tests that walk the message table directly. kToVerr and
 * kToErrno hold the expected pairs for the two mapping directions, and the round-trip test runs
 * both arrays through both functions. Where log output matters, a test builds a LogCapture before
 * the call and counts the lines it holds.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "support/log_capture.h"

namespace {

// Collects pointers into g_verr_msgs itself, so nothing needs freeing. The walk ends at the row
// whose msg is NULL; the code cannot mark the end because 0 is the code of a real row.
std::vector<const verr_msg_t *> Rows() {
  std::vector<const verr_msg_t *> rows;
  for (const verr_msg_t *r = g_verr_msgs; r->msg != NULL; r++) rows.push_back(r);
  return rows;
}

}  // namespace

// Expands the ranges into a flat list and compares it with the table as a sequence, so a missing,
// added, repeated or moved code fails.
TEST(VerrTable, Holds259CodesInTheirAreaOrderEachOnce) {
  // Each pair is the first and last code of a run, counted downwards with both ends included:
  // {-18, -24} stands for seven codes. {203, 203} is the single positive code. The runs add up to
  // 259.
  const int ranges[][2] = {{0, -14},     {-18, -24},   {-26, -93},   {-95, -159},  {-200, -202},
                           {203, 203},   {-225, -234}, {-250, -258}, {-300, -308}, {-350, -377},
                           {-400, -406}, {-436, -461}, {-464, -467}, {-600, -600}, {-608, -610},
                           {-619, -619}, {-901, -902}};
  std::vector<int> expected;
  for (auto &r : ranges)
    for (int c = r[0]; c >= r[1]; c--) expected.push_back(c);
  std::vector<int> codes;
  for (const verr_msg_t *r : Rows()) codes.push_back(r->code);
  // Checked apart from the sequence so that a wrong row count shows as two plain numbers.
  EXPECT_EQ(codes.size(), 259u);
  EXPECT_EQ(codes, expected);
}

TEST(VerrTable, EveryMessageIsOneSentenceEndingInAFullStop) {
  for (const verr_msg_t *r : Rows()) {
    size_t n = strlen(r->msg);
    // Must come first and must be an ASSERT: for an empty text, n - 1 below would wrap round and
    // index far outside the string.
    ASSERT_GT(n, 1u) << r->code;
    EXPECT_EQ(r->msg[n - 1], '.') << r->code;
    EXPECT_TRUE(r->msg[0] >= 'A' && r->msg[0] <= 'Z') << r->code;
  }
}

TEST(VerrTable, OnlyTheTwoNamedGroupsShareAText) {
  // Groups the codes by message text; a set with more than one member means that those codes share
  // a text.
  std::map<std::string, std::set<int>> by_text;
  for (const verr_msg_t *r : Rows()) by_text[r->msg].insert(r->code);
  for (auto &[text, codes] : by_text) {
    if (codes.size() == 1) continue;
    // The sets are compared whole, so a further code that takes over one of these two texts fails
    // just like a new pair would.
    EXPECT_TRUE((codes == std::set<int>{VERR_INTERNAL_TABLE1, VERR_INTERNAL_TABLE2, VERR_INTERNAL_TABLE3}) ||
                (codes == std::set<int>{VERR_TOO_MANY_REFS1, VERR_TOO_MANY_REFS2})) << text;
  }
  // The loop above would also pass if the codes of a group had different texts, so the sharing
  // itself is asserted here.
  EXPECT_STREQ(verr2str(VERR_INTERNAL_TABLE1), verr2str(VERR_INTERNAL_TABLE2));
  EXPECT_STREQ(verr2str(VERR_INTERNAL_TABLE2), verr2str(VERR_INTERNAL_TABLE3));
  EXPECT_STREQ(verr2str(VERR_TOO_MANY_REFS1), verr2str(VERR_TOO_MANY_REFS2));
}

// One code with the exact text that verr2str must return for it.
struct PinnedText {
  int code;
  const char *text;
};

class VerrPinned : public ::testing::TestWithParam<PinnedText> {};

// Runs once for each PinnedText listed below. EXPECT_STREQ compares characters, so any change of
// wording or punctuation in a listed message fails.
TEST_P(VerrPinned, MessageIsExactly) { EXPECT_STREQ(verr2str(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Verr, VerrPinned,
    ::testing::Values(PinnedText{VERR_OK, "Success."}, PinnedText{VERR_GENERAL, "General failure - DON'T USE THIS!!!."},
                      PinnedText{VERR_INVALID_PARAM, "Invalid parameter."}, PinnedText{VERR_INVALID_HANDLE, "Invalid handle."},
                      PinnedText{VERR_NO_MEMORY, "Memory allocation failed."},
                      PinnedText{VERR_PERMISSION_DENIED, "Permission denied."},
                      PinnedText{VERR_NOT_IMPLEMENTED, "The request function is not implemented."},
                      PinnedText{VERR_ABORTED, "The request was aborted."}, PinnedText{VERR_NOT_SUPPORTED, "Not supported."},
                      PinnedText{VERR_ACCESS_DENIED, "Access denied."}, PinnedText{VERR_TIMEOUT, "Timeout."},
                      PinnedText{VERR_RETRY, "Retry the operation."}, PinnedText{VERR_FILE_NOT_FOUND, "File not found."},
                      PinnedText{VERR_PATH_NOT_FOUND, "Path not found."},
                      PinnedText{VERR_EXISTS, "The object in question already exists."},
                      PinnedText{VERR_EOF, "Reached the end of the file."}, PinnedText{VERR_DISK_FULL, "Disk is full."},
                      PinnedText{VERR_BROKEN_PIPE, "Broken pipe."},
                      PinnedText{VERR_NET_UNKNOWN, "Unresolved (unknown) network error."},
                      PinnedText{VERR_CONN_ABORTED, "Software caused connection abort."},
                      PinnedText{VERR_CONN_RESET, "Connection reset by peer."}, PinnedText{VERR_CONN_REFUSED, "Connection refused."},
                      PinnedText{VERR_PROTOCOL, "Protocol error."}));

TEST(Verr2str, InformationalCodeHasItsOwnMessage) {
  EXPECT_STRNE(verr2str(VERR_DIR_ENTRY_EXTRA), "Invalid error code");
  // Rules out the success text as well, so the code must have a message of its own and not merely
  // avoid the fallback.
  EXPECT_STRNE(verr2str(VERR_DIR_ENTRY_EXTRA), verr2str(0));
}

TEST(Verr2str, UnknownCodeGivesFixedTextAndOneDbgLine) {
  // Both codes lie in gaps of the table; -16 falls between the runs ending at -14 and starting at
  // -18. The log line repeats the code in hex as a 32-bit unsigned value, so -16 becomes
  // 0x100000000 - 16 = 0xfffffff0.
  struct {
    int code;
    const char *line;
  } cases[] = {{1, "Invalid errno=1 (0x1)\n"}, {-16, "Invalid errno=-16 (0xfffffff0)\n"}};
  for (auto &c : cases) {
    // Built anew for each case, so the count of one line below belongs to this lookup alone.
    LogCapture cap(LOG2_DBG);
    EXPECT_STREQ(verr2str(c.code), "Invalid error code");
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], c.line);
  }
  // Repeats a miss at the info level, where the debug line must not appear.
  LogCapture quiet(LOG2_INFO);
  verr2str(-16);
  EXPECT_TRUE(quiet.lines().empty()) << "the line is dbg, not info";
}

TEST(Verr2str, ExactlyTheTableCodesHaveMessages) {
  LogCapture cap(LOG2_ERR);  // silence the dbg lines of the misses
  int known = 0;
  // Adds 1 for each code whose text differs from the fallback. The scan covers the whole table,
  // whose codes run from -902 to 203, so the total must equal its 259 rows.
  for (int c = -2000; c <= 2000; c++) known += strcmp(verr2str(c), "Invalid error code") != 0;
  EXPECT_EQ(known, 259);
}

TEST(Vperror, NullFormatReadsBackAsTheCodesMessage) {
  vperror_t e;
  // Filling the record with 'x' first means that the fields checked below hold the right values
  // only if vperror_set wrote them; leftover zeros cannot hide a field it missed.
  memset(&e, 'x', sizeof e);
  vperror_set(&e, "a.cpp", 12, "fn", VERR_TIMEOUT, NULL);
  EXPECT_STREQ(vperror_str(&e), "Timeout.");
  EXPECT_STREQ(e.file, "a.cpp");
  EXPECT_STREQ(e.func, "fn");
  EXPECT_EQ(e.line, 12);
  EXPECT_EQ(e.code, VERR_TIMEOUT);
}

TEST(Vperror, FormattedTextReadsBackAsItself) {
  vperror_t e{};
  VPERROR_SET(&e, VERR_FILE_NOT_FOUND, "open [%s] %d", "/x", 7);
  EXPECT_STREQ(vperror_str(&e), "open [/x] 7");
  EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  // VPERROR_SET takes no location arguments, so it supplies them itself. TestBody is the name
  // GoogleTest gives the method that holds a TEST body.
  EXPECT_STREQ(e.func, "TestBody");
}

// The limit is the 4096-byte message buffer less one byte for the NUL: of 5000 characters, 4095
// remain.
TEST(Vperror, LongTextIsCutTo4095Bytes) {
  std::string big(5000, 'a');
  vperror_t e{};
  vperror_set(&e, "f", 1, "g", VERR_INVALID_PARAM, "%s", big.c_str());
  EXPECT_EQ(strlen(e.msg), 4095u);
}

// Has no expectations: the test passes if both calls return without touching the NULL record.
TEST(Vperror, NullRecordIsIgnored) {
  vperror_set(NULL, "f", 1, "g", VERR_INVALID_PARAM, "%s", "x");
  vperror_set2(NULL, "f", 1, "g", VERR_INVALID_PARAM, "extra", "%s", "x");
}

TEST(Vperror, Set2AppendsOneBlankThenTheExtraText) {
  // The blank is added only when the text does not already end in one, so the first two rows give
  // the same result. An empty text still gets the blank, hence the leading one in " [p]".
  struct {
    const char *fmt;
    const char *want;
  } cases[] = {{"open failed", "open failed [p]"}, {"open failed ", "open failed [p]"}, {"", " [p]"}};
  for (auto &c : cases) {
    vperror_t e{};
    vperror_set2(&e, "f", 1, "g", VERR_FILE_NOT_FOUND, "[p]", "%s", c.fmt);
    EXPECT_STREQ(e.msg, c.want);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  }
}

// The joined text would need 4090 + 1 blank + 10 = 4101 characters, more than the 4095 that fit.
// Unlike vperror_set, which cuts long text, vperror_set2 then leaves the message empty.
TEST(Vperror, Set2OverflowEmptiesTheTextAndLogs) {
  std::string big(4090, 'a');
  vperror_t e{};
  LogCapture cap;
  vperror_set2(&e, "f", 1, "g", VERR_INVALID_PARAM, "0123456789", "%s", big.c_str());
  EXPECT_STREQ(e.msg, "");
  // With an empty message, vperror_str falls back to the text of the code, so the caller still
  // gets something readable.
  EXPECT_STREQ(vperror_str(&e), "Invalid parameter.");
  EXPECT_TRUE(cap.contains("buf_size=4096")) << cap.text();
}

TEST(Vperror, CopyOntoItselfChangesNothingAndCopyElsewhereCopiesAll) {
  vperror_t a{};
  VPERROR_SET(&a, VERR_CONN_RESET, "peer %s", "gone");
  // Snapshot for the self-copy check: the record is compared byte for byte with its state before
  // the call.
  vperror_t before = a;
  EXPECT_EQ(vperror_copy(&a, &a), 0);
  EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
  vperror_t b;
  // The 'z' fill makes sure that the values found in b afterwards came from the copy.
  memset(&b, 'z', sizeof b);
  EXPECT_EQ(vperror_copy(&b, &a), 0);
  // EXPECT_EQ on these pointers compares addresses, so the copy must refer to the same file and
  // function strings as the source. The message is compared by content instead.
  EXPECT_EQ(b.file, a.file);
  EXPECT_EQ(b.func, a.func);
  EXPECT_EQ(b.line, a.line);
  EXPECT_EQ(b.code, VERR_CONN_RESET);
  EXPECT_STREQ(b.msg, "peer gone");
}

// ---- errno tables ----------------------------------------------------------------

namespace {

// One expected pair. The rows of kToVerr are read from errno to code, those of kToErrno from code
// to errno.
struct ErrnoRow {
  int os_errno;
  int code;
};

// Expected results of os_verr_get. Each errno value appears once, but codes repeat: EPERM and
// EACCES both give VERR_ACCESS_DENIED. Ten rows reuse a code in this way, so the 78 rows reach 68
// different codes.
const ErrnoRow kToVerr[] = {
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

// Expected results of verr_2_posix. Here each code appears once and errno values may repeat:
// ENXIO, EOPNOTSUPP and ECANCELED each serve two codes. These are the 68 codes of kToVerr plus
// three that os_verr_get does not return, which makes 71.
const ErrnoRow kToErrno[] = {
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

}  // namespace

TEST(OsVerrGet, MapsThe78ErrnoValuesOfItsTable) {
  // Fails the build when a row is added or removed without the count being changed; the scan in
  // the next test expects the same 78.
  static_assert(sizeof kToVerr / sizeof kToVerr[0] == 78);
  for (const ErrnoRow &r : kToVerr) EXPECT_EQ(os_verr_get(r.os_errno), r.code) << strerror(r.os_errno);
  // Zero has no row in kToVerr and is checked apart: no error stays no error.
  EXPECT_EQ(os_verr_get(0), 0);
}

TEST(OsVerrGet, AnyOtherValueGivesMinusOneWithAWarnLine) {
  LogCapture cap(LOG2_WARN);
  EXPECT_EQ(os_verr_get(ENOTBLK), VERR_GENERAL);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unkown eno=" + std::to_string(ENOTBLK) + "\n");
  cap.clear();
  int mapped = 0;
  // VERR_GENERAL can serve as the mark of a miss because no row of kToVerr maps to it. Of the 4095
  // values tried, 78 must map to something else.
  for (int e = 1; e < 4096; e++) mapped += os_verr_get(e) != VERR_GENERAL;
  EXPECT_EQ(mapped, 78);
}

TEST(VerrToPosix, MapsThe71CodesOfItsTable) {
  static_assert(sizeof kToErrno / sizeof kToErrno[0] == 71);
  LogCapture cap(LOG2_WARN);
  for (const ErrnoRow &r : kToErrno) EXPECT_EQ(verr_2_posix(r.code), r.os_errno) << r.code;
  // Zero has no row either. The empty log below shows that neither it nor a listed code is treated
  // as unknown.
  EXPECT_EQ(verr_2_posix(0), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(VerrToPosix, UnknownCodesFallToEpermAndOnlyMinusOneIsSilent) {
  LogCapture cap(LOG2_WARN);
  // VERR_GENERAL gives the same EPERM as an unknown code but logs nothing, so the caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(verr_2_posix(VERR_GENERAL), EPERM);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
  // This code has a message in verr2str but no row in kToErrno, so it takes the fallback and is
  // logged as -10.
  EXPECT_EQ(verr_2_posix(VERR_PERMISSION_DENIED), EPERM);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unkown verrno = -10\n");
  int silent = 0;
  for (int c = -2000; c <= 2000; c++) {
    // These two are silent without being in kToErrno; counting them would give 73 instead of 71.
    if (c == VERR_OK || c == VERR_GENERAL) continue;
    // Needed before each call, since one line left over from an earlier code would make a silent
    // one look logged.
    cap.clear();
    verr_2_posix(c);
    silent += cap.lines().empty();
  }
  EXPECT_EQ(silent, 71);
}

TEST(VerrToPosix, RoundTripsBackToTheCodeExceptForSharedErrnoValues) {
  // These codes reach an errno value that the first table maps elsewhere.
  const std::map<int, int> partner = {{VERR_DEVICE_NOT_FOUND, VERR_NO_SUCH_DEVICE_OR_ADDRESS},
                                      {VERR_SOCKET_OP_NOT_SUPPORTED, VERR_NOT_SUPPORTED},
                                      {VERR_CANCELLED, VERR_ABORTED}};
  // For example, VERR_CANCELLED becomes ECANCELED, which os_verr_get turns into VERR_ABORTED, its
  // partner. A code without a partner must come back unchanged.
  for (const ErrnoRow &r : kToErrno) {
    auto it = partner.find(r.code);
    EXPECT_EQ(os_verr_get(verr_2_posix(r.code)), it == partner.end() ? r.code : it->second) << r.code;
  }
  // And the other way: a shared code comes back as one named errno value.
  const std::map<int, int> chosen = {
      {VERR_FILE_NOT_FOUND, ENOENT},
      {VERR_TOO_MANY_OPEN_FILES, EMFILE},
      {VERR_INVALID_PARAM, EINVAL},
      {VERR_TOO_BIG, E2BIG},
      {VERR_ACCESS_DENIED, EPERM},
      {VERR_INVALID_HANDLE, EBADF},
      {VERR_INTERRUPTED, EINTR},
      {VERR_DISK_FULL, ENOSPC},
      {VERR_NO_SUCH_PROCESS, ESRCH},
  };
  // For example, EACCES becomes VERR_ACCESS_DENIED, which comes back as EPERM. An errno value
  // whose code is not in chosen must survive the trip as itself.
  for (const ErrnoRow &r : kToVerr) {
    auto it = chosen.find(r.code);
    const int want = it == chosen.end() ? r.os_errno : it->second;
    EXPECT_EQ(verr_2_posix(os_verr_get(r.os_errno)), want) << strerror(r.os_errno);
  }
}

TEST(OsVerrSet, SetsErrnoAndReturnsIt) {
  // Cleared before each call so that the value read afterwards must have been set by that call.
  errno = 0;
  EXPECT_EQ(os_verr_set(VERR_NOT_SUPPORTED), EOPNOTSUPP);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(os_verr_set2(VERR_PATH_NOT_FOUND), ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);
}

// ---- errno texts -------------------------------------------------------------------

TEST(OsErrno2str, ZeroIsOkAndOtherValuesTheSystemText) {
  char buf[4096];
  // The returned pointer is the caller's buffer, which lets the call be used directly as an
  // argument.
  EXPECT_EQ(os_errno2str_r(0, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "ok");
  EXPECT_STREQ(os_errno2str_r(ENOENT, buf, sizeof buf), strerror(ENOENT));
  EXPECT_STREQ(os_errno2str(0), "ok");
  EXPECT_STREQ(os_errno2str(EACCES), strerror(EACCES));
  // os_last_errno_str takes its input from errno, so errno is set immediately before each call,
  // with nothing in between that could change it.
  errno = 0;
  EXPECT_STREQ(os_last_errno_str(), "ok");
  errno = EPIPE;
  EXPECT_STREQ(os_last_errno_str(), strerror(EPIPE));
}

// Eight bytes leave room for seven characters and the NUL, so the expected text is the first seven
// of the full one.
TEST(OsErrno2str, SmallBufferKeepsSizeMinusOneBytes) {
  char buf[8];
  std::string full = strerror(ENOENT);
  EXPECT_EQ(os_errno2str_r(ENOENT, buf, sizeof buf), buf);
  EXPECT_EQ(std::string(buf), full.substr(0, 7));
}

TEST(OsErrno2str, TinyBuffersNeverOverrun) {
  // The size given to the call is smaller than the real buffer of 8, so a write past the stated
  // size lands in memory the test can inspect.
  struct Case { int os_errno; unsigned size; const char *want; };
  const Case cases[] = {
      {ENOENT, 4, "No"},  // "No " cut to 3 bytes, then trimmed
      {ENOENT, 1, ""},    // nothing fits, nor does the fallback text
      {0, 3, "ok"},
      {0, 2, ""},         // strict: no cut "o"
  };
  LogCapture cap;
  for (const Case &c : cases) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(os_errno2str_r(c.os_errno, buf, c.size), buf);
    EXPECT_STREQ(buf, c.want) << c.os_errno << "/" << c.size;
    // The bytes from the stated size onwards must still hold the 'Z' fill.
    for (unsigned i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z') << c.size;
  }
}

// With size 0 there is no room even for a NUL, so the call returns nullptr instead of the buffer,
// for errno 0 too. A NULL buffer is refused in the same way whatever its size.
TEST(OsErrno2str, SizeZeroIsRefusedWithoutWriting) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(os_errno2str_r(ENOENT, buf, 0), nullptr);
  EXPECT_EQ(os_errno2str_r(0, buf, 0), nullptr);
  EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(os_errno2str_r(ENOENT, NULL, 16), nullptr);
}

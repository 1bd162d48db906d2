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

std::vector<const verr_msg_t *> Rows() {
  std::vector<const verr_msg_t *> rows;
  for (const verr_msg_t *r = g_verr_msgs; r->msg != NULL; r++) rows.push_back(r);
  return rows;
}

}  // namespace

TEST(VerrTable, Holds259CodesInTheirAreaOrderEachOnce) {
  const int ranges[][2] = {{0, -14},     {-18, -24},   {-26, -93},   {-95, -159},  {-200, -202},
                           {203, 203},   {-225, -234}, {-250, -258}, {-300, -308}, {-350, -377},
                           {-400, -406}, {-436, -461}, {-464, -467}, {-600, -600}, {-608, -610},
                           {-619, -619}, {-901, -902}};
  std::vector<int> expected;
  for (auto &r : ranges)
    for (int c = r[0]; c >= r[1]; c--) expected.push_back(c);
  std::vector<int> codes;
  for (const verr_msg_t *r : Rows()) codes.push_back(r->code);
  EXPECT_EQ(codes.size(), 259u);
  EXPECT_EQ(codes, expected);
}

TEST(VerrTable, EveryMessageIsOneSentenceEndingInAFullStop) {
  for (const verr_msg_t *r : Rows()) {
    size_t n = strlen(r->msg);
    ASSERT_GT(n, 1u) << r->code;
    EXPECT_EQ(r->msg[n - 1], '.') << r->code;
    EXPECT_TRUE(r->msg[0] >= 'A' && r->msg[0] <= 'Z') << r->code;
  }
}

TEST(VerrTable, OnlyTheTwoNamedGroupsShareAText) {
  std::map<std::string, std::set<int>> by_text;
  for (const verr_msg_t *r : Rows()) by_text[r->msg].insert(r->code);
  for (auto &[text, codes] : by_text) {
    if (codes.size() == 1) continue;
    EXPECT_TRUE((codes == std::set<int>{-230, -231, -232}) || (codes == std::set<int>{-459, -460})) << text;
  }
  EXPECT_STREQ(verr2str(VERR_INTERNAL_TABLE1), verr2str(VERR_INTERNAL_TABLE2));
  EXPECT_STREQ(verr2str(VERR_INTERNAL_TABLE2), verr2str(VERR_INTERNAL_TABLE3));
  EXPECT_STREQ(verr2str(VERR_TOO_MANY_REFS1), verr2str(VERR_TOO_MANY_REFS2));
}

struct PinnedText {
  int code;
  const char *text;
};

class VerrPinned : public ::testing::TestWithParam<PinnedText> {};

TEST_P(VerrPinned, MessageIsExactly) { EXPECT_STREQ(verr2str(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Verr, VerrPinned,
    ::testing::Values(PinnedText{0, "Success."}, PinnedText{-1, "General failure - DON'T USE THIS!!!."},
                      PinnedText{-2, "Invalid parameter."}, PinnedText{-4, "Invalid handle."},
                      PinnedText{-8, "Memory allocation failed."},
                      PinnedText{-10, "Permission denied."},
                      PinnedText{-12, "The request function is not implemented."},
                      PinnedText{-14, "The request was aborted."}, PinnedText{-37, "Not supported."},
                      PinnedText{-38, "Access denied."}, PinnedText{-40, "Timeout."},
                      PinnedText{-52, "Retry the operation."}, PinnedText{-102, "File not found."},
                      PinnedText{-103, "Path not found."},
                      PinnedText{-105, "The object in question already exists."},
                      PinnedText{-110, "Reached the end of the file."}, PinnedText{-152, "Disk is full."},
                      PinnedText{-301, "Broken pipe."},
                      PinnedText{-400, "Unresolved (unknown) network error."},
                      PinnedText{-453, "Software caused connection abort."},
                      PinnedText{-454, "Connection reset by peer."}, PinnedText{-461, "Connection refused."},
                      PinnedText{-466, "Protocol error."}));

TEST(Verr2str, InformationalCodeHasItsOwnMessage) {
  EXPECT_STRNE(verr2str(203), "Invalid error code");
  EXPECT_STRNE(verr2str(203), verr2str(0));
}

TEST(Verr2str, UnknownCodeGivesFixedTextAndOneDbgLine) {
  struct {
    int code;
    const char *line;
  } cases[] = {{1, "Invalid errno=1 (0x1)\n"}, {-16, "Invalid errno=-16 (0xfffffff0)\n"}};
  for (auto &c : cases) {
    LogCapture cap(LOG2_DBG);
    EXPECT_STREQ(verr2str(c.code), "Invalid error code");
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], c.line);
  }
  LogCapture quiet(LOG2_INFO);
  verr2str(-16);
  EXPECT_TRUE(quiet.lines().empty()) << "the line is dbg, not info";
}

TEST(Verr2str, ExactlyTheTableCodesHaveMessages) {
  LogCapture cap(LOG2_ERR);  // silence the dbg lines of the misses
  int known = 0;
  for (int c = -2000; c <= 2000; c++) known += strcmp(verr2str(c), "Invalid error code") != 0;
  EXPECT_EQ(known, 259);
}

TEST(Vperror, NullFormatReadsBackAsTheCodesMessage) {
  vperror_t e;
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
  EXPECT_STREQ(e.func, "TestBody");
}

TEST(Vperror, LongTextIsCutTo4095Bytes) {
  std::string big(5000, 'a');
  vperror_t e{};
  vperror_set(&e, "f", 1, "g", VERR_INVALID_PARAM, "%s", big.c_str());
  EXPECT_EQ(strlen(e.msg), 4095u);
}

TEST(Vperror, NullRecordIsIgnored) {
  vperror_set(NULL, "f", 1, "g", VERR_INVALID_PARAM, "%s", "x");
  vperror_set2(NULL, "f", 1, "g", VERR_INVALID_PARAM, "extra", "%s", "x");
}

TEST(Vperror, Set2AppendsOneBlankThenTheExtraText) {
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

TEST(Vperror, Set2OverflowEmptiesTheTextAndLogs) {
  std::string big(4090, 'a');
  vperror_t e{};
  LogCapture cap;
  vperror_set2(&e, "f", 1, "g", VERR_INVALID_PARAM, "0123456789", "%s", big.c_str());
  EXPECT_STREQ(e.msg, "");
  EXPECT_STREQ(vperror_str(&e), "Invalid parameter.");
  EXPECT_TRUE(cap.contains("buf_size=4096")) << cap.text();
}

TEST(Vperror, CopyOntoItselfChangesNothingAndCopyElsewhereCopiesAll) {
  vperror_t a{};
  VPERROR_SET(&a, VERR_CONN_RESET, "peer %s", "gone");
  vperror_t before = a;
  EXPECT_EQ(vperror_copy(&a, &a), 0);
  EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
  vperror_t b;
  memset(&b, 'z', sizeof b);
  EXPECT_EQ(vperror_copy(&b, &a), 0);
  EXPECT_EQ(b.file, a.file);
  EXPECT_EQ(b.func, a.func);
  EXPECT_EQ(b.line, a.line);
  EXPECT_EQ(b.code, VERR_CONN_RESET);
  EXPECT_STREQ(b.msg, "peer gone");
}

// ---- errno tables ----------------------------------------------------------------

namespace {

struct ErrnoRow {
  int os_errno;
  int code;
};

const ErrnoRow kToVerr[] = {
    {EPERM, -38},          {ENOENT, -102},         {ESRCH, -50},          {EINTR, -39},
    {EIO, -250},           {ENXIO, -258},          {E2BIG, -42},          {ENOEXEC, -608},
    {EBADF, -4},           {ECHILD, -50},          {EAGAIN, -52},         {ENOMEM, -8},
    {EACCES, -38},         {EFAULT, -6},           {EBUSY, -138},         {EEXIST, -105},
    {EXDEV, -119},         {ENODEV, -102},         {ENOTDIR, -103},       {EISDIR, -127},
    {EINVAL, -2},          {ENFILE, -106},         {EMFILE, -106},        {ENOTTY, -36},
    {ETXTBSY, -114},       {EFBIG, -128},          {ENOSPC, -152},        {ESPIPE, -109},
    {EROFS, -113},         {EPIPE, -301},          {EDOM, -2},            {ERANGE, -2},
    {EDEADLK, -365},       {ENOLCK, -115},         {ENODATA, -304},       {ENONET, -405},
    {EPROTO, -466},        {ENAMETOOLONG, -120},   {EOVERFLOW, -42},      {ENOTUNIQ, -406},
    {EBADFD, -4},          {EILSEQ, -58},          {ENOSYS, -12},         {ELOOP, -156},
    {ERESTART, -39},       {ENOTEMPTY, -125},      {ENOTSOCK, -438},      {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},      {EPROTOTYPE, -441},     {ENOPROTOOPT, -442},   {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37},    {EPFNOSUPPORT, -446},  {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},    {EADDRNOTAVAIL, -449},  {ENETDOWN, -450},      {ENETUNREACH, -451},
    {ENETRESET, -452},     {ECONNABORTED, -453},   {ECONNRESET, -454},    {ENOBUFS, -455},
    {EISCONN, -456},       {ENOTCONN, -457},       {ESHUTDOWN, -458},     {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},      {ECONNREFUSED, -461},   {EHOSTDOWN, -464},     {EHOSTUNREACH, -465},
    {EALREADY, -437},      {EINPROGRESS, -436},    {ECANCELED, -14},      {ENOMEDIUM, -121},
    {EMEDIUMTYPE, -122},   {EDQUOT, -152},
};

const ErrnoRow kToErrno[] = {
    {EPERM, -38},          {ENOENT, -102},         {ESRCH, -50},          {EINTR, -39},
    {EIO, -250},           {ENXIO, -252},          {ENXIO, -258},         {E2BIG, -42},
    {ENOEXEC, -608},       {EBADF, -4},            {EAGAIN, -52},         {ENOMEM, -8},
    {EFAULT, -6},          {EBUSY, -138},          {EEXIST, -105},        {EXDEV, -119},
    {ENOTDIR, -103},       {EISDIR, -127},         {EINVAL, -2},          {EMFILE, -106},
    {ENOTTY, -36},         {ETXTBSY, -114},        {EFBIG, -128},         {ENOSPC, -152},
    {ESPIPE, -109},        {EROFS, -113},          {EPIPE, -301},         {EDEADLK, -365},
    {ENOLCK, -115},        {ENODATA, -304},        {ENONET, -405},        {EPROTO, -466},
    {ENAMETOOLONG, -120},  {ENOTUNIQ, -406},       {EILSEQ, -58},         {ENOSYS, -12},
    {ELOOP, -156},         {ENOTEMPTY, -125},      {ENOTSOCK, -438},      {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},      {EPROTOTYPE, -441},     {ENOPROTOOPT, -442},   {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37},    {EOPNOTSUPP, -445},    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},  {EADDRINUSE, -448},     {EADDRNOTAVAIL, -449}, {ENETDOWN, -450},
    {ENETUNREACH, -451},   {ENETRESET, -452},      {ECONNABORTED, -453},  {ECONNRESET, -454},
    {ENOBUFS, -455},       {EISCONN, -456},        {ENOTCONN, -457},      {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},  {ETIMEDOUT, -40},       {ECONNREFUSED, -461},  {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},  {EALREADY, -437},       {EINPROGRESS, -436},   {ECANCELED, -14},
    {ECANCELED, -70},      {ENOMEDIUM, -121},      {EMEDIUMTYPE, -122},
};

}  // namespace

TEST(OsVerrGet, MapsThe78ErrnoValuesOfItsTable) {
  static_assert(sizeof kToVerr / sizeof kToVerr[0] == 78);
  for (const ErrnoRow &r : kToVerr) EXPECT_EQ(os_verr_get(r.os_errno), r.code) << strerror(r.os_errno);
  EXPECT_EQ(os_verr_get(0), 0);
}

TEST(OsVerrGet, AnyOtherValueGivesMinusOneWithAWarnLine) {
  LogCapture cap(LOG2_WARN);
  EXPECT_EQ(os_verr_get(ENOTBLK), -1);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unkown eno=" + std::to_string(ENOTBLK) + "\n");
  cap.clear();
  int mapped = 0;
  for (int e = 1; e < 4096; e++) mapped += os_verr_get(e) != -1;
  EXPECT_EQ(mapped, 78);
}

TEST(VerrToPosix, MapsThe71CodesOfItsTable) {
  static_assert(sizeof kToErrno / sizeof kToErrno[0] == 71);
  LogCapture cap(LOG2_WARN);
  for (const ErrnoRow &r : kToErrno) EXPECT_EQ(verr_2_posix(r.code), r.os_errno) << r.code;
  EXPECT_EQ(verr_2_posix(0), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(VerrToPosix, UnknownCodesFallToEpermAndOnlyMinusOneIsSilent) {
  LogCapture cap(LOG2_WARN);
  EXPECT_EQ(verr_2_posix(VERR_GENERAL), EPERM);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
  EXPECT_EQ(verr_2_posix(VERR_PERMISSION_DENIED), EPERM);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "unkown verrno = -10\n");
  int silent = 0;
  for (int c = -2000; c <= 2000; c++) {
    if (c == 0 || c == -1) continue;
    cap.clear();
    verr_2_posix(c);
    silent += cap.lines().empty();
  }
  EXPECT_EQ(silent, 71);
}

TEST(VerrToPosix, RoundTripsBackToTheCodeExceptForSharedErrnoValues) {
  // These codes reach an errno value that the first table maps elsewhere.
  const std::map<int, int> partner = {{-252, -258}, {-445, -37}, {-70, -14}};
  for (const ErrnoRow &r : kToErrno) {
    auto it = partner.find(r.code);
    EXPECT_EQ(os_verr_get(verr_2_posix(r.code)), it == partner.end() ? r.code : it->second) << r.code;
  }
  // And the other way: a shared code comes back as one named errno value.
  const std::map<int, int> chosen = {{-102, ENOENT}, {-106, EMFILE}, {-2, EINVAL}, {-42, E2BIG},
                                     {-38, EPERM},   {-4, EBADF},    {-39, EINTR}, {-152, ENOSPC}, {-50, ESRCH}};
  for (const ErrnoRow &r : kToVerr) {
    auto it = chosen.find(r.code);
    const int want = it == chosen.end() ? r.os_errno : it->second;
    EXPECT_EQ(verr_2_posix(os_verr_get(r.os_errno)), want) << strerror(r.os_errno);
  }
}

TEST(OsVerrSet, SetsErrnoAndReturnsIt) {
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
  EXPECT_EQ(os_errno2str_r(0, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "ok");
  EXPECT_STREQ(os_errno2str_r(ENOENT, buf, sizeof buf), strerror(ENOENT));
  EXPECT_STREQ(os_errno2str(0), "ok");
  EXPECT_STREQ(os_errno2str(EACCES), strerror(EACCES));
  errno = 0;
  EXPECT_STREQ(os_last_errno_str(), "ok");
  errno = EPIPE;
  EXPECT_STREQ(os_last_errno_str(), strerror(EPIPE));
}

TEST(OsErrno2str, SmallBufferKeepsSizeMinusOneBytes) {
  char buf[8];
  std::string full = strerror(ENOENT);
  EXPECT_EQ(os_errno2str_r(ENOENT, buf, sizeof buf), buf);
  EXPECT_EQ(std::string(buf), full.substr(0, 7));
}

TEST(OsErrno2str, TinyBuffersNeverOverrun) {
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
    for (unsigned i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z') << c.size;
  }
}

TEST(OsErrno2str, SizeZeroIsRefusedWithoutWriting) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(os_errno2str_r(ENOENT, buf, 0), nullptr);
  EXPECT_EQ(os_errno2str_r(0, buf, 0), nullptr);
  EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(os_errno2str_r(ENOENT, NULL, 16), nullptr);
}

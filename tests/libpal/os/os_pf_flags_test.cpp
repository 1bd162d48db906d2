/*
 * Checks the conversions between the library's open flags and their other forms: option words,
 * printable names, access and disposition numbers, and the descriptor flags of the library and the
 * platform. Tables drive most of the checks through parameterized fixtures, one per conversion.
 * Input that a conversion does not know is dropped, with a warning in the case of option words,
 * and the rest of the value still converts.
 */
#include "libpal/os/os_pf_flags.h"

#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

struct SflagCase {
  const char *text;
  os_pf_flags_t want;
};

class OsSflag2pf : public ::testing::TestWithParam<SflagCase> {};

TEST_P(OsSflag2pf, ReadsOptionWords) {
  // A copy, because os_sflag2pf takes a writable character pointer and the table holds literals.
  std::string text = GetParam().text;
  EXPECT_EQ(os_sflag2pf(text.data()), GetParam().want);
}

// Words match in any case and may be split by a dash, comma or dot; two separators in a row do no
// harm. The access words replace each other and the last one wins, so "rw,readonly" is read-only
// and "readonly.rw" is read-write.
INSTANTIATE_TEST_SUITE_P(
    OsPfFlags, OsSflag2pf,
    ::testing::Values(SflagCase{"RW-direct", OS_PF_RW | OS_PF_DIRECT},
                      SflagCase{"rw,readonly", OS_PF_RO}, SflagCase{"readonly.rw", OS_PF_RW},
                      SflagCase{"Sync,,vss", OS_PF_SYNC | OS_PF_BAK_VSS},
                      SflagCase{"direct", OS_PF_DIRECT}, SflagCase{"", 0}));

TEST(OsPfFlags, UnknownWordIsWarnedOnceAndIgnored) {
  LogCapture cap;
  char text[] = "vss,foo";
  EXPECT_EQ(os_sflag2pf(text), OS_PF_BAK_VSS);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_TRUE(cap.contains("flags=[foo] not support")) << cap.text();
}

// Entry i must carry bit i, which keeps the joined names in bit order. 0x3FFFFF is 22 one-bits, so
// the table has 22 entries and index 21 is the last. A new flag needs a new entry and a new mask
// here.
TEST(OsPfFlags, NamesTableIsAscendingAndComplete) {
  uint32_t all = 0;
  for (int i = 0; i < OS_PF_FLAG_NAME_COUNT; i++) {
    EXPECT_EQ(g_os_pf_flag_names[i].bit, 1u << i) << g_os_pf_flag_names[i].name;
    all |= g_os_pf_flag_names[i].bit;
  }
  EXPECT_EQ(all, 0x3FFFFFu);
  EXPECT_STREQ(g_os_pf_flag_names[21].name, "NAME_NO_FMT");
}

struct StrCase {
  os_pf_flags_t flags;
  const char *want;
};

class OsPfFlags2Str : public ::testing::TestWithParam<StrCase> {};

TEST_P(OsPfFlags2Str, JoinsNamesInTableOrder) {
  char out[256];
  // The old text must vanish even when no flag has a name, as with 0 or with 0x400000, the bit
  // just past the table.
  strcpy(out, "stale");
  EXPECT_EQ(os_pf_flags_2_str(GetParam().flags, out, sizeof(out)), out);
  EXPECT_STREQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    OsPfFlags, OsPfFlags2Str,
    ::testing::Values(StrCase{0x29, "RO|CREAT|TRUNC"},
                      StrCase{OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT, "NAME_ZZ_END|NAME_NO_FMT"},
                      StrCase{0x400000, ""}, StrCase{0, ""},
                      StrCase{0x4002A, "WO|CREAT|TRUNC|FORCE_OPEN"}));

// "RO|CREAT|SYNC" needs 14 bytes with its terminator and gets 10. A shorter run of names would fit
// but would read as a different set of flags, so the result is empty and a record is logged.
TEST(OsPfFlags, StrThatDoesNotFitIsEmptiedNotCut) {
  LogCapture cap;
  char out[10];
  EXPECT_STREQ(os_pf_flags_2_str(OS_PF_RO | OS_PF_CREAT | OS_PF_SYNC, out, sizeof(out)), "");
  EXPECT_FALSE(cap.lines().empty());
}

struct DispCase {
  uint32_t access;
  uint32_t disposition;
  os_pf_flags_t want;
};

class OsAccessDisp : public ::testing::TestWithParam<DispCase> {};

TEST_P(OsAccessDisp, ConvertsAccessAndDisposition) {
  EXPECT_EQ(os_access_disp_2_pf(GetParam().access, GetParam().disposition), GetParam().want);
}

// Disposition 2 adds CREAT and TRUNC, 1 and 4 add CREAT, 5 adds TRUNC, and 3 and the unknown 9 add
// nothing.
INSTANTIATE_TEST_SUITE_P(
    OsPfFlags, OsAccessDisp,
    ::testing::Values(DispCase{0x80000000u | 0x40000000u, 2, OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC},
                      DispCase{0x20000000u, 3, OS_PF_RO}, DispCase{0, 5, OS_PF_TRUNC},
                      DispCase{0x40000000u, 1, OS_PF_WO | OS_PF_CREAT},
                      DispCase{0x80000000u, 4, OS_PF_RO | OS_PF_CREAT},
                      DispCase{0x80000000u, 9, OS_PF_RO}));

TEST(OsPfFlags, DescriptorFlagsToOpenFlagsAlwaysAddPopen) {
  // 0xAA is WO, CREAT and TRUNC (0x2A) plus the POPEN bit, 0x80.
  EXPECT_EQ(pl_oflag_2_pf(PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC), 0xAAu);
  // 3 sets both access bits and is no valid mode: here it gives no access flag, while the platform
  // conversion below falls back to O_RDONLY.
  EXPECT_EQ(pl_oflag_2_pf(3), OS_PF_POPEN);
  EXPECT_EQ(pl_oflag_2_pf(PL_O_RDONLY | PL_O_SYNC | PL_O_EXCL | 0x400), OS_PF_RO | OS_PF_SYNC | OS_PF_POPEN);
  EXPECT_EQ(pl_oflag_2_pf(PL_O_RDWR | PL_O_APPEND | PL_O_DIRECT),
            OS_PF_RW | OS_PF_APPEND | OS_PF_DIRECT | OS_PF_POPEN);
}

TEST(OsPfFlags, DescriptorFlagsToPlatformAndBack) {
  EXPECT_EQ(pl_oflag_2_os(PL_O_LARGEFILE), O_RDONLY | O_LARGEFILE);
  EXPECT_EQ(pl_oflag_2_os(3), O_RDONLY);
  EXPECT_EQ(pl_oflag_2_os(0x400 | PL_O_WRONLY), O_WRONLY);

  // PL_O_LARGEFILE is left out of the round trip: on some platforms O_LARGEFILE is 0 and could not
  // be recovered from the result.
  const int every = PL_O_RDWR | PL_O_CREAT | PL_O_APPEND | PL_O_TRUNC | PL_O_DIRECT | PL_O_EXCL |
                    PL_O_NOFOLLOW | PL_O_NONBLOCK | PL_O_SYNC | PL_O_DIRECTORY | PL_O_CLOEXEC;
  EXPECT_EQ(pl_oflag_2_os(every), O_RDWR | O_CREAT | O_APPEND | O_TRUNC | O_DIRECT | O_EXCL |
                                      O_NOFOLLOW | O_NONBLOCK | O_SYNC | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(os_oflag_2_pl(pl_oflag_2_os(every)), every);
  // On Linux O_SYNC contains the O_DSYNC bit, so that bit alone already counts as synchronous.
  EXPECT_EQ(os_oflag_2_pl(O_WRONLY | O_DSYNC), PL_O_WRONLY | PL_O_SYNC);
  EXPECT_EQ(os_oflag_2_pl(O_ACCMODE), PL_O_RDONLY);
}

}  // namespace

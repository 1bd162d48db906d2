/*
 * Tests the descriptions of the machine: architecture, distribution, processor and system name.
 * The parsing functions take a path, root or machine name, so tables of small made-up files can
 * cover odd and damaged input, and the results are written into the caller's buffer. The
 * argument-free functions are then compared with uname() and with each other on the real machine.
 * Last comes the processor count that follows the thread's affinity mask.
 */
#include <sched.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/os/os_sysinfo.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

struct ArchCase {
  const char *machine;
  const char *arch;
};

// Both the length and the pattern matter: i686 becomes x86, while i86 with three characters and
// i6866 with five pass through unchanged.
TEST(OsSysinfo, ArchFoldsFourCharacterI86NamesToX86) {
  const ArchCase cases[] = {
      {"i386", "x86"},    {"i486", "x86"},       {"i686", "x86"},   {"x86_64", "x86_64"},
      {"i86", "i86"},     {"i6866", "i6866"},    {"ia64", "ia64"},  {"aarch64", "aarch64"},
      {"", ""},           {"mips", "mips"},
  };
  for (const ArchCase &c : cases) {
    char out[16];
    EXPECT_STREQ(os_arch_from_machine(c.machine, out, sizeof out), c.arch) << c.machine;
  }
  // Here x86 comes from cutting x86_64 to three characters and a terminator, not from the folding
  // rule.
  char small[4];
  EXPECT_STREQ(os_arch_from_machine("x86_64", small, sizeof small), "x86");
}

struct DistroCase {
  const char *name;
  const char *lsb;     // nullptr: no file
  const char *redhat;  // nullptr: no file
  const char *want;
};

// An empty value counts as no answer, so the search moves on to the next source. Blanks are
// trimmed outside and inside a matching pair of quotes, which turns ' Bar 2 ' into Bar 2; a quote
// without its partner stays in the text.
TEST(OsSysinfo, DistroFromLsbThenRedhatThenFallback) {
  const DistroCase cases[] = {
      {"lsb quoted", "DISTRIB_ID=Foo\nDISTRIB_DESCRIPTION=\"Foo Linux 1.0\"\n", "Red 7\n", "Foo Linux 1.0"},
      {"lsb single quotes and blanks", "DISTRIB_DESCRIPTION=  ' Bar 2 '  \r\n", nullptr, "Bar 2"},
      {"lsb without the key", "DISTRIB_ID=Foo\n", "  Red Hat 7.9 (Core)\n\n", "Red Hat 7.9 (Core)"},
      {"lsb with empty description", "DISTRIB_DESCRIPTION=\"\"\n", "Red 8\n", "Red 8"},
      {"redhat only", nullptr, "CentOS 6\n", "CentOS 6"},
      {"empty files", "", "  \n", "unkown linux"},
      {"no files", nullptr, nullptr, "unkown linux"},
      {"truncated lsb", "DISTRIB_DESCRIPTION=\"Trunc", nullptr, "\"Trunc"},
  };
  for (const DistroCase &c : cases) {
    TempDir root;
    MakeDir(root / "etc");
    if (c.lsb) WriteFile(root / "etc/lsb-release", c.lsb);
    if (c.redhat) WriteFile(root / "etc/redhat-release", c.redhat);
    char out[64];
    EXPECT_STREQ(os_get_distro_at(root.path().c_str(), out, sizeof out), c.want) << c.name;
  }
}

TEST(OsSysinfo, DistroLongerThanTheCacheIsCut) {
  TempDir root;
  MakeDir(root / "etc");
  WriteFile(root / "etc/redhat-release", std::string(200, 'r'));
  char out[64];
  EXPECT_EQ(std::string(os_get_distro_at(root.path().c_str(), out, sizeof out)), std::string(63, 'r'));
}

struct CpuCase {
  const char *name;
  const char *text;  // nullptr: no file
  const char *want;
};

// The first model name line wins, and the shorter key model must not match it. An empty value is
// still an answer and leaves only the suffix, whereas a missing key or colon gives the fallback
// text. The 4 is the processor count passed in by the test, not read from the file.
TEST(OsSysinfo, CpuInfoTakesTheModelNameLine) {
  const CpuCase cases[] = {
      {"x86 layout", "processor\t: 0\nvendor_id\t: Gen\nmodel\t\t: 85\nmodel name\t: Fast CPU @ 2.0GHz\n\n"
                     "processor\t: 1\nmodel name\t: Other\n",
       "Fast CPU @ 2.0GHz [4 Core]"},
      {"no model name", "processor\t: 0\nBogoMIPS\t: 50.00\n", "unkown cpu [4 Core]"},
      {"key without colon", "model name Fast\n", "unkown cpu [4 Core]"},
      {"truncated value", "model name\t: Half", "Half [4 Core]"},
      {"empty value", "model name\t:\n", " [4 Core]"},
      {"empty file", "", "unkown cpu [4 Core]"},
      {"no file", nullptr, "unkown cpu [4 Core]"},
  };
  for (const CpuCase &c : cases) {
    TempDir dir;
    const std::string path = dir / "cpuinfo";
    if (c.text) WriteFile(path, c.text);
    char out[256];
    EXPECT_STREQ(os_get_cpu_info_at(path.c_str(), 4, out, sizeof out), c.want) << c.name;
  }
}

TEST(OsSysinfo, CpuInfoOfAHugeModelNameStaysInTheBuffer) {
  TempDir dir;
  WriteFile(dir / "cpuinfo", "model name : " + std::string(1000, 'm') + "\n");
  char out[256];
  os_get_cpu_info_at((dir / "cpuinfo").c_str(), 2, out, sizeof out);
  // The result fills the 256 bytes up to the terminator. Only the length is checked, not whether
  // the core count survives the cut.
  EXPECT_EQ(strlen(out), 255u);
}

TEST(OsSysinfo, RealMachineAnswers) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char info[256];
  ASSERT_EQ(os_get_info(info, sizeof info), 0);
  const std::string want = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " +
                           u.machine + " ";
  EXPECT_EQ(info, want);
  char tiny[8];
  // A buffer that is too small is an error here, unlike the architecture and distribution
  // functions, which cut the text.
  EXPECT_EQ(os_get_info(tiny, sizeof tiny), -1);

  const char *s = os_get_info_str();
  // The string form drops the blank that os_get_info() leaves at the end.
  EXPECT_EQ(std::string(s), want.substr(0, want.size() - 1));
  // This compares addresses, not text: the second call must return the same storage.
  EXPECT_EQ(os_get_info_str(), s);  // cached

  char arch[16];
  EXPECT_STREQ(os_get_arch(), os_arch_from_machine(u.machine, arch, sizeof arch));
  EXPECT_EQ(os_get_arch(), os_get_arch());
  EXPECT_GT(strlen(os_get_distro()), 0u);

  const int n = os_get_cpu_count();
  EXPECT_GE(n, 1);
  const std::string cpu = os_get_cpu_info();
  const std::string tail = " [" + std::to_string(n) + " Core]";
  ASSERT_GE(cpu.size(), tail.size());
  EXPECT_EQ(cpu.substr(cpu.size() - tail.size()), tail) << cpu;
  EXPECT_EQ(os_get_cpu_name(), os_get_cpu_info());
}

// A thread held to one processor (as taskset leaves a process) counts one,
// however many are online; the mask is the calling thread's own.
TEST(OsSysinfo, UsableCpusFollowTheAffinityMask) {
  EXPECT_GE(os_get_cpu_usable(), 1);
  EXPECT_LE(os_get_cpu_usable(), os_get_cpu_count());
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Processor 0 may be outside the allowed set, and pinning to a forbidden one would fail, so the
  // first allowed one is searched for.
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  int seen = 0;
  // A separate thread takes the narrow mask, so the thread running the tests keeps its own.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If pinning fails, seen stays 0 and the check below fails. The count was already asked for on
    // the main thread, so a remembered value would show up here wherever more than one processor
    // is allowed.
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = os_get_cpu_usable();
  });
  t.join();
  EXPECT_EQ(seen, 1);
}

}  // namespace

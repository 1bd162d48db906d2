/*
 * Answers questions about the machine from uname, sysconf, the affinity mask and a few text files.
 * The calls that return a const char pointer mostly share one pattern: return the cached text if
 * it is ready, else build it in a local buffer and publish it under one lock. The variants that
 * take an output buffer do the actual work without the cache, and those with a root or path
 * argument can read other files than the real ones.
 */
#include "libpal/os/os_sysinfo.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

int g_cpu_count;  // 0 until the system has answered; atomic

// A cached text is published by its ready flag (release) once complete; the
// first thread to publish wins and a racing second computation is dropped.
struct CachedText {
  int ready;
  char text[256];
};

CachedText g_info;
CachedText g_distro;
CachedText g_arch;
CachedText g_cpu;
std::mutex g_publish_lock;

// The acquire load pairs with the release store in publish: a thread that sees ready set also sees
// the whole text. nullptr means not computed yet.
const char *cached(CachedText &c) {
  return __atomic_load_n(&c.ready, __ATOMIC_ACQUIRE) ? c.text : nullptr;
}

// cap must not exceed the 256 bytes of c.text; callers pass the size of their own buffer. The text
// is written once and never changed afterwards, so the returned pointer can be kept and read
// without the lock.
const char *publish(CachedText &c, const char *text, unsigned cap) {
  std::lock_guard<std::mutex> hold(g_publish_lock);
  // Relaxed is enough here, because ready is set only under the lock held now.
  if (!__atomic_load_n(&c.ready, __ATOMIC_RELAXED)) {
    str_safecopy2(c.text, cap, text);
    __atomic_store_n(&c.ready, 1, __ATOMIC_RELEASE);
  }
  return c.text;
}

std::string under(const char *root, const char *path) {
  std::string p = root != nullptr ? root : "";
  return p + path;
}

// Narrows the view without copying; the result still points into the caller's text and lives no
// longer than it.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int os_get_info(char *out, int size) {
  if (out == nullptr || size <= 0) return -1;
  out[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "uname error: ");
    return -1;
  }
  const int n = str_sprintf_s(out, (unsigned)size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release,
                              u.version, u.machine, "");
  // A text of size bytes or more would not leave room for the NUL, so it counts as a failure.
  return n >= 0 && n < size ? 0 : -1;
}

const char *os_get_info_str(void) {
  if (const char *t = cached(g_info)) return t;
  char buf[256];
  // A failed uname is cached too, as an empty text, and is not tried again.
  if (os_get_info(buf, (int)sizeof(buf)) != 0) buf[0] = '\0';
  str_trim(buf);
  return publish(g_info, buf, sizeof(buf));
}

char *os_get_distro_at(const char *root, char *out, int size) {
  if (out == nullptr || size <= 0) return out;
  out[0] = '\0';
  if (char *lsb = os_cat(under(root, "/etc/lsb-release").c_str())) {
    char val[256];
    if (str_get_key_val_buf(lsb, "\r\n", '=', "DISTRIB_DESCRIPTION", val, sizeof(val)) == 0) {
      str_trim_space_quote(val);
      str_safecopy2(out, (unsigned)size, val);
    }
    os_free(lsb);
  }
  // An empty out means no source has answered yet. That covers a missing lsb-release, one without
  // the key and one whose value is blank, so each of them leads on to the next source.
  if (out[0] == '\0') {
    if (char *rh = os_cat(under(root, "/etc/redhat-release").c_str())) {
      str_trim(rh);
      str_safecopy2(out, (unsigned)size, rh);
      os_free(rh);
    }
  }
  if (out[0] == '\0') str_safecopy2(out, (unsigned)size, "unkown linux");
  return out;
}

const char *os_get_distro(void) {
  if (const char *t = cached(g_distro)) return t;
  char buf[64];
  os_get_distro_at(nullptr, buf, (int)sizeof(buf));
  return publish(g_distro, buf, sizeof(buf));
}

char *os_arch_from_machine(const char *machine, char *out, int size) {
  if (out == nullptr || size <= 0) return out;
  const char *m = machine != nullptr ? machine : "";
  // The pattern takes i386 and i686 to "x86"; x86_64 does not match and stays as it is.
  str_safecopy2(out, (unsigned)size, pl_glob_match("i??6", m, 0, 0) ? "x86" : m);
  return out;
}

const char *os_get_arch(void) {
  if (const char *t = cached(g_arch)) return t;
  struct utsname u;
  if (uname(&u) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "uname error: ");
    // Returned without publishing, so a later call asks uname again.
    return "unkown";
  }
  char buf[16];
  os_arch_from_machine(u.machine, buf, (int)sizeof(buf));
  return publish(g_arch, buf, sizeof(buf));
}

int os_get_cpu_count(void) {
  // Relaxed order is enough: the number stands alone and guards no other data. Two threads that
  // race here each ask the system and store their own answer.
  int n = __atomic_load_n(&g_cpu_count, __ATOMIC_RELAXED);
  if (n > 0) return n;
  long v = sysconf(_SC_NPROCESSORS_ONLN);
  if (v == 0) v = sysconf(_SC_NPROCESSORS_CONF);
  if (v == -1) return 1;  // no answer: not cached, asked again next time
  n = v > 0 && v <= 0x7FFFFFFF ? (int)v : 1;
  __atomic_store_n(&g_cpu_count, n, __ATOMIC_RELAXED);
  return n;
}

int os_get_cpu_usable(void) {
  const int online = os_get_cpu_count();
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call also fails when the kernel's mask is larger than
  // cpu_set_t, and the online count is then used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    // With 8 processors online and a mask of 2 the answer is 2; a mask that also lists offline
    // processors is held to the online count.
    if (n >= 1) return n < online ? n : online;
  }
#endif
  return online;
}

char *os_get_cpu_info_at(const char *path, unsigned count, char *out, int size) {
  if (out == nullptr || size <= 0) return out;
  out[0] = '\0';
  char *text = path != nullptr ? os_cat(path) : nullptr;
  std::string model;
  bool found = false;
  if (text != nullptr) {
    std::string_view rest(text);
    while (!rest.empty() && !found) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // Without a final newline the last line is the whole rest, and an empty view then ends the
      // loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t colon = line.find(':');
      // The key is compared after trimming, since cpuinfo pads it with tabs: "model name\t: Foo"
      // with a count of 4 becomes "Foo [4 Core]". The first such line wins.
      if (colon == std::string_view::npos || trim_view(line.substr(0, colon)) != "model name") continue;
      // Copied into a string, because the view points into text, which is freed before the result
      // is printed.
      model = trim_view(line.substr(colon + 1));
      found = true;
    }
    os_free(text);
  }
  if (found)
    str_sprintf_s2(out, (unsigned)size, "%s [%u Core]", model.c_str(), count);
  else
    str_sprintf_s2(out, (unsigned)size, "unkown cpu [%u Core]", count);
  return out;
}

const char *os_get_cpu_info(void) {
  if (const char *t = cached(g_cpu)) return t;
  char buf[256];
  os_get_cpu_info_at("/proc/cpuinfo", (unsigned)os_get_cpu_count(), buf, (int)sizeof(buf));
  return publish(g_cpu, buf, sizeof(buf));
}

const char *os_get_cpu_name(void) { return os_get_cpu_info(); }

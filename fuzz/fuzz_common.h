// Shared pieces of the fuzz harnesses: a quiet log routine and a reader that
// takes sizes, flags and texts out of the fuzzer's input.
//
// Every buffer handed to a call under test is its own heap block of exactly
// the size the call is told, so AddressSanitizer sees a write or read one
// byte past it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "liblog/log2.h"

// Formats every record (so the arguments are read) and drops it.
static void fuzz_quiet_log(int, const char *, const char *, int, const char *, int, const char *fmt,
                           va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
}

static inline void fuzz_init_once() {
  static bool done = false;
  if (!done) {
    log2_set_raw_hook(NULL, fuzz_quiet_log);
    done = true;
  }
}

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

class FuzzIn {
 public:
  FuzzIn(const uint8_t *d, size_t n) : d_(d), n_(n) {}

  bool empty() const { return n_ == 0; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | byte();
    return v;
  }
  // A size that is small most of the time, so 0, 1 and tight fits are hit.
  // Out buffers of the strict bounded copies take min 1: a size of 0 is their
  // documented hard assertion, not a fault.
  uint32_t size(uint32_t max, uint32_t min = 0) {
    uint8_t b = byte();
    uint32_t v;
    if (b < 200)
      v = b % 40;
    else if (b < 250)
      v = (uint32_t)(byte() << 8 | byte());
    else
      v = u32();
    if (max) v %= max + 1;
    return v < min ? min : v;
  }
  // Bytes up to the next 0 byte (or the end of the input), without NUL bytes.
  std::string text() {
    std::string s;
    while (n_ > 0) {
      uint8_t c = byte();
      if (c == 0) break;
      s.push_back((char)c);
    }
    return s;
  }
  // text(), sometimes repeated to a length next to one of the fixed buffer
  // sizes of the library (256, 4096, 8192), which short inputs never reach.
  std::string long_text() {
    uint8_t b = byte();
    std::string s = text();
    if (b < 192 || s.empty()) return s;
    static const uint32_t kLimits[] = {64, 256, 4096, 8192};
    uint32_t target = kLimits[(b >> 3) & 3] + (b & 7) - 4;
    std::string out;
    out.reserve(target);
    while (out.size() < target) out.append(s, 0, target - out.size());
    return out;
  }
  // All of the rest, NUL bytes included.
  std::string rest() {
    std::string s((const char *)d_, n_);
    d_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t *d_;
  size_t n_;
};

// A heap block of exactly n bytes (malloc(0) for 0, so any access trips),
// filled with a marker.
class FuzzBuf {
 public:
  explicit FuzzBuf(size_t n) : n_(n), p_((char *)malloc(n)) { memset(p_, 'Z', n); }
  ~FuzzBuf() { free(p_); }
  FuzzBuf(const FuzzBuf &) = delete;
  FuzzBuf &operator=(const FuzzBuf &) = delete;
  char *get() { return p_; }
  size_t size() const { return n_; }
  // Whether the buffer holds a NUL within its n bytes.
  bool terminated() const { return n_ && memchr(p_, 0, n_) != NULL; }

 private:
  size_t n_;
  char *p_;
};

// A heap copy of s sized exactly (NUL included), so reads past the NUL trip.
class FuzzStr {
 public:
  explicit FuzzStr(const std::string &s) : p_((char *)malloc(s.size() + 1)) {
    memcpy(p_, s.c_str(), s.size() + 1);
  }
  ~FuzzStr() { free(p_); }
  FuzzStr(const FuzzStr &) = delete;
  FuzzStr &operator=(const FuzzStr &) = delete;
  char *get() { return p_; }

 private:
  char *p_;
};

// The listing service over a generated tree of 100,000 entries (420
// directories), read by one reader as the engine reads it: the recursive
// stream, and per-directory streams asked for directory by directory.
// Reported as listed entries per second; compare with the bare sorted walk
// of dir_walk_bench over a tree of the same shape.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "librdir/rdir_list.h"

namespace {

// Creates a directory tree on disk once, then times reading its listing through librdir in two
// ways. The recursive case opens the root and reads one stream to its end; the other opens without
// recursion and requests each further directory after the previous listing has ended. Both count
// newlines in the received buffers and compare the total with the known tree size, so a short or
// failed listing is reported as an error, not as a fast run.
constexpr int kTop = 20;
constexpr int kSub = 20;
constexpr int kEntries = 100000;

class Tree {
 public:
  Tree() {
    // A writable array is needed, since mkdtemp replaces the trailing X characters in place.
    char tmpl[] = "/tmp/kmcp-rdirbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root_ = tmpl;
    std::mt19937 rng(11);
    const int dirs = kTop + kTop * kSub;
    const int files = kEntries - dirs;
    int made = 0;
    for (int i = 0; i < kTop; i++) {
      std::string top = root_ + "/d" + std::to_string(rng() % 100000) + "_" + std::to_string(i);
      if (mkdir(top.c_str(), 0755) != 0) abort();
      dirs_.push_back(top);
    }
    // Runs after all top directories are stored, so dirs_[i] is still the i-th top directory while
    // subdirectories are appended behind them.
    for (int i = 0; i < kTop; i++) {
      for (int j = 0; j < kSub; j++) {
        std::string sub = dirs_[i] + "/s" + std::to_string(rng()) + "_" + std::to_string(j);
        if (mkdir(sub.c_str(), 0755) != 0) abort();
        dirs_.push_back(sub);
        const int leaf = i * kSub + j;
        // Spreads the remainder over the first leaves: 99580 files over 400 leaves give 248 each
        // with 380 left over, so leaves 0 to 379 get 249 files and the last 20 get 248.
        const int n = files / (kTop * kSub) + (leaf < files % (kTop * kSub) ? 1 : 0);
        for (int k = 0; k < n; k++) {
          char name[64];
          // Every 16th name carries a tab, which the stat line escapes.
          snprintf(name, sizeof name, "/f%08x_%d%s.dat", (unsigned)rng(), k, k % 16 == 0 ? "\t" : "");
          std::string path = sub + name;
          int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) abort();
          if (k % 16 == 0 && write(fd, "data", 4) != 4) abort();
          close(fd);
          made++;
        }
      }
    }
    if (made != files) abort();
  }
  ~Tree() { os_rmdir2(root_.c_str()); }
  const std::string &root() const { return root_; }
  // Every directory below the root, parents before children.
  const std::vector<std::string> &dirs() const { return dirs_; }

 private:
  std::string root_;
  std::vector<std::string> dirs_;
};

// Built on first use, which both benchmarks do before their timed loops, and removed when the
// static is destroyed at exit.
const Tree &tree() {
  static Tree t;
  return t;
}

constexpr int kBuf = 2 * 1024 * 1024;

uint64_t count_lines(const char *p, int n) {
  uint64_t c = 0;
  // Continues one past each newline until memchr finds no more. For "a\nb\n" it stops with a count
  // of 2. A line split between two reads counts once, in the read holding its newline.
  for (const char *e = p + n; (p = static_cast<const char *>(memchr(p, '\n', e - p))) != nullptr; p++) c++;
  return c;
}

void BM_RdirRecursiveStream(benchmark::State &state) {
  const Tree &t = tree();
  std::vector<char> buf(kBuf);
  for (auto _ : state) {
    librdir_param_t p = {};
    p.flags = RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE;
    p.timeout = 5000;
    librdir_ctx_t *ctx = librdir_open(t.root().c_str(), &p);
    if (ctx == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t lines = 0;
    for (;;) {
      int n = librdir_read_item_list(ctx, buf.data(), kBuf);
      if (n <= 0) break;
      lines += count_lines(buf.data(), n);
      // Two carriage returns at the end of a read mark the end of the whole stream.
      if (n >= 2 && buf[n - 1] == '\r' && buf[n - 2] == '\r') break;
    }
    librdir_close(ctx);
    // One "O" line per directory, one stat line per entry.
    if (lines != (uint64_t)kEntries + t.dirs().size() + 1) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RdirRecursiveStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RdirPerDirectoryStreams(benchmark::State &state) {
  const Tree &t = tree();
  std::vector<char> buf(kBuf);
  for (auto _ : state) {
    librdir_param_t p = {};
    p.flags = RDIR_FLAG_ON;
    p.timeout = 5000;
    librdir_ctx_t *ctx = librdir_open(t.root().c_str(), &p);
    if (ctx == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t lines = 0;
    size_t next = 0;
    for (;;) {
      int ends = 0;
      // A listing counts as finished after two reads that contain a carriage return; ends goes up
      // once per such read, however many it holds.
      while (ends < 2) {
        int n = librdir_read_item_list(ctx, buf.data(), kBuf);
        if (n <= 0) break;
        lines += count_lines(buf.data(), n);
        if (memchr(buf.data(), '\r', n) != nullptr) ends++;
      }
      // Stops after a failed or empty read, or once the root and all 420 directories have been
      // listed. Otherwise the next directory is requested, so one listing is read at a time.
      if (ends < 2 || next == t.dirs().size()) break;
      librdir_enum_dir(ctx, t.dirs()[next++].c_str());
    }
    librdir_close(ctx);
    if (lines != (uint64_t)kEntries) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RdirPerDirectoryStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

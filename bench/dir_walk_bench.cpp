// The sorted breadth-first walk against a plain nftw walk over the same tree
// of 100,000 entries, both with a stat record for every entry. The tree is
// made once under /tmp and removed at exit; every run after the first works
// from a warm cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "libpal/os/os_dir.h"

namespace {

constexpr int kTop = 20;       // directories below the root
constexpr int kSub = 20;       // directories below each of those
constexpr int kEntries = 100000;

class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/kmcp-dirbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root_ = tmpl;
    // Names in no particular order, so that sorting has work to do.
    std::mt19937 rng(7);
    const int dirs = kTop + kTop * kSub;
    const int files = kEntries - dirs;
    std::string path;
    int made = 0;
    for (int i = 0; i < kTop; i++) {
      std::string top = root_ + "/d" + std::to_string(rng() % 100000) + "_" + std::to_string(i);
      if (mkdir(top.c_str(), 0755) != 0) abort();
      for (int j = 0; j < kSub; j++) {
        std::string sub = top + "/s" + std::to_string(rng()) + "_" + std::to_string(j);
        if (mkdir(sub.c_str(), 0755) != 0) abort();
        const int leaf = i * kSub + j;
        const int n = files / (kTop * kSub) + (leaf < files % (kTop * kSub) ? 1 : 0);
        for (int k = 0; k < n; k++) {
          char name[64];
          snprintf(name, sizeof name, "/f%08x_%d.dat", (unsigned)rng(), k);
          path = sub + name;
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

 private:
  std::string root_;
};

const Tree &tree() {
  static Tree t;
  return t;
}

struct Counts {
  uint64_t entries = 0;
  int64_t bytes = 0;
};

int count_item(const char *, int event, int, const void *entry, void *user) {
  if (event != OS_LSDIR_ITEM) return 0;
  Counts *c = static_cast<Counts *>(user);
  c->entries++;
  c->bytes += static_cast<const os_dirent_t *>(entry)->st.size;
  return 0;
}

void BM_LsdirIterativeSort(benchmark::State &state) {
  const std::string &root = tree().root();
  for (auto _ : state) {
    Counts c;
    os_lsdir_iterative_sort(root.c_str(), 0, count_item, &c);
    if (c.entries != (uint64_t)kEntries) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(c.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LsdirIterativeSort)->Unit(benchmark::kMillisecond)->UseRealTime();

thread_local Counts t_nftw;

int nftw_item(const char *, const struct stat *st, int, struct FTW *ftw) {
  if (ftw->level == 0) return 0;  // the root is no entry of the walk either
  t_nftw.entries++;
  t_nftw.bytes += st->st_size;
  return 0;
}

// nftw with FTW_PHYS lstat's every entry by its full path and does not sort.
void BM_NftwStat(benchmark::State &state) {
  const std::string &root = tree().root();
  for (auto _ : state) {
    t_nftw = Counts();
    nftw(root.c_str(), nftw_item, 64, FTW_PHYS);
    if (t_nftw.entries != (uint64_t)kEntries) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(t_nftw.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_NftwStat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

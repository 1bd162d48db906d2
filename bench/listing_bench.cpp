// Listing text: writing and reading the 16-field stat line, 100,000 entries
// per iteration (one big directory), reported as lines per second. Names
// carry a few escaped bytes, as real trees do; every other file has a second
// hard link so that the reader's hard-link table is exercised too.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "librdir/rdir.h"

namespace {

// Builds one synthetic listing and times both directions of its text form. The encoder turns each
// record into a line in a reused string builder; the decoder parses text produced by that same
// encoder, so both cases work on the same entries. Records and text sit in function-local statics
// filled on the first call, which comes before the timed loops. Decoding runs with and without a
// hard-link table, so the difference shows what the table costs.
constexpr int kLines = 100000;

std::vector<os_dirent_t> &entries() {
  static std::vector<os_dirent_t> v;
  if (v.empty()) {
    v.resize(kLines);
    for (int i = 0; i < kLines; i++) {
      os_dirent_t &e = v[i];
      memset(&e, 0, sizeof e);
      // Every tenth name holds a real tab and every fiftieth also a backslash followed by x: entry
      // 10 gets the tab alone, entry 50 both.
      snprintf(e.name, sizeof e.name, "%s_%07d%s.dat", i % 10 == 0 ? "tab\tname" : "photo", i,
               i % 50 == 0 ? "\\x" : "");
      e.st.type = i % 20 == 0 ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_REG;
      e.st.mode = 0100644;
      e.st.size = 1000 + i * 37;
      e.st.mtime.sec = 1700000000 + i;
      e.st.ctime.sec = 1700000000 + i;
      e.st.atime.sec = 1700000000 + i;
      e.st.uid = 1000;
      e.st.gid = 1000;
      e.st.nlink = 2;
      // Neighbours share an inode number: entries 2 and 3 both get 100001. With the same device
      // and a link count of 2 they look like two names of one file.
      e.st.ino = 100000 + i / 2;
      e.st.dev = 0x801;
    }
  }
  return v;
}

const std::string &listing_text() {
  static std::string text;
  if (text.empty()) {
    str_builder_t *sb = str_builder_new();
    for (const os_dirent_t &e : entries()) {
      // Appending the whole builder each time relies on stat_2_str starting afresh per entry;
      // otherwise earlier lines would be copied again.
      stat_2_str(&e, 0, sb);
      text.append(sb->data, sb->len);
    }
    str_builder_free(sb);
  }
  return text;
}

void BM_StatLineEncode(benchmark::State &state) {
  const std::vector<os_dirent_t> &v = entries();
  str_builder_t *sb = str_builder_new();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const os_dirent_t &e : v) {
      stat_2_str(&e, 0, sb);
      // Sums over all iterations, so the total is later reported without multiplying.
      bytes += sb->len;
    }
    benchmark::DoNotOptimize(sb->data);
  }
  str_builder_free(sb);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLines,
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_StatLineDecode(benchmark::State &state) {
  const std::string &text = listing_text();
  const bool hardlinks = state.range(0) != 0;
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh copy, made while the clock is stopped, because a second parse
    // would meet text already cut.
    work = text;  // the reader cuts its text up in place
    hardlink_tab_t *tab = hardlinks ? hardlink_tab_new() : nullptr;
    uint64_t drop_files = 0, drop_dirs = 0;
    const stat_drop_ctx_t ctx{0, 1, &drop_files, &drop_dirs, "dir", tab};
    mstat_t *m = mstat_new(nullptr);
    state.ResumeTiming();
    if (str_2_stat(work.data(), hardlinks ? &ctx : nullptr, m) != 0) state.SkipWithError("listing refused");
    uint32_t n = 0;
    benchmark::DoNotOptimize(mstat_get_item(m, &n));
    state.PauseTiming();
    if (n != static_cast<uint32_t>(kLines)) state.SkipWithError("lines lost");
    mstat_free(m);
    hardlink_tab_free(tab);
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLines,
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_StatLineEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatLineDecode)->Arg(0)->Arg(1)->ArgName("hardlinks")->Unit(benchmark::kMillisecond);

}  // namespace

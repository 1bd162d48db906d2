// Batch commands from a peer run by the batch file-operation service in a
// scratch directory. Whatever the lists say, nothing outside the scratch
// directory may change: beside it lie a sentinel file and a directory with a
// victim file, and inside it symbolic links lead to both.
#include "fuzz_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "librdir/mfile.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMax = 4096;

struct Snap {
  std::set<std::string> base_names;
  struct stat base, sentinel, outside, victim;
  std::string sentinel_text, victim_text;
};

std::string read_all(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == NULL) return "<missing>";
  char b[256];
  size_t k;
  while ((k = fread(b, 1, sizeof b, f)) > 0) s.append(b, k);
  fclose(f);
  return s;
}

void put(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != NULL);
  fputs(text, f);
  fclose(f);
}

Snap snap(const std::string &base) {
  Snap s;
  for (const auto &e : fs::directory_iterator(base)) s.base_names.insert(e.path().filename());
  FUZZ_CHECK(lstat(base.c_str(), &s.base) == 0);
  FUZZ_CHECK(lstat((base + "/sentinel").c_str(), &s.sentinel) == 0);
  FUZZ_CHECK(lstat((base + "/outside").c_str(), &s.outside) == 0);
  FUZZ_CHECK(lstat((base + "/outside/victim").c_str(), &s.victim) == 0);
  s.sentinel_text = read_all(base + "/sentinel");
  s.victim_text = read_all(base + "/outside/victim");
  return s;
}

bool same(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  static std::string base, scratch;
  static libmfile_ctx_t *ctx = NULL;
  static Snap before;
  if (ctx == NULL) {
    char tmpl[] = "/tmp/kmcp-batch-fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != NULL);
    base = tmpl;
    scratch = base + "/scratch";
    FUZZ_CHECK(mkdir(scratch.c_str(), 0755) == 0);
    FUZZ_CHECK(mkdir((base + "/outside").c_str(), 0755) == 0);
    put(base + "/sentinel", "keep\n");
    put(base + "/outside/victim", "victim\n");
    libmfile_param_t p;
    memset(&p, 0, sizeof p);
    p.max_mfile_size = kMax;
    p.timeout = 20;
    p.del_flag = 1;
    p.uid = -1;
    p.gid = -1;
    p.file_mode = 0644;
    p.dir_mode = 0755;
    ctx = libmfile_open(&p);
    FUZZ_CHECK(ctx != NULL);
    before = snap(base);
  }

  // A fresh scratch directory with its two links out.
  for (const auto &e : fs::directory_iterator(scratch)) fs::remove_all(e.path());
  FUZZ_CHECK(symlink("../outside", (scratch + "/dlink").c_str()) == 0);
  FUZZ_CHECK(symlink("../sentinel", (scratch + "/flink").c_str()) == 0);
  FUZZ_CHECK(mkdir((scratch + "/sub").c_str(), 0755) == 0);
  put(scratch + "/sub/f", "data\n");

  FuzzIn in(data, n);
  const int cmd = 1 + in.byte() % 10;
  const std::string list = in.rest();
  FUZZ_CHECK(libmfile_call_cmd(ctx, cmd, scratch.c_str(), list.c_str()) == 0);
  // Let the request finish; its replies are not looked at (the lists are
  // the peer data here) and go before the next input.
  FUZZ_CHECK(cmder_wait_idle(ctx->cmder, 5000) == 0);
  qbuf_clear(ctx->reply_queue);

  const Snap after = snap(base);
  FUZZ_CHECK(after.base_names == before.base_names);
  FUZZ_CHECK(same(after.base, before.base));
  FUZZ_CHECK(same(after.sentinel, before.sentinel));
  FUZZ_CHECK(same(after.outside, before.outside));
  FUZZ_CHECK(same(after.victim, before.victim));
  FUZZ_CHECK(after.sentinel_text == before.sentinel_text);
  FUZZ_CHECK(after.victim_text == before.victim_text);
  return 0;
}

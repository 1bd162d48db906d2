/*
 * Tests the INI back end directly through its ini_conf_* functions, which work on an untyped
 * handle. The path runs from probing a name, through opening a file or a string and editing
 * entries, to saving and reading back. Obj closes each handle it holds. The fixture collects the
 * parser's error text in err_ through a global hook, and global state is reset after each test so
 * that none leaks into the next. File tests work in a temporary directory and compare exact bytes,
 * modes and links.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"
#include "support/fixtures.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace ini_conf_test {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

// The error hook is a plain function pointer and cannot carry the fixture, so this points at the
// running test's string. It must be set before the hook can fire.
std::string *g_err_sink;
int CaptureErr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  // Messages longer than 511 characters are cut, so an expected text with a long path in it has to
  // stay below that.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *g_err_sink += buf;
  return 0;
}

class IniConf : public ::testing::Test {
 protected:
  void SetUp() override {
    g_err_sink = &err_;
    iniparser_set_err_proc(CaptureErr);
  }
  // Runs before err_ is destroyed, so the hook is gone before the string it writes to.
  void TearDown() override {
    iniparser_set_err_proc(NULL);
    g_ini_dat_decode = NULL;
  }
  TempDir dir_;
  std::string err_;
};

// The handle is a void pointer, which unique_ptr cannot delete by itself.
struct Closer {
  void operator()(void *o) const { ini_conf_close(o); }
};
using Obj = std::unique_ptr<void, Closer>;

// Frees the vector after copying, so callers must not use it again. NULL gives an empty string.
std::string Vec(str_vector_t *v) {
  std::string out;
  for (uint32_t i = 0; v != NULL && i < v->count; ++i) out += std::string(v->items[i]) + ",";
  str_vector_free(v);
  return out;
}

TEST_F(IniConf, ProbeAcceptsIniLikeNamesInAnyCase) {
  struct {
    const char *name;
    int result;
  } cases[] = {{"a.ini", 0}, {"A.INI", 0}, {"x/y.kmi", 0}, {"b.Inf", 0}, {"c.cfg", 0}, {"d.DAT", 0},
               {"e.txt", 1}, {"ini", 1},   {"f.ini.bak", 1}, {"", 1}};
  // 0 means accepted. Only the last extension counts, so "f.ini.bak" is refused, and so is "ini",
  // which has no dot.
  for (const auto &c : cases) EXPECT_EQ(ini_conf_probe(c.name), c.result) << c.name;
  EXPECT_EQ(ini_conf_probe(NULL), 1);
  const conf_ops_t *ops = ini_conf_ops_init();
  EXPECT_EQ(ops->type, 0);
  EXPECT_EQ(ops->probe, ini_conf_probe);
  EXPECT_EQ(ops->save, ini_conf_save);
}

TEST_F(IniConf, OpenOfAMissingFileFailsUnlessCreated) {
  std::string path = dir_ / "new.ini";
  // With the create flag at 0 a missing file is an error, and the attempt must not leave a file
  // behind.
  EXPECT_EQ(ini_conf_open(path.c_str(), 0), nullptr);
  EXPECT_EQ(err_, "iniparser: cannot open " + path + "\n");
  EXPECT_FALSE(PathExists(path));
  Obj o(ini_conf_open(path.c_str(), 1));
  ASSERT_NE(o, nullptr);
  // Creating writes nothing into the file; the byte-order mark comes only with a save.
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Vec(ini_conf_get_secs(o.get())), "");
}

TEST_F(IniConf, CreateLeavesAnExistingFileAlone) {
  std::string path = dir_ / "old.ini";
  WriteFile(path, "[s]\nk=v\n", 0200);  // readable by root all the same
  Obj o(ini_conf_open(path.c_str(), 1));
  ASSERT_NE(o, nullptr);
  // The unchanged text shows that the create flag does not truncate a file that exists.
  EXPECT_EQ(ReadFile(path), "[s]\nk=v\n");
}

TEST_F(IniConf, DirectoryDoesNotLoad) {
  EXPECT_EQ(ini_conf_open(dir_.path().c_str(), 0), nullptr);
  EXPECT_NE(err_.find("iniparser: cannot open"), std::string::npos);
}

TEST_F(IniConf, EndlessSourceStopsAtTheSizeLimit) {
  std::string path = dir_ / "zero.ini";
  // /dev/zero never reaches end of file, so loading ends only if the bytes read are counted. The
  // limit is 64 * 1024 * 1024 = 67108864.
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  LogCapture cap;
  EXPECT_EQ(ini_conf_open(path.c_str(), 0), nullptr);
  EXPECT_TRUE(cap.contains(path + ": larger than 67108864 bytes, not loaded")) << cap.text();
}

TEST_F(IniConf, SyntaxErrorNamesThePath) {
  std::string path = dir_ / "bad.ini";
  WriteFile(path, "[s]\nk=v\ngarbage\n");
  LogCapture cap;
  Obj o(ini_conf_open(path.c_str(), 0));
  // A bad line is logged with its number and skipped; the open still succeeds and the lines before
  // it are kept.
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(cap.contains(path + ":3: line skipped")) << cap.text();
  EXPECT_STREQ(ini_conf_get(o.get(), "s", "k", NULL), "v");
}

TEST_F(IniConf, GetSetAndTheSectionEntry) {
  Obj o(ini_conf_open_str("[a]\nx=1\n"));
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(ini_conf_get(o.get(), "a", "x", "def"), "1");
  EXPECT_STREQ(ini_conf_get(o.get(), "a", "y", "def"), "def");
  EXPECT_STREQ(ini_conf_get(o.get(), NULL, "y", "def"), "def");
  ASSERT_EQ(ini_conf_set(o.get(), "b", "y", "2"), 0);
  // Setting a key in an unknown section also adds the section's own entry, without which "b" would
  // not be listed.
  EXPECT_EQ(Vec(ini_conf_get_secs(o.get())), "a,b,");
  EXPECT_STREQ(ini_conf_get(o.get(), "b", "y", NULL), "2");
  ASSERT_EQ(ini_conf_set(o.get(), "a", "x", "3"), 0);
  EXPECT_STREQ(ini_conf_get(o.get(), "a", "x", NULL), "3");
}

TEST_F(IniConf, SetRefusesWhatTheFileCannotHold) {
  Obj o(ini_conf_open_str(""));
  // Each refused string would read back differently: a line break in a value could start a new
  // section, "=" would end the key early, "]" would end the section name, and a tab is the
  // separator inside stored keys.
  struct {
    const char *sec, *key, *value;
  } refused[] = {{"a", "k", "v\n[evil]\nk=v"}, {"a", "k", "v\r"}, {"a\nb", "k", "v"}, {"a", "k=x", "v"},
                 {"a", "k\ty", "v"},            {"a]", "k", "v"},  {"a\tb", "k", "v"}};
  LogCapture cap;
  for (const auto &r : refused) EXPECT_EQ(ini_conf_set(o.get(), r.sec, r.key, r.value), -1) << r.sec << r.key;
  // A refused set must not leave an empty section "a" behind.
  EXPECT_EQ(Vec(ini_conf_get_secs(o.get())), "");
  EXPECT_EQ(ini_conf_set(o.get(), "a", "k", "v ; # ' \" \\"), 0);
}

TEST_F(IniConf, ListsSkipEmptyAndRepeatedNames) {
  // "top" stands before any section and "[]" has no name, so neither adds to the section list. The
  // second "[a]" continues the first, which gives the keys x, y, z.
  Obj o(ini_conf_open_str("top=1\n[a]\nx=1\ny=2\n[]\n[b]\n[a]\nz=3\n"));
  EXPECT_EQ(Vec(ini_conf_get_secs(o.get())), "a,b,");
  EXPECT_EQ(Vec(ini_conf_get_keys(o.get(), "a")), "x,y,z,");
  EXPECT_EQ(Vec(ini_conf_get_keys(o.get(), "b")), "");
  EXPECT_EQ(Vec(ini_conf_get_keys(o.get(), "none")), "");
}

TEST_F(IniConf, DeleteAndRename) {
  Obj o(ini_conf_open_str("[log]\nlevel=3\nfile=x\n[logx]\nlevel=4\n"));
  EXPECT_EQ(ini_conf_del_key(o.get(), "log", "file"), 0);
  EXPECT_EQ(ini_conf_del_key(o.get(), "log", "file"), -1);
  // Refused because "logx" exists; the next rename shows that "log" is still intact.
  EXPECT_EQ(ini_conf_rename_sec(o.get(), "log", "logx"), -1);
  EXPECT_EQ(ini_conf_rename_sec(o.get(), "log", "old"), 0);
  EXPECT_STREQ(ini_conf_get(o.get(), "old", "level", NULL), "3");
  EXPECT_EQ(ini_conf_del_sec(o.get(), "old"), 0);
  // A missing section gives -2, a missing key -1 as above.
  EXPECT_EQ(ini_conf_del_sec(o.get(), "old"), -2);
  EXPECT_EQ(Vec(ini_conf_get_secs(o.get())), "logx,");
  LogCapture cap;
  EXPECT_EQ(ini_conf_rename_key(o.get(), "logx", "level", "lvl"), 0);
  EXPECT_TRUE(cap.contains("noimpl\n"));
  EXPECT_STREQ(ini_conf_get(o.get(), "logx", "level", NULL), "4");
}

TEST_F(IniConf, SaveWritesByteOrderMarkAndTheTextAndReadsBackTheSame) {
  std::string path = dir_ / "c.ini";
  WriteFile(path, kBom + "# top\n[s]\nk = v ; note\n\n[t]\nq=\"a;b\"\n# tail\n");
  Obj o(ini_conf_open(path.c_str(), 0));
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(ini_conf_set(o.get(), "t", "new", "n"), 0);
  ASSERT_EQ(ini_conf_save(o.get()), 0);
  const std::string saved = ReadFile(path);
  // The note after the semicolon and the blanks around "=" are lost. The quotes stay, because
  // without them ";b" would be read as a comment next time. The new key goes to the end of its
  // section, ahead of the closing comment.
  EXPECT_EQ(saved, kBom + "# top\n[s]\nk=v\n\n[t]\nq=\"a;b\"\nnew=n\n# tail\n");
  Obj back(ini_conf_open(path.c_str(), 0));
  ASSERT_NE(back, nullptr);
  // The file now starts with a byte-order mark. If loading did not strip it, this second save
  // would write two.
  ASSERT_EQ(ini_conf_save(back.get()), 0);
  EXPECT_EQ(ReadFile(path), saved) << "only one byte-order mark";
  // No temporary is left beside the file.
  int entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename() != "";
  EXPECT_EQ(entries, 1);
}

TEST_F(IniConf, SaveKeepsModeAndLinks) {
  std::string real = dir_ / "real.ini";
  std::string link = dir_ / "link.ini";
  WriteFile(real, "[s]\nk=1\n", 0640);
  // The target is relative, so it is resolved from the directory of the link.
  ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
  Obj o(ini_conf_open(link.c_str(), 0));
  ASSERT_NE(o, nullptr);
  ini_conf_set(o.get(), "s", "k", "2");
  ASSERT_EQ(ini_conf_save(o.get()), 0);
  // Replacing the file at the link's own path would turn the link into a regular file, so the save
  // has to follow it to the target.
  EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
  EXPECT_EQ(Stat(real).st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(real), kBom + "[s]\nk=2\n\n");
}

TEST_F(IniConf, SaveOfTextFails) {
  Obj o(ini_conf_open_str("[s]\nk=v\n"));
  // A handle made from a string has no path to write to.
  EXPECT_EQ(ini_conf_save(o.get()), -1);
  EXPECT_EQ(ini_conf_save(NULL), -1);
}

TEST_F(IniConf, FailedSaveLeavesTheFileAsItWas) {
  chmod(dir_.path().c_str(), 0755);
  std::string sub = dir_ / "ro";
  MakeDir(sub, 0777);
  std::string path = sub + "/c.ini";
  WriteFile(path, "[s]\nk=old\n", 0666);
  // The directory allows no new entries while the file itself stays writable for everyone. The
  // save must still fail, which shows that it does not overwrite the file in place.
  chmod(sub.c_str(), 0555);
  struct Arg {
    const char *path;
  } arg{path.c_str()};
  // Root ignores these permission bits, so the save runs as another user. The codes tell the
  // failures apart: 10 means that the open failed, 11 that the save did not return -1.
  int rc = RunAsNobody(
      [](void *p) -> int {
        const char *path = static_cast<Arg *>(p)->path;
        void *o = ini_conf_open(path, 0);
        if (o == NULL) return 10;
        ini_conf_set(o, "s", "k", "new");
        int r = ini_conf_save(o);
        ini_conf_close(o);
        return r == -1 ? 0 : 11;
      },
      &arg);
  // Write permission comes back so that the directory can be emptied again.
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "[s]\nk=old\n");
}

TEST_F(IniConf, DatFilesNeedADecoder) {
  std::string path = dir_ / "x.dat";
  std::string plain = "[s]\nk=v\n";
  std::string coded = plain + "!";
  for (char &c : coded) c ^= 0x5a;
  WriteFile(path, coded);
  EXPECT_EQ(ini_conf_open(path.c_str(), 0), nullptr);
  // XOR with the same byte undoes itself, so this decodes in place what the loop above encoded.
  g_ini_dat_decode = [](void *data, unsigned len) {
    for (unsigned i = 0; i < len; ++i) static_cast<char *>(data)[i] ^= 0x5a;
  };
  Obj o(ini_conf_open(path.c_str(), 0));
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(ini_conf_get(o.get(), "s", "k", NULL), "v");
  // The decoder is still set here, so the refusal comes from the length alone.
  WriteFile(path, "x");
  EXPECT_EQ(ini_conf_open(path.c_str(), 0), nullptr) << "fewer than 2 bytes";
}

TEST_F(IniConf, DumpWritesTheFileTextToStandardOutput) {
  Obj o(ini_conf_open_str("[s]\nk=v\n"));
  // Capture has to start before the dump, since only output written after this point is collected.
  testing::internal::CaptureStdout();
  ini_conf_dump(o.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[s]\nk=v\n\n");
}

}  // namespace
}  // namespace ini_conf_test

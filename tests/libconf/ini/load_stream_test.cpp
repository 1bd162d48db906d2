// Reading an ini text through a buffered stream.
#include <gtest/gtest.h>

#include <string>

#include "libconf/ini/ini.h"
#include "libpal/vfile/vfile.h"
#include "support/fixtures.h"

namespace {

TEST(IniLoadStream, StreamIsReadToItsEndAndParsed) {
  TempDir dir;
  const std::string path = dir.path() + "/a.ini";
  // More than one read chunk, so the stream is read on past the first piece.
  std::string text = "[log]\nlevel = info\n";
  for (int i = 0; i < 400; i++) text += "k" + std::to_string(i) + " = " + std::string(20, 'v') + "\n";
  WriteFile(path, text);
  VFILE *in = kmopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  ini_dict_t *d = iniparser_load_all(in);
  kmclose(in);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(iniparser_get_str(d, "log\tlevel", nullptr), "info");
  EXPECT_STREQ(iniparser_get_str(d, "log\tk399", nullptr), std::string(20, 'v').c_str());
  iniparser_free(d);
}

TEST(IniLoadStream, NullStreamGivesNull) { EXPECT_EQ(iniparser_load_all(nullptr), nullptr); }

}  // namespace

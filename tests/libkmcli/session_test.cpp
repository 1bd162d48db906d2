#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kmcli_fixture.h"
#include "libkmcli/kmcli.h"
#include "libpal/basic/verr.h"
#include "support/fixtures.h"

namespace {

using Session = KmcliTest;

conf_client_info_t Kmp(const char *ip, int use_ssl, const char *port, const char *user, const char *pwd,
                       const char *proxy = "") {
  conf_client_info_t info;
  memset(&info, 0, sizeof info);
  info.prot = CONF_CLIENT_PROT_KMP;
  snprintf(info.name, sizeof info.name, "s");
  info.use_ssl = (uint8_t)use_ssl;
  snprintf(info.ip, sizeof info.ip, "%s", ip);
  snprintf(info.port, sizeof info.port, "%s", port);
  snprintf(info.user, sizeof info.user, "%s", user);
  snprintf(info.pwd, sizeof info.pwd, "%s", pwd);
  snprintf(info.proxy, sizeof info.proxy, "%s", proxy);
  return info;
}

std::string ToUrl(const conf_client_info_t &info) {
  char out[KM_CONF_URL_SIZE] = "untouched";
  conf_client_info_to_url(&info, out, sizeof out);
  return out;
}

TEST(SessionUrl, IsBuiltFromTheRecord) {
  struct Case {
    conf_client_info_t info;
    const char *want;
  } cases[] = {
      {Kmp("fe80__1", 1, "6686", "", ""), "kmps://[fe80::1]:6686"},
      {Kmp("fe80__1", 1, "KMPS_DEF_PORT", "", ""), "kmps://[fe80::1]"},
      {Kmp("h", 0, "KMP_DEF_PORT", "", ""), "kmp://h"},
      {Kmp("h", 0, "KMPS_DEF_PORT", "", ""), "kmp://h:KMPS_DEF_PORT"},
      {Kmp("h", 2, "KMPS_DEF_PORT", "", ""), "kmps://h:KMPS_DEF_PORT"},
      {Kmp("h", 0, "", "", "secret"), "kmp://h"},
      {Kmp("h", 0, "", "u", ""), "kmp://u@h"},
      {Kmp("10.0.0.1", 0, "7", "u", "p"), "kmp://u:p@10.0.0.1:7"},
      // The URL parser decodes "%XX" in user and password: what the ini
      // holds as typed is encoded.
      {Kmp("h", 0, "", "100%al", "p@ss:w/rd#"), "kmp://100%25al:p%40ss%3Aw%2Frd%23@h"},
      {Kmp("h", 0, "", "", "", "my proxy"), "kmp://h?proxy=my%20proxy"},
  };
  for (const auto &c : cases) EXPECT_EQ(ToUrl(c.info), c.want);

  conf_client_info_t other;
  memset(&other, 0, sizeof other);
  snprintf(other.name, sizeof other.name, "lan");
  other.prot = CONF_CLIENT_PROT_NET;
  EXPECT_EQ(ToUrl(other), "net://lan");
  other.prot = CONF_CLIENT_PROT_LOC;
  EXPECT_EQ(ToUrl(other), "loc://");
  other.prot = 7;
  EXPECT_EQ(ToUrl(other), "untouched");
}

TEST_F(Session, KmpSessionIsReadWithItsDefaults) {
  UseIni("[session/box]\nprot=kmp\nip=fe80__1\nuse_ssl=1\nport=6686\n");
  conf_client_info_t info;
  vperror_t err{};
  ASSERT_EQ(conf_client_get_info("box", &info, &err), 0) << err.msg;
  EXPECT_EQ(info.prot, CONF_CLIENT_PROT_KMP);
  EXPECT_STREQ(info.name, "box");
  EXPECT_EQ(info.use_ssl, 1);
  EXPECT_STREQ(info.ip, "fe80__1");
  EXPECT_STREQ(info.port, "6686");
  EXPECT_STREQ(info.user, "");
  EXPECT_STREQ(info.bs, "2M");
  EXPECT_STREQ(info.fmod, "644");
  EXPECT_STREQ(info.dmod, "755");
  EXPECT_STREQ(info.proxy, "");
  char url[KM_CONF_URL_SIZE];
  ASSERT_EQ(conf_client_get_url("box", url, &err), 0);
  EXPECT_STREQ(url, "kmps://[fe80::1]:6686");
}

TEST_F(Session, LookupFailuresAreRecorded) {
  UseIni(
      "[session/noprot]\nip=h\n"
      "[session/ftp]\nprot=ftp\n"
      "[session/noip]\nprot=kmp\n"
      "[session/empty]\nprot=\n"
      "[session/longip]\nprot=kmp\nip=" +
      std::string(300, 'h') +
      "\n"
      "[session/longpwd]\nprot=kmp\nip=h\npwd=" +
      std::string(256, 'p') + "\n");
  struct Case {
    const char *name;
    std::string msg;
  } cases[] = {
      {"noprot", "'noprot' does not exist"},
      {"missing", "'missing' does not exist"},
      {"ftp", "Unsupported protocol [ftp]"},
      {"empty", "Unsupported protocol []"},
      {"noip", "Failed to get ip"},
      {"longip", dir_ / "km_client.ini" + ": [session/longip] ip is too long"},
      {"longpwd", dir_ / "km_client.ini" + ": [session/longpwd] pwd is too long"},
  };
  for (const auto &c : cases) {
    LogCapture quiet;
    conf_client_info_t info;
    vperror_t err{};
    EXPECT_EQ(conf_client_get_info(c.name, &info, &err), -1) << c.name;
    EXPECT_EQ(err.code, VERR_GENERAL) << c.name;
    EXPECT_EQ(std::string(err.msg), c.msg);
  }
  conf_client_info_t info;
  LogCapture quiet;
  EXPECT_EQ(conf_client_get_info(std::string(300, 'n').c_str(), &info, nullptr), -1);
  EXPECT_EQ(conf_client_get_info(nullptr, &info, nullptr), -1);
}

TEST_F(Session, MissingFileIsALoadFailure) {
  UseIni("");
  ASSERT_EQ(unlink(g_conf_client_file), 0);
  vperror_t err{};
  conf_client_info_t info;
  EXPECT_EQ(conf_client_get_info("x", &info, &err), -1);
  EXPECT_EQ(std::string(err.msg), "conf_load [" + dir_ / "km_client.ini" + "] failed");
}

TEST_F(Session, MalformedOptionalFieldsFallBackToTheirDefaults) {
  UseIni("[session/s]\nprot=kmp\nip=h\nbs=123456789\nfmod=0644\ndmod=7x7\nuse_ssl=yes\n");
  LogCapture cap;
  conf_client_info_t info;
  ASSERT_EQ(conf_client_get_info("s", &info, nullptr), 0);
  EXPECT_STREQ(info.bs, "2M");
  EXPECT_STREQ(info.fmod, "644");
  EXPECT_STREQ(info.dmod, "755");
  EXPECT_EQ(info.use_ssl, 0);
  std::string file = dir_ / "km_client.ini";
  EXPECT_TRUE(cap.contains(file + ": [session/s] bs: value of 9 characters is longer than 7, using the default"))
      << cap.text();
  EXPECT_TRUE(cap.contains(file + ": [session/s] dmod=[7x7] is not an octal mode, using 755")) << cap.text();
  EXPECT_TRUE(cap.contains(file + ": [session/s] use_ssl=[yes] is not a whole number, using 0")) << cap.text();
}

TEST_F(Session, UrlsAreResolved) {
  UseIni(
      "[session/srv]\nprot=kmp\nip=h\nport=7\nuser=u\npwd=p\nproxy=px\n"
      "[session/here]\nprot=loc\n"
      "[session/lan]\nprot=net\n");
  struct Case {
    const char *in;
    const char *want;
  } cases[] = {
      {"///srv/data/x?pack=none", "kmp://u:p@h:7/data/x?proxy=px&pack=none"},
      {"///srv", "kmp://u:p@h:7/?proxy=px"},
      {"\\\\\\srv\\d", "kmp://u:p@h:7/d?proxy=px"},
      {"///here/data/x", "/data/x"},
      {"///here/data/x?a=1", "/data/x?a=1"},
      {"///lan/share", "net://lan/share"},
      {"  \"C:\\a\\b\"  ", "C:/a/b"},
      {"kmp://h/x?q=1", "kmp://h/x?q=1"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[KM_CONF_URL_SIZE] = "junk";
    vperror_t err{};
    EXPECT_EQ(conf_client_url_resolve(c.in, out, &err), 0) << c.in << ": " << err.msg;
    EXPECT_STREQ(out, c.want) << c.in;
    char inplace[KM_CONF_URL_SIZE];
    snprintf(inplace, sizeof inplace, "%s", c.in);
    EXPECT_EQ(conf_client_url_resolve_inplace(inplace, nullptr), 0);
    EXPECT_STREQ(inplace, c.want) << c.in;
  }
}

TEST_F(Session, ResolveFailuresLeaveTheTextAlone) {
  UseIni("[session/srv]\nprot=kmp\nip=h\n");
  char url[KM_CONF_URL_SIZE] = "///nope/x";
  vperror_t err{};
  LogCapture quiet;
  EXPECT_EQ(conf_client_url_resolve_inplace(url, &err), -1);
  EXPECT_STREQ(url, "///nope/x");
  EXPECT_STREQ(err.msg, "'nope' does not exist");

  // The session's URL is one character longer than its reference.
  std::string huge = "///srv/" + std::string(KM_CONF_URL_SIZE - 1 - 7, 'p');
  char out[KM_CONF_URL_SIZE];
  EXPECT_EQ(conf_client_url_resolve(huge.c_str(), out, &err), -1);
  EXPECT_STREQ(out, "");
  std::string too_long(KM_CONF_URL_SIZE, 'x');
  EXPECT_EQ(conf_client_url_resolve(too_long.c_str(), out, &err), -1);

  // A "%" in the user part that starts no escape: named without the password.
  err = vperror_t{};
  EXPECT_EQ(conf_client_url_resolve("kmp://alice:50%off@h:7/x", out, &err), -1);
  EXPECT_EQ(err.code, VERR_INVALID_PARAM);
  EXPECT_STREQ(err.msg, "url [kmp://alice@h:7/x]: a \"%\" in the user or password must be followed by two hex "
                        "digits (\"%25\" is a \"%\" itself)");
}

TEST_F(Session, WrittenSessionsReadBack) {
  UseIni("[conf]\nread_timeout=9\n");
  conf_client_info_t in = Kmp("fe80__2", 1, "KMPS_DEF_PORT", "me", "pw", "px");
  snprintf(in.name, sizeof in.name, "box");
  snprintf(in.bs, sizeof in.bs, "64K");
  snprintf(in.fmod, sizeof in.fmod, "600");
  snprintf(in.dmod, sizeof in.dmod, "700");
  ASSERT_EQ(conf_client_set_info(nullptr, &in), 0);
  conf_client_info_t back;
  ASSERT_EQ(conf_client_get_info("box", &back, nullptr), 0);
  EXPECT_EQ(memcmp(&in, &back, sizeof in), 0);
  EXPECT_EQ(km_conf_get_int("read_timeout"), 9);

  conf_client_info_t net;
  memset(&net, 0, sizeof net);
  net.prot = CONF_CLIENT_PROT_NET;
  snprintf(net.name, sizeof net.name, "lan");
  ASSERT_EQ(conf_client_set_info(nullptr, &net), 0);
  ASSERT_EQ(conf_client_get_info("lan", &back, nullptr), 0);
  EXPECT_EQ(back.prot, CONF_CLIENT_PROT_NET);
}

TEST_F(Session, RefusedSessionsLeaveTheFileUnchanged) {
  UseIni("[conf]\n");
  conf_client_info_t bad_prot = Kmp("h", 0, "", "", "");
  bad_prot.prot = CONF_CLIENT_PROT_LOC;
  conf_client_info_t bad_value = Kmp("h", 0, "", "u", "p\n[conf]");
  conf_client_info_t bad_name = Kmp("h", 0, "", "", "");
  snprintf(bad_name.name, sizeof bad_name.name, "a]b");
  LogCapture cap;
  EXPECT_EQ(conf_client_set_info(nullptr, &bad_prot), -1);
  EXPECT_TRUE(cap.contains("cc->prot=2 error\n")) << cap.text();
  EXPECT_EQ(conf_client_set_info(nullptr, &bad_value), -1);
  EXPECT_EQ(conf_client_set_info(nullptr, &bad_name), -1);
  EXPECT_EQ(Ini(), "[conf]\n");
}

TEST_F(Session, ExistDeleteAndRename) {
  UseIni("[session/a]\nprot=net\n[session/b]\nprot=loc\n");
  EXPECT_EQ(conf_client_is_exist("a"), 1);
  EXPECT_EQ(conf_client_is_exist("z"), 0);
  ASSERT_EQ(conf_client_copy_move("a", "c"), 0);
  EXPECT_EQ(conf_client_is_exist("a"), 0);
  EXPECT_EQ(conf_client_is_exist("c"), 1);
  {
    LogCapture quiet;
    EXPECT_EQ(conf_client_copy_move("c", "b"), -1);  // the target exists
    EXPECT_EQ(conf_client_copy_move("gone", "d"), -1);
  }
  EXPECT_EQ(conf_client_is_exist("c"), 1);
  ASSERT_EQ(conf_client_del("c"), 0);
  EXPECT_EQ(conf_client_is_exist("c"), 0);
  EXPECT_EQ(conf_client_is_exist("b"), 1);
  ASSERT_EQ(unlink(g_conf_client_file), 0);
  EXPECT_EQ(conf_client_del("b"), -1);
  EXPECT_FALSE(PathExists(g_conf_client_file));
}

void Collect(void *user, const char *name, int prot) {
  static_cast<std::vector<std::pair<std::string, int>> *>(user)->emplace_back(name, prot);
}

TEST_F(Session, WalkOfAnEmptyFileReportsOnlyLocalhost) {
  UseIni("");
  std::vector<std::pair<std::string, int>> seen;
  ASSERT_EQ(conf_walk_item(Collect, &seen), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("localhost"), CONF_CLIENT_PROT_LOC));
  EXPECT_EQ(conf_client_is_exist("network"), 1);
}

TEST_F(Session, WalkFollowsTheFileAndSkipsWhatDoesNotRead) {
  UseIni(
      "[session/one]\nprot=kmp\nip=h\n"
      "[session/_Quick_Connection]\nprot=kmp\nip=q\n"
      "[other]\nk=v\n"
      "[session/broken]\nprot=zz\n"
      "[session/two]\nprot=net\n");
  std::vector<std::pair<std::string, int>> seen;
  LogCapture quiet;
  ASSERT_EQ(conf_walk_item(Collect, &seen), 0);
  std::vector<std::pair<std::string, int>> want = {
      {"one", CONF_CLIENT_PROT_KMP}, {"two", CONF_CLIENT_PROT_NET}, {"localhost", CONF_CLIENT_PROT_LOC}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(conf_walk_item(nullptr, nullptr), -1);
}

}  // namespace

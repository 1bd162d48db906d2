#include "libpal/string/url.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace url_test {
namespace {

struct Fields {
  const char *protocol, *user, *passwd, *host;
  uint16_t port;
  const char *path, *query, *hash;
};

struct ParseCase {
  const char *text;
  Fields want;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, GrammarGivesTheFields) {
  const ParseCase &c = GetParam();
  LogCapture cap;  // the port overflow case logs
  url_t u;
  char buf[URL_TEXT_SIZE];
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, c.text), 0) << cap.text();
  EXPECT_STREQ(u.protocol, c.want.protocol);
  EXPECT_STREQ(u.user, c.want.user);
  EXPECT_STREQ(u.passwd, c.want.passwd);
  EXPECT_STREQ(u.host, c.want.host);
  EXPECT_EQ(u.port, c.want.port);
  EXPECT_STREQ(u.path, c.want.path);
  EXPECT_STREQ(u.query, c.want.query);
  EXPECT_STREQ(u.hash, c.want.hash);
  EXPECT_EQ(u.buf, buf);
  EXPECT_EQ(u.buf_size, static_cast<int>(sizeof buf));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParse,
    ::testing::Values(
        ParseCase{"kmps://bob@[fe80::1]:7000/data/x?read_timeout=30#top",
                  {"kmps", "bob", "", "fe80::1", 7000, "/data/x", "read_timeout=30", "top"}},
        ParseCase{"kmps://bob:s3:cret@srv/x", {"kmps", "bob", "s3:cret", "srv", 0, "/x", "", ""}},
        ParseCase{"kmp://bob:@srv", {"kmp", "bob", "", "srv", 0, "/", "", ""}},
        ParseCase{"kmp://srv", {"kmp", "", "", "srv", 0, "/", "", ""}},
        ParseCase{"C:\\dir\\f.txt", {"file", "", "", "", 0, "C:/dir/f.txt", "", ""}},
        ParseCase{"///backup/dir?x=1", {"name", "", "", "backup", 0, "/dir", "x=1", ""}},
        // An "@" past the first "/", "?" or "#" is not the end of the user.
        ParseCase{"kmp://h/a@b", {"kmp", "", "", "h", 0, "/a@b", "", ""}},
        ParseCase{"kmp://host:1234/x@y", {"kmp", "", "", "host", 1234, "/x@y", "", ""}},
        ParseCase{"kmp://srv:6688/d?proxy_url=http://u:p@px:3128",
                  {"kmp", "", "", "srv", 6688, "/d", "proxy_url=http://u:p@px:3128", ""}},
        ParseCase{"kmp://srv:6688?proxy_url=http://u:p@px:3128",
                  {"kmp", "", "", "srv", 6688, "/", "proxy_url=http://u:p@px:3128", ""}},
        ParseCase{"kmps://bob:pw@srv:7000/d?proxy_url=socks5://u:p@px:1080",
                  {"kmps", "bob", "pw", "srv", 7000, "/d", "proxy_url=socks5://u:p@px:1080", ""}},
        ParseCase{"kmp://srv/p#a@b", {"kmp", "", "", "srv", 0, "/p", "", "a@b"}},
        ParseCase{"kmp://bob@srv?a=1@2", {"kmp", "bob", "", "srv", 0, "/", "a=1@2", ""}},
        ParseCase{"kmp://h#frag", {"kmp", "", "", "h#frag", 0, "/", "", ""}},
        ParseCase{"kmp://h/p#f?x", {"kmp", "", "", "h", 0, "/p", "", "f?x"}},
        ParseCase{"kmp://h/p?q=1#f", {"kmp", "", "", "h", 0, "/p", "q=1", "f"}},
        ParseCase{"kmp://h:/p", {"kmp", "", "", "h", 0, "/p", "", ""}},
        ParseCase{"kmp://h:65537/p", {"kmp", "", "", "h", 1, "/p", "", ""}},
        ParseCase{"kmp://h:1234567890123/p", {"kmp", "", "", "h", 0, "3/p", "", ""}},
        ParseCase{"file:///etc/x", {"file", "", "", "", 0, "/etc/x", "", ""}},
        ParseCase{"/etc/x", {"file", "", "", "", 0, "/etc/x", "", ""}},
        ParseCase{"kmp://h/p?  ??q=1", {"kmp", "", "", "h", 0, "/p", "q=1", ""}},
        ParseCase{"dir/f?a=1#b", {"file", "", "", "", 0, "dir/f", "a=1#b", ""}},
        ParseCase{"", {"file", "", "", "", 0, "", "", ""}},
        ParseCase{"  \"kmp://h:80  /p\"  ", {"kmp", "", "", "h", 80, "/p", "", ""}},
        ParseCase{"://h", {"", "", "", "h", 0, "/", "", ""}},
        ParseCase{"kmp://[::1", {"kmp", "", "", "::1", 0, "/", "", ""}},
        ParseCase{"kmp://h\xc3\xa9&x", {"kmp", "", "", "h\xc3\xa9", 0, "&x", "", ""}}));

TEST(UrlParser, FieldsAreStoredInOrderInsideTheBuffer) {
  url_t u;
  char buf[64];
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, "kmp://u:p@h:1/x?q#f"), 0);
  const char *order[] = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash};
  for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
    EXPECT_EQ(order[i], order[i - 1] + strlen(order[i - 1]) + 1) << i;
  EXPECT_EQ(order[0], buf);
}

// The record is refused when its fields do not fit the buffer given, and no
// byte past that size is touched (the rest of the array is a canary).
TEST(UrlParser, NeverWritesPastTheSizeGivenAndRefusesATooSmallBuffer) {
  const char *text = "kmp://user:pw@host:9/some/long/path?query=1#hash";
  char big[URL_TEXT_SIZE];
  for (int size : {1, 8, 16, 40}) {
    SCOPED_TRACE(size);
    memset(big, 'Z', sizeof big);
    LogCapture cap;
    url_t u;
    EXPECT_EQ(url_parser(&u, big, size, text), -1);
    for (size_t i = static_cast<size_t>(size); i < sizeof big; i++) ASSERT_EQ(big[i], 'Z') << i;
    EXPECT_TRUE(cap.contains("expr[p]: chk_assert failed\n")) << cap.text();
  }
  // Exactly large enough: every field with its terminator.
  const int need = 4 + 5 + 3 + 5 + 16 + 8 + 5;
  memset(big, 'Z', sizeof big);
  url_t u;
  ASSERT_EQ(url_parser(&u, big, need, text), 0);
  EXPECT_STREQ(u.hash, "hash");
  EXPECT_EQ(big[need], 'Z');
  LogCapture cap;
  EXPECT_EQ(url_parser(&u, big, need - 1, text), -1);
  EXPECT_TRUE(cap.contains("expr[query && p]: chk_assert failed\n") ||
              cap.contains("expr[p]: chk_assert failed\n"))
      << cap.text();
}

TEST(UrlParser, LocalFormInASmallBufferIsRefusedToo) {
  LogCapture cap;
  char buf[12];
  memset(buf, 'Z', sizeof buf);
  url_t u;
  EXPECT_EQ(url_parser(&u, buf, 8, "/a/long/path"), -1);
  EXPECT_EQ(buf[8], 'Z');
  EXPECT_EQ(url_parser(&u, buf, 8, "/a"), 0);
  EXPECT_STREQ(u.path, "/a");
}

TEST(UrlParser, TextTooLongForTheWorkAreaIsRefusedNotReadAsAnEmptyPath) {
  LogCapture cap;
  std::string text = "kmp://h/" + std::string(URL_TEXT_SIZE, 'a');
  url_t u;
  std::vector<char> buf(2 * URL_TEXT_SIZE);
  EXPECT_EQ(url_parser(&u, buf.data(), static_cast<int>(buf.size()), text.c_str()), -1);
  EXPECT_EQ(url_get_type(text.c_str()), URL_TYPE_UNKNOWN);
}

TEST(UrlParser, LongestTextFitsTheBufferWithItsTerminators) {
  // 8191 characters: the fields, their seven terminators and no overflow.
  std::string text = "a://" + std::string(URL_TEXT_SIZE - 1 - 4, 'h');
  char buf[URL_TEXT_SIZE + 8];
  url_t u;
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, text.c_str()), 0);
  EXPECT_EQ(strlen(u.host), static_cast<size_t>(URL_TEXT_SIZE - 5));
  EXPECT_STREQ(u.path, "/");
}

TEST(UrlFmt, RebuildsTheText) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {"file:///etc/x", "file:///etc/x"},
      {"/etc/x", "file:///etc/x"},
      {"///s1/dir", "name://s1/dir"},
      {"kmps://bob:pw@[fe80::1]:7000/d?x=1#t", "kmps://bob:pw@[fe80::1]:7000/d?x=1#t"},
      {"kmp://[::1]/x", "kmp://[::1]/x"},
      {"kmp://bob@h", "kmp://bob@h/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    url_t u;
    char buf[URL_TEXT_SIZE], out[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, c.text), 0);
    EXPECT_STREQ(url_fmt(&u, out), c.want);
  }
}

// The text written for a record parses back to the same host and port: an
// IPv6 host keeps its brackets, or its last group would be read as the port.
TEST(UrlFmt, IpHostsRoundTripWithTheirPort) {
  struct Case {
    const char *text, *host;
    uint16_t port;
  } cases[] = {
      {"kmp://u:p@[::1]:6688/x", "::1", 6688},
      {"kmps://u@[2001:db8::7]:6686/d", "2001:db8::7", 6686},
      {"kmp://[fe80::1%25lo]/d", "fe80::1%25lo", 0},
      {"kmp://127.0.0.1:6688/x", "127.0.0.1", 6688},
      {"kmp://srv/x", "srv", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    url_t u, back;
    char buf[URL_TEXT_SIZE], buf2[URL_TEXT_SIZE], out[URL_TEXT_SIZE], hidden[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, c.text), 0);
    EXPECT_STREQ(u.host, c.host);
    ASSERT_EQ(url_parser(&back, buf2, sizeof buf2, url_fmt(&u, out)), 0) << out;
    EXPECT_STREQ(back.host, c.host);
    EXPECT_EQ(back.port, c.port);
    // The form a message shows parses back the same way.
    ASSERT_EQ(url_parser(&back, buf2, sizeof buf2, url_hide_secret_fmt(c.text, hidden)), 0) << hidden;
    EXPECT_STREQ(back.host, c.host);
    EXPECT_EQ(back.port, c.port);
  }
}

// A caller that ignores a failed parse still gets a text, not a crash.
TEST(UrlFmt, RecordOfAFailedParseWritesOnlyWhatWasStored) {
  LogCapture cap;
  url_t u;
  char buf[12];
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, "kmp://user@host/long/path"), -1);
  char out[URL_TEXT_SIZE];
  EXPECT_STREQ(url_fmt(&u, out), "kmp://user@");
}

TEST(UrlFmt, HideFormsKeepTheShapeWithoutSecrets) {
  char out[URL_TEXT_SIZE];
  EXPECT_STREQ(url_safe_hide_fmt("kmps://bob@srv:7000/data?x=1#f", out), "kmps://user@host:port/data?x=1#hash");
  EXPECT_STREQ(url_safe_hide_fmt("kmps://bob:pw@srv/data", out), "kmps://user:pwd@host/data");
  EXPECT_STREQ(url_safe_hide_fmt("///s1/d", out), "///host/d");
  EXPECT_STREQ(url_safe_hide_fmt("/local/p", out), "/local/p");
  EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
  EXPECT_STREQ(url_hide_secret_fmt("kmps://bob:pw@srv:7000/d?alg=aes&x=1&key=s3", out),
               "kmps://bob@srv:7000/d?alg=_&x=1&key=_");
  EXPECT_STREQ(url_hide_secret_fmt("///s1/d#f", out), "///s1/d#f");
  EXPECT_STREQ(url_hide_secret_fmt("kmp://srv/d?x=1", out), "kmp://srv/d?x=1");
}

// A proxy URL in the query has a password of its own, which the shown
// forms leave out as they leave out the daemon's.
TEST(UrlFmt, HideFormsLeaveOutTheProxyPasswordInTheQuery) {
  const struct {
    const char *text, *secret_shown, *safe_shown;
  } cases[] = {
      {"kmp://a:pw@srv:7/d?proxy_url=http://pu:pr0xy@gw:3128/&pack=none",
       "kmp://a@srv:7/d?proxy_url=http://pu@gw:3128/&pack=none",
       "kmp://user:pwd@host:port/d?proxy_url=http://pu@gw:3128/&pack=none"},
      // A proxy URL with a user part is shown as the parser reads it (a
      // path "/" at least).
      {"kmp://srv/d?proxy_url=socks5://pu:pr0xy@gw:1080", "kmp://srv/d?proxy_url=socks5://pu@gw:1080/",
       "kmp://host/d?proxy_url=socks5://pu@gw:1080/"},
      // Written percent-encoded, the value is read decoded, as the
      // connection reads it.
      {"kmp://srv/d?proxy_url=http%3A%2F%2Fpu%3Apr0xy%40gw%3A3128", "kmp://srv/d?proxy_url=http://pu@gw:3128/",
       "kmp://host/d?proxy_url=http://pu@gw:3128/"},
      {"kmp://srv/d?proxy_url=http://gw:3128", "kmp://srv/d?proxy_url=http://gw:3128",
       "kmp://host/d?proxy_url=http://gw:3128"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture cap;
    char out[URL_TEXT_SIZE];
    EXPECT_STREQ(url_hide_secret_fmt(c.text, out), c.secret_shown);
    EXPECT_STREQ(url_safe_hide_fmt(c.text, out), c.safe_shown);
    EXPECT_EQ(cap.text().find("pr0xy"), std::string::npos) << cap.text();
  }
}

// User and password are percent-decoded, so any byte but NUL logs in; the
// writers encode them again so the text parses back to the same fields.
TEST(UrlUserinfo, EscapesDecodeAndTheWritersEncodeThemBack) {
  struct Case {
    const char *text, *user, *passwd;
    const char *rebuilt;  // url_fmt
    const char *shown;    // url_hide_secret_fmt
  } cases[] = {
      {"kmp://al%40ice:p%3Ass@h/x", "al@ice", "p:ss", "kmp://al%40ice:p%3Ass@h/x", "kmp://al%40ice@h/x"},
      {"kmp://bob:a%2fb%25c%23@h:7/", "bob", "a/b%c#", "kmp://bob:a%2Fb%25c%23@h:7/", "kmp://bob@h:7/"},
      {"kmp://u:p:q@h/", "u", "p:q", "kmp://u:p%3Aq@h/", "kmp://u@h/"},
      {"kmp://u:%C3%A9%20x@h/", "u", "\xC3\xA9 x", "kmp://u:%C3%A9%20x@h/", "kmp://u@h/"},
      {"kmp://plain:pw@h/", "plain", "pw", "kmp://plain:pw@h/", "kmp://plain@h/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    url_t u;
    char buf[URL_TEXT_SIZE + 8], out[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, c.text), 0);
    EXPECT_STREQ(u.user, c.user);
    EXPECT_STREQ(u.passwd, c.passwd);
    EXPECT_STREQ(url_fmt(&u, out), c.rebuilt);
    url_t again;
    char buf2[URL_TEXT_SIZE + 8];
    ASSERT_EQ(url_parser(&again, buf2, sizeof buf2, out), 0);
    EXPECT_STREQ(again.passwd, c.passwd);
    EXPECT_STREQ(url_hide_secret_fmt(c.text, out), c.shown);
    EXPECT_EQ(url_userinfo_ok(c.text), 1);
  }
}

// A "%" that is no escape is refused rather than guessed at, and the text
// is shown for the refusal without its password.
TEST(UrlUserinfo, MalformedEscapeFailsTheParseAndIsShownWithoutThePassword) {
  struct Case {
    const char *text, *shown;
  } cases[] = {
      {"kmp://alice:50%off@h/x", "kmp://alice@h/x"},
      {"kmp://alice:p%4@h/x", "kmp://alice@h/x"},
      {"kmp://alice:nul%00@h/x", "kmp://alice@h/x"},
      {"kmps://al%zzice:pw@h:6686/", "kmps://al%zzice@h:6686/"},
      {"kmp://alice%@h/", "kmp://alice%@h/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture cap;
    url_t u;
    char buf[URL_TEXT_SIZE + 8], out[URL_TEXT_SIZE];
    EXPECT_EQ(url_parser(&u, buf, sizeof buf, c.text), -1);
    EXPECT_EQ(url_userinfo_ok(c.text), 0);
    EXPECT_STREQ(url_hide_secret_fmt(c.text, out), c.shown);
    EXPECT_EQ(cap.text().find("off"), std::string::npos) << cap.text();
  }
  // A "%" elsewhere is no concern of the user part.
  EXPECT_EQ(url_userinfo_ok("kmp://h/50%/x?q=%"), 1);
  EXPECT_EQ(url_userinfo_ok("/local/50%@x"), 1);
}

// The user part ends at the authority's last "@", as URL readers split it;
// one that cannot be read (no "@" in the authority, one after it, and a
// port that is no number) fails the parse and shows only user and host.
TEST(UrlUserinfo, UserPartEndsAtTheLastAtOfTheAuthorityOrIsRefused) {
  struct Case {
    const char *rest;
    int found;
    size_t at;
  } finds[] = {
      {"own:on@ly@h:1/x", 1, 9},  {"own@h/a@b", 1, 3},     {"h:6688/a@b", 0, 0},   {"[::1]:1/a@b", 0, 0},
      {"h/x?proxy_url=http://u:p@g", 0, 0},                {"own:s/x@h:1/y", -1, 0}, {"own:s?x@h", -1, 0},
      {"own:s#x@h", -1, 0},       {"own:s\\x@h", -1, 0},   {"own:/x@h", -1, 0},     {"h:1/x", 0, 0},
      {"us\\er:p@h/x", -1, 0},   {"h#x@y", -1, 0},
  };
  for (const Case &c : finds) {
    SCOPED_TRACE(c.rest);
    size_t at = 0;
    EXPECT_EQ(url_userinfo_find(c.rest, &at), c.found);
    if (c.found > 0) {
      EXPECT_EQ(at, c.at);
    }
  }
  url_t u;
  char buf[URL_TEXT_SIZE + 8], out[URL_TEXT_SIZE];
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, "kmp://own:on@ly@h:7/x"), 0);
  EXPECT_STREQ(u.user, "own");
  EXPECT_STREQ(u.passwd, "on@ly");
  EXPECT_STREQ(u.host, "h");
  EXPECT_EQ(u.port, 7);
  EXPECT_STREQ(url_hide_secret_fmt("kmp://own:on@ly@h:7/x", out), "kmp://own@h:7/x");

  LogCapture cap;
  for (const char *text : {"kmp://own:SEC/RET@h:7/x", "kmp://own:SEC\\RET@h:7/x", "kmp://own:SEC#RET@h:7/x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(url_parser(&u, buf, sizeof buf, text), -1);
    EXPECT_STREQ(url_hide_secret_fmt(text, out), "kmp://own@h:7/...");
  }
  EXPECT_EQ(cap.text().find("SEC"), std::string::npos) << cap.text();
  EXPECT_EQ(url_userinfo_unreadable_fmt("kmp://own:pw@h/x", out), nullptr);
}

// A daemon path's escapes are decoded; one that is no escape is refused.
TEST(UrlPath, PercentDecodingWritesEveryByteOrFails) {
  char a[] = "/proj%232/a%3Fb/100%25/sp%20/b%5cs";
  EXPECT_EQ(url_percent_decode(a), 0);
  EXPECT_STREQ(a, "/proj#2/a?b/100%/sp /b\\s");
  for (const char *bad : {"/x%2", "/x%zz", "/x%00y", "/x%"}) {
    char b[32];
    strcpy(b, bad);
    EXPECT_EQ(url_percent_decode(b), -1) << bad;
  }
}

TEST(UrlUserinfo, EscapeRefusesWhatDoesNotFit) {
  char out[8];
  EXPECT_EQ(url_userinfo_escape("a@b", out, sizeof out), 0);
  EXPECT_STREQ(out, "a%40b");
  EXPECT_EQ(url_userinfo_escape("a@b@", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

TEST(UrlQuestions, TypesPortsAndSchemeLists) {
  struct Case {
    const char *text;
    int type;
    uint16_t port;
    int net, ssl;
  } cases[] = {
      {"/x", URL_TYPE_FILE, 0, 0, 0},        {"HTTP://h", URL_TYPE_HTTP, 80, 0, 0},
      {"https://h", URL_TYPE_HTTP, 443, 1, 1}, {"http://h:8080", URL_TYPE_HTTP, 8080, 1, 0},
      {"kmp://h", URL_TYPE_KMP, 0, 1, 0},     {"kmps://h", URL_TYPE_KMP, 0, 1, 1},
      {"ftps://h", URL_TYPE_FTP, 0, 0, 0},    {"dev://sda", URL_TYPE_DEV, 0, 0, 0},
      {"net://x", URL_TYPE_NET, 0, 0, 0},     {"///s", URL_TYPE_NAME, 0, 0, 0},
      {"tcps://h", URL_TYPE_UNKNOWN, 0, 1, 1}, {"smb://h", URL_TYPE_UNKNOWN, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_get_type(c.text), c.type);
    url_t u;
    char buf[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, c.text), 0);
    EXPECT_EQ(url_get_port(&u), c.port);
    EXPECT_EQ(url_is_net(&u), c.net);
    EXPECT_EQ(url_is_ssl(&u), c.ssl);
  }
}

TEST(UrlQuestions, PathKinds) {
  EXPECT_EQ(url_is_plain_path("file:///x"), 0);
  EXPECT_EQ(url_is_plain_path("a:\\\\b"), 0);
  EXPECT_EQ(url_is_plain_path("/x/y:z"), 1);
  EXPECT_EQ(url_is_absolute("C:x"), 1);
  EXPECT_EQ(url_is_absolute(" '\\x' "), 1);
  EXPECT_EQ(url_is_absolute("x/y"), 0);
  EXPECT_EQ(url_is_volume_path("3:/a"), 1);
  EXPECT_EQ(url_is_volume_path("x:/a"), 0);
}

TEST(UrlQuestions, PartsOfAText) {
  char out[4096];
  ASSERT_EQ(url_get_protocol("kmp://h/x", out), 0);
  EXPECT_STREQ(out, "kmp");
  EXPECT_STREQ(url_get_protocol_fmt("kmps://h", out), "kmps://...");
  ASSERT_EQ(url_get_host("kmp://[::1]:5/x", out), 0);
  EXPECT_STREQ(out, "::1");
  EXPECT_EQ(url_get_host("/local", out), -1);
  ASSERT_EQ(url_get_path("kmp://h/a/b.txt?x", out, sizeof out), 0);
  EXPECT_STREQ(out, "/a/b.txt");
  EXPECT_EQ(url_get_path("", out, sizeof out), -1);
  EXPECT_STREQ(url_get_path_name("kmp://h/a/b.txt", out, sizeof out), "b.txt");
  char small[4];
  LogCapture cap;
  EXPECT_EQ(url_get_path("kmp://h/abcdef", small, sizeof small), -1);
  EXPECT_STREQ(url_get_path_name("", small, sizeof small), "");
}

TEST(UrlQuestions, SplitNameAndPath) {
  struct Case {
    const char *text;
    int keep;
    const char *name, *path;
  } cases[] = {
      {"///s1", 1, "s1", ""},          {"///s1", 0, "s1", "/"},
      {"///s1/d/e", 1, "s1", "/d/e"},  {"///s1/d/e", 0, "s1", "d/e"},
      {" \\\\\\s1\\d ", 1, "s1", "/d"}, {"kmp://h/x", 1, "", "kmp://h/x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char name[URL_TEXT_SIZE], path[URL_TEXT_SIZE];
    ASSERT_EQ(url_split_name_path(c.text, name, path, c.keep), 0);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(path, c.path);
  }
}

TEST(UrlQuestions, MemoryBlockUrlRoundTrips) {
  static char block[10];
  char out[URL_TEXT_SIZE];
  url_fmt_mem(out, block, sizeof block);
  void *addr = nullptr;
  size_t size = 0;
  ASSERT_EQ(url_parse_mem(out, &addr, &size), 0) << out;
  EXPECT_EQ(addr, block);
  EXPECT_EQ(size, sizeof block);
  EXPECT_EQ(url_parse_mem("mem://0x10", &addr, &size), -1);
  EXPECT_EQ(url_parse_mem("file:///x", &addr, &size), -1);
}

TEST(UrlQuestions, QuoteIfNeed) {
  char text[URL_TEXT_SIZE] = "/a b/c";
  EXPECT_STREQ(url_dquote_if_need(text), "\"/a b/c\"");
  strcpy(text, "/a;b");
  EXPECT_STREQ(url_squote_if_need(text), "'/a;b'");
  strcpy(text, "/ab");
  EXPECT_STREQ(url_dquote_if_need(text), "/ab");
}

TEST(UrlQuery, ReadersFindTheFirstMatchingItem) {
  char out[64];
  EXPECT_EQ(url_get_query("p?a=1&b=x%2Fy", "b", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "x/y");
  url_get_query("a=1", "a", "d", out, sizeof out);
  EXPECT_STREQ(out, "1");
  url_get_query("p?flag&x=1", "x", "d", out, sizeof out);
  EXPECT_STREQ(out, "d");
  url_get_query(nullptr, "x", "d", out, sizeof out);
  EXPECT_STREQ(out, "d");
  EXPECT_STREQ(url_get_query_buf("p? a = 2 &a=3", "a", "", out, sizeof out), "2");
  LogCapture cap;
  char small[4];
  EXPECT_EQ(url_get_query("p?a=12345", "a", "", small, sizeof small), 34);
  EXPECT_EQ(url_has_query("a=1", "a"), 1);
  EXPECT_EQ(url_has_query_strict("a=1", "a"), 0);
  EXPECT_EQ(url_has_query_strict("x?a=1", "a"), 1);
  EXPECT_EQ(url_has_query(nullptr, "a"), 0);
  char *dup = url_get_query_dup("x?k=v%20w", "k", "");
  EXPECT_STREQ(dup, "v w");
  os_free(dup);
}

TEST(UrlQuery, NumberReadersFallBackToTheDefault) {
  LogCapture cap;
  EXPECT_EQ(url_get_query_int("x?n=-12", "n", 5), -12);
  EXPECT_EQ(url_get_query_int("x?n=", "n", 5), 5);
  EXPECT_EQ(url_get_query_int("x?m=1", "n", 5), 5);
  EXPECT_EQ(url_get_query_int64("x?n=8589934592", "n", 0), INT64_C(8589934592));
  EXPECT_EQ(url_get_query_size("x?bs=4M", "bs", 1), 4194304u);
  std::string longval = "x?n=" + std::string(70, '1');
  EXPECT_EQ(url_get_query_int64(longval.c_str(), "n", 7), 7);
}

TEST(UrlQuery, MapDecodesValuesAndStopsAtAnItemWithoutValue) {
  str_map_t *m = url_get_query_map("kmp://h/p?a=1&b=x%20y&a=b=c");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->len, 2u);
  EXPECT_STREQ(str_map_key_at(m, 0), "a");
  EXPECT_STREQ(static_cast<char *>(str_map_val_at(m, 0)), "b");
  EXPECT_STREQ(static_cast<char *>(str_map_get(m, "b")), "x y");
  str_map_free(m);

  LogCapture cap;
  m = url_get_query_map("kmp://h/p?a=1&&b=2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->len, 1u);
  EXPECT_TRUE(cap.contains("str_get_key_and_val [] failed\n")) << cap.text();
  str_map_free(m);
  EXPECT_EQ(url_get_query_map("kmp://h/p"), nullptr);
}

struct SetCase {
  const char *url;
  const char *key, *val;
  int escape, mode;
  int rc;
  const char *want;
};

class UrlSetQuery : public ::testing::TestWithParam<SetCase> {};

TEST_P(UrlSetQuery, EditsTheQuery) {
  const SetCase &c = GetParam();
  LogCapture cap;
  char url[URL_TEXT_SIZE];
  strcpy(url, c.url);
  EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), c.rc);
  EXPECT_STREQ(url, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UrlSetQuery,
    ::testing::Values(SetCase{"kmp://h/p", "k", "a b", 1, 1, 0, "kmp://h/p?k=a%20b"},
                      SetCase{"kmp://h/p", "k", "a b", 1, 3, 0, "kmp://h/p"},
                      SetCase{"kmp://h/p", "k", "a b", 1, 4, 0, "kmp://h/p"},
                      SetCase{"x?a=1&b=2&a=3", "a", "9", 1, 1, 0, "x?a=9&b=2&a=9"},
                      SetCase{"x?a=1&b=2&a=3", "a", "", 1, 4, 0, "x?b=2"},
                      SetCase{"x?a=1&b=2&a=3", "a", "9", 1, 2, 0, "x?a=1&b=2&a=3"},
                      SetCase{"x?a=1&a=1", "a", "9", 1, 2, 0, "x?a=1"},
                      SetCase{"x?a=1&a=2", "a", "", 1, 4, 0, "x"},
                      SetCase{"x?", "k", "v", 1, 1, 0, "x?k=v"},
                      SetCase{"x?", "k", "v", 1, 3, 0, "x"},
                      SetCase{"x?a&ab=1", "a", "2", 1, 1, 0, "x?a&ab=1&a=2"},
                      SetCase{"x?b=1&&c=2&&", "a", "2", 1, 2, 0, "x?b=1&&c=2&a=2"},
                      SetCase{"x?k=1", "k", "a&b", 0, 1, -1, "x?k=1"},
                      SetCase{"x?k=1", "k", "a=b", 0, 1, 0, "x?k=a=b"},
                      SetCase{"x?k=1", "a=b", "v", 1, 1, -1, "x?k=1"},
                      SetCase{"x?k=1", "a b", "v", 1, 1, -1, "x?k=1"},
                      SetCase{"x?k=1", "", "v", 1, 1, -1, "x?k=1"},
                      SetCase{"x?k=1", "k", "", 1, 1, -1, "x?k=1"}));

TEST(UrlSetQueryRefusal, ReasonsAreLoggedExactly) {
  char url[URL_TEXT_SIZE] = "x?k=1";
  struct Case {
    const char *key, *val;
    int escape, mode;
    const char *line;
  } cases[] = {
      {"a=b", "v", 1, 1,
       "url=[x?k=1] key=[a=b] val=[v] escape=[1] mode=[set_always] error: key cannot contain "
       "[;/\\\"'?:@# &=]\n"},
      {"", "v", 1, 2, "url=[x?k=1] key=[] val=[v] escape=[1] mode=[set_not_exist] error: key cannot be empty\n"},
      {"k", "", 1, 3, "url=[x?k=1] key=[k] val=[] escape=[1] mode=[set_exist] error: val cannot be empty\n"},
      {"k", "a&b", 0, 1,
       "url=[x?k=1] key=[k] val=[a&b] escape=[0] mode=[set_always] error: escape_val cannot contain [&]\n"},
      {"k", nullptr, 1, 4,
       "url=[x?k=1] key=[k] val=[(null)] escape=[1] mode=[del_exist] error: key or val cannot be null\n"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), -1);
    EXPECT_TRUE(cap.contains(c.line)) << cap.text();
  }
}

TEST(UrlSetQueryRefusal, RebuiltUrlThatDoesNotFitLeavesTheUrlUnchanged) {
  LogCapture cap;
  char url[URL_TEXT_SIZE];
  std::string base = "x?a=" + std::string(URL_TEXT_SIZE - 10, 'v');
  strcpy(url, base.c_str());
  EXPECT_EQ(url_set_query_str(url, "b", "123456"), -1);
  EXPECT_EQ(base, url);
  EXPECT_EQ(url_append_query(url, "b=123456"), -1);
  EXPECT_EQ(base, url);
  EXPECT_EQ(url_append_path(url, "/123456"), -1);
  EXPECT_EQ(base, url);
}

TEST(UrlQuerySetters, TypedAndItemSetters) {
  char url[URL_TEXT_SIZE] = "kmp://h/p";
  ASSERT_EQ(url_set_query_int_always(url, "n", -5), 0);
  ASSERT_EQ(url_set_query_int64_always(url, "big", INT64_C(-8589934592)), 0);
  ASSERT_EQ(url_set_query_raw(url, "r", "a%20"), 0);
  ASSERT_EQ(url_set_query_kv(url, "s=a b"), 0);
  ASSERT_EQ(url_set_query_kv_raw(url, "t=%41"), 0);
  EXPECT_STREQ(url, "kmp://h/p?n=-5&big=-8589934592&r=a%20&s=a%20b&t=%41");
  EXPECT_EQ(url_set_query_kv(url, "novalue"), -1);
  ASSERT_EQ(url_del_query(url, "big"), 0);
  ASSERT_EQ(url_set_query_int(url, "n", 7, URL_QUERY_SET_NOT_EXIST), 0);
  ASSERT_EQ(url_set_query_int64(url, "m", 1, URL_QUERY_SET_EXIST), 0);
  EXPECT_STREQ(url, "kmp://h/p?n=-5&r=a%20&s=a%20b&t=%41");
}

TEST(UrlQuerySetters, Base64ValuesCarryTheTerminatorAndDecodeBack) {
  char url[URL_TEXT_SIZE] = "x";
  ASSERT_EQ(url_set_query_base64(url, "k", "ab"), 0);
  EXPECT_STREQ(url, "x?k=YWIA");
  ASSERT_EQ(url_set_query_base64url(url, "j", "\xfb\xff"), 0);
  EXPECT_STREQ(url, "x?k=YWIA&j=-_8A");
  LogCapture cap;
  std::string big(7000, 'a');
  EXPECT_EQ(url_set_query_base64(url, "k", big.c_str()), -1);
  EXPECT_STREQ(url, "x?k=YWIA&j=-_8A");
}

TEST(UrlEdit, AppendQueryAndPath) {
  char url[URL_TEXT_SIZE] = "kmp://h/d";
  ASSERT_EQ(url_append_path(url, "f"), 0);
  EXPECT_STREQ(url, "kmp://h/df");
  strcpy(url, "kmp://h/d?x=1");
  ASSERT_EQ(url_append_path(url, "f"), 0);
  EXPECT_STREQ(url, "kmp://h/d/f?x=1");
  ASSERT_EQ(url_append_path(url, "\\g"), 0);
  EXPECT_STREQ(url, "kmp://h/d/f\\g?x=1");
  strcpy(url, "kmp://h/d");
  ASSERT_EQ(url_append_query(url, "a=1"), 0);
  ASSERT_EQ(url_append_query(url, "a=1"), 0);
  EXPECT_STREQ(url, "kmp://h/d?a=1&a=1");
}

TEST(UrlDump, PrintsNonEmptyFields) {
  url_t u;
  char buf[URL_TEXT_SIZE];
  ASSERT_EQ(url_parser(&u, buf, sizeof buf, "kmp://bob@h:9/p#f"), 0);
  testing::internal::CaptureStdout();
  url_dump(&u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "protocol=kmp\nuser=bob\nhost=h\nport=9\npath=/p\nhash=f\n");
}

}  // namespace
}  // namespace url_test

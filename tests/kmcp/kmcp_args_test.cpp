// The front end's arguments: what the process list keeps of a URL once the
// arguments are read.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kmcp_args.h"

namespace kmcp_args_test {
namespace {

// Each argument keeps its length; what follows the shown text is NULs.
TEST(KmcpArgs, ProcessListKeepsNoPasswordOfTheDaemonNorOfItsProxy) {
  const struct {
    const char *arg, *shown;
  } cases[] = {
      {"of=kmp://alice:s3cret@nas:6688/x", "of=kmp://alice@nas:6688/x"},
      {"of=kmp://nas:6688/x?proxy_url=http://pu:pr0xy@gw:3128/", "of=kmp://nas:6688/x?proxy_url=http://pu@gw:3128/"},
      {"if=kmps://alice:s3cret@nas/x?pack=none&proxy_url=socks5://pu:pr0xy@gw:1080&read_timeout=5",
       "if=kmps://alice@nas/x?pack=none&proxy_url=socks5://pu@gw:1080&read_timeout=5"},
      // A URL given to the wrong key is still no place for a password.
      {"of=kmp://nas/x?proxy=http://pu:pr0xy@gw:3128", "of=kmp://nas/x?proxy=http://pu@gw:3128"},
      // A backslash in the user part leaves none the grammar can read: all
      // from the first ":" to the last "@" goes.
      {"of=kmp://al\\ice:s3cret@nas/x", "of=kmp://al\\ice@nas/x"},
      // Without a user part, an "@" past the host outside a URL in the
      // query may end a password holding a "/" or "?" ("nas" the user,
      // "6688/a" the password): all from the first ":" to the last "@".
      {"of=kmp://nas:6688/a@b:c", "of=kmp://nas@b:c"},
      {"of=kmp://own:71?QsA@nas:6688/x", "of=kmp://own@nas:6688/x"},
      {"of=kmp://own:71?k=QsA@nas:6688/x", "of=kmp://own@nas:6688/x"},
      {"of=kmp://nas/x?proxy_url=http://gw:3128/&pin=sha256:ab@", "of=kmp://nas/x?proxy_url=http@"},
      // No ":" ahead of it: a user name, no password.
      {"of=kmp://nas/a@b", "of=kmp://nas/a@b"},
      {"of=/local/a:b@c", "of=/local/a:b@c"},
      // The user part ends at the last "@" before the path: an unencoded
      // "@" in the password goes with it.
      {"of=kmp://own:on@ly-s3cret@nas:6688/x", "of=kmp://own@nas:6688/x"},
      // A password holding "/", "?", "#" or "\\" leaves no user part the
      // grammar can read: everything from the first ":" to the last "@".
      {"of=kmp://own:s3c/ret@nas:6688/x", "of=kmp://own@nas:6688/x"},
      {"of=kmp://own:s3c?ret@nas/x", "of=kmp://own@nas/x"},
      {"of=kmp://own:s3c#ret@nas/x", "of=kmp://own@nas/x"},
      {"of=kmp://own:s3c\\ret@nas/x", "of=kmp://own@nas/x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<char> arg(c.arg, c.arg + strlen(c.arg) + 1);
    char prog[] = "kmcp";
    char *argv[] = {prog, arg.data(), nullptr};
    kmcp_scrub_argv_passwords(2, argv);
    EXPECT_STREQ(arg.data(), c.shown);
    for (size_t i = strlen(arg.data()); i < arg.size(); i++) ASSERT_EQ(arg[i], '\0') << i;
  }
}

}  // namespace
}  // namespace kmcp_args_test

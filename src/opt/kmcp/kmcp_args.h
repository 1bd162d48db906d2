// The checks kmcp makes on a source or destination text before any work,
// and where a daemon URL's password may come from besides the URL.
//
// Single-threaded: run from main while the arguments are read. Messages go
// to the default log context (the console shows them as plain lines, the
// log file keeps them).
#pragma once

#include <string>

// Checks the text of a kmp:// or kmps:// URL given as key=text (key is "if"
// or "of", for the message): the port is 1-65535, an IPv6 host stands in
// brackets, every query key is one the connection reads, a proxy= value
// names a proxy rather than holding a URL. 0 for a text that passes or is
// no daemon URL; -1 with one line written naming the URL (without its
// password) and what to write instead.
int kmcp_check_daemon_url(const char *key, const char *text);

// A local destination whose first component reads "user@host:" (a remote
// shell's habit) is a local directory of that name: one warning line saying
// so and how a daemon is written. Nothing for any other text.
void kmcp_warn_remote_shell_form(const char *text);

// The password a daemon URL without one takes: the first line of the file
// named by password_file (when not NULL), else the environment variable
// KMCP_PASSWORD; "" when neither gives one. A file that group or others may
// read, or that cannot be read, is refused: -1 with one line naming it.
// 0 otherwise, with the password in *out.
int kmcp_password_from(const char *password_file, std::string *out);

// url with password put in when it is a kmp:// or kmps:// URL with a user
// and no password of its own (percent-encoded, as the URL form wants); url
// unchanged otherwise or when password is "".
std::string kmcp_url_with_password(const std::string &url, const std::string &password);

// Overwrites, in the process's own argument strings, the password of each
// daemon URL among the key=value arguments (so the process list shows the
// URL without it); the argument keeps its length, the rest filled with
// NULs. argv[0] is left alone.
void kmcp_scrub_argv_passwords(int argc, char **argv);

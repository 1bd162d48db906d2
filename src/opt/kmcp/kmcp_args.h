// The checks kmcp makes on a source or destination text before any work,
// and where a daemon URL's password may come from besides the URL.
//
// Single-threaded: run from main while the arguments are read. Messages go
// to the default log context (the console shows them as plain lines, the
// log file keeps them).
#pragma once

#include <string>

// Checks that a source or destination text (key "if" or "of") names
// exactly what was written, before any other check reads it: a text the
// run would trim (a blank or line break at either end), unquote, or whose
// backslashes it would turn into "/" is refused, as is one too long for a
// path, and a local path "~NAME" (the home directory is "~" or "~/...").
// In a daemon URL also: a user part that cannot be read (a password
// holding an unencoded "/", "?", "#" or "\"), a "#" (it would end the
// URL), a blank or control byte in the host and port, and a "%" of the
// path not followed by two hex digits or standing for NUL. 0 when the text
// passes; -1 with one line naming the key, the text (a URL without its
// password, a long text by its head) and how to write it.
int kmcp_check_path_text(const char *key, const char *text);

// Checks the text of a kmp:// or kmps:// URL given as key=text (key is "if"
// or "of", for the message): the port is 1-65535, an IPv6 host stands in
// brackets (closed), every query key is one the connection reads (pin and ca, which check a TLS
// certificate, only on kmps://), the
// time-outs are whole seconds (connect and write 1-600), pack is lz4 or none, a proxy= value
// names a proxy rather than holding a URL; a URL of another scheme
// ("kmpp://") is refused too. 0 for a text that passes or is no URL; -1
// with one line written naming the URL (without its password) and what to
// write instead.
int kmcp_check_daemon_url(const char *key, const char *text);

// A source or destination that reads as a remote host without being a
// daemon URL: "[user@]host:path", "host::module/path" (a colon ahead of
// the first "/" after a host-like word), or "kmp:" / "kmps:" without the
// "//". Taken as a local path it would make a local directory of that name
// in the working directory, so it is refused: -1 with one line naming the
// key and text, the daemon URL meant, and that "./TEXT" names the local
// directory. 0 for any other text (a URL with "://", a path whose first
// colon follows a "/").
int kmcp_check_remote_form(const char *key, const char *text);

// The password a daemon URL without one takes: the first line of the file
// named by password_file (when not NULL), else the environment variable
// KMCP_PASSWORD; "" when neither gives one. A file that group or others may
// read, that cannot be read or whose first line is empty is refused: -1
// with one line naming it.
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

// text as messages and the log show it: a daemon URL as typed without its
// password (only its scheme, user and host when the user part cannot be
// read, as kmcp_check_path_text refuses it), another URL without its
// password, any other text as it is.
std::string kmcp_url_shown(const char *text);

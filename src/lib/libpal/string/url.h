// URL record and query strings.
//
// Every location is a URL text: scheme "://" [user [":" password] "@"] host
// (an IPv6 address in brackets) [":" port] path ["?" query] ["#" fragment].
// User and password are percent-decoded by the parser ("%40" is "@") and
// encoded again by the writers; a "%" there without two hex digits, or
// "%00", makes the text fail to parse.
// "\" counts as "/"; a text starting with "///" names a saved session
// (protocol "name"); a text without "://" is a local path (protocol "file").
// The query is items key=value joined by "&".
//
// Every function that takes a URL text parses a private copy (8 KiB on the
// stack) and leaves the caller's text unchanged. No state is kept: calls from
// several threads need no lock unless they share an output buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_map.h"

// Size of the URL texts and of the parse buffers of this module.
#define URL_TEXT_SIZE 8192

// The record points into the caller's buffer `buf`; it owns no memory.
typedef struct url_s {
  char *protocol;  // scheme without "://"; "file" or "name" for those forms
  char *user;      // "" when none (as are the texts below)
  char *passwd;
  char *host;      // without the brackets of a bracketed host
  uint16_t port;   // 0 when the text gives none
  char *path;      // "/" when a network URL gives none
  char *query;     // without its "?"
  char *hash;      // the fragment, without its "#"
  char *buf;
  int buf_size;
} url_t;

// Modes of the query editors (printed by their refusal message as
// "set_always", "set_not_exist", "set_exist", "del_exist").
enum url_query_mode {
  URL_QUERY_SET_ALWAYS = 1,     // replace every key=... item, else append
  URL_QUERY_SET_NOT_EXIST = 2,  // append only when no key=... item exists
  URL_QUERY_SET_EXIST = 3,      // replace every key=... item, add nothing
  URL_QUERY_DEL_EXIST = 4,      // remove every key=... item
};

// URL kinds of url_get_type.
#define URL_TYPE_UNKNOWN 0
#define URL_TYPE_FILE 1
#define URL_TYPE_HTTP 3
#define URL_TYPE_KMP 4
#define URL_TYPE_FTP 5
#define URL_TYPE_DEV 8
#define URL_TYPE_NET 9
#define URL_TYPE_NAME 16

// ---- Parsing -------------------------------------------------------------------

// Zeroes the record, keeps buf and size in it, clears the `size` bytes of buf
// and parses text into it; the fields are stored in buf one after another,
// NUL-terminated. 0, or -1 (logged) for a NULL argument, a text of 8192 bytes
// or more, or a buffer too small for the fields of this text; nothing is ever
// written at or past buf + size. A buffer of 8192 + 8 bytes holds any text
// that parses.
int url_parser(url_t *url, char *buf, int size, const char *text);
// The grammar step of url_parser over a record whose buf and buf_size are set
// and whose buffer is cleared.
int url_parser_imp(url_t *url, const char *text);
// Trims blanks and enclosing quote pairs, then turns every "\" into "/".
// Returns text (changed in place).
char *url_normalize(char *text);

// Decodes the "%XX" escapes of text in place (a daemon URL's path: "%23"
// is "#", "%25" is "%"). 0, or -1 (text then undefined) for a "%" not
// followed by two hex digits or one standing for NUL.
int url_percent_decode(char *text);
// Percent-encodes a user or password field into out (size bytes): every
// byte but letters, digits and "-._~!$&()*+,;=" as "%XX". 0, or -1 with out
// "" when it does not fit.
int url_userinfo_escape(const char *field, char *out, size_t size);
// 0 when the user or password part of a "scheme://" text holds a "%" that is
// not followed by two hex digits, or "%00"; 1 otherwise (no user part, or no
// URL at all). Lets a caller say why a URL does not parse without showing it.
int url_userinfo_ok(const char *text);
// What ends a URL's authority (user part, host and port) as written: "\\"
// too, which the parser reads as "/".
#define URL_AUTHORITY_STOPS "/\\?#"
// Where the user part of rest, the text after a URL's "://", ends: at the
// last "@" ahead of the first of URL_AUTHORITY_STOPS, so a password may
// hold an unencoded "@" as URL readers take it. 1 with *at (when not NULL)
// its offset; 0 when there is no user part; -1 when none can be read: no
// "@" stands there but one follows, and the text before the stop is no
// host and port (a ":" followed by other than digits: a password holding
// an unencoded "/", "?", "#" or "\\"), or the authority ends at a "\\" or
// a "#". url_parser refuses such a text.
int url_userinfo_find(const char *rest, size_t *at);
// For a "scheme://" text whose user part cannot be read (url_userinfo_find
// -1): out (URL_TEXT_SIZE bytes) = the scheme, the user name (the text up
// to the first ":" or URL_AUTHORITY_STOPS), "@" and the host and port that
// follow the text's last
// "@", then "/..." when more follows; no byte of the password. Returns out,
// or NULL (out untouched) for any other text.
char *url_userinfo_unreadable_fmt(const char *text, char *out);
// The same form for any "scheme://" text holding an "@", whatever
// url_userinfo_find says of it (the user name then ends at a ":" or one of
// URL_AUTHORITY_STOPS): for a caller that judges the user part itself.
// Returns out, or NULL (out untouched) for a text without "://" or "@".
char *url_userinfo_masked_fmt(const char *text, char *out);

// ---- Questions about a URL text -------------------------------------------------

// The protocol into out (4096 bytes): 0, or -1 when the text does not parse.
int url_get_protocol(const char *text, char *out);
// out (4096 bytes) = protocol "://..." for display ("file://..." when the text
// does not parse). Returns out.
char *url_get_protocol_fmt(const char *text, char *out);
// The host into out (4096 bytes): 0, or -1 when the parse fails or the host
// is empty.
int url_get_host(const char *text, char *out);
// The path into out: 0, or -1 when the parse fails, the path is empty or it
// does not fit size.
int url_get_path(const char *text, char *out, uint32_t size);
// The last component of the path, inside out; out itself, holding "", when
// url_get_path fails.
char *url_get_path_name(const char *text, char *out, uint32_t size);
// URL_TYPE_* by protocol, case ignored; 0 for another one or a failed parse.
int url_get_type(const char *text);
// port when not 0, else 80 for "http" and 443 for "https" (case ignored), else 0.
uint16_t url_get_port(const url_t *url);
// 1 when the protocol is one of "tcp|tcps|http|https|kmp|kmps" (exact case).
int url_is_net(const url_t *url);
// 1 when the protocol is one of "tcps|https|kmps" (exact case).
int url_is_ssl(const url_t *url);
// 1 when the normalised text holds "://", starts with "/" or has ":" as its
// second character.
int url_is_absolute(const char *text);
// 1 when the normalised text holds no "://" (a "file://" URL gives 0).
int url_is_plain_path(const char *text);
// 1 when the text starts with a decimal digit and ":" (no normalising).
int url_is_volume_path(const char *text);
// For a "///name/rest" text: name = "name", path = "/rest" (keep_slash) or
// "rest"; without a "/" after the name, path = "" (keep_slash) or "/". Any
// other text: name "" and path the normalised text. name and path hold 8192
// bytes each. Returns 0.
int url_split_name_path(const char *text, char *name, char *path, int keep_slash);
// out (8192 bytes) = "mem://%p_%zu" of a memory block. Returns out.
char *url_fmt_mem(char *out, const void *addr, size_t size);
// 0 with both stored when text reads as "mem://%p_%zu", else -1.
int url_parse_mem(const char *text, void **addr, size_t *size);

// ---- Writing back ------------------------------------------------------------------
// The writers fill an 8192-byte out buffer; a text that does not fit leaves
// it empty (logged).

// The URL rebuilt from the fields: "file://" + path for protocol "file", else
// protocol "://" [user [":" passwd] "@"] host [":" port] path ["?" query]
// ["#" hash] (a bracketed host gets no brackets back). Returns out.
char *url_fmt(const url_t *url, char *out);
// The URL's shape with user, password, host, port and fragment replaced by
// the words "user", "pwd", "host", "port" and "hash", for logs; "url parser
// error" when the text does not parse. A NULL out is a hard assertion
// ("out!=NULL"). Returns out.
char *url_safe_hide_fmt(const char *text, char *out);
// The URL without its password, the values of the query keys "alg" and "key"
// replaced by "_". A text that does not parse gives "url parser error", except
// one whose user or password holds a malformed escape (url_userinfo_ok): that
// one is shown as typed with the password cut out. Returns out.
char *url_hide_secret_fmt(const char *text, char *out);
// Prints each non-empty field on standard output ("protocol=%s\n", ...).
void url_dump(const url_t *url);
// Wrap the 8192-byte text in double (single) quotes in place when it holds a
// blank, a tab or ";"; unchanged when the quoted text would not fit.
char *url_dquote_if_need(char *text);
char *url_squote_if_need(char *text);

// ---- Query readers ----------------------------------------------------------------
// The query part of a text is what follows its first "?", or the whole text
// when it has none (except for url_has_query_strict). Items are scanned in
// order, empty ones skipped; the first item whose trimmed key equals key wins
// and its value is the trimmed text after its first "=". An item without "="
// ends the scan as "not found".

// out = the value, percent-decoded, or def when not found or text is NULL.
// Returns the final strict copy's result: 0, or 34 when it did not fit size.
int url_get_query(const char *text, const char *key, const char *def, char *out, uint32_t size);
char *url_get_query_buf(const char *text, const char *key, const char *def, char *out, uint32_t size);
// A new string (os_free) of the value read into 4096 bytes; NULL when memory
// is short.
char *url_get_query_dup(const char *text, const char *key, const char *def);
// The value read into 64 bytes and parsed (str_atoi, str_atoll,
// str_parse_size); def when absent, empty or too long.
int url_get_query_int(const char *text, const char *key, int def);
int64_t url_get_query_int64(const char *text, const char *key, int64_t def);
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def);
// 1 when the query part holds the key, else 0.
int url_has_query(const char *text, const char *key);
// 1 when the text has a "?" and the items after it hold the key, else 0.
int url_has_query_strict(const char *text, const char *key);
// A new map (STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL) of the query items,
// values percent-decoded, a later item replacing the value of an earlier key.
// The first item without "=" is logged ("str_get_key_and_val [%s] failed\n")
// and ends the reading. NULL when the text does not parse, its query is empty
// or memory is short. Free it with str_map_free.
str_map_t *url_get_query_map(const char *text);

// ---- Query editors --------------------------------------------------------------
// The URL is a text in a caller buffer of 8192 bytes, rewritten in place. On
// any failure the URL is left unchanged and -1 returned; refusals are logged
// as "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n".

// Sets, adds or removes key=value in the query by mode (url_query_mode). The
// key must not be empty nor hold any of ";/\"'?:@# &=". escape != 0
// percent-encodes the value; otherwise it must not hold "&". Unless the mode
// is URL_QUERY_DEL_EXIST the value must not be empty. An item identical to
// an earlier one is dropped; a query emptied by removal loses its "?".
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);
int url_set_query_escape(char *url, const char *key, const char *val, int mode);
int url_set_query_str(char *url, const char *key, const char *val);  // escaped, set_always
int url_set_query_raw(char *url, const char *key, const char *val);  // unescaped, set_always
int url_set_query_int(char *url, const char *key, int val, int mode);
int url_set_query_int_always(char *url, const char *key, int val);
int url_set_query_int64(char *url, const char *key, int64_t val, int mode);
int url_set_query_int64_always(char *url, const char *key, int64_t val);
// The Base64 (standard or URL-safe alphabet) of the text's bytes including its
// NUL, set with url_set_query_str; -1 when the encoding does not fit 8192.
int url_set_query_base64(char *url, const char *key, const char *text);
int url_set_query_base64url(char *url, const char *key, const char *text);
// item is "key=value" (each up to 8191 characters); -1 when it does not split.
int url_set_query_kv(char *url, const char *item);
int url_set_query_kv_raw(char *url, const char *item);
// Removes every key=... item.
int url_del_query(char *url, const char *key);
// Appends "&" and the item when the URL holds "?", else "?" and the item; no
// escaping, no check for an existing key. 0, or -1 (URL unchanged) when the
// result does not fit.
int url_append_query(char *url, const char *item);
// Appends path to the URL's path: before a query, joined by "/" unless path
// starts with a separator; without a query, appended as it is. 0, or -1 (URL
// unchanged) when the result does not fit.
int url_append_path(char *url, const char *path);

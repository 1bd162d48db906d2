// Text escapes: percent encoding of URL query values, JSON and CSV string
// escaping, the tab escape of listing fields and batch commands, the
// backslash decoder that reads them back, and the input checks for names and
// query keys.
//
// Every escaper has a counting pass (NULL output) and a writing pass over the
// same rules, so the allocating forms allocate exactly once. All calls are
// reentrant.
#pragma once

#include <stdint.h>

#include <string>

#include "libpal/env/pl_alloc.h"

// ---- Percent encoding -------------------------------------------------------
// Row of the set table used by str_escape_url_args: 0x00-0x20, "#%&+;=?" and
// 0x7F-0xFF are written as "%XX" (uppercase hex); every other byte as itself.
#define STR_ESC_SET_ARGS 1

// With out NULL: the size the escaped text needs (1 per copied byte, 3 per
// escaped byte, 1 for the NUL). Otherwise writes the escaped text and its NUL
// into out (which must hold that size) and returns the address of the NUL.
// An unknown set row uses the argument set.
uintptr_t str_escape_uri_imp(char *out, const void *src, uint32_t len, int set);

// 0, or -1 when the escaped text with its NUL needs more than size bytes
// (soft assertion "rlen<=bsize"; out left "").
int str_escape_url_args(const char *s, char *out, uint32_t size);
// A new escaped text (os_malloc0; caller frees); NULL when memory is short.
char *str_escape_url_args_dup(const char *s);

// Decoder modes of str_unescape_uri_imp.
#define STR_UNESC_URI 0x1   // a "?" (plain or decoded) is written and ends decoding
#define STR_UNESC_ARGS 0x2  // every decoded byte is written
#define STR_UNESC_SAFE 0x4  // ends at "?"; keeps escapes of bytes outside '&'..'~'

// Decodes len bytes from *in into *out. "%" and two hex digits give one byte;
// "%" before a non-digit is dropped; an escape cut short by a non-digit or
// the end of the input is dropped. A NUL byte of the input ends the text.
// The output is always NUL-terminated and never longer than the bytes read,
// plus the NUL when the input held none. On return *in is past the bytes
// read and *out points at the terminating NUL.
void str_unescape_uri_imp(char **out, const char **in, uint32_t len, int mode);

// Decode s (strlen + 1 bytes) into out in the URI or the argument mode. 0, or
// -1 when size < strlen(s) + 1 (soft assertion "len<=bsize"; out left "").
int str_unescape_uri(const char *s, char *out, uint32_t size);
int str_unescape_url_args(const char *s, char *out, uint32_t size);

// ---- JSON and CSV -------------------------------------------------------------
// JSON escapes: \b \t \n \f \r, \" and \\; other bytes below 0x20 as \u00XX
// (uppercase hex); everything else, 0x7F and above included, unchanged.
//
// With out NULL: the size needed, NUL included. Otherwise writes the escaped
// text and returns its length. With size 0 the output is unbounded; with a
// size each escape is appended with the strict append, so the first escape
// that does not fit empties out (logged) and -1 is returned.
int str_escape_json_imp(const char *src, int len, char *out, uint32_t size);
// "" for a NULL or empty text. Returns dst; a NULL dst is a hard assertion.
char *str_escape_json(const char *s, char *dst, uint32_t size);
// A new escaped text (caller frees); a new "" for NULL or ""; NULL when
// memory is short.
char *str_escape_json_dup(const char *s);

// JSON-escapes len bytes of src unbounded into out; when the result holds a
// "," and does not start with a double quote, encloses it in double quotes.
// n is the JSON size needed (str_escape_json_imp with NULL); out must hold
// n + 2 bytes. Returns out.
char *str_escape_csv_imp(const char *src, int len, char *out, int n);
// "" for NULL or ""; when size < n + 2 the soft assertion
// "dsize >= (nsize + 2)" is logged and dst is left unchanged. Returns dst; a
// NULL dst is a hard assertion.
char *str_escape_csv(const char *s, char *dst, uint32_t size);
// A new text of n + 2 bytes (caller frees); a new "" for NULL or "".
char *str_escape_csv_dup(const char *s);
// A new string: s with its backslash escapes decoded, then one enclosing
// pair of double quotes removed. NULL when the decoded text is empty.
char *str_unescape_csv(const char *s);

// ---- Tab escape -------------------------------------------------------------
// NUL as \0 (as \000 when the next byte is an octal digit, so that the
// decoder does not take that digit into the escape), backspace \b, TAB \t,
// LF \n, FF \f, CR \r, backslash \\, any other byte below 0x20 as a
// backslash and the byte itself; all other bytes unchanged. The escaped text
// holds no TAB, LF or CR.
//
// With out NULL: the size needed, NUL included. Otherwise as
// str_escape_json_imp (size 0 = unbounded; -1 when an escape did not fit).
int str_escape_tab_imp(const char *src, int len, char *out, int size);
// "" for NULL or "". Returns dst; a NULL dst is a hard assertion.
char *str_escape_tab_buf(const char *s, char *dst, uint32_t size);
// A new text (caller frees) escaping exactly len bytes; a new "" for NULL
// data or len <= 0; NULL when memory is short.
char *str_escape_tab_n(const void *data, int len);
// The escape of exactly len bytes (none for NULL data or len <= 0) and its
// NUL written into out: the escaped length, or -1 when that needs more than
// size bytes (out then holds an unterminated part) or more than INT_MAX.
// Runs of bytes that need no escape are copied whole.
int str_escape_tab_into(const void *data, int len, char *out, uint32_t size);
// str_escape_tab_n of the text without its NUL.
char *str_escape_tab(const char *s);
// Escapes a double-NUL list up to and including its closing pair, so the
// text ends with \0\0 ("\0\0" alone for an empty list). A list without its
// closing pair within maxlen bytes (0 = 65536) logs "[%s] error: not zz end"
// and gives "\0\0". Returns out.
char *str_escape_tab_zz_buf(const char *zz, int maxlen, char *out, int outsize);

// ---- Screen form -------------------------------------------------------------
// How a name is shown on a line of its own (a trace or listing line, a
// console message): the bytes below 0x20 and 0x7F as "\#" and three octal
// digits, a backslash that is followed by "#" as "\#134", every other byte
// as it is. So the form holds no line break, and every "\#" in it starts an
// escape: no two names show alike.
//
// With out NULL: the size needed for len bytes of src (len < 0: strlen),
// NUL included. Otherwise as str_escape_json_imp (size 0 = unbounded; -1
// when an escape did not fit).
int str_escape_screen_imp(const char *src, int len, char *out, int size);
// s itself when no byte of it needs an escape. Otherwise its screen form:
// in buf when it fits size bytes, else in a new text left in *owned for the
// caller to os_free (*owned is NULL otherwise). When memory is short the
// form is cut, at a whole escape, to what buf holds. "" for a NULL s. Never
// NULL.
const char *str_escape_screen(const char *s, char *buf, uint32_t size, char **owned);
// The screen form of a text for one log line or message, held for the
// life of the object (c_str()): a text another party chose (a name a peer
// sent before its login, a path or attribute name from the wire) cannot
// start a line of its own in a log with a line break it holds. One thread.
class StrShown {
 public:
  explicit StrShown(const char *s) : text_(str_escape_screen(s, buf_, sizeof buf_, &owned_)) {}
  explicit StrShown(const std::string &s) : StrShown(s.c_str()) {}
  ~StrShown() { os_free(owned_); }
  StrShown(const StrShown &) = delete;
  StrShown &operator=(const StrShown &) = delete;
  const char *c_str() const { return text_; }

 private:
  char buf_[320];
  char *owned_ = nullptr;
  const char *text_;
};

// ---- Backslash decoding -----------------------------------------------------
// Decoder state: the read position in a NUL-terminated text.
typedef struct str_unescape_state_s {
  const char *pos;
} str_unescape_state_t;

// The next decoded byte value, advancing pos; -1 at the terminating NUL.
// Escapes: \a \b \e \f \n \r \t \v; \\ \" \' \?; one to three octal digits;
// \x, \u or \U and all following hex digits (none gives 0). The caller keeps
// the low 8 bits. A control byte after the backslash is decoded as itself
// (the tab escape writes most of them so); any other escaped byte is logged
// ("unknown escape sequence: ...") and decoded as itself; a backslash that
// ends the text is decoded as a backslash.
int str_unescape_get_chr(str_unescape_state_t *st);

// Decodes s into buf with a NUL (decoded NUL bytes are kept, so the text may
// end early); *olen = decoded length + 1. A NULL s gives "" and 1; a result
// that does not fit logs "blen=%d error: too small" and gives "" and 1.
// Returns buf; a NULL buf is a hard assertion.
char *str_unescape_cstr_buf(const char *s, char *buf, uint32_t size, uint32_t *olen);
// A new string (caller frees with os_free) of the decoded bytes and a NUL;
// *olen = decoded length + 1. NULL when the decoded text is empty (then
// *olen = 1) or memory is short.
char *str_unescape_cstr(const char *s, uint32_t *olen);
// Decodes s in its own buffer (the result is never longer); *olen as above.
// Returns s.
char *str_unescape_cstr_inplace(char *s, uint32_t *olen);

// ---- Tab-escape decoding ------------------------------------------------------
// The exact inverse of the tab escape, for names, link targets and paths a
// listing or a batch command carries: every text str_escape_tab_* writes
// decodes to the bytes it was written from, and nothing else decodes.
// Accepted after a backslash: "0" (NUL; "000" too, the form written before
// an octal digit), "b" "t" "n" "f" "r", a backslash, and a control byte
// other than those five (it stands for itself). Every other byte stands
// for itself.
//
// 0 with buf holding the decoded bytes and a NUL (decoded NULs kept) and
// *olen = decoded length + 1. VERR_INVALID_NAME when s holds a sequence the
// escape never writes (another byte after a backslash, a lone backslash at
// the end, "\0" before an octal digit other than the "000" form);
// VERR_NAME_TOO_LONG when the result with its NUL needs more than size
// bytes. Both leave buf "" (size > 0) and *olen 1, and log nothing: the
// caller reports the name. A NULL s gives "" and 0. buf may be s itself
// (decoding never lengthens a text); other overlaps are not allowed.
// Reentrant.
int str_unescape_tab_buf(const char *s, char *buf, uint32_t size, uint32_t *olen);

// ---- Input checks -------------------------------------------------------------
int str_is_digits(const char *s);  // 1 when every character is 0-9 ("" included)
int str_is_ipv6(const char *s);    // 1 when s holds at least two ':'

// Reserved characters of names; query keys also reserve "&" and "=".
#define STR_NAME_RESERVED ";/\\\"'?:@# "
#define STR_QUERY_KEY_RESERVED ";/\\\"'?:@# &="

int str_check_name(const char *name);      // 1 when NULL or free of the name set
int str_check_query_key(const char *key);  // 1 when free of the query-key set
int str_check_query_val(const char *val);  // 1 when free of "&"

// Flags of str_check_input, checked in this order.
#define STR_CHECK_NOT_EMPTY 0x1
#define STR_CHECK_NAME 0x2
#define STR_CHECK_NO_AMP_EQ 0x4
#define STR_CHECK_NO_AMP 0x8
#define STR_CHECK_NO_BRACKET 0x10
// 1 when s passes every selected check; else 0 with "Can't be empty" or
// "Can't Contain [%s]" (the set) in msg, a buffer of 4096 bytes.
int str_check_input(const char *s, uint32_t flags, char *msg);

// Path tools: normal forms, separators, joining and cutting names, comparing
// paths and making them absolute with "." and ".." resolved.
//
// "/" and "\" both count as separators unless a function says otherwise. A
// drive prefix is one character and ":" at the start of a path. Nothing here
// allocates: the functions work in place or on caller buffers, using work
// copies of 4096 bytes on the stack, so a path of 4096 bytes or more does not
// fit a work copy (the strict copy logs the overflow and leaves it empty).
// Overflows of the caller's buffers are logged by the strict copies and leave
// that buffer empty; the functions then return the empty buffer.
#pragma once

#include <stdint.h>

// Size of a path buffer of the platform, its NUL included: the work copies
// here and the path buffers of the file, directory and listing layers. A
// path of PL_PATH_SIZE bytes or more does not fit one.
#define PL_PATH_SIZE 4096

// 1 for "/" and "\", the two separators; else 0.
inline int path_is_sep(int c) { return c == '/' || c == '\\'; }

// ---- Normal forms and separators (in place; each returns its path) --------

// Trims blanks, turns "\" into "/", makes an all-"/" path "/", drops a leading
// "file://" and squeezes runs of "/". A drive prefix stays.
char *path_normalize(char *path);
// Strict copy of src into out, then path_normalize.
char *path_normalize_buf(const char *src, char *out, uint32_t size);
// The form of the virtual current directory: as path_normalize's separators,
// and a drive prefix becomes a top directory: "C:/x" and "/C:/x" give "/C_/x".
char *path_normalize_posix(char *path, int size);
char *path_normalize_posix_buf(const char *src, char *out, int size);
// "X:rest" becomes "/X_rest"; a result that does not fit empties path.
char *path_drive_to_dir(char *path, int size);
// The other separator becomes sep, then runs of sep are squeezed.
char *path_conv_sep(char *path, int sep);
char *path_conv_sep_posix(char *path);
// Wide form: every "/" becomes "\", then runs of "\" are squeezed.
uint32_t *path_wconv_sep_win(uint32_t *text);

// ---- Questions ---------------------------------------------------------------

// 1 for a leading separator, a letter and ":", or a text holding "://" or
// ":\\"; else 0. NULL is a soft assertion giving 0.
int path_is_absolute(const char *path);
// 1 when the path matches "?:*" (case ignored) or starts with "\".
int path_is_dos_path(const char *path);
// 1 for "/", "//", "///", "//./" and "//?/" in either separator.
int path_is_root(const char *path);
// 1 when the text holds no separator.
int path_is_name_only(const char *text);
int path_end_with_sep(const char *path);
int path_begin_with_sep(const char *path);
int path_count_sep(const char *path);
// Byte-wise comparison (<0, 0, >0) of the path_normalize'd paths; the icmp
// form ignores ASCII case.
int path_cmp(const char *a, const char *b);
int path_icmp(const char *a, const char *b);
int path_cmp_imp(const char *a, const char *b, int icase);
// 1 when both paths have the same directory part (case matters).
int path_same_dir(const char *a, const char *b);

// ---- Cutting and joining -------------------------------------------------------

// Pointer just after the last separator, or path itself when it has none.
char *path_get_name(const char *path);
// Cuts at the last separator, dropping it: "a/b" gives "a", "/b" gives "".
char *path_dirname(char *path);
// Cuts after the last separator, keeping it: "a/b" gives "a/"; "" when none.
char *path_dirname_sep(char *path);
// path_dirname_sep of a copy, in one process-wide buffer that the next call
// overwrites (not thread-safe).
char *path_dirname_sep_static(const char *path);
// Cuts the last component at its last ".": "a.tar.gz" gives "a.tar".
char *path_del_ext(char *path);
// Removes one trailing separator unless the path is one character long.
void path_del_sep_exist_tail(char *path);
// Appends sep unless the path already ends with a separator ("" becomes sep).
// Returns path, or NULL with the path unchanged (soft assertion logged) when
// the buffer has no room for the separator and its NUL.
char *path_add_sep_not_exist_tail2(char *path, uint32_t size, int sep);
char *path_add_sep_not_exist_tail(char *path, uint32_t size);
// Appends "/" unless the path ends with a separator, then the name less a
// leading separator. Stops as soon as an append has emptied the path, so no
// half-joined name is returned.
char *path_cat_name(char *path, int size, const char *name);
// out = dir joined with name; an empty dir gives "/" and the name. An out
// emptied by the copy of dir is returned as it is.
char *path_build_name(char *out, int size, const char *dir, const char *name);
char *path_join(char *out, int size, const char *dir, const char *name);
// out = dir joined with the tab-escaped name decoded (str_unescape_tab_buf,
// exactly the listing's form). Only "/" is a separator here: a decoded name
// keeps a leading backslash, and a dir ending in one still gets its "/". An
// empty decoded name or one the tab escape never writes gives ""; a result
// that does not fit is logged and gives "".
char *path_build_unescape_name(char *out, uint32_t size, const char *dir, const char *ename);
// The path of the entry `name` read from the directory `dir`: dir, a "/"
// unless dir already ends with one, then name byte for byte. A backslash is
// an ordinary name character, so a name such as "\" or "\.." never turns the
// child into its directory or that directory's parent. Returns out; out is
// "" (logged) when the result does not fit size bytes. out must not overlap
// dir.
char *path_build_child(char *out, uint32_t size, const char *dir, const char *name);
// Wraps the path in double quotes in place when it holds a blank, tab or ";".
char *path_add_quote_if_need(char *path, uint32_t size);
char *path_dquote_if_need(const char *path, char *out, int size);
// A temporary name beside path: path less its extension, then a fresh GUID
// text. out holds 4096 bytes.
char *path_build_guid_name(const char *path, char *out);

// ---- Absolute paths ------------------------------------------------------------

// out = path with "." and ".." resolved (".." above the root is dropped; a
// relative path keeps its leading ".."s; an empty result is "./"). NULL, with
// out terminated where it stopped, when the result does not fit size bytes,
// or when the path has size - 1 or more (at most 4095) components. out must
// not overlap path.
char *path_resolve_dots(char *out, uint32_t size, const char *path);
// out = the home directory (HOME, else the password entry's, else "")
// followed by path less its leading "~".
char *path_expand_home(const char *path, char *out, int size);
// out = path made absolute: kept when absolute, "~" expanded, else joined to
// base (the working directory when NULL); then normalised (in the POSIX form
// with the posix flag) and resolved. NULL when the path is NULL, the working
// directory cannot be read, the joined path does not fit its 4096-byte work
// copy, or the result does not fit out.
char *path_get_absolute_imp(int posix, const char *path, const char *base, char *out,
                            uint32_t size);
char *path_get_absolute(const char *path, const char *base, char *out, uint32_t size);
char *path_get_absolute_posix(const char *path, const char *base, char *out, uint32_t size);
// The system realpath into out (PATH_MAX bytes). With a NULL out the result
// is a new string from os_malloc (free it with os_free). NULL on failure.
char *path_realpath(const char *path, char *out);

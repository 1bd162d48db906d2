// Command-line words: the program word of a command line, joining an
// argument vector into a line, and splitting a line into an argument vector.
//
// A blank is the space character; splitting also ends words at tabs.
#pragma once

#include <stdint.h>

// Cuts the program word off: a line starting with a double quote is cut right
// after its closing quote, any other line at its first blank. A NUL is
// written at the cut and the cut is returned (the rest of the line starts one
// byte later). NULL, with the line unchanged, when there is nothing after
// the program word.
char *str_cmdline_drop_exe(char *line);

// out = the text before the first blank, cut to size - 1 characters; the
// whole line (strict copy) when it has no blank. Returns out.
char *str_cmdline_first_word(const char *line, char *out, uint32_t size);

// out = exe followed by the line from its first blank on (strict copy and
// append); exe alone when the line has no blank. Returns out.
char *str_cmdline_replace_exe(const char *line, const char *exe, char *out, uint32_t size);

// out = every word followed by one blank (the trailing blank stays), a word
// holding a blank enclosed in double quotes. 0, or -1 when the line does not
// fit (the strict append logs; out is left "").
int str_argv_to_cmdline(int argc, char **argv, char *out, int size);

// Splits a line into words. Call once with argv and chars NULL to count:
// *argc = the words plus one for the closing NULL entry, *nchars = the
// characters of all words with their NULs. Then call again with arrays of
// those sizes to fill them (argv[*argc - 1] is NULL).
//
// The program word ends at a blank or tab outside quotes; quote characters
// in it only toggle quoting. In later words a run of backslashes before a
// quote gives half as many backslashes; an even run leaves the quote as a
// delimiter, an odd run makes it literal; inside quotes a quote directly
// followed by another quote gives that second quote literally. Other
// backslash runs are kept whole. Double quotes and apostrophes are
// interchangeable. Returns 0.
int str_cmdline_to_argv(const char *line, char **argv, char *chars, int *argc, int *nchars);

// POSIX extended regular expressions: yes/no matching and replace-all.
// No shared state: every call compiles its own pattern.
#pragma once

// 1 when the pattern matches somewhere in the text, else 0 (also for a
// pattern that does not compile, which is logged).
int regmatch(const char *text, const char *pattern);
// The same without regard to case.
int regmatch_icase(const char *text, const char *pattern);
// Compiles with REG_EXTENDED | REG_NEWLINE (and REG_ICASE when icase is not
// 0) and runs one search of the whole text: 1 / 0.
int regmatch_imp(const char *pattern, const char *text, int icase);

// A new text (release with os_free) with every match of the pattern in text
// replaced by replacement, or NULL when memory is short. A pattern equal to
// the replacement, one that does not occur, or one that does not compile
// gives a copy of text. An empty match (such as x* where no x stands) is
// replaced once at its place and the search moves on by one character; no
// empty match is taken right after the end of the previous match.
char *cns_reg(const char *text, const char *pattern, const char *replacement);

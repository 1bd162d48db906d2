// Shell-style glob matching.
//
// Patterns: "*" any run (also empty), "?" one character, "[...]" a class
// ("!" right after "[" inverts it, a leading "]" is a member, "a-b" a range
// of byte values), "\" takes the next character literally. A malformed
// class ("[" with no closing "]") matches "[" literally. The whole text must
// match the whole pattern. Matching uses one back position and never
// recurses or allocates, so it costs at most about pattern x text steps.
//
// With debug set, the reason of a failed match is logged at level dbg.
#pragma once

// 1 when text matches pattern, else 0 (also for a NULL argument). With
// nocase, ASCII letters match regardless of case.
int pl_glob_match(const char *pattern, const char *text, int nocase, int debug);

// 1 when any pattern of the "|"-separated list matches text (tried in order;
// an empty item matches only the empty text; "\\|" is a "|" of its item),
// else 0. Neither text nor list
// is changed.
int pl_glob_match_list_imp(const char *text, const char *list, int nocase, int debug);
int pl_glob_match_list(const char *text, const char *list);
int pl_glob_match_list_nocase(const char *text, const char *list);
int pl_glob_match_list_dbg(const char *text, const char *list);
int pl_glob_match_list_nocase_dbg(const char *text, const char *list);

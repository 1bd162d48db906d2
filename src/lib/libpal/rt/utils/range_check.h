// Range check of integer settings: a value outside its range is replaced by
// a fixed value, with a warning naming the setting.
#pragma once

// value when value >= min and, with max not 0, value <= max. Otherwise fix,
// after logging (warn, when name is not NULL) "[%s]=%d < min=%d fix=%d" or
// "[%s]=%d > max=%d fix=%d". Never fails.
int var_int_check(int value, const char *name, int min, int max, int fix);

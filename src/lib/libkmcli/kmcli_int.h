// Helpers shared by the files of the client configuration.
#pragma once

#include "libconf/conf.h"

// The client ini loaded for reading; NULL without a log line when the file
// does not exist (the usual case before anything was configured), NULL with
// the back-end's log line when it exists but does not load.
conf_t *kmcli_load_existing(void);

// [sec] key read as a whole decimal number in int range. def for a missing
// key or an empty value; def and a log line naming the file, section and key
// for any other text that is no such number.
int kmcli_get_int(conf_t *conf, const char *sec, const char *key, int def);

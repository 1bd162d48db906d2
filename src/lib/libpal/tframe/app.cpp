#include "libpal/tframe/app.h"

// Zero at start: every text NULL, no panic procedure, not yet ready.
app_t g_app;

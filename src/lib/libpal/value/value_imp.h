// Private to the value files.
#pragma once

// Logs "unsupport type=%d\n" (err) for a call on a type it does not handle.
void value2_log_unsupported(int type);

// Questions about the machine: the processor count.
#pragma once

// Online processors, else configured ones, else 1; never below 1. Cached
// after the first answer the system gives.
int os_get_cpu_count(void);

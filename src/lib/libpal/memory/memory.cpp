// Page size and physical memory.
#include "libpal/memory/memory.h"

#include <unistd.h>

#include "libpal/pal_log.h"

uint32_t mem_pagesize = 4096;
uint64_t mem_phys_bytes = 0;

int mem_init(void) {
  const long page = sysconf(_SC_PAGESIZE);
  // Compared unsigned: on a 32-bit target (long)UINT32_MAX is -1, which
  // would refuse every page size (a 16 KiB page would become 4096).
  if (page <= 0 || (unsigned long)page > UINT32_MAX) {
    mem_pagesize = 4096;
    PAL_LOG(LOG2_WARN, "mem_pagesize get failed fix=4096");
  } else {
    mem_pagesize = (uint32_t)page;
  }
  PAL_LOG(LOG2_VERB, "pagesize=%d\n", (int)mem_pagesize);
  const long pages = sysconf(_SC_PHYS_PAGES);
  // A failed query (-1) leaves the size unknown rather than enormous.
  mem_phys_bytes = pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page : 0;
  return 0;
}

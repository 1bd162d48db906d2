/*
 * Finds the next data run with two seeks: SEEK_DATA for its start, then SEEK_HOLE from there for
 * its end.
 */
#include "libpal/os/os_file_extent.h"

#include <errno.h>
#include <unistd.h>

#include "libpal/os/os_file.h"

int os_file_data_extent(os_file_t *f, int64_t from, int64_t *start, int64_t *end) {
  const int64_t d = os_file_seek(f, from, SEEK_DATA);
  // ENXIO is how lseek reports that no data follows.
  if (d < 0) return errno == ENXIO ? 0 : -1;
  const int64_t h = os_file_seek(f, d, SEEK_HOLE);
  if (h < 0) return -1;
  *start = d;
  *end = h;
  return 1;
}

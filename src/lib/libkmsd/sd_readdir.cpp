// Directory-entry lines of a readdir block into os_dirent_t.
#include <stddef.h>

#include "libkmsd/kmsd_cli.h"
#include "libpal/string/str_scan.h"
#include "libpal/string/str_safe.h"

#define DIRENT_SHORT_FIELDS 10
#define DIRENT_LONG_FIELDS 19

void cli_dirent_parse(os_dirent_t *e, int extended, char *line) {
  if (e == NULL || line == NULL) return;
  os_stat_t *st = &e->st;
  char *name = NULL;
  char *link = NULL;
  // The scanner stores only the fields the line has, so a short line keeps
  // the targets of the fields it lacks. Signed times and sizes are read as
  // their unsigned twins, as the server writes them.
  if (extended) {
    str_scanf_sep_val(line, "\t", 0,
                      "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str",
                      &st->type, &st->mode, &st->uid, &st->gid, (uint64_t *)&st->atime.sec,
                      (uint64_t *)&st->mtime.sec, (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size,
                      (uint32_t *)&st->atime.nsec, (uint32_t *)&st->mtime.nsec,
                      (uint32_t *)&st->ctime.nsec, &st->nlink, &st->dev, &st->rdev, &st->ino,
                      (uint64_t *)&st->blksize, &st->blocks, &name, &link);
  } else {
    str_scanf_sep_val(line, "\t", 0, "u32|u32|u32|u32|u64|u64|u64|u64|str|str", &st->type, &st->mode,
                      &st->uid, &st->gid, (uint64_t *)&st->atime.sec, (uint64_t *)&st->mtime.sec,
                      (uint64_t *)&st->ctime.sec, (uint64_t *)&st->size, &name, &link);
  }
  if (name != NULL) str_safecopy(e->name, sizeof(e->name), name);
  if (link != NULL) str_safecopy(e->link, sizeof(e->link), link);
}

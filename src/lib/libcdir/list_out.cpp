// The ls and statfs outputs and the single-file runs.
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs_info.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_zz.h"

namespace {

// A name as a listing line shows it (str_escape_screen): a name holding a
// line break must not read as two entries, and one holding " -> " (a file
// named "evil -> shadow [link]") must not read as a symbolic link: the "-"
// of that arrow shows as "\#055", in the escape's own form.
struct ListShown {
  char buf[CDIR_PATH_SIZE];
  char *owned = nullptr;
  std::string arrows;
  const char *text;
  explicit ListShown(const char *s) {
    text = str_escape_screen(s, buf, sizeof buf, &owned);
    if (strstr(text, " -> ") == nullptr) return;
    for (const char *p = text; *p != '\0'; p++) {
      if (strncmp(p, " -> ", 4) == 0) {
        arrows += " \\#055";
        p++;  // the "-"; the loop takes the "> " as they are
        continue;
      }
      arrows += *p;
    }
    text = arrows.c_str();
  }
  ~ListShown() { os_free(owned); }
  ListShown(const ListShown &) = delete;
  ListShown &operator=(const ListShown &) = delete;
};

}  // namespace

int cdir_ls_write_item(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item) {
  if (ctx->walk.olist == NULL) return 0;
  char path[CDIR_PATH_SIZE];
  cdir_path_build_zz(path, sizeof path, node->src_path, item->name);
  if (path[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.*s] err: too long\n", node->src_path, cdir_ename_len(item->name), item->name);
    return 0;
  }
  if (item->link != NULL && (item->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION))) {
    char target[CDIR_PATH_SIZE];
    uint32_t olen = 0;
    str_unescape_tab_buf(item->link, target, sizeof target, &olen);
    fprintf(ctx->walk.olist, "%s -> %s [%s]\n", ListShown(path).text, ListShown(target).text,
            (item->type & OS_FILE_FLAG_JUNCTION) ? "junction" : "link");
    return 0;
  }
  char *parts[3] = {NULL, NULL, NULL};
  const int n = str_split_zz(path, parts, 3, NULL);
  if (n < 1 || n > 3) {
    CDIR_LOG(LOG2_ERR, "path [%s] invalid", path);
    return 0;
  }
  if (n == 1) {
    fprintf(ctx->walk.olist, "%s\n", ListShown(parts[0]).text);
    return 0;
  }
  const char *kind = parts[1];
  char none[1] = {'\0'};
  char *rest = n == 3 ? parts[2] : none;
  if (strcmp(kind, "S") == 0) {
    size_t len = strlen(rest);
    static const char kData[] = ":$DATA";
    if (len >= sizeof kData - 1 && strcmp(rest + len - (sizeof kData - 1), kData) == 0) rest[len - (sizeof kData - 1)] = '\0';
    fprintf(ctx->walk.olist, "%s%s\n", ListShown(parts[0]).text, ListShown(rest).text);
  } else if (strcmp(kind, "X") == 0) {
    fprintf(ctx->walk.olist, "%s:%s\n", ListShown(parts[0]).text, ListShown(rest).text);
  } else {
    CDIR_LOG(LOG2_ERR, "path_type [%s] invalid", kind);
  }
  return 0;
}

int cdir_ls_files(libcdir_ctx_t *ctx, cdir_node_t *node) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_file != NULL ? mstat_get_item(node->hstat_file, &n) : NULL;
  for (uint32_t i = 0; i < n && !cdir_need_exit(&ctx->run); i++) cdir_ls_write_item(ctx, node, &items[i]);
  return 0;
}

int cdir_ls_extra(libcdir_ctx_t *ctx, cdir_node_t *node) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &n) : NULL;
  for (uint32_t i = 0; i < n && !cdir_need_exit(&ctx->run); i++)
    if (items[i].type == OS_FILE_TYPE_REG) cdir_ls_write_item(ctx, node, &items[i]);
  return 0;
}

int cdir_ls_dir_line(libcdir_ctx_t *ctx, const char *dir) {
  if (ctx->walk.olist != NULL && dir != NULL) fprintf(ctx->walk.olist, "%s%s\n", ListShown(dir).text, "/");
  return 0;
}

int cdir_statfs_print(libcdir_ctx_t *ctx) {
  const os_statfs_t *fs = &ctx->sides[CDIR_SRC].fs;
  char flags[256];
  char a[64], f[64], t[64];
  os_fs_flags_2_str(fs->flags, flags, sizeof flags);
  printf("fs=[%s]\n", fs->fs_name);
  printf("vol_name=[%s]\n", fs->vol_name);
  printf("name_len=%d\n", static_cast<int>(fs->name_len));
  printf("flags=0x%x (%s)\n", fs->flags, flags);
  printf("avail_bytes=%llu(%s)\n", static_cast<unsigned long long>(fs->avail_bytes),
         str_fmt_size(fs->avail_bytes, 0, a, sizeof a));
  printf("free_bytes=%llu (%s)\n", static_cast<unsigned long long>(fs->free_bytes),
         str_fmt_size(fs->free_bytes, 0, f, sizeof f));
  printf("total_bytes=%llu (%s)\n", static_cast<unsigned long long>(fs->total_bytes),
         str_fmt_size(fs->total_bytes, 0, t, sizeof t));
  fflush(stdout);
  return 0;
}

// ---- Single-file runs ---------------------------------------------------------------

namespace {

struct OneFile {
  mstat_item_t item;
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  int dst_exists;    // the file that will be written exists
  mstat_item_t dst_item;
  os_dirent_t dst_entry;
  int as_given;      // the user named this very target: write through it
};

// The item, both paths and what the destination holds at the path written.
int cdir_file_prepare(libcdir_ctx_t *ctx, OneFile *f) {
  cdir_side_t *in = &ctx->sides[CDIR_SRC];
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  cdir_dirent_to_rstat(&in->root, 0, &f->item);
  // The root entry's name is a plain name, not a listing name; the item is
  // never looked up by it.
  f->item.name = const_cast<char *>("");
  f->item.dst_size = 0;
  // The root's stat calls anything but a directory a file; a FIFO, socket
  // or device is made as its own type, as in a tree, never copied as an
  // empty file.
  const uint32_t fmt = f->item.mode & S_IFMT;
  if ((fmt == S_IFIFO || fmt == S_IFSOCK || fmt == S_IFCHR || fmt == S_IFBLK) && !(f->item.type & OS_FILE_FLAG_LINK))
    f->item.type = (f->item.type & ~OS_FILE_TYPE_MASK) | OS_FILE_TYPE_SPECIAL;
  snprintf(f->src, sizeof f->src, "%s", in->path);
  const char *name = path_get_name(in->path);
  f->dst_exists = 0;
  f->as_given = 0;
  if (out->not_exist) {
    if (cdir_side_names_dir(out))
      path_build_name(f->dst, sizeof f->dst, out->path, name);
    else
      snprintf(f->dst, sizeof f->dst, "%s", out->path);
    if (f->dst[0] == '\0') return -1;
    f->as_given = 1;
    return 0;
  }
  if (!out->is_dir) {
    snprintf(f->dst, sizeof f->dst, "%s", out->path);
    f->dst_entry = out->root;
    f->dst_exists = 1;
    f->as_given = 1;
  } else {
    // Into a directory: the file written is the one of the source's name
    // there, and its own entry decides the compare.
    path_build_name(f->dst, sizeof f->dst, out->path, name);
    if (f->dst[0] == '\0') return -1;
    if (out->ops->ldirent(out, f->dst, &f->dst_entry) == 0) f->dst_exists = 1;
  }
  if (f->dst_exists) {
    cdir_dirent_to_rstat(&f->dst_entry, 0, &f->dst_item);
    f->dst_item.name = const_cast<char *>("");
    if ((f->dst_entry.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && !(f->dst_entry.st.type & OS_FILE_FLAG_LINK))
      f->item.dst_size = static_cast<uint64_t>(f->dst_entry.st.size);
  }
  return 0;
}

int cdir_file_run(libcdir_ctx_t *ctx, int sync) {
  OneFile *f = new (std::nothrow) OneFile();
  if (f == nullptr) return -1;
  int rc = 0;
  if (cdir_file_prepare(ctx, f) != 0) {
    CDIR_LOG(LOG2_ERR, "[%s] error: destination path too long", ctx->sides[CDIR_DST].path);
    cdir_verr_check(&ctx->run, VERR_NAME_TOO_LONG);
    delete f;
    return -1;
  }
  bool go = true;
  // Equal data with another mode or owner still goes: only those change.
  if (sync && f->dst_exists)
    go = cdir_cmp_file(ctx, f->dst, &f->item, &f->dst_item) != 0 || cdir_item_state(&f->item) == CDIR_STATE_ATTR;
  else if (!f->dst_exists) cdir_item_set_state(&f->item, CDIR_STATE_NEW);
  if (go) {
    cdir_node_t node;
    memset(&node, 0, sizeof node);
    node.src_path = f->src;
    node.dst_path = f->dst;
    cdir_lane_t scratch;
    // The trace says what was done: a dry run traces the plan, a real run
    // only a copy that succeeded.
    if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0) {
      cdir_trace_file_ops(ctx, &node, &f->item, CDIR_OP_COPY, f->src, f->dst);
    } else {
      // A special file is made at a new name as into a directory; an
      // existing target the user named (a device, say) is written as given.
      const bool special = (f->item.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_SPECIAL && !f->dst_exists;
      rc = cdir_lane_copy_sync_file(&ctx->cfg, &ctx->run, cdir_lane_main(ctx, &scratch), &f->item, f->src, f->dst,
                                    special ? 0 : f->as_given);
      if (rc == 0) cdir_trace_file_ops(ctx, &node, &f->item, CDIR_OP_COPY, f->src, f->dst);
    }
  }
  // No listing names the file's own attributes: they go here, copied or
  // not, so that a second run mends what differs.
  const bool plain_file = (f->item.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG &&
                          !(f->item.type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION));
  if (rc == 0 && plain_file && cdir_copy_entry_attrs(ctx, f->src, f->dst, false) != 0) rc = -1;
  delete f;
  return rc;
}

}  // namespace

int cdir_file_thread(void *arg) {
  libcdir_ctx_t *ctx = static_cast<libcdir_ctx_t *>(arg);
  CDIR_LOG(LOG2_VERB, "==>\n");
  int rc;
  if (ctx->cfg.kind == CDIR_KIND_COPY)
    rc = cdir_file_run(ctx, 0);
  else if (ctx->cfg.kind == CDIR_KIND_SYNC)
    rc = cdir_file_run(ctx, 1);
  else
    rc = -1;
  if (rc != 0) CDIR_LOG(LOG2_DBG, "ret=%d\n", rc);
  CDIR_LOG(LOG2_VERB, "<==\n");
  return rc;
}

/*
 * Starts a child with one pipe on its stdin or stdout and another on its stderr, then follows it
 * through the record os_popen_imp returns. The caller uses the parent's pipe ends, polls for the
 * exit status and finishes with os_pclose, which releases the descriptors and the record. The
 * status is stored in the record because the kernel hands it out only once. The remaining
 * functions work on a process id and mostly read /proc, keeping nothing between calls.
 */
#include "libpal/os/os_popen.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_stat.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"

namespace {

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Moves `from` onto `to` in the child, unless it already is `to`.
void move_fd(int from, int to) {
  // When the pipe already landed on the wanted number, dup2 would change nothing and the close
  // would then lose the descriptor.
  if (from == to) return;
  dup2(from, to);
  close(from);
}

// The words of cmd in one os_malloc block: the NULL-terminated pointer array
// followed by the characters. Made before fork, as the child of a threaded
// process must not allocate.
char **split_words(const char *cmd) {
  // The first call only measures. argc includes the closing NULL pointer, so a value below 2 means
  // there is no word to run. With 8-byte pointers, an argc of 3 puts the characters at offset 24
  // of the block.
  int argc = 0, nchars = 0;
  str_cmdline_to_argv(cmd, NULL, NULL, &argc, &nchars);
  if (argc < 2 || nchars < 1) {
    errno = EINVAL;
    return NULL;
  }
  unsigned ptrs = (unsigned)argc * (unsigned)sizeof(char *);
  char **argv = (char **)os_malloc0(ptrs + (unsigned)nchars);
  if (argv == NULL) return NULL;
  str_cmdline_to_argv(cmd, argv, (char *)argv + ptrs, &argc, &nchars);
  return argv;
}

}  // namespace

os_popen_t *os_popen_imp(int shell, const char *cmd, const char *mode) {
  if (cmd == NULL || mode == NULL || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
    errno = EINVAL;
    return NULL;
  }
  const bool reading = mode[0] == 'r';
  char **argv = NULL;
  // Done before anything else is acquired, so a failure here has nothing to undo.
  if (!shell && (argv = split_words(cmd)) == NULL) return NULL;
  os_popen_t *p = (os_popen_t *)os_malloc0(sizeof(os_popen_t));
  char *copy = p != NULL ? os_strdup(cmd) : NULL;
  if (copy == NULL) {
    os_free(p);
    os_free(argv);
    return NULL;
  }
  int main_pipe[2], err_pipe[2];
  if (pipe(main_pipe) != 0) {
    // The cleanup calls may change errno, so the reason for the failure is saved and put back for
    // the caller; the later failure branches do the same.
    int e = errno;
    os_free(copy);
    os_free(p);
    os_free(argv);
    errno = e;
    return NULL;
  }
  if (pipe(err_pipe) != 0) {
    int e = errno;
    close_pair(main_pipe);
    os_free(copy);
    os_free(p);
    os_free(argv);
    errno = e;
    return NULL;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_pair(main_pipe);
    close_pair(err_pipe);
    os_free(copy);
    os_free(p);
    os_free(argv);
    errno = e;
    return NULL;
  }
  if (pid == 0) {
    if (reading) {
      close(main_pipe[0]);
      move_fd(main_pipe[1], 1);
    } else {
      // A child that kept this write end would hold its own stdin open and never see end of file
      // after the parent closes its side.
      close(main_pipe[1]);
      move_fd(main_pipe[0], 0);
    }
    close(err_pipe[0]);
    move_fd(err_pipe[1], 2);
    // Must come after both moves: the pipe ends the child needs now sit at 0 to 2, and everything
    // above is dropped.
    os_close_fds_from(3);
    if (shell) {
      execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
    } else {
      execvp(argv[0], argv);
    }
    // Reached only when exec failed. _exit skips exit handlers and the stdio buffers copied from
    // the parent. A missing program in the argv form thus shows as exit code 2 (ENOENT), the same
    // as a program that itself exits with 2.
    _exit(errno);
  }
  os_free(argv);
  // The parent must give up the child's ends: while it held a write end, its own reads would never
  // reach end of file.
  if (reading) {
    close(main_pipe[1]);
    p->fd = main_pipe[0];
  } else {
    close(main_pipe[0]);
    p->fd = main_pipe[1];
  }
  close(err_pipe[1]);
  p->err_fd = err_pipe[0];
  p->cmd = copy;
  p->pid = (int)pid;
  return p;
}

os_popen_t *os_popen(const char *cmd, const char *mode) { return os_popen_imp(1, cmd, mode); }

os_popen_t *os_popen_argv(const char *cmd, const char *mode) { return os_popen_imp(0, cmd, mode); }

char *os_fd_read_text(int fd) {
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) return NULL;
  // One byte more than is read, to leave room for the terminator.
  char chunk[4096 + 1];
  for (;;) {
    ssize_t n = read(fd, chunk, 4096);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk[n] = '\0';
    if (str_builder_append(sb, chunk) != 0) {
      str_builder_free(sb);
      return NULL;
    }
  }
  return str_builder_detach(sb);
}

char *os_popen_read_out(os_popen_t *p) { return os_fd_read_text(p->fd); }

char *os_popen_read_err(os_popen_t *p) { return os_fd_read_text(p->err_fd); }

int os_waitpid_status_2_eno(int pid, int status, const char *name) {
  if (name == NULL) name = "";
  // The low seven bits are zero for a normal exit, and the code sits in the next byte: 0x0300
  // gives 3. A signal number is returned in the same range, so 9 can mean exit(9) or SIGKILL, and
  // only the log tells them apart.
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  if (WIFSIGNALED(status)) {
    PAL_LOG(LOG2_ERR, "[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    PAL_LOG(LOG2_ERR, "[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  PAL_LOG(LOG2_ERR, "[%s] pid=%d wait_ret status=0x%x", name, pid, (unsigned)status);
  return -1;
}

int os_perrno_get(os_popen_t *p) {
  int status = 0;
  pid_t r = waitpid((pid_t)p->pid, &status, WNOHANG);
  // 0 also stands for a child that exited with 0, so callers must look at p->exited to tell the
  // two apart. Once the status is collected, another call fails in waitpid and gives -1, so
  // `exited` has to be tested first.
  if (r == 0) return 0;
  if (r < 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "waitpid pid=%d error: ", p->pid);
    return -1;
  }
  if (r != (pid_t)p->pid) return 0;
  int result = os_waitpid_status_2_eno(p->pid, status, p->cmd);
  p->exited = 1;
  p->exit_code = result;
  return result;
}

// Time is counted in passes that each sleep at least a millisecond, so the real wait can be longer
// than timeout_ms. With 0 no pass is made, and the result is -1 unless the status was already
// collected.
int os_perrno_wait(os_popen_t *p, int timeout_ms) {
  if (p->exited) return p->exit_code;
  // A negative time-out is "no limit", as everywhere in the system.
  for (int pass = 0; timeout_ms < 0 || pass < timeout_ms; pass++) {
    if (os_perrno_get(p) < 0) return -1;
    if (p->exited) return p->exit_code;
    os_msleep(1);
  }
  PAL_LOG(LOG2_ERR, "waitpid pid=%d timeout_ms=%u...", p->pid, (unsigned)timeout_ms);
  return -1;
}

int os_pclose(os_popen_t *p) {
  if (p == NULL) return 0;
  // Closing comes before waiting: a child reading stdin gets end of file, and one blocked on a
  // full pipe gets a write error or SIGPIPE, so either can end within the second allowed.
  if (p->fd >= 0) close(p->fd);
  if (p->err_fd >= 0) close(p->err_fd);
  os_perrno_wait(p, 1000);
  os_free(p->cmd);
  os_free(p);
  return 0;
}

int os_get_pid(void) { return (int)getpid(); }

// A zombie keeps its /proc entry, so a child that ended but was not yet waited for still counts as
// alive.
int os_pid_is_alive(unsigned pid) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/", pid);
  return os_is_dir(path) == 1 ? 1 : 0;
}

int os_pid_get_exe(unsigned pid, char *buf) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/exe", pid);
  return os_readlink(path, buf, 4096) < 0 ? -1 : 0;
}

int os_pid_get_cmdline(unsigned pid, char *out, int size) {
  if (out == NULL || size <= 0) {
    errno = EINVAL;
    return -1;
  }
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/cmdline", pid);
  uint32_t len = 0;
  char *raw = (char *)os_cat_bin(path, &len);
  if (raw == NULL) {
    // An empty file (a kernel thread, a zombie) reads as nothing at all.
    if (os_access(path, R_OK) != 0) return -1;
    out[0] = '\0';
    return 0;
  }
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) {
    os_free(raw);
    return -1;
  }
  bool first = true;
  uint32_t i = 0;
  while (i < len) {
    // The last argument may lack its NUL; never read past len.
    uint32_t end = i;
    while (end < len && raw[end] != '\0') end++;
    // Empty arguments leave no trace in the text: "a", "" and "b" come out as a b.
    if (end > i) {
      if (!first) str_builder_append_chr(sb, ' ');
      first = false;
      // A backslash alone does not call for quotes and is then copied as it is; inside a quoted
      // argument it is doubled.
      bool quote = false;
      for (uint32_t k = i; k < end; k++) {
        char c = raw[k];
        if (c == ' ' || c == '\t' || c == '\'' || c == '"') quote = true;
      }
      if (quote) {
        str_builder_append_chr(sb, '"');
        for (uint32_t k = i; k < end; k++) {
          if (raw[k] == '"' || raw[k] == '\\') str_builder_append_chr(sb, '\\');
          str_builder_append_chr(sb, raw[k]);
        }
        str_builder_append_chr(sb, '"');
      } else {
        str_builder_append_n(sb, raw + i, end - i);
      }
    }
    // Steps over the NUL. If the last argument had none, i becomes len + 1 and the loop ends.
    i = end + 1;
  }
  os_free(raw);
  char *text = str_builder_detach(sb);
  int rc = str_safecopy(out, (unsigned)size, text != NULL ? text : "");
  os_free(text);
  if (rc != 0) {
    // Set after os_free, which might otherwise overwrite it.
    errno = ERANGE;
    return -1;
  }
  return 0;
}

pl_array_u32_t *os_find_pids_by_exe(const char *name) {
  char exe[4096];
  if (name == NULL || os_which(name, exe, (int)sizeof exe) != 0) return NULL;
  os_dir_t *d = os_opendir("/proc/");
  if (d == NULL) return NULL;
  pl_array_u32_t *pids = pl_array_u32_new(8);
  if (pids == NULL) {
    os_closedir(d);
    return NULL;
  }
  os_dirent_t *e;
  while ((e = os_readdir(d)) != NULL) {
    if ((e->st.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR) continue;
    const char *n = e->name;
    // Only all-digit names are process ids. This also skips "self", which would list the calling
    // process twice.
    if (n[0] == '\0' || strspn(n, "0123456789") != strlen(n)) continue;
    char link[600], target[4096], real[PATH_MAX];
    if (str_sprintf_s(link, sizeof link, "/proc/%s/exe", n) >= (int)sizeof link) continue;
    // Kernel threads have no executable link, and links of other users' processes may be
    // unreadable; such entries are passed over without failing the search.
    if (os_readlink(link, target, (int)sizeof target) <= 0) continue;
    // The link of a running program whose file was deleted no longer resolves, so that process is
    // left out.
    if (realpath(target, real) == NULL) continue;
    if (os_is_same_file(real, exe) == 1) pl_array_u32_push(pids, (uint32_t)str_atoi(n));
  }
  os_closedir(d);
  // With no match this is an empty array, not NULL, and the caller still has to free it.
  return pids;
}

// pid goes to kill unchanged, so it must be positive to mean one process: 0 addresses the caller's
// process group and -1 every process it may signal.
int os_kill_pid(int pid) { return kill((pid_t)pid, SIGKILL) == 0 ? 1 : 0; }

int os_power_ctrl(int what) {
  static const char *const kCommands[] = {"halt", "poweroff", "reboot"};
  if (what < 0 || what > 2) return 0;
  return system(kCommands[what]) == 0 ? 1 : 0;
}

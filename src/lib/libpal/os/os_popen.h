// Processes: shell commands and programs run with their standard output and
// standard error captured through pipes, wait statuses turned into results,
// system(), resource limits, and a look at other processes through /proc.
//
// Descriptors here are plain operating-system descriptors.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_array.h"

// A running command; allocated zeroed by os_popen / os_popen_argv and owned
// by the caller until os_pclose.
typedef struct os_popen_s {
  char *cmd;      // copy of the command text
  int pid;        // child process id
  int fd;         // parent's end of the main pipe: the child's stdout ("r") or stdin ("w")
  int err_fd;     // read end of the child's stderr
  int exited;     // 1 once the exit status was collected
  int exit_code;  // the collected os_waitpid_status_2_eno result
} os_popen_t;

// ---- Command pipes ------------------------------------------------------------

// Runs "/bin/sh -c cmd". mode is exactly "r" or "w" (anything else: NULL with
// errno EINVAL, nothing started). NULL when a pipe, the fork or the record
// cannot be made. In the child every descriptor from 3 to 255 is closed.
os_popen_t *os_popen(const char *cmd, const char *mode);
// Runs the program itself: cmd is split into words (str_cmdline_to_argv) and
// started with execvp. A program that cannot be executed ends its child with
// exec's errno as exit status.
os_popen_t *os_popen_argv(const char *cmd, const char *mode);
// The shared body; shell != 0 is the os_popen form.
os_popen_t *os_popen_imp(int shell, const char *cmd, const char *mode);

// os_fd_read_text on fd / err_fd.
char *os_popen_read_out(os_popen_t *p);
char *os_popen_read_err(os_popen_t *p);
// Reads until end of file or error in chunks of at most 4096 bytes; each
// chunk is appended as a C string, so a NUL byte ends that chunk's share.
// The text (os_free), or NULL when nothing was read or memory is short.
char *os_fd_read_text(int fd);

// One non-blocking look at the child: 0 while it runs, -1 on a wait error,
// else its result (kept in exited / exit_code).
int os_perrno_get(os_popen_t *p);
// Polls every millisecond for up to timeout_ms passes (negative: no limit). The result, or -1 on a
// wait error or time-out (logged; the child keeps running). A result already
// collected is returned at once.
int os_perrno_wait(os_popen_t *p, int timeout_ms);
// Closes both descriptors, waits up to one second for the child, frees the
// record. 0.
int os_pclose(os_popen_t *p);
// A wait status as a result: the exit code of a normal exit, the signal
// number of a child killed or stopped by a signal (logged), else -1 (logged).
// name may be NULL.
int os_waitpid_status_2_eno(int pid, int status, const char *name);

// ---- Commands with captured output ---------------------------------------------

// how 1 runs cmd through os_popen, any other value through os_popen_argv,
// both "r". The whole stdout and stderr texts go through out and err when
// those are given (caller frees; NULL for an empty text), else are freed.
// The result of os_perrno_wait(p, 1000), or -1 when nothing was started.
int os_popen_output(const char *cmd, int how, char **out, char **err);
// os_popen_output with how 1 / 2; the second argument is ignored.
int os_popen_output_sh(const char *cmd, int ignored, char **out, char **err);
int os_popen_output_argv(const char *cmd, int ignored, char **out, char **err);
// Runs cmd through "/bin/sh -c" as system() does (SIGINT and SIGQUIT
// ignored and SIGCHLD blocked while waiting) and returns its wait status;
// the child keeps only descriptors 0 to 2. -1, logged with the errno text,
// when it cannot be started or waited for. A NULL cmd asks whether a shell
// is there (system(NULL)).
int os_system1(const char *cmd);
// os_system1; a negative result unchanged, else the wait status through
// os_waitpid_status_2_eno.
int os_system(const char *cmd);
// Raises a resource limit to unlimited, else the soft limit to the hard one.
// 0, or -1 (logged) when neither works.
int os_ulimit(int resource);
// Forks a child that runs no program: it reports "execl failed" through
// perror and ends with status 1 without running exit handlers or flushing
// the parent's buffered streams a second time. 0 in the parent, -1 when
// fork fails.
int os_fork_exec(void);

// ---- Processes --------------------------------------------------------------------

// For a forked child about to run another program: closes every descriptor
// from `from` up (close_range where the kernel has it, else one by one up to
// the descriptor limit), so the program inherits none of ours, sockets
// included. Async-signal-safe; nothing to report.
void os_close_fds_from(int from);

int os_get_pid(void);
// 1 when "/proc/<pid>/" is a directory.
int os_pid_is_alive(unsigned pid);
// The target of "/proc/<pid>/exe" into buf (4096 bytes), terminated. 0 / -1.
int os_pid_get_exe(unsigned pid, char *buf);
// The process's arguments joined by one blank; an argument holding a blank,
// tab, ' or " is double-quoted with " and \ escaped by a backslash. Strict
// copy into out. 0, or -1 when "/proc/<pid>/cmdline" cannot be read or the
// text does not fit (out empty, errno ERANGE).
int os_pid_get_cmdline(unsigned pid, char *out, int size);
// The ids of the processes whose executable is the same file as `name`
// (os_which); NULL when name is not found, /proc cannot be read or memory is
// short. Free with pl_array_u32_free.
pl_array_u32_t *os_find_pids_by_exe(const char *name);
// 1 when kill(pid, SIGKILL) succeeded.
int os_kill_pid(int pid);
// 0 "halt", 1 "poweroff", 2 "reboot" through system(): 1 when it returned 0.
// Any other value runs nothing and gives 0.
int os_power_ctrl(int what);

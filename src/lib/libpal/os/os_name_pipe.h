// A pair of named pipes (FIFOs) between one server and one client, both
// under os_name_pipe_dir(): "<name>_0" carries client -> server, "<name>_1"
// server -> client. Descriptors are plain operating-system descriptors.
#pragma once

typedef struct os_name_pipe_srv_s {
  char *path0;   // the server's read side
  char *path1;   // the server's write side
  int read_fd;   // 0 until os_name_pipe_srv_wait_connect succeeds
  int write_fd;  // 0 until os_name_pipe_srv_wait_connect succeeds
} os_name_pipe_srv_t;

typedef struct os_name_pipe_cli_s {
  int write_fd;  // path0 opened for writing
  int read_fd;   // path1 opened for reading
} os_name_pipe_cli_t;

// "/tmp".
const char *os_name_pipe_dir(void);

// ---- Server ----------------------------------------------------------------------

// Makes both FIFOs (mode 0666; a failure such as an existing FIFO is
// ignored) and keeps their paths; nothing is opened yet. NULL when memory is
// short.
os_name_pipe_srv_t *os_name_pipe_srv_open(const char *name);
// Opens path0 for reading, then path1 for writing; each blocks until the
// client opens the other end. 0, or -1 (logged, nothing left open).
int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t *p);
// 1 when connected (connecting first while read_fd is still 0), else 0.
int os_name_pipe_srv_accept(os_name_pipe_srv_t *p);
int os_name_pipe_srv_read(os_name_pipe_srv_t *p, void *buf, int len);
int os_name_pipe_srv_write(os_name_pipe_srv_t *p, const void *buf, int len);
// Closes the open descriptors and frees the record; the FIFO files stay.
void os_name_pipe_srv_close(os_name_pipe_srv_t *p);
// No-op entries: the transport checks os_nop_ok before every read; the
// packed-capture writer flushes with os_nop_fail.
int os_nop_ok(void *p);    // 0
int os_nop_fail(void *p);  // -1

// ---- Client ----------------------------------------------------------------------

// Opens path0 for writing, then path1 for reading (the reverse of the
// server's order, so the blocking opens pair up). NULL (logged at dbg) when
// an open fails or memory is short; nothing is left open.
os_name_pipe_cli_t *os_name_pipe_cli_open(const char *name);
int os_name_pipe_cli_read(os_name_pipe_cli_t *c, void *buf, int len);
int os_name_pipe_cli_write(os_name_pipe_cli_t *c, const void *buf, int len);
void os_name_pipe_cli_close(os_name_pipe_cli_t *c);

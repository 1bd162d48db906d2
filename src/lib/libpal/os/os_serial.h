// Serial lines. Descriptors are plain operating-system descriptors.
#pragma once

// Opens the line blocking, without making it the controlling terminal, and
// sets it raw at `baud` (38400, 19200, 9600, 4800, 2400, 1200 or 300): 8 data
// bits, no parity, one stop bit, no flow control, receiver on, modem lines
// ignored. The descriptor, or 0 (logged, nothing left open) when the open,
// the set-up or the rate fails.
int os_serial_open(const char *path, int baud);
// Writes until all len bytes are out: EINTR retries at once, EAGAIN after one
// second. len, or -1 on any other error.
int os_serial_write(int fd, const void *buf, int len);
// Waits up to timeout_ms for data, then reads until len bytes are in or no
// more are ready. The bytes read, 0 on time-out, or -1 (a failed wait is
// logged "select error: ").
int os_serial_read(int fd, void *buf, int len, int timeout_ms);
void os_serial_close(int fd);

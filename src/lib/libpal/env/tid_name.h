// Thread-name registry: maps each named thread's kernel thread id to its
// composed name ("<name>_<4 hex digits>"), so log lines can say which thread
// wrote them. Process-wide, guarded by its own mutex, created on first use
// (from the main thread during start-up, before other threads exist).
#pragma once

// Creates the registry once. 0 when it is ready or creation was already
// tried; -1 when this call failed (later calls do not try again).
int os_thread_name_init(void);
// Frees the registry's names. From then on set stores nothing and returns -1,
// get gives the bare thread id and del does nothing. Called at process end;
// a detached thread still ending meanwhile is safe (the mutex is kept).
void os_thread_name_exit(void);
// Registers the calling thread as name + "_" + four hex digits of a CRC-16
// of the current time (a later call replaces the name). A composed name of 64
// bytes or more is stored empty. 0, or -1 when the registry cannot be made,
// has been released or is out of memory.
int os_thread_name_set(const char *name);
// Writes "<stored name>_<tid>" for a registered thread, else "<tid>", into
// buf (strictly bounded by size) and returns buf.
char *os_thread_name_get(char *buf, int size);
// Removes the calling thread's entry; 0.
int os_thread_name_del(void);

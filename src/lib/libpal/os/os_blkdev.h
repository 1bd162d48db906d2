// Block devices: the model text of a device (ATA identity, SCSI inquiry,
// sysfs, the MTD table, the kernel command line) and its mount-table entry.
#pragma once

// "PhysicalMemory" for /dev/mem, /dev/pmem and /dev/ram (fd untouched);
// otherwise out is emptied and os_dev_get_model_imp fills it. Returns 0.
int os_dev_get_model(int fd, char *out, int size, const char *name);
// Tries each source in turn while out is still empty (out must be empty on
// entry); nothing found leaves it empty. fd may be -1: its ioctls then fail
// and the file sources are still asked. Returns 0.
int os_dev_get_model_imp(int fd, char *out, int size, const char *name);
// The same with the kernel files read below root ("" or NULL: the real ones).
int os_dev_get_model_imp_at(int fd, char *out, int size, const char *name, const char *root);

// The first line (at most 255 bytes) of /sys/block/<base name of dev>/device/
// <attr>, trimmed; a new string (os_free), or NULL.
char *os_sysfs_block_attr(const char *dev, const char *attr);
char *os_sysfs_block_attr_at(const char *root, const char *dev, const char *attr);

// The first mount-table entry (/etc/mtab, else /proc/mounts) whose device is
// dev: key "mnt_dir" copies its directory, "mnt_type" its type. 0, or -1 for
// another key, no entry or no table.
int os_dev_get_mount(const char *dev, const char *key, char *out, int size);
// The same with the mount table at tab.
int os_dev_get_mount_tab(const char *tab, const char *dev, const char *key, char *out, int size);

// Two small file checks: creating an empty file, and probing whether a
// place keeps sparse files.
#pragma once

// Creates the parent directories, then path as an empty file (mode 0644
// less the umask); an existing file is cut to 0 bytes. 0, or -1 with errno.
int os_file_create_empty(const char *path);

// 1 when path is already a sparse file, or when a probe file written with a
// hole (one byte at 16384) beside path takes fewer bytes than its size; 0
// when it does not; -1 when the probe could not be made. The probe file is
// named by path_build_guid_name(path) and always removed.
int os_file_sparse_probe(const char *path);
// 1 when os_file_sparse_probe answers 1, else 0.
int os_file_can_sparse(const char *path);

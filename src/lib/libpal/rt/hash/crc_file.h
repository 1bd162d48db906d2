// The CRC-32 of a file's content (the checksums themselves are the platform
// base's, libpal/basic/pl_hash.h; this one reads through the file layer).
#pragma once

#include <stdint.h>

// hash_crc32 of a whole file, read sequentially in pieces of 2 MiB; a piece
// shorter than that ends the file. -1 when the file does not open (*crc
// untouched) or a read fails (*crc holds the CRC of the pieces read so far);
// else 0.
int hash_crc32_file(const char *path, uint32_t *crc);

// The ChaCha20 stream cipher (20 rounds, 32-bit block counter, 96-bit
// nonce), four blocks at a time in vector registers where the processor has
// them: the records' cipher, several times faster than the crypto library's
// one block at a time. The bytes are the standard cipher's.
//
// Threading: none kept; each call stands alone.
#pragma once

#include <stdint.h>

// XORs n bytes at in with the key stream of key and nonce from block
// counter on, into out (in and out the same or not overlapping at all).
// The counter must not wrap within the n bytes (a record is far shorter).
void ssl_chacha20_xor(const unsigned char key[32], const unsigned char nonce[12], uint32_t counter,
                      const unsigned char *in, unsigned char *out, uint32_t n);

// Base64 with the x86 SIMD instructions, taken when the CPU has them: the
// whole blocks of a long text; str_base64.cpp does the rest (and all of it
// elsewhere) one group at a time. Both give the same characters and bytes.
#pragma once

#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#define PL_BASE64_X86 1
#else
#define PL_BASE64_X86 0
#endif

namespace pl_base64_imp {

#if PL_BASE64_X86
// Only when simd_usable(). Tests clear g_simd_allowed to run the group code.
extern int g_simd_allowed;
bool simd_usable();
// Encodes whole blocks of 12 bytes from s (n of them readable) into o, 16
// characters each, in the URL-safe alphabet when url; stops while fewer
// than 16 bytes are left (a block loads 16). Returns the bytes encoded (a
// multiple of 12); o then holds 4 / 3 as many characters.
uint32_t encode_x86(const unsigned char *s, uint32_t n, char *o, int url);
// Decodes whole blocks of 16 characters of either alphabet from p (n of
// them) into o (room bytes), 12 bytes each; stops at a block holding
// anything but data (padding, NUL, a bad character) or when fewer than 16
// characters or 12 bytes of room are left. Returns the characters decoded
// (a multiple of 16); o then holds 3 / 4 as many bytes.
uint32_t decode_x86(const unsigned char *p, uint32_t n, unsigned char *o, uint32_t room);
#endif

}  // namespace pl_base64_imp

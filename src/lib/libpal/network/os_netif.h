// Network interfaces and their hardware (MAC) addresses, and the machine id
// taken from the first of them.
//
// A MAC list holds each address as a number read big-endian from its six
// bytes; only values of at least 0x1000000 are listed, so an address whose
// first three bytes are zero (loopback's all-zero one among them) never is.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_array.h"

#define OS_MAC_MIN_VALID 0x1000000ull

// The first IPv4 address in getifaddrs order that is not 127.0.0.1, into out
// (strict copy). 0, or -1 with out empty when there is none or getifaddrs
// fails. The interface's up or down state is not looked at.
int os_adapter_get_active_ip(char *out, int size);
int os_get_active_ip(char *out, int size);
// Prints every interface address to standard output. 0, or -1 when
// getifaddrs fails.
int os_adapter_show(void);

// 0 unless 6 <= len <= 8; else the bytes as a big-endian number.
uint64_t os_mac_to_u64(const unsigned char *bytes, unsigned len);
// Scans "xx:xx:xx:xx:xx:xx" into out; bytes that do not scan stay 0.
void os_mac_parse(const char *text, unsigned char out[6]);
// The addresses of the entries of /sys/class/net in directory order; NULL
// only when the directory cannot be opened. The caller frees the list.
pl_array_u64_t *os_mac_get_all(void);
// The same below root ("" or NULL: the real directory).
pl_array_u64_t *os_mac_get_all_at(const char *root);
// The addresses of the interfaces that are up, through interface ioctls,
// last interface first. NULL when the interfaces cannot be listed.
pl_array_u64_t *os_mac_get_all2(void);
// The first address of os_mac_get_all: order 1 sorts ascending first, 2
// descending, anything else keeps directory order. 0 when there is none.
uint64_t os_get_mac_u64(int order);
uint64_t os_get_mac_u64_at(const char *root, int order);
uint64_t os_get_mac_first(void);
uint64_t os_get_mac_min(void);
uint64_t os_get_mac_max(void);
// The machine id of the system-information block: os_get_mac_first.
uint64_t os_get_machine_id(void);
// "%llx" of os_get_mac_first in a static text that the next call overwrites.
const char *os_get_machine_id_str(void);

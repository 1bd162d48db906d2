/*
 * Frames records as packets for the network and takes such packets apart again. bsv_origin_pack
 * writes the header, the sender's details and the record, and bsv_pkt_end then closes the packet
 * with length, checksum and optional RC4. A receiver must run bsv_parse_net_type first, which
 * decrypts in place and checks the frame, and only then bsv_origin_unpack, which expects plain
 * bytes.
 */
#include <string.h>

#include <bit>

#include "libbsv/bsv.h"
#include "libbsv/bsv_log.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/pal.h"
#include "libpal/rt/tframe/app.h"

namespace {

constexpr uint8_t kRc4Key[16] = {0x5e, 0x19, 0xc0, 0x7a, 0x3b, 0x84, 0xd2, 0xf6,
                                 0x1a, 0x9e, 0x7c, 0x05, 0xb3, 0xd8, 0xf4, 0x12};
constexpr int kHostBigEndian = std::endian::native == std::endian::big ? 1 : 0;

// Used only under the log context's lock or by a receiver that does not run
// beside a builder.
int g_rc4_on;
rc4_ctx_t g_rc4;

// 1 when the packet's byte order differs from the host's: on a little-endian host a packet with
// BSV_PKT_F_BE gives 1, one without it 0.
int swap_for(uint8_t flags) { return ((flags & BSV_PKT_F_BE) ? 1 : 0) != kHostBigEndian ? 1 : 0; }

}  // namespace

// Counts from the next bsv_pkt_begin; a packet already begun keeps the choice stored in its flags
// byte.
void bsv_set_rc4(int on) { g_rc4_on = on ? 1 : 0; }

// Magic and flags stay plain so that a receiver can see whether to decrypt. The key is set up
// afresh for each packet, so a lost packet does not disturb the next, and the same call encrypts
// and decrypts.
void bsv_pkt_rc4(uint8_t *pkt, int len) {
  if (len <= 4) return;
  rc4_init(&g_rc4, kRc4Key, sizeof(kRc4Key));
  rc4_crypt(&g_rc4, pkt + 4, pkt + 4, len - 4);
}

void bsv_pkt_begin(uint8_t *pkt, int type) {
  pkt[0] = 'b';
  pkt[1] = 's';
  pkt[2] = 'v';
  pkt[3] = (uint8_t)(BSV_PKT_F_CRC | (g_rc4_on ? BSV_PKT_F_RC4 : 0));
  // Placeholder; the length is known only in bsv_pkt_end.
  mem_store_u16(kHostBigEndian, pkt, 4, 0);
  mem_store_u16(kHostBigEndian, pkt, 6, (uint16_t)type);
}

// The order matters: the checksum covers the length, and RC4 covers both. With pos 100 the length
// becomes 101, the checksum runs over the 97 bytes 3 to 99 and lands in byte 100.
int bsv_pkt_end(uint8_t *pkt, int pos) {
  uint8_t flags = pkt[3];
  int swap = swap_for(flags);
  if (pos < BSV_PKT_HDR_LEN) return -1;
  int len = pos;
  if (flags & BSV_PKT_F_CRC) {
    if (pos > BSV_PKT_MAX - 1) return -1;
    len = pos + 1;
    mem_store_u16(swap, pkt, 4, (uint16_t)len);
    pkt[pos] = hash_crc8(pkt + 3, pos - 3, 0);
  } else {
    if (pos > BSV_PKT_MAX) return -1;
    mem_store_u16(swap, pkt, 4, (uint16_t)len);
  }
  if (flags & BSV_PKT_F_RC4) bsv_pkt_rc4(pkt, len);
  return len;
}

int bsv_origin_pack(uint8_t *pkt, int type_id, const void *rec, int rec_len) {
  if (rec_len < 0 || (rec == nullptr && rec_len > 0)) return -1;
  bsv_pkt_begin(pkt, BSV_PKT_TYPE_ORIGIN);
  // Looked up once the first packet needs it; a name not in the table leaves 0 and is looked up
  // again for the next packet.
  if (g_app.app_id == 0) g_app.app_id = (uint16_t)bsv_app_name_2_id(g_app.app_name);
  mem_store_u64(0, pkt, 8, app_sid());
  mem_store_u64(0, pkt, 16, g_app.bid);
  mem_store_u64(0, pkt, 24, g_app.stime);
  mem_store_u32(0, pkt, 32, g_app.ver_id);
  mem_store_u16(0, pkt, 36, g_app.app_id);
  pkt[38] = g_app.os_id;
  pkt[39] = g_app.arch_id;
  mem_store_u16(0, pkt, 40, (uint16_t)(type_id != 0 ? type_id : BSV_TYPE_LOG));
  // The host name is added by length, without its terminator. This byte ends it, which is how
  // bsv_origin_unpack finds where the record starts.
  static const char kNul = '\0';
  const mem_iov_t iov[3] = {
      {g_app.hostname, (uint32_t)strnlen(g_app.hostname, sizeof(g_app.hostname) - 1)},
      {&kNul, 1},
      {rec, (uint32_t)rec_len},
  };
  int n = mem_add_iovs2(pkt + BSV_ORIGIN_HDR_LEN, BSV_ORIGIN_BODY_MAX, iov, 3);
  if (n < 0) return -1;
  // A record cut at the end of the area fills it, which bsv_pkt_end refuses,
  // so a cut record is never sent.
  return bsv_pkt_end(pkt, BSV_ORIGIN_HDR_LEN + n);
}

// Call once per packet: the RC4 flag stays set after decrypting, so a second call would scramble
// the bytes again. Returns the packet type, or -1.
int bsv_parse_net_type(uint8_t *pkt, int len) {
  if (pkt == nullptr || len < BSV_PKT_MIN) {
    BSV_LOG(LOG2_DBG, "len=%d error: len<16 \n", len);
    return -1;
  }
  if (pkt[0] != 'b' || pkt[1] != 's' || pkt[2] != 'v') {
    BSV_LOG(LOG2_DBG, "magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
    return -1;
  }
  uint8_t flags = pkt[3];
  // The upper four bits are a version that must be 0; 0x13 is refused as version 1.
  if (flags >= 16) {
    BSV_LOG(LOG2_DBG, "ver=%d not supportd\n", flags >> 4);
    return -1;
  }
  // Has to precede the checks below, since the length and the checksum are themselves encrypted.
  if (flags & BSV_PKT_F_RC4) bsv_pkt_rc4(pkt, len);
  if ((flags & BSV_PKT_F_CRC) && hash_crc8(pkt + 3, len - 4, 0) != pkt[len - 1]) {
    BSV_LOG(LOG2_DBG, "crc check failed\n");
    return -1;
  }
  int swap = swap_for(flags);
  int dlen = mem_load_u16(swap, pkt, 4);
  if (dlen != len) {
    BSV_LOG(LOG2_DBG, "len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, flags & BSV_PKT_F_BE);
    return -1;
  }
  return mem_load_u16(swap, pkt, 6);
}

int bsv_origin_unpack(const uint8_t *pkt, int len, bsv_value_t *v, bsv_origin_t *out) {
  memset(out, 0, sizeof(*out));
  // v must be a decoder of the ten-field origin schema; the indexes below follow its order.
  if (pkt == nullptr || len < BSV_ORIGIN_HDR_LEN || bsv_value_get_count(v) != 10) return -1;
  const uint8_t *body = pkt + BSV_PKT_HDR_LEN;
  int blen = len - BSV_PKT_HDR_LEN;
  int trailer = (pkt[3] & BSV_PKT_F_CRC) ? 1 : 0;
  bsv_value_reset(v);
  out->sid = bsv_value_get_u64(v, body, blen, 0);
  out->bid = bsv_value_get_u64(v, body, blen, 1);
  out->stime = bsv_value_get_u64(v, body, blen, 2);
  out->ver_id = bsv_value_get_u32(v, body, blen, 3);
  out->app_id = bsv_value_get_u16(v, body, blen, 4);
  out->os_id = bsv_value_get_u8(v, body, blen, 5);
  out->arch_id = bsv_value_get_u8(v, body, blen, 6);
  out->type_id = bsv_value_get_u16(v, body, blen, 7);
  // The host name must end within the body before the trailer; the data is
  // binary and runs from just after that NUL to the trailer.
  out->hostname = bsv_value_get_str(v, body, blen - trailer, 8);
  if (out->hostname == nullptr) return -1;
  // A host name "pc1" found at body offset 34 puts the data at 34 + 3 + 1 = 38.
  int data_off = (int)((const uint8_t *)out->hostname - body) + (int)strlen(out->hostname) + 1;
  out->data = body + data_off;
  out->data_len = blen - trailer - data_off;
  return 0;
}

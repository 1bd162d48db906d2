// Packed records: runs of fixed-width unsigned numbers followed by a group of
// NUL-terminated strings, laid out by a schema text, and the "bsv" packets
// that carry one record in one UDP datagram.
//
// Schema text: fields joined by ","; each is name-type with type u8, u16,
// u32, u64 or str. A str field's name part lists names joined by "|", one
// string field each. Numbers sit from offset 0 in schema order without
// padding; the strings follow them, back to back, each ending with NUL.
//
// Every read stays within the len the caller gives: a number past len reads
// as 0 and a string whose NUL is not within len reads as NULL.
#pragma once

#include <stdint.h>

#include "libpal/string/str_map.h"
#include "libpal/value/pl_value.h"

// ---- Record types ------------------------------------------------------------
#define BSV_TYPE_LOG 1        // log record, little-endian
#define BSV_TYPE_LOG_BE 2     // log record, big-endian
#define BSV_TYPE_LOG3 3       // log record with cpu number and irql, little-endian
#define BSV_TYPE_ORIGIN 5     // origin record, little-endian
#define BSV_TYPE_ORIGIN_BE 6  // origin record, big-endian

#define BSV_SCHEMA_LOG "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_SCHEMA_LOG3 \
  "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_SCHEMA_ORIGIN \
  "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"

#define BSV_LOG_HDR_LEN 21    // numbers of a type-1 record
#define BSV_LOG3_HDR_LEN 24   // numbers of a type-3 record
#define BSV_LOG_STR_MAX 1449  // string area of a log record
#define BSV_LOG_MAX (BSV_LOG_HDR_LEN + BSV_LOG_STR_MAX)    // 1470
#define BSV_LOG3_MAX (BSV_LOG3_HDR_LEN + BSV_LOG_STR_MAX)  // 1473

#define BSV_FIELD_NAME_MAX 32  // name bytes with the NUL
#define BSV_FIELD_TOKEN_MAX 256

// ---- Decoder of one schema ---------------------------------------------------
typedef struct bsv_value_item_s {
  char name[BSV_FIELD_NAME_MAX];  // first, so an item reads as its name
  int32_t type;                   // VALUE_TYPE_U8 .. U64 or VALUE_TYPE_STRING
  int32_t size;                   // bytes; -1 for strings
  int32_t offset;                 // byte offset; -1 for a string not yet found
} bsv_value_item_t;

typedef struct bsv_value_s {
  const void *data;      // record whose string offsets are cached
  const char *schema;    // referenced: the caller keeps it alive
  int count_idx;         // number of fields
  int first_str;         // position of the first string field; -1 none
  int big_endian;        // the record's numbers are big-endian
  bsv_value_item_t *val;  // [count_idx]
  str_map_t *index;      // field name -> position + 1, sorted by name
  int data_len;          // len of the cached record
  int str_known;         // positions below this have a cached offset
} bsv_value_t;

// Parses schema; v NULL only counts. The number of fields, or -1 with
// "buf=[%s] info=[%s] error\n" (token without "-") or "type=[%s] error\n"
// (unknown type word) at level err. A token longer than 255 characters, a
// name longer than 31 or an empty name is refused the same way.
int value_get_info(bsv_value_t *v, const char *schema);
// A decoder of schema, which must outlive it; NULL for a bad schema ("value_get_info failed\n"
// at level dbg) or short memory.
bsv_value_t *bsv_value_init(const char *schema, int big_endian);
// Frees the decoder; NULL is a hard assertion "ctx!=NULL". 0.
int bsv_value_exit(bsv_value_t *ctx);

int bsv_value_get_count(bsv_value_t *ctx);
// The item of position idx; NULL outside 0..count-1.
bsv_value_item_t *bsv_value_get_name(bsv_value_t *ctx, int idx);

// The field into the 8 bytes of out: numbers widened to 64 bits, a string as
// its pointer into rec (widened through uintptr_t). A bad idx is the soft
// assertion "idx<ctx->count_idx"; out stays 0 then and for a field not
// within len. 0, or -1 when out was left 0.
int bsv_value_get(void *out, bsv_value_t *ctx, const void *rec, int len, int idx);

// Numbers cut or widened to the asked width. A bad idx fails the soft
// assertion "idx < ctx->count_idx", a string field
// "ctx->val[idx].type!=VALUE_TYPE_STRING"; both return 0.
uint8_t bsv_value_get_u8(bsv_value_t *ctx, const void *rec, int len, int idx);
uint16_t bsv_value_get_u16(bsv_value_t *ctx, const void *rec, int len, int idx);
uint32_t bsv_value_get_u32(bsv_value_t *ctx, const void *rec, int len, int idx);
uint64_t bsv_value_get_u64(bsv_value_t *ctx, const void *rec, int len, int idx);
// The string inside rec; a number field fails the soft assertion
// "ctx->val[idx].type==VALUE_TYPE_STRING". NULL on failure.
const char *bsv_value_get_str(bsv_value_t *ctx, const void *rec, int len, int idx);

// The field named name as a typed value (the field's type code; narrow
// numbers in their own union member). -1 when the schema has no such name or
// the record does not hold the field.
int bsv_value_get_by_name(bsv_value_t *ctx, const void *rec, int len, const char *name, value2_t *out);

// Forgets the cached string offsets. Needed before reading a new record that
// was placed where the previous one was, with the same length.
void bsv_value_reset(bsv_value_t *ctx);

// Stores 0; returns 0.
int bsv_value_clear(int *out);

// A decoder of record type 1, 2, 3, 5 or 6; other types log
// "type=%d error: not found\n" at level err and give NULL.
bsv_value_t *bsv_type_open_value(int type);
// 1 for the big-endian types 2 and 6, else 0 (unknown types logged as above).
int bsv_type_get_os_endian(int type);

// ---- Log records -------------------------------------------------------------
typedef struct bsv_log_s {
  uint64_t sec;
  uint32_t usec;
  uint32_t pid;
  uint32_t tid;
  uint8_t level;
  const char *tag;
  const char *tid_name;
  const char *file;
  const char *line;
  const char *func;
  const char *msg;
} bsv_log_t;

typedef struct bsv_log3_s {
  uint64_t sec;
  uint32_t usec;
  uint32_t pid;
  uint32_t tid;
  uint16_t cpu_num;
  uint8_t irql;
  uint8_t level;
  const char *tag;
  const char *tid_name;
  const char *file;
  const char *line;
  const char *func;
  const char *msg;
} bsv_log3_t;

// Builds a type-1 record (rec holds BSV_LOG_MAX bytes) stamped with the
// real-time clock and the calling process and thread; the strings are cut to
// the 1449-byte area, whose last byte is then NUL. NULL texts are stored
// empty. The record length, or -1.
int bsv_log_pack(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
// The same as type 3 (rec holds BSV_LOG3_MAX bytes), cpu_num 1 and irql 2.
int bsv_log3_pack(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg);
// Decode through a decoder of the matching type. 0; or -1 for a record too
// short for its fields, whose missing strings then read as "".
int bsv_log_unpack(const void *rec, int len, bsv_value_t *v, bsv_log_t *out);
int bsv_log3_unpack(const void *rec, int len, bsv_value_t *v, bsv_log3_t *out);

// ---- Id tables of origin records ----------------------------------------------
void bsv_id_tables_init(void);
// The application id of name; 0 for NULL, empty or unknown names.
int bsv_app_name_2_id(const char *name);
// The name of the id given as decimal text, or "unkown(<id>)" in one static
// 32-byte buffer shared by the three calls.
const char *bsv_app_id_str(const char *text);
const char *bsv_os_id_str(const char *text);
const char *bsv_arch_id_str(const char *text);

// ---- Packets -----------------------------------------------------------------
#define BSV_PKT_MAX 1472
#define BSV_PKT_HDR_LEN 8
#define BSV_PKT_MIN 16
#define BSV_PKT_F_BE 0x01   // length and type are big-endian
#define BSV_PKT_F_CRC 0x02  // a CRC-8 trailer ends the packet
#define BSV_PKT_F_RC4 0x04  // bytes 4 to the end are RC4-enciphered
#define BSV_PKT_TYPE_ORIGIN 5
#define BSV_ORIGIN_HDR_LEN 42  // packet header and origin numbers
#define BSV_ORIGIN_BODY_MAX (BSV_PKT_MAX - BSV_ORIGIN_HDR_LEN)  // 1430

typedef struct bsv_origin_s {
  uint64_t sid;
  uint64_t bid;
  uint64_t stime;
  uint32_t ver_id;
  uint16_t app_id;
  uint8_t os_id;
  uint8_t arch_id;
  uint16_t type_id;
  const char *hostname;  // inside the packet
  const uint8_t *data;   // inside the packet
  int data_len;
} bsv_origin_t;

// Magic, flags (CRC, and RC4 when switched on) and the little-endian type
// into the first 8 bytes.
void bsv_pkt_begin(uint8_t *pkt, int type);
// Completes a packet whose header and body take pos bytes: length, CRC-8
// trailer, RC4. The packet length, or -1 when pos is below 8 or the packet
// would exceed 1472 bytes.
int bsv_pkt_end(uint8_t *pkt, int pos);
// RC4 with the fixed key, freshly keyed, over bytes 4 to len - 1.
void bsv_pkt_rc4(uint8_t *pkt, int len);
// The process-wide RC4 switch for packets built from now on.
void bsv_set_rc4(int on);
// An origin packet (pkt holds 1472 bytes) carrying rec, described from g_app;
// type_id 0 stands for the log record type. The packet length, or -1 when
// host name and record do not fit.
int bsv_origin_pack(uint8_t *pkt, int type_id, const void *rec, int rec_len);
// Checks a received packet, deciphering it in place when it is enciphered.
// Its type, or -1 (logged at level dbg).
int bsv_parse_net_type(uint8_t *pkt, int len);
// Decodes the body of a checked origin packet through a type-5 decoder
// (type 6 for a big-endian packet). 0; -1 when the body is too short for its
// numbers or its host name lacks a NUL.
int bsv_origin_unpack(const uint8_t *pkt, int len, bsv_value_t *v, bsv_origin_t *out);

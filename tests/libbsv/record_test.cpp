/*
 * Tests the records by packing them, decoding them by their type's schema and comparing the
 * fields, and also the tables of record types and of ids. The decoded texts point into the packed
 * buffer, so that buffer must stay unchanged while they are compared. Long, missing and cut-off
 * texts are covered besides the normal case.
 */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

TEST(BsvType, ByteOrderAndDecodersOfTheRecordTypes) {
  struct Case { int type; int be; int count; };
  // The columns are the type number, whether its records are big-endian, and the number of fields
  // in its schema.
  const Case cases[] = {{1, 0, 11}, {2, 1, 11}, {3, 0, 13}, {5, 0, 10}, {6, 1, 10}};
  for (const Case &c : cases) {
    EXPECT_EQ(bsv_type_get_os_endian(c.type), c.be) << c.type;
    bsv_value_t *v = bsv_type_open_value(c.type);
    ASSERT_NE(v, nullptr) << c.type;
    EXPECT_EQ(bsv_value_get_count(v), c.count);
    EXPECT_EQ(v->big_endian, c.be);
    bsv_value_exit(v);
  }
  for (int type : {0, 4, 7}) {
    LogCapture cap;
    EXPECT_EQ(bsv_type_get_os_endian(type), 0);
    EXPECT_EQ(bsv_type_open_value(type), nullptr);
    // One line from each of the two calls. The byte order of an unknown type is given as 0, the
    // same as for a little-endian one, so that result alone doesn't show that the type exists.
    EXPECT_EQ(cap.lines().size(), 2u);
    EXPECT_TRUE(cap.contains("type=" + std::to_string(type) + " error: not found\n"));
  }
}

TEST(BsvLog, PackedRecordDecodesToItsFields) {
  uint8_t rec[BSV_LOG_MAX];
  // Taken before packing, so the record's second can't be smaller.
  int64_t before = time(nullptr);
  int len = bsv_log_pack(rec, 0x406, "tag", "/src/x.cpp", 42, "fn", "hello");
  ASSERT_GT(len, 0);
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  bsv_log_t out;
  ASSERT_EQ(bsv_log_unpack(rec, len, v, &out), 0);
  EXPECT_GE((int64_t)out.sec, before);
  EXPECT_LT(out.usec, 1000000u);
  EXPECT_EQ(out.pid, (uint32_t)os_getpid());
  EXPECT_EQ(out.tid, (uint32_t)os_gettid());
  // Of the level word 0x406 the record keeps 6; the bits above it don't reach the level field.
  EXPECT_EQ(out.level, 6);
  EXPECT_STREQ(out.tag, "tag");
  EXPECT_STREQ(out.tid_name, std::to_string(os_gettid()).c_str());
  EXPECT_STREQ(out.file, "/src/x.cpp");
  EXPECT_STREQ(out.line, "42");
  EXPECT_STREQ(out.func, "fn");
  EXPECT_STREQ(out.msg, "hello");
  // The message is the last field and its NUL is the last byte of the record, so nothing follows
  // it.
  EXPECT_EQ(out.msg + strlen(out.msg) + 1, (const char *)rec + len);
  bsv_value_exit(v);
}

TEST(BsvLog, LongMessageIsCutToTheRecordLimit) {
  // Sized for the larger of the two record kinds, since both are packed into it below.
  uint8_t rec[BSV_LOG3_MAX];
  const std::string msg(2000, 'm');
  // The message gives way, not the record: the total stops at 1470 bytes and the last of them, at
  // index 1469, is still the NUL. The log3 record stops at 1473 in the same way.
  EXPECT_EQ(bsv_log_pack(rec, 3, "t", "f", 1, "fn", msg.c_str()), 1470);
  EXPECT_EQ(rec[1469], 0);
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  bsv_log_t out;
  ASSERT_EQ(bsv_log_unpack(rec, 1470, v, &out), 0);
  EXPECT_EQ(out.msg + strlen(out.msg), (const char *)rec + 1469);
  bsv_value_exit(v);
  EXPECT_EQ(bsv_log3_pack(rec, 3, "t", "f", 1, "fn", msg.c_str()), 1473);
  EXPECT_EQ(rec[1472], 0);
}

TEST(BsvLog, Log3RecordCarriesCpuAndIrql) {
  uint8_t rec[BSV_LOG3_MAX];
  // File and function are null here. Strings are found by walking from one NUL to the next, so a
  // field left out would shift those behind it.
  int len = bsv_log3_pack(rec, 4, "t", nullptr, 7, nullptr, "m");
  ASSERT_GT(len, BSV_LOG3_HDR_LEN);
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG3);
  bsv_log3_t out;
  ASSERT_EQ(bsv_log3_unpack(rec, len, v, &out), 0);
  EXPECT_EQ(out.cpu_num, 1);
  EXPECT_EQ(out.irql, 2);
  EXPECT_EQ(out.level, 4);
  EXPECT_STREQ(out.file, "");  // NULL texts are stored empty, the list stays whole
  EXPECT_STREQ(out.line, "7");
  EXPECT_STREQ(out.func, "");
  EXPECT_STREQ(out.msg, "m");
  bsv_value_exit(v);
}

TEST(BsvLog, TruncatedRecordsUnpackWithEmptyStrings) {
  uint8_t rec[BSV_LOG_MAX];
  int len = bsv_log_pack(rec, 6, "tag", "f", 1, "fn", "msg");
  bsv_value_t *v = bsv_type_open_value(BSV_TYPE_LOG);
  // The last cut removes no more than the message's NUL, and the record is still refused. After a
  // refusal msg is an empty string and not null, so it can be printed without a check.
  for (int cut : {0, 5, 20, 21, 24, len - 1}) {
    bsv_log_t out;
    EXPECT_EQ(bsv_log_unpack(rec, cut, v, &out), -1) << cut;
    ASSERT_NE(out.msg, nullptr);
    EXPECT_STREQ(out.msg, "") << cut;
  }
  bsv_value_exit(v);
}

TEST(BsvIds, NamesOfIdsGivenAsText) {
  struct Case { const char *(*fn)(const char *); const char *text; const char *want; };
  const Case cases[] = {
      {bsv_arch_id_str, "20", "mips"},      {bsv_arch_id_str, "25", "loongarch64"},
      {bsv_arch_id_str, "99", "unkown(99)"}, {bsv_os_id_str, "2", "linux"},
      {bsv_os_id_str, "0", "unkown(0)"},    {bsv_app_id_str, "12", "unkown(12)"},
  };
  for (const Case &c : cases) EXPECT_STREQ(c.fn(c.text), c.want) << c.text;
  // 0 stands for no id, and an empty, null or unknown name gives it.
  EXPECT_EQ(bsv_app_name_2_id(""), 0);
  EXPECT_EQ(bsv_app_name_2_id(nullptr), 0);
  EXPECT_EQ(bsv_app_name_2_id("kmcp"), 0);
  // The two lookups are inverse to each other: 3 gives "app3" and "app3" gives 3.
  EXPECT_STREQ(bsv_app_id_str("3"), "app3");
  EXPECT_EQ(bsv_app_name_2_id("app3"), 3);
}

/*
 * Pins the comparators that sorting and binary search share: first the lookups from a type code or
 * mode bits to a function, then the order each function gives, then searches and ready-made sorts
 * that use them. Comparators take their operands either as addresses of elements or as values
 * packed into the pointer argument itself, and as_ptr builds the packed kind. Failed lookups
 * return null and log, which the tests observe through a LogCapture that must be alive while the
 * lookup runs.
 */
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "libpal/basic/pl_cmp.h"
#include "support/log_capture.h"

namespace {

// A failed lookup logs its message and then this line, so the failure tests expect exactly two
// lines.
const char kStack[] = "[release no stack info]\n";

void *as_ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }
// Going through intptr_t keeps the sign: -1 sets every bit of the pointer, so its low 32 bits
// still read back as -1.
void *as_ptr(int v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }

// The name must stay the first member. The record comparators know nothing of this type and reach
// the string through the first word of the record.
struct Named {
  const char *name;
  int extra;
};

}  // namespace

TEST(CmpValGetProc, HandsOutTheComparatorOfEachTypeAndDirection) {
  struct Case { int code; cmp_proc_t asc, desc; };
  const Case cases[] = {
      {28, cmp_str_asc, cmp_str_desc},      {29, cmp_pstr_asc, cmp_pstr_desc},
      {16, cmp_char_val_asc, cmp_char_val_desc}, {17, cmp_char_asc, cmp_char_desc},
      {22, cmp_int_val_asc, cmp_int_val_desc},   {23, cmp_int_asc, cmp_int_desc},
      {15, cmp_u64_asc, cmp_u64_desc},      {24, cmp_ptr_val_asc, cmp_ptr_val_desc},
      {25, cmp_ptr_asc, cmp_ptr_desc},
  };
  LogCapture cap;
  for (const Case &c : cases) {
    EXPECT_EQ(cmp_val_get_proc(c.code, 0), c.asc) << c.code;
    // The second argument picks the direction, 0 for ascending and nonzero for descending.
    EXPECT_EQ(cmp_val_get_proc(c.code, 1), c.desc) << c.code;
  }
  // Code 14 takes the u64 values themselves.
  auto asc = reinterpret_cast<cmp_u64_val_proc_t>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(14, 0)));
  // Direction 7 shows that any nonzero value means descending. The result has to be cast back to
  // the u64 signature before the call, because calling a function through the wrong type is
  // undefined.
  auto desc = reinterpret_cast<cmp_u64_val_proc_t>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(14, 7)));
  EXPECT_EQ(asc, cmp_u64_val_asc);
  EXPECT_EQ(desc, cmp_u64_val_desc);
  // The low 32 bits of 1ull << 32 are zero, so a comparison of low words alone would put 1 above
  // it and give 1.
  EXPECT_EQ(asc(1, 1ull << 32), -1);
  EXPECT_EQ(desc(1, 1ull << 32), 1);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(CmpValGetProc, UnknownTypeIsLoggedAndGivesNull) {
  for (int code : {7, 30, 11, -1, 0}) {
    // A new capture for each code keeps the count of two lines free of earlier iterations.
    LogCapture cap;
    EXPECT_EQ(cmp_val_get_proc(code, 0), nullptr);
    ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
    EXPECT_EQ(cap.lines()[0], "val_type=" + std::to_string(code) + " not support\n");
    EXPECT_EQ(cap.lines()[1], kStack);
  }
  LogCapture cap;
  // Code 14 has sort comparators but no find procedure, so the same code succeeds in one lookup
  // and fails in the other.
  EXPECT_EQ(cmp2_val_get_find_proc(14), nullptr);
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "val_type=14 not support\n");
}

TEST(CmpValGetProc, DescendingStringsSortInReverse) {
  char names[3][2] = {"b", "a", "c"};  // the strings themselves are the elements
  // The element size is 2, one letter and its NUL, and the comparator receives the address of the
  // text rather than of a pointer to it.
  pl_qsort(names, 3, sizeof names[0], cmp_val_get_proc(28, 1));
  EXPECT_STREQ(names[0], "c");
  EXPECT_STREQ(names[1], "b");
  EXPECT_STREQ(names[2], "a");
}

TEST(CmpValGetProc, U64HighWordsDecideFirst) {
  uint64_t v[] = {1, 1ull << 32, (1ull << 32) - 1};
  // The low words are 1, 0 and 0xffffffff, so sorting by them alone would leave 1ull << 32 last
  // instead of first.
  pl_qsort(v, 3, sizeof v[0], cmp_val_get_proc(15, 1));
  EXPECT_EQ(v[0], 1ull << 32);
  EXPECT_EQ(v[1], (1ull << 32) - 1);
  EXPECT_EQ(v[2], 1u);
}

TEST(CmpProcs, SignedAndUnsignedOrders) {
  // Chars sort as signed bytes. An unsigned order would be 0, 0x7f, 0x80, 0xff and would put -128
  // and -1 after 127.
  int8_t c[] = {0x7f, static_cast<int8_t>(0x80), 0, -1};
  pl_qsort_chars(reinterpret_cast<char *>(c), 4);
  EXPECT_EQ(c[0], -128);
  EXPECT_EQ(c[1], -1);
  EXPECT_EQ(c[2], 0);
  EXPECT_EQ(c[3], 127);

  // These two straddle bit 31. Read as a signed 32-bit number, hi would be negative and sort below
  // lo.
  const uintptr_t lo = 0x7fffffff, hi = 0x80000000u;
  EXPECT_EQ(cmp_ptr_asc(&hi, &lo), 1);
  EXPECT_EQ(cmp_ptr_val_asc(as_ptr(hi), as_ptr(lo)), 1);
  EXPECT_EQ(cmp_ptr_val_desc(as_ptr(hi), as_ptr(lo)), -1);
  // With all bits set, this value would be -1 in a signed comparison at full pointer width too, so
  // pointers must compare as unsigned.
  const uintptr_t top = UINTPTR_MAX;
  EXPECT_EQ(cmp_ptr_asc(&top, &lo), 1);

  int32_t a = -1, b = 1;
  EXPECT_EQ(cmp_int_asc(&a, &b), -1);
  EXPECT_EQ(cmp_int_val_asc(as_ptr(-1), as_ptr(1)), -1);
  EXPECT_EQ(cmp_int_val_desc(as_ptr(-1), as_ptr(1)), 1);
  // Only the low byte is taken, and as signed: 0x80 becomes -128, which is below 0x7f.
  EXPECT_EQ(cmp_char_val_asc(as_ptr(0x80), as_ptr(0x7f)), -1);
  EXPECT_EQ(cmp_char_val_desc(as_ptr(0x80), as_ptr(0x7f)), 1);
}

TEST(CmpProcs, DescendingIsTheExactOppositeOfAscending) {
  const char *sa = "abc", *sb = "abd", *sc = "\x80";
  const Named ra = {"abc", 0}, rb = {"abd", 0};
  const Named *pa = &ra, *pb = &rb;
  int8_t ca = -3, cb = 5;
  // The extremes rule out comparing by subtraction: INT32_MIN - INT32_MAX wraps to 1, which has
  // the wrong sign.
  int32_t ia = INT32_MIN, ib = INT32_MAX;
  uint64_t ua = 5, ub = UINT64_MAX;
  uintptr_t xa = 1, xb = 2;
  struct Case { cmp_proc_t asc, desc; const void *a, *b; };
  const Case cases[] = {
      {cmp_str_asc, cmp_str_desc, sa, sb},     {cmp_str_asc, cmp_str_desc, sa, sc},
      {cmp_pstr_asc, cmp_pstr_desc, &sa, &sb}, {cmp_ppstr_asc, cmp_ppstr_desc, &pa, &pb},
      {cmp_char_asc, cmp_char_desc, &ca, &cb}, {cmp_int_asc, cmp_int_desc, &ia, &ib},
      {cmp_u64_asc, cmp_u64_desc, &ua, &ub},   {cmp_ptr_asc, cmp_ptr_desc, &xa, &xb},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case &c = cases[i];
    EXPECT_LT(c.asc(c.a, c.b), 0) << i;  // bytes compare as unsigned: "\x80" > "abc"
    EXPECT_GT(c.asc(c.b, c.a), 0) << i;
    EXPECT_EQ(c.asc(c.a, c.a), 0) << i;
    // Descending results are held to exactly 1 and -1, whereas the ascending checks above accept
    // any value of the right sign.
    EXPECT_EQ(c.desc(c.a, c.b), 1) << i;
    EXPECT_EQ(c.desc(c.b, c.a), -1) << i;
    EXPECT_EQ(c.desc(c.b, c.b), 0) << i;
  }
  EXPECT_EQ(cmp_u64_val_asc(UINT64_MAX, 0), 1);
  EXPECT_EQ(cmp_u64_val_desc(UINT64_MAX, 0), -1);
  EXPECT_EQ(cmp_u64_val_desc(3, 3), 0);
}

TEST(CmpArrayGetProc, ModeBitsChooseTheComparator) {
  struct Case { uint32_t mode; int desc; cmp_proc_t want; };
  // Overlapping bits show the precedence. 0x31 includes 0x20 yet gives the pstr comparator, so 0x1
  // and 0x10 win over 0x20; 0x60 gives the ptr comparator, so 0x20 wins over 0x40. The extra 0x100
  // in 0x140 changes nothing.
  const Case cases[] = {
      {0x1, 0, cmp_pstr_asc},  {0x10, 1, cmp_pstr_desc}, {0x31, 0, cmp_pstr_asc},
      {0x20, 0, cmp_ptr_asc},  {0x20, 1, cmp_ptr_desc},  {0x60, 0, cmp_ptr_asc},
      {0x40, 0, cmp_ppstr_asc}, {0x140, 1, cmp_ppstr_desc},
  };
  LogCapture cap;
  for (const Case &c : cases) EXPECT_EQ(cmp_array_get_proc(c.mode, nullptr, c.desc), c.want) << c.mode;
  // A comparator passed by the caller is returned as it is. The unsupported mode 0x2 is not
  // reported then, and the descending flag does not reverse it.
  EXPECT_EQ(cmp_array_get_proc(0x2, cmp_int_asc, 1), cmp_int_asc);
  EXPECT_EQ(cmp_array_get_proc(0x1, cmp_int_asc, 0), cmp_int_asc);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();

  EXPECT_EQ(cmp_array_get_proc(0x2, nullptr, 0), nullptr);
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "mode=0x2 not support\n");
  EXPECT_EQ(cap.lines()[1], kStack);
}

TEST(Cmp2Find, ProceduresSearchTypedArraysByValue) {
  EXPECT_EQ(cmp2_val_get_find_proc(29), cmp2_find_str);
  EXPECT_EQ(cmp2_val_get_find_proc(17), cmp2_find_char);
  EXPECT_EQ(cmp2_val_get_find_proc(23), cmp2_find_int);
  EXPECT_EQ(cmp2_val_get_find_proc(15), cmp2_find_u64);
  EXPECT_EQ(cmp2_val_get_find_proc(25), cmp2_find_ptr);

  const int8_t ff = -1;
  // The key is cut to its low byte: 0x1ff becomes 0xff, which is -1 as a signed char and so equals
  // the element.
  EXPECT_EQ(cmp2_find_char(as_ptr(0x1ff), &ff), 0);

  int32_t ints[] = {-40, -5, 0, 7, 300};
  // The key travels in the pointer itself while the array holds plain ints. The search returns the
  // index of the match, or -1 when there is none.
  EXPECT_EQ(pl_bsearch(as_ptr(-5), ints, 5, sizeof ints[0], cmp2_val_get_find_proc(23)), 1);
  EXPECT_EQ(pl_bsearch(as_ptr(8), ints, 5, sizeof ints[0], cmp2_find_int), -1);

  uint64_t u[] = {3, 0xfffffffful, 1ull << 32};
  // The 32-bit key must be widened without sign. Sign extension would turn it into UINT64_MAX and
  // miss element 1.
  EXPECT_EQ(pl_bsearch(as_ptr(uintptr_t{0xffffffffu}), u, 3, sizeof u[0], cmp2_find_u64), 1);
  // Only the low 32 bits of the key count.
  EXPECT_EQ(cmp2_find_u64(as_ptr(uintptr_t{7}), &u[2]), -1);

  const char *strs[] = {"apple", "kiwi", "pear"};
  EXPECT_EQ(pl_bsearch("kiwi", strs, 3, sizeof strs[0], cmp2_find_str), 1);
  EXPECT_EQ(pl_bsearch("fig", strs, 3, sizeof strs[0], cmp2_find_str), -1);

  const Named r0 = {"a", 0}, r1 = {"m", 1}, r2 = {"z", 2};
  const Named *recs[] = {&r0, &r1, &r2};
  EXPECT_EQ(pl_bsearch("z", recs, 3, sizeof recs[0], cmp2_find_pstr), 2);

  uintptr_t ptrs[] = {0x10, 0x7fffffff, 0x80000000u};
  EXPECT_EQ(pl_bsearch(as_ptr(uintptr_t{0x80000000u}), ptrs, 3, sizeof ptrs[0], cmp2_find_ptr), 2);

  const int64_t minus_one = -1, big = 5000000000ll;
  // The key counts as 4294967295, not -1, so it is above minus_one and below 5000000000. Sign
  // extension would make the first call return 0.
  EXPECT_EQ(cmp2_find_i64(as_ptr(uintptr_t{0xffffffffu}), &minus_one), 1);
  EXPECT_EQ(cmp2_find_i64(as_ptr(uintptr_t{0xffffffffu}), &big), -1);
}

TEST(CmpSorts, ReadyMadeSortsOrderPointersStringsAndRecords) {
  char sb[] = "b", sa[] = "a", sc[] = "c";
  char *strs[] = {sb, sc, sa};
  pl_qsort_strs(strs, 3);
  // Comparing addresses rather than text shows that the sort moves the pointers and leaves the
  // characters where they are.
  EXPECT_EQ(strs[0], sa);
  EXPECT_EQ(strs[1], sb);
  EXPECT_EQ(strs[2], sc);

  Named r0 = {"m", 0}, r1 = {"a", 1}, r2 = {"z", 2};
  void *recs[] = {&r0, &r1, &r2};
  pl_qsort_pstrs(recs, 3);
  EXPECT_EQ(recs[0], &r1);
  EXPECT_EQ(recs[1], &r0);
  EXPECT_EQ(recs[2], &r2);

  // The value with bit 31 set must come out last, which again needs an unsigned order.
  void *ptrs[] = {as_ptr(uintptr_t{0x80000000u}), as_ptr(uintptr_t{0x10}), as_ptr(uintptr_t{0x7fffffff})};
  pl_qsort_ptrs(ptrs, 3);
  EXPECT_EQ(ptrs[0], as_ptr(uintptr_t{0x10}));
  EXPECT_EQ(ptrs[1], as_ptr(uintptr_t{0x7fffffff}));
  EXPECT_EQ(ptrs[2], as_ptr(uintptr_t{0x80000000u}));
}

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libpack/pack.h"
#include "libpal/memory/memory.h"
#include "support/log_capture.h"

namespace {

struct Ctx {
  zcomp_ctx_t c{};
  ~Ctx() { zcomp_ctx_close(&c); }
};

std::vector<uint8_t> TextLike(size_t n) {
  static const char *kWords[] = {"copy ", "sync ", "directory ", "file ", "block ", "hash ", "\n", "2026-12-12 "};
  std::vector<uint8_t> v;
  uint32_t x = 12345;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    const char *w = kWords[(x >> 16) % 8];
    v.insert(v.end(), w, w + strlen(w));
  }
  v.resize(n);
  return v;
}

// Bytes no codec packs: a linear congruential stream from seed.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t r = seed;
  for (uint8_t &b : v) {
    r = r * 1664525u + 1013904223u;
    b = (uint8_t)(r >> 24);
  }
  return v;
}

TEST(ZcompBound, FormulaAndLimit) {
  EXPECT_EQ(zcomp_bound(0), 16u);
  EXPECT_EQ(zcomp_bound(255), 272u);
  EXPECT_EQ(zcomp_bound(0x7E000000u), 0x7E7E7E8Eu);
  EXPECT_EQ(zcomp_bound(0x7E000001u), 0u);
  EXPECT_EQ(zcomp_bound(0xFFFFFFFFu), 0u);
}

TEST(ZcompOpen, NamesCompareExactlyAndIdsSelect) {
  EXPECT_EQ(zcomp_init(), 0);
  struct Case {
    const char *name;
    int id;  // expected id, -1 for no codec
  };
  const Case by_name[] = {{"none", 0}, {"lz4", 1}, {"LZ4", -1}, {"lz4 ", -1}, {"", -1}, {"zstd", -1}};
  for (const Case &c : by_name) {
    zcomp_handle_t *h = zcomp_open_by_name(c.name, NULL);
    EXPECT_EQ(h != nullptr ? zcomp_id(h) : -1, c.id) << c.name;
    zcomp_close(h);
  }
  EXPECT_EQ(zcomp_open_by_name(NULL, NULL), nullptr);
  for (int id : {-1, 0, 1, 2}) {
    zcomp_handle_t *h = zcomp_open_by_id(id, NULL);
    EXPECT_EQ(h != nullptr ? zcomp_id(h) : -1, id <= 1 ? id : -1) << id;
    if (h != nullptr) {
      EXPECT_STREQ(h->ops->name, zcomp_table[id]->name);
    }
    zcomp_close(h);
  }
  EXPECT_EQ(zcomp_table[2], nullptr);
}

void *FailingOpen(void *) { return NULL; }

TEST(ZcompOpen, FailedOpenGivesNoInstance) {
  zcomp_ops_t ops = *zcomp_table[0];
  ops.open = FailingOpen;
  EXPECT_EQ(zcomp_handle_new(&ops, NULL), nullptr);
  EXPECT_EQ(zcomp_handle_new(NULL, NULL), nullptr);
}

TEST(ZcompCtx, ReopenChoosesByNameThenById) {
  Ctx x;
  EXPECT_EQ(zcomp_pack(&x.c, "a", 1, x.c.arg, 16), -1);  // no codec yet
  EXPECT_EQ(zcomp_unpack(&x.c, "a", 1, x.c.arg, 16), -1);
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);  // empty name, id 0
  EXPECT_EQ(x.c.id, 0);
  EXPECT_STREQ(x.c.h->ops->name, "none");

  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  EXPECT_EQ(x.c.id, 1);

  x.c.name[0] = 0;
  x.c.id = 7;
  EXPECT_EQ(zcomp_ctx_reopen(&x.c), -1);
  EXPECT_EQ(x.c.h, nullptr);

  memset(x.c.name, 'n', sizeof x.c.name);  // no terminator in the field
  EXPECT_EQ(zcomp_ctx_reopen(&x.c), -1);
  EXPECT_EQ(zcomp_ctx_close(&x.c), 0);
}

TEST(ZcompCodec, RoundTripBothCodecs) {
  const std::vector<uint8_t> zeros(1000, 0);
  const std::vector<uint8_t> text = TextLike(70000);
  for (const char *name : {"none", "lz4"}) {
    Ctx x;
    strcpy(x.c.name, name);
    ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
    for (const std::vector<uint8_t> *src : {&zeros, &text}) {
      int n = (int)src->size();
      std::vector<uint8_t> packed(zcomp_bound((uint32_t)n));
      int p = zcomp_pack(&x.c, src->data(), n, packed.data(), (int)packed.size());
      ASSERT_GT(p, 0) << name;
      if (strcmp(name, "lz4") == 0 && src == &zeros) {
        EXPECT_LT(p, 50);
      }
      std::vector<uint8_t> out(src->size());
      EXPECT_EQ(zcomp_unpack(&x.c, packed.data(), p, out.data(), n), n) << name;
      EXPECT_EQ(out, *src) << name;
    }
  }
}

TEST(ZcompCodec, EmptyInput) {
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  uint8_t packed[16];
  int p = zcomp_pack(&x.c, "", 0, packed, sizeof packed);
  ASSERT_GT(p, 0);
  uint8_t out[1];
  EXPECT_EQ(zcomp_unpack(&x.c, packed, p, out, 0), 0);
  EXPECT_LT(zcomp_unpack(&x.c, packed, 0, out, 0), 0);
}

// The output area is followed by a guard region that must stay untouched.
struct Guarded {
  std::vector<uint8_t> mem;
  int cap;
  explicit Guarded(int c) : mem((size_t)c + 64, 0xA5), cap(c) {}
  uint8_t *data() { return mem.data(); }
  bool guard_intact() const {
    for (size_t i = (size_t)cap; i < mem.size(); i++)
      if (mem[i] != 0xA5) return false;
    return true;
  }
};

// Blocks that do not compress go as literals, whatever their length (the
// length's extra bytes end on the edge cases); any decoder reads them, and
// blocks that compress still do, also right after one that did not.
TEST(ZcompCodec, IncompressibleBlocksGoStoredAmongPackedOnes) {
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  const std::vector<uint8_t> noise = Noise(300000, 99);
  const std::vector<uint8_t> text = TextLike(300000);
  const int stored_lens[] = {131073, 131072 + 15 + 255 * 3, 131072 + 15 + 255 * 3 - 1, 300000};
  for (int n : stored_lens) {
    SCOPED_TRACE(n);
    for (const std::vector<uint8_t> *src : {(const std::vector<uint8_t> *)&noise, &text}) {
      std::vector<uint8_t> packed(zcomp_bound((uint32_t)n));
      const int p = zcomp_pack(&x.c, src->data(), n, packed.data(), (int)packed.size());
      ASSERT_GT(p, 0);
      if (src == &noise) {
        EXPECT_EQ(p, 1 + (n - 15) / 255 + 1 + n);
      } else {
        EXPECT_LT(p, n / 2);
      }
      std::vector<uint8_t> out((size_t)n);
      ASSERT_EQ(zcomp_unpack(&x.c, packed.data(), p, out.data(), n), n);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), src->begin()));
      // One byte short of room: refused, nothing written past it.
      Guarded small(p - 1);
      if (src == &noise) {
        EXPECT_LT(zcomp_pack(&x.c, src->data(), n, small.data(), small.cap), 0);
        EXPECT_TRUE(small.guard_intact());
      }
    }
  }
}

// A block that holds its bytes as they are is used where it lies, and gives
// exactly what unpacking it would; every other block goes through the
// decoder.
TEST(ZcompCodec, UnpackViewGivesStoredBytesInPlaceOnly) {
  const std::vector<uint8_t> noise = Noise(140000, 7);
  const std::vector<uint8_t> text = TextLike(140000);
  struct Case {
    const char *codec;
    const std::vector<uint8_t> *src;
    int n;
    bool in_place;
  };
  const Case cases[] = {
      {"lz4", &noise, 140000, true},    // stored after the probe
      {"lz4", &noise, 14, true},        // count in the token
      {"lz4", &noise, 15, true},        // one extra byte of 0
      {"lz4", &noise, 15 + 255, true},  // extra bytes 255, 0
      {"lz4", &noise, 0, true},         // the empty block
      {"lz4", &text, 140000, false},    // packed for real
      {"none", &text, 5000, true},
      {"none", &noise, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.n) + (c.src == &noise ? " noise" : " text"));
    Ctx x;
    strcpy(x.c.name, c.codec);
    ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
    std::vector<uint8_t> packed(zcomp_bound((uint32_t)c.n));
    const int p = zcomp_pack(&x.c, c.src->data(), c.n, packed.data(), (int)packed.size());
    ASSERT_GE(p, 0);
    const void *data = nullptr;
    const int v = zcomp_unpack_view(&x.c, packed.data(), p, &data);
    if (!c.in_place) {
      EXPECT_EQ(v, -1);
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_EQ(v, c.n);
    const uint8_t *at = static_cast<const uint8_t *>(data);
    EXPECT_TRUE(at >= packed.data() && at + v <= packed.data() + p);
    std::vector<uint8_t> out((size_t)c.n + 1);
    if (p > 0) {
      ASSERT_EQ(zcomp_unpack(&x.c, packed.data(), p, out.data(), c.n), c.n);
    }
    EXPECT_TRUE(std::equal(at, at + v, out.begin()));
    EXPECT_TRUE(std::equal(at, at + v, c.src->begin()));
  }

  // Blocks of literals that are not whole: the decoder says what they are.
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  const std::vector<std::vector<uint8_t>> bad = {
      {},                                  // nothing
      {0x31, 'a', 'b', 'c'},               // a match length in the token
      {0x30, 'a', 'b'},                    // one literal short
      {0x30, 'a', 'b', 'c', 'd'},          // a byte past the literals
      {0xF0},                              // the count's extra byte missing
      {0xF0, 0xFF},                        // the count runs past the block
      {0xF0, 0x01, 'a', 'b', 'c', 'd'},    // 16 literals announced, 4 there
  };
  for (const std::vector<uint8_t> &b : bad) {
    const void *data = nullptr;
    EXPECT_EQ(zcomp_unpack_view(&x.c, b.data(), (int)b.size(), &data), -1) << b.size();
    EXPECT_EQ(data, nullptr);
  }
  Ctx none_open;
  const void *data = nullptr;
  EXPECT_EQ(zcomp_unpack_view(&none_open.c, noise.data(), 10, &data), -1);
}

// Data read where its packed block goes gives the very block packing it
// from elsewhere gives: stored where it lies when it does not compress
// (also when it came short of the count its room was made for, and moves
// down), packed for real when it does; the scratch is no part of it.
TEST(ZcompCodec, PackingInPlaceGivesWhatPackingGives) {
  const std::vector<uint8_t> noise = Noise(300000, 5);
  const std::vector<uint8_t> text = TextLike(300000);
  struct Case {
    const char *codec;
    const std::vector<uint8_t> *src;
    int n;
    int room_for;  // the count the head was made for
  };
  const Case cases[] = {
      {"lz4", &noise, 300000, 300000}, {"lz4", &noise, 200000, 300000}, {"lz4", &noise, 131073, 131073},
      {"lz4", &noise, 100, 100},       {"lz4", &noise, 14, 300000},     {"lz4", &text, 300000, 300000},
      {"lz4", &text, 1000, 300000},    {"lz4", &noise, 0, 300000},      {"none", &noise, 5000, 300000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.n) + "/" + std::to_string(c.room_for) +
                 (c.src == &noise ? " noise" : " text"));
    Ctx x;
    strcpy(x.c.name, c.codec);
    ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
    std::vector<uint8_t> want(zcomp_bound((uint32_t)c.room_for));
    const int w = c.n > 0 ? zcomp_pack(&x.c, c.src->data(), c.n, want.data(), (int)want.size()) : 0;
    ASSERT_GE(w, 0);
    const int head = zcomp_stored_head(&x.c, (uint32_t)c.room_for);
    ASSERT_GE(head, 0);
    Guarded got((int)zcomp_bound((uint32_t)c.room_for));
    memcpy(got.data() + head, c.src->data(), (size_t)c.n);
    std::vector<uint8_t> scratch(300000, 0xEE);
    const int p = zcomp_pack_in_place(&x.c, got.data(), head, c.n, got.cap, scratch.data(), (int)scratch.size());
    ASSERT_EQ(p, w);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + w, got.data()));
    EXPECT_TRUE(got.guard_intact());
  }
  // No codec, or a scratch too small for data that must be packed for real.
  Ctx none_open;
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(zcomp_stored_head(&none_open.c, 10), -1);
  EXPECT_EQ(zcomp_pack_in_place(&none_open.c, buf.data(), 0, 10, 1000, nullptr, 0), -1);
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  memcpy(buf.data() + 1, text.data(), 500);
  EXPECT_EQ(zcomp_pack_in_place(&x.c, buf.data(), 1, 500, 1000, buf.data(), 10), -1);
}

TEST(ZcompCodec, OutputThatDoesNotFitFailsWithoutWritingPastIt) {
  const std::vector<uint8_t> text = TextLike(4096);
  for (const char *name : {"none", "lz4"}) {
    Ctx x;
    strcpy(x.c.name, name);
    ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
    Guarded small(100);
    EXPECT_LT(zcomp_pack(&x.c, text.data(), (int)text.size(), small.data(), small.cap), 0) << name;
    EXPECT_TRUE(small.guard_intact()) << name;
    std::vector<uint8_t> packed(zcomp_bound((uint32_t)text.size()));
    int p = zcomp_pack(&x.c, text.data(), (int)text.size(), packed.data(), (int)packed.size());
    ASSERT_GT(p, 0);
    Guarded out(4095);
    EXPECT_LT(zcomp_unpack(&x.c, packed.data(), p, out.data(), out.cap), 0) << name;
    EXPECT_TRUE(out.guard_intact()) << name;
    EXPECT_LT(zcomp_pack(&x.c, text.data(), -1, packed.data(), (int)packed.size()), 0) << name;
  }
}

TEST(ZcompCodec, CorruptOrTruncatedLz4InputFailsCleanly) {
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  const std::vector<uint8_t> text = TextLike(5000);
  std::vector<uint8_t> packed(zcomp_bound((uint32_t)text.size()));
  int p = zcomp_pack(&x.c, text.data(), (int)text.size(), packed.data(), (int)packed.size());
  ASSERT_GT(p, 20);
  packed.resize((size_t)p);

  struct Case {
    const char *what;
    std::vector<uint8_t> in;
    bool must_fail;  // flipped bytes may still decode, to garbage that fits
  };
  std::vector<Case> cases = {
      {"literal run longer than the input", {0xF0, 0xFF, 0xFF, 0x10, 'a'}, true},
      {"match offset 0", {0x1F, 'a', 0x00, 0x00, 0x00}, true},
      {"match offset before the output start", {0x10, 'a', 0xFF, 0xFF, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, true},
      {"match length runs past the output", {0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, true},
      {"truncated by one byte", std::vector<uint8_t>(packed.begin(), packed.end() - 1), true},
      {"first half only", std::vector<uint8_t>(packed.begin(), packed.begin() + p / 2), true},
  };
  std::vector<uint8_t> flipped = packed;
  for (size_t i = 0; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  cases.push_back({"bytes flipped", flipped, false});

  for (const Case &c : cases) {
    // Input in an allocation of its exact size; output guarded.
    std::unique_ptr<uint8_t[]> in(new uint8_t[c.in.size()]);
    memcpy(in.get(), c.in.data(), c.in.size());
    Guarded out(5000);
    int r = zcomp_unpack(&x.c, in.get(), (int)c.in.size(), out.data(), out.cap);
    if (c.must_fail) {
      EXPECT_LT(r, 0) << c.what;
    } else {
      EXPECT_LE(r, out.cap) << c.what;
    }
    EXPECT_TRUE(out.guard_intact()) << c.what;
  }
}

TEST(ZcompScratch, ReusedWhileLargeEnoughAndPageAligned) {
  Ctx x;
  void *a = zcomp_alloc_align_pagesize(&x.c, 10000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((uintptr_t)a % mem_pagesize, 0u);
  EXPECT_EQ(x.c.scratch_cap, 10000u);
  static_cast<uint8_t *>(a)[0] = 9;
  EXPECT_EQ(zcomp_alloc_align_pagesize(&x.c, 100), a);
  EXPECT_EQ(static_cast<uint8_t *>(a)[0], 0);
  void *b = zcomp_alloc_align_pagesize(&x.c, 20000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(x.c.scratch_cap, 20000u);
  EXPECT_NE(zcomp_alloc_align_pagesize(&x.c, 0), nullptr);
}

TEST(ZcompScratch, PageSizeBelowTwoIsLoggedAndRefused) {
  Ctx x;
  uint32_t saved = mem_pagesize;
  mem_pagesize = 1;
  LogCapture cap;
  EXPECT_EQ(zcomp_alloc_align_pagesize(&x.c, 64), nullptr);
  mem_pagesize = saved;
  EXPECT_TRUE(cap.contains("align must >=2")) << cap.text();
}

TEST(ZcompScratch, UnpackExactNeedsTheExactLength) {
  Ctx x;
  strcpy(x.c.name, "lz4");
  ASSERT_EQ(zcomp_ctx_reopen(&x.c), 0);
  const std::vector<uint8_t> text = TextLike(3000);
  std::vector<uint8_t> packed(zcomp_bound(3000));
  int p = zcomp_pack(&x.c, text.data(), 3000, packed.data(), (int)packed.size());
  ASSERT_GT(p, 0);
  void *out = nullptr;
  ASSERT_EQ(zcomp_unpack_exact(&x.c, packed.data(), p, &out, 3000), 0);
  EXPECT_EQ(memcmp(out, text.data(), 3000), 0);
  EXPECT_EQ(zcomp_unpack_exact(&x.c, packed.data(), p, &out, 2999), -1);  // does not fit
  EXPECT_EQ(zcomp_unpack_exact(&x.c, packed.data(), p, &out, 3001), -1);  // too short
  EXPECT_EQ(zcomp_unpack_exact(&x.c, packed.data(), p, &out, 0x80000000u), -1);
}

}  // namespace

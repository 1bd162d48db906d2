/*
 * Checks the text lines and binary frames that carry file attributes, file data and results
 * between two sides. Most tests write a record, compare it with literal text or with a second
 * writer's output, and parse it back. The small helpers supply one set of attributes and convert
 * names between raw bytes and their escaped form. Parsers get writable buffers, since they may
 * change the input and hand back pointers into it, so a line has to outlive the struct parsed from
 * it. Malformed input is matched both by its return value and by the log text it leaves.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "librdir/rdir.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/path.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "support/log_capture.h"

namespace {

// Values are picked for the edges of the line format: a negative ctime prints as fffffffffffffffe,
// the largest uid shows that ids are unsigned decimal, and the extra flag lifts the type to 802 in
// hex. The link pointer and both nanosecond fields stay zero from the value initialisation, so
// tests that need them set them afterwards.
os_file_lstat_t Attrs() {
  os_file_lstat_t st{};
  st.type = OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT;
  st.mode = 0100644;
  st.mode_alt = 0644;
  st.ctime = -2;
  st.mtime = 0x65000000;
  st.atime = 0;
  st.uid = 4294967295u;
  st.gid = 7;
  return st;
}

// The length is passed along, so NUL bytes inside the name are escaped instead of ending it. The
// escaper allocates its result, which is copied before being released with os_free.
std::string Escaped(const std::string &bytes) {
  char *e = str_escape_tab_n(bytes.data(), static_cast<int>(bytes.size()));
  std::string s(e);
  os_free(e);
  return s;
}

// Reverses Escaped. The length reported by the decoder includes the closing NUL, hence the minus
// one, and building the string from that length keeps any NUL bytes within the name.
std::string Decoded(const char *escaped) {
  std::vector<char> buf(strlen(escaped) + 8);
  uint32_t olen = 0;
  str_unescape_cstr_buf(escaped, buf.data(), static_cast<uint32_t>(buf.size()), &olen);
  return std::string(buf.data(), olen - 1);
}

TEST(MfileDirLine, WritesNineFieldsAndReadsThemBack) {
  const os_file_lstat_t st = Attrs();
  char buf[256];
  ASSERT_EQ(libmfile_dir_sprintf("d\\tx", &st, buf, sizeof buf), 0);
  // Type, modes and times are hex while uid and gid are decimal: mode 0100644 becomes 81a4 and
  // 0644 becomes 1a4. The two zeros after the ninth field are the nanoseconds.
  EXPECT_STREQ(buf, "d\\tx\t802\t81a4\t1a4\tfffffffffffffffe\t65000000\t0\t4294967295\t7\t0\t0");
  mfile_dir_line_t out;
  ASSERT_EQ(libmfile_dir_scanf(buf, &out), 0);
  EXPECT_STREQ(out.name, "d\\tx");
  // Compares pointers, not text: the parsed name is the start of the line buffer itself, still
  // escaped, so it is valid only as long as buf is.
  EXPECT_EQ(out.name, buf);
  // A directory line has no link field, so the pointer is null here, whereas a file line with an
  // empty link field yields an empty string.
  EXPECT_EQ(out.st.link, nullptr);
  EXPECT_EQ(out.st.type, st.type);
  EXPECT_EQ(out.st.mode, st.mode);
  EXPECT_EQ(out.st.mode_alt, st.mode_alt);
  EXPECT_EQ(out.st.ctime, -2);
  EXPECT_EQ(out.st.mtime, st.mtime);
  EXPECT_EQ(out.st.atime, 0);
  EXPECT_EQ(out.st.uid, st.uid);
  EXPECT_EQ(out.st.gid, st.gid);
}

// Both lines end with the nanoseconds of mtime and atime; a line without
// them (or with other text there) reads as whole seconds.
TEST(MfileLines, SubSecondTimesRoundTripAndOlderLinesReadAsWholeSeconds) {
  os_file_lstat_t st = Attrs();
  st.mtime_ns = 500000000;
  st.atime_ns = 7;
  char buf[256];
  ASSERT_EQ(libmfile_dir_sprintf("d", &st, buf, sizeof buf), 0);
  mfile_dir_line_t dl;
  ASSERT_EQ(libmfile_dir_scanf(buf, &dl), 0);
  EXPECT_EQ(dl.st.mtime, st.mtime);
  EXPECT_EQ(dl.st.mtime_ns, 500000000u);
  EXPECT_EQ(dl.st.atime_ns, 7u);
  ASSERT_EQ(libmfile_write_sprintf("f", &st, "aGk=", buf, sizeof buf), 0);
  mfile_write_line_t wl;
  ASSERT_EQ(libmfile_write_scanf(buf, &wl), 0);
  EXPECT_STREQ(wl.data, "aGk=");
  EXPECT_EQ(wl.st.mtime_ns, 500000000u);
  EXPECT_EQ(wl.st.atime_ns, 7u);

  // The nanosecond fields are hex and stand or fall together. 1dcd6500 is 500000000 and is taken
  // even without an atime part, but 3b9aca00 is 1000000000, a whole second, so it is dropped along
  // with the valid 1 behind it. Likewise an x in the first field discards the 2 in the second.
  struct {
    int kind;  // 0 directory line, 1 file line
    const char *line;
    uint32_t mtime_ns, atime_ns;
  } cases[] = {
      {0, "d\t1\t1ed\t1ed\t0\t65000000\t0\t0\t0", 0, 0},
      {0, "d\t1\t1ed\t1ed\t0\t65000000\t0\t0\t0\t1dcd6500", 500000000, 0},
      {0, "d\t1\t1ed\t1ed\t0\t65000000\t0\t0\t0\t3b9aca00\t1", 0, 0},
      {1, "f\t\t2\t1a4\t1a4\t0\t65000000\t0\t0\t0\taGk=", 0, 0},
      {1, "f\t\t2\t1a4\t1a4\t0\t65000000\t0\t0\t0\taGk=\t1\t2", 1, 2},
      {1, "f\t\t2\t1a4\t1a4\t0\t65000000\t0\t0\t0\taGk=\tx\t2", 0, 0},
  };
  for (const auto &c : cases) {
    // The parser needs a writable line, so the literal is copied first. The copy must stay alive
    // until wl.data has been compared below.
    std::string line = c.line;
    os_file_lstat_t got{};
    if (c.kind == 0) {
      ASSERT_EQ(libmfile_dir_scanf(line.data(), &dl), 0) << c.line;
      got = dl.st;
    } else {
      ASSERT_EQ(libmfile_write_scanf(line.data(), &wl), 0) << c.line;
      EXPECT_STREQ(wl.data, "aGk=") << c.line;
      got = wl.st;
    }
    EXPECT_EQ(got.mtime, 0x65000000) << c.line;
    EXPECT_EQ(got.mtime_ns, c.mtime_ns) << c.line;
    EXPECT_EQ(got.atime_ns, c.atime_ns) << c.line;
  }
}

TEST(MfileWriteLine, NullLinkAndDataAreEmptyFields) {
  const os_file_lstat_t st = Attrs();
  char buf[256];
  ASSERT_EQ(libmfile_write_sprintf("f", &st, nullptr, buf, sizeof buf), 0);
  // The empty link leaves two tabs in a row after the name, and the empty data field does the same
  // after gid 7. Both separators must remain, because the parser finds fields by counting them.
  EXPECT_STREQ(buf, "f\t\t802\t81a4\t1a4\tfffffffffffffffe\t65000000\t0\t4294967295\t7\t\t0\t0");
  mfile_write_line_t out;
  ASSERT_EQ(libmfile_write_scanf(buf, &out), 0);
  EXPECT_STREQ(out.name, "f");
  EXPECT_STREQ(out.st.link, "");
  EXPECT_STREQ(out.data, "");
  EXPECT_EQ(out.st.ctime, -2);
}

// Names with embedded NUL bytes (zz names), a NUL before a digit, tabs and
// newlines come back byte for byte once decoded.
TEST(MfileWriteLine, AwkwardNamesRoundTripExactly) {
  // Lengths are given explicitly because the names contain NUL bytes. The literal "a\0" "1" is
  // split since "\01" would be read as a single octal escape. The name of a backslash followed by
  // a zero must come back as those two characters, not as a NUL.
  const std::string names[] = {std::string("a\0" "1", 3), std::string("x\0X\0user.7\0\0", 12), "t\tn\nr\r",
                               "b\\0", std::string("\0", 1) + "0777", "\x1b[0m"};
  for (const std::string &name : names) {
    os_file_lstat_t st = Attrs();
    st.type = OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK;
    // st.link only borrows the text, so this string has to live until the line has been written.
    const std::string link = Escaped(name + "-target");
    st.link = link.c_str();
    char buf[512];
    ASSERT_EQ(libmfile_write_sprintf(Escaped(name).c_str(), &st, "aGVsbG8=", buf, sizeof buf), 0);
    mfile_write_line_t out;
    ASSERT_EQ(libmfile_write_scanf(buf, &out), 0);
    EXPECT_EQ(Decoded(out.name), name);
    EXPECT_EQ(Decoded(out.st.link), name + "-target");
    EXPECT_STREQ(out.data, "aGVsbG8=");
    EXPECT_EQ(out.st.type, st.type);
  }
}

// The appended line is the formatted one of the encoded data, whatever the
// data's length (padding of each kind, none at all), after what sb held.
TEST(MfileWriteLine, AppendedLineIsTheFormattedOneOfTheEncodedData) {
  os_file_lstat_t st = Attrs();
  st.mtime_ns = 9;
  const std::string data = std::string("\0\xff\t\nhello", 9);
  // Lengths 0 to 9 pass through every remainder modulo 3, giving no padding, one and two padding
  // characters, and the empty field as well.
  for (uint32_t n = 0; n <= data.size(); n++) {
    // The macro's size includes the closing NUL while the encoder returns the length without it: 2
    // bytes take 4 characters, so the buffer is 5 and the result 4.
    std::vector<char> enc(PL_BASE64_ENCODE_LEN(n));
    ASSERT_EQ(str_base64_encode(data.data(), n, enc.data(), static_cast<uint32_t>(enc.size())), (int)enc.size() - 1);
    char want[256];
    ASSERT_EQ(libmfile_write_sprintf("f\\t", &st, enc.data(), want, sizeof want), 0);
    str_builder_t *sb = str_builder_new();
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ(str_builder_append(sb, "before\n"), 0);
    ASSERT_EQ(libmfile_write_append(sb, "f\\t", &st, n != 0 ? data.data() : nullptr, n), 0);
    // The appending writer ends its line with a newline, which the formatting one leaves to its
    // caller.
    EXPECT_EQ(std::string(str_builder_data(sb), sb->len), "before\n" + std::string(want) + "\n") << n;
    mfile_write_line_t out;
    // Skips the 7 bytes of "before\n" and also drops the final newline, so 8 bytes go in total.
    // The parser expects a bare line.
    std::string line(str_builder_data(sb) + 7, sb->len - 8);
    ASSERT_EQ(libmfile_write_scanf(line.data(), &out), 0) << n;
    std::vector<char> dec(16);
    EXPECT_EQ(str_base64_decode(out.data, dec.data(), 16), n == 0 ? 0 : (int)n);
    EXPECT_EQ(std::string(dec.data(), n), data.substr(0, n));
    EXPECT_EQ(out.st.mtime_ns, 9u);
    str_builder_free(sb);
  }
}

// The escaped line is the appended line as the tab escape writes it (the
// form a batch request's text takes), for names that need escapes and data
// of each padding kind; it stays within the most it may take, and a room
// one byte short of it is refused without a byte written past the room.
TEST(MfileWriteLine, EscapedLineIsTheAppendedLineTabEscapedWithinItsRoom) {
  os_file_lstat_t st = Attrs();
  st.atime_ns = 12;
  const std::string data = std::string("\0\xff\t\nhello", 9);
  // Names and links are passed raw here, tabs included, so the comparison covers bytes that the
  // appended line holds unescaped. The control byte and the 7 are separate literals because a hex
  // escape would swallow the digit.
  const struct {
    const char *what;
    std::string name;
    const char *link;
  } cases[] = {
      {"plain", "f0001", nullptr},
      {"tab, newline and backslash", "a\tb\nc\\", nullptr},
      {"control bytes and a NUL's neighbour", "\x01" "7\r\x1f", "t\tx"},
  };
  for (const auto &k : cases) {
    for (uint32_t n = 0; n <= data.size(); n++) {
      SCOPED_TRACE(std::string(k.what) + " n=" + std::to_string(n));
      st.link = const_cast<char *>(k.link);
      str_builder_t *sb = str_builder_new();
      ASSERT_NE(sb, nullptr);
      ASSERT_EQ(libmfile_write_append(sb, k.name.c_str(), &st, n != 0 ? data.data() : nullptr, n), 0);
      // The whole record is escaped, so the separating tabs and the final newline are converted
      // along with the contents of the fields.
      char *want = str_escape_tab_n(str_builder_data(sb), static_cast<int>(sb->len));
      ASSERT_NE(want, nullptr);
      const uint64_t most = libmfile_write_esc_max(static_cast<uint32_t>(k.name.size()),
                                                   k.link != nullptr ? static_cast<uint32_t>(strlen(k.link)) : 0, n);
      // The 8 bytes beyond the room are filled with a marker; the room passed to the writer does
      // not include them.
      std::string out(most + 8, '#');
      const int w = libmfile_write_line_esc(out.data(), static_cast<uint32_t>(most), k.name.c_str(), &st,
                                            n != 0 ? data.data() : nullptr, n);
      ASSERT_GT(w, 0);
      EXPECT_EQ(out.substr(0, w), std::string(want));
      // Strictly less, because the returned length leaves out the closing NUL, which must fit
      // within the bound too.
      EXPECT_LT(static_cast<uint64_t>(w), most);
      // Exactly the room it needs with its NUL, and one byte less.
      std::string tight(w + 8, '#');
      EXPECT_EQ(libmfile_write_line_esc(tight.data(), w + 1, k.name.c_str(), &st, n != 0 ? data.data() : nullptr, n),
                w);
      EXPECT_EQ(tight.substr(0, w), std::string(want));
      std::string short_room(w + 8, '#');
      // A room of w bytes would hold the text but not its NUL, so the call must fail instead of
      // returning an unterminated line.
      EXPECT_EQ(libmfile_write_line_esc(short_room.data(), w, k.name.c_str(), &st, n != 0 ? data.data() : nullptr, n),
                -1);
      EXPECT_EQ(short_room.substr(w), std::string(8, '#'));
      os_free(want);
      str_builder_free(sb);
    }
  }
  st.link = nullptr;
  char buf[8];
  EXPECT_EQ(libmfile_write_line_esc(nullptr, sizeof buf, "f", &st, "x", 1), -1);
  EXPECT_EQ(libmfile_write_line_esc(buf, sizeof buf, "f", &st, nullptr, 1), -1);
}

// The escaped line's numbers are written as the appended line prints them,
// at every width: zeros, the largest values, times before 1970 (which go
// as their 64-bit two's complement) and parts of a second out of range. A
// name too long for any line is refused.
TEST(MfileWriteLine, EscapedLineCarriesEveryAttributeValueAsTheAppendedLine) {
  const uint32_t big = 0xffffffffu;
  // The values sit where the printed width changes: 9 and 10 in decimal, 15 and 0x10 in hex, and
  // INT64_MIN as 8000000000000000. The expected text comes from the appending writer, so what is
  // fixed here is that both writers agree, also for nanoseconds of 1000000000 and above.
  const struct {
    uint32_t type, mode, mode_alt, uid, gid, mtime_ns, atime_ns;
    int64_t ctime, mtime, atime;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {big, big, big, big, big, 999999999, 999999999, INT64_MAX, INT64_MAX, INT64_MAX},
      {OS_FILE_TYPE_REG, 0100644, 0644, 1000, 100, 1000000000, big, -1, INT64_MIN, -86400},
      {0x10, 07777, 01, 9, 10, 5, 0, 0x10, 0xabcdef012345LL, 15},
  };
  for (const auto &c : cases) {
    os_file_lstat_t st{};
    st.type = c.type;
    st.mode = c.mode;
    st.mode_alt = c.mode_alt;
    st.uid = c.uid;
    st.gid = c.gid;
    st.mtime_ns = c.mtime_ns;
    st.atime_ns = c.atime_ns;
    st.ctime = c.ctime;
    st.mtime = c.mtime;
    st.atime = c.atime;
    str_builder_t *sb = str_builder_new();
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ(libmfile_write_append(sb, "n", &st, "ab", 2), 0);
    const std::string want = Escaped(std::string(str_builder_data(sb), sb->len));
    str_builder_free(sb);
    // The bound is computed from the three lengths alone, so it has to cover the widest attribute
    // values as well as the zeros.
    std::string out(libmfile_write_esc_max(1, 0, 2), '#');
    const int w = libmfile_write_line_esc(out.data(), static_cast<uint32_t>(out.size()), "n", &st, "ab", 2);
    ASSERT_GT(w, 0) << want;
    EXPECT_EQ(out.substr(0, static_cast<size_t>(w)), want);
  }
  const os_file_lstat_t st = Attrs();
  const std::string long_name(3 * PL_PATH_SIZE, 'n');
  // The buffer gets the full bound for this very name, so the refusal comes from the name's length
  // and not from a lack of room.
  std::string out(libmfile_write_esc_max(static_cast<uint32_t>(long_name.size()), 0, 2), '#');
  EXPECT_EQ(libmfile_write_line_esc(out.data(), static_cast<uint32_t>(out.size()), long_name.c_str(), &st, "ab", 2), -1);
}

TEST(MfileLines, LineThatDoesNotFitLeavesTheBufferEmpty) {
  const os_file_lstat_t st = Attrs();
  char buf[16];
  LogCapture cap;
  EXPECT_EQ(libmfile_dir_sprintf("name", &st, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  // Old text is put in first to show that a failed write clears the buffer, leaving neither the
  // previous line nor a cut one.
  strcpy(buf, "old");
  EXPECT_EQ(libmfile_write_sprintf("name", &st, "data", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(MfileLines, MalformedLinesAreRefused) {
  // Logged field numbers count from 1, and an empty line still counts as one field. A file line
  // needs its data field even when empty, so ten fields are refused while a trailing tab makes
  // eleven. The ctime of 17 hex digits is 2 to the power 64, one more than fits, and -1 is no
  // valid uid because ids are read as unsigned.
  struct Case {
    int kind;  // 0 directory line, 1 file line
    const char *line;
    const char *log;
  } cases[] = {
      {0, "d\t1\t1ed\t1ed\t0\t0\t0\t0", "ret=8 error: ret!=9"},
      {0, "", "ret=1 error: ret!=9"},
      {0, "d\t1\t1ed\t1ed\t0\t0\t0\t0\tg", "field=9 [g] error: not a number"},
      {0, "d\t1\t1ed\t1ed\t0\t\t0\t0\t0", "field=6 [] error: not a number"},
      {1, "f\t\t2\t1a4\t1a4\t0\t0\t0\t0\t0", "ret=10 error: ret!=11"},
      {1, "f\t\t2\t1a4\t1a4\t0\t0\t0\t-1\t0\t", "field=9 [-1] error: not a number"},
      {1, "f\t\t2\t1a4\t1a4\t10000000000000000\t0\t0\t0\t0\t", "field=6"},
  };
  for (const Case &c : cases) {
    std::string line = c.line;
    LogCapture cap;
    if (c.kind == 0) {
      mfile_dir_line_t out;
      EXPECT_EQ(libmfile_dir_scanf(line.data(), &out), -1) << c.line;
    } else {
      mfile_write_line_t out;
      EXPECT_EQ(libmfile_write_scanf(line.data(), &out), -1) << c.line;
    }
    EXPECT_TRUE(cap.contains(c.log)) << c.line << "\n" << cap.text();
  }
  // Fields beyond the last are ignored.
  std::string extra = "d\t1\t1ed\t1ed\t0\t0\t0\t0\t0\tmore";
  mfile_dir_line_t out;
  // The extra text stands where the mtime nanoseconds would be, and being no number it does not
  // make the line fail.
  EXPECT_EQ(libmfile_dir_scanf(extra.data(), &out), 0);
}

TEST(MfileWriteReply, ReadsOneLineAndTellsTheBytesUsed) {
  char text[] = "0\t5\n2\t-28\n";
  mfile_write_ret_t r{};
  int used = 0;
  ASSERT_EQ(libmfile_write_get_info(text, 0, &used, &r), 0);
  EXPECT_EQ(used, 4);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.code, 5);
  // The count is that of the latest call, not a running offset, so a reader of several lines adds
  // it to its own position each time.
  ASSERT_EQ(libmfile_write_get_info(text + used, 0, &used, &r), 0);
  EXPECT_EQ(used, 6);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.code, VERR_INVALID_INDEX);
  char last[] = "1\t-2147483648";
  ASSERT_EQ(libmfile_write_get_info(last, 0, &used, &r), 0);
  // The text has 13 characters and no newline; its closing NUL is counted as the line end. After
  // such a last line the position is already past the terminator, and nothing may be read from
  // there.
  EXPECT_EQ(used, 14);
  EXPECT_EQ(r.code, INT32_MIN);

  // 2147483648 is one above the largest 32-bit result and is refused, while the smallest,
  // -2147483648, was accepted above.
  struct Case {
    const char *text;
    const char *log;
  } bad[] = {{"7\n", "ret=1 error: ret!=2"}, {"\n", "ret=1 error: ret!=2"},
             {"0\t2147483648\n", "field=2"}, {"x\t1\n", "field=1"}};
  for (const Case &c : bad) {
    std::string t = c.text;
    LogCapture cap;
    EXPECT_EQ(libmfile_write_get_info(t.data(), 0, &used, &r), -1) << c.text;
    EXPECT_TRUE(cap.contains(c.log)) << c.text << cap.text();
  }
}

TEST(MfileFrame, HeadersOfDataAndFailureFrames) {
  // A header is four bytes, highest first: the top bit marks a failed open, the next a failed
  // read, and the low 30 bits hold the length. A type that is neither failure, such as 9, sets no
  // flag.
  struct Case {
    uint32_t len;
    int type;
    uint8_t want[4];
  } cases[] = {{5, MFILE_FRAME_DATA, {0, 0, 0, 5}},
               {4, MFILE_FRAME_OPEN_ERR, {0x80, 0, 0, 4}},
               {4, MFILE_FRAME_READ_ERR, {0x40, 0, 0, 4}},
               {0x3fffffff, 9, {0x3f, 0xff, 0xff, 0xff}},
               {0x01020304, MFILE_FRAME_DATA, {1, 2, 3, 4}}};
  for (const Case &c : cases) {
    uint8_t h[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    ASSERT_EQ(libmfile_read_set_data_len_err(h, c.len, c.type), 0);
    EXPECT_EQ(memcmp(h, c.want, 4), 0) << c.len;
  }
  uint8_t h[4] = {1, 2, 3, 4};
  LogCapture cap;
  // This length would need the bit that marks a failed read, so it is refused and the header bytes
  // are left alone.
  EXPECT_EQ(libmfile_read_set_data_len_err(h, 0x40000000, MFILE_FRAME_DATA), -1);
  EXPECT_TRUE(cap.contains("expr[dlen <= RDIR_MAX_MLEN]: chk_assert failed")) << cap.text();
  EXPECT_EQ(h[0], 1);
}

TEST(MfileFrame, DecodesDataAndFailureFrames) {
  // Four frames in a row: 9 bytes of data, two failures of 8 bytes and an empty frame of 4, 29 in
  // total. A failure's payload is a signed 32-bit code, highest byte first, so ff ff ff 99 is
  // -103.
  char buf[] = "\x00\x00\x00\x05hello\x80\x00\x00\x04\xff\xff\xff\x99\x40\x00\x00\x04\x00\x00\x00\x05"
               "\x00\x00\x00\x00";
  const uint32_t total = sizeof buf - 1;
  uint32_t pos = 0, used = 0;
  mfile_frame_t f;
  ASSERT_EQ(libmfile_read_get_data_len_err(buf + pos, total - pos, &used, &f), 0);
  EXPECT_EQ(used, 9u);
  EXPECT_FALSE(f.open_failed || f.read_failed);
  ASSERT_EQ(f.len, 5u);
  EXPECT_EQ(std::string(f.data, f.len), "hello");
  // Frame data is an allocated copy owned by the caller. Failure frames and empty ones leave the
  // pointer null.
  os_free(f.data);
  pos += used;
  ASSERT_EQ(libmfile_read_get_data_len_err(buf + pos, total - pos, &used, &f), 0);
  EXPECT_EQ(used, 8u);
  EXPECT_TRUE(f.open_failed);
  EXPECT_FALSE(f.read_failed);
  EXPECT_EQ(f.code, VERR_PATH_NOT_FOUND);
  EXPECT_EQ(f.data, nullptr);
  // Because the flag is gone, a frame can be decoded only once: a second pass over these bytes
  // would take them for 4 bytes of data.
  EXPECT_EQ(static_cast<uint8_t>(buf[pos]), 0u);  // flag bits cleared in the buffer
  pos += used;
  ASSERT_EQ(libmfile_read_get_data_len_err(buf + pos, total - pos, &used, &f), 0);
  EXPECT_TRUE(f.read_failed);
  EXPECT_EQ(f.code, 5);
  pos += used;
  ASSERT_EQ(libmfile_read_get_data_len_err(buf + pos, total - pos, &used, &f), 0);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(f.len, 0u);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(pos + used, total);
}

// Frames come from a peer: none is read past the bytes at hand.
TEST(MfileFrame, MalformedFramesAreRefusedWithoutReadingPastTheBuffer) {
  // The length excludes the header, so a length of 6 needs 10 bytes and 9 are too few. A failure
  // frame must carry exactly one flag and exactly 4 bytes of code; a payload of 8, a code cut to 3
  // bytes and both flags at once are each refused.
  struct Case {
    std::vector<uint8_t> bytes;
    const char *log;
  } cases[] = {
      {{0, 0, 0}, "avail=3 error: short frame header"},
      {{}, "avail=0 error: short frame header"},
      {{0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e'}, "len=6 avail=9 error: frame longer than data"},
      {{0x3f, 0xff, 0xff, 0xff, 0}, "error: frame longer than data"},
      {{0x80, 0, 0, 4, 0xff, 0xff, 0xff}, "header=80000004 avail=7 error: invalid failure frame"},
      {{0x80, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2}, "header=80000008 avail=12 error: invalid failure frame"},
      {{0xc0, 0, 0, 0}, "invalid failure frame"},
  };
  for (const Case &c : cases) {
    // An exact-size heap copy, so that ASan sees any read past the end.
    uint8_t *p = static_cast<uint8_t *>(malloc(c.bytes.size() + 1));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.bytes.empty()) memcpy(p, c.bytes.data(), c.bytes.size());
    const std::vector<uint8_t> before(p, p + c.bytes.size());
    mfile_frame_t f;
    uint32_t used = 77;
    LogCapture cap;
    EXPECT_EQ(libmfile_read_get_data_len_err(reinterpret_cast<char *>(p), static_cast<uint32_t>(c.bytes.size()),
                                             &used, &f),
              -1);
    EXPECT_TRUE(cap.contains(c.log)) << c.log << "\n" << cap.text();
    // Checks come before the flag bits are cleared, so a refused frame leaves the buffer as it
    // was.
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), before);
    // The struct was not initialised here, so the decoder itself must set the pointer to null on
    // failure, which lets callers free it either way.
    EXPECT_EQ(f.data, nullptr);
    free(p);
  }
}

}  // namespace

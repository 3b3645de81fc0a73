// Rendering of every error kind, the system error number an error keeps as its cause, and
// the decoder texts of the binary codec.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/platform.hpp"

namespace tornquil {
namespace {

// Each case pairs an error built by one factory with the exact text render() must give: the kind's
// prefix, a colon, then the factory's detail; the numeric factories put the expected value first,
// so 384 and 512 render as "expected 384, got 512".
TEST(CoreErrorRender, EveryKindUsesItsTemplate) {
  struct Case {
    CoreError err;
    const char* text;
  };
  // slot_not_allocated renders under the "Record not found" prefix, so a kind's prefix cannot be
  // derived from its factory's name.
  const Case cases[] = {
      {CoreError::io("boom"), "I/O error: boom"},
      {CoreError::database("Database already open. Cannot acquire lock."),
       "Database error: Database already open. Cannot acquire lock."},
      {CoreError::dimension_mismatch(384, 512), "Dimension mismatch: expected 384, got 512"},
      {CoreError::dimensions_too_large(65536, 70000),
       "Dimensions too large: maximum is 65536, got 70000"},
      {CoreError::invalid_dimensions(384, 512), "Invalid dimensions: expected 384, got 512"},
      {CoreError::invalid_input("Dimensions must be greater than 0"),
       "Invalid input: Dimensions must be greater than 0"},
      {CoreError::invalid_format("x"), "Invalid format: x"},
      {CoreError::deserialization("x"), "Deserialization error: x"},
      {CoreError::slot_not_allocated(7), "Record not found: Slot 7 not allocated"},
      {CoreError::collection_not_found("c"), "Collection not found: c"},
      {CoreError::collection_exists("c"), "Collection already exists: c"},
      {CoreError::corruption("File too small"), "Data corruption: File too small"},
      {CoreError::serialization("x"), "Serialization error: x"},
      {CoreError::transaction("x"), "Transaction error: x"},
      {CoreError::lock("held"), "Lock error: held"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.render(), c.text);
}

TEST(CoreErrorRender, IoFromErrnoCarriesTheSystemText) {
  // The errno form takes its text from the system's message for that number and appends "(os error
  // N)"; number 2 gives the no-such-file message.
  EXPECT_EQ(CoreError::io_errno(2).render(), "I/O error: No such file or directory (os error 2)");
}

// The system's error number travels with the error as its cause, beside a text it never
// changes; an error the system did not cause carries none.
TEST(CoreErrorCause, TheSystemsErrorNumberIsKeptBesideTheText) {
  // os_errno is the cause the error must keep, 0 meaning none; text is both the expected rendering
  // and the label printed when a case fails.
  struct Case {
    CoreError err;
    int os_errno;
    const char* text;
  };
  // The third case shows the cause is never read back out of the text: an io error whose text
  // looks like an errno message still has os_errno 0, and database takes an optional errno as a
  // second argument and keeps it under its own prefix.
  const Case cases[] = {
      {CoreError::io_errno(EACCES), EACCES, "I/O error: Permission denied (os error 13)"},
      {CoreError::io_errno(EPERM), EPERM, "I/O error: Operation not permitted (os error 1)"},
      {CoreError::io("Permission denied (os error 13)"), 0,
       "I/O error: Permission denied (os error 13)"},
      {CoreError::database("I/O error: Permission denied (os error 13)", EACCES), EACCES,
       "Database error: I/O error: Permission denied (os error 13)"},
      {CoreError::database("Database already open. Cannot acquire lock."), 0,
       "Database error: Database already open. Cannot acquire lock."},
      {CoreError::transaction("x"), 0, "Transaction error: x"},
      {CoreError::dimension_mismatch(3, 4), 0, "Dimension mismatch: expected 3, got 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.os_errno(), c.os_errno) << c.text;
    EXPECT_EQ(c.err.render(), c.text);
  }
  // The platform layer makes its errors so.
  auto missing = platform::File::open("/nonexistent/tornquil", platform::File::Mode::ReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

// Fields are read back in the order they were written; remaining() at zero shows each reader
// consumed exactly the bytes its writer produced.
TEST(Codec, RoundTripsEveryFieldKind) {
  std::string buf;
  Writer w(buf);
  w.u8(7);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(1ull << 40);
  w.f64(2.5);
  w.text("héllo");
  w.opt_u64(std::nullopt);
  w.opt_u64(9);
  Reader r(buf);
  EXPECT_EQ(*r.u8(), 7);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.u64(), 1ull << 40);
  EXPECT_EQ(*r.f64(), 2.5);
  EXPECT_EQ(*r.text(), "héllo");
  EXPECT_EQ(*r.opt_u64(), std::nullopt);
  EXPECT_EQ(*r.opt_u64(), std::optional<uint64_t>(9));
  EXPECT_EQ(r.remaining(), 0u);
  // The first three bytes pin the layout: one byte for the u8, then the u16 low byte first, so
  // 0x1234 is stored as 0x34 then 0x12.
  EXPECT_EQ(buf.substr(0, 3), std::string("\x07\x34\x12", 3));
}

// Encodes the raw bytes as a text field through the writer, so a test can put bytes that are not
// UTF-8 behind a well-formed length prefix.
std::string texted(std::string_view raw) {
  std::string buf;
  Writer(buf).text(raw);
  return buf;
}

TEST(Codec, DecoderErrorTexts) {
  struct Case {
    std::string bytes;
    int field;  // 0 u64, 1 text, 2 tag, 3 variant(3)
    const char* text;
  };
  // Seven zero bytes are one short of a u64; a length of 5 followed by only 3 bytes fails as an io
  // error with an empty detail, unlike the other short reads; a tag byte of 2 is refused; the
  // variant index takes four bytes here and must be below the count passed, 3.
  const Case cases[] = {
      {std::string(7, '\0'), 0, "Serialization error: io error: unexpected end of file"},
      {std::string("\x05\0\0\0\0\0\0\0abc", 11), 1, "Serialization error: io error: "},
      {std::string(3, '\0'), 1, "Serialization error: io error: unexpected end of file"},
      {std::string("\x02", 1), 2, "Serialization error: tag for enum is not valid, found 2"},
      {std::string("", 0), 2, "Serialization error: io error: unexpected end of file"},
      {std::string("\x03\0\0\0", 4), 3,
       "Serialization error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {texted("ab\xff"), 1,
       "Serialization error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from "
       "index 2"},
      {texted("a\xe2\x82"), 1,
       "Serialization error: string is not valid utf8: incomplete utf-8 byte sequence from "
       "index 1"},
      {texted("\xe2\x82x"), 1,
       "Serialization error: string is not valid utf8: invalid utf-8 sequence of 2 bytes from "
       "index 0"},
      {texted("\xed\xa0\x80"), 1,
       "Serialization error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from "
       "index 0"},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    // Only a starting value: each case's field selects a branch that replaces it with the error of
    // the read under test.
    CoreError e = CoreError::lock("");
    switch (c.field) {
      case 0: e = r.u64().error(); break;
      case 1: e = r.text().error(); break;
      case 2: e = r.tag().error(); break;
      case 3: e = r.variant(3).error(); break;
    }
    EXPECT_EQ(e.render(), c.text) << c.field;
  }
}

// A u64 list is a u64 count followed by that many u64 values; the decoder takes exactly the count
// and leaves whatever follows, here the 0xAA byte, unread.
TEST(Codec, U64ListStopsAtTheEndOfItsBytes) {
  std::string buf;
  Writer w(buf);
  w.u64(2);
  w.u64(11);
  w.u64(12);
  w.u8(0xAA);  // trailing bytes are ignored
  Reader r(buf);
  EXPECT_EQ(*decode_u64_vec(r), (std::vector<uint64_t>{11, 12}));

  std::string huge;
  // Nothing follows the count, so the first value read fails; text() gives the detail alone,
  // without the "Serialization error" prefix that render() adds.
  Writer(huge).u64(~0ull);  // a damaged count: no huge allocation, just the end-of-file error
  Reader r2(huge);
  EXPECT_EQ(decode_u64_vec(r2).error().text(), "io error: unexpected end of file");
}

// utf8_error returns nullopt for valid input, else a text naming where the bad sequence starts;
// input cut off inside a sequence is reported as incomplete, while a wrong byte inside it is
// invalid, with a byte count: a four-byte lead with two good continuations then "x" counts 3, a
// lead refused on its own counts 1.
TEST(Utf8, AcceptsValidTextOfEveryWidth) {
  EXPECT_EQ(utf8_error("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(*utf8_error("\xf0\x9f\x98"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(*utf8_error("\xf0\x9f\x98x"), "invalid utf-8 sequence of 3 bytes from index 0");
  EXPECT_EQ(*utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace tornquil

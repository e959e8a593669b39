// String utilities and the type table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mimeburst/base/base.h"

using namespace mimeburst;

namespace {

std::string Take(char* text) {
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

TEST(BaseStrings, StripSpacesAndQuotes) {
  struct Row {
    const char* in;
    const char* spaces;
    const char* quotes;
  };
  const Row rows[] = {
      {"  text/plain \t", "text/plain", "  text/plain \t"},
      {"\tvalue\n", "value\n", "\tvalue\n"},  // a line feed is not a blank
      {" \t ", "", " \t "},
      {"", "", ""},
      {"\"quoted\"", "\"quoted\"", "quoted"},
      {"\"\"", "\"\"", ""},
      {"\"", "\"", "\""},
      {"\"open", "\"open", "\"open"},
      {"\"a\"b\"", "\"a\"b\"", "a\"b"},  // one pair only
      {" \"x\" ", "\"x\"", " \"x\" "},   // quotes must be at the very ends
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::string before = r.in;
    EXPECT_EQ(Take(QrlStrStripSpaces(r.in)), r.spaces);
    EXPECT_EQ(Take(QrlStrStripQuotes(r.in)), r.quotes);
    EXPECT_EQ(before, r.in);
  }
  EXPECT_EQ(QrlStrStripSpaces(nullptr), nullptr);
  EXPECT_EQ(QrlStrStripQuotes(nullptr), nullptr);
}

// Where one UTF-8 sequence ends, and which byte strings are UTF-8 throughout.
TEST(BaseStrings, Utf8Sequences) {
  struct Row {
    std::string bytes;
    std::size_t first;  // length of the sequence at the start, 0 for none
    bool whole;         // UTF-8 throughout
  };
  const Row rows[] = {
      {"a", 1, true},
      {"\xc3\xa9t\xc3\xa9", 2, true},  // été
      {"\xe2\x82\xac", 3, true},       // the euro sign
      {"\xf0\x9f\x93\x8e", 4, true},   // a four-byte one
      {"\xc0\xaf", 0, false},          // an overlong slash
      {"\xe0\x80\xaf", 0, false},      // overlong in three bytes
      {"\xed\xa0\x80", 0, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0, false},  // past U+10FFFF
      {"\xe2\x82", 0, false},          // cut off by the end
      {"\x80", 0, false},              // a stray continuation byte
      {"ok\xff", 1, false},            // a byte UTF-8 never has
      {"", 0, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(QrlStrUtf8Length(r.bytes.data(), r.bytes.size()), r.first) << r.bytes;
    EXPECT_EQ(QrlStrIsUtf8(r.bytes.data(), r.bytes.size()), r.whole) << r.bytes;
  }
}

// The part kind the body-part code derives from the flags: 1 message or
// multipart, 2 text, 3 image/audio/video, 0 anything else.
int PartKind(uint32_t flags) {
  if ((flags >> 16) & 0xff) return 1;
  if (flags & 0xff) return 2;
  if ((flags >> 8) & 0xff) return 3;
  return 0;
}

TEST(BaseTypes, CodeExtensionAndKindFromOneTable) {
  struct Row {
    const char* type;
    const char* subtype;
    const char* ext;
    int kind;
  };
  const Row rows[] = {
      {"text", "plain", "txt", 2},
      {"TEXT", "HTML", "html", 2},
      {"text", "x-unheard-of", "txt", 2},
      {"text", nullptr, "txt", 2},
      {"image", "jpeg", "jpg", 3},
      {"image", "x-png", "png", 3},  // unregistered form of a known subtype
      {"image", "x-fancy", "bin", 3},
      {"audio", "x-wav", "wav", 3},
      {"video", "mp4", "mp4", 3},
      {"application", "pdf", "pdf", 0},
      {"Application", "Octet-Stream", "bin", 0},
      {"application", "x-no-such-thing", "bin", 0},
      {"message", "rfc822", "eml", 1},
      {"message", "delivery-status", "txt", 1},
      {"multipart", "mixed", "mim", 1},
      {"multipart", "whatever", "mim", 1},
      {"chemical", "x-pdb", "bin", 0},
      {"", "plain", "bin", 0},
      {nullptr, nullptr, "bin", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type ? r.type : "null") + "/" + (r.subtype ? r.subtype : "null"));
    int32_t code = IndexTypeSubType2Code(r.type, r.subtype);
    EXPECT_EQ(Take(IndexTypeSubType2Ext(r.type, r.subtype)), r.ext);
    EXPECT_EQ(PartKind(IndexTypeCode2Flags(code)), r.kind);
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 255);
  }
  // Distinct types get distinct codes; case and x- forms do not.
  EXPECT_NE(IndexTypeSubType2Code("text", "plain"), IndexTypeSubType2Code("text", "html"));
  EXPECT_EQ(IndexTypeSubType2Code("TeXt", "PlAiN"), IndexTypeSubType2Code("text", "plain"));
  EXPECT_EQ(IndexTypeSubType2Code("image", "x-png"), IndexTypeSubType2Code("image", "png"));
  EXPECT_NE(IndexTypeSubType2Code("chemical", "x"), IndexTypeSubType2Code("application", "x"));
  EXPECT_EQ(IndexTypeSubType2Code(nullptr, nullptr), 255);
  EXPECT_EQ(IndexTypeSubType2Code("", ""), 255);
  EXPECT_EQ(IndexTypeCode2Flags(255), 0u);
  EXPECT_EQ(IndexTypeCode2Flags(-3), 0u);
}

}  // namespace

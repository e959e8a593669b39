// The public decoders through the installed headers alone (MIMECODECS.h,
// MIMEWORDS.h): the streaming codecs give the same output however the input
// is split, and the header-text decoders decode what mail writes and keep
// what they cannot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mimeburst/mime/MIMECODECS.h"
#include "mimeburst/mime/MIMEWORDS.h"

using namespace mimeburst;

namespace {

// Tables pair an input with the exact output wanted, and the tests compare the two. Code drives
// one codec through Create, Put, Finish and delete, while this callback appends what the codec
// emits to the string passed as its context. The round-trip test feeds an encoder's output to the
// matching decoder. The header-text tests need no codec object: they call mimewords functions that
// write their result through the last argument.
void Append(void* context, const unsigned char* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// The codec's output for `in` fed in pieces of `piece` bytes (0: at once).
std::string Code(MIMECodec::Kind kind, const std::string& in, size_t piece) {
  // Declared before the codec because Append writes into it through the raw context pointer.
  std::string out;
  MIMECodec* codec = MIMECodec::Create(kind, &Append, &out);
  // No row expects this text, so a failed Create shows up as a mismatch instead of a null
  // dereference.
  if (codec == nullptr) return "(no codec)";
  // With an empty input and piece 0 the step is 0, but the loop below never runs, so Finish comes
  // without a Put.
  const size_t step = piece == 0 ? in.size() : piece;
  for (size_t at = 0; at < in.size(); at += step)
    codec->Put(in.data() + at, in.size() - at < step ? in.size() - at : step);
  codec->Finish();
  // Neither this Put nor the second Finish may add output, or the comparisons in the callers fail.
  codec->Put("ignored", 7);  // after the end
  codec->Finish();
  delete codec;
  return out;
}

TEST(MimeCodecs, EveryCaseGivesItsOutputHoweverTheInputIsSplit) {
  // 100 x's: 136 characters, a line of 72 and one of 64.
  const std::string hundred(100, 'x');
  // Three x's encode as eHh4; 100 is 33 such groups and one x over, which gives eA==.
  const std::string all =
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==";
  const std::string lines = all.substr(0, 72) + "\n" + all.substr(72) + "\n";
  // An encoder's last line is ended even when the input's is not: base64 adds a line feed,
  // quoted-printable a soft break, so "a\r\nb" ends in "b=\n". A blank before a line end gets a
  // soft break after it, so that it is not last on its line.
  const struct {
    const char* name;
    MIMECodec::Kind kind;
    std::string in;
    std::string out;
  } kRows[] = {
      {"base64 lines of 72", MIMECodec::kBase64Encode, hundred, lines},
      {"base64 of nothing", MIMECodec::kBase64Encode, "", ""},
      {"base64 padding", MIMECodec::kBase64Encode, "ab", "YWI=\n"},
      {"base64 decode skips what is no base64", MIMECodec::kBase64Decode, "YW\r\nJj!*ZA==\n",
       "abcd"},
      {"base64 decode of a cut last group", MIMECodec::kBase64Decode, "YWJjZA", "abcd"},
      {"base64 decode stops at padding", MIMECodec::kBase64Decode, "YQ==YWJj", "a"},
      {"qp escapes", MIMECodec::kQpEncode, "caf\xc3\xa9 = 1\n", "caf=C3=A9 =3D 1\n"},
      {"qp blank before a line end", MIMECodec::kQpEncode, "a \nb\t\n", "a =\n\nb\t=\n\n"},
      {"qp From and a full stop at a line start", MIMECodec::kQpEncode, "x\nFrom me\n.\n",
       "x\n=46rom me\n=2E\n"},
      {"qp CR LF is a line end", MIMECodec::kQpEncode, "a\r\nb", "a\nb=\n"},
      {"qp soft breaks", MIMECodec::kQpDecode, "ab=\ncd=\r\nef= \t\ngh=", "abcdefgh"},
      {"qp escapes of either case", MIMECodec::kQpDecode, "=C3=a9=3D", "\xc3\xa9="},
      {"qp a bad escape stands", MIMECodec::kQpDecode, "a=4 b=ZZ=", "a=4 b=ZZ"},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    // Pieces of 1 cut through every base64 group, escape and CR LF pair.
    for (size_t piece : {0, 1, 2, 3, 7}) EXPECT_EQ(Code(r.kind, r.in, piece), r.out) << piece;
  }
}

TEST(MimeCodecs, DecodingGivesBackWhatWasEncoded) {
  std::string bytes;
  // 251 is prime and does not divide 7919, so the values run through all of 0 to 250, control and
  // 8-bit bytes included.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  // 13 is no multiple of 3 and 5 none of 4, so groups straddle the pieces on both sides.
  EXPECT_EQ(Code(MIMECodec::kBase64Decode, Code(MIMECodec::kBase64Encode, bytes, 13), 5), bytes);
  // Quoted-printable keeps every byte but a CR before an LF (CR LF is a line
  // end, written as LF).
  std::string text;
  // Drops every CR, not only those before an LF, so the result can be compared exactly.
  for (char c : bytes)
    if (c != '\r') text += c;
  EXPECT_EQ(Code(MIMECodec::kQpDecode, Code(MIMECodec::kQpEncode, text, 11), 3), text);
}

TEST(MimeCodecs, NoCodecWithoutAnOutput) {
  EXPECT_EQ(MIMECodec::Create(MIMECodec::kQpDecode, nullptr, nullptr), nullptr);
}

// Expects success even where nothing can be decoded and the text comes back unchanged.
std::string Text(const std::string& raw) {
  std::string out;
  EXPECT_TRUE(mimewords::DecodeText(raw.data(), raw.size(), &out));
  return out;
}

TEST(MimeWords, HeaderTextsAreDecodedAndTheRestKept) {
  // The split character works only if the bytes C3 and A9 are joined before the charset is
  // converted.
  const struct {
    const char* raw;
    const char* text;
  } kRows[] = {
      {"=?utf-8?q?Caf=C3=A9?= report", "Café report"},
      {"=?UTF-8?B?w6k=?= =?utf-8?b?w6k=?=", "éé"},      // blanks between words go
      {"=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "é"},         // a character split in two
      {"Re:=?iso-8859-1?q?r=E9union?=", "Re:réunion"},  // next to other text
      {"=?utf-8*en?q?a_b?=", "a b"},                    // a language dropped
      {"=?x-unknown?q?abc?= and =?utf-8?q?broken", "=?x-unknown?q?abc?= and =?utf-8?q?broken"},
      {"=?utf-8?q?a=0Ab?=", "a b"},              // no line end comes back
      {"plain \xff bytes", "plain \xff bytes"},  // kept byte for byte
  };
  for (const auto& r : kRows) EXPECT_EQ(Text(r.raw), r.text) << r.raw;

  std::string out;
  // The quotes and backslashes go, and the encoded word after the quoted string is decoded too.
  const std::string phrase = "\"Okafor, \\\"Chidi\\\"\" =?utf-8?q?=C3=A9?=";
  ASSERT_TRUE(mimewords::DecodePhrase(phrase.data(), phrase.size(), &out));
  EXPECT_EQ(out, "Okafor, \"Chidi\" é");
}

TEST(MimeWords, ParameterValuesInEveryFormRfc2231Allows) {
  // Numbered pieces are joined by number, not by position: 1=b, 0=a, 3=d gives "ab", as the
  // missing 2 ends the value.
  const struct {
    const char* field;
    const char* name;
    bool found;
    const char* value;
  } kRows[] = {
      {"attachment; filename=\"a b.pdf\"", "filename", true, "a b.pdf"},
      {"attachment; FILENAME*=utf-8''%E2%82%AC.pdf", "filename", true, "€.pdf"},
      {"attachment; filename*0*=utf-8''%E2%82; filename*1*=%AC; filename*2=\" x\"", "filename",
       true, "€ x"},
      // Percent escapes count in starred pieces only: the cut character is invalid.
      {"attachment; filename*0*=utf-8''%E2%82; filename*1=%AC", "filename", true,
       "\xEF\xBF\xBD%AC"},
      {"attachment; filename*1=b; filename*0=a; filename*3=d", "filename", true, "ab"},
      {"inline; filename==?utf-8?q?Caf=C3=A9?=.txt", "filename", true, "Café.txt"},
      {"attachment; filename*=x-unknown''%41", "filename", true, "x-unknown''%41"},
      {"attachment; name=\"semi;colon\"; size=3", "size", true, "3"},
      {"attachment", "filename", false, ""},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.field);
    // The last row expects an empty string, so a parameter not found must still clear the output.
    std::string out = "stale";
    const std::string f = r.field;
    EXPECT_EQ(mimewords::FieldParameter(f.data(), f.size(), r.name, &out), r.found);
    EXPECT_EQ(out, r.value);
  }
  std::string type;
  const std::string ct = " text/plain ; charset=utf-8";
  ASSERT_TRUE(mimewords::FieldValue(ct.data(), ct.size(), &type));
  EXPECT_EQ(type, "text/plain");
}

TEST(MimeWords, AnAttachmentIsNamedByItsDispositionElseItsType) {
  std::string out;
  EXPECT_TRUE(mimewords::AttachmentFileName("attachment; filename=a.pdf",
                                            "application/pdf; name=b.pdf", &out));
  EXPECT_EQ(out, "a.pdf");
  // An empty filename counts as none, so the type's name is used.
  EXPECT_TRUE(mimewords::AttachmentFileName("attachment; filename=\"\"",
                                            "application/pdf; name*=utf-8''%C3%A9.pdf", &out));
  EXPECT_EQ(out, "é.pdf");
  EXPECT_TRUE(mimewords::AttachmentFileName(nullptr, "application/pdf; name=c.pdf", &out));
  EXPECT_EQ(out, "c.pdf");
  EXPECT_FALSE(mimewords::AttachmentFileName("inline", nullptr, &out));
}

}  // namespace

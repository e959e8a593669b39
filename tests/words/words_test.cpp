// Encoded words in header texts and RFC 2231 parameter values, to UTF-8.
#include "WORDS.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace mimeburst;

namespace {

using mimewords::Parameter;

// `what` names the row in a failure message, and `in` and `out` are compared as raw bytes. Both
// strings are built from C literals, which end at the first NUL, so a row that needs a NUL has to
// write it encoded, as =00.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

// Every decoded text stays within three times its input.
void ExpectBounded(const std::string& in, const std::string& out) {
  // A stray byte can grow to U+FFFD, which takes three bytes in UTF-8, hence the factor. Empty
  // input leaves no room at all: its output must be empty too. The input is printed when the bound
  // is broken.
  EXPECT_LE(out.size(), 3 * in.size()) << in;
}

const std::vector<Case> kTextCases = {
    // Plain text is kept byte for byte, 8-bit bytes and line ends included.
    {"plain text", "Hello, world", "Hello, world"},
    {"8-bit bytes outside words", "caf\xE9 \xFF", "caf\xE9 \xFF"},
    {"raw line ends kept", "a\r\n b", "a\r\n b"},
    {"empty", "", ""},
    // B and Q, either case.
    {"B word", "=?UTF-8?B?w6kudHh0?=", "\xC3\xA9.txt"},
    {"b word lower case", "=?utf-8?b?w6kudHh0?=", "\xC3\xA9.txt"},
    {"Q word", "=?utf-8?Q?J=C3=B6rg?=", "J\xC3\xB6rg"},
    {"q lower case, lower-case hex", "=?utf-8?q?J=c3=b6rg?=", "J\xC3\xB6rg"},
    {"underscore is a space in Q", "=?utf-8?Q?a_b?=", "a b"},
    {"underscore stays in B", "=?utf-8?B?YV9i?=", "a_b"},
    {"unpadded B", "=?utf-8?B?YQ?=", "a"},
    {"empty encoded text",
     "x=?utf-8?Q?"
     "?=y",
     "xy"},
    {"language suffix", "=?utf-8*en?Q?hi?=", "hi"},
    // Charsets through iconv.
    {"ISO-8859-1", "=?ISO-8859-1?Q?Caf=E9?=", "Caf\xC3\xA9"},
    {"windows-1252 quotes", "=?windows-1252?B?k3iU?=", "\xE2\x80\x9Cx\xE2\x80\x9D"},
    {"windows-1252 euro", "=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
    {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"Shift_JIS", "=?Shift_JIS?B?k/qWew==?=", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"KOI8-R", "=?koi8-r?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"ks_c_5601-1987 read as CP949", "=?ks_c_5601-1987?B?x9E=?=", "\xED\x95\x9C"},
    {"gb2312 read as GBK", "=?gb2312?B?1tA=?=", "\xE4\xB8\xAD"},
    // Kept as they stand.
    {"unknown charset", "a =?x-unknown?Q?abc?= b", "a =?x-unknown?Q?abc?= b"},
    {"iconv option in charset", "=?utf-8//TRANSLIT?Q?a?=", "=?utf-8//TRANSLIT?Q?a?="},
    {"bad base64", "=?utf-8?B?@@@@?=", "=?utf-8?B?@@@@?="},
    {"base64 with one char too many", "=?utf-8?B?YWJjZ?=", "=?utf-8?B?YWJjZ?="},
    {"text after base64 padding", "=?utf-8?B?YQ==YQ?=", "=?utf-8?B?YQ==YQ?="},
    {"bad Q escape", "=?utf-8?Q?a=ZZ?=", "=?utf-8?Q?a=ZZ?="},
    {"Q escape cut off", "=?utf-8?Q?a=4?=", "=?utf-8?Q?a=4?="},
    {"unterminated", "Re: =?utf-8?Q?abc", "Re: =?utf-8?Q?abc"},
    {"blank inside a word", "=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
    {"no encoding", "=?utf-8??abc?=", "=?utf-8??abc?="},
    {"unknown encoding", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
    {"empty charset", "=??Q?abc?=", "=??Q?abc?="},
    {"a broken word before a good one", "=?utf-8?Q?=?utf-8?Q?ok?=", "=?utf-8?Q?ok"},
    // Blanks between words.
    {"adjacent words, one blank", "=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
    {"adjacent words, folded", "=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", "ab"},
    {"adjacent words, other charsets",
     "=?iso-8859-1?Q?=E9?=  =?koi8-r?B?8A==?=", "\xC3\xA9\xD0\x9F"},
    {"blank before plain text kept", "=?utf-8?Q?a?= b", "a b"},
    {"blanks around a kept word kept",
     "=?utf-8?Q?a?= =?x-bogus?Q?b?= =?utf-8?Q?c?=", "a =?x-bogus?Q?b?= c"},
    {"blanks around a broken word kept",
     "=?utf-8?Q?a?= =?utf-8?B?!?= =?utf-8?Q?c?=", "a =?utf-8?B?!?= c"},
    {"a character split across two words", "=?utf-8?Q?=E2=82?= =?utf-8?Q?=AC?=", "\xE2\x82\xAC"},
    {"a Shift_JIS character split across two words",
     "=?Shift_JIS?Q?=93?= =?shift_jis?Q?=FA?=", "\xE6\x97\xA5"},
    // Words next to plain text.
    {"word between plain texts", "Re: =?utf-8?Q?x?= end", "Re: x end"},
    {"word touching plain text", "Re:=?utf-8?Q?x?=!", "Re:x!"},
    {"lone =? in plain text", "a =? b ?= c", "a =? b ?= c"},
    // Invalid bytes in the charset.
    {"invalid UTF-8 byte", "=?utf-8?Q?a=FFb?=",
     "a\xEF\xBF\xBD"
     "b"},
    {"cut-off UTF-8 sequence", "=?utf-8?Q?a=E2=82?=", "a\xEF\xBF\xBD"},
    {"UTF-8 surrogate", "=?utf-8?Q?=ED=A0=80?=", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"UTF-8 overlong", "=?utf-8?Q?=C0=AF?=", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"8-bit byte in US-ASCII", "=?us-ascii?Q?a=E9b?=",
     "a\xEF\xBF\xBD"
     "b"},
    {"invalid Shift_JIS byte keeps the rest", "=?Shift_JIS?Q?=FFa?=",
     "\xEF\xBF\xBD"
     "a"},
    // Decoded controls never reach the output.
    {"CR LF NUL", "=?utf-8?Q?a=0D=0Ab=00c?=", "a  b c"},
    {"escape and DEL", "=?utf-8?Q?a=1B=7F?=", "a  "},
    {"tab kept", "=?utf-8?Q?a=09b?=", "a\tb"},
    {"U+2028 and U+0085", "=?utf-8?Q?a=E2=80=A8b=C2=85c?=", "a b c"},
    {"line end from iconv", "=?iso-8859-1?Q?a=0Ab?=", "a b"},
};

// Malformed words are no error: DecodeText must return true for every row, and a word it cannot
// decode shows up unchanged in the output.
TEST(WordsText, Table) {
  for (const Case& c : kTextCases) {
    // The output starts non-empty so that a decoder that appends, or returns early without
    // clearing it, fails; the row with empty input depends on this.
    std::string out = "stale";
    // A refused row ends the whole test, while a wrong text below is only noted and the next rows
    // still run.
    ASSERT_TRUE(mimewords::DecodeText(c.in, out)) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    ExpectBounded(c.in, out);
  }
}

// A closed pair of quotes is taken off and encoded words inside it are decoded; a quote without a
// partner stays as a character. In the row where a quote ends a word's text, the quote closes
// before the final ?=, so no word is complete there. Dropping the quotes then leaves something
// that looks like a whole word, and it must not be decoded in a second pass.
const std::vector<Case> kPhraseCases = {
    {"quoted encoded word", "\"=?utf-8?Q?J=C3=B6rg?= Smith\"", "J\xC3\xB6rg Smith"},
    {"quoted comma", "\"Doe, John\"", "Doe, John"},
    {"escapes in quotes", "\"a \\\"b\\\" c\"", "a \"b\" c"},
    {"backslash outside quotes kept", "a\\b", "a\\b"},
    {"word then quoted word", "=?utf-8?Q?a?= \"=?utf-8?Q?b?=\"", "ab"},
    {"plain, quoted and word", "Jo \"q\" =?utf-8?Q?x?=", "Jo q x"},
    {"unclosed quote is a character", "\"abc", "\"abc"},
    {"closed then unclosed", "\"a\" \"b", "a \"b"},
    {"a quote ends a word's text", "\"=?utf-8?Q?a\"?=", "=?utf-8?Q?a?="},
    {"unknown charset in quotes", "\"=?x-bogus?Q?a?=\"", "=?x-bogus?Q?a?="},
};

// A text may try 32 distinct charsets; words of further ones stay as they are.
TEST(WordsText, CharsetLimit) {
  // Names iconv knows: ISO-8859-1 to -16 (no -12), CP1250 to CP1258, KOI8-R,
  // KOI8-U, and IBM code pages.
  std::vector<std::string> names;
  // This loop gives 15 names, the next one 9 and the list after it 12, so 36 in all. They have to
  // stay distinct, because the limit counts charsets and not words.
  for (int i = 1; i <= 16; ++i)
    if (i != 12) names.push_back("ISO-8859-" + std::to_string(i));
  // Nine code pages, which take the places 15 to 23 in the list.
  for (int i = 1250; i <= 1258; ++i) names.push_back("CP" + std::to_string(i));
  for (const char* n : {"KOI8-R", "KOI8-U", "IBM437", "IBM850", "IBM852", "IBM855", "IBM857",
                        "IBM860", "IBM861", "IBM862", "IBM863", "IBM865"})
    names.push_back(n);
  // At least two words must lie past the limit, or the test could pass without reaching it. With
  // 36 names the last four do, from IBM861 on.
  ASSERT_GT(names.size(), 33u);
  std::string in, expected;
  // Each name is used once, so the index of a word is also the number of distinct charsets tried
  // before it.
  for (size_t i = 0; i < names.size(); ++i) {
    // One blank separates the words. It disappears between two decoded words and stays in front of
    // a word that is kept.
    if (i) in += " ";
    const std::string word = "=?" + names[i] + "?Q?a?=";
    in += word;
    // Words 0 to 31 decode, giving 32 letters in a row with no blanks. From index 32 on, the word
    // is expected back as it stands with its blank before it, so the expected text goes on with "
    // =?IBM861?Q?a?=".
    if (i < 32)
      expected += "a";
    else
      expected += " " + word;
  }
  std::string out;
  // Going over the limit is not a failure: the call still returns true.
  ASSERT_TRUE(mimewords::DecodeText(in, out));
  EXPECT_EQ(out, expected);
}

// The same checks as for plain texts, made on DecodePhrase with rows that hold quotes or
// backslashes.
TEST(WordsPhrase, Table) {
  for (const Case& c : kPhraseCases) {
    std::string out;
    ASSERT_TRUE(mimewords::DecodePhrase(c.in, out)) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    // Taking quotes and backslashes off only shortens a text, so the bound for plain texts holds
    // here as well.
    ExpectBounded(c.in, out);
  }
}

// The text functions agree on text without quotes.
TEST(WordsPhrase, SameAsTextWithoutQuotes) {
  for (const Case& c : kTextCases) {
    // DecodePhrase takes closed quotes off, so a row with a quote in it could rightly differ from
    // its expected text and is passed over.
    if (c.in.find('"') != std::string::npos) continue;
    std::string out;
    ASSERT_TRUE(mimewords::DecodePhrase(c.in, out));
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Each row goes through two steps, the split of the whole field and the lookup of "filename" in
// its parameters.
struct ParamCase {
  const char* what;
  std::string field;  // a Content-Disposition value
  // When this is false, the expected file name of the row is not compared.
  bool found;
  std::string filename;
};

// The rows fix an order of preference: numbered segments, then the single starred form, then the
// plain one. Numbered segments count only from segment 0 and end at the first gap, so 0 and 2 give
// just segment 0. Only starred segments are percent-decoded, which is why "%20.pdf" in an
// unstarred one keeps its %20. A broken escape stays as text: 100%25%G1% becomes 100%%G1%, since
// only %25 is a valid escape.
const std::vector<ParamCase> kParamCases = {
    {"plain", "attachment; filename=a.pdf", true, "a.pdf"},
    {"quoted", "attachment; filename=\"a b.pdf\"", true, "a b.pdf"},
    {"name in another case", "attachment; FileName=\"x\"", true, "x"},
    {"escaped quote", "attachment; filename=\"a\\\"b\"", true, "a\"b"},
    {"semicolon in quotes", "attachment; filename=\"a;b.txt\"", true, "a;b.txt"},
    {"unclosed quote", "attachment; filename=\"a;b.txt", true, "\"a"},
    {"absent", "attachment; size=3", false, ""},
    {"no parameters", "inline", false, ""},
    // RFC 2231 charset and language.
    {"charset and language", "attachment; filename*=utf-8'en'%E2%82%AC.pdf", true,
     "\xE2\x82\xAC.pdf"},
    {"lower-case hex, no language", "attachment; filename*=UTF-8''%e2%82%ac%20x.pdf", true,
     "\xE2\x82\xAC x.pdf"},
    {"ISO-8859-1", "attachment; filename*=iso-8859-1''caf%E9.txt", true, "caf\xC3\xA9.txt"},
    {"KOI8-R", "attachment; filename*=koi8-r''%F0%D2.txt", true, "\xD0\x9F\xD1\x80.txt"},
    {"empty charset is UTF-8", "attachment; filename*=''%C3%A9", true, "\xC3\xA9"},
    {"no charset part", "attachment; filename*=a%20b", true, "a b"},
    {"quoted starred value", "attachment; filename*=\"utf-8''a%20b\"", true, "a b"},
    {"unknown charset kept", "attachment; filename*=x-unknown''a%E9.txt", true,
     "x-unknown''a%E9.txt"},
    {"bad percent escapes", "attachment; filename*=utf-8''100%25%G1%", true, "100%%G1%"},
    {"percent control", "attachment; filename*=utf-8''a%0Ab%00c", true, "a b c"},
    {"invalid UTF-8 percent bytes", "attachment; filename*=utf-8''a%FF", true, "a\xEF\xBF\xBD"},
    // Continuations.
    {"plain continuations", "attachment; filename*0=\"long\"; filename*1=\"name.txt\"", true,
     "longname.txt"},
    {"starred continuations",
     "attachment; filename*0*=utf-8''%E2%82%AC; filename*1*=%20x; filename*2=\"%20.pdf\"", true,
     "\xE2\x82\xAC x%20.pdf"},
    {"out of order", "attachment; filename*2=c; filename*0=a; filename*1=b", true, "abc"},
    {"gap stops", "attachment; filename*0=a; filename*2=c", true, "a"},
    {"first of a number wins", "attachment; filename*0=a; filename*0=z; filename*1=b", true, "ab"},
    {"no segment 0 falls back", "attachment; filename*1=b; filename=plain.txt", true, "plain.txt"},
    {"continuation charset unknown", "attachment; filename*0*=x-bogus''a%41; filename*1=b", true,
     "x-bogus''a%41b"},
    {"encoded word split over plain continuations",
     "attachment; filename*0=\"=?utf-8?Q?caf\"; filename*1=\"=C3=A9?=\"", true, "caf\xC3\xA9"},
    {"number too large", "attachment; filename*0=a; filename*1000=b; filename*1=c", true, "ac"},
    // Preference between the forms.
    {"starred before plain", "attachment; filename=\"fallback.pdf\"; filename*=utf-8''real.pdf",
     true, "real.pdf"},
    {"continuations before starred", "attachment; filename*=utf-8''one; filename*0*=utf-8''two",
     true, "two"},
    // Encoded words in plain values.
    {"encoded word in quotes", "attachment; filename=\"=?UTF-8?B?w6kudHh0?=\"", true,
     "\xC3\xA9.txt"},
    {"two encoded words in quotes", "attachment; filename=\"=?utf-8?Q?a?= =?utf-8?Q?b.txt?=\"",
     true, "ab.txt"},
    {"encoded word, unknown charset", "attachment; filename=\"=?x-bogus?Q?a?=\"", true,
     "=?x-bogus?Q?a?="},
    {"percent not decoded in a plain value", "attachment; filename=\"a%20b\"", true, "a%20b"},
};

TEST(WordsParameters, Table) {
  for (const ParamCase& c : kParamCases) {
    // The type comes back as a view, not a copy, so the field it was split from has to stay alive;
    // here it belongs to the static table.
    std::string_view type;
    std::vector<Parameter> params;
    ASSERT_TRUE(mimewords::SplitParameters(c.field, type, params)) << c.what;
    // The expected type is all that stands before the first semicolon. For "inline" find returns
    // npos, and substr then yields the whole field. These rows have no blanks around the type.
    EXPECT_EQ(type, c.field.substr(0, c.field.find(';'))) << c.what;
    std::string out = "stale";
    EXPECT_EQ(mimewords::ParameterValue(params, "filename", out), c.found) << c.what;
    // Nothing is asked of the output of a lookup that finds nothing.
    if (c.found) {
      EXPECT_EQ(out, c.filename) << c.what;
    }
    // The bound is taken from the whole field, not from the one value. It also holds for a row
    // without a file name if "stale" is left in place, as even "inline" allows 18 bytes.
    ExpectBounded(c.field, out);
  }
}

TEST(WordsParameters, Split) {
  std::string_view type;
  std::vector<Parameter> params;
  // Blanks around the type, the names and the values are dropped. "junk" has no equals sign, the
  // piece between the two semicolons is empty and "=x" has no name, so these three are left out
  // and three parameters remain.
  ASSERT_TRUE(mimewords::SplitParameters(
      " attachment ;filename = \"a;b\" ; junk; size=3;;=x; creation-date=\"x\"", type, params));
  EXPECT_EQ(type, "attachment");
  // This has to stop the test, because the lines below index the vector.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "filename");
  // The quotes stay on the value at this stage, and the semicolon between them did not split it.
  // Taking them off is left to ParameterValue.
  EXPECT_EQ(params[0].value, "\"a;b\"");
  EXPECT_EQ(params[1].name, "size");
  EXPECT_EQ(params[1].value, "3");
  EXPECT_EQ(params[2].name, "creation-date");
  EXPECT_EQ(params[2].value, "\"x\"");
}

// Values handed in already without their quotes, as the Content-Type parser
// stores them, read the same.
TEST(WordsParameters, UnquotedPairs) {
  // The first segment is starred and brings the charset and percent escapes; the second is plain,
  // and its leading blank belongs to the name and must survive.
  const std::vector<Parameter> params = {{"name*0*", "utf-8''%E2%82%AC"}, {"name*1", " x.pdf"}};
  std::string out;
  ASSERT_TRUE(mimewords::ParameterValue(params, "name", out));
  EXPECT_EQ(out, "\xE2\x82\xAC x.pdf");
}

// The two parameter lists are written out directly, so these rows do not depend on
// SplitParameters.
struct NameCase {
  const char* what;
  std::vector<Parameter> disposition, contentType;
  bool found;
  std::string name;
};

TEST(WordsAttachmentName, Table) {
  // The disposition's filename comes first and the content type's name second. A filename of two
  // quotes is empty once they are off and counts as absent, so "b.pdf" is used. A "filename" in
  // the content type is not looked at.
  const std::vector<NameCase> cases = {
      {"disposition filename", {{"filename", "a.pdf"}}, {{"name", "b.pdf"}}, true, "a.pdf"},
      {"content-type name", {}, {{"name", "\"b.pdf\""}}, true, "b.pdf"},
      {"empty filename falls back", {{"filename", "\"\""}}, {{"name", "b.pdf"}}, true, "b.pdf"},
      {"content-type name in RFC 2231",
       {{"size", "3"}},
       {{"name*", "utf-8''%C3%A9.txt"}},
       true,
       "\xC3\xA9.txt"},
      {"content-type filename is not a name", {}, {{"filename", "x.dat"}}, false, ""},
      {"neither", {}, {}, false, ""},
  };
  for (const NameCase& c : cases) {
    // Unlike the parameter table, this one compares the output in every row, so AttachmentFileName
    // has to clear it when it finds no name.
    std::string out = "stale";
    EXPECT_EQ(mimewords::AttachmentFileName(c.disposition, c.contentType, out), c.found) << c.what;
    EXPECT_EQ(out, c.name) << c.what;
  }
}

// Threads decoding at once (iconv descriptors of their own) give the serial
// results.
TEST(WordsThreads, SameAsSerial) {
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes its own element only, so no lock is needed, and the
  // vector is not resized while they run.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      // Each thread reuses one output string, so every call must replace what the row before it
      // left there.
      std::string out;
      for (int round = 0; round < 50; ++round)
        for (const Case& c : kTextCases)
          if (!mimewords::DecodeText(c.in, out) || out != c.out) ++failures[t];
    });
  // All threads are joined before the counters are read; a thread still joinable when the vector
  // is destroyed would end the program.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace

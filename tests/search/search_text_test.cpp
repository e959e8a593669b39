// Text parts as UTF-8: the charsets mail names, HTML rendered as text, and
// what an unknown charset or broken bytes give.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "mimeburst/store/text.h"
#include "persist_support.h"

namespace {

using persisttest::Ev;

struct Converted {
  std::string text;
  int state = -1;
};

Converted Convert(const std::string& bytes, const char* charset, int flags = 0) {
  MailStoreText t;
  EXPECT_EQ(0, MailStoreTextToUtf8(bytes.data(), bytes.size(), charset, flags, &t));
  Converted c{std::string(t.text != nullptr ? t.text : "", t.length), t.state};
  MailStoreFreeText(&t);
  return c;
}

bool ValidUtf8(const std::string& s) {
  MailStoreText t;
  // A UTF-8 text that converts as it stands is valid.
  if (MailStoreTextToUtf8(s.data(), s.size(), "utf-8", 0, &t) != 0) return false;
  const bool ok = t.state == kTextConverted;
  MailStoreFreeText(&t);
  return ok;
}

TEST(SearchText, CharsetsOfMailConvertToUtf8) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* utf8;
  } cases[] = {
      {"iso-8859-1", "caf\xe9", "café"},
      {"ISO-8859-1", "\x93quoted\x94", "“quoted”"},  // as windows-1252, which mail means
      {"\"iso-8859-15\"", "\xa4", "€"},
      {"iso-8859-2",
       "\xb3\xf3"
       "d\xbc",
       "łódź"},
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"x-mac-cyrillic", "\x8f\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"iso-2022-jp", "\x1b$B$^$_$`$a$b\x1b(B", "まみむめも"},
      {"shift_jis", "\x82\xdc\x82\xdd", "まみ"},
      {"euc-kr", "\xc7\xd1\xb1\xdb", "한글"},
      {"ks_c_5601-1987", "\xc7\xd1\xb1\xdb", "한글"},
      {"gb2312", "\xd6\xd0\xce\xc4", "中文"},
      {"big5", "\xa4\xa4\xa4\xe5", "中文"},
      {"iso-8859-8-i", "\xf9\xec\xe5\xed", "שלום"},
      {"unicode-1-1-utf-7", "Hi Mom -+Jjo--!", "Hi Mom -☺-!"},
      {"utf-16", std::string("\xff\xfeh\0i\0", 6), "hi"},
      {"utf-8", "na\xc3\xafve", "naïve"},
      {nullptr, "plain", "plain"},
      {"us-ascii", "na\xc3\xafve", "naïve"},  // 8-bit UTF-8 sent as ASCII
      {"", "na\xefve", "naïve"},              // 8-bit Latin-1 sent without a charset
  };
  for (const Case& c : cases) {
    const Converted got = Convert(c.bytes, c.charset);
    EXPECT_EQ(c.utf8, got.text) << (c.charset ? c.charset : "(none)");
    EXPECT_EQ(kTextConverted, got.state) << (c.charset ? c.charset : "(none)");
  }
}

TEST(SearchText, UnknownOrBrokenCharsetKeepsTheBytesOrReadsWhatItCan) {
  // Kept as they are for a reader; the index gets what can be read.
  Converted unknown = Convert("caf\xe9", "x-unknown");
  EXPECT_EQ(kTextUnknownCharset, unknown.state);
  EXPECT_EQ("caf\xe9", unknown.text);
  unknown = Convert("caf\xe9", "x-unknown", kTextLossy);
  EXPECT_EQ(kTextUnknownCharset, unknown.state);
  EXPECT_EQ("café", unknown.text);
  EXPECT_FALSE(MailStoreKnowsCharset("fakescii-7"));
  EXPECT_TRUE(MailStoreKnowsCharset("KS_C_5601-1987"));

  Converted broken = Convert("ok \xff\xfe end", "utf-8");
  EXPECT_EQ(kTextBrokenBytes, broken.state);
  EXPECT_EQ("ok \xff\xfe end", broken.text);
  broken = Convert("ok \xff end", "utf-8", kTextLossy);
  EXPECT_EQ("ok \xef\xbf\xbd end", broken.text);
  // A sequence that iso-2022-jp does not allow, and one cut off at the end.
  broken = Convert("a\x1b$B\xff\xff\x1b(B b", "iso-2022-jp", kTextLossy);
  EXPECT_EQ(kTextBrokenBytes, broken.state);
  EXPECT_TRUE(ValidUtf8(broken.text));
  broken = Convert("\x82", "shift_jis", kTextLossy);
  EXPECT_EQ(kTextBrokenBytes, broken.state);
  EXPECT_EQ("\xef\xbf\xbd", broken.text);
  // NUL bytes of a converted text go; the rest stays.
  EXPECT_EQ("ab", Convert(std::string("a\0b", 3), "us-ascii").text);
}

TEST(SearchText, HtmlIsRenderedAsText) {
  struct Case {
    std::string html;
    const char* charset;
    const char* text;
  } cases[] = {
      {"<html><head><title>T</title><style>p{x:1}</style></head><body><p>Hello&nbsp;<b>big</b>"
       "   world</p><p>caf&eacute; &amp; &#x263a;</p><script>alert(1)</script></body></html>",
       "us-ascii",
       "Hello\xc2\xa0"
       "big world\ncafé & ☺\n"},
      // The charset of the part, whatever the page's meta element says.
      {"<meta charset=utf-8><div>caf\xe9</div>", "iso-8859-1", "café\n"},
      {"<pre>a  b\n  c</pre>x<br>y", "utf-8", "a  b\n  c\nx\ny\n"},
      {"<table><tr><td>one</td><td>two</td></tr></table>", "utf-8", "one two\n"},
      {"not html at all < 3 & so on", "utf-8", "not html at all < 3 & so on\n"},
      {"<p>unclosed <i>tags <b>everywhere", "utf-8", "unclosed tags everywhere\n"},
      {"", "utf-8", ""},
  };
  for (const Case& c : cases) {
    const Converted got = Convert(c.html, c.charset, kTextHtml);
    EXPECT_EQ(c.text, got.text) << c.html;
    EXPECT_EQ(kTextConverted, got.state) << c.html;
  }
  // Nesting deeper than a recursion could follow; past the parser's limit on
  // depth the rest of the page is lost, and nothing worse happens.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<div>";
  EXPECT_EQ("bottom\n", Convert(deep + "bottom", "utf-8", kTextHtml).text);
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  EXPECT_EQ(kTextConverted, Convert(deep + "bottom", "utf-8", kTextHtml).state);
  // An HTML part of an unknown charset is kept as it is for a reader.
  EXPECT_EQ("<p>caf\xe9</p>", Convert("<p>caf\xe9</p>", "x-unknown", kTextHtml).text);
}

// Every text part of the corpus: the charsets it names are known but for the
// few that are no charset at all, and the index text of each part is UTF-8.
TEST(SearchText, TextPartsOfTheCorpusConvert) {
  MIME_CORPUS_OR_SKIP(corpus);
  const std::set<std::string> kNoCharsets = {"x-unknown", "fakescii-7",       "fakescii",
                                             "uft-8",     "charset=us-askey", "charset=us-ascii"};
  std::map<std::string, int> converted;
  std::set<std::string> unknown;
  long parts = 0;
  LogSetSeverity(6);  // the corpus is full of mail that the parse warns about
  persisttest::Store store;
  std::ifstream index(corpus + "/INDEX.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line)) {
    const std::string path = corpus + "/" + line.substr(0, line.find('\t'));
    NOTE* note = store.Burst(testsupport::ReadFile(path));
    if (note == nullptr) continue;
    for (const persisttest::PartView& p : persisttest::PartsOf(note)) {
      if (strcasecmp(p.fields[kFieldType].c_str(), "text") != 0) continue;
      std::string charset;
      for (const auto& kv : p.params)
        if (strcasecmp(kv.first.c_str(), "charset") == 0) charset = kv.second;
      const bool html = strcasecmp(p.fields[kFieldSubtype].c_str(), "html") == 0;
      const Converted got = Convert(p.bytes, charset.c_str(), kTextLossy | (html ? kTextHtml : 0));
      ++parts;
      EXPECT_TRUE(ValidUtf8(got.text)) << path << " part " << p.section;
      std::string name = charset;
      for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      if (got.state == kTextUnknownCharset)
        unknown.insert(name);
      else
        ++converted[name.empty() ? "(none)" : name];
    }
    krtFree(note);
  }
  for (const std::string& name : unknown)
    EXPECT_TRUE(kNoCharsets.count(name) != 0) << "an unknown charset: " << name;
  EXPECT_GT(parts, 500);
  // Each charset that the corpus's text parts name.
  for (const char* name :
       {"us-ascii", "utf-8", "iso-8859-1", "iso-8859-2", "iso-8859-15", "windows-1251",
        "windows-1252", "x-mac-cyrillic", "iso-2022-jp", "shift_jis", "euc-kr", "ks_c_5601-1987",
        "gb2312", "big5", "unicode-1-1-utf-7", "utf-16"})
    EXPECT_GT(converted[name], 0) << name;
}

}  // namespace

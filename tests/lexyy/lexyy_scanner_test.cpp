// The header scanner: its rules and switches, reading through a source in
// blocks of any size, push-back, restart, failures and the token-name texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "scanfixture.h"
#include "testsupport.h"

using lexyytest::Render;
using lexyytest::Scan;
using lexyytest::Tokens;

namespace {

// One row of the rule table. In expected the tokens are joined by '|': an ANYCHAR token stands as
// its bare text and another token as NAME(text), with line ends and unprintable bytes escaped. So
// "a\nTo:b" must give a|\n|TO(To:)|b.
struct RuleCase {
  const char* name;
  // A std::string and not a char pointer, because some rows hold NUL bytes that would cut a C
  // string short.
  std::string input;
  // Passed to Switches in this order, so a row written 0, 1, 1 drops line feeds and folds CR LF
  // but keeps blanks.
  int skipBlanks, skipNewlines, foldCRLF;
  const char* expected;
};

// Puts a NUL between two C strings. It has to be added as a char, since a literal appended with +
// ends at its first NUL. An empty second part gives an input whose last byte is the NUL:
// Nul("a\n\n", "") is four characters long.
std::string Nul(const char* a, const char* b) { return std::string(a) + '\0' + b; }

// The scanner's rules on small inputs. All switches off unless the row says.
const RuleCase kRules[] = {
    // field names at a line start
    {"upper case name", "SUBJECT: x", 0, 0, 0, "SUBJECT(SUBJECT:)| |x"},
    {"lower case name", "subject:x", 0, 0, 0, "SUBJECT(subject:)|x"},
    {"blank before colon", "Subject :", 0, 0, 0, "S|u|b|j|e|c|t| |:"},
    {"digits in a name", "X-MS-Office365-Id: 1", 0, 0, 0,
     "UNKNOWN_FIELD_NAME(X-MS-Office365-Id:)| |1"},
    {"name of digits", "2024:x", 0, 0, 0, "UNKNOWN_FIELD_NAME(2024:)|x"},
    {"underscores in a name", "X_Spam_Score:", 0, 0, 0, "UNKNOWN_FIELD_NAME(X_Spam_Score:)"},
    {"every printable character", "!\"#$%&'()*+,./0;<=>?@[\\]^_`{|}~:", 0, 0, 0,
     "UNKNOWN_FIELD_NAME(!\"#$%&'()*+,./0;<=>?@[\\]^_`{|}~:)"},
    {"known name with a digit", "To2:", 0, 0, 0, "UNKNOWN_FIELD_NAME(To2:)"},
    {"digit name after LF", "a\n9:b", 0, 0, 0, "a|\\n|UNKNOWN_FIELD_NAME(9:)|b"},
    {"blank inside a name", "X-A b:", 0, 0, 0, "X|-|A| |b|:"},
    {"8bit byte in a name", "X-\xe9:", 0, 0, 0, "X|-|\\xe9|:"},
    {"DEL in a name", "X\x7f:", 0, 0, 0, "X|\\x7f|:"},
    {"control character in a name", "X\x01:", 0, 0, 0, "X|\\x01|:"},
    {"digit name in mid-line", "a 2: b", 0, 0, 0, "a| |2|:| |b"},
    {"unknown field", "Received: x", 0, 0, 0, "UNKNOWN_FIELD_NAME(Received:)| |x"},
    {"name in mid-line", "a From: b", 0, 0, 0, "a| |F|r|o|m|:| |b"},
    {"name after LF", "a\nTo:b", 0, 0, 0, "a|\\n|TO(To:)|b"},
    {"name after CR", "a\rTo:", 0, 0, 0, "a|\\r|T|o|:"},
    {"name after blank", " To:", 0, 0, 0, " |T|o|:"},
    {"id sorts before transfer", "Content-ID:\nContent-Transfer-Encoding:", 0, 0, 0,
     "CONTENT_ID(Content-ID:)|\\n|CONTENT_ENCODING(Content-Transfer-Encoding:)"},
    {"prefix of a known name", "Content:", 0, 0, 0, "UNKNOWN_FIELD_NAME(Content:)"},
    {"known name with more", "From-Me:", 0, 0, 0, "UNKNOWN_FIELD_NAME(From-Me:)"},
    {"hyphens are name characters", "-:", 0, 0, 0, "UNKNOWN_FIELD_NAME(-:)"},
    {"colon alone", ":", 0, 0, 0, ":"},
    {"name without colon at end", "From", 0, 0, 0, "F|r|o|m"},
    {"NUL inside a name", Nul("Fr", "om:"), 0, 0, 0, "F|r|o|m|:"},
    {"name after dropped LF", "x\nFrom:", 0, 1, 0, "x|FROM(From:)"},
    {"name after folded CR LF", "x\r\nDate:", 0, 1, 1, "x|DATE(Date:)"},

    // delimiter lines
    {"delimiter", "x\n--abc\ny", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--abc)|\\n|y"},
    {"close delimiter", "x\n--abc--", 0, 0, 0, "x|DELIMITER_END(\\n--abc--)"},
    {"close delimiter CR LF", "x\r\n--abc--\r\ny", 0, 0, 0,
     "x|DELIMITER_END(\\r\\n--abc--)|\\r\\n|y"},
    {"delimiter keeps CR when folding", "x\r\n--abc\r\ny", 0, 0, 1,
     "x|DELIMITER_BEGIN(\\r\\n--abc)|\\n|y"},
    {"inner hyphens", "x\n--abc--def", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--abc--def)"},
    {"four hyphens", "x\n----", 0, 0, 0, "x|DELIMITER_BEGIN(\\n----)"},
    {"five hyphens", "x\n-----", 0, 0, 0, "x|DELIMITER_END(\\n-----)"},
    {"two hyphens only", "x\n--\ny", 0, 0, 0, "x|\\n|-|-|\\n|y"},
    {"space inside", "x\n--a b\n", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--a b)|\\n"},
    {"trailing spaces left", "x\n--a  \n", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--a)|  |\\n"},
    {"trailing spaces after close", "x\n--a-- \n", 0, 0, 0, "x|DELIMITER_END(\\n--a--)| |\\n"},
    {"space before final hyphens", "x\n--abc --", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--abc --)"},
    {"tab ends the run", "x\n--a\tb", 0, 0, 0, "x|DELIMITER_BEGIN(\\n--a)|\\t|b"},
    {"spaces only", "x\n--  \n", 0, 0, 0, "x|\\n|-|-|  |\\n"},
    {"every boundary character", "x\n--Az09#'()+,-./:=?_!", 0, 0, 0,
     "x|DELIMITER_BEGIN(\\n--Az09#'()+,-./:=?_)|!"},
    {"no delimiter without a line end", "--abc", 0, 0, 0, "-|-|a|b|c"},
    {"delimiter with newlines dropped", "x\n--abc\ny", 0, 1, 0, "x|DELIMITER_BEGIN(\\n--abc)|y"},

    // the blank line that ends a header
    {"blank line", "a\n\nab", 0, 0, 0, "a|EOH(\\n\\n)|a|b"},
    {"blank line before delimiter", "a\n\n--b", 0, 0, 0, "a|\\n|DELIMITER_BEGIN(\\n--b)"},
    {"blank line before hyphen", "a\n\n-x", 0, 0, 0, "a|EOH(\\n\\n)|-|x"},
    // Two hyphens that start no delimiter line are text after a blank line.
    {"blank line before hyphens and more", "a\n\n--\n", 0, 0, 0, "a|EOH(\\n\\n)|-|-|\\n"},
    {"blank line before a signature line", "a\n\n-- \nb", 0, 0, 0, "a|EOH(\\n\\n)|-|-| |\\n|b"},
    {"blank line before a rule of hyphens", "a\n\n-----\n", 0, 0, 0,
     "a|\\n|DELIMITER_END(\\n-----)|\\n"},
    {"blank line at the end", "a\n\n", 0, 0, 0, "a|\\n|\\n"},
    // One character before the end is the body's first: the blank line ends
    // the header, so a body of one byte is not read as header text.
    {"blank line and one character", "a\n\nb", 0, 0, 0, "a|EOH(\\n\\n)|b"},
    {"blank line and one hyphen", "a\n\n-", 0, 0, 0, "a|EOH(\\n\\n)|-"},
    {"blank line and one line end", "a\n\n\n", 0, 0, 0, "a|EOH(\\n\\n)|\\n"},
    {"CR LF blank line and one character", "a\r\n\r\nb", 0, 0, 0, "a|EOH(\\r\\n\\r\\n)|b"},
    {"blank line and a NUL", Nul("a\n\n", ""), 0, 0, 0, "a|EOH(\\n\\n)"},
    {"NUL counts as look-ahead", Nul("a\n\n", "b"), 0, 0, 0, "a|EOH(\\n\\n)|b"},
    {"first body line one character", "h\n\nx\n", 0, 0, 0, "h|EOH(\\n\\n)|x|\\n"},
    {"CR LF blank line", "a\r\n\r\nab", 0, 0, 0, "a|EOH(\\r\\n\\r\\n)|a|b"},
    {"CR LF blank line folded", "a\r\n\r\nab", 0, 0, 1, "a|EOH(\\n\\n)|a|b"},
    {"mixed blank line", "a\n\r\nab", 0, 0, 0, "a|EOH(\\n\\r\\n)|a|b"},
    {"mixed blank line folded", "a\r\n\nab", 0, 0, 1, "a|EOH(\\n\\n)|a|b"},
    {"empty first body line CR LF", "h\r\n\r\n\r\nz", 0, 0, 0, "h|EOH(\\r\\n\\r\\n)|\\r\\n|z"},
    {"empty first body line folded", "h\r\n\r\n\r\nz", 0, 0, 1, "h|EOH(\\n\\n)|\\n|z"},
    {"folded blank line and one character", "a\r\n\r\nb", 0, 0, 1, "a|EOH(\\n\\n)|b"},
    {"folded blank line at the end", "a\r\n\r\n", 0, 0, 1, "a|\\n|\\n"},
    {"blank line with newlines dropped", "a\n\nbc", 0, 1, 0, "a|EOH(\\n\\n)|b|c"},
    {"three line ends", "a\n\n\nb", 0, 0, 0, "a|EOH(\\n\\n)|\\n|b"},
    {"blank line before CR LF delimiter", "a\r\n\r\n--b", 0, 0, 0,
     "a|\\r\\n|DELIMITER_BEGIN(\\r\\n--b)"},

    // line ends
    {"CR LF", "a\r\nb", 0, 0, 0, "a|\\r\\n|b"},
    {"CR LF folded", "a\r\nb", 0, 0, 1, "a|\\n|b"},
    {"CR LF kept when LF dropped", "a\r\nb\nc", 0, 1, 0, "a|\\r\\n|b|c"},
    {"CR LF folded and dropped", "a\r\nb\nc", 0, 1, 1, "a|b|c"},
    {"lone CR", "a\rb", 0, 0, 1, "a|\\r|b"},
    {"CR at the end", "a\r", 0, 0, 0, "a|\\r"},
    {"CR CR LF", "a\r\r\nb", 0, 0, 1, "a|\\r|\\n|b"},

    // blanks and single characters
    {"blank run", "a \t  b", 0, 0, 0, "a| \\t  |b"},
    {"blank run dropped", "a \t  b", 1, 0, 0, "a|b"},
    {"line end after dropped blanks", "a  \nb", 1, 1, 0, "a|b"},
    {"control characters", "\x01\x1f\x0b\x0c", 0, 0, 0, "\\x01|\\x1f|\\x0b|\\x0c"},
    {"high bytes", "\xe9\xff\x7f", 0, 0, 0, "\\xe9|\\xff|\\x7f"},
    {"NUL dropped", Nul("a", "b"), 0, 0, 0, "a|b"},
    {"NULs alone", std::string(3, '\0'), 0, 0, 0, ""},
    {"empty input", "", 0, 0, 0, ""},
};

// Holds no state of its own; a row reaches the test through GetParam, so a failing rule is
// reported under the name of its row.
class ScannerRules : public testing::TestWithParam<RuleCase> {};

// Tokens runs the scanner up to its 0 code, so the checks after it see the state at the end of the
// input: the last token must be empty and not a leftover of the one before.
TEST_P(ScannerRules, Tokens) {
  const RuleCase& c = GetParam();
  Scan s(c.input);
  s.Switches(c.skipBlanks, c.skipNewlines, c.foldCRLF);
  EXPECT_EQ(Tokens(s), c.expected);
  EXPECT_FALSE(s.textOutOfPlace);
  EXPECT_EQ(s.ctx->yyleng, 0);
  EXPECT_STREQ(s.ctx->yytext, "");
}

// The generator below turns a row's name into a test name. Two rows whose names differ just in
// blanks or punctuation would get the same one, and googletest rejects duplicates, so new rows
// need names that stay distinct.
INSTANTIATE_TEST_SUITE_P(Lexyy, ScannerRules, testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<RuleCase>& row) {
                           std::string n;
                           // Googletest wants letters, digits and underscores here, so "CR LF
                           // folded" becomes CR_LF_folded. The cast to unsigned char is needed
                           // because isalnum is undefined for negative values.
                           for (const char* p = row.param.name; *p; ++p)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Ties a field name to its token code and to the text yy_token_name gives for that code. The
// number in the text is written out, so renumbering the tokens breaks the row even if the
// constants move with it.
struct FieldCase {
  const char* name;
  int code;
  const char* tokenName;
};

// The codes missing between 258 and 281 (266 to 268, 276 and 278) belong to tokens that are no
// known field; EveryKindOfCode covers their texts. CONTENT_ID is 263 and CONTENT_ENCODING 262, so
// the codes do not follow the order of the header names.
const FieldCase kFields[] = {
    {"Apparently-To:", APPARENTLY_TO, "APPARENTLY_TO 258"},
    {"Bcc:", BCC, "BCC 259"},
    {"Cc:", CC, "CC 260"},
    {"Content-Description:", CONTENT_DESCRIPTION, "CONTENT_DESCRIPTION 261"},
    {"Content-ID:", CONTENT_ID, "CONTENT_ID 263"},
    {"Content-Transfer-Encoding:", CONTENT_ENCODING, "CONTENT_ENCODING 262"},
    {"Content-Type:", CONTENT_TYPE, "CONTENT_TYPE 264"},
    {"Date:", DATE, "DATE 265"},
    {"From:", FROM, "FROM 269"},
    {"Importance:", IMPORTANCE, "IMPORTANCE 270"},
    {"MIME-Version:", MIME_VERSION, "MIME_VERSION 271"},
    {"Reply-To:", REPLY_TO, "REPLY_TO 272"},
    {"Sender:", SENDER, "SENDER 273"},
    {"Sensitivity:", SENSITIVITY, "SENSITIVITY 274"},
    {"Subject:", SUBJECT, "SUBJECT 275"},
    {"To:", TO, "TO 277"},
    {"X-Importance:", XIMPORTANCE, "XIMPORTANCE 279"},
    {"X-Mailer:", XMAILER, "XMAILER 280"},
    {"X-Sensitivity:", XSENSITIVITY, "XSENSITIVITY 281"},
};

TEST(LexyyFieldNames, EveryNameInAnyCase) {
  for (const FieldCase& f : kFields) {
    std::string name = f.name;
    // Cuts the last letter and the colon, then puts the colon back: "Bcc:" becomes "Bc:" and "To:"
    // becomes "T:". None of the shortened names is another name in the table, so they must all
    // scan as unknown fields.
    std::string upper, lower, chopped = name.substr(0, name.size() - 2) + ":";
    for (char ch : name) {
      upper += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    // The token keeps the spelling of the input, so Text is compared with the form written and not
    // with the table's name.
    for (const std::string& written : {name, upper, lower}) {
      Scan s(written + " v\n");
      EXPECT_EQ(s.Next(), f.code) << written;
      EXPECT_EQ(s.Text(), written);
      EXPECT_STREQ(yy_token_name(f.code), f.tokenName);
    }
    // One letter short is another field.
    Scan s(chopped);
    EXPECT_EQ(s.Next(), UNKNOWN_FIELD_NAME) << chopped;
  }
}

TEST(LexyySwitches, TakeEffectAtTheNextCall) {
  // The input has one piece for each change of switches: blanks to drop, blanks to keep, a line
  // feed to drop and a CR LF to fold. A switch is set just before the scanner reaches its piece,
  // so text that is already buffered must still obey the new setting.
  Scan s("a  b  c\nd\r\ne");
  EXPECT_EQ(s.Next(), ANYCHAR);  // a
  s.Switches(1, 0, 0);
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "b");
  s.Switches(0, 0, 0);
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "  ");
  EXPECT_EQ(s.Next(), ANYCHAR);  // c
  s.Switches(0, 1, 0);
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "d");
  s.Switches(0, 0, 1);
  // The CR LF after d comes back as a single line feed, because folding was switched on after d
  // had been returned.
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "\n");
  // Only 1 turns a switch on.
  s.Switches(2, 2, 2);
  EXPECT_EQ(Tokens(s), "e");
}

// Inputs that put every rule at every offset of a read.
std::vector<std::string> SplitInputs() {
  // CR LF line ends, a tab within blanks, a quoted boundary with a space in it and two blank
  // lines, so that small reads cut through rules of several characters.
  std::string header =
      "Received: from x\r\nFrom: a@b\r\nSubject:  hi \t there\r\nContent-Type: multipart/mixed;"
      " boundary=\"b 1\"\r\n\r\npreamble\r\n--b 1\r\nContent-Type: text/plain\r\n\r\n";
  std::string body = "line one\n\n--\n-x\n\n--b 1--\n";
  // The NULs are added as chars because a literal would end at them. The 300 blanks make a single
  // token that spans many of the small reads.
  body += std::string("nul") + '\0' + "here\n\n" + '\0' + "x" + std::string(300, ' ') + "\n";
  // Both orders are used, so that header lines are also met after body text and a delimiter line.
  std::vector<std::string> inputs = {header + body, body + header};
  // A field name across the first 8192-character read, after a line end that
  // is the last character of that read.
  inputs.push_back(std::string(8191, 'x') + "\nSubject: across\n\n--b\n");
  // Here the cut falls inside the name: the line feed is at offset 8188, "Sub" fills 8189 to 8191,
  // and "ject:" arrives with the second read.
  inputs.push_back(std::string(8188, 'x') + "\nSubject: across\n");
  // A NUL as the last character of the first read and of the input.
  inputs.push_back(std::string(8191, 'y') + '\0' + "z\n\n" + '\0');
  // A blank line whose look-ahead is cut by the read.
  inputs.push_back(std::string(8189, 'y') + "\n\n-" + "-b\n");
  return inputs;
}

// Scans each input in one go for a reference, then again in small reads under the same switches.
// The size of a read may change how often the buffer is refilled, but not where tokens begin and
// end or which code they get.
TEST(LexyyReads, SameTokensWhateverTheReadSize) {
  const int switches[][3] = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 0, 1}};
  for (const std::string& input : SplitInputs()) {
    for (const auto& sw : switches) {
      Scan whole(input);
      whole.Switches(sw[0], sw[1], sw[2]);
      std::string expected = Tokens(whole);
      // With 1, each character of a token needs a refill. With 8191, the cuts fall one character
      // earlier than in the full-size reads that SplitInputs is built around.
      for (long chunk : {1L, 2L, 3L, 7L, 8191L}) {
        Scan s(input, chunk);
        s.Switches(sw[0], sw[1], sw[2]);
        EXPECT_EQ(Tokens(s), expected) << "chunk " << chunk << " switches " << sw[0] << sw[1]
                                       << sw[2] << " input of " << input.size();
        EXPECT_FALSE(s.textOutOfPlace);
        EXPECT_EQ(s.source->badCalls, 0);
        // The scanner must not ask the source for more than kScanReadSize at once, even when its
        // buffer has room for more.
        EXPECT_LE(s.source->largestAsked, kScanReadSize);
      }
    }
  }
}

TEST(LexyyReads, TokenAcrossTheReadBoundary) {
  // The input is 8205 characters, so the first read brings 8192 and the second 13. "Sub" must be
  // carried over the refill for the name to be found whole.
  Scan s(std::string(8188, 'x') + "\nSubject: across\n");
  std::string tokens = Tokens(s);
  EXPECT_NE(tokens.find("|\\n|SUBJECT(Subject:)| |a|c|r|o|s|s|\\n"), std::string::npos);
  // 8192 + the rest + the empty read at the end.
  EXPECT_EQ(s.source->reads, 3);

  // One byte per read, so that each refill leaves the character before the
  // token alone in slot 0.
  Scan one("a\nFrom:\nTo:", 1);
  // The line feeds are dropped as tokens but must still count as the character before the next
  // one; otherwise From: and To: would not be at a line start.
  one.Switches(0, 1, 0);
  EXPECT_EQ(Tokens(one), "a|FROM(From:)|TO(To:)");
}

TEST(LexyyReads, NulBytesAreData) {
  // Last character of a read, last of the input, and a run of them: dropped
  // from header text, each one a token of its own in a body.
  std::string input = std::string("ab") + '\0' + "c" + std::string(5, '\0') + "d" + '\0';
  // With reads of 3 the first one is "ab" and the NUL, so the NUL is the last character of a read.
  // With 1 a NUL is a whole read, and with 8192 the last NUL ends both the read and the input.
  for (long chunk : {1L, 3L, 8192L}) {
    Scan s(input, chunk);
    EXPECT_EQ(Tokens(s), "a|b|c|d") << chunk;
    Scan body(input, chunk);
    body.ctx->keepNuls = 1;
    EXPECT_EQ(Tokens(body), "a|b|\\0|c|\\0|\\0|\\0|\\0|\\0|d|\\0") << chunk;
    EXPECT_FALSE(body.textOutOfPlace);
  }
  // A NUL decides nothing else: no field name after it, no delimiter line.
  Scan body(Nul("a\n", "From:\n") + Nul("--b", ""), 8192);
  // The input is "a\n", a NUL, "From:\n--b" and a NUL. The first NUL stands between the line feed
  // and the name, so From: is no longer at a line start. The second ends the boundary text and
  // comes out as a token of its own.
  body.ctx->keepNuls = 1;
  EXPECT_EQ(Tokens(body), "a|\\n|\\0|F|r|o|m|:|DELIMITER_BEGIN(\\n--b)|\\0");
}

// The messages in the directories of `root`: the texts of all their tokens,
// read in large and in small pieces, give the input without its NULs (with
// them when they are kept), and the same tokens either way.
void ExpectTokenTextsGiveTheInput(const std::string& root) {
  std::vector<std::string> paths;
  for (const std::string& dir : testsupport::ListDir(root))
    for (const std::string& name : testsupport::ListDir(root + "/" + dir))
      paths.push_back(root + "/" + dir + "/" + name);
  // Counts the messages really scanned, so that an empty or wrong directory fails the test instead
  // of passing with nothing checked. Empty files are left out of the count.
  int files = 0;
  for (const std::string& name : paths) {
    std::string input = testsupport::ReadFile(name);
    if (input.empty()) continue;
    ++files;
    std::string withoutNul;
    for (char ch : input)
      if (ch != '\0') withoutNul += ch;
    std::vector<std::pair<int, int32_t>> reference;
    // -1 is a marker, not a read size: it stands for reads of 8192 with NULs kept. The 8192 pass
    // runs first and supplies the reference that the pass with reads of 7 is compared with.
    for (long chunk : {8192L, 7L, -1L}) {
      Scan s(input, chunk < 0 ? 8192 : chunk);
      s.ctx->keepNuls = chunk < 0 ? 1 : 0;
      std::string joined;
      std::vector<std::pair<int, int32_t>> trace;
      for (int code; (code = s.Next()) != 0;) {
        // The length is passed on because a token can itself be a NUL, which a plain C string
        // append would lose.
        joined.append(s.ctx->yytext, static_cast<size_t>(s.ctx->yyleng));
        trace.emplace_back(code, s.ctx->yyleng);
      }
      ASSERT_FALSE(s.textOutOfPlace) << name;
      // With NULs kept, the texts must give the input byte for byte. The trace is not compared
      // here, since the NUL tokens would make it differ from the reference.
      if (chunk < 0) {
        ASSERT_EQ(joined, input) << name << " NULs kept";
        continue;
      }
      // Shows that no byte is lost, doubled or moved. Together with equal codes and lengths in the
      // trace, equal text means the tokens themselves are equal.
      ASSERT_EQ(joined, withoutNul) << name << " chunk " << chunk;
      if (reference.empty())
        reference = std::move(trace);
      else
        ASSERT_TRUE(trace == reference) << name << " chunk " << chunk;
    }
  }
  EXPECT_GT(files, 0);
}

TEST(LexyyReads, TextsOfAllTokensGiveTheInputOfOurMessages) {
  ExpectTokenTextsGiveTheInput(testsupport::FixtureMailDir());
}

TEST(LexyyReads, TextsOfAllTokensGiveTheInput) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectTokenTextsGiveTheInput(corpus);
}

// The end of input is a lasting state: further calls return 0 with an empty text and must not go
// back to the source. Just a restart or a change of buffer may lead to new reads.
TEST(LexyyEnd, CallsAfterTheEndReadNothing) {
  Scan s("ab");
  EXPECT_EQ(Tokens(s), "a|b");
  int reads = s.source->reads;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Next(), 0);
    EXPECT_STREQ(s.ctx->yytext, "");
  }
  EXPECT_EQ(s.source->reads, reads);
}

TEST(LexyyEnd, RestartReadsFromTheStorePosition) {
  Scan s("From: a\n\nbody");
  EXPECT_EQ(Tokens(s), "FROM(From:)| |a|EOH(\\n\\n)|b|o|d|y");
  // As after MailStorePosition to the start: read again, at a line start.
  s.source->pos = 0;
  yyrestart(s.ctx, 0);
  EXPECT_EQ(s.Next(), FROM);
  EXPECT_EQ(s.Text(), "From:");
  // Mid-file: what was read but not scanned is dropped.
  s.source->pos = 10;
  yyrestart(s.ctx, lexyytest::kHandle);
  EXPECT_EQ(Tokens(s), "o|d|y");
}

TEST(LexyyFailures, FailedReadEndsTheInput) {
  testsupport::LogCapture log(3);
  Scan s(std::string(9000, 'a') + "\nFrom: x", 8192);
  // The second read fails, so the 8192 characters of the first are still handed out one by one and
  // then the input ends. The read count below stays at 2, which shows that a failed read is not
  // tried again by the next call.
  s.source->failRead = 2;
  int count = 0;
  while (s.Next() != 0) ++count;
  EXPECT_EQ(count, 8192);
  EXPECT_EQ(s.Next(), 0);
  EXPECT_EQ(s.source->reads, 2);
  EXPECT_EQ(log.Count("LexYY  MailStoreRead in scanner failed"), 1u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].source, "LEXYY");
  // The parse driver may restart, and the store is read again.
  yyrestart(s.ctx, 0);
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.source->reads, 3);
}

TEST(LexyyFailures, FailedReadInsideAToken) {
  testsupport::LogCapture log(3);
  // The first read is "ab\n-" and the next one fails in the middle of a possible delimiter line.
  // What has been read is not lost: the line feed and the hyphen come out as plain characters.
  Scan s("ab\n--boundary\n", 4);
  s.source->failRead = 2;
  EXPECT_EQ(Tokens(s), "a|b|\\n|-");
  EXPECT_TRUE(log.Has("LexYY  MailStoreRead in scanner failed", 5));
}

TEST(LexyyLongTokens, GrowPastTheFirstBuffer) {
  struct Long {
    std::string input;
    int code;
    size_t length;
  };
  const std::string dashes(50000, '-');
  // The lengths count the whole token. The rule line is its line feed and 50000 hyphens, 50001 in
  // all; the boundary is "\n--", 20000 letters and '=', 20004; the name includes its colon, 40001.
  const Long cases[] = {
      {std::string(100000, ' ') + "x", ANYCHAR, 100000},          // blanks in a body
      {std::string(30000, '\t') + " ", ANYCHAR, 30001},           // up to the end
      {"x\n" + dashes + "\n", DELIMITER_END, dashes.size() + 1},  // a rule line
      {"x\n--" + std::string(20000, 'a') + "=", DELIMITER_BEGIN, 20004},
      {std::string(40000, 'h') + ":", UNKNOWN_FIELD_NAME, 40001},  // a name
  };
  for (const Long& c : cases) {
    testsupport::LogCapture log(3);
    for (long chunk : {8192L, 1000L}) {
      Scan s(c.input, chunk);
      int code;
      // Steps over the single "x" that stands before some of the long tokens. Rows that expect
      // ANYCHAR are not skipped, because there the long token is the first one.
      while ((code = s.Next()) == ANYCHAR && s.ctx->yyleng == 1 && c.code != ANYCHAR) {
      }
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(static_cast<size_t>(s.ctx->yyleng), c.length);
      // The buffer grows with the longest token, not with the note.
      EXPECT_LE(s.ctx->yy_current_buffer->yy_buf_size, static_cast<int32_t>(4 * c.length));
      // Reads on to the end, so that the place of the text is checked for the tokens after the
      // long one too, when the buffer has already grown.
      while (s.Next() != 0) {
      }
      EXPECT_FALSE(s.textOutOfPlace);
    }
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
  // A line of letters that is no field name: the first is a character, the rest
  // are plain characters of the line.
  Scan s(std::string(40000, 'h') + " x");
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "h");
  EXPECT_EQ(s.Next(), ANYCHAR);
  EXPECT_EQ(s.Text(), "h");
}

// Restores the process-wide bound when a test that changed it ends.
struct MaxTokenSize {
  // The old bound is saved in the initializer, before the body replaces it. The bound is shared by
  // the whole process, so without the restore the tests that run later would scan under the small
  // one.
  explicit MaxTokenSize(int32_t bytes) : saved(yy_query_max_token_size()) {
    yy_set_max_token_size(bytes);
  }
  ~MaxTokenSize() { yy_set_max_token_size(saved); }
  int32_t saved;
};

// Past the bound nothing of the note is given up: a run of blanks comes in
// pieces, and a run of name or boundary characters is text.
TEST(LexyyLongTokens, PastTheBoundTheRestIsStillRead) {
  // Checks the default of 1048576 bytes, and also that tests run earlier have put the bound back.
  EXPECT_EQ(yy_query_max_token_size(), 1 << 20);
  MaxTokenSize bound(40000);
  {
    testsupport::LogCapture log(3);
    // A run under the bound still comes in one piece, so the bound and not the length alone causes
    // the splitting below.
    Scan s(std::string(30000, ' ') + "x");
    EXPECT_EQ(s.Next(), ANYCHAR);
    EXPECT_EQ(s.ctx->yyleng, 30000);
    EXPECT_TRUE(log.Lines().empty());
  }
  // Under the default bound these would begin with one long run of blanks, an unknown field name
  // and a delimiter. Here 60000 characters exceed the 40000 allowed, so all of it must come out as
  // ANYCHAR, with the text complete.
  const std::string inputs[] = {
      std::string(60000, ' ') + "x\nmore",
      "\n" + std::string(60000, 'F') + ":\nmore",
      "\n--" + std::string(60000, 'b') + "\nmore",
  };
  for (const std::string& in : inputs) {
    testsupport::LogCapture log(3);
    Scan s(in);
    std::string text;
    int longest = 0;
    int code;
    while ((code = s.Next()) != 0) {
      EXPECT_EQ(code, ANYCHAR) << in.substr(0, 8);
      text.append(s.ctx->yytext, static_cast<size_t>(s.ctx->yyleng));
      longest = std::max(longest, s.ctx->yyleng);
    }
    EXPECT_EQ(text, in) << in.substr(0, 8);
    EXPECT_LE(longest, 40000);
    // The buffer may exceed the bound by a few bytes of its own, but must not go on growing with
    // the length of the run.
    EXPECT_LE(s.ctx->yy_current_buffer->yy_buf_size, 40000 + 16);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
}

TEST(LexyyPushBack, YylessKeepsThePrefix) {
  Scan s("Subject: x");
  EXPECT_EQ(s.Next(), SUBJECT);
  // Keeping 0 characters gives the whole token back. The next call finds the same field name
  // again, so the push-back must also bring back the line start before it.
  EXPECT_EQ(yyless(s.ctx, 0), 0);
  EXPECT_EQ(s.Next(), SUBJECT);
  EXPECT_EQ(s.Text(), "Subject:");

  Scan blanks("a   x");
  blanks.Next();
  EXPECT_EQ(blanks.Next(), ANYCHAR);
  EXPECT_EQ(blanks.Text(), "   ");
  // Keeps one of three blanks. The current token shrinks at once, in both its length and its
  // terminated text, and the other two come back as a run of their own.
  EXPECT_EQ(yyless(blanks.ctx, 1), 1);
  EXPECT_EQ(blanks.ctx->yyleng, 1);
  EXPECT_STREQ(blanks.ctx->yytext, " ");
  EXPECT_EQ(Tokens(blanks), "  |x");

  // The rest of a field name is not at a line start.
  Scan name("From: a");
  name.Next();
  // Leaves "om:" to be scanned. At a line start that would be an unknown field name, but the
  // character before it is now 'r'.
  yyless(name.ctx, 2);
  EXPECT_EQ(Tokens(name), "o|m|:| |a");

  // At the end of the input.
  Scan end("a");
  end.Next();
  EXPECT_EQ(end.Next(), 0);
  // Giving back the empty token at the end must not revive the "a" before it.
  yyless(end.ctx, 0);
  EXPECT_EQ(end.Next(), 0);
}

TEST(LexyyPushBack, TwoLineFeedsBeforeADelimiter) {
  // What the header parser does when a delimiter line ends a part's header.
  for (long chunk : {8192L, 1L, 5L}) {
    Scan s("a: b\n--abc\nrest", chunk);
    int code;
    while ((code = s.Next()) != DELIMITER_BEGIN && code != 0) {
    }
    ASSERT_EQ(code, DELIMITER_BEGIN);
    // The delimiter must go back before the line feeds are pushed, because pushed characters go in
    // front of whatever is still to be scanned.
    yyless(s.ctx, 0);
    // Two are needed. The scanner then sees "\n\n\n--abc": the first two make the EOH, and the
    // third still belongs to the delimiter. With one, "\n\n--abc" would give a plain line feed and
    // the delimiter, without an EOH.
    unput(s.ctx, '\n');
    unput(s.ctx, '\n');
    EXPECT_EQ(Tokens(s), "EOH(\\n\\n)|DELIMITER_BEGIN(\\n--abc)|\\n|r|e|s|t") << chunk;
    EXPECT_FALSE(s.textOutOfPlace);
  }
}

TEST(LexyyPushBack, UnputGivesCharactersFirst) {
  Scan s("xy");
  EXPECT_EQ(s.Next(), ANYCHAR);
  // The last character pushed is read first, so text must be pushed from its end: 'b' and then 'a'
  // come back as "ab", ahead of the unread y.
  unput(s.ctx, 'b');
  unput(s.ctx, 'a');
  EXPECT_EQ(Tokens(s), "a|b|y");

  // More than the buffer holds: it grows in front of the text.
  Scan many("xy");
  many.Next();
  // All the blanks must join into a single token of 40000, so growing the buffer may neither lose
  // nor reorder what was pushed before. The x is already consumed and just y follows.
  for (int i = 0; i < 40000; ++i) unput(many.ctx, ' ');
  EXPECT_EQ(many.Next(), ANYCHAR);
  EXPECT_EQ(many.ctx->yyleng, 40000);
  EXPECT_EQ(Tokens(many), "y");
}

TEST(LexyyPushBack, OverflowEndsTheInputInOrder) {
  MaxTokenSize bound(100);  // the first buffer cannot grow
  testsupport::LogCapture log(3);
  Scan s("xy");
  s.Next();
  // Pushing goes on long after the buffer is full, yet the error may be logged once only. The
  // characters that did fit are still delivered, one per token, which gives the count between
  // 16000 and 20000.
  for (int i = 0; i < 20000; ++i) unput(s.ctx, 'a');
  EXPECT_EQ(log.Count("LexYY  scanner error: push-back overflow"), 1u) << log.Dump();
  int count = 0;
  while (s.Next() != 0) ++count;
  EXPECT_GT(count, 16000);
  EXPECT_LT(count, 20000);
  EXPECT_EQ(s.Next(), 0);
}

TEST(LexyyBuffers, CreateInitSwitch) {
  Scan s("abc");
  ScanBuffer* b = s.ctx->yy_current_buffer;
  EXPECT_EQ(b->yy_input_file, lexyytest::kHandle);
  EXPECT_EQ(b->yy_buf_size, kScanBufferSize);
  // A new buffer already holds one character, a line feed in slot 0, and scanning starts at slot
  // 1. That is how a field name at the very start of the input counts as standing at a line start.
  EXPECT_EQ(b->yy_n_chars, 1);
  EXPECT_EQ(b->yy_ch_buf[0], '\n');
  EXPECT_EQ(b->yy_buf_pos, b->yy_ch_buf + 1);
  EXPECT_EQ(b->yy_eof_status, 0);
  EXPECT_EQ(s.Next(), ANYCHAR);

  // Switching away saves the scan position; switching back resumes there.
  ScanBuffer* other = yy_create_buffer(s.ctx, 7, 64);
  ASSERT_NE(other, nullptr);
  yy_switch_to_buffer(s.ctx, other);
  EXPECT_EQ(s.ctx->yyin, 7);
  // One character has been scanned, so the saved position is slot 2: slot 0 for the line feed and
  // slot 1 for the a.
  EXPECT_EQ(b->yy_buf_pos, b->yy_ch_buf + 2);
  yy_switch_to_buffer(s.ctx, b);
  EXPECT_EQ(s.ctx->yyin, lexyytest::kHandle);
  EXPECT_EQ(Tokens(s), "b|c");
  yy_delete_buffer(s.ctx, other);
  EXPECT_EQ(s.ctx->yy_current_buffer, b);

  // Deleting the current buffer must also clear the pointer in the context, or the restart below
  // would work on freed memory.
  yy_delete_buffer(s.ctx, b);
  EXPECT_EQ(s.ctx->yy_current_buffer, nullptr);
  // A restart without a buffer makes one.
  s.source->pos = 0;
  yyrestart(s.ctx, 0);
  ASSERT_NE(s.ctx->yy_current_buffer, nullptr);
  EXPECT_EQ(Tokens(s), "a|b|c");
}

TEST(LexyyTokenNames, EveryKindOfCode) {
  // Other character codes are shown as three octal digits: 11 is 013, 127 is 177 and 200 is 310.
  // The blank is also shown that way, not in quotes. 282 is one past the last named token, so it
  // falls back to the bare number.
  const std::pair<int, const char*> names[] = {
      {0, "[end of file]"},
      {256, "[error]"},
      {8, "'\\b'"},
      {9, "'\\t'"},
      {10, "'\\n'"},
      {12, "'\\f'"},
      {13, "'\\r'"},
      {ANYCHAR, "ANYCHAR 257"},
      {DELIMITER_BEGIN, "DELIMITER_BEGIN 266"},
      {DELIMITER_END, "DELIMITER_END 267"},
      {EOH, "EOH 268"},
      {TEXTCHAR, "TEXTCHAR 276"},
      {UNKNOWN_FIELD_NAME, "UNKNOWN_FIELD_NAME 278"},
      {'A', "'A'"},
      {'~', "'~'"},
      {1, "char  001"},
      {11, "char  013"},
      {' ', "char  040"},
      {127, "char  177"},
      {200, "char  310"},
      {282, "token 282"},
      {-1, "token -1"},
      {100000, "token 100000"},
  };
  for (const auto& [code, text] : names) EXPECT_STREQ(yy_token_name(code), text) << code;
}

TEST(LexyyTokenNames, FormattedTextIsPerThread) {
  const char* mine = yy_token_name('Q');
  const char* theirs = nullptr;
  std::string theirText;
  std::thread t([&] {
    theirs = yy_token_name(300);
    // The text is copied while the thread still runs, since its buffer may be gone after the join.
    // Afterwards just the address is compared, and the main thread's text must be unchanged by the
    // other call.
    theirText = theirs;
  });
  t.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "'Q'");
  EXPECT_EQ(theirText, "token 300");
}

TEST(LexyyReads, RealFile) {
  testsupport::TempDir dir;
  // The CR is at offset 8190 and the LF at 8191, so the first 8192-character read ends right after
  // the line end and the field name begins the next one.
  std::string input = std::string(8190, 'x') + "\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  testsupport::WriteFile(dir / "note.msg", input);
  int fd = open((dir / "note.msg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto* source = new MIMEFdSource(fd);
  // Calloc leaves the switches and the other fields at zero, so just those that must differ are
  // set below. The context has to be released with free, not delete.
  auto* ctx = static_cast<ParseContext*>(calloc(1, sizeof(ParseContext)));
  ctx->yyin = 1;
  ctx->yy_init = 1;
  ctx->source = source;
  yy_switch_to_buffer(ctx, yy_create_buffer(ctx, ctx->yyin, kScanBufferSize));
  yy_load_buffer_state(ctx);
  ctx->foldCRLF = 1;
  std::vector<std::string> tokens;
  // The first 8190 tokens are the x characters and are passed over; collecting starts with the
  // folded line end.
  for (int code, i = 0; (code = yylex(ctx)) != 0; ++i)
    if (i >= 8190)
      tokens.push_back(Render(code, std::string(ctx->yytext, static_cast<size_t>(ctx->yyleng))));
  EXPECT_EQ(tokens, (std::vector<std::string>{"\\n", "CONTENT_TYPE(Content-Type:)", " ", "t", "e",
                                              "x", "t", "/", "p", "l", "a", "i", "n", "EOH(\\n\\n)",
                                              "b", "o", "d", "y", "\\n"}));
  EXPECT_EQ(source->MIMESourceClose(), 0);
  // The close must still succeed after MIMESourceClose, which shows that the source leaves the
  // descriptor open and that its opener has to close it.
  EXPECT_EQ(close(fd), 0);
  // The buffer is deleted through the context, so this has to come before the context itself is
  // freed.
  yy_delete_buffer(ctx, ctx->yy_current_buffer);
  delete source;
  free(ctx);
}

}  // namespace

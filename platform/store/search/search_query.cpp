// The query language of a search: its words, fields and operators read into
// a tree (search_query.h), every text that cannot be read refused with the
// place where it goes wrong.
#include "search_query.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "search_index.h"
#include "storeutil.h"

namespace mimeburst {

namespace search {

// Turns query text into a tree of Node in two passes. Parser::Lex cuts the text into tokens closed
// by a kEnd token; then ParseOr, ParseAnd, ParseUnary and ParsePrimary descend over them, one
// method per level of precedence, and Term makes the leaves. The passes share tokens_ and the
// cursor next_, so Lex has to run first. A failure goes through Fail, which records the reason and
// gives a null node that each caller hands up. The names below stand in the order of the Column
// bits: bit 0 is subject, bit 6 is body.
const char* const kColumnNames[kColumnCount] = {"subject",  "from_addr", "to_addr", "cc_addr",
                                                "bcc_addr", "filenames", "body"};

namespace {

constexpr long long kDay = 86400;
// Counted by the depth argument and checked in ParseUnary, which both a '(' and a NOT token reach
// with depth one greater. Depth 100 is still read, 101 is refused.
constexpr int kMaxDepth = 100;  // parentheses and NOTs within each other

// The text of a word keeps its quotes, because Term and Words still need to see where they stood.
struct Token {
  enum Kind { kEnd, kOpen, kClose, kAnd, kOr, kNot, kWord };
  Kind kind = kEnd;
  std::string text;
  std::size_t at = 0;  // byte offset in the query
};

// The position of a byte offset as a reader counts it: characters from 1.
long Position(std::string_view text, std::size_t at) {
  // Counts the bytes before the offset that are not UTF-8 continuation bytes (10xxxxxx). After "é
  // " the offset is 3, but the position is 3 as well only because counting starts at 1: two
  // characters went before.
  long n = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Eras are blocks of 400 years, 146097 days each. The correction by 399 makes the division round
  // down for negative years too, so yoe stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: year 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool AllDigits(std::string_view s) {
  // An empty text is no number; this is what refuses "size:K" and "size:>", where nothing is left
  // once the sign or unit is off.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks neither the characters nor the length: callers pass only what AllDigits took, 12 digits
// at the most.
long long Number(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

class Parser {
 public:
  Parser(std::string_view text, long long now, StoreQueryError* error)
      : text_(text), now_(now), error_(error) {}

  std::unique_ptr<Node> Parse() {
    if (!Lex()) return nullptr;
    // Lex ends the list with kEnd, so a single token means that the text held nothing but blanks.
    if (tokens_.size() == 1) return Fail(0, "the query is empty");
    std::unique_ptr<Node> root = ParseOr(0);
    if (root == nullptr) return nullptr;
    // ParseOr stops only at a ')' or at the end, so whatever is left over here is a ')' that no
    // '(' opened.
    if (Peek().kind != Token::kEnd) return Fail(Peek().at, "a ')' without its '('");
    return root;
  }

 private:
  // ---- tokens
  bool Lex() {
    std::size_t i = 0;
    const std::size_t n = text_.size();
    while (true) {
      while (i < n && IsBlank(text_[i])) ++i;
      Token t;
      t.at = i;
      if (i == n) {
        tokens_.push_back(t);
        return true;
      }
      // -(...): NOT of what the parentheses hold.
      if (text_[i] == '-' && i + 1 < n && text_[i + 1] == '(') {
        // Only the '-' is consumed; the '(' becomes a token of its own in the next round, and the
        // parser then reads "-(a b)" just as "NOT (a b)". A '-' before a word stays in the word
        // for Term to take off.
        t.kind = Token::kNot;
        t.text = "-";
        ++i;
        tokens_.push_back(std::move(t));
        continue;
      }
      if (text_[i] == '(' || text_[i] == ')') {
        t.kind = text_[i] == '(' ? Token::kOpen : Token::kClose;
        t.text = std::string(1, text_[i++]);
        tokens_.push_back(std::move(t));
        continue;
      }
      bool quoted = false;
      std::size_t quoteAt = 0;
      // A quote may open anywhere in a word, and blanks and parentheses do not end the word while
      // it is open: from:"Ann Lee" is one token.
      while (i < n && (quoted || (!IsBlank(text_[i]) && text_[i] != '(' && text_[i] != ')'))) {
        if (text_[i] == '"') {
          quoted = !quoted;
          // Set at closing quotes too, but when the loop ends with quoted still true, the last
          // quote seen is the one left open.
          quoteAt = i;
        }
        t.text += text_[i++];
      }
      if (quoted) {
        Fail(quoteAt, "a quote that is never closed");
        return false;
      }
      // Operators count in capitals only. The quotes are still in the text, so "AND" in quotes is
      // a word to search for, as is a lower-case and.
      t.kind = t.text == "AND"   ? Token::kAnd
               : t.text == "OR"  ? Token::kOr
               : t.text == "NOT" ? Token::kNot
                                 : Token::kWord;
      tokens_.push_back(std::move(t));
    }
  }
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  const Token& Peek() const { return tokens_[next_]; }
  // Does not step past the closing kEnd, so Peek has a token to return however often this is
  // called.
  const Token& Take() { return tokens_[next_ < tokens_.size() - 1 ? next_++ : next_]; }

  // Keeps the first reason recorded and relies on the message being empty when parsing starts. The
  // byte offset becomes a reader's position only here; the rest of the parser works in bytes.
  std::unique_ptr<Node> Fail(std::size_t at, const std::string& why) {
    if (error_ != nullptr && error_->message[0] == '\0') {
      error_->position = Position(text_, at);
      std::snprintf(error_->message, sizeof error_->message, "%s", why.c_str());
    }
    return nullptr;
  }

  // ---- the grammar: or := and (OR and)*; and := unary ([AND] unary)*;
  // unary := NOT unary | primary; primary := ( or ) | term
  static std::unique_ptr<Node> Join(Node::Kind kind, std::unique_ptr<Node> left,
                                    std::unique_ptr<Node> right) {
    // Extends a left side of the same kind instead of nesting it: a OR b OR c is one node with
    // three children. The right side is not opened up, so a OR (b OR c) keeps its inner node.
    if (left->kind == kind) {
      left->children.push_back(std::move(right));
      return left;
    }
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->children.push_back(std::move(left));
    node->children.push_back(std::move(right));
    return node;
  }

  std::unique_ptr<Node> ParseOr(int depth) {
    std::unique_ptr<Node> left = ParseAnd(depth);
    if (left == nullptr) return nullptr;
    while (Peek().kind == Token::kOr) {
      // The reference stays good while parsing goes on, since tokens_ no longer grows after Lex.
      const Token& op = Take();
      // Checked before descending so that the error points at the OR itself and not at what
      // follows it.
      if (!StartsTerm(Peek().kind)) return Fail(op.at, "OR needs a term after it");
      std::unique_ptr<Node> right = ParseAnd(depth);
      if (right == nullptr) return nullptr;
      left = Join(Node::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  static bool StartsTerm(Token::Kind k) {
    return k == Token::kWord || k == Token::kOpen || k == Token::kNot;
  }

  // Terms side by side are joined as if AND stood between them. AND binds tighter than OR: a b OR
  // c d reads as (a AND b) OR (c AND d).
  std::unique_ptr<Node> ParseAnd(int depth) {
    std::unique_ptr<Node> left = ParseUnary(depth);
    if (left == nullptr) return nullptr;
    while (true) {
      if (Peek().kind == Token::kAnd) {
        const Token& op = Take();
        if (!StartsTerm(Peek().kind)) return Fail(op.at, "AND needs a term after it");
      } else if (!StartsTerm(Peek().kind)) {
        return left;
      }
      std::unique_ptr<Node> right = ParseUnary(depth);
      if (right == nullptr) return nullptr;
      left = Join(Node::kAnd, std::move(left), std::move(right));
    }
  }

  std::unique_ptr<Node> ParseUnary(int depth) {
    // Each level of parentheses comes back through here by way of ParseOr and ParseAnd, so this
    // one check covers them as well as NOT.
    if (depth > kMaxDepth) return Fail(Peek().at, "the query nests too deep");
    if (Peek().kind == Token::kNot) {
      const Token& op = Take();
      if (!StartsTerm(Peek().kind)) return Fail(op.at, "NOT needs a term after it");
      // Takes one unary and not a whole AND list: NOT a b is (NOT a) AND b.
      std::unique_ptr<Node> operand = ParseUnary(depth + 1);
      if (operand == nullptr) return nullptr;
      return Not(std::move(operand));
    }
    return ParsePrimary(depth);
  }

  static std::unique_ptr<Node> Not(std::unique_ptr<Node> operand) {
    auto node = std::make_unique<Node>();
    node->kind = Node::kNot;
    node->children.push_back(std::move(operand));
    return node;
  }

  std::unique_ptr<Node> ParsePrimary(int depth) {
    const Token& t = Take();
    switch (t.kind) {
      case Token::kOpen: {
        // Kept so that a missing ')' is reported at its '(' and not at the end of the text.
        const std::size_t open = t.at;
        if (Peek().kind == Token::kClose) return Fail(Peek().at, "nothing between '(' and ')'");
        if (Peek().kind == Token::kEnd) return Fail(open, "a '(' that is never closed");
        std::unique_ptr<Node> inner = ParseOr(depth + 1);
        if (inner == nullptr) return nullptr;
        // The group's own node is returned without a wrapper; parentheses leave no trace in the
        // tree but its shape.
        if (Peek().kind != Token::kClose) return Fail(open, "a '(' that is never closed");
        Take();
        return inner;
      }
      case Token::kClose:
        return Fail(t.at, "a ')' without its '('");
      case Token::kAnd:
      case Token::kOr:
        // Reached when an operator opens the query or a group, as in "OR a" or "(AND a)". After
        // another operator, StartsTerm has already refused it.
        return Fail(t.at, t.text + " needs a term before it");
      case Token::kEnd:
        return Fail(t.at, "the query ends where a term is needed");
      default:
        return Term(t);
    }
  }

  // ---- terms
  std::unique_ptr<Node> Term(const Token& t) {
    std::string_view w = t.text;
    std::size_t at = t.at;
    if (w.size() > 1 && w[0] == '-') {
      // The rest is read as a word in its own right, so -from:ann negates a field and -AND
      // excludes the word AND. The temporary token may go afterwards, since nodes hold copies of
      // their text.
      std::unique_ptr<Node> inner = Term(Token{Token::kWord, std::string(w.substr(1)), at + 1});
      return inner != nullptr ? Not(std::move(inner)) : nullptr;
    }
    const std::size_t colon = w.find(':');
    const std::size_t quote = w.find('"');
    // A colon names a field only if something stands before it and no quote does: "re: lunch" in
    // quotes is a phrase, not a field.
    if (colon != std::string_view::npos && colon > 0 &&
        (quote == std::string_view::npos || quote > colon)) {
      std::string name(w.substr(0, colon));
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const std::string_view value = w.substr(colon + 1);
      const std::size_t valueAt = at + colon + 1;
      if (IsField(name)) {
        if (value.empty()) return Fail(at, name + ": needs a value after it");
        return Field(name, value, at, valueAt);
      }
    }
    // A word without a field is looked for in the subject and the body, not in addresses or file
    // names.
    return Words(w, kSubject | kBody, at);
  }

  static bool IsField(const std::string& name) {
    for (const char* f : {"from", "to", "cc", "bcc", "subject", "body", "filename", "file", "mime",
                          "has", "date", "size", "id", "msgid"})
      if (name == f) return true;
    return false;
  }

  std::unique_ptr<Node> Field(const std::string& name, std::string_view value, std::size_t at,
                              std::size_t valueAt) {
    if (name == "from") return Words(value, kFrom, valueAt);
    if (name == "to") return Words(value, kTo, valueAt);
    if (name == "cc") return Words(value, kCc, valueAt);
    if (name == "bcc") return Words(value, kBcc, valueAt);
    if (name == "subject") return Words(value, kSubject, valueAt);
    if (name == "body") return Words(value, kBody, valueAt);
    auto node = std::make_unique<Node>();
    // The fields above pass the raw value on, as Words has to see the quotes to tell a begun word;
    // those below need only the bare text.
    const std::string plain = Unquoted(value);
    if (name == "filename" || name == "file") {
      node->kind = Node::kFilename;
      node->text = plain;
      return node;
    }
    if (name == "mime") {
      node->kind = Node::kMime;
      node->text = plain.find('/') == std::string::npos ? plain + "/*" : plain;
      return node;
    }
    if (name == "id" || name == "msgid") {
      node->kind = Node::kMessageId;
      node->text = persist::BareMessageId(plain);
      if (node->text.empty()) return Fail(valueAt, name + ": needs a message id");
      return node;
    }
    if (name == "has") {
      if (plain != "attachment" && plain != "attachments" && plain != "attach")
        return Fail(valueAt, "has: takes 'attachment', not '" + plain + "'");
      node->kind = Node::kHasAttachment;
      return node;
    }
    if (name == "date") {
      node->kind = Node::kDate;
      if (!DateRange(plain, valueAt, node.get())) return nullptr;
      return node;
    }
    // size
    node->kind = Node::kSize;
    if (!SizeRange(plain, valueAt, node.get())) return nullptr;
    (void)at;
    return node;
  }

  // 'text', appended piece by piece: GCC 12 warns (wrongly) of overlapping
  // copies in "'" + text when optimising.
  static std::string Quoted(std::string_view v) {
    std::string out = "'";
    out += v;
    out += '\'';
    return out;
  }

  static std::string Unquoted(std::string_view v) {
    std::string out;
    for (char c : v)
      if (c != '"') out += c;
    return out;
  }

  // A word, a "phrase" or a begun word (word*) in the columns.
  std::unique_ptr<Node> Words(std::string_view value, unsigned columns, std::size_t at) {
    auto node = std::make_unique<Node>();
    node->kind = Node::kWords;
    node->columns = columns;
    std::string_view v = value;
    // Tested while the quotes are still there: "big pla"* is a phrase whose last word is begun,
    // but in "big pla*" the star is inside the quotes and sets no prefix. A lone * is left as
    // text.
    if (v.size() > 1 && v.back() == '*') {
      node->prefix = true;
      v.remove_suffix(1);
    }
    node->text = Unquoted(v);
    // Refused here so that the tree holds no word node without a word to look up.
    if (persist::SpelledWords(node->text).empty())
      return Fail(at, Quoted(value) + " holds no letter or digit to search for");
    return node;
  }

  // ---- dates: YYYY-MM-DD, YYYY-MM, YYYY, today, yesterday, now, Nh Nd Nw
  // Nm Ny (that long ago), and ranges A..B, A.., ..B of them.
  bool DateRange(const std::string& v, std::size_t at, Node* node) {
    const std::size_t dots = v.find("..");
    if (dots == std::string::npos) {
      long long start = 0, end = 0;
      bool relative = false;
      if (!Date(v, at, &start, &end, &relative)) return false;
      node->hasFrom = node->hasTo = true;
      node->from = start;
      // A time ago on its own: since then.
      node->to = relative ? now_ + 1 : end;
      return true;
    }
    const std::string a = v.substr(0, dots), b = v.substr(dots + 2);
    if (a.empty() && b.empty()) {
      Fail(at, "date: needs a date before or after '..'");
      return false;
    }
    long long start = 0, end = 0;
    bool relative = false;
    if (!a.empty()) {
      // The start and end are overwritten by the second date, so from is stored before that one is
      // read.
      if (!Date(a, at, &start, &end, &relative)) return false;
      node->hasFrom = true;
      node->from = start;
    }
    if (!b.empty()) {
      if (!Date(b, at + dots + 2, &start, &end, &relative)) return false;
      node->hasTo = true;
      // The end of a day, month or year is the whole of it; a time ago is
      // the moment itself.
      node->to = relative ? start + 1 : end;
    }
    // The end is exclusive, so an equal start is an empty range too. 2d..7d is refused, as seven
    // days ago lies before two days ago; now..now passes, its end being now + 1.
    if (node->hasFrom && node->hasTo && node->from >= node->to) {
      Fail(at, "date: the range '" + v + "' ends before it starts");
      return false;
    }
    return true;
  }

  // [*start, *end) of one date; *relative for a time ago (start == end then).
  bool Date(const std::string& s, std::size_t at, long long* start, long long* end,
            bool* relative) {
    *relative = false;
    // Midnight UTC of the current day, rounded down before 1970 as well: a now of -1 gives -86400,
    // not 0.
    const long long today = (now_ >= 0 ? now_ / kDay : (now_ - kDay + 1) / kDay) * kDay;
    if (s == "today" || s == "yesterday") {
      *start = today - (s == "yesterday" ? kDay : 0);
      *end = *start + kDay;
      return true;
    }
    if (s == "now") {
      *start = *end = now_;
      *relative = true;
      return true;
    }
    // One to eight digits and a unit, which keeps n * seconds far inside a long long. A year such
    // as 2024 gets in here too, with '4' as its unit; seconds then stays 0 and it goes on to the
    // calendar forms.
    if (s.size() >= 2 && AllDigits(s.substr(0, s.size() - 1)) && s.size() <= 9) {
      const char unit = s.back();
      const long long n = Number(s.substr(0, s.size() - 1));
      long long seconds = 0;
      switch (unit) {
        case 'h':
          seconds = 3600;
          break;
        case 'd':
          seconds = kDay;
          break;
        case 'w':
          seconds = 7 * kDay;
          break;
        case 'm':
          // Months and years ago are fixed lengths, not calendar steps: 3m is 90 days.
          seconds = 30 * kDay;
          break;
        case 'y':
          seconds = 365 * kDay;
          break;
        default:
          break;
      }
      if (seconds != 0) {
        *start = *end = now_ - n * seconds;
        *relative = true;
        return true;
      }
    }
    unsigned y = 0, m = 0, d = 0;
    const bool year = s.size() == 4 && AllDigits(s);
    const bool month =
        s.size() == 7 && s[4] == '-' && AllDigits(s.substr(0, 4)) && AllDigits(s.substr(5, 2));
    const bool day = s.size() == 10 && s[4] == '-' && s[7] == '-' && AllDigits(s.substr(0, 4)) &&
                     AllDigits(s.substr(5, 2)) && AllDigits(s.substr(8, 2));
    if (!year && !month && !day) {
      Fail(at,
           "date: takes YYYY-MM-DD, YYYY-MM, YYYY, today, yesterday or a time ago (7d, 2w, "
           "3m, 1y, 12h), or a range of them A..B, not '" +
               s + "'");
      return false;
    }
    y = static_cast<unsigned>(Number(s.substr(0, 4)));
    // Parts left out become 1, so 2024 starts on 2024-01-01 and 2024-03 on 2024-03-01.
    m = year ? 1 : static_cast<unsigned>(Number(s.substr(5, 2)));
    d = day ? static_cast<unsigned>(Number(s.substr(8, 2))) : 1;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked first because it indexes kDays. The table gives February 29 days, and
    // the last test takes the 29th away outside leap years: 2000-02-29 exists, 1900-02-29 does
    // not.
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) {
      Fail(at, "date: there is no day '" + s + "'");
      return false;
    }
    *start = DaysFromCivil(y, m, d) * kDay;
    // The end is the first moment after the span: 2024-12 ends at 2025-01-01, hence the step into
    // the next year for December.
    if (day)
      *end = *start + kDay;
    else if (month)
      *end = DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) * kDay;
    else
      *end = DaysFromCivil(y + 1, 1, 1) * kDay;
    return true;
  }

  // ---- sizes: >N, >=N, <N, <=N, N..M, N.., ..M, N; N in bytes, or with K, M
  // or G (1000, 1000², 1000³, as mail readers count them).
  bool SizeRange(const std::string& v, std::size_t at, Node* node) {
    long long a = 0, b = 0;
    auto fail = [&] {
      Fail(at, "size: takes >N, >=N, <N, <=N, N..M or N, N in bytes or with K, M or G, not '" + v +
                   "'");
      return false;
    };
    const std::size_t dots = v.find("..");
    // Has to come before the test for a single sign, which would match ">=5" as well and then fail
    // on "=5".
    if (v.rfind(">=", 0) == 0 || v.rfind("<=", 0) == 0) {
      if (!Bytes(v.substr(2), &a)) return fail();
      (v[0] == '>' ? node->hasFrom : node->hasTo) = true;
      (v[0] == '>' ? node->from : node->to) = a;
    } else if (v[0] == '>' || v[0] == '<') {
      if (!Bytes(v.substr(1), &a)) return fail();
      (v[0] == '>' ? node->hasFrom : node->hasTo) = true;
      // Both bounds of a size are inclusive, unlike those of a date, so a strict sign moves by one
      // byte: >10 is from 11, <10 is up to 9.
      if (v[0] == '>')
        node->from = a + 1;
      else
        node->to = a - 1;
    } else if (dots != std::string::npos) {
      const std::string x = v.substr(0, dots), y = v.substr(dots + 2);
      // Reads the bounds as it checks them. A side left out keeps its 0, which counts for nothing
      // as its has flag is false; 1K.. sets from to 1000 and leaves the top open.
      if ((x.empty() && y.empty()) || (!x.empty() && !Bytes(x, &a)) ||
          (!y.empty() && !Bytes(y, &b)))
        return fail();
      node->hasFrom = !x.empty();
      node->from = a;
      node->hasTo = !y.empty();
      node->to = b;
    } else {
      if (!Bytes(v, &a)) return fail();
      node->hasFrom = node->hasTo = true;
      node->from = node->to = a;
    }
    return true;
  }

  // Takes its text by value to cut the unit off. *out is written only on success; 10KB fails,
  // since B is no unit and is left among the digits.
  static bool Bytes(std::string s, long long* out) {
    long long unit = 1;
    if (!s.empty()) {
      const char u = s.back();
      if (u == 'k' || u == 'K') unit = 1000;
      if (u == 'm' || u == 'M') unit = 1000 * 1000;
      if (u == 'g' || u == 'G') unit = 1000LL * 1000 * 1000;
      if (unit != 1) s.pop_back();
    }
    if (!AllDigits(s) || s.size() > 12) return false;
    *out = Number(s) * unit;
    return true;
  }

  std::string_view text_;
  // One moment for the whole query, so that all relative dates in it agree.
  long long now_;
  StoreQueryError* error_;
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
};

}  // namespace

}  // namespace search

StoreQuery* MailStoreParseQuery(const char* text, long long now, StoreQueryError* error) noexcept {
  // Clears what an earlier call left, since Fail writes only into an empty message.
  if (error != nullptr) *error = StoreQueryError();
  STORE_TRY {
    search::Parser parser(text != nullptr ? text : "", now, error);
    std::unique_ptr<search::Node> root = parser.Parse();
    if (root == nullptr) return nullptr;
    auto* query = new (std::nothrow) StoreQuery;
    if (query == nullptr) return nullptr;
    query->root = std::move(root);
    return query;
  }
  STORE_CATCH_BAD_ALLOC {
    if (error != nullptr) {
      // Fail counts from 1, so 0 marks an error that belongs to no place in the text.
      error->position = 0;
      std::snprintf(error->message, sizeof error->message, "out of memory");
    }
    return nullptr;
  }
}

// Frees the whole tree, which the query owns through root; null is allowed.
void MailStoreFreeQuery(StoreQuery* query) noexcept { delete query; }

}  // namespace mimeburst

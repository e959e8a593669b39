// The tree of a stored message, read from its records, and its IMAP forms:
// BODYSTRUCTURE and ENVELOPE (RFC 3501, section 7.4.2). The leaves and
// containers are the records'; an attached message (message/rfc822) is read
// from its part file, which holds it whole, for its own envelope and tree.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mimeburst/store/store.h"
#include "mimeburst/store/tree.h"
#include "persist_db.h"
#include "persist_save.h"
#include "storeutil.h"

namespace mimeburst {

namespace {

using persist::IndexConnection;
using persist::StepResult;
using persist::Stmt;
using Params = std::vector<std::pair<std::string, std::string>>;

// Sizes are compared first because strncasecmp looks at no more than a.size() characters: without
// that test "text" would equal "text2". The length limit matters too, since a view need not end in
// a NUL.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------
// Header texts.

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Wider than IsBlank by CR and LF. HeaderFields tests with IsBlank, on lines already cut at their
// LF; the value readers use this one, so a line end left inside a text counts as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return v;
}

// The unfolded values of the fields of a header text, by name (lower case),
// in order: the text after the colon without the blanks that start it, and
// each continuation line with its blanks, line ends removed (as an IMAP
// server reads them).
class HeaderFields {
 public:
  // One pass over the lines, ending at the first empty one or at the end of the text. A bare LF
  // ends a line as well as CRLF does. "Subject: a" followed by " b" is stored under "subject" as
  // "a b": the continuation keeps its leading blank, and only the line end is lost.
  explicit HeaderFields(std::string_view header) {
    std::size_t line = 0;
    // The value that continuation lines are added to. It points into a vector, which is sound
    // because that vector grows only where a new field starts, and there the pointer is set again.
    std::string* open = nullptr;
    while (line < header.size()) {
      std::size_t end = header.find('\n', line);
      if (end == std::string_view::npos) end = header.size();
      std::string_view text = header.substr(line, end - line);
      line = end + 1;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.empty()) break;  // the blank line that ends a header
      if (IsBlank(text[0])) {
        // A continuation with no open field, at the very start of the text or after a line that
        // was passed over, is dropped.
        if (open != nullptr) AppendClean(open, text);
        continue;
      }
      // Cleared before the line is judged, so that the continuations of a line without a usable
      // name do not end up in the field before it.
      open = nullptr;
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      // Blanks between name and colon are cut, so "Subject : x" is found as "subject".
      std::string_view n = text.substr(0, colon);
      while (!n.empty() && IsBlank(n.back())) n.remove_suffix(1);
      std::string name(n);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view v = text.substr(colon + 1);
      while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
      std::vector<std::string>& list = values_[name];
      list.emplace_back();
      open = &list.back();
      AppendClean(open, v);
    }
  }
  // The first value of the field, or null if the header lacks it. Keys are lower case, so the name
  // passed in must be lower case as well. The pointer is good as long as this object lives.
  const std::string* Find(const char* name) const {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? nullptr : &it->second.front();
  }
  // The last value of the field: EnvelopeOf takes this one where a field is repeated, while Value
  // takes the first.
  const std::string* Last(const char* name) const {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? nullptr : &it->second.back();
  }
  // Null means the field is absent; a field present with nothing after its colon gives a list
  // holding an empty string. EnvelopeOf relies on the difference for its sender and reply-to
  // defaults.
  const std::vector<std::string>* All(const char* name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  static void AppendClean(std::string* to, std::string_view text) {
    for (char c : text)
      if (c != '\r' && c != '\n') *to += c;
  }
  std::map<std::string, std::vector<std::string>> values_;
};

// An absent field gives an unset text, written later as NIL; a field that is there but blank gives
// an empty text, written as "".
StoreText Value(const HeaderFields& h, const char* name) {
  const std::string* v = h.Find(name);
  if (v == nullptr) return StoreText();
  return std::string(Trim(*v));
}

// A text as an IMAP server writes it for people (a subject, a name): tabs as
// blanks, a run of blanks as one, none at the ends.
std::string ForHumans(std::string_view v) {
  std::string out;
  for (char c : v) {
    const char b = c == '\t' ? ' ' : c;
    // A blank is kept only after a character that is not one, which drops leading blanks and
    // shortens runs in the same test. "  a \t b " comes out as "a b", its one remaining blank at
    // the end being popped after the loop.
    if (b == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += b;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Skips a comment at `i` (at its '('), nested ones with it.
std::size_t SkipComment(std::string_view s, std::size_t i) {
  // Parentheses are counted so that inner comments stay inside: for "(a (b) c) x" the depth goes
  // 1, 2, 1, 0 and the result is 9, the index just past the outer ')'. A backslash hides the
  // character after it from the count. A comment that is not closed runs to the end of the text.
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// Loops because blanks and comments may alternate. The result is the index of the first character
// that is neither, or s.size(), so callers must test the bound before they read.
std::size_t SkipBlanksAndComments(std::string_view s, std::size_t i) {
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '(') {
      i = SkipComment(s, i);
      continue;
    }
    return i;
  }
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The test against ' ' comes first and also keeps NUL away from strchr, which would find it as
  // the end of the list and return a match. Bytes from 0x80 up count as token characters.
  return u > ' ' && u != 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A token or quoted string at `i`; *i moves past it.
std::string ReadWord(std::string_view s, std::size_t* i) {
  // The quotes are dropped and a backslash gives the character after it. A quoted string without
  // its end runs to the end of the text. At a character that can start neither form the result is
  // empty and *i stays put, so a caller that loops has to move on by itself.
  std::string out;
  if (*i < s.size() && s[*i] == '"') {
    for (++*i; *i < s.size() && s[*i] != '"'; ++*i) {
      if (s[*i] == '\\' && *i + 1 < s.size()) ++*i;
      out += s[*i];
    }
    if (*i < s.size()) ++*i;
    return out;
  }
  while (*i < s.size() && IsTokenChar(s[*i])) out += s[(*i)++];
  return out;
}

// A Content-Type or Content-Disposition value: its first word(s) and its
// parameters, as an IMAP server lists them.
struct ContentValue {
  std::string type, subtype;  // subtype: Content-Type only
  Params params;
  bool valid = false;
};

// For "text/plain; charset=utf-8; format=flowed" with withSubtype set, type is "text", subtype is
// "plain" and params holds the two pairs in order. `valid` tells whether the leading words could
// be read; a malformed parameter later on does not change it. Names and values keep their case, so
// callers compare with EqualNoCase.
ContentValue ParseContent(std::string_view v, bool withSubtype) {
  ContentValue out;
  std::size_t i = SkipBlanksAndComments(v, 0);
  out.type = ReadWord(v, &i);
  i = SkipBlanksAndComments(v, i);
  if (withSubtype) {
    // Without the slash and a subtype the value stays invalid, and the raw reader then falls back
    // to its default type.
    if (i >= v.size() || v[i] != '/') return out;
    i = SkipBlanksAndComments(v, i + 1);
    out.subtype = ReadWord(v, &i);
    if (out.type.empty() || out.subtype.empty()) return out;
  } else if (out.type.empty()) {
    return out;
  }
  out.valid = true;
  for (;;) {
    i = SkipBlanksAndComments(v, i);
    if (i >= v.size()) break;
    if (v[i] != ';') {
      // Text that is no parameter: up to the next ';'.
      const std::size_t semi = v.find(';', i);
      // Each round steps over one ';' or leaves the loop, so the scan ends whatever the text
      // holds. What is left behind an unquoted value with a blank in it is skipped here: "name=a
      // b; x=1" gives "a" for name and then goes on with x.
      if (semi == std::string_view::npos) break;
      i = semi;
    }
    i = SkipBlanksAndComments(v, i + 1);
    std::string name = ReadWord(v, &i);
    i = SkipBlanksAndComments(v, i);
    // A word without '=' is no parameter. The next round starts at the current position and looks
    // for the following ';'.
    if (name.empty() || i >= v.size() || v[i] != '=') continue;
    i = SkipBlanksAndComments(v, i + 1);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      value = ReadWord(v, &i);
    } else {
      // Real mailers leave out the quotes around values with specials.
      while (i < v.size() && v[i] != ';' && !IsSpace(v[i])) value += v[i++];
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// ---------------------------------------------------------------------------
// IMAP texts.

void AppendString(std::string* out, std::string_view s) {
  // A quoted string cannot hold NUL, CR, LF or 8-bit bytes, so one such byte turns the whole text
  // into a literal. The count in braces is in bytes, not characters: a two-byte UTF-8 letter alone
  // is written as {2}, a line end and the two bytes. Nothing is escaped in a literal.
  bool literal = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || u >= 0x80) literal = true;
  }
  if (literal) {
    *out += "{" + std::to_string(s.size()) + "}\r\n";
    out->append(s);
    return;
  }
  *out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

// Keeps "not there" apart from "empty": an unset text is NIL, an empty one is "".
void AppendNString(std::string* out, const StoreText& s) {
  if (!s) {
    *out += "NIL";
  } else {
    AppendString(out, *s);
  }
}

void AppendParams(std::string* out, const Params& params) {
  // The list form may not be empty, so no parameters means NIL and not "()". Otherwise names and
  // values alternate in one flat list, as in ("charset" "utf-8" "format" "flowed").
  if (params.empty()) {
    *out += "NIL";
    return;
  }
  *out += '(';
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) *out += ' ';
    first = false;
    AppendString(out, name);
    *out += ' ';
    AppendString(out, value);
  }
  *out += ')';
}

// A transfer encoding as an IMAP server gives it: one token, else 7bit.
std::string EncodingText(const StoreText& e) {
  if (!e) return "7bit";
  const std::string_view v = Trim(*e);
  if (v.empty()) return "7bit";
  for (char c : v)
    if (!IsTokenChar(c)) return "7bit";
  return std::string(v);
}

// A leaf's type and subtype; an attached message's as the server names it.
void AppendLeafType(std::string* out, const std::string& type, const std::string& subtype) {
  // Other types go out in the spelling they were given. This pair is compared without case and
  // written in one fixed form, so "Message/RFC822" becomes "message" "rfc822".
  if (EqualNoCase(type, "message") && EqualNoCase(subtype, "rfc822")) {
    *out += "\"message\" \"rfc822\"";
    return;
  }
  AppendString(out, type);
  *out += ' ';
  AppendString(out, subtype);
}

// The parameters of a leaf: a text part names its charset, US-ASCII unless
// it says another (RFC 2045, 5.2).
void AppendLeafParams(std::string* out, std::string_view type, const Params& params) {
  if (!EqualNoCase(type, "text")) {
    AppendParams(out, params);
    return;
  }
  for (const auto& [name, value] : params)
    if (EqualNoCase(name, "charset")) {
      AppendParams(out, params);
      return;
    }
  // Works on a copy, as the caller's parameters must stay as they were read. The default goes
  // last: a part with only format=flowed gives ("format" "flowed" "charset" "us-ascii").
  Params with = params;
  with.emplace_back("charset", "us-ascii");
  AppendParams(out, with);
}

// ---------------------------------------------------------------------------
// Addresses, as an IMAP server lists them: (name adl mailbox host), a group
// as (NIL NIL name NIL) ... (NIL NIL NIL NIL).

struct Address {
  // Unset and empty differ here. ReadMailbox sets mailbox even if it found no text, so an Address
  // with nothing set at all can only be the end mark of a group.
  StoreText name, route, mailbox, host;
  bool group = false;  // the start of a group: mailbox is its name
};

// Reads one field value from left to right, with i_ as the shared position. To tell a group from a
// mailbox, or a name from a bare address, the methods read ahead with Phrase, look at the
// character it stopped on, and go back to the saved start if the guess was wrong. The reader holds
// only a view, so the text must outlive it; the addresses it returns own their strings.
class AddressReader {
 public:
  explicit AddressReader(std::string_view s) : s_(s) {}

  std::vector<Address> ReadList() {
    std::vector<Address> out;
    while (true) {
      Skip();
      if (i_ >= s_.size()) break;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      const std::size_t before = i_;
      ReadOne(&out);
      // Phrase and AddrSpec can stop on the very character they start at, for example a NUL, which
      // strchr finds in any stop list. Without this step the loop would not end.
      if (i_ == before) ++i_;  // no progress: a stray character
    }
    return out;
  }

 private:
  // Besides skipping, this remembers the inside of the last comment passed, because the old form
  // "ann@host (Ann Lee)" carries the name there. For "(abc)" at position 0 the end is 5, so 5 - 0
  // - 2 = 3 characters are taken from position 1.
  void Skip() {
    for (;;) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '(') {
        const std::size_t end = SkipComment(s_, i_);
        lastComment_.assign(s_.substr(i_ + 1, end > i_ + 1 ? end - i_ - 2 : 0));
        i_ = end;
        continue;
      }
      return;
    }
  }

  // Words of a phrase up to one of `stops`, joined by single blanks.
  std::string Phrase(const char* stops) {
    std::string out;
    for (;;) {
      Skip();
      // Stops are looked for only between and inside plain words. A quoted string is read whole by
      // ReadWord, so in "Lee, Ann" within quotes the comma does not end the phrase.
      if (i_ >= s_.size() || std::strchr(stops, s_[i_]) != nullptr) break;
      std::string word;
      if (s_[i_] == '"') {
        word = ReadWord(s_, &i_);
      } else {
        while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '(' && s_[i_] != '"' &&
               std::strchr(stops, s_[i_]) == nullptr)
          word += s_[i_++];
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    return out;
  }

  // local@domain up to `stops`.
  void AddrSpec(Address* a, const char* stops) {
    std::string local, domain;
    bool at = false;
    for (;;) {
      Skip();
      if (i_ >= s_.size() || std::strchr(stops, s_[i_]) != nullptr) break;
      if (s_[i_] == '@' && !at) {
        at = true;
        ++i_;
        continue;
      }
      std::string& into = at ? domain : local;
      if (s_[i_] == '"') {
        std::string w = ReadWord(s_, &i_);
        into += w;
      } else {
        while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '(' && s_[i_] != '"' &&
               !(s_[i_] == '@' && !at) && std::strchr(stops, s_[i_]) == nullptr)
          into += s_[i_++];
      }
    }
    a->mailbox = local;
    // The host stays unset without an '@', which lets ReadMailbox tell an empty entry from one
    // that has at least an '@'.
    if (at) a->host = domain;
  }

  void ReadOne(std::vector<Address>* out) {
    lastComment_.clear();
    const std::size_t start = i_;
    // The stops make this a test for a group: only a phrase that runs straight into ':' names one.
    // For "Team: ann@host, bob@host;" it returns "Team" and stops at the colon; for "ann@host" it
    // stops at '@', and the position is set back so that ReadMailbox can read from the start.
    std::string phrase = Phrase(",;:<@");
    if (i_ < s_.size() && s_[i_] == ':') {
      ++i_;
      out->push_back(Address{StoreText(), StoreText(), phrase, StoreText(), true});
      while (true) {
        Skip();
        if (i_ >= s_.size()) break;
        if (s_[i_] == ';') {
          ++i_;
          break;
        }
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        const std::size_t before = i_;
        // Within a group ';' ends an address as ',' does, so that the loop above sees it and
        // closes the group.
        ReadMailbox(out, ",;");
        if (i_ == before) ++i_;
      }
      // The end mark is added also when the text runs out before the ';', so that each group start
      // has its end.
      out->push_back(Address{});
      return;
    }
    i_ = start;
    ReadMailbox(out, ",");
  }

  // Handles both "Ann Lee <ann@host>" and a bare "ann@host". Phrase reads up to '<' or a
  // separator. If '<' is there, the phrase is the name and the address is what the brackets hold;
  // if not, the same text is read again by AddrSpec, with a comment as the name.
  void ReadMailbox(std::vector<Address>* out, const char* ends) {
    lastComment_.clear();
    const std::size_t start = i_;
    std::string stops = std::string(ends) + "<";
    std::string phrase = Phrase(stops.c_str());
    Address a;
    if (i_ < s_.size() && s_[i_] == '<') {
      ++i_;
      Skip();
      if (i_ < s_.size() && s_[i_] == '@') {
        // A route: "@a,@b:"
        const std::size_t colon = s_.find(':', i_);
        const std::size_t close = s_.find('>', i_);
        // The colon counts as the end of a route only if it comes before the closing bracket;
        // otherwise it would belong to a later address. "<@a,@b:joe@c>" gives the route "@a,@b",
        // the mailbox "joe" and the host "c".
        if (colon != std::string_view::npos && (close == std::string_view::npos || colon < close)) {
          a.route = std::string(s_.substr(i_, colon - i_));
          i_ = colon + 1;
        }
      }
      AddrSpec(&a, ">");
      if (i_ < s_.size() && s_[i_] == '>') ++i_;
      if (!phrase.empty()) a.name = phrase;
      // Text after the address up to the next separator is passed over.
      Phrase(ends);
    } else {
      i_ = start;
      // The first reading has passed over the same comments already. Clearing makes the name
      // depend on what the second reading meets.
      lastComment_.clear();
      AddrSpec(&a, ends);
      if (!lastComment_.empty()) a.name = lastComment_;
    }
    // An entry with no local part, no '@' and no name, such as "<>", adds nothing. With a name it
    // is kept, and AppendAddresses fills in the missing halves.
    if (a.mailbox && a.mailbox->empty() && !a.host && !a.name) return;
    out->push_back(std::move(a));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string lastComment_;
};

// The addresses of every field of the name, in order.
void AppendAddresses(std::string* out, const std::vector<std::string>* fields) {
  if (fields == nullptr) {
    *out += "NIL";
    return;
  }
  std::vector<Address> list;
  for (const std::string& field : *fields)
    for (Address& a : AddressReader(field).ReadList()) list.push_back(std::move(a));
  // Fields that are there but hold no address give NIL, the same as absent fields: an empty list
  // "()" must not be written.
  if (list.empty()) {
    *out += "NIL";
    return;
  }
  *out += '(';
  bool inGroup = false;
  for (const Address& a : list) {
    *out += '(';
    AppendNString(out, a.name ? StoreText(ForHumans(*a.name)) : StoreText());
    *out += ' ';
    AppendNString(out, a.route);
    *out += ' ';
    // The group flag is needed here: a bare word such as "joe" also has a mailbox and nothing
    // else, but it is an address and goes out with MISSING_DOMAIN as its host.
    const bool groupStart = a.mailbox && !a.host && !a.name && !a.route && a.group;
    const bool groupEnd = !a.mailbox && !a.host && !a.name && !a.route;
    if (groupStart) {
      AppendString(out, *a.mailbox);
      *out += " NIL";
      inGroup = true;
    } else if (groupEnd && inGroup) {
      *out += "NIL NIL";
      inGroup = false;
    } else {
      // An address must have both: an IMAP server names what is missing.
      AppendString(out,
                   a.mailbox && !a.mailbox->empty() ? *a.mailbox : std::string("MISSING_MAILBOX"));
      *out += ' ';
      AppendString(out, a.host && !a.host->empty() ? *a.host : std::string("MISSING_DOMAIN"));
    }
    *out += ')';
  }
  *out += ')';
}

// Writes the ten envelope fields in their fixed order, without the outer parentheses, which the
// callers add. An empty header gives ten NILs.
std::string EnvelopeOf(std::string_view header) {
  const HeaderFields h(header);
  std::string out;
  // Of a field given twice the last counts; address fields add up.
  auto last = [&](const char* name) -> StoreText {
    const std::string* v = h.Last(name);
    return v != nullptr ? StoreText(*v) : StoreText();
  };
  AppendNString(&out, last("date"));
  out += ' ';
  const StoreText subject = last("subject");
  AppendNString(&out, subject ? StoreText(ForHumans(*subject)) : StoreText());
  const std::vector<std::string>* from = h.All("from");
  const std::vector<std::string>* sender = h.All("sender");
  const std::vector<std::string>* replyTo = h.All("reply-to");
  out += ' ';
  AppendAddresses(&out, from);
  out += ' ';
  // The default depends on the field being absent, not on what it holds: a Sender field without an
  // address gives NIL, while a header without one repeats the From list. Reply-To below works in
  // the same way.
  AppendAddresses(&out, sender != nullptr ? sender : from);
  out += ' ';
  AppendAddresses(&out, replyTo != nullptr ? replyTo : from);
  for (const char* name : {"to", "cc", "bcc"}) {
    out += ' ';
    AppendAddresses(&out, h.All(name));
  }
  out += ' ';
  AppendNString(&out, last("in-reply-to"));
  out += ' ';
  AppendNString(&out, last("message-id"));
  return out;
}

// ---------------------------------------------------------------------------
// The extension data of a part: MD5, disposition, language, location.

void AppendExtension(std::string* out, const StoreText* shape, bool md5) {
  if (md5) {
    *out += ' ';
    AppendNString(out, shape[NPDATA::kShapeMd5]);
  }
  *out += ' ';
  ContentValue d;
  if (shape[NPDATA::kShapeDisposition]) {
    d = ParseContent(*shape[NPDATA::kShapeDisposition], false);
    d.valid = true;  // a field that says nothing readable is an empty type
  }
  if (d.valid) {
    *out += '(';
    AppendString(out, d.type);
    *out += ' ';
    AppendParams(out, d.params);
    *out += ')';
  } else {
    *out += "NIL";
  }
  *out += ' ';
  // Languages: one, or a list of several.
  std::vector<std::string> languages;
  if (const auto& l = shape[NPDATA::kShapeLanguage]) {
    std::string_view v = *l;
    std::size_t i = 0;
    while (i < v.size()) {
      i = SkipBlanksAndComments(v, i);
      std::string word;
      while (i < v.size() && v[i] != ',' && !IsSpace(v[i]) && v[i] != '(') word += v[i++];
      if (!word.empty()) languages.push_back(std::move(word));
      if (i < v.size() && v[i] == ',') ++i;
      if (word.empty() && i < v.size() && v[i] != '(' && !IsSpace(v[i])) ++i;
    }
  }
  if (languages.empty()) {
    *out += "NIL";
  } else {
    *out += '(';
    for (std::size_t k = 0; k < languages.size(); ++k) {
      if (k > 0) *out += ' ';
      AppendString(out, languages[k]);
    }
    *out += ')';
  }
  *out += ' ';
  AppendNString(out, shape[NPDATA::kShapeLocation]);
}

// ---------------------------------------------------------------------------
// An attached message, read from its bytes.

struct BodyCounts {
  long long crlfSize = 0;
  long long lines = 0;
};

// The size is the one the text has with CRLF line ends, however it is stored: each LF without a CR
// before it adds one octet. "a\nb\r\n" has 5 bytes and 2 lines and counts as 6 octets. A last line
// without an LF adds to the size but not to the lines.
BodyCounts Count(std::string_view body) {
  BodyCounts c;
  c.crlfSize = static_cast<long long>(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n') continue;
    ++c.lines;
    if (i == 0 || body[i - 1] != '\r') ++c.crlfSize;
  }
  return c;
}

// Bounds the recursion through nested multiparts and attached messages together, as both pass on
// depth + 1. At the limit a part is written as a plain leaf, without its parts or its inner
// message.
constexpr int kMaxDepth = 64;

void AppendRawPart(std::string* out, std::string_view part, bool digest, int depth);

// The header and body of a message or part: the header up to its blank line.
void SplitHeader(std::string_view part, std::string_view* header, std::string_view* body) {
  // The header keeps the line end of its last field and the blank line goes to neither side.
  // Without a blank line the whole text is header and the body is empty; ServerExtra recognises
  // that case by the equal sizes. Both views point into `part`.
  std::size_t at = 0;
  while (at < part.size()) {
    std::size_t end = part.find('\n', at);
    if (end == std::string_view::npos) {
      *header = part;
      *body = std::string_view();
      return;
    }
    const std::size_t len = end - at;
    if (len == 0 || (len == 1 && part[at] == '\r')) {
      *header = part.substr(0, at);
      *body = part.substr(end + 1);
      return;
    }
    at = end + 1;
  }
  *header = part;
  *body = std::string_view();
}

// The parts of a multipart body: the texts between its delimiter lines, each
// without the line end before the delimiter.
std::vector<std::string_view> SplitParts(std::string_view body, const std::string& boundary) {
  // With the boundary "b", the body "--b\r\nhi\r\n--b--" opens a part at 5 and meets the next
  // delimiter at 9; taking off LF and CR moves the end to 7, which leaves "hi". Text before the
  // first delimiter is ignored, since no part is open yet. The boundary must not be empty, and the
  // views are good only as long as the body's bytes.
  std::vector<std::string_view> parts;
  const std::string dash = "--" + boundary;
  std::size_t partStart = std::string_view::npos;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('\n', at);
    const std::size_t lineEnd = end == std::string_view::npos ? body.size() : end;
    const std::string_view line = body.substr(at, lineEnd - at);
    // Only the start of the line is compared, so blanks or a CR after the boundary do no harm.
    if (line.size() >= dash.size() && line.compare(0, dash.size(), dash) == 0) {
      if (partStart != std::string_view::npos) {
        std::size_t stop = at;  // the line end before the delimiter is the delimiter's
        // The test against partStart keeps the end from moving before the start when two delimiter
        // lines follow each other; that part is empty.
        if (stop > partStart && body[stop - 1] == '\n') --stop;
        if (stop > partStart && body[stop - 1] == '\r') --stop;
        parts.push_back(body.substr(partStart, stop - partStart));
      }
      const std::string_view rest = line.substr(dash.size());
      // The close delimiter ends the scan, so text after it belongs to no part.
      if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') return parts;
      partStart = end == std::string_view::npos ? body.size() : end + 1;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // A body that breaks off without its close delimiter still gives its last part, up to the end of
  // the text.
  if (partStart != std::string_view::npos) parts.push_back(body.substr(partStart));
  return parts;
}

// What an IMAP server counts of an attached message beyond its bytes: the
// line end of a blank line its header lacks, and the line end after the
// close delimiter it ends with (the server's reader takes that line end as
// the delimiter line's, not the next delimiter's). Octets and lines.
BodyCounts ServerExtra(std::string_view message) {
  BodyCounts extra;
  std::string_view header, body;
  SplitHeader(message, &header, &body);
  // Equal sizes mean SplitHeader found no blank line. An empty message is excluded and gets no
  // extra count.
  if (header.size() == message.size() && !message.empty()) {
    extra.crlfSize = 2;
    extra.lines = 1;
    return extra;
  }
  const HeaderFields h(header);
  const std::string* ct = h.Find("content-type");
  const ContentValue type = ct != nullptr ? ParseContent(*ct, true) : ContentValue();
  if (!type.valid || !EqualNoCase(type.type, "multipart")) return extra;
  for (const auto& [n, v] : type.params) {
    if (!EqualNoCase(n, "boundary") || v.empty()) continue;
    // The text after the last LF is the last line only if the message does not end in a line end.
    // A message ending in "--b--" gets 2 octets and 1 line more; one ending in "--b--\r\n" leaves
    // an empty text here and gets nothing.
    const std::size_t start = message.rfind('\n');
    std::string_view last = message.substr(start == std::string_view::npos ? 0 : start + 1);
    while (!last.empty() && IsBlank(last.back())) last.remove_suffix(1);
    if (last == "--" + v + "--") {
      extra.crlfSize = 2;
      extra.lines = 1;
    }
  }
  return extra;
}

void AppendRawStructure(std::string* out, std::string_view header, std::string_view body,
                        bool digest, int depth) {
  const HeaderFields h(header);
  const std::string* ct = h.Find("content-type");
  ContentValue type = ct != nullptr ? ParseContent(*ct, true) : ContentValue();
  // A missing or unreadable Content-Type gets the default, which within multipart/digest is an
  // attached message instead of plain text. The value is reset first, so that half-read words do
  // not remain.
  if (!type.valid) {
    type = ContentValue();
    type.type = digest ? "message" : "text";
    type.subtype = digest ? "rfc822" : "plain";
  }
  StoreText shape[NPDATA::kShapeFieldCount];
  shape[NPDATA::kShapeDisposition] = Value(h, "content-disposition");
  shape[NPDATA::kShapeLanguage] = Value(h, "content-language");
  shape[NPDATA::kShapeLocation] = Value(h, "content-location");
  shape[NPDATA::kShapeMd5] = Value(h, "content-md5");
  const bool multipart = EqualNoCase(type.type, "multipart");
  std::string boundary;
  for (const auto& [n, v] : type.params)
    if (EqualNoCase(n, "boundary")) boundary = v;
  *out += '(';
  // A multipart without a boundary cannot be split, so it goes on below and is written as a leaf,
  // as is one at the depth limit.
  if (multipart && !boundary.empty() && depth < kMaxDepth) {
    const bool inDigest = EqualNoCase(type.subtype, "digest");
    const std::vector<std::string_view> parts = SplitParts(body, boundary);
    for (std::string_view p : parts) AppendRawPart(out, p, inDigest, depth + 1);
    // A multipart needs at least one part in its structure. The empty text is written as ("text"
    // "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0 NIL NIL NIL NIL).
    if (parts.empty()) AppendRawPart(out, std::string_view(), false, depth + 1);
    *out += ' ';
    AppendString(out, type.subtype);
    *out += ' ';
    AppendParams(out, type.params);
    AppendExtension(out, shape, false);
    *out += ')';
    return;
  }
  AppendLeafType(out, type.type, type.subtype);
  *out += ' ';
  AppendLeafParams(out, type.type, type.params);
  *out += ' ';
  AppendNString(out, Value(h, "content-id"));
  *out += ' ';
  AppendNString(out, Value(h, "content-description"));
  *out += ' ';
  AppendString(out, EncodingText(Value(h, "content-transfer-encoding")));
  BodyCounts counts = Count(body);
  const bool message = EqualNoCase(type.type, "message") && EqualNoCase(type.subtype, "rfc822");
  if (message) {
    const BodyCounts extra = ServerExtra(body);
    counts.crlfSize += extra.crlfSize;
    counts.lines += extra.lines;
  }
  *out += ' ' + std::to_string(counts.crlfSize);
  // What follows the size depends on the type: a text has its line count; an attached message has
  // its envelope, its structure and then its line count; other leaves go straight to the extension
  // data.
  if (EqualNoCase(type.type, "text")) {
    *out += ' ' + std::to_string(counts.lines);
  } else if (message && depth < kMaxDepth) {
    std::string_view innerHeader, innerBody;
    SplitHeader(body, &innerHeader, &innerBody);
    *out += " (" + EnvelopeOf(innerHeader) + ") ";
    AppendRawStructure(out, innerHeader, innerBody, false, depth + 1);
    *out += ' ' + std::to_string(counts.lines);
  }
  AppendExtension(out, shape, true);
  *out += ')';
}

void AppendRawPart(std::string* out, std::string_view part, bool digest, int depth) {
  std::string_view header, body;
  SplitHeader(part, &header, &body);
  AppendRawStructure(out, header, body, digest, depth);
}

// Opened as binary, because octets and line ends are counted on these bytes. The text is appended
// to *out, which may hold a part of the file when the result is false. The callers here ignore the
// result, so a file that cannot be opened is treated as an empty message.
bool ReadWholeFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// ---------------------------------------------------------------------------
// The records' tree.

bool IsMessage(const StoreTreePart& p) {
  return EqualNoCase(p.type, "message") && EqualNoCase(p.subtype, "rfc822");
}

// The counterpart of AppendRawStructure for parts known from the records: sizes, line counts and
// header values come from `p` and not from the bytes. Only an attached message has its file read,
// after which the raw functions take over. The choice between list and leaf goes by `container`,
// not by the type's name.
void AppendNode(std::string* out, const StoreTree& tree, const StoreTreePart& p) {
  *out += '(';
  if (p.container) {
    for (const StoreTreePart& c : p.children) AppendNode(out, tree, c);
    if (p.children.empty()) {
      // A multipart body without parts is one empty text part.
      AppendRawPart(out, std::string_view(), false, 1);
    }
    *out += ' ';
    AppendString(out, p.subtype);
    *out += ' ';
    AppendParams(out, p.params);
    AppendExtension(out, p.shape, false);
    *out += ')';
    return;
  }
  AppendLeafType(out, p.type, p.subtype);
  *out += ' ';
  AppendLeafParams(out, p.type, p.params);
  *out += ' ';
  // The angle brackets are added here, whereas the raw reader copies the Content-ID field as it
  // stands.
  AppendNString(out, p.contentId ? StoreText("<" + *p.contentId + ">") : StoreText());
  *out += ' ';
  AppendNString(out, p.description);
  *out += ' ';
  AppendString(out, EncodingText(p.encoding));
  // The size in encoded form is preferred, as it is the one the message has in transit; a negative
  // value means it is not known, and the stored size stands in. Unknown lines count as 0.
  long long size = p.encodedCrlfSize >= 0 ? p.encodedCrlfSize : p.size;
  long long lines = p.encodedLines < 0 ? 0 : p.encodedLines;
  std::string bytes;  // an attached message, read from its file
  if (IsMessage(p)) {
    if (!p.file.empty()) (void)ReadWholeFile(tree.notesDir + "/" + p.file, &bytes);
    // Counted on the bytes as received: a decoded file holds others.
    const BodyCounts extra = p.decoded ? BodyCounts() : ServerExtra(bytes);
    size += extra.crlfSize;
    lines += extra.lines;
  }
  *out += ' ' + std::to_string(size < 0 ? 0 : size);
  if (EqualNoCase(p.type, "text")) {
    *out += ' ' + std::to_string(lines);
  } else if (IsMessage(p)) {
    std::string_view header, body;
    SplitHeader(bytes, &header, &body);
    *out += " (" + EnvelopeOf(header) + ") ";
    AppendRawStructure(out, header, body, false, 1);
    *out += ' ' + std::to_string(lines);
  }
  AppendExtension(out, p.shape, true);
  *out += ')';
}

// Section order: number by number.
bool SectionBefore(const std::string& a, const std::string& b) {
  // "2.9" comes before "2.10", which a comparison of strings would turn round. If all shared
  // numbers are equal the shorter section is first, so a container "2" precedes its "2.1"; Attach
  // depends on that. Sections are taken to be digits and dots.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + (a[i++] - '0');
    while (j < b.size() && b[j] != '.') y = y * 10 + (b[j++] - '0');
    if (x != y) return x < y;
    ++i;
    ++j;
  }
  return a.size() < b.size();
}

struct Rows {
  // Part 0 stands for the note itself: MailStoreQueryTree takes the message's own fields and
  // parameters from there.
  std::map<long, std::map<long, std::string>> fields;  // part -> field -> value
  std::map<long, Params> params;                       // part -> parameters
};

// Returns 0, or the statement's error code, with EIO where it has none. A field that occurs twice
// for a part keeps the row read last. NULL columns become empty strings, so a row that exists
// counts as a field that is set.
long ReadRows(IndexConnection* db, long id, Rows* rows) {
  Stmt fields(db, "SELECT part, field, value FROM fields WHERE note_id=?1 AND field <> 11");
  fields.BindInt(1, id);
  StepResult rc;
  while ((rc = fields.Step()) == StepResult::kRow) {
    const char* v = fields.ColumnText(2);
    rows->fields[static_cast<long>(fields.ColumnInt(0))][static_cast<long>(fields.ColumnInt(1))] =
        v != nullptr ? v : "";
  }
  if (rc != StepResult::kDone) return fields.error() != 0 ? fields.error() : EIO;
  // The order by seq matters, as the parameters are appended as they arrive and are later written
  // in that order.
  Stmt params(db, "SELECT part, name, value FROM params WHERE note_id=?1 ORDER BY part, seq");
  params.BindInt(1, id);
  while ((rc = params.Step()) == StepResult::kRow) {
    const char* n = params.ColumnText(1);
    const char* v = params.ColumnText(2);
    rows->params[static_cast<long>(params.ColumnInt(0))].emplace_back(n != nullptr ? n : "",
                                                                      v != nullptr ? v : "");
  }
  if (rc != StepResult::kDone) return params.error() != 0 ? params.error() : EIO;
  return 0;
}

void TakeRows(const Rows& rows, long part, StoreTreePart* p) {
  if (auto it = rows.params.find(part); it != rows.params.end()) p->params = it->second;
  auto it = rows.fields.find(part);
  if (it == rows.fields.end()) return;
  for (const auto& [field, value] : it->second) {
    // An id already taken from the parts table wins over the one among the fields.
    if (field == kFieldContentId && !p->contentId) p->contentId = value;
    if (field == kFieldDescription) p->description = value;
    if (field == kFieldEncoding) p->encoding = value;
    // The shape fields lie in one run of field numbers from kRecordShapeField on, so the
    // difference is the index into `shape`. The range test keeps other fields out of the array.
    const long shape = field - NPDATA::kRecordShapeField;
    if (shape >= 0 && shape < NPDATA::kShapeFieldCount) p->shape[shape] = value;
  }
}

StoreText Text(Stmt& s, int i) {
  const char* t = s.ColumnText(i);
  if (t == nullptr) return StoreText();
  return std::string(t);
}

// Builds the tree under `root` from nodes sorted by section.
void Attach(StoreTreePart* root, std::vector<StoreTreePart>* nodes) {
  std::sort(nodes->begin(), nodes->end(), [](const StoreTreePart& a, const StoreTreePart& b) {
    return SectionBefore(a.section, b.section);
  });
  // In section order each node goes into the container whose section starts
  // its own.
  std::vector<StoreTreePart> flat = std::move(*nodes);
  // Recursive placement by prefix.
  struct Placer {
    // Takes nodes from *i on as long as they lie inside `into`, and lets each container take its
    // own first. With sections 1, 2, 2.1, 2.2 and 3, where 2 is a container, 2.1 and 2.2 go below
    // 2; 3 fails the test there, and the call returns so that the root takes it. This needs the
    // sorted order.
    static void Place(StoreTreePart* into, std::vector<StoreTreePart>& flat, std::size_t* i) {
      while (*i < flat.size()) {
        StoreTreePart& n = flat[*i];
        const std::string& sec = into->section;
        // The dot after the prefix is required, or "21" would count as inside "2". An empty
        // section, as the root may have, holds everything.
        const bool inside = sec.empty() || (n.section.size() > sec.size() &&
                                            n.section.compare(0, sec.size(), sec) == 0 &&
                                            n.section[sec.size()] == '.');
        if (!inside) return;
        ++*i;
        into->children.push_back(std::move(n));
        // `n` has been moved from, so its container flag is read from the placed node. The
        // reference stays good during the recursion, which adds to the children of `placed` and
        // not to the vector it lies in.
        StoreTreePart& placed = into->children.back();
        if (placed.container) Place(&placed, flat, i);
      }
    }
  };
  std::size_t i = 0;
  while (i < flat.size()) {
    const std::size_t before = i;
    Placer::Place(root, flat, &i);
    if (i == before) ++i;  // a node outside the root: left out
  }
}

}  // namespace

// Returns 0, or an errno-style or database code. The steps build on each other: the note's row
// gives the paths and the part count, ReadRows the fields, the two tables the nodes, and Attach
// the tree. *tree is reset first and may be partly filled when an error is returned.
long MailStoreQueryTree(Environment* ev, SSESSION* session, long id, StoreTree* tree) noexcept {
  *tree = StoreTree();
  const char* root = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (root == nullptr || id <= 0) return ENOENT;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) return err != 0 ? err : EIO;
  tree->id = id;
  long long partCount = 0;
  {
    Stmt note(db, "SELECT part_count, note_file FROM notes WHERE id=?1");
    note.BindInt(1, id);
    const StepResult r = note.Step();
    // No row means there is no such message, which is told apart from a failed read.
    if (r == StepResult::kDone) return ENOENT;
    if (r != StepResult::kRow) return note.error() != 0 ? note.error() : EIO;
    partCount = note.ColumnInt(0);
    tree->noteFile = std::string(root) + "/" + Text(note, 1).value_or("");
    // The part files lie beside the note file.
    tree->notesDir = storeutil::DirOf(tree->noteFile);
  }
  Rows rows;
  if (long rc = ReadRows(db, id, &rows); rc != 0) return rc;
  // The index operator makes an empty map if the note has no fields of its own, so the reference
  // is good either way.
  const std::map<long, std::string>& noteFields = rows.fields[0];
  auto noteField = [&](long f) -> StoreText {
    auto it = noteFields.find(f);
    if (it == noteFields.end()) return StoreText();
    return it->second;
  };
  tree->fullHeader = noteField(kFieldFullHeader).value_or("");

  std::vector<StoreTreePart> nodes;
  Stmt containers(db,
                  "SELECT part, section, type, subtype FROM containers WHERE note_id=?1"
                  " ORDER BY part DESC");
  // If this query cannot be prepared, the containers are left out and the parts hang directly
  // below the root. The parts query below is required and returns its error.
  if (containers.ok()) {
    containers.BindInt(1, id);
    while (containers.Step() == StepResult::kRow) {
      StoreTreePart& c = nodes.emplace_back();
      c.section = Text(containers, 1).value_or("");
      c.type = Text(containers, 2).value_or("multipart");
      c.subtype = Text(containers, 3).value_or("mixed");
      // The others are parts whose body was empty: they have no file.
      c.container = EqualNoCase(c.type, "multipart");
      if (!c.container) c.encodedSize = c.encodedCrlfSize = c.encodedLines = 0;
      TakeRows(rows, static_cast<long>(containers.ColumnInt(0)), &c);
    }
  }
  Stmt parts(db,
             "SELECT part, file, size, type, subtype, content_id, decoded, section, filename,"
             " encoded_size, encoded_size_crlf, encoded_lines FROM parts WHERE note_id=?1"
             " ORDER BY part");
  if (!parts.ok()) return parts.error() != 0 ? parts.error() : EIO;
  parts.BindInt(1, id);
  while (parts.Step() == StepResult::kRow) {
    StoreTreePart& p = nodes.emplace_back();
    p.file = Text(parts, 1).value_or("");
    p.size = parts.ColumnInt(2);
    p.type = Text(parts, 3).value_or("text");
    p.subtype = Text(parts, 4).value_or("plain");
    p.contentId = Text(parts, 5);
    p.decoded = parts.ColumnInt(6) != 0;
    p.section = Text(parts, 7).value_or("1");
    p.filename = Text(parts, 8);
    if (!parts.ColumnIsNull(9)) {
      p.encodedSize = parts.ColumnInt(9);
      p.encodedCrlfSize = parts.ColumnInt(10);
      p.encodedLines = parts.ColumnInt(11);
    } else {
      // Without the recorded encoded sizes AppendNode falls back to the stored size and zero
      // lines, so the tree is marked as incomplete.
      tree->complete = false;
    }
    TakeRows(rows, static_cast<long>(parts.ColumnInt(0)), &p);
  }

  long leaves = 0;
  // Only nodes with a file count as leaves; containers and empty parts have none. A part count of
  // 3 with 2 files sets fromNoteFile, and MailStoreBodyStructure then reads the note file instead
  // of this tree.
  for (const StoreTreePart& n : nodes) leaves += n.file.empty() ? 0 : 1;
  // Without parts, or with fewer than the message has, the note file is the
  // message as it came.
  tree->fromNoteFile = leaves == 0 || partCount > leaves;
  const StoreText type = noteField(kFieldType);
  const bool multipart = type && EqualNoCase(*type, "multipart");
  // A multipart with a single part does not come here: it keeps its container, so that the part
  // stays one level down.
  if (!multipart && nodes.size() == 1 && !nodes[0].container) {
    // The note's body is its one part; its header is the note's.
    tree->body = std::move(nodes[0]);
    if (!tree->body.contentId) tree->body.contentId = noteField(kFieldContentId);
    if (!tree->body.description) tree->body.description = noteField(kFieldDescription);
    return 0;
  }
  StoreTreePart& body = tree->body;
  body.container = true;
  body.type = type.value_or("multipart");
  body.subtype = noteField(kFieldSubtype).value_or("mixed");
  if (auto it = rows.params.find(0); it != rows.params.end()) body.params = it->second;
  // The root container takes these values from the header text and not from shape records as the
  // other nodes do. MD5 is not taken, because a container does not write one.
  const HeaderFields h(tree->fullHeader);
  body.shape[NPDATA::kShapeDisposition] = Value(h, "content-disposition");
  body.shape[NPDATA::kShapeLanguage] = Value(h, "content-language");
  body.shape[NPDATA::kShapeLocation] = Value(h, "content-location");
  // The root's section is not set here, and with it empty Attach takes in each node, including
  // those below no container.
  Attach(&body, &nodes);
  return 0;
}

// Two ways to the same form: from the whole note file if the parts do not cover the message, else
// from the tree. The tree way still opens the files of attached messages, so tree.notesDir has to
// be valid.
std::string MailStoreBodyStructure(const StoreTree& tree) noexcept {
  std::string out;
  if (tree.fromNoteFile) {
    std::string bytes;
    (void)ReadWholeFile(tree.noteFile, &bytes);
    std::string_view header, body;
    SplitHeader(bytes, &header, &body);
    AppendRawStructure(&out, header, body, false, 0);
    return out;
  }
  AppendNode(&out, tree, tree.body);
  return out;
}

// Uses the recorded header in both cases, so no file is read for an envelope, even if fromNoteFile
// is set.
std::string MailStoreEnvelope(const StoreTree& tree) noexcept {
  return "(" + EnvelopeOf(tree.fullHeader) + ")";
}

}  // namespace mimeburst

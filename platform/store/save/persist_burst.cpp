// The burst form of a note file: the note's header, then for each part a
// delimiter line and the part's header naming the part file, then the close
// delimiter. A parse of this form finds every part as burst, in order, and
// reads none of their bytes from the note.
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mimeburst/base/base.h"
#include "persist_db.h"

namespace mimeburst {

namespace persist {

std::string QuotableValue(const std::string& value);

namespace {

constexpr std::size_t kBoundaryRandomBytes = 18;  // 144 bits: never guessed, never met in text
constexpr std::size_t kMaxContentTypeLine = 400;  // fold parameters beyond this, so that a
                                                  // reader of 512-byte lines sees the filename
constexpr std::size_t kMaxHeaderRead = 1 << 20;   // bytes of a note file read for its header
constexpr std::size_t kMaxBoundaryLength = 994;   // the longest boundary a parse takes

bool IsBoundaryChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("#'()+,-./:=?_", c) != nullptr && c != '\0';
}

bool StartsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return text.size() - at >= n && strncasecmp(text.c_str() + at, prefix, n) == 0;
}

// A header text may not break a header line: line ends become blanks.
std::string OneLine(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

bool IsAttributeChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// The part's disposition as the records hold it, written so that the next
// parse of the burst note records the same type and name: a UTF-8 name as an
// RFC 2231 value (it reads back byte for byte, whatever it holds), any other
// name as a quoted string, whose bytes are kept as they are.
std::string DispositionLine(const BurstPart& p) {
  if (p.dispositionType == nullptr) return std::string();
  std::string line = "Content-Disposition: " + OneLine(p.dispositionType);
  if (p.attachmentName != nullptr && *p.attachmentName != '\0') {
    std::string name = OneLine(p.attachmentName);
    if (QrlStrIsUtf8(name.data(), name.size())) {
      static const char kHex[] = "0123456789ABCDEF";
      line += "; filename*=utf-8''";
      for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAttributeChar(c)) {
          line += static_cast<char>(c);
        } else {
          line += '%';
          line += kHex[c >> 4];
          line += kHex[c & 15];
        }
      }
    } else {
      line += "; filename=\"" + QuotableValue(name) + "\"";
    }
  }
  return line + "\n";
}

}  // namespace

bool UsableBoundary(const char* boundary) noexcept {
  if (boundary == nullptr || *boundary == '\0') return false;
  std::size_t n = std::strlen(boundary);
  // The parse refuses a boundary whose delimiter line would not fit a line of
  // 998 characters; the burst form must be read back with its parts.
  if (n > kMaxBoundaryLength) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(boundary[i]);
    if (!IsBoundaryChar(c) && c != ' ') return false;
  }
  return boundary[n - 1] != ' ';
}

namespace {

constexpr const char* kBoundaryPrefix = "=_burst_";
constexpr std::size_t kBoundaryHexDigits = 32;
constexpr int kCandidatesPerScan = 16;  // candidates one read of the note checks
constexpr int kMaxScans = 8;            // then the note was made to hold them
constexpr std::size_t kScanBlock = 1 << 16;

// FNV-1a, 64 bits: small, no dependency, and the same on every platform.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv(uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

uint64_t FnvWord(uint64_t h, uint64_t word) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
  return Fnv(h, bytes, sizeof bytes);
}

void AppendHex(std::string& out, uint64_t v) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

// Candidate k of a note whose seed hashes to `base`.
std::string Candidate(uint64_t base, uint64_t k) {
  uint64_t a = FnvWord(FnvWord(base, k), 0x61);
  uint64_t b = FnvWord(FnvWord(a, k), 0x62);
  std::string out = kBoundaryPrefix;
  AppendHex(out, a);
  AppendHex(out, b);
  return out;
}

// Marks the candidates (all "=_burst_" and 32 hex digits) that the text holds.
void MarkFound(std::string_view text, const std::vector<std::string>& candidates,
               std::vector<bool>& found) {
  const std::size_t length = std::strlen(kBoundaryPrefix) + kBoundaryHexDigits;
  for (std::size_t at = text.find(kBoundaryPrefix); at != std::string_view::npos;
       at = text.find(kBoundaryPrefix, at + 1)) {
    if (text.size() - at < length) break;
    std::string_view here = text.substr(at, length);
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (here == candidates[i]) found[i] = true;
  }
}

// Marks the candidates that the file holds; a file that cannot be read holds
// none (the header, checked as well, is what a parse reads of a burst note).
void MarkFoundInFile(const std::string& path, const std::vector<std::string>& candidates,
                     std::vector<bool>& found) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  const std::size_t keep = std::strlen(kBoundaryPrefix) + kBoundaryHexDigits - 1;
  std::string window;
  std::string block(kScanBlock, '\0');
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n == 0) break;
    window.append(block, 0, n);
    MarkFound(window, candidates, found);
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  std::fclose(f);
}

}  // namespace

std::string DerivedBoundary(const std::string& seed, const std::string& noteFile) {
  const uint64_t base = Fnv(kFnvOffset, seed.data(), seed.size());
  for (int scan = 0; scan < kMaxScans; ++scan) {
    std::vector<std::string> candidates;
    for (int i = 0; i < kCandidatesPerScan; ++i)
      candidates.push_back(Candidate(base, static_cast<uint64_t>(scan * kCandidatesPerScan + i)));
    std::vector<bool> found(candidates.size(), false);
    MarkFound(seed, candidates, found);
    if (!noteFile.empty()) MarkFoundInFile(noteFile, candidates, found);
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (!found[i]) return candidates[i];
  }
  return NewBoundary();
}

std::string NewBoundary() {
  unsigned char bytes[kBoundaryRandomBytes] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: the address of a stack object and the time still
    // make a boundary that no note text holds by chance.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f != nullptr) {
      got = std::fread(bytes, 1, sizeof bytes, f);
      std::fclose(f);
    }
  }
  std::string out = "=_burst_";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// True when the text ends inside a quoted string, read as the parameter
// parser reads it (a backslash in quotes takes the next character along).
bool EndsQuoted(const std::string& text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    }
  }
  return quoted;
}

// The text of a Content-Type field that its parameters are read from: the
// subtype ends at the first character that is not visible or is a ';' (a
// quote that opens before it is part of the subtype, one after it opens a
// string for the parameters).
std::string ParameterText(const std::string& field) {
  const std::size_t slash = field.find('/');
  if (slash == std::string::npos) return std::string();
  std::size_t p = slash + 1;
  while (p < field.size() && std::isgraph(static_cast<unsigned char>(field[p])) && field[p] != ';')
    ++p;
  return field.substr(p);
}

// A parameter value as it can stand between quotes: the parameter parser
// keeps quotes and backslashes inside a value as they are, so a quote of the
// value, or a backslash before the closing quote, would end the value early or
// never, and the parameters after it would be lost.
std::string QuotableValue(const std::string& value) {
  if (!EndsQuoted("\"" + value + "\"")) return value;  // reads back as it is
  std::string out;
  for (char c : value)
    if (c != '"') out += c;
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// True at the end of the text, or where a line starts with a field name (a
// run of visible characters other than ':') and its colon, as the scanner
// reads one.
bool StartsField(const std::string& text, std::size_t at) {
  if (at >= text.size()) return true;
  std::size_t k = at;
  auto nameChar = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7f && u != ':';
  };
  while (k < text.size() && nameChar(text[k])) ++k;
  return k > at && k < text.size() && text[k] == ':';
}

bool EndsWithUnknownField(const std::string& header) {
  // The fields a parse reads on its own, whose values lose their line ends;
  // every other field (X-Mailer too) is read as an unknown field, line ends and
  // all.
  static const char* const kKnown[] = {"Apparently-To",
                                       "Bcc",
                                       "Cc",
                                       "Content-Description",
                                       "Content-ID",
                                       "Content-Transfer-Encoding",
                                       "Content-Type",
                                       "Date",
                                       "From",
                                       "Importance",
                                       "MIME-Version",
                                       "Reply-To",
                                       "Sender",
                                       "Sensitivity",
                                       "Subject",
                                       "To",
                                       "X-Importance",
                                       "X-Sensitivity"};
  std::size_t last = std::string::npos;
  for (std::size_t k = 0; k < header.size();) {
    if (StartsField(header, k)) last = k;
    std::size_t eol = header.find('\n', k);
    k = eol == std::string::npos ? header.size() : eol + 1;
  }
  if (last == std::string::npos) return false;
  const std::size_t colon = header.find(':', last);
  for (const char* name : kKnown)
    if (colon - last == std::strlen(name) && StartsWithNoCase(header, last, name)) return false;
  return true;
}

std::string BurstHeader(const std::string& header, const std::string& type,
                        const std::string& subtype, const std::string& boundary,
                        bool addParameter) {
  std::string h = header;
  // One LF ends the header text; the blank line is the note's to write. A CR
  // before it stays: it is a CR of the text (see KeepLineKinds).
  while (!h.empty() && h.back() == '\n') h.pop_back();
  if (!h.empty()) h += '\n';

  // The last Content-Type field: its parameters are read after those of any
  // earlier one, so a boundary added there is the one a parse keeps.
  std::size_t fieldStart = std::string::npos;
  std::size_t fieldEnd = std::string::npos;
  for (std::size_t at = 0; at < h.size();) {
    std::size_t eol = h.find('\n', at);
    if (eol == std::string::npos) eol = h.size();
    if (StartsWithNoCase(h, at, "Content-Type:")) {
      std::size_t end = eol;
      while (end + 1 < h.size() && (h[end + 1] == ' ' || h[end + 1] == '\t')) {
        std::size_t next = h.find('\n', end + 1);
        end = next == std::string::npos ? h.size() : next;
      }
      fieldStart = at;
      fieldEnd = end;
      at = end + 1;
      continue;
    }
    at = eol + 1;
  }
  // A value without a "/" is read as a type alone, without parameters: the
  // boundary then goes into a Content-Type field of its own, after it.
  // Nor can it go after a quoted string that the sender never closed (it would
  // be read as part of that string), nor where the next line is no field of
  // its own (a parse reads that line on as part of the value).
  bool takesParameter =
      fieldStart != std::string::npos &&
      h.substr(fieldStart, fieldEnd - fieldStart).find('/') != std::string::npos &&
      !EndsQuoted(ParameterText(h.substr(fieldStart, fieldEnd - fieldStart))) &&
      StartsField(h, fieldEnd + 1);
  std::string parameter = "; boundary=\"" + boundary + "\"";
  if (fieldEnd == std::string::npos || (addParameter && !takesParameter)) {
    // The field goes before the last field line after the last Content-Type
    // field, so that every field around it reads as before: the value of an
    // unknown field that the header's blank line ends has no line end, one that
    // another field follows has it. Only without such a line does it go last.
    std::size_t at = h.size();
    for (std::size_t k = fieldEnd == std::string::npos ? 0 : fieldEnd + 1; k < h.size();) {
      if (StartsField(h, k)) at = k;
      std::size_t eol = h.find('\n', k);
      k = eol == std::string::npos ? h.size() : eol + 1;
    }
    h.insert(at, "Content-Type: " + (type.empty() ? std::string("text") : type) + "/" +
                     (subtype.empty() ? std::string("plain") : subtype) + parameter + "\n");
  } else if (addParameter) {
    h.insert(fieldEnd, parameter);
  }
  return h;
}

// A line of the header text that would read otherwise than it did in the
// message keeps one NUL byte, which the scanner drops again, so that the burst
// note's header reads exactly as the message's did:
// - a line that starts with two hyphens and a boundary character (or a blank)
//   stood in the message with NUL bytes between them (the header is gathered up
//   to the first delimiter line): written as it is it would read as a delimiter
//   and end the header early; the NUL goes after the hyphens;
// - an empty line was a line of NUL bytes alone: written empty it would be the
//   blank line that ends the header;
// - a CR before the LF that ends a line was a CR on its own (the CR of a CR LF
//   is not kept): written as it is it would make a CR LF, whose CR is dropped.
std::string KeepLineKinds(const std::string& header) {
  std::string out;
  out.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool lineStart = i == 0 || header[i - 1] == '\n';
    if (lineStart && header[i] == '\n') out += '\0';
    if (header[i] == '\n' && i > 0 && header[i - 1] == '\r') out += '\0';
    out += header[i];
    if (lineStart && header.compare(i, 2, "--") == 0 && i + 2 < header.size()) {
      const unsigned char next = static_cast<unsigned char>(header[i + 2]);
      if (IsBoundaryChar(next) || next == ' ') {
        out += header[++i];
        out += '\0';
      }
    }
  }
  return out;
}

std::string LineValue(const char* text) {
  std::string v = text != nullptr ? text : "";
  for (char& c : v)
    if (c == '\n') c = ' ';
  std::size_t b = 0;
  std::size_t e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r')) --e;
  return v.substr(b, e - b);
}

std::string ContentIdLine(const char* id) {
  std::string v = id != nullptr ? id : "";
  for (char& c : v)
    if (c == '\n') c = ' ';
  // The parse takes the text between '<' and the first '>', or the whole text
  // when it does not begin with '<'.
  if (v.find('>') == std::string::npos) return "<" + v + ">";
  return LineValue(v.c_str());
}

std::string ReadContentId(const std::string& line) {
  std::string v = LineValue(line.c_str());
  if (v.empty() || v[0] != '<') return v;
  std::size_t close = v.find('>', 1);
  return v.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

std::string WritableType(const char* type) {
  std::string v = LineValue(type);
  for (char& c : v)
    if (c == '/') c = '-';
  // An empty type reads back as "text": the type of data of unknown kind is
  // written instead, as the subtype the parse gives such a part says.
  return v.empty() ? std::string("application") : v;
}

std::string WritableSubtype(const char* subtype) {
  std::string v;
  for (const char* p = subtype != nullptr ? subtype : ""; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > ' ' && c < 0x7f && c != ';') v += *p;
  }
  return v.empty() ? std::string("octet-stream") : v;
}

namespace {

// Reads a parameter as the Content-Type reader does: the piece runs to a ';'
// outside quotes (a backslash in quotes takes the next character along), loses
// blanks and tabs at its ends, its name runs to the first '=' and its value
// loses one pair of quotes around it. True when that gives `name` and `value`
// and the piece leaves no quote open for the pieces after it.
bool ReadsBackAs(const std::string& piece, const std::string& name, const std::string& value) {
  if (piece.find('\n') != std::string::npos || piece.empty() || piece.back() == '\r') return false;
  bool quoted = false;
  for (std::size_t k = 0; k < piece.size(); ++k) {
    if (quoted) {
      if (piece[k] == '\\' && k + 1 < piece.size()) {
        ++k;
      } else if (piece[k] == '"') {
        quoted = false;
      }
    } else if (piece[k] == '"') {
      quoted = true;
    } else if (piece[k] == ';') {
      return false;
    }
  }
  if (quoted) return false;
  std::size_t b = 0;
  std::size_t e = piece.size();
  while (b < e && (piece[b] == ' ' || piece[b] == '\t')) ++b;
  while (e > b && (piece[e - 1] == ' ' || piece[e - 1] == '\t')) --e;
  const std::string s = piece.substr(b, e - b);
  const std::size_t eq = s.find('=');
  if (eq == std::string::npos || s.compare(0, eq, name) != 0 || eq != name.size()) return false;
  std::string v = s.substr(eq + 1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v == value;
}

}  // namespace

std::string ParameterPiece(const std::string& name, const std::string& value) {
  for (const std::string& piece : {name + "=\"" + value + "\"", name + "=" + value})
    if (ReadsBackAs(piece, name, value)) return piece;
  return std::string();
}

std::string BurstNote(const std::string& header, const std::string& boundary,
                      const std::vector<BurstPart>& parts, bool blankLine,
                      const std::string& noteFacts) {
  std::string out = KeepLineKinds(header);
  // Two line ends: a blank line, and the line end that opens the first
  // delimiter; a blank line right before a delimiter would not end the header.
  // Without the blank line the first delimiter ends the header, and the value
  // of its last field keeps its line end, as a message has it whose header
  // the line end before a delimiter line ended.
  if (blankLine) out += "\n";
  std::string current = boundary;  // the boundary that ends the part before
  for (const BurstPart& p : parts) {
    out += "\n--" + current + "\n";
    // Each text as a parse gives it back; a parameter that no way of writing
    // gives back as it is stays out (the save records the part so).
    std::string line = "Content-Type: " + WritableType(p.type.c_str()) + "/" +
                       WritableSubtype(p.subtype.c_str()) + "; filename=\"" + p.fileBase + "\"";
    std::string own;
    for (const auto& [name, value] : p.params) {
      if (strcasecmp(name.c_str(), "filename") == 0) continue;
      std::string piece = ParameterPiece(name, value);
      if (piece.empty()) continue;
      if (strcasecmp(name.c_str(), "boundary") == 0) own = value;
      if (line.size() + 2 + piece.size() <= kMaxContentTypeLine) {
        line += "; " + piece;
      } else {
        out += line + ";\n";
        line = "\t" + piece;
      }
    }
    out += line + "\n";
    // A decoded part must not be decoded again by the next parse.
    if (p.decoded) {
      out += "Content-Transfer-Encoding: binary\n";
    } else if (p.encoding != nullptr) {
      out += "Content-Transfer-Encoding: " + LineValue(p.encoding) + "\n";
    }
    if (p.contentId != nullptr) out += "Content-ID: " + ContentIdLine(p.contentId) + "\n";
    if (p.description != nullptr) out += "Content-Description: " + LineValue(p.description) + "\n";
    out += DispositionLine(p);
    // What the lines above cannot give back as recorded.
    out += PartFactsField(p);
    // A multipart part with a boundary of its own is skipped up to a delimiter
    // of that boundary (a part past the depth a parse enters); every other part
    // to one of the note's, as a parse reads it also when its file is missing.
    const bool multipart = strcasecmp(WritableType(p.type.c_str()).c_str(), "multipart") == 0;
    current = multipart && UsableBoundary(own.c_str()) ? own : boundary;
  }
  out += "\n--" + current + "--\n";
  // After the close delimiter: no parse reads it as part of the message.
  out += noteFacts;
  return out;
}

std::string WithoutNuls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

std::string WithFileNuls(const std::string& header, const std::string& path,
                         bool* endsAtDelimiter) {
  if (endsAtDelimiter != nullptr) *endsAtDelimiter = false;
  const std::string text = WithoutNuls(header);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  std::vector<char> buffer(1 << 16);
  std::size_t fill = 0, at = 0;
  bool eof = false;
  // The next byte of the file, or -1 at its end.
  auto peek = [&]() -> int {
    if (at == fill && !eof) {
      fill = std::fread(buffer.data(), 1, buffer.size(), f);
      at = 0;
      if (fill == 0) eof = true;
    }
    return at < fill ? static_cast<unsigned char>(buffer[at]) : -1;
  };
  std::string out;
  out.reserve(text.size() + 16);
  bool pendingCr = false;  // a CR of the file not yet matched: the CR of a CR LF
  std::size_t i = 0;
  while (i < text.size()) {
    int c = peek();
    if (c == 0) {
      // A run of NULs reads as one: the scanner drops each of them alone.
      if (pendingCr) break;
      out += '\0';
      while (peek() == 0) ++at;
      continue;
    }
    const char g = text[i];
    if (pendingCr) {
      pendingCr = false;
      if (c != '\n' || g != '\n') break;
    } else if (c == '\r' && g == '\n') {
      pendingCr = true;
      ++at;
      continue;
    } else if (c != static_cast<unsigned char>(g)) {
      break;
    }
    out += g;
    ++at;
    ++i;
  }
  if (i == text.size() && endsAtDelimiter != nullptr) {
    // The header's last line end, then a line end and two hyphens: no blank
    // line ended the header, the delimiter line after that line end did.
    if (peek() == '\r') ++at;
    bool delimiter = peek() == '\n';
    for (int k = 0; delimiter && k < 2; ++k) {
      ++at;
      delimiter = peek() == '-';
    }
    *endsAtDelimiter = delimiter;
  }
  std::fclose(f);
  // The line feed that ends the text may be the parse's own (a header that
  // ends at the end of the file).
  if (i + 1 == text.size() && text[i] == '\n') {
    out += '\n';
    ++i;
  }
  return i == text.size() ? out : text;
}

namespace {

// The lines of a file, each cut to the first kKept bytes (a line of a
// message may be of any length; what is looked for is near its start),
// without their line end.
class LineReader {
 public:
  static constexpr std::size_t kKept = 4096;
  explicit LineReader(int fd) : fd_(fd) {}
  bool Next(std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (end_) break;
        ssize_t n;
        do {
          n = read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          end_ = true;
          break;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buffer_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t n = nl != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(nl) - start)
                                : len_ - pos_;
      if (line->size() < kKept) line->append(start, std::min(n, kKept - line->size()));
      pos_ += n;
      if (nl != nullptr) {
        ++pos_;
        break;
      }
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
  }

 private:
  int fd_;
  char buffer_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The value of the `filename` parameter of a Content-Type field's value, ""
// when it has none: parameters split at ';' outside quotes, one pair of quotes
// taken off the value.
std::string FilenameParameter(const std::string& value) {
  std::size_t start = value.find(';');
  while (start != std::string::npos) {
    std::size_t end = start + 1;
    bool quoted = false;
    while (end < value.size() && (quoted || value[end] != ';')) {
      if (value[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string param = value.substr(start + 1, end - start - 1);
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos) {
      std::string name = param.substr(0, eq);
      std::string v = param.substr(eq + 1);
      auto trim = [](std::string& t) {
        const std::size_t a = t.find_first_not_of(" \t\r\n");
        const std::size_t b = t.find_last_not_of(" \t\r\n");
        t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
      };
      trim(name);
      trim(v);
      if (strcasecmp(name.c_str(), "filename") == 0) {
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    }
    start = end < value.size() ? end : std::string::npos;
  }
  return std::string();
}

// Whether `name` is a part file name of the note whose file name starts with
// `stem` ("00000042"): "<stem>.<digits>.<extension>", as a save names them.
bool PartFileOf(const std::string& name, const std::string& stem) {
  if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != '.' || name.find('/') != std::string::npos)
    return false;
  std::size_t p = stem.size() + 1;
  const std::size_t digits = p;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
  return p > digits && p + 1 < name.size() && name[p] == '.';
}

}  // namespace

// The part files that the note file at `path` names: the `filename`
// parameters of the Content-Type fields of its part headers (the lines after
// a line that starts with "--", up to a blank line) that are part file names
// of this note. A burst note names every part's file so; a message that was
// never burst names none.
// Each with the part's type ("application/pdf"), as its header says.
std::vector<std::pair<std::string, std::string>> NamedPartFiles(const std::string& path,
                                                                const std::string& stem) {
  std::vector<std::pair<std::string, std::string>> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return out;
  LineReader lines(fd);
  std::string line;
  std::string field;  // the Content-Type field of the part header being read, unfolded
  bool inPartHeader = false;
  bool inContentType = false;
  auto endField = [&] {
    if (inContentType) {
      const std::string value = field.substr(field.find(':') + 1);
      const std::string name = FilenameParameter(value);
      std::string type = value.substr(0, value.find(';'));
      const std::size_t a = type.find_first_not_of(" \t");
      const std::size_t b = type.find_last_not_of(" \t");
      type = a == std::string::npos ? std::string() : type.substr(a, b - a + 1);
      bool seen = false;
      for (const auto& named : out) seen = seen || named.first == name;
      if (PartFileOf(name, stem) && !seen) out.emplace_back(name, type);
    }
    inContentType = false;
    field.clear();
  };
  while (lines.Next(&line)) {
    if (!inPartHeader) {
      inPartHeader = line.compare(0, 2, "--") == 0;
      continue;
    }
    if (inContentType && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (field.size() < LineReader::kKept) field += line;
      continue;
    }
    endField();
    if (line.empty()) {
      inPartHeader = false;
    } else if (StartsWithNoCase(line, "content-type:")) {
      inContentType = true;
      field = line;
    }
  }
  endField();
  close(fd);
  return out;
}

std::string ReadFileHeader(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::string();
  std::string out;
  std::string line;
  while (out.size() < kMaxHeaderRead && std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace persist

}  // namespace mimeburst

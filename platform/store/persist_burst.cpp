// The burst form of a note file: the note's header, then for each part a
// delimiter line and the part's header naming the part file, then the close
// delimiter. A parse of this form finds every part as burst, in order, and
// reads none of their bytes from the note.
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/persist_db.h"

namespace persist {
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

std::string ContentId(const char* id) {
  std::string v = OneLine(id);
  // The parse takes the text between '<' and the first '>', or the whole text
  // when it does not begin with '<'.
  if (v.find('>') == std::string::npos) return "<" + v + ">";
  return v;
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

// True at the end of the text, or where a line starts with a field name (a
// run of letters and hyphens) and its colon, as the scanner reads one.
bool StartsField(const std::string& text, std::size_t at) {
  if (at >= text.size()) return true;
  std::size_t k = at;
  auto nameChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  };
  while (k < text.size() && nameChar(text[k])) ++k;
  return k > at && k < text.size() && text[k] == ':';
}

// A parameter value as it can stand between quotes: the parameter parser
// keeps quotes and backslashes inside a value as they are, so a quote of the
// value, or a backslash before the closing quote, would end the value early or
// never, and the parameters after it (the part's own boundary) would be lost.
std::string QuotableValue(const std::string& value) {
  if (!EndsQuoted("\"" + value + "\"")) return value;  // reads back as it is
  std::string out;
  for (char c : value)
    if (c != '"') out += c;
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string BurstHeader(const std::string& header, const std::string& type,
                        const std::string& subtype, const std::string& boundary,
                        bool addParameter) {
  std::string h = header;
  // One LF ends the header text; the blank line is the note's to write.
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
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
      !EndsQuoted(h.substr(fieldStart, fieldEnd - fieldStart)) && StartsField(h, fieldEnd + 1);
  std::string parameter = "; boundary=\"" + boundary + "\"";
  if (fieldEnd == std::string::npos || (addParameter && !takesParameter)) {
    h += "Content-Type: " + (type.empty() ? std::string("text") : type) + "/" +
         (subtype.empty() ? std::string("plain") : subtype) + parameter + "\n";
  } else if (addParameter) {
    h.insert(fieldEnd, parameter);
  }
  return h;
}

// The header text of a note holds a line that starts with two hyphens and a
// boundary character only when NUL bytes stood between them in the message
// (the header is gathered up to the first delimiter line, and the scanner drops
// NUL bytes). Written back as it is, such a line would read as a delimiter and
// end the header early; one NUL after the hyphens keeps it the text it was, and
// the scanner drops that NUL again, so the header reads exactly as before.
std::string KeepNonDelimiterLines(const std::string& header) {
  std::string out;
  out.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    out += header[i];
    const bool lineStart = i == 0 || header[i - 1] == '\n';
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

std::string BurstNote(const std::string& header, const std::string& boundary,
                      const std::vector<BurstPart>& parts) {
  std::string out = KeepNonDelimiterLines(header);
  // Two line ends: a blank line, and the line end that opens the first
  // delimiter; a blank line right before a delimiter would not end the header.
  out += "\n";
  std::string current = boundary;  // the boundary that ends the part before
  for (const BurstPart& p : parts) {
    out += "\n--" + current + "\n";
    std::string line = "Content-Type: " + OneLine(p.type.c_str()) + "/" +
                       OneLine(p.subtype.c_str()) + "; filename=\"" + p.fileBase + "\"";
    std::string own;
    for (const auto& [name, value] : p.params) {
      if (strcasecmp(name.c_str(), "filename") == 0) continue;
      if (strcasecmp(name.c_str(), "boundary") == 0) own = value;
      std::string piece =
          OneLine(name.c_str()) + "=\"" + QuotableValue(OneLine(value.c_str())) + "\"";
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
      out += "Content-Transfer-Encoding: " + OneLine(p.encoding) + "\n";
    }
    if (p.contentId != nullptr) out += "Content-ID: " + ContentId(p.contentId) + "\n";
    if (p.description != nullptr) out += "Content-Description: " + OneLine(p.description) + "\n";
    // A part with a boundary of its own is skipped up to a delimiter of that
    // boundary (a nested multipart part); every other part to one of the note's.
    current = UsableBoundary(own.c_str()) ? own : boundary;
  }
  out += "\n--" + current + "--\n";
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

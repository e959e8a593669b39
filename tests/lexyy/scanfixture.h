// A parse context over an in-memory note for driving the header scanner, with a
// source that serves the note in reads of a chosen size, counts the calls, and
// fails a chosen read.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "LEXYY.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "testsupport.h"

using namespace mimeburst;

namespace lexyytest {

constexpr long kHandle = 41;  // the scanner's name of its input

// Serves the note in reads of a chosen size, counts the calls, and fails a
// chosen read.
class FakeSource : public MIMESource {
 public:
  FakeSource(std::string note, long readSize) : data(std::move(note)), chunk(readSize) {}

  long MIMESourceRead(char* buffer, long max) noexcept override {
    ++reads;
    if (max > largestAsked) largestAsked = max;
    if (buffer == nullptr || max <= 0) {
      badCalls++;
      return 0;
    }
    if (failRead != 0 && reads == failRead) return -1;
    long n = max < chunk ? max : chunk;
    long left = static_cast<long>(data.size() - pos);
    if (n > left) n = left;
    memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return n;
  }
  long MIMESourceRewind() noexcept override {
    pos = 0;
    return 0;
  }

  std::string data;
  size_t pos = 0;
  long chunk;
  int failRead = 0;  // this read (1 = the first) fails
  int reads = 0;
  int badCalls = 0;  // reads with no buffer or no room
  long largestAsked = 0;
};

// A context set up as the parse driver sets one up.
class Scan {
 public:
  explicit Scan(std::string data, long chunk = kScanReadSize)
      : source(new FakeSource(std::move(data), chunk)) {
    ctx = static_cast<ParseContext*>(calloc(1, sizeof(ParseContext)));
    ctx->yyin = kHandle;
    ctx->yy_init = 1;
    ctx->source = source;
    ScanBuffer* b = yy_create_buffer(ctx, kHandle, kScanBufferSize);
    yy_switch_to_buffer(ctx, b);
    yy_load_buffer_state(ctx);
    ctx->yyleng = 0;
  }
  ~Scan() {
    yy_delete_buffer(ctx, ctx->yy_current_buffer);
    delete source;
    free(ctx);
  }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  void Switches(int blanks, int newlines, int fold) {
    ctx->skipBlanks = blanks;
    ctx->skipNewlines = newlines;
    ctx->foldCRLF = fold;
  }

  // The next token. Records whether its text stood in the buffer, ended by a NUL.
  int Next() {
    int code = yylex(ctx);
    const ScanBuffer* b = ctx->yy_current_buffer;
    bool inPlace = b != nullptr && ctx->yytext >= b->yy_ch_buf && ctx->yyleng >= 0 &&
                   ctx->yytext + ctx->yyleng <= b->yy_ch_buf + b->yy_buf_size + 1 &&
                   ctx->yytext[ctx->yyleng] == '\0';
    if (!inPlace) textOutOfPlace = true;
    if (code == 0 && ctx->yyleng != 0) textOutOfPlace = true;
    return code;
  }
  std::string Text() const { return std::string(ctx->yytext, static_cast<size_t>(ctx->yyleng)); }

  ParseContext* ctx;
  FakeSource* source;
  bool textOutOfPlace = false;
};

// A token as the tables write it: the text of an ANYCHAR, NAME(text) for the
// others; control characters escaped.
inline std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 32 || c >= 127) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

inline std::string Render(int code, const std::string& text) {
  if (code == ANYCHAR) return Escape(text);
  std::string name = yy_token_name(code);
  name = name.substr(0, name.find(' '));
  return name + "(" + Escape(text) + ")";
}

// All tokens to the end of the input, joined by '|'.
inline std::string Tokens(Scan& s, int limit = 1 << 24) {
  std::string out;
  for (int i = 0; i < limit; ++i) {
    int code = s.Next();
    if (code == 0) break;
    if (!out.empty()) out += "|";
    out += Render(code, s.Text());
  }
  return out;
}

}  // namespace lexyytest

// The header scanner: turns the characters of a note file, read through the
// mail store, into tokens for the parse driver: header field names at a line
// start, delimiter lines, the blank line that ends a header, and everything
// else as plain text. All of its state lives in the ParseContext of the parse
// (PARSECTX.h) and in the one ScanBuffer that the context owns.
//
// Log messages go to the source "LEXYY".
#pragma once

#include <cstdint>

namespace mimeburst {

struct ParseContext;

// Token codes. 0 is the end of the input.
enum : int {
  ANYCHAR = 257,
  APPARENTLY_TO = 258,
  BCC = 259,
  CC = 260,
  CONTENT_DESCRIPTION = 261,
  CONTENT_ENCODING = 262,
  CONTENT_ID = 263,
  CONTENT_TYPE = 264,
  DATE = 265,
  DELIMITER_BEGIN = 266,
  DELIMITER_END = 267,
  EOH = 268,
  FROM = 269,
  IMPORTANCE = 270,
  MIME_VERSION = 271,
  REPLY_TO = 272,
  SENDER = 273,
  SENSITIVITY = 274,
  SUBJECT = 275,
  TEXTCHAR = 276,  // reserved: never returned
  TO = 277,
  UNKNOWN_FIELD_NAME = 278,
  XIMPORTANCE = 279,
  XMAILER = 280,
  XSENSITIVITY = 281,
};

// Capacity of the parse buffer, and the most characters asked of one store read.
constexpr int32_t kScanBufferSize = 16384;
constexpr int32_t kScanReadSize = 8192;

// The scanner's buffer record.
struct ScanBuffer {
  int32_t yy_input_file;  // store file handle the buffer is filled from
  char* yy_ch_buf;        // owned: yy_buf_size + 2 bytes
  char* yy_buf_pos;       // where scanning resumes when the buffer is made current
  int32_t yy_buf_size;    // capacity for characters, not counting the two end marks
  int32_t yy_n_chars;     // characters held, counting slot 0, not the end marks
  uint8_t yy_eof_status;  // 0 not seen, 1 seen with a token pending, 2 done
};

// Largest token (with its look-ahead) that the scanner grows its buffer for.
// The matcher never looks further than that past a token's start: a longer run
// of blanks comes as several ANYCHAR tokens, and a longer run of field-name or
// boundary characters is not a field name or a delimiter but text, so the whole
// note is always read. Default 1 MiB; a process-wide setting.
// A token that fits the buffer as created is always scanned whole, whatever the
// setting; the buffer grows by doubling, so it stays within about twice the
// longest token of the parse. Push-back grows the buffer under the same bound;
// past it "scanner error: push-back overflow" is logged (once), the character
// is dropped, nothing more is read, and what the buffer holds is still scanned.
// A value below 1 restores the default.
void yy_set_max_token_size(int32_t bytes) noexcept;
int32_t yy_query_max_token_size() noexcept;

// A new buffer of `size` characters (below 1: kScanBufferSize) for `file`,
// initialised as by yy_init_buffer; null when memory cannot be had, logged as
// "LexYY  out of dynamic memory in yy_create_buffer()" (level 5).
ScanBuffer* yy_create_buffer(ParseContext* ctx, int32_t file, int32_t size) noexcept;
// Frees the buffer; the context is left without one if it was current.
void yy_delete_buffer(ParseContext* ctx, ScanBuffer* b) noexcept;
// Drops everything the buffer held and makes it read `file` from a line start.
void yy_init_buffer(ScanBuffer* b, int32_t file) noexcept;
void yy_switch_to_buffer(ParseContext* ctx, ScanBuffer* b) noexcept;
void yy_load_buffer_state(ParseContext* ctx) noexcept;
// Drops what was read and pushed back; the next yylex reads `file` (0: yyin) from
// its current position, at a line start.
void yyrestart(ParseContext* ctx, int32_t file) noexcept;
// Pushes `ch` back in front of the unread input. When more characters are
// pushed back than the current token had, the token becomes empty.
void unput(ParseContext* ctx, int ch) noexcept;
// Keeps the first n characters of the current token and gives the rest back;
// n is taken within 0 to yyleng. Returns n.
int yyless(ParseContext* ctx, int n) noexcept;
// The next token code; its text is ctx->yytext (NUL-terminated in the buffer),
// its length ctx->yyleng. 0 at the end of the input, and on every call after
// (without reading the store again) until yyrestart. Reads go through
// ctx->source in blocks of at most kScanReadSize; a failed read is logged
// ("LexYY  MailStoreRead in scanner failed", level 5) and taken as the end of
// the input. Never ends the process. A NUL of the data is dropped (header
// text never holds one) unless ctx->keepNuls is 1: then it is an ANYCHAR of its
// own, as a body that is copied keeps the sender's bytes.
int yylex(ParseContext* ctx) noexcept;
// For copying a body: with skipBlanks off, returns as one ANYCHAR token the
// longest stretch of characters, from the scan position on and within what the
// buffer already holds, that successive yylex calls would return as tokens
// other than delimiter lines, their texts joined (a NUL that yylex drops ends
// the stretch); with skipNewlines and foldCRLF off too, the stretch runs over
// line ends that cannot start a delimiter line. Where there is no such stretch
// it is yylex. The text after the stretch, and every token after it, are those
// yylex would give.
int yylex_text(ParseContext* ctx) noexcept;
// Text of a token code for log messages ("EOH 268", "[end of file]", ...). The
// text is constant or lives in per-thread storage valid until the next call on
// the same thread.
const char* yy_token_name(int code) noexcept;

}  // namespace mimeburst

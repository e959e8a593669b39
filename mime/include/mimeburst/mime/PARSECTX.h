// The state of one parse, shared by the parse driver (MIMEPRSE) and the header
// scanner (LEXYY). It has a header of its own so that the scanner sees the
// context without the MIME class and the driver's interface.
#pragma once

#include <cstdint>

#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

struct ScanBuffer;

// Why a parse could not read or write the note completely.
enum class ParseFailure : uint8_t {
  None,
  ScanBufferFull,  // a token outgrew the largest scanner buffer
  PushBackLost,    // a pushed-back character found no room
  NoteRead,        // a read of the note file failed
  PartObject,      // a part object could not be made
  PartFileName,    // no file name could be made for a part
  PartWrite,       // a write to a part file failed
  PartClose,       // a part file could not be closed
  Memory,          // memory ran short (MemoryRanShort)
};

// A short text for the log.
inline const char* ParseFailureText(ParseFailure failure) noexcept {
  switch (failure) {
    case ParseFailure::None:
      return "none";
    case ParseFailure::ScanBufferFull:
      return "a token outgrew the scanner's buffer";
    case ParseFailure::PushBackLost:
      return "a pushed-back character was lost";
    case ParseFailure::NoteRead:
      return "a read of the note file failed";
    case ParseFailure::PartObject:
      return "a part object could not be made";
    case ParseFailure::PartFileName:
      return "no file name could be made for a part";
    case ParseFailure::PartWrite:
      return "a write to a part file failed";
    case ParseFailure::PartClose:
      return "a part file could not be closed";
    case ParseFailure::Memory:
      return "memory ran short";
  }
  return "unknown";
}

// The state of one parse, from MIMEBeginParse to MIMEEndParse. The scanner keeps
// all of its state here and in the buffer.
struct ParseContext {
  ScanBuffer* yy_current_buffer;  // owned; freed by MIMEEndParse
  char yy_hold_char;              // the character displaced by the NUL after yytext
  int32_t yy_n_chars;             // characters in the current buffer
  char* yytext;                   // into the buffer; not owned
  int32_t yyleng;
  int32_t yyin;                     // the scanner's name of its input; the source reads it
  char* yy_c_buf_p;                 // scan position; into the buffer
  int32_t yy_init;                  // 1 until the scanner's first call
  int32_t yy_start;                 // 0 at creation, 1 from the first call on
  int32_t skipBlanks;               // 1: runs of blanks are dropped
  int32_t skipNewlines;             // 1: line feeds are dropped
  int32_t foldCRLF;                 // 1: CR LF is read as LF
  int32_t keepNuls;                 // 1: a NUL of the data is text (body bytes); else dropped
  Environment ev;                   // zero at creation
  MIMESource* source;               // the message; closed by MIMEEndParse
  int32_t ownsSource;               // 1: MIMEEndParse also deletes the source
  const MIMEParseOptions* options;  // never null; the caller's or the defaults
  long partLimit;                   // the most parts kept (0: no limit)
  long headerLimit;                 // the most bytes of a header text held (0: no limit)
  // Set when a read of the note failed or a part did not reach its file whole
  // (zero at creation). Such a parse does not save the note: a burst note
  // written from it would lose what was not read or not written.
  int32_t incomplete;
  ParseFailure failure;  // the first cause of `incomplete`; None while it is 0
  // Owned: the file that holds the whole body of a multipart or burst body in
  // which no delimiter line was found (null otherwise). The body routine that
  // makes it the body's one part takes it; MIMEEndParse removes one left over.
  char* wholeBody;
};

// Marks the parse incomplete, keeping the first cause.
inline void MarkIncomplete(ParseContext* ctx, ParseFailure why) noexcept {
  ctx->incomplete = 1;
  if (ctx->failure == ParseFailure::None) ctx->failure = why;
}

}  // namespace mimeburst

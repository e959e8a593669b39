// The state of one parse, shared by the parse driver (MIMEPRSE) and the header
// scanner (LEXYY). It has a header of its own so that the scanner sees the
// context without the MIME class and the driver's interface.
#pragma once

#include <cstdint>

#include "krt/krt.h"
#include "mime/LEXYY.h"
#include "store/store.h"

// The state of one parse, from MIMEBeginParse to MIMEEndParse. The scanner keeps
// all of its state here and in the buffer.
struct ParseContext {
  ScanBuffer* yy_current_buffer;  // owned; freed by MIMEEndParse
  char yy_hold_char;              // the character displaced by the NUL after yytext
  int32_t yy_n_chars;             // characters in the current buffer
  char* yytext;                   // into the buffer; not owned
  int32_t yyleng;
  int32_t yyin;          // the note file's store handle; closed by MIMEEndParse
  char* yy_c_buf_p;      // scan position; into the buffer
  int32_t yy_init;       // 1 until the scanner's first call
  int32_t yy_start;      // 0 at creation, 1 from the first call on
  int32_t skipBlanks;    // 1: runs of blanks are dropped
  int32_t skipNewlines;  // 1: line feeds are dropped
  int32_t foldCRLF;      // 1: CR LF is read as LF
  Environment ev;        // zero at creation
  SSESSION* session;     // owned; the scanner's store calls go through it
  // Set when a read of the note failed or a part did not reach its file whole
  // (zero at creation). Such a parse does not save the note: a burst note
  // written from it would lose what was not read or not written.
  int32_t incomplete;
};

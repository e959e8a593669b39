// The parse driver: reads a message from a source (MIMESOURCE.h; for the
// store's parse, a note file opened through the store), drives the header
// scanner, hands header fields to a MIME object, splits the body into part
// files and hands every part to MIMEProcessBodyPart. Log messages go to the
// source "MIMEPRSE".
#pragma once

#include <cstdint>

#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "mimeburst/mime/PARSECTX.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

struct ScanBuffer;

// Parses one note file of a store into pMIME's note (the store's parse, in
// the library mimeburst::mime, which links the store: the note file is read
// through the store, and a burst note's parts are found in its part files).
// Returns the number of body parts made (at most 32767: a note with more parts
// still has every part stored, and the count stays at 32767), -1 for an
// invalid header (no From address), 0 when the parse cannot be started.
// Closes the file on every path.
short MIMEParse(MIME* pMIME, const char* pszNoteFile, int32_t fAnnounce) noexcept;
// Opens the note file through the store and makes a context; null (logged)
// when the file cannot be opened or memory cannot be had (then nothing is
// left open or allocated). pMIME is not used and may be null. In
// mimeburst::mime, as MIMEParse.
ParseContext* MIMEBeginParse(MIME* pMIME, const char* pszNoteFile) noexcept;

// Makes a context that reads `source` with `options` (null: the defaults; the
// object must outlive the context). A non-zero `ownsSource` gives the source
// to the context, which deletes it. Null (logged) when memory cannot be had;
// the source is then closed (and deleted when owned).
ParseContext* MIMEBeginParseSource(MIMESource* source, int32_t ownsSource,
                                   const MIMEParseOptions* options) noexcept;
// Parses the header and the body of the context's message into pMIME's note
// and ends the parse (MIMEEndParse). Returns the real number of body parts,
// -1 for an invalid header.
int32_t MIMEParseWith(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce) noexcept;
// Reads the header into pMIME's note. 1 valid, 0 invalid. The look past the
// blank line that ends the header (does a split header go on?) consumes
// nothing: an unburst body starts right after the blank line, its leading
// empty lines and indentation included.
int32_t MIMEParseHeader(MIME* pMIME, ParseContext* ctx, int32_t fSkip) noexcept;
// Parses the body; returns the number of parts.
short MIMEParseBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce, uint32_t ulLevel) noexcept;
// Closes the source (and deletes it when the context owns it) and frees the
// context. Always 0.
int32_t MIMEEndParse(ParseContext* ctx) noexcept;

// The header text from the scan position to the blank line: a new text. The
// readers' texts start at 512 bytes and double; when one cannot grow (logged at
// level 5) the text gathered so far is returned and the rest is read past.
char* MIMEGetFullHeader(ParseContext* ctx) noexcept;
// The value of the field whose name was just scanned: a new text, never null.
char* MIMEParseFieldValue(ParseContext* ctx) noexcept;
// Splits a multipart (or burst single-part) body into parts. A part is read as
// burst only when its filename parameter is a plain file name of a part file of
// this very note beside the note file (the store decides); any other filename is
// logged at level 4 with the reason and the part is read from the note like an
// unburst one. A part object that cannot be made is logged at level 5 and its
// text is read past up to the next delimiter; the parse goes on.
short MIMEParseMultiPartBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce,
                             int32_t ulLevel) noexcept;
short MIMEParseSinglePartBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce) noexcept;

// Gives a stored note part back the description its part header carries in the
// note file. 0 found and copied, 1 not.
int MIMEParseNotePart(HANDLE* noteHandle, NPDATA* notePart) noexcept;

}  // namespace mimeburst

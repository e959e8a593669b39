// Rebuilding the records of a stored note from its note file: the function
// that the store's recovery and reindex are given (store/catalog.h), since the
// store itself cannot read a message.
#pragma once

#include "mimeburst/store/store.h"

namespace mimeburst {

// Parses the note file of note `id` of `session`'s store again with
// MIMENOTEParse and saves the note: a burst note finds its parts in the part
// files it names, a note file that was never burst is burst now. `context`
// is not used. 0 on success, else the save's error code.
long MIMENOTERebuildNote(Environment* ev, SSESSION* session, long id, const char* noteFile,
                         void* context) noexcept;

// The same, for a caller that has the digest of the note file's bytes (the
// SHA-256 in 64 hex digits, and the size): a note file that is still the
// message as imported (never burst: a note without parts, one kept whole over
// the part limit, one whose import was cut short) records it as the digest of
// the message; a burst note keeps the one it recorded itself.
long MIMENOTERebuildNoteWithDigest(Environment* ev, SSESSION* session, long id,
                                   const char* noteFile, const char* sha256,
                                   long long size) noexcept;

}  // namespace mimeburst

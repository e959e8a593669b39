// The notes that MailStoreNewNote made and that are not saved yet (not part
// of the store's interface): the file that holds each one's message, what
// its save is to do with it, and the message's digest, taken as the parse
// reads the file through the store's session.
#pragma once

#include <string>

#include "mimeburst/store/content.h"

namespace mimeburst {

namespace persist {

// What the save of a new note needs to know of it.
struct NewNoteInfo {
  std::string source;  // the file of the message, as the caller named it
  MailStoreNewNoteOptions options;
};

// Registers a note made by MailStoreNewNote; false when memory ran short.
bool AddNewNote(const void* note, const std::string& source,
                const MailStoreNewNoteOptions& options) noexcept;
// Forgets it: its save completed, or the note is gone.
void ForgetNewNote(const void* note) noexcept;
// True, with *info, when the note is a new note not saved yet.
bool FindNewNote(const void* note, NewNoteInfo* info);
// The digest of the note's message (64 hex digits) and its size: from the
// parse's reads where they took the whole file in order, else from a read of
// the rest now. "" when the file cannot be read.
std::string NewNoteDigest(const void* note, long long* size);

// The reads of the store's session, which take the digest: a file opened for
// reading that is the message of a new note, the bytes read from it (at the
// position the handle is at), a move of the position, its close.
void SourceOpened(const char* path, long handle) noexcept;
void SourceRead(long handle, const char* bytes, long count, bool atEnd) noexcept;
void SourcePositioned(long handle, long offset, long origin) noexcept;
void SourceClosed(long handle) noexcept;

}  // namespace persist

}  // namespace mimeburst

// What a note was imported from: the digest and size of the message's bytes,
// by which an import finds a message that the store already holds, and the
// message itself when it is kept (for a server that gives the original bytes
// back, or checks a signature over them).
#pragma once

#include "mimeburst/store/store.h"

namespace mimeburst {

// Records that the note `id` was imported from `size` bytes of the SHA-256
// digest `sha256` (64 hex digits). Replaces what was recorded for the note.
// 0 on success, else an error code.
long MailStoreRecordContent(Environment* ev, SSESSION* session, long id, const char* sha256,
                            long long size) noexcept;

// The lowest id of a stored note imported from bytes of that digest and size;
// 0 when there is none (a store without a database has none), -1 when the
// database cannot be read.
long MailStoreFindContent(Environment* ev, SSESSION* session, const char* sha256,
                          long long size) noexcept;

// The message as imported, kept beside its note: "<stem>.0.eml" beside the
// note file "<stem>.msg" (part 0, the whole message: one of the note's files
// for MailStoreQueryIsPartOfNote, so that whatever removes the note's files
// removes it too). A new text (free it), or null for a name that is not a
// note file's.
char* MailStoreOriginalFileName(const char* noteFile) noexcept;

// Keeps a copy of the note's file as it is now beside it, under the name
// above; called between MailStoreImportNote and the parse, the copy holds
// the message byte for byte as imported. 0 on success, else an error code.
long MailStoreKeepOriginal(Environment* ev, SSESSION* session, NOTE* note) noexcept;

// Asked by the save of a note that MailStoreNewNote made, before it writes
// anything, with the digest of the message (64 hex digits) and its size: 0
// lets the save go on; an id above 0 (of a note that holds those bytes
// already) stops it, and VQOBJSave then returns EEXIST without a file made or
// a line logged; -1 (the store could not be read) fails it with EIO. Asked
// again by every later save of the note until one completes.
typedef long (*MailStoreContentCheck)(Environment* ev, const char* sha256, long long size,
                                      void* context);

struct MailStoreNewNoteOptions {
  MailStoreContentCheck check = nullptr;  // null: none
  void* context = nullptr;
  // The save keeps the message as "<stem>.0.eml" too: a hard link to the
  // file where it is a private file of the store's file system, else a copy.
  bool keepOriginal = false;
};

// A new note of the store from the message in the file at `path`, which is
// read once, by the parse: MIMENOTEParse(note, path, ...). No copy of the
// message is made: the store claims the note's id (its note file is empty
// until the save), the parse takes the message's digest as it reads the
// file, and the save writes the note file once, in its burst form (the
// message as it came where it is not burst), beside its part files, and
// reports it saved once all of them are on disk. Until then a crash leaves
// nothing that the next open keeps. The file must stay as it is until the
// save; a note freed unsaved leaves its empty note file to
// MailStoreDiscardImport or the next open. Null with *why set on failure, as
// MailStoreImportNote.
NOTE* MailStoreNewNote(Environment* ev, SSESSION* session, const char* path,
                       const MailStoreNewNoteOptions* options,
                       MailStoreImportFailure* why = nullptr) noexcept;

// The kept original of the stored note `id`: a new text (free it) naming its
// file, or null when the note has none (or is not stored).
char* MailStoreQueryOriginal(Environment* ev, SSESSION* session, long id) noexcept;

}  // namespace mimeburst

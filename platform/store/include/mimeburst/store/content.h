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

// The kept original of the stored note `id`: a new text (free it) naming its
// file, or null when the note has none (or is not stored).
char* MailStoreQueryOriginal(Environment* ev, SSESSION* session, long id) noexcept;

}  // namespace mimeburst

// What a note was imported from: the digest and size of the message's bytes,
// by which an import finds a message that the store already holds.
#pragma once

#include "mimeburst/store/store.h"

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

// Reading back what the store holds: the list of stored notes from the index
// database, without opening the note files. A stored note with all its records
// comes from SSESSION::MailStoreOpenNote.
#pragma once

#include "store/store.h"

struct StoreNoteSummary {
  long id;               // store id
  const char* noteFile;  // full path of the note file
  const char* date;      // RFC 822 date text, or null
  const char* from;      // first From address as text, or null
  const char* subject;   // or null
  long partCount;        // parts recorded at the last save (-1 when unknown)
};

// Calls fn for every stored note of the session's store, in id order. The texts
// are valid during the call only. Returns the number of notes listed, -1 when
// the database cannot be read (a store without a database lists 0 notes).
long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept;

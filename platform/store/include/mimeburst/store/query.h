// Choosing stored notes from the index database: the filters of a listing
// and a search by text. Every text is bound as a parameter; LIKE patterns
// have their wildcards escaped, so a text is matched as it stands.
#pragma once

#include "mimeburst/store/catalog.h"

namespace mimeburst {

// The longest text a filter matches, in bytes, each '%', '_' and '\\' counted
// twice: SQLite matches LIKE patterns of at most 50,000 bytes (the text, its
// escapes and a '%' at each end), and a PostgreSQL index takes what SQLite
// takes, so that a query means the same on both.
constexpr long kMailStoreMaxMatchText = 49998;

// A filter that is not set (a null text, a false flag) lets every note pass.
// Texts are matched as substrings, ASCII letters case-blind (other bytes as
// they are).
struct StoreNoteFilter {
  const char* from = nullptr;     // a From address of the note: its text, name or addr-spec
  const char* subject = nullptr;  // the subject
  const char* type = nullptr;     // "type/subtype", "type/*" or "type": the type of any part
  bool hasSince = false;
  long long since = 0;  // the note's date at or after this (seconds since 1970, UTC)
  bool hasUntil = false;
  long long until = 0;         // the note's date before this
  bool hasAttachment = false;  // a part with a file name
  // The subject, any address of the note, or the file name of an attachment.
  const char* text = nullptr;
};

// Calls fn for every stored note that passes the filter (null: every note),
// in id order, as MailStoreListNotes does. A date filter leaves out notes
// without a date. Returns the number of notes listed, -1 when the database
// cannot be read (a store without a database lists 0 notes) or, with errno
// E2BIG, when a text is longer than kMailStoreMaxMatchText.
long MailStoreListNotesWhere(Environment* ev, SSESSION* session, const StoreNoteFilter* filter,
                             void (*fn)(const StoreNoteSummary* note, void* context),
                             void* context) noexcept;

}  // namespace mimeburst

// Searching the stored notes with a query as mail readers write them:
//
//   invoice from:maria "quarterly report" -draft
//   subject:agenda AND (date:2026-01-01..2026-03-31 OR has:attachment)
//   mime:image/* size:>1M filename:*.pdf id:1234@example.org
//
// Bare words and "quoted phrases" are looked for in the subject and the text
// of the text parts, from:, to:, cc:, bcc:, subject: and body: in one of
// those, through the full-text index of the store's index database (FTS5 in
// SQLite, a tsvector and its GIN index in PostgreSQL). docs/search.md has the
// whole language. No text of a query becomes SQL: every value is a bound
// parameter, and the full-text engine's own query is written with each word
// quoted.
#pragma once

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/query.h"

namespace mimeburst {

// A query read from its text.
struct StoreQuery;

// Where a query's text cannot be read, and why.
struct StoreQueryError {
  long position = 0;  // of the character (from 1) where it goes wrong; 0: no place
  char message[240] = {};
};

// Reads the text of a query. Relative dates (date:7d..) count back from `now`
// (seconds since 1970). Null with *error set when the text cannot be read,
// or when memory cannot be had (position 0). Free with MailStoreFreeQuery.
StoreQuery* MailStoreParseQuery(const char* text, long long now, StoreQueryError* error) noexcept;
void MailStoreFreeQuery(StoreQuery* query) noexcept;

// The order of the notes a search gives.
enum StoreSearchSort : int {
  kSearchById = 0,      // by store id, as MailStoreListNotes lists them
  kSearchNewest = 1,    // by date, newest first; notes without a date last
  kSearchOldest = 2,    // by date, oldest first; notes without a date last
  kSearchRelevance = 3  // best match of the query's words first (bm25, ts_rank), then newest
};

struct StoreSearch {
  const StoreQuery* query = nullptr;        // null: every note
  const StoreNoteFilter* filter = nullptr;  // the listing's filters too; null: none
  int sort = kSearchById;
  long limit = 0;  // at most that many notes; 0: all of them
};

// Calls fn for each note that the search finds, in its order. Returns the
// number of notes given, or -1 with errno set: as MailStoreListNotesWhere
// (E2BIG: a filter's text too long), and ENOEXEC when the index has no
// search index (a database of an older version that this process cannot
// migrate, since it may only read it).
long MailStoreSearchNotes(Environment* ev, SSESSION* session, const StoreSearch* search,
                          void (*fn)(const StoreNoteSummary* note, void* context),
                          void* context) noexcept;

// The number of notes that the search finds (at most its limit), or -1 as
// above.
long MailStoreCountNotes(Environment* ev, SSESSION* session, const StoreSearch* search) noexcept;

}  // namespace mimeburst

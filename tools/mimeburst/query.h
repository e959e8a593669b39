// The filters of `mimeburst list` and the query of `mimeburst search` and
// `list`, as the command line gives them, turned into the store's note filter
// and search.
#pragma once

#include <string>
#include <vector>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/query.h"
#include "mimeburst/store/search.h"

using namespace mimeburst;

namespace mimeburst {

struct ListFilters {
  std::string from;
  std::string subject;
  std::string type;
  std::string since;  // YYYY-MM-DD
  std::string until;  // YYYY-MM-DD, the day included
  bool hasAttachment = false;
  std::string text;  // search
};

// Seconds since 1970 at 00:00 UTC of a date YYYY-MM-DD; false when the text
// is not such a date.
bool ParseDay(const std::string& text, long long* seconds);

// Fills `filter` (which points into `f`, to be kept while it is used); ""
// on success, else what is wrong with the options.
std::string MakeFilter(const ListFilters& f, StoreNoteFilter* filter);

// The From column of `list`: the first From address whole, never cut, with
// its display name decoded as the JSON gives it (quoted where it holds a
// character that a display name is quoted for).
std::string ListFrom(const StoreNoteSummary& n);
// One line of `list`'s table, ended by LF. The columns are aligned; a From
// address longer than its column widens it for that line.
std::string ListLine(const StoreNoteSummary& n);
// One line of `list --json`, ended by LF.
std::string ListJsonLine(const StoreNoteSummary& n);

// The query of search and list and what orders and counts its notes.
struct SearchOptions {
  std::vector<std::string> words;  // the query, its words joined by blanks
  std::string sort;                // newest, oldest, relevance, id; "" the command's own
  long limit = 0;
  bool count = false;
};

// Fills `search` (keeping its filter and its sort where none is given) and
// *query (null without one; free it with MailStoreFreeQuery); "" on success,
// else what is wrong, naming the command and, for a query that cannot be
// read, the character where it goes wrong.
std::string MakeSearch(const SearchOptions& o, const char* command, StoreSearch* search,
                       StoreQuery** query);

}  // namespace mimeburst

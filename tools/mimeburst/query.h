// The filters of `mimeburst list` and the text of `mimeburst search`, as the
// command line gives them, turned into the store's note filter.
#pragma once

#include <string>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/query.h"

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

}  // namespace mimeburst

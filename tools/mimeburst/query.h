// The filters of `mimeburst list` and the text of `mimeburst search`, as the
// command line gives them, turned into the store's note filter.
#pragma once

#include <string>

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

}  // namespace mimeburst

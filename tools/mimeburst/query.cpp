#include "query.h"

#include <ctime>

namespace mimeburst {

namespace {

constexpr long long kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool Digits(const std::string& s, size_t from, size_t n, unsigned* value) {
  *value = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *value = *value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

bool ParseDay(const std::string& text, long long* seconds) {
  unsigned y, m, d;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, &y) ||
      !Digits(text, 5, 2, &m) || !Digits(text, 8, 2, &d))
    return false;
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return false;
  *seconds = DaysFromCivil(y, m, d) * kSecondsPerDay;
  return true;
}

std::string MakeFilter(const ListFilters& f, StoreNoteFilter* filter) {
  *filter = StoreNoteFilter();
  if (!f.from.empty()) filter->from = f.from.c_str();
  if (!f.subject.empty()) filter->subject = f.subject.c_str();
  if (!f.type.empty()) {
    size_t slash = f.type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == f.type.size() ||
        f.type.find('/', slash + 1) != std::string::npos)
      return "--type takes TYPE/SUBTYPE or TYPE/*, not '" + f.type + "'";
    filter->type = f.type.c_str();
  }
  if (!f.since.empty()) {
    if (!ParseDay(f.since, &filter->since))
      return "--since takes a date YYYY-MM-DD, not '" + f.since + "'";
    filter->hasSince = true;
  }
  if (!f.until.empty()) {
    if (!ParseDay(f.until, &filter->until))
      return "--until takes a date YYYY-MM-DD, not '" + f.until + "'";
    filter->until += kSecondsPerDay;  // the whole day
    filter->hasUntil = true;
  }
  filter->hasAttachment = f.hasAttachment;
  if (!f.text.empty()) filter->text = f.text.c_str();
  return std::string();
}

std::string MakeSearch(const SearchOptions& o, const char* command, StoreSearch* search,
                       StoreQuery** query) {
  *query = nullptr;
  const std::string name = command;
  if (o.sort == "newest")
    search->sort = kSearchNewest;
  else if (o.sort == "oldest")
    search->sort = kSearchOldest;
  else if (o.sort == "relevance")
    search->sort = kSearchRelevance;
  else if (o.sort == "id")
    search->sort = kSearchById;
  else if (!o.sort.empty())
    return name + ": --sort takes newest, oldest, relevance or id, not '" + o.sort + "'";
  search->limit = o.limit;
  std::string text;
  for (const std::string& w : o.words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (name == "search") return "search takes a query, not an empty one";
    return std::string();
  }
  StoreQueryError error;
  *query = MailStoreParseQuery(text.c_str(), static_cast<long long>(std::time(nullptr)), &error);
  if (*query == nullptr) {
    if (error.position <= 0) return name + ": cannot read the query: " + error.message;
    return name + ": cannot read the query at character " + std::to_string(error.position) + ": " +
           error.message;
  }
  search->query = *query;
  return std::string();
}

}  // namespace mimeburst

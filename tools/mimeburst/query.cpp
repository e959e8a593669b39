/*
 * Turns command-line options into the store's filter and search, and formats a note as a table
 * line or a JSON line. ParseDay gives MakeFilter its time bounds, and ListFrom gives ListLine its
 * sender column, while the JSON keeps raw and decoded texts apart. MakeFilter and MakeSearch
 * report failure as text and may by then have filled part of their output, so the returned string
 * must be checked before that output is used.
 */
#include "query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "manifest.h"

namespace mimeburst {

namespace {

constexpr long long kSecondsPerDay = 86400;
constexpr size_t kDateColumn = 31;
constexpr size_t kFromColumn = 40;
constexpr size_t kLongestSubject = 80;
constexpr size_t kLongestAddress = 1 << 20;  // no address is cut short of this

// A display name as it is written in an address: quoted, its quotes and
// backslashes escaped, when it holds a character that a bare one cannot.
std::string DisplayName(const std::string& name) {
  // The comma in Doe, Jane forces quotes, while Jane Doe comes back unchanged.
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 2000-03-01, era is 5 and doe is 0, so 730485 - 719468
  // gives 11017.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool Digits(const std::string& s, size_t from, size_t n, unsigned* value) {
  *value = 0;
  // There is no bounds check here: the caller must know that s holds from + n characters.
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *value = *value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string ListFrom(const StoreNoteSummary& n) {
  if (n.from == nullptr) return "-";
  std::string from = n.from;
  size_t angle = from.rfind('<');
  // Only the part from the last '<' is kept, behind the decoded name. An empty From has no '<', so
  // the test stops before back() is called on it.
  if (n.fromDecoded != nullptr && *n.fromDecoded != '\0' && angle != std::string::npos &&
      from.back() == '>')
    from = DisplayName(n.fromDecoded) + " " + from.substr(angle);
  return Printable(from.c_str(), kLongestAddress);
}

std::string ListLine(const StoreNoteSummary& n) {
  char head[64];
  snprintf(head, sizeof head, "%8ld  ", n.id);
  std::string line = head;
  std::string date = n.date ? Printable(n.date, kDateColumn) : "-";
  // Taking the larger size means resize only pads and cannot cut: a 10-byte date gains 21 blanks.
  date.resize(std::max(date.size(), kDateColumn), ' ');
  line += date + "  ";
  std::string from = ListFrom(n);
  from.resize(std::max(from.size(), kFromColumn), ' ');
  line += from + "  ";
  // The subject as a reader sees it: decoded where it holds encoded words.
  const char* subject = n.subjectDecoded != nullptr ? n.subjectDecoded : n.subject;
  line += subject ? Printable(subject, kLongestSubject) : "-";
  char tail[48];
  // A negative count means that none is known; ListJsonLine writes the same value as a plain
  // number.
  if (n.partCount < 0)
    snprintf(tail, sizeof tail, "  (no part count)\n");
  else
    snprintf(tail, sizeof tail, "  (%ld part%s)\n", n.partCount, n.partCount == 1 ? "" : "s");
  return line + tail;
}

std::string ListJsonLine(const StoreNoteSummary& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["note_file"] = TextOrNull(n.noteFile);
  j["date"] = TextOrNull(n.date);
  j["from"] = TextOrNull(n.from);
  j["subject"] = TextOrNull(n.subject);
  j["parts"] = n.partCount;
  j["decoded"] = Json::object(
      {{"subject", TextOrNull(n.subjectDecoded)}, {"from", TextOrNull(n.fromDecoded)}});
  j["message_id"] = TextOrNull(n.messageId);
  return DumpLine(j) + "\n";
}

bool ParseDay(const std::string& text, long long* seconds) {
  unsigned y, m, d;
  // The length is tested first, which keeps the fixed positions and the Digits calls inside the
  // text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, &y) ||
      !Digits(text, 5, 2, &m) || !Digits(text, 8, 2, &d))
    return false;
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  // February passes the table with 29 days, so the leap rule decides here: 2000-02-29 is accepted,
  // 1900-02-29 refused.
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
    // Exactly one slash is allowed, with text on both sides: "text", "/plain", "text/" and "a/b/c"
    // are all refused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == f.type.size() ||
        f.type.find('/', slash + 1) != std::string::npos)
      return "--type takes TYPE/SUBTYPE or TYPE/*, not '" + f.type + "'";
    filter->type = f.type.c_str();
  }
  if (!f.since.empty()) {
    if (!ParseDay(f.since, &filter->since))
      return "--since takes a date YYYY-MM-DD, not '" + f.since + "'";
    // The flag is needed because 1970-01-01 gives 0, so the value alone cannot say that no date
    // was set.
    filter->hasSince = true;
  }
  if (!f.until.empty()) {
    if (!ParseDay(f.until, &filter->until))
      return "--until takes a date YYYY-MM-DD, not '" + f.until + "'";
    // The bound moves to the next midnight: 1970-01-01 becomes 86400.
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
  // A query of blanks counts as none. Only the search command refuses it; otherwise *query stays
  // null and search->query is left as the caller set it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (name == "search") return "search takes a query, not an empty one";
    return std::string();
  }
  StoreQueryError error;
  *query = MailStoreParseQuery(text.c_str(), static_cast<long long>(std::time(nullptr)), &error);
  if (*query == nullptr) {
    // A position of zero or less names no character, so the message leaves it out.
    if (error.position <= 0) return name + ": cannot read the query: " + error.message;
    return name + ": cannot read the query at character " + std::to_string(error.position) + ": " +
           error.message;
  }
  // The search and the caller now hold the same pointer, so the query must not be freed until the
  // search is finished with it.
  search->query = *query;
  return std::string();
}

}  // namespace mimeburst

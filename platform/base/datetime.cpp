// RFC 5322 dates, read as real mail writes them.
//
// The text is cut into tokens (comments dropped): words, numbers, times
// "h:m[:s]" and signed numeric zones. The date is then assembled from what was
// found, so the obsolete and near-miss forms read as well as the standard one:
//   Thu, 31 Dec 2026 04:00:00 +0000       the standard form
//   31 Dec 26 04:00 EST                   two-digit year, no seconds, named zone
//   Thursday, 31-Dec-2026 04:00:00 -0500 (EST)
//   Thu Dec 31 04:00:00 2026              the form of the C library's asctime
//   2026-12-31 04:00:00 +01:00            numeric date, zone with a colon
// Two-digit years below 50 are 20xx, others 19xx; three-digit years add 1900.
// Military zones and unknown zone names count as +0000 (their meaning was
// never agreed on). A missing zone is +0000, a missing time 00:00:00.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

constexpr int kMaxTokens = 32;      // tokens looked at; real dates have under ten
constexpr int kMaxWordLength = 32;  // longer words are not date words
// Unknown zone names up to this length count as +0000 (RFC 5322, 4.3).
constexpr std::size_t kMaxZoneName = 10;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct NamedZone {
  const char* name;
  int minutes;
};
const NamedZone kZones[] = {
    {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},       {"WET", 0},     {"EST", -300},
    {"EDT", -240}, {"CST", -360}, {"CDT", -300}, {"MST", -420},  {"MDT", -360},  {"PST", -480},
    {"PDT", -420}, {"AST", -240}, {"ADT", -180}, {"AKST", -540}, {"AKDT", -480}, {"HST", -600},
    {"NST", -210}, {"NDT", -150}, {"BST", 60},   {"CET", 60},    {"MET", 60},    {"WEST", 60},
    {"CEST", 120}, {"MEST", 120}, {"MESZ", 120}, {"MEZ", 60},    {"EET", 120},   {"EEST", 180},
    {"MSK", 180},  {"IST", 330},  {"SGT", 480},  {"HKT", 480},   {"JST", 540},   {"KST", 540},
    {"AEST", 600}, {"AEDT", 660}, {"ACST", 570}, {"AWST", 480},  {"NZST", 720},  {"NZDT", 780},
};

enum class TokKind : unsigned char { Word, Number, Time, Zone };

struct Token {
  TokKind kind;
  char word[kMaxWordLength + 1];  // Word
  long number;                    // Number, Zone (minutes)
  int digits;                     // Number
  int hour, minute, second;       // Time
};

bool IsAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads up to `max` digits; returns the count read (0: none).
int ReadDigits(const char*& p, int max, long* value) noexcept {
  long v = 0;
  int n = 0;
  while (IsDigit(*p) && n < max) {
    v = v * 10 + (*p - '0');
    ++p;
    ++n;
  }
  *value = v;
  return n;
}

int MonthOf(const char* word) noexcept;

// Cuts the text into tokens. False for a text that cannot be a date (an
// unclosed comment, a run of digits too long to be anything, too many tokens).
bool Tokenize(const char* p, Token* toks, int* count) noexcept {
  int n = 0;
  while (*p) {
    char c = *p;
    if (c == '(') {
      int depth = 0;
      do {
        if (*p == '\\' && p[1])
          ++p;
        else if (*p == '(')
          ++depth;
        else if (*p == ')')
          --depth;
        ++p;
      } while (*p && depth > 0);
      if (depth > 0) return false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '/' || c == '.') {
      ++p;
      continue;
    }
    if (n == kMaxTokens) return false;
    Token& t = toks[n];
    if (IsAlpha(c)) {
      int len = 0;
      while (IsAlpha(*p)) {
        if (len < kMaxWordLength) t.word[len] = *p;
        ++len;
        ++p;
      }
      if (len > kMaxWordLength) return false;
      t.word[len] = '\0';
      t.kind = TokKind::Word;
      ++n;
      continue;
    }
    if ((c == '+' || c == '-') && IsDigit(p[1])) {
      // A sign before digits is a zone only where a zone can stand: "-0500",
      // "+01:00", "+1". In "31-Dec-2026" the '-' follows a number or word
      // without a blank and is a separator.
      bool separator = n > 0 && p[-1] != ' ' && p[-1] != '\t' &&
                       (toks[n - 1].kind == TokKind::Number ||
                        (toks[n - 1].kind == TokKind::Word && MonthOf(toks[n - 1].word) != 0));
      if (!separator) {
        int sign = c == '-' ? -1 : 1;
        ++p;
        long hh = 0, mm = 0;
        int d = ReadDigits(p, 4, &hh);
        if (*p == ':' && d <= 2) {
          ++p;
          if (ReadDigits(p, 2, &mm) != 2) return false;
        } else if (d == 4) {
          mm = hh % 100;
          hh /= 100;
        } else if (d == 3) {
          mm = hh % 100;
          hh /= 100;
        }
        if (IsDigit(*p) || hh > 23 || mm > 59) return false;
        t.kind = TokKind::Zone;
        t.number = sign * (hh * 60 + mm);
        ++n;
        continue;
      }
      ++p;
      continue;
    }
    if (c == '-' || c == '+') {
      ++p;
      continue;
    }
    if (IsDigit(c)) {
      long v;
      int d = ReadDigits(p, 9, &v);
      if (IsDigit(*p)) return false;
      if (*p == ':') {
        long mm = 0, ss = 0;
        ++p;
        if (d > 2 || ReadDigits(p, 2, &mm) == 0) return false;
        if (*p == ':') {
          ++p;
          if (ReadDigits(p, 2, &ss) == 0) return false;
        }
        if (IsDigit(*p)) return false;
        // Fractions of a second are written by a few mailers; they are dropped.
        if (*p == '.' && IsDigit(p[1])) {
          ++p;
          while (IsDigit(*p)) ++p;
        }
        t.kind = TokKind::Time;
        t.hour = static_cast<int>(v);
        t.minute = static_cast<int>(mm);
        t.second = static_cast<int>(ss);
        ++n;
        continue;
      }
      t.kind = TokKind::Number;
      t.number = v;
      t.digits = d;
      ++n;
      continue;
    }
    // Any other character: the text is not a date.
    return false;
  }
  *count = n;
  return true;
}

int MonthOf(const char* word) noexcept {
  std::size_t len = std::strlen(word);
  if (len < 3) return 0;
  static const char* const kFull[] = {"january",   "february", "march",    "april",
                                      "may",       "june",     "july",     "august",
                                      "september", "october",  "november", "december"};
  for (int m = 0; m < 12; ++m) {
    if (len == 3 && strcasecmp(word, kMonths[m]) == 0) return m + 1;
    if (strcasecmp(word, kFull[m]) == 0) return m + 1;
    // "Sept" and the like.
    if (len == 4 && strncasecmp(word, kFull[m], 4) == 0) return m + 1;
  }
  return 0;
}

bool IsDayName(const char* word) noexcept {
  static const char* const kFull[] = {"sunday",   "monday", "tuesday", "wednesday",
                                      "thursday", "friday", "saturday"};
  std::size_t len = std::strlen(word);
  for (int d = 0; d < 7; ++d) {
    if (strcasecmp(word, kDays[d]) == 0 || strcasecmp(word, kFull[d]) == 0) return true;
    if (len == 4 && strncasecmp(word, kFull[d], 4) == 0) return true;  // "Thur", "Tues"
  }
  return false;
}

bool ZoneOf(const char* word, int* minutes) noexcept {
  for (const NamedZone& z : kZones)
    if (strcasecmp(word, z.name) == 0) {
      *minutes = z.minutes;
      return true;
    }
  return false;
}

bool IsLeap(long y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(long y, int m) noexcept {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDaysIn[m - 1];
}

long FullYear(long year, int digits) noexcept {
  if (digits <= 2) return year < 50 ? 2000 + year : 1900 + year;
  if (digits == 3) return 1900 + year;
  return year;
}

// 0 Sunday .. 6 Saturday, for the proleptic Gregorian calendar.
int DayOfWeek(long y, int m, int d) noexcept {
  static const int kOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  long w = (y + y / 4 - y / 100 + y / 400 + kOffset[m - 1] + d) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

bool Valid(const DATETIME& dt) noexcept {
  return dt.year >= 1 && dt.year <= 9999 && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
         dt.day <= DaysInMonth(dt.year, dt.month) && dt.hour >= 0 && dt.hour <= 23 &&
         dt.minute >= 0 && dt.minute <= 59 && dt.second >= 0 && dt.second <= 60 &&
         dt.zoneMinutes > -24 * 60 && dt.zoneMinutes < 24 * 60;
}

bool Assemble(const Token* toks, int n, DATETIME* out) noexcept {
  int month = 0;
  int zone = 0;
  bool haveZone = false, haveNamedZone = false, haveTime = false;
  int hour = 0, minute = 0, second = 0;
  int pm = -1;  // -1 no AM/PM, 0 AM, 1 PM
  const Token* nums[3];
  int numCount = 0;
  for (int i = 0; i < n; ++i) {
    const Token& t = toks[i];
    switch (t.kind) {
      case TokKind::Word: {
        int m = MonthOf(t.word);
        int zm = 0;
        if (m != 0 && month == 0) {
          month = m;
        } else if (IsDayName(t.word)) {
          // The day name is not checked against the date: many mailers got it wrong.
        } else if (strcasecmp(t.word, "AM") == 0 || strcasecmp(t.word, "PM") == 0) {
          pm = (t.word[0] == 'p' || t.word[0] == 'P') ? 1 : 0;
        } else if (ZoneOf(t.word, &zm)) {
          if (!haveZone && !haveNamedZone) zone = zm;
          haveNamedZone = true;
        } else if (haveTime && std::strlen(t.word) <= kMaxZoneName) {
          // An unknown zone name or a military letter after the time: +0000.
          haveNamedZone = true;
        } else {
          return false;
        }
        break;
      }
      case TokKind::Number:
        // "22:23:35.882 0000": a zone written without its sign.
        if (i > 0 && toks[i - 1].kind == TokKind::Time && !haveZone && numCount == 2 &&
            month != 0 && t.digits == 4 && t.number % 100 < 60 && t.number / 100 < 24) {
          haveZone = true;
          zone = static_cast<int>(t.number / 100 * 60 + t.number % 100);
          break;
        }
        if (numCount == 3) return false;
        nums[numCount++] = &t;
        break;
      case TokKind::Time:
        if (haveTime) return false;
        haveTime = true;
        hour = t.hour;
        minute = t.minute;
        second = t.second;
        break;
      case TokKind::Zone:
        // A numeric zone wins over a name ("+0100 (MET)", "GMT+0100").
        if (haveZone) return false;
        haveZone = true;
        zone = static_cast<int>(t.number);
        break;
    }
  }
  long year = 0;
  int day = 0;
  if (month != 0) {
    if (numCount != 2) return false;
    const Token* a = nums[0];
    const Token* b = nums[1];
    // "31 Dec 2026", "Dec 31 2026", "2026 Dec 31": the longer number is the
    // year; with two short numbers the day comes first.
    if (a->digits >= 3 && b->digits <= 2) {
      year = FullYear(a->number, a->digits);
      day = static_cast<int>(b->number);
    } else {
      if (a->digits > 2) return false;
      day = static_cast<int>(a->number);
      year = FullYear(b->number, b->digits);
    }
  } else {
    // Numeric dates are read only year first, the one order nobody confuses.
    if (numCount != 3 || nums[0]->digits != 4 || nums[1]->digits > 2 || nums[2]->digits > 2)
      return false;
    year = nums[0]->number;
    month = static_cast<int>(nums[1]->number);
    day = static_cast<int>(nums[2]->number);
  }
  if (pm >= 0) {
    if (hour < 1 || hour > 12) return false;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  DATETIME dt{};
  dt.year = static_cast<int32_t>(year);
  dt.month = month;
  dt.day = day;
  dt.hour = hour;
  dt.minute = minute;
  dt.second = second;
  dt.zoneMinutes = zone;
  dt.isSet = 1;
  if (!Valid(dt)) return false;
  *out = dt;
  return true;
}

}  // namespace

int32_t DateTimeFromRFC822(const char* text, DATETIME* dt) noexcept {
  if (dt == nullptr) return 1;
  *dt = DATETIME{};
  if (text == nullptr) return 1;
  Token toks[kMaxTokens];
  int n = 0;
  if (!Tokenize(text, toks, &n) || n == 0) return 1;
  return Assemble(toks, n, dt) ? 0 : 1;
}

int32_t DateTimeToRFC822(const DATETIME* dt, char** out, int32_t flags) noexcept {
  (void)flags;
  if (out == nullptr) return 1;
  *out = nullptr;
  // A record that is set but holds impossible fields is refused, not printed:
  // its month would index the name table.
  if (dt == nullptr || !dt->isSet || !Valid(*dt)) return 1;
  char text[64];
  int zone = dt->zoneMinutes;
  char sign = zone < 0 ? '-' : '+';
  if (zone < 0) zone = -zone;
  int len =
      std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                    kDays[DayOfWeek(dt->year, dt->month, dt->day)], dt->day, kMonths[dt->month - 1],
                    dt->year, dt->hour, dt->minute, dt->second, sign, zone / 60, zone % 60);
  if (len <= 0) return 1;
  *out = base_internal::CopyText(text, static_cast<std::size_t>(len));
  return *out ? 0 : 1;
}

int32_t DateTimeQueryCurrentDateTime(DATETIME* dt) noexcept {
  if (dt == nullptr) return 1;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  dt->year = tm.tm_year + 1900;
  dt->month = tm.tm_mon + 1;
  dt->day = tm.tm_mday;
  dt->hour = tm.tm_hour;
  dt->minute = tm.tm_min;
  dt->second = tm.tm_sec;
  dt->zoneMinutes = 0;
  dt->isSet = 1;
  return 0;
}

}  // namespace mimeburst

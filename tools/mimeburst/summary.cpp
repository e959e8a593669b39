/*
 * Words a run's counts and elapsed seconds as text for the terminal. Each function builds a new
 * string from its arguments and keeps no state, so calls can come in any order. ProgressText and
 * SummaryLine both word their times through Duration.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace mimeburst {

namespace {

constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kLeastTimeForPace = 0.5;  // seconds

std::string Count(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The most common reason, with its count: "178 no From field".
std::string MostCommonReason(const RunTally& t) {
  // Equal counts go to the reason that sorts first, since the map is ordered and max_element keeps
  // the first maximum: "a" 3 and "b" 3 give "3 a".
  auto most = std::max_element(t.reasons.begin(), t.reasons.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == t.reasons.end()) return std::string();
  const std::string& why = most->first.empty() ? "its header was not accepted" : most->first;
  return std::to_string(most->second) + " " + why;
}

}  // namespace

std::string Duration(double seconds) {
  char text[48];
  // Below an hour the seconds left over are cut, not rounded: 185.9 gives "3 min 05 s".
  if (seconds < 10)
    snprintf(text, sizeof text, "%.1f s", seconds);
  else if (seconds < kMinute)
    snprintf(text, sizeof text, "%.0f s", seconds);
  else if (seconds < kHour)
    snprintf(text, sizeof text, "%ld min %02ld s", static_cast<long>(seconds / kMinute),
             static_cast<long>(seconds) % 60);
  else
    snprintf(text, sizeof text, "%ld h %02ld min", static_cast<long>(seconds / kHour),
             static_cast<long>(seconds / kMinute) % 60);
  return text;
}

std::string ProgressText(size_t done, size_t total, double seconds) {
  std::string text = std::to_string(done) + "/" + std::to_string(total);
  // A pace needs a little time to say anything.
  if (done == 0 || seconds < kLeastTimeForPace) return text;
  // Neither value is 0 here, so the rate can divide below: 100 of 400 after 5 s is 20/s, and the
  // other 300 need "15 s".
  double perSecond = static_cast<double>(done) / seconds;
  char rate[32];
  snprintf(rate, sizeof rate, "  %.0f/s", perSecond);
  text += rate;
  // The counts are unsigned, so total - done is only taken when it can't wrap.
  if (done < total)
    text += "  " + Duration(static_cast<double>(total - done) / perSecond) + " left";
  return text;
}

std::string SummaryLine(const RunTally& t, double seconds) {
  // What did not happen is left out.
  std::string line = "mimeburst: " + Count(t.notes, "note", "notes");
  if (t.invalid > 0)
    line += " (" + std::to_string(t.invalid) + " invalid: " + MostCommonReason(t) + ")";
  line += ", " + Count(t.parts, "part", "parts");
  if (t.duplicates > 0) line += ", " + Count(t.duplicates, "duplicate", "duplicates");
  if (t.skipped > 0) line += ", " + Count(t.skipped, "file skipped", "files skipped");
  if (t.failures > 0) line += ", " + Count(t.failures, "failure", "failures");
  char rate[32];
  // The floor keeps a run of 0 seconds from dividing by zero: 2 notes then give 2000 notes/s.
  snprintf(rate, sizeof rate, "%.0f", static_cast<double>(t.notes) / std::max(seconds, 0.001));
  return line + "; " + Duration(seconds) + ", " + rate + " notes/s";
}

}  // namespace mimeburst

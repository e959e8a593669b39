#include "output.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mimeburst/base/base.h"
#include "summary.h"

namespace mimeburst {

Output g_out;

namespace {

constexpr size_t kMostLinesPerInput = 100000;
// The line before which the library says why a header is refused.
constexpr char kInvalidHeader[] = "MIMEParseHeader: exit, *invalid* header; ";

std::atomic<int> g_shownLevel{5};
thread_local std::string t_logInput;
thread_local InputLog* t_inputLog = nullptr;

// "no From: field" as a person says it: "no From field".
std::string ReasonOf(const char* text) {
  std::string reason = text + (sizeof kInvalidHeader - 1);
  size_t colon = reason.find(": field");
  if (colon != std::string::npos) reason.erase(colon, 1);
  return reason;
}

// A text of the library's own form: control characters escaped, so that one
// message stays one line and none moves the terminal's cursor.
std::string Owned(char* text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

}  // namespace

void Output::DrawBarLocked() {
  int filled = total_ ? static_cast<int>(done_ * kProgressWidth / total_) : kProgressWidth;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kProgressWidth - filled), '.');
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
  fprintf(stderr, "\r\033[K[%s] %s", bar.c_str(),
          ProgressText(done_, total_, spent.count()).c_str());
  fflush(stderr);
  drawn_ = true;
}

void InputLog::Add(const std::string& line) {
  auto it = seen_.find(line);
  if (it != seen_.end()) {
    ++lines_[it->second].second;
    return;
  }
  if (lines_.size() >= kMostLinesPerInput) {
    ++more_;
    return;
  }
  seen_.emplace(line, lines_.size());
  lines_.emplace_back(line, 1);
}

std::string InputLog::Text() const {
  std::string out;
  for (const auto& [line, times] : lines_) {
    out += line;
    if (times > 1) out += " (" + std::to_string(times) + " times)";
    out += '\n';
  }
  if (more_ > 0)
    out += Owned(LogEscapeText(input.c_str())) + ": " + std::to_string(more_) +
           " more library lines\n";
  return out;
}

LogInputScope::LogInputScope(const std::string& input, InputLog* log) {
  t_logInput = input;
  t_inputLog = log;
  if (log != nullptr) log->input = input;
}

LogInputScope::~LogInputScope() {
  t_logInput.clear();
  t_inputLog = nullptr;
}

std::string InvalidReasonOfInput() {
  return t_inputLog != nullptr ? t_inputLog->invalidReason : std::string();
}

void SetShownLogLevel(int level) { g_shownLevel = level; }
int ShownLogLevel() { return g_shownLevel; }

void ToolLogSink(int level, const char* source, int line, const char* text) {
  // The library calls this from code that cannot pass an exception on: a line
  // that memory cannot be had for is dropped (the failure that logged it is
  // still reported by its result).
  try {
    if (t_inputLog != nullptr && level == 4 && text != nullptr &&
        strncmp(text, kInvalidHeader, sizeof kInvalidHeader - 1) == 0)
      t_inputLog->invalidReason = ReasonOf(text);
    if (level < g_shownLevel) return;
    std::string msg;
    if (!t_logInput.empty()) msg = Owned(LogEscapeText(t_logInput.c_str())) + ": ";
    msg += Owned(LogFormatLine(level, source, line, text));
    if (t_inputLog != nullptr) {
      t_inputLog->Add(msg);
      return;
    }
    g_out.Message(msg);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace mimeburst

// The log: a per-thread pending message, a process-wide threshold and sink.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

constexpr int kDefaultThreshold = 5;
constexpr int kThresholdUnread = INT_MIN;  // MIME_LOG_LEVEL not looked at yet
// Longest message kept; a longer one is cut and marked, so that a header
// value of any size costs a bounded amount of memory per thread.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr char kCutMark[] = " [...]";
// Room for "[LEVEL] SOURCE:LINE " in front of a message on standard error.
constexpr std::size_t kPrefixRoom = 160;

std::atomic<int> g_threshold{kThresholdUnread};
std::atomic<LogSink> g_sink{nullptr};

// Messages up to this size are formatted in the thread's own buffer.
constexpr std::size_t kSmallMessage = 1024;

// The message formatted by xprintf and not yet written. It has no destructor:
// a thread's first message is often a failure, when memory is short, and
// the C library aborts when it cannot record a destructor for a thread's
// object then. A longer message is malloc'ed and freed once written.
struct Pending {
  char small[kSmallMessage];
  char* large;  // owned while set
  bool set;
  const char* text() const noexcept { return large != nullptr ? large : small; }
};
thread_local Pending t_pending = {};
// Set while this thread's sink runs: a sink that logs would overwrite the text
// it was handed, so what it logs is dropped.
thread_local bool t_inSink = false;

int ThresholdFromEnvironment() noexcept {
  const char* v = std::getenv("MIME_LOG_LEVEL");
  if (v == nullptr || *v == '\0') return kDefaultThreshold;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (errno != 0 || end == v || (end && *end != '\0') || n < INT_MIN + 1 || n > INT_MAX)
    return kDefaultThreshold;
  return static_cast<int>(n);
}

const char* LevelName(int level) noexcept {
  switch (level) {
    case 3:
      return "TRACE";
    case 4:
      return "WARN";
    case 5:
      return "ERROR";
    default:
      return nullptr;
  }
}

// Writes the control characters of text[0..len) escaped at out (room for four
// bytes each); returns the bytes written.
std::size_t Escape(const char* text, std::size_t len, char* out) noexcept {
  static const char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out[pos++] = '\\';
      out[pos++] = 'n';
    } else if (c == '\r') {
      out[pos++] = '\\';
      out[pos++] = 'r';
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out[pos++] = '\\';
      out[pos++] = 'x';
      out[pos++] = kHex[c >> 4];
      out[pos++] = kHex[c & 15];
    } else {
      out[pos++] = static_cast<char>(c);
    }
  }
  return pos;
}

// "[LEVEL] SOURCE:LINE text" in a new buffer with room for one more byte after
// it; *length is the line's length.
char* FormatLine(int level, const char* source, int line, const char* text,
                 std::size_t* length) noexcept {
  if (text == nullptr) text = "";
  std::size_t len = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(kPrefixRoom + len * 4 + 2));
  if (out == nullptr) return nullptr;
  const char* name = LevelName(level);
  int n;
  if (name)
    n = std::snprintf(out, kPrefixRoom, "[%s] %.80s:%d ", name, source ? source : "?", line);
  else
    n = std::snprintf(out, kPrefixRoom, "[L%d] %.80s:%d ", level, source ? source : "?", line);
  std::size_t pos = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (pos >= kPrefixRoom) pos = kPrefixRoom - 1;
  pos += Escape(text, len, out + pos);
  out[pos] = '\0';
  *length = pos;
  return out;
}

// Writes one line to standard error with a single write, so that lines of
// several threads never interleave. Control characters of the message (header
// text may carry CR, LF or ESC) are shown escaped, so one message stays one line.
void DefaultSink(int level, const char* source, int line, const char* text) noexcept {
  std::size_t pos = 0;
  char* out = FormatLine(level, source, line, text, &pos);
  if (out == nullptr) return;
  out[pos++] = '\n';
  std::size_t done = 0;
  while (done < pos) {
    ssize_t w = ::write(STDERR_FILENO, out + done, pos - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  std::free(out);
}

}  // namespace

char* LogFormatLine(int level, const char* source, int line, const char* text) noexcept {
  std::size_t length = 0;
  return FormatLine(level, source, line, text, &length);
}

char* LogEscapeText(const char* text) noexcept {
  if (text == nullptr) text = "";
  std::size_t len = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(len * 4 + 1));
  if (out == nullptr) return nullptr;
  out[Escape(text, len, out)] = '\0';
  return out;
}

int LogQuerySeverity() noexcept {
  int t = g_threshold.load(std::memory_order_relaxed);
  if (t != kThresholdUnread) return t;
  int fromEnv = ThresholdFromEnvironment();
  // A concurrent LogSetSeverity wins over the environment.
  if (g_threshold.compare_exchange_strong(t, fromEnv, std::memory_order_relaxed)) return fromEnv;
  return t;
}

void LogSetSeverity(int threshold) noexcept {
  if (threshold == kThresholdUnread) threshold = kThresholdUnread + 1;
  g_threshold.store(threshold, std::memory_order_relaxed);
}

void LogSetSink(LogSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

int CheckSeverity(int level) noexcept { return level >= LogQuerySeverity() ? 1 : 0; }

void xprintf(const char* fmt, ...) noexcept {
  if (t_inSink) return;
  Pending& p = t_pending;
  p.set = false;
  std::free(p.large);
  p.large = nullptr;
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int need = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (need < 0) {
    va_end(again);
    return;
  }
  std::size_t want = static_cast<std::size_t>(need);
  bool cut = want > kMaxMessage;
  if (cut) want = kMaxMessage;
  char* out = p.small;
  if (want + 1 > kSmallMessage) {
    out = static_cast<char*>(std::malloc(want + 1));
    if (out == nullptr) {
      va_end(again);
      return;
    }
    p.large = out;
  }
  std::vsnprintf(out, want + 1, fmt, again);
  va_end(again);
  if (cut) std::memcpy(out + want - (sizeof kCutMark - 1), kCutMark, sizeof kCutMark);
  p.set = true;
}

void LogWritePrintf(const char* sourceFile, int sourceLine, int level) noexcept {
  Pending& p = t_pending;
  if (t_inSink) return;
  const char* text = p.set ? p.text() : "";
  LogSink sink = g_sink.load(std::memory_order_acquire);
  t_inSink = true;
  if (sink)
    sink(level, sourceFile ? sourceFile : "", sourceLine, text);
  else
    DefaultSink(level, sourceFile, sourceLine, text);
  t_inSink = false;
  p.set = false;
  std::free(p.large);
  p.large = nullptr;
}

}  // namespace mimeburst

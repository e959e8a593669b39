// The tool's terminal: results on standard output, messages on standard
// error, a progress bar, and the log sink that names the input a library
// message is about.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mimeburst {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kProgressWidth = 30;  // characters of the bar itself

// Output: results on stdout, messages on stderr, and a progress bar on stderr
// that every other write first clears.
class Output {
 public:
  void EnableProgress(size_t total) {
    progress_ = true;
    total_ = total;
    start_ = std::chrono::steady_clock::now();
  }
  bool ProgressEnabled() const { return progress_; }

  void Result(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  void Message(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
  }
  // Lines that end in LF each, written at once.
  void Lines(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }
  void Done(size_t done) {
    if (!progress_) return;
    std::lock_guard<std::mutex> g(mutex_);
    done_ = done;
    auto now = std::chrono::steady_clock::now();
    if (done != total_ && now - lastDraw_ < kProgressInterval) return;
    lastDraw_ = now;
    DrawBarLocked();
  }
  void Finish() {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    progress_ = false;
  }

 private:
  void ClearBarLocked() {
    if (progress_ && drawn_) {
      fputs("\r\033[K", stderr);
      fflush(stderr);
      drawn_ = false;
    }
  }
  // "[#####.....] 376/1791  212/s  7 s left": the inputs done, how many a
  // second, and the time the rest take at that pace.
  void DrawBarLocked();

  std::mutex mutex_;
  bool progress_ = false;
  bool drawn_ = false;
  size_t total_ = 0;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point start_{};
};

extern Output g_out;  // the process's terminal; guarded by its own mutex

// The lines the library wrote about one input: each said once, in the order
// first said, with the times it was said; and why its header was refused,
// when it was (said by the library at level 4, shown or not).
class InputLog {
 public:
  void Add(const std::string& line);
  // The lines, each ended by LF, "(N times)" after one said more than once.
  std::string Text() const;
  std::string input;  // the input's name, set by its scope
  std::string invalidReason;

 private:
  std::vector<std::pair<std::string, long>> lines_;
  std::unordered_map<std::string, size_t> seen_;
  long more_ = 0;  // lines past the most kept, counted only
};

// The input this thread works on, printed before each library message so that
// a line such as "from64: premature EOF" says which message it is about. The
// library knows nothing of it: it only calls the sink on the same thread.
// Its messages are kept with the input's outcome and printed with it, in input
// order, so that a parallel run writes what a serial one writes.
class LogInputScope {
 public:
  LogInputScope(const std::string& input, InputLog* log);
  ~LogInputScope();
  LogInputScope(const LogInputScope&) = delete;
  LogInputScope& operator=(const LogInputScope&) = delete;
};

// Why the header of the input this thread works on was refused, from the
// library's line; "" when it was not (or no input is in scope).
std::string InvalidReasonOfInput();

// The level from which library messages are shown (--log-level, else the
// library's threshold). The library is asked for level 4 too, whatever is
// shown, so that the reason of an invalid note reaches the sink.
void SetShownLogLevel(int level);
int ShownLogLevel();

// Library messages: "INPUT: [LEVEL] SOURCE:LINE message" while a thread works
// on an input, else as the library's default sink writes them. They go through
// Output, so that they never land in the middle of the progress bar.
void ToolLogSink(int level, const char* source, int line, const char* text);

}  // namespace mimeburst

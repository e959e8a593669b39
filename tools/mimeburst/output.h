// The tool's terminal: results on standard output, messages on standard
// error, a progress bar, and the log sink that names the input a library
// message is about.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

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
  void DrawBarLocked() {
    int filled = total_ ? static_cast<int>(done_ * kProgressWidth / total_) : kProgressWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kProgressWidth - filled), '.');
    fprintf(stderr, "\r\033[K[%s] %zu/%zu", bar.c_str(), done_, total_);
    fflush(stderr);
    drawn_ = true;
  }

  std::mutex mutex_;
  bool progress_ = false;
  bool drawn_ = false;
  size_t total_ = 0;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
};

extern Output g_out;  // the process's terminal; guarded by its own mutex

// The input this thread works on, printed before each library message so that
// a line such as "from64: premature EOF" says which message it is about. The
// library knows nothing of it: it only calls the sink on the same thread.
// Its messages are kept with the input's outcome and printed with it, in input
// order, so that a parallel run writes what a serial one writes.
extern thread_local std::string t_logInput;
extern thread_local std::string* t_logLines;

class LogInputScope {
 public:
  LogInputScope(const std::string& input, std::string* lines) {
    t_logInput = input;
    t_logLines = lines;
  }
  ~LogInputScope() {
    t_logInput.clear();
    t_logLines = nullptr;
  }
  LogInputScope(const LogInputScope&) = delete;
  LogInputScope& operator=(const LogInputScope&) = delete;
};

// Library messages: "INPUT: [LEVEL] SOURCE:LINE message" while a thread works
// on an input, else as the library's default sink writes them. They go through
// Output, so that they never land in the middle of the progress bar.
void ToolLogSink(int level, const char* source, int line, const char* text);

}  // namespace mimeburst

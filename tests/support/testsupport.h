// Shared helpers of the tests: a log recorder, temporary directories, files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mimeburst/base/base.h"

using namespace mimeburst;

namespace testsupport {

struct LogLine {
  int level;
  std::string source;
  int line;
  std::string text;
};

// Records every log message while it lives (one at a time per process), with the
// threshold set to `threshold`. Restores the default sink and threshold after.
class LogCapture {
 public:
  explicit LogCapture(int threshold = 3) {
    std::lock_guard<std::mutex> g(Mutex());
    Current() = this;
    saved_ = LogQuerySeverity();
    LogSetSeverity(threshold);
    LogSetSink(&LogCapture::Sink);
  }
  ~LogCapture() {
    LogSetSink(nullptr);
    LogSetSeverity(saved_);
    std::lock_guard<std::mutex> g(Mutex());
    Current() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> g(Mutex());
    return lines_;
  }
  // Texts only, optionally of one level.
  std::vector<std::string> Texts(int level = 0) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (level == 0 || l.level == level) out.push_back(l.text);
    return out;
  }
  bool Has(const std::string& text, int level = 0) const {
    for (const auto& l : Lines())
      if (l.text == text && (level == 0 || l.level == level)) return true;
    return false;
  }
  bool HasPrefix(const std::string& prefix, int level = 0) const {
    for (const auto& l : Lines())
      if (l.text.compare(0, prefix.size(), prefix) == 0 && (level == 0 || l.level == level))
        return true;
    return false;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += (l.text == text);
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(Mutex());
    lines_.clear();
  }
  std::string Dump() const {
    std::ostringstream os;
    for (const auto& l : Lines()) os << l.level << " " << l.source << ": " << l.text << "\n";
    return os.str();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static LogCapture*& Current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static void Sink(int level, const char* source, int line, const char* text) {
    std::lock_guard<std::mutex> g(Mutex());
    if (Current())
      Current()->lines_.push_back({level, source ? source : "", line, text ? text : ""});
  }
  std::vector<LogLine> lines_;
  int saved_ = 5;
};

// A fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mimetest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = mkdtemp(buf.data());
    path_ = p ? p : "";
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          RemoveTree(path + "/" + n);
        }
        closedir(d);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names in a directory (without "." and ".."), sorted.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under a notes directory, named relative to it ("42/00000042.msg",
// "00000042.msg" for a file in the notes directory itself), in order; the
// note directories themselves are not among them.
inline std::vector<std::string> ListNoteFiles(const std::string& notesDir) {
  std::vector<std::string> out;
  for (const std::string& n : ListDir(notesDir)) {
    const std::string path = notesDir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const std::string& f : ListDir(path)) out.push_back(n + "/" + f);
    } else {
      out.push_back(n);
    }
  }
  return out;
}

// Number of open file descriptors of this process.
inline int OpenFdCount() { return static_cast<int>(ListDir("/proc/self/fd").size()) - 1; }

#ifdef MIME_CORPUS_DIR  // set for the tests; a benchmark has no corpus to find
// The shared corpus directory, or "" when it is absent.
inline std::string CorpusDir() {
  std::string d = MIME_CORPUS_DIR;
  struct stat st;
  return (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? d : std::string();
}
#endif

// True when the run must have the shared corpus (MIME_REQUIRE_CORPUS=1, as in
// CI): a corpus test then fails where it would otherwise skip.
inline bool CorpusRequired() {
  const char* v = std::getenv("MIME_REQUIRE_CORPUS");
  return v != nullptr && std::string(v) == "1";
}

// Our own messages in the corpus's layout (INDEX.tsv, then one directory per
// group of shapes), which the corpus tests also run over wherever they are.
inline std::string FixtureMailDir() { return std::string(MIME_SOURCE_DIR) + "/tests/data/mail"; }

}  // namespace testsupport

// Declares `var` as the shared corpus directory. When the corpus is absent the
// test is skipped, or fails saying what is missing when the run requires the
// corpus. For the body of a test only (it returns from it).
#define MIME_CORPUS_OR_SKIP(var)                                                         \
  const std::string var = testsupport::CorpusDir();                                      \
  if (var.empty()) {                                                                     \
    if (testsupport::CorpusRequired()) {                                                 \
      FAIL() << "MIME_REQUIRE_CORPUS=1, but the shared corpus is missing: no directory " \
             << MIME_CORPUS_DIR;                                                         \
    }                                                                                    \
    GTEST_SKIP() << "the shared corpus is absent: " << MIME_CORPUS_DIR;                  \
  }                                                                                      \
  static_assert(true, "")

// Running the tools as a user runs them: a shell line or a program with its
// arguments, standard input from a file or /dev/null, and what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport.h"

namespace toolstest {

using Json = nlohmann::ordered_json;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The text quoted for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs a shell command line; its standard input is the file `input` (or
// /dev/null), its output goes to files of `dir`. The user's configuration of
// mimeburst is not read (XDG_CONFIG_HOME names a directory that is not
// there), unless the line sets one.
inline RunResult RunShell(const std::string& line, const testsupport::TempDir& dir,
                          const std::string& input = "/dev/null") {
  std::string cmd = "( export XDG_CONFIG_HOME=" + Quote(dir / ".no-config") + "; " + line +
                    " ) < " + Quote(input) + " > " + Quote(dir / "stdout") + " 2> " +
                    Quote(dir / "stderr");
  RunResult r;
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = testsupport::ReadFile(dir / "stdout");
  r.err = testsupport::ReadFile(dir / "stderr");
  return r;
}

// The program and its arguments as one shell line.
inline std::string Command(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = Quote(program);
  for (const auto& a : args) cmd += " " + Quote(a);
  return cmd;
}

// Runs a program with the arguments; `input` (if any) is its standard input.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const testsupport::TempDir& dir, const std::string* input = nullptr) {
  if (input == nullptr) return RunShell(Command(program, args), dir);
  testsupport::WriteFile(dir / "stdin", *input);
  return RunShell(Command(program, args), dir, dir / "stdin");
}

// One JSON value per line of the text (a line that is no JSON is discarded).
inline std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    pos = nl + 1;
  }
  return out;
}

// The summary that ends a burst's standard error ("mimeburst: 3 notes, ...;
// 0.1 s, 30 notes/s"), split from what comes before it: false when the text
// does not end in one.
inline bool SplitSummary(const std::string& err, std::string* before, std::string* summary) {
  if (err.empty() || err.back() != '\n') return false;
  size_t start = err.rfind('\n', err.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = err.substr(start, err.size() - start - 1);
  const std::string tail = " notes/s";
  if (line.rfind("mimeburst: ", 0) != 0 || line.find("; ") == std::string::npos ||
      line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  if (before != nullptr) *before = err.substr(0, start);
  if (summary != nullptr) *summary = line;
  return true;
}

// A burst's standard error without its summary (the text as it is without one).
inline std::string WithoutSummary(const std::string& err) {
  std::string before;
  return SplitSummary(err, &before, nullptr) ? before : err;
}

// The counts of a burst's summary, without the time and pace that end it; ""
// without a summary.
inline std::string SummaryCounts(const std::string& err) {
  std::string summary;
  if (!SplitSummary(err, nullptr, &summary)) return std::string();
  return summary.substr(0, summary.rfind("; "));
}

}  // namespace toolstest

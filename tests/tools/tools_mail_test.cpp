// mimeburst as a mail administrator uses it: standard input, mbox files,
// directories with other files beside the mail, repeated imports, and the
// store read back with filters. The program is run as a user runs it, on a
// real store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Json = nlohmann::ordered_json;

namespace {

const std::string kSample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs mimeburst with the arguments; `input` (if any) is its standard input.
RunResult Burst(const TempDir& dir, const std::vector<std::string>& args,
                const std::string* input = nullptr) {
  std::string cmd = Quote(MIMEBURST_BIN);
  for (const auto& a : args) cmd += " " + Quote(a);
  if (input) {
    WriteFile(dir / "stdin", *input);
    cmd += " < " + Quote(dir / "stdin");
  } else {
    cmd += " < /dev/null";
  }
  cmd += " > " + Quote(dir / "stdout") + " 2> " + Quote(dir / "stderr");
  RunResult r;
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadFile(dir / "stdout");
  r.err = ReadFile(dir / "stderr");
  return r;
}

std::vector<Json> JsonLines(const std::string& text) {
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

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The files in the store's notes directory whose names end in `suffix`.
size_t CountNotes(const std::string& store, const std::string& suffix = ".msg") {
  size_t n = 0;
  for (const std::string& name : testsupport::ListDir(store + "/notes"))
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  return n;
}

TEST(ToolsStdin, OneMessageFromStandardInput) {
  TempDir dir;
  std::string store = dir / "store";
  std::string sample = ReadFile(kSample);
  RunResult r = Burst(dir, {"--store", store, "--json", "-"}, &sample);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["input"], "-");
  EXPECT_EQ(lines[0]["result"], 3);
  EXPECT_EQ(lines[0]["note"]["subject"], "Agenda for the quarterly review");
  EXPECT_EQ(CountNotes(store), 1u);
  // Nothing of the spooled copy is left in the store.
  for (const std::string& name : testsupport::ListDir(store))
    EXPECT_NE(name.rfind(".spool", 0), 0u) << name;

  RunResult text = Burst(dir, {"--store", store, "-"}, &sample);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "- -> ")) << text.out;

  RunResult twice = Burst(dir, {"--store", store, "--json", "-", "-"}, &sample);
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(Contains(twice.err, "standard input is given more than once")) << twice.err;
  EXPECT_EQ(JsonLines(twice.out).size(), 1u);
}

}  // namespace

// mimeburst as an administrator meets it: mistakes on the command line, what
// a run says at its end, the reasons on its lines, its configuration, the
// table of `list` and the shell's completion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "toolsupport.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Command;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::Quote;
using toolstest::RunResult;
using toolstest::RunShell;

namespace {

const std::string kSample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";

// mimeburst run in `cwd`, with no configuration of the user's own.
RunResult BurstIn(const TempDir& dir, const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& env = "") {
  return RunShell("cd " + Quote(cwd) + " && env XDG_CONFIG_HOME=" + Quote(dir / "noconfig") +
                      " HOME=" + Quote(dir / "nohome") + " " + env + " " +
                      Command(MIMEBURST_BIN, args),
                  dir);
}

// Mistakes in a directory without a store: each is said in a line that
// starts with the tool's name, with the status of its kind, and none makes
// ./mailstore.
TEST(ToolsCommandLine, MistakesAreSaidByNameAndMakeNoStore) {
  TempDir dir;
  mkdir((dir / "cwd").c_str(), 0700);
  mkdir((dir / "empty").c_str(), 0700);
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Row rows[] = {
      {{"lsit"}, 2, "mimeburst: unknown command 'lsit'; did you mean 'list'?\n"},
      {{"--json", "serach", "x"}, 2, "did you mean 'search'?"},
      {{"reindx"}, 2, "did you mean 'reindex'?"},
      {{"--jsno", kSample}, 2, "mimeburst: The following argument was not expected: --jsno\n"},
      {{kSample, "--store"}, 2, "mimeburst: --store: 1 required"},
      {{"missing.eml", "frobnicate"}, 1, "mimeburst: cannot read 'missing.eml': No such file"},
      {{"list"}, 1, "mimeburst: list: cannot read the store './mailstore': No such file"},
      {{"search", "x"}, 1, "search: cannot read the store"},
      {{"show", "1"}, 1, "show: cannot read the store"},
      {{"export", "1", "out"}, 1, "export: cannot read the store"},
      {{"remove", "1"}, 1, "remove: cannot read the store"},
      {{"reindex"}, 1, "reindex: cannot read the store"},
      {{"--store", "../empty", "list"}, 1, "'../empty': it is no store (it has no notes/"},
  };
  for (const Row& row : rows) {
    RunResult r = BurstIn(dir, dir / "cwd", row.args);
    SCOPED_TRACE(Command("mimeburst", row.args));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err.rfind("mimeburst: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testsupport::ListDir(dir / "cwd"), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ListDir(dir / "empty"), std::vector<std::string>{});
  }
  // A file of that name is a message like any other.
  WriteFile(dir / "cwd/lsit", ReadFile(kSample));
  RunResult r = BurstIn(dir, dir / "cwd", {"lsit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / "cwd/mailstore/notes/00000001.msg"));
}

}  // namespace

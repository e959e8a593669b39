// mimecodec's exit status says whether the input was clean: a decoder that
// logged a failure makes it 1, whatever log level the user chose to see.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"
#include "toolsupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::RunResult;

namespace {

RunResult Codec(const TempDir& dir, const std::vector<std::string>& args, const std::string& in) {
  return toolstest::RunProgram(MIMECODEC_BIN, args, dir, &in);
}

TEST(ToolsCodecStatus, DamagedInputGivesOne) {
  TempDir dir;
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string out;
    const char* err;  // substring of stderr; "" for an empty stderr
  };
  const Row rows[] = {
      {"clean base64", {"decode", "base64"}, "TWFu\nTWE=\n", 0, "ManMa", ""},
      {"base64 ending inside a group",
       {"decode", "base64"},
       "TWFuTW\n",
       1,
       "ManM",
       "from64: premature EOF"},
      {"the same, log hidden",
       {"decode", "base64", "--log-level", "9"},
       "TWFuTW\n",
       1,
       "ManM",
       "decoding logged 1 failure"},
      {"clean base64 with the trace on",
       {"decode", "base64", "--log-level", "3"},
       "TWFu\n",
       0,
       "Man",
       ""},
      {"quoted-printable", {"decode", "qp"}, "caf=C3=A9 =\nend\n", 0, "caf\xC3\xA9 end\n", ""},
      {"encoding", {"encode", "base64"}, "Man", 0, "TWFu\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = Codec(dir, row.args, row.in);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    if (*row.err == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    if (row.status == 1) {
      EXPECT_NE(r.err.find("mimecodec: decoding logged"), std::string::npos);
    }
  }
  // Hidden: the library's line is not written, only the tool's own.
  RunResult hidden = Codec(dir, {"decode", "base64", "--log-level", "9"}, "TWFuTW\n");
  EXPECT_EQ(hidden.err.find("[ERROR]"), std::string::npos) << hidden.err;
  RunResult help = Codec(dir, {"--help"}, "");
  EXPECT_NE(help.out.find("Exit status"), std::string::npos) << help.out;
}

}  // namespace

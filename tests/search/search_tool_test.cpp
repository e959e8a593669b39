// The tool's side of finding and reading mail: search as a user types it,
// show --text and export --utf8 over parts in several charsets, and the
// lower-case type of a part written in capitals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "toolsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::RunResult;

// Each test gets a store of its own that has taken in this one message, runs the tool on it and
// checks exit status, standard output and standard error. In a new store the message becomes note
// 1, and its parts count from 1 in the order written here, so the expected texts hang on both the
// order and the exact bytes of the parts. The first three are a Latin-1 text, windows-1252 HTML
// and a text in a charset with no conversion; the fourth is the one that is not text.
const char kMessage[] =
    "From: Ann <ann@example.org>\nSubject: charsets\nDate: Mon, 5 Jan 2026 10:00:00 +0000\n"
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain; charset=iso-8859-1\n\nCaf\xe9 au lait\n"
    "--b\nContent-Type: text/html; charset=windows-1252\n\n<p>\x93Hi\x94 &amp; bye</p>\n"
    "--b\nContent-Type: text/plain; charset=x-unknown\n\n\xe9t\xe9\n"
    "--b\nContent-Type: APPLICATION/PDF; name=r.pdf\nContent-Transfer-Encoding: base64\n\n"
    "JVBERi0xLjQK\n--b--\n";

class SearchTool : public ::testing::Test {
 protected:
  // The ASSERT makes a failed import fatal, and googletest then skips the test body, so no test
  // goes on with a store that lacks note 1.
  void SetUp() override {
    WriteFile(dir_ / "m.eml", kMessage);
    RunResult r = Run({dir_ / "m.eml"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Run(std::vector<std::string> args) {
    // The store option goes in front of what the test gives, so a global option still stands
    // before the command: {"--json", "show", "1"} runs as --store DIR --json show 1.
    args.insert(args.begin(), {"--store", dir_ / "store"});
    return toolstest::RunProgram(MIMEBURST_BIN, args, dir_);
  }
  TempDir dir_;
};

TEST_F(SearchTool, ShowTextPrintsTextPartsInUtf8) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    const char* err;  // in standard error; "" none
  } rows[] = {
      // The first text/plain part, a line end after its last line.
      {{"show", "--text", "1"}, 0, "Café au lait\n", ""},
      {{"show", "--text", "1", "2"}, 0, "“Hi” & bye\n", ""},
      {{"show", "--text", "1", "3"},
       0,
       "\xe9t\xe9\n",
       "part 3 names the charset 'x-unknown', which cannot be converted; its bytes are given as "
       "they are"},
      {{"show", "--text", "1", "4"}, 1, "", "part 4 is application/pdf, not a text part"},
      {{"show", "--text", "1", "9"}, 1, "", "the note has no part 9"},
      {{"show", "--text", "7"}, 1, "", "no note 7"},
      {{"show", "1", "2"}, 2, "", "show takes a SECTION with --text"},
  };
  for (const auto& row : rows) {
    std::string what;
    for (const auto& a : row.args) what += a + " ";
    SCOPED_TRACE(what);
    RunResult r = Run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    // The output is compared whole, so the x-unknown row also proves that its bytes stay
    // unconverted and that the warning does not leak into standard output.
    EXPECT_EQ(r.out, row.out);
    // An empty text needs a branch of its own: find("") succeeds on whatever was printed and would
    // check nothing.
    if (*row.err == '\0')
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
  }
  RunResult j = Run({"--json", "show", "--text", "1", "2"});
  ASSERT_EQ(j.status, 0) << j.err;
  const std::vector<Json> lines = JsonLines(j.out);
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(lines.size(), 1u) << j.out;
  EXPECT_EQ(lines[0]["mime_type"], "text/html");
  EXPECT_EQ(lines[0]["charset"], "windows-1252");
  EXPECT_EQ(lines[0]["converted"], true);
  EXPECT_EQ(lines[0]["text"], "“Hi” & bye\n");
}

TEST_F(SearchTool, ExportUtf8ConvertsTextPartsAndTheStoreKeepsTheSendersBytes) {
  RunResult r = Run({"export", "--utf8", "1", dir_ / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No line end here, unlike show --text: in MIME the line end before a boundary belongs to the
  // boundary, not to the part.
  EXPECT_EQ(ReadFile(dir_ / "out/part-1.txt"), "Café au lait");
  EXPECT_EQ(ReadFile(dir_ / "out/part-2.html"), "<p>“Hi” &amp; bye</p>");  // markup kept
  EXPECT_EQ(ReadFile(dir_ / "out/part-3.txt"), "\xe9t\xe9");
  EXPECT_EQ(ReadFile(dir_ / "out/r.pdf"), "%PDF-1.4\n");
  // An unknown charset is only a warning: the export above still ended with status 0 and wrote the
  // file.
  EXPECT_NE(r.err.find("part-3.txt: part 3 names the charset 'x-unknown'"), std::string::npos)
      << r.err;
  // Without --utf8, and in the store, the sender's bytes.
  r = Run({"export", "1", dir_ / "raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "raw/part-1.txt"), "Caf\xe9 au lait");
  // Note 1, part 1. Read after both exports, so it also shows that --utf8 did not rewrite the
  // stored file.
  EXPECT_EQ(ReadFile(dir_ / "store/notes/01/00000001.1.txt"), "Caf\xe9 au lait");
}

TEST_F(SearchTool, SearchAsAUserTypesIt) {
  // The query is UTF-8 while the part holds the single byte E9, so this match needs an index made
  // from the converted text.
  RunResult r = Run({"search", "café"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("charsets"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"search", "--count", "hi", "bye"}).out, "1\n");  // words given apart
  // The -- ends the options, so -hi reaches the query. The count of 0 shows that the minus counts:
  // plain hi would find the note.
  EXPECT_EQ(Run({"search", "--count", "--", "-hi"}).out, "0\n");
  EXPECT_EQ(Run({"--json", "search", "--count", "mime:application/pdf"}).out, "{\"count\":1}\n");
  EXPECT_EQ(Run({"list", "--count", "zebra"}).out, "0\n");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"search", "a", "OR"}, "search: cannot read the query at character 3: OR needs a term"},
      {{"search", "--sort", "sideways", "x"}, "--sort takes newest, oldest, relevance or id"},
      {{"search", "--limit", "0", "x"}, "--limit"},
      {{"search", " "}, "search takes a query, not an empty one"},
  };
  // A command line that cannot be read ends with 2, where a note or part that does not exist gives
  // 1 in the show test. Positions in a query count from 1: in "a OR" the O is character 3.
  for (const auto& b : bad) {
    RunResult e = Run(b.args);
    EXPECT_EQ(e.status, 2) << b.err;
    EXPECT_NE(e.err.find(b.err), std::string::npos) << e.err;
    EXPECT_EQ(e.out, "");
  }
  // The part written in capitals, in lower case beside its type as written.
  RunResult show = Run({"--json", "show", "1"});
  ASSERT_EQ(show.status, 0) << show.err;
  // The array counts from 0, so [3] is part 4. at(0) throws when nothing was printed, which fails
  // the test instead of reading past the end.
  const Json part = JsonLines(show.out).at(0)["parts"][3];
  EXPECT_EQ(part["type"], "APPLICATION");
  EXPECT_EQ(part["mime_type"], "application/pdf");
}

}  // namespace

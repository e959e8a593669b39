// mimeburst as an administrator meets it: mistakes on the command line, what
// a run says at its end, the reasons on its lines, its configuration, the
// table of `list` and the shell's completion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "query.h"
#include "summary.h"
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

// mimeburst run in `cwd`, after the shell assignments of `env`.
RunResult BurstIn(const TempDir& dir, const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& env = "") {
  return RunShell("cd " + Quote(cwd) + " && " + env + " " + Command(MIMEBURST_BIN, args), dir);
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
  EXPECT_TRUE(FileExists(dir / "cwd/mailstore/notes/01/00000001.msg"));
}

// An mbox of two messages: the first with two attachments whose base64 is
// cut short, the second with no From field.
const char kBox[] =
    "From a@example.org Mon Jan  1 00:00:00 2024\n"
    "From: a@example.org\nSubject: cut\nContent-Type: multipart/mixed; boundary=q\n\n"
    "--q\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment\n\nQUJD\nQUJ\n"
    "--q\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment\n\nQUJ\n--q--\n"
    "\nFrom b@example.org Mon Jan  1 00:00:00 2024\nSubject: no sender\n\nbody\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// An invalid note says why on its line and in its JSON; the library's lines
// about an mbox message name the mbox and the message, and a line said again
// for one message is written once with its count.
TEST(ToolsBurst, LinesSayWhyAndOfWhichMessage) {
  TempDir dir;
  WriteFile(dir / "box", kBox);
  RunResult r = BurstIn(dir, dir.path(), {"--store", "s1", "box"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The notes are numbered as the threads import them; the note file is
  // named under the store as the command line names it.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nbox, message 2 -> s1/notes/0[12]/0000000[12]\\.msg: invalid note: "
                        "no From field\n")))
      << r.out;
  std::vector<std::string> errors;
  for (const std::string& line : Lines(r.err))
    if (line.find("[ERROR]") != std::string::npos) errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_EQ(errors[0].rfind("box, message 1: [ERROR] CODES:", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" from64: premature EOF (2 times)"), std::string::npos) << errors[0];

  r = BurstIn(dir, dir.path(), {"--store", "s2", "--json", "--log-level", "4", "box"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> notes = JsonLines(r.out);
  ASSERT_EQ(notes.size(), 2u) << r.out;
  EXPECT_FALSE(notes[0].contains("invalid_reason"));
  EXPECT_EQ(notes[1]["invalid_reason"], "no From field");
  size_t library = 0;
  for (const std::string& line : Lines(r.err)) {
    if (line.find("] MIME") == std::string::npos && line.find("] CODES") == std::string::npos)
      continue;
    ++library;
    EXPECT_TRUE(line.rfind("box, message 1: [", 0) == 0 || line.rfind("box, message 2: [", 0) == 0)
        << line;
  }
  EXPECT_GE(library, 4u) << r.err;
  EXPECT_NE(r.err.find("unknown field name=Content-Disposition: (2 times)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("box, message 2: [WARN] MIMEPRSE:"), std::string::npos) << r.err;
}

// A run ends with one line that counts what it did; --quiet leaves that line
// (and what failed) alone.
TEST(ToolsSummary, ARunEndsWithWhatItDid) {
  TempDir dir;
  mkdir((dir / "walk").c_str(), 0700);
  WriteFile(dir / "walk/a.eml", ReadFile(kSample));
  WriteFile(dir / "walk/b.eml", "From: b@example.org\nSubject: b\n\nbody\n");
  WriteFile(dir / "walk/c.eml", "Subject: no sender\n\nbody\n");
  WriteFile(dir / "walk/d.eml", ReadFile(kSample));
  WriteFile(dir / "walk/LICENSE", "Permission is granted\n");
  const std::vector<std::string> args = {"--store", "s", "walk", "missing.eml"};
  const std::string counts =
      "mimeburst: 3 notes (1 invalid: 1 no From field), 4 parts, 1 duplicate, 1 file skipped, "
      "1 failure";
  RunResult r = BurstIn(dir, dir.path(), args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(toolstest::SummaryCounts(r.err), counts) << r.err;
  EXPECT_NE(r.out.find("walk/d.eml: already in the store as note "), std::string::npos) << r.out;
  std::vector<std::string> quietArgs = {"--quiet", "--json"};
  quietArgs.insert(quietArgs.end(), args.begin(), args.end());
  quietArgs[3] = "s2";
  RunResult quiet = BurstIn(dir, dir.path(), quietArgs);
  EXPECT_EQ(quiet.status, 1) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(toolstest::SummaryCounts(quiet.err), counts) << quiet.err;
  EXPECT_NE(quiet.err.find("mimeburst: cannot read 'missing.eml'"), std::string::npos);
  // Three notes, whichever ids they took: the threads import the inputs in
  // any order, and the duplicate's claimed id is given up.
  std::vector<std::string> noteFiles;
  for (const std::string& f : testsupport::ListNoteFiles(dir / "s2/notes"))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".msg") == 0) noteFiles.push_back(f);
  EXPECT_EQ(noteFiles.size(), 3u) << testsupport::ListNoteFiles(dir / "s2/notes").size();
  // The time and the pace end the line.
  std::string summary;
  ASSERT_TRUE(toolstest::SplitSummary(quiet.err, nullptr, &summary));
  EXPECT_TRUE(std::regex_match(summary.substr(counts.size()),
                               std::regex("; [0-9]+(\\.[0-9])? s, [0-9]+ notes/s")))
      << summary;
}

// The configuration file gives the defaults; the environment and the
// command line win over it, and ~/.config is where it is without
// XDG_CONFIG_HOME.
TEST(ToolsConfig, TheFileGivesDefaultsTheCommandLineWins) {
  TempDir dir;
  mkdir((dir / "home").c_str(), 0700);
  mkdir((dir / "home/.config").c_str(), 0700);
  mkdir((dir / "home/.config/mimeburst").c_str(), 0700);
  WriteFile(dir / "home/.config/mimeburst/config",
            "# the administrator's own\n\n  store = ~/mail  \nlog-level=4\njobs = 2\n");
  WriteFile(dir / "nofrom.eml", "Subject: no sender\n\nbody\n");
  const std::string home = "env -u XDG_CONFIG_HOME HOME=" + Quote(dir / "home");
  RunResult r = BurstIn(dir, dir.path(), {"nofrom.eml"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / "home/mail/notes/01/00000001.msg"));
  EXPECT_NE(r.err.find("nofrom.eml: [WARN] MIMEPRSE:"), std::string::npos) << r.err;
  RunResult list = BurstIn(dir, dir.path(), {"--json", "list"}, home);
  EXPECT_EQ(JsonLines(list.out).size(), 1u) << list.err;

  struct Row {
    std::string env;
    std::vector<std::string> args;
    const char* store;  // where the note went
    bool logged;        // the level 4 line was written
  };
  const Row rows[] = {
      {"", {"--store", "cli", "--log-level", "5"}, "cli", false},
      {"MAILSTORE=env", {}, "env", true},
      {"MAILSTORE=env MIME_LOG_LEVEL=5", {"--store", "cli"}, "cli", false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    args.push_back("nofrom.eml");
    r = BurstIn(dir, dir.path(), args, home + " " + row.env);
    SCOPED_TRACE(row.env + " " + Command("mimeburst", args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(dir / (std::string(row.store) + "/notes/01/00000001.msg")));
    EXPECT_EQ(r.err.find("[WARN]") != std::string::npos, row.logged) << r.err;
  }
  // XDG_CONFIG_HOME names the directory of the file when it is set.
  mkdir((dir / "xdg").c_str(), 0700);
  mkdir((dir / "xdg/mimeburst").c_str(), 0700);
  WriteFile(dir / "xdg/mimeburst/config", "store = " + dir / "xdgstore" + "\n");
  r = BurstIn(dir, dir.path(), {"nofrom.eml"}, "env XDG_CONFIG_HOME=" + Quote(dir / "xdg"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / "xdgstore/notes/01/00000001.msg"));
}

// What is wrong in the file is a usage error that names its line, before
// anything is made; a password in it is refused as on the command line.
TEST(ToolsConfig, MistakesInTheFileAreUsageErrors) {
  TempDir dir;
  mkdir((dir / "xdg").c_str(), 0700);
  mkdir((dir / "xdg/mimeburst").c_str(), 0700);
  struct Row {
    const char* text;
    const char* err;
  };
  const Row rows[] = {
      {"stor = /srv/mail\n", "line 1: 'stor' is no setting of mimeburst (store, index, node"},
      {"# fine\njobs 4\n", "line 2: not a line 'name = value'"},
      {"jobs = 0\n", "line 1: jobs takes a number from 1 to 256, not '0'"},
      {"log-level = loud\n", "line 1: log-level takes a number from 0 to 9, not 'loud'"},
      {"store = /a\nstore = /b\n", "line 2: 'store' is set already on line 1"},
      {"store = mail\n", "line 1: store takes a path from / or ~/, not 'mail'"},
      {"node = node one\n", "line 1: node: 'node one' is not a node name"},
      {"index = postgresql://u:secret@/db\n",
       "line 1: index: the PostgreSQL connection string "
       "holds a password"},
      {"index = password=secret dbname=x\n", "holds a password"},
  };
  for (const Row& row : rows) {
    WriteFile(dir / "xdg/mimeburst/config", row.text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kSample}, std::vector<std::string>{"list"}}) {
      RunResult r = BurstIn(dir, dir.path(), args, "env XDG_CONFIG_HOME=" + Quote(dir / "xdg"));
      SCOPED_TRACE(row.text);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(
          r.err.rfind(
              "mimeburst: the configuration file '" + dir / "xdg/mimeburst/config" + "', line ", 0),
          0u)
          << r.err;
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
      EXPECT_FALSE(FileExists(dir / "mailstore"));
    }
  }
  // The command line's own value is taken without a look at the file's.
  WriteFile(dir / "xdg/mimeburst/config", "jobs = 0\n");
  RunResult r = BurstIn(dir, dir.path(), {"-j", "1", "--store", "s", kSample},
                        "env XDG_CONFIG_HOME=" + Quote(dir / "xdg"));
  EXPECT_EQ(r.status, 0) << r.err;
}

// `list` shows the first From address whole, however long, with its display
// name decoded as the JSON has it.
TEST(ToolsList, TheFromColumnIsNeverCut) {
  struct Row {
    const char* from;
    const char* decoded;
    const char* shown;
  };
  const std::string longAddress =
      "maria.lindqvist.reservations.desk@bookings.a-hotel-with-a-long-name.example";
  const Row rows[] = {
      {"a@example.org", nullptr, "a@example.org"},
      {"=?utf-8?q?Mar=C3=ADa?= <m@example.org>",
       "Mar\xC3\xAD"
       "a",
       "Mar\xC3\xAD"
       "a <m@example.org>"},
      {"\"Okafor, Chidi\" <c@example.net>", "Okafor, Chidi", "\"Okafor, Chidi\" <c@example.net>"},
      {"\"a \\\"b\\\"\" <q@example.net>", "a \"b\"", "\"a \\\"b\\\"\" <q@example.net>"},
      {"Bookings <x@example.org>", "", "Bookings <x@example.org>"},  // nothing decoded
      {nullptr, nullptr, "-"},
  };
  for (const Row& row : rows) {
    mimeburst::StoreNoteSummary n{1, "n", nullptr, row.from, "s", 1, nullptr, row.decoded, nullptr};
    EXPECT_EQ(mimeburst::ListFrom(n), row.shown);
  }
  const std::string from = "Reservations <" + longAddress + ">";
  mimeburst::StoreNoteSummary wide{7, "n",     nullptr, from.c_str(), "s",
                                   2, nullptr, nullptr, nullptr};
  mimeburst::StoreNoteSummary narrow{8, "n", nullptr, "a@b", "s", 2, nullptr, nullptr, nullptr};
  const std::string line = mimeburst::ListLine(wide);
  EXPECT_NE(line.find(from + "  s  (2 parts)\n"), std::string::npos) << line;
  // Short addresses keep the column.
  EXPECT_EQ(mimeburst::ListLine(narrow).find("  s  (2 parts)"), 8 + 2 + 31 + 2 + 40u);

  // End to end: what grep looks for is on the line.
  TempDir dir;
  WriteFile(dir / "long.eml", "From: =?utf-8?q?R=C3=A9servations?= <" + longAddress +
                                  ">\nSubject: booking\n\nbody\n");
  ASSERT_EQ(BurstIn(dir, dir.path(), {"--store", "s", "long.eml"}).status, 0);
  RunResult list = BurstIn(dir, dir.path(), {"--store", "s", "list"});
  EXPECT_NE(list.out.find("R\xC3\xA9servations <" + longAddress + ">  booking  (1 part)\n"),
            std::string::npos)
      << list.out;
  RunResult json = BurstIn(dir, dir.path(), {"--store", "s", "--json", "list"});
  std::vector<Json> lines = JsonLines(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  EXPECT_EQ(lines[0]["decoded"]["from"], "R\xC3\xA9servations");
}

const std::string kCompletion = std::string(MIME_SOURCE_DIR) + "/tools/mimeburst/completion";

// A store of one note, and a directory to export into, in `dir`.
void MakeStoreToComplete(const TempDir& dir) {
  ASSERT_EQ(BurstIn(dir, dir.path(), {"--store", "s", "-q", kSample}).status, 0);
  mkdir((dir / "zdir").c_str(), 0700);
}

// A line typed in `dir` and what a TAB gives at its end, in bash and in zsh.
struct Completion {
  std::string line;
  const char* bash;  // the words offered
  const char* zsh;   // the line after the TAB
};
const Completion kCompletions[] = {
    {"mimeburst --store s sh", "show", "mimeburst --store s show"},
    {"mimeburst --st", "--store", "mimeburst --store"},
    {"mimeburst --store s show ", "1", "mimeburst --store s show 1"},
    {"mimeburst --store s remove ", "1", "mimeburst --store s remove 1"},
    {"mimeburst --store s list --has", "--has-attachment",
     "mimeburst --store s list --has-attachment"},
    {"mimeburst show --or", "--original", "mimeburst show --original"},
    {"mimeburst --store s export 1 zd", "zdir", "mimeburst --store s export 1 zdir"},
};

// The words bash's completion offers for a line (the last word completed),
// with `mimeburst` the program built.
std::string BashOffers(const TempDir& dir, const std::string& line) {
  std::string words = line;
  std::string program = MIMEBURST_BIN;
  words.replace(0, std::string("mimeburst").size(), Quote(program));
  if (!words.empty() && words.back() == ' ') words += "''";
  WriteFile(dir / "complete.bash",
            "source " + Quote(kCompletion + "/mimeburst.bash") + "\nCOMP_WORDS=(" + words +
                ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_mimeburst\n"
                "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '\n");
  RunResult r = RunShell("cd " + Quote(dir.path()) + " && bash --norc complete.bash", dir);
  EXPECT_EQ(r.err, "");
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST(ToolsCompletion, BashOffersCommandsOptionsAndNoteIds) {
  TempDir dir;
  MakeStoreToComplete(dir);
  for (const Completion& c : kCompletions) EXPECT_EQ(BashOffers(dir, c.line), c.bash) << c.line;
  ASSERT_EQ(BurstIn(dir, dir.path(), {"--store", "s", "-q", "--again", kSample}).status, 0);
  EXPECT_EQ(BashOffers(dir, "mimeburst --store s show "), "1 2");
  // Without --store, the default store's; a store that is not there has none.
  EXPECT_EQ(BashOffers(dir, "mimeburst export "), "");
  RunResult ids = BurstIn(dir, dir.path(), {"--complete-ids"});
  EXPECT_EQ(ids.status, 1);
  EXPECT_EQ(ids.out + ids.err, "");
  EXPECT_FALSE(FileExists(dir / "mailstore"));
}

TEST(ToolsCompletion, ZshCompletesCommandsOptionsAndNoteIds) {
  if (std::system("command -v zsh > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no zsh (Debian package zsh) to try the completion in";
  TempDir dir;
  MakeStoreToComplete(dir);
  const std::string driver = std::string(MIME_SOURCE_DIR) + "/tests/tools/zsh_complete.zsh";
  for (const Completion& c : kCompletions) {
    RunResult r =
        RunShell("cd " + Quote(dir.path()) + " && timeout 60 zsh -f " + Quote(driver) + " " +
                     Quote(kCompletion) + " " + Quote(MIMEBURST_BIN) + " " + Quote(c.line),
                 dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(c.zsh) + "\n") << c.line;
  }
}

TEST(ToolsSummary, PaceAndTimeLeft) {
  struct Row {
    size_t done, total;
    double seconds;
    const char* text;
  };
  const Row rows[] = {
      {0, 10, 5, "0/10"},    // nothing done: no pace
      {5, 10, 0.2, "5/10"},  // too soon to tell
      {376, 1791, 2.0, "376/1791  188/s  7.5 s left"},
      {100, 5000, 4.0, "100/5000  25/s  3 min 16 s left"},
      {10, 10, 2.0, "10/10  5/s"},  // done: nothing left
  };
  for (const Row& row : rows)
    EXPECT_EQ(mimeburst::ProgressText(row.done, row.total, row.seconds), row.text);
  EXPECT_EQ(mimeburst::Duration(0.04), "0.0 s");
  EXPECT_EQ(mimeburst::Duration(12.4), "12 s");
  EXPECT_EQ(mimeburst::Duration(185), "3 min 05 s");
  EXPECT_EQ(mimeburst::Duration(7620), "2 h 07 min");
}

}  // namespace

// mimeburst as a mail administrator uses it: standard input, mbox files,
// directories with other files beside the mail, repeated imports, and the
// store read back with filters. The program is run as a user runs it, on a
// real store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/store/query.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"
#include "toolsupport.h"

using namespace mimeburst;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::Quote;
using toolstest::RunProgram;
using toolstest::RunResult;

namespace {

const std::string kSample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";

// Runs mimeburst with the arguments; `input` (if any) is its standard input.
RunResult Burst(const TempDir& dir, const std::vector<std::string>& args,
                const std::string* input = nullptr) {
  return RunProgram(MIMEBURST_BIN, args, dir, input);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The files in the store's notes directory whose names end in `suffix`.
size_t CountNotes(const std::string& store, const std::string& suffix = ".msg") {
  size_t n = 0;
  for (const std::string& name : testsupport::ListNoteFiles(store + "/notes"))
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

  RunResult text = Burst(dir, {"--store", dir / "store2", "-"}, &sample);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "- -> ")) << text.out;

  RunResult twice = Burst(dir, {"--store", dir / "store3", "--json", "-", "-"}, &sample);
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(Contains(twice.err, "standard input is given more than once")) << twice.err;
  EXPECT_EQ(JsonLines(twice.out).size(), 1u);

  // No message: standard input closed is bad usage, found before the store
  // is made; an empty one is an input that gives no note.
  RunResult closed = toolstest::RunShell(
      toolstest::Command(MIMEBURST_BIN, {"--store", dir / "store4", "-"}) + " <&-", dir);
  EXPECT_EQ(closed.status, 2);
  EXPECT_TRUE(
      Contains(closed.err, "mimeburst: '-' reads the message from standard input, which is closed"))
      << closed.err;
  EXPECT_FALSE(testsupport::FileExists(dir / "store4"));
  const std::string nothing;
  RunResult empty = Burst(dir, {"--store", dir / "store5", "--json", "-"}, &nothing);
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(Contains(empty.err, "mimeburst: cannot read standard input: it is empty"))
      << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(CountNotes(dir / "store5"), 0u);
}

// Three messages; the first has quoted From lines (one and two '>') and a
// From line in its body that does not follow an empty line.
const char kMbox[] =
    "From alice@example.org Thu Dec 31 10:00:00 2026\n"
    "From: alice@example.org\n"
    "Subject: first\n"
    "\n"
    "Hello\n"
    ">From the start, this line was quoted.\n"
    ">>From here, twice.\n"
    "From inside a paragraph\n"
    "> From is not a quoted From line\n"
    "\n"
    "From bob@example.org Thu Dec 31 10:01:00 2026\n"
    "From: bob@example.org\n"
    "Subject: second\n"
    "\n"
    "Body two\n"
    "\n"
    "\n"
    "From carol@example.org Thu Dec 31 10:02:00 2026\n"
    "From: carol@example.org\n"
    "Subject: third\n"
    "\n"
    "last\n"
    "\n";

TEST(ToolsMbox, EachMessageIsItsOwnNote) {
  TempDir dir;
  std::string store = dir / "store";
  WriteFile(dir / "box", kMbox);
  mkdir((dir / "walk").c_str(), 0700);
  WriteFile(dir / "walk/a-box", kMbox);
  WriteFile(dir / "walk/b.eml", "From: dave@example.org\nSubject: fourth\n\nx\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"the mbox given", {"--json", "-j", "1", dir / "box"}},
      {"found in a walk, parsed in parallel", {"--json", "-j", "4", dir / "walk"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {"--store", dir / ("store-" + std::to_string(&row - rows))};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = Burst(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines = JsonLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    const char* subjects[] = {"first", "second", "third"};
    const char* bodies[] = {
        "Hello\nFrom the start, this line was quoted.\n>From here, twice.\n"
        "From inside a paragraph\n> From is not a quoted From line\n",
        "Body two\n\n", "last\n"};
    for (size_t i = 0; i < 3; ++i) {
      const Json& m = lines[i];
      ASSERT_FALSE(m.is_discarded());
      EXPECT_EQ(m["input"], row.args.back() == dir / "box" ? dir / "box" : dir / "walk/a-box");
      EXPECT_EQ(m["mbox_index"], i + 1);
      EXPECT_EQ(m["valid"], true);
      EXPECT_EQ(m["note"]["subject"], subjects[i]);
      ASSERT_EQ(m["parts"].size(), 1u) << m.dump();
      EXPECT_EQ(ReadFile(m["parts"][0]["file"].get<std::string>()), bodies[i]) << i;
    }
    if (lines.size() > 3) {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[3]["note"]["subject"], "fourth");
      EXPECT_FALSE(lines[3].contains("mbox_index"));
    }
  }
  RunResult text = Burst(dir, {"--store", store, dir / "box"});
  EXPECT_TRUE(Contains(text.out, dir / "box" + ", message 2 -> ")) << text.out;
}

// Mailboxes whose lines end in a bare CR, as old Macintosh programs wrote
// them: read at LF, each would be one From line with an empty message after
// it, and every such file the duplicate of the first.
TEST(ToolsMbox, LinesThatEndInABareCrAreSplitThere) {
  TempDir dir;
  std::string store = dir / "store";
  WriteFile(dir / "one.mbox",
            "From alice@example.org Thu Dec 31 10:00:00 2026\r"
            "From: alice@example.org\rSubject: one\r\rfirst\r");
  WriteFile(dir / "two.mbox",
            "From bob@example.org Thu Dec 31 10:01:00 2026\r"
            "From: bob@example.org\rSubject: two\r\r>From the start\r\r"
            "From carol@example.org Thu Dec 31 10:02:00 2026\r"
            "From: carol@example.org\rSubject: three\r\rlast\r");
  RunResult r =
      Burst(dir, {"--store", store, "--json", "-j", "2", dir / "one.mbox", dir / "two.mbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Each message as it stands in its mbox, CR line ends and all, without
  // its From line and the empty line before the next, and unquoted.
  const std::string messages[] = {"From: alice@example.org\rSubject: one\r\rfirst\r",
                                  "From: bob@example.org\rSubject: two\r\rFrom the start\r",
                                  "From: carol@example.org\rSubject: three\r\rlast\r"};
  const long boxIndex[] = {1, 1, 2};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(lines[i].contains("note_file")) << lines[i].dump();
    EXPECT_EQ(lines[i]["mbox_index"], boxIndex[i]);
    EXPECT_TRUE(ReadFile(lines[i]["note_file"].get<std::string>()) == messages[i]) << i;
  }
  RunResult reindex = Burst(dir, {"--store", store, "reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  EXPECT_TRUE(Contains(reindex.out, "reindexed 3 notes")) << reindex.out;
}

// A From line with no message after it gives no note: an empty note would
// stand for a message that is not there.
TEST(ToolsMbox, AnEmptyMessageIsReportedAndNotImported) {
  TempDir dir;
  std::string store = dir / "store";
  WriteFile(dir / "box",
            "From a@example.org Thu Dec 31 10:00:00 2026\n\n"
            "From b@example.org Thu Dec 31 10:01:00 2026\nFrom: b@example.org\n\nx\n");
  WriteFile(dir / "bare", "From a@example.org Thu Dec 31 10:00:00 2026\n");
  RunResult r = Burst(dir, {"--store", store, "--json", "-j", "1", dir / "box", dir / "bare"});
  EXPECT_EQ(r.status, 1);
  for (const std::string& name :
       {"'" + dir / "box" + "', message 1", "'" + dir / "bare" + "', message 1"})
    EXPECT_TRUE(Contains(r.err, "mimeburst: cannot read " + name +
                                    ": the message is empty (its From line is followed by no "
                                    "message); nothing is imported"))
        << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["mbox_index"], 2);
  EXPECT_EQ(CountNotes(store), 1u);
}

// A file of a maildir's cur/ or new/ is one message, however it is named: a
// From line at its top (left by a delivery agent that writes mbox files) is
// dropped, and a later one, here in a bounce quoting the original, is text.
TEST(ToolsMaildir, AFileIsOneMessageWhateverItsFromLines) {
  TempDir dir;
  const std::string md = dir / "Mail";
  for (const char* d : {"", "/cur", "/new", "/tmp"}) mkdir((md + d).c_str(), 0700);
  const std::string body =
      "The original message follows.\n\n"
      "From alice@example.org Thu Dec 31 10:00:00 2026\n"
      "From: alice@example.org\nSubject: hello\n\nhi\n";
  const std::string bounce = "From: MAILER-DAEMON@example.org\nSubject: returned mail\n\n" + body;
  const std::string file = md + "/cur/1:2,S";
  WriteFile(file, "From MAILER-DAEMON Thu Dec 31 10:05:00 2026\n" + bounce);
  WriteFile(md + "/new/2", "From MAILER-DAEMON Thu Dec 31 10:05:00 2026\r\n");
  struct Row {
    const char* what;
    std::string path;
  };
  const Row rows[] = {
      {"the maildir walked", md},
      {"its cur/ walked", md + "/cur"},
      {"the file given by name", file},
      {"by a path with steps", md + "/tmp/../cur/./1:2,S"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string store = dir / ("store-" + std::to_string(&row - rows));
    RunResult r = Burst(dir, {"--store", store, "--json", "--keep-original", row.path});
    std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0]["input"], row.path.find("/./") != std::string::npos ? row.path : file);
    EXPECT_FALSE(lines[0].contains("mbox_index"));
    EXPECT_EQ(lines[0]["note"]["subject"], "returned mail");
    ASSERT_EQ(lines[0]["parts"].size(), 1u);
    EXPECT_EQ(ReadFile(lines[0]["parts"][0]["file"].get<std::string>()), body);
    EXPECT_EQ(Burst(dir, {"--store", store, "show", "--original", "1"}).out, bounce);
    EXPECT_EQ(CountNotes(store), 1u);
    // A file that holds its From line alone is no message.
    bool walked = row.path == md;
    EXPECT_EQ(r.status, walked ? 1 : 0) << r.err;
    EXPECT_EQ(Contains(r.err, "mimeburst: cannot read '" + md +
                                  "/new/2': it holds a From line and no message; nothing is "
                                  "imported"),
              walked)
        << r.err;
  }
}

// A directory as people keep mail: messages beside a licence, an index, a
// picture and an empty file. Only the mail is taken; the rest is counted.
TEST(ToolsWalk, TakesWhatLooksLikeMailAndCountsTheRest) {
  TempDir dir;
  std::string walk = dir / "walk";
  mkdir(walk.c_str(), 0700);
  struct File {
    const char* name;
    std::string bytes;
    bool mail;
  };
  const File files[] = {
      {"INDEX.tsv", "id\tpath\tsubject\n1\ta.eml\tHello: there\n", false},
      {"LICENSE", "Permission is hereby granted: free of charge\n", false},
      {"empty", "", false},
      {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
      {"m1.eml", "Received: from a by b; Thu, 31 Dec 2026 10:00:00 +0000\nSubject: one\n\nx\n",
       true},
      {"m2", "X-Loop : obsolete blank before the colon\nSubject: two\n\nx\n", true},
      {"m3.mbox", "From a@example.org Thu Dec 31 10:00:00 2026\nSubject: three\n\nx\n", true},
      {"notes.txt", "\nSubject: a blank line first is not a header\n", false},
  };
  size_t skipped = 0;
  for (const File& f : files) {
    WriteFile(walk + "/" + f.name, f.bytes);
    if (!f.mail) ++skipped;
  }
  RunResult r = Burst(dir, {"--store", dir / "store", "--json", "-j", "2", walk});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["note"]["subject"], "one");
  EXPECT_EQ(lines[1]["note"]["subject"], "two");
  EXPECT_EQ(lines[2]["note"]["subject"], "three");
  EXPECT_TRUE(Contains(r.err, "skipped " + std::to_string(skipped) + " files")) << r.err;
  EXPECT_FALSE(Contains(r.err, "LICENSE")) << r.err;

  RunResult named = Burst(dir, {"--store", dir / "store2", "--log-level", "4", walk});
  ASSERT_EQ(named.status, 0) << named.err;
  for (const File& f : files)
    EXPECT_EQ(Contains(named.err, "skipped '" + walk + "/" + f.name + "'"), !f.mail) << f.name;

  // A file given by name is taken as it stands.
  RunResult given = Burst(dir, {"--store", dir / "store3", "--json", walk + "/LICENSE"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(JsonLines(given.out).size(), 1u);
  EXPECT_FALSE(Contains(given.err, "skipped")) << given.err;
}

TEST(ToolsDigest, Sha256OfKnownTexts) {
  struct Row {
    std::string in;
    const char* hex;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    mimeburst::Sha256 whole;
    whole.Update(row.in.data(), row.in.size());
    EXPECT_EQ(whole.HexDigest(), row.hex) << row.in.size();
    // In pieces that cross the 64-byte blocks at every offset.
    mimeburst::Sha256 pieces;
    for (size_t pos = 0, step = 1; pos < row.in.size(); pos += step, step = step % 67 + 1)
      pieces.Update(row.in.data() + pos, std::min(step, row.in.size() - pos));
    EXPECT_EQ(pieces.HexDigest(), row.hex) << row.in.size();
  }
}

// The same bytes imported again, in a later run or twice in one run (as a
// file and as a message of an mbox), are found and not stored again.
TEST(ToolsDuplicates, TheSameBytesAreImportedOnce) {
  TempDir dir;
  std::string store = dir / "store";
  const std::string message = "From: a@example.org\nSubject: once\n\nthe body\n";
  WriteFile(dir / "a.eml", message);
  // Same size, other bytes: not the same message.
  WriteFile(dir / "other.eml", "From: a@example.org\nSubject: twice\n\nthe body\n");
  RunResult first = Burst(dir, {"--store", store, "--json", dir / "a.eml"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(JsonLines(first.out).size(), 1u);
  long id =
      JsonLines(first.out)[0]["note_file"].get<std::string>().find("00000001") != std::string::npos
          ? 1
          : 0;
  ASSERT_EQ(id, 1) << first.out;

  mkdir((dir / "walk").c_str(), 0700);
  WriteFile(dir / "walk/1.eml", message);
  WriteFile(dir / "walk/2.eml", "From: b@example.org\nSubject: new\n\nx\n");
  WriteFile(dir / "walk/3.mbox",
            "From b@example.org Thu Dec 31 10:00:00 2026\n"
            "From: b@example.org\nSubject: new\n\nx\n\n"
            "From a@example.org Thu Dec 31 10:00:00 2026\n" +
                message);
  WriteFile(dir / "walk/4.eml", "From: b@example.org\nSubject: new\n\nx\n");
  RunResult again =
      Burst(dir, {"--store", store, "--json", "-j", "4", dir / "walk", dir / "other.eml"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<Json> lines = JsonLines(again.out);
  ASSERT_EQ(lines.size(), 6u) << again.out;
  EXPECT_EQ(lines[0],
            Json::parse(R"({"input": ")" + dir / "walk/1.eml" + R"(", "duplicate_of": 1})"));
  ASSERT_TRUE(lines[1].contains("note_file")) << lines[1].dump();
  EXPECT_EQ(lines[1]["note"]["subject"], "new");
  // The first of the equal inputs of a run is imported, whatever the thread order.
  long newId = std::stol(lines[1]["note_file"].get<std::string>().substr(
      lines[1]["note_file"].get<std::string>().rfind('/') + 1, 8));
  EXPECT_EQ(lines[2]["duplicate_of"], newId) << lines[2].dump();
  EXPECT_EQ(lines[2]["mbox_index"], 1);
  EXPECT_EQ(lines[3]["duplicate_of"], 1) << lines[3].dump();
  EXPECT_EQ(lines[3]["mbox_index"], 2);
  EXPECT_EQ(lines[4]["duplicate_of"], newId);
  EXPECT_FALSE(lines[5].contains("duplicate_of"));
  EXPECT_EQ(lines[5]["note"]["subject"], "twice");
  EXPECT_EQ(CountNotes(store), 3u);

  RunResult text = Burst(dir, {"--store", store, dir / "a.eml"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(Contains(text.out, "already in the store as note 1")) << text.out;

  RunResult forced = Burst(dir, {"--store", store, "--json", "--again", dir / "a.eml"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  ASSERT_EQ(JsonLines(forced.out).size(), 1u);
  EXPECT_FALSE(JsonLines(forced.out)[0].contains("duplicate_of"));
  EXPECT_EQ(CountNotes(store), 4u);
  // Standard input is found as well.
  RunResult piped = Burst(dir, {"--store", store, "--json", "-"}, &message);
  ASSERT_EQ(JsonLines(piped.out).size(), 1u) << piped.err;
  EXPECT_EQ(JsonLines(piped.out)[0]["duplicate_of"], 1);
}

// Four notes to choose from: the filters of list and the search by text.
TEST(ToolsList, FiltersAndSearch) {
  TempDir dir;
  std::string store = dir / "store";
  mkdir((dir / "in").c_str(), 0700);
  WriteFile(dir / "in/1.eml",
            "From: \"Ann Lee\" <ann@example.org>\n"
            "Subject: Quarterly report 100%_done\n"
            "Date: Mon, 15 Jun 2026 10:00:00 +0000\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b1\n\n"
            "--b1\nContent-Type: text/plain\n\nsee the report\n"
            "--b1\nContent-Type: application/pdf; name=\"report.pdf\"\n"
            "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b1--\n");
  WriteFile(dir / "in/2.eml",
            "From: bob@example.net\nTo: ann@example.org\nSubject: Lunch\n"
            "Date: Wed, 1 Jul 2026 23:30:00 -0200\n\nat noon\n");
  WriteFile(dir / "in/3.eml",
            "From: Carol <carol@example.com>\n"
            "Subject: Picture of the REPORT\n"
            "Date: Thu, 31 Dec 2026 08:00:00 +0100\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b3\n\n"
            "--b3\nContent-Type: text/plain\n\nthe picture\n"
            "--b3\nContent-Type: image/png; name=photo.png\n"
            "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--b3--\n");
  WriteFile(dir / "in/4.eml", "From: dave@example.org\nSubject: undated\n\nno date\n");
  RunResult burst = Burst(dir, {"--store", store, "-j", "1", dir / "in"});
  ASSERT_EQ(burst.status, 0) << burst.err;

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> subjects;  // in id order
  };
  const std::string s1 = "Quarterly report 100%_done", s2 = "Lunch", s3 = "Picture of the REPORT",
                    s4 = "undated";
  const Row rows[] = {
      {{"list"}, {s1, s2, s3, s4}},
      {{"list", "--from", "ann"}, {s1}},
      {{"list", "--from", "ANN LEE"}, {s1}},
      {{"list", "--from", "ann@example.org"}, {s1}},  // not the note sent to her
      {{"list", "--from", "example.net"}, {s2}},
      {{"list", "--subject", "report"}, {s1, s3}},
      {{"list", "--subject", "100%_"}, {s1}},
      {{"list", "--subject", "_"}, {s1}},  // a wildcard of LIKE, taken literally
      {{"list", "--subject", "%"}, {s1}},
      {{"list", "--type", "application/pdf"}, {s1}},
      {{"list", "--type", "APPLICATION/*"}, {s1}},
      {{"list", "--type", "image/png"}, {s3}},
      {{"list", "--type", "image/jpeg"}, {}},
      {{"list", "--since", "2026-07-01"}, {s2, s3}},  // Lunch is on 2 July in UTC
      {{"list", "--until", "2026-07-01"}, {s1}},
      {{"list", "--since", "2026-06-15", "--until", "2026-06-15"}, {s1}},
      {{"list", "--has-attachment"}, {s1, s3}},
      {{"list", "--has-attachment", "--from", "carol"}, {s3}},
      // The listing's filters and its query together, in id order.
      {{"list", "report", "--has-attachment"}, {s1, s3}},
      {{"list", "from:ann", "--since", "2026-06-01"}, {s1}},
      // A search gives the newest first.
      {{"search", "report"}, {s3, s1}},
      {{"search", "report", "--sort", "oldest"}, {s1, s3}},
      {{"search", "filename:photo.png"}, {s3}},
      {{"search", "from:example.net"}, {s2}},
      {{"search", "from:ann", "OR", "to:ann"}, {s2, s1}},
      {{"search", "\"x' OR 1=1 --\""}, {}},
      {{"search", "--limit", "1", "report"}, {s3}},
      // The longest texts the index matches, as SQLite limits its patterns.
      {{"list", "--subject", std::string(kMailStoreMaxMatchText, 'x')}, {}},
      {{"search", "filename:" + std::string(kMailStoreMaxMatchText / 2, '%')}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--store", store, "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string what;
    for (const auto& a : row.args) what += a + " ";
    SCOPED_TRACE(what);
    RunResult r = Burst(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (const Json& j : JsonLines(r.out)) got.push_back(j["subject"].get<std::string>());
    EXPECT_EQ(got, row.subjects);
  }

  struct Bad {
    std::vector<std::string> args;
    const char* err;
  };
  const Bad bad[] = {
      {{"list", "--since", "2026-13-01"}, "--since takes a date"},
      {{"list", "--until", "2026-02-29"}, "--until takes a date"},
      {{"list", "--until", "31.12.2026"}, "--until takes a date"},
      {{"list", "--type", "pdf"}, "--type takes"},
      {{"search", ""}, "search takes a query"},
      {{"search"}, "QUERY"},
      {{"search", "filename:" + std::string(kMailStoreMaxMatchText + 1, 'x')},
       "search: a text to match is too long: at most 49998 bytes"},
      {{"list", "--from", std::string(kMailStoreMaxMatchText / 2 + 1, '_')},
       "list: a text to match is too long"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"--store", store};
    args.insert(args.end(), b.args.begin(), b.args.end());
    RunResult r = Burst(dir, args);
    EXPECT_EQ(r.status, 2) << b.err;
    EXPECT_TRUE(Contains(r.err, b.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Rows of a query on the store's index database, each row's columns joined
// by '|' (NULL as "NULL").
std::vector<std::string> Query(const std::string& store, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2((store + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open the index database of " << store;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += "|";
      const unsigned char* t = sqlite3_column_text(st, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The view `attachments` and the queries docs/store.md shows with it.
TEST(ToolsStoreView, AttachmentsView) {
  TempDir dir;
  std::string store = dir / "store";
  WriteFile(dir / "upper.eml",
            "From: Maria Lindqvist <maria.lindqvist@example.org>\n"
            "Subject: Minutes\n"
            "Date: Sat, 12 Dec 2026 09:00:00 +0000\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=u\n\n"
            "--u\nContent-Type: TEXT/Plain\n\nminutes attached\n"
            "--u\nContent-Type: Application/PDF; name=\"minutes.pdf\"\n"
            "Content-Transfer-Encoding: base64\n\n"
            "JVBERi0xLjQKbWludXRlcyBvZiB0aGUgbWVldGluZwolJUVPRgo=\n--u--\n");
  RunResult r = Burst(dir, {"--store", store, "-j", "1", kSample, dir / "upper.eml"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> rows =
      Query(store,
            "SELECT note_id, date, from_address, subject, section, type, subtype, filename, path,"
            " size FROM attachments ORDER BY note_id, section");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].substr(0, rows[2].find("|notes/")),
            "1|2026-12-31 08:14:00|maria.lindqvist@example.org|Agenda for the quarterly "
            "review|3|application|pdf|agenda.pdf")
      << rows[2];
  EXPECT_EQ(rows[3].substr(0, rows[3].find("|notes/")),
            "2|2026-12-12 09:00:00|maria.lindqvist@example.org|Minutes|1|text|plain|NULL");
  EXPECT_EQ(rows[4].substr(0, rows[4].find("|notes/")),
            "2|2026-12-12 09:00:00|maria.lindqvist@example.org|Minutes|2|application|pdf|"
            "minutes.pdf");
  // The path is relative to the store, and the size is its file's.
  for (const std::string& row : rows) {
    size_t at = row.find("|notes/");
    ASSERT_NE(at, std::string::npos) << row;
    std::string path = row.substr(at + 1, row.rfind('|') - at - 1);
    EXPECT_EQ(std::to_string(ReadFile(store + "/" + path).size()), row.substr(row.rfind('|') + 1))
        << row;
  }

  // docs/store.md: every PDF from one sender, and the largest attachments of a month.
  EXPECT_EQ(Query(store,
                  "SELECT note_id, filename FROM attachments WHERE type = 'application' AND"
                  " subtype = 'pdf' AND from_address = 'maria.lindqvist@example.org'"
                  " ORDER BY date"),
            (std::vector<std::string>{"2|minutes.pdf", "1|agenda.pdf"}));
  std::vector<std::string> largest =
      Query(store,
            "SELECT note_id, section FROM attachments WHERE filename IS NOT NULL AND date >="
            " '2026-12-01' AND date < '2027-01-01' ORDER BY size DESC LIMIT 10");
  EXPECT_EQ(largest.size(), 2u);
}

// --keep-original keeps the message byte for byte beside its note, and
// show --original gives it back, for a file, standard input and an mbox
// message (as unquoted).
TEST(ToolsOriginal, KeptAndShownByteForByte) {
  TempDir dir;
  std::string store = dir / "store";
  const std::string crlf = "From: a@example.org\r\nSubject: crlf\r\n\r\nline one\r\n>From x\r\n";
  WriteFile(dir / "crlf.eml", crlf);
  WriteFile(dir / "box",
            "From a@example.org Thu Dec 31 10:00:00 2026\nFrom: a@example.org\n"
            "Subject: boxed\n\n>From the box\n");
  const std::string piped = "From: p@example.org\nSubject: piped\n\nvia stdin\n";
  RunResult r = Burst(dir,
                      {"--store", store, "--json", "--keep-original", "-j", "1", kSample,
                       dir / "crlf.eml", dir / "box", "-"},
                      &piped);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string wants[] = {ReadFile(kSample), crlf,
                               "From: a@example.org\nSubject: boxed\n\nFrom the box\n", piped};
  for (size_t i = 0; i < 4; ++i) {
    std::string noteFile = lines[i]["note_file"].get<std::string>();
    std::string kept = noteFile.substr(0, noteFile.size() - 4) + ".0.eml";
    EXPECT_TRUE(ReadFile(kept) == wants[i]) << kept;
    RunResult show = Burst(dir, {"--store", store, "show", "--original", std::to_string(i + 1)});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(show.out == wants[i]) << i;
  }
  // The kept original is one of the note's files for the store.
  MailStoreSetCurrent(store.c_str());
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  ASSERT_NE(session, nullptr);
  std::string firstNote = lines[0]["note_file"].get<std::string>();
  EXPECT_EQ(session->MailStoreQueryIsPartOfNote(ev, firstNote.c_str(), "00000001.0.eml"), 1);
  krtFree(session);
  // The note itself is what it always was.
  RunResult shown = Burst(dir, {"--store", store, "--json", "show", "1"});
  ASSERT_EQ(JsonLines(shown.out).size(), 1u);
  EXPECT_EQ(JsonLines(shown.out)[0]["parts"], lines[0]["parts"]);

  RunResult plain = Burst(dir, {"--store", dir / "plain", "--json", kSample});
  ASSERT_EQ(plain.status, 0);
  RunResult none = Burst(dir, {"--store", dir / "plain", "show", "--original", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "has no original kept")) << none.err;
  EXPECT_EQ(none.out, "");
  RunResult absent = Burst(dir, {"--store", store, "show", "--original", "99"});
  EXPECT_EQ(absent.status, 1);

  // A kept original is compared byte for byte before an input is taken for
  // its duplicate: one whose bytes differ (here changed by hand) is not.
  RunResult same = Burst(dir, {"--store", store, "--json", dir / "crlf.eml"});
  ASSERT_EQ(JsonLines(same.out).size(), 1u) << same.err;
  EXPECT_EQ(JsonLines(same.out)[0]["duplicate_of"], 2);
  std::string kept2 = lines[1]["note_file"].get<std::string>();
  kept2 = kept2.substr(0, kept2.size() - 4) + ".0.eml";
  WriteFile(kept2, "From: a@example.org\r\nSubject: CRLF\r\n\r\nline one\r\n>From x\r\n");
  RunResult differs = Burst(dir, {"--store", store, "--json", dir / "crlf.eml"});
  ASSERT_EQ(JsonLines(differs.out).size(), 1u) << differs.err;
  EXPECT_FALSE(JsonLines(differs.out)[0].contains("duplicate_of")) << differs.out;
}

// remove takes a note with all its files, the kept original among them, and
// its digest: the same bytes are then a new note, not a duplicate.
TEST(ToolsOriginal, RemoveTakesTheNoteAndItsKeptOriginal) {
  TempDir dir;
  std::string store = dir / "store";
  ASSERT_EQ(
      Burst(dir, {"--store", store, "--keep-original", "-j", "1", kSample, kSample, "--again"})
          .status,
      0);
  auto filesOf = [&](const char* stem) {
    std::vector<std::string> out;
    for (const std::string& f : testsupport::ListNoteFiles(store + "/notes"))
      if (f.rfind(stem, 0) == 0) out.push_back(f);
    return out;
  };
  ASSERT_FALSE(filesOf("01/00000001.").empty());
  RunResult r = Burst(dir, {"--store", store, "remove", "1", store + "/notes/02/00000002.msg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed note 1\nremoved note 2\n");
  EXPECT_TRUE(filesOf("01/00000001.").empty());
  EXPECT_TRUE(filesOf("02/00000002.").empty());
  EXPECT_EQ(Burst(dir, {"--store", store, "list"}).out, "");
  RunResult again = Burst(dir, {"--store", store, "--json", kSample});
  ASSERT_EQ(JsonLines(again.out).size(), 1u) << again.err;
  EXPECT_FALSE(JsonLines(again.out)[0].contains("duplicate_of")) << again.out;

  RunResult missing = Burst(dir, {"--store", store, "remove", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Contains(missing.err, "remove: no note 1 in the store")) << missing.err;
  EXPECT_EQ(Burst(dir, {"--store", store, "remove", "x.txt"}).status, 2);
}

}  // namespace

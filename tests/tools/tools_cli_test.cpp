// mimeburst and mimecodec end to end: the programs are run as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "inputs.h"
#include "manifest.h"
#include "testsupport.h"
#include "toolsupport.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::Quote;
using toolstest::RunProgram;
using toolstest::RunResult;

namespace {

// Runs the built mimeburst and mimecodec binaries as child processes and checks their exit status,
// their two output streams and the files they leave on disk. The usual path is to write messages
// into a fresh TempDir, call Burst with a store below it, parse standard output with JsonLines,
// and then compare fields or read the named files back. Tests that need a disk make their own
// directory, so no store passes from one test to the next. A few checks call the program's
// functions in process, and the test of killed runs opens the store's SQLite database itself.
const std::string kSample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";

// Adds no --store of its own, so each caller names the store in `args`. A run without that option
// would go to the program's default store, outside the test's directory.
RunResult Burst(const TempDir& dir, const std::vector<std::string>& args) {
  return RunProgram(MIMEBURST_BIN, args, dir);
}

// Collects the keys in iteration order, so comparing the result with a list checks the order of
// the fields as well as their presence. That works only while Json keeps insertion order: the
// expected lists, such as input, note_file, result, are not alphabetical.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// The manifest writes an absent text as null and keeps its key. This accepts both forms and
// rejects a number, an array or an object.
bool StringOrNull(const Json& j) { return j.is_string() || j.is_null(); }

// Pins the manifest of one well-formed message field by field: first the outer object, then the
// note, then each part with its file on disk. A program that reads the JSON depends on these names
// and types, so a change that fails here changes the output format.
TEST(ToolsBurst, JsonOfTheSampleHasTheManifestShape) {
  TempDir dir;
  std::string store = dir / "store";
  RunResult r = Burst(dir, {"--store", store, "--json", kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  // The library is silent at the default level; the run ends with its summary.
  EXPECT_EQ(toolstest::WithoutSummary(r.err), "");
  // The comparison is of the whole text, so a clause about invalid notes, duplicates, skipped
  // files or failures would fail it too.
  EXPECT_EQ(toolstest::SummaryCounts(r.err), "mimeburst: 1 note, 3 parts");
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const Json& m = lines[0];
  ASSERT_FALSE(m.is_discarded()) << r.out;

  EXPECT_EQ(Keys(m),
            (std::vector<std::string>{"input", "note_file", "result", "valid", "note", "parts"}));
  EXPECT_EQ(m["input"], kSample);
  ASSERT_TRUE(m["note_file"].is_string());
  std::string noteFile = m["note_file"].get<std::string>();
  // rfind with start position 0 can match only at index 0, so it returns 0 for a prefix and npos
  // otherwise. The same idiom serves as "starts with" throughout these tests.
  EXPECT_EQ(noteFile.rfind(store + "/notes/", 0), 0u) << noteFile;
  EXPECT_TRUE(FileExists(noteFile));
  // For this message the result equals the number of its parts, 3. The message without a header in
  // NotMailIsAnInvalidNote gives 0.
  EXPECT_EQ(m["result"], 3);
  EXPECT_EQ(m["valid"], true);

  const Json& n = m["note"];
  EXPECT_EQ(Keys(n),
            (std::vector<std::string>{"type",        "subtype",     "mime_type",      "params",
                                      "content_id",  "description", "encoding",       "subject",
                                      "sensitivity", "importance",  "unknown_fields", "full_header",
                                      "flags",       "date",        "from",           "to",
                                      "cc",          "bcc",         "reply_to",       "decoded",
                                      "defects"}));
  EXPECT_EQ(n["defects"], Json::array());  // the sample is clean
  for (const char* k : {"type", "subtype", "content_id", "description", "encoding", "subject",
                        "sensitivity", "importance", "unknown_fields", "full_header", "date"})
    EXPECT_TRUE(StringOrNull(n[k])) << k;
  EXPECT_EQ(n["type"], "multipart");
  EXPECT_EQ(n["subtype"], "mixed");
  EXPECT_EQ(n["mime_type"], "multipart/mixed");
  ASSERT_TRUE(n["params"].is_array());
  // Has to be an ASSERT: the checks below index element 0, which must exist by then.
  ASSERT_GE(n["params"].size(), 1u);
  for (const auto& p : n["params"]) {
    ASSERT_TRUE(p.is_array());
    EXPECT_EQ(p.size(), 2u);
  }
  // Parameters are an array of [name, value] pairs and not an object, so their order can be
  // checked: the boundary comes first.
  EXPECT_EQ(n["params"][0][0], "boundary");
  EXPECT_EQ(n["params"][0][1], "=_mixed_7c1e2f");
  EXPECT_EQ(n["subject"], "Agenda for the quarterly review");
  EXPECT_TRUE(n["content_id"].is_null());
  EXPECT_TRUE(n["flags"].is_number_integer());
  ASSERT_TRUE(n["date"].is_string());
  // Only the start of the date is compared. The text after the day is left open.
  EXPECT_EQ(n["date"].get<std::string>().rfind("Thu, 31 Dec 2026", 0), 0u) << n["date"];
  ASSERT_TRUE(n["full_header"].is_string());
  EXPECT_EQ(n["full_header"].get<std::string>().rfind("Return-Path:", 0), 0u);
  ASSERT_TRUE(n["unknown_fields"].is_string());
  EXPECT_NE(n["unknown_fields"].get<std::string>().find("X-Mailer: Handwritten sample 1.0"),
            std::string::npos);
  // The address fields are arrays even when the header is absent: bcc has size 0 below and is not
  // null.
  for (const char* k : {"from", "to", "cc", "bcc", "reply_to"}) {
    ASSERT_TRUE(n[k].is_array()) << k;
    for (const auto& a : n[k]) EXPECT_TRUE(a.is_string()) << k;
  }
  EXPECT_EQ(n["from"].size(), 1u);
  EXPECT_NE(n["from"][0].get<std::string>().find("maria.lindqvist@example.org"), std::string::npos);
  EXPECT_EQ(n["to"].size(), 2u);
  EXPECT_EQ(n["cc"].size(), 1u);
  EXPECT_EQ(n["bcc"].size(), 0u);
  EXPECT_EQ(n["reply_to"].size(), 1u);

  const Json& parts = m["parts"];
  ASSERT_TRUE(parts.is_array());
  ASSERT_EQ(parts.size(), 3u);
  // The expected types stand in the order of the parts in the message, so the loop also proves
  // that the manifest keeps that order.
  const char* types[][2] = {{"text", "plain"}, {"text", "html"}, {"application", "pdf"}};
  for (size_t i = 0; i < parts.size(); ++i) {
    const Json& p = parts[i];
    EXPECT_EQ(Keys(p),
              (std::vector<std::string>{"type", "subtype", "mime_type", "params", "encoding",
                                        "content_id", "description", "file", "size", "section",
                                        "disposition", "filename", "defects"}));
    EXPECT_EQ(p["defects"], Json::array());
    EXPECT_EQ(p["type"], types[i][0]);
    EXPECT_EQ(p["subtype"], types[i][1]);
    EXPECT_EQ(p["mime_type"], std::string(types[i][0]) + "/" + types[i][1]);
    EXPECT_TRUE(p["params"].is_array());
    for (const char* k : {"encoding", "content_id", "description"}) EXPECT_TRUE(StringOrNull(p[k]));
    ASSERT_TRUE(p["file"].is_string());
    ASSERT_TRUE(p["size"].is_number_integer());
    std::string file = p["file"].get<std::string>();
    // The part files end up beside the note, holding the decoded bytes.
    EXPECT_EQ(file.rfind(store + "/notes/", 0), 0u) << file;
    // The size in the manifest counts decoded bytes, so it must equal the length of the file on
    // disk and not that of the encoded text in the message.
    std::string bytes = ReadFile(file);
    EXPECT_EQ(static_cast<long>(bytes.size()), p["size"].get<long>()) << file;
    // The text part must hold UTF-8 once decoded: C3 A9 is U+00E9 and E2 80 93 is U+2013, the en
    // dash.
    if (i == 0) {
      EXPECT_NE(bytes.find("Caf\xC3\xA9 renovation \xE2\x80\x93"), std::string::npos);
    }
    // Both ends of the PDF are compared, so bytes lost or added at either end are noticed. The
    // size check comes before substr because size() - 6 is unsigned and would wrap around for a
    // shorter file.
    if (i == 2) {
      EXPECT_EQ(bytes.rfind("%PDF-1.4\n", 0), 0u);
      ASSERT_GE(bytes.size(), 6u);
      EXPECT_EQ(bytes.substr(bytes.size() - 6), "%%EOF\n");
      EXPECT_EQ(p["description"], "Agenda of the quarterly review");
    }
    // Sections count from 1, so index 0 is section "1" and the PDF at index 2 is section "3".
    EXPECT_EQ(p["section"], std::to_string(i + 1));
    // Only the PDF part carries a disposition and a file name. The two text parts must show null
    // for both, not an empty string.
    if (i == 2) {
      EXPECT_EQ(p["disposition"], "attachment");
      EXPECT_EQ(p["filename"], "agenda.pdf");
    } else {
      EXPECT_TRUE(p["disposition"].is_null()) << i;
      EXPECT_TRUE(p["filename"].is_null()) << i;
    }
  }
}

// Looks for fragments in the readable output and not for whole lines, so columns and spacing may
// change without breaking the test.
TEST(ToolsBurst, ReadableSummaryNamesTheNoteAndItsParts) {
  TempDir dir;
  RunResult r = Burst(dir, {"--store", dir / "store", kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want :
       {": 3 parts", "Agenda for the quarterly review", "maria.lindqvist@example.org",
        "multipart/mixed", "text/plain", "text/html", "application/pdf"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// Header bytes must come out as valid JSON text whatever their encoding, while the readable output
// must not send control bytes to the terminal. One Latin-1 subject and one UTF-8 subject with an
// escape sequence cover both.
TEST(ToolsBurst, HeaderBytesSurviveAsText) {
  TempDir dir;
  // A Latin-1 subject (not UTF-8) and a UTF-8 one; control bytes stay out of
  // the readable table.
  WriteFile(dir / "latin1.eml", "From: a@example.org\nSubject: \xE9t\xE9\n\nbody\n");
  WriteFile(dir / "utf8.eml", "From: a@example.org\nSubject: \xC3\xA9t\xC3\xA9 \x1B[31m\n\nbody\n");
  RunResult r = Burst(
      dir, {"--store", dir / "store", "--json", "-j", "1", dir / "latin1.eml", dir / "utf8.eml"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  ASSERT_FALSE(lines[0].is_discarded());
  EXPECT_EQ(lines[0]["note"]["subject"], "\xC3\xA9t\xC3\xA9");  // U+00E9 't' U+00E9
  // JSON keeps the escape byte, which is there again after parsing. The readable output below must
  // instead spell it as the four characters \x1B.
  EXPECT_EQ(lines[1]["note"]["subject"], "\xC3\xA9t\xC3\xA9 \x1B[31m");

  // Uses a second store because the first already holds this message, and a repeated message is
  // reported as already stored instead of being described again.
  RunResult text = Burst(dir, {"--store", dir / "store2", dir / "utf8.eml"});
  EXPECT_EQ(text.out.find('\x1B'), std::string::npos);
  EXPECT_NE(text.out.find("\\x1B[31m"), std::string::npos) << text.out;
}

// Decoded texts stand beside the raw ones, in the burst output, show and list.
TEST(ToolsBurst, DecodedSubjectAndNamesBesideTheRawTexts) {
  TempDir dir;
  std::string store = dir / "store";
  // Two encoded words side by side: the first decodes to "Café", the second names an unknown
  // charset and must stay as written. The blank between them stays too, as the expected text below
  // shows.
  const std::string subject = "=?UTF-8?Q?Caf=C3=A9?= =?x-unknown?Q?kept?=";
  WriteFile(dir / "words.eml",
            "From: =?iso-8859-1?Q?Ren=E9?= <r@example.org>\nTo: plain@example.org, "
            "\"=?utf-8?B?w4VzYQ==?=\" <a@example.org>\nSubject: " +
                subject + "\n\nbody\n");
  RunResult r = Burst(dir, {"--store", store, "--json", dir / "words.eml"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const Json& n = lines[0]["note"];
  EXPECT_EQ(n["subject"], subject) << "the raw text stays as it is";
  const Json& d = n["decoded"];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"subject", "from", "to", "cc", "bcc", "reply_to"}));
  EXPECT_EQ(d["subject"], "Caf\xC3\xA9 =?x-unknown?Q?kept?=");
  EXPECT_EQ(d["from"], Json::array({"Ren\xC3\xA9"}));
  // The decoded names line up with the raw address list by index. The first address has no display
  // name and gives null; the second is an encoded word inside quotes, whose base64 w4VzYQ== is the
  // bytes C3 85 73 61, "Åsa".
  EXPECT_EQ(d["to"], Json::parse("[null, \"\\u00c5sa\"]"));
  EXPECT_EQ(d["cc"], Json::array());

  RunResult show = Burst(dir, {"--store", store, "show", "1", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  std::vector<Json> shown = JsonLines(show.out);
  ASSERT_EQ(shown.size(), 1u) << show.out;
  // The whole decoded object is compared, so what show reads back from the store must match what
  // the import printed, including nulls and empty lists.
  EXPECT_EQ(shown[0]["note"]["decoded"], d);

  RunResult list = Burst(dir, {"--store", store, "list", "--json"});
  std::vector<Json> listed = JsonLines(list.out);
  ASSERT_EQ(listed.size(), 1u) << list.out;
  EXPECT_EQ(listed[0]["subject"], subject);
  EXPECT_EQ(listed[0]["decoded"]["subject"], d["subject"]);
  RunResult readable = Burst(dir, {"--store", store, "list"});
  EXPECT_NE(readable.out.find("Caf\xC3\xA9 =?x-unknown?Q?kept?="), std::string::npos)
      << readable.out;
}

// A repaired message says what was repaired, on the note and on the part.
TEST(ToolsBurst, JsonNamesWhatTheParseRepaired) {
  TempDir dir;
  std::string store = dir / "store";
  // One message with four defects. The charset x-unknown and the missing closing --b-- belong to
  // the note. In the first part the "*" is skipped, which leaves YWJjZA: the group YWJj is "abc",
  // and the two characters ZA are a group cut short. The second part has no defect, which shows
  // that defects are not spread to its neighbours.
  WriteFile(dir / "repaired.eml",
            "From: a@example.org\nSubject: =?x-unknown?q?kept?=\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
            "Content-Transfer-Encoding: base64\n\nYW*JjZA\n--b\n\nclean\n");
  RunResult r = Burst(dir, {"--store", store, "--json", dir / "repaired.eml"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["note"]["defects"],
            Json::parse(R"(["no-close-delimiter", "unknown-charset"])"));
  ASSERT_EQ(lines[0]["parts"].size(), 2u);
  EXPECT_EQ(lines[0]["parts"][0]["defects"],
            Json::parse(R"(["base64-skipped-characters", "base64-cut-group"])"));
  EXPECT_EQ(lines[0]["parts"][1]["defects"], Json::array());

  // The records keep them, and a reindex reads them back from the note file.
  for (const char* step : {"show", "reindex"}) {
    SCOPED_TRACE(step);
    // The first pass reads the records that the import wrote, the second those rebuilt by reindex.
    // The order matters: after a reindex the original records could no longer be checked.
    if (std::string(step) == "reindex") {
      ASSERT_EQ(Burst(dir, {"--store", store, "reindex"}).status, 0);
    }
    RunResult show = Burst(dir, {"--store", store, "show", "1", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    std::vector<Json> shown = JsonLines(show.out);
    ASSERT_EQ(shown.size(), 1u) << show.out;
    EXPECT_EQ(shown[0]["note"]["defects"], lines[0]["note"]["defects"]);
    ASSERT_EQ(shown[0]["parts"].size(), 2u);
    EXPECT_EQ(shown[0]["parts"][0]["defects"], lines[0]["parts"][0]["defects"]);
    EXPECT_EQ(shown[0]["parts"][1]["defects"], Json::array());
  }
}

// Status 2 stands for a mistake in the call, 1 for an input or store that could not be used, and 0
// for success. A message that is not mail still counts as success.
TEST(ToolsBurst, ExitStatusAndMessage) {
  TempDir dir;
  std::string store = dir / "store";
  // The explicit length of 18 is needed because the text starts with a NUL byte. Built from the
  // pointer alone, the string would end there and the file would be empty.
  WriteFile(dir / "notmail.bin", std::string("\x00\x01\x02 not a message\n", 18));
  // A regular file where a directory is needed: the row "store under a file" puts its store
  // beneath it, so the directory cannot be made, whatever rights the user has.
  WriteFile(dir / "plainfile", "x");
  mkdir((dir / "walk").c_str(), 0700);
  symlink((dir / "nowhere").c_str(), (dir / "walk/dangling").c_str());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;   // substring of stderr ("" for none expected)
    size_t jsonLines;  // results printed
  };
  // The rows run in order and most share one store. The sample is therefore new in its own row but
  // already stored in the row with the missing file, where it still prints one JSON line. Rows
  // that depend on a note being absent use the id 424242, which no row creates.
  const Row rows[] = {
      {"no input", {"--store", store}, 2, "no input", 0},
      {"unknown option", {"--store", store, "--frobnicate", kSample}, 2, "frobnicate", 0},
      {"bad job count", {"--store", store, "-j", "0", kSample}, 2, "-j", 0},
      {"bad log level", {"--store", store, "--log-level", "x", kSample}, 2, "log-level", 0},
      {"the sample", {"--store", store, "--json", kSample}, 0, "", 1},
      {"missing file", {"--store", store, "--json", dir / "missing.eml"}, 1, "cannot read", 0},
      {"missing file beside a good one",
       {"--store", store, "--json", dir / "missing.eml", kSample},
       1,
       "missing.eml",
       1},
      {"not mail at all", {"--store", store, "--json", dir / "notmail.bin"}, 0, "", 1},
      // Never opened, so never waited on.
      {"a FIFO named as input",
       {"--store", store, "--json", dir / "fifo"},
       1,
       "fifo': not a regular file (a FIFO); skipped",
       0},
      {"unreadable entry in a directory",
       {"--store", store, "--json", dir / "walk"},
       1,
       "dangling",
       0},
      {"store under a file",
       {"--store", dir / "plainfile/store", "--json", kSample},
       1,
       "cannot write the store",
       0},
      {"show a bad id", {"--store", store, "show", "abc"}, 2, "not a note id", 0},
      {"show without an id", {"--store", store, "show"}, 2, "ID", 0},
      {"show an absent note", {"--store", store, "show", "424242"}, 1, "no note 424242", 0},
      {"list with a query that cannot be read",
       {"--store", store, "list", "a", "OR"},
       2,
       "list: cannot read the query at character 3: OR needs a term after it",
       0},
  };
  for (const Row& row : rows) {
    RunResult r = Burst(dir, row.args);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << row.what << "\n" << r.err;
    EXPECT_EQ(JsonLines(r.out).size(), row.jsonLines) << row.what << "\n" << r.out;
  }
  // Help that was asked for goes to standard output with status 0, unlike the usage mistakes
  // above, which go to standard error with status 2.
  RunResult help = Burst(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--json"), std::string::npos);
}

// A file without any header is still imported and the run succeeds: it becomes a note with valid
// false, result 0 and an empty list of parts. The readable form needs a store of its own, since
// the first already holds the message.
TEST(ToolsBurst, NotMailIsAnInvalidNote) {
  TempDir dir;
  WriteFile(dir / "notmail.txt", "just some words\nwith no header at all\n");
  RunResult r = Burst(dir, {"--store", dir / "store", "--json", dir / "notmail.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["valid"], false);
  EXPECT_EQ(lines[0]["result"], 0);
  EXPECT_TRUE(lines[0]["parts"].empty());
  RunResult text = Burst(dir, {"--store", dir / "store2", dir / "notmail.txt"});
  EXPECT_NE(text.out.find("invalid note"), std::string::npos) << text.out;
}

// Compares a run at the default level with one at level 3. The second store makes the sample new
// again, so the traced run imports it instead of finding it stored.
TEST(ToolsBurst, LogLevelOpensTheLibraryTrace) {
  TempDir dir;
  RunResult quiet = Burst(dir, {"--store", dir / "store", "--json", kSample});
  EXPECT_EQ(toolstest::WithoutSummary(quiet.err), "");
  RunResult trace = Burst(dir, {"--store", dir / "store2", "--json", "--log-level", "3", kSample});
  ASSERT_EQ(trace.status, 0);
  EXPECT_NE(trace.err.find("MIMEProcessSubject (MIMENOTE): pszSubject= Agenda"), std::string::npos)
      << trace.err.substr(0, 2000);
  // The trace goes to stderr only; stdout keeps exactly the results.
  EXPECT_EQ(JsonLines(trace.out).size(), 1u);
}

// Drops what depends on the store and the order of import: the store root and
// the note's id in the file names. The boundary that saving gives a
// single-part note is derived from the note and stays. A duplicate names the
// line of the note it repeats instead of that note's id (`lineOfId`: the line
// of each note id of the run).
std::string Normalised(Json m, const std::map<long, size_t>& lineOfId = {}) {
  // Keeps the part of the file name from its first dot, so ".../01/00000001.2.pdf" becomes
  // ".2.pdf" and the id is gone. A path without a slash works too, because npos + 1 is 0; a name
  // without a dot gives an empty string.
  auto tail = [](const std::string& path) {
    std::string base = path.substr(path.rfind('/') + 1);
    size_t dot = base.find('.');
    return dot == std::string::npos ? std::string() : base.substr(dot);
  };
  if (m.contains("duplicate_of")) {
    auto it = lineOfId.find(m["duplicate_of"].get<long>());
    m["duplicate_of"] =
        it == lineOfId.end() ? std::string("?") : "line " + std::to_string(it->second);
    return m.dump();
  }
  m["note_file"] = tail(m["note_file"].get<std::string>());
  // A part whose file is null stays null, so a part that has a file in only one of the two runs
  // still shows as a difference.
  for (auto& p : m["parts"])
    if (p["file"].is_string()) p["file"] = tail(p["file"].get<std::string>());
  return m.dump();
}

// mimeburst over a directory of messages with -j 6 prints what -j 1 prints, in
// the same order.
void ExpectParallelRunEqualsSerialOne(const std::string& corpus) {
  // Each run gets a store of its own. With a shared one, the second run would find the messages
  // already stored and print duplicates.
  TempDir dir;
  RunResult serial = Burst(dir, {"--store", dir / "serial", "--json", "-j", "1", corpus});
  RunResult parallel = Burst(dir, {"--store", dir / "parallel", "--json", "-j", "6", corpus});
  // The two statuses are compared with each other and not with 0, so the directory may contain
  // inputs that make a run fail.
  EXPECT_EQ(serial.status, parallel.status);
  // The summary line ends with the time taken and the pace, which differ from run to run. It is
  // therefore removed here, and only its counts are compared below.
  EXPECT_EQ(toolstest::WithoutSummary(serial.err), toolstest::WithoutSummary(parallel.err));
  // Guards the next comparison: if neither run wrote a summary, two empty strings would be equal
  // and prove nothing.
  EXPECT_NE(toolstest::SummaryCounts(serial.err), "") << serial.err;
  EXPECT_EQ(toolstest::SummaryCounts(serial.err), toolstest::SummaryCounts(parallel.err));
  std::vector<Json> a = JsonLines(serial.out);
  std::vector<Json> b = JsonLines(parallel.out);
  // Expands the directory in process with the program's own function. This gives the expected
  // order of the output lines, one for each input.
  std::vector<mimeburst::Input> inputs = mimeburst::ExpandInputs({corpus});
  ASSERT_EQ(a.size(), inputs.size());
  ASSERT_EQ(b.size(), a.size());
  // Store ids are given in the order of import, which threads change.
  auto lines = [](const std::vector<Json>& run) {
    std::map<long, size_t> out;
    for (size_t i = 0; i < run.size(); ++i) {
      // A line without note_file is a duplicate or another result without a note of its own, so it
      // adds no id to the map.
      if (!run[i].contains("note_file")) continue;
      std::string f = run[i]["note_file"].get<std::string>();
      // stol stops at the dot and reads base 10, so "00000042.msg" gives 42 in spite of the
      // leading zeros.
      out[std::stol(f.substr(f.rfind('/') + 1))] = i;
    }
    return out;
  };
  std::map<long, size_t> lineA = lines(a), lineB = lines(b);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_FALSE(a[i].is_discarded());
    EXPECT_EQ(a[i]["input"], inputs[i].path);
    EXPECT_EQ(Normalised(a[i], lineA), Normalised(b[i], lineB)) << inputs[i].path;
  }
}

TEST(ToolsBurst, ParallelRunOverOurMessagesEqualsASerialOne) {
  ExpectParallelRunEqualsSerialOne(testsupport::FixtureMailDir());
}

TEST(ToolsBurst, ParallelRunOverTheCorpusEqualsASerialOne) {
  // Declares `corpus` and leaves the test when the directory is absent, so the line below runs
  // only with a directory that exists.
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectParallelRunEqualsSerialOne(corpus);
}

// The same inputs give the same store: note files byte for byte, and the same
// output apart from the store's paths and ids, on one thread or on eight.
TEST(ToolsBurst, TheSameInputGivesTheSameStore) {
  TempDir dir;
  mkdir((dir / "in").c_str(), 0700);
  // Even numbers make single-part messages, odd ones multipart messages without a boundary
  // parameter. Numbers below 10 get a leading zero, so the order of the names is the order of the
  // numbers. Each message has its own subject and body, so none is a duplicate of another.
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    // Single-part notes and multipart ones without a boundary parameter gain
    // a boundary when they are saved.
    WriteFile(dir / ("in/m" + std::string(i < 10 ? "0" : "") + n + ".eml"),
              i % 2 == 0 ? "From: a" + n + "@example.org\nSubject: s" + n + "\n\nbody " + n + "\n"
                         : "From: b@example.org\nSubject: m" + n +
                               "\nContent-Type: multipart/mixed\n\n--q\n\npart " + n + "\n");
  }
  auto run = [&](const std::string& store, const char* jobs) {
    RunResult r = Burst(dir, {"--store", dir / store, "--json", "-j", jobs, dir / "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    return JsonLines(r.out);
  };
  // Stores a and b come from one thread each and must agree down to the file names. Store c comes
  // from eight threads, where the same message may get another id, so it is compared by output
  // line and not by file name.
  std::vector<Json> a = run("a", "1");
  std::vector<Json> b = run("b", "1");
  std::vector<Json> c = run("c", "8");
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), a.size());
  ASSERT_EQ(c.size(), a.size());
  // Compares the names first: the loop below goes through the files of a only and would not notice
  // an extra file in b.
  EXPECT_EQ(testsupport::ListNoteFiles(dir / "a/notes"),
            testsupport::ListNoteFiles(dir / "b/notes"));
  for (const std::string& f : testsupport::ListNoteFiles(dir / "a/notes"))
    EXPECT_EQ(ReadFile(dir / ("a/notes/" + f)), ReadFile(dir / ("b/notes/" + f))) << f;
  // With eight threads the ids follow the order the inputs were imported in.
  static const std::regex kId("[0-9]{8}\\.");
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i]["input"].dump());
    EXPECT_EQ(Normalised(a[i]), Normalised(b[i]));
    EXPECT_EQ(Normalised(a[i]), Normalised(c[i]));
    // The files are found through the JSON of the same line, since message i may have different
    // ids in the two stores.
    std::string noteA = ReadFile(a[i]["note_file"].get<std::string>());
    std::string noteC = ReadFile(c[i]["note_file"].get<std::string>());
    EXPECT_NE(noteA.find("=_burst_"), std::string::npos) << noteA;
    // A note file names its part files, and those names contain the id. Eight digits and a dot
    // become "ID.", so 00000003.2.txt and 00000007.2.txt compare equal while all other bytes must
    // match.
    EXPECT_EQ(std::regex_replace(noteA, kId, "ID."), std::regex_replace(noteC, kId, "ID."));
  }
}

// Puts 300 messages through four threads and checks that the output still follows the order of the
// inputs.
TEST(ToolsBurst, ManyFilesInOneCall) {
  TempDir dir;
  mkdir((dir / "many").c_str(), 0700);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Four digits with leading zeros make the order of the names equal to the order of the
    // numbers. The subject check below relies on that when it expects line i to be message i.
    snprintf(name, sizeof name, "many/m%04d.eml", i);
    WriteFile(dir / name, "From: a" + std::to_string(i) + "@example.org\nSubject: n" +
                              std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n");
  }
  RunResult r = Burst(dir, {"--store", dir / "store", "--json", "-j", "4", dir / "many"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(lines[i]["note"]["subject"], "n" + std::to_string(i));
  // A lower bound, because a note may have part files beside its note file and these are listed as
  // well.
  EXPECT_EQ(testsupport::ListNoteFiles(dir / "store/notes").size() >= static_cast<size_t>(kFiles),
            true);
}

TEST(ToolsBurst, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  WriteFile(dir / "a.eml", "From: a@example.org\nSubject: a\n\nbody\n");
  WriteFile(dir / "b.eml", "From: b@example.org\nSubject: b\n\nbody\n");
  RunResult piped = Burst(dir, {"--store", dir / "store", dir / "a.eml", dir / "b.eml"});
  // The piped half is checked before looking for script(1), so it still counts on a machine where
  // the rest is skipped.
  EXPECT_EQ(piped.err.find("\r"), std::string::npos);
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  // script takes the command as one string and hands it to a shell, so the paths are quoted here
  // and not passed as separate arguments.
  std::string cmd = std::string(MIMEBURST_BIN) + " --store " + Quote(dir / "store") + " " +
                    Quote(dir / "a.eml") + " " + Quote(dir / "b.eml");
  // script runs the command on a pseudo-terminal; -e passes on its exit status and /dev/null
  // discards the typescript. Both messages are already in the store from the piped run, yet the
  // bar must still count to 2/2.
  RunResult tty = RunProgram("script", {"-qec", cmd, "/dev/null"}, dir);
  EXPECT_EQ(tty.status, 0) << tty.err;
  EXPECT_NE(tty.out.find("2/2"), std::string::npos) << tty.out;
  // The carriage return goes back to column 0 and ESC [K erases to the end of the line. That is
  // how the bar is redrawn in place.
  EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos);
}

TEST(ToolsBurst, ShowAndListReadTheStore) {
  TempDir dir;
  std::string store = dir / "store";
  RunResult burst = Burst(dir, {"--store", store, "--json", kSample});
  ASSERT_EQ(burst.status, 0) << burst.err;
  std::vector<Json> lines = JsonLines(burst.out);
  ASSERT_EQ(lines.size(), 1u);
  std::string noteFile = lines[0]["note_file"].get<std::string>();

  // show takes a note by its id or by the path of its note file, and both must give the same note.
  // The first note of a new store has id 1.
  for (const std::string& id : {std::string("1"), noteFile}) {
    RunResult show = Burst(dir, {"--store", store, "show", id, "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    std::vector<Json> shown = JsonLines(show.out);
    ASSERT_EQ(shown.size(), 1u) << show.out;
    EXPECT_EQ(shown[0]["note_file"], noteFile);
    EXPECT_EQ(shown[0]["valid"], true);
    EXPECT_EQ(shown[0]["note"]["subject"], lines[0]["note"]["subject"]);
    EXPECT_EQ(shown[0]["note"]["from"], lines[0]["note"]["from"]);
    EXPECT_EQ(shown[0]["note"]["params"], lines[0]["note"]["params"]);
    // Compares the whole array, so the file names, sizes, sections and defects read from the store
    // must equal those printed at the import.
    EXPECT_EQ(shown[0]["parts"], lines[0]["parts"]);
  }

  RunResult list = Burst(dir, {"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<Json> listed = JsonLines(list.out);
  ASSERT_EQ(listed.size(), 1u) << list.out;
  EXPECT_EQ(listed[0]["id"], 1);
  EXPECT_EQ(listed[0]["subject"], "Agenda for the quarterly review");
  // In a list line, parts is a number; in the output of show and of an import, it is the array of
  // the parts.
  EXPECT_EQ(listed[0]["parts"], 3);
  RunResult readable = Burst(dir, {"--store", store, "list"});
  EXPECT_NE(readable.out.find("Agenda for the quarterly review"), std::string::npos);
}

// The index is derived from the note files: emptied, it is rebuilt by the
// next run instead of being started afresh, and `reindex` rebuilds it whole.
TEST(ToolsBurst, AnEmptiedIndexIsRebuiltNotStartedAfresh) {
  TempDir dir;
  std::string store = dir / "store";
  std::vector<std::string> inputs;
  for (int k = 1; k <= 4; ++k) {
    inputs.push_back(dir / ("m" + std::to_string(k) + ".eml"));
    WriteFile(inputs.back(), "From: a@example.org\nSubject: message " + std::to_string(k) +
                                 "\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n"
                                 "text " +
                                 std::to_string(k) + "\n--b--\n");
  }
  // Returns the subjects sorted, because three inputs in one run may be imported in any order. An
  // EXPECT and not an ASSERT checks the status, since ASSERT cannot be used in a lambda that
  // returns a value.
  auto listed = [&] {
    RunResult list = Burst(dir, {"--store", store, "list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> subjects;
    for (const Json& j : JsonLines(list.out)) subjects.push_back(j["subject"].get<std::string>());
    std::sort(subjects.begin(), subjects.end());  // ids follow the order of import
    return subjects;
  };
  ASSERT_EQ(Burst(dir, {"--store", store, inputs[0], inputs[1], inputs[2]}).status, 0);
  // SQLite opens a file of zero bytes as a valid database without tables. The program must
  // therefore tell this apart from a store without notes, or the three notes already there would
  // vanish from view.
  ASSERT_EQ(truncate((store + "/store.db").c_str(), 0), 0);

  RunResult list = Burst(dir, {"--store", store, "list"});
  EXPECT_EQ(list.status, 1) << "an emptied index is no empty store";
  EXPECT_NE(list.err.find("cannot read the index database"), std::string::npos) << list.err;
  // Importing a fourth message must first bring the other three back from their note files. The
  // list below then shows all four and not just the new one.
  RunResult burst = Burst(dir, {"--store", store, inputs[3]});
  ASSERT_EQ(burst.status, 0) << burst.err;
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4"}));

  // This time the database is gone, not just empty, and the reindex command has to rebuild it
  // without importing anything.
  ASSERT_EQ(unlink((store + "/store.db").c_str()), 0);
  RunResult reindex = Burst(dir, {"--store", store, "reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.err;
  EXPECT_EQ(reindex.out, "reindexed 4 notes of the store " + store + "\n");
  EXPECT_EQ(listed().size(), 4u);
  // reindex takes no inputs, so a message named after it is a mistake in the call.
  EXPECT_EQ(Burst(dir, {"--store", store, "reindex", inputs[0]}).status, 2);
}

// A part file that a note file names and that is gone is said by reindex and
// by the open of a burst run that reads the note file again, naming both
// files, and the run exits with status 1.
TEST(ToolsBurst, APartFileThatIsGoneIsSaidWhenTheIndexIsRebuilt) {
  for (const bool reindex : {true, false}) {
    SCOPED_TRACE(reindex ? "reindex" : "a burst run after the index was lost");
    TempDir dir;
    std::string store = dir / "store";
    std::string input = dir / "m.eml";
    WriteFile(input,
              "From: a@example.org\nSubject: with a file\nContent-Type: multipart/mixed; "
              "boundary=b\n\n--b\n\ntext\n--b\nContent-Type: application/pdf\n\n%PDF\n--b--\n");
    ASSERT_EQ(Burst(dir, {"--store", store, input}).status, 0);
    // The path follows from the numbering: the first note of a new store has id 1 and lies in
    // directory 01, and the PDF is its second part.
    const std::string part = store + "/notes/01/00000001.2.pdf";
    ASSERT_EQ(unlink(part.c_str()), 0);

    RunResult run;
    if (reindex) {
      run = Burst(dir, {"--store", store, "reindex"});
      EXPECT_EQ(run.out, "reindexed 1 note of the store " + store + "\n");
    } else {
      // Without the index, the next run has to read the note files again when it opens the store,
      // and that is when it notices the missing part file.
      ASSERT_EQ(unlink((store + "/store.db").c_str()), 0);
      // --again imports the message although the store already holds it, so the run does more than
      // report a duplicate.
      run = Burst(dir, {"--store", store, "--again", input});
    }
    // The status is 1 although the work was done: reindex still counts its one note, and only the
    // loss of the part file makes the run fail.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("mimeburst: ") + (reindex ? "reindex: " : "") +
                           "1 part file named by note files of the store '" + store +
                           "' missing or not a file of the store"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the part file " + part + " (application/pdf) that the note file " +
                           store + "/notes/01/00000001.msg names is missing"),
              std::string::npos)
        << run.err;
  }
}

// Runs killed with SIGKILL at random moments: the next run settles what they
// left, so that every record's files are there with the message's bytes, and
// nothing is on disk that no record names.
TEST(ToolsBurst, KilledRunsLeaveNothingTheNextRunDoesNotSettle) {
  constexpr int kTrials = 8;
  // Enough messages to give a kill at a random moment a good chance of landing in the middle of
  // the import. The store is kept across the trials, so later runs start from what earlier ones
  // left.
  constexpr int kInputs = 150;
  TempDir dir;
  const std::string store = dir / "store";
  const std::string in = dir / "in";
  ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
  for (int k = 0; k < kInputs; ++k)
    WriteFile(in + "/" + std::to_string(k) + ".eml",
              "From: a@example.org\nSubject: message " + std::to_string(k) +
                  "\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\ntext " +
                  std::to_string(k) +
                  "\n--b\nContent-Type: application/octet-stream\n"
                  "Content-Transfer-Encoding: base64\n\nAAECA/8=\n--b--\n");
  const std::string extra = dir / "extra.eml";
  WriteFile(extra, "From: a@example.org\nSubject: extra\n\nbody\n");
  const char* tmp = getenv("MIME_TMPDIR");
  // The fixed seed gives the same sequence of delays on every run of the test. Where a kill lands
  // still depends on the speed of the machine.
  std::mt19937 random(1231);
  long records = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child sends its output to /dev/null and then becomes mimeburst. If execl fails it
      // leaves through _exit, which does not run the exit handlers or flush the buffers copied
      // from the test process.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(MIMEBURST_BIN, MIMEBURST_BIN, "--store", store.c_str(), "-j", "4", in.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The delay lies between 20,000 and 219,999 microseconds, that is from 20 ms to just under 220
    // ms.
    usleep(static_cast<useconds_t>(20000 + random() % 200000));
    kill(child, SIGKILL);
    // Waits until the killed process is really gone. Its descriptors, and any locks held through
    // them, are released by then, so the next run does not meet a program that is still ending.
    waitpid(child, nullptr, 0);

    // Importing one small message is enough to make the program open the store and settle it. From
    // the second trial on, the message is already stored, and the run must still succeed.
    RunResult next = Burst(dir, {"--store", store, extra});
    ASSERT_EQ(next.status, 0) << next.err;
    // This check runs only when MIME_TMPDIR is set, because only then does the test know where to
    // look. The names carry the process id of the killed child, so directories of other processes
    // are left out.
    if (tmp != nullptr) {
      for (const std::string& n : testsupport::ListDir(tmp)) {
        EXPECT_NE(n.rfind("mime-" + std::to_string(child) + "-", 0), 0u)
            << "the killed run's temporary directory goes";
      }
    }

    sqlite3* db = nullptr;
    // Opened read-only, so the inspection cannot repair or change what it is about to check.
    ASSERT_EQ(sqlite3_open_v2((store + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    std::set<std::string> named;
    // Runs a query and calls `fn` for each row. An ASSERT that fails here leaves only the lambda,
    // so the test goes on with the next query.
    auto each = [&](const char* sql, auto fn) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(st) == SQLITE_ROW) fn(st);
      sqlite3_finalize(st);
    };
    auto text = [](sqlite3_stmt* st, int i) {
      // The pointer belongs to the statement and is valid only until the next step, so the text is
      // copied into a string. A NULL column becomes an empty string.
      const unsigned char* t = sqlite3_column_text(st, i);
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    each("SELECT note_file FROM notes", [&](sqlite3_stmt* st) {
      // Paths in the records start with "notes/", while ListNoteFiles names files relative to that
      // directory. The prefix is cut so that both sets use the same form.
      named.insert(text(st, 0).substr(std::string("notes/").size()));
      ++records;
    });
    // A part file lies beside its note file.
    each(
        "SELECT n.subject, p.part, p.file, p.size, n.note_file FROM parts p JOIN notes n"
        " ON n.id = p.note_id",
        [&](sqlite3_stmt* st) {
          const std::string noteFile = text(st, 4);
          // For the note file notes/01/00000001.msg this gives "notes/01/", to which the name of
          // the part file is added.
          const std::string noteDir = noteFile.substr(0, noteFile.rfind('/') + 1);
          const std::string file = store + "/" + noteDir + text(st, 2);
          named.insert(noteDir.substr(std::string("notes/").size()) + text(st, 2));
          const std::string bytes = ReadFile(file);
          EXPECT_EQ(static_cast<long>(bytes.size()), sqlite3_column_int64(st, 3)) << file;
          const std::string subject = text(st, 0);
          // Only the first part of the numbered messages has text that follows from the subject:
          // "message 17" must have the bytes "text 17". The line break before the next boundary is
          // not part of it.
          if (subject != "extra" && sqlite3_column_int(st, 1) == 1) {
            EXPECT_EQ(bytes, "text " + subject.substr(subject.rfind(' ') + 1)) << file;
          }
        });
    // Nothing may remain in the pending table once a run has ended normally.
    each("SELECT COUNT(*) FROM pending",
         [&](sqlite3_stmt* st) { EXPECT_EQ(sqlite3_column_int(st, 0), 0); });
    sqlite3_close(db);
    std::vector<std::string> files = testsupport::ListNoteFiles(store + "/notes");
    // Equality of the sets works both ways: it finds a file that no record names and a record
    // whose file is gone.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named)
        << "every file of notes/ is a note file or part file of a record";
  }
  std::printf("%d killed runs, %ld records checked\n", kTrials, records);
}

// Under the usual umask 022 the store, its directories on the way and every
// file in it are still the user's alone.
TEST(ToolsBurst, TheStoreIsPrivateWhateverTheUmask) {
  TempDir dir;
  // None of these directories exists yet, so the program has to make all four levels and give each
  // the private mode.
  std::string store = dir / "made/on/the/way";
  // The umask is set in the shell, which then becomes the program, so the test process keeps its
  // own umask.
  std::string cmd = "umask 022; exec " + Quote(MIMEBURST_BIN) + " --store " + Quote(store) + " " +
                    Quote(kSample) + " > /dev/null 2> " + Quote(dir / "stderr");
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << ReadFile(dir / "stderr");
  std::vector<std::string> paths = {
      dir / "made",     dir / "made/on",     dir / "made/on/the",   store,
      store + "/notes", store + "/store.db", store + "/store.lock", store + "/notes/01"};
  for (const std::string& n : testsupport::ListNoteFiles(store + "/notes"))
    paths.push_back(store + "/notes/" + n);
  // Eight paths are listed above, and the note file with its three parts makes twelve. The check
  // stops the test from passing on a store that has no files.
  ASSERT_GE(paths.size(), 12u) << "the note file and its three parts";
  for (const std::string& p : paths) {
    // lstat looks at the entry itself and not at what a link points to. The mask 0777 drops the
    // file type from the mode, which leaves 0700 for directories and 0600 for files.
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
}

// ---------------------------------------------------------------------------

TEST(ToolsCodec, RoundTripsThroughFilesAndPipes) {
  TempDir dir;
  std::mt19937 rng(20261231);
  // 70,000 pseudo-random bytes from a fixed seed, the same on every run, followed by text that is
  // hard for quoted-printable: blanks and a tab before a line end, and "=3D", which looks like an
  // escape already.
  std::string bytes(70000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  bytes += "a line of text\nanother with trailing blanks   \n=3D and tabs\t\n";
  WriteFile(dir / "in.bin", bytes);
  for (const char* enc : {"base64", "qp"}) {
    RunResult e = RunProgram(MIMECODEC_BIN, {"encode", enc, dir / "in.bin", dir / "enc.txt"}, dir);
    ASSERT_EQ(e.status, 0) << enc << e.err;
    RunResult d = RunProgram(MIMECODEC_BIN, {"decode", enc, dir / "enc.txt", dir / "out.bin"}, dir);
    ASSERT_EQ(d.status, 0) << enc << d.err;
    // Compares with == inside EXPECT_TRUE, so a failure does not print 70,000 bytes of binary
    // data.
    EXPECT_TRUE(ReadFile(dir / "out.bin") == bytes) << enc << " file round trip";

    std::string encoded = ReadFile(dir / "enc.txt");
    // With no file names, the tool reads standard input and writes standard output. The call
    // further down asks for the same with "-" for each, and both forms must give what the files
    // gave.
    RunResult piped = RunProgram(MIMECODEC_BIN, {"decode", enc}, dir, &encoded);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == bytes) << enc << " pipe round trip";
    RunResult dash = RunProgram(MIMECODEC_BIN, {"encode", enc, "-", "-"}, dir, &bytes);
    EXPECT_TRUE(dash.out == encoded) << enc << " stdin/stdout encode";
  }
  std::string hello = "hello";
  // Only the first eight characters are compared, which leaves open whether a line end follows
  // them.
  EXPECT_EQ(RunProgram(MIMECODEC_BIN, {"encode", "base64"}, dir, &hello).out.substr(0, 8),
            "aGVsbG8=");
}

// The decoders of the tool read a file on its own: a line that starts with a
// hyphen is data like any other, with nothing dropped and nothing logged.
TEST(ToolsCodec, DecodeKeepsLinesThatStartWithAHyphen) {
  TempDir dir;
  struct Row {
    const char* encoding;
    std::string in;
    std::string out;
  };
  // In base64 the hyphen is no digit and is skipped, so each line still gives TWFu, "Man". In
  // quoted-printable the hyphens are ordinary text, and lines that look like a boundary or a
  // closing one come out unchanged.
  const Row rows[] = {
      {"base64", "TWFu\n-TWFu\n--TWFu\n", "ManManMan"},
      {"qp", "x\n--abc\n-- \n--abc--\n", "x\n--abc\n-- \n--abc--\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    // Lowers the log threshold to 3, so a message that the default level would hide still reaches
    // standard error and fails the check.
    RunResult r =
        RunProgram(MIMECODEC_BIN, {"decode", row.encoding, "--log-level", "3"}, dir, &row.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolsCodec, ExitStatus) {
  TempDir dir;
  WriteFile(dir / "in.txt", "abc\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Status 2 covers mistakes in the arguments, including the same file named twice; 1 covers files
  // that cannot be read or written.
  const Row rows[] = {
      {"no arguments", {}, 2, "DIRECTION"},
      {"bad direction", {"sideways", "base64"}, 2, "sideways"},
      {"bad encoding", {"encode", "uuencode"}, 2, "uuencode"},
      {"missing input", {"encode", "qp", dir / "missing"}, 1, "cannot read"},
      {"output in a missing directory",
       {"encode", "qp", dir / "in.txt", dir / "no/out"},
       1,
       "cannot write"},
      {"input is output",
       {"encode", "qp", dir / "in.txt", dir / "in.txt"},
       2,
       "both input and output"},
      {"works", {"encode", "qp", dir / "in.txt", dir / "out.txt"}, 0, ""},
  };
  for (const Row& row : rows) {
    RunResult r = RunProgram(MIMECODEC_BIN, row.args, dir);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << row.what << "\n" << r.err;
  }
  // Opening the output file would empty it before a byte was read. The input must still have its
  // text after the row that names it as both.
  EXPECT_EQ(ReadFile(dir / "in.txt"), "abc\n");
}

// ---------------------------------------------------------------------------

TEST(ToolsManifest, BytesBecomeText) {
  struct Row {
    const char* what;
    std::string in;
    std::string out;
  };
  // Text that is valid UTF-8 stays as it is. Otherwise each byte is taken as the Latin-1 character
  // of that number: the overlong pair C0 AF becomes C3 80 C2 AF. The choice is made for the whole
  // string, so one cut sequence at its end has all high bytes converted.
  const Row rows[] = {
      {"ascii", "plain", "plain"},
      {"utf-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7"},
      {"latin-1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"truncated", "ok\xE2\x82", "ok\xC3\xA2\xC2\x82"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
  };
  for (const Row& r : rows) {
    std::string got = mimeburst::BytesToUtf8(r.in.c_str());
    EXPECT_EQ(got, r.out) << r.what;
    EXPECT_TRUE(mimeburst::IsValidUtf8(got.data(), got.size())) << r.what;
    // Back to the bytes: every character below U+0100 is one byte.
    if (!mimeburst::IsValidUtf8(r.in.data(), r.in.size())) {
      // Undoes the conversion to prove that no byte was lost. Characters from U+0080 to U+00FF
      // take two bytes, so C3 80 gives (3 << 6) | 0 = C0, and C2 AF gives (2 << 6) | 2F = AF.
      std::string back;
      for (size_t i = 0; i < got.size(); ++i) {
        auto c = static_cast<unsigned char>(got[i]);
        if (c < 0x80)
          back += static_cast<char>(c);
        else
          back += static_cast<char>(((c & 0x03) << 6) | (got[++i] & 0x3F));
      }
      EXPECT_EQ(back, r.in) << r.what;
    }
  }
  EXPECT_TRUE(mimeburst::TextOrNull(nullptr).is_null());
  EXPECT_EQ(mimeburst::DumpLine(mimeburst::TextOrNull("\xFF")), "\"\xC3\xBF\"");
}

TEST(ToolsInputs, WalksDirectoriesAndMaildirs) {
  TempDir dir;
  std::string md = dir / "Mail";
  // The empty name comes first and makes the maildir itself; each further directory follows its
  // parent, as mkdir makes only one level.
  for (const char* d : {"", "/cur", "/new", "/tmp", "/.Sent", "/.Sent/cur", "/.Sent/new",
                        "/.Sent/tmp", "/.notes", "/extra"})
    mkdir((md + d).c_str(), 0700);
  // The maildir has messages in cur, new and a subfolder, next to files that must not be taken: a
  // delivery in tmp, an index file, and files in directories that are not maildir folders.
  for (const char* f : {"/cur/2:S", "/cur/1:S", "/new/3", "/tmp/partial", "/dovecot-uidlist",
                        "/.Sent/cur/4:S", "/.notes/x", "/extra/y"})
    WriteFile(md + f, "From: a@example.org\n\nx\n");
  mkdir((dir / "plain").c_str(), 0700);
  mkdir((dir / "plain/sub").c_str(), 0700);
  for (const char* f : {"/b.eml", "/a.eml", "/.hidden", "/sub/c.eml"})
    WriteFile(dir / "plain" + f, "Subject: x\n\nx\n");
  // A link back to the directory above. A walk that followed it would list the same files again
  // and again.
  symlink((dir / "plain").c_str(), (dir / "plain/sub/loop").c_str());

  // The arguments keep their order while the files inside each are sorted. A missing path yields
  // an entry with an error, marked " !" below, so that it can be reported in its place.
  std::vector<mimeburst::Input> got =
      mimeburst::ExpandInputs({md, dir / "plain", dir / "missing", kSample});
  std::vector<std::string> paths;
  for (const auto& in : got) paths.push_back(in.path + (in.error.empty() ? "" : " !"));
  EXPECT_EQ(paths,
            (std::vector<std::string>{md + "/.Sent/cur/4:S", md + "/cur/1:S", md + "/cur/2:S",
                                      md + "/new/3", dir / "plain/a.eml", dir / "plain/b.eml",
                                      dir / "plain/sub/c.eml", dir / "missing !", kSample}));
}

}  // namespace

namespace {

// A note whose parts carry the names a hostile sender would give.
const char* const kHostileNames =
    "From: a@example.org\nSubject: names\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
    "--b\nContent-Type: text/plain\n\nno name\n"
    "--b\nContent-Disposition: attachment; filename=\"../x\"\n\nup\n"
    "--b\nContent-Disposition: attachment; filename=\"/etc/passwd\"\n\nroot\n"
    "--b\nContent-Disposition: attachment; filename=\".bashrc\"\n\nrc\n"
    "--b\nContent-Disposition: attachment; filename*=utf-8''a%09b%1Bc.txt\n\nctl\n"
    "--b\nContent-Disposition: attachment; filename=\"same.txt\"\n\none\n"
    "--b\nContent-Disposition: attachment; filename=\"same.txt\"\n\ntwo\n"
    "--b\nContent-Disposition: attachment; filename=\"report.pdf\"\n\nnew\n"
    "--b\nContent-Disposition: attachment; filename=\"planted.txt\"\n\nplanted\n"
    "--b\nContent-Disposition: attachment; filename=\"..\"\n"
    "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n"
    "--b\nContent-Disposition: attachment; filename=\"caf\xE9.txt\"\n\nraw\n"
    "--b--\n";

// Splits at line ends and keeps empty lines: "a\n\nb" gives "a", "" and "b". A final line end adds
// no empty entry, and a last line without one is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

TEST(ToolsExport, HostileNamesAreMadeSafeAndNothingIsOverwritten) {
  TempDir dir;
  std::string store = dir / "store";
  WriteFile(dir / "names.eml", kHostileNames);
  RunResult burst = Burst(dir, {"--store", store, "--json", dir / "names.eml"});
  ASSERT_EQ(burst.status, 0) << burst.err;
  std::vector<Json> manifest = JsonLines(burst.out);
  ASSERT_EQ(manifest.size(), 1u) << burst.out;
  ASSERT_EQ(manifest[0]["parts"].size(), 11u);
  // A raw 8-bit name is not UTF-8: the manifest still is, byte for character.
  EXPECT_EQ(manifest[0]["parts"][10]["filename"], "caf\xC3\xA9.txt");
  // The manifest shows the name as the message gives it. Only export turns it into a file name.
  EXPECT_EQ(manifest[0]["parts"][1]["filename"], "../x");

  std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  // Two names are taken before the export starts: report.pdf by a file, and planted.txt by a link
  // to a file that does not exist. Writing through the link would create its target, which is
  // checked at the end.
  WriteFile(out + "/report.pdf", "mine");
  std::string target = dir / "target";
  ASSERT_EQ(symlink(target.c_str(), (out + "/planted.txt").c_str()), 0);

  RunResult r = Burst(dir, {"--store", store, "export", "1", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // One row for each part, in message order. Leading dots go and a slash becomes "_", so "../x"
  // turns into "_x". The name ".." has nothing left, so the part is named by its number and type,
  // part-10.png. A name that is taken gets a number before its extension, counted from 2.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"part-1.txt", "no name"},    {"_x", "up"},
      {"_etc_passwd", "root"},      {"bashrc", "rc"},
      {"a_b c.txt", "ctl"},         {"same.txt", "one"},
      {"same-2.txt", "two"},        {"report-2.pdf", "new"},
      {"planted-2.txt", "planted"}, {"part-10.png", "hello"},
      {"caf_.txt", "raw"},
  };
  std::vector<std::string> printed = Lines(r.out);
  ASSERT_EQ(printed.size(), want.size()) << r.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(printed[i], out + "/" + want[i].first);
    EXPECT_EQ(ReadFile(out + "/" + want[i].first), want[i].second);
    // lstat, so that a link in place of the file would be seen as a link and fail the check for a
    // regular file.
    struct stat st;
    ASSERT_EQ(lstat((out + "/" + want[i].first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(ReadFile(out + "/report.pdf"), "mine") << "an existing file is never written";
  EXPECT_FALSE(FileExists(target)) << "a planted link is never followed";
  // The place where "../x" would have landed if it had been used as it stands, seen from the
  // output directory.
  EXPECT_FALSE(FileExists(dir / "x"));

  // A second export into the same directory only adds files, numbered.
  RunResult again = Burst(dir, {"--store", store, "--json", "export", "1", out});
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<Json> lines = JsonLines(again.out);
  ASSERT_EQ(lines.size(), want.size()) << again.out;
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"section", "file", "filename", "size"}));
  EXPECT_EQ(lines[0]["section"], "1");
  EXPECT_TRUE(lines[0]["filename"].is_null());
  EXPECT_EQ(lines[0]["file"], out + "/part-1-2.txt");
  EXPECT_EQ(lines[1]["filename"], "../x");
  EXPECT_EQ(lines[1]["file"], out + "/_x-2");
  // same.txt and same-2.txt exist from the first export, so the next free number is 3. A name
  // without an extension, such as _x, gets the number at its end.
  EXPECT_EQ(lines[5]["file"], out + "/same-3.txt");
  EXPECT_EQ(lines[9]["size"], 5);
  EXPECT_EQ(lines[10]["filename"], "caf\xC3\xA9.txt");
  EXPECT_EQ(lines[10]["file"], out + "/caf_-2.txt");
  EXPECT_EQ(ReadFile(out + "/same.txt"), "one");
}

TEST(ToolsExport, UsageAndMissingNotes) {
  TempDir dir;
  std::string store = dir / "store";
  RunResult burst = Burst(dir, {"--store", store, kSample});
  ASSERT_EQ(burst.status, 0) << burst.err;
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;  // in standard error
  } rows[] = {
      {{"export", "1"}, 2, "DIR"},
      {{"export", "x1", dir / "o"}, 2, "is not a note id"},
      {{"export", "7", dir / "o"}, 1, "no note 7"},
      {{"export", "1", dir / "missing/deeper"}, 1, "cannot make the directory"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--store", store};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = Burst(dir, args);
    EXPECT_EQ(r.status, row.status) << row.message << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    // A refused export prints no file name, so a script that reads standard output never gets a
    // path that was not written.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // The sample's attachment keeps its name; the other parts get part-N.EXT.
  RunResult r = Burst(dir, {"--store", store, "export", "1", dir / "o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{dir / "o/part-1.txt", dir / "o/part-2.html",
                                                    dir / "o/agenda.pdf"}));
  EXPECT_EQ(ReadFile(dir / "o/agenda.pdf").rfind("%PDF-1.4\n", 0), 0u);
}

// A connection string with a password, one libpq cannot read, or a node name
// that is not one stops every command as bad usage before it touches the
// store, and the string is never written: it may hold a password.
TEST(ToolsIndex, RefusedSettingsStopEveryCommandUnshown) {
  TempDir dir;
  const std::string store = dir / "store";
  struct Setting {
    const char* what;
    std::string env;  // shell assignments before the command
    std::vector<std::string> args;
    const char* why;  // in standard error
  };
  // Each of these ten settings is tried with each of the seven commands below, 70 runs in all, so
  // that no command can skip the check. One setting comes through the environment, which must be
  // refused like the option.
  const Setting settings[] = {
      {"URI with a password", "", {"--index", "postgresql://u:secret@/db"}, "holds a password"},
      {"keywords with a password", "", {"--index", "password=secret dbname=x"}, "holds a password"},
      {"key passphrase", "", {"--index", "sslpassword=secret dbname=x"}, "holds a password"},
      {"key passphrase in a URI",
       "",
       {"--index", "postgresql:///x?sslkey=k.key&sslpassword=secret"},
       "holds a password (sslpassword)"},
      {"password from the environment",
       "MAILSTORE_INDEX=" + Quote("password=secret dbname=x"),
       {},
       "holds a password"},
      // libpq quotes the whole URI it cannot read, the password with it.
      {"unreadable URI", "", {"--index", "postgresql://u:secret@[/db"}, "cannot be read"},
      {"unreadable keywords", "", {"--index", "dbname=x secret"}, "cannot be read"},
      {"node name with a blank", "", {"--node", "node one"}, "is not a node name"},
      {"node name with a slash", "", {"--node", "../node"}, "is not a node name"},
      {"node name too long", "", {"--node", std::string(65, 'n')}, "is not a node name"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {kSample},
      {"list"},
      {"search", "x"},
      {"show", "1"},
      {"reindex"},
      {"remove", "1"},
      {"export", "1", dir / "out"},
  };
  for (const Setting& s : settings) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {"--store", store};
      args.insert(args.end(), s.args.begin(), s.args.end());
      args.insert(args.end(), command.begin(), command.end());
      // Goes through the shell because the assignments in `env` have to stand before the program
      // in the command line.
      const std::string line =
          (s.env.empty() ? "" : s.env + " ") + toolstest::Command(MIMEBURST_BIN, args);
      RunResult r = toolstest::RunShell(line, dir);
      SCOPED_TRACE(std::string(s.what) + ", " + command[0]);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(s.why), std::string::npos) << r.err;
      // Both streams are searched together, since the string must not appear in either one.
      EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos) << r.out << r.err;
      // No run may have made the store, not even the import, which would otherwise create it.
      EXPECT_FALSE(FileExists(store));
    }
  }
  // An empty setting is the store's own index, and a good name is taken.
  RunResult r = toolstest::RunShell(
      "MAILSTORE_INDEX= " +
          toolstest::Command(MIMEBURST_BIN, {"--store", store, "--node", "node-1.a_b", kSample}),
      dir);
  // The node name in this run uses letters, a digit, a hyphen, a dot and an underscore, and the
  // run must succeed.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(store + "/store.db"));
}

// libpq is loaded only for a PostgreSQL index: a run into a store of its own
// SQLite index never maps it (LD_DEBUG=files lists every library the loader
// opens), and one that asks for a PostgreSQL index on a machine without libpq
// stops before it touches the store, saying what is missing.
TEST(ToolsIndex, LibpqIsLoadedOnlyForAPostgresqlIndex) {
  TempDir dir;
  const std::string store = dir / "store";
  RunResult sqlite = toolstest::RunShell(
      "LD_DEBUG=files " + toolstest::Command(MIMEBURST_BIN, {"--store", store, kSample}), dir);
  ASSERT_EQ(sqlite.status, 0) << sqlite.err;
  // A control for the next check: if the loader's trace did not name libsqlite3, the absence of
  // libpq from it would prove nothing.
  ASSERT_NE(sqlite.err.find("libsqlite3"), std::string::npos) << "no LD_DEBUG output";
  EXPECT_EQ(sqlite.err.find("libpq"), std::string::npos) << sqlite.err;

  // A path that cannot exist stands in for a machine without libpq, so the test works whether or
  // not the library is installed.
  const std::string missing = dir / "no-such-dir/libpq.so.5";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{kSample}, {"list"}, {"reindex"}}) {
    std::vector<std::string> args = {"--store", dir / "other", "--index", "dbname=mail"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = toolstest::RunShell(
        "MIME_LIBPQ=" + Quote(missing) + " " + toolstest::Command(MIMEBURST_BIN, args), dir);
    SCOPED_TRACE(command[0]);
    // The status is 1 and not 2: the setting itself can be read, and it is the machine that lacks
    // what it needs.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("mimeburst: --index: the PostgreSQL index needs libpq, and " + missing +
                         " cannot be loaded"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("libpq5"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(FileExists(dir / "other"));
  }
}

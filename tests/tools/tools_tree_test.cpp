// The tree of a stored message (show --structure, its IMAP BODYSTRUCTURE and
// ENVELOPE), threads of a conversation, and an export across notes: the
// program run as a user runs it, on real stores of our own fixtures. The
// expected IMAP texts are those an IMAP server (Dovecot 2.3) gives for the
// same messages (tests/compare/compare_imap.py).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testsupport.h"
#include "toolsupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::RunProgram;
using toolstest::RunResult;

namespace {

const std::string kMail = std::string(MIME_SOURCE_DIR) + "/tests/data/mail/";

RunResult Burst(const TempDir& dir, const std::vector<std::string>& args) {
  return RunProgram(MIMEBURST_BIN, args, dir);
}

// show --structure --json of note `id`.
Json Structure(const TempDir& dir, const std::string& store, const std::string& id) {
  RunResult r = Burst(dir, {"--store", store, "--json", "show", "--structure", id});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  return lines.size() == 1 ? lines[0] : Json();
}

// "section type/subtype" of every node of the tree, in order.
void Walk(const Json& node, std::vector<std::string>* out) {
  std::string section = node["section"].is_null() ? "-" : node["section"].get<std::string>();
  out->push_back(section + " " + node["type"].get<std::string>() + "/" +
                 node["subtype"].get<std::string>());
  if (node.contains("parts"))
    for (const Json& p : node["parts"]) Walk(p, out);
}

const char* const kNestedBody =
    "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 38 2 NIL NIL NIL "
    "NIL)((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 11 0 NIL NIL NIL NIL)"
    "(\"text\" \"html\" (\"charset\" \"us-ascii\") \"<html-1@example.org>\" NIL \"7bit\" 17 0 NIL "
    "NIL NIL NIL) \"alternative\" (\"boundary\" \"alt\") NIL NIL NIL)(\"message\" \"rfc822\" NIL "
    "NIL NIL \"7bit\" 172 (NIL \"The forwarded one\" ((\"Old Sender\" NIL \"old\" "
    "\"example.com\")) ((\"Old Sender\" NIL \"old\" \"example.com\")) ((\"Old Sender\" NIL \"old\" "
    "\"example.com\")) NIL NIL NIL NIL NIL) ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL "
    "NIL "
    "\"7bit\" 7 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"inner\") NIL NIL NIL) 9 NIL "
    "(\"inline\" NIL) NIL NIL)(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0 "
    "NIL NIL NIL NIL)(\"application\" \"pdf\" (\"name\" \"r.pdf\") NIL NIL \"base64\" 16 NIL "
    "(\"attachment\" (\"filename\" \"r.pdf\" \"size\" \"11\")) (\"en\" \"de\") "
    "\"http://example.org/r.pdf\") \"mixed\" (\"boundary\" \"outer\") NIL (\"fr\") NIL)";

const char* const kNestedEnvelope =
    "(\"Mon, 4 Jan 2027 10:00:00 +0100\" \"The tree of a message\" ((\"Ines Moreau\" NIL \"ines\" "
    "\"example.org\")) ((\"Ines Moreau\" NIL \"ines\" \"example.org\")) ((\"Ines Moreau\" NIL "
    "\"ines\" \"example.org\")) ((NIL NIL \"Team\" NIL)(\"Ada\" NIL \"ada\" \"example.net\")(NIL "
    "NIL "
    "\"bob\" \"example.net\")(NIL NIL NIL NIL)(NIL NIL \"carol\" \"MISSING_DOMAIN\")) NIL NIL NIL "
    "\"<tree-1@example.org>\")";

TEST(ToolsTree, ANestedMessageGivesItsTreeAndAReindexGivesItBack) {
  TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(Burst(dir, {"--store", store, kMail + "multipart/nested-tree.eml"}).status, 0);
  Json s = Structure(dir, store, "1");
  std::vector<std::string> nodes;
  Walk(s["tree"], &nodes);
  EXPECT_EQ(nodes,
            (std::vector<std::string>{"- multipart/mixed", "1 text/plain",
                                      "2 multipart/alternative", "2.1 text/plain", "2.2 text/html",
                                      "3 message/rfc822", "4 text/plain", "5 application/pdf"}));
  EXPECT_EQ(s["bodystructure"], kNestedBody);
  EXPECT_EQ(s["envelope"], kNestedEnvelope);
  // The burst note carries what its part files cannot: the tree comes back
  // from the note file alone.
  const std::string note = ReadFile(store + "/notes/01/00000001.msg");
  EXPECT_NE(note.find("\nX-Mimeburst-Container: 1; section=2; type=multipart; "
                      "subtype=alternative"),
            std::string::npos);
  RunResult re = Burst(dir, {"--store", store, "reindex"});
  ASSERT_EQ(re.status, 0) << re.err;
  Json again = Structure(dir, store, "1");
  EXPECT_EQ(again["tree"], s["tree"]);
  EXPECT_EQ(again["bodystructure"], kNestedBody);
  RunResult outline = Burst(dir, {"--store", store, "show", "--structure", "1"});
  EXPECT_NE(outline.out.find("\n    2.1  text/plain  11 octets, 0 lines  7bit"), std::string::npos)
      << outline.out;
}

// Shapes a server reads in its own way: line ends counted as CR LF, a text
// part's default charset, a note the store could not burst (no From: its
// note file is read), and the envelope's defaults, groups and names.
TEST(ToolsTree, BodyStructureAndEnvelopeOfShapes) {
  struct Case {
    const char* name;
    const char* message;
    const char* body;
    const char* envelope;
  };
  const Case cases[] = {
      {"crlf", "From: a@example.org\r\nSubject: crlf\r\n\r\nline one\r\nline two\r\n",
       "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 20 2 NIL NIL NIL NIL)",
       "(NIL \"crlf\" ((NIL NIL \"a\" \"example.org\")) ((NIL NIL \"a\" \"example.org\")) ((NIL "
       "NIL "
       "\"a\" \"example.org\")) NIL NIL NIL NIL NIL)"},
      {"lf", "From: a@example.org\nSubject: lf\n\nline one\nline two\n",
       "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 20 2 NIL NIL NIL NIL)",
       "(NIL \"lf\" ((NIL NIL \"a\" \"example.org\")) ((NIL NIL \"a\" \"example.org\")) ((NIL NIL "
       "\"a\" \"example.org\")) NIL NIL NIL NIL NIL)"},
      {"no-from",
       "Subject: no sender\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
       "text/plain; charset=utf-8\n\nhi\n--b\nContent-Type: image/png\nContent-Transfer-Encoding: "
       "base64\n\niVBORw0KGgo=\n--b--\n",
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 2 0 NIL NIL NIL "
       "NIL)(\"image\" "
       "\"png\" NIL NIL NIL \"base64\" 12 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL "
       "NIL)",
       "(NIL \"no sender\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"envelope",
       "From: \"Ada L.\" <ada@example.org>\nSender: bot@example.org\nTo: "
       "undisclosed-recipients:;\nCc: eve, Bob (the builder) <bob@example.org>\nSubject:  two\n  "
       "lines\tand tabs\nIn-Reply-To: <x@example.org>\nMessage-ID: <e@example.org>\n"
       "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>caf=C3=A9</p>\n",
       "(\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL \"quoted-printable\" 18 1 NIL NIL "
       "NIL "
       "NIL)",
       "(NIL \"two lines and tabs\" ((\"Ada L.\" NIL \"ada\" \"example.org\")) ((NIL NIL \"bot\" "
       "\"example.org\")) ((\"Ada L.\" NIL \"ada\" \"example.org\")) ((NIL NIL "
       "\"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) ((NIL NIL \"eve\" \"MISSING_DOMAIN\")"
       "(\"Bob\" NIL \"bob\" \"example.org\")) NIL \"<x@example.org>\" \"<e@example.org>\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir / "store";
    const std::string path = dir / (std::string(c.name) + ".eml");
    WriteFile(path, c.message);
    ASSERT_EQ(Burst(dir, {"--store", store, path}).status, 0);
    Json s = Structure(dir, store, "1");
    EXPECT_EQ(s["bodystructure"], c.body);
    EXPECT_EQ(s["envelope"], c.envelope);
  }
}

TEST(ToolsTree, ABurstNoteWrittenBeforeTheTreeWasKeptStillReads) {
  TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(Burst(dir, {"--store", store, kMail + "multipart/nested-tree.eml"}).status, 0);
  // The note file as an earlier save wrote it: no counts, no shape fields of
  // parts, no containers.
  const std::string path = store + "/notes/01/00000001.msg";
  std::string note = ReadFile(path);
  note = std::regex_replace(
      note, std::regex("; (octets|crlf-octets|lines|content-[a-z0-9]+)=[^;\n]*"), "");
  note = std::regex_replace(note, std::regex("X-Mimeburst-Container:[^\n]*\n"), "");
  WriteFile(path, note);
  RunResult re = Burst(dir, {"--store", store, "reindex"});
  ASSERT_EQ(re.status, 0) << re.err;
  RunResult r = Burst(dir, {"--store", store, "--json", "show", "--structure", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("saved before the store kept the sizes"), std::string::npos) << r.err;
  Json s = JsonLines(r.out).at(0);
  std::vector<std::string> nodes;
  Walk(s["tree"], &nodes);
  // The leaves stand where they stood; the containers are gone with their
  // lines, and the empty part with them.
  EXPECT_EQ(nodes,
            (std::vector<std::string>{"- multipart/mixed", "1 text/plain", "2.1 text/plain",
                                      "2.2 text/html", "3 message/rfc822", "5 application/pdf"}));
}

// The conversation of tests/data/mail/thread: 2 replies to 1, 3 to 2, 4 to a
// message the store does not have (itself a reply to 1), 5 on its own, and 6
// the Message-ID of 2 in other bytes.
std::string Threaded(const TempDir& dir, const std::string& store) {
  std::vector<std::string> args = {"--store", store, "-j", "1"};
  for (const char* f : {"1-plan", "2-reply", "3-reply-to-reply", "4-after-lost", "5-other"})
    args.push_back(kMail + "thread/" + f + ".eml");
  EXPECT_EQ(Burst(dir, args).status, 0);
  return store;
}

// "id@depth" of the lines of a --json thread listing, threads apart by "|".
std::string Shape(const std::string& out) {
  std::string shape;
  long thread = 0;
  for (const Json& j : JsonLines(out)) {
    if (thread != 0 && j["thread"].get<long>() != thread) shape += "| ";
    thread = j["thread"].get<long>();
    shape += (j["id"].is_null() ? std::string("?") : std::to_string(j["id"].get<long>())) + "@" +
             std::to_string(j["depth"].get<int>()) + " ";
  }
  return shape;
}

TEST(ToolsThreads, AConversationThreadsByItsReferences) {
  TempDir dir;
  const std::string store = Threaded(dir, dir / "store");
  RunResult one = Burst(dir, {"--store", store, "--json", "thread", "3"});
  ASSERT_EQ(one.status, 0) << one.err;
  // The lost message joins no two replies: its reply hangs under the plan.
  EXPECT_EQ(Shape(one.out), "1@0 2@1 3@2 4@1 ");
  RunResult all = Burst(dir, {"--store", store, "--json", "list", "--threads"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Shape(all.out), "5@0 | 1@0 2@1 3@2 4@1 ");
  // A filter keeps its notes in their threads, under their nearest kept one.
  RunResult ada = Burst(dir, {"--store", store, "--json", "list", "--threads", "--from", "ada"});
  EXPECT_EQ(Shape(ada.out), "1@0 3@1 ");
  EXPECT_EQ(Burst(dir, {"--store", store, "thread", "99"}).status, 1);
  EXPECT_EQ(Burst(dir, {"--store", store, "thread", "x"}).status, 2);
}

TEST(ToolsThreads, DedupeByMessageIdTakesTheSameMessageInOtherBytesAsHeld) {
  TempDir dir;
  const std::string store = Threaded(dir, dir / "store");
  const std::string resent = kMail + "thread/6-resent.eml";
  RunResult held = Burst(dir, {"--store", store, "--json", "--dedupe", "message-id", resent});
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(JsonLines(held.out).at(0)["duplicate_of"], 2);
  // Two inputs of one run with one Message-ID: the first is imported.
  TempDir other;
  const std::string fresh = other / "store";
  RunResult run = Burst(other, {"--store", fresh, "--json", "-j", "4", "--dedupe", "message-id",
                                kMail + "thread/2-reply.eml", resent});
  std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_FALSE(lines[0].contains("duplicate_of"));
  EXPECT_EQ(lines[1]["duplicate_of"], 1);
  // Without it the bytes decide: the resent note joins the thread beside 2.
  ASSERT_EQ(Burst(dir, {"--store", store, resent}).status, 0);
  EXPECT_EQ(Shape(Burst(dir, {"--store", store, "--json", "thread", "1"}).out),
            "1@0 2@1 3@2 6@1 4@1 ");
  EXPECT_EQ(Burst(dir, {"--store", store, "--dedupe", "subject", resent}).status, 2);
}

TEST(ToolsExport, AQueryExportsTheMatchingPartsOfEveryNote) {
  TempDir dir;
  const std::string store = dir / "store";
  const std::string nested = kMail + "multipart/nested-tree.eml";
  const std::string sample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";
  ASSERT_EQ(Burst(dir, {"--store", store, "--again", "-j", "1", nested, nested, sample}).status, 0);
  const std::string out = dir / "out";
  RunResult r = Burst(
      dir, {"--store", store, "--json", "export", "--query", "", "--type", "application/*", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const Json& j : JsonLines(r.out))
    names.push_back(std::to_string(j["note"].get<long>()) + ":" +
                    j["file"].get<std::string>().substr(out.size() + 1));
  // One directory for all: a second part of the same name gets a number.
  EXPECT_EQ(names, (std::vector<std::string>{"1:r.pdf", "2:r-2.pdf", "3:agenda.pdf"}));
  EXPECT_EQ(ReadFile(out + "/r.pdf"), "%PDF-1.4\n%");
  RunResult byName = Burst(
      dir, {"--store", store, "export", "--query", "quarterly", "--name", "*.PDF", dir / "agenda"});
  ASSERT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(byName.out, dir / "agenda" + "/agenda.pdf\n");
  EXPECT_EQ(Burst(dir, {"--store", store, "export", "--query", "x", "1", out}).status, 2);
  EXPECT_EQ(Burst(dir, {"--store", store, "export", "--type", "image/*", "1", out}).status, 2);
}

}  // namespace

// The note files are the truth and the index a cache of them: an index that
// is rebuilt from the files (mimeburst reindex, the recovering open of a store
// whose store.db is gone, a fresh PostgreSQL database) holds every record of
// every note that the first burst wrote, byte for byte, and leaves the files
// as they were. Run at the tool's level, as a user bursts the messages: all
// of them on one command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "indexdb.h"
#include "recorddump.h"
#include "testsupport.h"

#ifdef MIME_TEST_WITH_PG
#include "mimeburst/store/catalog.h"
#include "pgserver.h"
#endif

namespace {

using testsupport::IndexDb;
using testsupport::RecordDump;
using testsupport::TempDir;

// Messages of the shapes whose records a rebuild has got wrong: each one a
// case of its own, so that a difference names the shape.
struct Message {
  const char* name;
  const char* text;
};

const Message kMessages[] = {
    {"nested.eml",
     "From: a@example.org\nTo: b@example.org\nSubject: nested\n"
     "Content-Type: multipart/mixed; boundary=outer\n\n"
     "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
     "--inner\nContent-Type: text/plain; charset=us-ascii\n\nplain\n"
     "--inner\nContent-Type: text/html; charset=us-ascii\n\n<p>html</p>\n"
     "--inner--\n"
     "--outer\nContent-Type: application/octet-stream\n"
     "Content-Disposition: attachment; filename=data.bin\n\nbytes\n"
     "--outer--\n"},
    {"encoded.eml",
     "From: a@example.org\nSubject: encoded parts\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain; charset=iso-8859-1\n"
     "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 au lait=\n, soft break\n"
     "--b\nContent-Type: image/png; name=dot.png\nContent-Transfer-Encoding: base64\n"
     "Content-Disposition: attachment; filename=dot.png\n\niVBORw0KGgoAAAANSUhEUg==\n"
     "--b--\n"},
    {"own-filename.eml",
     "From: a@example.org\nSubject: a filename in Content-Type\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\n\nsee the report\n"
     "--b\nContent-Type: application/pdf; filename=\"report.pdf\"\n\n%PDF-1.4\n"
     "--b--\n"},
    {"one-part.eml",
     "From: a@example.org\nSubject: a multipart of one part\n"
     "Content-Type: multipart/mixed; boundary=only\n\n"
     "--only\nContent-Type: text/plain; charset=utf-8\n\nthe one part\n--only--\n"},
    {"single.eml",
     "From: \"A. Sender\" <a@example.org>\nTo: b@example.org, c@example.org\n"
     "Subject: =?utf-8?q?caf=C3=A9?=\nDate: Tue, 3 Feb 2026 10:00:00 +0100\n"
     "Content-Type: text/html; charset=utf-8\n\n<p>one part, no multipart</p>\n"},
    {"no-boundary.eml",
     "From: a@example.org\nSubject: a multipart without a boundary\n"
     "Content-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\nbody\n--x--\n"},
    {"unmatched-boundary.eml",
     "From: a@example.org\nSubject: a boundary that never comes\n"
     "Content-Type: multipart/mixed; boundary=absent\n\nno delimiter in here\n"},
    {"attached.eml",
     "From: a@example.org\nSubject: forwarded\nContent-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\n\nsee below\n"
     "--b\nContent-Type: message/rfc822\n\n"
     "From: c@example.org\nSubject: the original\nContent-Type: text/plain\n\noriginal text\n"
     "--b--\n"},
    {"part-subject.eml",
     "From: a@example.org\nSubject: the note's subject\nDate: Mon, 2 Feb 2026 09:00:00 +0000\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\nSubject: a part's own subject\n"
     "Date: Sun, 1 Feb 2026 08:00:00 +0000\n\nbody\n--b--\n"},
    {"repaired.eml",
     "From: a@example.org\nSubject: =?x-no-such-charset?q?kept?=\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: multipart/alternative; boundary=in\n\n--in\n\ninner\n"
     "--b\nContent-Type: text/plain; charset=x-no-such-charset\n\nbare\rcr\n"
     "--b\nContent-Transfer-Encoding: base64\n\nYW*JjZA\n"},
    {"control-filename.eml",
     "From: a@example.org\nSubject: a control character in a file name\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\n\nhi\n"
     "--b\nContent-Type: image/jpeg\nContent-Transfer-Encoding: base64\n"
     "Content-Disposition: attachment; filename=\"x.jpg\003y\"\n\n/9j/4AAQ\n--b--\n"},
    {"eight-bit.eml",
     "From: Ren\xE9 M\xFCller <rene@example.org>\nSubject: caf\xE9 \xE0 8 bits, \x80 and \xFF\n"
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain; charset=iso-8859-1\n\ncaf\xE9\n"
     "--b\nContent-Type: application/octet-stream; name=\"r\xE9sum\xE9.bin\"\n\nx\n--b--\n"},
};

// The files an INDEX.tsv of the corpus's layout lists.
std::vector<std::string> ListedFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream index(dir + "/INDEX.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line)) {
    const std::string path = line.substr(0, line.find('\t'));
    if (!path.empty()) out.push_back(dir + "/" + path);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// mimeburst with the arguments, on the store of `dir` and its index.
class Tool {
 public:
  Tool(const TempDir& dir, std::string conninfo)
      : dir_(dir), root_(dir / "store"), conninfo_(std::move(conninfo)) {}
  const std::string& root() const { return root_; }

  Run operator()(const std::vector<std::string>& args) const {
    std::string cmd = Quote(MIMEBURST_BIN) + " --store " + Quote(root_);
    if (!conninfo_.empty()) cmd += " --index " + Quote(conninfo_);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " < /dev/null > " + Quote(dir_ / "out") + " 2> " + Quote(dir_ / "err");
    Run r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = testsupport::ReadFile(dir_ / "out");
    r.err = testsupport::ReadFile(dir_ / "err");
    return r;
  }

  RecordDump Dump() const {
    IndexDb db(root_, conninfo_);
    RecordDump dump = testsupport::DumpRecords(db);
    // An unfinished save would leave records that are not yet the note's.
    if (dump.ok() && db.Int("SELECT count(*) FROM pending") != 0)
      dump.error = "the save journal is not empty";
    return dump;
  }

 private:
  const TempDir& dir_;
  std::string root_;
  std::string conninfo_;
};

// The last lines of what a run wrote on standard error.
std::string Tail(const std::string& text, std::size_t bytes = 1500) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Compares a dump after a rebuild with the first, prints the figure and
// fails with the differences when some note's records differ.
void ExpectSameRecords(const RecordDump& first, const RecordDump& again, const std::string& step) {
  ASSERT_TRUE(again.ok()) << step << ": " << again.error;
  const testsupport::RecordDiff diff = testsupport::CompareRecords(first, again);
  std::cout << step << ": " << diff.same << " of " << diff.notes
            << " notes come back with the same records\n";
  std::string key = step;  // an XML attribute name
  std::replace(key.begin(), key.end(), ' ', '_');
  ::testing::Test::RecordProperty(key,
                                  std::to_string(diff.same) + "/" + std::to_string(diff.notes));
  EXPECT_EQ(diff.same, diff.notes) << step << ": " << diff.Report();
}

// The files of the store's notes/ by name, with their bytes.
std::map<std::string, std::string> NoteFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& name : testsupport::ListDir(root + "/notes")) {
    struct stat st;
    const std::string path = root + "/notes/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[name] = testsupport::ReadFile(path);
  }
  return out;
}

// A rebuild reads the files; it changes none of them and removes none.
void ExpectSameFiles(const std::map<std::string, std::string>& first,
                     const std::map<std::string, std::string>& again, const std::string& step) {
  std::vector<std::string> changed;
  for (const auto& f : first) {
    const auto it = again.find(f.first);
    if (it == again.end())
      changed.push_back(f.first + " is gone");
    else if (it->second != f.second)
      changed.push_back(f.first + " changed");
  }
  for (const auto& f : again)
    if (first.count(f.first) == 0) changed.push_back(f.first + " is new");
  std::string list;
  for (std::size_t i = 0; i < changed.size() && i < 10; ++i) list += "  " + changed[i] + "\n";
  EXPECT_TRUE(changed.empty()) << step << ": " << changed.size() << " of the " << first.size()
                               << " files of notes/ differ:\n"
                               << list;
}

// The messages burst into a new store, its records dumped; then the index
// rebuilt from the note files, each way the store has, and dumped again.
void ExpectRebuiltRecords(const std::vector<std::string>& files, const std::string& conninfo) {
  ASSERT_FALSE(files.empty());
  TempDir dir;
  const Tool tool(dir, conninfo);
  std::vector<std::string> burst = {"-j", "4"};
  burst.insert(burst.end(), files.begin(), files.end());
  const Run first = tool(burst);
  ASSERT_EQ(first.status, 0) << Tail(first.err);
  const RecordDump before = tool.Dump();
  ASSERT_TRUE(before.ok()) << before.error;
  ASSERT_FALSE(before.Notes().empty());
  const std::map<std::string, std::string> noteFiles = NoteFiles(tool.root());

  const Run reindex = tool({"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << Tail(reindex.err);
  ExpectSameRecords(before, tool.Dump(), "reindex");
  ExpectSameFiles(noteFiles, NoteFiles(tool.root()), "reindex");

  // The index lost, and the store opened for writing: a burst of nothing.
  if (conninfo.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"})
      (void)std::remove((tool.root() + "/store.db" + suffix).c_str());
  } else {
    std::string why;
    ASSERT_TRUE(IndexDb::RecreatePostgresDatabase(conninfo, &why)) << why;
  }
  ASSERT_EQ(mkdir((dir / "nothing").c_str(), 0700), 0);
  const Run open = tool({dir / "nothing"});
  EXPECT_EQ(open.status, 0) << Tail(open.err);
  const std::string step = conninfo.empty() ? "lost index" : "fresh database";
  ExpectSameRecords(before, tool.Dump(), step);
  ExpectSameFiles(noteFiles, NoteFiles(tool.root()), step);
}

// The dump and its diff see a change of any record: in a text past a NUL,
// NULL against an empty text, a row gone, a note gone; and none in the time
// of the save. Else a rebuild could pass for a faithful one by a dump that
// misses what it got wrong.
void ExpectDumpSeesEveryChange(const std::string& conninfo) {
  TempDir dir;
  const Tool tool(dir, conninfo);
  std::vector<std::string> burst = {"-j", "1"};  // notes 1, 2 and 3 in this order
  for (const Message& m : {kMessages[0], kMessages[4], kMessages[3]}) {
    testsupport::WriteFile(dir / m.name, m.text);
    burst.push_back(dir / m.name);
  }
  const Run first = tool(burst);
  ASSERT_EQ(first.status, 0) << Tail(first.err);
  const RecordDump before = tool.Dump();
  ASSERT_TRUE(before.ok()) << before.error;
  {
    IndexDb db(tool.root(), conninfo);
    ASSERT_EQ(
        db.Int("SELECT count(*) FROM addresses WHERE note_id = 1 AND list = 1 AND display IS NULL"),
        1);
    const std::vector<testsupport::IndexSql> changes = {
        {"UPDATE notes SET subject = subject || char(0) || 'x' WHERE id = 1",
         "UPDATE notes SET subject = subject || 'x' WHERE id = 1"},
        {"UPDATE notes SET saved_at = 'never'", "UPDATE notes SET saved_at = 'never'"},
        {"UPDATE parts SET filename = 'other.bin' WHERE note_id = 1 AND part = 3",
         "UPDATE parts SET filename = 'other.bin' WHERE note_id = 1 AND part = 3"},
        {"DELETE FROM params WHERE note_id = 1 AND part = 1",
         "DELETE FROM params WHERE note_id = 1 AND part = 1"},
        {"UPDATE addresses SET display = '' WHERE note_id = 1 AND list = 1 AND display IS NULL",
         "UPDATE addresses SET display = '' WHERE note_id = 1 AND list = 1 AND display IS NULL"},
        {"DELETE FROM contents WHERE note_id = 1", "DELETE FROM contents WHERE note_id = 1"},
        {"UPDATE search_text SET body = 'other words' WHERE note_id = 1",
         "UPDATE search_text SET body = to_tsvector('simple', 'other words') WHERE note_id = 1"},
    };
    for (const auto& sql : changes) ASSERT_TRUE(db.Exec(sql)) << db.error();
    for (const char* table :
         {"notes", "fields", "params", "addresses", "parts", "contents", "search_text"}) {
      const std::string column = std::string(table) == "notes" ? "id" : "note_id";
      ASSERT_TRUE(db.Exec(std::string("DELETE FROM ") + table + " WHERE " + column + " = 2"))
          << db.error();
    }
  }
  const testsupport::RecordDiff diff = testsupport::CompareRecords(before, tool.Dump());
  EXPECT_EQ(diff.notes, 3);
  EXPECT_EQ(diff.same, 1);
  std::vector<std::string> seen;
  for (const auto& c : diff.byColumn) {
    seen.push_back(c.first);
    EXPECT_EQ(c.second, 1) << c.first;
  }
  const std::vector<std::string> expected = {
      "addresses.display", "contents.(row)", "notes.(note)",    "notes.subject",
      "params.(row)",      "parts.filename", "search_text.body"};
  EXPECT_EQ(seen, expected) << diff.Report();
  EXPECT_NE(diff.Report().find("1 of 3 notes come back with the same records\n"), std::string::npos)
      << diff.Report();
}

TEST(PersistRebuild, TheDumpSeesEveryChangeOfARecord) { ExpectDumpSeesEveryChange(""); }

#ifdef MIME_TEST_WITH_PG
TEST(PersistRebuild, TheDumpSeesEveryChangeOfARecordOnPostgreSQL) {
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ExpectDumpSeesEveryChange(conninfo);
}
#endif

// Our own: the fixture set and the messages above.
std::vector<std::string> OurMessages(const TempDir& dir) {
  std::vector<std::string> files = ListedFiles(testsupport::FixtureMailDir());
  for (const Message& m : kMessages) {
    testsupport::WriteFile(dir / m.name, m.text);
    files.push_back(dir / m.name);
  }
  return files;
}

TEST(PersistRebuild, OurMessagesComeBackWithTheirRecords) {
  TempDir inputs;
  ExpectRebuiltRecords(OurMessages(inputs), "");
}

TEST(PersistRebuild, TheCorpusComesBackWithItsRecords) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectRebuiltRecords(ListedFiles(corpus), "");
}

#ifdef MIME_TEST_WITH_PG
TEST(PersistRebuild, OurMessagesComeBackWithTheirRecordsOnPostgreSQL) {
  MIME_PGDATABASE_OR_SKIP(conninfo);
  TempDir inputs;
  ExpectRebuiltRecords(OurMessages(inputs), conninfo);
}

TEST(PersistRebuild, TheCorpusComesBackWithItsRecordsOnPostgreSQL) {
  MIME_CORPUS_OR_SKIP(corpus);
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ExpectRebuiltRecords(ListedFiles(corpus), conninfo);
}

// A literal of SQL for the text, in a database that takes any bytes.
std::string Literal(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// Copies every row of the index of `from` into `to`, which has the tables
// (of an older schema, whose columns are the same), and its note id sequence.
void CopyRows(IndexDb& from, IndexDb& to) {
  const IndexDb::Rows tables = from.Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
      " AND table_type = 'BASE TABLE' AND table_name <> 'schema_version' ORDER BY 1");
  ASSERT_FALSE(tables.empty()) << from.error();
  for (const auto& table : tables) {
    const auto rows = from.QueryCells("SELECT * FROM " + table[0]);
    ASSERT_EQ(from.error(), "");
    for (const auto& row : rows) {
      std::string sql = "INSERT INTO " + table[0] + " VALUES(";
      for (std::size_t i = 0; i < row.size(); ++i)
        sql += (i > 0 ? ", " : "") + (row[i] ? Literal(*row[i]) : std::string("NULL"));
      ASSERT_TRUE(to.Exec(sql + ")")) << to.error();
    }
  }
  const long last = from.Int("SELECT last_value FROM note_ids");
  ASSERT_GT(last, 0) << from.error();
  ASSERT_TRUE(to.Exec("SELECT setval('note_ids', " + std::to_string(last) + ")")) << to.error();
}

// An index that the schema before this one made on an SQL_ASCII database,
// the only kind it took: the first run of this version migrates it in place,
// the database stays SQL_ASCII, and every record reads back as it was, its
// 8-bit texts byte for byte.
TEST(PersistRebuild, AnSqlAsciiIndexOfTheOlderSchemaReadsBackTheSameMigrated) {
  MIME_PGSERVER_OR_SKIP(server);
  std::string error;
  const std::string current = server.CreateDatabase(&error, testsupport::DatabaseKind::kSqlAscii);
  ASSERT_FALSE(current.empty()) << error;
  const std::string older = server.CreateDatabase(&error, testsupport::DatabaseKind::kSqlAscii);
  ASSERT_FALSE(older.empty()) << error;
  TempDir inputs;
  TempDir dir;
  const Tool tool(dir, current);
  std::vector<std::string> burst = {"-j", "2"};
  for (const std::string& f : OurMessages(inputs)) burst.push_back(f);
  const ::Run first = tool(burst);
  ASSERT_EQ(first.status, 0) << Tail(first.err);
  const RecordDump before = tool.Dump();
  ASSERT_TRUE(before.ok()) << before.error;
  const ::Run listed = tool({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << Tail(listed.err);
  ASSERT_NE(listed.out.find("rene@example.org"), std::string::npos) << listed.out;

  // The older schema, made as that version made it, holding the same rows.
  ASSERT_EQ(MailStoreSetIndex(tool.root().c_str(), older.c_str()), 0);
  ASSERT_EQ(MailStoreCreateCatalogVersion(tool.root().c_str(), kMailStoreSchemaVersion - 1), 0);
  {
    IndexDb from(tool.root(), current);
    IndexDb to(tool.root(), older);
    ASSERT_TRUE(from.ok() && to.ok()) << from.error() << to.error();
    CopyRows(from, to);
    ASSERT_EQ(to.Int("SELECT version FROM schema_version"), kMailStoreSchemaVersion - 1);
  }

  const Tool migrated(dir, older);
  const ::Run again = migrated({"list", "--json"});
  EXPECT_EQ(again.status, 0) << Tail(again.err);
  EXPECT_EQ(again.out, listed.out);
  ExpectSameRecords(before, migrated.Dump(), "migrated");
  IndexDb db(tool.root(), older);
  EXPECT_EQ(db.Int("SELECT version FROM schema_version"), kMailStoreSchemaVersion);
  EXPECT_EQ(db.Query("SELECT pg_encoding_to_char(encoding) FROM pg_database"
                     " WHERE datname = current_database()"),
            IndexDb::Rows{{"SQL_ASCII"}});
  // Its filters fold and match as before: the 8-bit subject by its bytes.
  const ::Run found = migrated({"list", "--json", "--subject", "CAF\xE9 \xE0"});
  EXPECT_EQ(found.status, 0) << Tail(found.err);
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1) << found.out;
  EXPECT_NE(found.out.find("rene@example.org"), std::string::npos) << found.out;
}
#endif

}  // namespace

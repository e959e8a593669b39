// Several nodes writing into one store whose index is shared (PostgreSQL):
// note ids unique across them, and each node's recovering open settling the
// work of its own processes and no other node's.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "mimeburst/mime/MIMEREBUILD.h"
#include "persist_support.h"
#include "pgserver.h"

using namespace mimeburst;

namespace persisttest {
namespace {

// The subject goes into the header and into the single text part, so a listing shows which message
// a note came from: "one" gives the part text "text of one".
std::string Message(const std::string& subject) {
  return "From: Alice <alice@example.org>\nSubject: " + subject +
         "\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
         "text of " +
         subject + "\n--b--\n";
}

// Subjects come back in the order the store lists its notes, and the tests compare that order too.
// The callback captures nothing and reaches the vector through its context pointer. A negative
// count from the listing fails the test, yet whatever was collected is still returned.
std::vector<std::string> Subjects(Store& store) {
  std::vector<std::string> out;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(Str(s->subject));
  };
  EXPECT_GE(MailStoreListNotes(Ev(), store.session(), collect, &out), 0);
  return out;
}

// Imports, parses and saves a message as the tools do, from an input file of
// this process's own (the test store's inputs are numbered per process).
NOTE* Burst(Store& store, const std::string& bytes, long* saveRc) {
  // A forked child inherits the counter's value, so the process id keeps parent and child from
  // using the same file name, and the counter separates the inputs within one process.
  static int inputs = 0;
  const std::string path =
      store.dir() / ("input-" + std::to_string(getpid()) + "-" + std::to_string(++inputs));
  WriteFile(path, bytes);
  NOTE* note = store.session()->MailStoreImportNote(Ev(), path.c_str());
  // The input can go at once, whether or not the import worked, because the parse below reads the
  // store's own note file.
  unlink(path.c_str());
  *saveRc = -1;
  // A failed import leaves the save result at -1, so a caller can tell it from a save that ran and
  // returned 0.
  if (note == nullptr) return nullptr;
  (void)MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
  *saveRc = note->VQOBJSave(Ev());
  // The note is returned even when its save failed, so callers check the save result as well as
  // the pointer, and free the note with krtFree.
  return note;
}

long OpenForWriting(Store& store, MailStoreRecovery* r) {
  return MailStoreOpenForWriting(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, r);
}

// Runs `work` in a child process that is node `node`, and waits for it; the
// child's exit status (0: the work returned true).
template <typename Work>
int AsNode(const char* node, Work work) {
  pid_t pid = fork();
  if (pid == 0) {
    // The node is set after the fork, so the parent process keeps the node it had.
    MailStoreSetNode(node);
    // Leaving by _exit keeps the child from returning into the rest of the test and from running
    // destructors on the store that the parent still uses. Only the exit status reaches the
    // parent.
    _exit(work() ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither a true nor a false result of the
  // work.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PersistNodes, TheIndexSettingTakesRelativeRootsAndNeverLogsTheString) {
  Store store;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative roots below are resolved against the current directory, so it has to be the one
  // that holds the store.
  ASSERT_EQ(chdir(store.dir().path().c_str()), 0);
  const long rc = MailStoreSetIndex("./store/", "dbname=elsewhere");
  const bool shared = MailStoreIndexIsShared(store.root().c_str());
  // A null connection string takes the setting away again. It is set as "./store/" and cleared as
  // "store", so both spellings have to lead to the same entry.
  MailStoreSetIndex("store", nullptr);
  const bool after = MailStoreIndexIsShared(store.root().c_str());
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(shared) << "the session's absolute root names the same store";
  EXPECT_FALSE(after);

  for (const char* refused : {"postgresql://u:secret@[/db", "postgresql://u:secret@/db",
                              "password=secret dbname=x", "dbname='secret"}) {
    SCOPED_TRACE(refused);
    // Each string gets its own capture, so a log line about one refusal cannot satisfy the check
    // for the next. libpq can quote a whole URI in its parse error, so passing that text on would
    // put the password into the log.
    testsupport::LogCapture log(3);
    EXPECT_EQ(MailStoreSetIndex(store.root().c_str(), refused), EINVAL);
    EXPECT_FALSE(MailStoreIndexIsShared(store.root().c_str()));
    EXPECT_EQ(log.Dump().find("secret"), std::string::npos) << log.Dump();
    EXPECT_FALSE(log.Lines().empty()) << "the refusal says why";
  }
}

// The index takes a UTF-8 database of any locale, or an SQL_ASCII one; a
// database of another encoding is refused at open, saying which to make,
// before anything is written into it.
TEST(PersistNodes, ADatabaseOfAnotherEncodingIsRefusedBeforeAnyWrite) {
  MIME_PGSERVER_OR_SKIP(server);
  PGconn* admin = PQconnectdb(server.ConnInfo("postgres").c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  // PostgreSQL accepts an encoding other than the template's only when copying template0, and the
  // C locale goes with any encoding.
  PGresult* made = PQexec(admin,
                          "CREATE DATABASE latin ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'"
                          " TEMPLATE template0");
  EXPECT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQerrorMessage(admin);
  PQclear(made);
  PQfinish(admin);
  Store store;
  // Naming the database succeeds; the refusal comes with the import, the first call here that
  // needs the index.
  ASSERT_EQ(store.UseIndex(server.ConnInfo("latin")), 0);
  testsupport::LogCapture log(5);
  NOTE* note = store.Import("From: a@example.org\nSubject: refused\n\nbody\n");
  EXPECT_EQ(note, nullptr);
  krtFree(note);
  EXPECT_TRUE(log.HasPrefix("the PostgreSQL index of " + store.root() +
                            ": database latin has encoding LATIN1; the index needs a database"
                            " of encoding UTF8"))
      << log.Dump();
  EXPECT_EQ(store.Files(), std::vector<std::string>()) << "no note file without an index";
  // A direct connection looks into the database itself: no table in the public schema means the
  // encoding was checked before the index made its tables.
  PGconn* latin = PQconnectdb(server.ConnInfo("latin").c_str());
  PGresult* tables = PQexec(latin, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_EQ(PQresultStatus(tables), PGRES_TUPLES_OK) << PQerrorMessage(latin);
  EXPECT_STREQ(PQgetvalue(tables, 0, 0), "0");
  PQclear(tables);
  PQfinish(latin);
}

TEST(PersistNodes, IdsAreUniqueAcrossNodesAndTheDatabaseGivesThem) {
  Store store;
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ASSERT_EQ(store.UseIndex(conninfo), 0);
  ASSERT_EQ(MailStoreSetNode("node-a"), 0);
  std::vector<pid_t> nodes;
  for (const char* node : {"node-b", "node-c"}) {
    pid_t pid = fork();
    if (pid == 0) {
      MailStoreSetNode(node);
      testsupport::LogCapture log(5);
      // One failure does not end the loop. It is remembered, and after all ten notes the child
      // prints its captured log and exits with 1.
      bool ok = true;
      for (int i = 0; i < 10; ++i) {
        long rc = -1;
        NOTE* note = Burst(store, Message(std::string(node) + " " + std::to_string(i)), &rc);
        ok = ok && note != nullptr && rc == 0;
        krtFree(note);
      }
      // What went wrong, in the test's output.
      if (!ok) std::fprintf(stderr, "%s: %s\n", node, log.Dump().c_str());
      _exit(ok ? 0 : 1);
    }
    nodes.push_back(pid);
  }
  // The parent writes its ten notes before it waits for the children, so three processes can claim
  // ids at the same time.
  for (int i = 0; i < 10; ++i) {
    long rc = -1;
    NOTE* note = Burst(store, Message("node-a " + std::to_string(i)), &rc);
    EXPECT_NE(note, nullptr);
    EXPECT_EQ(rc, 0);
    krtFree(note);
  }
  for (pid_t pid : nodes) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A set drops duplicates, so 30 listed notes and 30 distinct ids together show that no id was
  // given twice.
  std::set<long> ids;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::set<long>*>(ctx)->insert(s->id);
  };
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), collect, &ids), 30);
  EXPECT_EQ(ids.size(), 30u);
  // Ten notes fit in one block of 16, so three processes need three blocks and no id may exceed
  // 48.
  EXPECT_LE(*ids.rbegin(), 3 * 16) << "each process takes its ids 16 at a time";
}

TEST(PersistNodes, AnOpenSettlesItsOwnNodesWorkAndLeavesAnothersAlone) {
  Store store;
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ASSERT_EQ(store.UseIndex(conninfo), 0);
  ASSERT_EQ(MailStoreSetNode("node-a"), 0);
  krtFree(store.Burst(Message("saved")));

  // Node b imports a note and dies before its save; it also leaves a partial
  // copy of an import behind.
  ASSERT_EQ(AsNode("node-b",
                   [&] {
                     // The import leaves a note file without a saved note, which is the state that
                     // node b's own open has to settle later.
                     NOTE* note = store.Import(Message("of node b"));
                     if (note == nullptr) return false;
                     // The node's name in the temporary file name is what differs between this
                     // partial copy and node a's below, and only node a's may go in node a's open.
                     WriteFile(store.notes() + "/.tmp-node-b-XXXX", "partial");
                     _exit(0);  // no save, no free: as a crash leaves it
                     return true;
                   }),
            0);
  WriteFile(store.notes() + "/.tmp-node-a-YYYY", "partial");
  const std::vector<std::string> before = store.Files();

  MailStoreRecovery r;
  ASSERT_EQ(OpenForWriting(store, &r), 0);
  EXPECT_TRUE(r.exclusive) << "no other process of node a writes";
  EXPECT_EQ(r.notesIndexed, 0) << "node b's note is node b's to settle";
  EXPECT_EQ(r.partialCopiesRemoved, 1) << "node a's own partial copy goes";
  EXPECT_EQ(Subjects(store), (std::vector<std::string>{"saved"}));
  std::vector<std::string> files = store.Files();
  EXPECT_NE(std::find(files.begin(), files.end(), ".tmp-node-b-XXXX"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), ".tmp-node-a-YYYY"), files.end());

  // Node b's own open, after its restart, makes the note whole.
  ASSERT_EQ(AsNode("node-b",
                   [&] {
                     MailStoreRecovery rb;
                     return OpenForWriting(store, &rb) == 0 && rb.notesIndexed == 1 &&
                            rb.partialCopiesRemoved == 1;
                   }),
            0);
  EXPECT_EQ(Subjects(store), (std::vector<std::string>{"saved", "of node b"}));
  MailStoreCloseCatalogs();
}

TEST(PersistNodes, AReindexReadsEveryNodesNoteFilesAndTheIdsGoOnAboveThem) {
  Store store;
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ASSERT_EQ(store.UseIndex(conninfo), 0);
  ASSERT_EQ(MailStoreSetNode("node-a"), 0);
  krtFree(store.Burst(Message("one")));
  ASSERT_EQ(AsNode("node-b",
                   [&] {
                     NOTE* note = store.Import(Message("two"));
                     _exit(note != nullptr ? 0 : 1);
                     return true;
                   }),
            0);
  MailStoreRecovery r;
  // Unlike the recovering open, a reindex run by node a also takes in node b's note, which was
  // imported but never saved. Hence two notes are indexed, not one.
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.notesIndexed, 2);
  EXPECT_EQ(Subjects(store), (std::vector<std::string>{"one", "two"}));

  // A database made anew for the same files: the ids go on above them.
  std::string error;
  const std::string fresh = testsupport::SharedPgServer().CreateDatabase(&error);
  ASSERT_FALSE(fresh.empty()) << error;
  // The catalogs are closed before the setting changes, so the reindex works on the new database
  // and not through a connection to the old one.
  MailStoreCloseCatalogs();
  ASSERT_EQ(MailStoreSetIndex(store.root().c_str(), fresh.c_str()), 0);
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.notesIndexed, 2);
  NOTE* third = store.Burst(Message("three"));
  ASSERT_NE(third, nullptr);
  // The new database has handed out no ids yet. Were the reindex not to move its numbering past
  // the files found, a new note could claim the name of an existing one.
  EXPECT_GT(third->NOTEQueryId(Ev()), 2) << "above every note file";
  krtFree(third);
  EXPECT_EQ(Subjects(store), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PersistNodes, AReplicaServesTheReadersAndNoWriter) {
  Store store;
  MIME_PGSERVER_OR_SKIP(primary);
  MIME_PGDATABASE_OR_SKIP(conninfo);
  ASSERT_EQ(store.UseIndex(conninfo), 0);
  for (const char* subject : {"one", "two"}) {
    long rc = -1;
    krtFree(Burst(store, Message(subject), &rc));
    ASSERT_EQ(rc, 0);
  }
  MIME_PGSTANDBY_OR_SKIP(standby, primary);
  std::string error;
  // Replay on a standby lags behind the primary, so without this wait the reader below might miss
  // a note.
  ASSERT_TRUE(standby.WaitForReplay(primary, &error)) << error;
  // Cuts the database name out of the connection string: the 7 skips "dbname=", and the next line
  // stops at the first space or, if there is none, at the end. From "dbname=t1 user=u" it takes
  // "t1".
  const std::string dbname = conninfo.substr(conninfo.find("dbname=") + 7);
  const std::string replica = standby.ConnInfo(dbname.substr(0, dbname.find(' ')));

  // A reader of the store with the replica as its index.
  MailStoreCloseCatalogs();
  ASSERT_EQ(MailStoreSetIndex(store.root().c_str(), replica.c_str()), 0);
  EXPECT_EQ(Subjects(store), (std::vector<std::string>{"one", "two"}));
  // A single process saved both notes into a new database, so their ids are 1 and 2 and this is
  // the second.
  NOTE* stored = store.Open(2);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Str(stored->NPHEADERQueryField(Ev(), kFieldSubject)), "two");
  krtFree(stored);
  const std::vector<std::string> files = store.Files();
  long rc = 0;
  // A null note means that the import itself failed, before any parse or save was tried.
  EXPECT_EQ(Burst(store, Message("three"), &rc), nullptr) << "a replica takes no note";
  EXPECT_EQ(store.Files(), files) << "and none is left behind";
  MailStoreRecovery r;
  // Listing and opening notes worked on the replica, but an open for writing has to report the
  // read-only index as an error of its own.
  EXPECT_EQ(OpenForWriting(store, &r), EROFS);
  MailStoreCloseCatalogs();
  ASSERT_EQ(store.UseIndex(conninfo), 0);
}

}  // namespace
}  // namespace persisttest

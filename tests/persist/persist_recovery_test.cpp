// The index is derived from the note files: an open for writing rebuilds what
// it lost, settles what crashed processes left half done, and a store whose
// index is missing or empty is never taken for a new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "indexdb.h"
#include "mimeburst/mime/MIMEREBUILD.h"
#include "mimeburst/store/content.h"
#include "persist_support.h"

using namespace mimeburst;

namespace persisttest {
namespace {

// The open removes the temporary directories of dead processes under the
// temporary parent, and other test processes open stores at the same time:
// this binary's crash states live under a parent of its own, so that no other
// recovery settles them first. Set before main, ahead of any temporary name.
char privateTempParent[] = "/tmp/mime-recovery-test-XXXXXX";
const bool kPrivateTempParent = [] {
  if (mkdtemp(privateTempParent) == nullptr) return false;
  setenv("MIME_TMPDIR", privateTempParent, 1);
  std::atexit([] { rmdir(privateTempParent); });  // empty by then; kept if not
  return true;
}();

std::string Message(int k) {
  return "From: Alice <alice@example.org>\n"
         "Subject: note " +
         std::to_string(k) +
         "\n"
         "Content-Type: multipart/mixed; boundary=\"abc\"\n"
         "\n"
         "--abc\n"
         "Content-Type: text/plain\n"
         "\n"
         "text of " +
         std::to_string(k) +
         "\n"
         "--abc\n"
         "Content-Type: application/pdf; name=\"r.pdf\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECA/8=\n"
         "--abc--\n";
}

// A note as a reader of the index sees it: subject, and per part its type
// and the bytes of its file.
std::string View(Store& store, long id) {
  NOTE* note = store.Open(id);
  if (note == nullptr) return "<no note>";
  std::string out = Str(note->NPHEADERQueryField(Ev(), 6));
  for (const PartView& p : PartsOf(note))
    out += " | " + p.fields[0] + "/" + p.fields[1] + " " + std::to_string(p.bytes.size()) + ":" +
           p.bytes;
  krtFree(note);
  return out;
}

std::vector<std::string> Subjects(Store& store, long* count) {
  std::vector<std::string> out;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(Str(s->subject));
  };
  *count = MailStoreListNotes(Ev(), store.session(), collect, &out);
  return out;
}

long Open(Store& store, MailStoreRecovery* r, MailStoreRebuildFn fn = &MIMENOTERebuildNote) {
  return MailStoreOpenForWriting(Ev(), store.session(), fn, nullptr, r);
}

// The journal rows of unfinished saves; -1 when the index cannot be read.
long PendingRows(const Store& store) {
  testsupport::IndexDb db(store.root(), store.conninfo());
  return db.Int("SELECT COUNT(*) FROM pending");
}

// A process id that no process has: pids stay below the kernel's pid_max.
long DeadPid() {
  std::ifstream f("/proc/sys/kernel/pid_max");
  long max = 0;
  f >> max;
  return max > 0 ? max : 4194304;
}

std::string TempParent() {
  const char* own = FileQueryTempDir();
  std::string dir = own != nullptr ? own : "";
  return dir.substr(0, dir.rfind('/'));
}

// Three stored notes, and the views of them.
std::vector<std::string> Fill(Store& store) {
  std::vector<std::string> views;
  for (int k = 1; k <= 3; ++k) {
    NOTE* note = store.Burst(Message(k));
    EXPECT_NE(note, nullptr);
    krtFree(note);
    views.push_back(View(store, k));
  }
  return views;
}

// The ids of the notes the index lists.
std::set<long> ListedIds(Store& store) {
  std::set<long> ids;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::set<long>*>(ctx)->insert(s->id);
  };
  MailStoreListNotes(Ev(), store.session(), collect, &ids);
  return ids;
}

// Fails the test, saying why, when a case could not damage the index.
void Damaged(bool done, const std::string& why) { EXPECT_TRUE(done) << why; }

TEST(PersistRecovery, AnIndexEmptiedOrLostIsRebuiltAndNeverTakenForANewStore) {
  struct Case {
    const char* name;
    bool shared;  // a case of the PostgreSQL index, else of the SQLite one
    void (*damage)(Store& store);
    const char* logPrefix;  // of the line that says why the index is refused
  };
  const Case cases[] = {
      {"emptied to 0 bytes", false,
       [](Store& store) {
         Damaged(truncate((store.root() + "/store.db").c_str(), 0) == 0, "truncate");
       },
       "the index database "},
      {"missing", false,
       [](Store& store) { Damaged(unlink((store.root() + "/store.db").c_str()) == 0, "unlink"); },
       "the index database "},
      {"every table dropped", true,
       [](Store& store) {
         testsupport::IndexDb db(store.root(), store.conninfo());
         Damaged(db.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public"), db.error());
       },
       "the PostgreSQL index database "},
      {"a new empty database in its place", true,
       [](Store& store) {
         std::string error;
         const std::string fresh = testsupport::IndexDb::NewPostgresDatabase(&error);
         Damaged(!fresh.empty() && MailStoreSetIndex(store.root().c_str(), fresh.c_str()) == 0,
                 error);
       },
       "the PostgreSQL index database "},
  };
  for (const Case& c : cases) {
    if (c.shared != testsupport::SharedIndexRun()) continue;
    SCOPED_TRACE(c.name);
    Store store;
    std::vector<std::string> views = Fill(store);
    MailStoreCloseCatalogs();  // the last connection folds the WAL into store.db
    c.damage(store);

    {
      testsupport::LogCapture log(5);
      long count = 0;
      Subjects(store, &count);
      EXPECT_EQ(count, -1) << "not a store of no notes";
      EXPECT_EQ(store.Import(Message(4)), nullptr) << "no note joins a lost index";
      NOTE* again = Store::Reopen(2, store.NoteDir(2) + "/00000002.msg");
      EXPECT_EQ(again->VQOBJSave(Ev()), EUCLEAN) << "nor is one saved into it";
      krtFree(again);
      EXPECT_EQ(store.Files().size(), 9u) << "and none is left behind";
      MailStoreRecovery r;
      EXPECT_EQ(Open(store, &r, nullptr), EUCLEAN) << "nothing to rebuild with: no fresh index";
      EXPECT_TRUE(log.HasPrefix(c.logPrefix)) << log.Dump();
    }
    MailStoreRecovery r;
    ASSERT_EQ(Open(store, &r), 0);
    EXPECT_TRUE(r.exclusive);
    EXPECT_EQ(r.notesIndexed, 3);
    EXPECT_EQ(r.notesLeft, 0);
    long count = 0;
    EXPECT_EQ(Subjects(store, &count), (std::vector<std::string>{"note 1", "note 2", "note 3"}));
    for (long id = 1; id <= 3; ++id) EXPECT_EQ(View(store, id), views[id - 1]);
    EXPECT_EQ(store.Files().size(), 9u) << "the part files are those the note files name";

    NOTE* fourth = store.Burst(Message(4));
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->NOTEQueryId(Ev()), 4);
    krtFree(fourth);
    EXPECT_EQ(Subjects(store, &count).size(), 4u);
  }
}

TEST(PersistRecovery, ReindexRebuildsEveryRecordFromTheNoteFiles) {
  Store store;
  std::vector<std::string> views = Fill(store);
  MailStoreCloseCatalogs();
  {
    // Records that no longer match the files: reindex trusts only the files.
    testsupport::IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(db.Exec("UPDATE notes SET subject='wrong'; DELETE FROM parts WHERE note_id=2"))
        << db.error();
  }
  MailStoreRecovery r;
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.recordsDropped, 3);
  EXPECT_EQ(r.notesIndexed, 3);
  for (long id = 1; id <= 3; ++id) EXPECT_EQ(View(store, id), views[id - 1]);
}

// A store of the older layout, its note and part files in notes/ itself, is
// read where it is: its notes open, save again and go in place, a note file
// of it without records is indexed in place, and new notes go to the note
// directories with ids above its own.
TEST(PersistRecovery, AStoreOfTheOlderLayoutIsReadWhereItIs) {
  Store store;
  const std::vector<std::string> views = Fill(store);
  Store::CloseCatalogs();
  const std::string notes = store.notes();
  for (long id = 1; id <= 3; ++id) {
    const std::string dir = store.NoteDir(id);
    for (const std::string& f : testsupport::ListDir(dir))
      ASSERT_EQ(rename((dir + "/" + f).c_str(), (notes + "/" + f).c_str()), 0) << f;
    ASSERT_EQ(rmdir(dir.c_str()), 0);
  }
  {
    testsupport::IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(db.Exec("UPDATE notes SET note_file = 'notes/' || substr(note_file, 10)"))
        << db.error();
  }
  WriteFile(notes + "/00000007.msg", Message(7));  // an import of it never saved

  MailStoreRecovery r;
  ASSERT_EQ(Open(store, &r), 0);
  EXPECT_EQ(r.notesIndexed, 1);
  EXPECT_EQ(r.partFilesMissing, 0);
  for (long id = 1; id <= 3; ++id) EXPECT_EQ(View(store, id), views[id - 1]);
  EXPECT_EQ(View(store, 7).substr(0, 7), "note 7 ");
  NOTE* one = store.Open(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(Store::NoteFile(one), notes + "/00000001.msg");
  AddPart(one, {"text", "plain", "8bit", "one more", {}, ""});
  EXPECT_EQ(one->VQOBJSave(Ev()), 0);
  krtFree(one);
  EXPECT_EQ(MailStoreRemoveNote(Ev(), store.session(), 2), 0);

  NOTE* fresh = store.Burst(Message(8));
  ASSERT_NE(fresh, nullptr);
  const long id = fresh->NOTEQueryId(Ev());
  EXPECT_TRUE(id > 3 && id != 7) << id;
  EXPECT_EQ(Store::NoteFile(fresh),
            store.NotePath(Store::NoteFile(fresh).substr(Store::NoteFile(fresh).rfind('/') + 1)));
  krtFree(fresh);

  std::vector<std::string> expected;
  for (const char* f :
       {"00000001.1.txt", "00000001.2.pdf", "00000001.3.txt", "00000001.msg", "00000003.1.txt",
        "00000003.2.pdf", "00000003.msg", "00000007.1.txt", "00000007.2.pdf", "00000007.msg"})
    expected.push_back(f);
  char stem[16];
  std::snprintf(stem, sizeof stem, "%02ld/%08ld", id % 100, id);
  for (const char* tail : {".1.txt", ".2.pdf", ".msg"})
    expected.push_back(stem + std::string(tail));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store.Files(), expected);
  // The attachments view finds each part's file beside its note file.
  const std::string paths =
      "SELECT n.id, n.note_file, a.path FROM notes n LEFT JOIN attachments a ON a.note_id = n.id"
      " ORDER BY n.id, a.path";
  testsupport::IndexDb::Rows before;
  {
    testsupport::IndexDb db(store.root(), store.conninfo());
    EXPECT_EQ(db.Query("SELECT path FROM attachments WHERE note_id IN (1, $1) AND section = '2'"
                       " ORDER BY note_id",
                       {std::to_string(id)}),
              (testsupport::IndexDb::Rows{{"notes/00000001.2.pdf"},
                                          {"notes/" + std::string(stem) + ".2.pdf"}}));
    before = db.Query(paths);
  }
  std::vector<std::string> views2;
  for (long n : {1L, 3L, 7L, id}) views2.push_back(View(store, n));

  // A reindex reads every note file where it lies and gives the same records
  // and paths; no file moves.
  MailStoreRecovery again;
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &again), 0);
  EXPECT_EQ(again.notesIndexed, 4);
  EXPECT_EQ(again.partFilesMissing, 0);
  testsupport::IndexDb db(store.root(), store.conninfo());
  EXPECT_EQ(db.Query(paths), before);
  std::vector<std::string> views3;
  for (long n : {1L, 3L, 7L, id}) views3.push_back(View(store, n));
  EXPECT_EQ(views3, views2);
  EXPECT_EQ(store.Files(), expected);
}

// An empty note file with records is a message (an empty one, imported as
// it was): reindex gives it its records again. One without records is what
// an import without hard links leaves when it dies after claiming the name;
// reindex removes it as the open does, and counts it.
TEST(PersistRecovery, ReindexKeepsAnEmptyMessageAndRemovesOnlyAClaimedName) {
  Store store;
  NOTE* empty = store.Burst("");
  ASSERT_NE(empty, nullptr);
  const long id = empty->NOTEQueryId(Ev());
  krtFree(empty);
  ASSERT_EQ(id, 1);
  krtFree(store.Burst(Message(2)));
  ASSERT_EQ(ListedIds(store), (std::set<long>{id, 2}));
  WriteFile(store.NewNotePath("00000009.msg"), "");  // a name claimed, never written

  MailStoreRecovery r;
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.notesIndexed, 2);
  EXPECT_EQ(r.notesRemoved, 1);
  EXPECT_EQ(ListedIds(store), (std::set<long>{id, 2}));
  EXPECT_TRUE(testsupport::FileExists(store.NoteDir(1) + "/00000001.msg"));
  EXPECT_FALSE(testsupport::FileExists(store.NoteDir(9) + "/00000009.msg"));
  NOTE* again = store.Open(id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->NOTEQueryPartCount(Ev()), -1) << "an invalid note, as the import made it";
  krtFree(again);
}

// A part file that a burst note names and that is missing, or was replaced
// by a symbolic link (which the parse does not follow), is said by reindex
// and by the open that reads the note file again, naming both files; reindex
// then fails with EIO. The link is kept.
TEST(PersistRecovery, AMissingOrLinkedPartFileIsSaidWhenTheNoteIsReadAgain) {
  for (const bool reindex : {true, false}) {
    SCOPED_TRACE(reindex ? "reindex" : "open");
    Store store;
    Fill(store);
    const std::string elsewhere = store.dir().path() + "/text.txt";
    const std::string two = store.NoteDir(2), three = store.NoteDir(3);
    ASSERT_EQ(unlink((two + "/00000002.2.pdf").c_str()), 0);
    ASSERT_EQ(rename((three + "/00000003.1.txt").c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (three + "/00000003.1.txt").c_str()), 0);
    if (!reindex) {
      MailStoreCloseCatalogs();
      testsupport::IndexDb db(store.root(), store.conninfo());
      ASSERT_TRUE(
          db.Exec("DELETE FROM fields; DELETE FROM params; DELETE FROM addresses;"
                  " DELETE FROM parts; DELETE FROM containers; DELETE FROM search_text;"
                  " DELETE FROM notes"))
          << db.error();
    }

    testsupport::LogCapture log(5);
    MailStoreRecovery r;
    if (reindex)
      EXPECT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), EIO);
    else
      EXPECT_EQ(Open(store, &r), 0);
    EXPECT_EQ(r.notesIndexed, 3);
    EXPECT_EQ(r.partFilesMissing, 2);
    const std::string who = reindex ? "MailStoreReindex: " : "MailStoreOpenForWriting: ";
    EXPECT_TRUE(log.Has(who + "the part file " + two +
                        "/00000002.2.pdf (application/pdf) that the note file " + two +
                        "/00000002.msg names is missing; that part's bytes are not in the "
                        "records"))
        << log.Dump();
    EXPECT_TRUE(log.Has(who + "the part file " + three +
                        "/00000003.1.txt (text/plain) that the note file " + three +
                        "/00000003.msg names is a symbolic link, not a file of the store; that "
                        "part's bytes are not in the records"))
        << log.Dump();
    struct stat st;
    EXPECT_EQ(lstat((three + "/00000003.1.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The note files still name those parts: written again from what the
    // parse gave, they would have lost the only trace of them.
    EXPECT_NE(ReadFile(two + "/00000002.msg").find("filename=\"00000002.2.pdf\""),
              std::string::npos);
    EXPECT_NE(ReadFile(three + "/00000003.msg").find("filename=\"00000003.1.txt\""),
              std::string::npos);
    if (reindex) {
      MailStoreRecovery again;
      EXPECT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &again),
                EIO);
      EXPECT_EQ(again.partFilesMissing, 2) << "said again by the next reindex";
    }
  }
}

// Bytes that SQLite cannot read as a database at all.
TEST(PersistRecovery, ReindexSetsAnUnreadableSQLiteIndexAside) {
  Store store;
  std::vector<std::string> views = Fill(store);
  MailStoreCloseCatalogs();
  WriteFile(store.root() + "/store.db", std::string(8192, 'x'));
  MailStoreRecovery r;
  {
    testsupport::LogCapture log(5);
    EXPECT_EQ(Open(store, &r), EILSEQ);
    EXPECT_TRUE(log.HasPrefix("MailStoreOpenForWriting: the index database of ")) << log.Dump();
  }
  ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.notesIndexed, 3);
  EXPECT_EQ(ReadFile(store.root() + "/store.db.damaged"), std::string(8192, 'x'));
  for (long id = 1; id <= 3; ++id) EXPECT_EQ(View(store, id), views[id - 1]);
}

long KillAt(int step, void* context) {
  if (step == *static_cast<int*>(context)) kill(getpid(), SIGKILL);
  return 0;
}

// Runs `body` in a child process that is killed by it (or exits).
template <typename Body>
void InChild(Body body) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

// What the name of a partial copy of this node has after ".tmp-".
std::string OwnCopyTag(const Store& store) {
  return store.shared() ? std::string(MailStoreQueryNode()) + "-" : std::string();
}

TEST(PersistRecovery, TheOpenSettlesEveryCrashStateLeftOnDisk) {
  Store store;
  std::vector<std::string> views = Fill(store);
  const std::string notes = store.notes();

  // A save of note 2 killed after its new files were made and its records
  // written, but before the commit: its journal row stays.
  InChild([&] {
    NOTE* note = store.Open(2);
    AddPart(note, {"text", "plain", "8bit", "never kept", {}, ""});
    int step = kSaveStepReplaceNote;
    MailStoreSetSaveHook(&KillAt, &step);
    note->VQOBJSave(Ev());
  });
  ASSERT_EQ(PendingRows(store), 1);
  // An import that was copied in but never parsed or saved.
  WriteFile(store.NewNotePath("00000007.msg"), Message(7));
  // A name claimed by an import that was killed before it wrote the message.
  WriteFile(store.NewNotePath("00000008.msg"), "");
  // A copy that never got a note name (named after its node where the
  // store's index is shared).
  WriteFile(notes + "/.tmp-" + OwnCopyTag(store) + "Ab12Cd", "From: half of a mess");
  // The temporary directory of a process that is gone, and one of a process
  // that runs (pid 1 is always there).
  const std::string dead = TempParent() + "/mime-" + std::to_string(DeadPid()) + "-0badf00d";
  const std::string live = TempParent() + "/mime-1-0badf00d";
  for (const std::string& d : {dead, live}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    WriteFile(d + "/mime0000abcd.tmp", "part of a message");
  }

  MailStoreRecovery r;
  ASSERT_EQ(Open(store, &r), 0);
  EXPECT_TRUE(r.exclusive);
  EXPECT_EQ(r.journalsSettled, 1);
  EXPECT_EQ(r.partialCopiesRemoved, 1);
  EXPECT_GE(r.tempDirsRemoved, 1);
  EXPECT_EQ(r.notesIndexed, 1);
  EXPECT_EQ(r.notesRemoved, 1);
  EXPECT_EQ(r.notesLeft, 0);

  EXPECT_EQ(PendingRows(store), 0);
  EXPECT_FALSE(testsupport::FileExists(dead));
  EXPECT_TRUE(testsupport::FileExists(live + "/mime0000abcd.tmp"));
  testsupport::TempDir::RemoveTree(live);
  for (long id = 1; id <= 3; ++id) EXPECT_EQ(View(store, id), views[id - 1]);
  EXPECT_EQ(View(store, 7), "note 7 | text/plain 9:text of 7 | application/pdf 5:" +
                                std::string("\0\1\2\3\xff", 5));
  // Nothing but the four notes and their part files.
  std::vector<std::string> expected;
  for (const char* id : {"01/00000001", "02/00000002", "03/00000003", "07/00000007"})
    for (const char* tail : {".1.txt", ".2.pdf", ".msg"})
      expected.push_back(std::string(id) + tail);
  EXPECT_EQ(store.Files(), expected);
}

TEST(PersistRecovery, NoteFilesAreLeftAloneWhileAnotherProcessWrites) {
  Store store;
  Fill(store);
  WriteFile(store.NewNotePath("00000009.msg"), Message(9));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Another process between an import and its save holds the writers'
    // lock: the notes directory's, or this node's lock file where the
    // store's index is shared.
    int fd = store.shared()
                 ? open((store.root() + "/nodes/" + MailStoreQueryNode() + ".lock").c_str(),
                        O_RDONLY | O_CREAT, 0600)
                 : open(store.notes().c_str(), O_RDONLY | O_DIRECTORY);
    flock(fd, LOCK_SH);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  MailStoreRecovery r;
  EXPECT_EQ(Open(store, &r), 0);
  EXPECT_FALSE(r.exclusive);
  EXPECT_EQ(r.notesIndexed, 0);
  EXPECT_EQ(View(store, 9), "<no note>") << "its own process will save it";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  ASSERT_EQ(Open(store, &r), 0);
  EXPECT_TRUE(r.exclusive);
  EXPECT_EQ(r.notesIndexed, 1);
  EXPECT_EQ(View(store, 9).substr(0, 7), "note 9 ");
}

TEST(PersistRecovery, ASaveThatFailsLeavesNoUnrecordedCopy) {
  Store store;
  NOTE* note = store.Import(Message(1));
  ASSERT_NE(note, nullptr);
  MailStoreSetSaveFault(kSaveStepJournal);
  MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
  EXPECT_EQ(note->VQOBJSave(Ev()), EIO);
  MailStoreSetSaveFault(0);
  EXPECT_EQ(MailStoreDiscardImport(Ev(), store.session(), 1), 1);
  EXPECT_FALSE(testsupport::FileExists(Store::NoteFile(note)));
  krtFree(note);

  // A note that an earlier save recorded keeps its copy.
  note = store.Burst(Message(2));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(MailStoreDiscardImport(Ev(), store.session(), note->NOTEQueryId(Ev())), 0);
  EXPECT_TRUE(testsupport::FileExists(Store::NoteFile(note)));
  krtFree(note);
}

// The files of notes/ that belong to note `id` ("07/00000007.msg",
// "07/00000007.1.txt", ...).
std::vector<std::string> FilesOf(Store& store, long id) {
  char stem[16];
  std::snprintf(stem, sizeof stem, "%02ld/%08ld.", id % 100, id);
  std::vector<std::string> out;
  for (const std::string& f : store.Files())
    if (f.rfind(stem, 0) == 0) out.push_back(f);
  return out;
}

TEST(PersistRecovery, RemovingANoteTakesItsRecordsAndEveryFileOfIt) {
  Store store;
  Fill(store);
  NOTE* note = store.Open(2);
  ASSERT_NE(note, nullptr);
  ASSERT_EQ(MailStoreKeepOriginal(Ev(), store.session(), note), 0);
  krtFree(note);
  ASSERT_EQ(FilesOf(store, 2).size(), 4u) << "note file, two part files, the original";
  ASSERT_EQ(MailStoreRecordContent(Ev(), store.session(), 2, std::string(64, 'a').c_str(), 9), 0);

  EXPECT_EQ(MailStoreRemoveNote(Ev(), store.session(), 2), 0);
  EXPECT_EQ(View(store, 2), "<no note>");
  EXPECT_TRUE(FilesOf(store, 2).empty());
  EXPECT_EQ(ListedIds(store), (std::set<long>{1, 3}));
  EXPECT_EQ(MailStoreFindContent(Ev(), store.session(), std::string(64, 'a').c_str(), 9), 0)
      << "the same bytes are no duplicate of a removed note";
  EXPECT_EQ(FilesOf(store, 1).size(), 3u) << "the other notes keep theirs";
  EXPECT_EQ(PendingRows(store), 0);

  // Nothing left to remove; an id the store never had; an unparsed import.
  EXPECT_EQ(MailStoreRemoveNote(Ev(), store.session(), 2), ENOENT);
  EXPECT_EQ(MailStoreRemoveNote(Ev(), store.session(), 99), ENOENT);
  note = store.Import(Message(4));
  ASSERT_NE(note, nullptr);
  const long unparsed = note->NOTEQueryId(Ev());
  krtFree(note);
  EXPECT_EQ(MailStoreRemoveNote(Ev(), store.session(), unparsed), 0);
  EXPECT_TRUE(FilesOf(store, unparsed).empty());
  // That was the highest id: it is not given again, in this process or another.
  Store::CloseCatalogs();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A shared index gives each process ids of its own block: above, not
    // next to, the removed one.
    NOTE* next = store.Import(Message(5));
    const long id = next != nullptr ? next->NOTEQueryId(Ev()) : 0;
    const bool above = store.shared() ? id > unparsed : id == unparsed + 1;
    _exit(above && MailStoreRemoveNote(Ev(), store.session(), id) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0) << "a new import takes an id above the removed one";

  // A recovering open does not bring a removed note back.
  MailStoreRecovery r;
  ASSERT_EQ(Open(store, &r), 0);
  EXPECT_EQ(r.notesIndexed, 0);
  EXPECT_EQ(ListedIds(store), (std::set<long>{1, 3}));
}

// Runs `body` in a new process: its exit status (-1 when it did not exit).
template <typename Body>
int StatusOfChild(Body body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The subject of every note the index lists, by id.
std::map<long, std::string> ListedSubjects(Store& store) {
  std::map<long, std::string> out;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    (*static_cast<std::map<long, std::string>*>(ctx))[s->id] = Str(s->subject);
  };
  MailStoreListNotes(Ev(), store.session(), collect, &out);
  return out;
}

// An id that the index knows is never given again, whatever became of the
// note files: a new process (which reads the ids anew) opens the store and
// bursts a message, which gets an id of its own and its own records, and the
// records of every other note stay as they were.
TEST(PersistRecovery, AnIdTheIndexKnowsIsNeverGivenAgain) {
  struct Case {
    const char* name;
    void (*change)(Store& store, const std::string& older);
  };
  const Case cases[] = {
      {"notes/ emptied",
       [](Store& store, const std::string&) {
         for (const std::string& f : store.Files()) unlink((store.notes() + "/" + f).c_str());
       }},
      {"notes/ restored from a copy of when it held note 1",
       [](Store& store, const std::string& older) {
         testsupport::TempDir::RemoveTree(store.notes());
         Damaged(rename(older.c_str(), store.notes().c_str()) == 0, "rename");
       }},
      {"notes/ replaced by a link to an empty directory",
       [](Store& store, const std::string&) {
         const std::string elsewhere = store.dir().path() + "/elsewhere";
         testsupport::TempDir::RemoveTree(store.notes());
         Damaged(mkdir(elsewhere.c_str(), 0700) == 0 &&
                     symlink(elsewhere.c_str(), store.notes().c_str()) == 0,
                 "symlink");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    // Each process keeps the next id of a store once it has read it, and a
    // child made by fork() would inherit it: the notes are made by a process
    // of their own.
    const std::string older = store.dir().path() + "/older";
    ASSERT_EQ(StatusOfChild([&] {
                krtFree(store.Burst(Message(1)));
                if (mkdir(older.c_str(), 0700) != 0) return 1;
                for (const std::string& f : store.Files()) {
                  if (f.find('/') != std::string::npos)
                    (void)mkdir((older + "/" + f.substr(0, f.find('/'))).c_str(), 0700);
                  WriteFile(older + "/" + f, ReadFile(store.notes() + "/" + f));
                }
                for (int k = 2; k <= 3; ++k) krtFree(store.Burst(Message(k)));
                return 0;
              }),
              0);
    c.change(store, older);

    EXPECT_EQ(StatusOfChild([&] {
                MailStoreRecovery r;
                NOTE* note = Open(store, &r) == 0 ? store.Burst(Message(9)) : nullptr;
                const bool made = note != nullptr;
                krtFree(note);
                return made ? 0 : 1;
              }),
              0);
    std::map<long, std::string> listed = ListedSubjects(store);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1], "note 1");
    EXPECT_EQ(listed[2], "note 2");
    EXPECT_EQ(listed[3], "note 3");
    const long id = listed.rbegin()->first;
    EXPECT_GT(id, 3);
    EXPECT_EQ(View(store, id), "note 9 | text/plain 9:text of 9 | application/pdf 5:" +
                                   std::string("\0\1\2\3\xff", 5));
  }
}

// Rebuilds note 7 as the case says (ends the process, or fails with that
// error), every other note as the tools do.
template <long kFailure>
long PoisonSeven(Environment* ev, SSESSION* session, long id, const char* file, void* context) {
  if (id != 7) return MIMENOTERebuildNote(ev, session, id, file, context);
  if (kFailure == 0) kill(getpid(), SIGKILL);
  return kFailure;
}

// A note file that the open cannot read again (its read fails, or ends the
// process, as a parse that runs out of memory under a cap does) is read at
// two opens, then set aside in quarantine/ with the reason, so that the store
// takes mail again; reindex brings it back and reads it once more. A failure
// of the store rather than of the note (a full disk) does not count.
TEST(PersistRecovery, ANoteThatCannotBeReadAgainIsSetAsideAfterTwoTries) {
  struct Case {
    const char* name;
    MailStoreRebuildFn rebuild;
    const char* reason;  // of the reason file; null: never set aside
  };
  const Case cases[] = {
      {"its process ends", &PoisonSeven<0>, "the process ended while reading it, 2 times"},
      {"it fails", &PoisonSeven<EILSEQ>,
       "reading it again failed 2 times, last: Invalid or incomplete multibyte or wide character"},
      {"the disk is full", &PoisonSeven<ENOSPC>, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    Fill(store);
    const std::string notes = store.NoteDir(7);
    const std::string quarantine = store.root() + "/quarantine";
    WriteFile(store.NewNotePath("00000007.msg"), Message(7));  // an import never saved
    Store::CloseCatalogs();

    long setAside = 0;
    for (int open = 0; open < 2; ++open) {
      const int status = StatusOfChild([&] {
        MailStoreRecovery r;
        return Open(store, &r, c.rebuild) == 0 ? static_cast<int>(r.notesQuarantined) : 99;
      });
      EXPECT_NE(status, 99);
      if (status > 0) setAside += status;
    }
    // The third open reads note 7 only when it was not set aside.
    static bool mayRead;
    mayRead = c.reason == nullptr;
    MailStoreRebuildFn third = [](Environment* ev, SSESSION* session, long id, const char* file,
                                  void* context) -> long {
      if (id == 7) {
        EXPECT_TRUE(mayRead) << "a note set aside is read at an open";
      }
      return MIMENOTERebuildNote(ev, session, id, file, context);
    };
    MailStoreRecovery r;
    ASSERT_EQ(Open(store, &r, third), 0);
    setAside += r.notesQuarantined;
    EXPECT_EQ(r.notesLeft, 0);
    if (c.reason == nullptr) {
      EXPECT_EQ(setAside, 0);
      EXPECT_EQ(r.notesIndexed, 1);
      EXPECT_EQ(View(store, 7).substr(0, 7), "note 7 ");
      EXPECT_FALSE(testsupport::FileExists(quarantine));
      EXPECT_FALSE(testsupport::FileExists(notes + "/00000007.msg.tries"));
      continue;
    }
    EXPECT_EQ(setAside, 1);
    EXPECT_FALSE(testsupport::FileExists(notes + "/00000007.msg"));
    EXPECT_FALSE(testsupport::FileExists(notes + "/00000007.msg.tries"));
    EXPECT_EQ(ReadFile(quarantine + "/00000007.msg"), Message(7));
    const std::string why = ReadFile(quarantine + "/00000007.msg.reason");
    EXPECT_NE(why.find(std::string("notes/07/00000007.msg: ") + c.reason + "\n"), std::string::npos)
        << why;
    // The id of a note set aside is not given again (a shared index gives
    // each id once from its sequence, which never gave this one).
    NOTE* next = store.Import(Message(8));
    ASSERT_NE(next, nullptr);
    if (!store.shared()) {
      EXPECT_GT(next->NOTEQueryId(Ev()), 7);
    }
    krtFree(next);

    ASSERT_EQ(MailStoreReindex(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
    EXPECT_EQ(r.notesRetried, 1);
    EXPECT_EQ(r.notesQuarantined, 0);
    EXPECT_EQ(View(store, 7).substr(0, 7), "note 7 ");
    EXPECT_FALSE(testsupport::FileExists(quarantine));
    EXPECT_FALSE(testsupport::FileExists(notes + "/00000007.msg.tries"));
  }
}

// The digest of the imported bytes goes in with the records, by the same
// save: a save that fails records neither.
TEST(PersistRecovery, TheContentDigestIsRecordedByTheNotesOwnSave) {
  Store store;
  const std::string digest(64, 'b');
  NOTE* note = store.Import(Message(1));
  ASSERT_NE(note, nullptr);
  ASSERT_EQ(note->NOTESetContentDigest(Ev(), digest.c_str(), 123), 0);
  MailStoreSetSaveFault(kSaveStepRecords);
  MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
  MailStoreSetSaveFault(0);
  EXPECT_EQ(MailStoreFindContent(Ev(), store.session(), digest.c_str(), 123), 0);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(MailStoreFindContent(Ev(), store.session(), digest.c_str(), 123), 1);
  krtFree(note);
}

// A process that removes notes one after another is killed at random
// moments; after the recovering open each note is either whole (records and
// every file) or gone (neither), and none comes back.
TEST(PersistRecovery, ARemovalKilledAtAnyMomentLeavesEachNoteWholeOrGone) {
  constexpr int kTrials = 12;
  constexpr int kNotes = 30;
  std::mt19937 random(20261231);
  long whole = 0, gone = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    Store store;
    for (int k = 1; k <= kNotes; ++k) {
      NOTE* note = store.Burst(Message(k));
      ASSERT_NE(note, nullptr);
      krtFree(note);
    }
    Store::CloseCatalogs();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (long id = 1; id <= kNotes; ++id) MailStoreRemoveNote(Ev(), store.session(), id);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    MailStoreRecovery r;
    ASSERT_EQ(Open(store, &r), 0);
    EXPECT_EQ(r.notesIndexed, 0) << "a removed note is never indexed again";
    const std::set<long> listed = ListedIds(store);
    for (long id = 1; id <= kNotes; ++id) {
      const std::size_t files = FilesOf(store, id).size();
      if (listed.count(id) != 0) {
        EXPECT_EQ(files, 3u) << id;
        EXPECT_EQ(View(store, id).substr(0, 7 + std::to_string(id).size()),
                  "note " + std::to_string(id) + " |")
            << id;
        ++whole;
      } else {
        EXPECT_EQ(files, 0u) << id;
        ++gone;
      }
    }
    EXPECT_EQ(PendingRows(store), 0);
  }
  std::printf("%d kill -9 trials of removals: %ld notes whole, %ld gone\n", kTrials, whole, gone);
}

// "Saved" means on disk: a process that bursts notes and reports each saved
// one is killed right after a report; every note it reported is whole after
// the recovering open, with its records and the bytes of its parts.
TEST(PersistRecovery, ANoteReportedSavedSurvivesAKillRightAfterTheReport) {
  constexpr int kTrials = 8;
  std::mt19937 random(7);
  long reported = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    Store store;
    Store::CloseCatalogs();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      for (int k = 1;; ++k) {
        NOTE* note = store.Import(Message(k));
        if (note == nullptr) _exit(1);
        MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
        long id = note->NOTEQueryId(Ev());
        bool saved = note->VQOBJSave(Ev()) == 0;
        krtFree(note);
        if (saved && write(pipeFds[1], &id, sizeof id) != sizeof id) _exit(1);
      }
    }
    close(pipeFds[1]);
    const int wanted = 1 + static_cast<int>(random() % 20);
    std::vector<long> ids;
    long id = 0;
    while (static_cast<int>(ids.size()) < wanted && read(pipeFds[0], &id, sizeof id) == sizeof id)
      ids.push_back(id);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    ASSERT_EQ(static_cast<int>(ids.size()), wanted);

    MailStoreRecovery r;
    ASSERT_EQ(Open(store, &r), 0);
    for (long saved : ids) {
      const std::string k = std::to_string(saved);
      EXPECT_EQ(View(store, saved), "note " + k + " | text/plain " + std::to_string(8 + k.size()) +
                                        ":text of " + k +
                                        " | application/pdf 5:" + std::string("\0\1\2\3\xff", 5))
          << saved;
    }
    reported += wanted;
  }
  std::printf("%d kills right after a report: %ld reported notes, all whole\n", kTrials, reported);
}

// Processes that import, parse and save in a loop are killed at random
// moments; after each, the open recovers the store: every record's files
// exist with the bytes the message gave, and nothing else is left.
TEST(PersistRecovery, KilledAtRandomMomentsTheOpenRecoversEverything) {
  constexpr int kTrials = 50;
  Store store;
  std::mt19937 random(20261231);
  long indexed = 0, settled = 0, removed = 0, checked = 0, tempDirs = 0;
  int next = 1;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const int first = next;
    next += 1000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = first;; ++k) {
        NOTE* note = store.Import(Message(k));
        if (note == nullptr) _exit(1);
        MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
        note->VQOBJSave(Ev());
        krtFree(note);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + random() % 45000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    MailStoreRecovery r;
    ASSERT_EQ(Open(store, &r), 0);
    ASSERT_TRUE(r.exclusive);
    EXPECT_EQ(r.notesLeft, 0);
    indexed += r.notesIndexed;
    settled += r.journalsSettled;
    removed += r.partialCopiesRemoved + r.notesRemoved;
    tempDirs += r.tempDirsRemoved;
    EXPECT_FALSE(testsupport::FileExists(TempParent() + "/mime-" + std::to_string(child)))
        << "the killed process's temporary directory goes";

    // Every listed note: with a PostgreSQL index an import killed after it
    // took its id from the database leaves that id unused.
    std::set<std::string> named;
    for (long id : ListedIds(store)) {
      NOTE* note = store.Open(id);
      ASSERT_NE(note, nullptr) << id;
      const std::string subject = Str(note->NPHEADERQueryField(Ev(), 6));
      const std::string k = subject.substr(subject.rfind(' ') + 1);
      std::vector<PartView> parts = PartsOf(note);
      ASSERT_EQ(parts.size(), 2u) << id;
      EXPECT_EQ(parts[0].bytes, "text of " + k) << id;
      EXPECT_EQ(parts[1].bytes, std::string("\0\1\2\3\xff", 5)) << id;
      const std::string noteFile = Store::NoteFile(note).substr(store.notes().size() + 1);
      named.insert(noteFile);
      const std::string dir = noteFile.substr(0, noteFile.rfind('/') + 1);
      for (const PartView& p : parts) named.insert(dir + p.indexFile);
      krtFree(note);
      ++checked;
    }
    std::vector<std::string> files = store.Files();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named)
        << "every file belongs to a record";
    EXPECT_EQ(PendingRows(store), 0);
  }
  long count = 0;
  Subjects(store, &count);
  std::printf(
      "%d kill -9 trials: %ld notes recorded, %ld records checked, %ld note files "
      "indexed, %ld saves settled, %ld copies removed, %ld temporary directories "
      "removed; leftovers after the open: none\n",
      kTrials, count, checked, indexed, settled, removed, tempDirs);
}

}  // namespace
}  // namespace persisttest

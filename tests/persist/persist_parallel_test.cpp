// Many savers into one store at once, a store of many notes, and databases of
// other schema versions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "indexdb.h"
#include "persist_support.h"

namespace persisttest {
namespace {

using testsupport::IndexDb;
using testsupport::IndexSql;

constexpr int kThreads = 8;
constexpr int kNotesPerThread = 12;

std::string Message(const std::string& tag) {
  return "From: " + tag +
         "@example.org\n"
         "Subject: " +
         tag +
         "\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n"
         "\n"
         "--b\n"
         "Content-Type: text/plain\n"
         "\n"
         "Hello " +
         tag +
         "\n"
         "--b\n"
         "Content-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECAwQ=\n"
         "--b--\n";
}

// Imports, parses and saves notes on kThreads threads; returns the failures.
int SaveFromThreads(const std::string& root, const std::string& process) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MailStoreSetCurrent(root.c_str());
      SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
      for (int i = 0; i < kNotesPerThread; ++i) {
        std::string tag = process + "-" + std::to_string(t) + "-" + std::to_string(i);
        char* temp = FileMakeTempName(0, nullptr);
        std::string input = Str(temp);
        free(temp);
        WriteFile(input, Message(tag));
        NOTE* note = session->MailStoreImportNote(Ev(), input.c_str());
        unlink(input.c_str());
        if (note == nullptr) {
          ++failures;
          continue;
        }
        std::string file = Store::NoteFile(note);
        if (MIMENOTEParse(note, file.c_str(), 0) != 2 || note->VQOBJSave(Ev()) != 0) ++failures;
        krtFree(note);
      }
      krtFree(session);
      MailStoreSetCurrent(nullptr);
    });
  }
  for (auto& th : threads) th.join();
  return failures.load();
}

TEST(PersistParallel, TwoProcessesOfEightThreadsSaveIntoOneStore) {
  Store store;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(SaveFromThreads(store.root(), "child") == 0 ? 0 : 1);
  EXPECT_EQ(SaveFromThreads(store.root(), "parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's saves failed";

  std::set<std::string> subjects;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::set<std::string>*>(ctx)->insert(Str(s->subject));
  };
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), collect, &subjects),
            2 * kThreads * kNotesPerThread);
  for (const char* process : {"parent", "child"})
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kNotesPerThread; ++i)
        EXPECT_EQ(subjects.count(std::string(process) + "-" + std::to_string(t) + "-" +
                                 std::to_string(i)),
                  1u);
  for (long id = 1; id <= 2 * kThreads * kNotesPerThread; ++id) {
    NOTE* note = store.Open(id);
    ASSERT_NE(note, nullptr) << id;
    std::vector<PartView> parts = PartsOf(note);
    ASSERT_EQ(parts.size(), 2u) << id;
    EXPECT_EQ(parts[0].bytes, "Hello " + Str(note->NPHEADERQueryField(Ev(), kFieldSubject)));
    EXPECT_EQ(parts[1].bytes, std::string("\0\1\2\3\4", 5));
    krtFree(note);
  }
  EXPECT_EQ(store.Files().size(), 3u * 2 * kThreads * kNotesPerThread) << "no stray files";
}

// The first saves into a store that has no database yet all race to create
// it: none may fail for it.
TEST(PersistParallel, FirstSavesIntoANewStoreRaceToCreateItsDatabase) {
  constexpr int kRacers = 16;
  for (int round = 0; round < 4; ++round) {
    Store store;
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRacers; ++t) {
      threads.emplace_back([&, t] {
        MailStoreSetCurrent(store.root().c_str());
        SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
        char* temp = FileMakeTempName(0, nullptr);
        std::string input = Str(temp);
        free(temp);
        WriteFile(input, Message("racer-" + std::to_string(t)));
        NOTE* note = session->MailStoreImportNote(Ev(), input.c_str());
        unlink(input.c_str());
        ++ready;
        while (ready.load() < kRacers) std::this_thread::yield();
        if (note == nullptr || MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0) != 2 ||
            note->VQOBJSave(Ev()) != 0)
          ++failures;
        krtFree(note);
        krtFree(session);
        MailStoreCloseCatalogs();
        MailStoreSetCurrent(nullptr);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), nullptr, nullptr), kRacers);
  }
}

// A store with one note whose index refuses the parts of any note with the
// subject "poison", after that note's other rows went in.
void Poison(Store& store) {
  NOTE* first = store.Burst(Message("first"));
  ASSERT_NE(first, nullptr);
  krtFree(first);
  IndexDb db(store.root(), store.conninfo());
  ASSERT_TRUE(db.InstallPoison()) << db.error();
}

long FailRecords(int step, void*) { return step == kSaveStepRecords ? EIO : 0; }

// First saves on many threads at once: their records are committed in
// groups, one transaction for the notes whose saves meet. A note whose
// records fail half-way in the group (a trigger refuses the parts of its
// subject, after its other rows went in) or before it (its thread's save hook
// fails) loses only its own save; every other note is
// whole, and the refused note reads as imported.
TEST(PersistParallel, FirstSavesOfManyThreadsAreCommittedTogetherAndFailAlone) {
  constexpr int kSavers = 8;
  constexpr int kNotes = 50;
  constexpr int kHookThread = 3, kHookNote = 7;       // the hook fails this save once
  constexpr int kPoisonThread = 5, kPoisonNote = 11;  // the trigger fails this one always
  Store store;
  ASSERT_NO_FATAL_FAILURE(Poison(store));

  struct Outcome {
    long id = 0;
    int count = 0;
    long saved = -1;
  };
  std::vector<std::vector<Outcome>> out(kSavers, std::vector<Outcome>(kNotes));
  long hookSave = -1;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      MailStoreSetCurrent(store.root().c_str());
      SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
      std::vector<NOTE*> notes;
      for (int i = 0; i < kNotes; ++i) {
        const bool poison = t == kPoisonThread && i == kPoisonNote;
        char* temp = FileMakeTempName(0, nullptr);
        std::string input = Str(temp);
        free(temp);
        WriteFile(input,
                  Message(poison ? "poison" : "g" + std::to_string(t) + "-" + std::to_string(i)));
        notes.push_back(session->MailStoreImportNote(Ev(), input.c_str()));
        unlink(input.c_str());
      }
      // The saves start together, so that they meet in groups.
      ++ready;
      while (ready.load() < kSavers) std::this_thread::yield();
      for (int i = 0; i < kNotes; ++i) {
        NOTE* note = notes[static_cast<std::size_t>(i)];
        if (note == nullptr) continue;
        Outcome& o = out[t][i];
        o.id = note->NOTEQueryId(Ev());
        const bool hooked = t == kHookThread && i == kHookNote;
        if (hooked) MailStoreSetSaveHook(&FailRecords, nullptr);
        o.count = MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
        long rc = note->VQOBJSave(Ev());
        if (hooked) {
          hookSave = rc;
          MailStoreSetSaveHook(nullptr, nullptr);
          rc = note->VQOBJSave(Ev());  // the next save completes it
        }
        o.saved = rc;
        krtFree(note);
      }
      krtFree(session);
      MailStoreCloseCatalogs();
      MailStoreSetCurrent(nullptr);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(hookSave, EIO) << "the hook failed the saves of its own thread";
  long whole = 0;
  for (int t = 0; t < kSavers; ++t) {
    for (int i = 0; i < kNotes; ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + " note " + std::to_string(i));
      const Outcome& o = out[t][i];
      ASSERT_GT(o.id, 0) << "imported";
      EXPECT_EQ(o.count, 2);
      NOTE* note = store.Open(o.id);
      if (t == kPoisonThread && i == kPoisonNote) {
        EXPECT_NE(o.saved, 0);
        EXPECT_EQ(note, nullptr) << "no records of the refused note";
        char stem[32];
        std::snprintf(stem, sizeof stem, "%08ld", o.id);
        EXPECT_EQ(ReadFile(store.NotePath(std::string(stem) + ".msg")), Message("poison"))
            << "the note file is back as imported";
        const std::string dir = store.NoteDir(o.id).substr(store.notes().size() + 1) + "/";
        for (const std::string& f : store.Files())
          EXPECT_FALSE(f.rfind(dir + stem + ".", 0) == 0 && f != dir + stem + ".msg")
              << "a part file of it: " << f;
        krtFree(note);
        continue;
      }
      EXPECT_EQ(o.saved, 0);
      ASSERT_NE(note, nullptr);
      const std::string tag = "g" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), tag);
      std::vector<PartView> parts = PartsOf(note);
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0].bytes, "Hello " + tag);
      EXPECT_EQ(parts[1].bytes, std::string("\0\1\2\3\4", 5));
      ++whole;
      krtFree(note);
    }
  }
  EXPECT_EQ(whole, kSavers * kNotes - 1);
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), nullptr, nullptr), whole + 1);
  // Three files for each saved note (the first one too), one for the refused
  // note.
  EXPECT_EQ(store.Files().size(), static_cast<std::size_t>(3 * (whole + 1) + 1));
}

// Takes the burst note of the hook's note away before its group's writer
// renames it over the note file: that switch fails in the writer, inside a
// batch of other notes.
long LoseBurstNote(int step, void* context) {
  if (step == kSaveStepReplaceNote) unlink(static_cast<std::string*>(context)->c_str());
  return 0;
}

// A batch of first saves is made durable at once, by either way: every note
// of it whole once reported, and a note whose switch fails in the batch's
// writer fails alone, its note file as imported, its next save complete.
TEST(PersistParallel, ABatchIsMadeDurableAtOnceAndANoteThatFailsInItFailsAlone) {
  constexpr int kSavers = 8;
  constexpr int kNotes = 20;
  constexpr int kLostThread = 2, kLostNote = 9;
  for (int way : {kMailStoreSyncFiles, kMailStoreSyncFileSystem}) {
    SCOPED_TRACE(way == kMailStoreSyncFiles ? "a sync of each file" : "a sync of the file system");
    MailStoreSetBatchSync(way);
    Store store;
    std::vector<std::vector<long>> saved(kSavers, std::vector<long>(kNotes, -1));
    std::vector<std::vector<long>> ids(kSavers, std::vector<long>(kNotes, 0));
    long lostSave = -1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSavers; ++t) {
      threads.emplace_back([&, t] {
        MailStoreSetCurrent(store.root().c_str());
        SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
        for (int i = 0; i < kNotes; ++i) {
          char* temp = FileMakeTempName(0, nullptr);
          std::string input = Str(temp);
          free(temp);
          WriteFile(input, Message("b" + std::to_string(t) + "-" + std::to_string(i)));
          NOTE* note = session->MailStoreImportNote(Ev(), input.c_str());
          unlink(input.c_str());
          if (note == nullptr) continue;
          ids[t][i] = note->NOTEQueryId(Ev());
          std::string burst = Store::NoteFile(note) + ".new";
          const bool lost = t == kLostThread && i == kLostNote;
          if (lost) MailStoreSetSaveHook(&LoseBurstNote, &burst);
          MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
          long rc = note->NOTEQueryParsed(Ev()) != 0 ? note->VQOBJSave(Ev()) : 0;
          if (lost) {
            lostSave = rc;
            MailStoreSetSaveHook(nullptr, nullptr);
            EXPECT_EQ(ReadFile(Store::NoteFile(note)), Message("b2-9")) << "as imported";
            rc = note->VQOBJSave(Ev());
          }
          saved[t][i] = rc;
          krtFree(note);
        }
        krtFree(session);
        MailStoreCloseCatalogs();
        MailStoreSetCurrent(nullptr);
      });
    }
    for (auto& th : threads) th.join();
    MailStoreSetBatchSync(kMailStoreSyncAuto);

    EXPECT_EQ(lostSave, ENOENT) << "the rename in the batch failed";
    for (int t = 0; t < kSavers; ++t)
      for (int i = 0; i < kNotes; ++i) {
        const std::string tag = "b" + std::to_string(t) + "-" + std::to_string(i);
        SCOPED_TRACE(tag);
        EXPECT_EQ(saved[t][i], 0);
        NOTE* note = store.Open(ids[t][i]);
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), tag);
        std::vector<PartView> parts = PartsOf(note);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].bytes, "Hello " + tag);
        krtFree(note);
      }
    EXPECT_EQ(store.Files().size(), 3u * kSavers * kNotes) << "no stray files";
  }
}

// Counts the saves that reached the commit of their records.
std::atomic<int> gAtCommit{0};
long CountCommits(int step, void*) {
  if (step == kSaveStepCommit) ++gAtCommit;
  return 0;
}

void WaitFor(const std::atomic<int>& counter, int value) {
  while (counter.load() < value) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // From the hook to the queue is a few instructions without a wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The records of first saves that wait while another writer holds the index
// go in one transaction; a note whose rows fail half-way in it (a trigger
// refuses the parts of its subject) takes back only its own rows.
TEST(PersistParallel, ANoteThatFailsInAGroupTakesBackOnlyItsOwnRecords) {
  constexpr int kGroup = 6;
  Store store;
  ASSERT_NO_FATAL_FAILURE(Poison(store));
  IndexDb db(store.root(), store.conninfo());
  // Held by this connection, the write lock keeps the first writer waiting
  // while the others queue behind it.
  ASSERT_TRUE(db.Lock()) << db.error();

  std::vector<std::string> subjects = {"lead"};
  for (int i = 0; i < kGroup; ++i) subjects.push_back(i == 2 ? "poison" : "m" + std::to_string(i));
  std::vector<long> ids(subjects.size(), 0);
  gAtCommit = 0;
  auto saver = [&](std::size_t k) {
    MailStoreSetCurrent(store.root().c_str());
    SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
    char* temp = FileMakeTempName(0, nullptr);
    std::string input = Str(temp);
    free(temp);
    WriteFile(input, Message(subjects[k]));
    NOTE* note = session->MailStoreImportNote(Ev(), input.c_str());
    unlink(input.c_str());
    if (note != nullptr) {
      ids[k] = note->NOTEQueryId(Ev());
      MailStoreSetSaveHook(&CountCommits, nullptr);
      MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);  // the first save
      MailStoreSetSaveHook(nullptr, nullptr);
      krtFree(note);
    }
    krtFree(session);
    MailStoreCloseCatalogs();
    MailStoreSetCurrent(nullptr);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(saver, 0);
  WaitFor(gAtCommit, 1);  // the first writer waits for the lock
  for (std::size_t k = 1; k < subjects.size(); ++k) threads.emplace_back(saver, k);
  WaitFor(gAtCommit, static_cast<int>(subjects.size()));  // the others wait for it
  ASSERT_TRUE(db.Commit()) << db.error();
  for (auto& th : threads) th.join();

  for (std::size_t k = 0; k < subjects.size(); ++k) {
    SCOPED_TRACE(subjects[k]);
    ASSERT_GT(ids[k], 0);
    NOTE* note = store.Open(ids[k]);
    if (subjects[k] == "poison") {
      EXPECT_EQ(note, nullptr) << "none of its rows stay";
      krtFree(note);
      continue;
    }
    ASSERT_NE(note, nullptr) << "the group committed the others";
    EXPECT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), subjects[k]);
    EXPECT_EQ(PartsOf(note).size(), 2u);
    krtFree(note);
  }
  for (const char* table : {"fields", "params", "addresses", "parts"})
    EXPECT_EQ(db.Int(std::string("SELECT count(*) FROM ") + table + " WHERE note_id=$1",
                     {std::to_string(ids[3])}),
              0)
        << table << " " << db.error();
}

TEST(PersistParallel, AStoreOfManyNotesListsFromItsRecordsAlone) {
  constexpr long kMany = 100000;
  Store store;
  NOTE* note = store.Burst(Message("first"));
  ASSERT_NE(note, nullptr);
  krtFree(note);
  // Records of many more notes whose files this test never writes: listing
  // them must not need the files.
  const std::string last = std::to_string(kMany + 1);
  const std::string insert =
      "INSERT INTO notes(id, note_file, flags, date, part_count, subject, from_text)";
  const IndexSql fill = {
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") " +
          insert +
          " SELECT i, printf('notes/%08d.msg', i), 0, NULL, 1, 'note ' || i, 'x@example.org'"
          " FROM n",
      insert +
          " SELECT i, 'notes/' || lpad(i::text, 8, '0') || '.msg', 0, NULL, 1, 'note ' || i,"
          " 'x@example.org' FROM generate_series(2, " +
          last + ") AS i",
  };
  IndexDb db(store.root(), store.conninfo());
  ASSERT_TRUE(db.Exec(fill)) << db.error();

  struct Seen {
    long count = 0;
    long lastId = 0;
    bool ordered = true;
  } seen;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    auto* v = static_cast<Seen*>(ctx);
    v->ordered = v->ordered && s->id > v->lastId;
    v->lastId = s->id;
    ++v->count;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), collect, &seen), kMany + 1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  RecordProperty("list_ms", static_cast<int>(ms.count()));
  EXPECT_EQ(seen.count, kMany + 1);
  EXPECT_TRUE(seen.ordered);
  NOTE* far = store.Open(kMany / 2);
  ASSERT_NE(far, nullptr);
  // Written straight into the records as a store of the older layout has
  // them: the note files in notes/ itself.
  EXPECT_EQ(Store::NoteFile(far), store.notes() + "/00050000.msg");
  krtFree(far);
}

// The migration from an older schema: MailStoreCreateCatalogVersion makes
// such a database for SQLite only.
TEST(PersistSchema, AnOlderDatabaseIsMigrated) {
  Store store;
  ASSERT_EQ(MailStoreCreateCatalogVersion(store.root().c_str(), 1), 0);
  {
    IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(
        db.Exec("INSERT INTO notes(id, note_file, part_count, subject)"
                " VALUES(7, 'notes/00000007.msg', 0, 'kept')"))
        << db.error();
  }
  EXPECT_EQ(MailStoreQuerySchemaVersion(Ev(), store.session()), kMailStoreSchemaVersion);
  NOTE* note = store.Burst(Message("after"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  krtFree(note);
  std::vector<std::string> subjects;
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(Str(s->subject));
  };
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), collect, &subjects), 2);
  // The new note's id is above the one the index held (no note file has it).
  EXPECT_EQ(subjects, (std::vector<std::string>{"kept", "after"}));
}

TEST(PersistSchema, ANewerDatabaseIsReadButNotWritten) {
  Store store;
  ASSERT_EQ(MailStoreQuerySchemaVersion(Ev(), store.session()), kMailStoreSchemaVersion)
      << "a new store's index has the current schema";
  // The version is read when a connection opens.
  Store::CloseCatalogs();
  {
    IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(db.Exec(IndexSql{"PRAGMA user_version=99", "UPDATE schema_version SET version=99"}))
        << db.error();
  }
  if (store.shared()) {
    // The PostgreSQL index gives the note ids: already the import is refused.
    const std::string input = store.dir() / "refused.eml";
    WriteFile(input, Message("refused"));
    MailStoreImportFailure why;
    NOTE* note = store.session()->MailStoreImportNote(Ev(), input.c_str(), &why);
    EXPECT_EQ(note, nullptr);
    krtFree(note);
    EXPECT_EQ(why.error, EPROTONOSUPPORT);
    EXPECT_FALSE(why.reading);
    EXPECT_EQ(store.Files(), std::vector<std::string>()) << "no note file without an id";
  } else {
    long rc = 0;
    NOTE* note = store.Burst(Message("refused"), nullptr, &rc);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(rc, EPROTONOSUPPORT);
    krtFree(note);
  }
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), nullptr, nullptr), 0) << "reading goes on";
  EXPECT_EQ(MailStoreQuerySchemaVersion(Ev(), store.session()), 99);
}

}  // namespace
}  // namespace persisttest

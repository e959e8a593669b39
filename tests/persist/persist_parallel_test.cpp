// Many savers into one store at once, a store of many notes, and databases of
// other schema versions.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persist_support.h"

namespace persisttest {
namespace {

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

TEST(PersistParallel, AStoreOfManyNotesListsFromItsRecordsAlone) {
  constexpr long kMany = 100000;
  Store store;
  NOTE* note = store.Burst(Message("first"));
  ASSERT_NE(note, nullptr);
  krtFree(note);
  // Records of many more notes whose files this test never writes: listing
  // them must not need the files.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store.root() + "/store.db").c_str(), &db), SQLITE_OK);
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kMany + 1) +
      ") INSERT INTO notes(id, note_file, flags, date, part_count, subject, from_text)"
      " SELECT i, printf('notes/%08d.msg', i), 0, NULL, 1, 'note ' || i, 'x@example.org' FROM n;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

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
  EXPECT_EQ(Store::NoteFile(far), store.notes() + "/00050000.msg");
  krtFree(far);
}

TEST(PersistSchema, AnOlderDatabaseIsMigratedAndANewerOneIsNotWritten) {
  {
    Store store;
    ASSERT_EQ(MailStoreCreateCatalogVersion(store.root().c_str(), 1), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store.root() + "/store.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO notes(id, note_file, part_count, subject)"
                           " VALUES(7, 'notes/00000007.msg', 0, 'kept')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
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
    EXPECT_EQ(subjects, (std::vector<std::string>{"after", "kept"}));
  }
  {
    Store store;
    ASSERT_EQ(MailStoreCreateCatalogVersion(store.root().c_str(), kMailStoreSchemaVersion), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store.root() + "/store.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    long rc = 0;
    NOTE* note = store.Burst(Message("refused"), nullptr, &rc);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(rc, EPROTONOSUPPORT);
    EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), nullptr, nullptr), 0) << "reading goes on";
    EXPECT_EQ(MailStoreQuerySchemaVersion(Ev(), store.session()), 99);
    krtFree(note);
  }
}

}  // namespace
}  // namespace persisttest

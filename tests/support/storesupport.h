// A real store of its own for a test or a benchmark: a temporary directory with
// the store in it, current on the calling thread while it lives, and a session.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mimeburst/krt/krt.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

#ifdef MIME_TEST_WITH_PG
#include "pgserver.h"
#endif

using namespace mimeburst;

namespace testsupport {

// The index the test stores of this run have: their own SQLite database, or
// with MIME_TEST_INDEX=postgresql each a fresh database of the tests'
// PostgreSQL server, so that one test runs against either.
inline bool SharedIndexRun() {
  const char* v = std::getenv("MIME_TEST_INDEX");
  return v != nullptr && std::string(v) == "postgresql";
}

class TestStore {
 public:
  TestStore() : root_(dir_.path() + "/store") {
#ifdef MIME_TEST_WITH_PG
    if (SharedIndexRun()) UsePostgres();
#endif
    MailStoreSetCurrent(root_.c_str());
    session_ = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(krtGetGlobalEnvironment(), 0);
  }
  ~TestStore() {
    krtFree(session_);
    CloseCatalogs();
    MailStoreSetCurrent(nullptr);
    if (!conninfo_.empty()) MailStoreSetIndex(root_.c_str(), nullptr);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // The thread keeps a database connection per store it has used; a store
  // that goes away takes its connection along.
  static void CloseCatalogs() { MailStoreCloseCatalogs(); }

  // The temporary directory the store lies in, free for the test's own files.
  const TempDir& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  std::string notes() const { return root_ + "/notes"; }
  // The directory of the files of a note that the store made: notes/42 for
  // the note 42, notes/07 for 1207 (the last two digits of its id).
  std::string NoteDir(long id) const {
    char name[8];
    std::snprintf(name, sizeof name, "/%02ld", id % 100);
    return notes() + name;
  }
  // The path of a note or part file of the store by its base name
  // ("00000042.1.txt": notes/42/00000042.1.txt).
  std::string NotePath(const std::string& base) const {
    return NoteDir(std::strtol(base.c_str(), nullptr, 10)) + "/" + base;
  }
  // NotePath for a file that the test writes itself, its note directory made
  // when missing.
  std::string NewNotePath(const std::string& base) const {
    const std::string dir = NoteDir(std::strtol(base.c_str(), nullptr, 10));
    (void)mkdir(dir.c_str(), 0700);
    return dir + "/" + base;
  }
  // Every file under notes/ (ListNoteFiles).
  std::vector<std::string> NoteFiles() const { return ListNoteFiles(notes()); }
  SSESSION* session() const { return session_; }
  // Gives the store the PostgreSQL index of `conninfo` (before its first use).
  long UseIndex(const std::string& conninfo) {
    conninfo_ = conninfo;
    return MailStoreSetIndex(root_.c_str(), conninfo.c_str());
  }
  // The PostgreSQL connection string of the store's index; "" for SQLite.
  const std::string& conninfo() const { return conninfo_; }
  bool shared() const { return !conninfo_.empty(); }

  // Imports the bytes as a new note (null on failure); the caller frees it.
  // The input file goes again once the store has its copy.
  NOTE* Import(const std::string& bytes) {
    std::string path = dir_ / ("in" + std::to_string(++imports_) + ".eml");
    WriteFile(path, bytes);
    NOTE* note = session_->MailStoreImportNote(krtGetGlobalEnvironment(), path.c_str());
    unlink(path.c_str());
    return note;
  }

  // The stored note of that id with its records (null if none).
  NOTE* Open(long id) { return session_->MailStoreOpenNote(krtGetGlobalEnvironment(), id); }

  // A new note object over a note file already in the store, as a reader or a
  // server after a restart holds one: nothing of an earlier parse is carried
  // over. Null when no object can be made.
  static NOTE* Reopen(long id, const std::string& noteFile) {
    Environment* ev = krtGetGlobalEnvironment();
    KRTClass* cls = NOTENewClass(0, 0);
    NOTE* note = dynamic_cast<NOTE*>(cls != nullptr ? cls->krtNewInstance(ev) : nullptr);
    if (note == nullptr) return nullptr;
    note->NOTESetId(ev, id);
    note->NOTEAdoptHandle(ev, new HANDLE(noteFile.c_str(), -1, nullptr));
    return note;
  }

  // The note's file, "" when it has none.
  static std::string NoteFile(NOTE* note) {
    Environment* ev = krtGetGlobalEnvironment();
    HANDLE* h = note->VQOBJQueryHandle(ev);
    const char* file = h != nullptr ? h->HANDLEQueryFileName(ev) : nullptr;
    return file != nullptr ? file : "";
  }

 private:
  // A fresh database of the tests' server as the store's index; a run that
  // asks for it and cannot have it fails.
#ifdef MIME_TEST_WITH_PG
  void UsePostgres() {
    PgServer& server = SharedPgServer();
    if (!server.running()) {
      ADD_FAILURE() << "MIME_TEST_INDEX=postgresql, but " << server.error();
      return;
    }
    std::string error;
    conninfo_ = server.CreateDatabase(&error);
    if (conninfo_.empty()) {
      ADD_FAILURE() << error;
      return;
    }
    if (long rc = MailStoreSetIndex(root_.c_str(), conninfo_.c_str()); rc != 0)
      ADD_FAILURE() << "MailStoreSetIndex: " << rc;
  }
#endif

  TempDir dir_;
  std::string root_;
  SSESSION* session_ = nullptr;
  int imports_ = 0;
  std::string conninfo_;
};

}  // namespace testsupport

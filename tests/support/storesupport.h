// A real store of its own for a test or a benchmark: a temporary directory with
// the store in it, current on the calling thread while it lives, and a session.
#pragma once

#include <unistd.h>

#include <string>

#include "mimeburst/krt/krt.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

namespace testsupport {

class TestStore {
 public:
  TestStore() : root_(dir_.path() + "/store") {
    MailStoreSetCurrent(root_.c_str());
    session_ = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(krtGetGlobalEnvironment(), 0);
  }
  ~TestStore() {
    krtFree(session_);
    CloseCatalogs();
    MailStoreSetCurrent(nullptr);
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
  SSESSION* session() const { return session_; }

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
  TempDir dir_;
  std::string root_;
  SSESSION* session_ = nullptr;
  int imports_ = 0;
};

}  // namespace testsupport

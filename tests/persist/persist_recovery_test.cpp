// A store whose index is missing or empty while its notes/ holds note files
// is never taken for a new store: nothing reads it as empty, and nothing adds
// a note to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "persist_support.h"

namespace persisttest {
namespace {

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

TEST(PersistRecovery, AnIndexEmptiedOrLostIsNeverTakenForANewStore) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& db);
  };
  const Case cases[] = {
      {"emptied to 0 bytes", [](const std::string& db) { (void)truncate(db.c_str(), 0); }},
      {"missing", [](const std::string& db) { (void)unlink(db.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    Fill(store);
    MailStoreCloseCatalogs();  // the last connection folds the WAL into store.db
    c.damage(store.root() + "/store.db");
    struct stat before {};
    (void)stat((store.root() + "/store.db").c_str(), &before);

    testsupport::LogCapture log(5);
    long count = 0;
    Subjects(store, &count);
    EXPECT_EQ(count, -1) << "not a store of no notes";
    EXPECT_EQ(store.Import(Message(4)), nullptr) << "no note joins a lost index";
    NOTE* again = Store::Fresh(store.notes() + "/00000002.msg", 2);
    EXPECT_EQ(again->VQOBJSave(Ev()), EUCLEAN);
    krtFree(again);
    EXPECT_EQ(store.Files().size(), 9u) << "nothing is added or taken";
    struct stat after {};
    (void)stat((store.root() + "/store.db").c_str(), &after);
    EXPECT_EQ(after.st_size, before.st_size) << "the index is left as it was found";
    EXPECT_TRUE(log.HasPrefix("the index database ")) << log.Dump();
  }
}

}  // namespace
}  // namespace persisttest

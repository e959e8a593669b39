// Saving parsed notes into a store, and listing and opening notes of a store
// of 100,000 notes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "storesupport.h"

using namespace mimeburst;

namespace {

constexpr long kManyNotes = 100000;

const char kMessage[] =
    "From: Alice <alice@example.org>\n"
    "Subject: Report\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "--abc\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--abc--\n";

// Import and parse per note (the parse saves the note), and a second save
// only where that one did not complete, as the tools do.
void BM_ImportParseSave(benchmark::State& state) {
  Environment* ev = krtGetGlobalEnvironment();
  testsupport::TestStore store;
  std::string input = store.dir() / "in.eml";
  testsupport::WriteFile(input, kMessage);
  for (auto _ : state) {
    NOTE* note = store.session()->MailStoreImportNote(ev, input.c_str());
    const char* file = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);
    benchmark::DoNotOptimize(MIMENOTEParse(note, file, 0));
    if (note->NOTEQueryParsed(ev) != 0) benchmark::DoNotOptimize(note->VQOBJSave(ev));
    krtFree(note);
  }
}
BENCHMARK(BM_ImportParseSave)->Unit(benchmark::kMillisecond);

// A store of kManyNotes notes, written straight into its database.
struct ManyNotes {
  testsupport::TestStore store;
  std::string root = store.root();
  ManyNotes() {
    // The session's first query creates the database.
    MailStoreQuerySchemaVersion(krtGetGlobalEnvironment(), store.session());
    testsupport::TestStore::CloseCatalogs();
    sqlite3* db = nullptr;
    sqlite3_open((root + "/store.db").c_str(), &db);
    std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kManyNotes) +
        ") INSERT INTO notes(id, note_file, flags, date, part_count, subject, from_text)"
        " SELECT i, printf('notes/%08d.msg', i), 0, 'Thu, 31 Dec 2026 04:00:00 +0000', 2,"
        " 'note ' || i, 'a@example.org' FROM n;"
        " INSERT INTO parts(note_id, part, file, size, type_code) SELECT id, 1,"
        " printf('%08d.1.txt', id), 5, 1 FROM notes; COMMIT;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// Made by the first benchmark that needs it, removed at the end of the run.
ManyNotes*& ManyMade() {
  static ManyNotes* many = nullptr;
  return many;
}
ManyNotes& Many() {
  if (ManyMade() == nullptr) ManyMade() = new ManyNotes;
  return *ManyMade();
}

void BM_ListManyNotes(benchmark::State& state) {
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION session(Many().root.c_str());
  for (auto _ : state) {
    long n = MailStoreListNotes(
        ev, &session, [](const StoreNoteSummary*, void*) {}, nullptr);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListManyNotes)->Unit(benchmark::kMillisecond);

void BM_OpenOneOfManyNotes(benchmark::State& state) {
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION session(Many().root.c_str());
  long id = 1;
  for (auto _ : state) {
    NOTE* note = session.MailStoreOpenNote(ev, id);
    benchmark::DoNotOptimize(note);
    krtFree(note);
    id = id % kManyNotes + 7919;
  }
}
BENCHMARK(BM_OpenOneOfManyNotes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete ManyMade();
  MailStoreCloseCatalogs();
  return 0;
}

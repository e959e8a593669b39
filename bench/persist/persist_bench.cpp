// Saving parsed notes into a store, and listing and opening notes of a store
// of 100,000 notes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"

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

// Directories made by the run, removed at its end.
std::vector<std::string>& Made() {
  static std::vector<std::string>* made = new std::vector<std::string>;
  return *made;
}

std::string MakeRoot() {
  char tmpl[] = "/tmp/persistbench.XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return std::string();
  Made().push_back(dir);
  return std::string(dir) + "/store";
}

std::string Input(const std::string& root) {
  std::string path = root + ".eml";
  std::ofstream(path) << kMessage;
  return path;
}

// Import, parse and two saves per note, as the tools do.
void BM_ImportParseSave(benchmark::State& state) {
  Environment* ev = krtGetGlobalEnvironment();
  std::string root = MakeRoot();
  std::string input = Input(root);
  MailStoreSetCurrent(root.c_str());
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  for (auto _ : state) {
    NOTE* note = session->MailStoreImportNote(ev, input.c_str());
    const char* file = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);
    benchmark::DoNotOptimize(MIMENOTEParse(note, file, 0));
    benchmark::DoNotOptimize(note->VQOBJSave(ev));
    krtFree(note);
  }
  krtFree(session);
  MailStoreCloseCatalogs();
  MailStoreSetCurrent(nullptr);
}
BENCHMARK(BM_ImportParseSave)->Unit(benchmark::kMillisecond);

struct ManyNotes {
  std::string root;
  ManyNotes() {
    root = MakeRoot();
    MailStoreSetCurrent(root.c_str());
    SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(krtGetGlobalEnvironment(), 0);
    MailStoreQuerySchemaVersion(krtGetGlobalEnvironment(), session);  // creates the database
    krtFree(session);
    MailStoreCloseCatalogs();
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

ManyNotes& Many() {
  static ManyNotes* many = new ManyNotes;
  return *many;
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
  MailStoreCloseCatalogs();
  std::error_code ec;
  for (const std::string& dir : Made()) std::filesystem::remove_all(dir, ec);
  return 0;
}

// Parsing on several threads: each worker takes its own environment and its
// own session, imports, parses and saves the messages it takes from a shared
// counter, and nothing else is shared but the store on disk. Results are
// printed in input order once all threads are done.
//
//   threads STORE MESSAGE...
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/store.h"

// Every name of the library lies in namespace mimeburst (docs/api.md).
using namespace mimeburst;

namespace {

constexpr unsigned kWorkers = 4;

struct Result {
  long id = 0;        // store id, 0 when the import failed
  int32_t parts = 0;  // what MIMENOTEParse returned
  long saved = -1;    // what VQOBJSave returned
};

// The sink is called from every thread at once: one fprintf a message keeps
// the lines whole.
void PrintLog(int level, const char* source, int line, const char* text) {
  fprintf(stderr, "log %d %s:%d %s\n", level, source, line, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: threads STORE MESSAGE...\n");
    return 2;
  }
  // Process-wide settings, made before the threads start.
  LogSetSink(&PrintLog);
  LogSetSeverity(5);
  const std::string store = argv[1];
  std::vector<const char*> messages(argv + 2, argv + argc);
  std::vector<Result> results(messages.size());
  std::atomic<size_t> next{0};

  auto worker = [&]() {
    // Per thread: the environment, the current store and the session.
    Environment* ev = krtGetGlobalEnvironment();
    MailStoreSetCurrent(store.c_str());
    SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
    if (!session) return;
    for (size_t i = next++; i < messages.size(); i = next++) {
      NOTE* note = session->MailStoreImportNote(ev, messages[i]);
      if (!note) continue;
      const char* noteFile = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);
      results[i].id = note->NOTEQueryId(ev);
      results[i].parts = MIMENOTEParse(note, noteFile, 0);
      // The parse saved the note unless NOTEQueryParsed still says it is unsaved.
      results[i].saved = note->NOTEQueryParsed(ev) != 0 ? note->VQOBJSave(ev) : 0;
      krtFree(note);
    }
    krtFree(session);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kWorkers; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  int status = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Result& r = results[i];
    if (r.id == 0 || r.saved != 0) {
      printf("%s: not stored\n", messages[i]);
      status = 1;
    } else {
      printf("%s: note %ld, %d part(s)\n", messages[i], r.id, r.parts);
    }
  }
  return status;
}

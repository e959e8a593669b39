// Using the library from C++: import a message into a store, burst it with
// MIMENOTEParse, save it and read back what the parse recorded.
//
//   embed MESSAGE [STORE]      (STORE defaults to ./mailstore)
//
// Against an installed copy (cmake --install build --prefix DIR):
//   with CMake:       find_package(mimeburst CONFIG REQUIRED), link mimeburst::mime
//                     (configure with -DCMAKE_PREFIX_PATH=DIR)
//   with pkg-config:  c++ -std=c++20 embed.cpp $(pkg-config --cflags --libs mimeburst)
//                     (PKG_CONFIG_PATH=DIR/lib/pkgconfig)
// The tests build it both ways (tests/install/) and in the build tree.
#include <cstdio>
#include <cstdlib>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/store.h"

// Every name of the library lies in namespace mimeburst (docs/api.md).
using namespace mimeburst;

namespace {

// The library writes nothing itself; its messages come here. Only failures
// are shown: LogSetSeverity(4) adds warnings, 3 the trace of every field.
void PrintLog(int level, const char* source, int line, const char* text) {
  fprintf(stderr, "log %d %s:%d %s\n", level, source, line, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: embed MESSAGE [STORE]\n");
    return 2;
  }
  LogSetSink(&PrintLog);
  LogSetSeverity(5);

  // Every call takes the calling thread's environment; the store is per thread.
  Environment* ev = krtGetGlobalEnvironment();
  if (argc == 3) MailStoreSetCurrent(argv[2]);
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  if (!session) return 1;

  // The caller's file is copied; the store's copy is what gets parsed.
  NOTE* note = session->MailStoreImportNote(ev, argv[1]);
  if (!note) {
    fprintf(stderr, "embed: cannot import %s\n", argv[1]);
    krtFree(session);
    return 1;
  }
  const char* noteFile = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);

  // 0 means an invalid note (or one that could not be opened); the log says which.
  int32_t parts = MIMENOTEParse(note, noteFile, 0);
  // The parse ends by saving the note: the part files move in beside it and
  // the records are written. NOTEQueryParsed is 0 once that save completed;
  // otherwise saving again gives its result.
  long rc = note->NOTEQueryParsed(ev) != 0 ? note->VQOBJSave(ev) : 0;
  if (rc != 0) fprintf(stderr, "embed: save failed (%ld)\n", rc);

  const char* subject = note->NPHEADERQueryField(ev, kFieldSubject);  // the store's own text
  printf("note %s: %d part(s), subject: %s\n", noteFile, parts, subject ? subject : "(none)");

  // Addresses are objects; their text is new and ours to free.
  for (VQOBJ* item = note->NPHEADERQueryFirstItem(ev, kListFrom); item;
       item = note->NPHEADERQueryNextItem(ev, kListFrom, item)) {
    if (auto* addr = dynamic_cast<VQADDR*>(item)) {
      char* text = addr->VQADDRQueryText(ev);
      printf("  from: %s\n", text ? text : "");
      free(text);
    }
  }

  // Each part is an index under the note, with the part's data as its first child.
  for (long i = 0; i < note->VQOBJQueryChildCount(ev); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data = index ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (!data) continue;
    long size = 0;
    const char* file = data->NPDATAQueryFile(ev, &size, nullptr);
    const char* type = data->NPHEADERQueryField(ev, kFieldType);
    const char* subtype = data->NPHEADERQueryField(ev, kFieldSubtype);
    printf("  part %ld: %s/%s, %ld bytes in %s\n", i + 1, type ? type : "?",
           subtype ? subtype : "?", size, file ? file : "(no file)");
  }

  krtFree(note);  // its parts and indexes go with it
  krtFree(session);
  return (parts > 0 && rc == 0) ? 0 : 1;
}

// A whole parse of an arbitrary message through MIMEParse on a real store.
#include <cstdint>

#include "fuzz_common.h"
#include "mime/MIME.h"
#include "mime/MIMEPRSE.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzutil::StoreDir();
  const std::string input = dir + "/input.eml";
  fuzzutil::WriteFile(input, data, size);
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  NOTE* note = session->MailStoreImportNote(ev, input.c_str());
  if (note) {
    HANDLE* h = note->VQOBJQueryHandle(ev);
    MIME* mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
    short count = MIMEParse(mime, h->HANDLEQueryFileName(ev), 0);
    if (count < -1) abort();
    (void)mime->MIMEInitialize(ev, nullptr);  // frees the note
    krtFree(mime);
  }
  krtFree(session);
  fuzzutil::CheckNoOpenFiles();
  fuzzutil::Cleanup();
  return 0;
}

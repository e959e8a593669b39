// MIMEParseNotePart over arbitrary note files. The part's file is a fixed
// name beside the note; the input decides whether some header names it.
#include <cstdint>

#include "fuzz_common.h"
#include "mimeburst/mime/MIMEPRSE.h"

using namespace mimeburst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzutil::StoreDir();
  const std::string noteFile = dir + "/00000001.msg";
  const std::string partFile = dir + "/00000001.1.txt";
  fuzzutil::WriteFile(noteFile, data, size);
  fuzzutil::WriteFile(partFile, reinterpret_cast<const uint8_t*>("x"), 1);
  Environment* ev = krtGetGlobalEnvironment();
  HANDLE* noteHandle = new HANDLE(noteFile.c_str(), -1, nullptr);
  HANDLE* partHandle = noteHandle->HANDLECreatePart(ev, partFile.c_str(), 1);
  SNPDATA* part = new SNPDATA();
  part->VQOBJSetHandle(ev, partHandle);
  int rc = MIMEParseNotePart(noteHandle, part);
  if (rc != 0 && rc != 1) abort();
  krtFree(part);
  krtFree(noteHandle);
  fuzzutil::CheckNoOpenFiles();
  return 0;
}

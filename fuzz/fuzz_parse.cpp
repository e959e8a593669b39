// A whole parse of an arbitrary message through MIMEParse on a real store.
// The parse bursts the note; parsing the burst note again must give the same
// parts with the same bytes. An input that starts with "\x01FAULT" followed by
// two bytes (kind, n) runs the first parse with that platform fault, and
// then the second parse must still give what the store kept.
// MIME_FUZZ_ROUNDTRIP=0 leaves the comparison of the parses out.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMEPRSE.h"

using namespace mimeburst;

namespace {

struct PartBytes {
  std::string type, bytes;
  bool operator==(const PartBytes& o) const { return type == o.type && bytes == o.bytes; }
};

std::vector<PartBytes> Parts(Environment* ev, NOTE* note) {
  std::vector<PartBytes> out;
  for (long i = 0, n = note->VQOBJQueryChildCount(ev); i < n; ++i) {
    VQOBJ* index = note->VQOBJQueryChild(ev, i);
    auto* d = index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (d == nullptr) continue;
    PartBytes p;
    const char* t = d->NPHEADERQueryField(ev, kFieldType);
    const char* s = d->NPHEADERQueryField(ev, kFieldSubtype);
    // The burst form writes header texts on one line (a line end in a type
    // becomes a blank), so types are compared without blanks and controls.
    for (char c : std::string(t ? t : "?") + "/" + (s ? s : "?"))
      if (static_cast<unsigned char>(c) > ' ') p.type += c;
    long size = 0;
    if (const char* f = d->NPDATAQueryFile(ev, &size, nullptr)) {
      std::string path = f;
      for (char& c : path)
        if (c == '\\') c = '/';
      p.bytes = fuzzutil::ReadFile(path);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Parses the note file into a new note object; returns the count and the parts.
short ParseOnce(Environment* ev, const std::string& file, long id, std::vector<PartBytes>* parts) {
  NOTE* note = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
  if (note == nullptr) abort();
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, new HANDLE(file.c_str(), -1, nullptr));
  MIME* mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
  short count = MIMEParse(mime, file.c_str(), 0);
  if (count < -1) abort();
  *parts = Parts(ev, note);
  (void)mime->MIMEInitialize(ev, nullptr);  // frees the note
  krtFree(mime);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlatformFaults plan;
  bool faulty = false;
  if (size >= 8 && memcmp(data,
                          "\x01"
                          "FAULT",
                          6) == 0) {
    int32_t n = 1 + data[7] % 32;
    switch (data[6] % 7) {
      case 0:
        plan.failStoreReadNth = n;
        break;
      case 1:
        plan.failStoreOpenNth = n;
        break;
      case 2:
        plan.failFileOpenNth = n;
        break;
      case 3:
        plan.failFileWriteNth = n;
        break;
      case 4:
        plan.failFileCloseNth = n;
        break;
      case 5:
        plan.failStoreCopyNth = n;
        break;
      default:
        plan.failTempDir = 1;
        break;
    }
    faulty = true;
    data += 8;
    size -= 8;
  }
  const std::string& dir = fuzzutil::StoreDir();
  const std::string input = dir + "/input.eml";
  fuzzutil::WriteFile(input, data, size);
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  NOTE* note = session->MailStoreImportNote(ev, input.c_str());
  if (note) {
    const std::string file = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);
    const long id = note->NOTEQueryId(ev);
    krtFree(note);
    std::vector<PartBytes> first, second;
    if (faulty) PlatformSetFaults(&plan);
    short count = ParseOnce(ev, file, id, &first);
    if (faulty) PlatformSetFaults(nullptr);
    fuzzutil::CheckNoOpenFiles();
    // The first parse left the note either as it came or burst; either way a
    // parse now gives the same parts, from the note or from its part files.
    // After a fault only the second and a third parse must agree.
    short again = ParseOnce(ev, file, id, &second);
    if (faulty) {
      count = again;
      first = second;
      again = ParseOnce(ev, file, id, &second);
    }
    // MIME_FUZZ_ROUNDTRIP=0 turns the comparison off (the CI smoke run), so
    // that a short run stops only on crashes, leaks and files left behind.
    static const bool compare = [] {
      const char* v = getenv("MIME_FUZZ_ROUNDTRIP");
      return v == nullptr || strcmp(v, "0") != 0;
    }();
    if (compare && count > 0 && (again != count || !(first == second))) {
      fprintf(stderr, "the burst note parses to %d parts, the message to %d\n", again, count);
      for (size_t i = 0; i < first.size() || i < second.size(); ++i)
        fprintf(stderr, "  part %zu: %s %zu bytes / %s %zu bytes\n", i,
                i < first.size() ? first[i].type.c_str() : "-",
                i < first.size() ? first[i].bytes.size() : 0,
                i < second.size() ? second[i].type.c_str() : "-",
                i < second.size() ? second[i].bytes.size() : 0);
      abort();
    }
  }
  krtFree(session);
  fuzzutil::CheckNoOpenFiles();
  const char* t = FileQueryTempDir();
  if (t != nullptr) {
    if (DIR* d = opendir(t)) {
      int left = 0;
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++left;
      closedir(d);
      if (left != 0) {
        fprintf(stderr, "%d temporary files left\n", left);
        abort();
      }
    }
  }
  fuzzutil::Cleanup();
  return 0;
}

// The store's round trip: a message imported into a real store, parsed (the
// parse bursts it) and saved; then its stored note parsed and saved again,
// twice. Each later parse must give the first parse's part count, and after
// each save the records, the note file and every part file must be as the
// first save left them, byte for byte: every record, the parts' sections,
// dispositions, file names, parameters and transfer encodings as received
// among them. MIME_FUZZ_ROUNDTRIP=0 leaves the comparison out (the CI smoke run);
// MIME_FUZZ_ROUNDTRIP=parts compares the parts alone (their records and
// files, the note file), leaving out the note's own fields: a parse gives the
// note fields from beyond the header it keeps, which the burst note does not
// hold (see docs/reliability.md), and a run that hunts lost parts should not
// stop at those.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_common.h"
#include "mimeburst/mime/MIMENOTE.h"

using namespace mimeburst;

namespace {

std::string Text(const char* s) { return s != nullptr ? s : "<unset>"; }

// The header's fields and lists.
void DescribeHeader(Environment* ev, NPHEADER* h, std::string* out) {
  for (int f = 0; f < NPHEADER::kFieldCount; ++f)
    *out += " f" + std::to_string(f) + "=" + Text(h->NPHEADERQueryField(ev, f)) + "\n";
  for (int l = 0; l < NPHEADER::kListCount; ++l)
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it)) {
      if (AVPSTR* a = dynamic_cast<AVPSTR*>(it)) {
        *out += " p" + std::to_string(l) + " " + Text(a->AVPQueryName(ev)) + "=" +
                Text(a->AVPSTRQueryValue(ev)) + "\n";
      } else if (VQADDR* v = dynamic_cast<VQADDR*>(it)) {
        char* t = v->VQADDRQueryText(ev);
        *out += " a" + std::to_string(l) + " " + Text(t) + "\n";
        free(t);
      }
    }
}

// The records of the note as the store reads them back; `partsOnly`: those
// of its parts.
std::string Records(Environment* ev, SSESSION* session, long id, bool partsOnly) {
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (note == nullptr) return "<no records>";
  std::string out;
  if (!partsOnly) {
    DescribeHeader(ev, note, &out);
    DATETIME dt{};
    note->NOTEQueryDateTime(ev, kDateKindDateField, &dt);
    out += "flags " + std::to_string(note->NOTEQueryFlags(ev)) + " date " +
           std::to_string(dt.isSet) + " " + std::to_string(dt.year) + "-" +
           std::to_string(dt.month) + "-" + std::to_string(dt.day) + "\n";
  }
  out += "parts " + std::to_string(note->NOTEQueryPartCount(ev)) + "\n";
  for (long i = 0, n = note->VQOBJQueryChildCount(ev); i < n; ++i) {
    INDEX* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    NPDATA* d = index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (d == nullptr) continue;
    long size = 0;
    out += "part " + Text(d->NPDATAQueryFile(ev, &size, nullptr)) + " size " +
           std::to_string(index->INDEXQuerySize(ev)) + " code " +
           std::to_string(index->INDEXQueryTypeCode(ev)) + " decoded " +
           std::to_string(d->NPDATAQueryDecoded(ev)) + " section " +
           Text(d->NPDATAQuerySection(ev)) + " disposition " +
           Text(d->NPDATAQueryDispositionType(ev)) + " name " +
           Text(d->NPDATAQueryAttachmentName(ev)) + "\n";
    DescribeHeader(ev, d, &out);
  }
  krtFree(note);
  return out;
}

// The files of notes/ and of its note directories ("42/00000042.msg").
void FilesIn(const std::string& dir, const std::string& prefix,
             std::map<std::string, std::string>* out) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        FilesIn(dir + "/" + n, prefix + n + "/", out);
      else
        (*out)[prefix + n] = fuzzutil::ReadFile(dir + "/" + n);
    }
    closedir(d);
  }
}

std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> out;
  FilesIn(fuzzutil::StoreDir() + "/notes", std::string(), &out);
  return out;
}

NOTE* Fresh(Environment* ev, const std::string& file, long id) {
  NOTE* note = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
  if (note == nullptr) abort();
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, new HANDLE(file.c_str(), -1, nullptr));
  return note;
}

[[noreturn]] void Differs(const char* what, const std::string& was, const std::string& is) {
  fprintf(stderr,
          "the stored note parsed again: %s differ\n--- first save\n%.4000s\n--- now\n%.4000s\n",
          what, was.c_str(), is.c_str());
  abort();
}

std::string Show(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files)
    out += name + " " + std::to_string(bytes.size()) + " bytes\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const mode = getenv("MIME_FUZZ_ROUNDTRIP");
  static const bool compare = mode == nullptr || strcmp(mode, "0") != 0;
  static const bool partsOnly = mode != nullptr && strcmp(mode, "parts") == 0;
  const std::string& dir = fuzzutil::StoreDir();
  const std::string input = dir + "/input.eml";
  fuzzutil::WriteFile(input, data, size);
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
  NOTE* note = session->MailStoreImportNote(ev, input.c_str());
  if (note != nullptr) {
    const std::string file = note->VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev);
    const long id = note->NOTEQueryId(ev);
    const int32_t count = MIMENOTEParse(note, file.c_str(), 0);
    const long saved = note->VQOBJSave(ev);
    krtFree(note);
    fuzzutil::CheckNoOpenFiles();
    if (saved == 0 && compare) {
      const std::string records = Records(ev, session, id, partsOnly);
      const std::map<std::string, std::string> files = Files();
      for (int round = 0; round < 2; ++round) {
        NOTE* again = Fresh(ev, file, id);
        const int32_t n = MIMENOTEParse(again, file.c_str(), 0);
        const long rc = again->VQOBJSave(ev);
        krtFree(again);
        fuzzutil::CheckNoOpenFiles();
        if (n != count || rc != 0)
          Differs("part counts or saves", std::to_string(count) + " parts, saved",
                  std::to_string(n) + " parts, save " + std::to_string(rc));
        const std::string now = Records(ev, session, id, partsOnly);
        if (now != records) Differs("records", records, now);
        const std::map<std::string, std::string> nowFiles = Files();
        for (const auto& [name, bytes] : files) {
          auto it = nowFiles.find(name);
          if (it == nowFiles.end()) Differs("files", Show(files), Show(nowFiles));
          if (it->second != bytes) Differs(name.c_str(), bytes, it->second);
        }
        if (nowFiles.size() != files.size()) Differs("files", Show(files), Show(nowFiles));
      }
    }
  }
  krtFree(session);
  fuzzutil::CheckNoOpenFiles();
  fuzzutil::Cleanup();
  return 0;
}

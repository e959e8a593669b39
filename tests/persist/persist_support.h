// Helpers of the persistence tests: a store in a temporary directory, importing
// and parsing messages into it, and a plain view of a note and its parts that
// two notes can be compared by.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "storesupport.h"
#include "testsupport.h"

using namespace mimeburst;

namespace persisttest {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

inline Environment* Ev() { return krtGetGlobalEnvironment(); }

inline std::string Str(const char* s) { return s != nullptr ? s : "<unset>"; }

using Params = std::vector<std::pair<std::string, std::string>>;

inline Params ParamsOf(NPHEADER* h) {
  Params out;
  for (VQOBJ* it = h->NPHEADERQueryFirstItem(Ev(), kListParameters); it != nullptr;
       it = h->NPHEADERQueryNextItem(Ev(), kListParameters, it))
    if (auto* a = dynamic_cast<AVPSTR*>(it))
      out.emplace_back(Str(a->AVPQueryName(Ev())), Str(a->AVPSTRQueryValue(Ev())));
  return out;
}

inline std::vector<std::string> AddressesOf(NPHEADER* h, int list) {
  std::vector<std::string> out;
  for (VQOBJ* it = h->NPHEADERQueryFirstItem(Ev(), list); it != nullptr;
       it = h->NPHEADERQueryNextItem(Ev(), list, it))
    if (auto* a = dynamic_cast<VQADDR*>(it)) {
      char* t = a->VQADDRQueryText(Ev());
      out.push_back(Str(t));
      free(t);
    }
  return out;
}

struct PartView {
  std::string fields[NPHEADER::kFieldCount];
  Params params;
  std::string file;   // full path of the part's data
  std::string bytes;  // what the file holds
  std::string indexFile;
  long indexSize = -1;
  long typeCode = -1;
  std::string handleFile;
  long decoded = -1;
  std::string section, disposition, name;  // as the records keep them
};

inline std::vector<PartView> PartsOf(NOTE* note) {
  std::vector<PartView> out;
  long n = note->VQOBJQueryChildCount(Ev());
  for (long i = 0; i < n; ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(Ev(), i));
    if (index == nullptr) continue;
    auto* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev()));
    if (data == nullptr) continue;
    PartView v;
    for (int f = 0; f < NPHEADER::kFieldCount; ++f)
      v.fields[f] = Str(data->NPHEADERQueryField(Ev(), f));
    v.params = ParamsOf(data);
    long size = 0;
    v.file = Str(data->NPDATAQueryFile(Ev(), &size, nullptr));
    std::string readable = v.file;
    for (char& c : readable)
      if (c == '\\') c = '/';
    v.bytes = ReadFile(readable);
    if (auto* s = dynamic_cast<SINDEX*>(index)) v.indexFile = Str(s->SINDEXQueryFileName(Ev()));
    v.indexSize = index->INDEXQuerySize(Ev());
    v.typeCode = index->INDEXQueryTypeCode(Ev());
    v.decoded = data->NPDATAQueryDecoded(Ev());
    v.section = Str(data->NPDATAQuerySection(Ev()));
    v.disposition = Str(data->NPDATAQueryDispositionType(Ev()));
    v.name = Str(data->NPDATAQueryAttachmentName(Ev()));
    if (HANDLE* h = data->VQOBJQueryHandle(Ev())) v.handleFile = Str(h->HANDLEQueryFileName(Ev()));
    out.push_back(v);
  }
  return out;
}

// Everything of a note that the records keep, as text: a note of one part
// that took its part's type is described by its header's, as the records
// keep it.
inline std::string Describe(NOTE* note) {
  std::string out;
  const char* headerType[3] = {};
  const bool kept = note->NOTEQueryHeaderType(Ev(), &headerType[0], &headerType[1], &headerType[2]);
  for (int f = 0; f < NPHEADER::kFieldCount; ++f) {
    const char* text = note->NPHEADERQueryField(Ev(), f);
    if (kept && (f == kFieldType || f == kFieldSubtype)) text = headerType[f];
    out += "field " + std::to_string(f) + "=" + Str(text) + "\n";
  }
  bool charsetSeen = false;
  for (auto& p : ParamsOf(note)) {
    std::string value = p.second;
    if (kept && !charsetSeen && strcasecmp(p.first.c_str(), "charset") == 0) {
      charsetSeen = true;
      if (headerType[2] == nullptr) continue;
      value = headerType[2];
    }
    out += "param " + p.first + "=" + value + "\n";
  }
  for (int l = 1; l < NPHEADER::kListCount; ++l)
    for (auto& a : AddressesOf(note, l)) out += "list " + std::to_string(l) + " " + a + "\n";
  out += "flags " + std::to_string(note->NOTEQueryFlags(Ev())) + "\n";
  DATETIME dt{};
  note->NOTEQueryDateTime(Ev(), kDateKindDateField, &dt);
  char d[128];
  snprintf(d, sizeof d, "date %d %d-%d-%d %d:%d:%d %d\n", dt.isSet, dt.year, dt.month, dt.day,
           dt.hour, dt.minute, dt.second, dt.zoneMinutes);
  out += d;
  out += "parts " + std::to_string(note->NOTEQueryPartCount(Ev())) + "\n";
  for (auto& p : PartsOf(note)) {
    out += "part " + p.file + " size " + std::to_string(p.indexSize) + " code " +
           std::to_string(p.typeCode) + " index " + p.indexFile + " decoded " +
           std::to_string(p.decoded) + " section " + p.section + " disposition " + p.disposition +
           " name " + p.name + "\n";
    for (int f = 0; f < NPHEADER::kFieldCount; ++f)
      out += "  field " + std::to_string(f) + "=" + p.fields[f] + "\n";
    for (auto& kv : p.params) out += "  param " + kv.first + "=" + kv.second + "\n";
  }
  return out;
}

// The shared test store, with a parse and save as the tools do them and the
// listing of its notes directory.
class Store : public testsupport::TestStore {
 public:
  // Imports, parses and saves once more, as the tools do.
  NOTE* Burst(const std::string& bytes, int32_t* count = nullptr, long* saveRc = nullptr) {
    NOTE* note = Import(bytes);
    if (note == nullptr) return nullptr;
    int32_t n = MIMENOTEParse(note, NoteFile(note).c_str(), 0);
    if (count != nullptr) *count = n;
    long rc = note->VQOBJSave(Ev());
    if (saveRc != nullptr) *saveRc = rc;
    return note;
  }

  // Files of the notes directory.
  std::vector<std::string> Files() const { return NoteFiles(); }
};

// One part of a note built by hand.
struct PartSpec {
  std::string type, subtype, encoding;
  std::string bytes;
  Params params;
  std::string description;
};

// Gives `note` one more part: the bytes in a new temporary file (as a parse
// leaves an unburst part), an index and the part's data linked under it.
// `dir`: where the part file is made instead of the temporary directory.
inline void AddPart(NOTE* note, const PartSpec& spec, const std::string& dir = "") {
  char* temp = FileMakeTempName(0, nullptr);
  std::string path = Str(temp);
  free(temp);
  if (!dir.empty()) path = dir + "/" + FileQueryBaseName(path.c_str());
  WriteFile(path, spec.bytes);
  auto* data = dynamic_cast<SNPDATA*>(SNPDATANewClass(0, 0)->krtNewInstance(Ev()));
  data->NPHEADERSetField(Ev(), kFieldType, spec.type.c_str());
  data->NPHEADERSetField(Ev(), kFieldSubtype, spec.subtype.c_str());
  data->NPHEADERSetField(Ev(), kFieldEncoding, spec.encoding.c_str());
  if (!spec.description.empty())
    data->NPHEADERSetField(Ev(), kFieldDescription, spec.description.c_str());
  for (auto& kv : spec.params)
    data->NPHEADERAddItem(
        Ev(), kListParameters,
        AVPSTRNewClass(0, 0)->AVPSTRCreate(Ev(), kv.first.c_str(), kv.second.c_str()));
  data->NPDATASetFileName(Ev(), path.c_str());
  // As a parse leaves it: base64 and quoted-printable parts are decoded.
  if (spec.encoding == "base64" || spec.encoding == "quoted-printable")
    data->NPDATASetDecoded(Ev(), 1);
  SINDEX* index = dynamic_cast<SINDEX*>(SINDEXNewClass(0, 0)->INDEXCreate(Ev()));
  index->INDEXSetTypeCode(Ev(), IndexTypeSubType2Code(spec.type.c_str(), spec.subtype.c_str()));
  index->INDEXSetType(Ev(), spec.type.c_str());
  index->INDEXSetSubtype(Ev(), spec.subtype.c_str());
  index->SINDEXSetFileName(Ev(), FileQueryBaseName(path.c_str()));
  index->INDEXSetSize(Ev(), static_cast<long>(spec.bytes.size()));
  HANDLE* noteHandle = note->VQOBJQueryHandle(Ev());
  HANDLE* h = noteHandle->HANDLECreatePart(Ev(), path.c_str(), 0);
  data->VQOBJSetHandle(Ev(), h);
  data->VQOBJSetParentHandle(Ev(), noteHandle);
  index->VQOBJSetHandle(Ev(), h);
  index->VQOBJSetParentHandle(Ev(), noteHandle);
  VQOBJ* child = data;
  index->VQOBJAddChildren(Ev(), 1, &child);
  child = index;
  note->VQOBJAddChildren(Ev(), 1, &child);
}

// Files in the process's temporary directory (parts not yet moved in).
inline std::vector<std::string> TempFiles() {
  const char* d = FileQueryTempDir();
  return d != nullptr ? testsupport::ListDir(d) : std::vector<std::string>();
}

}  // namespace persisttest

// Helpers of the reliability tests: a store in a temporary directory, whole
// parses through MIMENOTEParse, and views of what a parse left behind (the
// parts it recorded, the files of the store, the temporary directory).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "storesupport.h"
#include "testsupport.h"

using namespace mimeburst;

namespace rel {

inline Environment* Ev() { return krtGetGlobalEnvironment(); }

inline std::string Str(const char* s) { return s != nullptr ? s : "<unset>"; }

inline std::string NoteFileOf(NOTE* note) {
  HANDLE* h = note != nullptr ? note->VQOBJQueryHandle(Ev()) : nullptr;
  return h != nullptr ? Str(h->HANDLEQueryFileName(Ev())) : "";
}

// The parts a parse recorded, one text each: "type/subtype encoding size:bytes".
// Bytes are read from the part's file, so a lost or short file shows.
inline std::vector<std::string> PartsOf(NOTE* note) {
  std::vector<std::string> out;
  for (long i = 0, n = note->VQOBJQueryChildCount(Ev()); i < n; ++i) {
    VQOBJ* index = note->VQOBJQueryChild(Ev(), i);
    auto* d = index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev())) : nullptr;
    if (d == nullptr) {
      out.push_back("<no part data>");
      continue;
    }
    long size = 0;
    const char* file = d->NPDATAQueryFile(Ev(), &size, nullptr);
    // A burst part's path joins the note's directory with a backslash, which
    // the file layer takes as a separator.
    std::string path = Str(file);
    for (char& c : path)
      if (c == '\\') c = '/';
    std::string bytes = file != nullptr && testsupport::FileExists(path)
                            ? testsupport::ReadFile(path)
                            : std::string("<missing file>");
    out.push_back(Str(d->NPHEADERQueryField(Ev(), kFieldType)) + "/" +
                  Str(d->NPHEADERQueryField(Ev(), kFieldSubtype)) + ":" + bytes);
  }
  return out;
}

// Files under a directory (recursively), with their bytes.
inline void Collect(const std::string& dir, const std::string& prefix,
                    std::map<std::string, std::string>* out) {
  for (const std::string& n : testsupport::ListDir(dir)) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Collect(p, prefix + n + "/", out);
    else
      (*out)[prefix + n] = testsupport::ReadFile(p);
  }
}

inline std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (auto& [name, bytes] : files) out.push_back(name);
  return out;
}

// The shared test store, with every file it holds but its database.
class Store : public testsupport::TestStore {
 public:
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    Collect(notes(), "", &out);
    return out;
  }
};

// Files in the process's temporary directory: a parse leaves none. They are
// removed, so that one fault does not show again in the next case.
inline std::vector<std::string> TakeTempFiles() {
  const char* t = FileQueryTempDir();
  if (t == nullptr) return {};
  std::vector<std::string> names = testsupport::ListDir(t);
  for (const std::string& n : names) testsupport::TempDir::RemoveTree(std::string(t) + "/" + n);
  return names;
}

inline std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// One whole parse: import, MIMENOTEParse (which saves the note at the end),
// the parts recorded. The note is freed.
struct Outcome {
  int32_t result = 0;
  std::vector<std::string> parts;
  std::string noteFile;
  long id = 0;
};

inline Outcome ParseMessage(Store& store, const std::string& message) {
  Outcome o;
  NOTE* note = store.Import(message);
  if (note == nullptr) {
    o.result = -1000;
    return o;
  }
  o.noteFile = NoteFileOf(note);
  o.id = note->NOTEQueryId(Ev());
  o.result = MIMENOTEParse(note, o.noteFile.c_str(), 0);
  o.parts = PartsOf(note);
  krtFree(note);
  return o;
}

}  // namespace rel

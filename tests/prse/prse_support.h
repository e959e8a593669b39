// Helpers of the parse-driver tests: a store in a temporary directory, a MIME
// subclass that records every handler call as "Method|value", and a parse
// result that gives access to the parts made.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeburst/store/store.h"
#include "storesupport.h"
#include "testsupport.h"

using namespace mimeburst;

namespace prse {

inline Environment* Ev() { return krtGetGlobalEnvironment(); }

// Records each header handler call, then runs the MIME version.
class Recorder : public MIME {
 public:
  // Entries are in call order and nothing clears them, so use a fresh Recorder for each parse.
  std::vector<std::string> trace;

// The entry is made before the base handler runs, so it stands even when that handler returns an
// error. A Subject of "Hi" gives "MIMEProcessSubject|Hi". The value must not be null, since it is
// appended to a std::string.
#define PRSE_PLAIN(name)                                        \
  long name(Environment* ev, const char* v) noexcept override { \
    trace.push_back(std::string(#name "|") + v);                \
    return MIME::name(ev, v);                                   \
  }
  PRSE_PLAIN(MIMEProcessVersion)
  PRSE_PLAIN(MIMEProcessFrom)
  PRSE_PLAIN(MIMEProcessTo)
  PRSE_PLAIN(MIMEProcessBcc)
  PRSE_PLAIN(MIMEProcessCc)
  PRSE_PLAIN(MIMEProcessDate)
  PRSE_PLAIN(MIMEProcessSubject)
  PRSE_PLAIN(MIMEProcessReplyTo)
  PRSE_PLAIN(MIMEProcessSensitivity)
  PRSE_PLAIN(MIMEProcessXSensitivity)
  PRSE_PLAIN(MIMEProcessImportance)
  PRSE_PLAIN(MIMEProcessXImportance)
  PRSE_PLAIN(MIMEProcessUnknownField)
#undef PRSE_PLAIN
#define PRSE_ONHEADER(name)                                                  \
  long name(Environment* ev, NPHEADER* h, const char* v) noexcept override { \
    trace.push_back(std::string(#name "|") + v);                             \
    return MIME::name(ev, h, v);                                             \
  }
  PRSE_ONHEADER(MIMEProcessContentDescription)
  PRSE_ONHEADER(MIMEProcessContentEncoding)
  PRSE_ONHEADER(MIMEProcessContentID)
#undef PRSE_ONHEADER
  long MIMEProcessContentType(Environment* ev, NPHEADER* h, const char* v, const char* t,
                              const char* s) noexcept override {
    // Only the whole value is recorded; t and s go to the base handler without a trace entry.
    trace.push_back(std::string("MIMEProcessContentType|") + v);
    return MIME::MIMEProcessContentType(ev, h, v, t, s);
  }
};

// Reads a file by the file layer's rules (a backslash taken as '/').
inline std::string ReadThroughFileLayer(const std::string& path) {
  std::string out;
  int32_t fh = FileOpen(path.c_str(), "rb");
  // A file that can't be opened gives the same empty string as an empty file; a failed read ends
  // the loop below and gives what was read so far.
  if (fh < 0) return out;
  char buf[4096];
  int32_t n;
  while ((n = FileRead(fh, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  FileClose(fh);
  return out;
}

// Holds copies, so a view stays usable after the Parsed that gave it has freed its note.
struct PartView {
  std::string type, subtype, encoding, contentId, description, file, bytes, section;
  std::vector<std::pair<std::string, std::string>> params;
};

// Keeps a null field apart from one that is set but empty.
inline std::string Str(const char* s) { return s != nullptr ? s : "<unset>"; }

// Keeps the list's order and its duplicates; items that are not AVPSTR are skipped.
inline std::vector<std::pair<std::string, std::string>> Params(NPHEADER* h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (VQOBJ* it = h->NPHEADERQueryFirstItem(Ev(), kListParameters); it != nullptr;
       it = h->NPHEADERQueryNextItem(Ev(), kListParameters, it))
    if (auto* a = dynamic_cast<AVPSTR*>(it))
      out.emplace_back(Str(a->AVPQueryName(Ev())), Str(a->AVPSTRQueryValue(Ev())));
  return out;
}

// The name must match exactly, case included, and the first of several equal names wins. A missing
// parameter and one with a null value both give "<unset>".
inline std::string Param(NPHEADER* h, const std::string& name) {
  for (auto& p : Params(h))
    if (p.first == name) return p.second;
  return "<unset>";
}

// The outcome of one parse; owns the note.
struct Parsed {
  short result = 0;
  NOTE* note = nullptr;
  std::string noteFile;
  std::vector<std::string> trace;
  std::vector<testsupport::LogLine> logs;

  Parsed() = default;
  // The destructor frees the note, so a copy would free it a second time.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  Parsed(Parsed&& o) noexcept
      : result(o.result),
        note(o.note),
        noteFile(std::move(o.noteFile)),
        trace(std::move(o.trace)),
        logs(std::move(o.logs)) {
    // Leaves this object the sole owner; otherwise both destructors would free the same note.
    o.note = nullptr;
  }
  ~Parsed() { krtFree(note); }

  long PartCount() const { return note->VQOBJQueryChildCount(Ev()); }
  // Child i of the note is an index object whose first child is the NPDATA with the part's fields
  // and file. If either is absent, the view comes back with empty strings, not "<unset>".
  PartView Part(long i) const {
    PartView v;
    VQOBJ* index = note->VQOBJQueryChild(Ev(), i);
    auto* d = index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev())) : nullptr;
    if (d == nullptr) return v;
    v.type = Str(d->NPHEADERQueryField(Ev(), kFieldType));
    v.subtype = Str(d->NPHEADERQueryField(Ev(), kFieldSubtype));
    v.contentId = Str(d->NPHEADERQueryField(Ev(), kFieldContentId));
    v.description = Str(d->NPHEADERQueryField(Ev(), kFieldDescription));
    v.encoding = Str(d->NPHEADERQueryField(Ev(), kFieldEncoding));
    long size = 0;
    v.file = Str(d->NPDATAQueryFile(Ev(), &size, nullptr));
    // Read at the time of this call, not of the parse, so later changes to the part file show
    // here.
    v.bytes = ReadThroughFileLayer(v.file);
    v.params = Params(d);
    v.section = Str(d->NPDATAQuerySection(Ev()));
    return v;
  }
  std::string Field(long f) const { return Str(note->NPHEADERQueryField(Ev(), f)); }
  // Only lines from the source "MIMEPRSE" count, unlike in Logged and LoggedPrefix. Lines below
  // ParseOptions::logLevel were not recorded, so a lower minLevel adds nothing.
  std::vector<std::string> Texts(int minLevel = 0) const {
    std::vector<std::string> out;
    for (auto& l : logs)
      if (l.level >= minLevel && l.source == "MIMEPRSE") out.push_back(l.text);
    return out;
  }
  bool Logged(const std::string& text) const {
    for (auto& l : logs)
      if (l.text == text) return true;
    return false;
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (auto& l : logs)
      if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // The texts appear in this order (others may stand between them).
  ::testing::AssertionResult LoggedInOrder(const std::vector<std::string>& want) const {
    // Index of the next text to find. Each log line satisfies at most one, so a text wanted twice
    // needs two lines. With want {A, B} and log B, A, C, B, i becomes 1 at A and 2 at the last B.
    size_t i = 0;
    for (auto& l : logs)
      if (i < want.size() && l.text == want[i]) ++i;
    if (i == want.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (auto& l : logs) all += std::to_string(l.level) + " " + l.text + "\n";
    return ::testing::AssertionFailure() << "missing in order: \"" << want[i] << "\"\nlog:\n"
                                         << all;
  }
};

inline std::string NoteFileOf(NOTE* note) {
  HANDLE* h = note->VQOBJQueryHandle(Ev());
  return h != nullptr ? Str(h->HANDLEQueryFileName(Ev())) : "";
}

struct ParseOptions {
  bool presetFrom = false;  // the note holds a From address before the parse
  const char* presetFullHeader = nullptr;
  int32_t announce = 0;
  bool serverSession = false;  // the note gets a server session
  int logLevel = 3;            // threshold of the recorded log
};

// The shared test store for each test, current for the test's thread; its
// directory (dir_) also holds the test's own files.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    // Taken after store_ is built, so TearDown compares against the files the store already had
    // open.
    openFiles_ = FileQueryOpenCount();
  }
  void TearDown() override {
    EXPECT_EQ(FileQueryOpenCount(), openFiles_) << "a file was left open";
  }

  NOTE* Import(const std::string& message) { return store_.Import(message); }

  // Takes over the note: the returned Parsed frees it, so the caller must not.
  Parsed ParseNote(NOTE* note, const ParseOptions& o = {}) {
    Parsed p;
    p.note = note;
    p.noteFile = NoteFileOf(note);
    // The presets and the session go in before MIMEInitialize, so the parse starts from a note
    // that already has them.
    if (o.presetFrom) AddressParseRFC822(note, kListFrom, "earlier@example.org");
    if (o.presetFullHeader != nullptr)
      note->NPHEADERSetField(Ev(), kFieldFullHeader, o.presetFullHeader);
    if (o.serverSession) note->VQOBJSetSession(Ev(), session_);
    Recorder r;
    r.MIMEInitialize(Ev(), note);
    {
      // The capture spans the parse alone, which keeps messages from the setup above out of logs.
      testsupport::LogCapture log(o.logLevel);
      p.result = MIMEParse(&r, p.noteFile.c_str(), o.announce);
      p.logs = log.Lines();
    }
    p.trace = r.trace;
    return p;
  }

  Parsed Parse(const std::string& message, const ParseOptions& o = {}) {
    NOTE* note = Import(message);
    EXPECT_NE(note, nullptr);
    // A fatal gtest assertion can't be used in a function that returns a value, hence this
    // explicit exit. The Parsed it returns has a null note, so PartCount, Part and Field must not
    // be called on it.
    if (note == nullptr) return Parsed();
    return ParseNote(note, o);
  }

  // Must stay declared before dir_ and session_, which are initialised from it in declaration
  // order.
  testsupport::TestStore store_;
  const testsupport::TempDir& dir_ = store_.dir();
  SSESSION* session_ = store_.session();
  int32_t openFiles_ = 0;
};

}  // namespace prse

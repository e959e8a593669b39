// MIMENOTE and MIMENOTEParse against a real store in a temporary directory.
#include "mimeburst/mime/MIMENOTE.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/mime/MIME.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Two leaf parts, so a parse that goes through returns 2, the number most checks below compare
// with. The From line matters: kNoFrom lacks one and its parse ends as invalid.
const char kMultipart[] =
    "From: Ann Example <ann@example.org>\n"
    "To: bob@example.net\n"
    "Subject: Two parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--b1\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>second</p>\n"
    "--b1--\n";

// Has To and Subject but no From; MIMENOTEParse reports such a note as invalid and returns 0 for
// it.
const char kNoFrom[] =
    "To: bob@example.net\n"
    "Subject: nobody sent this\n"
    "\n"
    "body\n";

// A store of its own for each test, current on this thread.
class MimeNoteTest : public ::testing::Test {
 protected:
  // The directory is made current before the session is queried, so the session belongs to this
  // test's store. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    ev = krtGetGlobalEnvironment();
    MailStoreSetCurrent(dir.path().c_str());
    session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev, 0);
    ASSERT_NE(session, nullptr);
  }
  // dir is a member and is destroyed only after TearDown, so the directory still exists while the
  // session is released.
  void TearDown() override {
    krtFree(session);
    MailStoreSetCurrent(nullptr);
  }

  // Imports a message and returns its note (the test frees it).
  NOTE* Import(const std::string& text, const std::string& name = "in.eml") {
    // The file name is the same unless the caller passes another, so a second import within one
    // test needs its own name to keep the first source file.
    std::string path = dir / name;
    WriteFile(path, text);
    NOTE* note = session->MailStoreImportNote(ev, path.c_str());
    // ASSERT_NE needs a function returning void, so this only records the failure; callers must
    // check for null before using the note.
    EXPECT_NE(note, nullptr);
    return note;
  }
  // Gives an empty string when the note has no handle, so a failed lookup shows up as a path that
  // matches nothing.
  static std::string NoteFile(Environment* e, NOTE* note) {
    HANDLE* h = note->VQOBJQueryHandle(e);
    return h ? h->HANDLEQueryFileName(e) : "";
  }

  TempDir dir;
  Environment* ev = nullptr;
  SSESSION* session = nullptr;
};

// What the log sink sees of the note while the parse runs.
struct DuringParse {
  // Must be set before the parse starts, because WatchSink reaches the parent and the From list
  // through it.
  NOTE* note = nullptr;
  // Turns true at the first log line and keeps later lines from overwriting the recorded parent.
  bool seen = false;
  VQOBJ* parent = nullptr;  // gone after the parse: compared, never used
  bool parentIsServerIndex = false;
  // Stays -1 when the parent is no INDEX, or when there is none.
  long typeCode = -1;
  std::string fileName;
  long fromCountAtTrace = -1;  // From addresses recorded when MIMENOTE logs From
  // Level 3 lines whose source is MIMENOTE, in the order logged.
  std::vector<std::string> mimenoteLines;
};
// The sink is a plain function without a context argument, so the record to fill is passed through
// this pointer. Being thread_local, it is null on other threads, and their log lines are ignored.
thread_local DuringParse* t_watch = nullptr;

// Runs inside the parse, at the moment a line is logged. That is the way to see a temporary parent
// that is gone again once MIMENOTEParse has returned.
void WatchSink(int level, const char* source, int line, const char* text) {
  (void)line;
  DuringParse* w = t_watch;
  if (!w) return;
  Environment* ev = krtGetGlobalEnvironment();
  // The first line counts whatever its source or level, so a temporary index has to be linked to
  // the note before anything is logged.
  if (!w->seen) {
    w->seen = true;
    w->parent = w->note->VQOBJQueryParent(ev);
    // dynamic_cast of a null pointer gives null, so a note without a parent leaves the defaults in
    // place.
    if (auto* idx = dynamic_cast<INDEX*>(w->parent)) w->typeCode = idx->INDEXQueryTypeCode(ev);
    if (auto* sidx = dynamic_cast<SINDEX*>(w->parent)) {
      w->parentIsServerIndex = true;
      const char* f = sidx->SINDEXQueryFileName(ev);
      // Copied into a string, since the index that supplies the name may not outlive the parse.
      w->fileName = f ? f : "";
    }
  }
  if (std::string(source) == "MIMENOTE" && level == 3) {
    w->mimenoteLines.push_back(text);
    // 26 is the length of the compared text: 15 for MIMEProcessFrom, 1 for the blank and 10 for
    // (MIMENOTE). The item count is read here and not after the parse, to show whether the address
    // was recorded before the trace.
    if (strncmp(text, "MIMEProcessFrom (MIMENOTE)", 26) == 0)
      w->fromCountAtTrace = w->note->NPHEADERQueryItemCount(ev, kListFrom);
  }
}

class WatchLog {
 public:
  // The old severity is read in the initializer, before the body replaces it with 3, the level of
  // the traces WatchSink collects. The DuringParse object must outlive this one.
  explicit WatchLog(DuringParse* w) : saved_(LogQuerySeverity()) {
    t_watch = w;
    LogSetSeverity(3);
    LogSetSink(&WatchSink);
  }
  // The sink is detached before t_watch is cleared. Only the severity goes back to its earlier
  // value; a sink set before this object was made is not put back.
  ~WatchLog() {
    LogSetSink(nullptr);
    LogSetSeverity(saved_);
    t_watch = nullptr;
  }

 private:
  int saved_;
};

TEST_F(MimeNoteTest, NoteWithoutIndexGetsATemporaryOne) {
  NOTE* note = Import(kMultipart);
  ASSERT_NE(note, nullptr);
  std::string file = NoteFile(ev, note);
  DuringParse w;
  w.note = note;
  int32_t count;
  {
    // The watch ends with this block, so the queries made by the checks below cannot add to the
    // record.
    WatchLog watch(&w);
    count = MIMENOTEParse(note, file.c_str(), 0);
  }
  EXPECT_EQ(count, 2);
  // Without a single log line the fields of w would still hold their defaults, and the checks
  // below would say nothing about the parse.
  ASSERT_TRUE(w.seen);
  EXPECT_TRUE(w.parentIsServerIndex);
  EXPECT_EQ(w.typeCode, 255);
  // The temporary index carries the base name of the note file, without its directory.
  EXPECT_EQ(w.fileName, FileQueryBaseName(file.c_str()));
  // Unlinked and gone afterwards; the count reached the note through it.
  EXPECT_EQ(note->VQOBJQueryParent(ev), nullptr);
  EXPECT_EQ(note->NOTEQueryPartCount(ev), 2);
  EXPECT_EQ(note->VQOBJQueryChildCount(ev), 2);  // the parts' indexes
  krtFree(note);
}

TEST_F(MimeNoteTest, NoteWithIndexKeepsIt) {
  NOTE* note = Import(kMultipart);
  ASSERT_NE(note, nullptr);
  INDEX* index = SINDEXNewClass(0, 0)->INDEXCreate(ev);
  ASSERT_NE(index, nullptr);
  VQOBJ* one[1] = {note};
  // Links the note to a real index beforehand, so the parse has no need of a temporary one; the
  // next line confirms that the note's own parent link was set too.
  index->VQOBJSetChildren(ev, 1, one);
  ASSERT_EQ(note->VQOBJQueryParent(ev), index);

  std::string file = NoteFile(ev, note);
  EXPECT_EQ(MIMENOTEParse(note, file.c_str(), 0), 2);
  EXPECT_EQ(note->VQOBJQueryParent(ev), index);
  EXPECT_EQ(index->INDEXQueryPartCount(ev), 2);
  // Still exactly one child: the parse neither adds the note a second time nor takes it out.
  EXPECT_EQ(index->VQOBJQueryChildCount(ev), 1);

  // The note is unlinked from both sides, the index's child list and its own parent pointer,
  // because the two objects are freed separately.
  index->VQOBJRemoveChildren(ev, 1, one);
  note->VQOBJSetParent(ev, nullptr);
  krtFree(index);
  krtFree(note);
}

TEST_F(MimeNoteTest, NoteHeldByAnObjectThatIsNoIndexStaysWithIt) {
  NOTE* note = Import(kMultipart);
  ASSERT_NE(note, nullptr);
  // An NPHEADER can hold children but is no INDEX, so the note has a parent that cannot take a
  // part count.
  auto* holder = dynamic_cast<NPHEADER*>(NPHEADERNewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(holder, nullptr);
  VQOBJ* one[1] = {note};
  holder->VQOBJAddChildren(ev, 1, one);
  std::string file = NoteFile(ev, note);
  {
    LogCapture log(4);
    // The parent of the wrong kind costs a message at level 4 and nothing else: both parts are
    // still counted.
    EXPECT_EQ(MIMENOTEParse(note, file.c_str(), 0), 2);
    EXPECT_TRUE(log.HasPrefix("MIMENOTEParse: the parent of note", 4)) << log.Dump();
  }
  // Checked from both ends, since a parse that put a temporary index in between could restore one
  // link and lose the other.
  EXPECT_EQ(note->VQOBJQueryParent(ev), holder);
  ASSERT_EQ(holder->VQOBJQueryChildCount(ev), 1);
  EXPECT_EQ(holder->VQOBJQueryChild(ev, 0), note);
  krtFree(holder);  // takes the note along
}

TEST_F(MimeNoteTest, InvalidNoteIsReportedAndNotCounted) {
  NOTE* note = Import(kNoFrom);
  ASSERT_NE(note, nullptr);
  INDEX* index = SINDEXNewClass(0, 0)->INDEXCreate(ev);
  VQOBJ* one[1] = {note};
  // The index is linked so that the test can see afterwards whether a part count reached it.
  index->VQOBJSetChildren(ev, 1, one);
  std::string file = NoteFile(ev, note);
  {
    LogCapture log(3);
    EXPECT_EQ(MIMENOTEParse(note, file.c_str(), 0), 0);
    EXPECT_TRUE(log.Has("MIMENOTEParse: *invalid* note " + file, 4)) << log.Dump();
  }
  // -1 is the answer while no count has been recorded. It differs from the 0 that
  // MissingFileRecordsZeroParts expects, so an invalid note and a note with no parts can be told
  // apart.
  EXPECT_EQ(index->INDEXQueryPartCount(ev), -1);  // the index is not told
  // The index has to be gone before the second parse, which then takes the way with a temporary
  // index.
  index->VQOBJRemoveChildren(ev, 1, one);
  note->VQOBJSetParent(ev, nullptr);
  krtFree(index);

  // Without an index of its own the note comes out unlinked all the same.
  EXPECT_EQ(MIMENOTEParse(note, file.c_str(), 0), 0);
  EXPECT_EQ(note->VQOBJQueryParent(ev), nullptr);
  krtFree(note);
}

TEST_F(MimeNoteTest, MissingFileRecordsZeroParts) {
  NOTE* note = Import(kMultipart);
  ASSERT_NE(note, nullptr);
  INDEX* index = SINDEXNewClass(0, 0)->INDEXCreate(ev);
  VQOBJ* one[1] = {note};
  index->VQOBJSetChildren(ev, 1, one);
  // A path that no import has created; the note itself is valid, so the failure comes from opening
  // the file alone.
  std::string missing = dir / "notes/99999999.msg";
  {
    LogCapture log(4);
    EXPECT_EQ(MIMENOTEParse(note, missing.c_str(), 0), 0);
    EXPECT_TRUE(log.Has("MIMEParse: can't initialize parse for file " + missing, 4)) << log.Dump();
    // An unreadable file is not treated as an invalid note: the message comes from MIMEParse, and
    // the index is told 0.
    EXPECT_FALSE(log.HasPrefix("MIMENOTEParse: *invalid*"));
  }
  EXPECT_EQ(index->INDEXQueryPartCount(ev), 0);
  index->VQOBJRemoveChildren(ev, 1, one);
  note->VQOBJSetParent(ev, nullptr);
  krtFree(index);
  krtFree(note);
}

TEST_F(MimeNoteTest, NullArgumentsAreRefused) {
  LogCapture log(4);
  EXPECT_EQ(MIMENOTEParse(nullptr, "x.msg", 0), 0);
  NOTE* note = Import(kMultipart);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(MIMENOTEParse(note, nullptr, 0), 0);
  // A refused call must not leave a temporary index linked to the note.
  EXPECT_EQ(note->VQOBJQueryParent(ev), nullptr);
  krtFree(note);
}

TEST_F(MimeNoteTest, OverridesTraceEachFieldAfterRecordingIt) {
  // 90 letters and the 12 of the domain part make 102 characters, 103 with the leading blank. Cut
  // to 80, the trace shows the blank and 79 letters, so the @ never appears in it. The subject is
  // cut the same way.
  const std::string longFrom = std::string(90, 'a') + "@example.org";  // > 80 characters
  const std::string longSubject(120, 's');
  std::string text =
      "MIME-Version: 1.0\n"
      "From: " +
      longFrom +
      "\n"
      "To: bob@example.net\n"
      "Subject: " +
      longSubject +
      "\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "hello\n";
  NOTE* note = Import(text);
  ASSERT_NE(note, nullptr);
  std::string file = NoteFile(ev, note);
  DuringParse w;
  w.note = note;
  {
    WatchLog watch(&w);
    // A message without multipart structure counts as one part, its body.
    EXPECT_EQ(MIMENOTEParse(note, file.c_str(), 0), 1);
  }
  // Compares whole lines, so a value that was cut too late fails as well as one cut too early.
  auto has = [&](const std::string& line) {
    for (const auto& l : w.mimenoteLines)
      if (l == line) return true;
    return false;
  };
  struct Row {
    const char* what;
    std::string line;
  };
  // Values come as the parser hands them over, the blank after the colon
  // included, so it is the first of the 80 characters shown.
  const Row rows[] = {
      {"version", "MIMEProcessVersion (MIMENOTE): pszVersion= 1.0"},
      {"from cut to 80", "MIMEProcessFrom (MIMENOTE): pszFrom=" + (" " + longFrom).substr(0, 80)},
      {"to", "MIMEProcessTo (MIMENOTE): pszTo= bob@example.net"},
      {"subject cut to 80",
       "MIMEProcessSubject (MIMENOTE): pszSubject=" + (" " + longSubject).substr(0, 80)},
  };
  // Joined only for the failure message, to show what was really traced.
  std::string all;
  for (const auto& l : w.mimenoteLines) all += l + "\n";
  for (const Row& r : rows) EXPECT_TRUE(has(r.line)) << r.what << "\n" << all;
  // Checked more loosely than the rows: the line must start with the trace's prefix (rfind at
  // position 0 matches only there) and contain the value somewhere, whatever surrounds it.
  bool contentType = false;
  for (const auto& l : w.mimenoteLines)
    contentType |= l.rfind("MIMEProcessContentType (MIMENOTE): pszContentType=", 0) == 0 &&
                   l.find("text/plain; charset=us-ascii") != std::string::npos;
  EXPECT_TRUE(contentType);
  // The From address was already in the note when the override logged it.
  EXPECT_EQ(w.fromCountAtTrace, 1);
  // The parse never goes through MIMEProcessBoundary, so no boundary trace.
  for (const auto& l : w.mimenoteLines) EXPECT_EQ(l.find("MIMEProcessBoundary"), std::string::npos);
  krtFree(note);
}

TEST_F(MimeNoteTest, BoundaryOverrideTracesAnOutsideCall) {
  M_MIME* cls = MIMENOTENewClass(0, 0);
  ASSERT_NE(cls, nullptr);
  NOTE* note = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(note, nullptr);
  MIME* obj = cls->MIMECreate(ev, note);
  // The cast proves that MIMECreate on this class object makes a MIMENOTE, although the static
  // type is only MIME.
  ASSERT_NE(dynamic_cast<MIMENOTE*>(obj), nullptr);
  {
    LogCapture log(3);
    EXPECT_EQ(obj->MIMEProcessBoundary(ev, note, "abc"), 0);
    EXPECT_TRUE(log.Has("MIMEProcessBoundary (MIMENOTE): pszBoundary=abc", 3)) << log.Dump();
  }
  // The boundary can be read back, so the override stores the value besides tracing it. The
  // pointer is used before obj is freed.
  const char* b = obj->MIMEQueryBoundary(ev, note);
  EXPECT_STREQ(b, "abc");
  krtFree(obj);
  krtFree(note);
}

TEST_F(MimeNoteTest, CopyObjectSharesTheIndex) {
  M_MIME* cls = MIMENOTENewClass(0, 0);
  NOTE* header = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(header, nullptr);
  header->NPHEADERSetField(ev, kFieldType, "text");
  header->NPHEADERSetField(ev, kFieldSubtype, "plain");
  auto* a = dynamic_cast<MIMENOTE*>(cls->MIMECreate(ev, nullptr));
  auto* b = dynamic_cast<MIMENOTE*>(cls->MIMECreate(ev, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A new object has no index, so the pointer found in b after the copy can only have come from a.
  EXPECT_EQ(b->MIMENOTEQueryIndex(ev), nullptr);
  INDEX* index = INDEXNewClass(0, 0)->INDEXCreate(ev);
  // Only a gets the index. After the copy both return the same pointer: it is neither moved out of
  // a nor duplicated.
  a->MIMENOTESetIndex(ev, index);
  EXPECT_EQ(a->MIMECopyObject(ev, header, b), 0);
  EXPECT_EQ(a->MIMENOTEQueryIndex(ev), index);
  EXPECT_EQ(b->MIMENOTEQueryIndex(ev), index);

  // A plain MIME target gets the type but has no index to take.
  MIME* plain = MIMENewClass(0, 0)->MIMECreate(ev, nullptr);
  ASSERT_NE(plain, nullptr);
  {
    LogCapture log(4);
    // A target that cannot hold an index is no error: the result is still 0, with a message at
    // level 4.
    EXPECT_EQ(a->MIMECopyObject(ev, header, plain), 0);
    EXPECT_TRUE(log.HasPrefix("MIMECopyObject (MIMENOTE): target", 4));
  }
  krtFree(plain);
  krtFree(a);
  krtFree(b);
  krtFree(index);  // the objects never owned it
  krtFree(header);
}

TEST(MimeNoteClass, RegisteredOnceAsASubclassMadeByMMime) {
  std::vector<M_MIME*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // All threads may race to register the class. Each writes its own element and the vector is
  // never resized, so the results need no lock; they are read only after the joins.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = MIMENOTENewClass(0, 0); });
  for (auto& t : threads) t.join();
  M_MIME* cls = seen[0];
  ASSERT_NE(cls, nullptr);
  for (M_MIME* c : seen) EXPECT_EQ(c, cls);

  EXPECT_STREQ(cls->krtQueryName(), "MIMENOTE");
  // Asking for a registered class again returns the same object, so pointers can be compared for
  // the parent and the metaclass.
  EXPECT_EQ(cls->krtQueryParent(), MIMENewClass(0, 0));
  EXPECT_EQ(cls->krtQueryMetaclass(), M_MIMENewClass(0, 0));
  EXPECT_EQ(cls->krtQueryMajorVersion(), 0);
  EXPECT_EQ(cls->krtQueryMinorVersion(), 0);
  EXPECT_EQ(cls->krtQueryInstanceDataWords(), 1);
  ASSERT_EQ(cls->krtQueryMethodCount(), 2);
  EXPECT_STREQ(cls->krtQueryMethod(0)->descriptor, "::MIMENOTE::MIMENOTEQueryIndex");
  EXPECT_STREQ(cls->krtQueryMethod(1)->descriptor, "::MIMENOTE::MIMENOTESetIndex");
  // This is the position among the class's own methods, unlike the token below, which also counts
  // the inherited ones.
  EXPECT_EQ(cls->krtFindMethod("MIMENOTESetIndex"), 1);
  // The order matters, because the list is compared position by position with the registered
  // overrides.
  const char* overrides[] = {"MIMEProcessVersion",  "MIMEProcessFrom",     "MIMEProcessTo",
                             "MIMEProcessDate",     "MIMEProcessSubject",  "MIMEProcessContentType",
                             "MIMEProcessBoundary", "MIMEProcessBodyPart", "MIMECopyObject"};
  // Fatal on purpose: the loop below indexes up to 8 on both sides.
  ASSERT_EQ(cls->krtQueryOverrideCount(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(cls->krtQueryOverride(i), overrides[i]);

  EXPECT_EQ(MIMENOTEClassData.classObject, cls);
  // Tokens of new methods follow those inherited from MIME: the first gets kMIMEMethodCount, the
  // second one more. A method added to MIME shifts both.
  EXPECT_EQ(MIMENOTEClassData.MIMENOTEQueryIndexToken, kMIMEMethodCount);
  EXPECT_EQ(MIMENOTEClassData.MIMENOTESetIndexToken, kMIMEMethodCount + 1);
  EXPECT_EQ(MIMENOTECClassData.parentClass, MIMENewClass(0, 0));
  EXPECT_GT(MIMENOTECClassData.instanceDataToken, 0);

  Environment* ev = krtGetGlobalEnvironment();
  MIME* obj = cls->MIMECreate(ev, nullptr);
  auto* note = dynamic_cast<MIMENOTE*>(obj);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(obj->krtGetClass(), cls);
  EXPECT_EQ(note->MIMENOTEQueryIndex(ev), nullptr);
  krtFree(obj);
}

}  // namespace

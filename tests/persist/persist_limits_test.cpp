// The store's limits on what one message makes: parts per note and header
// bytes in the records. The note file must keep the whole message through
// every later save, and the records must say what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "persist_support.h"

namespace persisttest {
namespace {

std::string ManyParts(int parts) {
  std::string m =
      "From: a@example.org\nSubject: parts\nContent-Type: multipart/mixed; boundary=zz\n\n";
  for (int i = 1; i <= parts; ++i)
    m += "--zz\nContent-Type: text/plain\n\npart " + std::to_string(i) + "\n";
  return m + "--zz--\n";
}

// Sets the limits for one test and puts the defaults back after it.
class Limits {
 public:
  Limits(long headerBytes, long parts) {
    MailStoreSetHeaderLimit(headerBytes);
    MailStoreSetPartLimit(parts);
  }
  ~Limits() {
    MailStoreSetHeaderLimit(kMailStoreDefaultHeaderLimit);
    MailStoreSetPartLimit(kMailStoreDefaultPartLimit);
  }
};

TEST(PersistLimits, ANoteOverThePartLimitKeepsItsWholeNoteFileThroughLaterSaves) {
  Limits limits(kMailStoreDefaultHeaderLimit, 3);
  Store store;
  const std::string message = ManyParts(8);
  testsupport::LogCapture log(4);
  NOTE* note = store.Burst(message);
  ASSERT_NE(note, nullptr);
  const std::string noteFile = Store::NoteFile(note);
  const long id = note->NOTEQueryId(Ev());
  EXPECT_TRUE(log.Has("VQOBJSave: note " + noteFile +
                      " has 8 parts, more than the limit of 3; only the first 3 are burst, the "
                      "note file keeps the whole message"))
      << log.Dump();
  EXPECT_EQ(ReadFile(noteFile), message);
  EXPECT_EQ(note->NOTEQueryWholeNoteFile(Ev()), 1);
  std::vector<PartView> parts = PartsOf(note);
  ASSERT_EQ(parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); ++i)
    EXPECT_EQ(parts[i].bytes, "part " + std::to_string(i + 1));
  EXPECT_EQ(store.Files().size(), 4u) << "the note file and three part files";
  EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << "the parts beyond the limit are gone";

  // Saved again, as the parse's own save and the tool's follow each other.
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(ReadFile(noteFile), message);
  krtFree(note);

  // Read back and saved: still the whole message.
  NOTE* opened = store.Open(id);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->NOTEQueryPartCount(Ev()), 8);
  EXPECT_EQ(opened->VQOBJQueryChildCount(Ev()), 3);
  EXPECT_EQ(opened->NOTEQueryWholeNoteFile(Ev()), 1);
  EXPECT_EQ(opened->VQOBJSave(Ev()), 0);
  EXPECT_EQ(ReadFile(noteFile), message);
  krtFree(opened);
  EXPECT_EQ(store.Files().size(), 4u);

  // Parsed again without a limit: every part is burst, the old files go.
  MailStoreSetPartLimit(0);
  NOTE* again = Store::Reopen(id, noteFile);
  EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), 8);
  EXPECT_EQ(again->VQOBJSave(Ev()), 0);
  parts = PartsOf(again);
  ASSERT_EQ(parts.size(), 8u);
  for (size_t i = 0; i < parts.size(); ++i)
    EXPECT_EQ(parts[i].bytes, "part " + std::to_string(i + 1));
  krtFree(again);
  EXPECT_EQ(store.Files().size(), 9u);
  EXPECT_NE(ReadFile(noteFile), message) << "now in burst form";
}

// Five parts with text: two leaves, two in a nested container, one after an
// empty part (no part) at the end.
const char kNestedParts[] =
    "From: a@example.org\nSubject: nested\nContent-Type: multipart/mixed; boundary=zz\n\n"
    "--zz\n\npart 1\n--zz\n\npart 2\n"
    "--zz\nContent-Type: multipart/alternative; boundary=yy\n\n"
    "--yy\n\npart 3\n--yy\nContent-Type: text/html\n\n<p>part 4</p>\n--yy--\n"
    "--zz\n\n--zz\nContent-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n\ncGFydCA2\n--zz--\n";

// The most files in the temporary directory at any step of the save: the
// parse's part files are all there, none yet moved in, at its first step.
long gMostTempFiles = 0;
long CountTempFiles(int, void*) {
  gMostTempFiles = std::max(gMostTempFiles, static_cast<long>(TempFiles().size()));
  return 0;
}

TEST(PersistLimits, PartsPastTheLimitAreCountedWithNoObjectFileOrDecoding) {
  struct Case {
    long limit;
    size_t held;       // part objects, files and records
    const char* last;  // the bytes of the last part held
  };
  for (Case c : {Case{0, 5, "part 6"}, Case{2, 2, "part 2"}, Case{4, 4, "<p>part 4</p>"},
                 Case{5, 5, "part 6"}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    Limits limits(kMailStoreDefaultHeaderLimit, c.limit);
    Store store;
    gMostTempFiles = 0;
    MailStoreSetSaveHook(&CountTempFiles, nullptr);
    int32_t count = 0;
    NOTE* note = store.Burst(kNestedParts, &count);
    MailStoreSetSaveHook(nullptr, nullptr);
    ASSERT_NE(note, nullptr);
    const long id = note->NOTEQueryId(Ev());
    const std::string noteFile = Store::NoteFile(note);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(note->NOTEQueryPartCount(Ev()), 5);
    EXPECT_EQ(gMostTempFiles, static_cast<long>(c.held)) << "one temporary file a part held";
    std::vector<PartView> parts = PartsOf(note);
    ASSERT_EQ(parts.size(), c.held);
    EXPECT_EQ(parts.back().bytes, c.last);
    krtFree(note);
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(noteFile) == kNestedParts, c.held < 5) << "kept whole over the limit only";
    NOTE* opened = store.Open(id);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->NOTEQueryPartCount(Ev()), 5);
    EXPECT_EQ(opened->NOTEQueryWholeNoteFile(Ev()), c.held < 5 ? 1 : 0);
    EXPECT_EQ(PartsOf(opened).size(), c.held);
    krtFree(opened);
  }
}

// The parse read past the parts beyond the limit, and the limit was lifted
// before its save: the note file must still stay whole, as it alone holds
// those parts.
TEST(PersistLimits, ANoteParsedUnderTheLimitIsNotBurstWhenTheLimitIsLiftedBeforeItsSave) {
  Limits limits(kMailStoreDefaultHeaderLimit, 2);
  Store store;
  NOTE* note = store.Import(kNestedParts);
  ASSERT_NE(note, nullptr);
  const std::string noteFile = Store::NoteFile(note);
  // The parse's own save fails at its first step, the tool's save comes later.
  testsupport::LogCapture quiet(6);
  MailStoreSetSaveHook([](int, void*) -> long { return EIO; }, nullptr);
  EXPECT_EQ(MIMENOTEParse(note, noteFile.c_str(), 0), 5);
  MailStoreSetSaveHook(nullptr, nullptr);
  MailStoreSetPartLimit(0);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(ReadFile(noteFile), kNestedParts);
  EXPECT_EQ(PartsOf(note).size(), 2u);
  EXPECT_EQ(note->NOTEQueryWholeNoteFile(Ev()), 1);
  krtFree(note);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST(PersistLimits, HeaderTextsAreCutInTheRecordsAtACharacterBoundary) {
  Limits limits(10, kMailStoreDefaultPartLimit);
  Store store;
  // "a" and six two-byte characters: byte 10 is inside the fifth one.
  const std::string subject = "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const std::string message = "From: someone.with.a.long.name@example.org\nSubject: " + subject +
                              "\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
                              "Content-Type: text/plain; name=\"a-rather-long-name.txt\"\n\n"
                              "body\n--zz--\n";
  testsupport::LogCapture log(4);
  NOTE* note = store.Burst(message);
  ASSERT_NE(note, nullptr);
  const std::string noteFile = Store::NoteFile(note);
  const long id = note->NOTEQueryId(Ev());
  EXPECT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), subject) << "in memory: whole";
  krtFree(note);
  EXPECT_NE(log.Dump().find("header texts longer than the limit of 10 bytes are cut in the "
                            "records; the note file keeps them whole"),
            std::string::npos)
      << log.Dump();
  EXPECT_NE(ReadFile(noteFile).find("Subject: " + subject + "\n"), std::string::npos);

  NOTE* opened = store.Open(id);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(Str(opened->NPHEADERQueryField(Ev(), kFieldSubject)), subject.substr(0, 9));
  EXPECT_EQ(Str(opened->NPHEADERQueryField(Ev(), kFieldFullHeader)).size(), 10u);
  std::vector<std::string> from = AddressesOf(opened, kListFrom);
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0], "someone.wi@example.or") << "local part and domain, each cut";
  std::vector<PartView> parts = PartsOf(opened);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].params.size(), 1u);
  EXPECT_EQ(parts[0].params[0].second, "a-rather-l");
  EXPECT_EQ(parts[0].bytes, "body");
  // Saved from what the records hold, the note file still has every byte.
  const std::string before = ReadFile(noteFile);
  EXPECT_EQ(opened->VQOBJSave(Ev()), 0);
  EXPECT_EQ(ReadFile(noteFile), before);
  krtFree(opened);
}

}  // namespace
}  // namespace persisttest

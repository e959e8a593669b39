// The store's limits on what one message makes: parts per note and header
// bytes in the records. The note file must keep the whole message through
// every later save, and the records must say what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

// The records' cut of a header text: up to the limit, before a UTF-8
// continuation byte.
std::string RecordCut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       ++back)
    --n;
  return text.substr(0, n);
}

// A header longer than the limit is held only up to it: the records are those
// a parse holding the whole header gives to a note kept whole, cut by the
// save, and the note file is kept whole (it alone holds the rest).
TEST(PersistLimits, AHeaderPastTheLimitIsHeldOnlyUpToItAndRecordedAsAWholeOne) {
  constexpr long kLimit = 64;
  const std::string from = "From: a@example.org\n";
  const std::string body = "\nbody\n";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"one long field", "X-Long: " + std::string(300, 'x') + "\n"},
      {"folded field", "X-Long: " + std::string(40, 'x') + "\n  " + std::string(40, 'y') + "\n\t" +
                           std::string(200, 'z') + "\n"},
      {"many fields", "X-A: aaaa\nX-B: bbbb\nX-C: " + std::string(60, 'c') +
                          "\nX-D: dddd\nX-E: eeee\nSubject: after them\n"},
      {"two-byte characters", "X-U: " + std::string(10, 'u') +
                                  [] {
                                    std::string e;
                                    for (int i = 0; i < 60; ++i) e += "\xC3\xA9";
                                    return e;
                                  }() +
                                  "\n"},
      {"long subject", "Subject: " + std::string(200, 's') + "\nX-After: a\n"},
  };
  // Blanks around the place where the unknown fields reach the limit: the
  // text held must end there as the whole one does.
  for (size_t pad = 50; pad < 64; ++pad)
    headers.emplace_back("blanks at the cut, " + std::to_string(pad),
                         "X-A: " + std::string(pad, 'a') +
                             "   \t  \nX-B: " + std::string(pad, 'b') + " \t \n X-C: ccc\n");
  for (const auto& [name, header] : headers) {
    SCOPED_TRACE(name);
    const std::string message = from + header + body;
    Store store;
    std::string whole[NPHEADER::kFieldCount];
    {
      Limits none(0, kMailStoreDefaultPartLimit);
      NOTE* note = store.Import(message);
      ASSERT_NE(note, nullptr);
      note->NOTESetWholeNoteFile(Ev(), 1);
      const std::string file = Store::NoteFile(note);
      ASSERT_EQ(MIMENOTEParse(note, file.c_str(), 0), 1);
      NOTE* opened = store.Open(note->NOTEQueryId(Ev()));
      krtFree(note);
      ASSERT_NE(opened, nullptr);
      for (int f = 0; f < NPHEADER::kFieldCount; ++f)
        whole[f] = Str(opened->NPHEADERQueryField(Ev(), f));
      krtFree(opened);
      ASSERT_EQ(ReadFile(file), message);
    }
    Limits limits(kLimit, kMailStoreDefaultPartLimit);
    NOTE* note = store.Burst(message);
    ASSERT_NE(note, nullptr);
    const long id = note->NOTEQueryId(Ev());
    const std::string noteFile = Store::NoteFile(note);
    for (long f : {kFieldFullHeader, kFieldUnknown})
      EXPECT_LE(Str(note->NPHEADERQueryField(Ev(), f)).size(), static_cast<size_t>(kLimit) + 8)
          << "field " << f << " held whole";
    krtFree(note);
    EXPECT_EQ(ReadFile(noteFile), message);
    NOTE* opened = store.Open(id);
    ASSERT_NE(opened, nullptr);
    for (int f = 0; f < NPHEADER::kFieldCount; ++f)
      EXPECT_EQ(Str(opened->NPHEADERQueryField(Ev(), f)), RecordCut(whole[f], kLimit))
          << "field " << f;
    EXPECT_EQ(opened->NOTEQueryWholeNoteFile(Ev()), 1);
    EXPECT_EQ(opened->VQOBJSave(Ev()), 0);
    krtFree(opened);
    EXPECT_EQ(ReadFile(noteFile), message);
  }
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

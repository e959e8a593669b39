// The store's limits on what one message makes: parts per note and header
// bytes in the records. The note file must keep the whole message through
// every later save, and the records must say what they hold.
#include <gtest/gtest.h>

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

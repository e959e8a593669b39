// Saving a note again when its files are already in place: only the records
// change, the note file and the part files stay as they are, and a failure at
// any step leaves the previous records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "../persist/persist_support.h"

namespace {

using persisttest::Describe;
using persisttest::Ev;
using persisttest::PartsOf;
using persisttest::ReadFile;
using persisttest::Store;
using persisttest::Str;

const char kTwoParts[] =
    "From: Alice <alice@example.org>\n"
    "Subject: Report\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "--abc\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQK\n"
    "--abc--\n";

const char kSinglePart[] =
    "From: Bob <bob@example.org>\n"
    "Subject: One\n"
    "Content-Type: text/plain\n"
    "\n"
    "Just text\n";

// A file replaced by a new one under the same name gets another inode, so an equal number shows
// that no replacement took place. A rewrite in place would keep it, which is why the bytes are
// compared as well. Gives 0 if stat fails.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Opens the note afresh by its id, so the text describes what the store recorded and not the
// object the test still holds. A note that cannot be opened gives a text that matches no
// description.
std::string Stored(Store& store, long id) {
  NOTE* n = store.Open(id);
  if (n == nullptr) return "<no note>";
  std::string d = Describe(n);
  krtFree(n);
  return d;
}

class Resave : public ::testing::TestWithParam<const char*> {};

TEST_P(Resave, TheSaveAfterTheParseKeepsTheFilesAndRecordsThePartCount) {
  Store store;
  NOTE* note = store.Import(GetParam());
  ASSERT_NE(note, nullptr);
  std::string noteFile = Store::NoteFile(note);
  int32_t count = MIMENOTEParse(note, noteFile.c_str(), 0);  // saves once itself
  ASSERT_GT(count, 0);
  // Taken after the parse, which saves by itself; only the explicit save that follows is under
  // test.
  const std::string bytes = ReadFile(noteFile);
  const ino_t inode = InodeOf(noteFile);
  const auto files = store.Files();

  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(InodeOf(noteFile), inode) << "the note file is not written again";
  EXPECT_EQ(ReadFile(noteFile), bytes);
  EXPECT_EQ(store.Files(), files);
  for (const auto& p : PartsOf(note)) EXPECT_EQ(ReadFile(p.file), p.bytes);
  std::string stored = Stored(store, note->NOTEQueryId(Ev()));
  // The newline belongs to the search, so that a count of 2 does not match "parts 20".
  EXPECT_NE(stored.find("parts " + std::to_string(count) + "\n"), std::string::npos) << stored;
  EXPECT_EQ(stored, Describe(note));
  krtFree(note);
}

INSTANTIATE_TEST_SUITE_P(Notes, Resave, ::testing::Values(kTwoParts, kSinglePart));

TEST(ResaveSteps, AFailedRecordsOnlySaveLeavesThePreviousRecords) {
  // Each step of a save is made to fail in turn, with a fresh store for each, so no round inherits
  // the records of another.
  const int steps[] = {kSaveStepJournal, kSaveStepWriteNote, kSaveStepRecords, kSaveStepReplaceNote,
                       kSaveStepCommit};
  for (int step : steps) {
    SCOPED_TRACE(step);
    Store store;
    NOTE* note = store.Burst(kTwoParts);
    ASSERT_NE(note, nullptr);
    const long id = note->NOTEQueryId(Ev());
    // The state to which the store must return, read before the subject is changed.
    const std::string before = Stored(store, id);
    note->NPHEADERSetField(Ev(), kFieldSubject, "Changed");
    {
      testsupport::LogCapture log(5);
      MailStoreSetSaveFault(step);
      EXPECT_EQ(note->VQOBJSave(Ev()), EIO);
      // The fault stays set until it is cleared; the second save below needs it gone.
      MailStoreSetSaveFault(0);
      EXPECT_TRUE(log.HasPrefix("VQOBJSave: ", 5)) << log.Dump();
    }
    EXPECT_EQ(Stored(store, id), before);
    // The failed save has not used up the change: the same object, saved again, now records the
    // new subject.
    ASSERT_EQ(note->VQOBJSave(Ev()), 0);
    std::string after = Stored(store, id);
    EXPECT_NE(after.find("field 6=Changed\n"), std::string::npos) << after;
    EXPECT_EQ(after, Describe(note));
    krtFree(note);
  }
}

TEST(ResaveSteps, AChangeThatTheNoteFileShowsRewritesIt) {
  Store store;
  NOTE* note = store.Burst(kTwoParts);
  ASSERT_NE(note, nullptr);
  std::string noteFile = Store::NoteFile(note);
  const ino_t inode = InodeOf(noteFile);
  // The way to a part: the note's children are indexes, and the first child of an index is the
  // part's data.
  auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(Ev(), 0));
  ASSERT_NE(index, nullptr);
  auto* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev()));
  ASSERT_NE(data, nullptr);
  // The description appears in the text of the note file, so saving the records alone would leave
  // that file out of date.
  data->NPHEADERSetField(Ev(), kFieldDescription, "the greeting");
  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  // A new inode shows that the file was replaced by a new one, not overwritten in place.
  EXPECT_NE(InodeOf(noteFile), inode);
  EXPECT_NE(ReadFile(noteFile).find("the greeting"), std::string::npos) << ReadFile(noteFile);
  EXPECT_EQ(Stored(store, note->NOTEQueryId(Ev())), Describe(note));
  krtFree(note);
}

}  // namespace

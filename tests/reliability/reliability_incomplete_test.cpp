// A caller's own save after a parse that could not read the note completely
// must not replace the stored note and its parts with what was read.
#include <gtest/gtest.h>

#include <string>

#include "mimeburst/mime/MIMENOTE.h"
#include "reliability_support.h"

using namespace mimeburst;

namespace rel {
namespace {

// Enough parts that the burst note spans several store reads.
std::string ManyPartMessage() {
  std::string m =
      "From: a@example.org\nSubject: many\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
  for (int i = 0; i < 200; ++i)
    m += "--b\nContent-Type: text/plain; name=\"part" + std::to_string(i) + ".txt\"\n" +
         "Content-Description: a part with a long description to make the burst note big " +
         std::to_string(i) + "\n\ntext of part " + std::to_string(i) + "\n";
  return m + "--b--\n";
}

TEST(Incomplete, ASaveAfterAFailedReadKeepsTheStoredNoteAndItsParts) {
  Store store;
  Outcome first = ParseMessage(store, ManyPartMessage());
  ASSERT_EQ(first.result, 200);
  const auto before = store.Files();
  ASSERT_GT(before.at(first.noteFile.substr(store.notes().size() + 1)).size(), 0u);

  // The stored (burst) note parsed again, its second read failing.
  NOTE* note = store.Reopen(first.id, first.noteFile);
  ASSERT_NE(note, nullptr);
  PlatformFaults plan;
  plan.failStoreReadNth = 2;
  PlatformSetFaults(&plan);
  (void)MIMENOTEParse(note, first.noteFile.c_str(), 0);
  PlatformSetFaults(nullptr);
  EXPECT_EQ(note->NOTEQueryIncomplete(Ev()), 1);
  EXPECT_NE(note->VQOBJSave(Ev()), 0) << "a save of a half-read note must be refused";
  krtFree(note);
  EXPECT_EQ(store.Files(), before) << "the stored note and its parts are unchanged";

  // Nothing was lost: the stored note still gives every part.
  NOTE* again = store.Reopen(first.id, first.noteFile);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(MIMENOTEParse(again, first.noteFile.c_str(), 0), 200);
  EXPECT_EQ(again->NOTEQueryIncomplete(Ev()), 0);
  EXPECT_EQ(again->VQOBJSave(Ev()), 0);
  krtFree(again);
  (void)TakeTempFiles();
}

}  // namespace
}  // namespace rel

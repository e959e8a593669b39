// Ten thousand parses in one process leave the open descriptors, the open file
// handles and the memory in use as they were: a server runs for months.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "reliability_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count, since it takes malloc's place.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rel {
namespace {

size_t BytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

const char kMultipart[] =
    "From: Alice <alice@example.org>\n"
    "To: bob@example.org, Carol <carol@example.org>\n"
    "Date: Thu, 31 Dec 2026 04:00:00 +0000\n"
    "Subject: Resources\n"
    "Content-Type: multipart/mixed; boundary=\"r\"\n"
    "\n"
    "--r\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--r\n"
    "Content-Type: application/pdf; name=\"a.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQKJcOkw7zDtsOfCg==\n"
    "--r\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=C3=A9=\n"
    "--r--\n";

const char kInvalid[] = "Subject: nobody sent this\n\nbody\n";

// One round: a new note parsed and burst, the stored note parsed again (no
// save: its parts are burst), each stored part's header looked up again, and
// an invalid note. Four parses.
void Round(Store& store) {
  Outcome fresh = ParseMessage(store, kMultipart);
  ASSERT_EQ(fresh.result, 3);
  NOTE* again = store.Reopen(fresh.id, fresh.noteFile);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(MIMENOTEParse(again, fresh.noteFile.c_str(), 0), 3);
  for (long i = 0; i < again->VQOBJQueryChildCount(Ev()); ++i) {
    VQOBJ* index = again->VQOBJQueryChild(Ev(), i);
    auto* part = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev()));
    ASSERT_EQ(MIMEParseNotePart(again->VQOBJQueryHandle(Ev()), part), 0);
  }
  krtFree(again);
  ASSERT_EQ(ParseMessage(store, kInvalid).result, 0);
  // Keep the store small: the note's files go, the parse's do not stay.
  for (const auto& [name, bytes] : store.Files()) unlink((store.notes() + "/" + name).c_str());
}

TEST(Resources, TenThousandParsesLeaveDescriptorsAndMemoryAsTheyWere) {
  const int32_t savedSeverity = LogQuerySeverity();
  LogSetSeverity(6);
  Store store;
  for (int i = 0; i < 50; ++i) Round(store);  // caches, the database, the log
  // The database's page cache grows with the store up to its own cap; it is
  // not the parses' to give back, so it is left out of both counts.
  Store::CloseCatalogs();
  const int fds = testsupport::OpenFdCount();
  const int handles = FileQueryOpenCount();
  const size_t bytes = BytesInUse();

  constexpr int kRounds = 2500;  // four parses each
  for (int i = 0; i < kRounds; ++i) {
    Round(store);
    if (HasFatalFailure()) break;
  }
  LogSetSeverity(savedSeverity);
  Store::CloseCatalogs();

  EXPECT_EQ(testsupport::OpenFdCount(), fds);
  EXPECT_EQ(FileQueryOpenCount(), handles);
  const size_t now = BytesInUse();
  // A leak of even one small block per parse would show as 160 KiB and more.
  EXPECT_LT(now, bytes + 64 * 1024) << "memory in use grew from " << bytes << " to " << now;
  EXPECT_TRUE(TakeTempFiles().empty());
}

}  // namespace
}  // namespace rel

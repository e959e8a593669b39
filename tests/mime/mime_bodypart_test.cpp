// MIMEProcessBodyPart: decoding in place, the part's index and handles, the
// links, the announcement, and the encoded file surviving every failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mimeburst/mime/MIME.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Spells a pointer as %p does, so a test can look for the text of a logged line that names an
// object by its address. A 64-bit address such as 0x7ffc12345678 fits well inside the 32 bytes.
std::string Hex(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A store in a fresh directory, a note with a handle, and optionally a server
// session on the note.
class MimeBodyPartTest : public ::testing::Test {
 protected:
  // The store is pointed at the fresh directory and the note file is written before the objects
  // that refer to them are made. The test's MIME object comes last because MIMECreate takes the
  // finished note.
  void SetUp() override {
    MailStoreSetCurrent(dir.path().c_str());
    mkdir((dir / "notes").c_str(), 0700);
    notePath = dir / "notes/00000001.msg";
    WriteFile(notePath, "From: a@b\n\nbody\n");
    note = new NOTE;
    // NOTEAdoptHandle gives this handle to the note, so TearDown must not free it. The fixture's
    // pointer is for comparing and for reaching the part handles.
    noteHandle = new HANDLE(notePath.c_str(), -1, nullptr);
    note->NOTEAdoptHandle(ev, noteHandle);
    note->VQOBJSetHandle(ev, noteHandle);
    mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
  }
  // Faults go first so that none stays set while the objects are torn down or the next test
  // starts. Freeing the MIME object leaves the note it holds alive, so the note needs its own
  // call. The session goes after the note that refers to it.
  void TearDown() override {
    PlatformSetFaults(nullptr);
    krtFree(mime);
    krtFree(note);
    krtFree(session);
    MailStoreSetCurrent(nullptr);
  }
  // Gives the note a session after SetUp. Parts processed before this call see a note without one,
  // which AnnouncesOnlyWhenAskedAndTheNoteHasASession uses to cover both cases in one test.
  void UseServerSession() {
    session = new SSESSION(dir.path().c_str());
    note->VQOBJSetSession(ev, session);
  }
  // A part as the body parsers hand it over: header fields set, data format 0.
  NPDATA* MakePart(const char* type, const char* subtype, const char* encoding,
                   const std::string& file, const std::string& bytes) {
    // The bytes are written to disk here, but the part itself is not told the file.
    // MIMEProcessBodyPart gets the path as an argument and makes it the part's data. A null
    // encoding leaves the field unset, which differs from an empty text.
    auto* part = new SNPDATA;
    part->NPHEADERSetField(ev, kFieldType, type);
    part->NPHEADERSetField(ev, kFieldSubtype, subtype);
    if (encoding) part->NPHEADERSetField(ev, kFieldEncoding, encoding);
    WriteFile(file, bytes);
    return part;
  }
  // Null means either that the count of children is not exactly one or that the child is no
  // SINDEX. Tests assert on the result before using it, so a second index recorded by mistake
  // fails them too.
  SINDEX* OnlyIndex() {
    if (note->VQOBJQueryChildCount(ev) != 1) return nullptr;
    return dynamic_cast<SINDEX*>(note->VQOBJQueryChild(ev, 0));
  }
  // Decoding goes through a temporary file that is then copied over the part's file. The tests
  // expect zero here after success and after failure alike. A null directory name counts as
  // nothing left.
  size_t TempFilesLeft() {
    const char* t = FileQueryTempDir();
    return t ? ListDir(t).size() : 0;
  }

  Environment* ev = krtGetGlobalEnvironment();
  TempDir dir;
  std::string notePath;
  NOTE* note = nullptr;
  HANDLE* noteHandle = nullptr;  // owned by the note
  SSESSION* session = nullptr;
  MIME* mime = nullptr;
};

TEST_F(MimeBodyPartTest, DecodesByEncodingPrefix) {
  // Matching ignores case and looks at the start of the value: 7bitx counts as 7bit, while x-uu is
  // too short for x-uue and falls to the unrecognized case. Known encodings log at level 3, the
  // two fallbacks at 4. In the uuencoded line, # (35 - 32) announces 3 bytes, and 8, 6, ), C give
  // 24, 22, 9, 35, whose 24 bits are "abc".
  const struct {
    const char* encoding;  // null: no Content-Transfer-Encoding
    std::string in;
    std::string out;
    int level;
    std::string message;
  } kRows[] = {
      {"base64", "SGVs\nbG8=\n", "Hello", 3, "MIMEProcessBodyPart: base64 encoding"},
      {"BASE64", "SGVsbG8=", "Hello", 3, "MIMEProcessBodyPart: base64 encoding"},
      {"Quoted-Printable", "caf=C3=A9 =3D=\nx", "caf\xC3\xA9 =x", 3,
       "MIMEProcessBodyPart: quoted-printable encoding"},
      {"7bit", "a=3D", "a=3D", 3, "MIMEProcessBodyPart: 7 bit encoding"},
      {"7bitx", "SGVsbG8=", "SGVsbG8=", 3, "MIMEProcessBodyPart: 7 bit encoding"},
      {"8BIT", "\xC3\xA9", "\xC3\xA9", 3, "MIMEProcessBodyPart: 8 bit encoding"},
      {"binary", std::string("\0\1", 2), std::string("\0\1", 2), 3,
       "MIMEProcessBodyPart: binary encoding"},
      {"x-uuencode", "begin 644 a\n#86)C\nend\n", "abc", 3,
       "MIMEProcessBodyPart: uuencode encoding"},
      {"uuencode", "begin 644 a\n#86)C\nend\n", "abc", 3, "MIMEProcessBodyPart: uuencode encoding"},
      {"X-UUE", "begin 644 a\n#86)C\nend\n", "abc", 3, "MIMEProcessBodyPart: uuencode encoding"},
      {"x-uu", "begin 644 a\n", "begin 644 a\n", 4,
       "MIMEProcessBodyPart: unrecognized encoding=x-uu, assuming no encoding"},
      {nullptr, "SGVsbG8=", "SGVsbG8=", 4, "MIMEProcessBodyPart: no encoding, assuming 7bit"},
  };
  // The rows share one note, so row n leaves its index as child n - 1 and its handle as part n -
  // 1. The checks below depend on each row adding exactly one of both.
  int n = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.encoding ? r.encoding : "(none)");
    std::string file = dir / ("notes/00000001." + std::to_string(++n) + ".txt");
    NPDATA* part = MakePart("text", "plain", r.encoding, file, r.in);
    part->NPHEADERSetField(ev, kFieldContentId, "cid@x");
    // A capture for each row, so the message of an earlier row cannot satisfy the checks of this
    // one.
    LogCapture log(3);
    EXPECT_EQ(mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0), 0);
    EXPECT_TRUE(log.Has(r.message, r.level)) << log.Dump();
    // Level 5 is where failed writes and copies are reported, so an empty list shows the decoded
    // copy went through.
    EXPECT_TRUE(log.Texts(5).empty()) << log.Dump();
    EXPECT_EQ(ReadFile(file), r.out);
    EXPECT_EQ(TempFilesLeft(), 0u);
    // The fallback is written back to the part, so later readers find 7bit and not an absent
    // field.
    if (!r.encoding) {
      EXPECT_STREQ(part->NPHEADERQueryField(ev, kFieldEncoding), "7bit");
    }

    // The index describes the part and holds it; the note holds the index.
    ASSERT_EQ(note->VQOBJQueryChildCount(ev), n);
    // The cast also proves that the child is an SINDEX, whose file name is read below without its
    // directory.
    auto* index = dynamic_cast<SINDEX*>(note->VQOBJQueryChild(ev, n - 1));
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->INDEXQueryTypeCode(ev), IndexTypeSubType2Code("text", "plain"));
    EXPECT_STREQ(index->INDEXQueryType(ev), "text");
    EXPECT_STREQ(index->INDEXQuerySubtype(ev), "plain");
    EXPECT_EQ(index->SINDEXQueryFileName(ev), "00000001." + std::to_string(n) + ".txt");
    EXPECT_STREQ(index->INDEXQueryField(ev, 3), "cid@x");
    // The size is taken after decoding: the first row goes in as 10 bytes and is recorded as 5.
    EXPECT_EQ(index->INDEXQuerySize(ev), static_cast<long>(r.out.size()));
    EXPECT_EQ(index->VQOBJQueryFirstChild(ev), part);
    EXPECT_EQ(index->VQOBJQueryParentHandle(ev), noteHandle);
    EXPECT_EQ(part->VQOBJQueryParentHandle(ev), noteHandle);
    // The part came in with format 0. The call turned it into 1, with the file at its full path as
    // the data.
    EXPECT_EQ(part->NPDATAQueryFormat(ev), 1);
    EXPECT_STREQ(part->NPDATAQueryFile(ev, nullptr, nullptr), file.c_str());
    EXPECT_EQ(part->VQOBJQuerySession(ev), nullptr);

    // One handle is shared by three holders: the part, its index and the note handle's list of
    // parts. Comparing pointers shows that no second handle was made for the index.
    HANDLE* ph = part->VQOBJQueryHandle(ev);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(index->VQOBJQueryHandle(ev), ph);
    EXPECT_EQ(noteHandle->HANDLEQueryPart(ev, n - 1), ph);
    EXPECT_STREQ(ph->HANDLEQueryFileName(ev), file.c_str());
    EXPECT_TRUE(log.Has("MIMEProcessBodyPart: note part new handle=" + Hex(ph), 3));
    EXPECT_TRUE(log.Has(
        "MIMEProcessBodyPart: full body part file=" + file + ", full note file=" + notePath, 3))
        << log.Dump();
    EXPECT_TRUE(log.Has("MIMEProcessBodyPart: at exit pNote=" + Hex(note) +
                            ", pBodyPartIndex=" + Hex(index) + ", pPartData=" + Hex(part),
                        3));
  }
}

// A uuencoded part is decoded from its file; its begin line names the file
// where the part names none. Text without a begin line is kept as it stands.
TEST_F(MimeBodyPartTest, UuencodedPartIsDecodedAndNamedByItsBeginLine) {
  // The decoded column is 1 only where a begin line was found; a begin line without a name is
  // enough. The begin line's name is used only if the part has none, so mine.pdf wins over
  // report.pdf.
  const struct {
    const char* name;
    std::string in;
    const char* disposition;
    std::string out;
    long decoded;
    const char* attachmentName;
  } kRows[] = {
      {"named by the begin line", "begin 644 report.pdf\n#86)C\nend\n", nullptr, "abc", 1,
       "report.pdf"},
      {"the part's own name stays", "begin 644 report.pdf\n#86)C\nend\n",
       "attachment; filename=\"mine.pdf\"", "abc", 1, "mine.pdf"},
      {"a begin line without a name", "begin 644\n#86)C\nend\n", nullptr, "abc", 1, nullptr},
      {"no begin line", "#86)C\nend\n", nullptr, "#86)C\nend\n", 0, nullptr},
  };
  int n = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    std::string file = dir / ("notes/00000001." + std::to_string(++n) + ".bin");
    NPDATA* part = MakePart("application", "octet-stream", "x-uuencode", file, r.in);
    if (r.disposition != nullptr) part->NPDATASetDisposition(ev, r.disposition);
    LogCapture log(3);
    EXPECT_EQ(mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0), 0);
    EXPECT_EQ(ReadFile(file), r.out);
    EXPECT_EQ(part->NPDATAQueryDecoded(ev), r.decoded);
    // The encoding field keeps its text although the file is now plain. Whoever reads the part
    // later must ask NPDATAQueryDecoded, not the field, whether decoding is still to be done.
    EXPECT_STREQ(part->NPHEADERQueryField(ev, kFieldEncoding), "x-uuencode");
    EXPECT_STREQ(part->NPDATAQueryAttachmentName(ev), r.attachmentName);
    // Comparing two booleans checks both directions: the warning must appear when nothing was
    // decoded and must be absent when something was.
    EXPECT_EQ(log.Has("MIMEProcessBodyPart: no begin line in uuencoded body part file " + file +
                          "; kept as it stands",
                      4),
              r.decoded == 0)
        << log.Dump();
    EXPECT_EQ(TempFilesLeft(), 0u);
  }
}

TEST_F(MimeBodyPartTest, PartHandleKindFollowsTheTypeFlags) {
  const struct {
    const char* type;
    const char* subtype;
  } kRows[] = {{"text", "html"},
               {"image", "png"},
               {"message", "rfc822"},
               {"multipart", "mixed"},
               {"application", "pdf"}};
  int n = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::string(r.type) + "/" + r.subtype);
    std::string file = dir / ("notes/00000001." + std::to_string(++n) + ".bin");
    NPDATA* part = MakePart(r.type, r.subtype, "binary", file, "x");
    mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0);
    uint32_t flags = IndexTypeCode2Flags(IndexTypeSubType2Code(r.type, r.subtype));
    // The flag bytes are tested in a fixed order: bits 16 to 23 give kind 1, then bits 0 to 7 give
    // 2, then bits 8 to 15 give 3, and none gives 0. The order decides for a type with more than
    // one byte set.
    long kind = ((flags >> 16) & 0xff) ? 1 : (flags & 0xff) ? 2 : ((flags >> 8) & 0xff) ? 3 : 0;
    ASSERT_NE(part->VQOBJQueryHandle(ev), nullptr);
    EXPECT_EQ(part->VQOBJQueryHandle(ev)->HANDLEQueryKind(ev), kind);
  }
  // The table gives each kind at least once.
  std::vector<long> kinds;
  for (long i = 0; i < noteHandle->HANDLEQueryPartCount(ev); ++i)
    kinds.push_back(noteHandle->HANDLEQueryPart(ev, i)->HANDLEQueryKind(ev));
  // The loop takes its expected kind from the same flags table as the code under test. This fixed
  // list pins the result: text 2, image 3, message and multipart 1, application/pdf 0.
  EXPECT_EQ(kinds, (std::vector<long>{2, 3, 1, 1, 0}));
}

TEST_F(MimeBodyPartTest, ExistingPartHandleIsKept) {
  std::string file = dir / "notes/00000001.1.txt";
  NPDATA* part = MakePart("text", "plain", "7bit", file, "abc");
  // The part gets its handle before the call. Afterwards the count of part handles must still be
  // 1, and the index must share this handle instead of a new one.
  HANDLE* own = noteHandle->HANDLECreatePart(ev, file.c_str(), 2);
  part->VQOBJSetHandle(ev, own);
  LogCapture log(3);
  mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0);
  EXPECT_EQ(part->VQOBJQueryHandle(ev), own);
  EXPECT_EQ(noteHandle->HANDLEQueryPartCount(ev), 1);
  ASSERT_NE(OnlyIndex(), nullptr);
  EXPECT_EQ(OnlyIndex()->VQOBJQueryHandle(ev), own);
  EXPECT_TRUE(log.Has("MIMEProcessBodyPart: note part existing handle=" + Hex(own), 3));
  EXPECT_FALSE(log.HasPrefix("MIMEProcessBodyPart: note part new handle="));
}

TEST_F(MimeBodyPartTest, AnnouncesOnlyWhenAskedAndTheNoteHasASession) {
  // Without a server session: a session is made for the call, nothing announced.
  std::string f1 = dir / "notes/00000001.1.txt";
  mime->MIMEProcessBodyPart(ev, MakePart("text", "plain", "base64", f1, "YQ=="), f1.c_str(), 1);
  EXPECT_EQ(ReadFile(f1), "a");

  UseServerSession();
  // The counts add up over the rows because the session is shared: 0 after the first, 1 after the
  // second, 2 after the third. An announce value of 7 therefore counts as one announcement, not
  // seven.
  const struct {
    int32_t announce;
    long notified;
  } kRows[] = {{0, 0}, {1, 1}, {7, 2}};
  // Starts at 1 because the part processed without a session is already child 0 of the note.
  int n = 1;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.announce);
    std::string file = dir / ("notes/00000001." + std::to_string(++n) + ".txt");
    NPDATA* part = MakePart("text", "plain", "base64", file, "YQ==");
    mime->MIMEProcessBodyPart(ev, part, file.c_str(), r.announce);
    EXPECT_EQ(session->SESSIONQueryNotifyCount(ev), r.notified);
    EXPECT_EQ(ReadFile(file), "a");
    EXPECT_EQ(part->VQOBJQuerySession(ev), session);
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, n - 1));
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->VQOBJQuerySession(ev), session);
  }
}

TEST_F(MimeBodyPartTest, EncodedFileIsKeptWhenNoDecodedCopyCanTakeItsPlace) {
  // The first open is the part's own file and the second is the temporary file for the decoded
  // bytes. Levels differ too: failing to open logs 4, while failing to write or copy logs 5.
  const struct {
    const char* name;
    PlatformFaults faults;
    int level;
    std::string prefix;
  } kRows[] = {
      {"body part file cannot be opened",
       {.failFileOpenNth = 1},
       4,
       "MIMEProcessBodyPart: can't open body part file "},
      {"decoded file cannot be opened",
       {.failFileOpenNth = 2},
       4,
       "MIMEProcessBodyPart: can't open unencoded body part file "},
      {"no temporary name",
       {.failTempDir = 1},
       4,
       "MIMEProcessBodyPart: can't open unencoded body part file (null)"},
      {"decoded bytes cannot be written",
       {.failFileWriteNth = 1},
       5,
       "MIMEProcessBodyPart: can't write unencoded body part file "},
      {"copy into the store fails",
       {.failStoreCopyNth = 1},
       5,
       "MIMEProcessBodyPart: can't copy unencoded body part file="},
  };
  int n = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    std::string file = dir / ("notes/00000001." + std::to_string(++n) + ".txt");
    NPDATA* part = MakePart("text", "plain", "base64", file, "SGVsbG8=\n");
    // Taken before the faults are set and compared after the call, so a file left open on any of
    // the failure paths shows up.
    int openBefore = FileQueryOpenCount();
    LogCapture log(3);
    // Faults cover the one call only. MakePart has already written the file, and ReadFile below
    // runs with them cleared, so neither can meet the fault meant for the decoder.
    PlatformSetFaults(&r.faults);
    EXPECT_EQ(mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0), 0);
    PlatformSetFaults(nullptr);
    // Only the prefix is compared because some of these messages go on with a name that the test
    // does not know.
    EXPECT_TRUE(log.HasPrefix(r.prefix, r.level)) << log.Dump();
    EXPECT_EQ(ReadFile(file), "SGVsbG8=\n");
    EXPECT_EQ(TempFilesLeft(), 0u);
    EXPECT_EQ(FileQueryOpenCount(), openBefore);
    // The part is still recorded, with the encoded file as its data.
    ASSERT_EQ(note->VQOBJQueryChildCount(ev), n);
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, n - 1));
    ASSERT_NE(index, nullptr);
    // 9 is the encoded length, 8 characters and the newline. A size of 5 would describe decoded
    // text that never reached the file.
    EXPECT_EQ(index->INDEXQuerySize(ev), 9);
    EXPECT_STREQ(part->NPDATAQueryFile(ev, nullptr, nullptr), file.c_str());
  }
}

TEST_F(MimeBodyPartTest, UnknownDataFormatGivesSizeZero) {
  std::string file = dir / "notes/00000001.1.txt";
  NPDATA* part = MakePart("text", "plain", "7bit", file, "abc");
  // Set before the call, as a part that already has a nonzero format is not switched to the file
  // format. The part still gets its index, only with size 0 and a warning.
  part->NPDATASetFormat(ev, 5);
  LogCapture log(3);
  mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0);
  EXPECT_TRUE(log.Has("MIMEProcessBodyPart: unknown body part format=5", 4));
  ASSERT_NE(OnlyIndex(), nullptr);
  EXPECT_EQ(OnlyIndex()->INDEXQuerySize(ev), 0);
}

TEST_F(MimeBodyPartTest, FileFormatSizeComesFromTheStore) {
  std::string file = dir / "notes/00000001.1.txt";
  NPDATA* part = MakePart("text", "plain", "7bit", file, "abcdef");
  // Here the part names its file before the call and so arrives in file format already. The size
  // of 6 is the length of the file in the store.
  part->NPDATASetFileName(ev, file.c_str());
  LogCapture log(3);
  mime->MIMEProcessBodyPart(ev, part, file.c_str(), 0);
  EXPECT_TRUE(log.Has("MIMEProcessBodyPart: body part format=file; name=" + file, 3));
  ASSERT_NE(OnlyIndex(), nullptr);
  EXPECT_EQ(OnlyIndex()->INDEXQuerySize(ev), 6);
}

TEST_F(MimeBodyPartTest, NoteComesFromADispatchedQueryNote) {
  class Redirect : public MIME {
   public:
    NOTE* MIMEQueryNote(Environment*) noexcept override { return target; }
    NOTE* target = nullptr;
  };
  NOTE other;
  // Never given a note by MIMEInitialize, so the index can reach the other note only through the
  // overridden MIMEQueryNote. The fixture's note must stay without children.
  Redirect m;
  m.target = &other;
  std::string file = dir / "notes/00000001.1.txt";
  m.MIMEProcessBodyPart(ev, MakePart("text", "plain", "7bit", file, "x"), file.c_str(), 0);
  EXPECT_EQ(other.VQOBJQueryChildCount(ev), 1);
  EXPECT_EQ(note->VQOBJQueryChildCount(ev), 0);
  m.target = nullptr;
}

}  // namespace

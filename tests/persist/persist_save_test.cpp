// Saving a parsed note: part files beside the note, the burst note file, the
// records, reading them back, and parsing the burst note again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "persist_support.h"

namespace persisttest {
namespace {

// Two leaf parts between a preamble and an epilogue. The line end before a delimiter belongs to
// the delimiter, so the first part is "Hello" with no newline, and "AAECA/8=" decodes to the five
// bytes 00 01 02 03 FF.
const char kReport[] =
    "From: Alice <alice@example.org>\n"
    "To: Bob <bob@example.org>, carol@example.org\n"
    "Subject: Report\n"
    "Date: Thu, 31 Dec 2026 04:00:00 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "preamble\n"
    "--abc\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-ID: <part2@example.org>\n"
    "Content-Description: The report\n"
    "\n"
    "AAECA/8=\n"
    "--abc--\n"
    "epilogue\n";

// No multipart here: the body runs to the end of the file, so its last newline is part content.
// "=E9" becomes one byte and the "=" at the line end joins the two lines.
const char kSingle[] =
    "From: a@example.org\n"
    "Subject: one part\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9 au lait=\n"
    " et plus\n";

// The last line looks like a delimiter, but no boundary is declared, so it has to stay text within
// the single part.
const char kNoContentType[] =
    "From: a@example.org\n"
    "Subject: plain old mail\n"
    "\n"
    "Just text.\n"
    "--not a boundary\n";

// The count expected is three, the leaves plain, html and tail: the two multipart containers are
// not counted, and "This is nested." is only the inner preamble.
const char kNested[] =
    "From: a@example.org\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\n"
    "\n"
    "This is nested.\n"
    "--inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "plain\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>html</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "tail\n"
    "--outer--\n";

// The multipart type names no boundary, its two delimiter lines differ, and no close delimiter
// follows. Two parts are still expected.
const char kMixedNoBoundary[] =
    "From: a@example.org\n"
    "Content-Type: multipart/mixed\n"
    "\n"
    "--x\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--y\n"
    "Content-Type: image/gif\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "R0lGODlhAQABAAAAACw=\n";

// CR LF line ends, a boundary that needs its quotes because of the "=", and a filename parameter
// of the message's own, which must stay apart from the filename that the store writes into a burst
// part header.
const char kCrlf[] =
    "From: a@example.org\r\n"
    "Content-Type: multipart/related; boundary=\"=_q\"\r\n"
    "\r\n"
    "--=_q\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<b>caf=C3=A9</b>\r\n"
    "line two\r\n"
    "--=_q\r\n"
    "Content-Type: text/plain; filename=\"notes.txt\"; format=flowed\r\n"
    "\r\n"
    "attached\r\n"
    "--=_q--\r\n";

// A type without "/" is read without parameters: the boundary it gains must
// still be found.
const char kTypeWithoutSlash[] =
    "From: a@example.org\n"
    "Content-Type: text; charset=us-ascii\n"
    "\n"
    "odd type\n";

// Asks the same type table as the store, so the expected file names hold whatever extension it
// gives. The returned string is the caller's to free, hence the copy first.
std::string Ext(const char* type, const char* subtype) {
  char* e = IndexTypeSubType2Ext(type, subtype);
  std::string out = Str(e);
  free(e);
  return out;
}

TEST(PersistSave, PartFilesMoveBesideTheNoteAndTheNoteIsBurst) {
  Store store;
  // Other files may already lie in the temporary directory, so the test compares before and after
  // instead of expecting it empty.
  std::vector<std::string> tempBefore = TempFiles();
  int32_t count = 0;
  long rc = -1;
  NOTE* note = store.Burst(kReport, &count, &rc);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(rc, 0);
  // Names are relative to the notes directory and in sorted order: note 1 lives in subdirectory
  // 01, with the part number between the eight-digit id and the extension.
  EXPECT_EQ(store.Files(), (std::vector<std::string>{"01/00000001.1." + Ext("text", "plain"),
                                                     "01/00000001.2." + Ext("application", "pdf"),
                                                     "01/00000001.msg"}));
  EXPECT_EQ(TempFiles(), tempBefore) << "the parse's part files are moved, not copied";

  std::vector<PartView> parts = PartsOf(note);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].bytes, "Hello");
  // The length is given because the content starts with a NUL, at which a plain literal would end.
  EXPECT_EQ(parts[1].bytes, std::string("\x00\x01\x02\x03\xff", 5));
  for (auto& p : parts) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(p.file.rfind(store.NoteDir(1) + "/00000001.", 0), 0u) << p.file;
    // Three places name the part file and must agree: the data object and its handle by full path,
    // the index by bare name. The index also carries the size of the decoded bytes, 5 for the PDF
    // part, not that of the base64 text.
    EXPECT_EQ(p.handleFile, p.file);
    EXPECT_EQ(p.indexFile, p.file.substr(p.file.rfind('/') + 1));
    EXPECT_EQ(p.indexSize, static_cast<long>(p.bytes.size()));
  }

  std::string burst = ReadFile(store.NoteDir(1) + "/00000001.msg");
  EXPECT_EQ(burst.rfind("From: Alice <alice@example.org>\nTo: Bob", 0), 0u) << burst;
  EXPECT_EQ(burst.find("Hello"), std::string::npos) << "no part bytes stay in the note";
  // The store's filename comes first and the message's own name parameter is kept after it. The
  // encoding reads binary, not base64, because the part file already holds decoded bytes; a later
  // parse must not decode them again.
  EXPECT_NE(burst.find("Content-Type: application/pdf; filename=\"" + parts[1].indexFile +
                       "\"; name=\"r.pdf\"\nContent-Transfer-Encoding: binary\n"
                       "Content-ID: <part2@example.org>\nContent-Description: The report\n"),
            std::string::npos)
      << burst;
  // After the close delimiter only the store's own line about the note.
  const std::size_t close = burst.rfind("\n--abc--\n");
  ASSERT_NE(close, std::string::npos) << burst;
  const std::string facts = std::string(kMailStoreNoteField) + " 1";
  // The 9 is the length of "\n--abc--\n", so the comparison starts right after the close
  // delimiter, where the epilogue of the message would otherwise stand.
  EXPECT_EQ(burst.compare(close + 9, facts.size(), facts), 0) << burst;
  // The first newline after the close delimiter has to be the last byte of the file: exactly one
  // line follows, and it is terminated.
  EXPECT_EQ(burst.find('\n', close + 9), burst.size() - 1) << burst;
  krtFree(note);
}

TEST(PersistSave, SavingAgainGivesTheSameFilesAndRecords) {
  Store store;
  NOTE* note = store.Burst(kSingle);
  ASSERT_NE(note, nullptr);
  // Snapshots of all that the first save wrote: note file, file list and records. The loop below
  // saves the same object again without a parse between, so anything appended, renamed or inserted
  // twice shows up against them.
  std::string file = ReadFile(Store::NoteFile(note));
  std::vector<std::string> files = store.Files();
  NOTE* stored = store.Open(1);
  ASSERT_NE(stored, nullptr);
  std::string records = Describe(stored);
  krtFree(stored);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(ReadFile(Store::NoteFile(note)), file);
  EXPECT_EQ(store.Files(), files);
  stored = store.Open(1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Describe(stored), records);
  krtFree(stored);
  krtFree(note);
}

TEST(PersistSave, AStoredNoteReadsBackInTheShapeOfTheParse) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  NOTE* stored = store.Open(1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Describe(stored), Describe(note));
  EXPECT_EQ(stored->NOTEQueryId(Ev()), 1);
  EXPECT_EQ(Store::NoteFile(stored), store.NoteDir(1) + "/00000001.msg");
  // A display name comes back in quotes though the message had none; an address without a name
  // stays bare.
  EXPECT_EQ(AddressesOf(stored, kListTo),
            (std::vector<std::string>{"\"Bob\" <bob@example.org>", "carol@example.org"}));
  // The parts hang under the note as a parse leaves them: index, then data
  // with a handle under the note's handle.
  auto* index = dynamic_cast<SINDEX*>(stored->VQOBJQueryFirstChild(Ev()));
  // The casts give null for an object of another class, so each assertion guards the calls that
  // follow it.
  ASSERT_NE(index, nullptr);
  auto* data = dynamic_cast<SNPDATA*>(index->VQOBJQueryFirstChild(Ev()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->NPDATAQueryFormat(Ev()), 1);
  EXPECT_EQ(data->VQOBJQueryParentHandle(Ev()), stored->VQOBJQueryHandle(Ev()));
  // Index and data share one handle object; this compares pointers, not file names.
  EXPECT_EQ(index->VQOBJQueryHandle(Ev()), data->VQOBJQueryHandle(Ev()));
  EXPECT_EQ(std::string(index->INDEXQueryType(Ev())), "text");
  // Only note 1 was stored: an unknown id gives null.
  EXPECT_EQ(store.Open(2), nullptr);
  krtFree(stored);
  krtFree(note);
}

// The parts member is the number that both the first parse and the parse of the burst note must
// return.
struct Shape {
  const char* name;
  const char* message;
  int parts;
};

class PersistReparse : public ::testing::TestWithParam<Shape> {};

// Bursts a message, then parses the resulting note file through a second object with the same id,
// and compares the two. The first object stays alive until the end but is not used for the second
// parse.
TEST_P(PersistReparse, TheBurstNoteParsesToTheSamePartsAsBurstParts) {
  Store store;
  int32_t count = 0;
  testsupport::LogCapture log(4);
  NOTE* first = store.Burst(GetParam().message, &count);
  ASSERT_NE(first, nullptr);
  // Warnings the message itself provokes may come again, so they are set aside, and the log is
  // cleared to hold only those of the second parse and save.
  std::vector<std::string> firstWarnings = log.Texts();
  log.Clear();
  ASSERT_EQ(count, GetParam().parts);
  std::vector<PartView> before = PartsOf(first);
  std::vector<std::string> files = store.Files();
  std::string noteFile = Store::NoteFile(first);
  std::string burst = ReadFile(noteFile);

  NOTE* again = Store::Reopen(first->NOTEQueryId(Ev()), noteFile);
  // The count must match although the note file no longer holds part content, only headers that
  // name the part files.
  EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), count);
  EXPECT_EQ(again->VQOBJSave(Ev()), 0);
  // The burst form itself gives the parse nothing to warn about.
  for (const std::string& w : log.Texts())
    EXPECT_NE(std::find(firstWarnings.begin(), firstWarnings.end(), w), firstWarnings.end()) << w;
  std::vector<PartView> after = PartsOf(again);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FileQueryEqualNames(after[i].file.c_str(), before[i].file.c_str()), 1)
        << after[i].file << " / " << before[i].file;
    EXPECT_EQ(after[i].bytes, before[i].bytes) << "decoded once only";
    // The part as the message gave it, not as its burst header writes it:
    // the transfer encoding as received, the parameters without the store's
    // name of the file.
    for (long f : {kFieldType, kFieldSubtype, kFieldContentId, kFieldDescription, kFieldEncoding})
      EXPECT_EQ(after[i].fields[f], before[i].fields[f]) << "field " << f;
    EXPECT_EQ(after[i].params, before[i].params);
    EXPECT_EQ(after[i].decoded, before[i].decoded);
  }
  EXPECT_EQ(store.Files(), files) << "the parts were found, not made again";
  EXPECT_EQ(ReadFile(noteFile), burst) << "saving the parse again writes the same note";

  // Each part's header is found in the burst note by its file.
  for (auto& p : after) {
    SCOPED_TRACE(p.file);
    // The probe starts without header fields. Its handle has to be set before MIMEParseNotePart,
    // since the part file it names is what selects the header in the burst note.
    NPDATA* probe = dynamic_cast<NPDATA*>(SNPDATANewClass(0, 0)->krtNewInstance(Ev()));
    HANDLE* h = again->VQOBJQueryHandle(Ev())->HANDLECreatePart(Ev(), p.file.c_str(), 0);
    probe->VQOBJSetHandle(Ev(), h);
    EXPECT_EQ(MIMEParseNotePart(again->VQOBJQueryHandle(Ev()), probe), 0);
    EXPECT_EQ(Str(probe->NPHEADERQueryField(Ev(), kFieldType)), p.fields[kFieldType]);
    EXPECT_EQ(Str(probe->NPHEADERQueryField(Ev(), kFieldSubtype)), p.fields[kFieldSubtype]);
    // The header says what the file holds: a decoded part's file is binary.
    EXPECT_EQ(Str(probe->NPHEADERQueryField(Ev(), kFieldEncoding)),
              p.decoded != 0 ? "binary" : p.fields[kFieldEncoding]);
    krtFree(probe);
  }
  krtFree(again);
  krtFree(first);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PersistReparse,
    ::testing::Values(Shape{"multipart", kReport, 2}, Shape{"single", kSingle, 1},
                      Shape{"nocontenttype", kNoContentType, 1}, Shape{"nested", kNested, 3},
                      Shape{"mixednoboundary", kMixedNoBoundary, 2}, Shape{"crlf", kCrlf, 2},
                      Shape{"typewithoutslash", kTypeWithoutSlash, 1}),
    [](const auto& shape) { return std::string(shape.param.name); });

TEST(PersistSave, ASinglePartNoteGainsABoundaryOnce) {
  Store store;
  NOTE* note = store.Burst(kSingle);
  ASSERT_NE(note, nullptr);
  std::vector<PartView> parts = PartsOf(note);
  ASSERT_EQ(parts.size(), 1u);
  // Decoded content: the soft line break is gone and the final newline stays, as no delimiter
  // follows it in the message.
  EXPECT_EQ(parts[0].bytes, "caf\xe9 au lait et plus\n");
  AVP* b = note->NPHEADERQueryList(Ev(), kListParameters)->AVPLISTFind(Ev(), "boundary");
  ASSERT_NE(b, nullptr);
  // The generated value is copied out, to be searched for in the file and compared with the
  // boundaries of later notes.
  std::string boundary = Str(dynamic_cast<AVPSTR*>(b)->AVPSTRQueryValue(Ev()));
  std::string file = ReadFile(Store::NoteFile(note));
  // The field keeps its received text, with charset unquoted, and the boundary is appended to it.
  // The type stays text/plain rather than becoming multipart.
  EXPECT_NE(
      file.find("Content-Type: text/plain; charset=iso-8859-1; boundary=\"" + boundary + "\"\n"),
      std::string::npos)
      << file;
  // The part header is written anew: the store's filename comes first, charset is now quoted, and
  // the encoding is binary for the decoded file.
  EXPECT_NE(
      file.find("\n--" + boundary + "\nContent-Type: text/plain; filename=\"" + parts[0].indexFile +
                "\"; charset=\"iso-8859-1\"\nContent-Transfer-Encoding: binary\n"),
      std::string::npos)
      << file;
  EXPECT_NE(file.find("\n--" + boundary + "--\n" + kMailStoreNoteField), std::string::npos) << file;
  // The boundary comes from the note's header: the same message gets the
  // same one, another header another one.
  for (const std::string& m : {std::string(kSingle), "X-Other: 1\n" + std::string(kSingle)}) {
    // These become notes 2 and 3 of the same store, so an equal boundary for the first also shows
    // that the note id does not enter into it.
    NOTE* other = store.Burst(m);
    ASSERT_NE(other, nullptr);
    AVP* b2 = other->NPHEADERQueryList(Ev(), kListParameters)->AVPLISTFind(Ev(), "boundary");
    ASSERT_NE(b2, nullptr);
    // Equality is itself compared with a bool: true is required for the unchanged message, false
    // for the one with the extra X-Other line.
    EXPECT_EQ(Str(dynamic_cast<AVPSTR*>(b2)->AVPSTRQueryValue(Ev())) == boundary,
              m == std::string(kSingle))
        << m;
    krtFree(other);
  }
  krtFree(note);
}

// The header is complete but the body is empty, so there is no part to move. The file must stay
// byte for byte as imported, without a boundary or the store's own line at its end.
TEST(PersistSave, ANoteWithoutPartsKeepsItsFileAndGetsItsRecords) {
  Store store;
  const char text[] = "From: a@example.org\nSubject: empty\n\n";
  NOTE* note = store.Burst(text);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(ReadFile(Store::NoteFile(note)), text);
  NOTE* stored = store.Open(1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Str(stored->NPHEADERQueryField(Ev(), kFieldSubject)), "empty");
  EXPECT_EQ(stored->VQOBJQueryChildCount(Ev()), 0);
  krtFree(stored);
  krtFree(note);
}

// The save still succeeds and is counted, but the directory afterwards holds just the original
// file: no part files and no records.
TEST(PersistSave, ANoteOutsideAStoreIsLeftAlone) {
  TempDir dir;
  std::string path = dir / "loose.msg";
  WriteFile(path, kSingle);
  NOTE* note = Store::Reopen(0, path);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_EQ(note->VQOBJQuerySaveCount(), 1);
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"loose.msg"});
  krtFree(note);
}

// Texts that a careless store would cut, split, quote or refuse.
const std::string kHostile[] = {
    "\"quoted\" and 'single' and \\ backslash",
    "semi;colons; a=b; c=\"d\"",
    std::string("8-bit \xff\xfe\xc3\x28 \x80 bytes"),
    std::string(200000, 'x') + "end",
    "line\nbreak\r\nand a CR\r",
    "Robert'); DROP TABLE notes;--",
    "%s%n%x%08d",
    "--abc--",
};

TEST(PersistSave, HeaderTextsAreStoredExactlyWhateverBytesTheyHold) {
  for (const std::string& text : kHostile) {
    // Shortened because one of the texts is over 200000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    // A fresh store for each text, so that the note always gets id 1, which the calls below rely
    // on.
    Store store;
    NOTE* note = store.Import("From: a@example.org\nSubject: x\n\nbody\n");
    ASSERT_NE(note, nullptr);
    // From here the fields a parse would fill are set by hand, so the texts reach the save whole
    // instead of as a parser would split or trim them.
    note->NPHEADERSetField(Ev(), kFieldType, "multipart");
    note->NPHEADERSetField(Ev(), kFieldSubtype, "mixed");
    note->NPHEADERSetField(Ev(), kFieldFullHeader, "From: a@example.org\nSubject: x\n");
    for (long f : {kFieldContentId, kFieldDescription, kFieldSubject, kFieldSensitivity,
                   kFieldImportance, kFieldUnknown})
      note->NPHEADERSetField(Ev(), f, text.c_str());
    // The text serves as both name and value, so neither side of the pair may be treated as a
    // plain token.
    note->NPHEADERAddItem(Ev(), kListParameters,
                          AVPSTRNewClass(0, 0)->AVPSTRCreate(Ev(), text.c_str(), text.c_str()));
    // The two addresses carry the text in different places, the first argument here and the last
    // one below, with null for the rest in the second.
    note->NPHEADERAddItem(Ev(), kListFrom,
                          new VQADDR(text.c_str(), "local", "example.org", nullptr));
    note->NPHEADERAddItem(Ev(), kListCc, new VQADDR(nullptr, nullptr, nullptr, text.c_str()));
    note->NOTESetFlags(Ev(), 0x80070700u);
    // Set by hand to match the one part added next, since no parse has counted it.
    note->NOTESetPartCount(Ev(), 1);
    // The content begins with a NUL and has an explicit length of 3. The text goes into a
    // parameter value, a parameter name and the last member.
    AddPart(note, {"application",
                   "octet-stream",
                   "base64",
                   std::string("\0\1\2", 3),
                   {{"name", text}, {"x-" + text, "v"}},
                   text});
    ASSERT_EQ(note->VQOBJSave(Ev()), 0);
    NOTE* stored = store.Open(1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Describe(stored), Describe(note));
    // Checked against the source text too: the comparison above would also pass if the note in
    // memory had already cut it.
    EXPECT_EQ(Str(stored->NPHEADERQueryField(Ev(), kFieldSubject)), text);
    krtFree(stored);

    // Whatever the texts did to the burst note, it still parses to its part.
    std::string noteFile = Store::NoteFile(note);
    NOTE* again = Store::Reopen(1, noteFile);
    // Only the part count and the bytes are required of this parse. The header texts are not
    // compared, as a burst header cannot carry all of them unchanged; the records do that.
    EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), 1);
    std::vector<PartView> parts = PartsOf(again);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].bytes, std::string("\0\1\2", 3));
    krtFree(again);
    krtFree(note);
  }
}

TEST(PersistList, ListsEveryNoteFromTheRecords) {
  Store store;
  // A braced list is evaluated left to right, so the notes get ids 1, 2 and 3 in this order.
  std::vector<NOTE*> notes = {store.Burst(kReport), store.Burst(kSingle),
                              store.Burst(kNoContentType)};
  struct Row {
    long id;
    std::string file, date, from, subject;
    long parts;
  };
  std::vector<Row> rows;
  // The lambda captures nothing, so it converts to a plain function pointer, and the rows travel
  // through ctx. Each text is copied into the row during the call, so no pointer from the summary
  // is kept.
  auto collect = [](const StoreNoteSummary* s, void* ctx) {
    static_cast<std::vector<Row>*>(ctx)->push_back(
        {s->id, Str(s->noteFile), Str(s->date), Str(s->from), Str(s->subject), s->partCount});
  };
  EXPECT_EQ(MailStoreListNotes(Ev(), store.session(), collect, &rows), 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].file, store.NoteDir(1) + "/00000001.msg");
  EXPECT_EQ(rows[0].date, "Thu, 31 Dec 2026 04:00:00 +0000");
  EXPECT_EQ(rows[0].from, "\"Alice\" <alice@example.org>");
  EXPECT_EQ(rows[0].subject, "Report");
  EXPECT_EQ(rows[0].parts, 2);
  // The second message has no Date field; its absence is reported as such, not as an empty text.
  EXPECT_EQ(rows[1].date, "<unset>");
  EXPECT_EQ(rows[2].id, 3);
  EXPECT_EQ(rows[2].parts, 1);
  for (NOTE* n : notes) krtFree(n);

  // The session points at a directory that was not created: listing gives zero notes and opening
  // gives null.
  TempDir empty;
  SSESSION bare((empty.path() + "/none").c_str());
  EXPECT_EQ(MailStoreListNotes(Ev(), &bare, collect, &rows), 0);
  EXPECT_EQ(bare.MailStoreOpenNote(Ev(), 1), nullptr);
}

}  // namespace
}  // namespace persisttest

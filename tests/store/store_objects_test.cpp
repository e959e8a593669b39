// Store objects in memory: headers with their fields and lists, items and
// addresses, part data, indexes and their links to the note, handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

// Builds store objects by hand, on the stack or through their class objects, and checks what they
// return, copy and own. Texts given to a setter are copied, so the tests spoil or reuse their own
// strings afterwards. An object that a list, note or handle has accepted is left to its owner; the
// tests free only roots, lone objects and refused items. Most tests stay in memory, while those on
// part data, dropped part files and the class tree use real paths in temporary directories. The
// calls share the global environment returned here.
Environment* Ev() { return krtGetGlobalEnvironment(); }

// Takes over newText and releases it with std::free, so pass only a text allocated for the caller,
// not a pointer into an object. Null becomes "<null>", which keeps it apart from an empty text in
// a comparison.
std::string Text(char* newText) {
  std::string s = newText != nullptr ? newText : "<null>";
  std::free(newText);
  return s;
}

}  // namespace

TEST(StoreHeader, FieldsKeepCopiesAndNullClears) {
  Environment* ev = Ev();
  NPHEADER h;
  // Field numbers run from 0 to kFieldCount - 1, and in a new header each of them reads as null.
  for (long f = 0; f < NPHEADER::kFieldCount; ++f) EXPECT_EQ(h.NPHEADERQueryField(ev, f), nullptr);

  std::string value = "text/plain";
  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldType, value.c_str()), 0);
  value[0] = 'X';  // the header holds its own copy
  EXPECT_STREQ(h.NPHEADERQueryField(ev, kFieldType), "text/plain");
  // A longer text and then a shorter one: the length of 5 below shows that it follows the new text
  // and not the room left by the old one.
  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldType, "a much longer replacement text than before"), 0);
  EXPECT_STREQ(h.NPHEADERQueryField(ev, kFieldType), "a much longer replacement text than before");
  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldType, "short"), 0);
  EXPECT_EQ(h.NPHEADERQueryFieldLength(ev, kFieldType), 5);

  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldType, nullptr), 0);
  EXPECT_EQ(h.NPHEADERQueryField(ev, kFieldType), nullptr);  // cleared reads as never set
  EXPECT_EQ(h.NPHEADERQueryFieldLength(ev, kFieldType), 0);
  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldSubject, ""), 0);
  EXPECT_STREQ(h.NPHEADERQueryField(ev, kFieldSubject), "");  // empty is set, not absent

  // The header's own text given back to it (a caller re-setting a field).
  ASSERT_EQ(h.NPHEADERSetField(ev, kFieldDescription, "Subject: hello"), 0);
  // The + 9 skips "Subject: ", so the source lies inside the very text being replaced. The setter
  // has to copy it before it releases or overwrites the old text.
  ASSERT_EQ(
      h.NPHEADERSetField(ev, kFieldDescription, h.NPHEADERQueryField(ev, kFieldDescription) + 9),
      0);
  EXPECT_STREQ(h.NPHEADERQueryField(ev, kFieldDescription), "hello");

  // Both ends of the range are tried. 12 has to stay outside the valid numbers, so this list must
  // change if new fields ever reach it.
  for (long bad : {-1L, 12L, 1000L}) {
    EXPECT_EQ(h.NPHEADERSetField(ev, bad, "x"), -1) << bad;
    EXPECT_EQ(h.NPHEADERQueryField(ev, bad), nullptr) << bad;
    EXPECT_EQ(h.NPHEADERAppendField(ev, bad, "x"), -1) << bad;
  }
}

TEST(StoreHeader, AppendFieldAccumulatesBigTexts) {
  Environment* ev = Ev();
  NPHEADER h;
  ASSERT_EQ(h.NPHEADERAppendField(ev, kFieldFullHeader, "Received: a\n"), 0);  // unset: as set
  std::string expected = "Received: a\n";
  std::string line(77, 'r');
  line += "\n";
  for (int i = 0; i < 20000; ++i) {  // about 1.5 MB of header
    ASSERT_EQ(h.NPHEADERAppendField(ev, kFieldFullHeader, line.c_str()), 0);
    expected += line;
  }
  // 12 bytes of the first line and 20000 lines of 78 make 1560012, far beyond what a 16-bit length
  // could hold.
  EXPECT_EQ(h.NPHEADERQueryFieldLength(ev, kFieldFullHeader), static_cast<long>(expected.size()));
  EXPECT_EQ(std::string(h.NPHEADERQueryField(ev, kFieldFullHeader)), expected);

  // Appending the field to itself (the source moves when the field grows).
  NPHEADER self;
  self.NPHEADERSetField(ev, kFieldUnknown, "abc");
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(
        self.NPHEADERAppendField(ev, kFieldUnknown, self.NPHEADERQueryField(ev, kFieldUnknown)), 0);
  // Each append doubles the text: 3 characters become 6, then 12, and after ten rounds 3 * 1024 =
  // 3072.
  EXPECT_EQ(self.NPHEADERQueryFieldLength(ev, kFieldUnknown), 3 * 1024);
  // A source pointer left behind in a moved buffer would show up as characters other than these
  // three.
  EXPECT_EQ(std::string(self.NPHEADERQueryField(ev, kFieldUnknown)).find_first_not_of("abc"),
            std::string::npos);
  // Null appends nothing and still succeeds, whereas setting a field to null clears it.
  EXPECT_EQ(self.NPHEADERAppendField(ev, kFieldUnknown, nullptr), 0);
  EXPECT_EQ(self.NPHEADERQueryFieldLength(ev, kFieldUnknown), 3 * 1024);
}

TEST(StoreHeader, ListsWalkInOrderAndFindIgnoresCase) {
  Environment* ev = Ev();
  M_AVPSTR* avpstr = AVPSTRNewClass(0, 0);
  ASSERT_NE(avpstr, nullptr);
  NPHEADER h;
  // The boundary name stands twice in different case, so the rows below can tell that a search
  // ignores case and stops at the first match.
  const char* names[] = {"charset", "BOUNDARY", "name", "Boundary"};
  const char* values[] = {"us-ascii", "first", "a.txt", "second"};
  for (int i = 0; i < 4; ++i) {
    AVPSTR* item = avpstr->AVPSTRCreate(ev, names[i], values[i]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->krtGetClass(), avpstr);
    ASSERT_EQ(h.NPHEADERAddItem(ev, kListParameters, item), 0);
  }
  EXPECT_EQ(h.NPHEADERQueryItemCount(ev, kListParameters), 4);
  std::vector<std::string> walked;
  for (VQOBJ* it = h.NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = h.NPHEADERQueryNextItem(ev, kListParameters, it))
    walked.push_back(static_cast<AVPSTR*>(it)->AVPSTRQueryValue(ev));
  // The walk keeps the order of adding and gives both boundary items; a repeated name neither
  // replaces nor merges.
  EXPECT_EQ(walked, (std::vector<std::string>{"us-ascii", "first", "a.txt", "second"}));

  AVPLIST* params = h.NPHEADERQueryList(ev, kListParameters);
  ASSERT_NE(params, nullptr);
  struct Row {
    const char* name;
    const char* value;  // null: not found
  } rows[] = {{"boundary", "first"},
              {"CHARSET", "us-ascii"},
              {"Name", "a.txt"},
              {"boundar", nullptr},
              {"", nullptr}};
  // "boundar" is only the start of a listed name and must not match, and neither must an empty
  // name.
  for (const Row& r : rows) {
    AVP* found = params->AVPLISTFind(ev, r.name);
    if (r.value == nullptr) {
      EXPECT_EQ(found, nullptr) << r.name;
    } else {
      ASSERT_NE(found, nullptr) << r.name;
      // The list hands out the base type AVP. The static_cast holds because this test put nothing
      // but AVPSTR items into the list.
      EXPECT_STREQ(static_cast<AVPSTR*>(found)->AVPSTRQueryValue(ev), r.value) << r.name;
    }
  }
  EXPECT_EQ(params->AVPLISTFind(ev, nullptr), nullptr);
  auto* b = static_cast<AVPSTR*>(params->AVPLISTFind(ev, "boundary"));
  // The search returns the listed item itself and not a copy, so the new value shows up when the
  // list is walked again, at the second place.
  ASSERT_EQ(b->AVPSTRSetValue(ev, "replaced"), 0);
  EXPECT_STREQ(static_cast<AVPSTR*>(h.NPHEADERQueryFirstItem(ev, kListParameters)->vqListNext)
                   ->AVPSTRQueryValue(ev),
               "replaced");

  // Bad list numbers and items already listed are refused; the caller keeps them.
  AVPSTR* spare = avpstr->AVPSTRCreate(ev, "x", nullptr);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->AVPSTRQueryValue(ev), nullptr);
  EXPECT_EQ(h.NPHEADERAddItem(ev, 7, spare), -1);
  EXPECT_EQ(h.NPHEADERAddItem(ev, -1, spare), -1);
  // An item carries its own link, vqListNext, so listing it a second time would overwrite that
  // link and damage the chain.
  EXPECT_EQ(h.NPHEADERAddItem(ev, kListParameters, h.NPHEADERQueryFirstItem(ev, kListParameters)),
            -1);
  EXPECT_EQ(h.NPHEADERAddItem(ev, kListParameters, nullptr), -1);
  EXPECT_EQ(h.NPHEADERQueryItemCount(ev, kListParameters), 4);
  // Each attempt to add it was refused, so it still belongs to the test.
  krtFree(spare);
  EXPECT_EQ(h.NPHEADERQueryList(ev, 7), nullptr);
  // Starts at 1 to pass over the parameter list filled above, which is number 0. The other lists
  // exist from the start and are empty, not null.
  for (long l = 1; l < NPHEADER::kListCount; ++l) {
    ASSERT_NE(h.NPHEADERQueryList(ev, l), nullptr);
    EXPECT_EQ(h.NPHEADERQueryFirstItem(ev, l), nullptr);
    EXPECT_EQ(h.NPHEADERQueryItemCount(ev, l), 0);
  }
}

TEST(StoreHeader, ItemCountSaturatesAtSixteenBits) {
  Environment* ev = Ev();
  NPHEADER h;
  for (int i = 0; i < 32770; ++i)
    ASSERT_EQ(h.NPHEADERAddItem(ev, kListTo, new VQADDR(nullptr, "u", "d", nullptr)), 0);
  // The header's count stops at 32767, the largest signed 16-bit value; cut to 16 bits, 32770
  // would read as -32766. The list's own count goes on, so code that needs the true number must
  // ask the list.
  EXPECT_EQ(h.NPHEADERQueryItemCount(ev, kListTo), 32767);
  EXPECT_EQ(h.NPHEADERQueryList(ev, kListTo)->AVPLISTQueryCount(ev), 32770);
  h.NPHEADERQueryList(ev, kListTo)->AVPLISTClear(ev);
  // The limit applies to the answer and is not remembered: once the list is cleared the count is 0
  // again.
  EXPECT_EQ(h.NPHEADERQueryItemCount(ev, kListTo), 0);
  EXPECT_EQ(h.NPHEADERQueryFirstItem(ev, kListTo), nullptr);
}

TEST(StoreAddress, TextOfAnAddress) {
  Environment* ev = Ev();
  struct Row {
    const char *display, *local, *domain, *raw, *text;
  } rows[] = {
      {"Ann Example", "ann", "example.org", nullptr, "\"Ann Example\" <ann@example.org>"},
      {nullptr, "ann", "example.org", nullptr, "ann@example.org"},
      {"", "ann", "example.org", nullptr, "ann@example.org"},
      {"Say \"hi\"", "a", "b.c", nullptr, "\"Say \\\"hi\\\"\" <a@b.c>"},
      {nullptr, "postmaster", nullptr, nullptr, "postmaster"},
      {nullptr, nullptr, nullptr, "undisclosed-recipients:;", "undisclosed-recipients:;"},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  // A display name is put in quotes, with inner quotes escaped by a backslash; an empty one counts
  // as absent. Without a domain there is no @, and with no name or address at all the raw text
  // stands in. When that is missing too the result is an empty text, not null, since Text would
  // turn null into "<null>".
  for (const Row& r : rows) {
    VQADDR a(r.display, r.local, r.domain, r.raw);
    EXPECT_EQ(Text(a.VQADDRQueryText(ev)), r.text);
  }
  // With all four given, each is kept apart and readable, the raw text included.
  VQADDR a("N", "l", "d", "raw");
  EXPECT_STREQ(a.VQADDRQueryDisplayName(ev), "N");
  EXPECT_STREQ(a.VQADDRQueryLocal(ev), "l");
  EXPECT_STREQ(a.VQADDRQueryDomain(ev), "d");
  EXPECT_STREQ(a.VQADDRQueryRaw(ev), "raw");
}

TEST(StorePartData, BufferAndFileData) {
  Environment* ev = Ev();
  testsupport::TempDir dir;
  KRTClass* cls = SNPDATANewClass(0, 0);
  ASSERT_NE(cls, nullptr);
  // NPDATANewClass gives the class object that already serves as the parent, so the pointers can
  // be compared.
  EXPECT_EQ(cls->krtQueryParent(), NPDATANewClass(0, 0));
  auto* part = dynamic_cast<SNPDATA*>(cls->krtNewInstance(ev));
  ASSERT_NE(part, nullptr);

  // Starting from -1 proves that the call writes both outputs even when it returns no file.
  long size = -1, second = -1;
  EXPECT_EQ(part->NPDATAQueryFormat(ev), 0);
  EXPECT_EQ(part->NPDATAQueryFile(ev, &size, &second), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(second, 0);

  ASSERT_EQ(part->NPDATASetData(ev, 7, "<none>"), 0);
  EXPECT_EQ(part->NPDATAQueryFile(ev, &size, nullptr), nullptr);  // a buffer has no file
  EXPECT_EQ(size, 7);

  std::string path = dir / "00000001.1.txt";
  testsupport::WriteFile(path, "twelve bytes");
  // In format 1 the data is a file name, again with its NUL counted, hence the + 1. Setting the
  // data leaves the format alone, so the format is set separately.
  ASSERT_EQ(part->NPDATASetData(ev, static_cast<long>(path.size()) + 1, path.c_str()), 0);
  ASSERT_EQ(part->NPDATASetFormat(ev, 1), 0);
  EXPECT_EQ(part->NPDATAQueryFile(ev, &size, &second), std::string(path));
  EXPECT_EQ(size, 12);  // the file's size on disk, not the name's

  std::string other = dir / "other.bin";
  testsupport::WriteFile(other, std::string(3000, '\0'));
  // Back to 0 first, so that the 1 read below can only come from NPDATASetFileName.
  part->NPDATASetFormat(ev, 0);
  ASSERT_EQ(part->NPDATASetFileName(ev, other.c_str()), 0);
  EXPECT_EQ(part->NPDATAQueryFormat(ev), 1);
  EXPECT_EQ(part->NPDATAQueryFile(ev, &size, nullptr), other);
  EXPECT_EQ(size, 3000);
  // The size is read from disk at each query: once the file is gone the name stays and the size
  // drops to 0, so a size of 0 does not tell a missing file from an empty one.
  testsupport::TempDir::RemoveTree(other);
  EXPECT_EQ(part->NPDATAQueryFile(ev, &size, nullptr), other);
  EXPECT_EQ(size, 0);

  part->NPDATASetFormat(ev, 7);  // kept as given: the caller sees an unknown format
  EXPECT_EQ(part->NPDATAQueryFormat(ev), 7);
  // A part is a header too.
  ASSERT_EQ(part->NPHEADERSetField(ev, kFieldEncoding, "base64"), 0);
  EXPECT_STREQ(part->NPHEADERQueryField(ev, kFieldEncoding), "base64");
  krtFree(part);
}

// Section, disposition and attachment name: copies, null until set, null clears.
TEST(StorePartData, SectionAndDispositionTexts) {
  Environment* ev = Ev();
  auto* part = dynamic_cast<SNPDATA*>(SNPDATANewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(part, nullptr);
  using Set = long (NPDATA::*)(Environment*, const char*) noexcept;
  using Query = const char* (NPDATA::*)(Environment*) noexcept;
  // Pairs of member function pointers let one loop put all four texts through the same steps. In
  // C++17 noexcept is part of such a type, so the aliases above must name it to call these as
  // noexcept.
  const struct {
    Set set;
    Query query;
    const char* value;
  } cases[] = {
      {&NPDATA::NPDATASetSection, &NPDATA::NPDATAQuerySection, "2.1"},
      {&NPDATA::NPDATASetDisposition, &NPDATA::NPDATAQueryDisposition,
       "attachment; filename=\"a b.pdf\""},
      {&NPDATA::NPDATASetDispositionType, &NPDATA::NPDATAQueryDispositionType, "inline"},
      {&NPDATA::NPDATASetAttachmentName, &NPDATA::NPDATAQueryAttachmentName, "\xE2\x82\xAC.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ((part->*c.query)(ev), nullptr);
    std::string given = c.value;
    ASSERT_EQ((part->*c.set)(ev, given.c_str()), 0);
    // Overwritten with the same length, so the string keeps its buffer and a part that had only
    // stored the pointer would now return x's.
    given.assign(given.size(), 'x');  // the part keeps its own copy
    EXPECT_STREQ((part->*c.query)(ev), c.value);
    ASSERT_EQ((part->*c.set)(ev, nullptr), 0);
    EXPECT_EQ((part->*c.query)(ev), nullptr);
    ASSERT_EQ((part->*c.set)(ev, c.value), 0);  // freed with the part
  }
  krtFree(part);
}

TEST(StoreIndex, CreateByClassAndDescribeAPart) {
  Environment* ev = Ev();
  M_INDEX* plain = INDEXNewClass(0, 0);
  M_INDEX* server = SINDEXNewClass(0, 0);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->krtQueryParent(), plain);
  INDEX* i1 = plain->INDEXCreate(ev);
  INDEX* i2 = server->INDEXCreate(ev);
  ASSERT_NE(i1, nullptr);
  ASSERT_NE(i2, nullptr);
  // The class object decides what is made: the plain one gives an INDEX that is no SINDEX,
  // although both creations return INDEX pointers.
  EXPECT_EQ(dynamic_cast<SINDEX*>(i1), nullptr);
  auto* s = dynamic_cast<SINDEX*>(i2);
  ASSERT_NE(s, nullptr);

  // A new index has type code 255 and part count -1, which keeps "not counted" apart from a count
  // of zero.
  EXPECT_EQ(s->INDEXQueryTypeCode(ev), 255);
  EXPECT_EQ(s->INDEXQueryPartCount(ev), -1);
  int32_t code = IndexTypeSubType2Code("image", "png");
  s->INDEXSetTypeCode(ev, code);
  // The flags follow from the type code, so setting the code is enough; the type and subtype texts
  // are set on their own below.
  EXPECT_EQ(s->INDEXQueryTypeFlags(ev), IndexTypeCode2Flags(code));
  s->INDEXSetType(ev, "image");
  s->INDEXSetSubtype(ev, "png");
  s->INDEXSetField(ev, 3, "<id@host>");
  s->INDEXSetSize(ev, 1234);
  s->SINDEXSetFileName(ev, "00000005.2.png");
  EXPECT_STREQ(s->INDEXQueryType(ev), "image");
  EXPECT_STREQ(s->INDEXQuerySubtype(ev), "png");
  EXPECT_STREQ(s->INDEXQueryField(ev, 3), "<id@host>");
  EXPECT_EQ(s->INDEXQuerySize(ev), 1234);
  EXPECT_STREQ(s->SINDEXQueryFileName(ev), "00000005.2.png");
  s->INDEXSetField(ev, 3, nullptr);
  EXPECT_EQ(s->INDEXQueryField(ev, 3), nullptr);
  // Number 8 is out of range and is refused with -1, as a header refuses a bad field number.
  EXPECT_EQ(s->INDEXSetField(ev, 8, "x"), -1);
  krtFree(i1);
  krtFree(i2);
}

// The links a parse makes: a temporary index above the note, part indexes under
// the note, part data under each index; then the temporary index goes away.
TEST(StoreIndex, TemporaryIndexAboveANoteLeavesTheNoteIntact) {
  Environment* ev = Ev();
  auto* note = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
  ASSERT_NE(note, nullptr);
  INDEX* top = SINDEXNewClass(0, 0)->INDEXCreate(ev);
  ASSERT_NE(top, nullptr);
  VQOBJ* one[1] = {note};
  ASSERT_EQ(top->VQOBJSetChildren(ev, 1, one), 0);
  EXPECT_EQ(note->VQOBJQueryParent(ev), top);

  // Builds two branches under the note, each an index with its part data below it.
  for (int i = 0; i < 2; ++i) {
    INDEX* partIndex = SINDEXNewClass(0, 0)->INDEXCreate(ev);
    VQOBJ* d[1] = {dynamic_cast<VQOBJ*>(SNPDATANewClass(0, 0)->krtNewInstance(ev))};
    partIndex->VQOBJAddChildren(ev, 1, d);
    VQOBJ* p[1] = {partIndex};
    note->VQOBJAddChildren(ev, 1, p);
  }
  // Set on the temporary index but read from the note below it.
  top->INDEXSetPartCount(ev, 2);
  EXPECT_EQ(note->NOTEQueryPartCount(ev), 2);  // the count outlives the index

  // Unlink before freeing: krtFree takes the children along, as the end of this test relies on, so
  // a note still listed under top would go with it. Clearing the parent keeps the note from
  // pointing at a freed index.
  ASSERT_EQ(top->VQOBJRemoveChildren(ev, 1, one), 0);
  note->VQOBJSetParent(ev, nullptr);
  krtFree(top);
  EXPECT_EQ(note->VQOBJQueryParent(ev), nullptr);
  EXPECT_EQ(note->VQOBJQueryChildCount(ev), 2);
  VQOBJ* firstIndex = note->VQOBJQueryFirstChild(ev);
  ASSERT_NE(firstIndex, nullptr);
  // Two steps down, from note to part index to part data: the whole branch survived the removal of
  // top.
  EXPECT_NE(dynamic_cast<SNPDATA*>(firstIndex->VQOBJQueryFirstChild(ev)), nullptr);
  krtFree(note);  // frees the part indexes and their data
}

TEST(StoreNote, FlagsDateIdAndHandle) {
  Environment* ev = Ev();
  NOTE note;
  EXPECT_EQ(note.NOTEQueryFlags(ev), 0u);
  note.NOTESetFlags(ev, 0x10200u);
  // The value needs more than 16 bits, so it would not survive in a narrower field.
  EXPECT_EQ(note.NOTEQueryFlags(ev), 0x10200u);

  DATETIME dt = {};
  // Asking for a date that was never set still succeeds; isSet, not the return value, tells
  // whether there is one.
  EXPECT_EQ(note.NOTEQueryDateTime(ev, kDateKindDateField, &dt), 0);
  EXPECT_EQ(dt.isSet, 0);
  DATETIME set = {2026, 12, 31, 4, 0, 0, 60, 1};
  EXPECT_EQ(note.NOTESetDateTime(ev, kDateKindDateField, &set), 0);
  EXPECT_EQ(note.NOTEQueryDateTime(ev, kDateKindDateField, &dt), 0);
  EXPECT_EQ(dt.year, 2026);
  EXPECT_EQ(dt.zoneMinutes, 60);
  EXPECT_EQ(dt.isSet, 1);
  EXPECT_NE(note.NOTESetDateTime(ev, 2, &set), 0);  // only the Date: field is kept

  EXPECT_EQ(note.NOTEQueryId(ev), 0);
  EXPECT_EQ(note.NOTEQueryPartCount(ev), -1);
  // The note takes ownership of the handle, so it must come from new, and h must not be used once
  // another handle is adopted.
  auto* h = new HANDLE("/store/notes/00000009.msg", -1, nullptr);
  note.NOTEAdoptHandle(ev, h);
  EXPECT_EQ(note.VQOBJQueryHandle(ev), h);
  note.NOTEAdoptHandle(ev,
                       new HANDLE("/store/notes/00000010.msg", -1, nullptr));  // frees the first
  EXPECT_STREQ(note.VQOBJQueryHandle(ev)->HANDLEQueryFileName(ev), "/store/notes/00000010.msg");
}

// A note whose parts lie beside its file, in the process's temporary directory
// and in some other directory: which files each kind of drop removes, and that
// the caller hears of each one.
TEST(StoreNote, DropUnsavedPartFilesRemovesOnlyTheFilesNeverTakenIn) {
  Environment* ev = Ev();
  const char* temp = FileQueryTempDir();
  ASSERT_NE(temp, nullptr) << "no temporary directory for the part files";
  // Static, so that the lambda can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static std::vector<std::string> heard;
  auto hear = [](const char* file) { heard.push_back(file); };
  const struct {
    const char* name;
    UnsavedPartFiles which;
    bool withNoteFile;
    bool besideGone, tempGone, elsewhereGone;
  } kRows[] = {
      {"temporary directory", UnsavedPartFiles::kInTempDir, true, false, true, false},
      {"not beside the note", UnsavedPartFiles::kNotBesideNote, true, false, true, true},
      {"note without a file", UnsavedPartFiles::kNotBesideNote, false, true, true, true},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    testsupport::TempDir notes, elsewhere;
    const std::string beside = notes / "00000001.1.txt";
    const std::string inTemp = std::string(temp) + "/drop-test.txt";
    const std::string other = elsewhere / "part.txt";
    auto* note = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(ev));
    ASSERT_NE(note, nullptr);
    // Without a handle the note has no file for a part to lie beside, so in the third row even the
    // first file counts as not beside it and goes.
    if (r.withNoteFile) {
      HANDLE* h = new HANDLE((notes / "00000001.msg").c_str(), -1, nullptr);
      note->NOTEAdoptHandle(ev, h);
    }
    // Each file gets an index and part data under the note. The parts are added in this order, and
    // the expected list below is built in the same order.
    for (const std::string& file : {beside, inTemp, other}) {
      testsupport::WriteFile(file, "bytes");
      INDEX* index = SINDEXNewClass(0, 0)->INDEXCreate(ev);
      auto* data = dynamic_cast<NPDATA*>(SNPDATANewClass(0, 0)->krtNewInstance(ev));
      ASSERT_EQ(data->NPDATASetFileName(ev, file.c_str()), 0);
      VQOBJ* d[1] = {data};
      index->VQOBJAddChildren(ev, 1, d);
      VQOBJ* p[1] = {index};
      note->VQOBJAddChildren(ev, 1, p);
    }
    // The vector outlives each row, so names from the row before must go first.
    heard.clear();
    note->NOTEDropUnsavedPartFiles(ev, r.which, hear);
    EXPECT_EQ(!testsupport::FileExists(beside), r.besideGone);
    EXPECT_EQ(!testsupport::FileExists(inTemp), r.tempGone);
    EXPECT_EQ(!testsupport::FileExists(other), r.elsewhereGone);
    std::vector<std::string> expected;
    if (r.besideGone) expected.push_back(beside);
    if (r.tempGone) expected.push_back(inTemp);
    if (r.elsewhereGone) expected.push_back(other);
    EXPECT_EQ(heard, expected);
    krtFree(note);
    // This file lies outside the two directories made for the row, so it is removed by hand in
    // case the drop left it there.
    std::remove(inTemp.c_str());
  }
}

TEST(StoreHandle, PartsAndStateNameTheirFiles) {
  Environment* ev = Ev();
  HANDLE note("/s/notes/00000003.msg", -1, nullptr);
  OBJSTATE* state = note.HANDLEQueryState(ev, 2);
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->OBJSTATEQueryFileName(ev), "/s/notes/00000003.msg");
  // Of the two state numbers tried, 2 gives a state with the file name and 1 gives null.
  EXPECT_EQ(note.HANDLEQueryState(ev, 1), nullptr);
  EXPECT_EQ(note.HANDLEQueryKind(ev), -1);

  std::vector<HANDLE*> parts;
  // File names count from 1 and positions from 0, so parts[0] is the file ending in .1.txt. k % 4
  // gives the kinds 0, 1, 2, 3, 0, 1.
  for (long k = 0; k < 6; ++k) {
    std::string path = "/s/notes/00000003." + std::to_string(k + 1) + ".txt";
    HANDLE* p = note.HANDLECreatePart(ev, path.c_str(), k % 4);
    ASSERT_NE(p, nullptr);
    parts.push_back(p);
  }
  EXPECT_EQ(note.HANDLEQueryPartCount(ev), 6);
  EXPECT_EQ(note.HANDLEQueryPart(ev, 5), parts[5]);
  // Position 6 is one past the last of six parts and gives null.
  EXPECT_EQ(note.HANDLEQueryPart(ev, 6), nullptr);
  EXPECT_EQ(parts[2]->HANDLEQueryParent(ev), &note);
  EXPECT_EQ(parts[3]->HANDLEQueryKind(ev), 3);
  EXPECT_STREQ(parts[0]->HANDLEQueryState(ev, 2)->OBJSTATEQueryFileName(ev),
               "/s/notes/00000003.1.txt");
  ASSERT_EQ(parts[0]->HANDLESetFileName(ev, "/s/notes/00000003.1.html"), 0);
  // The state follows the renaming; it must not keep the name the part was created with.
  EXPECT_STREQ(parts[0]->HANDLEQueryState(ev, 2)->OBJSTATEQueryFileName(ev),
               "/s/notes/00000003.1.html");
  // The part handles are freed with the note handle.
}

TEST(StoreClasses, TreeOfTheStoreClasses) {
  struct Row {
    KRTClass* cls;
    const char* name;
    const char* parent;
  } rows[] = {
      {SSESSIONNewClass(0, 0), "SSESSION", "VQOBJ"}, {AVPSTRNewClass(0, 0), "AVPSTR", "AVP"},
      {NPDATANewClass(0, 0), "NPDATA", "NPHEADER"},  {SNPDATANewClass(0, 0), "SNPDATA", "NPDATA"},
      {NOTENewClass(0, 0), "NOTE", "NPHEADER"},      {INDEXNewClass(0, 0), "INDEX", "VQOBJ"},
      {SINDEXNewClass(0, 0), "SINDEX", "INDEX"},     {HANDLENewClass(0, 0), "HANDLE", "VQOBJ"},
      {AVPLISTNewClass(0, 0), "AVPLIST", "VQOBJ"},   {VQADDRNewClass(0, 0), "VQADDR", "VQOBJ"},
  };
  Environment* ev = Ev();
  testsupport::TempDir store;  // a session makes its store on first use
  // Must come before the loop, whose first row creates a session.
  MailStoreSetCurrent(store.path().c_str());
  for (const Row& r : rows) {
    ASSERT_NE(r.cls, nullptr) << r.name;
    EXPECT_STREQ(r.cls->krtQueryName(), r.name);
    ASSERT_NE(r.cls->krtQueryParent(), nullptr) << r.name;
    EXPECT_STREQ(r.cls->krtQueryParent()->krtQueryName(), r.parent);
    // Holds through several levels as well: SNPDATA comes from NPDATA, that from NPHEADER, and so
    // on up to VQOBJ.
    EXPECT_EQ(r.cls->krtIsDescendedFrom(VQOBJNewClass(0, 0)), 1) << r.name;
    // The table has already called each NewClass function, so the lookup by name must give that
    // same class object and not a second one.
    EXPECT_EQ(krtFindClass(r.name), r.cls);
    KRTObject* obj = r.cls->krtNewInstance(ev);
    ASSERT_NE(obj, nullptr) << r.name;
    EXPECT_EQ(obj->krtGetClass(), r.cls);
    krtFree(obj);
  }
  EXPECT_STREQ(INDEXNewClass(0, 0)->krtQueryMetaclass()->krtQueryName(), "M_INDEX");
  // A method is looked up by its name qualified with the class, and a result of 0 or more means it
  // was found.
  EXPECT_GE(NOTENewClass(0, 0)->krtFindMethod("::NOTE::NOTEQueryFlags"), 0);
  // The setting is global and the directory belongs to this test, so it is reset here, before
  // store goes out of scope, to keep later tests from using it.
  MailStoreSetCurrent(nullptr);
}

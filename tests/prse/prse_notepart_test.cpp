// MIMEParseNotePart: finding a stored part's header in its note file by the
// filename parameter, and copying its description into the note part.
#include "prse_support.h"

namespace prse {
namespace {

// Gives each test a note file path and two small part files, so a lookup by part path meets files
// that exist. The note file itself is only named here; each test writes its own text to it.
class PrseNotePart : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    noteFile_ = dir_ / "note.msg";
    testsupport::WriteFile(dir_ / "a.dat", "a");
    testsupport::WriteFile(dir_ / "b.dat", "b");
  }
  // A note part whose handle names `partPath`, under a note handle for the note file.
  struct Fixture {
    // Declared ahead of part because the part's handle is created from this one in the constructor
    // body. The destructor body frees the part before this member is destroyed, so the note handle
    // outlives the part.
    HANDLE noteHandle;
    NPDATA* part = nullptr;
    // Without withHandle the part exists but has no handle, which is the state the "no part
    // handle" case needs.
    Fixture(const std::string& noteFile, const std::string& partPath, bool withHandle)
        : noteHandle(noteFile.c_str(), -1, nullptr) {
      part = dynamic_cast<NPDATA*>(NPDATANewClass(0, 0)->krtNewInstance(Ev()));
      if (withHandle)
        part->VQOBJSetHandle(Ev(), noteHandle.HANDLECreatePart(Ev(), partPath.c_str(), 0));
    }
    ~Fixture() { krtFree(part); }
  };
  std::string noteFile_;
};

// Two headers name b.dat: the text/html one, with CR LF line ends, and a text/enriched one after
// the close delimiter. The tests expect text/html, so the first match in file order wins.
const char kTwoParts[] =
    "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n"
    "--abc\nContent-Type: text/plain; filename=\"a.dat\"\nContent-ID: <a@x>\n\n"
    "--abc\r\nContent-Type: text/html; charset=utf-8; filename=\"b.dat\"\r\nContent-ID: <b@x>\r\n"
    "Content-Description: bee\r\nContent-Transfer-Encoding: binary\r\n\r\n"
    "--abc--\nContent-Type: text/enriched; filename=\"b.dat\"\n\n";

// A result of 0 means the header was found and copied, 1 that it was not. "<unset>" is the text
// expected for a field the part does not have.
struct NotePartCase {
  const char* name;
  std::string note;
  std::string part;  // the part handle's path, under the test directory
  int result;
  const char* type;
  const char* subtype;
  const char* description;
};

TEST_F(PrseNotePart, FindsThePartHeaderByFileName) {
  // A filename counts only when it is read in one piece with its field. In the long-line case it
  // follows 600 filler characters and is missed, so the first header's text/plain is passed over
  // and the second header's text/html is expected, although its delimiter line is 1002 characters
  // long. A matching header must also be ended by a blank line: end of input before it gives 1.
  const NotePartCase cases[] = {
      {"second part header", kTwoParts, "b.dat", 0, "text", "html", "bee"},
      {"another path of the same file", kTwoParts, "./b.dat", 0, "text", "html", "bee"},
      {"no filename parameter notes <none>",
       "--abc\nContent-Type: text/plain\n\n--abc\nContent-Type: text/html\n\n", "b.dat", 1,
       "<unset>", "<unset>", "<unset>"},
      {"folded filename is not seen", "--abc\nContent-Type: text/plain;\n filename=\"b.dat\"\n\n",
       "b.dat", 1, "<unset>", "<unset>", "<unset>"},
      {"a signature line opens a header",
       "Hello\n-- \nContent-Type: image/png; filename=b.dat\n\nrest\n", "b.dat", 0, "image", "png",
       "<unset>"},
      {"field names in any case", "--x\ncontent-type: text/plain; FILENAME=b.dat\n\n", "b.dat", 0,
       "text", "plain", "<unset>"},
      {"description of a header without content type carries over",
       "--abc\nContent-Description: carried\n\n--abc\nContent-Type: text/plain; filename=b.dat\n\n",
       "b.dat", 0, "text", "plain", "carried"},
      {"end of input inside the part header", "--abc\nContent-Type: text/plain; filename=b.dat\n",
       "b.dat", 1, "<unset>", "<unset>", "<unset>"},
      {"a line longer than the buffer comes in pieces",
       "--abc\nContent-Type: text/plain; x=" + std::string(600, 'y') + "; filename=b.dat\n\n" +
           "--" + std::string(1000, 'z') + "\nContent-Type: text/html; filename=b.dat\n\n",
       "b.dat", 0, "text", "html", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(noteFile_, c.note);
    Fixture f(noteFile_, dir_ / c.part, true);
    // Values set before the parse show whether a failed search leaves the part as it was; they are
    // checked below only for result 1.
    f.part->NPHEADERSetField(Ev(), kFieldEncoding, "kept unless found");
    AVPSTR* preset = AVPSTRNewClass(0, 0)->AVPSTRCreate(Ev(), "charset", "old");
    f.part->NPHEADERAddItem(Ev(), kListParameters, preset);
    EXPECT_EQ(MIMEParseNotePart(&f.noteHandle, f.part), c.result);
    EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldType)), c.type);
    EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldSubtype)), c.subtype);
    EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldDescription)), c.description);
    if (c.result == 1) {
      EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldEncoding)), "kept unless found");
      EXPECT_EQ(Param(f.part, "charset"), "old");
    }
  }
}

TEST_F(PrseNotePart, CopiesFieldsAndParameters) {
  testsupport::WriteFile(noteFile_, kTwoParts);
  Fixture f(noteFile_, dir_ / "b.dat", true);
  // One parameter that the header also has and one that it lacks, to tell replacing from keeping.
  f.part->NPHEADERAddItem(Ev(), kListParameters,
                          AVPSTRNewClass(0, 0)->AVPSTRCreate(Ev(), "charset", "old"));
  f.part->NPHEADERAddItem(Ev(), kListParameters,
                          AVPSTRNewClass(0, 0)->AVPSTRCreate(Ev(), "x", "keep"));
  ASSERT_EQ(MIMEParseNotePart(&f.noteHandle, f.part), 0);
  // The header has <b@x>; the angle brackets are not stored.
  EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldContentId)), "b@x");
  EXPECT_EQ(Str(f.part->NPHEADERQueryField(Ev(), kFieldEncoding)), "binary");
  // Parameters merge by name: charset takes the new value but keeps its place, x stays, and
  // filename, new to the part, goes to the end.
  EXPECT_EQ(Params(f.part), (std::vector<std::pair<std::string, std::string>>{
                                {"charset", "utf-8"}, {"x", "keep"}, {"filename", "b.dat"}}));
}

TEST_F(PrseNotePart, MissingObjectsAndFiles) {
  // The note file holds a header for b.dat, so the first two cases fail for the missing object and
  // not for want of a match.
  testsupport::WriteFile(noteFile_, kTwoParts);
  struct Case {
    const char* name;
    bool nullPart;
    bool handle;
    std::string noteFile;
    const char* logged;
  } cases[] = {
      {"no note part", true, true, noteFile_,
       "MIMEParseNotePart: no note part object to parse into"},
      {"no part handle", false, false, noteFile_, "MIMEParseNotePart: no note part handle"},
      {"note file missing", false, true, dir_ / "missing.msg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.noteFile, dir_ / "b.dat", c.handle);
    testsupport::LogCapture log(3);
    EXPECT_EQ(MIMEParseNotePart(&f.noteHandle, c.nullPart ? nullptr : f.part), 1);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.logged, 5)) << log.Dump();
    } else {
      // A null logged stands for this message, which is built here because it contains the path
      // made at run time.
      EXPECT_TRUE(log.Has("MIMEParseNotePart: can't open note file " + c.noteFile + ", err=-1", 5))
          << log.Dump();
    }
  }
}

}  // namespace
}  // namespace prse

// Bodies end to end through MIMEParse: multipart parts and their files, the
// boundary rules, burst parts, the forced type of one-part notes, single-part
// bodies, the save at the end and the part count.
#include <thread>

#include "prse_support.h"

namespace prse {
namespace {

using Bytes = std::vector<std::string>;

class PrseBody : public StoreTest {
 protected:
  Bytes PartBytes(const Parsed& p) {
    Bytes out;
    for (long i = 0; i < p.PartCount(); ++i) out.push_back(p.Part(i).bytes);
    return out;
  }
  // Rewrites the imported note file, so a message can name files beside it.
  static void Rewrite(NOTE* note, const std::string& message) {
    testsupport::WriteFile(NoteFileOf(note), message);
  }
  static std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }
  static std::string Stem(const std::string& path) {
    std::string base = path.substr(path.rfind('/') + 1);
    return base.substr(0, base.rfind('.'));
  }
};

const char kMultipartHeader[] = "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n";

struct BodyCase {
  const char* name;
  std::string body;  // after kMultipartHeader
  short result;
  Bytes parts;
  std::vector<std::string> logged;
};

TEST_F(PrseBody, MultipartPartsAndTheirBytes) {
  const BodyCase cases[] = {
      {"one part",
       "--abc\nContent-Type: text/plain\n\nHello\n--abc--\n",
       1,
       {"Hello"},
       {"MIMEParseMultiPartBody: final delimiter found=\n--abc--"}},
      {"CR LF stays inside a part",
       "--abc\r\nContent-Type: text/plain\r\n\r\nHello\r\nWorld\r\n\r\n--abc--\r\n",
       1,
       {"Hello\r\nWorld\r\n"},
       {}},
      {"8-bit bytes and field lines kept",
       "--abc\n\n\xff\xfe\x80 x\nFrom: y\n\n--q\n--abc--\n",
       1,
       {"\xff\xfe\x80 x\nFrom: y\n\n--q"},
       {}},
      {"empty parts removed",
       "--abc\nContent-Type: text/plain\n--abc\n\nA\n--abc\n\n--abc\n\nB\n--abc--\n",
       2,
       {"A", "B"},
       {"MIMEParseMultiPartBody: part count now=2"}},
      {"512 bytes",
       "--abc\n\n" + std::string(512, 'x') + "\n--abc--\n",
       1,
       {std::string(512, 'x')},
       {}},
      {"513 bytes",
       "--abc\n\n" + std::string(513, 'y') + "\n--abc--\n",
       1,
       {std::string(513, 'y')},
       {}},
      {"large part",
       "--abc\n\n" + std::string(100000, 'z') + "\n--abc--\n",
       1,
       {std::string(100000, 'z')},
       {}},
      {"prefix boundaries and a close delimiter with blanks",
       "--abc\n\nA\n--abcdef\n\nB\n--abcdef--\n\nC\n--abc--  \n\nepilogue\n--abc\n\nD\n",
       3,
       {"A", "B", "C"},
       {}},
      {"no close delimiter",
       "--abc\n\nA\n--abc\n\nB\n",
       2,
       {"A", "B\n"},
       {"MIMEParseMultiPartBody: EOF"}},
      {"end of input inside a part header",
       "--abc\n\nA\n--abc\nContent-Type: text/plain",
       1,
       {"A"},
       {"MIMEParseMultiPartBody: unexpected EOF in body header; probably a partially formed note",
        "MIMEParseMultiPartBody: unexpected EOF after body header; probably a partially formed "
        "note",
        "MIMEParseMultiPartBody: EOF"}},
      {"nested multipart",
       "--abc\nContent-Type:multipart/alternative; boundary=inner\n\npre\n--inner\n"
       "Content-Type: text/plain\n\nP1\n--inner--\n\n--abc\n\nZ\n--abc--\n",
       2,
       {"P1", "Z"},
       {"MIMEParseMultiPartBody: embedded body part found, type=multipart/alternative; "
        "boundary=inner.",
        "MIMEParseMultiPartBody: nested body, boundary=inner, depth=2",
        "MIMEParseMultiPartBody: end of nested body, boundary=inner"}},
      {"base64 and quoted-printable decoded",
       "--abc\nContent-Transfer-Encoding: base64\n\nSGVsbG8=\n--abc\n"
       "Content-Transfer-Encoding: quoted-printable\n\na=3Db\n--abc--\n",
       2,
       {"Hello", "a=b"},
       {}},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(kMultipartHeader + c.body);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(PartBytes(p), c.parts);
    for (auto& l : c.logged) EXPECT_TRUE(p.Logged(l)) << l;
  }
}

TEST_F(PrseBody, EmptyPartIsRemovedAndNotCounted) {
  Parsed p = Parse(std::string(kMultipartHeader) + "--abc\n\nA\n--abc\n--abc--\n");
  EXPECT_EQ(p.result, 1);
  const std::string prefix =
      "MIMEParseMultiPartBody: empty body part; removed & will not process body part file ";
  std::vector<std::string> removed;
  for (auto& t : p.Texts())
    if (t.rfind(prefix, 0) == 0) removed.push_back(t.substr(prefix.size()));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(testsupport::FileExists(removed[0]));
  EXPECT_EQ(p.Part(0).bytes, "A");
}

TEST_F(PrseBody, PartHeaderFieldsGoToThePartOrTheNote) {
  Parsed p = Parse(std::string(kMultipartHeader) +
                   "--abc\nContent-Type: text/html; charset=\"utf-8\"\nContent-ID: < i@x >\n"
                   "Content-Description: the text\nContent-Transfer-Encoding: 8bit\n"
                   "Reply-To: r@x\nSender: s@x\nX-Mailer: m\nX-Other: o\nFrom: f@x\n"
                   "Subject: part\nDate: Mon, 1 Jan 2024 00:00:00 +0000\nImportance: high\n\n<p>\n"
                   "--abc\n\nsecond\n--abc--\n");
  ASSERT_EQ(p.result, 2);
  PartView v = p.Part(0);
  EXPECT_EQ(v.type, "text");
  EXPECT_EQ(v.subtype, "html");
  EXPECT_EQ(v.contentId, "i@x");
  EXPECT_EQ(v.description, "the text");
  EXPECT_EQ(v.encoding, "8bit");
  EXPECT_EQ(Param(p.note, "boundary"), "abc");
  char* ext = IndexTypeSubType2Ext("text", "html");
  EXPECT_EQ(v.file.substr(v.file.rfind('.') + 1), ext);
  free(ext);
  PartView w = p.Part(1);
  EXPECT_EQ(w.type, "text");
  EXPECT_EQ(w.subtype, "plain");
  EXPECT_EQ(w.encoding, "7bit");
  EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: unknown field name=X-Other:"));
  EXPECT_FALSE(p.LoggedPrefix("MIMEParseMultiPartBody: unknown field name=X-Mailer"));
  // The fields of the note's own in a part header describe nothing of the
  // note: its From, subject, date and importance stay its header's.
  EXPECT_EQ(p.note->NPHEADERQueryItemCount(Ev(), kListFrom), 1);
  EXPECT_EQ(p.note->NPHEADERQueryItemCount(Ev(), kListReplyTo), 0);
  EXPECT_EQ(p.Field(kFieldSubject), "<unset>");
  EXPECT_EQ(p.note->NOTEQueryFlags(Ev()), 0u);
  // Two parts: the note keeps its own type.
  EXPECT_EQ(p.Field(kFieldType), "multipart");
  EXPECT_EQ(p.Field(kFieldSubtype), "mixed");
}

TEST_F(PrseBody, OnePartNoteTakesThePartsTypeAndCharset) {
  struct Case {
    const char* name;
    std::string message;
    const char* type;
    const char* subtype;
    const char* charset;
  } cases[] = {
      {"multipart with one html part",
       std::string(kMultipartHeader) +
           "--abc\nContent-Type: text/html; charset=utf-8\n\n<p>x</p>\n--abc--\n",
       "text", "html", "utf-8"},
      {"part without charset overwrites the note's",
       "From: a@x\nContent-Type: multipart/mixed; boundary=abc; charset=koi8-r\n\n--abc\n"
       "Content-Type: image/png\n\nPNG\n--abc--\n",
       "image", "png", "US-ASCII"},
      {"note without content type", "From: a@x\n\nplain\n", "text", "plain", "US-ASCII"},
      {"single part keeps its charset",
       "From: a@x\nContent-Type: text/plain; charset=iso-8859-1\n\nplain\n", "text", "plain",
       "iso-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.Field(kFieldType), c.type);
    EXPECT_EQ(p.Field(kFieldSubtype), c.subtype);
    EXPECT_EQ(Param(p.note, "charset"), c.charset);
  }
}

TEST_F(PrseBody, SinglePartBodies) {
  struct Case {
    const char* name;
    std::string message;
    short result;
    std::string bytes;
  } cases[] = {
      {"leading blank lines and indentation kept", "From: a@x\n\n\n  Hello\n", 1, "\n  Hello\n"},
      {"CR LF body with a leading empty line", "From: a@x\r\n\r\n\r\n  Hi\r\n", 1, "\r\n  Hi\r\n"},
      {"indented first line", "From: a@x\n\n\tindented\nnext\n", 1, "\tindented\nnext\n"},
      {"delimiter-like lines without a boundary", "From: a@x\n\nline\n--abc\nFrom: x\n\n--abc--\n",
       1, "line\n--abc\nFrom: x\n\n--abc--\n"},
      {"a subtype mixed is no multipart: no delimiter line ends the body",
       "From: a@x\nContent-Type: application/mixed\n\nA\n--q\nrest\n", 1, "A\n--q\nrest\n"},
      {"a boundary in the RFC 2231 form ends nothing",
       "From: a@x\nContent-Type: text/plain; boundary*=us-ascii''q\n\nA\n--q\nrest\n--q--\n", 1,
       "A\n--q\nrest\n--q--\n"},
      {"512 bytes", "From: a@x\n\n" + std::string(512, 'x'), 1, std::string(512, 'x')},
      {"empty body", "From: a@x\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.note->VQOBJQuerySaveCount(), 1);
    EXPECT_TRUE(p.Logged("MIMEParseSinglePartBody: performing burst by saving..."));
    if (c.result == 1) {
      EXPECT_EQ(p.Part(0).bytes, c.bytes);
      // The file handed on keeps the extension of its temporary name.
      const std::string prefix = "MIMEParseSinglePartBody: unburst note, single part file=";
      bool tmp = false;
      for (auto& t : p.Texts())
        if (t.rfind(prefix, 0) == 0) tmp = t.size() > 4 && t.substr(t.size() - 4) == ".tmp";
      EXPECT_TRUE(tmp);
    } else {
      EXPECT_TRUE(p.LoggedPrefix(
          "MIMEParseSinglePartBody: empty body part; removed & will not process body part file "));
    }
  }
}

// A body, or the last part of a body, of one byte at the end of the input:
// the blank line before it ends the header, so the byte is not header text.
TEST_F(PrseBody, OneByteAtTheEndOfTheInputIsABody) {
  const std::string unclosed = "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n";
  struct Case {
    const char* name;
    std::string message;
    Bytes parts;
  } cases[] = {
      {"one byte", "From: a@x\n\nx", {"x"}},
      {"one line end", "From: a@x\n\n\n", {"\n"}},
      {"one byte after CR LF", "From: a@x\r\n\r\nx", {"x"}},
      {"two bytes", "From: a@x\n\nxy", {"xy"}},
      {"last part of an unclosed body", unclosed + "--abc\n\nA\n--abc\n\nx", {"A", "x"}},
      {"last part with a header", unclosed + "--abc\nContent-Type: text/plain\n\nx", {"x"}},
      {"whole body without a delimiter", unclosed + "x", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, static_cast<short>(c.parts.size()));
    EXPECT_EQ(PartBytes(p), c.parts);
  }
}

// NUL bytes of a body are the sender's data and reach the part files as they
// stand; those of a header line are still dropped.
TEST_F(PrseBody, NulBytesOfABodyAreKept) {
  using namespace std::string_literals;
  const std::string unclosed = "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n";
  struct Case {
    const char* name;
    std::string message;
    Bytes parts;
  } cases[] = {
      {"8bit text", "From: a@x\nContent-Transfer-Encoding: 8bit\n\nab\0cd"s, {"ab\0cd"s}},
      {"first and only byte", "From: a@x\n\n\0"s, {"\0"s}},
      {"first bytes after the header", "From: a@x\n\n\0\0\nab"s, {"\0\0\nab"s}},
      {"binary part",
       std::string(kMultipartHeader) +
           "--abc\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n"
           "\0\1\2\0ab\n--abc\n\nB\0\n--abc--\n"s,
       {"\0\1\2\0ab"s, "B\0"s}},
      {"raw NUL in quoted-printable",
       std::string(kMultipartHeader) +
           "--abc\nContent-Transfer-Encoding: quoted-printable\n\na\0b=00c\n--abc--\n"s,
       {"a\0b\0c"s}},
      {"NUL in base64 is skipped",
       "From: a@x\nContent-Transfer-Encoding: base64\n\nSGVs\0bG8=\n"s,
       {"Hello"}},
      {"whole body without a delimiter", unclosed + "x\0y\n--ab\0c\n"s, {"x\0y\n--ab\0c\n"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, static_cast<short>(c.parts.size()));
    EXPECT_EQ(PartBytes(p), c.parts);
  }
  Parsed header = Parse("From: a@\0x\nSubject: s\0t\n\nbody"s);
  EXPECT_EQ(header.trace,
            (std::vector<std::string>{"MIMEProcessFrom| a@x", "MIMEProcessSubject| st"}));
  EXPECT_EQ(PartBytes(header), Bytes{"body"});
}

// A part's text is decoded while it is copied from the note, and its file
// then holds the decoded bytes, which are not decoded a second time: here
// they read as base64 ("SGVsbG8=") or quoted-printable ("=41") themselves.
TEST_F(PrseBody, PartsAreDecodedOnceWhileTheyAreCopied) {
  const std::string kEncoded64 = "U0dWc2JHOD0=\n";  // "SGVsbG8=" in base64
  std::string line64;                               // 54 bytes "Q"
  for (int i = 0; i < 18; ++i) line64 += "UVFR";
  std::string long64;  // more than one block of output
  for (int i = 0; i < 1000; ++i) long64 += line64 + "\n";
  struct Case {
    const char* name;
    std::string message;
    Bytes parts;
    int shortGroups;  // "from64: premature EOF" lines
  } cases[] = {
      {"multipart",
       std::string(kMultipartHeader) + "--abc\nContent-Transfer-Encoding: base64\n\n" + kEncoded64 +
           "--abc\nContent-Transfer-Encoding: Quoted-Printable\n\n=3D41 caf=C3=A9=\n!\n"
           "--abc--\n",
       {"SGVsbG8=", "=41 caf\xC3\xA9!"},
       0},
      {"single part base64",
       "From: a@x\nContent-Transfer-Encoding: base64\n\n" + kEncoded64,
       {"SGVsbG8="},
       0},
      {"single part quoted-printable",
       "From: a@x\nContent-Transfer-Encoding: quoted-printable\n\n=3D41=\n",
       {"=41"},
       0},
      {"short last group, logged once",
       std::string(kMultipartHeader) + "--abc\nContent-Transfer-Encoding: base64\n\nU0dWc2JHOD0\n"
                                       "--abc--\n",
       {"SGVsbG8="},
       1},
      {"text that decodes to nothing is still a part",
       std::string(kMultipartHeader) +
           "--abc\nContent-Transfer-Encoding: base64\n\n!!\n--abc\n\nB\n"
           "--abc--\n",
       {"", "B"},
       0},
      {"many output blocks",
       "From: a@x\nContent-Transfer-Encoding: base64\n\n" + long64,
       {std::string(54000, 'Q')},
       0},
      // "begin 644 y\n#86)C\nend\n" uuencoded
      {"uuencode",
       std::string(kMultipartHeader) +
           "--abc\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 y.txt\n"
           "68F5G:6X@-C0T('D*(S@V*4,*96YD\"@``\n`\nend\n--abc--\n",
       {"begin 644 y\n#86)C\nend\n"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, static_cast<short>(c.parts.size()));
    EXPECT_EQ(PartBytes(p), c.parts);
    int shortGroups = 0;
    for (auto& l : p.logs) shortGroups += l.text == "from64: premature EOF";
    EXPECT_EQ(shortGroups, c.shortGroups);
    EXPECT_EQ(p.note->VQOBJQuerySaveCount(), 1);
    const char* temp = FileQueryTempDir();
    EXPECT_EQ(testsupport::ListDir(temp != nullptr ? temp : ""), std::vector<std::string>{});
  }
}

// A decoded part file that cannot be written whole keeps the note from being
// saved, as any part file does: the note file still holds the encoded text.
TEST_F(PrseBody, ADecodedPartThatCannotBeWrittenKeepsTheNoteUnsaved) {
  std::string long64;
  for (int i = 0; i < 1000; ++i) long64 += std::string(72, 'Q') + "\n";
  struct Case {
    const char* name;
    std::string body;
    int32_t PlatformFaults::*fault;
    const char* logged;
  } cases[] = {
      {"the only write", "SGVsbG8=\n", &PlatformFaults::failFileWriteNth,
       "MIMEParseSinglePartBody: final body part buffer fwrite failed, rc="},
      {"a write during the copy", long64, &PlatformFaults::failFileWriteNth,
       "MIMEParseSinglePartBody: body part buffer fwrite failed, rc="},
      {"the close", "SGVsbG8=\n", &PlatformFaults::failFileCloseNth,
       "MIMEParseSinglePartBody: can't close body part file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = "From: a@x\nContent-Transfer-Encoding: base64\n\n" + c.body;
    NOTE* note = Import(message);
    ASSERT_NE(note, nullptr);
    const std::string noteFile = NoteFileOf(note);
    MIME m;
    m.MIMEInitialize(Ev(), note);
    testsupport::LogCapture log(3);
    ParseContext* ctx = MIMEBeginParse(&m, noteFile.c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(MIMEParseHeader(&m, ctx, 0), 1);
    PlatformFaults plan;
    plan.*c.fault = 1;
    PlatformSetFaults(&plan);
    EXPECT_EQ(MIMEParseBody(&m, ctx, 0, 0), 1);
    PlatformSetFaults(nullptr);
    MIMEEndParse(ctx);
    EXPECT_TRUE(log.HasPrefix(c.logged)) << log.Dump();
    EXPECT_TRUE(
        log.Has("MIMEParseSinglePartBody: note not read or written completely; not saving it", 5))
        << log.Dump();
    EXPECT_EQ(note->VQOBJQuerySaveCount(), 0);
    EXPECT_EQ(testsupport::ReadFile(noteFile), message);
    krtFree(note);
  }
}

TEST_F(PrseBody, SinglePartTakesTypeEncodingAndParametersButNotIdOrDescription) {
  Parsed p = Parse(
      "From: a@x\nContent-Type: text/plain; charset=iso-8859-1; format=flowed\n"
      "Content-Transfer-Encoding: base64\nContent-ID: <i@x>\nContent-Description: d\n\n"
      "SGVsbG8=\n");
  ASSERT_EQ(p.result, 1);
  PartView v = p.Part(0);
  EXPECT_EQ(v.type, "text");
  EXPECT_EQ(v.subtype, "plain");
  EXPECT_EQ(v.encoding, "base64");
  EXPECT_EQ(v.contentId, "<unset>");
  EXPECT_EQ(v.description, "<unset>");
  EXPECT_EQ(v.params, (std::vector<std::pair<std::string, std::string>>{{"charset", "iso-8859-1"},
                                                                        {"format", "flowed"}}));
  EXPECT_EQ(v.bytes, "Hello");
}

TEST_F(PrseBody, SavedOnlyWhenTheLastPartOfTheNoteIsUnburst) {
  NOTE* note = Import("x");
  ASSERT_NE(note, nullptr);
  std::string noteFile = NoteFileOf(note);
  std::string stored = Stem(noteFile) + ".1.txt";
  testsupport::WriteFile(Dir(noteFile) + "/" + stored, "stored bytes");
  std::string burstPart = "--abc\nContent-Type: text/plain; filename=\"" + stored + "\"\n\n";
  std::string plainPart = "--abc\n\ntext\n";

  Rewrite(note, std::string(kMultipartHeader) + plainPart + burstPart + "--abc--\n");
  Parsed lastBurst = ParseNote(note);
  EXPECT_EQ(lastBurst.result, 2);
  EXPECT_EQ(lastBurst.note->VQOBJQuerySaveCount(), 0);

  NOTE* again = Import(std::string(kMultipartHeader) + plainPart + "--abc--\n");
  Parsed lastPlain = ParseNote(again);
  EXPECT_EQ(lastPlain.result, 1);
  EXPECT_EQ(lastPlain.note->VQOBJQuerySaveCount(), 1);
}

TEST_F(PrseBody, BurstPartNamesItsStoredFile) {
  NOTE* note = Import("x");
  ASSERT_NE(note, nullptr);
  std::string noteFile = NoteFileOf(note);
  std::string stored = Stem(noteFile) + ".1.txt";
  std::string storedPath = Dir(noteFile) + "/" + stored;
  testsupport::WriteFile(storedPath, "stored bytes");
  Rewrite(note, std::string(kMultipartHeader) + "--abc\nContent-Type: text/plain; filename=\"" +
                    stored + "\"\n\ntext standing for it\n--abc--\n");
  Parsed p = ParseNote(note);
  ASSERT_EQ(p.result, 1);
  PartView v = p.Part(0);
  EXPECT_EQ(FileQueryEqualNames(v.file.c_str(), storedPath.c_str()), 1) << v.file;
  EXPECT_EQ(testsupport::ReadFile(storedPath), "stored bytes");
  EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: parsing burst body; filename=" + stored));
  EXPECT_FALSE(p.LoggedPrefix("MIMEParseMultiPartBody: parsing unburst body part"));
}

// A leaf's boundary parameter ends nothing in the burst note: the store ends
// such a part with the note's delimiter, so the note reads the same when the
// part is read from the note (its file gone). A burst note that ends it with
// its own boundary's delimiter, as the store once wrote, still reads whole.
TEST_F(PrseBody, BurstNoteOfALeafWithABoundaryReadsBack) {
  const std::string message =
      std::string(kMultipartHeader) +
      "--abc\nContent-Type: text/plain; boundary=inner\n\none\n--inner--\n--abc\n"
      "Content-Type: text/html\n\ntwo\n--abc--\n";
  Parsed first = Parse(message);
  ASSERT_EQ(first.result, 2);
  ASSERT_EQ(PartBytes(first), (Bytes{"one\n--inner--", "two"}));
  const std::string burst = testsupport::ReadFile(first.noteFile);
  EXPECT_EQ(burst.find("\n--inner"), std::string::npos) << burst;
  NOTE* again = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(Ev()));
  ASSERT_NE(again, nullptr);
  again->NOTEAdoptHandle(Ev(), new HANDLE(first.noteFile.c_str(), -1, nullptr));
  Parsed second = ParseNote(again);
  EXPECT_EQ(PartBytes(second), (Bytes{"one\n--inner--", "two"}));

  NOTE* older = Import("x");
  ASSERT_NE(older, nullptr);
  const std::string noteFile = NoteFileOf(older);
  const std::string one = Stem(noteFile) + ".1.txt", two = Stem(noteFile) + ".2.txt";
  testsupport::WriteFile(Dir(noteFile) + "/" + one, "stored one");
  testsupport::WriteFile(Dir(noteFile) + "/" + two, "stored two");
  Rewrite(older, std::string(kMultipartHeader) + "--abc\nContent-Type: text/plain; filename=\"" +
                     one + "\"; boundary=inner\n\n--inner\nContent-Type: text/html; filename=\"" +
                     two + "\"\n\n--abc--\n");
  Parsed old = ParseNote(older);
  EXPECT_EQ(old.result, 2);
  EXPECT_EQ(PartBytes(old), (Bytes{"stored one", "stored two"}));
}

TEST_F(PrseBody, BurstFilenameThatIsNoPartOfTheNoteIsReadFromTheNote) {
  NOTE* probe = Import("x");
  ASSERT_NE(probe, nullptr);
  std::string noteFile = NoteFileOf(probe);
  std::string other = dir_ / "elsewhere.txt";
  testsupport::WriteFile(other, "secret");
  testsupport::WriteFile(Dir(noteFile) + "/unrelated.txt", "not a part");
  krtFree(probe);
  struct Case {
    std::string filename;
    const char* reason;
  } cases[] = {
      {"../../elsewhere.txt", "is not a plain file name"},
      {other, "is not a plain file name"},
      {"", "is not a plain file name"},
      {"..", "is not a plain file name"},
      {"unrelated.txt", "names no part file of this note"},
      {Stem(noteFile) + ".7.txt", "names no part file of this note"},  // does not exist
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    Parsed p =
        Parse(std::string(kMultipartHeader) + "--abc\nContent-Type: text/plain; filename=\"" +
              c.filename + "\"\n\nthe text\n--abc--\n");
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.Part(0).bytes, "the text");
    EXPECT_TRUE(
        p.LoggedInOrder({"MIMEParseMultiPartBody: filename=" + c.filename + " " + c.reason +
                             "; reading the part from the note",
                         "MIMEParseMultiPartBody: parsing unburst body part; will burst!"}));
    EXPECT_EQ(p.note->VQOBJQuerySaveCount(), 1);
  }
  EXPECT_EQ(testsupport::ReadFile(other), "secret");
}

TEST_F(PrseBody, AnnounceSwitchReachesTheSession) {
  const std::string message = std::string(kMultipartHeader) + "--abc\n\nA\n--abc\n\nB\n--abc--\n";
  for (int32_t announce : {0, 1}) {
    SCOPED_TRACE(announce);
    long before = session_->SESSIONQueryNotifyCount(Ev());
    ParseOptions o;
    o.announce = announce;
    o.serverSession = true;
    Parsed p = Parse(message, o);
    EXPECT_EQ(p.result, 2);
    EXPECT_EQ(session_->SESSIONQueryNotifyCount(Ev()) - before, announce ? 2 : 0);
    p.note->VQOBJSetSession(Ev(), nullptr);
  }
}

TEST_F(PrseBody, PartCountStopsAt32767AndEveryPartIsStored) {
  NOTE* note = Import("x");
  ASSERT_NE(note, nullptr);
  std::string noteFile = NoteFileOf(note);
  std::string stored = Stem(noteFile) + ".1.txt";
  testsupport::WriteFile(Dir(noteFile) + "/" + stored, "s");
  const int parts = 32800;
  std::string message = kMultipartHeader;
  std::string one = "--abc\nContent-Type: text/plain; filename=" + stored + "\n\n";
  message.reserve(one.size() * parts + 16);
  for (int i = 0; i < parts; ++i) message += one;
  message += "--abc--\n";
  Rewrite(note, message);
  ParseOptions quiet;
  quiet.logLevel = 5;
  Parsed p = ParseNote(note, quiet);
  EXPECT_EQ(p.result, 32767);
  EXPECT_EQ(p.PartCount(), parts);
}

TEST_F(PrseBody, NoteBurstByTheStoreParsesToTheSameParts) {
  const std::string message = std::string(kMultipartHeader) +
                              "--abc\nContent-Type: text/plain\n\nfirst\r\nline\n--abc\n"
                              "Content-Type: application/octet-stream\n"
                              "Content-Transfer-Encoding: base64\n\nAP+AgQ==\n--abc--\n";
  Parsed first = Parse(message);
  ASSERT_EQ(first.result, 2);
  ASSERT_EQ(first.note->VQOBJQuerySaveCount(), 1);
  Bytes bytes = PartBytes(first);
  EXPECT_EQ(bytes, (Bytes{"first\r\nline", std::string("\0\xff\x80\x81", 4)}));

  // A fresh note over the rewritten note file.
  NOTE* again = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(Ev()));
  ASSERT_NE(again, nullptr);
  again->NOTESetId(Ev(), first.note->NOTEQueryId(Ev()));
  again->NOTEAdoptHandle(Ev(), new HANDLE(first.noteFile.c_str(), -1, nullptr));
  Parsed second = ParseNote(again);
  ASSERT_EQ(second.result, 2);
  EXPECT_EQ(PartBytes(second), bytes);
  EXPECT_EQ(second.Part(1).type, "application");
  EXPECT_FALSE(second.LoggedPrefix("MIMEParseMultiPartBody: parsing unburst body part"));
  EXPECT_EQ(second.note->VQOBJQuerySaveCount(), 0);
}

TEST_F(PrseBody, FailuresAreLoggedAndTheParseGoesOn) {
  const std::string message = std::string(kMultipartHeader) + "--abc\n\nA\n--abc\n\nB\n--abc--\n";
  struct Case {
    const char* name;
    PlatformFaults faults;
    std::string logged;  // prefix of a message
    Bytes secondPart;
  } cases[] = {
      {"part file cannot be opened",
       [] {
         PlatformFaults f;
         f.failFileOpenNth = 1;
         return f;
       }(),
       "MIMEParseMultiPartBody: can't open body part file ",
       {"B"}},
      {"part file cannot be written",
       [] {
         PlatformFaults f;
         f.failFileWriteNth = 1;
         return f;
       }(),
       "MIMEParseMultiPartBody: final body part buffer fwrite failed, rc=",
       {"B"}},
      {"no temporary name",
       [] {
         PlatformFaults f;
         f.failTempDir = 1;
         return f;
       }(),
       "MIMEParseMultiPartBody: can't make a body part file name; part dropped",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NOTE* note = Import(message);
    ASSERT_NE(note, nullptr);
    std::string noteFile = NoteFileOf(note);
    MIME m;
    m.MIMEInitialize(Ev(), note);
    testsupport::LogCapture log(3);
    ParseContext* ctx = MIMEBeginParse(&m, noteFile.c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(MIMEParseHeader(&m, ctx, 0), 1);
    PlatformSetFaults(&c.faults);
    short count = MIMEParseBody(&m, ctx, 0, 0);
    PlatformSetFaults(nullptr);
    MIMEEndParse(ctx);
    EXPECT_TRUE(log.HasPrefix(c.logged)) << log.Dump();
    EXPECT_TRUE(log.Has("MIMEParseMultiPartBody: final delimiter found=\n--abc--"));
    if (!c.secondPart.empty()) {
      ASSERT_EQ(count, 2);
      // The first part did not reach its file whole, so the note is not
      // saved: its note file still holds both parts, and the part files
      // made for it are gone.
      EXPECT_TRUE(
          log.Has("MIMEParseMultiPartBody: note not read or written completely; not saving it", 5))
          << log.Dump();
      EXPECT_EQ(testsupport::ReadFile(noteFile), message);
      Parsed view;
      view.note = note;
      EXPECT_EQ(view.Part(1).bytes, "");
    } else {
      EXPECT_EQ(count, 0);
      krtFree(note);
    }
  }
}

TEST_F(PrseBody, FailedCloseOfTheNoteFileIsLoggedWithItsErrorTwice) {
  NOTE* note = Import("Subject: no sender\n\nbody\n");
  ASSERT_NE(note, nullptr);
  std::string noteFile = NoteFileOf(note);
  MIME m;
  m.MIMEInitialize(Ev(), note);
  testsupport::LogCapture log(3);
  PlatformFaults f;
  f.failFileCloseNth = 1;
  PlatformSetFaults(&f);
  EXPECT_EQ(MIMEParse(&m, noteFile.c_str(), 0), -1);
  PlatformSetFaults(nullptr);
  bool seen = false;
  for (auto& t : log.Texts(5)) {
    int rc = 0, err1 = 0, err2 = 0;
    if (sscanf(t.c_str(), "MIMEEndParse: fclose error, rc=%d, error=%d (%d)", &rc, &err1, &err2) ==
        3) {
      seen = true;
      EXPECT_NE(rc, 0);
      EXPECT_EQ(err1, err2);
    }
  }
  EXPECT_TRUE(seen) << log.Dump();
  EXPECT_EQ(log.Texts().back(), "MIMEParse: finished parsing a -1 part note");
  krtFree(note);
}

TEST(PrseThreads, OneParsePerThreadSharesNothing) {
  const std::string message = std::string(kMultipartHeader) +
                              "--abc\nContent-Transfer-Encoding: base64\n\nSGVsbG8=\n--abc\n\n" +
                              std::string(3000, 'q') + "\n--abc--\n";
  std::vector<std::string> problems[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&message, &problems, t] {
      testsupport::TempDir dir;
      MailStoreSetCurrent(dir.path().c_str());
      SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
      std::string in = dir / "in.eml";
      testsupport::WriteFile(in, message);
      for (int i = 0; i < 20; ++i) {
        NOTE* note = session->MailStoreImportNote(Ev(), in.c_str());
        if (note == nullptr) {
          problems[t].push_back("import failed");
          continue;
        }
        Parsed p;
        p.note = note;
        p.noteFile = NoteFileOf(note);
        MIME m;
        m.MIMEInitialize(Ev(), note);
        p.result = MIMEParse(&m, p.noteFile.c_str(), 0);
        if (p.result != 2 || p.Part(0).bytes != "Hello" ||
            p.Part(1).bytes != std::string(3000, 'q'))
          problems[t].push_back("parse " + std::to_string(i) + " gave " + std::to_string(p.result));
      }
      krtFree(session);
      MailStoreSetCurrent(nullptr);
    });
  for (auto& th : threads) th.join();
  for (auto& list : problems) EXPECT_TRUE(list.empty()) << list.front();
}

}  // namespace
}  // namespace prse

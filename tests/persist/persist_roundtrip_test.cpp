// A stored note parsed again: the burst note file must read back as the
// message did, so that the second parse finds the same parts, the save after
// it keeps every part file, and the records and files stay byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "persist_support.h"

namespace persisttest {
namespace {

std::map<std::string, std::string> FileBytes(const Store& store) {
  std::map<std::string, std::string> out;
  for (const std::string& f : store.Files()) out[f] = ReadFile(store.notes() + "/" + f);
  return out;
}

// The records of the note, every one of them: a parse of the burst note
// gives back those of the first save.
std::string Records(Store& store, long id) {
  NOTE* stored = store.Open(id);
  if (stored == nullptr) return "<no records>";
  std::string all = Describe(stored);
  krtFree(stored);
  return all;
}

template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct Case {
  const char* name;
  std::string message;
  int parts;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PersistRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PersistRoundTrip, AStoredNoteParsedAgainKeepsEveryPartAndRecord) {
  Store store;
  int32_t count = 0;
  long rc = -1;
  NOTE* first = store.Burst(GetParam().message, &count, &rc);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(count, GetParam().parts);
  const long id = first->NOTEQueryId(Ev());
  const std::string noteFile = Store::NoteFile(first);
  const std::vector<PartView> before = PartsOf(first);
  const std::string records = Records(store, id);
  const std::map<std::string, std::string> files = FileBytes(store);
  krtFree(first);

  // Twice: a difference that a second save makes shows on the third parse.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    NOTE* again = Store::Reopen(id, noteFile);
    EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), count);
    EXPECT_EQ(again->VQOBJSave(Ev()), 0);
    std::vector<PartView> after = PartsOf(again);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(after[i].bytes, before[i].bytes);
      for (int f = 0; f < NPHEADER::kFieldCount; ++f)
        EXPECT_EQ(after[i].fields[f], before[i].fields[f]) << "field " << f;
      EXPECT_EQ(after[i].params, before[i].params);
      EXPECT_EQ(after[i].decoded, before[i].decoded);
    }
    krtFree(again);
    EXPECT_EQ(Records(store, id), records);
    EXPECT_EQ(FileBytes(store), files) << "the note file and every part file as they were";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PersistRoundTrip,
    ::testing::Values(
        // A header line of NUL bytes alone: the scanner drops them, yet the
        // line does not end the header; written back without them it would.
        Case{"nulline",
             Bytes("From: a@example.org\nSubject: nul line\n\0\0\0\0\n"
                   "Content-Type: text/plain\n\nbody text\n"),
             1},
        // A NUL before a field name: the line is no field but goes on the
        // value before it; without the NUL it would be a Subject of its own.
        Case{"nulbeforefieldname",
             Bytes("From: a@example.org\nSubject: first\n\0Subject: second\n"
                   "Content-Type: text/plain\n\nbody\n"),
             1},
        // The same line of NULs in a message with CR LF line ends, and a CR on
        // its own before a line end (it is kept; the CR of a CR LF is not).
        Case{"crlfnullines",
             Bytes("From: a@example.org\r\nX-Note: a\r\0\r\n\0\0\r\n"
                   "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                   "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--\r\n"),
             1},
        // A parameter name that starts with a bare CR.
        Case{"crinparametername",
             "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n"
             "--b\nContent-Type: application/pdf;\rfilename=\"y.pdf\"\n\nPDF\n--b--\n",
             1},
        // An empty part type.
        Case{"emptyparttype",
             "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
             "--b\r\nContent-Type:\r\n\r\nhello\r\n--b--\r\n",
             1},
        // Texts of a part header that a careless writer would change: quotes
        // that open a string to the end of the line, a CR of its own in a
        // value, a Content-ID with '>' in it, a decoded part.
        Case{"partheadertexts",
             "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n"
             "--b\nContent-Type: text/plain; x=\"1 \"; y=a\rb; z=\"q\\\"r\"; name=\"\"a.txt\"\n"
             "Content-ID: a>b\nContent-Description: dr\r\r\n"
             "Content-Transfer-Encoding: base64\n\naGVsbG8=\n"
             "--b\nContent-Type: text/html\nContent-ID: <  c  >\n\n<p>\n--b--\n",
             2},
        // The Content-Type field that a note gains goes where no field around
        // it reads otherwise: an unknown field that the blank line ends has
        // no line end in its value, one that another field follows has one.
        Case{"unknownfieldlast", "From: a@example.org\nX-Foo: bar\n\nbody\n", 1},
        // A field name with a character other than letters and hyphens.
        Case{"fieldnamewithpercent",
             "From: a@example.org\nContent-type: audio/basic\nContent-transfer-encodin%: base64\n\n"
             "AAAA\n",
             1},
        // No blank line ends the header: the line end before a delimiter line
        // does, and the last field's value keeps its own line end.
        Case{"headerendedbydelimiter",
             "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\nX-Len: 4\n\n"
             "--b\nContent-Type: text/plain\n\nhi\n--b--\n",
             1},
        // What the lines of a burst part header cannot say: the sections of a
        // nested body, the encoding of a decoded part, a filename parameter
        // of the message's own, a disposition and its name, a parameter that
        // no Content-Type line gives back, a control character in a quoted
        // file name.
        Case{"nestedsections",
             "From: a@example.org\nContent-Type: multipart/mixed; boundary=m\n\n"
             "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
             "--a\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
             "caf=E9\n--a\nContent-Type: text/html\n\n<p>\n--a--\n"
             "--m\nContent-Type: application/pdf; filename=\"own.pdf\"; name=\"r.pdf\"\n"
             "Content-Disposition: attachment; filename=\"x.pdf\003y\"\n"
             "Content-Transfer-Encoding: base64\n\nJVBERg==\n"
             "--m\nContent-Type: text/plain; q=\"a\"b\"\n\nodd quotes\n--m--\n",
             4},
        // A note of one part: the object takes its part's type, the records
        // keep the header's; a boundary the note's body cannot use.
        Case{"onepartmultipart",
             "From: a@example.org\nContent-Type: multipart/related; boundary=\"x!y\"\n\n"
             "--x!y\nContent-Type: text/html; charset=utf-8\n\n<p>\n--x!y--\n",
             1},
        // A body that opens with a signature line: a note without a boundary
        // ends its header at the blank line before it, so its last unknown
        // field has no line end, though a delimiter-like line follows.
        Case{"blanklinebeforehyphens", "From: a@example.org\r\nX-Foo: bar\r\n\r\n-- \r\nsig\r\n",
             1},
        Case{"singlepartwithoutcharset",
             "From: a@example.org\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
             "aGk=\n",
             1}),
    [](const auto& c) { return std::string(c.param.name); });

// A parse of a note file that no longer names the stored parts (changed on
// disk, or read otherwise than it was written) makes parts of its own. Its
// save may drop a part file of the records only where the parse gave the
// same bytes back; otherwise the save is refused and everything stays.
struct Replacement {
  const char* name;
  const char* noteFile;  // what the note file is replaced by
  long saveRc;
  bool partsKept;  // the records and their part files as they were
};

class PersistReplacedParts : public ::testing::TestWithParam<Replacement> {};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.name; }

const char kTwoParts[] =
    "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nfirst\n--b\nContent-Type: text/plain\n\nsecond\n--b--\n";

TEST_P(PersistReplacedParts, APartFileGoesOnlyWhenTheParseGaveItsBytesBack) {
  Store store;
  NOTE* first = store.Burst(kTwoParts);
  ASSERT_NE(first, nullptr);
  const long id = first->NOTEQueryId(Ev());
  const std::string noteFile = Store::NoteFile(first);
  krtFree(first);
  const std::string records = Records(store, id);
  std::map<std::string, std::string> files = FileBytes(store);
  WriteFile(noteFile, GetParam().noteFile);
  files[noteFile.substr(store.notes().size() + 1)] = GetParam().noteFile;  // as changed

  NOTE* again = Store::Reopen(id, noteFile);
  testsupport::LogCapture log(5);
  (void)MIMENOTEParse(again, noteFile.c_str(), 0);
  EXPECT_EQ(again->VQOBJSave(Ev()), GetParam().saveRc);
  krtFree(again);
  if (GetParam().partsKept) {
    EXPECT_EQ(Records(store, id), records);
    EXPECT_EQ(FileBytes(store), files);
    bool logged = false;
    for (const std::string& t : log.Texts())
      logged = logged || t.find("does not give back part file") != std::string::npos;
    EXPECT_TRUE(logged) << "the refusal is logged";
  } else {
    // The parts came back under new names, with their bytes.
    NOTE* stored = store.Open(id);
    ASSERT_NE(stored, nullptr);
    std::vector<PartView> parts = PartsOf(stored);
    krtFree(stored);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].bytes, "first");
    EXPECT_EQ(parts[1].bytes, "second");
    EXPECT_EQ(store.Files().size(), 3u) << "the old part files went";
  }
  EXPECT_TRUE(TempFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, PersistReplacedParts,
    ::testing::Values(
        // The burst headers are gone: the parse finds one part, the text.
        Replacement{"partsnotnamed", "From: a@example.org\n\nsomething else\n", EIO, true},
        // One part comes back, the other not.
        Replacement{"onepartlost",
                    "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n"
                    "--b\nContent-Type: text/plain\n\nfirst\n--b--\n",
                    EIO, true},
        // The message itself again: both parts come back byte for byte.
        Replacement{"messageagain", kTwoParts, 0, false}),
    [](const auto& r) { return std::string(r.param.name); });

}  // namespace
}  // namespace persisttest

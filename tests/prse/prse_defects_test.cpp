// The defects a parse records: what was wrong in a message and repaired, on
// the note (its header and its body as a whole), on each part and on each
// container, named by their stable tokens. Our own small messages, parsed
// from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

// Tests the bits from 0 up, so the names come out in bit order, not in the order the repairs
// happened, joined by commas without spaces. An expected text with two defects has to keep that
// order, as "no-delimiter,boundary-refused" does. A mask of 0 gives the empty string.
std::string Names(uint32_t defects) {
  std::string out;
  for (int i = 0; i < kDefectCount; ++i)
    if ((defects & (1u << i)) != 0) {
      if (!out.empty()) out += ',';
      // Relies on a non-null name for each single bit below kDefectCount, which
      // NamesAndBitsGoBothWays asserts.
      out += DefectName(1u << i);
    }
  return out;
}

// Holds the results as text copied out of the note, so they stay valid after Parse has freed it.
struct Found {
  int32_t count = 0;
  std::string note;
  std::vector<std::string> parts;       // in the order of the message
  std::vector<std::string> containers;  // the note's containers and empty parts
};

// Parses from memory into a new note, then reads the defect masks back from three places: the note
// itself, the data object under each child, and the container list.
Found Parse(const std::string& message) {
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = new NOTE;
  MIME* mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
  Found f;
  f.count = MIMEParseMemory(mime, message.data(), message.size(), nullptr);
  f.note = Names(note->NPHEADERQueryDefects(ev));
  for (long i = 0; i < note->VQOBJQueryChildCount(ev); ++i) {
    VQOBJ* index = note->VQOBJQueryChild(ev, i);
    auto* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev));
    // A child without a data object becomes "?", which no row expects, so it fails the comparison
    // instead of passing for a clean part.
    f.parts.push_back(data != nullptr ? Names(data->NPHEADERQueryDefects(ev)) : "?");
  }
  // Parts that ended before their body are found here and not among the children: a part header
  // cut by a delimiter line gives containers {"header-not-ended"} and leaves only the second part
  // in parts.
  for (long i = 0; i < note->NOTEQueryContainerCount(ev); ++i)
    f.containers.push_back(Names(note->NOTEQueryContainer(ev, i)->NPHEADERQueryDefects(ev)));
  krtFree(mime);
  krtFree(note);
  return f;
}

// Stops after a header line without the blank line, so that a row can add fields, end the header
// or cut it off, as the one with "Subject: cut" does.
const char kHead[] = "From: a@example.org\nMIME-Version: 1.0\n";

// Ends the header itself, so body starts right after the blank line. With the default boundary the
// delimiter line is "--b" and the close delimiter "--b--".
std::string Multipart(const std::string& body, const std::string& boundary = "b") {
  return std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n" +
         body;
}

TEST(PrseDefects, EachRepairIsNamedWhereItHappened) {
  // The delimiter line would be 1002 characters long. The boundary is refused, so no line of the
  // body can match it, and the note gets both tokens while the whole body becomes one part.
  const std::string longBoundary(1000, 'x');
  // In parts and containers an empty string is an object without defects, and an empty list means
  // there is no such object: {"", ""} asks for exactly two clean parts.
  const struct {
    const char* name;
    std::string message;
    std::string note;
    std::vector<std::string> parts;
    std::vector<std::string> containers;
  } kRows[] = {
      {"a clean message", Multipart("--b\n\nhello\n--b\n\nworld\n--b--\n"), "", {"", ""}, {}},
      {"the body ends without its close delimiter",
       Multipart("--b\n\nhello\n--b\n\nworld\n"),
       "no-close-delimiter",
       {"", ""},
       {}},
      {"a nested body without its close delimiter",
       Multipart(
           "--b\nContent-Type: multipart/alternative; boundary=\"in\"\n\n--in\n\na\n--b\n\nz\n"
           "--b--\n"),
       "",
       {"", ""},
       {"no-close-delimiter"}},
      {"no delimiter line at all", Multipart("just text\n"), "no-delimiter", {""}, {}},
      {"a boundary too long for a delimiter line",
       Multipart("--" + longBoundary + "\n\nx\n--" + longBoundary + "--\n", longBoundary),
       "no-delimiter,boundary-refused",
       {""},
       {}},
      {"the note's header runs to the end",
       std::string(kHead) + "Subject: cut",
       "header-not-ended",
       {},
       {}},
      {"a part header ends at a delimiter line",
       Multipart("--b\nContent-Type: text/plain\n--b\n\nsecond\n--b--\n"),
       "",
       {""},
       {"header-not-ended"}},
      {"a part header ends at the close delimiter",
       Multipart("--b\n\nfirst\n--b\nContent-Type: text/plain\n--b--\n"),
       "",
       {""},
       {"header-not-ended"}},
      {"a part header runs to the end",
       Multipart("--b\nContent-Type: text/plain\n"),
       "no-close-delimiter",
       {},
       {"header-not-ended"}},
      {"a part header with a blank line and no body",
       Multipart("--b\nContent-Type: text/plain\n\n--b\n\nsecond\n--b--\n"),
       "",
       {""},
       {""}},
      {"a note header right before a delimiter line",
       std::string(kHead) + "Content-Type: multipart/mixed; boundary=b\n--b\n\nx\n--b--\n",
       "header-not-ended",
       {""},
       {}},
      {"base64 with characters outside its alphabet",
       Multipart("--b\nContent-Transfer-Encoding: base64\n\nYW*Jj\n--b--\n"),
       "",
       {"base64-skipped-characters"},
       {}},
      {"base64 whose last group is cut",
       Multipart("--b\nContent-Transfer-Encoding: base64\n\nYWJjZA\n--b--\n"),
       "",
       {"base64-cut-group"},
       {}},
      {"a bare CR in a part", Multipart("--b\n\nline\rrest\r\n--b--\n"), "", {"bare-cr"}, {}},
      {"a CR LF is no bare CR", Multipart("--b\n\nline\r\nrest\r\n--b--\n"), "", {""}, {}},
      {"a charset that cannot be converted",
       Multipart("--b\nContent-Type: text/plain; charset=x-no-such-charset\n\nx\n--b\n"
                 "Content-Type: text/plain; charset=latin1\n\ny\n--b--\n"),
       "",
       {"unknown-charset", ""},
       {}},
      {"an encoded word of such a charset",
       std::string(kHead) + "Subject: =?x-no-such-charset?q?a?=\n\nbody\n",
       "unknown-charset",
       {""},
       {}},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    Found f = Parse(r.message);
    // The texts are compared whole, so a defect reported in addition, or on the wrong object,
    // fails the row as well.
    EXPECT_EQ(f.note, r.note);
    EXPECT_EQ(f.parts, r.parts);
    EXPECT_EQ(f.containers, r.containers);
  }
}

TEST(PrseDefects, NamesAndBitsGoBothWays) {
  for (int i = 0; i < kDefectCount; ++i) {
    const char* name = DefectName(1u << i);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DefectFromName(name, std::strlen(name)), 1u << i) << name;
  }
  // 3 has two bits set and so has no single name; the next line takes the first bit past the last
  // defect. That shift is defined only while kDefectCount is below 32.
  EXPECT_EQ(DefectName(3), nullptr);
  EXPECT_EQ(DefectName(1u << kDefectCount), nullptr);
  // The name must match over its full length: one character more or one less than "bare-cr" gives
  // 0, no defect.
  EXPECT_EQ(DefectFromName("bare-cr-", 8), 0u);
  EXPECT_EQ(DefectFromName("bare-c", 6), 0u);
}

}  // namespace

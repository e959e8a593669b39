// Nested multipart bodies: containers entered, their preambles and epilogues
// skipped, missing close delimiters, attached messages kept whole, the depth
// limit, and a nested message's burst note read back.
#include "prse_support.h"

namespace prse {
namespace {

using Bytes = std::vector<std::string>;

class PrseNested : public StoreTest {
 protected:
  static Bytes PartBytes(const Parsed& p) {
    Bytes out;
    for (long i = 0; i < p.PartCount(); ++i) out.push_back(p.Part(i).bytes);
    return out;
  }
  static Bytes PartTypes(const Parsed& p) {
    Bytes out;
    for (long i = 0; i < p.PartCount(); ++i) {
      PartView v = p.Part(i);
      out.push_back(v.type + "/" + v.subtype);
    }
    return out;
  }
};

const char kFrom[] = "From: a@x\n";

struct NestedCase {
  const char* name;
  std::string message;  // after kFrom
  Bytes bytes;
  Bytes types;
  std::vector<std::string> logged;
};

// A container with a boundary of its own.
std::string Container(const std::string& outer, const std::string& type, const std::string& inner) {
  return "--" + outer + "\nContent-Type: multipart/" + type + "; boundary=\"" + inner + "\"\n\n";
}

std::string Leaf(const std::string& boundary, const std::string& type, const std::string& text) {
  return "--" + boundary + "\nContent-Type: " + type + "\n\n" + text + "\n";
}

TEST_F(PrseNested, ContainersAreEnteredAndTheirPartsStored) {
  const NestedCase cases[] = {
      {"mixed holding alternative holding related",
       "Content-Type: multipart/mixed; boundary=m\n\npreamble of m\n" +
           Container("m", "alternative", "a") + "preamble of a\n" +
           Leaf("a", "text/plain", "plain text") + Container("a", "related", "r") +
           Leaf("r", "text/html", "<p>html</p>") + Leaf("r", "image/png", "PNG") +
           "--r--\nepilogue of r\n--a--\nepilogue of a\n" + Leaf("m", "application/pdf", "PDF") +
           "--m--\nepilogue of m\n",
       {"plain text", "<p>html</p>", "PNG", "PDF"},
       {"text/plain", "text/html", "image/png", "application/pdf"},
       {"MIMEParseMultiPartBody: nested body, boundary=a, depth=2",
        "MIMEParseMultiPartBody: nested body, boundary=r, depth=3",
        "MIMEParseMultiPartBody: end of nested body, boundary=r",
        "MIMEParseMultiPartBody: end of nested body, boundary=a",
        "MIMEParseMultiPartBody: final delimiter found=\n--m--"}},
      {"inner close delimiter missing: the outer delimiter closes the inner body",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain", "one") + Leaf("a", "text/html", "two") +
           Leaf("m", "text/plain", "three") + "--m--\n",
       {"one", "two", "three"},
       {"text/plain", "text/html", "text/plain"},
       {"MIMEParseMultiPartBody: nested body without close delimiter, boundary=a"}},
      {"inner close delimiter missing before the outer close delimiter",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Leaf("m", "text/plain", "one") +
           Container("m", "alternative", "a") + Leaf("a", "text/plain", "two") + "--m--\n" +
           Leaf("m", "text/plain", "after the end"),
       {"one", "two"},
       {"text/plain", "text/plain"},
       {"MIMEParseMultiPartBody: nested body without close delimiter, boundary=a",
        "MIMEParseMultiPartBody: final delimiter found=\n--m--"}},
      {"epilogue with a delimiter-like line and a delimiter of another boundary",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain", "one") + "--a--\n--not-a-boundary\n-- \nstill epilogue\n" +
           Leaf("m", "text/plain", "two") + "--m--\n",
       {"one", "two"},
       {"text/plain", "text/plain"},
       {}},
      {"preamble with a delimiter line of no open boundary",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           "--x\nnot a part\n" + Leaf("a", "text/plain", "one") + "--a--\n--m--\n",
       {"one"},
       {"text/plain"},
       {}},
      {"the innermost boundary is tried first",
       "Content-Type: multipart/mixed; boundary=b\n\n" + Container("b", "alternative", "bb") +
           Leaf("bb", "text/plain", "one") + Leaf("bb", "text/plain", "two") + "--bb--\n" +
           Leaf("b", "text/plain", "three") + "--b--\n",
       {"one", "two", "three"},
       {"text/plain", "text/plain", "text/plain"},
       {}},
      {"message parts are not entered",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: message/rfc822\n\n"
       "From: b@y\nContent-Type: multipart/mixed; boundary=q\n\n--q\n\nin the message\n--q--\n"
       "--m--\n",
       {"From: b@y\nContent-Type: multipart/mixed; boundary=q\n\n--q\n\nin the message\n--q--"},
       {"message/rfc822"},
       {}},
      {"a multipart part without a boundary is one part",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: multipart/alternative\n\n"
       "text\n--m--\n",
       {"text"},
       {"multipart/alternative"},
       {}},
      {"container with only empty parts gives no part",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           "--a\n\n--a--\n" + Leaf("m", "text/plain", "one") + "--m--\n",
       {"one"},
       {"text/plain"},
       {}},
      {"nested body of a burst single-part form",
       "Content-Type: multipart/alternative; boundary=a\n\n" + Leaf("a", "text/plain", "one") +
           Container("a", "related", "r") + Leaf("r", "text/html", "two") + "--r--\n--a--\n",
       {"one", "two"},
       {"text/plain", "text/html"},
       {}},
      {"CR LF line ends",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/"
       "alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\none\r\n--a--\r\n"
       "--m\r\n\r\ntwo\r\n--m--\r\n",
       {"one", "two"},
       {"text/plain", "text/plain"},
       {}},
  };
  for (const NestedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(kFrom + c.message);
    EXPECT_EQ(p.result, static_cast<short>(c.bytes.size()));
    EXPECT_EQ(PartBytes(p), c.bytes);
    EXPECT_EQ(PartTypes(p), c.types);
    for (auto& l : c.logged) EXPECT_TRUE(p.Logged(l)) << l;
  }
}

// A leaf that names a boundary of its own is no container: its delimiter
// lines are its text and act for no open boundary. Only a multipart part's
// own boundary ends its text (see DepthLimit).
TEST_F(PrseNested, ABoundaryOfALeafIsNoBoundaryOfTheBody) {
  const NestedCase cases[] = {
      {"its close delimiter does not end the body",
       "Content-Type: multipart/mixed; boundary=m\n\n" +
           Leaf("m", "text/plain; boundary=inner", "one\n--inner\nx\n--inner--\ntwo") +
           Leaf("m", "text/html", "three") + "--m--\n",
       {"one\n--inner\nx\n--inner--\ntwo", "three"},
       {"text/plain", "text/html"},
       {"MIMEParseMultiPartBody: final delimiter found=\n--m--"}},
      {"its close delimiter does not close the container",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain; boundary=inner", "plain\n--inner--") +
           Leaf("a", "text/html", "<p>html</p>") + "--a--\n" + Leaf("m", "image/png", "PNG") +
           "--m--\n",
       {"plain\n--inner--", "<p>html</p>", "PNG"},
       {"text/plain", "text/html", "image/png"},
       {"MIMEParseMultiPartBody: end of nested body, boundary=a"}},
      {"a prefix of the note's boundary",
       "Content-Type: multipart/mixed; boundary=mm\n\n" +
           Leaf("mm", "text/plain; boundary=m", "one\n--m\n") + Leaf("mm", "text/plain", "two") +
           "--mm--\n",
       {"one\n--m\n", "two"},
       {"text/plain", "text/plain"},
       {}},
      // A header that named a multipart type, then another: the part ends at
      // its own boundary, and the parts after it are found.
      {"a multipart type named first",
       "Content-Type: multipart/related; boundary=m\n\n--m\nContent-Type: multipart/alternative;"
       "\n boundary=alt\nContent-Type: text/plain\n\nplain\n" +
           Leaf("alt", "text/html", "<p>html</p>") + "--alt\n" + Leaf("m", "image/png", "PNG") +
           "--m--\n",
       {"plain", "<p>html</p>\n--alt", "PNG"},
       {"text/plain", "text/html", "image/png"},
       {"MIMEParseMultiPartBody: note part has boundary=alt"}},
  };
  for (const NestedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(kFrom + c.message);
    EXPECT_EQ(p.result, static_cast<short>(c.bytes.size()));
    EXPECT_EQ(PartBytes(p), c.bytes);
    EXPECT_EQ(PartTypes(p), c.types);
    for (auto& l : c.logged) EXPECT_TRUE(p.Logged(l)) << l;
    if (c.logged.empty() || c.logged[0].find("note part has boundary") == std::string::npos) {
      EXPECT_FALSE(p.LoggedPrefix("MIMEParseMultiPartBody: note part has boundary="));
    }
  }
}

// 32 open boundaries at most: the note's own and 31 containers. A multipart
// part beyond them is a leaf whose text ends at its own boundary, as the parts
// of a body without nesting are read.
TEST_F(PrseNested, DepthLimit) {
  for (int containers : {30, 31, 32}) {
    SCOPED_TRACE(containers);
    std::string m = std::string(kFrom) + "Content-Type: multipart/mixed; boundary=b0\n\n";
    for (int i = 1; i <= containers; ++i)
      m += Container("b" + std::to_string(i - 1) + "x", "mixed", "b" + std::to_string(i) + "x");
    // The boundaries end in "x", so that no boundary is a prefix of another.
    m.replace(m.find("--b0x"), 5, "--b0");
    const std::string inner = "b" + std::to_string(containers) + "x";
    m += Leaf(inner, "text/plain", "deep");
    m += "--" + inner + "--\n";
    for (int i = containers - 1; i >= 1; --i) m += "--b" + std::to_string(i) + "x--\n";
    m += "--b0--\n";
    Parsed p = Parse(m);
    if (containers <= 31) {
      EXPECT_EQ(PartBytes(p), Bytes{"deep"});
      EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: nested body, boundary=" + inner +
                           ", depth=" + std::to_string(containers + 1)));
    } else {
      // The 32nd container is a leaf that holds its (empty) preamble and is
      // dropped; the part after it is a part of the 31st container, and the
      // close delimiter of the 32nd, a boundary not open, is its text.
      EXPECT_FALSE(p.LoggedPrefix("MIMEParseMultiPartBody: nested body, boundary=" + inner));
      EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: note part has boundary=" + inner));
      EXPECT_EQ(PartBytes(p), Bytes{"deep\n--" + inner + "--"});
    }
    EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: final delimiter found=\n--b0--"));
  }
}

// The store writes the burst note flat: the parts of a nested message, each
// with its part file, under the note's own boundary. Read back, it gives the
// same parts with the same bytes, all burst.
TEST_F(PrseNested, BurstNoteOfANestedMessageReadsBackToTheSameParts) {
  const std::string message =
      std::string(kFrom) + "Content-Type: multipart/mixed; boundary=m\n\n" +
      Container("m", "alternative", "a") + Leaf("a", "text/plain; charset=utf-8", "plain") +
      "--a\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\nPHA+aDwvcD4=\n--a--\n" +
      Leaf("m", "application/octet-stream; name=\"x.bin\"", "bytes") + "--m--\n";
  Parsed first = Parse(message);
  ASSERT_EQ(first.result, 3);
  ASSERT_EQ(first.note->VQOBJQuerySaveCount(), 1);
  const Bytes bytes = PartBytes(first);
  EXPECT_EQ(bytes, (Bytes{"plain", "<p>h</p>", "bytes"}));
  const Bytes types = PartTypes(first);

  NOTE* again = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(Ev()));
  ASSERT_NE(again, nullptr);
  again->NOTESetId(Ev(), first.note->NOTEQueryId(Ev()));
  again->NOTEAdoptHandle(Ev(), new HANDLE(first.noteFile.c_str(), -1, nullptr));
  Parsed second = ParseNote(again);
  ASSERT_EQ(second.result, 3);
  EXPECT_EQ(PartBytes(second), bytes);
  EXPECT_EQ(PartTypes(second), types);
  // The parts as the message gave them: the same parameters (the filename
  // that names the stored part file is the store's, not the message's), the
  // transfer encoding as received, the sections of the nested body.
  for (long i = 0; i < 3; ++i) {
    PartView was = first.Part(i), now = second.Part(i);
    EXPECT_EQ(now.params, was.params) << i;
    EXPECT_EQ(now.encoding, was.encoding) << i;
    EXPECT_EQ(now.section, was.section) << i;
  }
  EXPECT_FALSE(second.LoggedPrefix("MIMEParseMultiPartBody: parsing unburst body part"));
  EXPECT_FALSE(second.LoggedPrefix("MIMEParseMultiPartBody: nested body"));
  EXPECT_EQ(second.note->VQOBJQuerySaveCount(), 0);
}

// Records the section of every part handed on.
class SectionRecorder : public MIME {
 public:
  std::vector<std::string> sections;
  long MIMEProcessBodyPart(Environment* ev, NPDATA* part, const char* file,
                           int32_t announce) noexcept override {
    const char* section = part->NPDATAQuerySection(ev);
    sections.push_back(section != nullptr ? section : "<null>");
    return MIME::MIMEProcessBodyPart(ev, part, file, announce);
  }
};

class PrseSections : public StoreTest {
 protected:
  // The sections of the parts stored, through the body routines themselves
  // (MIMEParseBody hands the parts to a MIME object of its own).
  std::vector<std::string> Sections(const std::string& message) {
    NOTE* note = Import(message);
    EXPECT_NE(note, nullptr);
    if (note == nullptr) return {};
    SectionRecorder r;
    r.MIMEInitialize(Ev(), note);
    ParseContext* ctx = MIMEBeginParse(&r, NoteFileOf(note).c_str());
    EXPECT_NE(ctx, nullptr);
    if (ctx != nullptr) {
      EXPECT_EQ(MIMEParseHeader(&r, ctx, 0), 1);
      if (r.MIMEQueryBoundary(Ev(), note) != nullptr)
        MIMEParseMultiPartBody(&r, ctx, 0, 0);
      else
        MIMEParseSinglePartBody(&r, ctx, 0);
      MIMEEndParse(ctx);
    }
    krtFree(note);
    return r.sections;
  }
};

TEST_F(PrseSections, EveryPartHeaderTakesTheNextNumberAtItsDepth) {
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> sections;
  } cases[] = {
      {"mixed holding alternative",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Leaf("m", "text/plain", "one") +
           Container("m", "alternative", "a") + Leaf("a", "text/plain", "two") +
           Leaf("a", "text/html", "three") + "--a--\n" + Leaf("m", "image/png", "four") + "--m--\n",
       {"1", "2.1", "2.2", "3"}},
      {"removed empty parts and containers take a number",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\n\n" + Container("m", "alternative", "a") +
           "--a\n\n" + Leaf("a", "text/plain", "two") + "--a--\n" +
           Leaf("m", "text/plain", "three") + "--m--\n",
       {"2.2", "3"}},
      {"three levels",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain", "one") + Container("a", "related", "r") +
           Leaf("r", "text/html", "two") + Leaf("r", "image/gif", "three") + "--r--\n--a--\n" +
           Leaf("m", "text/plain", "four") + "--m--\n",
       {"1.1", "1.2.1", "1.2.2", "2"}},
      {"missing inner close delimiter",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain", "one") + Leaf("a", "text/plain", "two") +
           Leaf("m", "text/plain", "three") + "--m--\n",
       {"1.1", "1.2", "2"}},
      {"a leaf names the note's boundary: the note's delimiter closes the container",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Container("m", "alternative", "a") +
           Leaf("a", "text/plain; boundary=m", "one") + Leaf("m", "text/plain", "two") + "--m--\n",
       {"1.1", "2"}},
      {"single-part body", "Content-Type: text/plain\n\nbody\n", {"1"}},
      {"flat body",
       "Content-Type: multipart/mixed; boundary=m\n\n" + Leaf("m", "text/plain", "one") +
           Leaf("m", "text/plain", "two") + "--m--\n",
       {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sections(kFrom + c.message), c.sections);
  }
}

}  // namespace
}  // namespace prse

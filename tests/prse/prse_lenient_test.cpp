// Real mail that the strict reading lost: bodies without a delimiter line,
// delimiter lines padded past the scanner's bound, overlong boundaries.
#include "prse_support.h"

namespace prse {
namespace {

using Bytes = std::vector<std::string>;

Bytes PartBytes(const Parsed& p) {
  Bytes out;
  for (long i = 0; i < p.PartCount(); ++i) out.push_back(p.Part(i).bytes);
  return out;
}

Bytes PartTypes(const Parsed& p) {
  Bytes out;
  for (long i = 0; i < p.PartCount(); ++i) {
    PartView v = p.Part(i);
    out.push_back(v.type + "/" + v.subtype);
  }
  return out;
}

std::vector<size_t> Sizes(const Bytes& parts) {
  std::vector<size_t> out;
  for (auto& p : parts) out.push_back(p.size());
  return out;
}

class PrseLenient : public StoreTest {};

const char kFrom[] = "From: a@x\n";
const char kWholeBody[] =
    "MIMEParseHeader: no delimiter line of the boundary in the body; reading the whole body as "
    "one part";

struct LenientCase {
  const char* name;
  std::string message;  // after kFrom
  Bytes bytes;
  std::vector<std::string> logged;
  std::vector<std::string> notLogged = {};
};

void Check(const LenientCase& c, const Parsed& p) {
  EXPECT_EQ(p.result, static_cast<short>(c.bytes.size()));
  Bytes got = PartBytes(p);
  // Huge parts are shown by their sizes only.
  EXPECT_TRUE(got == c.bytes) << ::testing::PrintToString(Sizes(got)) << " bytes, want "
                              << ::testing::PrintToString(Sizes(c.bytes));
  for (auto& l : c.logged) EXPECT_TRUE(p.Logged(l)) << l;
  for (auto& l : c.notLogged) EXPECT_FALSE(p.Logged(l)) << l;
}

// No delimiter line of the body's boundary before the end of the input: the
// whole body is one unburst part with the defaults of a part header.
TEST_F(PrseLenient, NoDelimiterLineGivesOnePartHoldingTheWholeBody) {
  const std::string big(10000, 'x');  // past what is held in memory
  const LenientCase cases[] = {
      {"multipart with a boundary that no line has",
       "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\n\nplain text\n--other\nmore\n",
       {"plain text\n--other\nmore\n"},
       {kWholeBody,
        "MIMEParseHeader: unexpected EOF in MIME preamble; probably a bad boundary string"}},
      {"multipart without a boundary parameter, not mixed",
       "Content-Type: multipart/alternative\n\n  indented\n\nsecond\n",
       {"  indented\n\nsecond\n"},
       {kWholeBody}},
      {"multipart/mixed without a boundary and without delimiter lines",
       "Content-Type: multipart/mixed\n\ntext\n-- \nsignature\n",
       {"text\n-- \nsignature\n"},
       {kWholeBody}},
      {"burst single-part form without delimiter lines",
       "Content-Type: text/plain; boundary=\"q\"\n\nline one\nline two\n",
       {"line one\nline two\n"},
       {kWholeBody}},
      {"a body larger than what is held in memory",
       "Content-Type: multipart/mixed; boundary=b\n\n" + big + "\n" + big + "\n",
       {big + "\n" + big + "\n"},
       {kWholeBody}},
      {"CR LF line ends kept",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\none\r\ntwo\r\n",
       {"one\r\ntwo\r\n"},
       {kWholeBody}},
      {"a close delimiter first: the text in front of it is the part",
       "Content-Type: multipart/mixed; boundary=b\n\nno parts here\n\n--b--\n\nepilogue\n",
       {"no parts here\n"},
       {"MIMEParseHeader: close delimiter before any part; reading the text in front of it as "
        "the body's one part"}},
      {"a close delimiter first without text in front of it: no part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b--\n\nepilogue\n",
       {},
       {},
       {kWholeBody,
        "MIMEParseHeader: close delimiter before any part; reading the text in front of it as "
        "the body's one part"}},
      {"an empty body gives no part",
       "Content-Type: multipart/mixed; boundary=b\n\n",
       {},
       {},
       {kWholeBody}},
      {"a delimiter line found: the preamble is no part",
       "Content-Type: multipart/mixed; boundary=b\n\npreamble\n--b\n\none\n--b--\n",
       {"one"},
       {},
       {kWholeBody}},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(kFrom + c.message);
    Check(c, p);
    if (!c.logged.empty() && c.logged[0] == kWholeBody) {
      EXPECT_EQ(PartTypes(p), Bytes{"text/plain"});
      EXPECT_EQ(p.Part(0).encoding, "7bit");
    }
    EXPECT_EQ(p.note->VQOBJQuerySaveCount(), 1);
  }
}

// Neither the run of blanks after a delimiter line nor the length of a
// boundary may decide, through the scanner's bound on one token, whether the
// parts are found: a boundary whose delimiter line would not fit a line of
// 998 characters is refused (the body is one part), and a padded delimiter
// line is still one.
TEST_F(PrseLenient, PaddingAndBoundaryLengthsDoNotHideParts) {
  const std::string pad(1048600, ' ');
  const std::string b994(994, 'b'), b995(995, 'b'), huge(1100000, 'h');
  const auto body = [](const std::string& b, const std::string& after) {
    return "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\npre\n--" + b + after +
           "\n\none\n--" + b + after + "\n\ntwo\n--" + b + "--" + after + "\n";
  };
  const LenientCase cases[] = {
      {"delimiter lines padded past the bound", body("abc", pad), {"one", "two"}, {}},
      {"a boundary of 994 characters", body(b994, ""), {"one", "two"}, {}},
      {"a boundary of 995 characters is refused",
       body(b995, ""),
       {"pre\n--" + b995 + "\n\none\n--" + b995 + "\n\ntwo\n--" + b995 + "--\n"},
       {kWholeBody,
        "MIMEParseHeader: note boundary of 995 characters refused, assuming no boundary"}},
      {"a boundary of 1.1 MB is refused",
       body(huge, ""),
       {"pre\n--" + huge + "\n\none\n--" + huge + "\n\ntwo\n--" + huge + "--\n"},
       {kWholeBody,
        "MIMEParseHeader: note boundary of 1100000 characters refused, assuming no boundary"}},
      {"an overlong boundary of a part is refused; the part ends at the note's",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: multipart/related; "
       "boundary=\"" +
           b995 + "\"\n\none\n--" + b995 + "\nstill one\n--m--\n",
       {"one\n--" + b995 + "\nstill one"},
       {"MIMEParseMultiPartBody: note part boundary of 995 characters refused",
        "MIMEParseMultiPartBody: note has boundary=m"}},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c, Parse(kFrom + c.message));
  }
}

// RFC 2046 5.1.5: in a digest, a part without Content-Type is an attached
// message; in every other body, text/plain. The note's digest and a nested one.
TEST_F(PrseLenient, DigestPartsWithoutContentTypeAreMessages) {
  const std::string msg = "From: b@y\nSubject: s\n\nhello";
  const struct {
    const char* name;
    std::string message;
    Bytes types;
  } cases[] = {
      {"the note's digest",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\n" + msg +
           "\n--d\n"
           "Content-Type: text/plain\n\ntext\n--d\n\n" +
           msg + "\n--d--\n",
       {"message/rfc822", "text/plain", "message/rfc822"}},
      {"a digest inside mixed",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\n\nintro\n--m\n"
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\n" +
           msg + "\n--d--\n--m\n\nend\n--m--\n",
       {"text/plain", "message/rfc822", "text/plain"}},
      {"a mixed body inside a digest",
       "Content-Type: multipart/digest; boundary=d\n\n--d\nContent-Type: multipart/mixed; "
       "boundary=m\n\n--m\n\ninner\n--m--\n--d\n\n" +
           msg + "\n--d--\n",
       {"text/plain", "message/rfc822"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(kFrom + c.message);
    EXPECT_EQ(PartTypes(p), c.types);
  }
}

// Header layouts and boundaries of real mail that the strict reading lost:
// a body that starts with a "--" line right after the header's blank line,
// boundary characters outside RFC 2046's set, a blank after "boundary=", and
// a boundary given only in its RFC 2231 form.
TEST_F(PrseLenient, HeaderLayoutsAndBoundariesOfRealMail) {
  const std::string mixed = "Content-Type: multipart/mixed; boundary=b\n\n";
  const LenientCase cases[] = {
      {"a note body that starts with a signature line", "\n-- \nsig\n", {"-- \nsig\n"}, {}},
      {"a note body that starts with a rule of hyphens",
       "\n-----BEGIN X-----\nbody\n",
       {"-----BEGIN X-----\nbody\n"},
       {}},
      {"CR LF: a note body that starts with a rule of hyphens",
       "\r\n-----BEGIN X-----\r\nbody\r\n",
       {"-----BEGIN X-----\r\nbody\r\n"},
       {}},
      {"a part whose body is a signature line",
       mixed + "--b\n\n-- \nsig\n--b\n\ntwo\n--b--\n",
       {"-- \nsig", "two"},
       {}},
      {"a part whose body starts with a rule of hyphens",
       mixed + "--b\nContent-Type: text/plain\n\n-----BEGIN X\nz\n--b--\n",
       {"-----BEGIN X\nz"},
       {}},
      {"CR LF: a part whose body starts with a rule of hyphens",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
       "\r\n-----BEGIN X\r\nz\r\n--b--\r\n",
       {"-----BEGIN X\r\nz"},
       {}},
      {"an empty line before a hyphen line is the part's own",
       mixed + "--b\n\n\n--x\n--b--\n",
       {"\n--x"},
       {}},
      {"a delimiter line right after the blank line still is one",
       mixed + "--b\nContent-Type: text/plain\n\n--b\n\none\n--b--\n",
       {"one"},
       {}},
      {"a boundary with '!'",
       "Content-Type: multipart/mixed; boundary=\"x!y\"\n\n--x!y\n\none\n--x!y\n\ntwo\n--x!y--\n"
       "\nepilogue\n",
       {"one", "two"},
       {"MIMEParseMultiPartBody: final delimiter found=\n--x!y--"}},
      {"a boundary with '@', nested",
       mixed + "--b\nContent-Type: multipart/alternative; boundary=\"r@m\"\n\n--r@m\n\none\n"
               "--r@m--\n--b\n\ntwo\n--b--\n",
       {"one", "two"},
       {}},
      {"a long boundary with '!'",
       "Content-Type: multipart/mixed; boundary=\"" + std::string(300, 'x') + "!y\"\n\n--" +
           std::string(300, 'x') + "!y\n\none\n--" + std::string(300, 'x') + "!y--\n",
       {"one"},
       {}},
      {"a line that only begins like such a boundary is text",
       "Content-Type: multipart/mixed; boundary=\"x!y\"\n\n--x!y\n\none\n--x!z\n--x!y--\n",
       {"one\n--x!z"},
       {}},
      {"a blank between boundary= and its value",
       "Content-Type: multipart/mixed; boundary= \"b\"\n\n--b\n\none\n--b--\n",
       {"one"},
       {}},
      {"a boundary given only in its RFC 2231 form",
       "Content-Type: multipart/signed; boundary*=\"us-ascii''q1\"\n\n\n--q1\n\none\n--q1\n\ntwo\n"
       "--q1--\n",
       {"one", "two"},
       {"MIMEParseHeader: note has boundary=q1"}},
      {"an RFC 2231 boundary that needs decoding is none",
       "Content-Type: multipart/signed; boundary*=us-ascii''q%31\n\ntext\n--q1--\n",
       {"text\n--q1--\n"},
       {kWholeBody}},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c, Parse(kFrom + c.message));
  }
}

// The burst note of a body read as one part (its boundary refused, or no
// delimiter line found) takes a boundary of the store's own, so it reads back
// to the same part.
TEST_F(PrseLenient, OnePartBodiesReadBackFromTheirBurstNotes) {
  const std::string b995(995, 'b');
  for (const std::string& message :
       {std::string(kFrom) + "Content-Type: multipart/mixed; boundary=\"" + b995 + "\"\n\npre\n--" +
            b995 + "\n\none\n--" + b995 + "--\n",
        std::string(kFrom) + "Content-Type: multipart/mixed; boundary=\"q\"\n\nno parts\n"}) {
    Parsed first = Parse(message);
    ASSERT_EQ(first.result, 1);
    const Bytes bytes = PartBytes(first);
    NOTE* again = dynamic_cast<NOTE*>(NOTENewClass(0, 0)->krtNewInstance(Ev()));
    ASSERT_NE(again, nullptr);
    again->NOTESetId(Ev(), first.note->NOTEQueryId(Ev()));
    again->NOTEAdoptHandle(Ev(), new HANDLE(first.noteFile.c_str(), -1, nullptr));
    Parsed second = ParseNote(again);
    EXPECT_EQ(second.result, 1);
    EXPECT_TRUE(PartBytes(second) == bytes) << ::testing::PrintToString(Sizes(PartBytes(second)));
    EXPECT_FALSE(second.Logged(kWholeBody));
  }
}

}  // namespace
}  // namespace prse

// Header parsing end to end through MIMEParse on a store of our own: the values
// handed to the handlers, the field table's conditions, split headers, the end
// of the input inside a header, and validity by the From address.
#include "prse_support.h"

namespace prse {
namespace {

using Trace = std::vector<std::string>;

// Adds nothing to StoreTest but the suite name.
class PrseHeader : public StoreTest {};

// A trace entry is the name of the handler, a bar and the value it was given, with leading blanks
// kept where the parser keeps them.
struct TraceCase {
  const char* name;
  const char* message;
  bool presetFrom;
  Trace trace;
  const char* logged;  // a message that must be logged, or null
};

// The first case shows how values are changed on the way. The folded Subject is joined to " a b",
// and the line ">From x", which has no field name, is added to it. Blanks are dropped from the
// content ID and the encoding, so "  7 bit" arrives as "7bit". Unknown fields keep their name and
// line breaks, with CR LF turned into LF. An empty Date still reaches its handler, while Sender
// leaves no trace entry.
TEST_F(PrseHeader, HandlersGetTheValuesAsRead) {
  const TraceCase cases[] = {
      {"values as read",
       "From: a@example.org\r\nSubject: a\r\n b\r\n>From x\r\nContent-ID: < x y@z >\r\n"
       "Content-Transfer-Encoding:  7 bit\r\nX-Foo: one\r\n two\r\nX-Mailer: m\r\n"
       "Sender: s@x\r\nDate:\r\nTo: t@x\r\n\r\nbody\r\n",
       false,
       {"MIMEProcessFrom| a@example.org", "MIMEProcessSubject| a b>From x",
        "MIMEProcessContentID|<xy@z>", "MIMEProcessContentEncoding|7bit",
        "MIMEProcessUnknownField|X-Foo: one\n two\n", "MIMEProcessUnknownField|X-Mailer: m\n",
        "MIMEProcessDate|", "MIMEProcessTo| t@x"},
       "MIMEParseHeader: unknown field name=X-Foo:"},
      {"note already holds a From address",
       "From: a@x\nTo: b@x\nCc: c@x\nBcc: d@x\nReply-To: e@x\nApparently-To: f@x\n"
       "Subject: s\nImportance: high\n\nbody\n",
       true,
       {"MIMEProcessSubject| s", "MIMEProcessImportance| high"},
       nullptr},
      {"To and Cc after From",
       "From: a@x\nTo: b@x\nCc: c@x\nBcc: d@x\nReply-To: e@x\n\nbody\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessTo| b@x", "MIMEProcessCc| c@x", "MIMEProcessBcc| d@x",
        "MIMEProcessReplyTo| e@x"},
       nullptr},
      {"Apparently-To without a content ID",
       "From: a@x\nApparently-To: f@x\n\nbody\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessTo| f@x"},
       nullptr},
      {"Apparently-To after a content ID",
       "From: a@x\nContent-ID: <i@x>\nApparently-To: f@x\n\nbody\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessContentID|<i@x>"},
       nullptr},
      {"split header",
       "From: a@x\n\nMIME-Version: 1.0\nSubject: s\n\nbody\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessVersion| 1.0", "MIMEProcessSubject| s"},
       "MIMEParseHeader: ignoring split header"},
      {"split header after blank lines",
       "From: a@x\n\n\n  \nMIME-Version: 1.0\nSubject: s\n\nbody\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessVersion| 1.0", "MIMEProcessSubject| s"},
       "MIMEParseHeader: ignoring split header"},
      {"version before the blank line",
       "MIME-Version: 1.0\nFrom: a@x\n\nMIME-Version: 1.0\nSubject: s\n",
       false,
       {"MIMEProcessVersion| 1.0", "MIMEProcessFrom| a@x"},
       nullptr},
      {"part headers go to plain MIME methods",
       "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n--abc\nContent-Type: text/html\n"
       "Subject: inner\n\n<p>\n--abc--\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessContentType| multipart/mixed; boundary=abc"},
       nullptr},
      {"sensitivity and importance fields",
       "From: a@x\nSensitivity: private\nX-Sensitivity: personal\nX-Importance: low\n\nb\n",
       false,
       {"MIMEProcessFrom| a@x", "MIMEProcessSensitivity| private",
        "MIMEProcessXSensitivity| personal", "MIMEProcessXImportance| low"},
       nullptr},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOptions o;
    o.presetFrom = c.presetFrom;
    Parsed p = Parse(c.message, o);
    // The whole sequence is compared, so a field that must be held back, such as To when the note
    // already has a From address, is checked by its absence.
    EXPECT_EQ(p.trace, c.trace);
    EXPECT_GE(p.result, 0);
    if (c.logged != nullptr) {
      EXPECT_TRUE(p.Logged(c.logged)) << c.logged;
    } else {
      // Matters for "version before the blank line": a MIME-Version was already seen, so the blank
      // line really ends the header and the second one is body text. In the split cases the first
      // MIME-Version comes after the blank line and the header goes on.
      EXPECT_FALSE(p.Logged("MIMEParseHeader: ignoring split header"));
    }
  }
}

// A field name is any run of printable characters but the colon: a name with
// digits or other characters after a Content-Type ends that field, in the note's
// header and in a part's, instead of running on into its boundary or charset.
TEST_F(PrseHeader, FieldNamesWithDigitsAndOtherCharactersEndTheFieldBefore) {
  // The last name holds the printable ASCII punctuation except the colon, which ends a name, and
  // the hyphen, which the first name covers.
  const char* const names[] = {
      "X-MS-Office365-Filtering-Correlation-Id",
      "X_Spam_Score",
      "1234",
      "!\"#$%&'()*+,./;<=>?@[\\]^_`{|}~",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string line = std::string(name) + ": 7d1c";
    // The same line follows the Content-Type in both headers, where a name that is not recognized
    // would be read as more of the boundary or the charset.
    Parsed p = Parse("From: a@x\nContent-Type: multipart/mixed; boundary=abc\n" + line +
                     "\n\n--abc\nContent-Type: text/plain; charset=us-ascii\n" + line +
                     "\n\none\n--abc--\n");
    // Only the line in the note's header reaches the handler. The one in the part's header shows
    // up in the log alone, which the check on MIMEParseMultiPartBody below covers.
    EXPECT_EQ(p.trace, (Trace{"MIMEProcessFrom| a@x",
                              "MIMEProcessContentType| multipart/mixed; boundary=abc",
                              "MIMEProcessUnknownField|" + line + "\n"}));
    EXPECT_EQ(Param(p.note, "boundary"), "abc");
    EXPECT_TRUE(p.Logged("MIMEParseMultiPartBody: unknown field name=" + std::string(name) + ":"));
    ASSERT_EQ(p.result, 1);
    ASSERT_EQ(p.PartCount(), 1);
    PartView part = p.Part(0);
    EXPECT_EQ(part.bytes, "one");
    // Exactly one parameter, so nothing of the following line was taken for another.
    EXPECT_EQ(part.params,
              (std::vector<std::pair<std::string, std::string>>{{"charset", "us-ascii"}}));
  }
}

// The body side of the case "version before the blank line": the lines left out of the trace there
// are found here, unchanged, as the data of the one part.
TEST_F(PrseHeader, HeaderEndingAtBlankLineLeavesTheRestToTheBody) {
  Parsed p = Parse("MIME-Version: 1.0\nFrom: a@x\n\nMIME-Version: 1.0\nSubject: s\n");
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.Part(0).bytes, "MIME-Version: 1.0\nSubject: s\n");
}

// The messages of inOrder must appear in that order, and those of absent not at all; the second
// list tells apart endings that share most of their log.
struct EndCase {
  const char* name;
  const char* message;
  short result;
  std::vector<std::string> inOrder;
  std::vector<std::string> absent;
};

// The result depends on two things: without a From field it is -1, and with one it is the number
// of parts. So "From: a@x\nSubject: s" gives 0, as no body follows, and blank lines after the
// header give 1, as they are a body.
TEST_F(PrseHeader, EndOfInputInsideTheHeaderEndsInOrder) {
  // Logged when the input ends before the blank line that closes the header. Such input gets the
  // next message too, while input that ends in blank lines after a complete header gets only the
  // next one.
  const std::string inHeader =
      "MIMEParseHeader: unexpected EOF in note header; probably a partially formed note";
  const std::string afterHeader =
      "MIMEParseHeader: unexpected EOF after note header; probably a partially formed note";
  const EndCase cases[] = {
      {"inside a field value",
       "From: a@x\nSubject: s",
       0,
       {"MIMEGetFullHeader: EOF", "MIMEParseFieldValue: unexpected EOF", inHeader, afterHeader,
        "MIMEParse: finished parsing a 0 part note"},
       {}},
      {"between fields, no blank line",
       "From: a@x\nSender: y\n",
       0,
       {"MIMEGetFullHeader: EOF", inHeader, afterHeader},
       {"MIMEParseFieldValue: unexpected EOF"}},
      {"only blank lines after the header",
       "From: a@x\n\n \n\n",
       1,
       {afterHeader},
       {inHeader, "MIMEGetFullHeader: EOF"}},
      {"a file of only a blank line",
       "\n",
       -1,
       {"MIMEParseHeader: exit, *invalid* header; no From: field"},
       {}},
      {"an empty file",
       "",
       -1,
       {"MIMEGetFullHeader: EOF", inHeader, afterHeader,
        "MIMEParseHeader: exit, *invalid* header; no From: field"},
       {}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, c.result);
    EXPECT_TRUE(p.LoggedInOrder(c.inOrder));
    for (auto& a : c.absent) EXPECT_FALSE(p.Logged(a)) << a;
    ASSERT_FALSE(p.Texts().empty());
    // The closing message comes last whatever the result, and it prints -1 as it stands for an
    // invalid note.
    EXPECT_EQ(p.Texts().back(),
              "MIMEParse: finished parsing a " + std::to_string(c.result) + " part note");
  }
}

// The first empty line ends the header and belongs to neither side; the line with a blank and the
// last empty line stay, which makes the three bytes " \n\n".
TEST_F(PrseHeader, BlankLinesAfterTheHeaderAreTheBody) {
  Parsed p = Parse("From: a@x\n\n \n\n");
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.Part(0).bytes, " \n\n");
}

// Validity is decided only after the header has been read, so the fields still go to their
// handlers. After that the parse stops: no part is made, the note is not saved and MIMEParseBody
// logs nothing.
TEST_F(PrseHeader, MissingFromIsInvalidAndTheBodyIsNotParsed) {
  Parsed p = Parse("Subject: s\nContent-Type: text/plain\n\nbody\n");
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.PartCount(), 0);
  EXPECT_EQ(p.note->VQOBJQuerySaveCount(), 0);
  EXPECT_EQ(p.trace, (Trace{"MIMEProcessSubject| s", "MIMEProcessContentType| text/plain"}));
  EXPECT_TRUE(p.LoggedInOrder({"MIMEParseHeader: exit, *invalid* header; no From: field",
                               "MIMEParse: " + p.noteFile + " contains an *invalid* note",
                               "MIMEParse: finished parsing a -1 part note"}));
  EXPECT_EQ(p.Texts().back(), "MIMEParse: finished parsing a -1 part note");
  EXPECT_FALSE(p.LoggedPrefix("MIMEParseBody"));
}

// The result 0 is also that of a valid note without parts, so only the log tells the caller that
// the file could not be opened. The texts are compared as a complete list: one at entry and two
// for the failure.
TEST_F(PrseHeader, MissingFileGivesZeroAndTwoMessages) {
  std::string missing = dir_ / "no-such-note.msg";
  MIME m;
  testsupport::LogCapture log(3);
  EXPECT_EQ(MIMEParse(&m, missing.c_str(), 0), 0);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "MIMEParse: pMIME=" +
                                 [&] {
                                   // The address is printed with %p to match the text in the log.
                                   // 32 bytes leave room for a 64-bit pointer in hexadecimal with
                                   // its prefix and the ending null.
                                   char b[32];
                                   snprintf(b, sizeof b, "%p", static_cast<void*>(&m));
                                   return std::string(b);
                                 }() +
                                 ", pszNoteFile=" + missing,
                             "MIMEBeginParse: can't open note file " + missing + ", err=-1",
                             "MIMEParse: can't initialize parse for file " + missing}));
}

// The stored header uses LF only and ends in one even if the input does not: "From: a@x" becomes
// "From: a@x\n". It stops before the blank line or a delimiter line, and a header already on the
// note is kept.
TEST_F(PrseHeader, FullHeaderIsStoredOnceWithLineFeeds) {
  // Through the exported steps, so that no save can rewrite the header.
  struct Case {
    const char* name;
    const char* message;
    const char* preset;
    const char* want;
  } cases[] = {
      {"CR LF header", "From: a@x\r\nSubject: s\r\n\r\nbody\r\n", nullptr,
       "From: a@x\nSubject: s\n"},
      {"header ending at the end of the input", "From: a@x", nullptr, "From: a@x\n"},
      {"the note already has one", "From: a@x\n\nbody\n", "kept\n", "kept\n"},
      {"delimiter line inside the header",
       "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n--abc\nContent-Type: text/plain\n"
       "\nHello\n--abc--\n",
       nullptr, "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "header.msg";
    testsupport::WriteFile(path, c.message);
    NOTE note;
    if (c.preset != nullptr) note.NPHEADERSetField(Ev(), kFieldFullHeader, c.preset);
    MIME m;
    m.MIMEInitialize(Ev(), &note);
    // The steps are run by hand in the order begin, header, end. The object is left out here and
    // given to MIMEParseHeader, which fills the note that m was initialized with.
    ParseContext* ctx = MIMEBeginParse(nullptr, path.c_str());
    ASSERT_NE(ctx, nullptr);
    // 1 stands for a valid header; the case with "kept\n" shows that this does not depend on the
    // new header being stored.
    EXPECT_EQ(MIMEParseHeader(&m, ctx, 0), 1);
    EXPECT_EQ(MIMEEndParse(ctx), 0);
    EXPECT_EQ(Str(note.NPHEADERQueryField(Ev(), kFieldFullHeader)), c.want);
  }
}

// Covers the two ways to read past a header without handing on its fields: no object at all, and
// the skip switch as the last argument.
TEST_F(PrseHeader, ExportedStepsWithoutObjectOrWithSkip) {
  std::string path = dir_ / "steps.msg";
  testsupport::WriteFile(path, "From: a@x\nSubject: s\n\nbody\n");
  // Without an object the header is read past and counts as valid.
  ParseContext* ctx = MIMEBeginParse(nullptr, path.c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(MIMEParseHeader(nullptr, ctx, 0), 1);
  EXPECT_EQ(MIMEEndParse(ctx), 0);
  // With the skip switch no field is handed on: validity comes from the note.
  for (bool preset : {false, true}) {
    NOTE note;
    // Puts a From address on the note beforehand. The file has a From field too, but as it is
    // skipped, only this address can make the header valid: 1 with it, 0 without.
    if (preset) AddressParseRFC822(&note, kListFrom, "earlier@x");
    Recorder r;
    r.MIMEInitialize(Ev(), &note);
    ctx = MIMEBeginParse(&r, path.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(MIMEParseHeader(&r, ctx, 1), preset ? 1 : 0);
    // Neither the handlers nor the stored full header may see a skipped header, whether or not it
    // counts as valid.
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(note.NPHEADERQueryField(Ev(), kFieldFullHeader), nullptr);
    MIMEEndParse(ctx);
  }
}

// There is no blank line between the note's header and the delimiter line. The delimiter ends the
// header, and what follows is read as the header of the first part, hence its type text/html and
// its data "Hello".
TEST_F(PrseHeader, DelimiterLineEndsTheHeader) {
  Parsed p = Parse(
      "From: a@x\nContent-Type: multipart/mixed; boundary=abc\n--abc\nContent-Type: text/html\n"
      "\nHello\n--abc--\n");
  EXPECT_TRUE(
      p.LoggedPrefix("MIMEGetFullHeader: hdr token after skipping header != EOH; "
                     "hdr token=DELIMITER_BEGIN 266"));
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.Part(0).type, "text");
  EXPECT_EQ(p.Part(0).subtype, "html");
  EXPECT_EQ(p.Part(0).bytes, "Hello");
}

TEST_F(PrseHeader, BlankLineBeforeFirstDelimiterIsNoEndOfHeader) {
  // The usual multipart layout: the header reader meets the delimiter, and the
  // field loop ends the header there.
  Parsed p =
      Parse("From: a@x\nContent-Type: multipart/mixed; boundary=abc\n\n--abc\n\nHello\n--abc--\n");
  // The same message as for a header without a blank line: here too the reader gets a delimiter
  // token where it expects the end of the header, and it must not take that for damage.
  EXPECT_TRUE(p.LoggedPrefix("MIMEGetFullHeader: hdr token after skipping header != EOH;"));
  EXPECT_TRUE(p.Logged("MIMEParseHeader: multipart note"));
  EXPECT_EQ(p.result, 1);
}

// Shows how the boundary is settled before the body is read. A given one is used, and "--abcdef"
// counts as a delimiter of boundary abc. Subtype mixed without one takes an empty boundary, so
// "--zz" will do. Another multipart subtype gets none, so the search runs to the end and the whole
// body becomes one part. A single part counts as burst if its Content-Type has a boundary.
TEST_F(PrseHeader, BoundarySettlementAndPreamble) {
  struct Case {
    const char* name;
    const char* message;
    short result;
    std::vector<std::string> inOrder;
  } cases[] = {
      {"preamble before the first delimiter",
       "From: a@x\nContent-Type: multipart/mixed; "
       "boundary=abc\n\npreamble\n--abcdef\n\nx\n--abc--\n",
       1,
       {"MIMEParseHeader: note has boundary=abc", "MIMEParseHeader: multipart note",
        "MIMEParseHeader: Preamble: ending boundary search with token=DELIMITER_BEGIN 266, "
        "YYTEXT=\n--abcdef"}},
      {"mixed without boundary takes any delimiter",
       "From: a@x\nContent-Type: multipart/mixed\n\npre\n--zz\n\nx\n",
       1,
       {"MIMEParseHeader: note with subtype mixed has no boundary, assuming empty boundary",
        "MIMEParseHeader: multipart note"}},
      {"other subtype without boundary reads to the end: the whole body is one part",
       "From: a@x\nContent-Type: multipart/related\n\npre\n--zz\n\nx\n",
       1,
       {"MIMEParseHeader: note has no boundary, assuming no boundary",
        "MIMEParseHeader: unexpected EOF in MIME preamble; probably a bad boundary string",
        "MIMEParseHeader: no delimiter line of the boundary in the body; reading the whole body "
        "as one part"}},
      {"no content type",
       "From: a@x\n\nx\n",
       1,
       {"MIMEParseHeader: no content type, assuming text",
        "MIMEParseBody: single part, unburst note"}},
      {"single part with a boundary",
       "From: a@x\nContent-Type: text/plain; boundary=q\n\n--q\n\nx\n",
       1,
       {"MIMEParseHeader: single part, burst note", "MIMEParseBody: single part, burst note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.message);
    EXPECT_EQ(p.result, c.result);
    // The order matters: the boundary has to be settled before the search through the preamble
    // starts.
    EXPECT_TRUE(p.LoggedInOrder(c.inOrder));
  }
}

// Large or binary input must end with a regular result, be it -1 or a number of parts. Exact
// results are checked only for the blank body and the folded subject, where lost or doubled
// characters would show in the size.
TEST_F(PrseHeader, HostileHeadersEndInOrder) {
  std::string manyFields = "From: a@x\n";
  for (int i = 0; i < 3000; ++i) manyFields += "X-F" + std::string(1, char('a' + i % 26)) + ": v\n";
  manyFields += "\nbody\n";
  std::string longFolded = "From: a@x\nSubject: ";
  // 20000 folds in one field, so the value has to be joined across as many lines.
  for (int i = 0; i < 20000; ++i) longFolded += "word\r\n ";
  longFolded += "end\n\nbody\n";
  // The length 4 is needed because the text starts with a null byte, which would otherwise end it
  // at once. Further down, "body" is a literal of its own since its b is a hexadecimal digit and
  // would be read as part of the escape \x80.
  std::string binary = std::string("From: a@x\nSubject: ") + std::string("\0\x01\xff\xfe", 4) +
                       "\n" + std::string(5000, '\0') +
                       "\n\n\xff\x80"
                       "body\n";
  // The name of 20000 characters comes before From, so the header counts as valid only if the
  // reader gets past it, though the loop also accepts -1.
  std::string longName = std::string(20000, 'X') + ": v\nFrom: a@x\n\nb\n";
  std::string blankBody = "From: a@x\n\n" + std::string(3 << 20, '\n') + "x\n";
  for (const std::string* m : {&manyFields, &longFolded, &binary, &longName, &blankBody}) {
    Parsed p = Parse(*m);
    EXPECT_GE(p.result, -1);
  }
  Parsed blank = Parse(blankBody);
  ASSERT_EQ(blank.result, 1);
  // The blank line after From is not counted: the body is the 3145728 line feeds and the two bytes
  // "x\n".
  EXPECT_EQ(blank.Part(0).bytes.size(), (3u << 20) + 2);
  Parsed folded = Parse(longFolded);
  ASSERT_FALSE(folded.trace.empty());
  // Each "word\r\n " is joined to "word" and one blank, 5 characters, 20000 times. The other 4 are
  // the blank after the colon and "end".
  EXPECT_EQ(folded.trace.back().size(), std::string("MIMEProcessSubject|").size() + 20000 * 5 + 4);
}

}  // namespace
}  // namespace prse

// The MIME class: registration, creation, the header-field handlers, the
// content-type methods, the queries and the dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mimeburst/mime/MIME.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::LogCapture;
using Params = std::vector<std::pair<std::string, std::string>>;

// Takes over a text that the caller must free, copies it and then releases it. Use it only for
// queries that hand out a fresh text, such as MIMEQueryFrom or MIMEQueryDate; the tests read
// MIMEQuerySubject without freeing it.
std::string Own(char* text) {
  std::string s = text ? text : "(null)";
  free(text);
  return s;
}

// An unset field comes back as "(null)", so a row can tell it from a field that is set but empty.
std::string Field(NPHEADER* h, long n) {
  const char* t = h->NPHEADERQueryField(krtGetGlobalEnvironment(), n);
  return t ? t : "(null)";
}

// Walks the parameter list in its stored order and keeps duplicates, so comparing the result
// checks order, spelling of names and repeated entries at once. Every item in the list must be an
// AVPSTR, because the cast is used without a test.
Params ParamsOf(NPHEADER* h) {
  Environment* ev = krtGetGlobalEnvironment();
  Params out;
  for (VQOBJ* i = h->NPHEADERQueryFirstItem(ev, kListParameters); i;
       i = h->NPHEADERQueryNextItem(ev, kListParameters, i)) {
    auto* avp = dynamic_cast<AVPSTR*>(i);
    out.emplace_back(avp->AVPQueryName(ev), avp->AVPSTRQueryValue(ev));
  }
  return out;
}

// A note that tells when it is destroyed.
class TrackedNote : public NOTE {
 public:
  // The flag belongs to the test and must outlive the note, since the destructor writes through
  // this pointer.
  explicit TrackedNote(bool* freed) : freed_(freed) {}
  // Runs even when the note is freed through a NOTE pointer, because the base destructor is
  // virtual.
  ~TrackedNote() override { *freed_ = true; }

 private:
  bool* freed_;
};

class MimeTest : public ::testing::Test {
 protected:
  // This note has no handle and no session, which is enough for the header handlers. The assertion
  // stops a test at once if creation gave nothing.
  void SetUp() override {
    note = new NOTE;
    mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
    ASSERT_NE(mime, nullptr);
  }
  // Both need freeing: the MIME object does not take its note along when it goes.
  void TearDown() override {
    krtFree(mime);
    krtFree(note);
  }
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = nullptr;
  MIME* mime = nullptr;
};

// ---------------------------------------------------------------------------

TEST(MimeClass, RegistersTreeMethodTableAndClassData) {
  // Asking for a class again gives the same class object, so the tree can be checked by comparing
  // pointers: MIME stands below VQOBJ, which stands below the root object class.
  M_MIME* cls = MIMENewClass(0, 0);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->krtQueryName(), "MIME");
  EXPECT_EQ(cls->krtQueryParent(), VQOBJNewClass(0, 0));
  EXPECT_EQ(cls->krtQueryParent()->krtQueryParent(), KRTObjectNewClass(0, 0));
  EXPECT_EQ(cls->krtQueryMajorVersion(), 0);
  EXPECT_EQ(cls->krtQueryMinorVersion(), 0);
  EXPECT_EQ(cls->krtQueryInstanceDataWords(), 1);

  // The metaclass is what MIMECreate is called on. It keeps no instance data of its own and adds
  // this single method.
  KRTClass* meta = M_MIMENewClass(0, 0);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(cls->krtQueryMetaclass(), meta);
  EXPECT_EQ(cls->krtGetClass(), meta);
  EXPECT_STREQ(meta->krtQueryName(), "M_MIME");
  EXPECT_EQ(meta->krtQueryParent(), M_VQANYNewClass(0, 0));
  EXPECT_EQ(meta->krtQueryInstanceDataWords(), 0);
  ASSERT_EQ(meta->krtQueryMethodCount(), 1);
  EXPECT_STREQ(meta->krtQueryMethod(0)->descriptor, "::M_MIME::MIMECreate");

  // The position of a name is its method token, so this list fixes the order of the table. A
  // method put in the middle would shift the tokens of all that follow.
  const char* const kOrder[kMIMEMethodCount] = {"MIMEInitialize",
                                                "MIMEProcessVersion",
                                                "MIMEProcessFrom",
                                                "MIMEProcessTo",
                                                "MIMEProcessBcc",
                                                "MIMEProcessCc",
                                                "MIMEProcessDate",
                                                "MIMEProcessSubject",
                                                "MIMEProcessReplyTo",
                                                "MIMEProcessSensitivity",
                                                "MIMEProcessXSensitivity",
                                                "MIMEProcessImportance",
                                                "MIMEProcessXImportance",
                                                "MIMEProcessContentType",
                                                "MIMEProcessBoundary",
                                                "MIMEProcessContentDescription",
                                                "MIMEProcessContentEncoding",
                                                "MIMEProcessContentID",
                                                "MIMEProcessBodyPart",
                                                "MIMEProcessUnknownField",
                                                "MIMEProcessDefault",
                                                "MIMEQueryFrom",
                                                "MIMEQueryTo",
                                                "MIMEQueryDate",
                                                "MIMEQuerySubject",
                                                "MIMEQueryContentType",
                                                "MIMEQueryBoundary",
                                                "MIMEQueryContentDescription",
                                                "MIMEQueryContentEncoding",
                                                "MIMEQueryContentID",
                                                "MIMEQueryNote",
                                                "MIMESetContentType",
                                                "MIMESetContentEncoding",
                                                "MIMESetContentID",
                                                "MIMECopyObject"};
  ASSERT_EQ(cls->krtQueryMethodCount(), kMIMEMethodCount);
  // Each method must be found by its short name and by its qualified name, both giving the table
  // position, and the token in the class data must agree with it.
  for (int i = 0; i < kMIMEMethodCount; ++i) {
    SCOPED_TRACE(kOrder[i]);
    EXPECT_STREQ(cls->krtQueryMethod(i)->name, kOrder[i]);
    EXPECT_EQ(cls->krtQueryMethod(i)->descriptor, std::string("::MIME::") + kOrder[i]);
    EXPECT_EQ(cls->krtFindMethod(kOrder[i]), i);
    EXPECT_EQ(cls->krtFindMethod((std::string("::MIME::") + kOrder[i]).c_str()), i);
    EXPECT_EQ(MIMEClassData.methodTokens[i], i);
  }
  // The two dump methods are overrides of inherited ones. They are counted apart and take no place
  // in the method table above.
  ASSERT_EQ(cls->krtQueryOverrideCount(), 2);
  EXPECT_STREQ(cls->krtQueryOverride(0), "krtDumpSelf");
  EXPECT_STREQ(cls->krtQueryOverride(1), "krtDumpSelfInt");

  EXPECT_EQ(MIMEClassData.classObject, cls);
  EXPECT_EQ(MIMECClassData.parentClass, VQOBJNewClass(0, 0));
  EXPECT_GT(MIMECClassData.instanceDataToken, 0);
  EXPECT_EQ(M_MIMEClassData.classObject, meta);
  EXPECT_EQ(M_MIMEClassData.MIMECreateToken, 0);
  EXPECT_EQ(M_MIMECClassData.parentClass, M_VQANYNewClass(0, 0));
  EXPECT_EQ(krtFindClass("MIME"), cls);
}

TEST(MimeClass, RegistrationFromManyThreadsGivesOneClassObject) {
  // Sized before the threads start, so each thread writes to its own element and nothing is moved
  // under it. No lock is needed because the results are read only after all threads are joined.
  std::vector<M_MIME*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = MIMENewClass(0, 0); });
  for (auto& t : threads) t.join();
  for (M_MIME* c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(MimeClass, CreateInitialisesAndInitializeFreesTheHeldNote) {
  Environment* ev = krtGetGlobalEnvironment();
  bool freed1 = false, freed2 = false;
  auto* n1 = new TrackedNote(&freed1);
  auto* n2 = new TrackedNote(&freed2);
  // Creation already stores the note, as MIMEQueryNote shows. The calls of MIMEInitialize that
  // follow each replace the held note: the old one is freed unless it is the same object, and null
  // frees it without a successor.
  MIME* m = MIMENewClass(0, 0)->MIMECreate(ev, n1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->krtGetClass(), MIMENewClass(0, 0));
  EXPECT_EQ(m->MIMEQueryNote(ev), n1);

  EXPECT_EQ(m->MIMEInitialize(ev, n1), m);  // the note it holds: kept alive
  EXPECT_FALSE(freed1);
  EXPECT_EQ(m->MIMEInitialize(ev, n2), m);
  EXPECT_TRUE(freed1);
  EXPECT_EQ(m->MIMEQueryNote(ev), n2);
  EXPECT_EQ(m->MIMEInitialize(ev, nullptr), m);
  EXPECT_TRUE(freed2);
  EXPECT_EQ(m->MIMEQueryNote(ev), nullptr);

  bool freed3 = false;
  auto* n3 = new TrackedNote(&freed3);
  m->MIMEInitialize(ev, n3);
  krtFree(m);  // the object never frees the note it holds when it goes
  EXPECT_FALSE(freed3);
  krtFree(n3);
}

// ---------------------------------------------------------------------------
// Note-level handlers.

using Handler = long (MIME::*)(Environment*, const char*) noexcept;

TEST_F(MimeTest, AddressFieldsGoToTheirLists) {
  // The handlers are called through member pointers, so one table can drive all five. Each pairs
  // with the one list it may write to.
  const struct {
    Handler h;
    long list;
  } kRows[] = {{&MIME::MIMEProcessFrom, kListFrom},
               {&MIME::MIMEProcessTo, kListTo},
               {&MIME::MIMEProcessCc, kListCc},
               {&MIME::MIMEProcessBcc, kListBcc},
               {&MIME::MIMEProcessReplyTo, kListReplyTo}};
  // All handlers run before any list is looked at. An address put in the wrong list then shows as
  // a count of 2 in one list and 0 in another.
  for (const auto& r : kRows) (mime->*r.h)(ev, "  a@example.org  ");
  for (long list : {kListFrom, kListTo, kListCc, kListBcc, kListReplyTo}) {
    SCOPED_TRACE(list);
    ASSERT_EQ(note->NPHEADERQueryItemCount(ev, list), 1);
    auto* addr = dynamic_cast<VQADDR*>(note->NPHEADERQueryFirstItem(ev, list));
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(Own(addr->VQADDRQueryText(ev)), "a@example.org");
  }
  // A list number outside the table must stay empty.
  EXPECT_EQ(note->NPHEADERQueryItemCount(ev, 5), 0);
  EXPECT_EQ(Own(mime->MIMEQueryFrom(ev)), "a@example.org");
  EXPECT_EQ(Own(mime->MIMEQueryTo(ev)), "a@example.org");
}

TEST_F(MimeTest, BlankFromStillRecordsAnAddressAndQueriesGiveFreshNobody) {
  // Both texts are kept alive until their addresses are compared. If the first were freed before
  // the second query, the allocator could hand out the same address again and the check would say
  // nothing.
  char* a = mime->MIMEQueryFrom(ev);
  char* b = mime->MIMEQueryFrom(ev);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a, "<nobody>");
  EXPECT_STREQ(b, "<nobody>");
  EXPECT_NE(a, b);
  free(a);
  free(b);
  EXPECT_EQ(Own(mime->MIMEQueryTo(ev)), "<nobody>");

  // The value is empty once trimmed, yet an address is recorded. The query then finds an item and
  // no longer answers "<nobody>".
  mime->MIMEProcessFrom(ev, " \t ");
  ASSERT_EQ(note->NPHEADERQueryItemCount(ev, kListFrom), 1);
  EXPECT_NE(Own(mime->MIMEQueryFrom(ev)).find("none"), std::string::npos);
}

TEST(MimeClass, SensitivityAndImportanceFlagsAndFields) {
  Environment* ev = krtGetGlobalEnvironment();
  // The text and the flags follow different rules. An X- field replaces the stored text, a plain
  // one only fills an empty field, but the flags follow the last known word either way. So
  // "personal" by X- and then "private" leaves the text "personal" with flag 0x200. From 0x301,
  // "private" clears the 0x100 bit, keeps 0x1 and gives 0x201. An unknown word such as "lower" is
  // stored but leaves the flags alone.
  const struct {
    const char* name;
    uint32_t initialFlags;
    std::vector<std::pair<Handler, const char*>> calls;
    long field;
    const char* fieldText;
    uint32_t flags;
  } kRows[] = {
      {"plain then X-",
       0,
       {{&MIME::MIMEProcessSensitivity, "private"}, {&MIME::MIMEProcessXSensitivity, "personal"}},
       kFieldSensitivity,
       "personal",
       0x100},
      {"X- then plain",
       0,
       {{&MIME::MIMEProcessXSensitivity, "personal"}, {&MIME::MIMEProcessSensitivity, "private"}},
       kFieldSensitivity,
       "personal",
       0x200},
      {"importance plain then X-",
       0,
       {{&MIME::MIMEProcessImportance, "low"}, {&MIME::MIMEProcessXImportance, "high"}},
       kFieldImportance,
       "high",
       0x40000},
      {"importance X- then plain",
       0,
       {{&MIME::MIMEProcessXImportance, "high"}, {&MIME::MIMEProcessImportance, "low"}},
       kFieldImportance,
       "high",
       0x10000},
      {"first plain field stays",
       0,
       {{&MIME::MIMEProcessImportance, "low"}, {&MIME::MIMEProcessImportance, "normal"}},
       kFieldImportance,
       "low",
       0x20000},
      {"case-blind, other bits kept",
       0x301,
       {{&MIME::MIMEProcessSensitivity, "  Private "}},
       kFieldSensitivity,
       "Private",
       0x201},
      {"company-confidential",
       0x80000000u,
       {{&MIME::MIMEProcessXSensitivity, "COMPANY-CONFIDENTIAL"}},
       kFieldSensitivity,
       "COMPANY-CONFIDENTIAL",
       0x80000400u},
      {"unknown word kept as written",
       0x10005,
       {{&MIME::MIMEProcessImportance, "urgent"}},
       kFieldImportance,
       "urgent",
       0x10005},
      {"whole words only",
       0,
       {{&MIME::MIMEProcessImportance, "lower"}},
       kFieldImportance,
       "lower",
       0},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    MIME m;
    // Made with new because the MIME object frees it at the end of the row; a note on the stack
    // could not be handed over like this.
    NOTE* n = new NOTE;
    // Set before the handlers run, so the row can show which bits they clear and which they leave.
    n->NOTESetFlags(ev, r.initialFlags);
    m.MIMEInitialize(ev, n);
    // The calls run in the order listed, which is the point of the rows that differ only in
    // whether the X- field comes first.
    for (const auto& c : r.calls) EXPECT_EQ((m.*c.first)(ev, c.second), 0);
    EXPECT_EQ(Field(n, r.field), r.fieldText);
    EXPECT_EQ(n->NOTEQueryFlags(ev), r.flags);
    m.MIMEInitialize(ev, nullptr);  // frees n
  }
}

TEST(MimeClass, FlagHandlersWithoutANoteLogAndGoOn) {
  Environment* ev = krtGetGlobalEnvironment();
  LogCapture log(4);
  // Created with no note at all. Every handler called below must still return 0; the four that
  // change flags must also log a warning under their own name.
  MIME* m = MIMENewClass(0, 0)->MIMECreate(ev, nullptr);
  EXPECT_EQ(m->MIMEProcessSensitivity(ev, "private"), 0);
  EXPECT_EQ(m->MIMEProcessXSensitivity(ev, "private"), 0);
  EXPECT_EQ(m->MIMEProcessImportance(ev, "high"), 0);
  EXPECT_EQ(m->MIMEProcessXImportance(ev, "high"), 0);
  EXPECT_EQ(m->MIMEProcessFrom(ev, "a@b"), 0);
  EXPECT_EQ(m->MIMEProcessDate(ev, "Thu, 31 Dec 2026 04:00:00 +0000"), 0);
  EXPECT_EQ(m->MIMEProcessUnknownField(ev, "X-A: 1\n"), 0);
  for (const char* method : {"MIMEProcessSensitivity", "MIMEProcessXSensitivity",
                             "MIMEProcessImportance", "MIMEProcessXImportance"})
    EXPECT_TRUE(log.Has(std::string(method) + ": can't find note to update flags", 4)) << method;
  krtFree(m);
}

TEST_F(MimeTest, SubjectDateVersionAndDefault) {
  // Version and default fields are accepted with 0 but leave no subject and no date behind.
  EXPECT_EQ(mime->MIMEProcessVersion(ev, " 1.0 "), 0);
  EXPECT_EQ(mime->MIMEProcessDefault(ev, 7, " x "), 0);
  EXPECT_EQ(mime->MIMEQuerySubject(ev), nullptr);
  EXPECT_EQ(mime->MIMEQueryDate(ev), nullptr);

  mime->MIMEProcessSubject(ev, "  Hello there \t");
  EXPECT_STREQ(mime->MIMEQuerySubject(ev), "Hello there");
  mime->MIMEProcessDate(ev, " Thu, 31 Dec 2026 04:00:00 +0000 ");
  EXPECT_EQ(Own(mime->MIMEQueryDate(ev)), "Thu, 31 Dec 2026 04:00:00 +0000");
  // A text that is no date does not leave the earlier date standing: the query gives null
  // afterwards.
  mime->MIMEProcessDate(ev, "not a date");
  EXPECT_EQ(mime->MIMEQueryDate(ev), nullptr);
}

TEST_F(MimeTest, UnknownFieldsAccumulateWithoutSeparator) {
  // Leading blanks are dropped but the newline at the end is kept. It is all that separates two
  // fields, because the handler adds nothing between them.
  mime->MIMEProcessUnknownField(ev, "X-One: 1\n");
  mime->MIMEProcessUnknownField(ev, "  X-Two: 2\n");
  EXPECT_EQ(Field(note, kFieldUnknown), "X-One: 1\nX-Two: 2\n");
}

TEST_F(MimeTest, ManyUnknownFieldsKeepEveryText) {
  // The lines run from 8 to 12 bytes and add up to 1,188,890 bytes. Copying the whole text again
  // for each append would move about 59 gigabytes, so the count also guards the way the text
  // grows.
  constexpr int kFields = 100000;
  std::string expected;
  char buf[32];
  for (int i = 0; i < kFields; ++i) {
    snprintf(buf, sizeof buf, "X-F%d: v\n", i);
    mime->MIMEProcessUnknownField(ev, buf);
    expected += buf;
  }
  EXPECT_EQ(Field(note, kFieldUnknown), expected);
}

// ---------------------------------------------------------------------------
// Content fields.

TEST_F(MimeTest, ContentTypeSplit) {
  // The value is trimmed and split at the slash. Without a slash the whole value becomes the type
  // and no parameters are read, so "text; charset=x" gets octet-stream, the default for an unknown
  // type. An empty type becomes text, and an empty subtype gets a default chosen by the type
  // without regard to case. A blank ends the subtype as a semicolon does. A repeated name keeps
  // its first spelling and takes the last value.
  const struct {
    const char* value;
    const char* type;
    const char* subtype;
    Params params;
    std::vector<std::string> warnings;
  } kRows[] = {
      {"text/plain; charset=us-ascii", "text", "plain", {{"charset", "us-ascii"}}, {}},
      {"  Text/HTML ; charset=\"utf-8\"  ", "Text", "HTML", {{"charset", "utf-8"}}, {}},
      {"multipart",
       "multipart",
       "mixed",
       {},
       {"MIMEProcessContentType: no / separator for subtype",
        "MIMEProcessContentType: no subtype, type=multipart; assuming subtype=mixed"}},
      {"text; charset=x",
       "text; charset=x",
       "octet-stream",
       {},
       {"MIMEProcessContentType: no / separator for subtype",
        "MIMEProcessContentType: no subtype, type=text; charset=x; assuming subtype=octet-stream"}},
      {"/html", "text", "html", {}, {"MIMEProcessContentType: no type, assuming type=text"}},
      {"/",
       "text",
       "plain",
       {},
       {"MIMEProcessContentType: no type, assuming type=text",
        "MIMEProcessContentType: no subtype, type=text; assuming subtype=plain"}},
      {"Image/; name=a.gif",
       "Image",
       "gif",
       {{"name", "a.gif"}},
       {"MIMEProcessContentType: no subtype, type=Image; assuming subtype=gif"}},
      {"message/",
       "message",
       "rfc822",
       {},
       {"MIMEProcessContentType: no subtype, type=message; assuming subtype=rfc822"}},
      {"audio/",
       "audio",
       "basic",
       {},
       {"MIMEProcessContentType: no subtype, type=audio; assuming subtype=basic"}},
      {"VIDEO/",
       "VIDEO",
       "mpeg",
       {},
       {"MIMEProcessContentType: no subtype, type=VIDEO; assuming subtype=mpeg"}},
      {"foo/",
       "foo",
       "octet-stream",
       {},
       {"MIMEProcessContentType: no subtype, type=foo; assuming subtype=octet-stream"}},
      {"text/plain; Charset=a; CHARSET=b", "text", "plain", {{"Charset", "b"}}, {}},
      {"text/plain;;charset=x; ;", "text", "plain", {{"charset", "x"}}, {}},
      {"text/plain; junk; a=1",
       "text",
       "plain",
       {{"a", "1"}},
       {"MIMEProcessContentType: badly formed attribute/value pair=junk"}},
      {"text/plain format=flowed", "text", "plain", {{"format", "flowed"}}, {}},
      {"text/plain; a =1; b= \"2\"", "text", "plain", {{"a ", "1"}, {"b", " \"2\""}}, {}},
      {"multipart/mixed; boundary=\"=_a;b\"", "multipart", "mixed", {{"boundary", "=_a;b"}}, {}},
      {"application/pdf; name=\"q\\\";x.pdf\"; size=3",
       "application",
       "pdf",
       {{"name", "q\\\";x.pdf"}, {"size", "3"}},
       {}},
      // A quote that no later quote closes is an ordinary character.
      {"multipart/alternative; name=\"x; boundary=abc",
       "multipart",
       "alternative",
       {{"name", "\"x"}, {"boundary", "abc"}},
       {}},
      {"text/plain; a=x\"y; b=2", "text", "plain", {{"a", "x\"y"}, {"b", "2"}}, {}},
      // (The escaped quote closes nothing; the surrounding quotes go as ever.)
      {"text/plain; a=\"x\\\"; b=2", "text", "plain", {{"a", "x\\"}, {"b", "2"}}, {}},
      {"text/plain; a=\"one; b=\"two\"", "text", "plain", {{"a", "one; b=\"two"}}, {}},
      {"text/plain; a=\"x;y\"; b=\"z", "text", "plain", {{"a", "x;y"}, {"b", "\"z"}}, {}},
  };
  // A semicolon is protected only between a quote and a later unescaped quote; one pair around the
  // whole value is then removed. In a="one; b="two" the first quote closes at the one after b=, so
  // the semicolon belongs to the value, and stripping the outer pair leaves one; b="two as a
  // single parameter. A blank before the quote, as in b= "2", keeps both the blank and the quotes.
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.value);
    LogCapture log(3);
    // A fresh header for each row, since parameters stay in a header from one call to the next.
    NPHEADER h;
    EXPECT_EQ(mime->MIMEProcessContentType(ev, &h, r.value, nullptr, nullptr), 0);
    EXPECT_EQ(Field(&h, kFieldType), r.type);
    EXPECT_EQ(Field(&h, kFieldSubtype), r.subtype);
    EXPECT_EQ(ParamsOf(&h), r.params);
    // The whole list is compared, so a missing warning, an extra one or a changed order fails the
    // row.
    EXPECT_EQ(log.Texts(4), r.warnings);
    EXPECT_EQ(log.Texts(5), std::vector<std::string>{});
  }
}

TEST_F(MimeTest, ContentTypeUpdatesParametersAlreadyThere) {
  NPHEADER h;
  mime->MIMEProcessContentType(ev, &h, "multipart/mixed; BOUNDARY=one; x=1", nullptr, nullptr);
  // Parses into the header that the first call filled. The subtype is replaced, BOUNDARY is found
  // without regard to case and keeps its spelling with the new value, and x stays although the
  // second value does not mention it.
  mime->MIMEProcessContentType(ev, &h, "multipart/related; boundary=two", nullptr, nullptr);
  EXPECT_EQ(Field(&h, kFieldSubtype), "related");
  EXPECT_EQ(ParamsOf(&h), (Params{{"BOUNDARY", "two"}, {"x", "1"}}));
  EXPECT_STREQ(mime->MIMEQueryBoundary(ev, &h), "two");
}

TEST_F(MimeTest, ManyParametersEachKeepTheirLastValue) {
  constexpr int kNames = 20000;
  std::string value = "application/x-test";
  Params expected;
  char buf[32];
  // The first pass adds every name with the value "old". The second repeats them all with a
  // capital P, so each must be found without regard to case and updated in place: p7 ends up with
  // the value 7 at its old position. Searching the list from the front for each parameter would
  // take some 400 million name comparisons.
  for (int i = 0; i < kNames; ++i) {
    snprintf(buf, sizeof buf, "p%d", i);
    value += std::string("; ") + buf + "=old";
    expected.emplace_back(buf, std::to_string(i));
  }
  for (int i = 0; i < kNames; ++i) value += "; P" + std::to_string(i) + "=" + std::to_string(i);
  NPHEADER h;
  mime->MIMEProcessContentType(ev, &h, value.c_str(), nullptr, nullptr);
  EXPECT_EQ(ParamsOf(&h), expected);
}

TEST_F(MimeTest, BoundaryIsFoundAndSetWithoutRegardToCase) {
  LogCapture log(3);
  NPHEADER h;
  EXPECT_EQ(mime->MIMEQueryBoundary(ev, &h), nullptr);
  // Only the blanks go: this handler keeps the quotes as part of the value, whereas
  // MIMEProcessContentType removes a surrounding pair.
  mime->MIMEProcessBoundary(ev, &h, "  \"abc\" ");
  EXPECT_TRUE(log.Has("MIMEProcessBoundary: pszBoundary=\"abc\"", 3));
  EXPECT_EQ(ParamsOf(&h), (Params{{"boundary", "\"abc\""}}));

  NPHEADER h2;
  // Items are added directly so that the list can hold two boundaries, which the parser would have
  // merged into one.
  h2.NPHEADERAddItem(ev, kListParameters, new AVPSTR("charset", "x"));
  h2.NPHEADERAddItem(ev, kListParameters, new AVPSTR("BoUnDaRy", "first"));
  h2.NPHEADERAddItem(ev, kListParameters, new AVPSTR("boundary", "second"));
  EXPECT_STREQ(mime->MIMEQueryBoundary(ev, &h2), "first");
  // Query and update both stop at the first match, so the second boundary keeps its value here and
  // also after the content type is parsed below.
  mime->MIMEProcessBoundary(ev, &h2, "new");
  EXPECT_EQ(ParamsOf(&h2), (Params{{"charset", "x"}, {"BoUnDaRy", "new"}, {"boundary", "second"}}));
  mime->MIMEProcessContentType(ev, &h2, "multipart/mixed; Boundary=third; CHARSET=y", nullptr,
                               nullptr);
  EXPECT_EQ(ParamsOf(&h2),
            (Params{{"charset", "y"}, {"BoUnDaRy", "third"}, {"boundary", "second"}}));
}

TEST_F(MimeTest, ContentIdDescriptionAndEncoding) {
  // The brackets count only if the trimmed value starts with one, which is why "x<y>" stays whole.
  // The id then runs up to the closing bracket or, without one, to the end; text after the bracket
  // is dropped. "<>" stores an empty id, not an absent one.
  const struct {
    const char* value;
    const char* id;
  } kIds[] = {{"<part1@example.org>", "part1@example.org"},
              {" <part1@example.org", "part1@example.org"},
              {"<a>trailing", "a"},
              {"<>", ""},
              {"  bare@id  ", "bare@id"},
              {"x<y>", "x<y>"}};
  for (const auto& r : kIds) {
    SCOPED_TRACE(r.value);
    NPHEADER h;
    mime->MIMEProcessContentID(ev, &h, r.value);
    EXPECT_EQ(Field(&h, kFieldContentId), r.id);
    EXPECT_STREQ(mime->MIMEQueryContentID(ev, &h), r.id);
  }
  NPHEADER h;
  mime->MIMEProcessContentDescription(ev, &h, "  A picture ");
  // Trimmed but not lowered: the field keeps the sender's spelling, so whoever compares an
  // encoding must ignore case.
  mime->MIMEProcessContentEncoding(ev, &h, "\tBase64  ");
  EXPECT_STREQ(mime->MIMEQueryContentDescription(ev, &h), "A picture");
  EXPECT_STREQ(mime->MIMEQueryContentEncoding(ev, &h), "Base64");
}

TEST_F(MimeTest, SettersStoreTextsAsGiven) {
  // Unlike the parsing handler, the setter trims nothing, stores no parameters and assumes no
  // default. Text before the slash is the type and text up to the semicolon the subtype, blanks
  // included; "text" alone gives an empty subtype and not "plain".
  const struct {
    const char* text;
    const char* type;
    const char* subtype;
  } kRows[] = {{"text/html; charset=x", "text", "html"},
               {"image/png", "image", "png"},
               {" a / b ;c", " a ", " b "},
               {"text", "text", ""}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.text);
    NPHEADER h;
    EXPECT_EQ(mime->MIMESetContentType(ev, &h, r.text), 0);
    EXPECT_EQ(Field(&h, kFieldType), r.type);
    EXPECT_EQ(Field(&h, kFieldSubtype), r.subtype);
    EXPECT_EQ(h.NPHEADERQueryItemCount(ev, kListParameters), 0);
  }
  NPHEADER h;
  mime->MIMESetContentEncoding(ev, &h, " base64 ");
  // The brackets stay, while MIMEProcessContentID would have removed them.
  mime->MIMESetContentID(ev, &h, "<id@x>");
  EXPECT_EQ(Field(&h, kFieldEncoding), " base64 ");
  EXPECT_EQ(Field(&h, kFieldContentId), "<id@x>");
}

TEST_F(MimeTest, QueryContentTypeAndCopyObject) {
  // Records what reaches its setter.
  class Target : public MIME {
   public:
    // Notes the text and passes the call on, so the copy still has its normal effect while the
    // test sees exactly what was handed over.
    long MIMESetContentType(Environment* e, NPHEADER* h, const char* t) noexcept override {
      seen.push_back(t ? t : "(null)");
      return MIME::MIMESetContentType(e, h, t);
    }
    std::vector<std::string> seen;
  };
  NPHEADER h;
  EXPECT_EQ(mime->MIMEQueryContentType(ev, &h), nullptr);
  Target target;
  // With no type in the header there is nothing to copy. The call succeeds without reaching the
  // target's setter.
  EXPECT_EQ(mime->MIMECopyObject(ev, &h, &target), 0);
  EXPECT_TRUE(target.seen.empty());

  mime->MIMEProcessContentType(ev, &h, "text/html; charset=x", nullptr, nullptr);
  // The query builds a new text from type and subtype that the caller frees. The charset is left
  // out, so the copy below hands over "text/html" without its parameters.
  char* ct = mime->MIMEQueryContentType(ev, &h);
  ASSERT_NE(ct, nullptr);
  EXPECT_STREQ(ct, "text/html");
  free(ct);
  EXPECT_EQ(mime->MIMECopyObject(ev, &h, &target), 0);
  EXPECT_EQ(target.seen, std::vector<std::string>{"text/html"});
  EXPECT_EQ(Field(&h, kFieldType), "text");
  EXPECT_EQ(Field(&h, kFieldSubtype), "html");
}

// ---------------------------------------------------------------------------
// Which methods reach the note through a dispatched MIMEQueryNote.

TEST(MimeClass, QueryNoteOverrideSteersOnlyTheDispatchedPaths) {
  class Redirect : public MIME {
   public:
    // The methods that ask for the note by a virtual call get the other note; those that read the
    // held one directly are not affected. The test splits the methods by this difference.
    NOTE* MIMEQueryNote(Environment*) noexcept override { return &other; }
    NOTE other;
  };
  Environment* ev = krtGetGlobalEnvironment();
  // Allocated with new because the last line of the test has the MIME object free it. The other
  // note is a plain member, which is possible only because it is never the held note.
  NOTE& own = *new NOTE;
  Redirect m;
  m.MIMEInitialize(ev, &own);

  m.MIMEProcessFrom(ev, "a@example.org");
  m.MIMEProcessTo(ev, "b@example.org");
  m.MIMEProcessCc(ev, "c@example.org");
  m.MIMEProcessBcc(ev, "d@example.org");
  m.MIMEProcessReplyTo(ev, "e@example.org");
  // Each address must be in the other note and missing from the held one, so one written to both
  // is caught as well.
  for (long list : {kListFrom, kListTo, kListCc, kListBcc, kListReplyTo}) {
    EXPECT_EQ(m.other.NPHEADERQueryItemCount(ev, list), 1) << list;
    EXPECT_EQ(own.NPHEADERQueryItemCount(ev, list), 0) << list;
  }
  // The queries read the held note.
  EXPECT_EQ(Own(m.MIMEQueryFrom(ev)), "<nobody>");
  EXPECT_EQ(Own(m.MIMEQueryTo(ev)), "<nobody>");

  // One call writes to two notes: the flags go to the note from MIMEQueryNote, the field text to
  // the held one. The expected 0x40200 is 0x200 for private and 0x40000 for high.
  m.MIMEProcessSensitivity(ev, "private");
  m.MIMEProcessXImportance(ev, "high");
  EXPECT_EQ(m.other.NOTEQueryFlags(ev), 0x40200u);
  EXPECT_EQ(own.NOTEQueryFlags(ev), 0u);
  EXPECT_EQ(Field(&own, kFieldSensitivity), "private");
  EXPECT_EQ(Field(&own, kFieldImportance), "high");
  EXPECT_EQ(Field(&m.other, kFieldSensitivity), "(null)");

  // These three handlers and their queries work on the held note, as the fields of both notes
  // show.
  m.MIMEProcessDate(ev, "Thu, 31 Dec 2026 04:00:00 +0000");
  m.MIMEProcessSubject(ev, "s");
  m.MIMEProcessUnknownField(ev, "X-A: 1\n");
  EXPECT_EQ(Field(&own, kFieldSubject), "s");
  EXPECT_EQ(Field(&own, kFieldUnknown), "X-A: 1\n");
  EXPECT_EQ(Field(&m.other, kFieldSubject), "(null)");
  EXPECT_EQ(Own(m.MIMEQueryDate(ev)), "Thu, 31 Dec 2026 04:00:00 +0000");
  EXPECT_STREQ(m.MIMEQuerySubject(ev), "s");
  m.MIMEInitialize(ev, nullptr);  // frees own
}

// ---------------------------------------------------------------------------
// Dump.

void Collect(const char* text, std::size_t len, void* context) {
  // Adds each piece to the string behind the context pointer. The length is passed on explicitly,
  // so the piece need not end in a NUL.
  static_cast<std::string*>(context)->append(text, len);
}

// The sink is global and points at a local string, so it has to be taken off again before the
// function returns. Otherwise later output would be written to a string that is gone.
std::string DumpAt(MIME* m, long level) {
  std::string out;
  krtSetOutputSink(&Collect, &out);
  m->krtDumpSelf(krtGetGlobalEnvironment(), level);
  krtSetOutputSink(nullptr, nullptr);
  return out;
}

TEST_F(MimeTest, DumpIndentsHeadingByLevelAndCapsInstanceData) {
  // The expected line is built with %p from the fixture's note, so the dump must show the held
  // pointer itself.
  char noteLine[64];
  snprintf(noteLine, sizeof noteLine, "Note:         %p\n", static_cast<void*>(note));
  // The heading is indented by two blanks per level without a limit, so level 45 gives 90. The
  // instance data stands one level deeper but stops at 78: level 2 gives 6, while level 39 would
  // give 80 and level 45 would give 92.
  const struct {
    long level;
    size_t heading;
    size_t data;
  } kRows[] = {{0, 0, 2}, {2, 4, 6}, {45, 90, 78}, {39, 78, 78}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.level);
    std::string out = DumpAt(mime, r.level);
    std::string head(r.heading, ' ');
    std::string pad(r.data, ' ');
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // dump begins with the heading.
    EXPECT_EQ(out.rfind(head + "{ MIME Information:\n", 0), 0u) << out;
    std::string tail = "\n" + pad + "//--- MIME instance data:\n" + pad + noteLine + head + "}\n";
    // Has to stop the test: with a dump shorter than the tail, the unsigned subtraction below
    // would wrap around and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // The parent's instance data comes first, at the same capped level.
    EXPECT_NE(out.find("\n" + pad + "//--- VQOBJ instance data:\n"), std::string::npos) << out;
  }
}

}  // namespace

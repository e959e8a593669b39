// Address lists as real mail writes them.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

// One address as "display|local|domain|raw", "-" for a part that is absent.
std::vector<std::string> Parse(const char* text, int32_t kind = kListTo, int32_t* added = nullptr) {
  Environment* ev = krtGetGlobalEnvironment();
  NPHEADER header;
  // The returned count is kept apart from the walk over the list, so that the two can be held
  // against each other at the end.
  int32_t n = AddressParseRFC822(&header, kind, text);
  if (added) *added = n;
  std::vector<std::string> out;
  for (VQOBJ* it = header.NPHEADERQueryFirstItem(ev, kind); it;
       it = header.NPHEADERQueryNextItem(ev, kind, it)) {
    auto* a = static_cast<VQADDR*>(it);
    // A null part becomes "-", which keeps it apart from an empty one: the empty input gives
    // "-|-|-|", three absent parts and a raw text of no characters. The strings are copies, so the
    // result outlives the local header.
    auto part = [](const char* s) { return std::string(s ? s : "-"); };
    out.push_back(part(a->VQADDRQueryDisplayName(ev)) + "|" + part(a->VQADDRQueryLocal(ev)) + "|" +
                  part(a->VQADDRQueryDomain(ev)) + "|" + part(a->VQADDRQueryRaw(ev)));
  }
  // The parser's count must equal the number of items the walk finds. A negative count would turn
  // into a huge size_t and fail here too.
  EXPECT_EQ(static_cast<size_t>(n), out.size()) << text;
  return out;
}

using List = std::vector<std::string>;

TEST(BaseAddress, FormsOfRealMail) {
  struct Row {
    const char* name;
    const char* in;
    // The items in list order; List compares as a vector, so a missing, extra or swapped item
    // fails the row.
    List out;
  };
  const Row rows[] = {
      {"bare", "joe@example.org", {"-|joe|example.org|-"}},
      {"angle only", "<joe@example.org>", {"-|joe|example.org|-"}},
      {"display name", "Joe Bloggs <joe@example.org>", {"Joe Bloggs|joe|example.org|-"}},
      {"quoted name with comma",
       "\"Bloggs, Joe\" <joe@example.org>",
       {"Bloggs, Joe|joe|example.org|-"}},
      {"quoted name with escapes",
       "\"Joe \\\"JB\\\" Bloggs\" <joe@example.org>",
       {"Joe \"JB\" Bloggs|joe|example.org|-"}},
      {"dotted name", "Joe Q. Public <jqp@example.org>", {"Joe Q. Public|jqp|example.org|-"}},
      {"address as name",
       "joe@example.org <joe@example.org>",
       {"joe@example.org|joe|example.org|-"}},
      {"comment as name", "joe@example.org (Joe Bloggs)", {"Joe Bloggs|joe|example.org|-"}},
      {"comments everywhere",
       "Pete(A nice \\) chap) <pete(his account)@example.test(his host)>",
       {"Pete|pete|example.test|-"}},
      {"comment after angle", "<joe@example.org> (Joe)", {"Joe|joe|example.org|-"}},
      {"encoded words left alone",
       "=?utf-8?Q?Ren=C3=A9_(Dev)?= <rene@example.org>",
       {"=?utf-8?Q?Ren=C3=A9_(Dev)?=|rene|example.org|-"}},
      {"quoted encoded word",
       "\"=?ISO-8859-1?Q?Andr=E9?=\" <andre@example.org>",
       {"=?ISO-8859-1?Q?Andr=E9?=|andre|example.org|-"}},
      {"8-bit name", "Gioffr\xc3\xa9 <g@example.org>", {"Gioffr\xc3\xa9|g|example.org|-"}},
      {"quoted local part", "\"joe bloggs\"@example.org", {"-|\"joe bloggs\"|example.org|-"}},
      {"domain literal", "joe@[192.0.2.1]", {"-|joe|[192.0.2.1]|-"}},
      {"obsolete route",
       "Joe <@relay.example.net,@hop.example.net:joe@example.org>",
       {"Joe|joe|example.org|-"}},
      {"folded", "Joe\r\n Bloggs <joe@example.org>", {"Joe Bloggs|joe|example.org|-"}},
      {"list",
       "a@example.org, \"B, b\" <b@example.org>,c@example.org",
       {"-|a|example.org|-", "B, b|b|example.org|-", "-|c|example.org|-"}},
      {"semicolons",
       "a@example.org; Bee <b@example.org>;",
       {"-|a|example.org|-", "Bee|b|example.org|-"}},
      {"empty members", ", a@example.org,, ", {"-|a|example.org|-"}},
      {"group",
       "Team: a@example.org, Bee <b@example.org>;",
       {"-|a|example.org|-", "Bee|b|example.org|-"}},
      {"group with comments",
       "A Group(Some people) :Chris <c@(host)example.org>, joe@example.org (friend); (end)",
       {"Chris|c|example.org|-", "friend|joe|example.org|-"}},
      {"group then more",
       "Team: a@example.org; , z@example.org",
       {"-|a|example.org|-", "-|z|example.org|-"}},
      {"empty group", "undisclosed-recipients:;", {"-|-|-|undisclosed-recipients:;"}},
      {"empty group with comment",
       "unlisted-recipients:; (no To-header on input)",
       {"-|-|-|unlisted-recipients:; (no To-header on input)"}},
      {"no domain", "MAILER-DAEMON", {"-|-|-|MAILER-DAEMON"}},
      {"no domain in angles",
       "Mail Delivery Subsystem <MAILER-DAEMON>",
       {"-|-|-|Mail Delivery Subsystem <MAILER-DAEMON>"}},
      {"null address", "MAILER-DAEMON <>", {"-|-|-|MAILER-DAEMON <>"}},
      {"placeholder", "<none>", {"-|-|-|<none>"}},
      {"good and bad",
       "a@example.org, root, b@example.org",
       {"-|a|example.org|-", "-|-|-|root", "-|b|example.org|-"}},
      {"missing comma", "a@example.org b@example.org", {"-|-|-|a@example.org b@example.org"}},
      {"two at signs", "a@b@example.org", {"-|-|-|a@b@example.org"}},
      {"unclosed quote",
       "\"Bloggs, Joe <joe@example.org>",
       {"-|-|-|\"Bloggs, Joe <joe@example.org>"}},
      {"unclosed angle", "Joe <joe@example.org", {"-|-|-|Joe <joe@example.org"}},
      {"unclosed comment", "joe@example.org (Joe", {"-|-|-|joe@example.org (Joe"}},
      {"junk after angle", "Joe <joe@example.org> extra", {"-|-|-|Joe <joe@example.org> extra"}},
      {"only a comment", "(nobody)", {"-|-|-|(nobody)"}},
      {"nothing", "", {"-|-|-|"}},
      {"only commas", " , ,", {"-|-|-|, ,"}},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message. The check below is an EXPECT, so one bad row does not
    // hide the rows after it.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Parse(r.in), r.out) << r.in;
  }
}

// The base parser alone: the sink sees each address's parts, and what it
// refuses is neither counted nor lost (the whole text is offered once more).
TEST(BaseAddress, SinkDecidesWhatIsTaken) {
  // Carries the test's state through the parser's void* context, as the sink captures nothing and
  // can be passed as a plain function.
  struct Seen {
    // The answer the sink gives to each offer, fixed for the whole parse.
    bool take;
    // The offers in the order they came, refused ones included; this shows what the returned count
    // cannot.
    std::vector<std::string> offered;
  };
  auto sink = [](void* context, const AddressParts& p) noexcept {
    auto* seen = static_cast<Seen*>(context);
    auto part = [](const char* s) { return std::string(s ? s : "-"); };
    // The parts are copied while the call lasts, since the offers are compared after the parser
    // has returned.
    seen->offered.push_back(part(p.displayName) + "|" + part(p.local) + "|" + part(p.domain) + "|" +
                            part(p.raw));
    return seen->take;
  };
  // One plain address and one group, so that a refusal shows at three levels: the address, the
  // group and the whole list.
  const char* text = "Joe <joe@example.org>, Team: a@x.org;";
  Seen taking{true, {}};
  // With both offers accepted the count is 2 and no raw text is offered: the fallbacks come only
  // after a refusal.
  EXPECT_EQ(AddressParseList(text, sink, &taking), 2);
  EXPECT_EQ(taking.offered, (List{"Joe|joe|example.org|-", "-|a|x.org|-"}));

  Seen refusing{false, {}};
  // Four offers and a count of 0. Joe and the group's member are offered by their parts and
  // refused; the group then comes again as raw text, and last the whole list. Joe's own text is
  // not offered raw by itself, as the whole list contains it.
  EXPECT_EQ(AddressParseList(text, sink, &refusing), 0);
  EXPECT_EQ(refusing.offered, (List{"Joe|joe|example.org|-", "-|a|x.org|-", "-|-|-|Team: a@x.org;",
                                    "-|-|-|Joe <joe@example.org>, Team: a@x.org;"}));

  // Without a sink there is nobody to take an address, so the count is 0 and the call must simply
  // return.
  EXPECT_EQ(AddressParseList(text, nullptr, nullptr), 0);
}

// One note holds several lists side by side, told apart by kind. The counts check that each parse
// adds to the list it was asked for and leaves the others alone.
TEST(BaseAddress, KindsAndTexts) {
  Environment* ev = krtGetGlobalEnvironment();
  NOTE note;
  EXPECT_EQ(AddressParseRFC822(&note, kListFrom, "Joe <joe@example.org>"), 1);
  EXPECT_EQ(AddressParseRFC822(&note, kListReplyTo, "a@example.org, b@example.org"), 2);
  EXPECT_EQ(note.NPHEADERQueryItemCount(ev, kListFrom), 1);
  EXPECT_EQ(note.NPHEADERQueryItemCount(ev, kListReplyTo), 2);
  // Nothing was parsed into this kind, so an item here would have strayed from the From or
  // Reply-To list.
  EXPECT_EQ(note.NPHEADERQueryItemCount(ev, kListTo), 0);
  // The Content-Type parameters are no address list.
  EXPECT_EQ(AddressParseRFC822(&note, kListParameters, "x@example.org"), 0);
  // The returned 0 must also mean that nothing was stored in the list.
  EXPECT_EQ(note.NPHEADERQueryItemCount(ev, kListParameters), 0);
  // An unsuitable kind, like the null header after it, is answered with a count of 0.
  EXPECT_EQ(AddressParseRFC822(&note, 7, "x@example.org"), 0);
  EXPECT_EQ(AddressParseRFC822(nullptr, kListFrom, "x@example.org"), 0);
  // A null text still leaves its mark.
  EXPECT_EQ(AddressParseRFC822(&note, kListCc, nullptr), 1);

  // The cast relies on this list holding VQADDR objects, which is what the parser put there. The
  // next check is an ASSERT because the pointer is used right after it.
  auto* from = static_cast<VQADDR*>(note.NPHEADERQueryFirstItem(ev, kListFrom));
  ASSERT_NE(from, nullptr);
  // The text belongs to the caller, who releases it with free.
  char* text = from->VQADDRQueryText(ev);
  // The written form puts the display name in quotes although the input had none, so the text is
  // rebuilt from the parts and not an echo of the input.
  EXPECT_STREQ(text, "\"Joe\" <joe@example.org>");
  free(text);
}

TEST(BaseAddress, LongListsAndLongNames) {
  std::string list;
  // The list ends in ", ", so a parser that made an item of the empty last place would return
  // 2001.
  for (int i = 0; i < 2000; ++i) list += "user" + std::to_string(i) + "@example.org, ";
  int32_t added = 0;
  auto out = Parse(list.c_str(), 2, &added);
  EXPECT_EQ(added, 2000);
  // A name of 102400 characters must come back whole; a fixed buffer in the parser would cut it.
  std::string name(100 * 1024, 'n');
  std::string one = "\"" + name + "\" <n@example.org>";
  EXPECT_EQ(Parse(one.c_str()), List{name + "|n|example.org|-"});
  // 5000 comments opened inside one another and none closed. The parse must come to an end and
  // still leave one item; its parts are not looked at.
  std::string nested(5000, '(');
  EXPECT_EQ(Parse(nested.c_str()).size(), 1u);
}

// Every address field of the messages under `root` adds at least one address,
// and each address is either whole (local part and domain) or the text as
// written.
void ExpectFieldsLoseNothing(const std::string& root) {
  Environment* ev = krtGetGlobalEnvironment();
  // Counts the address fields met and the addresses read into local part and domain. Both must end
  // above zero, or a root without mail would pass with nothing checked.
  int fields = 0, whole = 0;
  // Directories still to visit, used as a stack, so the walk needs no recursion.
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    std::string d = dirs.back();
    dirs.pop_back();
    for (const std::string& n : testsupport::ListDir(d)) {
      std::string p = d + "/" + n;
      struct stat st;
      // An entry whose status cannot be read is passed over and does not fail the test.
      if (stat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(p);
        continue;
      }
      // Unfolded header fields of the message.
      std::ifstream f(p, std::ios::binary);
      // One element for each field, with its folded lines joined, since an address list may run
      // over several lines.
      std::vector<std::string> header;
      std::string line;
      while (std::getline(f, line)) {
        // The '\r' has to go before the test for an empty line: in a CRLF message the line that
        // ends the header arrives as "\r" and would otherwise be taken for a field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // A continuation keeps its leading blank, which still separates the words. One that comes
        // before any field has nothing to join and becomes an element of its own.
        if ((line[0] == ' ' || line[0] == '\t') && !header.empty())
          header.back() += line;
        else
          header.push_back(line);
      }
      for (const std::string& h : header) {
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        // strcasecmp gives 0 for a match, so the chain is true when none of the four names fits,
        // whatever their case.
        if (strcasecmp(name.c_str(), "From") && strcasecmp(name.c_str(), "To") &&
            strcasecmp(name.c_str(), "Cc") && strcasecmp(name.c_str(), "Reply-To"))
          continue;
        ++fields;
        // A fresh header for each field, so that the walk below sees this field's items alone.
        NPHEADER header1;
        // All four fields go into the To list, because only the reading of the text matters here.
        // The value starts right after the colon, with its leading blank.
        int32_t added = AddressParseRFC822(&header1, kListTo, h.c_str() + colon + 1);
        // Even a field with an empty value must leave an item, as the "nothing" row above shows.
        EXPECT_GE(added, 1) << h;
        for (VQOBJ* it = header1.NPHEADERQueryFirstItem(ev, kListTo); it;
             it = header1.NPHEADERQueryNextItem(ev, kListTo, it)) {
          auto* a = static_cast<VQADDR*>(it);
          bool isWhole = a->VQADDRQueryLocal(ev) && a->VQADDRQueryDomain(ev);
          EXPECT_TRUE(isWhole || a->VQADDRQueryRaw(ev)) << h;
          whole += isWhole;
          // Raw items too must be able to write themselves as text. free accepts null, so a failed
          // check does no further harm.
          char* text = a->VQADDRQueryText(ev);
          EXPECT_NE(text, nullptr);
          free(text);
        }
      }
    }
  }
  EXPECT_GT(fields, 0);
  EXPECT_GT(whole, 0);
}

TEST(BaseAddress, FixtureFieldsLoseNothing) {
  ExpectFieldsLoseNothing(testsupport::FixtureMailDir());
}

// The macro declares `corpus`, so it has to stand before the first use.
TEST(BaseAddress, CorpusFieldsLoseNothing) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectFieldsLoseNothing(corpus);
}

}  // namespace

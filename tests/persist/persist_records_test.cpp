// What the records keep of a note besides its fields: each part's section,
// disposition type and file name, the decoded subject and display names, from
// the parse to the database, back through MailStoreOpenNote and through a parse
// of the burst note; and the same note file for the same message.
#include <iterator>
#include <utility>

#include "indexdb.h"
#include "mimeburst/store/query.h"
#include "persist_support.h"

namespace persisttest {
namespace {

// Stands for a null pointer on the object side and for an SQL NULL on the database side, since the
// same text goes to db.Query. That lets one expected list serve both, and keeps an absent value
// apart from an empty one: the empty disposition type case expects "" where others expect this
// marker.
constexpr const char* kNull = "<null>";

std::string Or(const char* s) { return s != nullptr ? s : kNull; }

// The defaulted comparison lets EXPECT_EQ match whole vectors at once, so a part in the wrong
// position fails as surely as a wrong name.
struct PartNames {
  std::string section, disposition, filename;
  bool operator==(const PartNames&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ fails, so it has to stay in
// the namespace of PartNames; otherwise a failure would print raw object bytes.
std::ostream& operator<<(std::ostream& o, const PartNames& p) {
  return o << "{" << p.section << ", " << p.disposition << ", " << p.filename << "}";
}

// Takes the names from the live object tree, in child order. A child that is no INDEX, or whose
// first child is no NPDATA, is skipped, so the result can be shorter than the child count.
std::vector<PartNames> NamesOf(NOTE* note) {
  std::vector<PartNames> out;
  for (long i = 0; i < note->VQOBJQueryChildCount(Ev()); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(Ev(), i));
    // The conditional keeps a failed cast above from being dereferenced, and a dynamic_cast of a
    // null first child is null too, so the one check below covers every way of having no data.
    auto* data =
        index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev())) : nullptr;
    if (data == nullptr) continue;
    out.push_back({Or(data->NPDATAQuerySection(Ev())), Or(data->NPDATAQueryDispositionType(Ev())),
                   Or(data->NPDATAQueryAttachmentName(Ev()))});
  }
  return out;
}

// Reads the parts table by SQL instead of through the library, so an error that writing and
// reading share cannot hide. Ordering by part makes the rows comparable, position by position,
// with what NamesOf gives.
std::vector<PartNames> RowsOf(const Store& store, long id) {
  testsupport::IndexDb db(store.root(), store.conninfo());
  std::vector<PartNames> out;
  for (const auto& row : db.Query("SELECT section, disposition, filename FROM parts"
                                  " WHERE note_id=$1 ORDER BY part",
                                  {std::to_string(id)}, kNull))
    out.push_back({row[0], row[1], row[2]});
  // Without this a failed query would show only as an empty list, with no reason given.
  EXPECT_EQ(db.error(), "");
  return out;
}

// The caller's partHeader must end with its own newline, because the "\n" put before "second" then
// makes the blank line that ends the header. "Content-Disposition: INLINE\n" gives the field, an
// empty line, then the body; without its newline "second" would be read as part of the header.
std::string Multipart(const std::string& partHeader) {
  return "From: a@example.org\nSubject: names\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
         "--b1\nContent-Type: text/plain\n\nfirst\n"
         "--b1\n" +
         partHeader + "\nsecond\n--b1--\n";
}

struct Case {
  const char* name;
  std::string message;
  std::vector<PartNames> parts;
  std::string secondType;  // what the part header's Content-Type gave ("" to skip)
};

// Multipart's first part has only a Content-Type, so its expected entry is section "1" and two
// nulls throughout. The second part shows the precedence: a disposition filename beats the
// Content-Type name, which counts only when there is no filename. In the RFC 2231 case only
// segment 0 is marked as encoded, so %E2%82%AC becomes three bytes and segment 1 is appended
// literally, both blanks included.
const Case kCases[] = {
    {"quoted filename",
     Multipart("Content-Type: application/pdf\n"
               "Content-Disposition: attachment; filename=\"report.pdf\"\n"),
     {{"1", kNull, kNull}, {"2", "attachment", "report.pdf"}},
     "application/pdf"},
    {"an empty disposition type is kept empty, its filename counts",
     Multipart("Content-Disposition: ; filename=\"only.txt\"\nContent-Type: text/plain\n"),
     {{"1", kNull, kNull}, {"2", "", "only.txt"}},
     "text/plain"},
    {"type in upper case, no name",
     Multipart("Content-Disposition: INLINE\n"),
     {{"1", kNull, kNull}, {"2", "inline", kNull}},
     "text/plain"},
    {"name of the Content-Type, an encoded word",
     Multipart("Content-Type: image/png; name=\"=?UTF-8?B?w6kucG5n?=\"\n"),
     {{"1", kNull, kNull}, {"2", kNull, "\xC3\xA9.png"}},
     "image/png"},
    {"filename before the Content-Type name",
     Multipart("Content-Type: image/png; name=\"other.png\"\n"
               "Content-Disposition: attachment; filename=\"first.png\"\n"),
     {{"1", kNull, kNull}, {"2", "attachment", "first.png"}},
     "image/png"},
    {"RFC 2231 continuations, folded, blanks kept",
     Multipart("Content-Disposition: attachment;\n filename*0*=utf-8''%E2%82%AC;\n"
               "\tfilename*1=\"uro  plan.txt\"\nContent-Type: text/csv\n"),
     {{"1", kNull, kNull}, {"2", "attachment", "\xE2\x82\xACuro  plan.txt"}},
     "text/csv"},
    {"raw 8-bit name kept as bytes",
     Multipart("Content-Type: text/plain\n"
               "Content-Disposition: attachment; filename=\"caf\xE9.txt\"\n"
               "Content-Description: after the disposition\n"),
     {{"1", kNull, kNull}, {"2", "attachment", "caf\xE9.txt"}},
     "text/plain"},
    {"single part note",
     "From: a@example.org\nSubject: solo\nMIME-Version: 1.0\nContent-Type: text/plain\n"
     "Content-Disposition: attachment;\n filename=\"solo.txt\"\n\nbody\n",
     {{"1", "attachment", "solo.txt"}},
     ""},
};

// Holds one expected list against five stages of a note: parsed, stored as rows, opened from the
// records, parsed from its own burst file, and saved again. The label streamed after a check tells
// which stage lost a name.
TEST(PersistRecords, PartSectionsDispositionsAndNamesAreRecordedAndReadBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store store;
    int32_t count = 0;
    NOTE* note = store.Burst(c.message, &count);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(count, static_cast<int32_t>(c.parts.size()));
    EXPECT_EQ(NamesOf(note), c.parts) << "as parsed";
    // The single part case leaves secondType empty because it has no second part, and the size
    // check below would fail for it.
    if (!c.secondType.empty()) {
      std::vector<PartView> views = PartsOf(note);
      ASSERT_EQ(views.size(), 2u);
      // The cases put Content-Disposition before, after or without a Content-Type, so this shows
      // that reading the disposition leaves the type alone in either order; the INLINE case has no
      // type and expects the text/plain default.
      EXPECT_EQ(views[1].fields[0] + "/" + views[1].fields[1], c.secondType);
      // Only this message has a field after the one with the raw byte, so only here can it be seen
      // that the byte does not stop the rest of the part header from being read.
      if (std::string(c.name) == "raw 8-bit name kept as bytes") {
        EXPECT_EQ(views[1].fields[3], "after the disposition");
      }
    }
    long id = note->NOTEQueryId(Ev());
    EXPECT_EQ(RowsOf(store, id), c.parts) << "in the database";

    NOTE* stored = store.Open(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(NamesOf(stored), c.parts) << "read back";
    krtFree(stored);

    // The burst note carries them too: a parse of it records the same.
    std::string noteFile = Store::NoteFile(note);
    // Takes the id of the stored note, so the save below writes to the same records instead of
    // adding a second note.
    NOTE* again = Store::Reopen(id, noteFile);
    EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), count);
    EXPECT_EQ(NamesOf(again), c.parts) << "parsed from the burst note\n" << ReadFile(noteFile);
    EXPECT_EQ(again->VQOBJSave(Ev()), 0);
    // The save has to replace the earlier rows: had it added to them, this would find each part
    // twice.
    EXPECT_EQ(RowsOf(store, id), c.parts) << "saved again";
    krtFree(again);
    krtFree(note);
  }
}

// The decoded subject and display names of a note: [subject, then each
// address of lists 1 to 6 as "list:raw display=>decoded display"].
std::vector<std::string> DecodedOf(NOTE* note) {
  std::vector<std::string> out{Or(note->NPHEADERQueryField(Ev(), kFieldSubject)) + "=>" +
                               Or(note->NOTEQueryDecodedSubject(Ev()))};
  // The lists are walked in the order that DecodedRowsOf gets from ORDER BY list, seq. The number
  // leads each string, so a From entry starts with "1:" and a Reply-To entry with "6:"; a list
  // added here must keep that order.
  for (long list : {kListFrom, kListTo, kListCc, kListBcc, kListReplyTo})
    for (VQOBJ* it = note->NPHEADERQueryFirstItem(Ev(), list); it != nullptr;
         it = note->NPHEADERQueryNextItem(Ev(), list, it))
      if (auto* a = dynamic_cast<VQADDR*>(it))
        out.push_back(std::to_string(list) + ":" + Or(a->VQADDRQueryDisplayName(Ev())) + "=>" +
                      Or(a->VQADDRQueryDecodedDisplayName(Ev())));
  return out;
}

// Builds the same strings as DecodedOf from the notes and addresses tables, so both can be
// compared with one expected list. Only address rows with part=0 are taken.
std::vector<std::string> DecodedRowsOf(const Store& store, long id) {
  testsupport::IndexDb db(store.root(), store.conninfo());
  const std::vector<std::string> key = {std::to_string(id)};
  std::vector<std::string> out;
  for (const auto& row :
       db.Query("SELECT subject, subject_decoded FROM notes WHERE id=$1", key, kNull))
    out.push_back(row[0] + "=>" + row[1]);
  for (const auto& row : db.Query("SELECT list, display, display_decoded FROM addresses"
                                  " WHERE note_id=$1 AND part=0 ORDER BY list, seq",
                                  key, kNull))
    out.push_back(row[0] + ":" + row[1] + "=>" + row[2]);
  EXPECT_EQ(db.error(), "");
  return out;
}

struct HeaderCase {
  const char* name;
  std::string header;  // fields after From
  std::string from;
  std::vector<std::string> decoded;
};

// An expected text ending in "?==>" is the closing "?=" of an encoded word followed by the "=>"
// separator. In the split subject, =C3 and =A9 are the two halves of one UTF-8 letter, so the
// words must be joined before their bytes are read as characters; the blank between them is
// dropped, while the blanks around "and" stay.
const HeaderCase kHeaderCases[] = {
    {"plain texts come back as they are",
     "Subject: Agenda\nTo: Team <t@example.org>, bare@example.org\n",
     "Maria <m@example.org>",
     {"Agenda=>Agenda", "1:Maria=>Maria", "2:Team=>Team", "2:<null>=><null>"}},
    {"encoded words in the subject, split across two words",
     "Subject: Re: =?UTF-8?Q?Caf=C3?= =?UTF-8?Q?=A9?= and =?ISO-8859-1?B?6XTp?=\n",
     "m@example.org",
     {"Re: =?UTF-8?Q?Caf=C3?= =?UTF-8?Q?=A9?= and =?ISO-8859-1?B?6XTp?==>Re: "
      "Caf\xC3\xA9 and \xC3\xA9t\xC3\xA9",
      "1:<null>=><null>"}},
    {"an unknown charset and a broken word are kept",
     "Subject: =?x-unknown?Q?abc?= =?UTF-8?B?###?=\n",
     "m@example.org",
     {"=?x-unknown?Q?abc?= =?UTF-8?B?###?==>=?x-unknown?Q?abc?= =?UTF-8?B?###?=",
      "1:<null>=><null>"}},
    {"display names: encoded, quoted encoded, a comment",
     "Subject: x\nCc: \"=?utf-8?Q?J=C3=B6rg?=\" <j@example.org>, k@example.org "
     "(=?utf-8?Q?K=C3=A5re?=)\nReply-To: =?utf-8?B?w4VzYQ==?= <a@example.org>\n",
     "=?iso-8859-1?Q?Ren=E9?= <r@example.org>",
     {"x=>x", "1:=?iso-8859-1?Q?Ren=E9?==>Ren\xC3\xA9", "3:=?utf-8?Q?J=C3=B6rg?==>J\xC3\xB6rg",
      "3:=?utf-8?Q?K=C3=A5re?==>K\xC3\xA5re", "6:=?utf-8?B?w4VzYQ==?==>\xC3\x85sa"}},
};

TEST(PersistRecords, DecodedSubjectAndDisplayNamesStandBesideTheRawTexts) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    Store store;
    // Each header text ends with a newline, so the "\n" before "body" makes the blank line that
    // closes the header.
    NOTE* note = store.Burst("From: " + c.from + "\n" + c.header + "\nbody\n");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(DecodedOf(note), c.decoded) << "as parsed";
    long id = note->NOTEQueryId(Ev());
    EXPECT_EQ(DecodedRowsOf(store, id), c.decoded) << "in the database";
    NOTE* stored = store.Open(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(DecodedOf(stored), c.decoded) << "read back";
    krtFree(stored);
    krtFree(note);
  }
}

// Gives "" when the note has no boundary parameter, which the callers then catch by a prefix check
// or by ASSERT_FALSE.
std::string BoundaryOf(NOTE* note) {
  for (const auto& [name, value] : ParamsOf(note))
    if (name == "boundary") return value;
  return "";
}

// The boundary a note gains is derived from its header: the same message
// gives the same note file in any store, and a body that holds the boundary
// derived first makes the next one be taken, the same in every store too.
TEST(PersistRecords, TheSameMessageGivesTheSameNoteFile) {
  const std::string header = "From: a@example.org\nSubject: same\n";
  // Neither message brings a usable boundary: one has no MIME fields at all, the other is a
  // multipart without the parameter. Both therefore have to gain a derived one.
  const std::string messages[] = {
      header + "\nbody\n",
      header + "Content-Type: multipart/mixed\n\n--x\n\nno boundary parameter\n",
  };
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    Store one, two;
    NOTE* a = one.Burst(m);
    NOTE* b = two.Burst(m);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(BoundaryOf(a).rfind("=_burst_", 0), 0u) << BoundaryOf(a);
    // The prefix "=_burst_" is 8 characters long, and the derived part adds 32.
    EXPECT_EQ(BoundaryOf(a).size(), 8u + 32u);
    // Comparing the names first matters, because the loop below walks only the files of the first
    // store and would not notice an extra one in the second.
    EXPECT_EQ(one.Files(), two.Files());
    for (const std::string& f : one.Files())
      EXPECT_EQ(ReadFile(one.notes() + "/" + f), ReadFile(two.notes() + "/" + f)) << f;
    krtFree(a);
    krtFree(b);
  }

  std::string first;
  {
    Store store;
    NOTE* note = store.Burst(header + "\nbody\n");
    first = BoundaryOf(note);
    krtFree(note);
  }
  ASSERT_FALSE(first.empty());
  // The same header, and a body that holds that boundary (also as a delimiter).
  const std::string holding = header + "\ntext " + first + " text\n--" + first + "\nmore\n";
  std::string next;
  // Run 0 stores its boundary in next and so compares it with itself; run 1, in a fresh store,
  // makes the real comparison.
  for (int run = 0; run < 2; ++run) {
    Store store;
    NOTE* note = store.Burst(holding);
    ASSERT_NE(note, nullptr);
    std::string b = BoundaryOf(note);
    EXPECT_NE(b, first);
    EXPECT_EQ(holding.find(b), std::string::npos) << b;
    EXPECT_EQ(b.rfind("=_burst_", 0), 0u) << b;
    if (run == 0) next = b;
    EXPECT_EQ(b, next) << "derived the same way in every store";
    std::vector<PartView> parts = PartsOf(note);
    // The body line made of "--" and the first boundary must not count as a delimiter, so the text
    // stays one part.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].bytes, "text " + first + " text\n--" + first + "\nmore\n");
    // Read again from the burst note, the body is still one whole part.
    std::string noteFile = Store::NoteFile(note);
    NOTE* again = Store::Reopen(note->NOTEQueryId(Ev()), noteFile);
    EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), 1);
    std::vector<PartView> reread = PartsOf(again);
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread[0].bytes, parts[0].bytes);
    krtFree(again);
    krtFree(note);
  }
}

// Header texts hold any bytes, not only UTF-8: each comes back from the
// records as the message had it, and a filter of those bytes finds its note
// alone, on either index (a UTF-8 PostgreSQL database holds what is no UTF-8
// escaped, and holds as such the characters its escapes are made of).
const std::pair<const char*, std::string> kByteTexts[] = {
    {"ASCII", "Agenda"},
    {"UTF-8",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},
    {"Latin-1",
     "Gr\xFC\xDF"
     "e"},
    {"a lone continuation byte", "a\x80z"},
    {"a sequence cut short", "\xE2\x82 euro"},
    {"an overlong slash",
     "\xC0\xAF"
     "etc"},
    {"a surrogate", "\xED\xA0\x80 half"},
    {"above U+10FFFF", "\xF4\x90\x80\x80 beyond"},
    {"the private use characters the escapes are", "\xF4\x8F\xBE\x80 and \xF4\x8F\xBF\xBF"},
    {"bytes FE and FF",
     "\xFE\xFF"
     "bom"},
};

struct Listed {
  std::vector<long> ids;
  std::vector<std::string> subjects, froms;
};

// The callback is a lambda without captures, as a plain function pointer requires, so the result
// travels through the context pointer. The texts are stored as strings and outlive the callback.
Listed ListWhere(const Store& store, const StoreNoteFilter& filter) {
  Listed out;
  const long n = MailStoreListNotesWhere(
      Ev(), store.session(), &filter,
      [](const StoreNoteSummary* note, void* context) {
        auto* l = static_cast<Listed*>(context);
        l->ids.push_back(note->id);
        l->subjects.push_back(Str(note->subject));
        l->froms.push_back(Str(note->from));
      },
      &out);
  // The return value must equal the number of callbacks, so an error reported as a negative count
  // fails here instead of passing for an empty result.
  EXPECT_EQ(n, static_cast<long>(out.ids.size()));
  return out;
}

// All notes are stored before the first filter runs, so each filter has to pick its own note out
// of all of them.
TEST(PersistRecords, HeaderTextsOfAnyBytesComeBackAndMatchAsWritten) {
  Store store;
  std::vector<long> ids;
  for (const auto& [name, text] : kByteTexts) {
    SCOPED_TRACE(name);
    const std::string message = "From: " + text + " <n" + std::to_string(ids.size()) +
                                "@example.org>\nSubject: " + text +
                                "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                                "--b\nContent-Type: application/octet-stream; name=\"" +
                                text + ".bin\"\n\nx\n--b--\n";
    NOTE* note = store.Burst(message);
    ASSERT_NE(note, nullptr);
    // Checked before anything is read back, so that a later mismatch points to the store and not
    // to the parse.
    ASSERT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), text);
    ids.push_back(note->NOTEQueryId(Ev()));
    NOTE* stored = store.Open(ids.back());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Describe(stored), Describe(note)) << "read back";
    krtFree(stored);
    krtFree(note);
  }
  // ids[i] belongs to kByteTexts[i] because the first loop adds one id per text and an ASSERT
  // there ends the whole test rather than skipping an entry.
  for (std::size_t i = 0; i < std::size(kByteTexts); ++i) {
    const std::string& text = kByteTexts[i].second;
    SCOPED_TRACE(kByteTexts[i].first);
    StoreNoteFilter bySubject;
    bySubject.subject = text.c_str();
    const Listed found = ListWhere(store, bySubject);
    EXPECT_EQ(found.ids, std::vector<long>{ids[i]}) << "by subject";
    ASSERT_EQ(found.subjects.size(), 1u);
    EXPECT_EQ(found.subjects[0], text);
    // A search, not an equality, because the From value also holds the address.
    EXPECT_NE(found.froms[0].find(text), std::string::npos) << found.froms[0];
    StoreNoteFilter byFrom;
    byFrom.from = text.c_str();
    EXPECT_EQ(ListWhere(store, byFrom).ids, std::vector<long>{ids[i]}) << "by From";
    // Needs a name of its own: the filter keeps only a pointer, and c_str() of a temporary would
    // dangle by the time the filter is used.
    const std::string file = text + ".bin";
    StoreNoteFilter byName;
    byName.text = file.c_str();
    EXPECT_EQ(ListWhere(store, byName).ids, std::vector<long>{ids[i]}) << "by file name";
  }
}

// Filters fold ASCII letters alone, as SQLite's LIKE and lower() do, also on
// a PostgreSQL database whose locale folds "É" to "é" and "İ" to "i".
TEST(PersistRecords, FiltersFoldAsciiLettersAlone) {
  Store store;
  NOTE* note = store.Burst(
      "From: Émile <emile@example.org>\nSubject: éclair Index\n"
      "MIME-Version: 1.0\nContent-Type: application/x-unknown\n\nx\n");
  ASSERT_NE(note, nullptr);
  const long id = note->NOTEQueryId(Ev());
  krtFree(note);
  // A null field leaves that condition out of the filter, so each case tries one field alone.
  struct FilterCase {
    const char* subject;
    const char* from;
    const char* type;
    bool found;
  };
  // "éCLAIR iNDEX" finds "éclair Index" because its é has the same bytes and only ASCII letters
  // differ in case. "Éclair" finds nothing, since É and é differ outside ASCII.
  const FilterCase cases[] = {
      {"éclair", nullptr, nullptr, true},
      {"éCLAIR iNDEX", nullptr, nullptr, true},
      {"Éclair", nullptr, nullptr, false},
      {nullptr, "Émile", nullptr, true},
      {nullptr, "émile", nullptr, false},
      {nullptr, "EMILE@EXAMPLE.ORG", nullptr, true},
      {nullptr, nullptr, "APPLICATION/X-UNKNOWN", true},
      {nullptr, nullptr, "APPLİCATION", false},  // a capital I with a dot
      {nullptr, nullptr, "APPLICATION/*", true},
  };
  for (const FilterCase& c : cases) {
    StoreNoteFilter filter;
    filter.subject = c.subject;
    filter.from = c.from;
    filter.type = c.type;
    EXPECT_EQ(ListWhere(store, filter).ids, c.found ? std::vector<long>{id} : std::vector<long>{})
        << Str(c.subject) << " " << Str(c.from) << " " << Str(c.type);
  }
}

}  // namespace
}  // namespace persisttest

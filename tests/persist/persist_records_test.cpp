// What the records keep of a part besides its content fields: its section,
// its disposition type and its file name, from the parse to the database, back
// through MailStoreOpenNote, and through a parse of the burst note.
#include <sqlite3.h>

#include "persist_support.h"

namespace persisttest {
namespace {

constexpr const char* kNull = "<null>";

std::string Or(const char* s) { return s != nullptr ? s : kNull; }

struct PartNames {
  std::string section, disposition, filename;
  bool operator==(const PartNames&) const = default;
};

std::ostream& operator<<(std::ostream& o, const PartNames& p) {
  return o << "{" << p.section << ", " << p.disposition << ", " << p.filename << "}";
}

std::vector<PartNames> NamesOf(NOTE* note) {
  std::vector<PartNames> out;
  for (long i = 0; i < note->VQOBJQueryChildCount(Ev()); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(Ev(), i));
    auto* data =
        index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev())) : nullptr;
    if (data == nullptr) continue;
    out.push_back({Or(data->NPDATAQuerySection(Ev())), Or(data->NPDATAQueryDispositionType(Ev())),
                   Or(data->NPDATAQueryAttachmentName(Ev()))});
  }
  return out;
}

std::vector<PartNames> RowsOf(const std::string& root, long id) {
  std::vector<PartNames> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((root + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT section, disposition, filename FROM parts"
                               " WHERE note_id=?1 ORDER BY part",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_int64(st, 1, id);
  auto text = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string(kNull);
  };
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(0), text(1), text(2)});
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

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

const Case kCases[] = {
    {"quoted filename",
     Multipart("Content-Type: application/pdf\n"
               "Content-Disposition: attachment; filename=\"report.pdf\"\n"),
     {{"1", kNull, kNull}, {"2", "attachment", "report.pdf"}},
     "application/pdf"},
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

TEST(PersistRecords, PartSectionsDispositionsAndNamesAreRecordedAndReadBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store store;
    int32_t count = 0;
    NOTE* note = store.Burst(c.message, &count);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(count, static_cast<int32_t>(c.parts.size()));
    EXPECT_EQ(NamesOf(note), c.parts) << "as parsed";
    if (!c.secondType.empty()) {
      std::vector<PartView> views = PartsOf(note);
      ASSERT_EQ(views.size(), 2u);
      EXPECT_EQ(views[1].fields[0] + "/" + views[1].fields[1], c.secondType);
      if (std::string(c.name) == "raw 8-bit name kept as bytes") {
        EXPECT_EQ(views[1].fields[3], "after the disposition");
      }
    }
    long id = note->NOTEQueryId(Ev());
    EXPECT_EQ(RowsOf(store.root(), id), c.parts) << "in the database";

    NOTE* stored = store.Open(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(NamesOf(stored), c.parts) << "read back";
    krtFree(stored);

    // The burst note carries them too: a parse of it records the same.
    std::string noteFile = Store::NoteFile(note);
    NOTE* again = Store::Fresh(noteFile, id);
    EXPECT_EQ(MIMENOTEParse(again, noteFile.c_str(), 0), count);
    EXPECT_EQ(NamesOf(again), c.parts) << "parsed from the burst note\n" << ReadFile(noteFile);
    EXPECT_EQ(again->VQOBJSave(Ev()), 0);
    EXPECT_EQ(RowsOf(store.root(), id), c.parts) << "saved again";
    krtFree(again);
    krtFree(note);
  }
}

}  // namespace
}  // namespace persisttest

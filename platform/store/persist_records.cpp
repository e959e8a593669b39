// The records of a note in the index database: its row, the fields,
// parameters and addresses of its header and of each part's, and its parts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "persist_save.h"

namespace mimeburst {

namespace persist {

namespace {

constexpr int kHeaderFields = NPHEADER::kFieldCount;
constexpr int kHeaderLists = NPHEADER::kListCount;

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Binds a header text as the records keep it: up to the header limit, cut
// before a UTF-8 continuation byte so that a text stays whole characters.
void BindHeaderText(SaveContext& c, Stmt& s, int i, const char* text) {
  if (text == nullptr || c.headerLimit <= 0) {
    s.BindText(i, text);
    return;
  }
  std::size_t len = std::strlen(text);
  const auto limit = static_cast<std::size_t>(c.headerLimit);
  if (len <= limit) {
    s.BindText(i, text);
    return;
  }
  std::size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       ++back)
    --n;
  s.BindText(i, std::string(text, n));
  ++c.cutTexts;
}

void BindHeaderText(SaveContext& c, Stmt& s, int i, const std::string& text) {
  BindHeaderText(c, s, i, text.c_str());
}

int InsertHeader(SaveContext& c, long part, NPHEADER* h) {
  Environment* ev = c.ev;
  Stmt field(c.db, "INSERT INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)");
  Stmt param(c.db,
             "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, ?2, ?3, ?4, ?5)");
  Stmt addr(c.db,
            "INSERT INTO addresses(note_id, part, list, seq, display, local, domain, raw, text,"
            " display_decoded) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!field.ok() || !param.ok() || !addr.ok()) return SQLITE_ERROR;
  for (int f = 0; f < kHeaderFields; ++f) {
    const char* text = h->NPHEADERQueryField(ev, f);
    if (text == nullptr) continue;
    field.Reset();
    field.BindInt(1, c.id);
    field.BindInt(2, part);
    field.BindInt(3, f);
    BindHeaderText(c, field, 4, text);
    if (field.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }
  for (int l = 0; l < kHeaderLists; ++l) {
    long seq = 0;
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it), ++seq) {
      if (AVPSTR* a = dynamic_cast<AVPSTR*>(it)) {
        param.Reset();
        param.BindInt(1, c.id);
        param.BindInt(2, part);
        param.BindInt(3, seq);
        BindHeaderText(c, param, 4, a->AVPQueryName(ev));
        BindHeaderText(c, param, 5, a->AVPSTRQueryValue(ev));
        if (param.Step() != SQLITE_DONE) return SQLITE_ERROR;
      } else if (VQADDR* v = dynamic_cast<VQADDR*>(it)) {
        char* text = v->VQADDRQueryText(ev);
        addr.Reset();
        addr.BindInt(1, c.id);
        addr.BindInt(2, part);
        addr.BindInt(3, l);
        addr.BindInt(4, seq);
        BindHeaderText(c, addr, 5, v->VQADDRQueryDisplayName(ev));
        BindHeaderText(c, addr, 6, v->VQADDRQueryLocal(ev));
        BindHeaderText(c, addr, 7, v->VQADDRQueryDomain(ev));
        BindHeaderText(c, addr, 8, v->VQADDRQueryRaw(ev));
        BindHeaderText(c, addr, 9, text);
        BindHeaderText(c, addr, 10, v->VQADDRQueryDecodedDisplayName(ev));
        std::free(text);
        if (addr.Step() != SQLITE_DONE) return SQLITE_ERROR;
      }
    }
  }
  return SQLITE_OK;
}

int RunDelete(sqlite3* db, const char* sql, long id) {
  Stmt s(db, sql);
  s.BindInt(1, id);
  return s.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
}

}  // namespace

// Replaces the note's records by what the note holds now (the header as the
// burst note file has it).
int WriteRecords(SaveContext& c, const std::string& header) {
  Environment* ev = c.ev;
  const char* deletes[] = {
      "DELETE FROM fields WHERE note_id=?1", "DELETE FROM params WHERE note_id=?1",
      "DELETE FROM addresses WHERE note_id=?1", "DELETE FROM parts WHERE note_id=?1"};
  for (const char* sql : deletes)
    if (RunDelete(c.db, sql, c.id) != SQLITE_OK) return SQLITE_ERROR;

  DATETIME dt{};
  char* dateText = nullptr;
  std::string dateFields;
  int64_t dateUtc = 0;
  bool hasDate = c.note->NOTEQueryDateTime(ev, kDateKindDateField, &dt) == 0 && dt.isSet;
  if (hasDate) {
    (void)DateTimeToRFC822(&dt, &dateText, 0);
    char f[96];
    std::snprintf(f, sizeof f, "%d %d %d %d %d %d %d", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second, dt.zoneMinutes);
    dateFields = f;
    dateUtc = DaysFromCivil(dt.year, dt.month, dt.day) * 86400 + dt.hour * 3600 + dt.minute * 60 +
              dt.second - static_cast<int64_t>(dt.zoneMinutes) * 60;
  }
  char* fromText = nullptr;
  if (VQADDR* from = dynamic_cast<VQADDR*>(c.note->NPHEADERQueryFirstItem(ev, kListFrom)))
    fromText = from->VQADDRQueryText(ev);
  DATETIME now{};
  char* nowText = nullptr;
  (void)DateTimeQueryCurrentDateTime(&now);
  now.isSet = 1;
  (void)DateTimeToRFC822(&now, &nowText, 0);

  Stmt note(c.db,
            "INSERT OR REPLACE INTO notes(id, note_file, flags, date, date_utc, date_fields,"
            " part_count, subject, from_text, saved_at, subject_decoded)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  note.BindInt(1, c.id);
  note.BindText(2, std::string(kNotesDirName) + "/" + BaseOf(c.noteFile));
  note.BindInt(3, static_cast<int64_t>(c.note->NOTEQueryFlags(ev)));
  if (hasDate) {
    note.BindText(4, dateText);
    note.BindInt(5, dateUtc);
    note.BindText(6, dateFields);
  }
  note.BindInt(7, c.note->NOTEQueryPartCount(ev));
  BindHeaderText(c, note, 8, c.note->NPHEADERQueryField(ev, kFieldSubject));
  BindHeaderText(c, note, 9, fromText);
  note.BindText(10, nowText);
  BindHeaderText(c, note, 11, c.note->NOTEQueryDecodedSubject(ev));
  int rc = note.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  std::free(dateText);
  std::free(fromText);
  std::free(nowText);
  if (rc != SQLITE_OK) return rc;

  rc = InsertHeader(c, 0, c.note);
  if (rc != SQLITE_OK) return rc;
  if (!header.empty()) {
    // The full header as the note file now has it (with a boundary gained).
    Stmt full(c.db,
              "INSERT OR REPLACE INTO fields(note_id, part, field, value) VALUES(?1, 0, 10, ?2)");
    full.BindInt(1, c.id);
    BindHeaderText(c, full, 2, header);
    if (full.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }
  if (c.gainsBoundary && !c.parts.empty()) {
    Stmt b(c.db,
           "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, 0,"
           " (SELECT COALESCE(MAX(seq), -1) + 1 FROM params WHERE note_id=?1 AND part=0), "
           "'boundary', ?2)");
    b.BindInt(1, c.id);
    b.BindText(2, c.boundary);
    if (b.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }

  Stmt part(c.db,
            "INSERT INTO parts(note_id, part, file, size, type_code, type, subtype, content_id,"
            " decoded, section, disposition, filename)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  long number = 0;
  for (SavePart& p : c.parts) {
    ++number;
    part.Reset();
    part.BindInt(1, c.id);
    part.BindInt(2, number);
    part.BindText(3, p.finalBase);
    part.BindInt(4, p.size);
    part.BindInt(5, p.index->INDEXQueryTypeCode(ev));
    part.BindText(6, p.data->NPHEADERQueryField(ev, kFieldType));
    part.BindText(7, p.data->NPHEADERQueryField(ev, kFieldSubtype));
    part.BindText(8, p.data->NPHEADERQueryField(ev, kFieldContentId));
    part.BindInt(9, p.data->NPDATAQueryDecoded(ev) != 0 ? 1 : 0);
    part.BindText(10, p.data->NPDATAQuerySection(ev));
    BindHeaderText(c, part, 11, p.data->NPDATAQueryDispositionType(ev));
    BindHeaderText(c, part, 12, p.data->NPDATAQueryAttachmentName(ev));
    if (part.Step() != SQLITE_DONE) return SQLITE_ERROR;
    rc = InsertHeader(c, number, p.data);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace persist

}  // namespace mimeburst

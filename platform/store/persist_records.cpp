// The records of a note in the index database: its row, the fields,
// parameters and addresses of its header and of each part's, and its parts.
// They are gathered from the note objects first, by the saving thread, and
// written then, by any thread on any connection: so that one writer can
// write the records of many notes in one transaction.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db_postgres.h"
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

// The rows of one statement as a note's records gather them: bound as a Stmt
// is (an index not bound is NULL), each row ended by Add. A row's values are
// gathered here and then appended to the records' values, its texts to the
// records' texts.
class Rows {
 public:
  Rows(NoteRecords* out, const char* sql) noexcept : out_(out), sql_(sql) {}
  void BindInt(int i, int64_t value) {
    RecordValue& v = At(i);
    v.kind = RecordValue::kInt;
    v.number = value;
  }
  void BindText(int i, const char* text) {
    if (text != nullptr) {
      BindText(i, text, std::strlen(text));
    } else {
      At(i).kind = RecordValue::kNull;
    }
  }
  void BindText(int i, const std::string& text) { BindText(i, text.data(), text.size()); }
  void BindText(int i, const char* text, std::size_t length) {
    RecordValue& v = At(i);
    v.kind = RecordValue::kText;
    v.number = static_cast<int64_t>(out_->texts.size());
    v.length = length;
    out_->texts.append(text, length);
    out_->texts.push_back('\0');
  }
  void Add() {
    out_->rows.push_back(RecordRow{sql_, out_->values.size(), values_.size()});
    out_->values.insert(out_->values.end(), values_.begin(), values_.end());
    values_.clear();
  }

 private:
  RecordValue& At(int i) {
    const auto n = static_cast<std::size_t>(i);
    if (values_.size() < n) values_.resize(n);
    return values_[n - 1];
  }

  NoteRecords* out_;
  const char* sql_;
  std::vector<RecordValue> values_;
};

// Binds a header text as the records keep it: up to the header limit, cut
// before a UTF-8 continuation byte so that a text stays whole characters.
void BindHeaderText(SaveContext& c, Rows& s, int i, const char* text) {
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
  s.BindText(i, text, n);
  ++c.cutTexts;
}

void BindHeaderText(SaveContext& c, Rows& s, int i, const std::string& text) {
  BindHeaderText(c, s, i, text.c_str());
}

// What the note's own rows say otherwise than the note object: the header's
// Content-Type where a note of one part took its part's, and the boundary a
// burst note gained in place of an unusable one.
struct NoteView {
  bool headerType = false;
  const char* type = nullptr;
  const char* subtype = nullptr;
  const char* charset = nullptr;   // null: no charset parameter
  const char* boundary = nullptr;  // null: the note's own
  bool boundaryWritten = false;
};

void InsertHeader(SaveContext& c, NoteRecords* out, long part, NPHEADER* h,
                  NoteView* view = nullptr) {
  Environment* ev = c.ev;
  Rows field(out, "INSERT INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)");
  Rows param(out, "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, ?2, ?3, ?4, ?5)");
  Rows addr(out,
            "INSERT INTO addresses(note_id, part, list, seq, display, local, domain, raw, text,"
            " display_decoded) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  bool charsetSeen = false;
  for (int f = 0; f < kHeaderFields; ++f) {
    const char* text = h->NPHEADERQueryField(ev, f);
    if (view != nullptr && view->headerType && f == kFieldType) text = view->type;
    if (view != nullptr && view->headerType && f == kFieldSubtype) text = view->subtype;
    if (text == nullptr) continue;
    field.BindInt(1, c.id);
    field.BindInt(2, part);
    field.BindInt(3, f);
    BindHeaderText(c, field, 4, text);
    field.Add();
  }
  for (int l = 0; l < kHeaderLists; ++l) {
    long seq = 0;
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it), ++seq) {
      if (AVPSTR* a = dynamic_cast<AVPSTR*>(it)) {
        const char* name = a->AVPQueryName(ev);
        const char* value = a->AVPSTRQueryValue(ev);
        if (view != nullptr && l == kListParameters && name != nullptr) {
          if (view->headerType && !charsetSeen && strcasecmp(name, "charset") == 0) {
            // The charset a note of one part took from it: the header's, or
            // none (it was added last).
            charsetSeen = true;
            if (view->charset == nullptr) {
              --seq;
              continue;
            }
            value = view->charset;
          }
          if (view->boundary != nullptr && !view->boundaryWritten &&
              strcasecmp(name, "boundary") == 0) {
            // A parse of the burst header reads the gained boundary into the
            // place of the unusable one.
            value = view->boundary;
            view->boundaryWritten = true;
          }
        }
        param.BindInt(1, c.id);
        param.BindInt(2, part);
        param.BindInt(3, seq);
        BindHeaderText(c, param, 4, name);
        BindHeaderText(c, param, 5, value);
        param.Add();
      } else if (VQADDR* v = dynamic_cast<VQADDR*>(it)) {
        char* text = v->VQADDRQueryText(ev);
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
        addr.Add();
      }
    }
  }
}

// The shape fields of a part or container, as field rows 12 to 15 of its
// part number.
void InsertShape(SaveContext& c, NoteRecords* out, long part,
                 const std::optional<std::string>* shape) {
  Rows field(out, "INSERT INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)");
  for (int k = 0; k < NPDATA::kShapeFieldCount; ++k) {
    if (!shape[k]) continue;
    field.BindInt(1, c.id);
    field.BindInt(2, part);
    field.BindInt(3, NPDATA::kRecordShapeField + k);
    BindHeaderText(c, field, 4, *shape[k]);
    field.Add();
  }
}

// The tree of the message beyond its leaves: each container (a row of its
// own, its fields, parameters and shape fields under part -N), and the
// Message-ID, In-Reply-To and References of the note, by which it threads.
void InsertTree(SaveContext& c, const std::string& header, NoteRecords* out) {
  Environment* ev = c.ev;
  Rows row(out,
           "INSERT INTO containers(note_id, part, section, type, subtype)"
           " VALUES(?1, ?2, ?3, ?4, ?5)");
  Rows field(out, "INSERT INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)");
  Rows param(out, "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, ?2, ?3, ?4, ?5)");
  long number = 0;
  for (const ContainerFacts& k : c.facts.containers) {
    const long part = -++number;
    row.BindInt(1, c.id);
    row.BindInt(2, part);
    row.BindText(3, k.section);
    BindHeaderText(c, row, 4, k.fields[kFieldType] ? k.fields[kFieldType]->c_str() : nullptr);
    BindHeaderText(c, row, 5, k.fields[kFieldSubtype] ? k.fields[kFieldSubtype]->c_str() : nullptr);
    row.Add();
    for (long f = kFieldType; f <= kFieldEncoding; ++f) {
      if (!k.fields[f]) continue;
      field.BindInt(1, c.id);
      field.BindInt(2, part);
      field.BindInt(3, f);
      BindHeaderText(c, field, 4, *k.fields[f]);
      field.Add();
    }
    long seq = 0;
    for (const auto& [name, value] : k.params) {
      param.BindInt(1, c.id);
      param.BindInt(2, part);
      param.BindInt(3, seq++);
      BindHeaderText(c, param, 4, name);
      BindHeaderText(c, param, 5, value);
      param.Add();
    }
    InsertShape(c, out, part, k.shape);
  }
  const char* full =
      header.empty() ? c.note->NPHEADERQueryField(ev, kFieldFullHeader) : header.c_str();
  const ThreadIds ids = ThreadIdsOf(full != nullptr ? full : "");
  Rows thread(out, "UPDATE notes SET message_id=?2, in_reply_to=?3, refs=?4 WHERE id=?1");
  thread.BindInt(1, c.id);
  auto orNull = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
  BindHeaderText(c, thread, 2, orNull(ids.messageId));
  BindHeaderText(c, thread, 3, orNull(ids.inReplyTo));
  BindHeaderText(c, thread, 4, orNull(ids.refs));
  thread.Add();
}

}  // namespace

void GatherRecords(SaveContext& c, const std::string& header, NoteRecords* out) {
  Environment* ev = c.ev;
  out->rows.clear();
  out->values.clear();
  out->texts.clear();
  for (const char* sql : kDropSavedRows) {
    Rows d(out, sql);
    d.BindInt(1, c.id);
    d.Add();
  }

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

  Rows note(out,
            "INSERT OR REPLACE INTO notes(id, note_file, flags, date, date_utc, date_fields,"
            " part_count, subject, from_text, saved_at, subject_decoded, older_form)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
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
  note.BindInt(12, c.facts.olderForm ? 1 : 0);
  note.Add();
  std::free(dateText);
  std::free(fromText);
  std::free(nowText);

  if (!c.facts.sha256.empty()) {
    Rows content(out, "INSERT OR REPLACE INTO contents(note_id, sha256, size) VALUES(?1, ?2, ?3)");
    content.BindInt(1, c.id);
    content.BindText(2, c.facts.sha256);
    content.BindInt(3, c.facts.size);
    content.Add();
  }

  NoteView view;
  view.headerType = c.note->NOTEQueryHeaderType(ev, &view.type, &view.subtype, &view.charset);
  if (c.gainsBoundary && !c.parts.empty() && !c.keepNoteFile) view.boundary = c.boundary.c_str();
  InsertHeader(c, out, 0, c.note, &view);
  if (!header.empty()) {
    // The full header as the note file now has it (with a boundary gained).
    Rows full(out,
              "INSERT OR REPLACE INTO fields(note_id, part, field, value) VALUES(?1, 0, 10, ?2)");
    full.BindInt(1, c.id);
    BindHeaderText(c, full, 2, header);
    full.Add();
  }
  if (view.boundary != nullptr && !view.boundaryWritten) {
    Rows b(out,
           "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, 0,"
           " (SELECT COALESCE(MAX(seq), -1) + 1 FROM params WHERE note_id=?1 AND part=0), "
           "'boundary', ?2)");
    b.BindInt(1, c.id);
    b.BindText(2, c.boundary);
    b.Add();
  }

  Rows part(out,
            "INSERT INTO parts(note_id, part, file, size, type_code, type, subtype, content_id,"
            " decoded, section, disposition, filename, encoded_size, encoded_size_crlf,"
            " encoded_lines)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  long number = 0;
  for (SavePart& p : c.parts) {
    ++number;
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
    if (const long long octets = p.data->NPDATAQueryEncodedSize(ev); octets >= 0) {
      part.BindInt(13, octets);
      part.BindInt(14, p.data->NPDATAQueryEncodedCrlfSize(ev));
      part.BindInt(15, p.data->NPDATAQueryEncodedLines(ev));
    } else {
      for (int i = 13; i <= 15; ++i) part.BindText(i, nullptr);
    }
    part.Add();
    InsertHeader(c, out, number, p.data);
    std::optional<std::string> shape[NPDATA::kShapeFieldCount];
    for (int k = 0; k < NPDATA::kShapeFieldCount; ++k)
      if (const char* t = p.data->NPDATAQueryShapeField(ev, k)) shape[k] = t;
    InsertShape(c, out, number, shape);
  }
  InsertTree(c, header, out);
}

namespace {

// The rows on a PostgreSQL index: sent together, since a round trip per row
// took longer than the server's work.
long WriteBatch(pg::Connection* c, const NoteRecords& records) {
  std::deque<std::string> numbers;  // the texts of the integers: pointers into it stay valid
  std::vector<pg::BatchRow> rows;
  rows.reserve(records.rows.size());
  for (const RecordRow& row : records.rows) {
    pg::BatchRow& b = rows.emplace_back();
    b.sql = row.sql;
    for (std::size_t i = 0; i < row.count; ++i) {
      const RecordValue& v = records.Value(row, i);
      if (v.kind == RecordValue::kInt) {
        numbers.push_back(std::to_string(v.number));
        b.values.push_back(numbers.back().c_str());
      } else if (v.kind == RecordValue::kText) {
        // A text parameter ends at its first NUL, which PostgreSQL cannot
        // hold in a text.
        const char* text = records.Text(v);
        if (std::memchr(text, '\0', v.length) != nullptr) return EILSEQ;
        b.values.push_back(text);
      } else {
        b.values.push_back(nullptr);
      }
    }
  }
  return pg::RunBatch(c, rows);
}

}  // namespace

long WriteRecords(IndexConnection* db, const NoteRecords& records) {
  if (pg::Connection* c = SharedConnection(db)) return WriteBatch(c, records);
  // A note's rows use a handful of statements, each prepared once.
  constexpr std::size_t kStatements = 16;
  const char* texts[kStatements] = {};
  std::optional<Stmt> statements[kStatements];
  for (const RecordRow& row : records.rows) {
    std::size_t k = 0;
    while (k < kStatements && texts[k] != nullptr && texts[k] != row.sql) ++k;
    std::optional<Stmt> single;
    Stmt* s = nullptr;
    if (k == kStatements) {
      s = &single.emplace(db, row.sql);
    } else {
      if (texts[k] == nullptr) {
        texts[k] = row.sql;
        statements[k].emplace(db, row.sql);
      }
      s = &*statements[k];
      s->Reset();
    }
    if (!s->ok()) return s->error() != 0 ? s->error() : EIO;
    int i = 0;
    for (std::size_t n = 0; n < row.count; ++n) {
      const RecordValue& v = records.Value(row, n);
      ++i;
      if (v.kind == RecordValue::kInt) {
        s->BindInt(i, v.number);
      } else if (v.kind == RecordValue::kText) {
        s->BindText(i, std::string_view(records.Text(v), v.length));
      } else {
        s->BindText(i, nullptr);
      }
    }
    const long rc = s->Run();
    // The engine's copies of the values go now, not when the statement is
    // used again: a note's rows would otherwise hold a copy of every text
    // its statements were last given (a header of 100 MiB, several times).
    s->Reset();
    if (rc != 0) return rc;
  }
  return 0;
}

long WriteRecords(SaveContext& c, const std::string& header) {
  NoteRecords records;
  GatherRecords(c, header, &records);
  return WriteRecords(c.db, records);
}

}  // namespace persist

}  // namespace mimeburst

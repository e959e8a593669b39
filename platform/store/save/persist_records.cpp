// The records of a note in the index database: its row, the fields,
// parameters and addresses of its header and of each part's, and its parts.
// They are gathered from the note objects first, by the saving thread, and
// written then, by any thread on any connection: so that one writer can
// write the records of many notes in one transaction. The rows of a table go
// in with a few statements of many rows each, not one statement per row: the
// write is the serial part of a group commit.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db_postgres.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "mimeburst/store/text.h"
#include "persist_db.h"
#include "persist_save.h"
#include "search_index.h"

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

// The tables of a note's records. Each row of a table names every column of
// it, in this order, so that rows of one table can go in together. A row
// that fails ends the statement without taking back the rows before it (OR
// FAIL: SQLite keeps no statement journal for it); the caller's transaction
// or savepoint takes them back.
enum RecordTable {
  kNotesTable,
  kContentsTable,
  kFieldsTable,
  kParamsTable,
  kAddressesTable,
  kPartsTable,
  kContainersTable,
  kRecordTables
};

struct TableForm {
  const char* insert;  // up to VALUES
  int columns;
  const char* row;  // the statement of one row, which a RecordRow names
};

const TableForm kTables[kRecordTables] = {
    {"INSERT OR REPLACE INTO notes(id, note_file, flags, date, date_utc, date_fields,"
     " part_count, subject, from_text, saved_at, subject_decoded, older_form, message_id,"
     " in_reply_to, refs) VALUES",
     15,
     "INSERT OR REPLACE INTO notes(id, note_file, flags, date, date_utc, date_fields,"
     " part_count, subject, from_text, saved_at, subject_decoded, older_form, message_id,"
     " in_reply_to, refs)"
     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
    {"INSERT OR REPLACE INTO contents(note_id, sha256, size) VALUES", 3,
     "INSERT OR REPLACE INTO contents(note_id, sha256, size) VALUES(?1, ?2, ?3)"},
    {"INSERT OR FAIL INTO fields(note_id, part, field, value) VALUES", 4,
     "INSERT OR FAIL INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)"},
    {"INSERT OR FAIL INTO params(note_id, part, seq, name, value) VALUES", 5,
     "INSERT OR FAIL INTO params(note_id, part, seq, name, value) VALUES(?1, ?2, ?3, ?4, ?5)"},
    {"INSERT OR FAIL INTO addresses(note_id, part, list, seq, display, local, domain, raw, text,"
     " display_decoded) VALUES",
     10,
     "INSERT OR FAIL INTO addresses(note_id, part, list, seq, display, local, domain, raw, text,"
     " display_decoded) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
    {"INSERT OR FAIL INTO parts(note_id, part, file, size, type_code, type, subtype, content_id,"
     " decoded, section, disposition, filename, encoded_size, encoded_size_crlf, encoded_lines,"
     " charset) VALUES",
     16,
     "INSERT OR FAIL INTO parts(note_id, part, file, size, type_code, type, subtype, content_id,"
     " decoded, section, disposition, filename, encoded_size, encoded_size_crlf, encoded_lines,"
     " charset) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"},
    {"INSERT OR FAIL INTO containers(note_id, part, section, type, subtype) VALUES", 5,
     "INSERT OR FAIL INTO containers(note_id, part, section, type, subtype)"
     " VALUES(?1, ?2, ?3, ?4, ?5)"},
};

// Statements of 1, 2, 4, ... kMaxBatchRows rows of a table: the rows of a
// note go in with one statement per bit of their number. Each is prepared once
// per connection, so a connection holds a few dozen at most.
constexpr int kBatchSizes = 7;
constexpr std::size_t kMaxBatchRows = std::size_t{1} << (kBatchSizes - 1);

// The texts of those statements, made once for the process and never freed
// (the connections key their prepared statements by these pointers).
class BatchTexts {
 public:
  BatchTexts() {
    for (int t = 0; t < kRecordTables; ++t)
      for (int b = 0; b < kBatchSizes; ++b) {
        std::string& text = texts_[t][b];
        text = kTables[t].insert;
        const std::size_t rows = std::size_t{1} << b;
        int n = 0;
        for (std::size_t r = 0; r < rows; ++r) {
          text += r == 0 ? "(" : ", (";
          for (int col = 0; col < kTables[t].columns; ++col) {
            if (col > 0) text += ", ";
            text += '?';
            text += std::to_string(++n);
          }
          text += ')';
        }
      }
  }
  // The statement of 2^`bit` rows of table `t`.
  const char* Get(int t, int bit) const { return texts_[t][bit].c_str(); }

 private:
  std::string texts_[kRecordTables][kBatchSizes];
};

const BatchTexts& Batches() {
  static const BatchTexts* texts = new BatchTexts;
  return *texts;
}

// The table whose one-row statement `sql` is, else kRecordTables.
int TableOf(const char* sql) {
  for (int t = 0; t < kRecordTables; ++t)
    if (sql == kTables[t].row) return t;
  return kRecordTables;
}

// The rows of one table as a note's records gather them: bound as a Stmt is
// (an index not bound is NULL), each row ended by Add. A row's values are
// gathered here and then appended to the records' values, its texts to the
// records' texts.
class Rows {
 public:
  Rows(NoteRecords* out, RecordTable table) noexcept
      : out_(out), sql_(kTables[table].row), columns_(kTables[table].columns) {}
  // Rows of a statement of their own, which go in one at a time.
  Rows(NoteRecords* out, const char* sql, int columns) noexcept
      : out_(out), sql_(sql), columns_(columns) {}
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
    values_.resize(static_cast<std::size_t>(columns_));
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
  int columns_;
  std::vector<RecordValue> values_;
};

// Whether a header text is longer than the records keep it: the header limit,
// cut before a UTF-8 continuation byte so that a text stays whole characters.
// The length kept, or npos for the whole text.
std::size_t KeptLength(const SaveContext& c, const char* text, std::size_t len) {
  if (text == nullptr || c.headerLimit <= 0) return std::string::npos;
  const auto limit = static_cast<std::size_t>(c.headerLimit);
  if (len <= limit) return std::string::npos;
  std::size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       ++back)
    --n;
  return n;
}

// Binds a header text as the records keep it (KeptLength), counting a cut.
void BindHeaderText(SaveContext& c, Rows& s, int i, const char* text) {
  const std::size_t len = text != nullptr ? std::strlen(text) : 0;
  const std::size_t n = KeptLength(c, text, len);
  if (n == std::string::npos) {
    s.BindText(i, text);
    return;
  }
  s.BindText(i, text, n);
  ++c.cutTexts;
}

void BindHeaderText(SaveContext& c, Rows& s, int i, const std::string& text) {
  BindHeaderText(c, s, i, text.c_str());
}

// What the note's own rows say otherwise than the note object: the header's
// Content-Type where a note of one part took its part's, the boundary a
// burst note gained in place of an unusable one, and the full header as the
// burst note file has it.
struct NoteView {
  bool headerType = false;
  const char* type = nullptr;
  const char* subtype = nullptr;
  const char* charset = nullptr;   // null: no charset parameter
  const char* boundary = nullptr;  // null: the note's own
  bool boundaryWritten = false;
  const std::string* fullHeader = nullptr;  // null: the note's own
  long lastParamSeq = -1;                   // of the parameters written
};

void InsertHeader(SaveContext& c, NoteRecords* out, long part, NPHEADER* h,
                  NoteView* view = nullptr) {
  Environment* ev = c.ev;
  Rows field(out, kFieldsTable);
  Rows param(out, kParamsTable);
  Rows addr(out, kAddressesTable);
  bool charsetSeen = false;
  bool fullHeaderWritten = false;
  auto addField = [&](int f, const char* text) {
    field.BindInt(1, c.id);
    field.BindInt(2, part);
    field.BindInt(3, f);
    BindHeaderText(c, field, 4, text);
    field.Add();
  };
  for (int f = 0; f < kHeaderFields; ++f) {
    const char* text = h->NPHEADERQueryField(ev, f);
    if (view != nullptr && view->headerType && f == kFieldType) text = view->type;
    if (view != nullptr && view->headerType && f == kFieldSubtype) text = view->subtype;
    if (text == nullptr) continue;
    if (view != nullptr && view->fullHeader != nullptr && f == kFieldFullHeader) {
      // The row is the burst note's header; the note's own text is cut (and
      // counted) as it was when the one replaced the other.
      if (KeptLength(c, text, std::strlen(text)) != std::string::npos) ++c.cutTexts;
      addField(f, view->fullHeader->c_str());
      fullHeaderWritten = true;
      continue;
    }
    addField(f, text);
  }
  if (view != nullptr && view->fullHeader != nullptr && !fullHeaderWritten)
    addField(kFieldFullHeader, view->fullHeader->c_str());
  if (const uint32_t defects = h->NPHEADERQueryDefects(ev); defects != 0)
    addField(static_cast<int>(NPHEADER::kRecordDefectsField), DefectNames(defects).c_str());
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
        if (view != nullptr && seq > view->lastParamSeq) view->lastParamSeq = seq;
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
  Rows field(out, kFieldsTable);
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
// own, its fields, parameters and shape fields under part -N).
void InsertTree(SaveContext& c, NoteRecords* out) {
  Rows row(out, kContainersTable);
  Rows field(out, kFieldsTable);
  Rows param(out, kParamsTable);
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
    if (k.defects != 0) {
      field.BindInt(1, c.id);
      field.BindInt(2, part);
      field.BindInt(3, NPHEADER::kRecordDefectsField);
      BindHeaderText(c, field, 4, DefectNames(k.defects));
      field.Add();
    }
  }
}

// The first charset parameter of a part, as written; null for none.
const char* CharsetOf(Environment* ev, NPHEADER* h) {
  for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = h->NPHEADERQueryNextItem(ev, kListParameters, it))
    if (AVPSTR* a = dynamic_cast<AVPSTR*>(it))
      if (a->AVPQueryName(ev) != nullptr && strcasecmp(a->AVPQueryName(ev), "charset") == 0)
        return a->AVPSTRQueryValue(ev);
  return nullptr;
}

// Up to `limit` bytes of a part's bytes: its file's, or its buffer's.
std::string PartBytes(const SavePart& p, const SaveContext& c, std::size_t limit) {
  if (p.source.empty() && p.move) return p.bufferBytes.substr(0, limit);
  const std::string path = !p.source.empty() ? p.source : Path(c, p.finalBase);
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buffer[65536];
  while (out.size() < limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, std::min(static_cast<std::size_t>(n), limit - out.size()));
  }
  close(fd);
  return out;
}

// The texts of one address list: each address's display name (decoded) and
// its addr-spec, one address a line.
std::string AddressTexts(Environment* ev, NPHEADER* h, int list) {
  std::string out;
  for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, list); it != nullptr;
       it = h->NPHEADERQueryNextItem(ev, list, it)) {
    VQADDR* a = dynamic_cast<VQADDR*>(it);
    if (a == nullptr) continue;
    const char* name = a->VQADDRQueryDecodedDisplayName(ev);
    if (name == nullptr) name = a->VQADDRQueryDisplayName(ev);
    const char* local = a->VQADDRQueryLocal(ev);
    const char* domain = a->VQADDRQueryDomain(ev);
    if (!out.empty()) out += '\n';
    if (name != nullptr && *name != '\0') out += IndexText(name) + ' ';
    if (local != nullptr) out += IndexText(local);
    if (domain != nullptr && *domain != '\0') {
      out += '@';
      out += IndexText(domain);
    }
  }
  return out;
}

// A text part of that subtype that is a body, not an attachment: no file
// name, no disposition "attachment".
bool BodyPart(Environment* ev, NPDATA* data, const char* subtype) {
  const char* type = data->NPHEADERQueryField(ev, kFieldType);
  const char* sub = data->NPHEADERQueryField(ev, kFieldSubtype);
  const char* name = data->NPDATAQueryAttachmentName(ev);
  const char* disposition = data->NPDATAQueryDispositionType(ev);
  return type != nullptr && strcasecmp(type, "text") == 0 && sub != nullptr &&
         strcasecmp(sub, subtype) == 0 && (name == nullptr || *name == '\0') &&
         (disposition == nullptr || strcasecmp(disposition, "attachment") != 0);
}

// The section of the multipart that holds the part at `section` ("2" for
// "2.1", "" for a part of the message's own multipart).
std::string ParentOf(const char* section) {
  const std::string s = section != nullptr ? section : "";
  const std::size_t dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(0, dot);
}

// The note's row of the search index: its decoded subject, the names and
// addresses of its From, To, Cc and Bcc lists, the file names of its parts,
// and the text of its text parts in UTF-8 (HTML rendered as text; not an HTML
// body beside a plain one), up to kSearchBodyLimit bytes. The SQLite index keeps the texts (its
// full-text index reads them from there); the PostgreSQL index keeps their words.
void GatherSearchRows(SaveContext& c, NoteRecords* out) {
  Environment* ev = c.ev;
  std::string texts[7];
  texts[0] = IndexText(c.note->NOTEQueryDecodedSubject(ev));
  if (texts[0].empty()) texts[0] = IndexText(c.note->NPHEADERQueryField(ev, kFieldSubject));
  const int lists[4] = {kListFrom, kListTo, kListCc, kListBcc};
  for (int l = 0; l < 4; ++l) texts[1 + l] = AddressTexts(ev, c.note, lists[l]);
  std::string& names = texts[5];
  std::string& body = texts[6];
  // The multiparts that hold a plain text body: an HTML body beside it is the
  // same text in another form (multipart/alternative) and is not read again.
  // The message's own multipart is one only where it is an alternative; of a
  // nested one the records do not say which it is.
  const char* noteSubtype = c.note->NPHEADERQueryField(ev, kFieldSubtype);
  const bool alternative = noteSubtype != nullptr && strcasecmp(noteSubtype, "alternative") == 0;
  std::unordered_set<std::string> plainIn;
  for (const SavePart& p : c.parts) {
    if (!BodyPart(ev, p.data, "plain")) continue;
    std::string parent = ParentOf(p.data->NPDATAQuerySection(ev));
    if (!parent.empty() || alternative) plainIn.insert(std::move(parent));
  }
  for (const SavePart& p : c.parts) {
    if (const char* name = p.data->NPDATAQueryAttachmentName(ev); name != nullptr && *name) {
      if (!names.empty()) names += '\n';
      names += IndexText(name);
    }
    const char* type = p.data->NPHEADERQueryField(ev, kFieldType);
    if (type == nullptr || strcasecmp(type, "text") != 0 || body.size() >= kSearchBodyLimit)
      continue;
    const char* subtype = p.data->NPHEADERQueryField(ev, kFieldSubtype);
    const bool html = subtype != nullptr && strcasecmp(subtype, "html") == 0;
    if (html && BodyPart(ev, p.data, "html") &&
        plainIn.count(ParentOf(p.data->NPDATAQuerySection(ev))) != 0)
      continue;
    // No more of the part than the text still wanted can need.
    const std::string bytes = PartBytes(p, c, SearchReadFor(kSearchBodyLimit - body.size(), html));
    MailStoreText text;
    if (MailStoreTextToUtf8(bytes.data(), bytes.size(), CharsetOf(ev, p.data),
                            kTextLossy | (html ? kTextHtml : 0), &text) != 0)
      continue;
    if (!body.empty() && text.length > 0) body += '\n';
    body.append(text.text, text.length);
    MailStoreFreeText(&text);
  }
  // Header texts as the records keep them, up to the header limit.
  if (c.headerLimit > 0)
    for (int i = 0; i < 6; ++i) CutUtf8(&texts[i], static_cast<std::size_t>(c.headerLimit));
  CutUtf8(&body, kSearchBodyLimit);
  const bool shared = IsShared(c.db);
  Rows row(out,
           shared ? "INSERT INTO search_text(note_id, subject, from_addr, to_addr, cc_addr,"
                    " bcc_addr, filenames, body) VALUES(?1, to_tsvector('simple', ?2),"
                    " to_tsvector('simple', ?3), to_tsvector('simple', ?4),"
                    " to_tsvector('simple', ?5), to_tsvector('simple', ?6),"
                    " to_tsvector('simple', ?7), to_tsvector('simple', ?8))"
                  : "INSERT INTO search_text(note_id, subject, from_addr, to_addr, cc_addr,"
                    " bcc_addr, filenames, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
           8);
  row.BindInt(1, c.id);
  for (int i = 0; i < 7; ++i) {
    if (shared)
      row.BindText(i + 2, SpelledWords(texts[i]));
    else
      row.BindText(i + 2, texts[i]);
  }
  row.Add();
}

// The note's row of the table notes.
void InsertNoteRow(SaveContext& c, const std::string& header, NoteRecords* out) {
  Environment* ev = c.ev;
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

  Rows note(out, kNotesTable);
  note.BindInt(1, c.id);
  // Relative to the root: "notes/42/00000042.msg", or for a note of an older
  // store "notes/00000042.msg".
  const std::string noteDir = BaseOf(c.notesDir);
  note.BindText(2, std::string(kNotesDirName) + "/" +
                       (noteDir == kNotesDirName ? std::string() : noteDir + "/") +
                       BaseOf(c.noteFile));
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
  // The Message-ID, In-Reply-To and References, by which the note threads.
  const char* full =
      header.empty() ? c.note->NPHEADERQueryField(ev, kFieldFullHeader) : header.c_str();
  const MessageIds ids = ReadMessageIds(full != nullptr ? full : "");
  auto orNull = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
  BindHeaderText(c, note, 13, orNull(ids.messageId));
  BindHeaderText(c, note, 14, orNull(ids.inReplyTo));
  BindHeaderText(c, note, 15, orNull(ids.references));
  note.Add();
  std::free(dateText);
  std::free(fromText);
  std::free(nowText);
}

// The note's header: its fields, parameters and addresses, with what the
// note's own rows say otherwise than the note object (NoteView).
void InsertNoteHeader(SaveContext& c, const std::string& header, NoteRecords* out) {
  Environment* ev = c.ev;
  NoteView view;
  view.headerType = c.note->NOTEQueryHeaderType(ev, &view.type, &view.subtype, &view.charset);
  if (c.gainsBoundary && !c.parts.empty() && !c.keepNoteFile) view.boundary = c.boundary.c_str();
  // The full header as the note file now has it (with a boundary gained).
  if (!header.empty()) view.fullHeader = &header;
  InsertHeader(c, out, 0, c.note, &view);
  if (view.boundary != nullptr && !view.boundaryWritten) {
    Rows b(out, kParamsTable);
    b.BindInt(1, c.id);
    b.BindInt(2, 0);
    b.BindInt(3, view.lastParamSeq + 1);
    b.BindText(4, "boundary");
    b.BindText(5, c.boundary);
    b.Add();
  }
}

// The parts: a row each, their headers and their shape fields.
void InsertParts(SaveContext& c, NoteRecords* out) {
  Environment* ev = c.ev;
  Rows part(out, kPartsTable);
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
    BindHeaderText(c, part, 16, CharsetOf(ev, p.data));
    part.Add();
    InsertHeader(c, out, number, p.data);
    std::optional<std::string> shape[NPDATA::kShapeFieldCount];
    for (int k = 0; k < NPDATA::kShapeFieldCount; ++k)
      if (const char* t = p.data->NPDATAQueryShapeField(ev, k)) shape[k] = t;
    InsertShape(c, out, number, shape);
  }
}

}  // namespace

void GatherRecords(SaveContext& c, const std::string& header, NoteRecords* out) {
  out->rows.clear();
  out->values.clear();
  out->texts.clear();
  InsertNoteRow(c, header, out);
  if (!c.facts.sha256.empty()) {
    Rows content(out, kContentsTable);
    content.BindInt(1, c.id);
    content.BindText(2, c.facts.sha256);
    content.BindInt(3, c.facts.size);
    content.Add();
  }

  InsertNoteHeader(c, header, out);
  InsertParts(c, out);
  InsertTree(c, out);
  GatherSearchRows(c, out);
}

namespace {

// The rows of the records in the statements that write them: each table's
// rows in order, in runs of 2^k rows (largest first); a row of a statement
// that is no table's goes alone, first.
struct Batch {
  const char* sql;               // a BatchTexts text, or the row's own
  const RecordRow* const* rows;  // `count` rows of one table
  std::size_t count;
};

template <class Fn>
long ForEachBatch(const NoteRecords& records, Fn&& fn) {
  std::vector<const RecordRow*> byTable[kRecordTables];
  for (const RecordRow& row : records.rows) {
    const int t = TableOf(row.sql);
    if (t == kRecordTables) {
      const RecordRow* one = &row;
      if (long rc = fn(Batch{row.sql, &one, 1}); rc != 0) return rc;
      continue;
    }
    byTable[t].push_back(&row);
  }
  const BatchTexts& texts = Batches();
  for (int t = 0; t < kRecordTables; ++t) {
    const std::vector<const RecordRow*>& rows = byTable[t];
    for (std::size_t from = 0; from < rows.size();) {
      const std::size_t left = rows.size() - from;
      int bit = kBatchSizes - 1;
      while ((std::size_t{1} << bit) > left) --bit;
      const std::size_t n = std::size_t{1} << bit;
      if (long rc = fn(Batch{texts.Get(t, bit), rows.data() + from, n}); rc != 0) return rc;
      from += n;
    }
  }
  return 0;
}

// The rows on a PostgreSQL index: sent together, since a round trip per
// statement took longer than the server's work.
long WriteBatch(pg::Connection* c, const NoteRecords& records) {
  std::deque<std::string> numbers;  // the texts of the integers: pointers into it stay valid
  std::vector<pg::BatchRow> rows;
  long rc = ForEachBatch(records, [&](const Batch& batch) -> long {
    pg::BatchRow& b = rows.emplace_back();
    b.sql = batch.sql;
    for (std::size_t r = 0; r < batch.count; ++r) {
      const RecordRow& row = *batch.rows[r];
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
    return 0;
  });
  return rc != 0 ? rc : pg::RunBatch(c, rows);
}

}  // namespace

long WriteRecords(IndexConnection* db, const NoteRecords& records) {
  if (pg::Connection* c = SharedConnection(db)) return WriteBatch(c, records);
  return ForEachBatch(records, [&](const Batch& batch) -> long {
    Stmt s(db, batch.sql, Stmt::kKeptText);
    if (!s.ok()) return s.error() != 0 ? s.error() : EIO;
    int i = 0;
    for (std::size_t r = 0; r < batch.count; ++r) {
      const RecordRow& row = *batch.rows[r];
      for (std::size_t n = 0; n < row.count; ++n) {
        const RecordValue& v = records.Value(row, n);
        ++i;
        if (v.kind == RecordValue::kInt) {
          s.BindInt(i, v.number);
        } else if (v.kind == RecordValue::kText) {
          // The records outlive the statement's step: no copy of the text.
          s.BindTextKept(i, std::string_view(records.Text(v), v.length));
        } else {
          s.BindText(i, nullptr);
        }
      }
    }
    // The statement lets the values go when it goes, right after.
    return s.Run();
  });
}

long WriteRecords(SaveContext& c, const std::string& header) {
  NoteRecords records;
  GatherRecords(c, header, &records);
  // The rows of the previous records go first (a first save, whose group
  // writes the records alone, has none).
  for (auto sql = std::rbegin(kDropSavedRows); sql != std::rend(kDropSavedRows); ++sql) {
    records.rows.push_front(RecordRow{*sql, records.values.size(), 1});
    RecordValue& id = records.values.emplace_back();
    id.kind = RecordValue::kInt;
    id.number = c.id;
  }
  return WriteRecords(c.db, records);
}

}  // namespace persist

}  // namespace mimeburst

// The filters of MailStoreListNotesWhere and the queries of
// MailStoreSearchNotes as SQL over the index database: every value a bound
// parameter, every word of the full-text engine's query quoted.
#include "mimeburst/store/query.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "mimeburst/store/search.h"
#include "persist_db.h"
#include "search_index.h"
#include "search_query.h"
#include "storeutil.h"

namespace mimeburst {

using persist::IndexConnection;
using persist::Stmt;

namespace {

// A LIKE pattern that finds `text` anywhere, its wildcards and the escape
// character taken literally.
std::string Contains(const char* text) {
  std::string p = "%";
  for (const char* c = text; *c; ++c) {
    if (*c == '%' || *c == '_' || *c == '\\') p += '\\';
    p += *c;
  }
  return p + "%";
}

// A LIKE pattern of a glob: `*` any text, `?` one character, all else as it
// stands.
std::string GlobPattern(const std::string& glob) {
  std::string p;
  for (char c : glob) {
    if (c == '*') {
      p += '%';
    } else if (c == '?') {
      p += '_';
    } else {
      if (c == '%' || c == '_' || c == '\\') p += '\\';
      p += c;
    }
  }
  return p;
}

// "?N", the placeholder of parameter N. Appended piece by piece: GCC 12 warns
// (wrongly) of overlapping copies in "?" + std::to_string(n) when optimising.
std::string Parameter(size_t n) {
  std::string p = "?";
  p += std::to_string(n);
  return p;
}

struct Query {
  struct Value {
    bool text = false;
    std::string string;
    long long number = 0;
  };
  std::string where;
  std::vector<Value> values;  // bound in order as ?1, ?2, ...
  bool shared = false;        // the PostgreSQL index
  bool tooLong = false;       // a pattern longer than the index matches

  // The placeholder of a LIKE pattern, which the index matches up to its
  // length limit.
  std::string Pattern(std::string pattern) {
    if (static_cast<long>(pattern.size()) > kMailStoreMaxMatchText) tooLong = true;
    return Text(std::move(pattern));
  }
  // The placeholder of a new text parameter, the text bound to it.
  std::string Text(std::string value) {
    Value v;
    v.text = true;
    v.string = std::move(value);
    values.push_back(std::move(v));
    return Parameter(values.size());
  }
  std::string Number(long long n) {
    Value v;
    v.number = n;
    values.push_back(std::move(v));
    return Parameter(values.size());
  }
  void And(const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  }
  void Bind(Stmt& s) const {
    int i = 0;
    for (const Value& v : values) {
      if (v.text)
        s.BindText(++i, v.string);
      else
        s.BindInt(++i, v.number);
    }
  }
};

// A part whose file name is set (a name or filename parameter as written, or
// the attachment's name decoded); `like`: and matches one of them.
std::string AttachmentName(const std::string& like) {
  std::string c =
      "(EXISTS (SELECT 1 FROM params pa WHERE pa.note_id = n.id AND pa.part > 0"
      " AND lower(pa.name) IN ('name', 'filename') AND pa.value <> ''";
  if (!like.empty()) c += " AND pa.value LIKE " + like + " ESCAPE '\\'";
  c += ") OR EXISTS (SELECT 1 FROM parts pt WHERE pt.note_id = n.id"
       " AND pt.filename IS NOT NULL AND pt.filename <> ''";
  if (!like.empty()) c += " AND pt.filename LIKE " + like + " ESCAPE '\\'";
  return c + "))";
}

std::string AddressLike(const std::string& like, bool fromOnly) {
  std::string c = "EXISTS (SELECT 1 FROM addresses a WHERE a.note_id = n.id AND a.part = 0";
  if (fromOnly) {
    c += " AND a.list = ";
    c += std::to_string(kListFrom);
  }
  return c + " AND (a.text LIKE " + like + " ESCAPE '\\' OR a.display LIKE " + like +
         " ESCAPE '\\' OR (a.local || '@' || a.domain) LIKE " + like + " ESCAPE '\\'))";
}

// True when the pattern of a text is longer than the index matches.
bool TooLong(const char* text) {
  if (text == nullptr) return false;
  long escaped = 0;
  for (const char* c = text; *c && escaped <= kMailStoreMaxMatchText; ++c)
    escaped += (*c == '%' || *c == '_' || *c == '\\') ? 2 : 1;
  return escaped > kMailStoreMaxMatchText;
}

void Build(const StoreNoteFilter& f, Query* q) {
  if (f.from) q->And(AddressLike(q->Text(Contains(f.from)), true));
  if (f.subject) q->And("n.subject LIKE " + q->Text(Contains(f.subject)) + " ESCAPE '\\'");
  if (f.type) {
    std::string type = f.type;
    std::string subtype;
    size_t slash = type.find('/');
    if (slash != std::string::npos) {
      subtype = type.substr(slash + 1);
      type = type.substr(0, slash);
    }
    if (subtype == "*") subtype.clear();
    std::string c =
        "EXISTS (SELECT 1 FROM parts p WHERE p.note_id = n.id AND lower(p.type) = lower(" +
        q->Text(type) + ")";
    if (!subtype.empty()) c += " AND lower(p.subtype) = lower(" + q->Text(subtype) + ")";
    q->And(c + ")");
  }
  if (f.hasAttachment) q->And(AttachmentName(std::string()));
  if (f.text) {
    std::string like = q->Text(Contains(f.text));
    q->And("(n.subject LIKE " + like + " ESCAPE '\\' OR " + AddressLike(like, false) + " OR " +
           AttachmentName(like) + ")");
  }
  if (f.hasSince) q->And("n.date_utc IS NOT NULL AND n.date_utc >= " + q->Number(f.since));
  if (f.hasUntil) q->And("n.date_utc IS NOT NULL AND n.date_utc < " + q->Number(f.until));
}

// ---------------------------------------------------------------------------
// The search language.

using search::Node;

// The query of the full-text engine for a words term: FTS5's with the text
// as one quoted string (its tokenizer makes a phrase of it), PostgreSQL's of
// its spelled words, which are letters and digits only.
std::string EngineQuery(const Node& node, bool shared) {
  if (shared) {
    std::string words = persist::SpelledWords(node.text);
    std::string out;
    for (std::size_t p = 0; p <= words.size();) {
      std::size_t blank = words.find(' ', p);
      if (blank == std::string::npos) blank = words.size();
      if (!out.empty()) out += " <-> ";
      out += words.substr(p, blank - p);
      p = blank + 1;
    }
    if (node.prefix) out += ":*";
    return out;
  }
  std::string out = "{";
  for (unsigned i = 0; i < search::kColumnCount; ++i) {
    if ((node.columns & (1u << i)) == 0) continue;
    if (out.size() > 1) out += ' ';
    out += search::kColumnNames[i];
  }
  out += "} : \"";
  for (char c : node.text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (node.prefix) out += " *";
  return out;
}

std::string WordsCondition(const Node& node, Query* q) {
  const std::string k = q->Text(EngineQuery(node, q->shared));
  if (!q->shared) return "n.id IN (SELECT rowid FROM search WHERE search MATCH " + k + ")";
  std::string c = "n.id IN (SELECT s.note_id FROM search_text s WHERE ";
  bool first = true;
  for (unsigned i = 0; i < search::kColumnCount; ++i) {
    if ((node.columns & (1u << i)) == 0) continue;
    if (!first) c += " OR ";
    first = false;
    c += "s." + std::string(search::kColumnNames[i]) + " @@ to_tsquery('simple', " + k + ")";
  }
  return c + ")";
}

std::string Condition(const Node& node, Query* q) {
  switch (node.kind) {
    case Node::kAnd:
    case Node::kOr: {
      std::string c = "(";
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) c += node.kind == Node::kAnd ? " AND " : " OR ";
        c += Condition(*node.children[i], q);
      }
      return c + ")";
    }
    case Node::kNot:
      return "NOT " + Condition(*node.children[0], q);
    case Node::kWords:
      return WordsCondition(node, q);
    case Node::kFilename:
      return "EXISTS (SELECT 1 FROM parts p WHERE p.note_id = n.id AND p.filename LIKE " +
             q->Pattern(GlobPattern(node.text)) + " ESCAPE '\\')";
    case Node::kMime:
      return "EXISTS (SELECT 1 FROM parts p WHERE p.note_id = n.id AND"
             " (p.type || '/' || p.subtype) LIKE " +
             q->Pattern(GlobPattern(node.text)) + " ESCAPE '\\')";
    case Node::kHasAttachment:
      // What a reader takes for an attachment: a part with a file name, one
      // given as an attachment, or one that is no text (a picture, a
      // document), but the parts of a signature or of encryption.
      return "(" + AttachmentName(std::string()) +
             " OR EXISTS (SELECT 1 FROM parts pt WHERE pt.note_id = n.id AND"
             " (pt.disposition = 'attachment' OR lower(pt.type) IN ('image', 'audio', 'video',"
             " 'application', 'model', 'font')) AND NOT (lower(pt.type) = 'application' AND"
             " lower(pt.subtype) IN ('pgp-signature', 'pkcs7-signature', 'x-pkcs7-signature',"
             " 'pgp-encrypted', 'pgp-keys'))))";
    case Node::kDate: {
      std::string c = "(n.date_utc IS NOT NULL";
      if (node.hasFrom) c += " AND n.date_utc >= " + q->Number(node.from);
      if (node.hasTo) c += " AND n.date_utc < " + q->Number(node.to);
      return c + ")";
    }
    case Node::kSize: {
      // The bytes the note was imported from; a note without that record,
      // the bytes of its parts.
      const std::string size =
          "COALESCE((SELECT c.size FROM contents c WHERE c.note_id = n.id),"
          " (SELECT SUM(p.size) FROM parts p WHERE p.note_id = n.id), 0)";
      std::string c = "(1 = 1";
      if (node.hasFrom) c += " AND " + size + " >= " + q->Number(node.from);
      if (node.hasTo) c += " AND " + size + " <= " + q->Number(node.to);
      return c + ")";
    }
    case Node::kMessageId:
      return "n.message_id = " + q->Text(node.text);
  }
  return "1 = 0";
}

// The words terms that a note is found by (not under a NOT), for ranking.
void PositiveWords(const Node& node, std::vector<const Node*>* out) {
  if (node.kind == Node::kNot) return;
  if (node.kind == Node::kWords) out->push_back(&node);
  for (const auto& child : node.children) PositiveWords(*child, out);
}

// The join that gives each note its score ("r.score", lower is better) by
// the words it is found by; empty when there are none.
std::string RankJoin(const Node* root, Query* q) {
  std::vector<const Node*> words;
  if (root != nullptr) PositiveWords(*root, &words);
  if (words.empty()) return std::string();
  std::string any;
  unsigned columns = 0;
  for (const Node* w : words) {
    if (!any.empty()) any += q->shared ? " | " : " OR ";
    any += '(';
    any += EngineQuery(*w, q->shared);
    any += ')';
    columns |= w->columns;
  }
  const std::string k = q->Text(any);
  if (!q->shared)
    return " LEFT JOIN (SELECT rowid AS rid, bm25(search, 5.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0)"
           " AS score FROM search WHERE search MATCH " +
           k + ") r ON r.rid = n.id";
  std::string score, found;
  for (unsigned i = 0; i < search::kColumnCount; ++i) {
    if ((columns & (1u << i)) == 0) continue;
    const std::string column = "s." + std::string(search::kColumnNames[i]);
    const std::string tsquery = "to_tsquery('simple', " + k + ")";
    if (!score.empty()) score += " + ";
    score += "ts_rank(" + column + ", " + tsquery + ")" + (i == 0 ? " * 5" : "");
    if (!found.empty()) found += " OR ";
    found += column + " @@ " + tsquery;
  }
  return " LEFT JOIN (SELECT s.note_id AS rid, -(" + score +
         ") AS score FROM search_text s WHERE " + found + ") r ON r.rid = n.id";
}

constexpr const char* kNewest = "n.date_utc IS NULL, n.date_utc DESC, n.id DESC";

// The statement of a search; false with *err set when it cannot be made.
bool Prepare(const StoreSearch& s, IndexConnection* db, bool count, Query* q, std::string* sql) {
  q->shared = persist::IsShared(db);
  if (s.filter != nullptr) Build(*s.filter, q);
  const Node* root = s.query != nullptr ? s.query->root.get() : nullptr;
  if (root != nullptr) q->And(Condition(*root, q));
  std::string join, order = "n.id";
  if (!count) {
    switch (s.sort) {
      case kSearchNewest:
        order = kNewest;
        break;
      case kSearchOldest:
        order = "n.date_utc IS NULL, n.date_utc, n.id";
        break;
      case kSearchRelevance:
        join = RankJoin(root, q);
        order = join.empty() ? kNewest : std::string("r.score IS NULL, r.score, ") + kNewest;
        break;
      default:
        break;
    }
  }
  // A join's parameter comes after those of the conditions in the text, so
  // the conditions are numbered first and the join is placed before them.
  const std::string from = " FROM notes n" + join + q->where;
  std::string limit;
  if (s.limit > 0) limit = " LIMIT " + q->Number(s.limit);
  if (count) {
    *sql = "SELECT count(*) FROM (SELECT n.id" + from + limit + ") c";
  } else {
    *sql =
        "SELECT n.id, n.note_file, n.date, n.from_text, n.subject, n.part_count,"
        " n.subject_decoded, (SELECT a.display_decoded FROM addresses a WHERE a.note_id = n.id"
        " AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1), n.message_id" +
        from + " ORDER BY " + order + limit;
  }
  return true;
}

IndexConnection* OpenForReading(Environment* ev, SSESSION* session, std::string* root, bool* none) {
  *none = false;
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  *root = session->SSESSIONQueryRoot(ev);
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(*root, false, &err);
  if (db == nullptr && err == ENOENT) {
    *none = true;
    return nullptr;
  }
  if (db == nullptr) errno = err != 0 ? err : EIO;
  return db;
}

long Step(Stmt& s, const std::string& root, void (*fn)(const StoreNoteSummary* note, void* context),
          void* context) {
  long count = 0;
  persist::StepResult rc;
  std::string path;
  while ((rc = s.Step()) == persist::StepResult::kRow) {
    const char* rel = s.ColumnText(1);
    path = root + "/" + (rel != nullptr ? rel : "");
    StoreNoteSummary summary{static_cast<long>(s.ColumnInt(0)),
                             path.c_str(),
                             s.ColumnText(2),
                             s.ColumnText(3),
                             s.ColumnText(4),
                             static_cast<long>(s.ColumnInt(5)),
                             s.ColumnText(6),
                             s.ColumnText(7),
                             s.ColumnText(8)};
    if (fn != nullptr) fn(&summary, context);
    ++count;
  }
  if (rc == persist::StepResult::kDone) return count;
  errno = static_cast<int>(s.error());
  return -1;
}

// A statement that did not prepare: a database without the search index
// (an older version, read only) says so.
long PrepareFailed(IndexConnection* db, const Stmt& s) {
  Stmt probe(db, "SELECT note_id FROM search_text WHERE 1 = 0");
  errno = probe.ok() ? static_cast<int>(s.error() != 0 ? s.error() : EIO) : ENOEXEC;
  return -1;
}

// The rows of search_text that wait for the full-text index are indexed
// before a search reads it. Where that cannot be done now (another writer
// holds the index past the busy timeout, a store this process may not write
// to), the search reads what is indexed and says so.
void BringSearchUpToDate(IndexConnection* db, const std::string& root) {
  if (persist::IsShared(db)) return;
  {
    Stmt waiting(db, "SELECT 1 FROM search_pending LIMIT 1");
    if (!waiting.ok() || waiting.Step() != persist::StepResult::kRow) return;
  }
  long rc = persist::BeginWrite(db);
  if (rc == 0) rc = persist::CatchUpSearch(db, 1);
  if (rc == 0) rc = persist::Commit(db);
  if (rc == 0) return;
  persist::Rollback(db);
  MIME_LOG(persist::kSource, 4,
           "MailStoreSearchNotes: the notes last saved into %s are not in its search index yet "
           "(rc=%ld); the search reads the notes indexed before them",
           root.c_str(), rc);
}

long Search(Environment* ev, SSESSION* session, const StoreSearch* search, bool count,
            void (*fn)(const StoreNoteSummary* note, void* context), void* context) {
  StoreSearch none;
  const StoreSearch& s = search != nullptr ? *search : none;
  if (s.filter != nullptr &&
      (TooLong(s.filter->from) || TooLong(s.filter->subject) || TooLong(s.filter->text))) {
    errno = E2BIG;
    return -1;
  }
  std::string root;
  bool noIndex = false;
  IndexConnection* db = OpenForReading(ev, session, &root, &noIndex);
  if (noIndex) return 0;
  if (db == nullptr) return -1;
  BringSearchUpToDate(db, root);
  STORE_TRY {
    Query q;
    std::string sql;
    Prepare(s, db, count, &q, &sql);
    if (q.tooLong) {
      errno = E2BIG;
      return -1;
    }
    Stmt st(db, sql.c_str());
    if (!st.ok()) return PrepareFailed(db, st);
    q.Bind(st);
    if (!count) return Step(st, root, fn, context);
    if (st.Step() != persist::StepResult::kRow) {
      errno = static_cast<int>(st.error() != 0 ? st.error() : EIO);
      return -1;
    }
    return static_cast<long>(st.ColumnInt(0));
  }
  STORE_CATCH_BAD_ALLOC {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace

long MailStoreListNotesWhere(Environment* ev, SSESSION* session, const StoreNoteFilter* filter,
                             void (*fn)(const StoreNoteSummary* note, void* context),
                             void* context) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr) return -1;
  if (filter != nullptr &&
      (TooLong(filter->from) || TooLong(filter->subject) || TooLong(filter->text))) {
    // SQLite would fail the statement as if the database could not be read.
    errno = E2BIG;
    return -1;
  }
  std::string root;
  bool noIndex = false;
  IndexConnection* db = OpenForReading(ev, session, &root, &noIndex);
  if (noIndex) return 0;
  if (db == nullptr) return -1;
  STORE_TRY {
    Query q;
    StoreNoteFilter none;
    Build(filter != nullptr ? *filter : none, &q);
    // A store whose index a reader could not migrate has no decoded
    // subjects, names and message ids: it is listed without them.
    const std::string columns =
        "SELECT n.id, n.note_file, n.date, n.from_text, n.subject,"
        " n.part_count, ";
    const std::string rest = " FROM notes n" + q.where + " ORDER BY n.id";
    const std::string decoded =
        "n.subject_decoded, (SELECT a.display_decoded FROM addresses a WHERE a.note_id = n.id"
        " AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)";
    persist::FullOrOlder query(db, (columns + decoded + ", n.message_id" + rest).c_str(),
                               (columns + "NULL, NULL, NULL" + rest).c_str());
    Stmt& s = query.get();
    if (!s.ok()) {
      errno = static_cast<int>(s.error());
      return -1;
    }
    q.Bind(s);
    return Step(s, root, fn, context);
  }
  STORE_CATCH_BAD_ALLOC { return -1; }
}

long MailStoreSearchNotes(Environment* ev, SSESSION* session, const StoreSearch* search,
                          void (*fn)(const StoreNoteSummary* note, void* context),
                          void* context) noexcept {
  return Search(ev, session, search, false, fn, context);
}

long MailStoreCountNotes(Environment* ev, SSESSION* session, const StoreSearch* search) noexcept {
  return Search(ev, session, search, true, nullptr, nullptr);
}

}  // namespace mimeburst

// The filters of MailStoreListNotesWhere as SQL over the index database.
#include "mimeburst/store/query.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "persist_db.h"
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

// "?N", the placeholder of parameter N. Appended piece by piece: GCC 12 warns
// (wrongly) of overlapping copies in "?" + std::to_string(n) when optimising.
std::string Parameter(size_t n) {
  std::string p = "?";
  p += std::to_string(n);
  return p;
}

struct Query {
  std::string where;
  std::vector<std::string> texts;  // bound in order as ?1, ?2, ...
  std::vector<long long> numbers;  // bound after the texts

  // The number of the next text parameter, the text bound to it.
  std::string Text(std::string value) {
    texts.push_back(std::move(value));
    return Parameter(texts.size());
  }
  void And(const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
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

bool Build(const StoreNoteFilter& f, Query* q) {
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
  return true;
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
  std::string root = session->SSESSIONQueryRoot(ev);
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr && err == ENOENT) return 0;
  if (db == nullptr) {
    errno = err != 0 ? err : EIO;
    return -1;
  }
  STORE_TRY {
    Query q;
    StoreNoteFilter none;
    Build(filter != nullptr ? *filter : none, &q);
    const StoreNoteFilter& f = filter != nullptr ? *filter : none;
    // The dates come after the texts, numbered on from them.
    size_t number = q.texts.size();
    if (f.hasSince) {
      q.And("n.date_utc IS NOT NULL AND n.date_utc >= " + Parameter(++number));
      q.numbers.push_back(f.since);
    }
    if (f.hasUntil) {
      q.And("n.date_utc IS NOT NULL AND n.date_utc < " + Parameter(++number));
      q.numbers.push_back(f.until);
    }
    // A store whose index a reader could not migrate has no decoded
    // subjects and names: it is listed without them.
    const std::string columns =
        "SELECT n.id, n.note_file, n.date, n.from_text, n.subject,"
        " n.part_count, ";
    const std::string rest = " FROM notes n" + q.where + " ORDER BY n.id";
    const std::string decoded =
        "n.subject_decoded, (SELECT a.display_decoded FROM addresses a WHERE a.note_id = n.id"
        " AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)";
    persist::FullOrOlder query(db, (columns + decoded + rest).c_str(),
                               (columns + "NULL, NULL" + rest).c_str());
    Stmt& s = query.get();
    if (!s.ok()) {
      errno = static_cast<int>(s.error());
      return -1;
    }
    int i = 0;
    for (const std::string& t : q.texts) s.BindText(++i, t);
    for (long long v : q.numbers) s.BindInt(++i, v);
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
                               s.ColumnText(7)};
      if (fn != nullptr) fn(&summary, context);
      ++count;
    }
    if (rc == persist::StepResult::kDone) return count;
    errno = static_cast<int>(s.error());
    return -1;
  }
  STORE_CATCH_BAD_ALLOC { return -1; }
}

}  // namespace mimeburst

// The digests of the messages that notes were imported from, in the table
// `contents` of the index database.
#include "mimeburst/store/content.h"

#include <cerrno>
#include <string>

#include "persist_db.h"

using persist::Stmt;

// Returns 0 or an error code, unlike MailStoreFindContent, whose positive result is a note id.
long MailStoreRecordContent(Environment* ev, SSESSION* session, long id, const char* sha256,
                            long long size) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr || id <= 0 ||
      sha256 == nullptr || size < 0)
    return EINVAL;
  int err = 0;
  sqlite3* db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), true, &err);
  // Falls back to EIO when no reason was given, so a failed open cannot look like success.
  if (db == nullptr) return err != 0 ? err : EIO;
  Stmt s(db, "INSERT OR REPLACE INTO contents(note_id, sha256, size) VALUES(?1, ?2, ?3)");
  s.BindInt(1, id);
  s.BindText(2, sha256);
  s.BindInt(3, size);
  int rc = s.Step();
  return rc == SQLITE_DONE ? 0 : persist::ErrorFromSqlite(rc);
}

long MailStoreFindContent(Environment* ev, SSESSION* session, const char* sha256,
                          long long size) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr || sha256 == nullptr)
    return -1;
  int err = 0;
  sqlite3* db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), false, &err);
  // No database yet means that nothing was imported, so the answer is 0, not found, rather than an
  // error.
  if (db == nullptr) return err == ENOENT ? 0 : -1;
  // Only notes that are still stored count.
  Stmt s(db,
         "SELECT MIN(c.note_id) FROM contents c JOIN notes n ON n.id = c.note_id"
         " WHERE c.sha256 = ?1 AND c.size = ?2");
  s.BindText(1, sha256);
  s.BindInt(2, size);
  // MIN without GROUP BY yields one row even when nothing matches, so a missing row is a real
  // failure.
  if (s.Step() != SQLITE_ROW) return -1;
  // No match makes MIN null, returned as 0. If notes 7 and 12 match, the result is 7.
  return s.ColumnIsNull(0) ? 0 : static_cast<long>(s.ColumnInt(0));
}

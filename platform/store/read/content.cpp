// The digests of the messages that notes were imported from, in the table
// `contents` of the index database, and the originals kept beside notes.
#include "mimeburst/store/content.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "persist_db.h"

namespace mimeburst {

using persist::IndexConnection;
using persist::Stmt;

// Returns 0 or an error number itself, where the lookups below answer -1 or null. A size of 0 is
// accepted, a negative one is EINVAL.
long MailStoreRecordContent(Environment* ev, SSESSION* session, long id, const char* sha256,
                            long long size) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr || id <= 0 ||
      sha256 == nullptr || size < 0)
    return EINVAL;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), true, &err);
  if (db == nullptr) return err != 0 ? err : EIO;
  // The digest only finds duplicates: one that a power loss takes costs a
  // second copy of a message at worst, not worth a sync of the index.
  persist::CommitWithoutSync unsynced(db);
  Stmt s(db, "INSERT OR REPLACE INTO contents(note_id, sha256, size) VALUES(?1, ?2, ?3)");
  s.BindInt(1, id);
  s.BindText(2, sha256);
  s.BindInt(3, size);
  return s.Run();
}

// Gives the lowest id among the stored notes with this digest and size, 0 when there is none, -1
// when the index cannot be read. Ids start above 0, so 0 cannot be mistaken for a note.
long MailStoreFindContent(Environment* ev, SSESSION* session, const char* sha256,
                          long long size) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr || sha256 == nullptr)
    return -1;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), false, &err);
  // No index yet means no note to match, which is an answer and not a failure.
  if (db == nullptr) return err == ENOENT ? 0 : -1;
  // Only notes that are still stored count.
  Stmt s(db,
         "SELECT MIN(c.note_id) FROM contents c JOIN notes n ON n.id = c.note_id"
         " WHERE c.sha256 = ?1 AND c.size = ?2");
  s.BindText(1, sha256);
  s.BindInt(2, size);
  // MIN without GROUP BY yields one row even when nothing matches, so a missing row here means the
  // statement failed; no match shows as NULL in that row.
  if (s.Step() != persist::StepResult::kRow) return -1;
  return s.ColumnIsNull(0) ? 0 : static_cast<long>(s.ColumnInt(0));
}

// The name comes from malloc and the caller frees it with free. Null stands for a name that does
// not end in .msg as well as for no memory.
char* MailStoreOriginalFileName(const char* noteFile) noexcept {
  if (noteFile == nullptr) return nullptr;
  size_t n = std::strlen(noteFile);
  static const char kNoteExt[] = ".msg";
  static const char kOriginalExt[] = ".0.eml";
  // The length test comes first: it keeps the pointer from starting before the name, and it
  // refuses a bare ".msg", which has no stem.
  if (n <= sizeof kNoteExt - 1 || std::strcmp(noteFile + n - (sizeof kNoteExt - 1), kNoteExt) != 0)
    return nullptr;
  size_t stem = n - (sizeof kNoteExt - 1);
  // sizeof counts the terminating zero, so "12.msg" takes 2 + 7 bytes and becomes "12.0.eml",
  // ended by the second memcpy.
  char* out = static_cast<char*>(std::malloc(stem + sizeof kOriginalExt));
  if (out == nullptr) return nullptr;
  std::memcpy(out, noteFile, stem);
  std::memcpy(out + stem, kOriginalExt, sizeof kOriginalExt);
  return out;
}

long MailStoreKeepOriginal(Environment* ev, SSESSION* session, NOTE* note) noexcept {
  if (session == nullptr || note == nullptr) return EINVAL;
  HANDLE* h = note->VQOBJQueryHandle(ev);
  const char* noteFile = h != nullptr ? h->HANDLEQueryFileName(ev) : nullptr;
  char* original = MailStoreOriginalFileName(noteFile);
  // A note without a handle or file name also ends here, since the null name is passed through.
  if (original == nullptr) return EINVAL;
  long rc = session->MailStoreCopyFile(ev, noteFile, original);
  std::free(original);
  return rc;
}

// Null covers a bad id, an unreadable index, an unknown note and a note without a kept original
// alike. The caller frees the path.
char* MailStoreQueryOriginal(Environment* ev, SSESSION* session, long id) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr || id <= 0) return nullptr;
  std::string root = session->SSESSIONQueryRoot(ev);
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) return nullptr;
  Stmt s(db, "SELECT note_file FROM notes WHERE id = ?1");
  s.BindInt(1, id);
  if (s.Step() != persist::StepResult::kRow || s.ColumnText(0) == nullptr) return nullptr;
  // The row holds the path relative to the store's root.
  std::string noteFile = root + "/" + s.ColumnText(0);
  char* original = MailStoreOriginalFileName(noteFile.c_str());
  struct stat st;
  // The name can be derived for a note that never had an original kept, so the disk decides, and
  // only a regular file counts.
  if (original != nullptr && (stat(original, &st) != 0 || !S_ISREG(st.st_mode))) {
    std::free(original);
    return nullptr;
  }
  return original;
}

}  // namespace mimeburst

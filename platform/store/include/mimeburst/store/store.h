// The mail store: sessions with the store's file operations, the import and
// the opening of notes, and the burst form of a note file. The objects that a
// note is made of (notes, headers, part data, indexes, handles, items and
// addresses) are those of mimeburst/note/note.h, included here.
//
// A store is a directory:
//   ROOT/notes/00000042.msg       a note file (store id 42)
//   ROOT/notes/00000042.1.txt     the files of its parts, named after the note
//   ROOT/store.db                 the index database
// A session works on the calling thread's current store: the one set by
// MailStoreSetCurrent, else $MAILSTORE, else ./mailstore. A store is created on
// first use.
//
// Texts given to store objects are copied; texts returned by queries are the
// store's own (valid until the object changes or is freed) unless said otherwise.
// Nothing here throws.
#pragma once

#include <cstdint>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// Sets the current store of the calling thread (null: back to $MAILSTORE or
// ./mailstore). The text is copied.
void MailStoreSetCurrent(const char* root) noexcept;
// The calling thread's current store root (not to be freed).
const char* MailStoreQueryCurrent() noexcept;

// Why MailStoreImportNote gave no note.
struct MailStoreImportFailure {
  long error = 0;        // an errno value; 0 after a successful import
  bool reading = false;  // true: the message could not be read (opened, or read
                         // to the end); false: the store could not take it
};

// ---------------------------------------------------------------------------
// A session on a store. It serves as server session and as mail-store session
// (SSESSIONQueryMailStore returns the session itself).
//
// File handles of MailStoreOpen are those of the base file layer: a handle opened
// through one session may be read or closed through another.
class SSESSION : public VQOBJ {
 public:
  explicit SSESSION(const char* root = nullptr) noexcept;  // null: current store
  ~SSESSION() override;

  const char* SSESSIONQueryRoot(Environment* ev) noexcept;  // the store directory
  SSESSION* SSESSIONQueryMailStore(Environment* ev) noexcept;

  // Opens a file of the store ("rb" for a note file, "r" for a stored part).
  // Returns a handle or -1.
  virtual long MailStoreOpen(Environment* ev, const char* path, const char* mode) noexcept;
  // Line mode 0: a block of up to `max` bytes; 1: one line with its line end, at
  // most `max` bytes. Returns the bytes placed (no NUL added), 0 at the end.
  virtual long MailStoreRead(Environment* ev, long handle, char* buffer, long max,
                             long lineMode) noexcept;
  // Error number of the last operation on the file, 0 if none.
  virtual long MailStoreQueryError(Environment* ev, long handle) noexcept;
  // 0 on success, else an error code.
  virtual long MailStorePosition(Environment* ev, long handle, long offset, long origin) noexcept;
  virtual long MailStoreWrite(Environment* ev, long handle, const char* text, long length) noexcept;
  virtual long MailStoreClose(Environment* ev, long handle) noexcept;
  // Copies a file to `destination`, replacing it only once the copy is complete
  // (written to a temporary file beside it, synced, renamed over it): a failure
  // leaves `destination` as it was. 0 on success, else an error code.
  virtual long MailStoreCopyFile(Environment* ev, const char* source,
                                 const char* destination) noexcept;
  // Moves a file to `destination` with the same guarantee: the source synced,
  // then renamed over the destination (a copy as above, then the source
  // removed, where the two are on different file systems). The source is gone
  // only on success. 0 on success, else an error code. Counts as a copy for
  // the fault plan (failStoreCopyNth).
  virtual long MailStoreMoveFile(Environment* ev, const char* source,
                                 const char* destination) noexcept;
  // Fills *size with the size of the file. 0 on success, else an error code
  // (and *size 0).
  virtual long MailStoreQueryFileSize(Environment* ev, const char* name, long* size) noexcept;
  // 1 when `fileName` is a plain file name (not empty, "." or "..", no '/', '\',
  // NUL or control characters) of a file that exists in the directory of the
  // note file `noteFile` and is named as one of that note's part files
  // ("00000042.<n>.<ext>" beside "00000042.msg"); else 0.
  virtual long MailStoreQueryIsPartOfNote(Environment* ev, const char* noteFile,
                                          const char* fileName) noexcept;
  // Copies a message into the store as a new note file and returns a new NOTE
  // (the caller frees it) whose handle names that file; null on failure, with
  // the reason in *why when `why` is not null. The caller's file is never
  // modified. Only a regular file is imported: a directory fails with EISDIR,
  // any other kind of file with EINVAL.
  virtual NOTE* MailStoreImportNote(Environment* ev, const char* path,
                                    MailStoreImportFailure* why = nullptr) noexcept;
  // The stored note of that id with its records (the caller frees it), or null
  // with errno ENOENT when the index has no such note and another value when
  // the index cannot be read. A store that cannot be written is read all the
  // same (an unfinished save is then left for a writer to settle).
  virtual NOTE* MailStoreOpenNote(Environment* ev, long id) noexcept;

  // Announces objects to the session. The session keeps a count of the events
  // (SESSIONQueryNotifyCount) for the tools and tests.
  virtual long SESSIONNotify(Environment* ev, long event, long arg, VQOBJ** objects, long count,
                             long arg2) noexcept;
  long SESSIONQueryNotifyCount(Environment* ev) noexcept {
    (void)ev;
    return notifyCount_;
  }

 private:
  char* root_ = nullptr;  // owned
  long notifyCount_ = 0;
};

class M_SSESSION : public M_VQANY {
 public:
  using M_VQANY::M_VQANY;
  // A new session on the calling thread's current store; the caller frees it
  // (krtFree). `reserved` is 0.
  virtual SSESSION* SSESSIONQueryCurrent(Environment* ev, long reserved) noexcept;
};
M_SSESSION* SSESSIONNewClass(int majorVersion, int minorVersion) noexcept;
KRTClass* M_SSESSIONNewClass(int majorVersion, int minorVersion) noexcept;

// ---------------------------------------------------------------------------
// The burst form's fields of the store's own (docs/store.md). Each part header
// of a burst note carries this field after its Content-Type: what the rest of
// the header cannot give a parse back exactly (the part's section, its
// transfer encoding as received, whether its file holds decoded bytes, its
// disposition type and file name, its parameters). The note's own line
// follows the close delimiter.
inline constexpr char kMailStorePartField[] = "X-Mimeburst-Part:";
inline constexpr char kMailStoreNoteField[] = "X-Mimeburst-Note:";
// One line of this field per container of the note (NOTEQueryContainer)
// stands after the close delimiter, before the note's own line.
inline constexpr char kMailStoreContainerField[] = "X-Mimeburst-Container:";

// Gives a stored part, read from the part header of a burst note whose
// Content-Type parameter filename named its file `fileName`, what the message
// gave it: the store's name of the file is no parameter of the message, and
// `facts` (the value of the header's kMailStorePartField, null when it has
// none: a note file of the older form) restores the rest as recorded. 1 when
// facts were restored, 0 for a header without them, -1 when `facts` is not a
// value the store writes (the part then stays as its header gave it, but for
// the file name).
long MailStoreRestorePart(Environment* ev, NPDATA* part, const char* fileName,
                          const char* facts) noexcept;

}  // namespace mimeburst

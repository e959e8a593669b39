// The store's rebuild of a note: a new note object over the note file, parsed
// and saved as a tool does after an import.
#include "mimeburst/mime/MIMEREBUILD.h"

#include <cerrno>
#include <new>

#include "mimeburst/mime/MIMENOTE.h"

namespace mimeburst {

long MIMENOTERebuildNote(Environment* ev, SSESSION* session, long id, const char* noteFile,
                         void* context) noexcept {
  (void)context;
  return MIMENOTERebuildNoteWithDigest(ev, session, id, noteFile, nullptr, 0);
}

long MIMENOTERebuildNoteWithDigest(Environment* ev, SSESSION* session, long id,
                                   const char* noteFile, const char* sha256,
                                   long long size) noexcept {
  if (noteFile == nullptr || id <= 0) return EINVAL;
  KRTClass* cls = NOTENewClass(0, 0);
  KRTObject* obj = cls != nullptr ? cls->krtNewInstance(ev) : nullptr;
  NOTE* note = dynamic_cast<NOTE*>(obj);
  HANDLE* handle = note != nullptr ? new (std::nothrow) HANDLE(noteFile, -1, nullptr) : nullptr;
  if (handle == nullptr || handle->HANDLEQueryFileName(ev) == nullptr) {
    krtFree(handle);
    krtFree(obj);
    return ENOMEM;
  }
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, handle);
  // The store takes it only where the note file is still the message.
  if (sha256 != nullptr && note->NOTESetContentDigest(ev, sha256, size) != 0) {
    krtFree(note);
    return ENOMEM;
  }
  // The parse moves decoded part files through the store it is given.
  if (session != nullptr) note->VQOBJSetSession(ev, session);
  (void)MIMENOTEParse(note, noteFile, 0);
  // The parse saves at the end of the body; this save keeps what it set after
  // (the part count, the forced type of a one-part note), as the tools do.
  long rc = note->VQOBJSave(ev);
  krtFree(note);
  return rc;
}

}  // namespace mimeburst

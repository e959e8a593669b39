// The store's parse: a note file read through the store (which takes the
// digest of a new note's message as it is read, and counts its reads for the
// fault plan), the stored parts of a burst note, and the store's limits.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "mimeutil.h"

namespace mimeburst {

namespace {

constexpr const char* kSrc = "MIMEPRSE";

SSESSION* NewSession(Environment* ev) {
  M_SSESSION* cls = SSESSIONNewClass(0, 0);
  return cls != nullptr ? cls->SSESSIONQueryCurrent(ev, 0) : nullptr;
}

// "dir\name" (the file layer takes '\' as '/'), or a copy of the name when there
// is no directory. A new text or null.
char* JoinPath(const char* dir, const char* name) {
  if (dir == nullptr || *dir == '\0') return mimeutil::CopyText(name);
  size_t n = std::strlen(dir) + std::strlen(name) + 2;
  char* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::snprintf(p, n, "%s\\%s", dir, name);
  return p;
}

// A note file of a store, read through a session of the calling thread's
// current store.
class StoreNoteSource : public MIMESource {
 public:
  StoreNoteSource(Environment* ev, SSESSION* session, long fh, const char* path) noexcept
      : ev_(ev), session_(session), fh_(fh), path_(mimeutil::CopyText(path)) {}
  ~StoreNoteSource() override {
    MIMESourceClose();
    krtFree(session_);
    std::free(path_);
  }

  long MIMESourceRead(char* buffer, long max) noexcept override {
    const long got = session_->MailStoreRead(ev_, fh_, buffer, max, 0);
    const long err = session_->MailStoreQueryError(ev_, fh_);
    return err != 0 || got < 0 ? -1 : got;
  }
  long MIMESourceRewind() noexcept override { return session_->MailStorePosition(ev_, fh_, 0, 0); }
  long MIMESourceClose() noexcept override {
    if (fh_ == -1) return 0;
    const long fh = fh_;
    fh_ = -1;
    if (session_->MailStoreClose(ev_, fh) == 0) return 0;
    const long err = session_->MailStoreQueryError(ev_, fh);
    return err != 0 ? err : -1;
  }
  const char* MIMESourceName() noexcept override { return path_; }

  const char* MIMESourceFactsField() noexcept override { return kMailStorePartField; }
  // Only a part file of this very note, beside its note file, may be read as
  // a burst part: the name comes from the message.
  char* MIMESourceStoredPart(Environment* ev, NOTE* note, const char* fileName,
                             const char** why) noexcept override {
    HANDLE* handle = note != nullptr ? note->VQOBJQueryHandle(ev) : nullptr;
    const char* noteFile = handle != nullptr ? handle->HANDLEQueryFileName(ev) : nullptr;
    if (noteFile == nullptr) {
      *why = "cannot be checked, the note file is unknown";
      return nullptr;
    }
    SSESSION* own = note->VQOBJQuerySession(ev);
    SSESSION* check = own != nullptr ? own : session_;
    if (check->MailStoreQueryIsPartOfNote(ev, noteFile, fileName) != 1) {
      *why = "names no part file of this note";
      return nullptr;
    }
    char* dir = FileGetPathName(noteFile);
    char* path = JoinPath(dir, fileName);
    std::free(dir);
    if (path == nullptr) *why = "cannot be checked, no memory for its path";
    return path;
  }
  long MIMESourceRestorePart(Environment* ev, NPDATA* part, const char* fileName,
                             const char* facts) noexcept override {
    return MailStoreRestorePart(ev, part, fileName, facts);
  }
  long MIMESourcePartLimit() noexcept override { return MailStoreQueryPartLimit(); }
  long MIMESourceHeaderLimit() noexcept override { return MailStoreQueryHeaderLimit(); }

 private:
  Environment* ev_;
  SSESSION* session_;  // owned
  long fh_;
  char* path_;  // owned
};

}  // namespace

ParseContext* MIMEBeginParse(MIME* pMIME, const char* pszNoteFile) noexcept {
  (void)pMIME;
  Environment* ev = krtGetGlobalEnvironment();
  MemoryReserveArm();
  SSESSION* session = NewSession(ev);
  if (session == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEBeginParse: can't get a store session for note file %s",
             mimeutil::OrNull(pszNoteFile));
    return nullptr;
  }
  const long fh = pszNoteFile != nullptr ? session->MailStoreOpen(ev, pszNoteFile, "rb") : -1;
  if (fh == -1) {
    MIME_LOG(kSrc, 4, "MIMEBeginParse: can't open note file %s, err=%d",
             mimeutil::OrNull(pszNoteFile), static_cast<int>(fh));
    krtFree(session);
    return nullptr;
  }
  auto* source = new (std::nothrow) StoreNoteSource(ev, session, fh, pszNoteFile);
  if (source == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEBeginParse: can't allocate the parse context for note file %s",
             pszNoteFile);
    session->MailStoreClose(ev, fh);
    krtFree(session);
    return nullptr;
  }
  return MIMEBeginParseSource(source, 1, nullptr);
}

short MIMEParse(MIME* pMIME, const char* pszNoteFile, int32_t fAnnounce) noexcept {
  MIME_LOG(kSrc, 3, "MIMEParse: pMIME=%p, pszNoteFile=%s", static_cast<void*>(pMIME),
           mimeutil::OrNull(pszNoteFile));
  ParseContext* ctx = MIMEBeginParse(pMIME, pszNoteFile);
  if (ctx == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParse: can't initialize parse for file %s",
             mimeutil::OrNull(pszNoteFile));
    return 0;
  }
  const int32_t count = MIMEParseWith(pMIME, ctx, fAnnounce);
  return static_cast<short>(count < SHRT_MAX ? count : SHRT_MAX);
}

}  // namespace mimeburst

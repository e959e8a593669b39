// Sessions on a store directory: the store's file operations, copying files
// into the store and importing messages as new notes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "mimeburst/store/content.h"
#include "mimeburst/store/store.h"
#include "notedirs.h"
#include "persist_db.h"
#include "persist_files.h"
#include "persist_source.h"
#include "storeutil.h"
#include "writers.h"

namespace mimeburst {

namespace {

constexpr const char* kDefaultStore = "./mailstore";
constexpr const char* kNotesDir = "/notes";
constexpr int kCollisionsBeforeRescan = 16;  // taken ids in a row before looking again
constexpr int kMaxClaimAttempts = 100000;    // bound on the search for a free id
constexpr mode_t kStoreDirMode = 0700;       // mail is private to the store's user

thread_local std::string currentStore;  // empty: not set on this thread

// Errors that the store itself gave to a handle (injected read failures),
// reported by MailStoreQueryError before the file layer's own.
thread_local std::map<long, long> storeErrors;

// Next candidate id per store root, shared by the threads of the process. The
// file system decides in the end (a name is claimed only if it is free), so
// the cache only spares a directory scan per import.
struct IdCache {
  std::mutex lock;
  std::map<std::string, long> next;
  std::map<std::string, long> seen;  // the highest note file an open found
};

IdCache& Ids() {
  static IdCache* cache = new IdCache;
  return *cache;
}

int MakeDirs(const std::string& path) {
  if (path.empty()) return EINVAL;
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return 0;
  std::string partial;
  partial.reserve(path.size());
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial.assign(path, 0, i);
      if (mkdir(partial.c_str(), kStoreDirMode) == 0 || errno == EEXIST) continue;
      // Some file systems refuse a mkdir of an existing directory with another
      // error (read-only, no write permission in the parent).
      int err = errno;
      if (stat(partial.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) return err;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The notes directories that this process has made or seen: a session is
// made for every note and part a parse reads, and its directory needs to be
// looked at once, not each time. An import still makes sure of it.
struct MadeDirs {
  std::mutex lock;
  std::set<std::string> dirs;
};

MadeDirs& Made() {
  static MadeDirs* made = new MadeDirs;
  return *made;
}

int MakeNotesDirOnce(const std::string& dir) {
  MadeDirs& m = Made();
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.dirs.count(dir) != 0) return 0;
  }
  if (int err = MakeDirs(dir); err != 0) return err;
  std::lock_guard<std::mutex> g(m.lock);
  STORE_TRY { m.dirs.insert(dir); }
  STORE_CATCH_BAD_ALLOC {}
  return 0;
}

// Opens a source file to copy: a regular file only.
int OpenSource(const std::string& path, int* err) {
  // O_NONBLOCK: a FIFO given by mistake must not hang the open; regular
  // files ignore it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return -1;
  }
  return fd;
}

// Copies the source into a new temporary file in `dir`, synced: see
// persist::CopyToTemp. Whatever the source allowed, mail in the store is its
// owner's alone.
// In a store that several nodes share, the copy's name says whose it is, so
// that the recovery of one node leaves another's alone.
int CopyToTemp(int in, const std::string& dir, std::string* tempName, bool* readFailed = nullptr) {
  const bool shared = !persist::IndexConnInfo(storeutil::DirOf(dir)).empty();
  return persist::CopyToTemp(in, dir + "/" + persist::PartialCopyPrefix(shared), tempName,
                             readFailed);
}

// The id of a note file's name "<digits>.msg", else 0.
long NoteNameId(const char* n) {
  const char* p = n;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == n || std::strcmp(p, ".msg") != 0) return 0;
  const long id = std::strtol(n, nullptr, 10);
  return id < LONG_MAX ? id : 0;
}

// The highest id among the note files of a notes directory and its note
// directories.
long ScanHighestId(const std::string& notesDir) {
  long highest = 0;
  notedirs::ForEachName(notesDir, [&highest](const std::string&, const char* name) {
    const long id = NoteNameId(name);
    if (id > highest) highest = id;
    return false;
  });
  return highest;
}

// Whether the notes directory itself holds note files (a store made before
// the note directories), looked at once per process and store: a new note's
// id must then be free there too.
bool HoldsFlatNotes(const std::string& notesDir) {
  static std::mutex lock;
  static std::map<std::string, bool>* seen = new std::map<std::string, bool>;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = seen->find(notesDir);
    if (it != seen->end()) return it->second;
  }
  bool flat = false;
  if (DIR* d = opendir(notesDir.c_str())) {
    while (!flat) {
      const dirent* e = readdir(d);
      if (e == nullptr) break;
      flat = NoteNameId(e->d_name) > 0;
    }
    closedir(d);
  }
  std::lock_guard<std::mutex> g(lock);
  STORE_TRY { (*seen)[notesDir] = flat; }
  STORE_CATCH_BAD_ALLOC {}
  return flat;
}

// True when the notes directory itself holds a note file of `id`.
bool TakenFlat(const std::string& notesDir, long id) {
  if (!HoldsFlatNotes(notesDir)) return false;
  char name[32];
  std::snprintf(name, sizeof name, "/%08ld.msg", id);
  struct stat st;
  return lstat((notesDir + name).c_str(), &st) == 0;
}

// The highest id that the index knows: of a note's records, of an imported
// note's digest, of an unfinished save or of an import. The note files may
// have lost some of them (notes/ emptied, restored from an older copy,
// replaced by a link), and an id given again would meet their records. 0
// when none; -1 with *err set when the index cannot be read.
long IndexHighestId(const std::string& root, int* err) {
  persist::IndexConnection* db = persist::OpenCatalog(root, true, err);
  // A newer schema is read only: its save will say that it cannot write.
  if (db == nullptr && *err == EPROTONOSUPPORT) db = persist::OpenCatalog(root, false, err);
  if (db == nullptr) return -1;
  persist::Stmt s(db,
                  "SELECT MAX(id) FROM (SELECT MAX(id) AS id FROM notes"
                  " UNION ALL SELECT MAX(note_id) FROM contents"
                  " UNION ALL SELECT MAX(note_id) FROM pending"
                  " UNION ALL SELECT MAX(note_id) FROM imports) AS known");
  if (s.Step() != persist::StepResult::kRow) {
    *err = s.error() != 0 ? static_cast<int>(s.error()) : EIO;
    return -1;
  }
  return s.ColumnIsNull(0) ? 0 : static_cast<long>(s.ColumnInt(0));
}

// The next id to try for a note file of the store, or -1 with *err set. The
// index is asked once per process and store, the notes directory again after
// names were found taken.
long TakeCandidate(const std::string& notesDir, bool rescan, int* err) {
  IdCache& c = Ids();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.next.find(notesDir);
  if (it == c.next.end() || rescan) {
    auto seen = c.seen.find(notesDir);
    long from =
        (it == c.next.end() && seen != c.seen.end() ? seen->second : ScanHighestId(notesDir)) + 1;
    if (it == c.next.end()) {
      const long known = IndexHighestId(storeutil::DirOf(notesDir), err);
      if (known < 0) return -1;
      if (known >= from) from = known + 1;
      it = c.next.emplace(notesDir, from).first;
    } else if (from > it->second) {
      it->second = from;
    }
  }
  // A removal in another process may have raised the floor since the scan.
  long floor = storeutil::ReadIdFloor(storeutil::DirOf(notesDir));
  if (it->second <= floor) it->second = floor + 1;
  return it->second++;
}

// The note file of a new note: in its note directory of ROOT/notes.
std::string NoteFileName(const std::string& notesDir, long id) {
  char name[32];
  std::snprintf(name, sizeof name, "/%08ld.msg", id);
  return notedirs::NewNoteDir(notesDir, id) + name;
}

// Makes the note directory of the note file `name` (and the notes directory,
// when it went): what a claim that failed with ENOENT needs. 0 or an errno
// value.
int MakeNoteDirOf(const std::string& name) {
  const std::string dir = storeutil::DirOf(name);
  int err = notedirs::MakeNoteDir(dir);
  if (err == ENOENT) {
    err = MakeDirs(storeutil::DirOf(dir));
    if (err == 0) err = notedirs::MakeNoteDir(dir);
  }
  return err;
}

bool LinkUnsupported(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Claims `name`: a hard link of the complete file `temp` (link() never
// replaces a file, so the name is taken only when free and the note appears
// with all its bytes at once), or, with no `temp`, an empty file made only
// when the name is free. 0 or an errno value.
int ClaimName(const std::string& temp, const std::string& name) {
  if (!temp.empty()) return link(temp.c_str(), name.c_str()) == 0 ? 0 : errno;
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Gives the complete temporary file `temp` a free note name, or claims one
// with an empty file when `temp` is empty. Returns the id, or -1 with *err
// set. The temporary file is gone afterwards in every case.
long ClaimNoteName(const std::string& notesDir, const std::string& temp, int* err) {
  // Where several nodes share the store, its index gives the ids: the file
  // system still decides, so a name another writer has taken is passed over.
  const std::string root = storeutil::DirOf(notesDir);
  const bool shared = !persist::IndexConnInfo(root).empty();
  auto dropTemp = [&temp] {
    if (!temp.empty()) unlink(temp.c_str());
  };
  int collisions = 0;
  for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
    long id = 0;
    if (shared) {
      const long atLeast = collisions >= kCollisionsBeforeRescan ? ScanHighestId(notesDir) : 0;
      id = persist::AllocateNoteId(root, atLeast, err);
      if (id <= 0) {
        dropTemp();
        return -1;
      }
    } else {
      id = TakeCandidate(notesDir, collisions >= kCollisionsBeforeRescan, err);
      if (id < 0) {
        dropTemp();
        return -1;
      }
    }
    if (collisions >= kCollisionsBeforeRescan) collisions = 0;
    // A store made before the note directories may hold the id in notes/
    // itself (a note file put back from a copy after the ids were read).
    if (TakenFlat(notesDir, id)) {
      ++collisions;
      continue;
    }
    std::string name = NoteFileName(notesDir, id);
    int e = ClaimName(temp, name);
    // The first note of its directory makes it.
    if (e == ENOENT && (e = MakeNoteDirOf(name)) == 0) e = ClaimName(temp, name);
    if (e == 0) {
      dropTemp();
      return id;
    }
    if (e == EEXIST) {
      ++collisions;
      continue;
    }
    if (temp.empty() || !LinkUnsupported(e)) {
      *err = e;
      dropTemp();
      return -1;
    }
    // Without hard links: claim the name with an exclusive create, then move
    // the copy over the claimed (empty) file.
    e = ClaimName(std::string(), name);
    if (e == EEXIST) {
      ++collisions;
      continue;
    }
    if (e != 0) {
      *err = e;
      dropTemp();
      return -1;
    }
    if (rename(temp.c_str(), name.c_str()) != 0) {
      *err = errno;
      unlink(name.c_str());
      dropTemp();
      return -1;
    }
    return id;
  }
  *err = EAGAIN;
  dropTemp();
  return -1;
}

// The note object of a note file just claimed, holding the writers' lock
// for it; null (the note file removed, the lock given back) when memory ran
// short.
NOTE* NewNoteObject(Environment* ev, const std::string& root, const std::string& notesDir, long id,
                    const std::string* source = nullptr,
                    const MailStoreNewNoteOptions* options = nullptr) {
  std::string noteFile = NoteFileName(notesDir, id);
  KRTClass* cls = NOTENewClass(0, 0);
  KRTObject* obj = cls != nullptr ? cls->krtNewInstance(ev) : nullptr;
  NOTE* note = dynamic_cast<NOTE*>(obj);
  HANDLE* handle =
      note != nullptr ? new (std::nothrow) HANDLE(noteFile.c_str(), -1, nullptr) : nullptr;
  if (handle == nullptr || handle->HANDLEQueryFileName(ev) == nullptr ||
      (source != nullptr && !persist::AddNewNote(note, *source, *options))) {
    // Without an object for it the note file is of no use to anyone.
    krtFree(handle);
    krtFree(obj);
    unlink(noteFile.c_str());
    persist::ReleaseWriter(root);
    return nullptr;
  }
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, handle);
  persist::TrackNote(note, root, id);
  return note;
}

}  // namespace

namespace persist {

void NoteFilesSeen(const std::string& notesDir, long highest) noexcept {
  IdCache& c = Ids();
  std::lock_guard<std::mutex> g(c.lock);
  STORE_TRY { c.seen[notesDir] = highest; }
  STORE_CATCH_BAD_ALLOC {}
}

}  // namespace persist

// ---------------------------------------------------------------------------
void MailStoreSetCurrent(const char* root) noexcept {
  if (root == nullptr) {
    currentStore.clear();
  } else {
    currentStore = root;
  }
}

const char* MailStoreQueryCurrent() noexcept {
  if (!currentStore.empty()) return currentStore.c_str();
  const char* env = std::getenv("MAILSTORE");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultStore;
}

// ---------------------------------------------------------------------------
SSESSION::SSESSION(const char* root) noexcept {
  // An empty root names no directory; taken as "/" it would put a store at
  // the top of the file system.
  bool given = root != nullptr && *root != '\0';
  std::string r = storeutil::StoreRoot(given ? root : MailStoreQueryCurrent());
  root_ = storeutil::Dup(r.c_str());
  (void)MakeNotesDirOnce(r + kNotesDir);
  persist::InstallNoteKeeper();
}

SSESSION::~SSESSION() { std::free(root_); }

const char* SSESSION::SSESSIONQueryRoot(Environment* ev) noexcept {
  (void)ev;
  return root_;
}

SSESSION* SSESSION::SSESSIONQueryMailStore(Environment* ev) noexcept {
  (void)ev;
  return this;
}

long SSESSION::MailStoreOpen(Environment* ev, const char* path, const char* mode) noexcept {
  (void)ev;
  if (PlatformFaultHit(&PlatformFaults::failStoreOpenNth)) return -1;
  if (path == nullptr || mode == nullptr) return -1;
  int32_t h = FileOpen(path, mode);
  if (h >= 0) storeErrors.erase(h);
  if (h >= 0 && mode[0] == 'r') persist::SourceOpened(path, h);
  return h;
}

long SSESSION::MailStoreRead(Environment* ev, long handle, char* buffer, long max,
                             long lineMode) noexcept {
  (void)ev;
  if (handle < 0 || buffer == nullptr || max <= 0) return 0;
  if (PlatformFaultHit(&PlatformFaults::failStoreReadNth)) {
    storeErrors[handle] = EIO;
    return 0;
  }
  storeErrors.erase(handle);
  int32_t want = max > INT32_MAX ? INT32_MAX : static_cast<int32_t>(max);
  const int32_t n = FileRead(static_cast<int32_t>(handle), buffer, want, lineMode != 0 ? 1 : 0);
  // The message of a new note is read once: its digest is taken here.
  persist::SourceRead(handle, buffer, n, n == 0 && FileError(static_cast<int32_t>(handle)) == 0);
  return n;
}

long SSESSION::MailStoreQueryError(Environment* ev, long handle) noexcept {
  (void)ev;
  auto it = storeErrors.find(handle);
  if (it != storeErrors.end()) return it->second;
  if (handle < INT32_MIN || handle > INT32_MAX) return EBADF;
  return FileError(static_cast<int32_t>(handle));
}

long SSESSION::MailStorePosition(Environment* ev, long handle, long offset, long origin) noexcept {
  (void)ev;
  if (handle < 0 || handle > INT32_MAX) return EBADF;
  if (offset < INT32_MIN || offset > INT32_MAX) return EOVERFLOW;
  const int32_t rc = FilePosition(static_cast<int32_t>(handle), static_cast<int32_t>(offset),
                                  static_cast<int32_t>(origin));
  if (rc == 0) persist::SourcePositioned(handle, offset, origin);
  return rc;
}

long SSESSION::MailStoreWrite(Environment* ev, long handle, const char* text,
                              long length) noexcept {
  (void)ev;
  if (handle < 0 || handle > INT32_MAX) return EBADF;
  if (length <= 0) return 0;
  if (text == nullptr) return EINVAL;
  if (length > INT32_MAX) return EOVERFLOW;
  return FileWrite(static_cast<int32_t>(handle), text, static_cast<int32_t>(length));
}

long SSESSION::MailStoreClose(Environment* ev, long handle) noexcept {
  (void)ev;
  if (handle < 0 || handle > INT32_MAX) return EBADF;
  storeErrors.erase(handle);
  persist::SourceClosed(handle);
  return FileClose(static_cast<int32_t>(handle));
}

namespace {

long CopyReplacing(const std::string& src, const std::string& dst) {
  int err = 0;
  int in = OpenSource(src, &err);
  if (in < 0) return err;
  std::string dir = storeutil::DirOf(dst);
  std::string temp;
  err = CopyToTemp(in, dir, &temp);
  close(in);
  if (err != 0) return err;
  if (rename(temp.c_str(), dst.c_str()) != 0) {
    err = errno;
    unlink(temp.c_str());
    return err;
  }
  storeutil::SyncDir(dir);
  return 0;
}

}  // namespace

long SSESSION::MailStoreCopyFile(Environment* ev, const char* source,
                                 const char* destination) noexcept {
  (void)ev;
  if (PlatformFaultHit(&PlatformFaults::failStoreCopyNth)) return ENOSPC;
  if (source == nullptr || destination == nullptr || *destination == '\0') return EINVAL;
  return CopyReplacing(storeutil::Normalize(source), storeutil::Normalize(destination));
}

long SSESSION::MailStoreMoveFile(Environment* ev, const char* source,
                                 const char* destination) noexcept {
  (void)ev;
  if (PlatformFaultHit(&PlatformFaults::failStoreCopyNth)) return ENOSPC;
  if (source == nullptr || destination == nullptr || *destination == '\0') return EINVAL;
  std::string src = storeutil::Normalize(source);
  std::string dst = storeutil::Normalize(destination);
  int err = 0;
  int in = OpenSource(src, &err);
  if (in < 0) return err;
  // Synced before the rename, as the copy is, so that a crash leaves either
  // the old file or the whole new one.
  err = fsync(in) == 0 ? 0 : errno;
  close(in);
  if (err != 0) return err;
  // A link given as the source moves as its target's bytes, as a copy would.
  struct stat ls;
  const bool plain = lstat(src.c_str(), &ls) == 0 && S_ISREG(ls.st_mode);
  if (plain && rename(src.c_str(), dst.c_str()) == 0) {
    storeutil::SyncDir(storeutil::DirOf(dst));
    if (storeutil::DirOf(src) != storeutil::DirOf(dst)) storeutil::SyncDir(storeutil::DirOf(src));
    return 0;
  }
  if (plain && errno != EXDEV) return errno;
  long rc = CopyReplacing(src, dst);
  if (rc == 0) (void)unlink(src.c_str());
  return rc;
}

long SSESSION::MailStoreQueryFileSize(Environment* ev, const char* name, long* size) noexcept {
  (void)ev;
  if (size == nullptr) return EINVAL;
  *size = 0;
  if (name == nullptr) return EINVAL;
  struct stat st;
  if (stat(storeutil::Normalize(name).c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  *size = static_cast<long>(st.st_size);
  return 0;
}

long SSESSION::MailStoreQueryIsPartOfNote(Environment* ev, const char* noteFile,
                                          const char* fileName) noexcept {
  (void)ev;
  if (noteFile == nullptr || !IsPlainFileName(fileName)) return 0;
  std::string note = storeutil::Normalize(noteFile);
  std::string dir = storeutil::DirOf(note);
  std::string base = note.substr(note.rfind('/') == std::string::npos ? 0 : note.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return 0;
  std::string stem = base.substr(0, dot);
  // "<stem>.<digits>.<extension>"
  std::string name = fileName;
  if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != '.')
    return 0;
  std::size_t p = stem.size() + 1;
  std::size_t digits = p;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
  if (p == digits || p >= name.size() || name[p] != '.' || p + 1 >= name.size()) return 0;
  struct stat st;
  std::string full = dir + "/" + name;
  if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // An empty note file is a name claimed for a message not saved yet: a file
  // of that name beside it is a crash's leftover, no part of the message.
  if (stat(note.c_str(), &st) == 0 && st.st_size == 0) return 0;
  return 1;
}

NOTE* SSESSION::MailStoreImportNote(Environment* ev, const char* path,
                                    MailStoreImportFailure* why) noexcept {
  MailStoreImportFailure ignored;
  if (why == nullptr) why = &ignored;
  *why = MailStoreImportFailure();
  auto fail = [why](int error, bool reading) -> NOTE* {
    why->error = error;
    why->reading = reading;
    return nullptr;
  };
  if (path == nullptr) return fail(EINVAL, true);
  if (root_ == nullptr) return fail(ENOMEM, false);  // the session could not keep its root
  std::string notesDir = std::string(root_) + kNotesDir;
  int err = MakeDirs(notesDir);
  if (err != 0) return fail(err, false);
  // A note added to an index that lost the records of the others would be
  // the only one it lists.
  if (!persist::EnsureIndex(root_)) return fail(EIO, false);
  int in = OpenSource(storeutil::Normalize(path), &err);
  if (in < 0) return fail(err, true);
  // Held from before the copy has a name until the note is saved or freed:
  // the recovery of another process then leaves the unrecorded note alone.
  persist::AcquireWriter(root_);
  std::string temp;
  bool readFailed = false;
  err = CopyToTemp(in, notesDir, &temp, &readFailed);
  close(in);
  if (err != 0) {
    persist::ReleaseWriter(root_);
    return fail(err, readFailed);
  }
  long id = ClaimNoteName(notesDir, temp, &err);
  if (id < 0) {
    persist::ReleaseWriter(root_);
    return fail(err, false);
  }
  storeutil::SyncDir(storeutil::DirOf(NoteFileName(notesDir, id)));
  NOTE* note = NewNoteObject(ev, root_, notesDir, id);
  return note != nullptr ? note : fail(ENOMEM, false);
}

long SSESSION::SESSIONNotify(Environment* ev, long event, long arg, VQOBJ** objects, long count,
                             long arg2) noexcept {
  (void)ev;
  (void)event;
  (void)arg;
  (void)objects;
  (void)count;
  (void)arg2;
  ++notifyCount_;
  return 0;
}

SSESSION* M_SSESSION::SSESSIONQueryCurrent(Environment* ev, long reserved) noexcept {
  (void)reserved;
  KRTObject* obj = krtNewInstance(ev);
  SSESSION* session = dynamic_cast<SSESSION*>(obj);
  if (session == nullptr) krtFree(obj);
  return session;
}

NOTE* MailStoreNewNote(Environment* ev, SSESSION* session, const char* path,
                       const MailStoreNewNoteOptions* options,
                       MailStoreImportFailure* why) noexcept {
  MailStoreImportFailure ignored;
  if (why == nullptr) why = &ignored;
  *why = MailStoreImportFailure();
  auto fail = [why](int error, bool reading) -> NOTE* {
    why->error = error;
    why->reading = reading;
    return nullptr;
  };
  const char* rootText = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (path == nullptr || session == nullptr) return fail(EINVAL, true);
  if (rootText == nullptr) return fail(ENOMEM, false);
  const std::string root = rootText;
  const std::string notesDir = root + kNotesDir;
  // Looked at once per process: a claim that finds it gone makes it again.
  int err = MakeNotesDirOnce(notesDir);
  if (err != 0) return fail(err, false);
  if (!persist::EnsureIndex(root)) return fail(EIO, false);
  // A message that cannot be read says so before a name is claimed for it.
  int in = OpenSource(storeutil::Normalize(path), &err);
  if (in < 0) return fail(err, true);
  close(in);
  STORE_TRY {
    const std::string source = path;
    const MailStoreNewNoteOptions none;
    persist::AcquireWriter(root);
    // The name is claimed with an empty file: no byte of the message is
    // written before the save, which writes the note file once. The claim
    // needs no sync: a crash that keeps it leaves an empty note file without
    // records, which the next open removes.
    long id = ClaimNoteName(notesDir, std::string(), &err);
    if (id < 0) {
      persist::ReleaseWriter(root);
      return fail(err, false);
    }
    NOTE* note =
        NewNoteObject(ev, root, notesDir, id, &source, options != nullptr ? options : &none);
    return note != nullptr ? note : fail(ENOMEM, false);
  }
  STORE_CATCH_BAD_ALLOC { return fail(ENOMEM, false); }
}

}  // namespace mimeburst

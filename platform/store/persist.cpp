// Persistence of notes: saving (bursting) a note into the store and reading a
// stored note back.
//
// A save goes through these steps (see catalog.h for their numbers):
//   1. journal: under the database's write lock, finish whatever an earlier
//      save of the note left undone, choose the names of the new part files,
//      and record them with the temporary note name (committed);
//   2. part files are linked (or copied and synced) in beside the note under
//      those names; the files they come from stay until the end;
//   3. the burst note is written to a temporary file beside the note, synced;
//   4. in one transaction: the note's records are replaced,
//   5. the note file is kept under a second name and the temporary file is
//      renamed over it,
//   6. the journal marks the save committed, and the transaction commits;
//   7. the kept note file, the part files that only the previous records
//      named, and the files the parts came from are removed; the journal row
//      goes.
// Until step 6 commits, the previous note file and records are what a reader
// sees (a failure puts the kept note file back); after it, the new ones. A
// crash in between leaves the journal row, from which the next save (or the
// next read of the note) restores or completes the state.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/query.h"
#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "storeutil.h"

namespace mimeburst {

namespace {

using persist::Stmt;

constexpr const char* kNotesDirName = "notes";
constexpr const char* kNoteExtension = ".msg";
constexpr const char* kNewSuffix = ".new";    // the burst note being written
constexpr const char* kPrevSuffix = ".prev";  // the note file kept during the switch
constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr mode_t kPrivateFileMode = 0600;  // every file of a store: mail is its owner's alone
constexpr int kHeaderFields = NPHEADER::kFieldCount;
constexpr int kHeaderLists = NPHEADER::kListCount;

// Test hooks of this thread.
thread_local MailStoreSaveHook tlsHook = nullptr;
thread_local void* tlsHookContext = nullptr;
thread_local int tlsFaultStep = 0;

// The limits of MailStoreSetHeaderLimit and MailStoreSetPartLimit.
std::atomic<long> gHeaderLimit{kMailStoreDefaultHeaderLimit};
std::atomic<long> gPartLimit{kMailStoreDefaultPartLimit};

long FaultAtStep(int step, void* context) { return step == *static_cast<int*>(context) ? EIO : 0; }

long Hook(int step) {
  if (tlsHook == nullptr) return 0;
  return tlsHook(step, tlsHookContext);
}

// Saves in progress in this process, by token: a journal row of this process
// whose token is not here belongs to a save that failed and could not clean up.
struct LiveSaves {
  std::mutex lock;
  std::set<int64_t> tokens;
  std::atomic<int64_t> next{1};
};
LiveSaves& Live() {
  static LiveSaves* live = new LiveSaves;
  return *live;
}

class LiveToken {
 public:
  LiveToken() : token_(Live().next.fetch_add(1)) {
    std::lock_guard<std::mutex> g(Live().lock);
    Live().tokens.insert(token_);
  }
  ~LiveToken() {
    std::lock_guard<std::mutex> g(Live().lock);
    Live().tokens.erase(token_);
  }
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;
  int64_t value() const { return token_; }

 private:
  int64_t token_;
};

bool OwnerAlive(int64_t pid, int64_t token) {
  if (pid == static_cast<int64_t>(getpid())) {
    std::lock_guard<std::mutex> g(Live().lock);
    return Live().tokens.count(token) != 0;
  }
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for a regular file that only its owner may read or write: such a file
// can join the store as it is.
bool PrivateFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int SyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Makes `dest` (which must not exist) a synced copy of `source`, or removes it.
int CopyFile(const std::string& source, const std::string& dest) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int rc = 0;
  char* buffer = static_cast<char*>(std::malloc(kCopyBufferSize));
  if (buffer == nullptr) rc = ENOMEM;
  if (PlatformFaultHit(&PlatformFaults::failFileWriteNth)) rc = ENOSPC;
  while (rc == 0) {
    ssize_t n = read(in, buffer, kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = errno;
    } else if (n == 0) {
      break;
    } else {
      rc = WriteAll(out, buffer, static_cast<std::size_t>(n));
    }
  }
  std::free(buffer);
  if (rc == 0 && fsync(out) != 0) rc = errno;
  if (close(out) != 0 && rc == 0) rc = errno;
  close(in);
  if (rc != 0) unlink(dest.c_str());
  return rc;
}

// Writes a new file of these bytes (which must not exist), synced; or removes it.
int WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive) {
  int out =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (out < 0) return errno;
  int rc = PlatformFaultHit(&PlatformFaults::failFileWriteNth)
               ? ENOSPC
               : WriteAll(out, bytes.data(), bytes.size());
  if (rc == 0 && fsync(out) != 0) rc = errno;
  if (close(out) != 0 && rc == 0) rc = errno;
  if (rc != 0) unlink(path.c_str());
  return rc;
}

// "00000042.msg" in a directory named "notes": the store id, else 0.
long StoreIdOfNoteFile(const std::string& noteFile) {
  std::string base = BaseOf(noteFile);
  std::size_t ext = std::strlen(kNoteExtension);
  if (base.size() <= ext || base.compare(base.size() - ext, ext, kNoteExtension) != 0) return 0;
  std::string digits = base.substr(0, base.size() - ext);
  if (digits.empty() || digits.size() > 18) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  if (BaseOf(storeutil::DirOf(noteFile)) != kNotesDirName) return 0;
  return std::strtol(digits.c_str(), nullptr, 10);
}

std::string IdText(long id) {
  char text[32];
  std::snprintf(text, sizeof text, "%08ld", id);
  return text;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ---------------------------------------------------------------------------
// A note as the save sees it.

struct SavePart {
  INDEX* index = nullptr;
  NPDATA* data = nullptr;
  std::string source;       // the file that holds the part now (empty: a buffer)
  std::string bufferBytes;  // format 0: the bytes
  bool move = false;        // to be linked or copied in
  std::string finalBase;    // name beside the note
  bool made = false;        // the save made finalBase
  long size = 0;
};

struct SaveContext {
  Environment* ev = nullptr;
  NOTE* note = nullptr;
  long id = 0;
  std::string noteFile, notesDir, root;
  std::vector<SavePart> parts;
  std::vector<std::string> committedFiles;  // part files of the previous records
  std::string header;                       // burst header, as the records keep it
  std::string fileHeader;                   // the same with the NULs of the note file
  bool endsAtDelimiter = false;             // no blank line ends the header
  std::string boundary;
  bool gainsBoundary = false;
  bool parsed = false;  // the parts are a parse's: see NOTEQueryParsed
  sqlite3* db = nullptr;
  // Over the part limit: the parts beyond it, and the note file kept as it is.
  bool keepNoteFile = false;
  std::vector<SavePart> dropped;
  long headerLimit = 0;  // 0: none
  long cutTexts = 0;     // header texts cut to the limit in the records
};

// Binds a header text as the records keep it: up to the header limit, cut
// before a UTF-8 continuation byte so that a text stays whole characters.
void BindHeaderText(SaveContext& c, Stmt& s, int i, const char* text) {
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
  s.BindText(i, std::string(text, n));
  ++c.cutTexts;
}

void BindHeaderText(SaveContext& c, Stmt& s, int i, const std::string& text) {
  BindHeaderText(c, s, i, text.c_str());
}

std::string Path(const SaveContext& c, const std::string& base) { return c.notesDir + "/" + base; }

void LogFailure(const SaveContext& c, const char* what, long rc) {
  MIME_LOG(persist::kSource, 5, "VQOBJSave: %s failed for note %s; rc=%ld", what,
           c.noteFile.c_str(), rc);
}

// A set of file names: a note may have a hundred thousand parts, and a look-up
// per part in a list would make a save quadratic in their number.
using NameSet = std::unordered_set<std::string>;

NameSet SetOf(const std::vector<std::string>& v) { return NameSet(v.begin(), v.end()); }

bool Contains(const NameSet& v, const std::string& s) { return v.count(s) != 0; }

// Brings a note whose last save did not finish back to a whole state. Runs
// with the write lock held. The journal row tells which way: not committed,
// the kept note file comes back and the new files go; committed, the files of
// the previous state go. Returns an SQLite code; SQLITE_BUSY when the row
// belongs to a save that is still running.
int Recover(sqlite3* db, const std::string& notesDir, long id) {
  persist::JournalRow row;
  int found = persist::JournalRead(db, id, &row);
  if (found < 0) return SQLITE_ERROR;
  if (found == 0) return SQLITE_OK;
  if (OwnerAlive(row.ownerPid, row.ownerToken)) return SQLITE_BUSY;
  std::vector<std::string> current;
  int rc = persist::QueryPartFiles(db, id, &current);
  if (rc != SQLITE_OK) return rc;
  std::string note = notesDir + "/" + IdText(id) + kNoteExtension;
  std::string prev = note + kPrevSuffix;
  if (row.state == persist::kJournalOpen) {
    // When both names hold the same file (the crash came before the switch),
    // rename does nothing and the unlink below drops the second name.
    if (Exists(prev)) (void)rename(prev.c_str(), note.c_str());
    (void)unlink(prev.c_str());
    const NameSet kept = SetOf(current);
    for (const std::string& f : row.newFiles)
      if (!Contains(kept, f)) (void)unlink((notesDir + "/" + f).c_str());
    if (!row.tempFile.empty()) (void)unlink((notesDir + "/" + row.tempFile).c_str());
  } else {
    (void)unlink(prev.c_str());
    const NameSet kept = SetOf(current);
    for (const std::string& f : row.oldFiles)
      if (!Contains(kept, f)) (void)unlink((notesDir + "/" + f).c_str());
  }
  storeutil::SyncDir(notesDir);
  MIME_LOG(persist::kSource, 4, "VQOBJSave: completed an unfinished save of note %ld (%s)", id,
           row.state == persist::kJournalOpen ? "rolled back" : "committed");
  return persist::JournalDelete(db, id);
}

}  // namespace

int persist::SettleJournal(sqlite3* db, const std::string& notesDir, long id) noexcept {
  return Recover(db, notesDir, id);
}

namespace {

long CollectPartsWith(SaveContext& c, SSESSION* session);

// Collects the parts of the note: its children are indexes, each with the
// part's data as first child.
long CollectParts(SaveContext& c) {
  SSESSION* session = new (std::nothrow) SSESSION(c.root.c_str());
  if (session == nullptr) return ENOMEM;
  long rc = CollectPartsWith(c, session);
  krtFree(session);
  return rc;
}

long CollectPartsWith(SaveContext& c, SSESSION* session) {
  Environment* ev = c.ev;
  long n = c.note->VQOBJQueryChildCount(ev);
  for (long i = 0; i < n; ++i) {
    INDEX* index = dynamic_cast<INDEX*>(c.note->VQOBJQueryChild(ev, i));
    if (index == nullptr) continue;
    NPDATA* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev));
    if (data == nullptr) continue;
    SavePart p;
    p.index = index;
    p.data = data;
    if (data->NPDATAQueryFormat(ev) == 1) {
      long size = 0;
      const char* file = data->NPDATAQueryFile(ev, &size, nullptr);
      if (file == nullptr || *file == '\0') return ENOENT;
      p.source = storeutil::Normalize(file);
      struct stat st;
      if (stat(p.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        MIME_LOG(persist::kSource, 5, "VQOBJSave: part file %.300s of note %s is missing",
                 p.source.c_str(), c.noteFile.c_str());
        return ENOENT;
      }
      p.size = static_cast<long>(st.st_size);
      std::string base = BaseOf(p.source);
      bool beside =
          FileQueryEqualNames(storeutil::DirOf(p.source).c_str(), c.notesDir.c_str()) == 1 &&
          session->MailStoreQueryIsPartOfNote(ev, c.noteFile.c_str(), base.c_str()) == 1;
      if (beside) {
        p.finalBase = base;
      } else {
        p.move = true;
      }
    } else {
      long size = 0;
      const char* bytes = data->NPDATAQueryData(ev, &size);
      if (bytes != nullptr && size > 0) p.bufferBytes.assign(bytes, static_cast<std::size_t>(size));
      p.size = static_cast<long>(p.bufferBytes.size());
      p.move = true;
    }
    c.parts.push_back(std::move(p));
  }
  return 0;
}

// Names for the parts that come in: "<id>.<n>.<ext>", n the part's number
// unless that name is taken (by a file, the previous records or another part).
void ChooseNames(SaveContext& c) {
  Environment* ev = c.ev;
  NameSet taken = SetOf(c.committedFiles);
  for (const SavePart& p : c.parts)
    if (!p.move) taken.insert(p.finalBase);
  long count = static_cast<long>(c.parts.size());
  for (long i = 0; i < count; ++i) {
    SavePart& p = c.parts[static_cast<std::size_t>(i)];
    if (!p.move) continue;
    char* ext = IndexTypeSubType2Ext(p.data->NPHEADERQueryField(ev, kFieldType),
                                     p.data->NPHEADERQueryField(ev, kFieldSubtype));
    std::string extension = ext != nullptr && *ext != '\0' ? ext : "bin";
    std::free(ext);
    for (long k = i + 1;; k += count) {
      std::string name = IdText(c.id) + "." + std::to_string(k) + "." + extension;
      if (!Contains(taken, name) && !Exists(Path(c, name))) {
        p.finalBase = name;
        taken.insert(name);
        break;
      }
    }
  }
}

// Step 2: the part files come in beside the note. On failure the files made
// so far are removed by the caller (SavePart::made).
long BringPartsIn(SaveContext& c, bool syncDir = true) {
  for (SavePart& p : c.parts) {
    if (!p.move) continue;
    long rc = Hook(kSaveStepMovePart);
    if (rc != 0) return rc;
    std::string dest = Path(c, p.finalBase);
    if (p.source.empty()) {
      rc = WriteNewFile(dest, p.bufferBytes, kPrivateFileMode, true);
    } else if (!PrivateFile(p.source)) {
      // A link would give the store a file that others may read: a copy is
      // made private from its creation on.
      rc = CopyFile(p.source, dest);
    } else if (link(p.source.c_str(), dest.c_str()) == 0) {
      rc = SyncFile(dest);
      if (rc != 0) unlink(dest.c_str());
    } else if (errno == EEXIST) {
      rc = EEXIST;
    } else {
      // Another file system, or no hard links: a copy, synced.
      rc = CopyFile(p.source, dest);
    }
    if (rc != 0) return rc;
    p.made = true;
  }
  if (syncDir) storeutil::SyncDir(c.notesDir);
  return 0;
}

void RemoveMadeFiles(SaveContext& c) {
  for (SavePart& p : c.parts) {
    if (!p.made) continue;
    (void)unlink(Path(c, p.finalBase).c_str());
    p.made = false;
  }
  storeutil::SyncDir(c.notesDir);
}

// The burst header and the boundary of the note.
void PrepareHeader(SaveContext& c) {
  Environment* ev = c.ev;
  AVPLIST* params = c.note->NPHEADERQueryList(ev, kListParameters);
  AVPSTR* item =
      params != nullptr ? dynamic_cast<AVPSTR*>(params->AVPLISTFind(ev, "boundary")) : nullptr;
  const char* existing = item != nullptr ? item->AVPSTRQueryValue(ev) : nullptr;
  const char* full = c.note->NPHEADERQueryField(ev, kFieldFullHeader);
  std::string header = full != nullptr ? std::string(full) : persist::ReadFileHeader(c.noteFile);
  if (persist::UsableBoundary(existing)) {
    c.boundary = existing;
    c.gainsBoundary = false;
  } else {
    // Derived from the header, so that the same message always gives the same
    // note file; checked against the note as it stands.
    c.boundary = persist::DerivedBoundary(header, c.noteFile);
    c.gainsBoundary = true;
  }
  // The NULs of the note file's header go back where they stood: they decide
  // how its lines read, so the burst header keeps them (the records cannot).
  header = persist::WithFileNuls(header, c.noteFile, &c.endsAtDelimiter);
  const char* type = c.note->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = c.note->NPHEADERQueryField(ev, kFieldSubtype);
  c.fileHeader =
      persist::BurstHeader(header, type != nullptr ? type : "", subtype != nullptr ? subtype : "",
                           c.boundary, c.gainsBoundary);
  c.header = persist::WithoutNuls(c.fileHeader);
}

// Gives the part the texts that its burst header gives back to a parse (see
// persist::LineValue and the others), so that the records say what a later
// parse of the note file finds: a text that cannot be written as it stands
// takes the form that is written, a parameter that cannot be written goes.
void TakeWrittenForm(SaveContext& c, SavePart& p) {
  Environment* ev = c.ev;
  NPDATA* d = p.data;
  auto set = [&](long field, const std::string& value) {
    const char* now = d->NPHEADERQueryField(ev, field);
    if (now == nullptr || value != now) d->NPHEADERSetField(ev, field, value.c_str());
  };
  const char* type = d->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = d->NPHEADERQueryField(ev, kFieldSubtype);
  const std::string t = persist::WritableType(type != nullptr ? type : "text");
  const std::string s = persist::WritableSubtype(subtype != nullptr ? subtype : "plain");
  if (type == nullptr || subtype == nullptr || t != type || s != subtype) {
    set(kFieldType, t);
    set(kFieldSubtype, s);
    p.index->INDEXSetType(ev, t.c_str());
    p.index->INDEXSetSubtype(ev, s.c_str());
    p.index->INDEXSetTypeCode(ev, IndexTypeSubType2Code(t.c_str(), s.c_str()));
  }
  const char* encoding = d->NPHEADERQueryField(ev, kFieldEncoding);
  if (encoding != nullptr && d->NPDATAQueryDecoded(ev) == 0)
    set(kFieldEncoding, persist::LineValue(encoding));
  if (const char* id = d->NPHEADERQueryField(ev, kFieldContentId))
    set(kFieldContentId, persist::ReadContentId(persist::ContentIdLine(id)));
  if (const char* text = d->NPHEADERQueryField(ev, kFieldDescription))
    set(kFieldDescription, persist::LineValue(text));

  std::vector<std::pair<std::string, std::string>> kept;
  bool dropped = false;
  for (VQOBJ* it = d->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = d->NPHEADERQueryNextItem(ev, kListParameters, it)) {
    AVPSTR* a = dynamic_cast<AVPSTR*>(it);
    if (a == nullptr || a->AVPQueryName(ev) == nullptr) continue;
    const char* v = a->AVPSTRQueryValue(ev);
    std::string name = a->AVPQueryName(ev);
    std::string value = v != nullptr ? v : "";
    if (strcasecmp(name.c_str(), "filename") != 0 && persist::ParameterPiece(name, value).empty()) {
      MIME_LOG(persist::kSource, 4,
               "VQOBJSave: parameter %.100s of a part of note %s cannot be written; left out",
               name.c_str(), c.noteFile.c_str());
      dropped = true;
      continue;
    }
    kept.emplace_back(std::move(name), std::move(value));
  }
  AVPLIST* list = d->NPHEADERQueryList(ev, kListParameters);
  M_AVPSTR* cls = AVPSTRNewClass(0, 0);
  if (!dropped || list == nullptr || cls == nullptr) return;
  list->AVPLISTClear(ev);
  for (const auto& [name, value] : kept)
    if (AVPSTR* item = cls->AVPSTRCreate(ev, name.c_str(), value.c_str()))
      if (d->NPHEADERAddItem(ev, kListParameters, item) != 0) krtFree(item);
}

std::string BurstText(SaveContext& c) {
  Environment* ev = c.ev;
  std::vector<persist::BurstPart> parts;
  for (SavePart& p : c.parts) {
    TakeWrittenForm(c, p);
    persist::BurstPart b;
    b.fileBase = p.finalBase;
    const char* type = p.data->NPHEADERQueryField(ev, kFieldType);
    const char* subtype = p.data->NPHEADERQueryField(ev, kFieldSubtype);
    b.type = type != nullptr ? type : "text";
    b.subtype = subtype != nullptr ? subtype : "plain";
    b.contentId = p.data->NPHEADERQueryField(ev, kFieldContentId);
    b.description = p.data->NPHEADERQueryField(ev, kFieldDescription);
    b.encoding = p.data->NPHEADERQueryField(ev, kFieldEncoding);
    b.decoded = p.data->NPDATAQueryDecoded(ev) != 0;
    b.dispositionType = p.data->NPDATAQueryDispositionType(ev);
    b.attachmentName = p.data->NPDATAQueryAttachmentName(ev);
    for (VQOBJ* it = p.data->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
         it = p.data->NPHEADERQueryNextItem(ev, kListParameters, it)) {
      AVPSTR* a = dynamic_cast<AVPSTR*>(it);
      if (a == nullptr || a->AVPQueryName(ev) == nullptr) continue;
      const char* v = a->AVPSTRQueryValue(ev);
      b.params.emplace_back(a->AVPQueryName(ev), v != nullptr ? v : "");
    }
    parts.push_back(std::move(b));
  }
  // A header that the line end before a delimiter ended (no blank line) gave
  // its last field's value that line end; only an unknown field keeps it.
  const bool blankLine = !c.endsAtDelimiter || !persist::EndsWithUnknownField(c.fileHeader);
  return persist::BurstNote(c.fileHeader, c.boundary, parts, blankLine);
}

// ---------------------------------------------------------------------------
// Records.

int InsertHeader(SaveContext& c, long part, NPHEADER* h) {
  Environment* ev = c.ev;
  Stmt field(c.db, "INSERT INTO fields(note_id, part, field, value) VALUES(?1, ?2, ?3, ?4)");
  Stmt param(c.db,
             "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, ?2, ?3, ?4, ?5)");
  Stmt addr(c.db,
            "INSERT INTO addresses(note_id, part, list, seq, display, local, domain, raw, text,"
            " display_decoded) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!field.ok() || !param.ok() || !addr.ok()) return SQLITE_ERROR;
  for (int f = 0; f < kHeaderFields; ++f) {
    const char* text = h->NPHEADERQueryField(ev, f);
    if (text == nullptr) continue;
    field.Reset();
    field.BindInt(1, c.id);
    field.BindInt(2, part);
    field.BindInt(3, f);
    BindHeaderText(c, field, 4, text);
    if (field.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }
  for (int l = 0; l < kHeaderLists; ++l) {
    long seq = 0;
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it), ++seq) {
      if (AVPSTR* a = dynamic_cast<AVPSTR*>(it)) {
        param.Reset();
        param.BindInt(1, c.id);
        param.BindInt(2, part);
        param.BindInt(3, seq);
        BindHeaderText(c, param, 4, a->AVPQueryName(ev));
        BindHeaderText(c, param, 5, a->AVPSTRQueryValue(ev));
        if (param.Step() != SQLITE_DONE) return SQLITE_ERROR;
      } else if (VQADDR* v = dynamic_cast<VQADDR*>(it)) {
        char* text = v->VQADDRQueryText(ev);
        addr.Reset();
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
        if (addr.Step() != SQLITE_DONE) return SQLITE_ERROR;
      }
    }
  }
  return SQLITE_OK;
}

int RunDelete(sqlite3* db, const char* sql, long id) {
  Stmt s(db, sql);
  s.BindInt(1, id);
  return s.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
}

// Replaces the note's records by what the note holds now (the header as the
// burst note file has it).
int WriteRecords(SaveContext& c, const std::string& header) {
  Environment* ev = c.ev;
  const char* deletes[] = {
      "DELETE FROM fields WHERE note_id=?1", "DELETE FROM params WHERE note_id=?1",
      "DELETE FROM addresses WHERE note_id=?1", "DELETE FROM parts WHERE note_id=?1"};
  for (const char* sql : deletes)
    if (RunDelete(c.db, sql, c.id) != SQLITE_OK) return SQLITE_ERROR;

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

  Stmt note(c.db,
            "INSERT OR REPLACE INTO notes(id, note_file, flags, date, date_utc, date_fields,"
            " part_count, subject, from_text, saved_at, subject_decoded)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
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
  int rc = note.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  std::free(dateText);
  std::free(fromText);
  std::free(nowText);
  if (rc != SQLITE_OK) return rc;

  rc = InsertHeader(c, 0, c.note);
  if (rc != SQLITE_OK) return rc;
  if (!header.empty()) {
    // The full header as the note file now has it (with a boundary gained).
    Stmt full(c.db,
              "INSERT OR REPLACE INTO fields(note_id, part, field, value) VALUES(?1, 0, 10, ?2)");
    full.BindInt(1, c.id);
    BindHeaderText(c, full, 2, header);
    if (full.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }
  if (c.gainsBoundary && !c.parts.empty()) {
    Stmt b(c.db,
           "INSERT INTO params(note_id, part, seq, name, value) VALUES(?1, 0,"
           " (SELECT COALESCE(MAX(seq), -1) + 1 FROM params WHERE note_id=?1 AND part=0), "
           "'boundary', ?2)");
    b.BindInt(1, c.id);
    b.BindText(2, c.boundary);
    if (b.Step() != SQLITE_DONE) return SQLITE_ERROR;
  }

  Stmt part(c.db,
            "INSERT INTO parts(note_id, part, file, size, type_code, type, subtype, content_id,"
            " decoded, section, disposition, filename)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  long number = 0;
  for (SavePart& p : c.parts) {
    ++number;
    part.Reset();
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
    if (part.Step() != SQLITE_DONE) return SQLITE_ERROR;
    rc = InsertHeader(c, number, p.data);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The journal row goes once its work is done; if that fails, the next save or
// read of the note finds it and finishes.
void DropJournal(SaveContext& c) {
  if (persist::BeginImmediate(c.db) != SQLITE_OK) return;
  if (persist::JournalDelete(c.db, c.id) != SQLITE_OK || persist::Commit(c.db) != SQLITE_OK)
    persist::Rollback(c.db);
}

// The note objects follow the files: each part names its file beside the
// note, and the note's header and boundary are those of the burst note file.
void UpdateObjects(SaveContext& c) {
  Environment* ev = c.ev;
  for (SavePart& p : c.parts) {
    std::string path = Path(c, p.finalBase);
    if (p.move || p.data->NPDATAQueryFormat(ev) != 1) p.data->NPDATASetFileName(ev, path.c_str());
    if (HANDLE* h = p.data->VQOBJQueryHandle(ev)) h->HANDLESetFileName(ev, path.c_str());
    if (HANDLE* h = p.index->VQOBJQueryHandle(ev))
      if (h != p.data->VQOBJQueryHandle(ev)) h->HANDLESetFileName(ev, path.c_str());
    if (SINDEX* s = dynamic_cast<SINDEX*>(p.index)) s->SINDEXSetFileName(ev, p.finalBase.c_str());
    p.index->INDEXSetSize(ev, p.size);
  }
  if (c.parts.empty() || c.keepNoteFile) return;
  const char* full = c.note->NPHEADERQueryField(ev, kFieldFullHeader);
  if (full == nullptr || c.header != full)
    c.note->NPHEADERSetField(ev, kFieldFullHeader, c.header.c_str());
  if (c.gainsBoundary) {
    AVPLIST* params = c.note->NPHEADERQueryList(ev, kListParameters);
    AVPSTR* item =
        params != nullptr ? dynamic_cast<AVPSTR*>(params->AVPLISTFind(ev, "boundary")) : nullptr;
    if (item != nullptr) {
      item->AVPSTRSetValue(ev, c.boundary.c_str());
    } else if (M_AVPSTR* cls = AVPSTRNewClass(0, 0)) {
      if (AVPSTR* created = cls->AVPSTRCreate(ev, "boundary", c.boundary.c_str()))
        if (c.note->NPHEADERAddItem(ev, kListParameters, created) != 0) krtFree(created);
    }
  }
}

// The bytes of a file, up to `limit`; false when it cannot be read.
bool ReadUpTo(const std::string& path, std::size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[16384];
  bool ok = true;
  while (out->size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

// True when the file holds exactly `bytes`, or the bytes of the file at
// `other` when `bytes` is null.
bool SameBytes(const std::string& path, const std::string* bytes, const std::string& other) {
  struct stat a, b;
  if (stat(path.c_str(), &a) != 0) return false;
  if (bytes != nullptr) {
    if (static_cast<std::size_t>(a.st_size) != bytes->size()) return false;
  } else if (stat(other.c_str(), &b) != 0 || a.st_size != b.st_size) {
    return false;
  }
  std::string mine, theirs;
  if (!ReadUpTo(path, static_cast<std::size_t>(a.st_size) + 1, &mine)) return false;
  if (bytes != nullptr) return mine == *bytes;
  return ReadUpTo(other, static_cast<std::size_t>(a.st_size) + 1, &theirs) && mine == theirs;
}

// A save replaces the note's records by those of the note it holds, and the
// part files that only the previous records named go. When the note holds
// what a parse gave, a parse that lost a part (a note file that no longer
// reads as it was written) must not take the part with it: each such file
// must have come back, byte for byte, as a part of this parse. Returns the
// first file that did not, or "". A caller that took parts out of a note
// itself means them to go.
std::string UnreproducedPartFile(const SaveContext& c) {
  // A note without parts keeps its note file and part files as they are.
  if (!c.parsed || c.parts.empty()) return std::string();
  NameSet kept;
  for (const SavePart& p : c.parts)
    if (!p.move) kept.insert(p.finalBase);
  for (const std::string& f : c.committedFiles) {
    if (Contains(kept, f)) continue;
    bool found = false;
    for (const SavePart& p : c.parts) {
      if (!p.move) continue;
      found = p.source.empty() ? SameBytes(Path(c, f), &p.bufferBytes, "")
                               : SameBytes(Path(c, f), nullptr, p.source);
      if (found) break;
    }
    if (!found) return f;
  }
  return std::string();
}

// A save that makes no file: every part already lies beside the note under
// its own name, and the note file already reads as the burst note would be
// written (a note saved again after a parse that saved it). Only the records
// change then, in one transaction, which needs no journal: until it commits
// the previous records stand, and no file was touched. Returns -1 when the
// save is not of that kind (it then runs as every other), else its result.
// The steps are announced to the hook in the order of a full save.
long SaveRecordsOnly(SaveContext& c) {
  if (c.keepNoteFile) return -1;
  for (const SavePart& p : c.parts)
    if (p.move) return -1;
  const bool burst = !c.parts.empty();
  if (burst) {
    PrepareHeader(c);
    if (c.gainsBoundary) return -1;
    const std::string text = BurstText(c);
    std::string current;
    if (!ReadUpTo(c.noteFile, text.size() + 1, &current) || current != text) return -1;
  }
  long rc = Hook(kSaveStepJournal);
  if (rc != 0) {
    LogFailure(c, "recording the save in the index database", rc);
    return rc;
  }
  int src = persist::BeginImmediate(c.db);
  if (src != SQLITE_OK) {
    persist::Rollback(c.db);
    rc = persist::ErrorFromSqlite(src);
    LogFailure(c, "recording the save in the index database", rc);
    return rc;
  }
  // An unfinished earlier save, or part files of the records that this save
  // would drop, take the full way.
  persist::JournalRow row;
  int found = persist::JournalRead(c.db, c.id, &row);
  std::vector<std::string> committed;
  if (found == 0) src = persist::QueryPartFiles(c.db, c.id, &committed);
  bool plain = found == 0 && src == SQLITE_OK;
  if (plain && burst) {
    NameSet now;
    for (const SavePart& p : c.parts) now.insert(p.finalBase);
    for (const std::string& f : committed)
      if (!Contains(now, f)) plain = false;
  }
  if (!plain) {
    persist::Rollback(c.db);
    return -1;
  }
  if (burst) {
    rc = Hook(kSaveStepWriteNote);
    if (rc != 0) {
      persist::Rollback(c.db);
      LogFailure(c, "writing the burst note", rc);
      return rc;
    }
  }
  rc = Hook(kSaveStepRecords);
  if (rc == 0) {
    src = WriteRecords(c, burst ? c.header : std::string());
    if (src != SQLITE_OK)
      rc = persist::ErrorFromSqlite(src != SQLITE_ERROR ? src : sqlite3_errcode(c.db));
    if (rc == 0 && src != SQLITE_OK) rc = EIO;
  }
  if (rc != 0) {
    persist::Rollback(c.db);
    LogFailure(c, "writing the records", rc);
    return rc;
  }
  if (burst) {
    rc = Hook(kSaveStepReplaceNote);
    if (rc != 0) {
      persist::Rollback(c.db);
      LogFailure(c, "replacing the note file", rc);
      return rc;
    }
  }
  rc = Hook(kSaveStepCommit);
  if (rc == 0) {
    src = persist::Commit(c.db);
    if (src != SQLITE_OK) rc = persist::ErrorFromSqlite(src);
  }
  if (rc != 0) {
    persist::Rollback(c.db);
    LogFailure(c, "committing the records", rc);
    return rc;
  }
  UpdateObjects(c);
  (void)Hook(kSaveStepCleanup);
  return 0;
}

// Over the part limit, the parts beyond it are set aside: they get no file
// and no record, and the note file stays as it is (it holds them all).
void ApplyPartLimit(SaveContext& c) {
  // Saved over the limit before: the note file holds parts that have no file.
  if (c.note->NOTEQueryWholeNoteFile(c.ev) != 0) c.keepNoteFile = true;
  const long limit = gPartLimit.load(std::memory_order_relaxed);
  if (limit <= 0 || static_cast<long>(c.parts.size()) <= limit) return;
  MIME_LOG(persist::kSource, 4,
           "VQOBJSave: note %s has %zu parts, more than the limit of %ld; only the first %ld are "
           "burst, the note file keeps the whole message",
           c.noteFile.c_str(), c.parts.size(), limit, limit);
  c.keepNoteFile = true;
  c.dropped.assign(std::make_move_iterator(c.parts.begin() + limit),
                   std::make_move_iterator(c.parts.end()));
  c.parts.resize(static_cast<std::size_t>(limit));
}

// After a save over the part limit, the note object holds what the records
// hold: the parts beyond the limit go, with the temporary files they had.
void DropPartsBeyondLimit(SaveContext& c) {
  if (!c.keepNoteFile || c.dropped.empty()) return;
  Environment* ev = c.ev;
  for (SavePart& p : c.dropped) {
    VQOBJ* index = p.index;
    if (c.note->VQOBJRemoveChildren(ev, 1, &index) != 0) continue;
    if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
    krtFree(index);
  }
  c.dropped.clear();
  c.note->NOTESetWholeNoteFile(ev, 1);
}

void ReportCutTexts(const SaveContext& c) {
  if (c.cutTexts == 0) return;
  MIME_LOG(persist::kSource, 4,
           "VQOBJSave: note %s: %ld header texts longer than the limit of %ld bytes are cut in "
           "the records; the note file keeps them whole",
           c.noteFile.c_str(), c.cutTexts, c.headerLimit);
}

// The first save of a note: the store has no records and no journal row of
// it, so the state before the save is the note file alone, which a recovering
// open indexes again (removing whatever part files beside it no record
// names). Every state a crash can leave on the way is of that kind until the
// records commit, so this save needs no journal. The files come first, with
// no lock held: the part files are linked in and the burst note written (each
// synced), the note file is switched and the directory synced once; then the
// records are written and committed under the index's write lock, which is
// held for that alone. The commit itself is not synced: the files that make
// the note are already durable, and records a power loss takes with the last
// commits are the records of note files that the next recovering open reads
// again. Returns -1 when the note is not in that state (the full way is
// taken), else its result. Steps are announced as in a full save.
long SaveFirst(SaveContext& c, bool burst, const std::string& tempPath,
               const std::string& prevPath) {
  auto fresh = [&c]() {
    persist::JournalRow row;
    if (persist::JournalRead(c.db, c.id, &row) != 0) return false;
    Stmt s(c.db, "SELECT 1 FROM notes WHERE id=?1");
    s.BindInt(1, c.id);
    return s.Step() == SQLITE_DONE;
  };
  if (!fresh()) return -1;

  long rc = Hook(kSaveStepJournal);
  if (rc != 0) {
    LogFailure(c, "recording the save in the index database", rc);
    return rc;
  }
  ChooseNames(c);
  bool switched = false;
  bool locked = false;
  auto undo = [&](const char* what, long code) {
    if (locked) persist::Rollback(c.db);
    if (switched) (void)rename(prevPath.c_str(), c.noteFile.c_str());
    (void)unlink(prevPath.c_str());
    (void)unlink(tempPath.c_str());
    RemoveMadeFiles(c);  // syncs the directory
    LogFailure(c, what, code);
    return code;
  };
  rc = BringPartsIn(c, false);
  if (rc != 0) return undo("moving a part file in", rc);
  if (burst) {
    PrepareHeader(c);
    const std::string text = BurstText(c);
    rc = Hook(kSaveStepWriteNote);
    if (rc == 0) rc = WriteNewFile(tempPath, text, kPrivateFileMode, false);
    if (rc != 0) return undo("writing the burst note", rc);
    // The note file as imported stays under a second name until the records
    // commit, so that a failure puts it back.
    (void)unlink(prevPath.c_str());
    rc = link(c.noteFile.c_str(), prevPath.c_str()) == 0 ? Hook(kSaveStepReplaceNote)
                                                         : (errno != 0 ? errno : EIO);
    if (rc == 0 && rename(tempPath.c_str(), c.noteFile.c_str()) != 0) rc = errno;
    if (rc != 0) return undo("replacing the note file", rc);
    switched = true;
  }
  // One sync of the directory makes the part files' names and the switched
  // note file durable before the records that name them commit.
  storeutil::SyncDir(c.notesDir);

  persist::CommitWithoutSync unsynced(c.db);
  int src = persist::BeginImmediate(c.db);
  if (src != SQLITE_OK) return undo("locking the index database", persist::ErrorFromSqlite(src));
  locked = true;
  // Another save of the same note may have come first.
  if (!fresh()) return undo("recording the save in the index database", EBUSY);
  rc = Hook(kSaveStepRecords);
  if (rc == 0) {
    src = WriteRecords(c, burst ? c.header : std::string());
    if (src != SQLITE_OK)
      rc = persist::ErrorFromSqlite(src != SQLITE_ERROR ? src : sqlite3_errcode(c.db));
    if (rc == 0 && src != SQLITE_OK) rc = EIO;
  }
  if (rc != 0) return undo("writing the records", rc);
  rc = Hook(kSaveStepCommit);
  if (rc == 0) {
    src = persist::Commit(c.db);
    if (src != SQLITE_OK) rc = persist::ErrorFromSqlite(src);
  }
  if (rc != 0) return undo("committing the records", rc);

  UpdateObjects(c);
  DropPartsBeyondLimit(c);
  ReportCutTexts(c);
  if (Hook(kSaveStepCleanup) != 0) return 0;
  // What goes now is needed by no one: the note file as imported (the burst
  // note reads as it did) and the parse's temporary files. A crash that
  // leaves the first behind leaves a file the open removes.
  (void)unlink(prevPath.c_str());
  for (const SavePart& p : c.parts)
    if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
  return 0;
}

long Save(SaveContext& c) {
  long rc = CollectParts(c);
  if (rc != 0) return rc;
  ApplyPartLimit(c);

  int err = 0;
  c.db = persist::OpenCatalog(c.root, true, &err);
  if (c.db == nullptr) {
    LogFailure(c, "opening the index database", err);
    return err != 0 ? err : EIO;
  }
  if (long quick = SaveRecordsOnly(c); quick >= 0) return quick;
  const bool burst = !c.parts.empty() && !c.keepNoteFile;
  const std::string tempBase = IdText(c.id) + kNoteExtension + kNewSuffix;
  const std::string tempPath = Path(c, tempBase);
  const std::string prevPath = c.noteFile + kPrevSuffix;
  if (long first = SaveFirst(c, burst, tempPath, prevPath); first >= 0) return first;
  LiveToken token;

  // Step 1: the journal.
  rc = Hook(kSaveStepJournal);
  if (rc != 0) {
    LogFailure(c, "recording the save in the index database", rc);
    return rc;
  }
  int src = persist::BeginImmediate(c.db);
  if (src == SQLITE_OK) src = Recover(c.db, c.notesDir, c.id);
  if (src == SQLITE_OK) src = persist::QueryPartFiles(c.db, c.id, &c.committedFiles);
  if (src == SQLITE_OK) {
    const std::string lost = UnreproducedPartFile(c);
    if (!lost.empty()) {
      persist::Rollback(c.db);
      MIME_LOG(persist::kSource, 5,
               "VQOBJSave: the parse of note %s does not give back part file %s of its records;"
               " not saving it",
               c.noteFile.c_str(), lost.c_str());
      return EIO;
    }
  }
  persist::JournalRow row;
  if (src == SQLITE_OK) {
    ChooseNames(c);
    for (const SavePart& p : c.parts)
      if (p.move) row.newFiles.push_back(p.finalBase);
    row.tempFile = burst ? tempBase : "";
    row.ownerPid = getpid();
    row.ownerToken = token.value();
    src = persist::JournalWrite(c.db, c.id, row);
  }
  if (src == SQLITE_OK) src = persist::Commit(c.db);
  if (src != SQLITE_OK) {
    persist::Rollback(c.db);
    rc = persist::ErrorFromSqlite(src);
    LogFailure(c, "recording the save in the index database", rc);
    return rc;
  }

  auto undo = [&](const char* what, long code) {
    RemoveMadeFiles(c);
    (void)unlink(tempPath.c_str());
    DropJournal(c);
    LogFailure(c, what, code);
    return code;
  };

  // Step 2: part files.
  rc = BringPartsIn(c);
  if (rc != 0) return undo("moving a part file in", rc);

  // Step 3: the burst note.
  std::string text;
  if (burst) {
    PrepareHeader(c);
    text = BurstText(c);
    rc = Hook(kSaveStepWriteNote);
    if (rc == 0) rc = WriteNewFile(tempPath, text, kPrivateFileMode, false);
    if (rc != 0) return undo("writing the burst note", rc);
  }

  // Steps 4 to 6: records, the switch of the note file, commit.
  src = persist::BeginImmediate(c.db);
  if (src != SQLITE_OK) return undo("locking the index database", persist::ErrorFromSqlite(src));
  rc = Hook(kSaveStepRecords);
  if (rc == 0) {
    src = WriteRecords(c, burst ? c.header : std::string());
    if (src != SQLITE_OK)
      rc = persist::ErrorFromSqlite(src != SQLITE_ERROR ? src : sqlite3_errcode(c.db));
    if (rc == 0 && src != SQLITE_OK) rc = EIO;
  }
  if (rc != 0) {
    persist::Rollback(c.db);
    return undo("writing the records", rc);
  }
  bool switched = false;
  if (burst) {
    (void)unlink(prevPath.c_str());
    bool kept = link(c.noteFile.c_str(), prevPath.c_str()) == 0;
    rc = kept ? Hook(kSaveStepReplaceNote) : (errno != 0 ? errno : EIO);
    if (rc == 0 && rename(tempPath.c_str(), c.noteFile.c_str()) != 0) rc = errno;
    if (rc != 0) {
      (void)unlink(prevPath.c_str());
      persist::Rollback(c.db);
      return undo("replacing the note file", rc);
    }
    switched = true;
    storeutil::SyncDir(c.notesDir);
  }
  row.state = persist::kJournalCommitted;
  row.tempFile.clear();
  row.oldFiles.clear();
  NameSet now;
  for (const SavePart& p : c.parts) now.insert(p.finalBase);
  // The note file kept as it is may name part files beside it (an earlier
  // burst form): those of the parts beyond the limit stay too.
  for (const SavePart& p : c.dropped)
    if (!p.move) now.insert(p.finalBase);
  // A note without parts keeps its note file as it is, and that file may
  // still name the parts of an earlier save: they stay.
  if (burst || c.keepNoteFile)
    for (const std::string& f : c.committedFiles)
      if (!Contains(now, f)) row.oldFiles.push_back(f);
  src = persist::JournalWrite(c.db, c.id, row);
  rc = src == SQLITE_OK ? Hook(kSaveStepCommit) : persist::ErrorFromSqlite(src);
  if (rc == 0) {
    src = persist::Commit(c.db);
    if (src != SQLITE_OK) rc = persist::ErrorFromSqlite(src);
  }
  if (rc != 0) {
    if (switched) {
      (void)rename(prevPath.c_str(), c.noteFile.c_str());
      storeutil::SyncDir(c.notesDir);
    }
    persist::Rollback(c.db);
    return undo("committing the records", rc);
  }

  // Step 7: what the previous state alone used goes.
  UpdateObjects(c);
  DropPartsBeyondLimit(c);
  ReportCutTexts(c);
  if (Hook(kSaveStepCleanup) != 0) return 0;  // left to the next save of the note
  (void)unlink(prevPath.c_str());
  for (const std::string& f : row.oldFiles) (void)unlink(Path(c, f).c_str());
  for (const SavePart& p : c.parts)
    if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
  storeutil::SyncDir(c.notesDir);
  DropJournal(c);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
long NOTE::VQOBJSave(Environment* ev) noexcept {
  ++saveCount_;
  HANDLE* handle = VQOBJQueryHandle(ev);
  const char* file = handle != nullptr ? handle->HANDLEQueryFileName(ev) : nullptr;
  SaveContext c;
  c.ev = ev;
  c.note = this;
  c.noteFile = storeutil::Normalize(file);
  c.id = StoreIdOfNoteFile(c.noteFile);
  // A note that is no file of a store has nothing to persist.
  if (c.id == 0) return 0;
  c.notesDir = storeutil::DirOf(c.noteFile);
  c.root = storeutil::DirOf(c.notesDir);
  if (!Exists(c.noteFile)) {
    LogFailure(c, "finding the note file", ENOENT);
    return ENOENT;
  }
  if (NOTEQueryIncomplete(ev) != 0) {
    // What a parse that failed half-way recorded must not replace the stored
    // note and its parts.
    LogFailure(c, "saving a note that was not read completely", EIO);
    return EIO;
  }
  if (NOTEQueryId(ev) == 0) NOTESetId(ev, c.id);
  c.headerLimit = gHeaderLimit.load(std::memory_order_relaxed);
  c.parsed = NOTEQueryParsed(ev) != 0;
  long rc = Save(c);
  if (rc == 0) {
    NOTESetParsed(ev, 0);
    persist::UntrackNote(this);  // recorded: no longer an import in progress
  }
  return rc;
}

void MailStoreSetHeaderLimit(long bytes) noexcept {
  gHeaderLimit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

long MailStoreQueryHeaderLimit() noexcept { return gHeaderLimit.load(std::memory_order_relaxed); }

void MailStoreSetPartLimit(long parts) noexcept {
  gPartLimit.store(parts > 0 ? parts : 0, std::memory_order_relaxed);
}

long MailStoreQueryPartLimit() noexcept { return gPartLimit.load(std::memory_order_relaxed); }

void MailStoreSetSaveHook(MailStoreSaveHook hook, void* context) noexcept {
  tlsHook = hook;
  tlsHookContext = context;
}

void MailStoreSetSaveFault(int step) noexcept {
  tlsFaultStep = step;
  if (step == 0) {
    MailStoreSetSaveHook(nullptr, nullptr);
  } else {
    MailStoreSetSaveHook(&FaultAtStep, &tlsFaultStep);
  }
}

// ---------------------------------------------------------------------------
// Reading back.

namespace {

bool ParseDateFields(const char* text, DATETIME* dt) {
  if (text == nullptr) return false;
  DATETIME d{};
  if (std::sscanf(text, "%d %d %d %d %d %d %d", &d.year, &d.month, &d.day, &d.hour, &d.minute,
                  &d.second, &d.zoneMinutes) != 7)
    return false;
  d.isSet = 1;
  *dt = d;
  return true;
}

// The header rows of one header (the note: part 0) into `h`.
void LoadHeader(Environment* ev, sqlite3* db, long id, long part, NPHEADER* h) {
  Stmt fields(db, "SELECT field, value FROM fields WHERE note_id=?1 AND part=?2 ORDER BY field");
  fields.BindInt(1, id);
  fields.BindInt(2, part);
  while (fields.Step() == SQLITE_ROW)
    h->NPHEADERSetField(ev, static_cast<long>(fields.ColumnInt(0)), fields.ColumnText(1));
  M_AVPSTR* cls = AVPSTRNewClass(0, 0);
  Stmt params(db, "SELECT name, value FROM params WHERE note_id=?1 AND part=?2 ORDER BY seq");
  params.BindInt(1, id);
  params.BindInt(2, part);
  while (cls != nullptr && params.Step() == SQLITE_ROW) {
    AVPSTR* item = cls->AVPSTRCreate(ev, params.ColumnText(0), params.ColumnText(1));
    if (item != nullptr && h->NPHEADERAddItem(ev, kListParameters, item) != 0) krtFree(item);
  }
  // A database that could not be migrated (read only) may not have the
  // decoded display names yet: its addresses read without them.
  Stmt withDecoded(db,
                   "SELECT list, display, local, domain, raw, display_decoded FROM addresses"
                   " WHERE note_id=?1 AND part=?2 ORDER BY list, seq");
  const bool decoded = withDecoded.ok();
  Stmt plain(db, decoded ? "SELECT 1 WHERE 0"
                         : "SELECT list, display, local, domain, raw FROM addresses"
                           " WHERE note_id=?1 AND part=?2 ORDER BY list, seq");
  Stmt& addrs = decoded ? withDecoded : plain;
  addrs.BindInt(1, id);
  addrs.BindInt(2, part);
  while (addrs.Step() == SQLITE_ROW) {
    VQADDR* a = new (std::nothrow)
        VQADDR(addrs.ColumnText(1), addrs.ColumnText(2), addrs.ColumnText(3), addrs.ColumnText(4));
    if (a != nullptr && decoded) a->VQADDRSetDecodedDisplayName(ev, addrs.ColumnText(5));
    if (a != nullptr && h->NPHEADERAddItem(ev, static_cast<long>(addrs.ColumnInt(0)), a) != 0)
      krtFree(a);
  }
}

// True when a text of the header has the length that the header limit cuts a
// longer text to (the limit, or up to three bytes less at a character
// boundary).
bool MayHoldCutTexts(Environment* ev, NPHEADER* h, long limit) {
  auto cut = [limit](const char* text) {
    if (text == nullptr) return false;
    const auto n = static_cast<long>(std::strlen(text));
    return n <= limit && n >= limit - 3;
  };
  for (int f = 0; f < NPHEADER::kFieldCount; ++f)
    if (cut(h->NPHEADERQueryField(ev, f))) return true;
  for (int l = 0; l < NPHEADER::kListCount; ++l) {
    for (VQOBJ* it = h->NPHEADERQueryFirstItem(ev, l); it != nullptr;
         it = h->NPHEADERQueryNextItem(ev, l, it)) {
      if (auto* a = dynamic_cast<AVPSTR*>(it)) {
        if (cut(a->AVPQueryName(ev)) || cut(a->AVPSTRQueryValue(ev))) return true;
      } else if (auto* v = dynamic_cast<VQADDR*>(it)) {
        if (cut(v->VQADDRQueryDisplayName(ev)) || cut(v->VQADDRQueryLocal(ev)) ||
            cut(v->VQADDRQueryDomain(ev)) || cut(v->VQADDRQueryRaw(ev)))
          return true;
      }
    }
  }
  return false;
}

// Finishes a save of the note that a crash interrupted, so that a reader sees
// one whole state.
void RecoverForRead(sqlite3* db, const std::string& notesDir, long id) {
  persist::JournalRow row;
  if (persist::JournalRead(db, id, &row) != 1) return;
  if (OwnerAlive(row.ownerPid, row.ownerToken)) return;
  if (persist::BeginImmediate(db) != SQLITE_OK) return;
  if (Recover(db, notesDir, id) != SQLITE_OK || persist::Commit(db) != SQLITE_OK)
    persist::Rollback(db);
}

}  // namespace

NOTE* SSESSION::MailStoreOpenNote(Environment* ev, long id) noexcept {
  const char* root = SSESSIONQueryRoot(ev);
  if (root == nullptr || id <= 0) return nullptr;
  int err = 0;
  sqlite3* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) {
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  std::string notesDir = std::string(root) + "/" + kNotesDirName;
  RecoverForRead(db, notesDir, id);

  Stmt row(db, "SELECT note_file, flags, date_fields, part_count FROM notes WHERE id=?1");
  row.BindInt(1, id);
  int found = row.Step();
  if (found != SQLITE_ROW) {
    // No such note, or an index that cannot be read: the caller tells them
    // apart by errno.
    errno = found == SQLITE_DONE ? ENOENT : static_cast<int>(persist::ErrorFromSqlite(found));
    return nullptr;
  }
  const char* rel = row.ColumnText(0);
  std::string noteFile = std::string(root) + "/" + (rel != nullptr ? rel : "");

  KRTClass* noteClass = NOTENewClass(0, 0);
  NOTE* note = dynamic_cast<NOTE*>(noteClass != nullptr ? noteClass->krtNewInstance(ev) : nullptr);
  HANDLE* handle =
      note != nullptr ? new (std::nothrow) HANDLE(noteFile.c_str(), -1, nullptr) : nullptr;
  if (handle == nullptr) {
    krtFree(note);
    return nullptr;
  }
  note->NOTESetId(ev, id);
  note->NOTEAdoptHandle(ev, handle);
  note->NOTESetFlags(ev, static_cast<uint32_t>(row.ColumnInt(1)));
  DATETIME dt{};
  if (ParseDateFields(row.ColumnText(2), &dt)) note->NOTESetDateTime(ev, kDateKindDateField, &dt);
  note->NOTESetPartCount(ev, static_cast<long>(row.ColumnInt(3)));
  LoadHeader(ev, db, id, 0, note);
  {
    Stmt subject(db, "SELECT subject_decoded FROM notes WHERE id=?1");
    subject.BindInt(1, id);
    if (subject.ok() && subject.Step() == SQLITE_ROW)
      note->NOTESetDecodedSubject(ev, subject.ColumnText(0));
  }

  M_INDEX* indexClass = SINDEXNewClass(0, 0);
  KRTClass* dataClass = SNPDATANewClass(0, 0);
  // A database of version 2 that could not be migrated (read only) has no
  // section, disposition or filename yet: its parts read without them.
  Stmt withNames(db,
                 "SELECT part, file, size, type_code, type, subtype, content_id, decoded,"
                 " section, disposition, filename FROM parts WHERE note_id=?1 ORDER BY part");
  const bool names = withNames.ok();
  Stmt plain(db, names ? "SELECT 1 WHERE 0"
                       : "SELECT part, file, size, type_code, type, subtype, content_id, decoded"
                         " FROM parts WHERE note_id=?1 ORDER BY part");
  Stmt& parts = names ? withNames : plain;
  parts.BindInt(1, id);
  while (indexClass != nullptr && dataClass != nullptr && parts.Step() == SQLITE_ROW) {
    long number = static_cast<long>(parts.ColumnInt(0));
    const char* file = parts.ColumnText(1);
    std::string path = notesDir + "/" + (file != nullptr ? file : "");
    SINDEX* index = dynamic_cast<SINDEX*>(indexClass->INDEXCreate(ev));
    SNPDATA* data = dynamic_cast<SNPDATA*>(dataClass->krtNewInstance(ev));
    if (index == nullptr || data == nullptr) {
      krtFree(index);
      krtFree(data);
      continue;
    }
    LoadHeader(ev, db, id, number, data);
    data->NPDATASetFileName(ev, path.c_str());
    data->NPDATASetDecoded(ev, parts.ColumnInt(7) != 0 ? 1 : 0);
    if (names) {
      data->NPDATASetSection(ev, parts.ColumnText(8));
      data->NPDATASetDispositionType(ev, parts.ColumnText(9));
      data->NPDATASetAttachmentName(ev, parts.ColumnText(10));
    }
    long code = static_cast<long>(parts.ColumnInt(3));
    index->INDEXSetTypeCode(ev, code);
    index->INDEXSetType(ev, parts.ColumnText(4));
    index->INDEXSetSubtype(ev, parts.ColumnText(5));
    index->SINDEXSetFileName(ev, file);
    index->INDEXSetField(ev, 3, parts.ColumnText(6));
    index->INDEXSetSize(ev, static_cast<long>(parts.ColumnInt(2)));
    HANDLE* partHandle =
        handle->HANDLECreatePart(ev, path.c_str(), PartHandleKind(index->INDEXQueryTypeFlags(ev)));
    index->VQOBJSetParentHandle(ev, handle);
    data->VQOBJSetParentHandle(ev, handle);
    index->VQOBJSetHandle(ev, partHandle);
    data->VQOBJSetHandle(ev, partHandle);
    VQOBJ* child = data;
    index->VQOBJAddChildren(ev, 1, &child);
    child = index;
    note->VQOBJAddChildren(ev, 1, &child);
  }
  // Fewer part records than parts: saved over the part limit, the note file
  // keeps the whole message. Texts of the length the header limit cuts to
  // may have been cut: the note file has them whole. Either way a save of
  // this object must not write the note file from what the records hold.
  long recorded = note->VQOBJQueryChildCount(ev);
  bool whole = recorded > 0 && note->NOTEQueryPartCount(ev) > recorded;
  const long limit = gHeaderLimit.load(std::memory_order_relaxed);
  for (long i = -1; !whole && limit > 0 && i < recorded; ++i) {
    VQOBJ* index = i < 0 ? nullptr : note->VQOBJQueryChild(ev, i);
    NPHEADER* h = i < 0 ? note
                        : dynamic_cast<NPHEADER*>(index != nullptr ? index->VQOBJQueryFirstChild(ev)
                                                                   : nullptr);
    whole = h != nullptr && MayHoldCutTexts(ev, h, limit);
  }
  if (whole) note->NOTESetWholeNoteFile(ev, 1);
  return note;
}

long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept {
  return MailStoreListNotesWhere(ev, session, nullptr, fn, context);
}

}  // namespace mimeburst

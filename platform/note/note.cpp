// Notes, indexes and store handles.
#include "mimeburst/note/note.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "noteutil.h"

namespace mimeburst {

namespace {

// The array doubles from here as it fills, so its capacities run 4, 8, 16.
constexpr long kFirstPartCapacity = 4;

// Holds the address that was given, not a copy, so the keeper must stay valid for as long as notes
// can be saved or destroyed.
std::atomic<const NoteKeeper*> gKeeper{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
bool IsPlainFileName(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return false;
  // Both names consist of allowed characters, so the loop below would accept them. Longer names
  // with dots, such as "a..b", pass.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and do not
  // fall under the 0x20 test where char is signed.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
  return true;
}

void NOTESetKeeper(const NoteKeeper* keeper) noexcept {
  // The release store pairs with the acquire load in NOTEQueryKeeper: a thread that sees the
  // pointer also sees what was written to the keeper before it was set.
  gKeeper.store(keeper, std::memory_order_release);
}

const NoteKeeper* NOTEQueryKeeper() noexcept { return gKeeper.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
NOTE::~NOTE() {
  // Runs first, while the handle, texts and containers still exist, so the keeper gets a note
  // whose members can still be read.
  if (const NoteKeeper* keeper = NOTEQueryKeeper(); keeper != nullptr && keeper->release != nullptr)
    keeper->release(this);
  // Part files still in the process's temporary directory were never taken
  // into the store (the note was not saved, or its save failed): nobody else
  // can reach them once the note is gone.
  NOTEDropUnsavedPartFiles(krtGetGlobalEnvironment(), UnsavedPartFiles::kInTempDir);
  krtFree(ownedHandle_);
  std::free(decodedSubject_);
  std::free(contentDigest_);
  std::free(headerType_);
  std::free(headerSubtype_);
  std::free(headerCharset_);
  NOTEClearContainers(krtGetGlobalEnvironment());
}

long NOTE::VQOBJSave(Environment* ev) noexcept {
  // Counts attempts, not successes: it also rises when there is no keeper or the keeper's save
  // fails.
  ++saveCount_;
  const NoteKeeper* keeper = NOTEQueryKeeper();
  // Without a store a note has nothing to persist.
  return keeper != nullptr && keeper->save != nullptr ? keeper->save(ev, this) : 0;
}

// Walks the note's children and deletes part files by directory: with kInTempDir those lying in
// the temporary directory, otherwise those lying outside the directory of the note's own file. In
// the second mode, when the note has no handle or no file name, every part file counts as outside.
void NOTE::NOTEDropUnsavedPartFiles(Environment* ev, UnsavedPartFiles which,
                                    void (*removed)(const char* file)) noexcept {
  const bool inTemp = which == UnsavedPartFiles::kInTempDir;
  const char* temp = nullptr;  // looked up at the first part file
  char* noteDir = nullptr;
  if (!inTemp) {
    HANDLE* h = VQOBJQueryHandle(ev);
    const char* noteFile = h != nullptr ? h->HANDLEQueryFileName(ev) : nullptr;
    noteDir = noteFile != nullptr ? FileGetPathName(noteFile) : nullptr;
  }
  // The parts of a note lie in one or two directories: the decision for a
  // directory is kept for the next part in it (each takes two looks at the
  // file system).
  char* lastDir = nullptr;
  bool lastDrop = false;
  for (long i = 0, n = VQOBJQueryChildCount(ev); i < n; ++i) {
    VQOBJ* index = VQOBJQueryChild(ev, i);
    // Only a direct child whose first child is an NPDATA names a part file here; for others the
    // cast gives null and the loop goes on.
    auto* data =
        index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    const char* file = data != nullptr ? data->NPDATAQueryFile(ev, nullptr, nullptr) : nullptr;
    if (file == nullptr) continue;
    // Without a temporary directory no part file can lie in one, so the whole walk ends.
    if (inTemp && temp == nullptr && (temp = FileQueryTempDir()) == nullptr) break;
    char* dir = FileGetPathName(file);
    bool drop;
    // For parts in directories A, A, B the file system is asked for the first and the third; the
    // second takes the kept decision.
    if (dir != nullptr && lastDir != nullptr && std::strcmp(dir, lastDir) == 0)
      drop = lastDrop;
    else if (inTemp)
      drop = dir != nullptr && FileQueryIsTempDir(dir) == 1;
    else
      drop = noteDir == nullptr || dir == nullptr || FileQueryEqualNames(dir, noteDir) != 1;
    // The newest string replaces the kept one even when both are equal, so each dir is freed
    // exactly once, either here or after the loop.
    if (dir != nullptr) {
      std::free(lastDir);
      lastDir = dir;
      lastDrop = drop;
    }
    // The callback hears only of files whose deletion succeeded; a failed deletion is passed over
    // and the walk goes on.
    if (drop && FileDelete(file) == 0 && removed != nullptr) removed(file);
  }
  std::free(lastDir);
  std::free(noteDir);
}

long NOTE::NOTESetDecodedSubject(Environment* ev, const char* subject) noexcept {
  (void)ev;
  return noteutil::Replace(&decodedSubject_, subject) ? 0 : -1;
}

const char* NOTE::NOTEQueryDecodedSubject(Environment* ev) noexcept {
  (void)ev;
  return decodedSubject_;
}

long NOTE::NOTESetContentDigest(Environment* ev, const char* sha256, long long size) noexcept {
  (void)ev;
  // The digest is replaced first and the size follows only on success, so after a failed copy the
  // old digest and old size still belong together. A null digest clears both, whatever size was
  // passed.
  if (!noteutil::Replace(&contentDigest_, sha256)) return -1;
  contentSize_ = sha256 != nullptr ? size : 0;
  return 0;
}

const char* NOTE::NOTEQueryContentDigest(Environment* ev, long long* size) noexcept {
  (void)ev;
  if (size != nullptr) *size = contentSize_;
  return contentDigest_;
}

long NOTE::NOTEKeepHeaderType(Environment* ev) noexcept {
  // The first successful call wins: later calls leave the kept texts alone even if the header
  // fields have changed since.
  if (headerTypeKept_) return 0;
  AVPLIST* params = NPHEADERQueryList(ev, kListParameters);
  AVPSTR* charset =
      params != nullptr ? dynamic_cast<AVPSTR*>(params->AVPLISTFind(ev, "charset")) : nullptr;
  const char* cs = charset != nullptr ? charset->AVPSTRQueryValue(ev) : nullptr;
  // A charset parameter without a value is kept as "", a missing one as null, so the two stay
  // distinguishable. If a copy fails partway, some texts are already replaced, but headerTypeKept_
  // stays false, so NOTEQueryHeaderType reports nothing and a later call copies all three again.
  if (!noteutil::Replace(&headerType_, NPHEADERQueryField(ev, kFieldType)) ||
      !noteutil::Replace(&headerSubtype_, NPHEADERQueryField(ev, kFieldSubtype)) ||
      !noteutil::Replace(&headerCharset_, charset != nullptr ? (cs != nullptr ? cs : "") : nullptr))
    return -1;
  headerTypeKept_ = true;
  return 0;
}

// On false the three outputs are left untouched, so the caller must test the result before reading
// them. The texts remain the note's property.
bool NOTE::NOTEQueryHeaderType(Environment* ev, const char** type, const char** subtype,
                               const char** charset) noexcept {
  (void)ev;
  if (!headerTypeKept_) return false;
  *type = headerType_;
  *subtype = headerSubtype_;
  *charset = headerCharset_;
  return true;
}

uint32_t NOTE::NOTEQueryFlags(Environment* ev) noexcept {
  (void)ev;
  return flags_;
}

long NOTE::NOTESetFlags(Environment* ev, uint32_t flags) noexcept {
  (void)ev;
  flags_ = flags;
  return 0;
}

long NOTE::NOTESetDateTime(Environment* ev, long kind, const DATETIME* dt) noexcept {
  (void)ev;
  // This is the one kind of date a note holds; any other is refused and the stored date stays. A
  // null dt resets the date to an empty DATETIME.
  if (kind != kDateKindDateField) return -1;
  if (dt == nullptr) {
    date_ = DATETIME{};
  } else {
    date_ = *dt;
  }
  return 0;
}

long NOTE::NOTEQueryDateTime(Environment* ev, long kind, DATETIME* dt) noexcept {
  (void)ev;
  if (dt == nullptr) return -1;
  // An unknown kind still clears *dt before failing, so the caller does not go on with old
  // contents.
  if (kind != kDateKindDateField) {
    *dt = DATETIME{};
    return -1;
  }
  *dt = date_;
  return 0;
}

long NOTE::NOTEQueryId(Environment* ev) noexcept {
  (void)ev;
  return id_;
}

void NOTE::NOTESetId(Environment* ev, long id) noexcept {
  (void)ev;
  id_ = id;
}

long NOTE::NOTEQueryPartCount(Environment* ev) noexcept {
  (void)ev;
  return partCount_;
}

void NOTE::NOTESetPartCount(Environment* ev, long count) noexcept {
  (void)ev;
  partCount_ = count;
}

void NOTE::NOTEAdoptHandle(Environment* ev, HANDLE* handle) noexcept {
  // Adopting the handle already owned must not free it, since it is stored again just below. A
  // different one is freed here, and pointers to the old handle end with it.
  if (handle != ownedHandle_) krtFree(ownedHandle_);
  ownedHandle_ = handle;
  VQOBJSetHandle(ev, handle);
}

// ---------------------------------------------------------------------------
INDEX::~INDEX() {
  std::free(type_);
  std::free(subtype_);
  // The array exists only once a field has been set, so it has to be tested before its entries are
  // freed.
  if (fields_ != nullptr)
    for (int i = 0; i < kFieldCount; ++i) std::free(fields_[i]);
  std::free(fields_);
}

long INDEX::INDEXSetTypeCode(Environment* ev, long code) noexcept {
  (void)ev;
  typeCode_ = code;
  return 0;
}

long INDEX::INDEXQueryTypeCode(Environment* ev) noexcept {
  (void)ev;
  return typeCode_;
}

long INDEX::INDEXSetType(Environment* ev, const char* type) noexcept {
  (void)ev;
  return noteutil::Replace(&type_, type) ? 0 : -1;
}

const char* INDEX::INDEXQueryType(Environment* ev) noexcept {
  (void)ev;
  return type_;
}

long INDEX::INDEXSetSubtype(Environment* ev, const char* subtype) noexcept {
  (void)ev;
  return noteutil::Replace(&subtype_, subtype) ? 0 : -1;
}

const char* INDEX::INDEXQuerySubtype(Environment* ev) noexcept {
  (void)ev;
  return subtype_;
}

long INDEX::INDEXSetSize(Environment* ev, long size) noexcept {
  (void)ev;
  size_ = size;
  return 0;
}

long INDEX::INDEXQuerySize(Environment* ev) noexcept {
  (void)ev;
  return size_;
}

long INDEX::INDEXSetField(Environment* ev, long field, const char* text) noexcept {
  (void)ev;
  if (field < 0 || field >= kFieldCount) return -1;
  if (fields_ == nullptr) {
    // Clearing a field when none was ever set has nothing to do and succeeds without making the
    // array. With calloc the entries start as null, which Replace can free and NOTE's readers see
    // as unset.
    if (text == nullptr) return 0;
    // Most indexes never have a field: the texts are made with the first.
    fields_ = static_cast<char**>(std::calloc(kFieldCount, sizeof(char*)));
    if (fields_ == nullptr) return -1;
  }
  return noteutil::Replace(&fields_[field], text) ? 0 : -1;
}

// Null stands for a field number out of range as well as for a field not set.
const char* INDEX::INDEXQueryField(Environment* ev, long field) noexcept {
  (void)ev;
  if (field < 0 || field >= kFieldCount || fields_ == nullptr) return nullptr;
  return fields_[field];
}

uint32_t INDEX::INDEXQueryTypeFlags(Environment* ev) noexcept {
  (void)ev;
  return IndexTypeCode2Flags(static_cast<int32_t>(typeCode_));
}

long INDEX::INDEXSetPartCount(Environment* ev, long count) noexcept {
  partCount_ = count;
  // An index made only for one parse is freed after it; the note under it
  // keeps the count.
  long n = VQOBJQueryChildCount(ev);
  // Only direct children that are notes receive the count; a note added later does not get it from
  // this call.
  for (long i = 0; i < n; ++i)
    if (NOTE* note = dynamic_cast<NOTE*>(VQOBJQueryChild(ev, i))) note->NOTESetPartCount(ev, count);
  return 0;
}

long INDEX::INDEXQueryPartCount(Environment* ev) noexcept {
  (void)ev;
  return partCount_;
}

SINDEX::~SINDEX() { std::free(fileName_); }

long SINDEX::SINDEXSetFileName(Environment* ev, const char* baseName) noexcept {
  (void)ev;
  return noteutil::Replace(&fileName_, baseName) ? 0 : -1;
}

const char* SINDEX::SINDEXQueryFileName(Environment* ev) noexcept {
  (void)ev;
  return fileName_;
}

INDEX* M_INDEX::INDEXCreate(Environment* ev) noexcept {
  KRTObject* obj = krtNewInstance(ev);
  INDEX* index = dynamic_cast<INDEX*>(obj);
  // An instance of another type would otherwise be lost, as the caller only gets null.
  if (index == nullptr) krtFree(obj);
  return index;
}

// ---------------------------------------------------------------------------
long PartHandleKind(uint32_t typeFlags) noexcept {
  // The order decides when several bytes are set: bits 16-23 first, then 0-7, then 8-15. So
  // 0x00010001 gives 1, 0x00000101 gives 2 and 0x00000100 gives 3. Bits 24-31 are not looked at,
  // so 0x01000000 gives 0.
  if ((typeFlags >> 16) & 0xffu) return 1;
  if (typeFlags & 0xffu) return 2;
  if ((typeFlags >> 8) & 0xffu) return 3;
  return 0;
}

const char* OBJSTATE::OBJSTATEQueryFileName(Environment* ev) noexcept {
  // Asks the owner each time, so a name changed by HANDLESetFileName shows here too.
  return owner_ != nullptr ? owner_->HANDLEQueryFileName(ev) : nullptr;
}

// A constructor cannot report a failed copy: path_ is then null although path was not, which
// HANDLECreatePart checks for.
HANDLE::HANDLE(const char* path, long kind, HANDLE* parent) noexcept
    : path_(noteutil::Dup(path)), kind_(kind), parent_(parent) {}

// The state object and the parts belong to the handle, so pointers from HANDLEQueryState,
// HANDLECreatePart and HANDLEQueryPart must not be used after it is gone.
HANDLE::~HANDLE() {
  delete state_;
  std::free(path_);
  for (long i = 0; i < partCount_; ++i) krtFree(parts_[i]);
  std::free(parts_);
}

const char* HANDLE::HANDLEQueryFileName(Environment* ev) noexcept {
  (void)ev;
  return path_;
}

long HANDLE::HANDLESetFileName(Environment* ev, const char* path) noexcept {
  (void)ev;
  return noteutil::Replace(&path_, path) ? 0 : -1;
}

OBJSTATE* HANDLE::HANDLEQueryState(Environment* ev, long state) noexcept {
  (void)ev;
  if (state != 2) return nullptr;
  // Made on the first request and shared by later ones. If memory runs out the result is null and
  // the next request tries again.
  if (state_ == nullptr) state_ = new (std::nothrow) OBJSTATE(this);
  return state_;
}

HANDLE* HANDLE::HANDLECreatePart(Environment* ev, const char* path, long kind) noexcept {
  (void)ev;
  if (partCount_ == partCapacity_) {
    long capacity = partCapacity_ > 0 ? partCapacity_ * 2 : kFirstPartCapacity;
    void* grown = std::realloc(parts_, static_cast<std::size_t>(capacity) * sizeof(HANDLE*));
    // A failed realloc leaves the old block valid, and parts_ still points to it, so the parts
    // made so far are kept.
    if (grown == nullptr) return nullptr;
    parts_ = static_cast<HANDLE**>(grown);
    partCapacity_ = capacity;
  }
  HANDLE* part = new (std::nothrow) HANDLE(path, kind, this);
  if (part == nullptr) return nullptr;
  // A null path is allowed for a part; only a given path that could not be copied is a failure.
  // The part is not in the list yet, so it is deleted directly.
  if (path != nullptr && part->path_ == nullptr) {
    delete part;
    return nullptr;
  }
  parts_[partCount_++] = part;
  return part;
}

long HANDLE::HANDLEQueryKind(Environment* ev) noexcept {
  (void)ev;
  return kind_;
}

HANDLE* HANDLE::HANDLEQueryParent(Environment* ev) noexcept {
  (void)ev;
  return parent_;
}

long HANDLE::HANDLEQueryPartCount(Environment* ev) noexcept {
  (void)ev;
  return partCount_;
}

HANDLE* HANDLE::HANDLEQueryPart(Environment* ev, long i) noexcept {
  (void)ev;
  return (i >= 0 && i < partCount_) ? parts_[i] : nullptr;
}

// On success the note owns the container and frees it in NOTEClearContainers, so the same pointer
// must not be adopted twice. On -1 it still belongs to the caller.
long NOTE::NOTEAdoptContainer(Environment* ev, NPDATA* container) noexcept {
  (void)ev;
  if (container == nullptr) return -1;
  if (containerCount_ == containerCapacity_) {
    const long capacity = containerCapacity_ > 0 ? containerCapacity_ * 2 : 4;
    auto* grown = static_cast<NPDATA**>(
        std::realloc(containers_, static_cast<std::size_t>(capacity) * sizeof(NPDATA*)));
    if (grown == nullptr) return -1;
    containers_ = grown;
    containerCapacity_ = capacity;
  }
  containers_[containerCount_++] = container;
  return 0;
}

long NOTE::NOTEQueryContainerCount(Environment* ev) noexcept {
  (void)ev;
  return containerCount_;
}

NPDATA* NOTE::NOTEQueryContainer(Environment* ev, long i) noexcept {
  (void)ev;
  return i >= 0 && i < containerCount_ ? containers_[i] : nullptr;
}

// Leaves an empty list with zero capacity, so it can be called repeatedly and new containers can
// be adopted afterwards. The destructor relies on it too.
void NOTE::NOTEClearContainers(Environment* ev) noexcept {
  (void)ev;
  for (long i = 0; i < containerCount_; ++i) krtFree(containers_[i]);
  std::free(containers_);
  containers_ = nullptr;
  containerCount_ = containerCapacity_ = 0;
}

}  // namespace mimeburst

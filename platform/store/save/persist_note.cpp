// The note as its save sees it: the parts it holds, the names and files they
// get beside the note, the burst note's text, the part limit, and the note
// objects once the save is done.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "persist_files.h"
#include "persist_save.h"
#include "storeutil.h"

namespace mimeburst {

namespace persist {

namespace {

long CollectPartsWith(SaveContext& c, SSESSION* session);

}  // namespace

// Collects the parts of the note: its children are indexes, each with the
// part's data as first child.
long CollectParts(SaveContext& c) {
  SSESSION* session = new (std::nothrow) SSESSION(c.root.c_str());
  if (session == nullptr) return ENOMEM;
  long rc = CollectPartsWith(c, session);
  krtFree(session);
  return rc;
}

namespace {

long CollectPartsWith(SaveContext& c, SSESSION* session) {
  Environment* ev = c.ev;
  long n = c.note->VQOBJQueryChildCount(ev);
  c.parts.reserve(static_cast<std::size_t>(n));
  // The parts' files lie in one or two directories: whether one is the
  // note's directory is asked once for each, and of the process's temporary
  // directory (where a parse writes them) not at all.
  std::string lastDir;
  bool lastKnown = false;
  bool lastInNotes = false;
  for (long i = 0; i < n; ++i) {
    INDEX* index = dynamic_cast<INDEX*>(c.note->VQOBJQueryChild(ev, i));
    if (index == nullptr) continue;
    NPDATA* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev));
    if (data == nullptr) continue;
    SavePart p;
    p.index = index;
    p.data = data;
    if (data->NPDATAQueryFormat(ev) == 1) {
      const char* file = data->NPDATAQueryFile(ev, nullptr, nullptr);
      if (file == nullptr || *file == '\0') return ENOENT;
      p.source = storeutil::Normalize(file);
      struct stat st;
      if (stat(p.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        MIME_LOG(kSource, 5, "VQOBJSave: part file %.300s of note %s is missing", p.source.c_str(),
                 c.noteFile.c_str());
        return ENOENT;
      }
      p.size = static_cast<long>(st.st_size);
      p.privateFile = S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
      std::string base = BaseOf(p.source);
      std::string dir = storeutil::DirOf(p.source);
      if (!lastKnown || dir != lastDir) {
        lastInNotes =
            dir == c.notesDir || (FileQueryIsTempDir(dir.c_str()) != 1 &&
                                  FileQueryEqualNames(dir.c_str(), c.notesDir.c_str()) == 1);
        lastDir = std::move(dir);
        lastKnown = true;
      }
      bool beside = lastInNotes &&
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

}  // namespace

namespace {

// "<id>.<n>.<ext>": the name of the part file `n` of the note.
std::string PartName(const SaveContext& c, long n, const std::string& extension) {
  return IdText(c.id) + "." + std::to_string(n) + "." + extension;
}

// The next free name for the part after its number `p.number`, one part
// count on (a name that the other parts or the previous records hold, or a
// file has, is passed over).
void NextFreeName(SaveContext& c, SavePart& p) {
  NameSet taken = SetOf(c.committedFiles);
  for (const SavePart& other : c.parts)
    if (&other != &p && !other.finalBase.empty()) taken.insert(other.finalBase);
  const auto step = static_cast<long>(c.parts.size());
  for (p.number += step;; p.number += step) {
    std::string name = PartName(c, p.number, p.extension);
    if (!Contains(taken, name) && !Exists(Path(c, name))) {
      p.finalBase = std::move(name);
      return;
    }
  }
}

}  // namespace

// Names for the parts that come in: "<id>.<n>.<ext>", n the part's number
// unless that name is taken (by the previous records or another part, and
// with `lookAtFiles` by a file; without, a name taken by a file is met when
// the file is made, and the next one taken then).
void ChooseNames(SaveContext& c, bool lookAtFiles) {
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
    p.extension = ext != nullptr && *ext != '\0' ? ext : "bin";
    std::free(ext);
    for (long k = i + 1;; k += count) {
      std::string name = PartName(c, k, p.extension);
      if (!Contains(taken, name) && (!lookAtFiles || !Exists(Path(c, name)))) {
        p.finalBase = name;
        p.number = k;
        taken.insert(name);
        break;
      }
    }
  }
}

namespace {

// Makes the part's file beside the note under its name: 0 or an errno
// value (EEXIST when the name is taken).
long MakePartFile(SaveContext& c, SavePart& p, bool syncFiles) {
  const NewFileSync sync = syncFiles ? NewFileSync::kNow : NewFileSync::kLater;
  const std::string dest = Path(c, p.finalBase);
  if (p.source.empty()) return WriteNewFile(dest, p.bufferBytes, kPrivateFileMode, true, sync);
  // A link would give the store a file that others may read: a copy is made
  // private from its creation on.
  if (!p.privateFile) return CopyFile(p.source, dest, sync);
  if (link(p.source.c_str(), dest.c_str()) == 0) {
    const long rc = syncFiles ? SyncFile(dest) : 0;
    if (rc != 0) unlink(dest.c_str());
    return rc;
  }
  if (errno == EEXIST) return EEXIST;
  // Another file system, or no hard links: a copy.
  return CopyFile(p.source, dest, sync);
}

}  // namespace

// Step 2: the part files come in beside the note. On failure the files made
// so far are removed by the caller (SavePart::made). `nextWhenTaken`: a name
// that a file has is given up for the next free one (names not journaled).
long BringPartsIn(SaveContext& c, bool syncDir, bool syncFiles, bool nextWhenTaken) {
  for (SavePart& p : c.parts) {
    if (!p.move) continue;
    long rc = SaveHook(kSaveStepMovePart);
    if (rc != 0) return rc;
    rc = MakePartFile(c, p, syncFiles);
    while (rc == EEXIST && nextWhenTaken) {
      NextFreeName(c, p);
      rc = MakePartFile(c, p, syncFiles);
    }
    if (rc != 0) return rc;
    p.made = true;
    if (!syncFiles) c.unsynced.push_back(Path(c, p.finalBase));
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

void KeepNoteNamingLostParts(SaveContext& c) {
  NameSet given;
  for (const SavePart& p : c.parts)
    if (!p.move) given.insert(p.finalBase);
  // A caller that took parts out of a note itself means them to go.
  if (!c.parsed || given.empty() || c.keepNoteFile) return;
  for (const auto& [name, type] : NamedPartFiles(c.noteFile, IdText(c.id))) {
    if (Contains(given, name)) continue;
    MIME_LOG(kSource, 4,
             "VQOBJSave: note %s names part file %s (%s), which its parse did not give back; the "
             "note file stays as it is",
             c.noteFile.c_str(), name.c_str(), type.c_str());
    c.keepNoteFile = true;
    // Nor does a later save of this note object write it again.
    c.note->NOTESetWholeNoteFile(c.ev, 1);
    return;
  }
}

void ChooseNoteFacts(SaveContext& c) {
  Environment* ev = c.ev;
  bool beside = false;
  for (const SavePart& p : c.parts) beside = beside || !p.move;
  if (beside) {
    // A burst note: the note file is no longer the message as imported, and
    // a digest of its bytes would be no digest of the message. One of the
    // older form never recorded it; its records say they came from it.
    if (!ReadNoteFacts(c.noteFile, &c.facts)) {
      c.facts = NoteFacts();
      c.facts.olderForm = true;
    }
    // What the first parse repaired: a parse of the burst note finds none.
    c.note->NPHEADERSetDefects(ev, c.facts.defects);
    return;
  }
  c.facts = NoteFacts();
  c.facts.defects = c.note->NPHEADERQueryDefects(ev);
  long long size = 0;
  if (const char* digest = c.note->NOTEQueryContentDigest(ev, &size)) {
    c.facts.sha256 = digest;
    c.facts.size = size;
  }
  // The containers the parse found: the burst note has none of its own.
  c.facts.containers = ContainersOf(ev, c.note);
}

// The burst header and the boundary of the note.
void PrepareHeader(SaveContext& c) {
  Environment* ev = c.ev;
  AVPLIST* params = c.note->NPHEADERQueryList(ev, kListParameters);
  AVPSTR* item =
      params != nullptr ? dynamic_cast<AVPSTR*>(params->AVPLISTFind(ev, "boundary")) : nullptr;
  const char* existing = item != nullptr ? item->AVPSTRQueryValue(ev) : nullptr;
  const char* full = c.note->NPHEADERQueryField(ev, kFieldFullHeader);
  std::string header = full != nullptr ? std::string(full) : ReadFileHeader(c.source);
  if (UsableBoundary(existing)) {
    c.boundary = existing;
    c.gainsBoundary = false;
  } else {
    // Derived from the header, so that the same message always gives the same
    // note file; checked against the note as it stands.
    c.boundary = DerivedBoundary(header, c.source);
    c.gainsBoundary = true;
  }
  // The NULs of the note file's header go back where they stood: they decide
  // how its lines read, so the burst header keeps them (the records cannot).
  header = WithFileNuls(header, c.source, &c.endsAtDelimiter);
  // A Content-Type field that the burst header gains says the header's type,
  // not the one a note of one part took from its part.
  const char* type = c.note->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = c.note->NPHEADERQueryField(ev, kFieldSubtype);
  const char* charset = nullptr;
  (void)c.note->NOTEQueryHeaderType(ev, &type, &subtype, &charset);
  c.fileHeader = BurstHeader(header, type != nullptr ? type : "", subtype != nullptr ? subtype : "",
                             c.boundary, c.gainsBoundary);
  c.header = WithoutNuls(c.fileHeader);
}

namespace {

// Gives the part the texts that its burst header gives back to a parse (see
// LineValue and the others), so that the records say what a later parse of
// the note file finds: a text that cannot be written as it stands takes the
// form that is written.
void TakeWrittenForm(SaveContext& c, SavePart& p) {
  Environment* ev = c.ev;
  NPDATA* d = p.data;
  auto set = [&](long field, const std::string& value) {
    const char* now = d->NPHEADERQueryField(ev, field);
    if (now == nullptr || value != now) d->NPHEADERSetField(ev, field, value.c_str());
  };
  const char* type = d->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = d->NPHEADERQueryField(ev, kFieldSubtype);
  const std::string t = WritableType(type != nullptr ? type : "text");
  const std::string s = WritableSubtype(subtype != nullptr ? subtype : "plain");
  if (type == nullptr || subtype == nullptr || t != type || s != subtype) {
    set(kFieldType, t);
    set(kFieldSubtype, s);
    p.index->INDEXSetType(ev, t.c_str());
    p.index->INDEXSetSubtype(ev, s.c_str());
    p.index->INDEXSetTypeCode(ev, IndexTypeSubType2Code(t.c_str(), s.c_str()));
  }
  const char* encoding = d->NPHEADERQueryField(ev, kFieldEncoding);
  if (encoding != nullptr && d->NPDATAQueryDecoded(ev) == 0)
    set(kFieldEncoding, LineValue(encoding));
  if (const char* id = d->NPHEADERQueryField(ev, kFieldContentId))
    set(kFieldContentId, ReadContentId(ContentIdLine(id)));
  if (const char* text = d->NPHEADERQueryField(ev, kFieldDescription))
    set(kFieldDescription, LineValue(text));

  // Every parameter stays: one that no way of writing the Content-Type line
  // gives back is left out of that line only, and the store's field of the
  // part header keeps it (PartFactsField).
}

}  // namespace

std::string BurstText(SaveContext& c) {
  Environment* ev = c.ev;
  std::vector<BurstPart> parts;
  for (SavePart& p : c.parts) {
    TakeWrittenForm(c, p);
    BurstPart b;
    b.fileBase = p.finalBase;
    const char* type = p.data->NPHEADERQueryField(ev, kFieldType);
    const char* subtype = p.data->NPHEADERQueryField(ev, kFieldSubtype);
    b.type = type != nullptr ? type : "text";
    b.subtype = subtype != nullptr ? subtype : "plain";
    b.contentId = p.data->NPHEADERQueryField(ev, kFieldContentId);
    b.description = p.data->NPHEADERQueryField(ev, kFieldDescription);
    b.section = p.data->NPDATAQuerySection(ev);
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
    b.encodedSize = p.data->NPDATAQueryEncodedSize(ev);
    b.encodedCrlfSize = p.data->NPDATAQueryEncodedCrlfSize(ev);
    b.encodedLines = p.data->NPDATAQueryEncodedLines(ev);
    for (int k = 0; k < NPDATA::kShapeFieldCount; ++k)
      b.shape[k] = p.data->NPDATAQueryShapeField(ev, k);
    b.defects = p.data->NPHEADERQueryDefects(ev);
    parts.push_back(std::move(b));
  }
  // A header that the line end before a delimiter ended (no blank line) gave
  // its last field's value that line end; only an unknown field keeps it. A
  // note without a boundary of its own had its header ended by the blank line
  // before such a line all the same (no delimiter of it was there to end it):
  // its last unknown field's value, as recorded, has no line end then.
  const char* unknown = c.note->NPHEADERQueryField(ev, kFieldUnknown);
  const bool keptLineEnd =
      unknown != nullptr && *unknown != '\0' && unknown[std::strlen(unknown) - 1] == '\n';
  const bool blankLine = !c.endsAtDelimiter || !EndsWithUnknownField(c.fileHeader) || !keptLineEnd;
  return BurstNote(c.fileHeader, c.boundary, parts, blankLine, NoteFactsLine(c.facts));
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

// Over the part limit, the parts beyond it are set aside: they get no file
// and no record, and the note file stays as it is (it holds them all). A
// parse holds no part beyond the limit in force then: it only counts them, so
// a parse whose count is above the parts it holds has read past some, and its
// note file stays whole whatever the limit is now.
void ApplyPartLimit(SaveContext& c) {
  // Saved over the limit before: the note file holds parts that have no file.
  if (c.note->NOTEQueryWholeNoteFile(c.ev) != 0) c.keepNoteFile = true;
  const long held = static_cast<long>(c.parts.size());
  const long counted = c.parsed ? c.note->NOTEQueryPartCount(c.ev) : -1;
  const long limit = MailStoreQueryPartLimit();
  const bool readPast = counted > held;
  if (!readPast && (limit <= 0 || held <= limit)) return;
  const long found = readPast ? counted : held;
  const long burst = limit > 0 && limit < held ? limit : held;
  MIME_LOG(kSource, 4,
           "VQOBJSave: note %s has %ld parts, more than the limit of %ld; only the first %ld are "
           "burst, the note file keeps the whole message",
           c.noteFile.c_str(), found, limit > 0 ? limit : burst, burst);
  c.keepNoteFile = true;
  c.overLimit = true;
  if (burst == held) return;
  c.dropped.assign(std::make_move_iterator(c.parts.begin() + burst),
                   std::make_move_iterator(c.parts.end()));
  c.parts.resize(static_cast<std::size_t>(burst));
}

// After a save over the part limit, the note object holds what the records
// hold: the parts beyond the limit go, with the temporary files they had.
void DropPartsBeyondLimit(SaveContext& c) {
  if (!c.overLimit) return;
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
  MIME_LOG(kSource, 4,
           "VQOBJSave: note %s: %ld header texts longer than the limit of %ld bytes are cut in "
           "the records; the note file keeps them whole",
           c.noteFile.c_str(), c.cutTexts, c.headerLimit);
}

}  // namespace persist

}  // namespace mimeburst

// MIMENOTE: a MIME object that keeps the note's index and leaves a trace of the
// note's main header fields in the log, and MIMENOTEParse, which parses a whole
// note file into the store with one call.
#include "mimeburst/mime/MIMENOTE.h"

#include <climits>
#include <new>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeburst/store/store.h"
#include "mimeutil.h"

namespace mimeburst {

using mimeutil::OrNull;

namespace {

constexpr const char* kSource = "MIMENOTE";

// The two methods MIMENOTE adds to the table, after the 35 of MIME.
constexpr KRTMethodInfo kMethods[] = {
    {"MIMENOTEQueryIndex", "::MIMENOTE::MIMENOTEQueryIndex"},
    {"MIMENOTESetIndex", "::MIMENOTE::MIMENOTESetIndex"},
};
constexpr int kMethodCount = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);

// The overridden MIME methods, in the order of the class description.
constexpr const char* kOverrides[] = {
    "MIMEProcessVersion",  "MIMEProcessFrom",     "MIMEProcessTo",
    "MIMEProcessDate",     "MIMEProcessSubject",  "MIMEProcessContentType",
    "MIMEProcessBoundary", "MIMEProcessBodyPart", "MIMECopyObject",
};
constexpr int kOverrideCount = static_cast<int>(sizeof kOverrides / sizeof kOverrides[0]);

constexpr int kInstanceDataWords = 1;  // the index pointer

// Reaches the protected field to give the class data its offset.
struct IndexFieldProbe : MIMENOTE {
  static long Offset() noexcept {
    IndexFieldProbe probe;
    const MIMENOTE* base = &probe;
    return static_cast<long>(reinterpret_cast<const char*>(&probe.index) -
                             reinterpret_cast<const char*>(base));
  }
};

M_MIME* RegisterMimeNote(int majorVersion, int minorVersion) noexcept {
  M_MIME* parent = MIMENewClass(0, 0);
  KRTClass::Description d;
  d.name = "MIMENOTE";
  d.parent = parent;
  // No metaclass of its own: the class object is an M_MIME, so that MIMECreate
  // on it makes a MIMENOTE.
  d.metaclass = M_MIMENewClass(0, 0);
  // The class is 0.0; the runtime has no version check to hand a request to.
  (void)majorVersion;
  (void)minorVersion;
  d.majorVersion = 0;
  d.minorVersion = 0;
  d.methods = kMethods;
  d.methodCount = kMethodCount;
  d.overrides = kOverrides;
  d.overrideCount = kOverrideCount;
  d.instanceDataWords = kInstanceDataWords;
  d.factory = &krtMakeInstance<MIMENOTE>;

  M_MIME* meta = krtRegisterClassOf<M_MIME>(d);
  if (!meta) return nullptr;

  MIMENOTEClassData.classObject = meta;
  MIMENOTEClassData.MIMENOTEQueryIndexToken = kMIMEMethodCount + 0;
  MIMENOTEClassData.MIMENOTESetIndexToken = kMIMEMethodCount + 1;
  MIMENOTECClassData.parentClass = parent;
  MIMENOTECClassData.instanceDataToken = IndexFieldProbe::Offset();
  return meta;
}

}  // namespace

MIMENOTEClassDataStructure MIMENOTEClassData = {nullptr, 0, 0};
MIMENOTECClassDataStructure MIMENOTECClassData = {nullptr, 0};

M_MIME* MIMENOTENewClass(int majorVersion, int minorVersion) noexcept {
  // A function-local static registers once, even when threads race here.
  static M_MIME* const cls = RegisterMimeNote(majorVersion, minorVersion);
  return cls;
}

// ---------------------------------------------------------------------------
// New methods.

INDEX* MIMENOTE::MIMENOTEQueryIndex(Environment* ev) noexcept {
  (void)ev;
  return index;
}

long MIMENOTE::MIMENOTESetIndex(Environment* ev, INDEX* newIndex) noexcept {
  (void)ev;
  index = newIndex;
  return 0;
}

// ---------------------------------------------------------------------------
// Overrides: the MIME version first, so that the trace shows what was recorded.

long MIMENOTE::MIMEProcessVersion(Environment* ev, const char* value) noexcept {
  (void)MIME::MIMEProcessVersion(ev, value);
  MIME_LOG(kSource, 3, "MIMEProcessVersion (MIMENOTE): pszVersion=%s", OrNull(value));
  return 0;
}

long MIMENOTE::MIMEProcessFrom(Environment* ev, const char* value) noexcept {
  (void)MIME::MIMEProcessFrom(ev, value);
  MIME_LOG(kSource, 3, "MIMEProcessFrom (MIMENOTE): pszFrom=%.80s", OrNull(value));
  return 0;
}

long MIMENOTE::MIMEProcessTo(Environment* ev, const char* value) noexcept {
  (void)MIME::MIMEProcessTo(ev, value);
  MIME_LOG(kSource, 3, "MIMEProcessTo (MIMENOTE): pszTo=%.80s", OrNull(value));
  return 0;
}

long MIMENOTE::MIMEProcessDate(Environment* ev, const char* value) noexcept {
  (void)MIME::MIMEProcessDate(ev, value);
  return 0;
}

long MIMENOTE::MIMEProcessSubject(Environment* ev, const char* value) noexcept {
  (void)MIME::MIMEProcessSubject(ev, value);
  MIME_LOG(kSource, 3, "MIMEProcessSubject (MIMENOTE): pszSubject=%.80s", OrNull(value));
  return 0;
}

long MIMENOTE::MIMEProcessContentType(Environment* ev, NPHEADER* header, const char* value,
                                      const char* type, const char* subtype) noexcept {
  (void)MIME::MIMEProcessContentType(ev, header, value, type, subtype);
  MIME_LOG(kSource, 3, "MIMEProcessContentType (MIMENOTE): pszContentType=%s", OrNull(value));
  return 0;
}

long MIMENOTE::MIMEProcessBoundary(Environment* ev, NPHEADER* header,
                                   const char* boundary) noexcept {
  (void)MIME::MIMEProcessBoundary(ev, header, boundary);
  MIME_LOG(kSource, 3, "MIMEProcessBoundary (MIMENOTE): pszBoundary=%s", OrNull(boundary));
  return 0;
}

long MIMENOTE::MIMEProcessBodyPart(Environment* ev, NPDATA* part, const char* bodyPartFile,
                                   int32_t announce) noexcept {
  (void)MIME::MIMEProcessBodyPart(ev, part, bodyPartFile, announce);
  return 0;
}

long MIMENOTE::MIMECopyObject(Environment* ev, NPHEADER* header, MIME* target) noexcept {
  (void)MIME::MIMECopyObject(ev, header, target);
  // Only a MIMENOTE has an index to share; handing the index to a plain MIME
  // would write past its instance data.
  auto* noteTarget = dynamic_cast<MIMENOTE*>(target);
  if (noteTarget) {
    (void)noteTarget->MIMENOTESetIndex(ev, MIMENOTEQueryIndex(ev));
  } else {
    MIME_LOG(kSource, 4, "MIMECopyObject (MIMENOTE): target %p is not a MIMENOTE, index not shared",
             static_cast<void*>(target));
  }
  return 0;
}

// ---------------------------------------------------------------------------

int32_t MIMENOTEParse(NOTE* note, const char* path, int32_t announce) noexcept {
  Environment* ev = krtGetGlobalEnvironment();

  if (!note || !path) {
    MIME_LOG(kSource, 4, "MIMENOTEParse: no note or no note file (note=%p, pszNoteFile=%s)",
             static_cast<void*>(note), OrNull(path));
    return 0;
  }

  (void)INDEXNewClass(0, 0);
  (void)MIMENewClass(0, 0);
  M_MIME* noteClass = MIMENOTENewClass(0, 0);

  MIME* created = noteClass ? noteClass->MIMECreate(ev, note) : nullptr;
  auto* parser = dynamic_cast<MIMENOTE*>(created);
  if (!parser) {
    MIME_LOG(kSource, 5, "MIMENOTEParse: can't create the parse object for %s", path);
    krtFree(created);  // freeing a MIME object leaves its note alone
    return 0;
  }

  // The note's parent, when it has one, is its index and stays where it is.
  VQOBJ* parent = note->VQOBJQueryParent(ev);
  INDEX* index = dynamic_cast<INDEX*>(parent);
  INDEX* ownIndex = nullptr;
  VQOBJ* linked[1] = {note};
  // Linking the note under an index of ours would take it from a holder that
  // is no index, which would then lose it; such a note is parsed unlinked.
  const bool link = parent == nullptr;
  if (!index) {
    M_INDEX* serverIndexClass = SINDEXNewClass(0, 0);
    ownIndex = serverIndexClass ? serverIndexClass->INDEXCreate(ev) : nullptr;
    if (ownIndex) {
      (void)ownIndex->INDEXSetTypeCode(ev, 255);
      if (auto* serverIndex = dynamic_cast<SINDEX*>(ownIndex))
        (void)serverIndex->SINDEXSetFileName(ev, FileQueryBaseName(path));
      if (link) {
        (void)ownIndex->VQOBJSetChildren(ev, 1, linked);
      } else {
        MIME_LOG(kSource, 4, "MIMENOTEParse: the parent of note %s is not an index; not linked",
                 path);
      }
    } else {
      MIME_LOG(kSource, 5, "MIMENOTEParse: can't create an index for %s", path);
    }
    index = ownIndex;
  }
  (void)parser->MIMENOTESetIndex(ev, index);

  short result = MIMEParse(parser, path, announce);
  // A short stops at 32767; the body's parse gave the note the real count.
  long count = result;
  if (result == SHRT_MAX && note->NOTEQueryPartCount(ev) > count)
    count = note->NOTEQueryPartCount(ev);
  if (count < 0) {
    MIME_LOG(kSource, 4, "MIMENOTEParse: *invalid* note %s", path);
    count = 0;
  } else if (index) {
    (void)index->INDEXSetPartCount(ev, count);
  }

  if (ownIndex) {
    if (link) {
      (void)ownIndex->VQOBJRemoveChildren(ev, 1, linked);
      (void)note->VQOBJSetParent(ev, nullptr);
    }
    krtFree(ownIndex);
  }

  krtFree(parser);  // the note stays with the caller
  return static_cast<int32_t>(count < INT32_MAX ? count : INT32_MAX);
}

}  // namespace mimeburst

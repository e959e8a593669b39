// The MIME class: registration, creation, the header-field handlers, the
// content-type methods, the queries, the dump and body-part processing.
#include "mimeburst/mime/MIME.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ENCODINGS.h"
#include "PARTNAMES.h"
#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/CODES.h"
#include "mimeburst/note/note.h"
#include "mimeutil.h"

namespace mimeburst {

using mimeutil::CopyText;
using mimeutil::EqualsNoCase;
using mimeutil::OrNull;
using mimeutil::SetParameter;

MIMEClassDataStructure MIMEClassData = {};
MIMECClassDataStructure MIMECClassData = {};
M_MIMEClassDataStructure M_MIMEClassData = {};
M_MIMECClassDataStructure M_MIMECClassData = {};

namespace {

constexpr const char* kSource = "MIME";

// The method table of MIME, in the order callers reach the methods by.
constexpr KRTMethodInfo kMIMEMethods[kMIMEMethodCount] = {
    {"MIMEInitialize", "::MIME::MIMEInitialize"},
    {"MIMEProcessVersion", "::MIME::MIMEProcessVersion"},
    {"MIMEProcessFrom", "::MIME::MIMEProcessFrom"},
    {"MIMEProcessTo", "::MIME::MIMEProcessTo"},
    {"MIMEProcessBcc", "::MIME::MIMEProcessBcc"},
    {"MIMEProcessCc", "::MIME::MIMEProcessCc"},
    {"MIMEProcessDate", "::MIME::MIMEProcessDate"},
    {"MIMEProcessSubject", "::MIME::MIMEProcessSubject"},
    {"MIMEProcessReplyTo", "::MIME::MIMEProcessReplyTo"},
    {"MIMEProcessSensitivity", "::MIME::MIMEProcessSensitivity"},
    {"MIMEProcessXSensitivity", "::MIME::MIMEProcessXSensitivity"},
    {"MIMEProcessImportance", "::MIME::MIMEProcessImportance"},
    {"MIMEProcessXImportance", "::MIME::MIMEProcessXImportance"},
    {"MIMEProcessContentType", "::MIME::MIMEProcessContentType"},
    {"MIMEProcessBoundary", "::MIME::MIMEProcessBoundary"},
    {"MIMEProcessContentDescription", "::MIME::MIMEProcessContentDescription"},
    {"MIMEProcessContentEncoding", "::MIME::MIMEProcessContentEncoding"},
    {"MIMEProcessContentID", "::MIME::MIMEProcessContentID"},
    {"MIMEProcessBodyPart", "::MIME::MIMEProcessBodyPart"},
    {"MIMEProcessUnknownField", "::MIME::MIMEProcessUnknownField"},
    {"MIMEProcessDefault", "::MIME::MIMEProcessDefault"},
    {"MIMEQueryFrom", "::MIME::MIMEQueryFrom"},
    {"MIMEQueryTo", "::MIME::MIMEQueryTo"},
    {"MIMEQueryDate", "::MIME::MIMEQueryDate"},
    {"MIMEQuerySubject", "::MIME::MIMEQuerySubject"},
    {"MIMEQueryContentType", "::MIME::MIMEQueryContentType"},
    {"MIMEQueryBoundary", "::MIME::MIMEQueryBoundary"},
    {"MIMEQueryContentDescription", "::MIME::MIMEQueryContentDescription"},
    {"MIMEQueryContentEncoding", "::MIME::MIMEQueryContentEncoding"},
    {"MIMEQueryContentID", "::MIME::MIMEQueryContentID"},
    {"MIMEQueryNote", "::MIME::MIMEQueryNote"},
    {"MIMESetContentType", "::MIME::MIMESetContentType"},
    {"MIMESetContentEncoding", "::MIME::MIMESetContentEncoding"},
    {"MIMESetContentID", "::MIME::MIMESetContentID"},
    {"MIMECopyObject", "::MIME::MIMECopyObject"},
};
constexpr const char* kMIMEOverrides[] = {"krtDumpSelf", "krtDumpSelfInt"};
constexpr KRTMethodInfo kM_MIMEMethods[] = {{"MIMECreate", "::M_MIME::MIMECreate"}};

constexpr long kDumpLevelCap = 39;  // deepest indentation level of the instance-data dump

// Owns a text made by the base services (QrlStrStrip*, FileMakeTempName, ...).
class Text {
 public:
  explicit Text(char* p = nullptr) noexcept : p_(p) {}
  ~Text() { free(p_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  char* get() const noexcept { return p_; }
  void reset(char* p) noexcept {
    free(p_);
    p_ = p;
  }
  // The text, or "" when there is none (a failed allocation or a null input).
  const char* str() const noexcept { return p_ ? p_ : ""; }

 private:
  char* p_;
};

// Handlers strip a value before they record it; a null value is taken as empty.
char* Strip(const char* value) noexcept { return QrlStrStripSpaces(value ? value : ""); }

void Indent(long level) noexcept {
  for (long i = 0; i < 2 * level; ++i) krtPutChar(' ');
}

// The parameters of one header by name, without regard to case, for one
// Content-Type value: a value may carry any number of parameters, and walking
// the list for each of them would make a long one quadratic. Each name maps to
// the first item of that name in list order. When memory runs short it falls
// back to walking the list.
class ParameterIndex {
 public:
  ParameterIndex(Environment* ev, NPHEADER* header) noexcept : ev_(ev), header_(header) {}
  ~ParameterIndex() { free(slots_); }
  ParameterIndex(const ParameterIndex&) = delete;
  ParameterIndex& operator=(const ParameterIndex&) = delete;

  bool Set(const char* name, const char* value) noexcept {
    if (!built_) Build();
    if (failed_) return SetParameter(ev_, header_, name, value);
    if (AVPSTR* item = slots_[Slot(name)]) {
      item->AVPSTRSetValue(ev_, value);
      return true;
    }
    AVPSTR* item = mimeutil::AddParameter(ev_, header_, name, value);
    if (!item) return false;
    Insert(item);
    return true;
  }

 private:
  static constexpr size_t kInitialSlots = 16;  // a power of two

  static const char* NameOf(Environment* ev, AVPSTR* item) noexcept {
    const char* n = item->AVPQueryName(ev);
    return n ? n : "";
  }
  static size_t Hash(const char* name) noexcept {
    size_t h = 1469598103934665603ull;
    for (; *name; ++name) {
      auto c = static_cast<unsigned char>(tolower(static_cast<unsigned char>(*name)));
      h = (h ^ c) * 1099511628211ull;
    }
    return h;
  }
  // The slot holding `name`, or the empty slot where it belongs.
  size_t Slot(const char* name) const noexcept {
    size_t i = Hash(name) & (cap_ - 1);
    while (slots_[i] && !EqualsNoCase(NameOf(ev_, slots_[i]), name)) i = (i + 1) & (cap_ - 1);
    return i;
  }
  void Insert(AVPSTR* item) noexcept {
    if (failed_) return;
    if (2 * (count_ + 1) > cap_ && !Grow()) return;
    size_t i = Slot(NameOf(ev_, item));
    if (!slots_[i]) {
      slots_[i] = item;
      ++count_;
    }
  }
  bool Grow() noexcept {
    size_t cap = cap_ ? 2 * cap_ : kInitialSlots;
    auto* slots = static_cast<AVPSTR**>(calloc(cap, sizeof(AVPSTR*)));
    if (!slots) {
      failed_ = true;
      return false;
    }
    AVPSTR** old = slots_;
    size_t oldCap = cap_;
    slots_ = slots;
    cap_ = cap;
    for (size_t j = 0; j < oldCap; ++j) {
      if (!old[j]) continue;
      size_t i = Slot(NameOf(ev_, old[j]));
      slots_[i] = old[j];
    }
    free(old);
    return true;
  }
  void Build() noexcept {
    built_ = true;
    if (!Grow()) return;
    for (VQOBJ* i = header_->NPHEADERQueryFirstItem(ev_, 0); i && !failed_;
         i = header_->NPHEADERQueryNextItem(ev_, 0, i))
      if (AVPSTR* item = dynamic_cast<AVPSTR*>(i)) Insert(item);
  }

  Environment* ev_;
  NPHEADER* header_;
  AVPSTR** slots_ = nullptr;  // owned; items not owned
  size_t cap_ = 0;
  size_t count_ = 0;
  bool built_ = false;
  bool failed_ = false;
};

// The default subtype of a Content-Type that names none.
const char* DefaultSubtype(const char* type) noexcept {
  static constexpr struct {
    const char* type;
    const char* subtype;
  } kDefaults[] = {
      {"text", "plain"},     {"multipart", "mixed"},
      {"message", "rfc822"}, {"application", "octet-stream"},
      {"image", "gif"},      {"audio", "basic"},
      {"video", "mpeg"},
  };
  for (const auto& d : kDefaults)
    if (EqualsNoCase(type, d.type)) return d.subtype;
  return "octet-stream";
}

// Whether the quoted string that the '"' at `p` opens is closed later in the
// value (a backslash in quotes takes the next character along).
bool QuoteCloses(const char* p) noexcept {
  for (++p; *p; ++p) {
    if (*p == '\\' && p[1]) {
      ++p;
    } else if (*p == '"') {
      return true;
    }
  }
  return false;
}

// End of the parameter piece that starts at `p`: the next ';' that stands
// outside a quoted string, or the end. RFC 2045 values may be quoted strings,
// and a file name such as "a; b.txt" must not be cut at its ';'. A '"' that no
// later '"' closes opens no quoted string: it is an ordinary character, and the
// parameters after it are still split. Once one is found, no later '"' of the
// value is closed either (*unclosed says so from then on), so the value is
// read in one pass however many quotes it has.
const char* PieceEnd(const char* p, bool* unclosed) noexcept {
  bool quoted = false;
  for (; *p; ++p) {
    if (quoted) {
      if (*p == '\\' && p[1]) {
        ++p;
      } else if (*p == '"') {
        quoted = false;
      }
    } else if (*p == '"') {
      if (!*unclosed && QuoteCloses(p))
        quoted = true;
      else
        *unclosed = true;
    } else if (*p == ';') {
      break;
    }
  }
  return p;
}

// The four sensitivity and importance handlers differ only in these.
struct FlagField {
  const char* method;  // for the log line
  struct Word {
    const char* text;
    uint32_t value;
  } words[3];
  uint32_t mask;
  long field;
  bool always;  // the X- forms overwrite the text field
};

constexpr FlagField kSensitivity = {
    "MIMEProcessSensitivity",
    {{"personal", 0x100}, {"private", 0x200}, {"company-confidential", 0x400}},
    0x700,
    kFieldSensitivity,
    false};
constexpr FlagField kXSensitivity = {
    "MIMEProcessXSensitivity",
    {{"personal", 0x100}, {"private", 0x200}, {"company-confidential", 0x400}},
    0x700,
    kFieldSensitivity,
    true};
constexpr FlagField kImportance = {"MIMEProcessImportance",
                                   {{"low", 0x10000}, {"normal", 0x20000}, {"high", 0x40000}},
                                   0x70000,
                                   kFieldImportance,
                                   false};
constexpr FlagField kXImportance = {"MIMEProcessXImportance",
                                    {{"low", 0x10000}, {"normal", 0x20000}, {"high", 0x40000}},
                                    0x70000,
                                    kFieldImportance,
                                    true};

// The offset of `note` inside an object, found on a probe object since the
// field is not public.
struct NoteFieldProbe : MIME {
  static long Offset() noexcept {
    NoteFieldProbe probe;
    const MIME* base = &probe;
    return static_cast<long>(reinterpret_cast<const char*>(&probe.note) -
                             reinterpret_cast<const char*>(base));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and registration.

MIME* M_MIME::MIMECreate(Environment* ev, NOTE* pNote) noexcept {
  KRTObject* obj = krtNewInstance(ev);
  MIME* mime = dynamic_cast<MIME*>(obj);
  if (!mime) {
    krtFree(obj);
    return nullptr;
  }
  return mime->MIMEInitialize(ev, pNote);
}

KRTClass* M_MIMENewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static KRTClass* const cls = [] {
    KRTClass* parent = M_VQANYNewClass(0, 0);
    KRTClass::Description d;
    d.name = "M_MIME";
    d.parent = parent;
    d.methods = kM_MIMEMethods;
    d.methodCount = 1;
    d.instanceDataWords = 0;
    KRTClass* made = krtRegisterClassOf<KRTClass>(d);
    M_MIMEClassData.classObject = made;
    M_MIMEClassData.MIMECreateToken = made ? made->krtFindMethod("MIMECreate") : -1;
    M_MIMECClassData.parentClass = parent;
    M_MIMECClassData.instanceDataToken = 0;
    return made;
  }();
  return cls;
}

M_MIME* MIMENewClass(int majorVersion, int minorVersion) noexcept {
  (void)majorVersion;
  (void)minorVersion;
  static M_MIME* const cls = [] {
    KRTClass* parent = VQOBJNewClass(0, 0);
    KRTClass::Description d;
    d.name = "MIME";
    d.parent = parent;
    // The registry makes the class object an instance of its metaclass.
    d.metaclass = M_MIMENewClass(0, 0);
    d.methods = kMIMEMethods;
    d.methodCount = kMIMEMethodCount;
    d.overrides = kMIMEOverrides;
    d.overrideCount = 2;
    d.instanceDataWords = 1;
    d.factory = &krtMakeInstance<MIME>;
    M_MIME* made = krtRegisterClassOf<M_MIME>(d);
    MIMEClassData.classObject = made;
    for (int i = 0; i < kMIMEMethodCount; ++i)
      MIMEClassData.methodTokens[i] = made ? made->krtFindMethod(kMIMEMethods[i].name) : -1;
    MIMECClassData.parentClass = parent;
    MIMECClassData.instanceDataToken = NoteFieldProbe::Offset();
    return made;
  }();
  return cls;
}

MIME::~MIME() = default;

MIME* MIME::MIMEInitialize(Environment* ev, NOTE* newNote) noexcept {
  (void)ev;
  // Freeing the note we are handed again would leave us holding a dead object.
  if (note && note != newNote) krtFree(note);
  note = newNote;
  return this;
}

// ---------------------------------------------------------------------------
// Header-field handlers of the note.

long MIME::MIMEProcessVersion(Environment* ev, const char* value) noexcept {
  (void)ev;
  (void)value;
  return 0;
}

namespace {

long ProcessAddress(MIME* self, Environment* ev, const char* value, int32_t kind) noexcept {
  Text stripped(Strip(value));
  const char* text = stripped.str();
  // An empty field still records that the sender wrote one.
  if (*text == '\0') text = "<none>";
  NOTE* pNote = self->MIMEQueryNote(ev);
  if (pNote) (void)AddressParseRFC822(pNote, kind, text);
  return 0;
}

long ProcessFlagField(MIME* self, NOTE* fieldNote, Environment* ev, const char* value,
                      const FlagField& f) noexcept {
  NOTE* pNote = self->MIMEQueryNote(ev);
  uint32_t flags = 0;
  Text stripped(Strip(value));
  const char* text = stripped.str();
  if (pNote) {
    flags = pNote->NOTEQueryFlags(ev);
  } else {
    MIME_LOG(kSource, 4, "%s: can't find note to update flags", f.method);
  }
  for (const auto& w : f.words) {
    if (EqualsNoCase(text, w.text)) {
      flags = (flags & ~f.mask) | w.value;
      break;
    }
  }
  if (pNote && flags != 0) pNote->NOTESetFlags(ev, flags);
  if (fieldNote && (f.always || fieldNote->NPHEADERQueryField(ev, f.field) == nullptr))
    fieldNote->NPHEADERSetField(ev, f.field, text);
  return 0;
}

}  // namespace

long MIME::MIMEProcessFrom(Environment* ev, const char* value) noexcept {
  return ProcessAddress(this, ev, value, kListFrom);
}
long MIME::MIMEProcessTo(Environment* ev, const char* value) noexcept {
  return ProcessAddress(this, ev, value, kListTo);
}
long MIME::MIMEProcessBcc(Environment* ev, const char* value) noexcept {
  return ProcessAddress(this, ev, value, kListBcc);
}
long MIME::MIMEProcessCc(Environment* ev, const char* value) noexcept {
  return ProcessAddress(this, ev, value, kListCc);
}
long MIME::MIMEProcessReplyTo(Environment* ev, const char* value) noexcept {
  return ProcessAddress(this, ev, value, kListReplyTo);
}

long MIME::MIMEProcessDate(Environment* ev, const char* value) noexcept {
  Text stripped(Strip(value));
  DATETIME dt = {};
  // A date that cannot be read leaves the record unset: the note has no date.
  (void)DateTimeFromRFC822(stripped.str(), &dt);
  if (note) note->NOTESetDateTime(ev, kDateKindDateField, &dt);
  return 0;
}

long MIME::MIMEProcessSubject(Environment* ev, const char* value) noexcept {
  Text stripped(Strip(value));
  if (note) note->NPHEADERSetField(ev, kFieldSubject, stripped.str());
  return 0;
}

long MIME::MIMEProcessSensitivity(Environment* ev, const char* value) noexcept {
  return ProcessFlagField(this, note, ev, value, kSensitivity);
}
long MIME::MIMEProcessXSensitivity(Environment* ev, const char* value) noexcept {
  return ProcessFlagField(this, note, ev, value, kXSensitivity);
}
long MIME::MIMEProcessImportance(Environment* ev, const char* value) noexcept {
  return ProcessFlagField(this, note, ev, value, kImportance);
}
long MIME::MIMEProcessXImportance(Environment* ev, const char* value) noexcept {
  return ProcessFlagField(this, note, ev, value, kXImportance);
}

long MIME::MIMEProcessUnknownField(Environment* ev, const char* field) noexcept {
  Text stripped(Strip(field));
  // Appending in place keeps a header with very many unknown fields linear;
  // the field ends up as the old text followed directly by the new one.
  if (note) note->NPHEADERAppendField(ev, kFieldUnknown, stripped.str());
  return 0;
}

long MIME::MIMEProcessDefault(Environment* ev, long number, const char* value) noexcept {
  (void)ev;
  (void)number;
  Text stripped(Strip(value));
  return 0;
}

// ---------------------------------------------------------------------------
// Content type and encoding of a given header.

long MIME::MIMEProcessContentType(Environment* ev, NPHEADER* header, const char* value,
                                  const char* type, const char* subtype) noexcept {
  (void)type;
  (void)subtype;
  if (!header) return 0;
  Text stripped(Strip(value));
  const char* s = stripped.str();
  size_t len = strlen(s);

  const char* slash = strchr(s, '/');
  Text typeText(nullptr);
  const char* pszType;
  if (!slash) {
    MIME_LOG(kSource, 4, "MIMEProcessContentType: no / separator for subtype");
    pszType = s;
  } else if (slash == s) {
    pszType = "text";
    MIME_LOG(kSource, 4, "MIMEProcessContentType: no type, assuming type=%s", pszType);
  } else {
    typeText.reset(CopyText(s, static_cast<size_t>(slash - s)));
    pszType = typeText.str();
  }
  header->NPHEADERSetField(ev, kFieldType, pszType);

  // Without a '/' the whole value is the type and there are no parameters.
  const char* stop = s + len;
  Text subtypeText(nullptr);
  const char* pszSubtype = "";
  if (slash) {
    const char* p = slash + 1;
    while (*p && isgraph(static_cast<unsigned char>(*p)) && *p != ';') ++p;
    stop = p;
    subtypeText.reset(CopyText(slash + 1, static_cast<size_t>(p - (slash + 1))));
    pszSubtype = subtypeText.str();
  }
  if (*pszSubtype == '\0') {
    pszSubtype = DefaultSubtype(pszType);
    MIME_LOG(kSource, 4, "MIMEProcessContentType: no subtype, type=%s; assuming subtype=%s",
             pszType, pszSubtype);
  }
  header->NPHEADERSetField(ev, kFieldSubtype, pszSubtype);

  ParameterIndex params(ev, header);
  bool unclosed = false;
  for (const char* p = stop; *p;) {
    const char* end = PieceEnd(p, &unclosed);
    Text raw(CopyText(p, static_cast<size_t>(end - p)));
    p = *end ? end + 1 : end;
    if (!raw.get()) continue;
    Text piece(QrlStrStripSpaces(raw.get()));
    const char* pc = piece.str();
    // The blanks and the ';' that end the subtype are no parameter.
    if (*pc == '\0') continue;
    const char* eq = strchr(pc, '=');
    if (!eq) {
      MIME_LOG(kSource, 4, "MIMEProcessContentType: badly formed attribute/value pair=%s", pc);
      continue;
    }
    Text name(CopyText(pc, static_cast<size_t>(eq - pc)));
    // Blanks after the '=' stay part of a value, but not of a boundary: mailers
    // write `boundary= "b"`, and the delimiter lines then say "--b".
    const char* at = eq + 1;
    if (EqualsNoCase(name.get(), "boundary")) at += strspn(at, " \t");
    Text val(QrlStrStripQuotes(at));
    if (!name.get() || !val.get() || !params.Set(name.get(), val.get()))
      MIME_LOG(kSource, 5, "MIMEProcessContentType: can't create parameter list item!");
  }
  return 0;
}

long MIME::MIMEProcessBoundary(Environment* ev, NPHEADER* header, const char* boundary) noexcept {
  Text stripped(Strip(boundary));
  MIME_LOG(kSource, 3, "MIMEProcessBoundary: pszBoundary=%s", stripped.str());
  if (header && !SetParameter(ev, header, "boundary", stripped.str()))
    MIME_LOG(kSource, 5, "MIMEProcessBoundary: can't create parameter list item!");
  return 0;
}

long MIME::MIMEProcessContentDescription(Environment* ev, NPHEADER* header,
                                         const char* value) noexcept {
  Text stripped(Strip(value));
  if (header) header->NPHEADERSetField(ev, kFieldDescription, stripped.str());
  return 0;
}

long MIME::MIMEProcessContentEncoding(Environment* ev, NPHEADER* header,
                                      const char* value) noexcept {
  Text stripped(Strip(value));
  if (header) header->NPHEADERSetField(ev, kFieldEncoding, stripped.str());
  return 0;
}

long MIME::MIMEProcessContentID(Environment* ev, NPHEADER* header, const char* value) noexcept {
  Text stripped(Strip(value));
  if (!header) return 0;
  const char* s = stripped.str();
  if (*s == '<') {
    const char* close = strchr(s + 1, '>');
    size_t n = close ? static_cast<size_t>(close - (s + 1)) : strlen(s + 1);
    Text id(CopyText(s + 1, n));
    header->NPHEADERSetField(ev, kFieldContentId, id.str());
  } else {
    header->NPHEADERSetField(ev, kFieldContentId, s);
  }
  return 0;
}

long MIME::MIMESetContentType(Environment* ev, NPHEADER* header, const char* typeSubtype) noexcept {
  if (!header || !typeSubtype) return 0;
  const char* slash = strchr(typeSubtype, '/');
  if (!slash) {
    // Only a type: it is recorded with an empty subtype.
    Text t(CopyText(typeSubtype, strcspn(typeSubtype, ";")));
    header->NPHEADERSetField(ev, kFieldType, t.str());
    header->NPHEADERSetField(ev, kFieldSubtype, "");
    return 0;
  }
  Text t(CopyText(typeSubtype, static_cast<size_t>(slash - typeSubtype)));
  Text st(CopyText(slash + 1, strcspn(slash + 1, ";")));
  header->NPHEADERSetField(ev, kFieldType, t.str());
  header->NPHEADERSetField(ev, kFieldSubtype, st.str());
  return 0;
}

long MIME::MIMESetContentEncoding(Environment* ev, NPHEADER* header,
                                  const char* encoding) noexcept {
  if (header) header->NPHEADERSetField(ev, kFieldEncoding, encoding);
  return 0;
}

long MIME::MIMESetContentID(Environment* ev, NPHEADER* header, const char* contentId) noexcept {
  if (header) header->NPHEADERSetField(ev, kFieldContentId, contentId);
  return 0;
}

long MIME::MIMECopyObject(Environment* ev, NPHEADER* header, MIME* target) noexcept {
  Text typeSubtype(MIMEQueryContentType(ev, header));
  if (target && typeSubtype.get()) target->MIMESetContentType(ev, header, typeSubtype.get());
  return 0;
}

// ---------------------------------------------------------------------------
// Queries.

namespace {

char* FirstAddress(Environment* ev, NOTE* pNote, long list) noexcept {
  VQOBJ* item = pNote ? pNote->NPHEADERQueryFirstItem(ev, list) : nullptr;
  if (VQADDR* addr = dynamic_cast<VQADDR*>(item)) return addr->VQADDRQueryText(ev);
  return CopyText("<nobody>");
}

}  // namespace

char* MIME::MIMEQueryFrom(Environment* ev) noexcept { return FirstAddress(ev, note, kListFrom); }

char* MIME::MIMEQueryTo(Environment* ev) noexcept { return FirstAddress(ev, note, kListTo); }

char* MIME::MIMEQueryDate(Environment* ev) noexcept {
  if (!note) return nullptr;
  DATETIME dt = {};
  note->NOTEQueryDateTime(ev, kDateKindDateField, &dt);
  char* out = nullptr;
  (void)DateTimeToRFC822(&dt, &out, 0);
  return out;
}

const char* MIME::MIMEQuerySubject(Environment* ev) noexcept {
  return note ? note->NPHEADERQueryField(ev, kFieldSubject) : nullptr;
}

char* MIME::MIMEQueryContentType(Environment* ev, NPHEADER* header) noexcept {
  if (!header) return nullptr;
  const char* type = header->NPHEADERQueryField(ev, kFieldType);
  // No type: the header had no Content-Type, and callers must be able to tell.
  if (!type) return nullptr;
  const char* subtype = header->NPHEADERQueryField(ev, kFieldSubtype);
  if (!subtype) subtype = "";
  size_t size = strlen(type) + strlen(subtype) + 2;
  char* out = static_cast<char*>(malloc(size));
  if (out) snprintf(out, size, "%s/%s", type, subtype);
  return out;
}

const char* MIME::MIMEQueryBoundary(Environment* ev, NPHEADER* header) noexcept {
  if (!header) return nullptr;
  for (VQOBJ* item = header->NPHEADERQueryFirstItem(ev, kListParameters); item;
       item = header->NPHEADERQueryNextItem(ev, kListParameters, item)) {
    AVPSTR* avp = dynamic_cast<AVPSTR*>(item);
    const char* name = avp ? avp->AVPQueryName(ev) : nullptr;
    if (EqualsNoCase(name, "boundary")) return avp->AVPSTRQueryValue(ev);
  }
  return nullptr;
}

const char* MIME::MIMEQueryContentDescription(Environment* ev, NPHEADER* header) noexcept {
  return header ? header->NPHEADERQueryField(ev, kFieldDescription) : nullptr;
}

const char* MIME::MIMEQueryContentEncoding(Environment* ev, NPHEADER* header) noexcept {
  return header ? header->NPHEADERQueryField(ev, kFieldEncoding) : nullptr;
}

const char* MIME::MIMEQueryContentID(Environment* ev, NPHEADER* header) noexcept {
  return header ? header->NPHEADERQueryField(ev, kFieldContentId) : nullptr;
}

NOTE* MIME::MIMEQueryNote(Environment* ev) noexcept {
  (void)ev;
  return note;
}

// ---------------------------------------------------------------------------
// Dump.

void MIME::krtDumpSelf(Environment* ev, long level) noexcept {
  Indent(level);
  krtPrintf("{ MIME Information:\n");
  krtDumpSelfInt(ev, level + 1);
  Indent(level);
  krtPrintf("}");
  krtPutChar('\n');
}

void MIME::krtDumpSelfInt(Environment* ev, long level) noexcept {
  VQOBJ::krtDumpSelfInt(ev, level);
  if (level > kDumpLevelCap) level = kDumpLevelCap;
  Indent(level);
  krtPrintf("//--- MIME instance data:\n");
  Indent(level);
  krtPrintf("Note:         %p\n", static_cast<void*>(note));
}

// ---------------------------------------------------------------------------
// Body-part processing.

namespace {

void* HandleAsPointer(int32_t handle) noexcept {
  return reinterpret_cast<void*>(static_cast<intptr_t>(handle));
}

// Most bytes kept of the file name that a uuencoded part's begin line gives.
constexpr int32_t kUuNameSize = 256;

// Decodes `path` into a new temporary file. Returns its name (a new text), or
// null when no complete decoded copy could be written, or when uuencoded text
// has no begin line (the text is kept as it stands: there is nothing to
// decode); the encoded file is left alone either way. `uuName` (kUuNameSize
// bytes) receives the file name of a begin line.
char* DecodeToTemp(const char* path, codes::Decoding decoding, char* uuName) noexcept {
  int32_t in = FileOpen(path, "r");
  if (in == -1) {
    MIME_LOG(kSource, 4, "MIMEProcessBodyPart: can't open body part file %s, rc=%p", path,
             HandleAsPointer(in));
    return nullptr;
  }
  char* tmp = FileMakeTempName(0, nullptr);
  int32_t out = tmp ? FileOpen(tmp, "wb") : -1;
  if (out == -1) {
    MIME_LOG(kSource, 4, "MIMEProcessBodyPart: can't open unencoded body part file %s, rc=%p",
             OrNull(tmp), HandleAsPointer(out));
    free(tmp);
    FileClose(in);
    return nullptr;
  }
  bool began = true;
  switch (decoding) {
    case codes::Decoding::Base64:
      from64(in, out, nullptr, nullptr, 0);
      break;
    case codes::Decoding::QuotedPrintable:
      fromqp(in, out, nullptr, nullptr);
      break;
    case codes::Decoding::Uuencode:
      began = fromuu(in, out, uuName, kUuNameSize) == 1;
      break;
    case codes::Decoding::None:
      break;
  }
  FileClose(in);
  if (!began) {
    MIME_LOG(kSource, 4,
             "MIMEProcessBodyPart: no begin line in uuencoded body part file %s; kept as it "
             "stands",
             path);
    FileClose(out);
    FileDelete(tmp);
    free(tmp);
    return nullptr;
  }
  // A write that failed (a full disk) leaves a short file, which must not take
  // the place of the encoded one.
  int32_t err = FileError(out);
  int32_t rc = FileClose(out);
  if (err != 0 || rc != 0) {
    MIME_LOG(kSource, 5, "MIMEProcessBodyPart: can't write unencoded body part file %s, rc=%d", tmp,
             err != 0 ? err : rc);
    FileDelete(tmp);
    free(tmp);
    return nullptr;
  }
  return tmp;
}

// Puts the decoded file in the encoded one's place. The store's move replaces
// the destination only once it is complete (a rename, no second copy of the
// bytes), so the encoded file is never lost. Returns true when the part file
// now holds the decoded bytes.
// True when the file lies in this process's temporary directory.
bool InOwnTempDir(const char* path) noexcept {
  const char* temp = FileQueryTempDir();
  char* dir = temp != nullptr ? FileGetPathName(path) : nullptr;
  bool ours = dir != nullptr && FileQueryEqualNames(dir, temp) == 1;
  free(dir);
  return ours;
}

// A move without a store: a rename, or a copy and a removal where the two
// files lie on different file systems. 0, else an error code.
long MoveWithoutStore(const char* from, const char* to) noexcept {
  if (PlatformFaultHit(&PlatformFaults::failStoreCopyNth)) return ENOSPC;
  if (std::rename(from, to) == 0) return 0;
  if (errno != EXDEV) return errno;
  int32_t in = FileOpen(from, "rb");
  if (in == -1) return EIO;
  // The copy goes beside the destination and takes its name once complete.
  std::string beside = to;
  beside += ".part";
  int32_t out = FileOpen(beside.c_str(), "wb");
  long rc = out == -1 ? EIO : 0;
  char buffer[8192];
  for (int32_t n; rc == 0 && (n = FileRead(in, buffer, sizeof buffer, 0)) > 0;)
    if (FileWrite(out, buffer, n) != 0) rc = EIO;
  if (rc == 0 && FileError(in) != 0) rc = EIO;
  FileClose(in);
  if (out != -1 && FileClose(out) != 0 && rc == 0) rc = EIO;
  if (rc == 0 && std::rename(beside.c_str(), to) != 0) rc = errno;
  if (rc != 0) {
    if (out != -1) FileDelete(beside.c_str());
    return rc;
  }
  FileDelete(from);
  return 0;
}

bool ReplaceWithDecoded(Environment* ev, SSESSION* server, const char* decoded,
                        const char* path) noexcept {
  if (FileQueryEqualNames(decoded, path)) return false;
  // Both files are the parse's own, in its temporary directory: nothing of
  // them has to outlive a crash (the note file holds the encoded bytes, and
  // the save makes the part file durable where it joins the store), so a
  // plain rename does, without syncing a file or a directory.
  // The fault plan's store copies count this move as one, as they count the
  // store's move below.
  long ulRC = -1;
  if (InOwnTempDir(decoded) && InOwnTempDir(path)) {
    if (PlatformFaultHit(&PlatformFaults::failStoreCopyNth))
      ulRC = ENOSPC;
    else
      ulRC = std::rename(decoded, path) == 0 ? 0 : errno;
  } else if (const NoteKeeper* keeper = NOTEQueryKeeper();
             keeper != nullptr && keeper->moveFile != nullptr) {
    ulRC = keeper->moveFile(ev, server, decoded, path);
  } else {
    ulRC = MoveWithoutStore(decoded, path);
  }
  if (ulRC == 0) return true;
  MIME_LOG(kSource, 5,
           "MIMEProcessBodyPart: can't copy unencoded body part file=%s into mailstore; "
           "ulRC=%ld",
           decoded, ulRC);
  int32_t rc = FileDelete(decoded);
  if (rc != 0)
    MIME_LOG(kSource, 5,
             "MIMEProcessBodyPart: can't remove temp unencoded body part file; rc=%d, errno=%d", rc,
             errno);
  return ulRC == 0;
}

}  // namespace

long MIME::MIMEProcessBodyPart(Environment* ev, NPDATA* part, const char* bodyPartFile,
                               int32_t announce) noexcept {
  NOTE* pNote = MIMEQueryNote(ev);
  SSESSION* server = pNote ? pNote->VQOBJQuerySession(ev) : nullptr;

  HANDLE* noteHandle = pNote ? pNote->VQOBJQueryHandle(ev) : nullptr;
  const char* noteFile = nullptr;
  if (noteHandle) {
    if (OBJSTATE* state = noteHandle->HANDLEQueryState(ev, 2))
      noteFile = state->OBJSTATEQueryFileName(ev);
  }
  MIME_LOG(kSource, 3, "MIMEProcessBodyPart: full body part file=%s, full note file=%s",
           OrNull(bodyPartFile), OrNull(noteFile));

  if (!part || !bodyPartFile || !pNote) {
    MIME_LOG(kSource, 4,
             "MIMEProcessBodyPart: no part data, body part file or note; pNote=%p, pPartData=%p",
             static_cast<void*>(pNote), static_cast<void*>(part));
    return 0;
  }
  MIMERecordPartNames(ev, part);

  codes::Decoding decoding = codes::Decoding::None;
  const char* encoding = part->NPHEADERQueryField(ev, kFieldEncoding);
  if (!encoding) {
    MIME_LOG(kSource, 4, "MIMEProcessBodyPart: no encoding, assuming 7bit");
    part->NPHEADERSetField(ev, kFieldEncoding, "7bit");
  } else if (const TransferEncoding* e = FindTransferEncoding(encoding)) {
    MIME_LOG(kSource, 3, "%s", e->message);
    decoding = e->decoding;
  } else {
    MIME_LOG(kSource, 4, "MIMEProcessBodyPart: unrecognized encoding=%s, assuming no encoding",
             encoding);
  }

  // The parse decodes a part's text while it copies it from the note, and the
  // part then says that its file holds the decoded bytes. A file that still
  // holds the text as it stood in the message (a stored part whose decoding
  // failed, or a caller's own file) is decoded here into a second file that
  // takes its place.
  // A uuencoded part is always decoded here: only the whole text tells
  // whether it has a begin line, and without one it is kept as it stands.
  // The size of the file that the parse just wrote, unless it is decoded here.
  long writtenSize = 0;
  const bool written = mimeutil::TakePartFileSize(bodyPartFile, &writtenSize);
  if (decoding != codes::Decoding::None && part->NPDATAQueryDecoded(ev) == 0) {
    char uuName[kUuNameSize] = {};
    if (Text decoded(DecodeToTemp(bodyPartFile, decoding, uuName)); decoded.get())
      if (ReplaceWithDecoded(ev, server, decoded.get(), bodyPartFile)) {
        writtenSize = -1;
        part->NPDATASetDecoded(ev, 1);
        // The begin line names the file where the part's header does not.
        const char* named = part->NPDATAQueryAttachmentName(ev);
        if (uuName[0] != '\0' && (named == nullptr || named[0] == '\0'))
          part->NPDATASetAttachmentName(ev, uuName);
      }
  }

  const char* type = part->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = part->NPHEADERQueryField(ev, kFieldSubtype);
  M_INDEX* indexClass = SINDEXNewClass(0, 0);
  INDEX* index = indexClass ? indexClass->INDEXCreate(ev) : nullptr;
  if (!index) {
    MIME_LOG(kSource, 5, "MIMEProcessBodyPart: can't create index for body part file=%s",
             bodyPartFile);
    return 0;
  }
  index->INDEXSetTypeCode(ev, IndexTypeSubType2Code(type ? type : "", subtype ? subtype : ""));
  index->INDEXSetType(ev, type);
  index->INDEXSetSubtype(ev, subtype);
  if (SINDEX* sindex = dynamic_cast<SINDEX*>(index))
    sindex->SINDEXSetFileName(ev, FileQueryBaseName(bodyPartFile));
  index->INDEXSetField(ev, 3, part->NPHEADERQueryField(ev, kFieldContentId));
  uint32_t flags = index->INDEXQueryTypeFlags(ev);
  index->VQOBJSetSession(ev, server);

  noteHandle = pNote->VQOBJQueryHandle(ev);
  MIME_LOG(kSource, 3, "MIMEProcessBodyPart: note handle=%p", static_cast<void*>(noteHandle));
  index->VQOBJSetParentHandle(ev, noteHandle);
  part->VQOBJSetParentHandle(ev, noteHandle);
  long kind = PartHandleKind(flags);

  HANDLE* partHandle = part->VQOBJQueryHandle(ev);
  if (!partHandle && noteHandle) {
    partHandle = noteHandle->HANDLECreatePart(ev, bodyPartFile, kind);
    MIME_LOG(kSource, 3, "MIMEProcessBodyPart: note part new handle=%p",
             static_cast<void*>(partHandle));
    part->VQOBJSetHandle(ev, partHandle);
    part->VQOBJSetParentHandle(ev, noteHandle);
  } else {
    MIME_LOG(kSource, 3, "MIMEProcessBodyPart: note part existing handle=%p",
             static_cast<void*>(partHandle));
  }
  index->VQOBJSetHandle(ev, partHandle);

  long format = part->NPDATAQueryFormat(ev);
  long size = 0;
  long second = 0;
  if (format == 1) {
    const char* name = part->NPDATAQueryFile(ev, nullptr, &second);
    MIME_LOG(kSource, 3, "MIMEProcessBodyPart: body part format=file; name=%s", OrNull(name));
    size = 0;
    if (written && writtenSize >= 0 && name && std::strcmp(name, bodyPartFile) == 0)
      size = writtenSize;
    else if (name)
      part->NPDATAQueryFile(ev, &size, &second);
    index->INDEXSetSize(ev, size);
  } else if (format == 0) {
    part->NPDATASetFileName(ev, bodyPartFile);
    part->NPDATAQueryFile(ev, &size, &second);
    MIME_LOG(kSource, 3, "MIMEProcessBodyPart: body part format=buffer");
    index->INDEXSetSize(ev, size);
  } else {
    MIME_LOG(kSource, 4, "MIMEProcessBodyPart: unknown body part format=%ld", format);
    index->INDEXSetSize(ev, 0);
  }

  if (server) part->VQOBJSetSession(ev, server);
  VQOBJ* partArray[1] = {part};
  VQOBJ* indexArray[1] = {index};
  // A part that its note cannot take (no memory for one more child) stays
  // the caller's, as a part this routine could not index does.
  if (index->VQOBJAddChildren(ev, 1, partArray) != 0 ||
      pNote->VQOBJAddChildren(ev, 1, indexArray) != 0) {
    MIME_LOG(kSource, 5, "MIMEProcessBodyPart: can't add the part of file=%s to its note",
             bodyPartFile);
    index->VQOBJRemoveChildren(ev, 1, partArray);
    krtFree(index);
    return 0;
  }

  if (announce && server)
    if (const NoteKeeper* keeper = NOTEQueryKeeper();
        keeper != nullptr && keeper->announce != nullptr)
      keeper->announce(ev, server, index);

  MIME_LOG(kSource, 3, "MIMEProcessBodyPart: at exit pNote=%p, pBodyPartIndex=%p, pPartData=%p",
           static_cast<void*>(pNote), static_cast<void*>(index), static_cast<void*>(part));
  return 0;
}

}  // namespace mimeburst

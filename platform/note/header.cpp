// Headers and their items: attribute/value items and lists, addresses, headers
// with numbered fields and lists, and the data of note parts.
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "mimeburst/note/note.h"
#include "noteutil.h"

namespace mimeburst {

// ---------------------------------------------------------------------------
AVP::AVP(const char* name) noexcept : name_(noteutil::Dup(name)) {}

AVP::~AVP() { std::free(name_); }

const char* AVP::AVPQueryName(Environment* ev) noexcept {
  (void)ev;
  return name_;
}

long AVP::AVPSetName(Environment* ev, const char* name) noexcept {
  (void)ev;
  return noteutil::Replace(&name_, name) ? 0 : -1;
}

AVPSTR::AVPSTR(const char* name, const char* value) noexcept
    : AVP(name), value_(noteutil::Dup(value)) {}

AVPSTR::~AVPSTR() { std::free(value_); }

const char* AVPSTR::AVPSTRQueryValue(Environment* ev) noexcept {
  (void)ev;
  return value_;
}

long AVPSTR::AVPSTRSetValue(Environment* ev, const char* value) noexcept {
  (void)ev;
  return noteutil::Replace(&value_, value) ? 0 : -1;
}

AVPSTR* M_AVPSTR::AVPSTRCreate(Environment* ev, const char* name, const char* value) noexcept {
  KRTObject* obj = krtNewInstance(ev);
  AVPSTR* item = dynamic_cast<AVPSTR*>(obj);
  if (item == nullptr) {
    krtFree(obj);
    return nullptr;
  }
  // A copy that could not be made must not pass for an item without a value.
  if (item->AVPSetName(ev, name) != 0 || item->AVPSTRSetValue(ev, value) != 0) {
    krtFree(item);
    return nullptr;
  }
  return item;
}

// ---------------------------------------------------------------------------
AVPLIST::~AVPLIST() { AVPLISTClear(nullptr); }

AVP* AVPLIST::AVPLISTFind(Environment* ev, const char* name) noexcept {
  if (name == nullptr) return nullptr;
  for (VQOBJ* it = first_; it != nullptr; it = it->vqListNext) {
    AVP* avp = dynamic_cast<AVP*>(it);
    if (avp == nullptr) continue;
    const char* n = avp->AVPQueryName(ev);
    if (n != nullptr && strcasecmp(n, name) == 0) return avp;
  }
  return nullptr;
}

long AVPLIST::AVPLISTAppend(Environment* ev, VQOBJ* item) noexcept {
  (void)ev;
  if (item == nullptr) return -1;
  // Appending an item twice would make the chain a loop.
  if (item == last_ || item->vqListNext != nullptr) return -1;
  item->vqListNext = nullptr;
  if (last_ == nullptr) {
    first_ = item;
  } else {
    last_->vqListNext = item;
  }
  last_ = item;
  ++count_;
  return 0;
}

void AVPLIST::AVPLISTClear(Environment* ev) noexcept {
  (void)ev;
  VQOBJ* it = first_;
  first_ = last_ = nullptr;
  count_ = 0;
  while (it != nullptr) {
    VQOBJ* next = it->vqListNext;
    it->vqListNext = nullptr;
    krtFree(it);
    it = next;
  }
}

// ---------------------------------------------------------------------------
namespace {

bool Present(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

VQADDR::VQADDR(const char* displayName, const char* local, const char* domain,
               const char* raw) noexcept
    : display_(noteutil::Dup(displayName)),
      local_(noteutil::Dup(local)),
      domain_(noteutil::Dup(domain)),
      raw_(noteutil::Dup(raw)) {}

VQADDR::~VQADDR() {
  std::free(decodedDisplay_);
  std::free(display_);
  std::free(local_);
  std::free(domain_);
  std::free(raw_);
}

char* VQADDR::VQADDRQueryText(Environment* ev) noexcept {
  (void)ev;
  if (!Present(local_)) {
    if (raw_ != nullptr) return noteutil::Dup(raw_);
    return noteutil::Dup(display_ != nullptr ? display_ : "");
  }
  std::size_t localLen = std::strlen(local_);
  std::size_t domainLen = Present(domain_) ? std::strlen(domain_) : 0;
  std::size_t displayLen = Present(display_) ? std::strlen(display_) : 0;
  // Room for the display name with every character escaped, the quotes, " <",
  // '@', '>' and the NUL.
  std::size_t room = 2 * displayLen + localLen + domainLen + 8;
  char* out = static_cast<char*>(std::malloc(room));
  if (out == nullptr) return nullptr;
  char* p = out;
  if (displayLen > 0) {
    *p++ = '"';
    for (const char* s = display_; *s != '\0'; ++s) {
      // A quote or backslash inside the name would end the quoted string.
      if (*s == '"' || *s == '\\') *p++ = '\\';
      *p++ = *s;
    }
    *p++ = '"';
    *p++ = ' ';
    *p++ = '<';
  }
  std::memcpy(p, local_, localLen);
  p += localLen;
  if (domainLen > 0) {
    *p++ = '@';
    std::memcpy(p, domain_, domainLen);
    p += domainLen;
  }
  if (displayLen > 0) *p++ = '>';
  *p = '\0';
  return out;
}

long VQADDR::VQADDRSetDecodedDisplayName(Environment* ev, const char* name) noexcept {
  (void)ev;
  return noteutil::Replace(&decodedDisplay_, name) ? 0 : -1;
}

const char* VQADDR::VQADDRQueryDecodedDisplayName(Environment* ev) noexcept {
  (void)ev;
  return decodedDisplay_;
}

const char* VQADDR::VQADDRQueryDisplayName(Environment* ev) noexcept {
  (void)ev;
  return display_;
}
const char* VQADDR::VQADDRQueryLocal(Environment* ev) noexcept {
  (void)ev;
  return local_;
}
const char* VQADDR::VQADDRQueryDomain(Environment* ev) noexcept {
  (void)ev;
  return domain_;
}
const char* VQADDR::VQADDRQueryRaw(Environment* ev) noexcept {
  (void)ev;
  return raw_;
}

// ---------------------------------------------------------------------------
namespace {

bool FieldOk(long field) { return field >= 0 && field < NPHEADER::kFieldCount; }
bool ListOk(long list) { return list >= 0 && list < NPHEADER::kListCount; }

// A field's text lies in a block of its own behind the field's length and
// capacity (the bytes the block holds for the text and its NUL): a header
// keeps one pointer per field, most of them null in a part's header.
struct FieldHead {
  std::size_t length;
  std::size_t capacity;
};
constexpr std::size_t kFieldHead = sizeof(FieldHead);

FieldHead HeadOf(const char* text) {
  FieldHead h;
  std::memcpy(&h, text - kFieldHead, sizeof h);
  return h;
}

void SetHead(char* text, std::size_t length, std::size_t capacity) {
  const FieldHead h{length, capacity};
  std::memcpy(text - kFieldHead, &h, sizeof h);
}

void FreeField(char* text) {
  if (text != nullptr) std::free(text - kFieldHead);
}

// A new field block with room for `capacity` bytes, or null.
char* NewField(std::size_t capacity) {
  char* block = static_cast<char*>(std::malloc(kFieldHead + capacity));
  return block != nullptr ? block + kFieldHead : nullptr;
}

}  // namespace

namespace {

constexpr const char* kDefectNames[kDefectCount] = {
    "no-close-delimiter",        "no-delimiter",     "boundary-refused", "header-not-ended",
    "base64-skipped-characters", "base64-cut-group", "bare-cr",          "unknown-charset",
};

}  // namespace

const char* DefectName(uint32_t defect) noexcept {
  for (int i = 0; i < kDefectCount; ++i)
    if (defect == (1u << i)) return kDefectNames[i];
  return nullptr;
}

uint32_t DefectFromName(const char* name, size_t length) noexcept {
  if (name == nullptr) return 0;
  for (int i = 0; i < kDefectCount; ++i)
    if (std::strlen(kDefectNames[i]) == length && std::memcmp(kDefectNames[i], name, length) == 0)
      return 1u << i;
  return 0;
}

NPHEADER::~NPHEADER() {
  for (AVPLIST* l : lists_) delete l;
  for (char* f : fields_) FreeField(f);
}

long NPHEADER::NPHEADERSetField(Environment* ev, long field, const char* text) noexcept {
  (void)ev;
  if (!FieldOk(field)) return -1;
  char*& slot = fields_[field];
  if (text == nullptr) {
    FreeField(slot);
    slot = nullptr;
    return 0;
  }
  std::size_t len = std::strlen(text);
  std::size_t capacity = slot != nullptr ? HeadOf(slot).capacity : 0;
  if (capacity < len + 1) {
    // A text that needs more room than the field has is not the field's own.
    char* grown = NewField(len + 1);
    if (grown == nullptr) return -1;  // the old text stays
    FreeField(slot);
    slot = grown;
    capacity = len + 1;
  }
  // memmove: the text may be (part of) the field's own.
  std::memmove(slot, text, len + 1);
  SetHead(slot, len, capacity);
  return 0;
}

long NPHEADER::NPHEADERAppendField(Environment* ev, long field, const char* text) noexcept {
  if (!FieldOk(field)) return -1;
  if (text == nullptr) return 0;
  char*& slot = fields_[field];
  if (slot == nullptr) return NPHEADERSetField(ev, field, text);
  const FieldHead head = HeadOf(slot);
  std::size_t add = std::strlen(text);
  std::size_t have = head.length;
  std::size_t need = have + add + 1;
  std::size_t capacity = head.capacity;
  if (capacity < need) {
    // Doubling keeps many appends linear in the total length. The appended text
    // may lie inside the field itself, so it is taken as an offset.
    const char* base = slot;
    bool inside = text >= base && text < base + capacity;
    std::size_t offset = inside ? static_cast<std::size_t>(text - base) : 0;
    std::size_t grownCapacity = capacity * 2 > need ? capacity * 2 : need;
    char* block = static_cast<char*>(std::realloc(slot - kFieldHead, kFieldHead + grownCapacity));
    if (block == nullptr) return -1;
    slot = block + kFieldHead;
    capacity = grownCapacity;
    if (inside) text = slot + offset;
  }
  std::memmove(slot + have, text, add);
  slot[have + add] = '\0';
  SetHead(slot, have + add, capacity);
  return 0;
}

const char* NPHEADER::NPHEADERQueryField(Environment* ev, long field) noexcept {
  (void)ev;
  return FieldOk(field) ? fields_[field] : nullptr;
}

long NPHEADER::NPHEADERQueryFieldLength(Environment* ev, long field) noexcept {
  (void)ev;
  if (!FieldOk(field) || fields_[field] == nullptr) return 0;
  return static_cast<long>(HeadOf(fields_[field]).length);
}

AVPLIST* NPHEADER::List(long list, bool make) noexcept {
  if (!ListOk(list)) return nullptr;
  if (lists_[list] == nullptr && make) lists_[list] = new (std::nothrow) AVPLIST();
  return lists_[list];
}

long NPHEADER::NPHEADERAddItem(Environment* ev, long list, VQOBJ* item) noexcept {
  if (item == nullptr) return -1;
  AVPLIST* l = List(list, true);
  return l != nullptr ? l->AVPLISTAppend(ev, item) : -1;
}

VQOBJ* NPHEADER::NPHEADERQueryFirstItem(Environment* ev, long list) noexcept {
  AVPLIST* l = List(list, false);
  return l != nullptr ? l->AVPLISTQueryFirst(ev) : nullptr;
}

VQOBJ* NPHEADER::NPHEADERQueryNextItem(Environment* ev, long list, VQOBJ* item) noexcept {
  (void)ev;
  if (!ListOk(list) || item == nullptr) return nullptr;
  return item->vqListNext;
}

int16_t NPHEADER::NPHEADERQueryItemCount(Environment* ev, long list) noexcept {
  AVPLIST* l = List(list, false);
  long n = l != nullptr ? l->AVPLISTQueryCount(ev) : 0;
  return static_cast<int16_t>(n > 32767 ? 32767 : n);
}

AVPLIST* NPHEADER::NPHEADERQueryList(Environment* ev, long list) noexcept {
  (void)ev;
  return List(list, true);
}

// ---------------------------------------------------------------------------
NPDATA::~NPDATA() {
  std::free(data_);
  std::free(section_);
  std::free(disposition_);
  std::free(dispositionType_);
  std::free(attachmentName_);
  if (shapeFields_ != nullptr)
    for (int i = 0; i < kShapeFieldCount; ++i) std::free(shapeFields_[i]);
  std::free(shapeFields_);
}

long NPDATA::NPDATASetData(Environment* ev, long size, const char* data) noexcept {
  (void)ev;
  if (size < 0) return -1;
  if (data == nullptr || size == 0) {
    std::free(data_);
    data_ = nullptr;
    dataSize_ = 0;
    return 0;
  }
  // One byte more than given: a name stored without its NUL still reads as a text.
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, data, static_cast<std::size_t>(size));
  copy[size] = '\0';
  std::free(data_);
  data_ = copy;
  dataSize_ = size;
  return 0;
}

long NPDATA::NPDATASetFormat(Environment* ev, long format) noexcept {
  (void)ev;
  format_ = format;
  return 0;
}

long NPDATA::NPDATAQueryFormat(Environment* ev) noexcept {
  (void)ev;
  return format_;
}

const char* NPDATA::NPDATAQueryFile(Environment* ev, long* size, long* second) noexcept {
  (void)ev;
  if (second != nullptr) *second = 0;
  if (format_ != 1) {
    if (size != nullptr) *size = dataSize_;
    return nullptr;
  }
  if (size != nullptr) {
    *size = 0;
    if (data_ != nullptr) {
      std::string path = noteutil::Normalize(data_);
      struct stat st;
      if (stat(path.c_str(), &st) == 0) *size = static_cast<long>(st.st_size);
    }
  }
  return data_;
}

long NPDATA::NPDATASetFileName(Environment* ev, const char* path) noexcept {
  if (path == nullptr) return -1;
  long rc = NPDATASetData(ev, static_cast<long>(std::strlen(path)) + 1, path);
  if (rc != 0) return rc;
  format_ = 1;
  return 0;
}

const char* NPDATA::NPDATAQueryData(Environment* ev, long* size) noexcept {
  (void)ev;
  if (size != nullptr) *size = dataSize_;
  return data_;
}

long NPDATA::NPDATASetSection(Environment* ev, const char* section) noexcept {
  (void)ev;
  return noteutil::Replace(&section_, section) ? 0 : -1;
}

const char* NPDATA::NPDATAQuerySection(Environment* ev) noexcept {
  (void)ev;
  return section_;
}

long NPDATA::NPDATASetDisposition(Environment* ev, const char* value) noexcept {
  (void)ev;
  return noteutil::Replace(&disposition_, value) ? 0 : -1;
}

const char* NPDATA::NPDATAQueryDisposition(Environment* ev) noexcept {
  (void)ev;
  return disposition_;
}

long NPDATA::NPDATASetDispositionType(Environment* ev, const char* type) noexcept {
  (void)ev;
  return noteutil::Replace(&dispositionType_, type) ? 0 : -1;
}

const char* NPDATA::NPDATAQueryDispositionType(Environment* ev) noexcept {
  (void)ev;
  return dispositionType_;
}

long NPDATA::NPDATASetAttachmentName(Environment* ev, const char* name) noexcept {
  (void)ev;
  return noteutil::Replace(&attachmentName_, name) ? 0 : -1;
}

const char* NPDATA::NPDATAQueryAttachmentName(Environment* ev) noexcept {
  (void)ev;
  return attachmentName_;
}

long NPDATA::NPDATASetEncodedShape(Environment* ev, long long octets, long long crlfOctets,
                                   long long lines) noexcept {
  (void)ev;
  encodedSize_ = octets;
  encodedCrlfSize_ = crlfOctets;
  encodedLines_ = lines;
  return 0;
}

long long NPDATA::NPDATAQueryEncodedSize(Environment* ev) noexcept {
  (void)ev;
  return encodedSize_;
}

long long NPDATA::NPDATAQueryEncodedCrlfSize(Environment* ev) noexcept {
  (void)ev;
  return encodedCrlfSize_;
}

long long NPDATA::NPDATAQueryEncodedLines(Environment* ev) noexcept {
  (void)ev;
  return encodedLines_;
}

long NPDATA::NPDATASetShapeField(Environment* ev, int field, const char* text) noexcept {
  (void)ev;
  if (field < 0 || field >= kShapeFieldCount) return -1;
  if (shapeFields_ == nullptr) {
    if (text == nullptr) return 0;
    shapeFields_ = static_cast<char**>(std::calloc(kShapeFieldCount, sizeof(char*)));
    if (shapeFields_ == nullptr) return -1;
  }
  return noteutil::Replace(&shapeFields_[field], text) ? 0 : -1;
}

const char* NPDATA::NPDATAQueryShapeField(Environment* ev, int field) noexcept {
  (void)ev;
  if (shapeFields_ == nullptr || field < 0 || field >= kShapeFieldCount) return nullptr;
  return shapeFields_[field];
}

}  // namespace mimeburst

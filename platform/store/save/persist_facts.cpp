// What a burst note says of its message beyond what its part headers can say
// as a parse reads them: the store's own field in each part header (the
// part's section, its transfer encoding as received, its parameters, its
// disposition and file name, exactly as recorded) and one line of the note's
// own after the close delimiter (the digest of the bytes it was imported
// from). A parse of the burst note then gives the records of the first save
// back, byte for byte: the note file is the truth, the index its cache.
//
// Every value is written with percent escapes for all but a few plain
// characters, so that the field is ASCII, holds no ';', '"', ':' or blank of
// its own, reads the same however a reader folds or cuts its lines, and can
// be folded anywhere.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mimeburst/store/store.h"
#include "persist_db.h"

namespace mimeburst {

namespace persist {

namespace {

constexpr const char* kFactsVersion = "1";
constexpr std::size_t kMaxFactsLine = 400;  // as the Content-Type line: no reader cuts it
constexpr std::size_t kNoteFactsTail = 4096;

bool PlainFactChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("._~!$&'()*+,=@-", c) != nullptr;
}

std::string Escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (PlainFactChar(c) && c != '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False for a text that this writer did not make: a byte that it escapes, or
// an escape that is not one.
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (PlainFactChar(c) && c != '/') {
      *out += text[i];
    } else {
      return false;
    }
  }
  return true;
}

// The items of a field value: "1; name=value; flag; ..." with every blank and
// line end dropped (a folded field reads as one line).
std::vector<std::string_view> Items(std::string_view value, std::string* squeezed) {
  squeezed->clear();
  for (char c : value)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') *squeezed += c;
  std::vector<std::string_view> items;
  std::string_view rest = *squeezed;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    items.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return items;
}

// Appends "; ITEM" to the field, folding before it where the line would grow
// past the limit, and within it where the item alone is longer than a line.
void AddItem(std::string* field, std::size_t* lineStart, const std::string& item) {
  *field += ";";
  if (field->size() - *lineStart + 1 + item.size() > kMaxFactsLine) {
    *field += "\n\t";
    *lineStart = field->size() - 1;
  } else {
    *field += " ";
  }
  for (std::size_t at = 0; at < item.size();) {
    std::size_t room = kMaxFactsLine - (field->size() - *lineStart);
    if (room == 0 || room > kMaxFactsLine) room = 1;
    const std::size_t n = std::min(room, item.size() - at);
    field->append(item, at, n);
    at += n;
    if (at < item.size()) {
      *field += "\n\t";
      *lineStart = field->size() - 1;
    }
  }
}

// The items of the shape fields (NPDATA::ShapeField), by field.
const char* const kShapeItems[NPDATA::kShapeFieldCount] = {
    "content-disposition", "content-language", "content-location", "content-md5"};

// The shape field of an item's key, or -1.
int ShapeItem(std::string_view key) {
  for (int f = 0; f < NPDATA::kShapeFieldCount; ++f)
    if (key == kShapeItems[f]) return f;
  return -1;
}

// A count of an item: digits only.
bool ReadCount(std::string_view text, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The items of the body as received, where known.
void AddShapeItems(std::string* field, std::size_t* lineStart, long long octets,
                   long long crlfOctets, long long lines, const char* const* shape) {
  if (octets >= 0 && crlfOctets >= 0 && lines >= 0) {
    AddItem(field, lineStart, "octets=" + std::to_string(octets));
    AddItem(field, lineStart, "crlf-octets=" + std::to_string(crlfOctets));
    AddItem(field, lineStart, "lines=" + std::to_string(lines));
  }
  for (int f = 0; f < NPDATA::kShapeFieldCount; ++f)
    if (shape[f] != nullptr)
      AddItem(field, lineStart, std::string(kShapeItems[f]) + "=" + Escaped(shape[f]));
}

// The items of a container's line, by field (kFieldType to kFieldEncoding).
const char* const kContainerFieldItems[kFieldEncoding + 1] = {"type", "subtype", "id",
                                                              "description", "encoding"};

}  // namespace

std::string PartFactsField(const BurstPart& p) {
  std::string field = std::string(kMailStorePartField) + " " + kFactsVersion;
  std::size_t lineStart = 0;
  if (p.section != nullptr) AddItem(&field, &lineStart, "section=" + Escaped(p.section));
  if (p.encoding != nullptr) AddItem(&field, &lineStart, "encoding=" + Escaped(p.encoding));
  if (p.decoded) AddItem(&field, &lineStart, "decoded");
  if (p.dispositionType != nullptr)
    AddItem(&field, &lineStart, "disposition=" + Escaped(p.dispositionType));
  if (p.attachmentName != nullptr) AddItem(&field, &lineStart, "name=" + Escaped(p.attachmentName));
  for (const auto& [name, value] : p.params)
    AddItem(&field, &lineStart, "param=" + Escaped(name) + "/" + Escaped(value));
  AddShapeItems(&field, &lineStart, p.encodedSize, p.encodedCrlfSize, p.encodedLines, p.shape);
  if (p.defects != 0) AddItem(&field, &lineStart, "defects=" + Escaped(DefectNames(p.defects)));
  return field + "\n";
}

std::string DefectNames(uint32_t defects) {
  std::string names;
  for (int i = 0; i < kDefectCount; ++i)
    if ((defects & (1u << i)) != 0) {
      if (!names.empty()) names += ',';
      names += DefectName(1u << i);
    }
  return names;
}

uint32_t DefectsOfNames(std::string_view names) noexcept {
  uint32_t defects = 0;
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t comma = names.find(',', at);
    if (comma == std::string_view::npos) comma = names.size();
    defects |= DefectFromName(names.data() + at, comma - at);
    at = comma + 1;
  }
  return defects;
}

std::vector<ContainerFacts> ContainersOf(Environment* ev, NOTE* note) {
  std::vector<ContainerFacts> out;
  const long n = note->NOTEQueryContainerCount(ev);
  out.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    NPDATA* c = note->NOTEQueryContainer(ev, i);
    if (c == nullptr) continue;
    ContainerFacts& f = out.emplace_back();
    const char* section = c->NPDATAQuerySection(ev);
    f.section = section != nullptr ? section : "";
    for (long k = kFieldType; k <= kFieldEncoding; ++k)
      if (const char* t = c->NPHEADERQueryField(ev, k)) f.fields[k] = t;
    for (VQOBJ* it = c->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
         it = c->NPHEADERQueryNextItem(ev, kListParameters, it)) {
      AVPSTR* a = dynamic_cast<AVPSTR*>(it);
      if (a == nullptr || a->AVPQueryName(ev) == nullptr) continue;
      const char* v = a->AVPSTRQueryValue(ev);
      f.params.emplace_back(a->AVPQueryName(ev), v != nullptr ? v : "");
    }
    for (int k = 0; k < NPDATA::kShapeFieldCount; ++k)
      if (const char* t = c->NPDATAQueryShapeField(ev, k)) f.shape[k] = t;
    f.defects = c->NPHEADERQueryDefects(ev);
  }
  return out;
}

namespace {

std::string ContainerField(const ContainerFacts& c) {
  std::string field = std::string(kMailStoreContainerField) + " " + kFactsVersion;
  std::size_t lineStart = 0;
  AddItem(&field, &lineStart, "section=" + Escaped(c.section));
  for (long k = kFieldType; k <= kFieldEncoding; ++k)
    if (c.fields[k])
      AddItem(&field, &lineStart,
              std::string(kContainerFieldItems[k]) + "=" + Escaped(*c.fields[k]));
  for (const auto& [name, value] : c.params)
    AddItem(&field, &lineStart, "param=" + Escaped(name) + "/" + Escaped(value));
  for (int f = 0; f < NPDATA::kShapeFieldCount; ++f)
    if (c.shape[f])
      AddItem(&field, &lineStart, std::string(kShapeItems[f]) + "=" + Escaped(*c.shape[f]));
  if (c.defects != 0) AddItem(&field, &lineStart, "defects=" + Escaped(DefectNames(c.defects)));
  return field + "\n";
}

// Reads a container's line (its value, after the field name); false when it is
// not one this store writes.
bool ReadContainerField(std::string_view value, ContainerFacts* c) {
  std::string squeezed;
  const std::vector<std::string_view> items = Items(value, &squeezed);
  if (items.empty() || items[0] != kFactsVersion) return false;
  *c = ContainerFacts();
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;  // a flag of a later writer
    const std::string_view key = item.substr(0, eq);
    const std::string_view raw = item.substr(eq + 1);
    std::string text;
    if (key == "param") {
      const std::size_t slash = raw.find('/');
      std::string n, v;
      if (slash == std::string_view::npos || !Unescape(raw.substr(0, slash), &n) ||
          !Unescape(raw.substr(slash + 1), &v))
        return false;
      c->params.emplace_back(std::move(n), std::move(v));
      continue;
    }
    if (!Unescape(raw, &text)) return false;
    if (key == "section") {
      c->section = std::move(text);
      continue;
    }
    if (key == "defects") {
      c->defects = DefectsOfNames(text);
      continue;
    }
    for (long k = kFieldType; k <= kFieldEncoding; ++k)
      if (key == kContainerFieldItems[k]) c->fields[k] = text;
    if (const int f = ShapeItem(key); f >= 0) c->shape[f] = std::move(text);
  }
  return true;
}

}  // namespace

std::string NoteFactsLine(const NoteFacts& f) {
  std::string lines;
  for (const ContainerFacts& c : f.containers) lines += ContainerField(c);
  std::string line = std::string(kMailStoreNoteField) + " " + kFactsVersion;
  if (!f.sha256.empty()) {
    line += "; sha256=" + Escaped(f.sha256);
    line += "; size=" + std::to_string(f.size);
  }
  if (f.olderForm) line += "; older-form";
  if (f.defects != 0) line += "; defects=" + Escaped(DefectNames(f.defects));
  return lines + line + "\n";
}

namespace {

bool StartsWithName(std::string_view line, const char* name) {
  const std::size_t n = std::strlen(name);
  return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

// The store's lines after the close delimiter, in `tail` (the end of the note
// file; `whole`: from its start): the containers' fields and, last, the
// note's own line. 1 read, 0 none there, -1 the tail is too short to tell.
int ReadTail(std::string_view tail, bool whole, NoteFacts* facts) {
  if (tail.empty() || tail.back() != '\n') return 0;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < tail.size();) {
    const std::size_t nl = tail.find('\n', at);
    lines.push_back(tail.substr(at, nl - at));
    at = nl + 1;
  }
  // The first line of a tail that does not start the file may be cut.
  const std::size_t first = whole ? 0 : 1;
  if (lines.size() < first + 2) return whole ? 0 : -1;
  const std::string_view noteLine = lines.back();
  if (!StartsWithName(noteLine, kMailStoreNoteField)) return 0;
  std::size_t k = lines.size() - 1;  // the first line of the store's own
  while (k > first) {
    const std::string_view l = lines[k - 1];
    if (!l.empty() && (l[0] == '\t' || l[0] == ' ')) {
      --k;
    } else if (StartsWithName(l, kMailStoreContainerField)) {
      --k;
    } else {
      break;
    }
  }
  if (k == first) return whole ? 0 : -1;
  const std::string_view close = lines[k - 1];
  if (close.size() < 4 || close.substr(0, 2) != "--" || close.substr(close.size() - 2) != "--")
    return 0;
  NoteFacts read;
  // The containers' fields, each with its continuation lines.
  for (std::size_t i = k; i + 1 < lines.size();) {
    std::string value(lines[i].substr(std::strlen(kMailStoreContainerField)));
    for (++i;
         i + 1 < lines.size() && !lines[i].empty() && (lines[i][0] == '\t' || lines[i][0] == ' ');
         ++i)
      value.append(lines[i]);
    ContainerFacts c;
    if (!ReadContainerField(value, &c)) return 0;
    read.containers.push_back(std::move(c));
  }
  std::string squeezed;
  const std::vector<std::string_view> items =
      Items(noteLine.substr(std::strlen(kMailStoreNoteField)), &squeezed);
  if (items.empty() || items[0] != kFactsVersion) return 0;
  bool haveSize = false;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    std::string value;
    if (eq != std::string_view::npos && !Unescape(item.substr(eq + 1), &value)) return 0;
    if (key == "sha256" && eq != std::string_view::npos) {
      read.sha256 = value;
    } else if (key == "size" && eq != std::string_view::npos) {
      char* endp = nullptr;
      read.size = std::strtoll(value.c_str(), &endp, 10);
      haveSize = endp != value.c_str() && *endp == '\0' && read.size >= 0;
    } else if (key == "older-form" && eq == std::string_view::npos) {
      read.olderForm = true;
    } else if (key == "defects" && eq != std::string_view::npos) {
      read.defects = DefectsOfNames(value);
    }
    // Items of a later writer that this one does not know are passed over.
  }
  if (!read.sha256.empty() && !haveSize) read.sha256.clear();
  *facts = std::move(read);
  return 1;
}

}  // namespace

bool ReadNoteFacts(const std::string& noteFile, NoteFacts* facts) {
  *facts = NoteFacts();
  std::FILE* f = std::fopen(noteFile.c_str(), "rb");
  if (f == nullptr) return false;
  int found = 0;
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  // The lines of the store's own are read from the end; a note of many
  // containers needs more of it.
  for (long window = static_cast<long>(kNoteFactsTail); end >= 0; window *= 2) {
    const long from = end > window ? end - window : 0;
    std::string tail;
    if (std::fseek(f, from, SEEK_SET) != 0) break;
    tail.resize(static_cast<std::size_t>(end - from));
    tail.resize(std::fread(tail.data(), 1, tail.size(), f));
    found = ReadTail(tail, from == 0, facts);
    if (found >= 0 || from == 0 || window > (static_cast<long>(1) << 28)) break;
  }
  std::fclose(f);
  if (found != 1) *facts = NoteFacts();
  return found == 1;
}

}  // namespace persist

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Replaces list 0 of the part by these parameters, in order.
bool SetParameters(Environment* ev, NPHEADER* part, const Params& params) {
  AVPLIST* list = part->NPHEADERQueryList(ev, kListParameters);
  M_AVPSTR* cls = AVPSTRNewClass(0, 0);
  if (cls == nullptr) return false;
  if (list != nullptr) list->AVPLISTClear(ev);
  for (const auto& [name, value] : params) {
    AVPSTR* item = cls->AVPSTRCreate(ev, name.c_str(), value.c_str());
    if (item == nullptr) return false;
    if (part->NPHEADERAddItem(ev, kListParameters, item) != 0) {
      krtFree(item);
      return false;
    }
  }
  return true;
}

// The header's parameters but the first filename parameter that names the
// part's file: the store's, not the message's.
long DropStoreFileName(Environment* ev, NPDATA* part, const char* fileName) {
  Params params;
  bool dropped = false;
  for (VQOBJ* it = part->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = part->NPHEADERQueryNextItem(ev, kListParameters, it)) {
    AVPSTR* a = dynamic_cast<AVPSTR*>(it);
    if (a == nullptr || a->AVPQueryName(ev) == nullptr) continue;
    const char* v = a->AVPSTRQueryValue(ev);
    if (!dropped && strcasecmp(a->AVPQueryName(ev), "filename") == 0 && fileName != nullptr &&
        v != nullptr && std::strcmp(v, fileName) == 0) {
      dropped = true;
      continue;
    }
    params.emplace_back(a->AVPQueryName(ev), v != nullptr ? v : "");
  }
  return !dropped || SetParameters(ev, part, params) ? 0 : -1;
}

// A part as the store's field records it.
struct PartFacts {
  const char* section = nullptr;  // into `texts`, or null: none recorded
  const char* encoding = nullptr;
  const char* disposition = nullptr;
  const char* name = nullptr;
  bool decoded = false;
  Params params;
  std::vector<std::string> texts;
  long long octets = -1, crlfOctets = -1, lines = -1;
  std::optional<std::string> shape[NPDATA::kShapeFieldCount];
  uint32_t defects = 0;
};

// False when the value is not one this store writes.
bool ReadPartFacts(const char* value, PartFacts* f) {
  std::string squeezed;
  const std::vector<std::string_view> items = persist::Items(value, &squeezed);
  if (items.empty() || items[0] != persist::kFactsVersion) return false;
  enum { kSection, kEncoding, kDisposition, kName, kTexts };
  f->texts.assign(kTexts, std::string());
  bool have[kTexts] = {};
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    if (eq == std::string_view::npos) {
      if (key == "decoded") f->decoded = true;
      continue;  // a flag of a later writer that this one does not know
    }
    const std::string_view raw = item.substr(eq + 1);
    long long* count = key == "octets"        ? &f->octets
                       : key == "crlf-octets" ? &f->crlfOctets
                       : key == "lines"       ? &f->lines
                                              : nullptr;
    if (count != nullptr) {
      if (!persist::ReadCount(raw, count)) return false;
      continue;
    }
    if (const int shape = persist::ShapeItem(key); shape >= 0) {
      std::string text;
      if (!persist::Unescape(raw, &text)) return false;
      f->shape[shape] = std::move(text);
      continue;
    }
    if (key == "defects") {
      std::string names;
      if (!persist::Unescape(raw, &names)) return false;
      f->defects = persist::DefectsOfNames(names);
      continue;
    }
    int slot = -1;
    if (key == "section") slot = kSection;
    if (key == "encoding") slot = kEncoding;
    if (key == "disposition") slot = kDisposition;
    if (key == "name") slot = kName;
    if (slot >= 0) {
      if (!persist::Unescape(raw, &f->texts[static_cast<std::size_t>(slot)])) return false;
      have[slot] = true;
    } else if (key == "param") {
      const std::size_t slash = raw.find('/');
      std::string n, v;
      if (slash == std::string_view::npos || !persist::Unescape(raw.substr(0, slash), &n) ||
          !persist::Unescape(raw.substr(slash + 1), &v))
        return false;
      f->params.emplace_back(std::move(n), std::move(v));
    }
  }
  auto text = [&](int slot) {
    return have[slot] ? f->texts[static_cast<std::size_t>(slot)].c_str() : nullptr;
  };
  f->section = text(kSection);
  f->encoding = text(kEncoding);
  f->disposition = text(kDisposition);
  f->name = text(kName);
  return true;
}

}  // namespace

long MailStoreRestorePart(Environment* ev, NPDATA* part, const char* fileName,
                          const char* facts) noexcept {
  if (part == nullptr) return -1;
  PartFacts f;
  if (facts == nullptr || !ReadPartFacts(facts, &f)) {
    // A note file of the older form: its parameters are those of the header,
    // but for the store's name of the part file.
    if (DropStoreFileName(ev, part, fileName) != 0) return -1;
    return facts == nullptr ? 0 : -1;
  }
  if (!SetParameters(ev, part, f.params)) return -1;
  part->NPHEADERSetField(ev, kFieldEncoding, f.encoding);
  part->NPDATASetDecoded(ev, f.decoded ? 1 : 0);
  if (f.section != nullptr && part->NPDATASetSection(ev, f.section) != 0) return -1;
  // The names as recorded: the Content-Disposition text of the header is not
  // read for them again.
  part->NPDATASetDisposition(ev, nullptr);
  if (part->NPDATASetDispositionType(ev, f.disposition) != 0 ||
      part->NPDATASetAttachmentName(ev, f.name) != 0)
    return -1;
  // The body as received: all three counts, or none (a note of an older
  // writer).
  const bool counted = f.octets >= 0 && f.crlfOctets >= 0 && f.lines >= 0;
  part->NPDATASetEncodedShape(ev, counted ? f.octets : -1, counted ? f.crlfOctets : -1,
                              counted ? f.lines : -1);
  for (int k = 0; k < NPDATA::kShapeFieldCount; ++k)
    if (part->NPDATASetShapeField(ev, k, f.shape[k] ? f.shape[k]->c_str() : nullptr) != 0)
      return -1;
  part->NPHEADERSetDefects(ev, f.defects);
  return 1;
}

}  // namespace mimeburst

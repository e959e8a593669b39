/*
 * Turns a note object into an ordered JSON manifest, and that manifest into a short text table.
 * NoteManifest walks the note's header, its address lists and its index children, and its helpers
 * pass header bytes through TextOrNull so that they reach the JSON as valid UTF-8 or null.
 * DumpLine and ReadableSummary then work from the JSON alone and never go back to the note. The
 * keys and shapes written by the first half are therefore a contract with the second: a key
 * renamed in NoteManifest or in the field tables has to be renamed in ReadableSummary too.
 */
#include "manifest.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mimeburst/base/base.h"

using namespace mimeburst;

namespace mimeburst {

namespace {

// Text fields of a note and of a part, by the manifest's key.
struct FieldKey {
  const char* key;
  long field;
};
// The order here is the order of the keys in the output. "type" has to stay ahead of "subtype",
// because NoteManifest builds mime_type from both as soon as it reaches the subtype.
constexpr FieldKey kNoteFields[] = {
    {"type", kFieldType},
    {"subtype", kFieldSubtype},
    {"content_id", kFieldContentId},
    {"description", kFieldDescription},
    {"encoding", kFieldEncoding},
    {"subject", kFieldSubject},
    {"sensitivity", kFieldSensitivity},
    {"importance", kFieldImportance},
    {"unknown_fields", kFieldUnknown},
    {"full_header", kFieldFullHeader},
};
// PartOf depends on "type" coming before "subtype" in the same way.
constexpr FieldKey kPartFields[] = {
    {"type", kFieldType},
    {"subtype", kFieldSubtype},
    {"encoding", kFieldEncoding},
    {"content_id", kFieldContentId},
    {"description", kFieldDescription},
};
struct ListKey {
  const char* key;
  long list;
};
constexpr ListKey kAddressLists[] = {
    {"from", kListFrom},        {"to", kListTo}, {"cc", kListCc}, {"bcc", kListBcc},
    {"reply_to", kListReplyTo},
};

// Writes one or two bytes, which is enough for codes up to 0x7FF; BytesToUtf8 passes single bytes,
// so at most 0xFF. For 0xE9 the upper bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 | 0x29
// = 0xA9.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Gives [name, value] pairs and not an object, so that repeated names and the order of the header
// both survive. An item that is an AVP but not an AVPSTR keeps its name and gets a null value.
Json ParamList(Environment* ev, NPHEADER* header) {
  Json params = Json::array();
  for (VQOBJ* item = header->NPHEADERQueryFirstItem(ev, kListParameters); item;
       item = header->NPHEADERQueryNextItem(ev, kListParameters, item)) {
    auto* avp = dynamic_cast<AVP*>(item);
    if (!avp) continue;
    auto* str = dynamic_cast<AVPSTR*>(avp);
    params.push_back(Json::array({TextOrNull(avp->AVPQueryName(ev)),
                                  TextOrNull(str ? str->AVPSTRQueryValue(ev) : nullptr)}));
  }
  return params;
}

Json AddressList(Environment* ev, NPHEADER* header, long list) {
  Json out = Json::array();
  for (VQOBJ* item = header->NPHEADERQueryFirstItem(ev, list); item;
       item = header->NPHEADERQueryNextItem(ev, list, item)) {
    auto* addr = dynamic_cast<VQADDR*>(item);
    if (!addr) continue;
    char* text = addr->VQADDRQueryText(ev);
    out.push_back(TextOrNull(text));
    // The text is released here by the caller, so it must be turned into a Json string, which
    // holds its own copy, before this line.
    free(text);
  }
  return out;
}

// The decoded display names of a list, one per address in the order of the
// list (null for an address without a display name).
Json DecodedNames(Environment* ev, NPHEADER* header, long list) {
  Json out = Json::array();
  for (VQOBJ* item = header->NPHEADERQueryFirstItem(ev, list); item;
       item = header->NPHEADERQueryNextItem(ev, list, item)) {
    auto* addr = dynamic_cast<VQADDR*>(item);
    // The same test as in AddressList: entry i here belongs to entry i there only while both skip
    // the same items.
    if (!addr) continue;
    out.push_back(TextOrNull(addr->VQADDRQueryDecodedDisplayName(ev)));
  }
  return out;
}

Json DateOf(Environment* ev, NOTE* note) {
  // Zeroed, as is the text pointer below, because the results of both calls are ignored: with no
  // text set, the date becomes null and free(nullptr) does nothing.
  DATETIME dt = {};
  (void)note->NOTEQueryDateTime(ev, kDateKindDateField, &dt);
  char* text = nullptr;
  (void)DateTimeToRFC822(&dt, &text, 0);
  Json j = TextOrNull(text);
  free(text);
  return j;
}

// "type/subtype" in lower case (ASCII letters), for a match that the case of
// a type as written does not defeat; null without a type.
Json MimeType(const Json& type, const Json& subtype) {
  // A type without a subtype still gives a string with the slash: "Text" and null become "text/".
  if (!type.is_string()) return nullptr;
  std::string t = type.get<std::string>() + "/" +
                  (subtype.is_string() ? subtype.get<std::string>() : std::string());
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// What the parse repaired (MessageDefect bits), by name.
Json DefectList(uint32_t defects) {
  Json list = Json::array();
  // Names come out from the lowest bit up: 0x5 gives the names of bits 0 and 2. Bits from
  // kDefectCount upward are left out.
  for (int i = 0; i < kDefectCount; ++i)
    if ((defects & (1u << i)) != 0) list.push_back(DefectName(1u << i));
  return list;
}

// A part's keys in the manifest's order; mime_type and the params come after
// the subtype.
Json PartOf(Environment* ev, INDEX* index, NPDATA* data) {
  Json part = Json::object();
  for (const auto& f : kPartFields) {
    part[f.key] = TextOrNull(data->NPHEADERQueryField(ev, f.field));
    // From here on both "type" and "subtype" exist in the object, so the lookups for MimeType
    // insert nothing.
    if (f.field != kFieldSubtype) continue;
    part["mime_type"] = MimeType(part["type"], part["subtype"]);
    part["params"] = ParamList(ev, data);
  }
  long size = 0;
  long second = 0;
  // This first call only tells whether the part has a file, hence the null for the size; the size
  // is asked of the data below only when there is none.
  const char* file = data->NPDATAQueryFile(ev, nullptr, &second);
  // A part file's size is the one its index holds, which the parse or the
  // save took of that file: no look at the file for each part.
  if (file != nullptr)
    size = index->INDEXQuerySize(ev);
  else
    (void)data->NPDATAQueryFile(ev, &size, &second);
  part["file"] = TextOrNull(file);
  part["size"] = size;
  part["section"] = TextOrNull(data->NPDATAQuerySection(ev));
  part["disposition"] = TextOrNull(data->NPDATAQueryDispositionType(ev));
  part["filename"] = TextOrNull(data->NPDATAQueryAttachmentName(ev));
  part["defects"] = DefectList(data->NPHEADERQueryDefects(ev));
  return part;
}

// A missing key, a null and a value that is not a string all read as "", so ReadableSummary can
// treat them alike as nothing to show.
std::string Field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

bool IsValidUtf8(const char* bytes, std::size_t length) noexcept {
  return QrlStrIsUtf8(bytes, length);
}

std::string BytesToUtf8(const char* bytes) {
  if (!bytes) return std::string();
  std::size_t n = strlen(bytes);
  // The choice is made for the text as a whole: a single invalid byte sends all of it through the
  // byte-by-byte path. C3 A9 alone stays one character, but C3 A9 FF becomes three, U+00C3, U+00A9
  // and U+00FF.
  if (IsValidUtf8(bytes, n)) return std::string(bytes, n);
  std::string out;
  out.reserve(n * 2);
  // Without the cast to unsigned char, a byte above 0x7F would turn negative where char is signed
  // and then become a huge code.
  for (std::size_t i = 0; i < n; ++i) AppendUtf8(out, static_cast<unsigned char>(bytes[i]));
  return out;
}

Json TextOrNull(const char* bytes) {
  if (!bytes) return Json(nullptr);
  return Json(BytesToUtf8(bytes));
}

// maxLength counts bytes of the input, not of the result: an escaped control character takes four
// bytes, and a cut text gets "..." on top. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// readable.
std::string Printable(const char* bytes, std::size_t maxLength) {
  std::string out;
  if (!bytes) return out;
  std::size_t n = strlen(bytes);
  bool cut = n > maxLength;
  if (cut) n = maxLength;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (cut) out += "...";
  return out;
}

std::string NoteFileOf(Environment* ev, NOTE* note) {
  HANDLE* h = note ? note->VQOBJQueryHandle(ev) : nullptr;
  const char* name = h ? h->HANDLEQueryFileName(ev) : nullptr;
  return name ? std::string(name) : std::string();
}

Json NoteManifest(Environment* ev, NOTE* note, const NoteOrigin& origin) {
  // The Json type keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  Json j = Json::object();
  j["input"] = BytesToUtf8(origin.input.c_str());
  if (origin.mboxIndex > 0) j["mbox_index"] = origin.mboxIndex;
  j["note_file"] = BytesToUtf8(origin.noteFile.c_str());
  j["result"] = origin.result;
  j["valid"] = origin.valid;
  if (!origin.valid && !origin.invalidReason.empty())
    j["invalid_reason"] = BytesToUtf8(origin.invalidReason.c_str());

  Json n = Json::object();
  // The note as its records keep it: a note of one part took that part's
  // type and charset after the parse, its records keep its header's.
  const char* header[3] = {};
  const bool kept = note->NOTEQueryHeaderType(ev, &header[0], &header[1], &header[2]);
  for (const auto& f : kNoteFields) {
    const char* text = note->NPHEADERQueryField(ev, f.field);
    // The field constant doubles as the index into header, so kFieldType and kFieldSubtype must
    // match the places of the first two outputs above. A null there replaces the field's own text
    // and comes out as null.
    if (kept && (f.field == kFieldType || f.field == kFieldSubtype)) text = header[f.field];
    n[f.key] = TextOrNull(text);
    if (f.field != kFieldSubtype) continue;
    n["mime_type"] = MimeType(n["type"], n["subtype"]);
    n["params"] = ParamList(ev, note);
    if (!kept) continue;
    for (auto it = n["params"].begin(); it != n["params"].end(); ++it) {
      // A parameter name can be null, and get<std::string>() would throw on it, so the type is
      // tested first. The comparison ignores case, so "Charset" matches as well.
      if (!(*it)[0].is_string() || strcasecmp((*it)[0].get<std::string>().c_str(), "charset") != 0)
        continue;
      if (header[2] == nullptr) {
        // Erasing invalidates the iterator; the break after this branch is what keeps the loop
        // from using it again. Only the first charset entry is changed or removed, and none is
        // added when the list has none.
        n["params"].erase(it);
      } else {
        (*it)[1] = BytesToUtf8(header[2]);
      }
      break;
    }
  }
  n["flags"] = note->NOTEQueryFlags(ev);
  if (note->NOTEQueryOlderForm(ev) != 0) n["older_form"] = true;
  n["date"] = DateOf(ev, note);
  for (const auto& l : kAddressLists) n[l.key] = AddressList(ev, note, l.list);
  Json decoded = Json::object();
  decoded["subject"] = TextOrNull(note->NOTEQueryDecodedSubject(ev));
  for (const auto& l : kAddressLists) decoded[l.key] = DecodedNames(ev, note, l.list);
  n["decoded"] = std::move(decoded);
  n["defects"] = DefectList(note->NPHEADERQueryDefects(ev));
  j["note"] = std::move(n);

  Json parts = Json::array();
  long children = note->VQOBJQueryChildCount(ev);
  for (long i = 0; i < children; ++i) {
    // A part is an INDEX child whose first child is an NPDATA. Other children are skipped, so
    // "parts" can be shorter than the child count.
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    if (!index) continue;
    auto* data = dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev));
    if (!data) continue;
    parts.push_back(PartOf(ev, index, data));
  }
  j["parts"] = std::move(parts);
  return j;
}

std::string DumpLine(const Json& j) {
  // Every text went through BytesToUtf8; replace is only a guard so that the
  // writer can never throw.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Expects a manifest as NoteManifest builds it: "note", "parts", "valid" and the address lists are
// read through a const reference, where operator[] on an absent key is undefined behaviour. Keys
// that may be absent are tested with contains or read through Field.
std::string ReadableSummary(const Json& m) {
  std::string out;
  const Json& n = m["note"];
  auto line = [&](const char* label, const std::string& value) {
    // An empty value drops the whole line, so a note without cc shows no cc label.
    if (value.empty()) return;
    char head[16];
    snprintf(head, sizeof head, "  %-9s", label);
    out += head;
    out += value;
    out += '\n';
  };
  // Each address is escaped and cut on its own, so one very long address does not push out those
  // after it.
  auto list = [&](const char* key) {
    std::string joined;
    for (const auto& a : n[key]) {
      if (!a.is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += Printable(a.get<std::string>().c_str());
    }
    return joined;
  };

  std::string head = Printable(Field(m, "input").c_str(), 400);
  if (m.contains("mbox_index")) head += ", message " + std::to_string(m["mbox_index"].get<long>());
  head += " -> " + Printable(Field(m, "note_file").c_str(), 400);
  long count = m["parts"].size();
  // An invalid note gets this one line and no table, with a general reason when the manifest has
  // none.
  if (!m["valid"].get<bool>()) {
    std::string reason = Field(m, "invalid_reason");
    out += head + ": invalid note" +
           (reason.empty() ? " (its header was not accepted)" : ": " + Printable(reason.c_str())) +
           "\n";
    return out;
  }
  char tail[64];
  snprintf(tail, sizeof tail, ": %ld part%s\n", count, count == 1 ? "" : "s");
  out += head + tail;
  line("from", list("from"));
  line("to", list("to"));
  line("cc", list("cc"));
  line("date", Field(n, "date"));
  // The subject as a reader sees it: decoded where it holds encoded words.
  std::string subject = Field(n, "subject");
  // The raw subject stays in use when the decoded one is null or empty.
  if (n.contains("decoded")) {
    std::string shown = Field(n["decoded"], "subject");
    if (!shown.empty()) subject = shown;
  }
  line("subject", Printable(subject.c_str()));
  std::string type = Field(n, "type");
  if (!type.empty()) line("type", Printable((type + "/" + Field(n, "subtype")).c_str()));
  // Numbers the entries of "parts" from 1; since NoteManifest skips some children, this is not a
  // child index of the note.
  int i = 0;
  for (const auto& p : m["parts"]) {
    ++i;
    std::string t = Printable((Field(p, "type") + "/" + Field(p, "subtype")).c_str(), 60);
    std::string file = Field(p, "file");
    // Only the last path component is shown: "a/b/c.dat" becomes "c.dat", and a name without a
    // slash stays whole.
    std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    char buf[160];
    snprintf(buf, sizeof buf, "  part %-4d%-28s %10lld bytes  ", i, t.c_str(),
             static_cast<long long>(p["size"].get<long>()));
    out += buf;
    out += Printable(file.c_str());
    std::string disposition = Field(p, "disposition");
    std::string name = Field(p, "filename");
    if (!disposition.empty()) out += "  " + Printable(disposition.c_str(), 40);
    if (!name.empty()) out += "  \"" + Printable(name.c_str()) + "\"";
    out += '\n';
  }
  return out;
}

}  // namespace mimeburst

// The tree of a stored note, printed.
#include "tree.h"

#include <strings.h>

namespace mimeburst {

namespace {

// Only an absent text is replaced; one that is present but empty stays empty.
const char* Or(const StoreText& t, const char* other) { return t ? t->c_str() : other; }

// Writes a node before its children, so the outline runs in tree order with two more spaces per
// level.
void Outline(const StoreTreePart& p, int depth, std::string* out) {
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  line += p.section.empty() ? std::string("-") : Printable(p.section.c_str(), 80);
  line += "  " + Printable(p.type.c_str(), 80) + "/" + Printable(p.subtype.c_str(), 80);
  if (p.container) {
    // Of a container's parameters only the boundary is shown, its name matched in any letter case.
    for (const auto& [name, value] : p.params)
      if (strcasecmp(name.c_str(), "boundary") == 0)
        line += "  boundary=" + Printable(value.c_str(), 80);
  } else {
    // A negative size means it is not known and leaves out both octets and lines; 0 is printed.
    if (p.encodedCrlfSize >= 0) {
      line += "  " + std::to_string(p.encodedCrlfSize) + " octets";
      line += ", " + std::to_string(p.encodedLines) + " lines";
    }
    // 7bit is what MIME assumes when no encoding is given; NodeJson gives null there instead.
    line += "  " + Printable(Or(p.encoding, "7bit"), 40);
    if (p.filename) line += "  \"" + Printable(p.filename->c_str(), 120) + "\"";
    if (!p.file.empty()) line += "  " + Printable(p.file.c_str(), 120);
  }
  *out += line + "\n";
  for (const StoreTreePart& c : p.children) Outline(c, depth + 1, out);
}

Json NodeJson(const StoreTreePart& p) {
  Json j = Json::object();
  j["section"] = p.section.empty() ? Json(nullptr) : TextOrNull(p.section.c_str());
  j["type"] = BytesToUtf8(p.type.c_str());
  j["subtype"] = BytesToUtf8(p.subtype.c_str());
  // An array of pairs keeps the parameters in order, and a name that came twice would keep both
  // values.
  Json params = Json::array();
  for (const auto& [name, value] : p.params)
    params.push_back(Json::array({BytesToUtf8(name.c_str()), BytesToUtf8(value.c_str())}));
  j["params"] = params;
  if (p.container) {
    Json parts = Json::array();
    for (const StoreTreePart& c : p.children) parts.push_back(NodeJson(c));
    j["parts"] = parts;
    // A container ends here, so "parts" appears only on containers and the keys below only on
    // leaves.
    return j;
  }
  j["encoding"] = TextOrNull(p.encoding ? p.encoding->c_str() : nullptr);
  j["size"] = p.encodedCrlfSize >= 0 ? Json(p.encodedCrlfSize) : Json(nullptr);
  j["lines"] = p.encodedLines >= 0 ? Json(p.encodedLines) : Json(nullptr);
  j["file"] = p.file.empty() ? Json(nullptr) : TextOrNull(p.file.c_str());
  j["filename"] = TextOrNull(p.filename ? p.filename->c_str() : nullptr);
  return j;
}

}  // namespace

std::string TreeOutline(const StoreTree& tree) {
  std::string out;
  Outline(tree.body, 0, &out);
  return out;
}

Json TreeJson(const StoreTree& tree) {
  Json j = Json::object();
  j["id"] = tree.id;
  j["tree"] = NodeJson(tree.body);
  // JSON strings must be UTF-8, so both IMAP texts pass through BytesToUtf8, as the types in
  // NodeJson do.
  j["bodystructure"] = BytesToUtf8(MailStoreBodyStructure(tree).c_str());
  j["envelope"] = BytesToUtf8(MailStoreEnvelope(tree).c_str());
  return j;
}

}  // namespace mimeburst

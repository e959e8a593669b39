#include "PARTNAMES.h"

#include <strings.h>

#include <cctype>
#include <new>
#include <string_view>
#include <vector>

#include "WORDS.h"
#include "mimeutil.h"

namespace mimeburst {

namespace {

constexpr std::string_view kDispositionName = "content-disposition:";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

long MIMERecordPartNames(Environment* ev, NPDATA* part) noexcept {
  if (part == nullptr) return 0;
  // A stored part whose store gave it the names as recorded has no
  // Content-Disposition text of its own to read them from again.
  if (part->NPDATAQueryDisposition(ev) == nullptr &&
      (part->NPDATAQueryDispositionType(ev) != nullptr ||
       part->NPDATAQueryAttachmentName(ev) != nullptr))
    return 0;
  MIME_TRY {
    std::vector<mimewords::Parameter> disposition;
    std::string_view type;
    const char* value = part->NPDATAQueryDisposition(ev);
    std::string lower;
    if (value != nullptr) {
      if (!mimewords::SplitParameters(value, type, disposition)) return -1;
      lower.assign(type);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The Content-Type parameters as the part holds them: their values have
    // lost their quotes already, which ParameterValue reads the same.
    std::vector<mimewords::Parameter> contentType;
    for (VQOBJ* it = part->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
         it = part->NPHEADERQueryNextItem(ev, kListParameters, it)) {
      auto* avp = dynamic_cast<AVPSTR*>(it);
      if (avp == nullptr || avp->AVPQueryName(ev) == nullptr) continue;
      const char* v = avp->AVPSTRQueryValue(ev);
      contentType.push_back({avp->AVPQueryName(ev), v != nullptr ? v : ""});
    }
    std::string name;
    bool haveName = mimewords::AttachmentFileName(disposition, contentType, name);
    if (part->NPDATASetDispositionType(ev, value != nullptr ? lower.c_str() : nullptr) != 0 ||
        part->NPDATASetAttachmentName(ev, haveName ? name.c_str() : nullptr) != 0) {
      part->NPDATASetDispositionType(ev, nullptr);
      part->NPDATASetAttachmentName(ev, nullptr);
      return -1;
    }
    return 0;
  }
  MIME_CATCH_BAD_ALLOC {
    part->NPDATASetDispositionType(ev, nullptr);
    part->NPDATASetAttachmentName(ev, nullptr);
    return -1;
  }
}

bool MIMEFindDisposition(const char* fields, std::string& value) noexcept {
  value.clear();
  if (fields == nullptr) return false;
  std::string_view text = fields;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view head = text.substr(line, end - line);
    if (head.size() >= kDispositionName.size() &&
        strncasecmp(head.data(), kDispositionName.data(), kDispositionName.size()) == 0) {
      MIME_TRY {
        value.assign(head.substr(kDispositionName.size()));
        // Continuation lines start with a blank; they are joined without
        // their line end.
        while (end < text.size() && end + 1 < text.size() && IsBlank(text[end + 1])) {
          size_t next = text.find('\n', end + 1);
          if (next == std::string_view::npos) next = text.size();
          value.append(text.substr(end + 1, next - end - 1));
          end = next;
        }
        std::string_view trimmed = Trim(value);
        value = std::string(trimmed);
        std::erase(value, '\r');
      }
      MIME_CATCH_BAD_ALLOC {
        value.clear();
        return false;
      }
      return true;
    }
    line = end + 1;
  }
  return false;
}

}  // namespace mimeburst

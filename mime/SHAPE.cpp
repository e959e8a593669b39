// Shape fields of part headers and the measure of a body as received.
#include "SHAPE.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "mimeburst/base/base.h"
#include "mimeutil.h"

namespace mimeburst {

namespace {

struct NamedField {
  const char* name;  // with its colon
  int field;
};

const NamedField kShapeNames[] = {
    {"Content-Disposition:", NPDATA::kShapeDisposition},
    {"Content-Language:", NPDATA::kShapeLanguage},
    {"Content-Location:", NPDATA::kShapeLocation},
    {"Content-MD5:", NPDATA::kShapeMd5},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int MIMEShapeFieldOf(const char* name) noexcept {
  if (name == nullptr) return -1;
  for (const NamedField& f : kShapeNames)
    if (strcasecmp(name, f.name) == 0) return f.field;
  return -1;
}

bool MIMEFindHeaderField(const char* fields, const char* name, std::string& value) noexcept {
  value.clear();
  if (fields == nullptr || name == nullptr) return false;
  const std::string_view text = fields;
  const size_t nl = std::strlen(name);
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view head = text.substr(line, end - line);
    if (head.size() >= nl && strncasecmp(head.data(), name, nl) == 0) {
      MIME_TRY {
        value.assign(head.substr(nl));
        // Continuation lines start with a blank; they are joined without
        // their line end.
        while (end + 1 < text.size() && IsBlank(text[end + 1])) {
          size_t next = text.find('\n', end + 1);
          if (next == std::string_view::npos) next = text.size();
          value.append(text.substr(end + 1, next - end - 1));
          end = next;
        }
        std::erase(value, '\r');
        size_t b = 0, e = value.size();
        while (b < e && IsBlank(value[b])) ++b;
        while (e > b && IsBlank(value[e - 1])) --e;
        value = value.substr(b, e - b);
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

long MIMERecordNoteShape(Environment* ev, NOTE* note, NPDATA* part) noexcept {
  if (note == nullptr || part == nullptr) return 0;
  const char* unknown = note->NPHEADERQueryField(ev, kFieldUnknown);
  long rc = 0;
  for (const NamedField& f : kShapeNames) {
    std::string value;
    if (MIMEFindHeaderField(unknown, f.name, value) &&
        part->NPDATASetShapeField(ev, f.field, value.c_str()) != 0)
      rc = -1;
  }
  return rc;
}

void BodyMeasure::Add(const char* text, int32_t length) noexcept {
  if (length <= 0) return;
  octets += length;
  const char* p = text;
  const char* end = text + length;
  bool cr = lastCr;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (hit == nullptr) break;
    const char* lf = static_cast<const char*>(hit);
    ++lines;
    const bool crBefore = lf > p ? lf[-1] == '\r' : (lf > text ? lf[-1] == '\r' : cr);
    if (!crBefore) ++bareLf;
    p = lf + 1;
  }
  // A CR that no LF follows, looked for until one is found.
  if (!bareCr) {
    if (cr && text[0] != '\n') bareCr = true;
    for (const char* q = text; !bareCr && q < end;) {
      const void* hit = std::memchr(q, '\r', static_cast<size_t>(end - q));
      if (hit == nullptr) break;
      const char* c = static_cast<const char*>(hit);
      if (c + 1 < end && c[1] != '\n') bareCr = true;
      q = c + 1;
    }
  }
  lastCr = text[length - 1] == '\r';
}

bool MIMEMeasureFile(const char* path, BodyMeasure* measure) noexcept {
  *measure = BodyMeasure();
  if (path == nullptr) return false;
  const int32_t fh = FileOpen(path, "rb");
  if (fh == -1) return false;
  char buffer[8192];
  int32_t n;
  while ((n = FileRead(fh, buffer, static_cast<int32_t>(sizeof buffer), 0)) > 0)
    measure->Add(buffer, n);
  const bool ok = FileError(fh) == 0;
  FileClose(fh);
  return ok;
}

}  // namespace mimeburst

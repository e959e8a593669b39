/*
 * Picks one text part of a stored note, loads its file and converts the bytes to UTF-8.
 * ReadPartText does this in order: it chooses the part, takes its charset from PartCharset, reads
 * the file with ReadWhole and hands the bytes to the store's converter. The conversion state it
 * leaves in the PartText is what CharsetNotice later puts into words.
 */
#include "text.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mimeburst/store/text.h"

namespace mimeburst {

namespace {

// Appends to `out`, so the caller passes an empty string; after a failed read it may hold the
// start of the file.
bool ReadWhole(const char* path, std::string* out, std::string& error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may change errno.
      error = std::string("cannot read ") + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

// Changes ASCII letters only, whatever the locale. A null field becomes "", which then matches no
// type.
std::string Lower(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The first parameter named charset in any letter case wins; items that are not an AVPSTR are
// passed over.
const char* PartCharset(Environment* ev, NPHEADER* part) {
  for (VQOBJ* it = part->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = part->NPHEADERQueryNextItem(ev, kListParameters, it))
    if (auto* a = dynamic_cast<AVPSTR*>(it))
      if (a->AVPQueryName(ev) != nullptr && strcasecmp(a->AVPQueryName(ev), "charset") == 0)
        return a->AVPSTRQueryValue(ev);
  return nullptr;
}

bool ReadPartText(Environment* ev, NOTE* note, const std::string& section, bool render,
                  PartText* out, std::string& error) {
  NPDATA* chosen = nullptr;
  int rank = 0;  // of the part chosen without a section: 3 plain, 2 html, 1 other text
  long children = note->VQOBJQueryChildCount(ev);
  long number = 0;
  for (long i = 0; i < children; ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data =
        index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (data == nullptr) continue;
    // Counts only children that hold an NPDATA, from 1. This number stands in for a missing
    // section: if the second of three children has none, the third is "2".
    ++number;
    const char* s = data->NPDATAQuerySection(ev);
    const std::string at = s != nullptr && *s != '\0' ? s : std::to_string(number);
    const std::string type = Lower(data->NPHEADERQueryField(ev, kFieldType));
    const std::string subtype = Lower(data->NPHEADERQueryField(ev, kFieldSubtype));
    if (!section.empty()) {
      if (at != section) continue;
      // A part asked for by section must be text, so another type ends the search with an error;
      // without a section such parts are just skipped.
      if (type != "text") {
        error = "part " + section + " is " + type + "/" + subtype + ", not a text part";
        return false;
      }
      chosen = data;
      break;
    }
    if (type != "text") continue;
    const int r = subtype == "plain" ? 3 : subtype == "html" ? 2 : 1;
    // Strictly greater, so the first part of a rank stays: html, plain, plain goes from rank 2 to
    // 3 and keeps the second part.
    if (r > rank) {
      rank = r;
      chosen = data;
    }
  }
  if (chosen == nullptr) {
    error = section.empty() ? "the note has no text part" : "the note has no part " + section;
    return false;
  }
  const char* s = chosen->NPDATAQuerySection(ev);
  out->section = s != nullptr ? s : "";
  out->type = Lower(chosen->NPHEADERQueryField(ev, kFieldType)) + "/" +
              Lower(chosen->NPHEADERQueryField(ev, kFieldSubtype));
  const char* charset = PartCharset(ev, chosen);
  out->charset = charset != nullptr ? charset : "";
  const char* file = chosen->NPDATAQueryFile(ev, nullptr, nullptr);
  std::string bytes;
  if (file == nullptr || !ReadWhole(file, &bytes, error)) {
    // ReadWhole words its own failures; only the missing file name still needs an error here.
    if (file == nullptr) error = "part " + out->section + " has no file";
    return false;
  }
  const int flags = render && out->type == "text/html" ? kTextHtml : 0;
  MailStoreText t;
  if (MailStoreTextToUtf8(bytes.data(), bytes.size(), charset, flags, &t) != 0) {
    error = "out of memory";
    return false;
  }
  // Copied by length, so NUL bytes survive, and before MailStoreFreeText releases the buffer.
  out->text.assign(t.text, t.length);
  out->state = t.state;
  MailStoreFreeText(&t);
  return true;
}

// States other than these two give "". Broken bytes without a named charset are reported against
// utf-8.
std::string CharsetNotice(const PartText& text) {
  const std::string part = "part " + (text.section.empty() ? std::string("1") : text.section);
  if (text.state == kTextUnknownCharset)
    return part + " names the charset '" + text.charset +
           "', which cannot be converted; its bytes are given as they are";
  if (text.state == kTextBrokenBytes)
    return part + " holds bytes that its charset '" +
           (text.charset.empty() ? std::string("utf-8") : text.charset) +
           "' does not allow; its bytes are given as they are";
  return std::string();
}

}  // namespace mimeburst

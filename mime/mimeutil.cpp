/*
 * Copies and compares texts, remembers one part file's size per thread, and finds, adds or
 * replaces items in a header's kListParameters list. The size note is the only state kept here:
 * NotePartFileSize fills it and a matching TakePartFileSize empties it. SetParameter tries
 * FindParameter first and falls back to AddParameter.
 */
#include "mimeutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace mimeburst {

namespace mimeutil {

namespace {

bool SameLetter(char a, char b) noexcept {
  // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must be cast
  // where char is signed.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// The last part file's path and size (NotePartFileSize); an empty path when
// none is noted. Temporary names are short: a longer path is not noted.
struct PartFileSize {
  char path[512];
  long size;
};
thread_local PartFileSize t_partFileSize = {{'\0'}, 0};

}  // namespace

void NotePartFileSize(const char* path, long size) noexcept {
  PartFileSize& n = t_partFileSize;
  // Cleared before the checks, so a path that is refused also drops the older note.
  n.path[0] = '\0';
  if (path == nullptr || size < 0) return;
  const size_t len = std::strlen(path);
  // The NUL must fit too: 511 characters are noted, 512 are not.
  if (len == 0 || len >= sizeof n.path) return;
  std::memcpy(n.path, path, len + 1);
  n.size = size;
}

bool TakePartFileSize(const char* path, long* size) noexcept {
  PartFileSize& n = t_partFileSize;
  // Another path leaves the note in place for its own asker; the empty check keeps an empty path
  // from matching a cleared note.
  if (path == nullptr || n.path[0] == '\0' || std::strcmp(path, n.path) != 0) return false;
  n.path[0] = '\0';
  *size = n.size;
  return true;
}

char* CopyText(const char* text, size_t len) noexcept {
  char* p = static_cast<char*>(std::malloc(len + 1));
  if (p != nullptr) {
    std::memcpy(p, text, len);
    p[len] = '\0';
  }
  return p;
}

char* CopyText(const char* text) noexcept {
  if (text == nullptr) text = "";
  return CopyText(text, std::strlen(text));
}

bool EqualsNoCase(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (!SameLetter(*a, *b)) return false;
  // True only if both texts ended together: "name" against "names" compares NUL with 's'.
  return *a == *b;
}

bool StartsWithNoCase(const char* text, const char* prefix) noexcept {
  if (text == nullptr) return false;
  // An empty prefix matches any non-null text; `prefix` itself must not be null.
  for (; *prefix != '\0'; ++prefix, ++text)
    if (*text == '\0' || !SameLetter(*text, *prefix)) return false;
  return true;
}

AVPSTR* FindParameter(Environment* ev, NPHEADER* header, const char* name) noexcept {
  // Walked item by item: asking for the list would make one for a header
  // that has none.
  for (VQOBJ* it = header->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = header->NPHEADERQueryNextItem(ev, kListParameters, it)) {
    AVP* avp = dynamic_cast<AVP*>(it);
    // The first name match ends the walk, giving null if that item is no AVPSTR.
    if (avp != nullptr && EqualsNoCase(avp->AVPQueryName(ev), name))
      return dynamic_cast<AVPSTR*>(avp);
  }
  return nullptr;
}

AVPSTR* AddParameter(Environment* ev, NPHEADER* header, const char* name,
                     const char* value) noexcept {
  M_AVPSTR* cls = AVPSTRNewClass(0, 0);
  AVPSTR* item = cls != nullptr ? cls->AVPSTRCreate(ev, name, value) : nullptr;
  if (item == nullptr) return nullptr;
  if (header->NPHEADERAddItem(ev, kListParameters, item) != 0) {
    // The header did not take the item, so it is freed here.
    krtFree(item);
    return nullptr;
  }
  return item;
}

bool SetParameter(Environment* ev, NPHEADER* header, const char* name, const char* value) noexcept {
  if (AVPSTR* item = FindParameter(ev, header, name)) {
    item->AVPSTRSetValue(ev, value);
    return true;
  }
  return AddParameter(ev, header, name, value) != nullptr;
}

}  // namespace mimeutil

}  // namespace mimeburst

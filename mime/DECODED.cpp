#include "DECODED.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WORDS.h"

namespace mimeburst {

namespace {

// The records keep the decoded subject up to the header limit, and decoding
// takes several times the text's size: a subject is decoded from its first
// eight times the limit. Those decode to more than the limit unless the text
// is made of encoded words of one or two characters each (a full word of
// "=XX" bytes takes about 3.6 bytes of text a byte).
constexpr std::size_t kDecodedSubjectFactor = 8;

std::string_view SubjectToDecode(const char* subject, long length, long limit) {
  auto n = static_cast<std::size_t>(length);
  if (limit > 0 && n / kDecodedSubjectFactor > static_cast<std::size_t>(limit))
    n = static_cast<std::size_t>(limit) * kDecodedSubjectFactor;
  return std::string_view(subject, n);
}

// Decoding holds several copies of the text in containers that cannot report
// a failed allocation: the memory is asked for first, and a text it cannot
// be had for is not decoded.
constexpr std::size_t kDecodeCopies = 8;
constexpr std::size_t kDecodeProbeFrom = 1u << 20;

bool MemoryToDecode(std::string_view text) {
  if (text.size() < kDecodeProbeFrom) return true;
  if (text.size() > SIZE_MAX / kDecodeCopies) return false;
  void* volatile probe = std::malloc(text.size() * kDecodeCopies);
  const bool ok = probe != nullptr;
  std::free(probe);
  return ok;
}

}  // namespace

long MIMERecordDecodedTexts(Environment* ev, NOTE* note, long headerLimit) noexcept {
  if (note == nullptr) return 0;
  long rc = 0;
  std::string out;
  bool unknown = false;  // a word kept raw for its charset
  const char* subject = note->NPHEADERQueryField(ev, kFieldSubject);
  if (subject == nullptr) {
    note->NOTESetDecodedSubject(ev, nullptr);
  } else if (std::string_view raw = SubjectToDecode(
                 subject, note->NPHEADERQueryFieldLength(ev, kFieldSubject), headerLimit);
             !MemoryToDecode(raw) || !mimewords::DecodeText(raw, out, &unknown) ||
             note->NOTESetDecodedSubject(ev, out.c_str()) != 0) {
    note->NOTESetDecodedSubject(ev, nullptr);
    rc = -1;
  }
  for (long list : {kListFrom, kListTo, kListCc, kListBcc, kListReplyTo}) {
    for (VQOBJ* it = note->NPHEADERQueryFirstItem(ev, list); it != nullptr;
         it = note->NPHEADERQueryNextItem(ev, list, it)) {
      auto* addr = dynamic_cast<VQADDR*>(it);
      if (addr == nullptr) continue;
      // The display name as the address parser gives it is the phrase with
      // its quotes and comments gone: only its encoded words are left to do.
      const char* display = addr->VQADDRQueryDisplayName(ev);
      if (display == nullptr) {
        addr->VQADDRSetDecodedDisplayName(ev, nullptr);
      } else if (!mimewords::DecodeText(display, out, &unknown) ||
                 addr->VQADDRSetDecodedDisplayName(ev, out.c_str()) != 0) {
        addr->VQADDRSetDecodedDisplayName(ev, nullptr);
        rc = -1;
      }
    }
  }
  if (unknown) note->NPHEADERAddDefects(ev, kDefectUnknownCharset);
  return rc;
}

}  // namespace mimeburst

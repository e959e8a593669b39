#include "DECODED.h"

#include <string>

#include "WORDS.h"

namespace mimeburst {

long MIMERecordDecodedTexts(Environment* ev, NOTE* note) noexcept {
  if (note == nullptr) return 0;
  long rc = 0;
  std::string out;
  const char* subject = note->NPHEADERQueryField(ev, kFieldSubject);
  if (subject == nullptr) {
    note->NOTESetDecodedSubject(ev, nullptr);
  } else if (!mimewords::DecodeText(subject, out) ||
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
      } else if (!mimewords::DecodeText(display, out) ||
                 addr->VQADDRSetDecodedDisplayName(ev, out.c_str()) != 0) {
        addr->VQADDRSetDecodedDisplayName(ev, nullptr);
        rc = -1;
      }
    }
  }
  return rc;
}

}  // namespace mimeburst

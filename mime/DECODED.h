// The header texts of a note with their RFC 2047 encoded words decoded to
// UTF-8, kept beside the texts as written for the records: the subject and
// the display names of the addresses.
#pragma once

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// Sets the note's decoded subject (NOTESetDecodedSubject; null without a
// subject) and, for every address of lists 1 to 6 that has a display name,
// its decoded display name (VQADDRSetDecodedDisplayName). The texts as
// written are not touched. Returns 0, -1 when memory ran out (what could not
// be decoded is then left unset). `headerLimit` is the most bytes of a
// header text the records keep (0: no limit): a subject is decoded from its
// first eight times that many.
long MIMERecordDecodedTexts(Environment* ev, NOTE* note, long headerLimit) noexcept;

}  // namespace mimeburst

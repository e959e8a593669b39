// What a part header says of its part beyond the content fields, and what the
// part's body is as received: kept for the records, so that the tree of a
// message (its IMAP body structure) can be given without the message.
#pragma once

#include <cstdint>
#include <string>

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// The shape field (NPDATA::ShapeField) that a header field name names
// ("Content-Language:", any case, with its colon), or -1.
int MIMEShapeFieldOf(const char* name) noexcept;

// The value of the first field of that name in a text of whole header fields
// ("Name: value\n", continuation lines starting with a blank): its line ends
// removed, blanks at its ends too. False when there is none.
bool MIMEFindHeaderField(const char* fields, const char* name, std::string& value) noexcept;

// Gives a single-part note's part the shape fields of the note's own header
// (its unknown fields, field 11). 0, -1 when memory ran out.
long MIMERecordNoteShape(Environment* ev, NOTE* note, NPDATA* part) noexcept;

// The body of a part as the message carried it, counted while it is read.
struct BodyMeasure {
  long long octets = 0;
  long long lines = 0;   // line feeds
  long long bareLf = 0;  // line feeds without a CR before them
  bool lastCr = false;   // the text so far ends with a CR
  bool bareCr = false;   // a CR that no LF follows
  void Add(const char* text, int32_t length) noexcept;
  // Gives the part these counts, and the defect of a bare CR.
  void Record(Environment* ev, NPDATA* part) const noexcept {
    part->NPDATASetEncodedShape(ev, octets, octets + bareLf, lines);
    if (bareCr) part->NPHEADERAddDefects(ev, kDefectBareCr);
  }
};

// The counts of a whole file, as BodyMeasure gives them; false when it cannot
// be read.
bool MIMEMeasureFile(const char* path, BodyMeasure* measure) noexcept;

}  // namespace mimeburst

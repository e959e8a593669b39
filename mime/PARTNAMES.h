// What the records keep of a part's Content-Disposition: its type and the
// part's file name, decoded to UTF-8. The field itself stays an unknown field
// of the part header; these are additional.
#pragma once

#include <string>

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// Sets the part's disposition type (lower case, null without a disposition)
// and its attachment name (the disposition's `filename`, else the Content-Type
// `name` of parameter list 0, RFC 2231 and encoded words decoded; null without
// one) from the disposition value the part holds. Nothing else of the part
// changes. A part without a disposition value that has names already (a
// stored part, given them as recorded) keeps them. Returns 0, -1 when memory
// ran out (the part then has neither).
long MIMERecordPartNames(Environment* ev, NPDATA* part) noexcept;

// The value of the first Content-Disposition field in a text of whole header
// fields as the note header's unknown fields gather them ("Name: value\n",
// continuation lines starting with a blank), line ends and the blanks at its
// ends removed. False when there is none.
bool MIMEFindDisposition(const char* fields, std::string& value) noexcept;

}  // namespace mimeburst

// The text of a stored note's parts as UTF-8: `mimeburst show --text` and
// `mimeburst export --utf8`.
#pragma once

#include <string>

#include "mimeburst/krt/krt.h"
#include "mimeburst/store/store.h"

using namespace mimeburst;

namespace mimeburst {

// One text part, read and converted.
struct PartText {
  std::string section;  // where it stands in the message ("1.2")
  std::string type;     // "text/html", in lower case
  std::string charset;  // as the part names it; "" for none
  std::string text;     // UTF-8, or the part's bytes where the state says so
  int state = 0;        // MailStoreTextState
};

// The charset parameter of a part as written, or null.
const char* PartCharset(Environment* ev, NPHEADER* part);

// The text of the part of `note` at `section` ("" the note's first text/plain
// part, else its first text/html one, else its first text part), HTML rendered
// as text when `render`. False with `error` set when there is no such part,
// it is no text part or its file cannot be read.
bool ReadPartText(Environment* ev, NOTE* note, const std::string& section, bool render,
                  PartText* out, std::string& error);

// The line that says what became of a text whose charset could not be
// converted ("part 1 names the charset 'x-foo', which cannot be converted;
// its bytes are given as they are"); "" when it was converted.
std::string CharsetNotice(const PartText& text);

}  // namespace mimeburst

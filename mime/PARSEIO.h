// The parse driver's side of the caller's options (MIMEParseOptions): where a
// part's file is made, and the handing of a finished part to the caller.
#pragma once

#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/PARSECTX.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// A new name for a file of the parse (a part's, or the body kept whole): in
// the options' part directory, else in the process's temporary directory. It
// names no file that exists. A new text, or null.
char* MIMEMakePartFileName(ParseContext* ctx) noexcept;

// The note now holds `part`: hands it to the options' onPart, with a stream
// of its file's bytes. Nothing without an onPart.
void MIMEGivePartToCaller(ParseContext* ctx, Environment* ev, NPDATA* part) noexcept;

}  // namespace mimeburst

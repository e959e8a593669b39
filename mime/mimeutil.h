// Small helpers shared by the MIME library's own sources: texts, case-blind
// compares and the Content-Type parameters of a header. Private to mime/; the
// library's interface does not offer them.
#pragma once

#include <cstddef>
#include <new>

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

// Memory that runs out inside a standard container is the one failure it can
// give. Built with exceptions, the routine that uses the container catches it
// (MIME_TRY { ... } MIME_CATCH_BAD_ALLOC { ... }); built without them, the
// allocation ends the process as operator new does, and the handler is dead.
#if defined(__cpp_exceptions)
#define MIME_TRY try
#define MIME_CATCH_BAD_ALLOC catch (const std::bad_alloc&)
#else
#define MIME_TRY if (true)
#define MIME_CATCH_BAD_ALLOC else
#endif

namespace mimeutil {

// A new text holding the first `len` bytes of `text`; null when memory cannot
// be had.
char* CopyText(const char* text, size_t len) noexcept;
// A new copy of `text` (a null text is copied as ""); null when memory cannot
// be had.
char* CopyText(const char* text) noexcept;

// The text for a log line: printf's %s on a null pointer is undefined.
inline const char* OrNull(const char* text) noexcept { return text != nullptr ? text : "(null)"; }

// Compares without regard to ASCII case. A null text equals nothing and starts
// with nothing.
bool EqualsNoCase(const char* a, const char* b) noexcept;
bool StartsWithNoCase(const char* text, const char* prefix) noexcept;

// The size of the part file the parse of this thread wrote last, handed to
// MIMEProcessBodyPart so that it need not ask the file system: noted once the
// file is written and closed whole, and taken (then forgotten) by the first
// ask for the same path text.
void NotePartFileSize(const char* path, long size) noexcept;
bool TakePartFileSize(const char* path, long* size) noexcept;

// The first Content-Type parameter of that name (case-blind), or null.
AVPSTR* FindParameter(Environment* ev, NPHEADER* header, const char* name) noexcept;
// Appends a new parameter item. Returns null when no item could be made.
AVPSTR* AddParameter(Environment* ev, NPHEADER* header, const char* name,
                     const char* value) noexcept;
// Gives the parameter `name` the value `value`: the first item of that name
// gets it, else a new item is appended. Returns false when no item could be made.
bool SetParameter(Environment* ev, NPHEADER* header, const char* name, const char* value) noexcept;

}  // namespace mimeutil

}  // namespace mimeburst

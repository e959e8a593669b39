// The summary of one note as the tools print it: the JSON manifest and the
// readable table, both read from the note object's records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mimeburst/krt/krt.h"
#include "mimeburst/store/store.h"

using namespace mimeburst;

namespace mimeburst {

using Json = nlohmann::ordered_json;

// Header texts are bytes. Valid UTF-8 comes back unchanged; any other text is
// taken byte for byte as the characters U+0000 to U+00FF, so that every byte
// survives and the JSON writer never meets invalid UTF-8.
std::string BytesToUtf8(const char* bytes);
bool IsValidUtf8(const char* bytes, std::size_t length) noexcept;
// A JSON string of the bytes, or null for a null pointer.
Json TextOrNull(const char* bytes);

// Terminal-safe form of a header text for the readable summary: control
// characters (and DEL) shown as \xNN so that a subject cannot move the cursor.
std::string Printable(const char* bytes, std::size_t maxLength = 200);

// What a run knows about one note besides its records.
struct NoteOrigin {
  std::string input;     // the path (or id) as given
  long mboxIndex = 0;    // the message's number in the mbox file `input`; 0: not an mbox
  std::string noteFile;  // the note file in the store
  long result = 0;       // what MIMENOTEParse returned (or the stored part count)
  bool valid = false;
  std::string invalidReason;  // why the header was refused, when known
};

// The manifest of a note: {"input", "note_file", "result", "valid", "note", "parts"}, with
// "mbox_index" after "input" for a message of an mbox file, and "invalid_reason" after
// "valid" for an invalid note whose reason is known.
Json NoteManifest(Environment* ev, NOTE* note, const NoteOrigin& origin);
// One JSON line (no line feed); never throws on any byte in the texts.
std::string DumpLine(const Json& j);
// The readable summary of a manifest, lines ended by LF.
std::string ReadableSummary(const Json& manifest);

// The note file of a note, from its handle ("" when it has none).
std::string NoteFileOf(Environment* ev, NOTE* note);

}  // namespace mimeburst

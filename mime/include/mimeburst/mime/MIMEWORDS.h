// The decoding of the texts that mail carries outside its bodies, to UTF-8:
// RFC 2047 encoded words in header texts (a Subject, a display name) and
// RFC 2231 parameter values (an attachment's file name), as the parse decodes
// them for the records.
//
// - An encoded word is `=?charset?B?text?=` or `=?charset?Q?text?=` (B and Q
//   in either case; in Q an `_` is a space), also right next to other text.
//   A charset may carry an RFC 2231 language (`utf-8*en`), which is dropped.
//   Blanks between two decoded words go; adjacent words of one charset are
//   converted as one run, so a character split across two words comes back
//   whole.
// - A word whose charset cannot be converted (glibc's iconv) or that is
//   broken (bad base64, a bad `=XX`, blanks inside, no closing `?=`) is kept
//   as it stands, with the blanks around it. Bytes invalid in the word's
//   charset become U+FFFD each. A decoded control character (C0 but TAB, DEL,
//   U+0085, U+2028, U+2029) becomes a space, so a decoded text never holds a
//   line end or a NUL its raw text did not. Text that is no encoded word is
//   kept byte for byte: a text without encoded words comes back unchanged.
// - The output is at most three times the input's size.
//
// Every function is noexcept, keeps no state between calls (any number of
// threads may call them at once) and returns false only when memory ran out
// (`out` is then empty) or, for the parameter functions, when the parameter
// is not there. C++14 and later; part of the MIME library alone
// (mimeburst::mimecore).
#pragma once

#include <cstddef>
#include <string>

namespace mimeburst {

namespace mimewords {

// The `size` bytes at `raw` of an unstructured header text (Subject,
// Comments) with their encoded words decoded, in *out (replaced).
bool DecodeText(const char* raw, size_t size, std::string* out) noexcept;

// A phrase (the display name of an address): as DecodeText, and a quoted
// string loses its quotes, a backslash in it escaping the next character
// (encoded words inside quotes are decoded too, as mailers put them there).
bool DecodePhrase(const char* raw, size_t size, std::string* out) noexcept;

// The value of parameter `name` (any case) of the structured field value
// `value` (a Content-Type or Content-Disposition value after its colon:
// `attachment; filename*=utf-8''%E2%82%AC.pdf`), decoded to UTF-8 in *out.
// Of the forms RFC 2231 allows the first found counts: continuations
// `name*0`, `name*1`, ... (starred ones percent-decoded, the charset from
// `name*0*`), then `name*`, then a plain `name`, whose encoded words are
// decoded as in DecodeText. A charset that cannot be converted keeps the
// value as it stands. False when the field has no such parameter.
bool FieldParameter(const char* value, size_t size, const char* name, std::string* out) noexcept;

// The leading value of a structured field value (`attachment`, `text/plain`),
// blanks trimmed, in *out.
bool FieldValue(const char* value, size_t size, std::string* out) noexcept;

// The file name of an attachment: the `filename` parameter of its
// Content-Disposition value, else the `name` parameter of its Content-Type
// value (either may be null), each as FieldParameter gives it. An empty name
// counts as none: false when neither gives one.
bool AttachmentFileName(const char* disposition, const char* contentType,
                        std::string* out) noexcept;

}  // namespace mimewords

}  // namespace mimeburst

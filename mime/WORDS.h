// Decoding of the texts that mail carries outside the bodies: RFC 2047 encoded
// words in header texts (Subject, display names) and RFC 2231 parameter values
// (attachment file names), all to UTF-8.
//
// Standard library and glibc's iconv only. Every function is noexcept and keeps
// no state between calls: any number of threads may call them at once. Input
// bytes that are not part of something decoded are kept as they stand, so a
// text without encoded words comes back unchanged, byte for byte.
//
// What is decoded and what is kept raw:
// - An encoded word is `=?charset?B?text?=` or `=?charset?Q?text?=` (B and Q in
//   either case; in Q an `_` is a space). A charset may carry an RFC 2231
//   language (`utf-8*en`), which is dropped. A word is recognised wherever it
//   stands, also right next to other text (`Re:=?utf-8?Q?a?=`), as mailers
//   write them that way.
// - Blanks and line ends between two decoded words are dropped; adjacent words
//   of the same charset are converted as one run, so a character split across
//   two words by its sender comes back whole.
// - A word whose charset iconv cannot open, or that is broken (bad base64, a bad
//   `=XX` in Q, blanks or controls inside, no closing `?=`) is kept exactly as it
//   stands, and the blanks around it too. So is a word of a 33rd distinct
//   charset in one text (no real header names that many).
// - Bytes that are invalid in the word's charset become U+FFFD each; the rest of
//   the word is kept. US-ASCII and UTF-8 are checked here without iconv.
// - A decoded control character (C0 except TAB, DEL, and the line breaks U+0085,
//   U+2028, U+2029) becomes one space, so that a decoded text never holds a line
//   end or a NUL that its raw text did not.
// - The output is at most three times the size of the input: a run whose
//   conversion would give more is kept raw.
//
// Failure: a function returns false only when memory ran out (out is then
// empty) or, for the parameter functions, when the parameter is not there.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mimeburst {

namespace mimewords {

// Decodes the encoded words of an unstructured header text (Subject, Comments)
// into `out` (replaced).
bool DecodeText(std::string_view raw, std::string& out) noexcept;
// The same; *unknownCharset becomes true when a word was kept raw because its
// charset cannot be converted (it is left alone otherwise).
bool DecodeText(std::string_view raw, std::string& out, bool* unknownCharset) noexcept;

// True when text in `charset` can be converted to UTF-8 (an alias such as
// "latin1" included); false for an unknown name, and when memory ran out.
bool CharsetKnown(std::string_view charset) noexcept;

// Decodes a phrase (the display name of an address) into `out` (replaced): as
// DecodeText, and in addition a quoted string loses its quotes and a backslash
// inside it escapes the next character. Encoded words inside a quoted string
// are decoded too, as mailers put them there. A `"` with no closing `"` after it
// is an ordinary character. Comments are not removed: finding the phrase of an
// address is the address parser's part.
bool DecodePhrase(std::string_view raw, std::string& out) noexcept;

// One parameter of a header field, in the order of the field. `value` may still
// be a quoted string (it is one when it starts and ends with `"`): the quotes
// go and a backslash escapes the next character. Any other value is taken as it
// stands.
struct Parameter {
  std::string_view name;
  std::string_view value;
};

// Splits a structured field value such as a Content-Disposition
// (`attachment; filename="a b.pdf"`) into its leading value (`attachment`,
// blanks trimmed, `type`) and its parameters (`params`, replaced; views into
// `value`, values with their quotes). A `;` inside a quoted string does not
// split; a `"` with no closing `"` later in the value is an ordinary character.
// A piece without `=` is no parameter and is skipped.
bool SplitParameters(std::string_view value, std::string_view& type,
                     std::vector<Parameter>& params) noexcept;

// The value of parameter `name` (compared without regard to case) in `out`,
// decoded to UTF-8. Of the forms RFC 2231 allows, the first found is used:
// 1. continuations `name*0`, `name*1`, ... (each may be starred, `name*1*`),
//    taken in the order of their numbers up to the first missing number; the
//    charset and language come from `name*0*` (`utf-8'en'...`);
// 2. `name*` (`name*=utf-8''%E2%82%AC.pdf`);
// 3. plain `name`, whose encoded words are decoded as in DecodeText.
// Percent escapes are decoded only in starred pieces (`%` without two hex
// digits stays as it is). A starred value without `charset'language'` and one
// with an empty charset are taken as UTF-8. A charset that iconv cannot open
// keeps the value as it stands (the pieces joined, not percent-decoded).
// Returns false when the parameter is not there in any form.
bool ParameterValue(std::span<const Parameter> params, std::string_view name,
                    std::string& out) noexcept;

// The file name of an attachment: the Content-Disposition parameter `filename`,
// else the Content-Type parameter `name`, each as ParameterValue gives it. An
// empty value counts as none. Returns false when neither gives a name.
bool AttachmentFileName(std::span<const Parameter> disposition,
                        std::span<const Parameter> contentType, std::string& out) noexcept;

}  // namespace mimewords

}  // namespace mimeburst

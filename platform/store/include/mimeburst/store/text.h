// The text of a text part as a reader sees it: its bytes converted from the
// charset the part names to UTF-8 (iconv), and an HTML part rendered as plain
// text (libxml2's HTML parser). The part files keep the sender's bytes; this is
// what the search index holds of a body, and what `mimeburst show --text`
// prints.
#pragma once

#include <cstddef>

namespace mimeburst {

// What became of a text's bytes.
enum MailStoreTextState : int {
  kTextConverted = 0,       // UTF-8 now (or it was already)
  kTextUnknownCharset = 1,  // a charset that cannot be converted: see the flags
  kTextBrokenBytes = 2,     // bytes that the charset does not allow: see the flags
};

// Flags of MailStoreTextToUtf8.
enum MailStoreTextFlags : int {
  // The part is HTML: its text is rendered as plain text (markup, scripts and
  // styles gone, entities decoded, a line end after each block).
  kTextHtml = 1,
  // Where the charset is unknown or its bytes broken, give what can be read,
  // every byte that cannot be U+FFFD (an unknown charset read as UTF-8 where
  // it is that, else as windows-1252): for the search index. Without it the
  // bytes are given as they are, not rendered.
  kTextLossy = 2,
};

struct MailStoreText {
  char* text = nullptr;  // malloc'd, `length` bytes and a NUL after them
  std::size_t length = 0;
  int state = kTextConverted;
};

// Converts `length` bytes of a text part whose Content-Type names `charset`
// (null or empty: none) to UTF-8 into *out. Bytes of a part that names no
// charset, or us-ascii, are taken as UTF-8 where they are valid UTF-8, else as
// windows-1252 (8-bit text sent without its charset), and so are those of
// iso-8859-1 (of which windows-1252 is the superset that mail means). NUL bytes
// of a converted text are dropped. 0, or ENOMEM (nothing is held then). Free *out with
// MailStoreFreeText.
long MailStoreTextToUtf8(const char* bytes, std::size_t length, const char* charset, int flags,
                         MailStoreText* out) noexcept;

void MailStoreFreeText(MailStoreText* text) noexcept;

// True when iconv converts from the charset (after the aliases that mail uses
// and iconv does not know, such as ks_c_5601-1987 and iso-8859-8-i); a text
// that names none or UTF-8 always converts.
bool MailStoreKnowsCharset(const char* charset) noexcept;

}  // namespace mimeburst

// What the search index is made of (not part of the store's interface): the
// texts of a note as the index holds them, the words of a text as the
// PostgreSQL index is given them, and the message ids of a header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mimeburst {

namespace persist {

// How much of a note's text parts the index reads, in bytes of UTF-8, all its
// text parts together; and how much of each part file it reads to find it.
constexpr std::size_t kSearchBodyLimit = 256 * 1024;
constexpr std::size_t kSearchPartReadLimit = 4 * 1024 * 1024;
// The bytes of a part that give at most `wanted` bytes of its text: a plain
// part's charset takes at most four bytes for a byte of UTF-8 (UTF-32), an
// HTML part's markup may take many more; never more than the read limit.
constexpr std::size_t SearchReadFor(std::size_t wanted, bool html) {
  const std::size_t times = html ? 16 : 4;
  return wanted > kSearchPartReadLimit / times ? kSearchPartReadLimit : wanted * times;
}
// The most a search text of the PostgreSQL index holds, in bytes of its
// spelled words: a tsvector holds at most 1 MB, and a longer text would fail
// the save.
constexpr std::size_t kSpelledWordsLimit = 256 * 1024;

// A header text as the index takes it: UTF-8 as it stands, any other bytes as
// windows-1252 (8-bit text sent without its charset).
std::string IndexText(const char* text);

// The UTF-8 text cut to at most `limit` bytes, before a character.
void CutUtf8(std::string* text, std::size_t limit);

// The words of a UTF-8 text as the PostgreSQL index reads them: each run of
// letters and digits in lower case, the runs separated by one blank, and each
// character beyond ASCII spelled as "z" and six letters a to p (the hex digits
// of its code point), since the text search of an SQL_ASCII database reads
// ASCII letters only. At most `limit` bytes, cut between words.
std::string SpelledWords(std::string_view text, std::size_t limit = kSpelledWordsLimit);

// The ids that the header text's Message-ID, In-Reply-To and References
// fields give (the first field of each name): each id without its angle
// brackets; References as its ids in order, separated by a blank. Empty
// where the field is missing or holds no id.
struct MessageIds {
  std::string messageId;
  std::string inReplyTo;
  std::string references;
};
MessageIds ReadMessageIds(std::string_view header);

// A message id as the `id:` term and the records hold it: blanks and one pair
// of angle brackets off.
std::string BareMessageId(std::string_view id);

}  // namespace persist

}  // namespace mimeburst

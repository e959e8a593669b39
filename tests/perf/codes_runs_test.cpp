// The decoders take whole runs of ordinary input at once; fed one character a
// piece they go the character-by-character way. Both must give the same bytes,
// the same log and stop at the same place, whatever the input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CODESCORE.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

// context is the string whose address was given to the ByteSink, so it must live as long as the
// sink. Being noexcept, a failed allocation here ends the program instead of reaching the decoder.
void Append(void* context, const unsigned char* data, size_t size) noexcept {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// Everything a caller can observe of a decoding: the bytes, how far the input was used, and the
// log. Two ways of feeding agree only if all three match.
struct Decoded {
  std::string out;
  size_t consumed = 0;
  std::string log;
  bool operator==(const Decoded& o) const {
    return out == o.out && consumed == o.consumed && log == o.log;
  }
};

// Feeds `in` in pieces of `piece` bytes as the file forms do: what a core
// leaves unconsumed comes again in front of the next piece.
template <class Core>
Decoded Decode(const std::string& in, size_t piece, const char* const* delimiters, int32_t* count) {
  Decoded r;
  testsupport::LogCapture log(3);
  Core core(delimiters, count);
  codes::ByteSink sink(&Append, &r.out);
  std::string buffer;
  size_t next = 0;
  for (;;) {
    // A piece longer than the input hands over everything at once. piece must not be 0, or
    // non-empty input would never advance.
    size_t take = std::min(piece, in.size() - next);
    buffer.append(in, next, take);
    next += take;
    // True with the last piece, so the core learns that nothing follows and has to settle what it
    // held back. Empty input is still fed once, with end set.
    bool end = next == in.size();
    size_t used =
        core.Feed(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), end, sink);
    // Summing what was used gives the stopping place in the whole input, independent of the piece
    // size. If a core fed single bytes uses 0 of the first, it sees two bytes next time, and the
    // sum grows only when they are taken.
    r.consumed += used;
    buffer.erase(0, used);
    if (core.Stopped() || end) break;
  }
  // The sink may still hold bytes; without the flush r.out could lack its tail.
  sink.Flush();
  for (const auto& t : log.Texts()) r.log += t + "\n";
  return r;
}

// Makes failing input printable. The number after \x is decimal: byte 0xE9 appears as \x233.
std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 32 || c >= 127)
      out += "\\x" + std::to_string(c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string RandomBase64(std::mt19937& rng) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Line ends, blanks, padding in odd places, a foreign character, real delimiter lines for --b
  // and a line that merely starts with a dash, each a reason to leave the fast run.
  static const char* const kOdd[] = {"\n",     "\r\n",          " ", "\t",   "=", "==", "\n--b\n",
                                     "\n-x\n", "\r\n--b--\r\n", "*", "\n\n", "\r"};
  std::string s;
  int lines = 1 + static_cast<int>(rng() % 12);
  for (int l = 0; l < lines; ++l) {
    // 0 to 89 characters, mostly no multiple of 4, so groups of four often straddle line ends.
    int len = static_cast<int>(rng() % 90);
    for (int i = 0; i < len; ++i) {
      if (rng() % 40 == 0)
        s += kOdd[rng() % (sizeof kOdd / sizeof kOdd[0])];
      else
        s += kAlphabet[rng() % 64];
    }
    s += rng() % 3 == 0 ? "\r\n" : "\n";
  }
  return s;
}

// Pieces are joined without regard to sense, so damaged escapes arise at the seams too, such as
// "=4" followed by "=3D".
std::string RandomQp(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "plain text ", "=3D", "=\n", "=\r\n",   "= \n",     "=\t\r\n",   "\n",   "\r\n",
      "=4",          "=",   "=G1", "\n--b\n", "\n-- b\n", "\n--b--\n", "\xe9", "abcdefghijklmnop"};
  std::string s;
  int n = 1 + static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
  return s;
}

TEST(perf_codes_runs, Base64RunsDecodeAsCharacterByCharacter) {
  // A fixed seed makes the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const char* const delimiters[] = {"--b"};
  for (int round = 0; round < 2000; ++round) {
    std::string in = RandomBase64(rng);
    // One counter for each decoding, as the decoder gets a pointer to it and may change it; all
    // start at 1 for the single delimiter and must end alike.
    int32_t c1 = 1, c2 = 1, c3 = 1;
    Decoded slow = Decode<codes::Base64Decoder>(in, 1, delimiters, &c1);
    Decoded whole = Decode<codes::Base64Decoder>(in, in.size() + 1, delimiters, &c2);
    // Pieces of 1 to 300 bytes cut runs at arbitrary places, between the two extremes.
    Decoded mid = Decode<codes::Base64Decoder>(in, 1 + rng() % 300, delimiters, &c3);
    ASSERT_TRUE(whole == slow) << Shown(in);
    ASSERT_TRUE(mid == slow) << Shown(in);
    ASSERT_EQ(c1, c2);
    ASSERT_EQ(c1, c3);
    // Without delimiters a --b line is ordinary input, so the decoders get past places where the
    // runs above stop.
    int32_t none = 0;
    ASSERT_TRUE(Decode<codes::Base64Decoder>(in, in.size() + 1, nullptr, &none) ==
                Decode<codes::Base64Decoder>(in, 1, nullptr, &none));
  }
}

// Runs of the alphabet are taken sixteen characters at a time where the
// processor can: a run with any one byte value at any place of a block must
// still decode as character by character.
TEST(perf_codes_runs, Base64EveryByteInARunDecodesAsCharacterByCharacter) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  // 7 has no factor in common with 64, so the index, starting 3, 10, 17, visits all 64 characters
  // before repeating; 76 characters therefore cover the whole alphabet.
  for (int i = 0; i < 76; ++i) line += kAlphabet[(i * 7 + 3) % 64];
  for (int b = 0; b < 256; ++b) {
    // With blocks of sixteen these are the first, an inner and the last place of block one, both
    // ends of block two, the middle of block three and the end of block four.
    for (size_t at : {0u, 5u, 15u, 16u, 31u, 40u, 63u}) {
      std::string in = line + "\n" + line;
      in[at] = static_cast<char>(b);
      in += "\n";
      int32_t none = 0;
      Decoded slow = Decode<codes::Base64Decoder>(in, 1, nullptr, &none);
      Decoded whole = Decode<codes::Base64Decoder>(in, in.size() + 1, nullptr, &none);
      ASSERT_TRUE(whole == slow) << "byte " << b << " at " << at;
    }
  }
}

TEST(perf_codes_runs, QuotedPrintableRunsDecodeAsCharacterByCharacter) {
  std::mt19937 rng(43);
  const char* const delimiters[] = {"--b"};
  for (int round = 0; round < 2000; ++round) {
    std::string in = RandomQp(rng);
    int32_t c1 = 1, c2 = 1, c3 = 1;
    Decoded slow = Decode<codes::QpDecoder>(in, 1, delimiters, &c1);
    Decoded whole = Decode<codes::QpDecoder>(in, in.size() + 1, delimiters, &c2);
    // Shorter pieces than for base64, 1 to 100 bytes, so that escapes and soft line breaks are
    // often split between two calls.
    Decoded mid = Decode<codes::QpDecoder>(in, 1 + rng() % 100, delimiters, &c3);
    ASSERT_TRUE(whole == slow) << Shown(in);
    ASSERT_TRUE(mid == slow) << Shown(in);
    ASSERT_EQ(c1, c2);
    ASSERT_EQ(c1, c3);
    int32_t none = 0;
    ASSERT_TRUE(Decode<codes::QpDecoder>(in, in.size() + 1, nullptr, &none) ==
                Decode<codes::QpDecoder>(in, 1, nullptr, &none))
        << Shown(in);
  }
}

}  // namespace

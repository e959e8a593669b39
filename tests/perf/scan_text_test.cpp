// yylex_text, the body copy's way through the scanner, must give the same
// bytes and the same delimiter tokens as token-by-token yylex, wherever the
// store's reads happen to split the note.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../lexyy/scanfixture.h"

namespace {

using lexyytest::Render;
using lexyytest::Scan;

bool IsDelimiter(int code) { return code == DELIMITER_BEGIN || code == DELIMITER_END; }

// Every token's text joined, delimiter lines marked; after each delimiter a few
// tokens are read as a part header is read (blanks and line feeds skipped,
// CR LF folded), each marked on its own, then the body copy goes on.
std::string Walk(const std::string& note, long chunk, bool runs, int blanks = 0, int newlines = 0,
                 int fold = 0, int nuls = 0) {
  Scan s(note, chunk);
  std::string out;
  for (int guard = 0; guard < (1 << 22); ++guard) {
    s.Switches(blanks, newlines, fold);
    s.ctx->keepNuls = nuls;
    int code = runs ? yylex_text(s.ctx) : yylex(s.ctx);
    if (code == 0) break;
    if (!IsDelimiter(code)) {
      out += s.Text();
      continue;
    }
    out += "[" + Render(code, s.Text()) + "]";
    s.Switches(1, 1, 1);
    s.ctx->keepNuls = 0;
    for (int i = 0; i < 3; ++i) {
      int c = yylex(s.ctx);
      if (c == 0) return out + "<end>";
      out += "{" + Render(c, s.Text()) + "}";
    }
  }
  return out + "<end>";
}

std::string RandomBody(std::mt19937& rng, size_t pieces) {
  static const char* const kPieces[] = {"\n",
                                        "\r\n",
                                        "\r",
                                        "\n\n",
                                        "\r\n\r\n",
                                        "--",
                                        "-",
                                        "\n--b1\n",
                                        "\r\n--b1\r\n",
                                        "\n--b1--\n",
                                        "\n-- \n",
                                        "\n--\n",
                                        "Subject: x",
                                        "From:",
                                        "text ",
                                        "  ",
                                        "\t",
                                        std::string(1, '\0').c_str(),
                                        "=3D",
                                        "abcdefghij",
                                        "\n--b1",
                                        "\n--other\n",
                                        "Content-Type: text/plain\n"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    size_t k = rng() % kCount;
    if (k == 17)
      out.push_back('\0');
    else
      out += kPieces[k];
  }
  return out;
}

TEST(perf_scan_text, SameBytesAndDelimitersAsTokenByToken) {
  std::mt19937 rng(20261231);
  const long chunks[] = {1, 2, 3, 5, 64, kScanReadSize};
  for (int round = 0; round < 300; ++round) {
    std::string note = RandomBody(rng, 20 + rng() % 200);
    for (long chunk : chunks) {
      for (int nuls : {0, 1})
        ASSERT_EQ(Walk(note, chunk, true, 0, 0, 0, nuls), Walk(note, chunk, false, 0, 0, 0, nuls))
            << "round " << round << ", reads of " << chunk << ", NULs kept " << nuls << ": "
            << lexyytest::Escape(note);
    }
  }
}

TEST(perf_scan_text, OtherSwitchesFallBackToTheScanner) {
  std::mt19937 rng(7);
  const int switches[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (int round = 0; round < 100; ++round) {
    std::string note = RandomBody(rng, 60);
    for (const auto& sw : switches) {
      for (long chunk : {1L, 7L, static_cast<long>(kScanReadSize)}) {
        ASSERT_EQ(Walk(note, chunk, true, sw[0], sw[1], sw[2]),
                  Walk(note, chunk, false, sw[0], sw[1], sw[2]))
            << "round " << round << ": " << lexyytest::Escape(note);
      }
    }
  }
}

TEST(perf_scan_text, LongPlainRunsComeInFewTokens) {
  std::string body(100000, 'a');
  for (size_t i = 76; i < body.size(); i += 77) body[i] = '\n';
  body += "\n--b1--\n";
  Scan s(body);
  s.Switches(0, 0, 0);
  int tokens = 0;
  std::string text;
  for (;;) {
    int code = yylex_text(s.ctx);
    ASSERT_NE(code, 0);
    if (IsDelimiter(code)) break;
    text += s.Text();
    ++tokens;
  }
  EXPECT_EQ(text, body.substr(0, body.size() - 8));
  // One stretch per buffer fill, plus the line ends left to the scanner at a fill's end.
  EXPECT_LT(tokens, 64);
}

}  // namespace

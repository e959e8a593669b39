// The codec cores driven from memory. Every case runs with the input cut into
// pieces of 1, 2, 3, 7 and 8192 bytes; the runs must agree on output, log lines
// and the place where a decoder stops. A decoder without delimiter lines also
// runs in its body form (BodyDecoder), which must give the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CODESCORE.h"
#include "mimeburst/mime/CODES.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::LogCapture;

// What one run leaves behind for comparison. DriveOnce fills everything but `count`, which Drive
// copies in once the core is done. DecodeBody fills only `out` and `log`, so the other fields keep
// their defaults there and must not be compared.
struct Result {
  std::string out;
  size_t consumed = 0;  // input bytes taken, up to and with a delimiter line
  bool stopped = false;
  std::vector<std::string> log;  // texts of the CODES messages
  int32_t count = -1;            // delimiter count after the run
};

// Write callback of the sink. `context` is the output string of the current Result, which
// therefore has to outlive the sink. As the function is noexcept, a failed allocation in append
// ends the process.
void AppendTo(void* context, const unsigned char* data, size_t size) noexcept {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// The branch is chosen at compile time, so a core type without Stopped() still compiles and simply
// counts as one that has not stopped. This lets one loop drive encoders and decoders alike.
template <class Core>
bool StoppedOf(const Core& core) {
  if constexpr (requires { core.Stopped(); })
    return core.Stopped();
  else
    return false;
}

// Feeds `in` in pieces of `chunk` bytes as the file loop does: what a core
// leaves is handed in again with the next piece behind it.
template <class Core>
Result DriveOnce(Core& core, const std::string& in, size_t chunk) {
  // Declared before the sink, which is given the address of `r.out`.
  Result r;
  LogCapture log(3);
  codes::ByteSink sink(&AppendTo, &r.out);
  std::string pending;
  size_t next = 0;
  for (;;) {
    const size_t take = std::min(chunk, in.size() - next);
    pending.append(in, next, take);
    next += take;
    // True already for the piece that holds the last byte, not for an extra empty call: 4 bytes in
    // pieces of 2 give two Feed calls, the second with `end` set. Empty input gives one call with
    // size 0 and `end` set.
    const bool end = next == in.size();
    const size_t used = core.Feed(reinterpret_cast<const unsigned char*>(pending.data()),
                                  pending.size(), end, sink);
    EXPECT_LE(used, pending.size());
    // Bytes a core leaves are counted only in the call that finally takes them, so the sum is the
    // offset in `in` where the core stands.
    r.consumed += used;
    // Has to come before the check for the end: a core that stops at a delimiter line in the last
    // piece rightly leaves the text behind it, which the check below would report as a failure.
    if (StoppedOf(core)) {
      r.stopped = true;
      break;
    }
    if (end) {
      EXPECT_EQ(used, pending.size()) << "input left at the end";
      break;
    }
    // A core may hold back only a bounded tail to wait for more input. Without that bound
    // `pending` could grow with every piece.
    EXPECT_LE(pending.size() - used, codes::kMaxLookAhead);
    pending.erase(0, used);
  }
  // Reached on a stop as well as at the end of the input, so that bytes still held by the sink are
  // in `r.out` before it is returned.
  sink.Flush();
  for (const auto& l : log.Lines())
    if (l.source == "CODES") r.log.push_back(l.text);
  return r;
}

// Size 1 cuts every sequence at every place, and 2, 3 and 7 move the cuts through groups, escapes
// and line ends. The inputs given to Drive here are all shorter than 8192 bytes, so that size
// hands them over whole.
const size_t kChunks[] = {1, 2, 3, 7, 8192};

// Runs a fresh core per piece size and checks that all runs agree.
template <class Make>
Result Drive(Make make, const std::string& in) {
  // The run with pieces of one byte is the reference, and its result is what the callers compare
  // with their tables.
  Result first;
  for (size_t i = 0; i < std::size(kChunks); ++i) {
    // New for each run, as a close delimiter lowers it. It is declared before the core because
    // `make` may give the core its address, and `make` also sets its starting value.
    int32_t count = 0;
    auto core = make(&count);
    Result r = DriveOnce(core, in, kChunks[i]);
    // Copied only after the run, since the core changes the count through the pointer.
    r.count = count;
    if (i == 0) {
      first = r;
      continue;
    }
    EXPECT_EQ(r.out, first.out) << "piece size " << kChunks[i];
    EXPECT_EQ(r.consumed, first.consumed) << "piece size " << kChunks[i];
    EXPECT_EQ(r.log, first.log) << "piece size " << kChunks[i];
    EXPECT_EQ(r.count, first.count) << "piece size " << kChunks[i];
  }
  return first;
}

// The delimiter list of the decoder tests; *count starts at the list's size.
struct List {
  // Only pointers are held, and decoders get the array itself, so both the strings and the List
  // must live as long as the decoder. The array has no end mark; its length travels in the
  // separate count.
  std::vector<const char*> entries;
};

// Encoders know no delimiter lines, so the count pointer is ignored and the resulting count is 0.
Result Encode64(const std::string& in) {
  return Drive([](int32_t*) { return codes::Base64Encoder(); }, in);
}
Result EncodeQp(const std::string& in) {
  return Drive([](int32_t*) { return codes::QpEncoder(); }, in);
}
// The body form of a decoder, handed `in` as the parse's copy loop hands it
// the text of a part: in pieces of `sizes` bytes in turn, taken over and over.
Result DecodeBody(codes::Decoding decoding, const std::string& in,
                  const std::vector<size_t>& sizes) {
  Result r;
  LogCapture log(3);
  codes::ByteSink sink(&AppendTo, &r.out);
  codes::BodyDecoder body(decoding, sink);
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  // `sizes` must not be empty and must hold a value above zero, else the modulo fails or the loop
  // makes no progress. With sizes {1, 333, 5}, 400 bytes go in as 1, 333, 5, 1 and 60. Empty input
  // makes no Put call at all, only Finish.
  for (size_t next = 0, i = 0; next < in.size(); ++i) {
    const size_t take = std::min(sizes[i % sizes.size()], in.size() - next);
    // Unlike Feed, no count of used bytes comes back and nothing is handed in twice, so an escape
    // or group cut by the piece end has to be carried over inside `body`.
    body.Put(data + next, take);
    next += take;
  }
  // Must come before the flush: only here does the body form learn that no more input follows, and
  // it may still write bytes, such as those of an unpadded base64 group.
  body.Finish();
  sink.Flush();
  for (const auto& l : log.Lines())
    if (l.source == "CODES") r.log.push_back(l.text);
  return r;
}

// Piece sizes around the look-ahead a core may leave, besides those of Drive.
const size_t kBodyPieces[] = {1, 2, 3, 7, 199, 200, 201, 8192};

// The body form must give what the core gives on the whole input.
void ExpectBodyFormAgrees(codes::Decoding decoding, const std::string& in, const Result& core) {
  for (size_t piece : kBodyPieces) {
    // The braces make a list with one element, so every piece has this size. Only output and log
    // can be compared, because DecodeBody reports no stop, position or count.
    Result r = DecodeBody(decoding, in, {piece});
    EXPECT_EQ(r.out, core.out) << "body form, pieces of " << piece;
    EXPECT_EQ(r.log, core.log) << "body form, pieces of " << piece;
  }
}

// Without a list the decoder gets null for both the entries and the count, and the body form is
// checked too. With a list that check is left out, as BodyDecoder takes no delimiter entries.
// DecodeQp follows the same pattern.
Result Decode64(const std::string& in, const List* list = nullptr) {
  Result r = Drive(
      [list](int32_t* count) {
        *count = list ? static_cast<int32_t>(list->entries.size()) : 0;
        return codes::Base64Decoder(list ? list->entries.data() : nullptr, list ? count : nullptr);
      },
      in);
  if (list == nullptr) ExpectBodyFormAgrees(codes::Decoding::Base64, in, r);
  return r;
}
Result DecodeQp(const std::string& in, const List* list = nullptr) {
  Result r = Drive(
      [list](int32_t* count) {
        *count = list ? static_cast<int32_t>(list->entries.size()) : 0;
        return codes::QpDecoder(list ? list->entries.data() : nullptr, list ? count : nullptr);
      },
      in);
  if (list == nullptr) ExpectBodyFormAgrees(codes::Decoding::QuotedPrintable, in, r);
  return r;
}

// The expected log lines, one per line of `text`.
std::vector<std::string> Log(const char* text) {
  std::vector<std::string> lines;
  // Empty text gives an empty vector, which is how a table row says that nothing may be logged. A
  // line end at the very end of the text adds no empty entry.
  for (const char* p = text; *p;) {
    const char* lf = strchr(p, '\n');
    const size_t n = lf ? static_cast<size_t>(lf - p) : strlen(p);
    lines.emplace_back(p, n);
    p += n + (lf ? 1 : 0);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// base64

struct Case {
  const char* name;
  // Strings instead of plain pointers, so that a row can hold NUL bytes. Such a row must pass the
  // length, or the text is cut at the first NUL.
  std::string in;
  std::string out;
  // Expected messages joined by line ends, as Log() takes them apart; "" means none.
  const char* log;
};

// "M" is 0x4D, the bits 010011 01. Filled up with zeros they give 19 and 16, so "TQ" and two pads.
// 54 bytes make 18 groups of four, exactly 72 characters, and the full line gets one line end, not
// a second, empty line.
TEST(codes_base64, EncodesGroupsPadsAndLines) {
  const std::string b54(54, 'x'), b55(55, 'x');
  std::string line72;
  for (int i = 0; i < 18; ++i) line72 += "eHh4";
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one byte", "M", "TQ==\n", ""},
      {"two bytes", "Ma", "TWE=\n", ""},
      {"three bytes", "Man", "TWFu\n", ""},
      {"test vector", "foobar", "Zm9vYmFy\n", ""},
      {"test vector, one over", "fooba", "Zm9vYmE=\n", ""},
      {"all bits", std::string("\xff\xfe\x00", 3), "//4A\n", ""},
      {"one full line", b54, line72 + "\n", ""},
      {"a line and a byte", b55, line72 + "\neA==\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Encode64(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
  }
}

// A pad ends the data for good: in "TWE=TWFu\nTWFu\n" nothing after it is decoded or logged, yet
// the input must be taken to its end. A pad in the first or second place gives no byte, since one
// character carries only 6 bits.
TEST(codes_base64, DecodesAsRfc2045) {
  const Case cases[] = {
      {"one group", "TWFu", "Man", ""},
      {"white space anywhere", " T\tW\r\nF\v\fu\n", "Man", ""},
      {"one pad", "TWE=", "Ma", ""},
      {"two pads", "TQ==", "M", ""},
      {"lines", "Zm9v\nYmFy\n", "foobar", ""},
      {"text after the pad is skipped", "TWE=TWFu\nTWFu\n", "Ma", ""},
      {"pad first", "=AAA", "", ""},
      {"pad second", "T=AA", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode64(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.consumed, c.in.size());
  }
}

// Real mail is not always written by the rules: a character a transport
// damaged costs only itself, and a last group without its pads still gives
// its bytes (every piece size of Drive cuts the groups somewhere else).
TEST(codes_base64, SkipsNoiseAndKeepsAnUnpaddedLastGroup) {
  const std::string allBits = "\xff\xff\xff";
  // "TW" is 010011 010110: the first 8 bits are "M" and the 4 left over are dropped. "TWE" gives
  // 16 whole bits, "Ma", and a lone "T" has too few for a byte. These short groups log a message;
  // skipped noise does not. The literal with the 8-bit bytes is split after \xa9 because the "F"
  // behind it would otherwise be read as another hexadecimal digit.
  const Case cases[] = {
      {"noise inside a group", "T!W*Fu", "Man", ""},
      {"NUL inside a group", std::string("TW\0Fu", 5), "Man", ""},
      {"8-bit bytes inside a group",
       "TW\xc3\xa9"
       "Fu",
       "Man", ""},
      {"noise between groups", "TWFu.TWFu", "ManMan", ""},
      {"noise after the last character", "////*", allBits, ""},
      {"noise in every place of a group", "!/!/!/!/!", allBits, ""},
      {"noise in a run of whole groups", "TWFuTWFu\x80TWFuTWFu", "ManManManMan", ""},
      {"a hyphen without a list is noise", "-TWFu\n-TWFu\n", "ManMan", ""},
      {"two characters at the end give one byte", "TWFuTW", "ManM", "from64: premature EOF"},
      {"three characters at the end give two bytes", "TWFuTWE", "ManMa", "from64: premature EOF"},
      {"with a line end after them", "TWFu\nTWE\n", "ManMa", "from64: premature EOF"},
      {"with noise after them", "TWE!", "Ma", "from64: premature EOF"},
      {"a pad in the third place of a short group", "TQ=", "M", "from64: premature EOF"},
      {"one character at the end gives nothing", "TWFuT", "Man", "from64: premature EOF"},
      {"a lone pad at the end", "TWFu=", "Man", "from64: premature EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode64(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.consumed, c.in.size());
  }
}

struct DelimCase {
  const char* name;
  std::string in;
  std::string out;
  bool stopped;
  size_t consumed;  // where the decoder leaves the input
  int32_t count;    // entry count afterwards (starts at the list's size)
  const char* log;
};

// In the first row 5 bytes of data and the 6 of "--abc\n" give 11 taken. An unknown hyphen line is
// skipped whole, so its letters never reach the groups as data. An incomplete group is dropped
// before a delimiter, while at the end of the input its bytes are kept. After a pad the line
// starts are still watched, or the delimiter behind it would be missed.
TEST(codes_base64, StopsAtDelimiterLines) {
  const List list{{"--abc"}};
  // 306 bytes, more than the window: the decoder takes only kLineWindow bytes of this line and
  // leaves the rest of it in the input.
  const std::string longLine = "--abc" + std::string(300, ' ') + "\n";
  const DelimCase cases[] = {
      {"delimiter", "TWFu\n--abc\nTWFu\n", "Man", true, 11, 1, ""},
      {"close delimiter", "TWFu\n--abc--\nTWFu\n", "Man", true, 13, 0, ""},
      {"close delimiter with CR LF", "TWFu\r\n--abc--\r\nx", "Man", true, 15, 0, ""},
      {"close delimiter with blanks", "TWFu\n--abc-- \t\nx", "Man", true, 15, 0, ""},
      {"close delimiter at the very end", "TWFu\n--abc--", "Man", true, 12, 0, ""},
      {"entry compared over its length", "TWFu\n--abcdef\nTWFu", "Man", true, 14, 1, ""},
      {"after the pad", "TWE=\n--abc\n", "Ma", true, 11, 1, ""},
      {"unknown line is skipped", "TWFu\n--abd\nTWE=\n", "ManMa", false, 16, 1,
       "from64: ignoring unrecognized boundary line=--abd"},
      {"hyphen inside a line is noise", "TWFu-TWFu\n", "ManMan", false, 10, 1, ""},
      {"noise before a hyphen: no line start", "TWFu\n*--TWFu\n", "ManMan", false, 13, 1, ""},
      {"unpadded group at the end after an unknown line", "TWFu\n--abd\nTWE", "ManMa", false, 14, 1,
       "from64: ignoring unrecognized boundary line=--abd\nfrom64: premature EOF"},
      {"one hyphen is no delimiter", "TWFu\n-\nTWE=", "ManMa", false, 11, 1,
       "from64: ignoring unrecognized boundary line=-"},
      {"incomplete group before the delimiter", "TW\n--abc\nTWFu\n", "", true, 9, 1,
       "from64: incomplete group before boundary line"},
      {"a delimiter begins its line also after the pad", "TWE=\nxx--abc\nTWFu", "Ma", false, 17, 1,
       ""},
      {"a long delimiter line is taken up to the window", "TWFu\n" + longLine + "x", "Man", true,
       5 + codes::kLineWindow, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode64(c.in, &list);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.log, Log(c.log));
  }
}

// Random bytes of every length near the group and line sizes come back.
TEST(codes_base64, RoundTripsRandomBytes) {
  std::mt19937 rng(20261231);
  std::vector<size_t> sizes;
  // Passes through every remainder of 3 and of 54 and reaches beyond three full lines; the single
  // large size adds input that spans many pieces.
  for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  sizes.push_back(100000);
  for (size_t n : sizes) {
    std::string raw(n, '\0');
    for (auto& ch : raw) ch = static_cast<char>(rng() & 0xFF);
    codes::Base64Encoder enc;
    Result e = DriveOnce(enc, raw, 8192);
    size_t start = 0;
    for (size_t lf; (lf = e.out.find('\n', start)) != std::string::npos; start = lf + 1) {
      const size_t len = lf - start;
      // Every line is full except possibly the last, whose line end is the last character of the
      // output.
      EXPECT_TRUE(len == 72 || lf + 1 == e.out.size())
          << "line of " << len << " characters, n=" << n;
    }
    // After the loop `start` is just behind the last line end, so equality shows that no
    // unfinished line follows. With n=0 both are 0.
    EXPECT_EQ(start, e.out.size());
    codes::Base64Decoder dec(nullptr, nullptr);
    // 4093 leaves a remainder of 1 when divided by 4, so the cuts wander through the places of a
    // group.
    Result d = DriveOnce(dec, e.out, 4093);
    ASSERT_EQ(d.out, raw) << "n=" << n;
    EXPECT_TRUE(d.log.empty());
    Result b = DecodeBody(codes::Decoding::Base64, e.out, {1, 333, 5, 4096, 77});
    ASSERT_EQ(b.out, raw) << "body form, n=" << n;
  }
}

// ---------------------------------------------------------------------------
// MatchBoundaryLine

TEST(codes_boundary, MatchesEntriesAndCloseDelimiters) {
  const char* const list[] = {"--abc", "--abcdef", "--xyz"};
  struct Row {
    const char* name;
    std::string line;
    int32_t count;  // before
    int expect;
    int32_t after;
  };
  // A close delimiter sets the count to the index of its entry: "--xyz--" matches index 2, so the
  // two entries before it stay in use. Entries are tried in order over their own length, so
  // "--abcdef--" already matches "--abc"; what follows is not just two hyphens, and it counts as a
  // plain delimiter.
  const Row rows[] = {
      {"delimiter", "--abc\n", 3, 1, 3},
      {"close", "--abc--\n", 3, 1, 0},
      {"close of a later entry", "--xyz--\n", 3, 1, 2},
      {"first entry wins over a longer one", "--abcdef--\n", 3, 1, 3},
      {"case counts", "--ABC\n", 3, 0, 3},
      {"unknown", "--abd\n", 3, 0, 3},
      {"entries past the count are given up", "--xyz\n", 2, 0, 2},
      {"close with CR LF", "--abc--\r\n", 3, 1, 0},
      {"not a close: text after the hyphens", "--abc--x\n", 3, 1, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int32_t count = r.count;
    EXPECT_EQ(MatchBoundaryLine(r.line.c_str(), list, &count), r.expect);
    EXPECT_EQ(count, r.after);
  }
  // With any of the three pointers null the answer is "no match".
  int32_t count = 3;
  EXPECT_EQ(MatchBoundaryLine("--abc\n", nullptr, &count), 0);
  EXPECT_EQ(MatchBoundaryLine("--abc\n", list, nullptr), 0);
  EXPECT_EQ(MatchBoundaryLine(nullptr, list, &count), 0);
}

// Neither entry nor line may be limited by a fixed size. The entry has to match in full, so a line
// holding only its first 4000 characters fails, while any amount of text behind a full match still
// gives a plain delimiter.
TEST(codes_boundary, LongEntriesAndLines) {
  const std::string entry = "--" + std::string(5000, 'b');
  const char* const list[] = {entry.c_str()};
  int32_t count = 1;
  EXPECT_EQ(MatchBoundaryLine((entry + "\n").c_str(), list, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(MatchBoundaryLine((entry + "--\n").c_str(), list, &count), 1);
  EXPECT_EQ(count, 0);
  // Set back because the close delimiter above left 0, and with that no entry would be looked at.
  count = 1;
  EXPECT_EQ(MatchBoundaryLine(entry.substr(0, 4000).c_str(), list, &count), 0);
  EXPECT_EQ(MatchBoundaryLine((entry + std::string(10000, 'x')).c_str(), list, &count), 1);
  EXPECT_EQ(count, 1);
}

// ---------------------------------------------------------------------------
// quoted-printable

TEST(codes_qp, Encodes) {
  // Output that does not end with a line end in the input closes with a soft break, "=\n", so
  // decoding adds none. A blank before a line end gets a soft break behind it, as no output line
  // may end in a blank. Only "From " with its blank is escaped, and not on the very first line; a
  // full stop is escaped there too. 72 characters and one escape make 75, and the "=" of the soft
  // break fills the line to 76.
  const Case cases[] = {
      {"equals sign", "a=b\n", "a=3Db\n", ""},
      {"8-bit byte", "\xe9\n", "=E9\n", ""},
      {"NUL", std::string("\0\n", 2), "=00\n", ""},
      {"tab passes", "a\tb\n", "a\tb\n", ""},
      {"no final line end", "a=b", "a=3Db=\n", ""},
      {"blank before a line end", "a \n", "a =\n\n", ""},
      {"tab before a line end", "a\t\n", "a\t=\n\n", ""},
      {"blank at the end", "a ", "a =\n", ""},
      {"full stop at a line start", ".x\n", "=2Ex\n", ""},
      {"full stop inside a line", "x.\n", "x.\n", ""},
      {"From at a line start", "\nFrom x", "\n=46rom x=\n", ""},
      {"Fromage", "\nFromage", "\nFromage=\n", ""},
      {"Fr at the end", "\nFr", "\nFr=\n", ""},
      {"From at the end, no blank", "\nFrom", "\nFrom=\n", ""},
      {"From as the first line", "From x\n", "From x\n", ""},
      {"From with a tab", "\nFrom\tx\n", "\nFrom\tx\n", ""},
      {"lone CR", "x\ry", "x=0Dy=\n", ""},
      {"CR LF becomes LF", "x\r\n", "x\n", ""},
      {"blank before CR LF", "x \r\n", "x =\n\n", ""},
      {"CR at the end", "x\r", "x=0D=\n", ""},
      {"CR CR LF", "x\r\r\n", "x=0D\n", ""},
      {"DEL", "\x7f\n", "=7F\n", ""},
      {"long line", std::string(100, 'a'),
       std::string(73, 'a') + "=\n" + std::string(27, 'a') + "=\n", ""},
      {"escape at the limit", std::string(72, 'a') + "=", std::string(72, 'a') + "=3D=\n", ""},
      {"full stop after a soft break", std::string(73, 'a') + ".",
       std::string(73, 'a') + "=\n=2E=\n", ""},
      {"From after a soft break", std::string(73, 'a') + "From x",
       std::string(73, 'a') + "=\n=46rom x=\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The small pieces also cut "From " and CR LF, so the encoder has to wait for the following
    // bytes before it decides, and must decide without them at the end of the input.
    Result r = EncodeQp(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
  }
}

// Line ends pass as they are, CR LF included, and so do blanks before them. Blanks vanish only
// between an "=" and its line end, where they belong to the soft break.
TEST(codes_qp, DecodesAsRfc2045) {
  const Case cases[] = {
      {"escape", "a=3Db", "a=b", ""},
      {"lower-case digits", "a=3db", "a=b", ""},
      {"8-bit escape", "caf=E9\n", "caf\xe9\n", ""},
      {"soft line break", "ab=\ncd", "abcd", ""},
      {"soft line break with CR LF", "ab=\r\ncd", "abcd", ""},
      {"RFC 2045 example",
       "Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
       "Now's the time for all folk to come to the aid of their country.", ""},
      {"soft line break padded by a transport", "ab= \t\ncd", "abcd", ""},
      {"padded soft line break with CR LF", "ab=  \r\ncd", "abcd", ""},
      {"line end at the end", "ab\n", "ab\n", ""},
      {"blank lines", "a\n\n\nb", "a\n\n\nb", ""},
      {"CR LF text", "a\r\nb\r\n", "a\r\nb\r\n", ""},
      {"blanks kept", "a \t\n", "a \t\n", ""},
      {"soft break as the last character", "ab=", "ab", ""},
      {"after a line end", "ab\n=", "ab\n", ""},
      {"8-bit text passes", "\xe9t\xe9", "\xe9t\xe9", ""},
      {"hyphen lines without a list", "x\n--abc\n", "x\n--abc\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = DecodeQp(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.consumed, c.in.size());
  }
}

// An "=" that escapes nothing is written as it stands, and what follows it is
// decoded as usual.
TEST(codes_qp, WritesAnEqualsSignThatEscapesNothing) {
  // In "==41" the first "=" is written and the second one starts the escape 41, which gives "=A";
  // in "a==\nb" the second is a soft break. An "=" as the last byte is a soft break, but "= " at
  // the end is not, since no line end follows the blank. With 250 blanks the line end lies beyond
  // the look-ahead, so the "=" is written as text.
  const Case cases[] = {
      {"not hexadecimal", "=ZZ", "=ZZ", ""},
      {"second digit bad", "=4x", "=4x", ""},
      {"first digit bad", "=x4", "=x4", ""},
      {"lower-case digits are an escape", "=a0=e9", "\xa0\xe9", ""},
      {"an HTML attribute", "<meta content=\"text/html\">\n", "<meta content=\"text/html\">\n", ""},
      {"one character at the end", "=4", "=4", ""},
      {"escape cut by a line end", "=4\nx", "=4\nx", ""},
      {"an escape right after it", "==41", "=A", ""},
      {"a soft line break right after it", "a==\nb", "a=b", ""},
      {"8-bit byte after it", "=\xe9", "=\xe9", ""},
      {"NUL after it", std::string("=\0x", 3), std::string("=\0x", 3), ""},
      {"CR without LF after it", "=\rx", "=\rx", ""},
      {"CR as the last character after it", "=\r", "=\r", ""},
      {"blanks and text after it", "=  x", "=  x", ""},
      {"blanks and then the end", "ab= ", "ab= ", ""},
      {"blanks before CR LF are a soft line break", "ab= \t \r\ncd", "abcd", ""},
      {"at the very end it is a soft line break", "ab=", "ab", ""},
      {"padding longer than the look-ahead is no soft line break",
       "=" + std::string(250, ' ') + "\n", "=" + std::string(250, ' ') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = DecodeQp(c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, Log(c.log));
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.consumed, c.in.size());
  }
}

// The line end before a delimiter is not written: "x\n--abc\n" takes 8 bytes and gives "x". The
// decoder must therefore hold a line end back until it knows the next line. A hyphen line that
// matches no entry is decoded as text without a message, unlike in base64, and then the line end
// before it is written after all. A soft break also leads to a line start where a delimiter
// counts.
TEST(codes_qp, StopsAtDelimiterLines) {
  const List list{{"--abc"}};
  const DelimCase cases[] = {
      {"line end before the delimiter belongs to it", "x\n--abc\nrest", "x", true, 8, 1, ""},
      {"close delimiter", "x\n--abc--\nrest", "x", true, 10, 0, ""},
      {"at the very start", "--abc\nrest", "", true, 6, 1, ""},
      {"soft break before the delimiter", "x=\n--abc\n", "x", true, 9, 1, ""},
      {"other hyphen lines decode as any line", "x\n--q=41\n", "x\n--qA\n", false, 9, 1, ""},
      {"signature line before the delimiter", "x\n-- \nsig\n--abc\n", "x\n-- \nsig", true, 16, 1,
       ""},
      {"soft break in a hyphen line", "-a=\nb\n", "-ab\n", false, 6, 1, ""},
      {"hyphens inside a line", "x--abc\n", "x--abc\n", false, 7, 1, ""},
      {"soft break with CR LF before the delimiter", "a=\r\n--abc\n", "a", true, 10, 1, ""},
      {"= escaping nothing before the delimiter", "a=x\n--abc\n", "a=x", true, 10, 1, ""},
      {"= that ends a part before a delimiter", "a=4\n--abc\n", "a=4", true, 10, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = DecodeQp(c.in, &list);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.log, Log(c.log));
  }
}

// Random data without CR LF pairs comes back; every output line keeps to 76
// characters and none ends in a blank.
TEST(codes_qp, RoundTripsRandomData) {
  std::mt19937 rng(4711);
  // The characters the encoder treats specially, with a few plain ones. Evenly spread bytes would
  // rarely form "From " or a blank before a line end.
  const std::string kAlphabetBiased = "From .-=\t\r\nabcxyz";
  for (int round = 0; round < 400; ++round) {
    // Rounds 0 to 299 use the round number as the length, the last hundred use 20000 bytes.
    const size_t n = round < 300 ? static_cast<size_t>(round) : 20000;
    std::string raw(n, '\0');
    for (auto& ch : raw) {
      const unsigned r = rng();
      // The lowest bit picks the source and higher bits pick the character, so the choice of
      // source does not narrow the characters.
      ch = (r & 1) ? kAlphabetBiased[(r >> 1) % kAlphabetBiased.size()]
                   : static_cast<char>((r >> 8) & 0xFF);
    }
    // The encoder writes CR LF as LF, so such a pair could not come back unchanged. Writing `i + 1
    // < size` instead of subtracting keeps the loop from running on empty data.
    for (size_t i = 0; i + 1 < raw.size(); ++i)
      if (raw[i] == '\r' && raw[i + 1] == '\n') raw[i] = 'x';
    codes::QpEncoder enc;
    Result e = DriveOnce(enc, raw, 8192);
    size_t start = 0;
    for (size_t lf; (lf = e.out.find('\n', start)) != std::string::npos; start = lf + 1) {
      EXPECT_LE(lf - start, 76u);
      // In an empty line the character before `lf` belongs to the line above, or lies before the
      // string when `lf` is 0.
      if (lf > start) {
        EXPECT_NE(e.out[lf - 1], ' ');
        EXPECT_NE(e.out[lf - 1], '\t');
      }
      // The first line is left out because the encoder lets "From " pass there.
      if (start > 0) {
        EXPECT_NE(e.out.compare(start, 5, "From "), 0) << "From at a line start";
      }
      EXPECT_NE(e.out.substr(start, lf - start), ".");
    }
    for (unsigned char ch : e.out) {
      EXPECT_TRUE((ch >= 32 && ch < 127) || ch == '\n' || ch == '\t') << "byte " << int(ch);
    }
    codes::QpDecoder dec(nullptr, nullptr);
    Result d = DriveOnce(dec, e.out, 5);
    ASSERT_EQ(d.out, raw) << "round " << round;
    // Pieces that end anywhere, inside escapes and soft line breaks too.
    std::vector<size_t> pieces(16);
    // At least 1, because pieces of size 0 alone would never advance in DecodeBody. Up to 300
    // bytes also covers pieces longer than the padding a soft break may have.
    for (auto& piece : pieces) piece = 1 + rng() % 300;
    Result b = DecodeBody(codes::Decoding::QuotedPrintable, e.out, pieces);
    ASSERT_EQ(b.out, raw) << "body form, round " << round;
  }
}

// ---------------------------------------------------------------------------
// uuencode

// Lines of 45 bytes as uuencoders write them, "`" for zero bits when
// `backtick`, else a blank; then the empty line and "end".
std::string EncodeUu(const std::string& raw, bool backtick) {
  // Values from 0 to 63 become the characters from blank to "_". Zero alone has two forms, and the
  // decoder must read both.
  auto ch = [backtick](unsigned v) { return static_cast<char>(v == 0 && backtick ? '`' : v + 32); };
  std::string out = "begin 644 data.bin\n";
  for (size_t at = 0; at < raw.size(); at += 45) {
    const size_t n = std::min<size_t>(45, raw.size() - at);
    // The line starts with its byte count, coded like the data: 45 becomes "M".
    out += ch(static_cast<unsigned>(n));
    for (size_t k = 0; k < n; k += 3) {
      // Zeros fill a last group of fewer than three bytes. The decoder drops them again by the
      // line's count.
      unsigned char b[3] = {};
      for (size_t i = 0; i < 3 && k + i < n; ++i)
        b[i] = static_cast<unsigned char>(raw[at + k + i]);
      // "abc" is 61 62 63 in hexadecimal, split into 24, 22, 9 and 35, which gives "86)C"; with
      // the count 3 in front the line is "#86)C", as in the tables below.
      out += ch(b[0] >> 2);
      out += ch(((b[0] & 3) << 4) | (b[1] >> 4));
      out += ch(((b[1] & 15) << 2) | (b[2] >> 6));
      out += ch(b[2] & 63);
    }
    out += "\n";
  }
  // A line with the count 0 closes the data, for empty `raw` too, where it directly follows the
  // begin line.
  return out + ch(0) + "\nend\n";
}

// `began` tells whether a valid begin line was found. A block without a name still has it true,
// with `fileName` empty.
struct UuCase {
  const char* name;
  std::string in;
  std::string out;
  bool began;
  const char* fileName;
};

TEST(codes_uu, DecodesTheBlockAfterTheBeginLine) {
  using namespace std::string_literals;
  // The count decides how many bytes a line gives: "#" alone stands for three zero bytes, and
  // "!86)C" gives just "a". The begin line is strict, with one blank before an octal mode;
  // otherwise nothing is decoded and the whole input is passed over without a message.
  const UuCase cases[] = {
      {"one line", "begin 644 a.txt\n#86)C\n`\nend\n", "abc", true, "a.txt"},
      {"lines before the begin line and after the end line",
       "see the file:\nbegin 600 x\n#86)C\nend\n#86)C\n", "abc", true, "x"},
      {"CR LF line ends", "begin 644 x\r\n#86)C\r\n`\r\nend\r\n", "abc", true, "x"},
      {"blanks a transport took off count as zero", "begin 644 x\n#\n!80\nend\n", "\0\0\0a"s, true,
       "x"},
      {"backticks are zero", "begin 644 x\n#````\nend\n", "\0\0\0"s, true, "x"},
      {"characters past the count are ignored", "begin 644 x\n!86)C\nend\n", "a", true, "x"},
      {"empty lines give nothing", "begin 644 x\n\n#86)C\n\n#0V%T\nend\n", "abcCat", true, "x"},
      {"no end line, no last line end", "begin 644 x\n#86)C\n#0V%T", "abcCat", true, "x"},
      {"blanks around the end line", "begin 644 x\n#86)C\n  end \t\n#0V%T\n", "abc", true, "x"},
      {"name with blanks", "begin 644   my file.txt \t\n#86)C\nend\n", "abc", true, "my file.txt"},
      {"no name", "begin 644\n#86)C\nend\n", "abc", true, ""},
      {"no begin line", "#86)C\nend\n", "", false, ""},
      {"a mode that is not octal", "begin 648 x\n#86)C\nend\n", "", false, ""},
      {"two blanks after begin", "begin  644 x\n#86)C\nend\n", "", false, ""},
      {"begin not at a line start", " begin 644 x\n#86)C\nend\n", "", false, ""},
      {"empty input", "", "", false, ""},
  };
  for (const UuCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Drive([](int32_t*) { return codes::UuDecoder(); }, c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log, std::vector<std::string>{});
    ExpectBodyFormAgrees(codes::Decoding::Uuencode, c.in, r);
    // Drive keeps its cores to itself, so a further decoder runs over the whole input in one piece
    // to be asked for its state afterwards.
    codes::UuDecoder whole;
    DriveOnce(whole, c.in, c.in.size() + 1);
    EXPECT_EQ(whole.Began(), c.began);
    EXPECT_STREQ(whole.FileName(), c.fileName);
  }
}

// Lengths from 0 to 99 cover each remainder of the 45-byte lines and of the 3-byte groups; the
// later rounds use 10000 bytes and more. Each block is decoded in both zero forms through the body
// form, in pieces of one random size.
TEST(codes_uu, RoundTripsRandomBytes) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 200; ++round) {
    std::string raw(round < 100 ? static_cast<size_t>(round) : 10000 + rng() % 100, '\0');
    for (auto& ch : raw) ch = static_cast<char>(rng() & 0xFF);
    for (bool backtick : {false, true}) {
      Result r = DecodeBody(codes::Decoding::Uuencode, EncodeUu(raw, backtick), {1 + rng() % 300});
      ASSERT_EQ(r.out, raw) << "round " << round << " backtick " << backtick;
    }
  }
}

}  // namespace

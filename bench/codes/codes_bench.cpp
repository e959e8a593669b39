// Codec throughput on parts of the sizes that big mail carries: 20 MB of
// base64 and 10 MB of quoted-printable, through the cores in memory, through
// the body form in pieces, and through the exported routines between files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "CODESCORE.h"
#include "mimeburst/base/base.h"
#include "mimeburst/mime/CODES.h"

using namespace mimeburst;

namespace {

// Times the decoders at three layers and the encoders between files. Fixed-seed generators make
// the raw bytes, the core encoders turn them into text, and function-local statics keep the
// results, so generation stays outside the timed loops. The in-memory benchmarks push the text
// through a decoder into a sink that drops the output; the file ones add opening, reading, writing
// and closing. Rates count the bytes going in: encoded text when decoding, raw bytes when
// encoding.
constexpr size_t kBase64Raw = 20u << 20;  // decoded bytes of the base64 part
constexpr size_t kQpRaw = 10u << 20;      // decoded bytes of the quoted-printable part

void Discard(void*, const unsigned char*, size_t) noexcept {}

std::string RandomBinary(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Mostly text with some 8-bit letters, as in a European-language message.
std::string RandomText(size_t n) {
  std::mt19937 rng(2);
  static const char kWords[] = "the quick brown fox jumps over a lazy dog = caf\xe9 na\xefve\n";
  std::string s(n, '\0');
  // Characters are drawn one at a time, not as words. The array has 55 of them before its
  // terminating zero, and sizeof minus 1 keeps that zero out, so indexes run from 0 to 54. About 3
  // in 55 are '=' or an 8-bit letter, which quoted-printable must escape, and 1 in 55 is a line
  // feed.
  for (auto& c : s) c = kWords[rng() % (sizeof kWords - 1)];
  return s;
}

template <class Core>
std::string RunCore(Core& core, const std::string& in) {
  std::string out;
  codes::ByteSink sink(
      [](void* ctx, const unsigned char* d, size_t n) noexcept {
        static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
      },
      &out);
  core.Feed(reinterpret_cast<const unsigned char*>(in.data()), in.size(), true, sink);
  // Flush comes before the return, so whatever the sink hands on at that point still reaches out.
  sink.Flush();
  return out;
}

const std::string& Base64Text() {
  static const std::string s = [] {
    codes::Base64Encoder e;
    return RunCore(e, RandomBinary(kBase64Raw));
  }();
  return s;
}

const std::string& QpText() {
  static const std::string s = [] {
    codes::QpEncoder e;
    return RunCore(e, RandomText(kQpRaw));
  }();
  return s;
}

template <class Core, class... Args>
void CoreDecode(benchmark::State& state, const std::string& in, Args... args) {
  for (auto _ : state) {
    // A new decoder for each iteration keeps the state of one pass out of the next; its
    // construction is timed too.
    Core core(args...);
    codes::ByteSink sink(&Discard, nullptr);
    core.Feed(reinterpret_cast<const unsigned char*>(in.data()), in.size(), true, sink);
    sink.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Core_From64(benchmark::State& state) {
  CoreDecode<codes::Base64Decoder>(state, Base64Text(), static_cast<const char* const*>(nullptr),
                                   static_cast<int32_t*>(nullptr));
}
void BM_Core_FromQp(benchmark::State& state) {
  CoreDecode<codes::QpDecoder>(state, QpText(), static_cast<const char* const*>(nullptr),
                               static_cast<int32_t*>(nullptr));
}

// The body form, handed the text in pieces of range(0) bytes as the parse's
// copy hands it the scanner's stretches.
void BodyDecode(benchmark::State& state, const std::string& in, codes::Decoding decoding) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  for (auto _ : state) {
    codes::ByteSink sink(&Discard, nullptr);
    codes::BodyDecoder body(decoding, sink);
    // The piece size must be above zero, or next would not advance. The last piece is what
    // remains: 200 bytes in pieces of 77 go as 77, 77 and 46.
    for (size_t next = 0; next < in.size(); next += piece)
      body.Put(data + next, std::min(piece, in.size() - next));
    body.Finish();
    sink.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Body_From64(benchmark::State& state) {
  BodyDecode(state, Base64Text(), codes::Decoding::Base64);
}
void BM_Body_FromQp(benchmark::State& state) {
  BodyDecode(state, QpText(), codes::Decoding::QuotedPrintable);
}

// Between files in the temporary directory.
template <class Fn>
void FileCodec(benchmark::State& state, const std::string& in, Fn fn) {
  const char* tmp = getenv("TMPDIR");
  const std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  const std::string src = dir + "/codes_bench." + std::to_string(getpid()) + ".in";
  const std::string dst = dir + "/codes_bench." + std::to_string(getpid()) + ".out";
  int32_t h = FileOpen(src.c_str(), "wb");
  FileWrite(h, in.data(), static_cast<int32_t>(in.size()));
  FileClose(h);
  for (auto _ : state) {
    const int32_t i = FileOpen(src.c_str(), "rb");
    // Mode wb empties what the previous iteration wrote, so the output does not grow from pass to
    // pass.
    const int32_t o = FileOpen(dst.c_str(), "wb");
    fn(i, o);
    FileClose(i);
    FileClose(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  FileDelete(src.c_str());
  FileDelete(dst.c_str());
}

void BM_File_From64(benchmark::State& state) {
  FileCodec(state, Base64Text(), [](int32_t i, int32_t o) { from64(i, o, nullptr, nullptr, 0); });
}
void BM_File_FromQp(benchmark::State& state) {
  FileCodec(state, QpText(), [](int32_t i, int32_t o) { fromqp(i, o, nullptr, nullptr); });
}
void BM_File_To64(benchmark::State& state) {
  // The benchmark library may call this function several times to settle the iteration count; the
  // static makes the bytes once. Seed and size match those behind Base64Text, so both directions
  // carry the same content.
  static const std::string raw = RandomBinary(kBase64Raw);
  FileCodec(state, raw, [](int32_t i, int32_t o) { to64(i, o, 0); });
}
void BM_File_ToQp(benchmark::State& state) {
  static const std::string raw = RandomText(kQpRaw);
  FileCodec(state, raw, [](int32_t i, int32_t o) { toqp(i, o); });
}

BENCHMARK(BM_Core_From64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_FromQp)->Unit(benchmark::kMillisecond);
// The argument is the piece size: at 77 bytes the base64 part takes over 363,000 Put calls, at
// 65536 only a few hundred.
BENCHMARK(BM_Body_From64)->Arg(77)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_FromQp)->Arg(77)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_From64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_FromQp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_To64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_ToQp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

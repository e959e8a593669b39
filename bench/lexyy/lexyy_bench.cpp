// Scanner throughput over a large text body, one yylex call per token with all
// switches off, as when a body part is copied to its file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LEXYY.h"
#include "mimeburst/mime/MIMEPRSE.h"

using namespace mimeburst;

namespace {

constexpr long kHandle = 3;

// About 8 MB of prose with short lines, some blank runs, CR LF ends and a few
// delimiter and header-like lines, as in a plain text or quoted-printable part.
std::string MakeBody(size_t size, bool crlf) {
  static const char* const kLines[] = {
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod",
      "tempor incididunt ut labore et dolore magna aliqua.  Ut enim ad minim",
      "> veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex",
      "Note: ea commodo consequat. Duis aute irure dolor in reprehenderit in",
      "",
      "voluptate velit esse cillum dolore eu fugiat nulla pariatur.\tExcepteur",
      "--not-a-boundary-of-this-part",
      "sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt=20",
  };
  std::string body;
  body.reserve(size + 128);
  for (size_t i = 0; body.size() < size; ++i) {
    body += kLines[i % (sizeof kLines / sizeof kLines[0])];
    body += crlf ? "\r\n" : "\n";
  }
  return body;
}

void ScanBody(benchmark::State& state) {
  const std::string body = MakeBody(8u << 20, state.range(0) != 0);
  MIMEMemorySource source(body.data(), body.size());
  auto* ctx = static_cast<ParseContext*>(calloc(1, sizeof(ParseContext)));
  ctx->yyin = kHandle;
  ctx->yy_init = 1;
  ctx->source = &source;
  yy_switch_to_buffer(ctx, yy_create_buffer(ctx, kHandle, kScanBufferSize));
  yy_load_buffer_state(ctx);
  long tokens = 0;
  for (auto _ : state) {
    source.MIMESourceRewind();
    yyrestart(ctx, 0);
    while (yylex(ctx) != 0) ++tokens;
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["tokens"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  yy_delete_buffer(ctx, ctx->yy_current_buffer);
  free(ctx);
}
BENCHMARK(ScanBody)->Arg(0)->Arg(1)->ArgName("crlf")->Unit(benchmark::kMillisecond);

}  // namespace

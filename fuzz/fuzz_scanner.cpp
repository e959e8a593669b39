// The scanner over arbitrary bytes, with the switches changed between calls.
// The first bytes of the input choose the switch settings and when they change.
#include <cstdint>

#include "LEXYY.h"
#include "fuzz_common.h"
#include "mimeburst/mime/MIMEPRSE.h"

using namespace mimeburst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* control = data;
  const size_t controlSize = 4;
  const std::string& dir = fuzzutil::StoreDir();
  const std::string input = dir + "/scan.msg";
  fuzzutil::WriteFile(input, data + controlSize, size - controlSize);
  ParseContext* ctx = MIMEBeginParse(nullptr, input.c_str());
  if (!ctx) abort();
  size_t calls = 0;
  const size_t maxCalls = 4 * size + 64;
  for (;;) {
    uint8_t c = control[calls % controlSize];
    ctx->skipBlanks = c & 1;
    ctx->skipNewlines = (c >> 1) & 1;
    ctx->foldCRLF = (c >> 2) & 1;
    int tok = yylex(ctx);
    if (tok == 0) break;
    if (tok < 257 || tok > 281 || tok == 276) abort();
    if (ctx->yyleng < 0 || ctx->yytext[ctx->yyleng] != '\0') abort();
    // Now and then give text back, as the driver does.
    if ((c & 0x30) == 0x30 && ctx->yyleng > 1) (void)yyless(ctx, 1);
    if ((c & 0xC0) == 0xC0 && (tok == DELIMITER_BEGIN || tok == DELIMITER_END)) {
      (void)yyless(ctx, 0);
      unput(ctx, '\n');
      unput(ctx, '\n');
    }
    if (++calls > maxCalls) break;
  }
  (void)yy_token_name(yylex(ctx));
  (void)MIMEEndParse(ctx);
  fuzzutil::CheckNoOpenFiles();
  return 0;
}

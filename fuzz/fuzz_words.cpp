// Encoded words and parameter values over arbitrary input. The first byte
// picks the function: 0 a header text, 1 a phrase, 2 a Content-Disposition
// value (its filename, and the attachment name with the same parameters as a
// Content-Type's). What must hold for any input: the call succeeds, the output
// stays within three times the input, a text without CR, LF or NUL gives none,
// ASCII gives valid UTF-8, and a text with nothing to decode comes back as it
// was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "WORDS.h"

using namespace mimeburst;

namespace {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80                 ? 1
                 : c >= 0xC2 && c <= 0xDF ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool Has(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

void Check(std::string_view in, const std::string& out) {
  if (out.size() > 3 * in.size()) abort();
  if (!Has(in, std::string_view("\r\n\0", 3)) && Has(out, std::string_view("\r\n\0", 3))) abort();
  bool ascii = true;
  for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && !ValidUtf8(out)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  switch (data[0] % 3) {
    case 0:
      if (!mimewords::DecodeText(in, out)) abort();
      Check(in, out);
      if (in.find("=?") == std::string_view::npos && out != in) abort();
      break;
    case 1:
      if (!mimewords::DecodePhrase(in, out)) abort();
      Check(in, out);
      if (!Has(in, "\"") && in.find("=?") == std::string_view::npos && out != in) abort();
      break;
    default: {
      std::string_view type;
      std::vector<mimewords::Parameter> params;
      if (!mimewords::SplitParameters(in, type, params)) abort();
      if (mimewords::ParameterValue(params, "filename", out)) Check(in, out);
      if (mimewords::AttachmentFileName(params, params, out)) Check(in, out);
      break;
    }
  }
  return 0;
}

// from64 and fromqp over arbitrary input, with and without a delimiter list.
// Without a list the output must equal a plain reading of the rules, one
// character at a time, so the block-wise fast paths of the cores cannot drift
// from them.
#include <cstdint>
#include <string>

#include "CODESCORE.h"
#include "fuzz_common.h"
#include "mimeburst/mime/CODES.h"

using namespace mimeburst;

namespace {

int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters outside the alphabet are skipped; groups of four give three
// bytes up to the first pad; a short last group is padded out.
std::string Reference64(const uint8_t* d, size_t n) {
  std::string out;
  uint8_t g[4];
  size_t k = 0;
  // False once a pad ends the data.
  auto group = [&]() {
    if (g[0] == '=' || g[1] == '=') return false;
    const int v0 = Base64Value(g[0]), v1 = Base64Value(g[1]);
    out += static_cast<char>((v0 << 2) | (v1 >> 4));
    if (g[2] == '=') return false;
    const int v2 = Base64Value(g[2]);
    out += static_cast<char>(((v1 & 15) << 4) | (v2 >> 2));
    if (g[3] == '=') return false;
    out += static_cast<char>(((v2 & 3) << 6) | Base64Value(g[3]));
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (d[i] != '=' && Base64Value(d[i]) < 0) continue;
    g[k++] = d[i];
    if (k == 4) {
      if (!group()) return out;
      k = 0;
    }
  }
  if (k > 0) {
    for (; k < 4; ++k) g[k] = '=';
    group();
  }
  return out;
}

// "=XX" gives its byte; "=" before LF, CR LF, blanks and a line end (within
// the look-ahead), or the end, is a soft line break; any other "=" stands.
std::string ReferenceQp(const uint8_t* d, size_t n) {
  constexpr size_t kReach = codes::kMaxLookAhead - 1;  // offset of the farthest line end seen
  std::string out;
  for (size_t i = 0; i < n;) {
    if (d[i] != '=') {
      out += static_cast<char>(d[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < n && j - i < kReach && (d[j] == ' ' || d[j] == '\t')) ++j;
    if (j == i + 1 && j == n) {
      i = n;
      continue;
    }
    if (j < n && j - i < kReach) {
      if (d[j] == '\n') {
        i = j + 1;
        continue;
      }
      if (d[j] == '\r' && j + 1 < n && d[j + 1] == '\n') {
        i = j + 2;
        continue;
      }
    }
    if (i + 2 < n && HexValue(d[i + 1]) >= 0 && HexValue(d[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(d[i + 1]) * 16 + HexValue(d[i + 2]));
      i += 3;
      continue;
    }
    out += '=';
    ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string& dir = fuzzutil::StoreDir();
  const std::string in = dir + "/dec.in", out = dir + "/dec.out";
  fuzzutil::WriteFile(in, data + 1, size - 1);
  const char* const list[] = {"--abc", "--abcdef", "--"};
  int32_t count = 3;
  int32_t hin = FileOpen(in.c_str(), "rb");
  int32_t hout = FileOpen(out.c_str(), "wb");
  if (hin < 0 || hout < 0) abort();
  const bool withList = mode & 2;
  if (mode & 1)
    fromqp(hin, hout, withList ? list : nullptr, withList ? &count : nullptr);
  else
    from64(hin, hout, withList ? list : nullptr, withList ? &count : nullptr, 0);
  if (count < 0 || count > 3) abort();
  FileClose(hin);
  FileClose(hout);
  if (!withList) {
    const std::string expect =
        (mode & 1) ? ReferenceQp(data + 1, size - 1) : Reference64(data + 1, size - 1);
    if (fuzzutil::ReadFile(out) != expect) abort();
  }
  fuzzutil::CheckNoOpenFiles();
  return 0;
}

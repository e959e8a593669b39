// Decoding what was encoded gives the input back: to64/from64 for any bytes,
// toqp/fromqp for data without CR LF pairs (quoted-printable writes line ends
// as LF).
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "mimeburst/mime/CODES.h"

using namespace mimeburst;

static std::string Run(void (*fn)(int32_t, int32_t, int), const std::string& in,
                       const std::string& out) {
  int32_t hi = FileOpen(in.c_str(), "rb");
  int32_t ho = FileOpen(out.c_str(), "wb");
  if (hi < 0 || ho < 0) abort();
  fn(hi, ho, 0);
  FileClose(hi);
  FileClose(ho);
  return fuzzutil::ReadFile(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool qp = data[0] & 1;
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  if (qp) {
    // CR LF pairs come back as LF: take them out of the input, also those that
    // dropping one CR would make ("\r\r\n").
    std::string cleaned;
    for (char ch : raw) {
      if (ch == '\n')
        while (!cleaned.empty() && cleaned.back() == '\r') cleaned.pop_back();
      cleaned += ch;
    }
    raw.swap(cleaned);
  }
  const std::string& dir = fuzzutil::StoreDir();
  const std::string a = dir + "/rt.a", b = dir + "/rt.b", c = dir + "/rt.c";
  fuzzutil::WriteFile(a, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  std::string back;
  if (qp) {
    Run([](int32_t i, int32_t o, int) { toqp(i, o); }, a, b);
    back = Run([](int32_t i, int32_t o, int) { fromqp(i, o, nullptr, nullptr); }, b, c);
  } else {
    Run([](int32_t i, int32_t o, int m) { to64(i, o, m); }, a, b);
    back = Run([](int32_t i, int32_t o, int m) { from64(i, o, nullptr, nullptr, m); }, b, c);
  }
  if (back != raw) {
    fprintf(stderr, "round trip differs: %zu bytes in, %zu back\n", raw.size(), back.size());
    abort();
  }
  fuzzutil::CheckNoOpenFiles();
  return 0;
}

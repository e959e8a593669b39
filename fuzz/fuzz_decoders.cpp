// from64 and fromqp over arbitrary input, with and without a delimiter list.
#include <cstdint>

#include "fuzz_common.h"
#include "mimeburst/mime/CODES.h"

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
  fuzzutil::CheckNoOpenFiles();
  return 0;
}

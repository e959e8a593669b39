// Reads of a block at least as large as the file layer's buffer go straight
// to the caller; mixed with small reads, give-backs and writes they must still
// see the file's bytes in order and leave the position where it belongs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mimeburst/base/base.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(5);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(perf_file_blocks, MixedReadSizesGiveTheBytesInOrder) {
  TempDir dir;
  const std::string path = dir / "data";
  const std::string data = Pattern(1 << 20);
  WriteFile(path, data);
  const int32_t sizes[] = {1, 7, 65536, 65537, 200000, 3, 65536 + 200, 4096};
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    int32_t h = FileOpen(path.c_str(), "rb");
    ASSERT_NE(h, -1);
    std::string got;
    std::string buffer(300000, '\0');
    for (;;) {
      int32_t want = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
      int32_t n = FileRead(h, buffer.data(), want, 0);
      if (n == 0) break;
      ASSERT_GT(n, 0);
      got.append(buffer.data(), static_cast<size_t>(n));
      if (rng() % 4 == 0 && n > 1) {
        // Give back part of what was read, as the codecs do after a delimiter.
        int32_t back = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(n - 1));
        ASSERT_EQ(FilePosition(h, -back, 1), 0);
        got.resize(got.size() - static_cast<size_t>(back));
      }
    }
    EXPECT_EQ(FileError(h), 0);
    EXPECT_EQ(FileClose(h), 0);
    ASSERT_EQ(got.size(), data.size()) << "round " << round;
    EXPECT_TRUE(got == data) << "round " << round;
  }
}

TEST(perf_file_blocks, AWriteAfterALargeReadLandsAtTheReadPosition) {
  TempDir dir;
  const std::string path = dir / "data";
  WriteFile(path, std::string(200000, 'a'));
  int32_t h = FileOpen(path.c_str(), "r+b");
  ASSERT_NE(h, -1);
  std::string buffer(100000, '\0');
  ASSERT_EQ(FileRead(h, buffer.data(), 100000, 0), 100000);
  ASSERT_EQ(FileWrite(h, "XYZ", 3), 0);
  ASSERT_EQ(FileRead(h, buffer.data(), 70000, 0), 70000);
  EXPECT_EQ(buffer.substr(0, 2), "aa");
  ASSERT_EQ(FileClose(h), 0);
  std::string now = ReadFile(path);
  ASSERT_EQ(now.size(), 200000u);
  EXPECT_EQ(now.substr(99999, 5), "aXYZa");
}

}  // namespace

// The exported codecs over real files of the base file layer: the bytes, where
// a decoder leaves its input, handles, and failing writes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mimeburst/mime/CODES.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class codes_files : public ::testing::Test {
 protected:
  void SetUp() override { openBefore_ = FileQueryOpenCount(); }
  void TearDown() override { EXPECT_EQ(FileQueryOpenCount(), openBefore_); }

  // Runs `codec` from a file holding `input` into a fresh file; returns the
  // output and, in *rest, what a reader finds in the input afterwards.
  template <class Codec>
  std::string Run(const std::string& input, Codec codec, std::string* rest = nullptr) {
    WriteFile(dir_ / "in", input);
    const int32_t in = FileOpen((dir_ / "in").c_str(), "rb");
    const int32_t out = FileOpen((dir_ / "out").c_str(), "wb");
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    codec(in, out);
    if (rest) {
      rest->clear();
      char buf[4096];
      for (int32_t n; (n = FileRead(in, buf, sizeof buf, 0)) > 0;)
        rest->append(buf, static_cast<size_t>(n));
    }
    FileClose(in);
    FileClose(out);
    return ReadFile(dir_ / "out");
  }

  TempDir dir_;
  int32_t openBefore_ = 0;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST_F(codes_files, Base64RoundTripOverSeveralBlocks) {
  const std::string raw = RandomBytes(300000, 1);
  const std::string encoded = Run(raw, [](int32_t i, int32_t o) { to64(i, o, 0); });
  EXPECT_EQ(encoded.size(), (raw.size() / 3) * 4 + (raw.size() / 54) + 1);
  EXPECT_EQ(Run(encoded, [](int32_t i, int32_t o) { from64(i, o, nullptr, nullptr, 0); }), raw);
}

TEST_F(codes_files, QpRoundTripOverSeveralBlocks) {
  std::string raw = RandomBytes(200000, 2);
  for (size_t i = 0; i + 1 < raw.size(); ++i)
    if (raw[i] == '\r' && raw[i + 1] == '\n') raw[i] = 'x';
  const std::string encoded = Run(raw, [](int32_t i, int32_t o) { toqp(i, o); });
  EXPECT_EQ(Run(encoded, [](int32_t i, int32_t o) { fromqp(i, o, nullptr, nullptr); }), raw);
}

// A decoder that stops at a delimiter line leaves the input just after it,
// wherever the line falls among the blocks read.
TEST_F(codes_files, UuencodeGivesTheBytesAndTheNameOfItsBeginLine) {
  const std::string raw = "abcCat";
  char name[8] = "old";
  int32_t began = -1;
  const auto run = [&](const std::string& in) {
    return Run(in, [&](int32_t i, int32_t o) { began = fromuu(i, o, name, sizeof name); });
  };
  EXPECT_EQ(run("text\nbegin 644 a-long-name.txt\n#86)C\n#0V%T\n`\nend\n"), raw);
  EXPECT_EQ(began, 1);
  EXPECT_STREQ(name, "a-long-");  // cut to fit
  EXPECT_EQ(run("#86)C\n"), "");
  EXPECT_EQ(began, 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(Run("begin 644 x\n#86)C\n", [](int32_t i, int32_t o) { fromuu(i, o, nullptr, 0); }),
            "abc");
}

TEST_F(codes_files, DecodersLeaveTheInputAfterTheDelimiterLine) {
  const char* const list[] = {"--outer", "--inner"};
  for (size_t lead : {size_t{0}, size_t{10}, size_t{65530}, size_t{65536 + 100}, size_t{140000}}) {
    SCOPED_TRACE(lead);
    std::string body64;
    std::string expect64;
    for (size_t i = 0; i < lead / 73 + (lead ? 1 : 0); ++i) {
      body64 += std::string(72, 'A') + "\n";
      expect64 += std::string(54, '\0');
    }
    const std::string after = "Content-Type: text/plain\n\nnext part\n--outer--\n";
    int32_t count = 2;
    std::string rest;
    std::string out = Run(
        body64 + "--inner--\n" + after,
        [&](int32_t i, int32_t o) { from64(i, o, list, &count, 0); }, &rest);
    EXPECT_EQ(out, expect64);
    EXPECT_EQ(rest, after);
    EXPECT_EQ(count, 1);

    std::string bodyQp(lead, 'q');
    count = 2;
    out = Run(
        bodyQp + "\n--outer\n" + after, [&](int32_t i, int32_t o) { fromqp(i, o, list, &count); },
        &rest);
    EXPECT_EQ(out, bodyQp);
    EXPECT_EQ(rest, after);
    EXPECT_EQ(count, 2);
  }
}

// An unpadded last group gives its bytes wherever the blocks read from the
// file cut it.
TEST_F(codes_files, UnpaddedLastGroupAcrossReadBlocks) {
  struct Tail {
    const char* chars;
    const char* bytes;
  };
  for (const Tail& tail : {Tail{"TW", "M"}, Tail{"TWE", "Ma"}}) {
    for (size_t lead : {65534, 65535, 65536, 65734, 65735, 65736}) {
      SCOPED_TRACE(std::string(tail.chars) + " at " + std::to_string(lead));
      const std::string in =
          std::string(lead / 4 * 4, 'A') + std::string(lead % 4, '\n') + tail.chars;
      LogCapture log(3);
      EXPECT_TRUE(Run(in, [](int32_t i, int32_t o) { from64(i, o, nullptr, nullptr, 0); }) ==
                  std::string(lead / 4 * 3, '\0') + tail.bytes);
      EXPECT_EQ(log.Texts(5), std::vector<std::string>{"from64: premature EOF"}) << log.Dump();
    }
  }
}

TEST_F(codes_files, WithoutDelimiterTheInputIsReadToTheEnd) {
  const char* const list[] = {"--abc"};
  int32_t count = 1;
  std::string rest = "x";
  EXPECT_EQ(Run(
                "TWFu\n", [&](int32_t i, int32_t o) { from64(i, o, list, &count, 0); }, &rest),
            "Man");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(Run(
                "a=3Db\n", [&](int32_t i, int32_t o) { fromqp(i, o, list, &count); }, &rest),
            "a=b\n");
  EXPECT_EQ(rest, "");
}

TEST_F(codes_files, LogsThroughTheCodesSource) {
  LogCapture log(3);
  Run("TW", [](int32_t i, int32_t o) { from64(i, o, nullptr, nullptr, 0); });
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_EQ(lines[0].source, "CODES");
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].text, "from64: premature EOF");
}

TEST_F(codes_files, EmptyAndUnusableHandles) {
  EXPECT_EQ(Run("", [](int32_t i, int32_t o) { to64(i, o, 0); }), "");
  EXPECT_EQ(Run("", [](int32_t i, int32_t o) { toqp(i, o); }), "");
  LogCapture log(3);
  // A failed read counts as the end of the input.
  to64(-1, -1, 0);
  from64(-1, -1, nullptr, nullptr, 0);
  toqp(-1, -1);
  fromqp(-1, -1, nullptr, nullptr);
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

// A failed write is logged once; the output stops there instead of going on
// with a hole in it.
TEST_F(codes_files, FailedWriteIsLoggedOnce) {
  // Valid as it stands for all four, so that the write is the only failure.
  const std::string raw(100000, 'A');
  struct Row {
    const char* routine;
    void (*codec)(int32_t, int32_t);
  };
  const Row rows[] = {
      {"to64", [](int32_t i, int32_t o) { to64(i, o, 0); }},
      {"from64", [](int32_t i, int32_t o) { from64(i, o, nullptr, nullptr, 0); }},
      {"toqp", [](int32_t i, int32_t o) { toqp(i, o); }},
      {"fromqp", [](int32_t i, int32_t o) { fromqp(i, o, nullptr, nullptr); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.routine);
    LogCapture log(3);
    PlatformFaults faults;
    faults.failFileWriteNth = 1;
    PlatformSetFaults(&faults);
    Run(raw, r.codec);
    PlatformSetFaults(nullptr);
    const auto texts = log.Texts(5);
    ASSERT_EQ(texts.size(), 1u) << log.Dump();
    EXPECT_EQ(texts[0].rfind(std::string(r.routine) + ": can't write output; rc=", 0), 0u)
        << texts[0];
  }
}

}  // namespace

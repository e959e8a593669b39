// The log: the three-step protocol, the threshold, the sink, the per-thread
// pending message and the default line on standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/base/base.h"
#include "testsupport.h"

using namespace mimeburst;

using testsupport::LogCapture;

namespace {

TEST(BaseLog, ThresholdDecidesWhatIsWritten) {
  LogCapture log(4);
  EXPECT_EQ(LogQuerySeverity(), 4);
  EXPECT_FALSE(CheckSeverity(3));
  EXPECT_TRUE(CheckSeverity(4));
  EXPECT_TRUE(CheckSeverity(5));
  int line3 = __LINE__ + 1;
  MIME_LOG("MIMEPRSE", 3, "MIMEParse: trace %d", 3);
  int line4 = __LINE__ + 1;
  MIME_LOG("MIMEPRSE", 4, "MIMEParse: warning %s", "four");
  int line5 = __LINE__ + 1;
  MIME_LOG("CODES", 5, "from64: failure %d", 5);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].source, "MIMEPRSE");
  EXPECT_EQ(lines[0].line, line4);
  EXPECT_EQ(lines[0].text, "MIMEParse: warning four");
  EXPECT_EQ(lines[1].level, 5);
  EXPECT_EQ(lines[1].source, "CODES");
  EXPECT_EQ(lines[1].line, line5);
  EXPECT_EQ(lines[1].text, "from64: failure 5");
  (void)line3;

  LogSetSeverity(3);
  MIME_LOG("MIME", 3, "MIMECreate: now written");
  EXPECT_TRUE(log.Has("MIMECreate: now written", 3));
}

TEST(BaseLog, WriteClearsThePendingMessage) {
  LogCapture log(3);
  xprintf("first %d", 1);
  LogWritePrintf("MIME", 1, 3);
  // A write without a new xprintf must not repeat the message before it.
  LogWritePrintf("MIME", 2, 3);
  // The last xprintf before a write is the one written.
  xprintf("dropped");
  xprintf("kept");
  LogWritePrintf("MIME", 3, 3);
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "first 1");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "kept");
}

TEST(BaseLog, HugeValuesAreCutNotOverrun) {
  LogCapture log(3);
  std::string value(100 * 1024, 'v');
  MIME_LOG("MIME", 3, "MIMEProcessSubject: pszSubject=%s", value.c_str());
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  const std::string& t = texts[0];
  EXPECT_GE(t.size(), 60u * 1024);
  EXPECT_LE(t.size(), 64u * 1024);
  EXPECT_EQ(t.compare(0, 31, "MIMEProcessSubject: pszSubject="), 0);
  EXPECT_EQ(t.substr(t.size() - 6), " [...]");
  // The next message is whole again.
  MIME_LOG("MIME", 3, "MIMEProcessSubject: short");
  EXPECT_EQ(log.Texts().back(), "MIMEProcessSubject: short");
}

std::vector<std::string>* g_seen = nullptr;
void LoggingSink(int, const char*, int, const char* text) {
  g_seen->push_back(text);
  MIME_LOG("MIME", 5, "sink: nested %s", "message");
  g_seen->push_back(text);
}

// A sink that logs must neither recurse nor see its text change under it.
TEST(BaseLog, SinkThatLogsIsNotReentered) {
  std::vector<std::string> seen;
  g_seen = &seen;
  int saved = LogQuerySeverity();
  LogSetSeverity(3);
  LogSetSink(&LoggingSink);
  MIME_LOG("MIME", 4, "outer %d", 1);
  MIME_LOG("MIME", 4, "outer %d", 2);
  LogSetSink(nullptr);
  LogSetSeverity(saved);
  g_seen = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"outer 1", "outer 1", "outer 2", "outer 2"}));
}

// Each thread formats, then both wait until the other has formatted too, then
// both write: a shared pending message would show up as one thread's text
// written twice.
TEST(BaseLog, PendingMessageIsPerThread) {
  LogCapture log(3);
  constexpr int kRounds = 200;
  std::atomic<int> arrived{0};
  auto worker = [&](const char* name) {
    for (int i = 0; i < kRounds; ++i) {
      if (CheckSeverity(3)) {
        xprintf("%s %d", name, i);
        arrived.fetch_add(1);
        while (arrived.load() < 2 * (i + 1)) std::this_thread::yield();
        LogWritePrintf(name, i, 3);
      }
    }
  };
  std::thread a(worker, "A");
  std::thread b(worker, "B");
  a.join();
  b.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u * kRounds);
  for (const auto& l : lines) EXPECT_EQ(l.text, l.source + " " + std::to_string(l.line));
}

// The threshold from the environment and the default sink can be seen only in
// a fresh process: the death-test machinery gives one.
class BaseLogProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BaseLogProcess, ThresholdComesFromTheEnvironment) {
  struct Row {
    const char* value;
    int expected;
  };
  const Row rows[] = {{"3", 3}, {"4", 4}, {" 5", 5}, {"junk", 5}, {"", 5}, {"3x", 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    setenv("MIME_LOG_LEVEL", r.value, 1);
    EXPECT_EXIT(std::exit(LogQuerySeverity() == r.expected ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
  }
  unsetenv("MIME_LOG_LEVEL");
  EXPECT_EXIT(std::exit(LogQuerySeverity() == 5 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(BaseLogProcess, DefaultSinkWritesOneLinePerMessage) {
  EXPECT_EXIT(
      {
        LogSetSeverity(3);
        MIME_LOG("MIMEPRSE", 4, "MIMEParse: a %s", "warning");
        xprintf("two\r\nlines\x1b");
        LogWritePrintf("LEXYY", 77, 5);
        xprintf("odd level");
        LogWritePrintf("MIME", 1, 7);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[WARN\\] MIMEPRSE:[0-9]+ MIMEParse: a warning\n"
      "\\[ERROR\\] LEXYY:77 two\\\\r\\\\nlines\\\\x1b\n"
      "\\[L7\\] MIME:1 odd level\n");
}

}  // namespace

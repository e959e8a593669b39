// Buffered files: block and line reads, giving back a byte, positions,
// read/write switching, errors, fault injection and leak counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/base/base.h"
#include "testsupport.h"

using namespace mimeburst;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Exercises buffered file handles against real files in a temporary directory, with contents sized
// around one buffer so that refills and flushes happen in the middle of a test. The fixture
// records the open handle and descriptor counts before each test and compares them afterwards, so
// a test must close what it opens. Reads return a byte count, while writes, seeks, closes and
// deletes return 0 or an error number. The last two tests need no fixture and check how paths are
// split and compared.
constexpr int kBuffer = 64 * 1024;  // the file layer's buffer size

class BaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    openBefore_ = FileQueryOpenCount();
    fdsBefore_ = testsupport::OpenFdCount();
  }
  // A failed ASSERT leaves the test body early, so a fault plan may still be set here. It is
  // cleared before the counts are compared, and the next test starts without faults.
  void TearDown() override {
    PlatformSetFaults(nullptr);
    EXPECT_EQ(FileQueryOpenCount(), openBefore_);
    EXPECT_EQ(testsupport::OpenFdCount(), fdsBefore_);
  }
  // Reads the whole file with the given count and line mode.
  static std::vector<std::string> Pieces(const std::string& path, int32_t max, int32_t lineMode) {
    std::vector<std::string> out;
    int32_t h = FileOpen(path.c_str(), "rb");
    EXPECT_GE(h, 0);
    // One byte more than the count serves as a guard: with max 200 the buffer has 201 bytes, and
    // index 200 must still hold '#' after a full read.
    std::vector<char> buf(static_cast<size_t>(max) + 1, '#');
    for (;;) {
      // Refilled for each read, since a longer piece read before would leave its own bytes where a
      // shorter one is checked. The check at index n also shows that no terminator is added.
      std::fill(buf.begin(), buf.end(), '#');
      int32_t n = FileRead(h, buf.data(), max, lineMode);
      if (n == 0) break;
      EXPECT_LE(n, max);
      EXPECT_EQ(buf[static_cast<size_t>(n)], '#') << "wrote past the count";
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    // A read returns 0 at the end and on failure alike; only the error number tells that the loop
    // ended at the real end.
    EXPECT_EQ(FileError(h), 0);
    EXPECT_EQ(FileClose(h), 0);
    return out;
  }
  TempDir dir_;
  int32_t openBefore_ = 0;
  int fdsBefore_ = 0;
};

TEST_F(BaseFile, LineModeReturnsLinesAndCutsLongOnes) {
  std::string path = dir_ / "lines";
  WriteFile(path, "ab\r\ncd\n\nefghij\nlast");
  struct Row {
    int32_t max;
    std::vector<std::string> pieces;
  };
  // The count wins over the line end. With 3, "ab\r\n" is cut between its two end bytes, so "\n"
  // comes alone as the next piece, and "efghij\n" gives "efg", "hij" and "\n".
  const Row rows[] = {
      {200, {"ab\r\n", "cd\n", "\n", "efghij\n", "last"}},
      {3, {"ab\r", "\n", "cd\n", "\n", "efg", "hij", "\n", "las", "t"}},
      {1,
       {"a", "b", "\r", "\n", "c", "d", "\n", "\n", "e", "f", "g", "h", "i", "j", "\n", "l", "a",
        "s", "t"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.max);
    EXPECT_EQ(Pieces(path, r.max, 1), r.pieces);
  }
  // Block mode fills the count whatever the line ends.
  EXPECT_EQ(Pieces(path, 8, 0), (std::vector<std::string>{"ab\r\ncd\n\n", "efghij\nl", "ast"}));
}

TEST_F(BaseFile, LinesAcrossTheBufferEdgeComeWhole) {
  std::string path = dir_ / "edge";
  // The line feed lands at offset 65535, the last byte of the first buffer, so "x\n" starts
  // exactly at the second. The run of 'b' then spans several buffers.
  std::string longLine(kBuffer - 1, 'a');
  std::string content = longLine + "\n" + "x\n" + std::string(3 * kBuffer, 'b') + "\nend\n";
  WriteFile(path, content);
  // The longest line has 196609 bytes and the count is 262144, so a line split here could come
  // only from the buffer edge.
  auto lines = Pieces(path, 4 * kBuffer, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], longLine + "\n");
  EXPECT_EQ(lines[1], "x\n");
  EXPECT_EQ(lines[2].size(), 3u * kBuffer + 1);
  EXPECT_EQ(lines[3], "end\n");
  // In 200-byte pieces, as the codecs read, the bytes are the same.
  std::string joined;
  for (const auto& p : Pieces(path, 200, 1)) joined += p;
  EXPECT_EQ(joined, content);
}

// The codecs read one byte, look at it, and give it back with (-1, 1).
TEST_F(BaseFile, GivingBackOneByteRereadsIt) {
  std::string path = dir_ / "giveback";
  std::string content;
  // Neighbouring bytes differ in this cycle of 26 letters, so a position wrong by one shows up as
  // a wrong letter.
  for (int i = 0; i < 3 * kBuffer + 17; ++i) content.push_back(static_cast<char>('a' + i % 26));
  WriteFile(path, content);
  int32_t h = FileOpen(path.c_str(), "rb");
  ASSERT_GE(h, 0);
  std::string seen;
  char c;
  // Give back every byte once, including the first byte of each refilled buffer.
  while (FileRead(h, &c, 1, 0) == 1) {
    // Origin 1 counts from the current position; 0 counts from the start and 2 from the end.
    ASSERT_EQ(FilePosition(h, -1, 1), 0);
    char again;
    ASSERT_EQ(FileRead(h, &again, 1, 0), 1);
    ASSERT_EQ(again, c);
    seen.push_back(c);
  }
  EXPECT_EQ(seen, content);
  // At the end, the last byte can still be given back and read as a line.
  ASSERT_EQ(FilePosition(h, -1, 1), 0);
  char line[200];
  // The loop ended on a read that returned 0, so this also shows that reading works again after
  // the end was met. One byte is left, hence 1 although 200 are asked for.
  ASSERT_EQ(FileRead(h, line, 200, 1), 1);
  EXPECT_EQ(line[0], content.back());
  EXPECT_EQ(FileClose(h), 0);
}

TEST_F(BaseFile, PositionsFromEachOrigin) {
  std::string path = dir_ / "pos";
  std::string content;
  for (int i = 0; i < 2 * kBuffer + 100; ++i) content.push_back(static_cast<char>('0' + i % 10));
  WriteFile(path, content);
  int32_t h = FileOpen(path.c_str(), "r");
  ASSERT_GE(h, 0);
  auto next = [&]() {
    char c = 0;
    EXPECT_EQ(FileRead(h, &c, 1, 0), 1);
    return c;
  };
  std::vector<char> block(static_cast<size_t>(kBuffer) + 50);
  ASSERT_EQ(FileRead(h, block.data(), kBuffer + 50, 0), kBuffer + 50);
  // Back beyond the start of what is buffered.
  ASSERT_EQ(FilePosition(h, -(kBuffer / 2) - 100, 1), 0);
  EXPECT_EQ(next(), content[kBuffer + 50 - kBuffer / 2 - 100]);
  ASSERT_EQ(FilePosition(h, 5, 0), 0);
  EXPECT_EQ(next(), content[5]);
  ASSERT_EQ(FilePosition(h, -1, 2), 0);
  EXPECT_EQ(next(), content.back());
  char c;
  EXPECT_EQ(FileRead(h, &c, 1, 0), 0);  // the end
  // Seeking past the end succeeds; it is the read that follows which finds nothing.
  ASSERT_EQ(FilePosition(h, 10, 1), 0);
  EXPECT_EQ(FileRead(h, &c, 1, 0), 0);
  EXPECT_EQ(FilePosition(h, 0, 7), EINVAL);
  EXPECT_EQ(FileError(h), EINVAL);
  // The target would lie before the start of the file, which is refused like an unknown origin.
  EXPECT_EQ(FilePosition(h, -10, 0), EINVAL);
  EXPECT_EQ(FileClose(h), 0);
}

TEST_F(BaseFile, ByteWritesAndReadWriteSwitching) {
  std::string path = dir_ / "out";
  int32_t h = FileOpen(path.c_str(), "wb");
  ASSERT_GE(h, 0);
  std::string expect;
  for (int i = 0; i < 3 * kBuffer + 5; ++i) {
    char c = static_cast<char>('A' + i % 7);
    ASSERT_EQ(FileWrite(h, &c, 1), 0);
    expect.push_back(c);
  }
  std::string big(2 * kBuffer, 'z');
  // This block is twice the buffer size and follows bytes written one at a time. Any of those
  // still buffered must reach the file first, or the order would be wrong.
  ASSERT_EQ(FileWrite(h, big.data(), static_cast<int32_t>(big.size())), 0);
  expect += big;
  char r;
  // The refused read looks like an end of file, so the handle's error number has to be asked. The
  // close below still returns 0.
  EXPECT_EQ(FileRead(h, &r, 1, 0), 0);  // written for writing only
  EXPECT_EQ(FileError(h), EBADF);
  ASSERT_EQ(FileClose(h), 0);
  EXPECT_EQ(ReadFile(path), expect);

  // "r+": a write lands where the reading stopped, a read goes on after it.
  WriteFile(path, "0123456789");
  h = FileOpen(path.c_str(), "r+");
  ASSERT_GE(h, 0);
  char two[2];
  ASSERT_EQ(FileRead(h, two, 2, 0), 2);
  // Two bytes were read, so "AB" replaces offsets 2 and 3 and the next read starts at 4 with "45".
  // A layer that wrote at the end of its read-ahead would put "AB" after the 9.
  ASSERT_EQ(FileWrite(h, "AB", 2), 0);
  ASSERT_EQ(FileRead(h, two, 2, 0), 2);
  EXPECT_EQ(std::string(two, 2), "45");
  ASSERT_EQ(FilePosition(h, 0, 2), 0);
  ASSERT_EQ(FileWrite(h, "!", 1), 0);
  ASSERT_EQ(FileClose(h), 0);
  EXPECT_EQ(ReadFile(path), "01AB456789!");

  // "a" appends.
  h = FileOpen(path.c_str(), "ab");
  ASSERT_GE(h, 0);
  ASSERT_EQ(FileWrite(h, "+", 1), 0);
  ASSERT_EQ(FileClose(h), 0);
  EXPECT_EQ(ReadFile(path), "01AB456789!+");
}

TEST_F(BaseFile, BackslashesAreSeparators) {
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  // A backslash is an ordinary name character on POSIX systems, so without translation this would
  // create one oddly named file instead of part.txt inside sub.
  std::string winPath = dir_.path() + "\\sub\\part.txt";
  int32_t h = FileOpen(winPath.c_str(), "wb");
  ASSERT_GE(h, 0);
  ASSERT_EQ(FileWrite(h, "x", 1), 0);
  ASSERT_EQ(FileClose(h), 0);
  EXPECT_EQ(ReadFile(dir_ / "sub/part.txt"), "x");
  EXPECT_EQ(FileDelete(winPath.c_str()), 0);
  EXPECT_FALSE(testsupport::FileExists(dir_ / "sub/part.txt"));
}

TEST_F(BaseFile, FailuresGiveErrorNumbers) {
  std::string missing = dir_ / "missing";
  EXPECT_EQ(FileOpen(missing.c_str(), "rb"), -1);
  // A failed open gives no handle to ask, so -1 stands for the last failed open.
  EXPECT_EQ(FileError(-1), ENOENT);
  EXPECT_EQ(FileOpen(dir_.path().c_str(), "rb"), -1);
  EXPECT_EQ(FileError(-1), EISDIR);
  // The file is missing too, yet the bad mode decides the error: EINVAL, not ENOENT.
  EXPECT_EQ(FileOpen(missing.c_str(), "q"), -1);
  EXPECT_EQ(FileError(-1), EINVAL);
  EXPECT_EQ(FileOpen(nullptr, "rb"), -1);
  // Cleared first, so that the ENOENT seen below must have been set by the delete itself.
  errno = 0;
  EXPECT_EQ(FileDelete(missing.c_str()), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  // Handles that are not open.
  char c;
  EXPECT_EQ(FileRead(12345, &c, 1, 0), 0);
  EXPECT_EQ(FileWrite(-7, "x", 1), EBADF);
  EXPECT_EQ(FileClose(99999), EBADF);
  EXPECT_EQ(FilePosition(4000, 0, 0), EBADF);
  // A closed handle stays closed.
  std::string path = dir_ / "once";
  int32_t h = FileOpen(path.c_str(), "wb");
  ASSERT_GE(h, 0);
  EXPECT_EQ(FileClose(h), 0);
  // Nothing is opened between the two closes, so the number cannot have been given to another
  // file.
  EXPECT_EQ(FileClose(h), EBADF);
  EXPECT_EQ(FileWrite(h, "x", 1), EBADF);
}

TEST_F(BaseFile, FaultPlanFailsTheNthOperationOnly) {
  std::string path = dir_ / "faults";
  PlatformFaults plan;
  // Each kind of operation has its own count from 1. The first open passes, the second fails with
  // ENOSPC and the third passes again.
  plan.failFileOpenNth = 2;
  plan.failFileWriteNth = 3;
  plan.failFileCloseNth = 1;
  PlatformSetFaults(&plan);
  int32_t a = FileOpen(path.c_str(), "wb");
  ASSERT_GE(a, 0);
  EXPECT_EQ(FileOpen(path.c_str(), "rb"), -1);
  EXPECT_EQ(FileError(-1), ENOSPC);
  int32_t b = FileOpen(path.c_str(), "rb");
  ASSERT_GE(b, 0);
  EXPECT_EQ(FileWrite(a, "1", 1), 0);
  EXPECT_EQ(FileWrite(a, "2", 1), 0);
  // Counted per call, although single bytes fit the buffer. The failed byte is dropped and the
  // handle stays usable, which is why the file ends up as "124".
  EXPECT_EQ(FileWrite(a, "3", 1), ENOSPC);
  EXPECT_EQ(FileError(a), ENOSPC);
  EXPECT_EQ(FileWrite(a, "4", 1), 0);
  // The failing close still closes.
  EXPECT_EQ(FileClose(a), EIO);
  EXPECT_EQ(FileClose(b), 0);
  EXPECT_EQ(ReadFile(path), "124");

  // The plan is the calling thread's: another thread is not touched.
  plan = PlatformFaults{};
  plan.failFileOpenNth = 1;
  PlatformSetFaults(&plan);
  int32_t other = -1;
  // The open happens in the other thread but the handle is closed in this one, so handles are not
  // bound to a thread. This thread's count is untouched, and its own first open still fails below.
  std::thread t([&] { other = FileOpen(path.c_str(), "rb"); });
  t.join();
  ASSERT_GE(other, 0);
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_EQ(FileOpen(path.c_str(), "rb"), -1);
  // Setting a plan again restarts its counts; clearing it stops all faults.
  PlatformSetFaults(&plan);
  // Without the restart this would be the second open under the plan and would succeed.
  EXPECT_EQ(FileOpen(path.c_str(), "rb"), -1);
  PlatformSetFaults(nullptr);
  int32_t h = FileOpen(path.c_str(), "rb");
  ASSERT_GE(h, 0);
  EXPECT_EQ(FileClose(h), 0);
}

// Two threads each write, read back and close their own files at once.
TEST_F(BaseFile, ThreadsUseTheirOwnFiles) {
  constexpr int kFilesPerThread = 50;
  auto worker = [&](int id, bool* ok) {
    *ok = true;
    for (int i = 0; i < kFilesPerThread; ++i) {
      std::string path = dir_ / ("t" + std::to_string(id) + "_" + std::to_string(i));
      std::string text = "thread " + std::to_string(id) + " file " + std::to_string(i) + "\n";
      int32_t h = FileOpen(path.c_str(), "wb");
      if (h < 0) {
        *ok = false;
        return;
      }
      for (char c : text) FileWrite(h, &c, 1);
      if (FileClose(h) != 0) *ok = false;
      h = FileOpen(path.c_str(), "rb");
      if (h < 0) {
        *ok = false;
        return;
      }
      char line[200];
      int32_t n = FileRead(h, line, 200, 1);
      if (std::string(line, static_cast<size_t>(n)) != text) *ok = false;
      // Written at level 3, which the capture lets through, so a worker that gives up early leaves
      // fewer than its 50 lines.
      MIME_LOG("MIME", 3, "worker: %d %d", id, i);
      FileClose(h);
    }
  };
  // Each thread writes only its own flag, and both are read after the joins.
  bool ok1 = false, ok2 = false;
  testsupport::LogCapture log(3);
  std::thread t1(worker, 1, &ok1);
  std::thread t2(worker, 2, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(log.Lines().size(), 2u * kFilesPerThread);
}

TEST(BasePath, DirectoryAndBaseName) {
  struct Row {
    const char* path;
    const char* dir;
    const char* base;
  };
  // Backslashes become slashes in the directory part and a doubled separator is dropped from its
  // end. The root keeps its slash, while a bare name has an empty directory.
  const Row rows[] = {
      {"/store/notes/00000042.msg", "/store/notes", "00000042.msg"},
      {"C:\\store\\notes\\00000042.msg", "C:/store/notes", "00000042.msg"},
      {"/store/notes\\00000042.1.txt", "/store/notes", "00000042.1.txt"},
      {"notes//x.txt", "notes", "x.txt"},
      {"x.txt", "", "x.txt"},
      {"/x.txt", "/", "x.txt"},
      {"dir/", "dir", ""},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    char* dir = FileGetPathName(r.path);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, r.dir);
    // The directory is a new string the caller must free; the base name is not freed.
    free(dir);
    EXPECT_STREQ(FileQueryBaseName(r.path), r.base);
  }
}

TEST(BasePath, EqualNames) {
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "b.txt", "b");
  ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir / "a.txt").c_str(), (dir / "soft.txt").c_str()), 0);
  std::string d = dir.path();
  struct Row {
    std::string a, b;
    int32_t same;
  };
  // Existing files are the same if they lead to one file, by hard or symbolic link too. Missing
  // ones are compared by name once separators and "." steps are evened out, so gone.txt matches
  // itself but not gone2.txt.
  const Row rows[] = {
      {d + "/a.txt", d + "/a.txt", 1},           {d + "/a.txt", d + "\\a.txt", 1},
      {d + "/a.txt", d + "//./a.txt", 1},        {d + "/a.txt", d + "/hard.txt", 1},
      {d + "/a.txt", d + "/soft.txt", 1},        {d + "/a.txt", d + "/b.txt", 0},
      {d + "/a.txt", d + "/A.TXT", 0},           {d + "/a.txt", d + "/gone.txt", 0},
      {d + "/gone.txt", d + "\\.\\gone.txt", 1}, {d + "/gone.txt", d + "/gone2.txt", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a + " | " + r.b);
    EXPECT_EQ(FileQueryEqualNames(r.a.c_str(), r.b.c_str()), r.same);
  }
  EXPECT_EQ(FileQueryEqualNames(nullptr, "x"), 0);
}

}  // namespace

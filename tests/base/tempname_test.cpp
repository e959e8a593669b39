// Temporary names: form, the private directory, uniqueness within and across
// processes whatever extension is put on them, and clean-up at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/base/base.h"
#include "testsupport.h"

using namespace mimeburst;

using testsupport::FileExists;
using testsupport::TempDir;

namespace {

std::string Take(char* name) {
  std::string s = name ? name : "";
  free(name);
  return s;
}

std::string Stem(const std::string& name) {
  std::string base = FileQueryBaseName(name.c_str());
  return base.substr(0, base.find('.'));
}

TEST(BaseTempName, NamesLieInAPrivateDirectory) {
  std::string name = Take(FileMakeTempName(0, nullptr));
  ASSERT_FALSE(name.empty());
  const char* dir = FileQueryTempDir();
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(std::regex_match(name, std::regex(std::string(dir) + "/mime[0-9a-v]{8}\\.tmp")))
      << name;
  // The directory has no dot, so the name's last dot is the one before "tmp".
  EXPECT_EQ(std::strchr(FileQueryBaseName(dir), '.'), nullptr);
  struct stat st;
  ASSERT_EQ(lstat(dir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(FileExists(name));  // nothing is created
}

// A caller swaps the extension and creates the file; later names must not
// share its stem, or one part's file would overwrite another's.
TEST(BaseTempName, StemsNeverRepeatWhateverTheExtension) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kPerThread; ++i) names[t].push_back(Take(FileMakeTempName(0, nullptr)));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> stems;
  for (auto& list : names)
    for (auto& n : list) {
      ASSERT_FALSE(n.empty());
      stems.insert(Stem(n));
    }
  EXPECT_EQ(stems.size(), static_cast<size_t>(kThreads * kPerThread));

  std::string first = Take(FileMakeTempName(0, nullptr));
  std::string txt = first.substr(0, first.size() - 3) + "txt";
  testsupport::WriteFile(txt, "part");
  for (int i = 0; i < 1000; ++i) {
    std::string n = Take(FileMakeTempName(0, nullptr));
    ASSERT_NE(Stem(n), Stem(first));
    ASSERT_FALSE(FileExists(n));
  }
  EXPECT_EQ(FileDelete(txt.c_str()), 0);
}

TEST(BaseTempName, NoDirectoryNoName) {
  PlatformFaults plan;
  plan.failTempDir = 1;
  PlatformSetFaults(&plan);
  EXPECT_EQ(FileMakeTempName(0, nullptr), nullptr);
  EXPECT_EQ(FileMakeTempName(0, nullptr), nullptr);
  PlatformSetFaults(nullptr);
  EXPECT_FALSE(Take(FileMakeTempName(0, nullptr)).empty());
}

// Runs `body` in a forked child that ends with exit(), so that the process's
// clean-up runs; returns what the child wrote to the pipe.
template <typename Body>
std::string InChild(Body body, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    ssize_t w = write(fds[1], out.data(), out.size());
    (void)w;
    close(fds[1]);
    std::exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

// The directory is not looked at for every name; one removed under the
// process is made anew within a second, and names never lie in a directory
// that is gone for longer.
TEST(BaseTempName, ADirectoryRemovedUnderTheProcessIsMadeAnew) {
  TempDir base;
  setenv("MIME_TMPDIR", base.path().c_str(), 1);
  int status = 0;
  std::string out = InChild(
      [] {
        std::string first = Take(FileMakeTempName(0, nullptr));
        char* dir = FileGetPathName(first.c_str());
        std::string gone = dir != nullptr ? dir : "";
        free(dir);
        if (rmdir(gone.c_str()) != 0) return std::string("not removed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        std::string next = Take(FileMakeTempName(0, nullptr));
        dir = FileGetPathName(next.c_str());
        std::string now = dir != nullptr ? dir : "";
        free(dir);
        struct stat st;
        if (now == gone) return std::string("same directory");
        if (lstat(now.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700)
          return std::string("no private directory");
        return std::string("ok");
      },
      &status);
  unsetenv("MIME_TMPDIR");
  EXPECT_EQ(out, "ok");
}

// Whether a directory is the process's temporary one is decided once for
// each name of it, by what the name points to, and decided anew for the
// directory that follows when the temporary directory moves.
TEST(BaseTempName, TheTemporaryDirectoryIsKnownByAnyNameUntilItMoves) {
  TempDir base;
  int status = 0;
  std::string out = InChild(
      [&base] {
        const std::string first = base.path() + "/first", second = base.path() + "/second";
        FileSetTempParent(first.c_str());
        const char* now = FileQueryTempDir();
        if (now == nullptr) return std::string("no temporary directory");
        const std::string temp = now;
        const std::string link = base.path() + "/link";
        if (symlink(temp.c_str(), link.c_str()) != 0) return std::string("no link");
        std::string got;
        auto ask = [&got](const char* what, const std::string& dir, int32_t want) {
          // Asked twice: the second answer is the one kept.
          for (int k = 0; k < 2; ++k)
            if (FileQueryIsTempDir(dir.c_str()) != want) got += std::string(what) + " ";
        };
        ask("itself", temp, 1);
        ask("by a link", link, 1);
        ask("with a slash", temp + "/", 1);
        ask("its parent", first, 0);
        ask("another", base.path(), 0);
        ask("missing", base.path() + "/missing", 0);
        FileSetTempParent(second.c_str());
        now = FileQueryTempDir();
        if (now == nullptr || temp == now) return std::string("the directory did not move");
        ask("the one before", temp, 0);
        ask("a link to the one before", link, 0);
        ask("the one now", now, 1);
        return got.empty() ? std::string("ok") : got;
      },
      &status);
  EXPECT_EQ(out, "ok");
}

TEST(BaseTempName, ProcessesHaveTheirOwnDirectories) {
  // The parent has its directory already; each child must make its own.
  std::string parentDir = FileQueryTempDir() ? FileQueryTempDir() : "";
  TempDir base;
  setenv("MIME_TMPDIR", base.path().c_str(), 1);
  constexpr int kChildren = 4;
  constexpr int kPerChild = 2000;
  std::set<std::string> stems, dirs;
  for (int c = 0; c < kChildren; ++c) {
    int status = 0;
    std::string out = InChild(
        [&] {
          std::string lines;
          for (int i = 0; i < kPerChild; ++i) lines += Take(FileMakeTempName(0, nullptr)) + "\n";
          return lines;
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    size_t start = 0, count = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string name = out.substr(start, end - start);
      start = end + 1;
      ++count;
      char* d = FileGetPathName(name.c_str());
      dirs.insert(d);
      free(d);
      stems.insert(Stem(name));
    }
    EXPECT_EQ(count, static_cast<size_t>(kPerChild));
  }
  unsetenv("MIME_TMPDIR");
  EXPECT_EQ(dirs.size(), static_cast<size_t>(kChildren));
  EXPECT_EQ(dirs.count(parentDir), 0u);
  for (const auto& d : dirs) {
    EXPECT_EQ(d.rfind(base.path() + "/mime-", 0), 0u) << d;
    EXPECT_FALSE(FileExists(d)) << "an empty directory is removed at exit: " << d;
  }
  // Stems may repeat between processes (their directories differ), but the
  // names must not be a fixed sequence.
  EXPECT_GT(stems.size(), static_cast<size_t>(kPerChild));
}

TEST(BaseTempName, DirectoryWithFilesIsKeptAtExit) {
  TempDir base;
  setenv("MIME_TMPDIR", base.path().c_str(), 1);
  int status = 0;
  std::string name = InChild(
      [] {
        std::string n = Take(FileMakeTempName(0, nullptr));
        testsupport::WriteFile(n, "left behind");
        return n;
      },
      &status);
  unsetenv("MIME_TMPDIR");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(testsupport::ReadFile(name), "left behind");
}

}  // namespace

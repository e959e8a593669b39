// The store's move of a decoded part over its encoded file: the destination is
// replaced whole or not at all, and the source goes only when it was moved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mimeburst/base/base.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class MoveFile : public ::testing::Test {
 protected:
  // The store gets a subdirectory of its own, so the files the tests move lie outside it.
  void SetUp() override { session_ = new SSESSION((dir_ / "store").c_str()); }
  void TearDown() override { krtFree(session_); }
  TempDir dir_;
  SSESSION* session_ = nullptr;
  Environment* ev_ = krtGetGlobalEnvironment();
};

TEST_F(MoveFile, ReplacesTheDestinationAndTakesTheSourceAway) {
  const std::string src = dir_ / "decoded.tmp", dst = dir_ / "part.txt";
  WriteFile(src, "decoded bytes");
  WriteFile(dst, "ZW5jb2RlZA==\n");
  // Set explicitly, since the mode of a newly written file depends on the umask.
  chmod(src.c_str(), 0640);
  ASSERT_EQ(session_->MailStoreMoveFile(ev_, src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(ReadFile(dst), "decoded bytes");
  EXPECT_FALSE(FileExists(src));
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode of the file moved in, as a copy gives it";
}

TEST_F(MoveFile, ALinkAsTheSourceMovesItsTargetsBytes) {
  const std::string target = dir_ / "target", link = dir_ / "link", dst = dir_ / "part.txt";
  WriteFile(target, "the bytes");
  WriteFile(dst, "encoded");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(session_->MailStoreMoveFile(ev_, link.c_str(), dst.c_str()), 0);
  struct stat st;
  // lstat does not follow links: stat would report a regular file even if the link itself had been
  // moved to the destination.
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dst), "the bytes");
  // Taking the source away means the link, not the file it points to.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(target), "the bytes");
}

TEST_F(MoveFile, AFailureLeavesBothFilesAsTheyWere) {
  const std::string src = dir_ / "decoded.tmp", dst = dir_ / "part.txt";
  WriteFile(src, "decoded bytes");
  WriteFile(dst, "encoded");
  PlatformFaults plan{};
  // Makes the first copy fail; the other members are zero from the initializer. The plan is passed
  // by address and must live until the faults are cleared.
  plan.failStoreCopyNth = 1;
  PlatformSetFaults(&plan);
  EXPECT_EQ(session_->MailStoreMoveFile(ev_, src.c_str(), dst.c_str()), ENOSPC);
  // Cleared before the cases below, which must fail for their own reasons: a missing source, a
  // destination in a directory that does not exist, and a directory as source.
  PlatformSetFaults(nullptr);
  EXPECT_EQ(ReadFile(src), "decoded bytes");
  EXPECT_EQ(ReadFile(dst), "encoded");

  EXPECT_NE(session_->MailStoreMoveFile(ev_, (dir_ / "missing").c_str(), dst.c_str()), 0);
  EXPECT_EQ(ReadFile(dst), "encoded");
  // Here the source is the file at risk: it must survive when the destination cannot be created.
  EXPECT_NE(session_->MailStoreMoveFile(ev_, src.c_str(), (dir_ / "no/such/dir/x").c_str()), 0);
  EXPECT_EQ(ReadFile(src), "decoded bytes");
  mkdir((dir_ / "adir").c_str(), 0700);
  // A directory is refused with EISDIR before the destination is touched.
  EXPECT_EQ(session_->MailStoreMoveFile(ev_, (dir_ / "adir").c_str(), dst.c_str()), EISDIR);
  EXPECT_EQ(ReadFile(dst), "encoded");
}

}  // namespace

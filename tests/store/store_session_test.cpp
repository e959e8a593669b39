// The store on disk: sessions on the current store, importing messages as notes
// with unique ids, the store's file operations, copying files into the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "testsupport.h"

using namespace mimeburst;

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The last line has no line end on purpose, so that reading by line meets an unterminated tail.
// ReadsByBlockAndByLine spells out these lines and the offset of the address, so a change to the
// text must be carried over there.
constexpr const char* kMessage =
    "From: ann@example.org\n"
    "Subject: hello\n"
    "\n"
    "first line\n"
    "a second, longer line of the body\n"
    "no line end at the close";

// A fresh store made current for the test, with a session on it.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here. Nothing in SetUp creates the directory by hand, which lets a
    // test check that the session makes its own store.
    root_ = dir_ / "store";
    // This comes before the session is asked for, because the tests count on session_ having root_
    // as its root.
    MailStoreSetCurrent(root_.c_str());
    session_ = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(ev_, 0);
    ASSERT_NE(session_, nullptr);
    message_ = dir_ / "in.eml";
    WriteFile(message_, kMessage);
  }
  // gtest runs this after a failed ASSERT too, even one in SetUp, when session_ is still null.
  // Faults are cleared first, so that a test which stops with a plan set hands none on to the
  // next. The current store is reset for the same reason.
  void TearDown() override {
    PlatformSetFaults(nullptr);
    krtFree(session_);
    MailStoreSetCurrent(nullptr);
  }
  std::string NotesDir() const { return root_ + "/notes"; }

  Environment* ev_ = krtGetGlobalEnvironment();
  TempDir dir_;
  std::string root_;
  std::string message_;
  SSESSION* session_ = nullptr;
};

}  // namespace

// The three sources are peeled off one by one: the setting of this thread, then MAILSTORE, then
// the fixed default. Each step removes the stronger source, so the order of the lines matters.
TEST(StoreCurrent, ThreadSettingThenEnvironmentThenDefault) {
  MailStoreSetCurrent("/tmp/a-store");
  EXPECT_STREQ(MailStoreQueryCurrent(), "/tmp/a-store");
  std::string other;
  std::thread t([&] { other = MailStoreQueryCurrent(); });  // the setting is per thread
  t.join();
  EXPECT_NE(other, "/tmp/a-store");
  MailStoreSetCurrent(nullptr);
  const char* saved = std::getenv("MAILSTORE");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  // After that, saved is only compared with null, to tell an unset variable from an empty one.
  std::string keep = saved != nullptr ? saved : "";
  setenv("MAILSTORE", "/tmp/env-store", 1);
  EXPECT_STREQ(MailStoreQueryCurrent(), "/tmp/env-store");
  unsetenv("MAILSTORE");
  EXPECT_STREQ(MailStoreQueryCurrent(), "./mailstore");
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved != nullptr) setenv("MAILSTORE", keep.c_str(), 1);
}

TEST_F(StoreFixture, SessionMakesItsStoreOnFirstUse) {
  EXPECT_EQ(session_->SSESSIONQueryRoot(ev_), root_);
  EXPECT_EQ(session_->SSESSIONQueryMailStore(ev_), session_);
  EXPECT_EQ(session_->krtGetClass(), SSESSIONNewClass(0, 0));
  struct stat st;
  ASSERT_EQ(stat(NotesDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A relative root is kept as an absolute one.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is changed only around the constructor and put back before the root is
  // queried. A session that resolved "./rel" at the query would therefore give a path under the
  // old directory, and the comparison with dir_ would fail.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  SSESSION* rel = new SSESSION("./rel");
  // An ASSERT, as the tests that follow in this process would otherwise run in the temporary
  // directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(std::string(rel->SSESSIONQueryRoot(ev_)), dir_ / "rel");
  EXPECT_TRUE(testsupport::FileExists(dir_ / "rel/notes"));
  krtFree(rel);

  // An empty root is no root: the current store is used.
  SSESSION* empty = new SSESSION("");
  EXPECT_EQ(std::string(empty->SSESSIONQueryRoot(ev_)), root_);
  krtFree(empty);

  // Notifications are counted even though the object array holds only a null: two calls take the
  // count from 0 to 2.
  VQOBJ* none[1] = {nullptr};
  EXPECT_EQ(session_->SESSIONQueryNotifyCount(ev_), 0);
  session_->SESSIONNotify(ev_, kNotifyNewIndex, 0, none, 1, 0);
  session_->SESSIONNotify(ev_, kNotifyNewIndex, 0, none, 1, 0);
  EXPECT_EQ(session_->SESSIONQueryNotifyCount(ev_), 2);
}

TEST_F(StoreFixture, ImportCopiesTheMessageAsANewNote) {
  NOTE* first = session_->MailStoreImportNote(ev_, message_.c_str());
  NOTE* second = session_->MailStoreImportNote(ev_, message_.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Ids in a fresh store start at 1 and go up by one, also when the same file is imported twice:
  // nothing is merged because the content is equal.
  EXPECT_EQ(first->NOTEQueryId(ev_), 1);
  EXPECT_EQ(second->NOTEQueryId(ev_), 2);
  HANDLE* h = first->VQOBJQueryHandle(ev_);
  ASSERT_NE(h, nullptr);
  // The file name is the id padded to eight digits, and the directory for note 1 is 01. The handle
  // and its state must both give this full path.
  EXPECT_EQ(std::string(h->HANDLEQueryFileName(ev_)), NotesDir() + "/01/00000001.msg");
  EXPECT_EQ(std::string(h->HANDLEQueryState(ev_, 2)->OBJSTATEQueryFileName(ev_)),
            NotesDir() + "/01/00000001.msg");
  EXPECT_EQ(first->VQOBJQuerySession(ev_), nullptr);
  EXPECT_EQ(first->krtGetClass(), NOTENewClass(0, 0));
  EXPECT_EQ(ReadFile(h->HANDLEQueryFileName(ev_)), kMessage);
  EXPECT_EQ(ReadFile(message_), kMessage);  // the caller's file is left as it was
  EXPECT_EQ(testsupport::ListNoteFiles(NotesDir()),
            (std::vector<std::string>{"01/00000001.msg", "02/00000002.msg"}));
  krtFree(first);
  krtFree(second);

  // A failed import says why, and which side failed, so that a caller need
  // not look at the file again.
  const std::string fifo = dir_ / "fifo";
  // A plain open of a FIFO for reading blocks until a writer comes, and there is none here. An
  // import that opened it that way would hang the test rather than fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string path;
    // A null path needs its own flag, since a std::string cannot hold one.
    bool nullPath;
    long error;
  } kFailures[] = {
      {"a missing file", dir_ / "missing.eml", false, ENOENT},
      {"a directory", dir_.path(), false, EISDIR},
      {"a FIFO (not waited on)", fifo, false, EINVAL},
      {"no path", "", true, EINVAL},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.what);
    MailStoreImportFailure why;
    // No row expects -1, so an import that fails without filling in the reason is caught.
    why.error = -1;
    EXPECT_EQ(session_->MailStoreImportNote(ev_, f.nullPath ? nullptr : f.path.c_str(), &why),
              nullptr);
    EXPECT_EQ(why.error, f.error) << std::strerror(static_cast<int>(why.error));
    // True puts the failure on the side of the message file being read. The case with the store
    // under a plain file, further down, expects false.
    EXPECT_TRUE(why.reading);
    // The same failure without a place for the reason: the last argument may be left out.
    EXPECT_EQ(session_->MailStoreImportNote(ev_, f.nullPath ? nullptr : f.path.c_str()), nullptr);
  }
  EXPECT_EQ(testsupport::ListNoteFiles(NotesDir()).size(), 2u);  // failures leave nothing behind

  // The store's side: a store whose notes directory cannot be made.
  WriteFile(dir_ / "plainfile", "x");
  // A path that goes through a regular file as if it were a directory fails with ENOTDIR. The
  // message itself is readable, so the error can only come from the store.
  SSESSION underAFile((dir_ / "plainfile/store").c_str());
  MailStoreImportFailure why;
  EXPECT_EQ(underAFile.MailStoreImportNote(ev_, message_.c_str(), &why), nullptr);
  EXPECT_EQ(why.error, ENOTDIR) << std::strerror(static_cast<int>(why.error));
  EXPECT_FALSE(why.reading);
  // A success clears what a failure left.
  NOTE* third = session_->MailStoreImportNote(ev_, message_.c_str(), &why);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(why.error, 0);
  EXPECT_FALSE(why.reading);
  krtFree(third);
}

TEST_F(StoreFixture, ImportSkipsIdsTakenByOthers) {
  // A store made before the note directories: its note files lie in notes/.
  ASSERT_EQ(MailStoreCreateCatalogVersion(root_.c_str(), kMailStoreSchemaVersion), 0);
  WriteFile(NotesDir() + "/00000001.msg", "an older one");
  NOTE* a = session_->MailStoreImportNote(ev_, message_.c_str());
  ASSERT_NE(a, nullptr);
  // Id 1 is held by a file lying directly in notes/, so the import has to look there as well as in
  // 01/, and it takes 2.
  EXPECT_EQ(a->NOTEQueryId(ev_), 2);
  EXPECT_EQ(ReadFile(NotesDir() + "/02/00000002.msg"), kMessage) << "a new note, in 02/";
  // Another process took the next id meanwhile, and a note file of the older
  // layout came back into notes/ itself with the one after (from a backup).
  ASSERT_EQ(mkdir((NotesDir() + "/03").c_str(), 0700), 0);
  WriteFile(NotesDir() + "/03/00000003.msg", "theirs");
  WriteFile(NotesDir() + "/00000004.msg", "put back");
  NOTE* b = session_->MailStoreImportNote(ev_, message_.c_str());
  ASSERT_NE(b, nullptr);
  // After 2, id 3 is taken in its own directory and id 4 in notes/ itself, so the import must step
  // over both. Looking only at 04/00000004.msg, which does not exist, would wrongly give 4.
  EXPECT_EQ(b->NOTEQueryId(ev_), 5);
  EXPECT_EQ(ReadFile(NotesDir() + "/03/00000003.msg"), "theirs");
  EXPECT_EQ(ReadFile(NotesDir() + "/00000004.msg"), "put back");
  EXPECT_FALSE(testsupport::FileExists(NotesDir() + "/04/00000004.msg"));
  krtFree(a);
  krtFree(b);

  // A store that already holds notes continues after the highest id.
  TempDir other;
  std::string notes = other.path() + "/notes";
  ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
  ASSERT_EQ(MailStoreCreateCatalogVersion(other.path().c_str(), kMailStoreSchemaVersion), 0)
      << "note files without an index are a lost index, which no import adds to";
  WriteFile(notes + "/00000041.msg", "old");
  // A part file carries its note's number in front but is no note. It lies beside note 41 to check
  // that the next id is still 42.
  WriteFile(notes + "/00000041.1.txt", "old part");
  SSESSION s(other.path().c_str());
  NOTE* c = s.MailStoreImportNote(ev_, message_.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->NOTEQueryId(ev_), 42);
  krtFree(c);
}

TEST_F(StoreFixture, ConcurrentImportsGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  // The outer vector gets its full size before any thread starts and is not resized later. Each
  // thread appends only to its own element, so no lock is needed.
  std::vector<std::vector<long>> ids(kThreads);
  std::vector<std::thread> threads;
  std::string root = root_;
  std::string msg = message_;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Environment* ev = krtGetGlobalEnvironment();
      // The root is passed explicitly because the current store set in SetUp belongs to the main
      // thread and does not reach these threads.
      SSESSION session(root.c_str());
      for (int i = 0; i < kEach; ++i) {
        NOTE* n = session.MailStoreImportNote(ev, msg.c_str());
        // A failed import is not reported here. It shows up below, where fewer than 8 * 12 = 96
        // ids are found.
        if (n == nullptr) continue;
        ids[static_cast<std::size_t>(t)].push_back(n->NOTEQueryId(ev));
        krtFree(n);
      }
    });
  for (auto& th : threads) th.join();
  std::set<long> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so an id given out twice makes it smaller than 96. The count of
  // files then shows whether one note overwrote another, and the contents show whether any file
  // was mixed or cut short.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(testsupport::ListNoteFiles(NotesDir()).size(),
            static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& name : testsupport::ListNoteFiles(NotesDir()))
    EXPECT_EQ(ReadFile(NotesDir() + "/" + name), kMessage);
}

TEST_F(StoreFixture, ImportsFromSeveralProcessesGetDistinctIds) {
  constexpr int kChildren = 3;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process starts with its own id cache, as a separate server would.
      Environment* ev = krtGetGlobalEnvironment();
      SSESSION session(root_.c_str());
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        NOTE* n = session.MailStoreImportNote(ev, message_.c_str());
        // Adds one for each null note. The sum is at most 15, so it fits in an exit status, and 0
        // means that all imports worked.
        failed += n == nullptr;
        krtFree(n);
      }
      // _exit leaves at once, so the child does not go on into TearDown or the remaining tests
      // with its copy of the parent's state.
      _exit(failed);
    }
    children.push_back(pid);
  }
  // The parent imports before it waits, so that it competes with the children for ids. Together
  // they make (3 + 1) * 15 = 60 notes.
  for (int i = 0; i < kEach; ++i) krtFree(session_->MailStoreImportNote(ev_, message_.c_str()));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names = testsupport::ListNoteFiles(NotesDir());
  EXPECT_EQ(names.size(), static_cast<std::size_t>((kChildren + 1) * kEach));
  for (const std::string& name : names) {
    EXPECT_EQ(name.size(), 15u) << name;  // only notes ("42/00000042.msg"): no temporary left
    EXPECT_EQ(ReadFile(NotesDir() + "/" + name), kMessage) << name;
  }
}

TEST_F(StoreFixture, ReadsByBlockAndByLine) {
  long h = session_->MailStoreOpen(ev_, message_.c_str(), "rb");
  ASSERT_GE(h, 0);
  char buf[64];
  // Each step continues where the one before stopped, in either mode. In line mode a read ends
  // after a line end or when max is reached; in block mode line ends do not count. So the 5 bytes
  // of "first" are followed by " line\n" as the rest of that line. Both modes give an empty read
  // at the end.
  struct Step {
    long max;
    long lineMode;
    const char* expect;
  } steps[] = {
      {64, 1, "From: ann@example.org\n"},
      {4, 1, "Subj"},  // a line longer than the room comes in pieces
      {64, 1, "ect: hello\n"},
      {64, 1, "\n"},
      {5, 0, "first"},
      {64, 1, " line\n"},
      {64, 1, "a second, longer line of the body\n"},
      {64, 1, "no line end at the close"},
      {64, 1, ""},
      {64, 0, ""},
  };
  for (const Step& s : steps) {
    long n = session_->MailStoreRead(ev_, h, buf, s.max, s.lineMode);
    // The text is built from the returned count, not from a terminator in buf.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), s.expect);
  }
  // An empty read alone does not tell the end of the file from a failure; an error of 0 says it
  // was the end.
  EXPECT_EQ(session_->MailStoreQueryError(ev_, h), 0);
  // Offset 6 is the length of "From: ", so the next line read starts at the address. This also
  // shows that a handle can be read again after it reached the end.
  EXPECT_EQ(session_->MailStorePosition(ev_, h, 6, 0), 0);
  long n = session_->MailStoreRead(ev_, h, buf, 64, 1);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "ann@example.org\n");
  EXPECT_EQ(session_->MailStoreRead(ev_, h, buf, 0, 0), 0);
  EXPECT_EQ(session_->MailStoreClose(ev_, h), 0);

  EXPECT_EQ(session_->MailStoreOpen(ev_, (dir_ / "missing").c_str(), "rb"), -1);
  EXPECT_EQ(session_->MailStoreOpen(ev_, nullptr, "rb"), -1);
}

TEST_F(StoreFixture, WriteThroughTheStore) {
  std::string out = dir_ / "echo.txt";
  long h = session_->MailStoreOpen(ev_, out.c_str(), "wb");
  ASSERT_GE(h, 0);
  // Success is 0 here, not the number of bytes written. The next call shows that an empty write
  // may come with a null pointer.
  EXPECT_EQ(session_->MailStoreWrite(ev_, h, "echo\n", 5), 0);
  EXPECT_EQ(session_->MailStoreWrite(ev_, h, nullptr, 0), 0);
  EXPECT_EQ(session_->MailStoreClose(ev_, h), 0);
  EXPECT_EQ(ReadFile(out), "echo\n");
}

TEST_F(StoreFixture, InjectedFaultsFailTheNthOperation) {
  // The count is compared with this starting value, not with zero, so files that are already open
  // do not matter.
  int openBefore = FileQueryOpenCount();
  PlatformFaults plan;
  plan.failStoreOpenNth = 2;
  PlatformSetFaults(&plan);
  long h1 = session_->MailStoreOpen(ev_, message_.c_str(), "rb");
  EXPECT_GE(h1, 0);
  EXPECT_EQ(session_->MailStoreOpen(ev_, message_.c_str(), "rb"), -1);
  EXPECT_EQ(FileQueryOpenCount(), openBefore + 1);  // the failed open holds nothing

  // A fresh plan drops the open fault, leaving only the one for the second read.
  plan = PlatformFaults{};
  plan.failStoreReadNth = 2;
  PlatformSetFaults(&plan);
  char buf[64];
  EXPECT_GT(session_->MailStoreRead(ev_, h1, buf, 64, 1), 0);
  // The failed read returns 0, just as the end of the file does, so a caller has to ask for the
  // error. Only the second read fails: the third gets data again and the error goes back to 0.
  EXPECT_EQ(session_->MailStoreRead(ev_, h1, buf, 64, 1), 0);
  EXPECT_NE(session_->MailStoreQueryError(ev_, h1), 0);  // not a plain end of file
  EXPECT_GT(session_->MailStoreRead(ev_, h1, buf, 64, 1), 0);
  EXPECT_EQ(session_->MailStoreQueryError(ev_, h1), 0);
  EXPECT_EQ(session_->MailStoreClose(ev_, h1), 0);
  EXPECT_EQ(FileQueryOpenCount(), openBefore);
}

TEST_F(StoreFixture, CopyFileReplacesTheDestinationOnlyWhenComplete) {
  std::string part = dir_ / "decoded.tmp";
  std::string dest = NotesDir() + "/00000007.1.txt";
  WriteFile(part, "decoded bytes");
  // The old content is longer than the new, so a copy that wrote over it without cutting the file
  // would leave a visible tail.
  WriteFile(dest, "encoded bytes, longer than the decoded ones");

  PlatformFaults plan;
  plan.failStoreCopyNth = 1;
  PlatformSetFaults(&plan);
  EXPECT_EQ(session_->MailStoreCopyFile(ev_, part.c_str(), dest.c_str()), ENOSPC);
  EXPECT_EQ(ReadFile(dest), "encoded bytes, longer than the decoded ones");
  PlatformSetFaults(nullptr);

  // A source that cannot be opened must leave the destination alone too, so it may not be emptied
  // before the source is known to be readable.
  EXPECT_NE(session_->MailStoreCopyFile(ev_, (dir_ / "missing").c_str(), dest.c_str()), 0);
  EXPECT_EQ(ReadFile(dest), "encoded bytes, longer than the decoded ones");
  EXPECT_NE(session_->MailStoreCopyFile(ev_, part.c_str(), (dir_ / "no/such/dir/x").c_str()), 0);

  ASSERT_EQ(session_->MailStoreCopyFile(ev_, part.c_str(), dest.c_str()), 0);
  EXPECT_EQ(ReadFile(dest), "decoded bytes");
  EXPECT_EQ(ReadFile(part), "decoded bytes");
  EXPECT_EQ(ListDir(NotesDir()),
            (std::vector<std::string>{"00000007.1.txt"}));  // no temporary left

  // A new destination, with '\' as separator, and a big file.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // The 17 bytes over 3 MiB leave a short last piece for a copy that works in blocks of a round
  // size.
  WriteFile(part, big);
  std::string dest2 = NotesDir() + "\\00000007.2.bin";
  ASSERT_EQ(session_->MailStoreCopyFile(ev_, part.c_str(), dest2.c_str()), 0);
  EXPECT_EQ(ReadFile(NotesDir() + "/00000007.2.bin"), big);
  long size = -1;
  EXPECT_EQ(session_->MailStoreQueryFileSize(ev_, dest2.c_str(), &size), 0);
  EXPECT_EQ(size, static_cast<long>(big.size()));
  // On failure the size is set to 0, replacing the value from the successful call before.
  EXPECT_NE(session_->MailStoreQueryFileSize(ev_, (dir_ / "missing").c_str(), &size), 0);
  EXPECT_EQ(size, 0);
}

TEST_F(StoreFixture, PartOfNoteAcceptsOnlyThatNotesPartFiles) {
  std::string note = NotesDir() + "/00000042.msg";
  WriteFile(note, kMessage);
  WriteFile(NotesDir() + "/00000042.1.txt", "part");
  WriteFile(NotesDir() + "/00000042.12.pdf", "part");
  WriteFile(NotesDir() + "/00000043.1.txt", "another note's part");
  WriteFile(NotesDir() + "/00000042.msg.bak", "not a part");
  // The name has the form of a part, so only a look at the file type can refuse it.
  ASSERT_EQ(mkdir((NotesDir() + "/00000042.2.dir").c_str(), 0700), 0);
  // This name has the right form as well, and the target is an ordinary file. A check that
  // followed links would accept it.
  ASSERT_EQ(symlink("/etc/passwd", (NotesDir() + "/00000042.3.txt").c_str()), 0);
  // A part name is the note's number, a dot, digits, a dot and an extension, and it must name an
  // existing regular file in the note's directory. Names with a separator are refused even when
  // they lead to a real part, as "../notes/00000042.1.txt" does.
  struct Row {
    const char* name;
    long expect;
  } rows[] = {
      {"00000042.1.txt", 1},
      {"00000042.12.pdf", 1},
      {"00000042.9.txt", 0},  // missing
      {"00000043.1.txt", 0},
      {"00000042.msg", 0},
      {"00000042.msg.bak", 0},
      {"00000042.x.txt", 0},
      {"00000042.1.", 0},
      {"00000042..txt", 0},
      {"00000042.2.dir", 0},
      {"00000042.3.txt", 0},
      {"../notes/00000042.1.txt", 0},
      {"sub/00000042.1.txt", 0},
      {"00000042.1.txt\n", 0},
      {"..", 0},
      {".", 0},
      {"", 0},
      {"..\\00000042.1.txt", 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(session_->MailStoreQueryIsPartOfNote(ev_, note.c_str(), r.name), r.expect) << r.name;
  EXPECT_EQ(session_->MailStoreQueryIsPartOfNote(ev_, note.c_str(), nullptr), 0);
  EXPECT_EQ(session_->MailStoreQueryIsPartOfNote(ev_, nullptr, "00000042.1.txt"), 0);
}

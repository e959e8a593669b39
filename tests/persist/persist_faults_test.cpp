// A save that fails or is killed at any step leaves the previous note file,
// part files and records as they were, and the next save completes the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "indexdb.h"
#include "persist_support.h"

namespace persisttest {
namespace {

const char kReport[] =
    "From: Alice <alice@example.org>\n"
    "Subject: Report\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "--abc\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--abc--\n";

// Everything a reader can see of a stored note: its note file, the files
// beside it with their bytes, and its records.
struct Snapshot {
  std::map<std::string, std::string> files;
  std::string records;
  bool operator==(const Snapshot& o) const { return files == o.files && records == o.records; }
};

Snapshot Take(Store& store) {
  Snapshot s;
  NOTE* stored = store.Open(1);
  s.records = stored != nullptr ? Describe(stored) : "<none>";
  krtFree(stored);
  for (const std::string& f : store.Files()) s.files[f] = ReadFile(store.notes() + "/" + f);
  return s;
}

std::string Show(const Snapshot& s) {
  std::string out;
  for (auto& [name, bytes] : s.files)
    out += name + " (" + std::to_string(bytes.size()) + " bytes)\n";
  return out + s.records.substr(0, 2000);
}

// The change that the failing save tries to keep: the first part goes, a new
// one comes, the subject changes.
void Change(NOTE* note, const std::string& partDir = "") {
  VQOBJ* first = note->VQOBJQueryFirstChild(Ev());
  note->VQOBJRemoveChildren(Ev(), 1, &first);
  krtFree(first);
  note->NPHEADERSetField(Ev(), kFieldSubject, "Changed");
  AddPart(note,
          {"application", "octet-stream", "binary", "new part bytes", {{"name", "n.bin"}}, ""},
          partDir);
}

class PersistFaults : public ::testing::TestWithParam<int> {};

TEST_P(PersistFaults, AFailedStepLeavesThePreviousStateAndTheNextSaveCompletes) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  Snapshot before = Take(store);
  Change(note);
  std::string newPart = PartsOf(note).back().file;

  {
    testsupport::LogCapture log(5);
    MailStoreSetSaveFault(GetParam());
    EXPECT_EQ(note->VQOBJSave(Ev()), EIO);
    MailStoreSetSaveFault(0);
    EXPECT_TRUE(log.HasPrefix("VQOBJSave: ", 5)) << log.Dump();
  }
  EXPECT_EQ(Take(store), before) << Show(Take(store));
  EXPECT_TRUE(testsupport::FileExists(newPart)) << "the part stays where it was for the next save";

  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  Snapshot after = Take(store);
  EXPECT_NE(after.records.find("field 6=Changed"), std::string::npos);
  EXPECT_EQ(after.files.count("00000001.1.txt"), 0u) << "the part that went is removed";
  EXPECT_EQ(after.files.size(), 3u) << Show(after);
  EXPECT_FALSE(testsupport::FileExists(newPart));
  krtFree(note);
}

INSTANTIATE_TEST_SUITE_P(Steps, PersistFaults,
                         ::testing::Values(kSaveStepJournal, kSaveStepMovePart, kSaveStepWriteNote,
                                           kSaveStepRecords, kSaveStepReplaceNote,
                                           kSaveStepCommit));

TEST(PersistFaultsMore, AFullDiskOrAMissingPartFileFailsTheSaveCleanly) {
  struct Case {
    const char* name;
    PlatformFaults faults;
    bool removePart;
  };
  PlatformFaults full{};
  full.failFileWriteNth = 1;  // the burst note (the new part is linked, not written)
  const Case cases[] = {{"disk full", full, false}, {"part file gone", PlatformFaults{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    NOTE* note = store.Burst(kReport);
    ASSERT_NE(note, nullptr);
    Snapshot before = Take(store);
    Change(note);
    std::string newPart = PartsOf(note).back().file;
    std::string saved = ReadFile(newPart);
    if (c.removePart) unlink(newPart.c_str());
    PlatformSetFaults(&c.faults);
    EXPECT_NE(note->VQOBJSave(Ev()), 0);
    PlatformSetFaults(nullptr);
    EXPECT_EQ(Take(store), before) << Show(Take(store));
    if (c.removePart) WriteFile(newPart, saved);
    EXPECT_EQ(note->VQOBJSave(Ev()), 0);
    EXPECT_NE(Take(store).records.find("field 6=Changed"), std::string::npos);
    krtFree(note);
  }
}

TEST(PersistFaultsMore, PartFilesOnAnotherFileSystemAreCopiedIn) {
  std::string dir = "/dev/shm";
  if (!testsupport::FileExists(dir)) GTEST_SKIP() << "no /dev/shm";
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  Change(note, dir);
  std::string source = PartsOf(note).back().file;
  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  EXPECT_FALSE(testsupport::FileExists(source));
  std::vector<PartView> parts = PartsOf(note);
  EXPECT_EQ(parts.back().bytes, "new part bytes");
  EXPECT_EQ(parts.back().file.rfind(store.NoteDir(1) + "/00000001.", 0), 0u);
  krtFree(note);
}

TEST(PersistFaultsMore, ALockedDatabaseFailsTheSaveOnlyWhenTheWaitRunsOut) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  Snapshot before = Take(store);
  testsupport::IndexDb other(store.root(), store.conninfo());
  ASSERT_TRUE(other.Lock()) << other.error();

  Change(note);
  MailStoreSetBusyTimeout(100);
  EXPECT_EQ(note->VQOBJSave(Ev()), EBUSY);
  EXPECT_EQ(Take(store), before);

  // With the default wait, a lock held for a while only delays the save.
  MailStoreSetBusyTimeout(60000);
  std::thread holder([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(other.Commit()) << other.error();
  });
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  holder.join();
  EXPECT_NE(Take(store).records.find("field 6=Changed"), std::string::npos);
  krtFree(note);
}

// A save that another process holds the index's write lock for: the hook of
// its records step, inside the transaction, says so on `held` and waits for
// a byte on `go`.
struct HeldSave {
  int held[2] = {-1, -1};
  int go[2] = {-1, -1};
  pid_t child = -1;
  static long Hold(int step, void* context) {
    if (step != kSaveStepRecords) return 0;
    auto* h = static_cast<HeldSave*>(context);
    char c = 1;
    if (write(h->held[1], &c, 1) != 1 || read(h->go[0], &c, 1) != 1) return EIO;
    return 0;
  }
  // Forks the child that saves `note` and returns once it holds the lock.
  bool Start(NOTE* note) {
    if (pipe(held) != 0 || pipe(go) != 0) return false;
    child = fork();
    if (child == 0) {
      MailStoreSetSaveHook(&Hold, this);
      _exit(note->VQOBJSave(Ev()) == 0 ? 0 : 1);
    }
    char c = 0;
    return child > 0 && read(held[0], &c, 1) == 1;
  }
  // Lets the child commit; true when its save succeeded.
  bool Finish() {
    char c = 1;
    int status = 0;
    const bool sent = write(go[1], &c, 1) == 1;
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
    return sent && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
};

// The system call a thread of this process is in now ("202 ..." for futex),
// as /proc tells it.
std::string SyscallOf(pid_t tid) {
  return ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
}

TEST(PersistFaultsMore, AWriterWaitsAsleepForAnotherProcessAndNoLongerThanTheBusyTimeout) {
  Store store;
  if (store.shared()) GTEST_SKIP() << "PostgreSQL's advisory lock is the server's wait";
  NOTE* held = store.Burst(kReport);
  NOTE* waiting = store.Burst(kReport);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(waiting, nullptr);
  Change(held);
  Change(waiting);
  HeldSave other;
  ASSERT_TRUE(other.Start(held));

  MailStoreSetBusyTimeout(100);
  EXPECT_EQ(waiting->VQOBJSave(Ev()), EBUSY);
  MailStoreSetBusyTimeout(60000);
  std::atomic<pid_t> tid{0};
  long rc = -1;
  std::thread saver([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    rc = waiting->VQOBJSave(Ev());
  });
  // Asleep in the kernel until the holder lets go, not polling between naps.
  const std::string futex = std::to_string(SYS_futex) + " ";
  bool asleep = false;
  for (int i = 0; i < 5000 && !asleep; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asleep = tid != 0 && SyscallOf(tid).rfind(futex, 0) == 0;
  }
  EXPECT_TRUE(asleep);
  for (int i = 0; i < 20 && asleep; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(SyscallOf(tid).rfind(futex, 0), 0u) << SyscallOf(tid);
  }
  EXPECT_TRUE(other.Finish());
  saver.join();
  EXPECT_EQ(rc, 0);
  NOTE* stored = store.Open(2);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Str(stored->NPHEADERQueryField(Ev(), kFieldSubject)), "Changed");
  krtFree(stored);
  krtFree(held);
  krtFree(waiting);
}

// A copy of the lock file made while it was held (a backup of a live store)
// names a holder that is gone without the kernel knowing: writers do not wait
// for it, and the file is made anew.
TEST(PersistFaultsMore, ALockFileCopiedWhileHeldDoesNotMakeWritersWait) {
  Store source;
  if (source.shared()) GTEST_SKIP() << "no lock file beside a PostgreSQL index";
  NOTE* held = source.Burst(kReport);
  ASSERT_NE(held, nullptr);
  Change(held);
  Store copy;
  NOTE* note = copy.Burst(kReport);
  ASSERT_NE(note, nullptr);
  const std::string lockFile = copy.root() + "/store.lock";
  struct stat before;
  ASSERT_EQ(stat(lockFile.c_str(), &before), 0);

  HeldSave other;
  ASSERT_TRUE(other.Start(held));
  WriteFile(lockFile, ReadFile(source.root() + "/store.lock"));
  EXPECT_TRUE(other.Finish());

  Change(note);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0);
  struct stat after;
  EXPECT_TRUE(stat(lockFile.c_str(), &after) != 0 || after.st_ino != before.st_ino)
      << "the copied lock file was waited for, not replaced";
  krtFree(note);
  krtFree(held);
}

TEST(PersistFaultsMore, CleanupLeftUndoneIsFinishedByTheNextSave) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  Change(note);
  MailStoreSetSaveFault(kSaveStepCleanup);
  EXPECT_EQ(note->VQOBJSave(Ev()), 0) << "the save is complete once committed";
  MailStoreSetSaveFault(0);
  EXPECT_TRUE(testsupport::FileExists(store.NoteDir(1) + "/00000001.1.txt"));
  NOTE* stored = store.Open(1);  // a reader finishes the work too
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Str(stored->NPHEADERQueryField(Ev(), kFieldSubject)), "Changed");
  krtFree(stored);
  EXPECT_FALSE(testsupport::FileExists(store.NoteDir(1) + "/00000001.1.txt"));
  EXPECT_EQ(store.Files().size(), 3u);
  krtFree(note);
}

// A child process saves and is killed at a step; the store must read as the
// state before (or, once committed, after) and the next save must complete.
long KillAt(int step, void* context) {
  if (step == *static_cast<int*>(context)) kill(getpid(), SIGKILL);
  return 0;
}

class PersistKilled : public ::testing::TestWithParam<int> {};

TEST_P(PersistKilled, AChildKilledInTheMiddleOfASaveLosesNothing) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  Snapshot before = Take(store);
  Change(note);
  int step = GetParam();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MailStoreSetSaveHook(&KillAt, &step);
    note->VQOBJSave(Ev());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Snapshot seen = Take(store);  // reading finishes the interrupted save
  if (step < kSaveStepCleanup) {
    EXPECT_EQ(seen, before) << Show(seen);
  } else {
    EXPECT_NE(seen.records.find("field 6=Changed"), std::string::npos);
    EXPECT_EQ(seen.files.size(), 3u) << Show(seen);
  }
  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  Snapshot after = Take(store);
  EXPECT_NE(after.records.find("field 6=Changed"), std::string::npos);
  EXPECT_EQ(after.files.size(), 3u) << Show(after);
  krtFree(note);
}

INSTANTIATE_TEST_SUITE_P(Steps, PersistKilled,
                         ::testing::Values(kSaveStepJournal, kSaveStepMovePart, kSaveStepWriteNote,
                                           kSaveStepRecords, kSaveStepReplaceNote, kSaveStepCommit,
                                           kSaveStepCleanup));

// The part files that a note file names, in order.
std::vector<std::string> NamedFiles(const std::string& noteFile) {
  std::vector<std::string> out;
  std::string text = ReadFile(noteFile);
  const std::string key = "filename=\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    out.push_back(text.substr(at, text.find('"', at) - at));
  }
  return out;
}

TEST(PersistKilledAnyTime, AChildKilledAtARandomMomentLeavesAWholeState) {
  Store store;
  NOTE* note = store.Burst(kReport);
  ASSERT_NE(note, nullptr);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves of the stored note that change it each time: a part comes or goes.
      NOTE* current = store.Open(1);
      if (current == nullptr) _exit(1);
      note = current;
      for (int i = 0;; ++i) {
        if (i % 2 == 0) {
          AddPart(note, {"text", "plain", "8bit", "round " + std::to_string(i), {}, ""});
        } else {
          VQOBJ* last = note->VQOBJQueryChild(Ev(), note->VQOBJQueryChildCount(Ev()) - 1);
          note->VQOBJRemoveChildren(Ev(), 1, &last);
          krtFree(last);
        }
        note->NPHEADERSetField(Ev(), kFieldSubject, ("save " + std::to_string(i)).c_str());
        note->VQOBJSave(Ev());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    NOTE* stored = store.Open(1);
    ASSERT_NE(stored, nullptr);
    std::vector<PartView> parts = PartsOf(stored);
    std::vector<std::string> recorded;
    for (auto& p : parts) {
      EXPECT_TRUE(testsupport::FileExists(p.file)) << p.file;
      EXPECT_EQ(static_cast<long>(p.bytes.size()), p.indexSize) << p.file;
      recorded.push_back(p.indexFile);
    }
    EXPECT_EQ(NamedFiles(Store::NoteFile(stored)), recorded) << "note file and records agree";
    // Nothing but the note file and the recorded parts stays.
    std::vector<std::string> expected;
    for (const std::string& f : recorded) expected.push_back("01/" + f);
    expected.push_back("01/00000001.msg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store.Files(), expected);
    krtFree(stored);
  }
  NOTE* last = store.Open(1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Str(last->NPHEADERQueryField(Ev(), kFieldSubject)).rfind("save ", 0), 0u)
      << "the children saved";
  krtFree(last);
  krtFree(note);
}

}  // namespace
}  // namespace persisttest

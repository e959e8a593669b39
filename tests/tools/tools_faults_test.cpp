// mimeburst where the store or the inputs fail it: a store that cannot be
// written or read, odd inputs, a temporary directory that is missing or full,
// and the limits on what one message may make. Each case runs the program as a
// user runs it, on a real store.
//
// Some cases need the file system to refuse something. As root, permissions
// refuse nothing, so those cases use a mount namespace of their own
// (unshare(1) -m) for a read-only bind mount or a small tmpfs, and drop to an
// unprivileged user (setpriv(1)) where a permission is the point; the mounts
// vanish with the namespace when the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport.h"
#include "toolsupport.h"

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::Quote;
using toolstest::RunResult;
using toolstest::RunShell;

namespace {

const std::string kSample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";
constexpr const char* kNobody = "65534";  // the unprivileged user of setpriv

// mimeburst and its arguments as one shell line.
std::string Command(const std::vector<std::string>& args) {
  return toolstest::Command(MIMEBURST_BIN, args);
}

RunResult Burst(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& env = "") {
  return RunShell(env + (env.empty() ? "" : " ") + Command(args), dir);
}

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

// A shell line that runs `inner` in a mount namespace of its own (with a user
// namespace of its own where the test is not root).
std::string InNamespace(const std::string& setup, const std::string& inner) {
  return std::string(geteuid() == 0 ? "unshare -m" : "unshare -rm") + " sh -c " +
         Quote(setup + " && exec " + inner);
}

bool NamespacesWork(const TempDir& dir) {
  if (!Have("unshare")) return false;
  std::string d = dir / "probe";
  mkdir(d.c_str(), 0700);
  RunResult r = RunShell(InNamespace("mount --bind " + Quote(d) + " " + Quote(d) +
                                         " && mount -o remount,bind,ro " + Quote(d),
                                     "true"),
                         dir);
  rmdir(d.c_str());
  return r.status == 0;
}

// Runs mimeburst where `store` cannot be written: as root a read-only bind
// mount of it, else its directories made read-only (restored afterwards).
RunResult BurstOnReadOnlyStore(const TempDir& dir, const std::string& store,
                               const std::vector<std::string>& args) {
  if (geteuid() == 0) {
    std::string q = Quote(store);
    return RunShell(InNamespace("mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q,
                                Command(args)),
                    dir);
  }
  std::string notes = store + "/notes";
  chmod(notes.c_str(), 0500);
  chmod(store.c_str(), 0500);
  RunResult r = Burst(dir, args);
  chmod(store.c_str(), 0700);
  chmod(notes.c_str(), 0700);
  return r;
}

// The files of a store, with their sizes: what a reader must leave as it was.
std::string StoreFiles(const std::string& store) {
  std::string out;
  for (const std::string& sub : {std::string(), std::string("/notes")}) {
    for (const std::string& n : ListDir(store + sub)) {
      struct stat st;
      if (lstat((store + sub + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      out += sub + "/" + n + " " + std::to_string(st.st_size) + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// A store that cannot be written or read.

TEST(ToolsStoreAccess, AReadOnlyStoreIsReadAllTheSame) {
  TempDir dir;
  if (geteuid() == 0) {
    ASSERT_TRUE(NamespacesWork(dir))
        << "as root this test needs unshare(1) and mount(8) in a mount namespace of its own "
           "for a read-only bind mount";
  }
  std::string store = dir / "store";
  ASSERT_EQ(Burst(dir, {"--store", store, kSample}).status, 0);
  std::string before = StoreFiles(store);

  RunResult list = BurstOnReadOnlyStore(dir, store, {"--store", store, "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Agenda for the quarterly review"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("(3 parts)"), std::string::npos) << list.out;

  RunResult show = BurstOnReadOnlyStore(dir, store, {"--store", store, "--json", "show", "1"});
  EXPECT_EQ(show.status, 0) << show.err;
  Json j = Json::parse(show.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << show.out;
  EXPECT_EQ(j["note"]["subject"], "Agenda for the quarterly review");
  EXPECT_EQ(j["parts"].size(), 3u);

  RunResult absent = BurstOnReadOnlyStore(dir, store, {"--store", store, "show", "7"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("no note 7"), std::string::npos) << absent.err;

  // Importing into it is refused before anything is read.
  RunResult write = BurstOnReadOnlyStore(dir, store, {"--store", store, kSample});
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("cannot write the store"), std::string::npos) << write.err;
  EXPECT_EQ(StoreFiles(store), before);
}

TEST(ToolsStoreAccess, AnIndexThatCannotBeReadIsAnError) {
  TempDir dir;
  std::string good = dir / "good";
  ASSERT_EQ(Burst(dir, {"--store", good, kSample}).status, 0);
  // Not a database: the index overwritten with text.
  {
    std::string store = dir / "garbage";
    ASSERT_EQ(Burst(dir, {"--store", store, kSample}).status, 0);
    WriteFile(store + "/store.db", std::string(4096, 'x'));
    for (const char* cmd : {"list", "show"}) {
      std::vector<std::string> args = {"--store", store, cmd};
      if (std::string(cmd) == "show") args.push_back("1");
      RunResult r = Burst(dir, args);
      EXPECT_EQ(r.status, 1) << cmd << "\n" << r.out;
      EXPECT_NE(r.err.find("cannot read the index database"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << cmd;
    }
  }
  // No permission to read the index. Root reads any file, so as root the
  // program runs as an unprivileged user that owns the store.
  {
    std::string store = dir / "locked";
    ASSERT_EQ(Burst(dir, {"--store", store, kSample}).status, 0);
    std::string prefix;
    if (geteuid() == 0) {
      ASSERT_TRUE(Have("setpriv")) << "as root this test needs setpriv(1) to drop to a user "
                                      "that permissions apply to";
      chmod(dir.path().c_str(), 0711);
      ASSERT_EQ(
          std::system(
              ("chown -R " + std::string(kNobody) + ":" + kNobody + " " + Quote(store)).c_str()),
          0);
      prefix =
          std::string("setpriv --reuid=") + kNobody + " --regid=" + kNobody + " --clear-groups";
    }
    // The index, then the whole store directory, unreadable.
    for (const char* locked : {"/store.db", ""}) {
      chmod((store + locked).c_str(), 0);
      for (const char* cmd : {"list", "show"}) {
        std::vector<std::string> args = {"--store", store, cmd};
        if (std::string(cmd) == "show") args.push_back("1");
        RunResult r = Burst(dir, args, prefix);
        EXPECT_EQ(r.status, 1) << cmd << locked << "\n" << r.out;
        EXPECT_NE(r.err.find("cannot read the index database"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << cmd;
      }
    }
    chmod(store.c_str(), 0700);
    chmod((store + "/store.db").c_str(), 0600);
  }
  // A store that does not exist is not made by a reader.
  RunResult r = Burst(dir, {"--store", dir / "absent", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read the store"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(dir / "absent"));
}

// ---------------------------------------------------------------------------
// The temporary directory.

// The part files the parse wrote, from its trace.
std::vector<std::string> PartFilesOfTrace(const std::string& err) {
  std::vector<std::string> out;
  const std::string key = "final pszEncodedBodyPartFile=";
  for (size_t p = err.find(key); p != std::string::npos; p = err.find(key, p + 1)) {
    size_t start = p + key.size();
    out.push_back(err.substr(start, err.find('\n', start) - start));
  }
  return out;
}

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(ToolsTempDir, PartsAreWrittenInsideTheStoreUnlessMimeTmpdirSaysOtherwise) {
  TempDir dir;
  std::string store = dir / "store";
  std::string elsewhere = dir / "elsewhere";
  mkdir(elsewhere.c_str(), 0700);
  RunResult r = Burst(dir, {"--store", store, "--log-level", "3", kSample},
                      "env -u MIME_TMPDIR TMPDIR=" + Quote(elsewhere));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files = PartFilesOfTrace(r.err);
  ASSERT_EQ(files.size(), 3u) << r.err;
  for (const std::string& f : files) EXPECT_EQ(f.rfind(store + "/tmp/mime-", 0), 0u) << f;
  EXPECT_EQ(ModeOf(store + "/tmp"), 0700);
  EXPECT_EQ(ListDir(store + "/tmp"), std::vector<std::string>{}) << "nothing is left behind";
  EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{});

  // A reindex parses every note file again, and writes the parts of one that
  // is still the message as imported (what a failed save keeps) there too.
  WriteFile(store + "/notes/00000009.msg", ReadFile(kSample));
  r = Burst(dir, {"--store", store, "--log-level", "3", "reindex"},
            "env -u MIME_TMPDIR TMPDIR=" + Quote(elsewhere));
  ASSERT_EQ(r.status, 0) << r.err;
  files = PartFilesOfTrace(r.err);
  ASSERT_EQ(files.size(), 3u) << r.err;
  for (const std::string& f : files) EXPECT_EQ(f.rfind(store + "/tmp/mime-", 0), 0u) << f;
  EXPECT_EQ(ListDir(store + "/tmp"), std::vector<std::string>{});
  EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{});

  // What a killed run left in the store's tmp/ goes at the next open, also
  // of a run whose own files go elsewhere.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  std::string left = store + "/tmp/mime-" + std::to_string(gone) + "-0badcafe";
  ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
  WriteFile(left + "/mime00000000.txt", "a part of a killed parse");

  std::string chosen = dir / "chosen";
  mkdir(chosen.c_str(), 0700);
  r = Burst(dir, {"--store", store, "--log-level", "3", "--again", kSample},
            "MIME_TMPDIR=" + Quote(chosen));
  ASSERT_EQ(r.status, 0) << r.err;
  files = PartFilesOfTrace(r.err);
  ASSERT_EQ(files.size(), 3u) << r.err;
  for (const std::string& f : files) EXPECT_EQ(f.rfind(chosen + "/mime-", 0), 0u) << f;
  EXPECT_EQ(ListDir(store + "/tmp"), std::vector<std::string>{})
      << "the killed run's directory goes";
}

TEST(ToolsTempDir, AMissingMimeTmpdirIsMadeOrReportedOnceBeforeAnyImport) {
  TempDir dir;
  WriteFile(dir / "plainfile", "x");
  {
    std::string store = dir / "made";
    std::string temp = dir / "new/deeper";
    RunResult r = Burst(dir, {"--store", store, "--json", "--again", kSample, kSample},
                        "MIME_TMPDIR=" + Quote(temp));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(toolstest::SummaryCounts(r.err), "mimeburst: 2 notes, 6 parts") << r.err;
    EXPECT_EQ(toolstest::WithoutSummary(r.err), "");
    EXPECT_EQ(ModeOf(dir / "new"), 0700);
    EXPECT_EQ(ModeOf(temp), 0700);
    EXPECT_EQ(testsupport::ListNoteFiles(store + "/notes").size(), 8u)
        << "two notes of three parts each";
  }
  {
    std::string store = dir / "refused";
    std::string temp = dir / "plainfile/tmp";
    RunResult r = Burst(dir, {"--store", store, "--json", "--again", kSample, kSample},
                        "MIME_TMPDIR=" + Quote(temp));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mimeburst: cannot make the temporary directory under '" + temp +
                         "': Not a directory\n");
    EXPECT_EQ(testsupport::ListNoteFiles(store + "/notes"), std::vector<std::string>{})
        << "no copy was imported";
  }
}

// ---------------------------------------------------------------------------
// Saying why.

TEST(ToolsSaysWhy, DevicesFifosAndSocketsAreReportedAndNeverOpened) {
  TempDir dir;
  std::string walk = dir / "walk";
  mkdir(walk.c_str(), 0700);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((walk + "/fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = walk + "/socket";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // timeout(1) only ends a run that would otherwise wait for ever on a FIFO.
  RunResult r = Burst(
      dir,
      {"--store", dir / "store", "--json", "-j", "1", dir / "fifo", "/dev/null", walk, kSample},
      "timeout 60");
  close(sock);
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& want :
       {"cannot read '" + dir / "fifo" + "': not a regular file (a FIFO); skipped",
        std::string("cannot read '/dev/null': not a regular file (a character device); skipped"),
        "cannot read '" + walk + "/fifo': not a regular file (a FIFO); skipped",
        "cannot read '" + walk + "/socket': not a regular file (a socket); skipped"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "the sample is burst\n" << r.out;
  EXPECT_EQ(testsupport::ListNoteFiles(dir / "store/notes").size(), 4u)
      << "only the sample was imported";
}

TEST(ToolsSaysWhy, MessagesNameTheInputAndTheCause) {
  TempDir dir;
  std::string store = dir / "store";
  std::string other = dir / "other";
  ASSERT_EQ(Burst(dir, {"--store", store, kSample}).status, 0);
  ASSERT_EQ(Burst(dir, {"--store", other, kSample, kSample}).status, 0);
  // Its one part is empty, and an empty part is removed.
  WriteFile(dir / "noparts.eml",
            "From: a@example.org\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n\n--zz--\n");
  WriteFile(dir / "short64.eml",
            "From: a@example.org\nContent-Type: text/plain\nContent-Transfer-Encoding: "
            "base64\n\nQUJD\nQU=\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a line of stderr, or "" for an empty stderr
  };
  const Row rows[] = {
      {"empty store path",
       {"--store", "", kSample},
       2,
       "mimeburst: --store: the store directory must not be empty"},
      {"note file of another store",
       {"--store", store, "show", other + "/notes/00000002.msg"},
       2,
       "mimeburst: show: '" + other + "/notes/00000002.msg' is not a note file of the store " +
           store + " (use --store to read another store)"},
      {"note file of this store",
       {"--store", store, "show", store + "/notes/01/00000001.msg"},
       0,
       ""},
      {"note file in another note's directory",
       {"--store", store, "show", store + "/notes/02/00000001.msg"},
       2,
       "mimeburst: show: '" + store + "/notes/02/00000001.msg' is not a note file of the store " +
           store + " (use --store to read another store)"},
      {"multipart note without a part",
       {"--store", store, dir / "noparts.eml"},
       0,
       "mimeburst: warning: '" + dir / "noparts.eml" + "': a multipart note that gave no part"},
      {"library message names its input",
       {"--store", store, dir / "short64.eml"},
       0,
       dir / "short64.eml" + ": [ERROR] CODES:"},
  };
  for (const Row& row : rows) {
    RunResult r = Burst(dir, row.args);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
    if (row.err.empty())
      EXPECT_EQ(r.err, "") << row.what;
    else
      EXPECT_NE(("\n" + r.err).find("\n" + row.err), std::string::npos) << row.what << "\n"
                                                                        << r.err;
  }
  // Again: the same message would be a duplicate and not parsed at all.
  RunResult r = Burst(dir, {"--store", store, "--again", dir / "short64.eml"});
  EXPECT_NE(r.err.find(": [ERROR] CODES:"), std::string::npos);
  EXPECT_NE(r.err.find("from64: premature EOF"), std::string::npos) << r.err;
}

// A message with a part of 300 KB, for file systems of 64 KiB.
std::string MessageWithLargePart() {
  std::string line(76, 'Q');
  std::string body;
  while (body.size() < 400 * 1024) body += line + "\n";
  return "From: a@example.org\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
         "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
         body + "--zz--\n";
}

TEST(ToolsSaysWhy, AFullFileSystemIsReportedAsSuch) {
  TempDir dir;
  ASSERT_TRUE(NamespacesWork(dir))
      << "this test needs unshare(1) and mount(8) in a mount namespace of its own (a user "
         "namespace where the test is not root) for a small tmpfs";
  WriteFile(dir / "large.eml", MessageWithLargePart());
  auto tmpfs = [](const std::string& where) {
    return "mount -t tmpfs -o size=64k tmpfs " + Quote(where);
  };
  // The temporary directory fills up while the part is written.
  {
    std::string temp = dir / "smalltmp";
    mkdir(temp.c_str(), 0700);
    std::string store = dir / "store";
    RunResult r =
        RunShell(InNamespace(tmpfs(temp), "env MIME_TMPDIR=" + Quote(temp) + " " +
                                              Command({"--store", store, dir / "large.eml"})),
                 dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mimeburst: cannot burst '" + dir / "large.eml" +
                         "': the temporary directory '" + temp + "/mime-"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is full (No space left on device); the note was not saved"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("error 5"), std::string::npos) << r.err;
  }
  // The store itself is full: the save that writes the message into it says
  // so, and leaves nothing of it there.
  {
    std::string store = dir / "full";
    mkdir(store.c_str(), 0700);
    mkdir((store + "/notes").c_str(), 0700);
    RunResult r = RunShell(
        InNamespace(tmpfs(store + "/notes"), Command({"--store", store, dir / "large.eml"})), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mimeburst: cannot save '" + dir / "large.eml" + "' into the store " +
                         store + ": No space left on device; nothing of it stays in the store"),
              std::string::npos)
        << r.err;
  }
  // The store fills up while a message of an mbox is copied out of it: the
  // message names the mbox and the message, not the copy's own name.
  {
    std::string store = dir / "spool";
    mkdir(store.c_str(), 0700);
    WriteFile(dir / "box",
              "From a@example.org Thu Dec 31 10:00:00 2026\n"
              "From: a@example.org\n\nsmall\n\n"
              "From a@example.org Thu Dec 31 10:01:00 2026\n" +
                  MessageWithLargePart());
    RunResult r = RunShell(InNamespace("mount -t tmpfs -o size=256k tmpfs " + Quote(store),
                                       Command({"--store", store, "-j", "1", dir / "box"})),
                           dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mimeburst: cannot copy '" + dir / "box" +
                         "', message 2 to a temporary file in the store " + store +
                         ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(".spool"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(dir / "box" + ", message 1 -> "), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------------------
// Limits on what one message makes.

std::string ManyParts(int parts) {
  std::string m =
      "From: a@example.org\nSubject: many parts\nContent-Type: multipart/mixed; "
      "boundary=zz\n\n";
  for (int i = 1; i <= parts; ++i)
    m += "--zz\nContent-Type: text/plain\n\npart " + std::to_string(i) + "\n";
  return m + "--zz--\n";
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

TEST(ToolsLimits, PartsBeyondTheLimitStayInTheNoteFile) {
  TempDir dir;
  const std::string message = ManyParts(200);
  WriteFile(dir / "many.eml", message);
  std::string store = dir / "store";
  RunResult r = Burst(dir, {"--store", store, "--json", "--part-limit", "50", dir / "many.eml"},
                      "env -u MIME_TMPDIR");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("mimeburst: warning: '" + dir / "many.eml" +
                       "': 200 parts, more than the limit of 50; only the first 50 are burst, "
                       "the note file keeps the whole message"),
            std::string::npos)
      << r.err;
  Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  ASSERT_EQ(j["parts"].size(), 50u);
  EXPECT_EQ(ReadFile(j["parts"][49]["file"].get<std::string>()), "part 50");
  // The note file is the message as it came, every part in it.
  EXPECT_EQ(ReadFile(j["note_file"].get<std::string>()), message);
  EXPECT_EQ(testsupport::ListNoteFiles(store + "/notes").size(), 51u)
      << "the note file and 50 part files";
  EXPECT_EQ(ListDir(store + "/tmp"), std::vector<std::string>{}) << "no temporary file is left";

  RunResult list = Burst(dir, {"--store", store, "list"});
  // The part count is the message's; the records hold the first 50.
  EXPECT_NE(list.out.find("(200 parts)"), std::string::npos) << list.out;
  RunResult show = Burst(dir, {"--store", store, "--json", "show", "1"});
  Json shown = Json::parse(show.out, nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << show.out << show.err;
  EXPECT_EQ(shown["parts"].size(), 50u);

  // Under the default limit all 200 are burst, without a warning (again: the
  // same message would be a duplicate of the first).
  r = Burst(dir, {"--store", store, "--json", "--again", dir / "many.eml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(toolstest::WithoutSummary(r.err), "");
  EXPECT_EQ(Json::parse(r.out, nullptr, false)["parts"].size(), 200u);
}

// Far past the limit and past 32767 parts, the warning and the listing give
// the message's real count.
TEST(ToolsLimits, TheWarningGivesTheRealCountPast32767Parts) {
  TempDir dir;
  WriteFile(dir / "many.eml", ManyParts(40000));
  std::string store = dir / "store";
  RunResult r = Burst(dir, {"--store", store, "--part-limit", "10", dir / "many.eml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("': 40000 parts, more than the limit of 10; only the first 10 are burst"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ListNoteFiles(store + "/notes").size(), 11u)
      << "the note file and 10 part files";
  RunResult list = Burst(dir, {"--store", store, "list"});
  EXPECT_NE(list.out.find("(40000 parts)"), std::string::npos) << list.out;
}

TEST(ToolsLimits, LongHeaderTextsAreCutInTheRecordsOnly) {
  TempDir dir;
  const std::string subject(5 * 1024 * 1024, 's');
  const std::string message =
      "From: a@example.org\nSubject: " + subject + "\nX-Long: " + subject + "\n\nbody\n";
  WriteFile(dir / "long.eml", message);
  std::string store = dir / "store";
  RunResult r = Burst(dir, {"--store", store, "--header-limit", "65536", dir / "long.eml"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("mimeburst: warning: '" + dir / "long.eml" +
                       "': header texts longer than 65536 bytes are cut in the records; the note "
                       "file keeps them whole"),
            std::string::npos)
      << r.err.substr(0, 2000);
  const std::string noteFile = ReadFile(store + "/notes/01/00000001.msg");
  EXPECT_NE(noteFile.find("Subject: " + subject + "\n"), std::string::npos);
  EXPECT_NE(noteFile.find("X-Long: " + subject + "\n"), std::string::npos);
  // Subject, full header and unknown fields: a few times the limit, not the
  // 15 MB the texts would take.
  EXPECT_LT(FileSize(store + "/store.db") + FileSize(store + "/store.db-wal"), 2u * 1024 * 1024);

  RunResult show = Burst(dir, {"--store", store, "--json", "show", "1"});
  Json j = Json::parse(show.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << show.err;
  EXPECT_EQ(j["note"]["subject"], subject.substr(0, 65536));
  ASSERT_TRUE(j["note"]["full_header"].is_string());
  EXPECT_EQ(j["note"]["full_header"].get<std::string>().size(), 65536u);
}

}  // namespace

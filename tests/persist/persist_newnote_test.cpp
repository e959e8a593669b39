// A new note from the caller's file in one pass (MailStoreNewNote): the store
// claims an id and the parse reads the caller's file; the save writes the
// note file once, in burst form, and takes the digest the parse took. What
// it writes is what the import, its parse and its save write.
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "indexdb.h"
#include "mimeburst/mime/MIMEREBUILD.h"
#include "mimeburst/store/content.h"
#include "persist_support.h"
#include "recorddump.h"

namespace persisttest {
namespace {

using testsupport::IndexDb;
using testsupport::IndexSql;

std::string Sha256(const std::string& bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

const char kMessage[] =
    "From: Alice <alice@example.org>\n"
    "Subject: Report\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "--abc\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--abc--\n";

// The message's file beside the store, as a caller has it.
std::string Input(const Store& store, const std::string& name, const std::string& bytes,
                  mode_t mode = 0600) {
  std::string path = store.dir() / name;
  WriteFile(path, bytes);
  chmod(path.c_str(), mode);
  return path;
}

// A new note of that file, parsed (which saves it) and saved once more where
// that save failed, as the tool does. The save's result, or -1 without a note.
long Burst(Store& store, const std::string& path, const MailStoreNewNoteOptions* options = nullptr,
           long* id = nullptr) {
  NOTE* note = MailStoreNewNote(Ev(), store.session(), path.c_str(), options);
  if (note == nullptr) return -1;
  if (id != nullptr) *id = note->NOTEQueryId(Ev());
  MIMENOTEParse(note, path.c_str(), 0);
  long rc = note->NOTEQueryParsed(Ev()) != 0 ? note->VQOBJSave(Ev()) : 0;
  krtFree(note);
  return rc;
}

std::vector<std::string> CorpusFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream index(dir + "/INDEX.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line)) {
    std::string path = line.substr(0, line.find('\t'));
    if (!path.empty()) out.push_back(dir + "/" + path);
  }
  return out;
}

// Every message of the directory into two stores: imported, parsed and saved
// in one, made in one pass in the other. Both stores then hold the same
// files with the same bytes and the same records, the digest included.
void ExpectOnePassWritesWhatTheImportWrites(const std::string& dir) {
  std::vector<std::string> files = CorpusFiles(dir);
  ASSERT_FALSE(files.empty());
  LogSetSeverity(6);  // the corpus is full of mail that the parse warns about
  Store imported;
  Store onePass;
  std::vector<std::string> failures;
  for (const std::string& path : files) {
    const std::string bytes = ReadFile(path);
    MailStoreSetCurrent(onePass.root().c_str());
    long rc = Burst(onePass, path);
    MailStoreSetCurrent(imported.root().c_str());
    NOTE* note = imported.Import(bytes);
    if (note == nullptr) {
      failures.push_back(path + ": not imported");
      continue;
    }
    note->NOTESetContentDigest(Ev(), Sha256(bytes).c_str(), static_cast<long long>(bytes.size()));
    MIMENOTEParse(note, Store::NoteFile(note).c_str(), 0);
    long rcImported = note->NOTEQueryParsed(Ev()) != 0 ? note->VQOBJSave(Ev()) : 0;
    krtFree(note);
    if (rc != rcImported)
      failures.push_back(path + ": saved " + std::to_string(rc) + " / " +
                         std::to_string(rcImported));
  }
  LogSetSeverity(5);
  Store::CloseCatalogs();
  std::vector<std::string> names = imported.Files();
  EXPECT_EQ(onePass.Files(), names);
  for (const std::string& name : names)
    if (ReadFile(onePass.notes() + "/" + name) != ReadFile(imported.notes() + "/" + name))
      failures.push_back(name + ": bytes differ");
  IndexDb a(imported.root(), imported.conninfo()), b(onePass.root(), onePass.conninfo());
  testsupport::RecordDump before = testsupport::DumpRecords(a);
  testsupport::RecordDump after = testsupport::DumpRecords(b);
  ASSERT_TRUE(before.ok() && after.ok()) << before.error << after.error;
  testsupport::RecordDiff diff = testsupport::CompareRecords(before, after);
  EXPECT_EQ(diff.same, diff.notes) << diff.Report();
  EXPECT_EQ(static_cast<std::size_t>(diff.notes), files.size());
  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < 30; ++i) report += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << files.size() << ":\n" << report;
}

TEST(PersistNewNote, OverOurMailTheOnePassWritesWhatTheImportWrites) {
  ExpectOnePassWritesWhatTheImportWrites(testsupport::FixtureMailDir());
}

TEST(PersistNewNote, OverTheCorpusTheOnePassWritesWhatTheImportWrites) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectOnePassWritesWhatTheImportWrites(corpus);
}

// The digest that the parse took as it read, and the one a save takes where
// no parse read the file: a note saved without a parse has no parts, and its
// note file is the message as it came. The caller's file stays as it was.
TEST(PersistNewNote, TheDigestIsTakenAsTheFileIsReadOrByTheSave) {
  Store store;
  const std::string bytes = kMessage;
  const std::string path = Input(store, "in.eml", bytes);
  for (bool parse : {true, false}) {
    SCOPED_TRACE(parse ? "parsed" : "saved without a parse");
    NOTE* note = MailStoreNewNote(Ev(), store.session(), path.c_str(), nullptr);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(ReadFile(Store::NoteFile(note)), "") << "a claimed name, no copy";
    if (parse) {
      EXPECT_EQ(MIMENOTEParse(note, path.c_str(), 0), 2);
    } else {
      EXPECT_EQ(note->VQOBJSave(Ev()), 0);
    }
    long long size = 0;
    EXPECT_EQ(Str(note->NOTEQueryContentDigest(Ev(), &size)), Sha256(bytes));
    EXPECT_EQ(size, static_cast<long long>(bytes.size()));
    EXPECT_EQ(MailStoreFindContent(Ev(), store.session(), Sha256(bytes).c_str(), size),
              parse ? note->NOTEQueryId(Ev()) : 1);
    if (!parse) {
      EXPECT_EQ(ReadFile(Store::NoteFile(note)), bytes);
    }
    krtFree(note);
  }
  EXPECT_EQ(ReadFile(path), bytes);
}

// The caller's check: a message the store holds writes nothing (EEXIST, no
// failure logged) and its claimed name goes with MailStoreDiscardImport; a
// store that cannot say fails the save (EIO). Asked with the digest.
TEST(PersistNewNote, TheCallersCheckStopsADuplicateBeforeAnythingIsWritten) {
  struct Case {
    long answer;
    long saved;
  };
  for (const Case& k : {Case{7, EEXIST}, Case{-1, EIO}, Case{0, 0}}) {
    SCOPED_TRACE(k.answer);
    Store store;
    const std::string path = Input(store, "in.eml", kMessage);
    struct Asked {
      long answer;
      std::string digest;
      int times = 0;
    } asked{k.answer, "", 0};
    MailStoreNewNoteOptions options;
    options.context = &asked;
    options.check = [](Environment*, const char* sha256, long long, void* context) -> long {
      Asked* a = static_cast<Asked*>(context);
      a->digest = sha256;
      ++a->times;
      return a->answer;
    };
    testsupport::LogCapture log(5);
    long id = 0;
    EXPECT_EQ(Burst(store, path, &options, &id), k.saved);
    EXPECT_EQ(asked.digest, Sha256(kMessage));
    EXPECT_EQ(!log.Texts(5).empty(), k.answer < 0) << log.Dump();
    if (k.saved != 0) {
      EXPECT_EQ(asked.times, 2) << "asked by each save";
      EXPECT_EQ(MailStoreDiscardImport(Ev(), store.session(), id), 1);
      EXPECT_TRUE(store.Files().empty()) << "nothing of it is left";
      EXPECT_TRUE(TempFiles().empty()) << "nor of its parse";
    } else {
      EXPECT_EQ(store.Files().size(), 3u);
    }
  }
}

// The message kept as it came: a second name of the caller's file where it
// is private to its owner, else a private copy.
TEST(PersistNewNote, TheOriginalIsKeptByALinkOrOneCopy) {
  for (mode_t mode : {mode_t(0600), mode_t(0644)}) {
    SCOPED_TRACE(mode);
    Store store;
    const std::string path = Input(store, "in.eml", kMessage, mode);
    MailStoreNewNoteOptions options;
    options.keepOriginal = true;
    long id = 0;
    ASSERT_EQ(Burst(store, path, &options, &id), 0);
    char* original = MailStoreQueryOriginal(Ev(), store.session(), id);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(ReadFile(original), kMessage);
    struct stat kept, source;
    ASSERT_EQ(stat(original, &kept), 0);
    ASSERT_EQ(stat(path.c_str(), &source), 0);
    EXPECT_EQ(kept.st_ino == source.st_ino, mode == 0600);
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    free(original);
  }
}

// A file beside the claimed (empty) note file named as a part file of it is
// no part of the message, whatever the message names: its part comes from
// the message. The open removes such leftovers of a save that never switched.
TEST(PersistNewNote, APartFileBesideAClaimedNameIsNoPartOfTheMessage) {
  Store store;
  NOTE* first = store.Import("Subject: one\n\nbody\n");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->VQOBJSave(Ev()), 0);
  krtFree(first);
  std::string message = kMessage;
  message.replace(message.find("name=\"r.pdf\""), 12, "filename=\"00000002.2.pdf\"");
  const std::string path = Input(store, "in.eml", message);
  NOTE* note = MailStoreNewNote(Ev(), store.session(), path.c_str(), nullptr);
  ASSERT_NE(note, nullptr);
  ASSERT_EQ(note->NOTEQueryId(Ev()), 2);
  WriteFile(store.NotePath("00000002.2.pdf"), "a leftover");
  EXPECT_EQ(MIMENOTEParse(note, path.c_str(), 0), 2);
  std::vector<PartView> parts = PartsOf(note);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].bytes, std::string("\0\1\2\3\xff", 5));
  krtFree(note);
  EXPECT_EQ(ReadFile(store.NotePath("00000002.2.pdf")), "a leftover");

  // A leftover of an id that has no note file, nor records.
  WriteFile(store.NewNotePath("00000009.1.txt"), "half a save");
  MailStoreRecovery r;
  ASSERT_EQ(MailStoreOpenForWriting(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_FALSE(testsupport::FileExists(store.NotePath("00000009.1.txt")));
  // The two notes, the three files of the second (its part took the next free
  // name) and the file that was there before it.
  EXPECT_EQ(store.Files(),
            (std::vector<std::string>{"01/00000001.msg", "02/00000002.1.txt", "02/00000002.2.pdf",
                                      "02/00000002.4.pdf", "02/00000002.msg"}));
}

// A new note whose records fail in its batch once its note file is switched
// (a trigger refuses its parts): the note file and its part files are whole
// and stay, a second save writes the same ones again, and once the index
// takes records the open makes the note's from them, with nothing else left.
TEST(PersistNewNote, ANoteWhoseRecordsFailAfterTheSwitchKeepsItsFiles) {
  Store store;
  NOTE* first = store.Import("Subject: one\n\nbody\n");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->VQOBJSave(Ev()), 0);
  krtFree(first);
  {
    IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(db.InstallPoison()) << db.error();
  }
  std::string message = kMessage;
  message.replace(message.find("Subject: Report"), 15, "Subject: poison");
  const std::string path = Input(store, "in.eml", message);
  long id = 0;
  EXPECT_NE(Burst(store, path, nullptr, &id), 0);
  const std::vector<std::string> kept = {"01/00000001.msg", "02/00000002.1.txt",
                                         "02/00000002.2.pdf", "02/00000002.msg"};
  EXPECT_EQ(store.Files(), kept);
  const std::string burst = ReadFile(store.NotePath("00000002.msg"));
  EXPECT_NE(burst.find("X-Mimeburst-Note: 1; sha256=" + Sha256(message)), std::string::npos);
  {
    IndexDb db(store.root(), store.conninfo());
    ASSERT_TRUE(db.Exec(IndexSql{"DROP TRIGGER poison", "DROP TRIGGER poison ON parts"}))
        << db.error();
  }
  Store::CloseCatalogs();
  MailStoreRecovery r;
  ASSERT_EQ(MailStoreOpenForWriting(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
  EXPECT_EQ(r.notesIndexed, 1);
  NOTE* note = store.Open(id);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(Str(note->NPHEADERQueryField(Ev(), kFieldSubject)), "poison");
  EXPECT_EQ(PartsOf(note).size(), 2u);
  krtFree(note);
  EXPECT_EQ(store.Files(), kept);
  EXPECT_EQ(ReadFile(store.NotePath("00000002.msg")), burst);
}

long KillAt(int step, void* context) {
  if (step == *static_cast<int*>(context)) kill(getpid(), SIGKILL);
  return 0;
}

// A new note's save killed at each of its steps, right after a save reported
// a note, and at random moments in a loop of them: after the recovering open
// every note is whole (records, note file and part files) or gone, every
// reported note is whole, and nothing else is left; the caller's file stays
// as it was.
TEST(PersistNewNote, KilledAtAnyStepOrMomentANewNoteIsWholeOrGone) {
  Store store;
  const std::string path = Input(store, "in.eml", kMessage);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    MailStoreRecovery r;
    ASSERT_EQ(MailStoreOpenForWriting(Ev(), store.session(), &MIMENOTERebuildNote, nullptr, &r), 0);
    EXPECT_EQ(r.notesLeft, 0);
    std::set<std::string> named;
    auto list = [](const StoreNoteSummary* s, void* ctx) {
      static_cast<std::vector<long>*>(ctx)->push_back(s->id);
    };
    std::vector<long> ids;
    MailStoreListNotes(Ev(), store.session(), list, &ids);
    for (long id : ids) {
      NOTE* note = store.Open(id);
      ASSERT_NE(note, nullptr);
      std::vector<PartView> parts = PartsOf(note);
      ASSERT_EQ(parts.size(), 2u) << id;
      EXPECT_EQ(parts[0].bytes, "Hello");
      EXPECT_EQ(parts[1].bytes, std::string("\0\1\2\3\xff", 5));
      const std::string noteFile = Store::NoteFile(note).substr(store.notes().size() + 1);
      named.insert(noteFile);
      const std::string dir = noteFile.substr(0, noteFile.rfind('/') + 1);
      for (const PartView& p : parts) named.insert(dir + p.indexFile);
      krtFree(note);
    }
    std::vector<std::string> files = store.Files();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named);
    EXPECT_EQ(ReadFile(path), kMessage);
  };
  for (int step = kSaveStepJournal; step <= kSaveStepCleanup; ++step) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      MailStoreSetSaveHook(&KillAt, &step);
      Burst(store, path);
      _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    check(("killed at step " + std::to_string(step)).c_str());
  }
  // Killed right after a save reported a note: every reported note is whole.
  std::mt19937 random(20270103);
  for (int trial = 0; trial < 6; ++trial) {
    Store::CloseCatalogs();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      for (;;) {
        long id = 0;
        if (Burst(store, path, nullptr, &id) == 0 && write(fds[1], &id, sizeof id) != sizeof id)
          _exit(1);
      }
    }
    close(fds[1]);
    const int wanted = 1 + static_cast<int>(random() % 8);
    std::vector<long> reported;
    long id = 0;
    while (static_cast<int>(reported.size()) < wanted && read(fds[0], &id, sizeof id) == sizeof id)
      reported.push_back(id);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    ASSERT_EQ(static_cast<int>(reported.size()), wanted);
    check(("killed after a report, trial " + std::to_string(trial)).c_str());
    for (long saved : reported) {
      NOTE* note = store.Open(saved);
      EXPECT_NE(note, nullptr) << "reported note " << saved;
      krtFree(note);
    }
  }
  for (int trial = 0; trial < 20; ++trial) {
    Store::CloseCatalogs();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) Burst(store, path);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    check(("killed at random, trial " + std::to_string(trial)).c_str());
  }
}

}  // namespace
}  // namespace persisttest

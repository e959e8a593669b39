// mimeburst with the store's index in PostgreSQL, run as nodes run it: several
// processes, each a node with its own temporary directory, bursting into one
// store at once; and a database that goes away in the middle of a burst, whose
// notes are all there once it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inputs.h"
#include "pgserver.h"
#include "testsupport.h"
#include "toolsupport.h"

using testsupport::ListDir;
using testsupport::TempDir;
using testsupport::WriteFile;
using toolstest::Json;
using toolstest::JsonLines;
using toolstest::RunResult;

namespace {

constexpr int kNodes = 4;

// mimeburst with the arguments, as node `node` with its own temporary
// directory `temp` (the library's and the process's).
RunResult RunNode(const TempDir& out, const std::string& temp, const std::string& node,
                  const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--node", node};
  all.insert(all.end(), args.begin(), args.end());
  return toolstest::RunShell("MIME_TMPDIR=" + toolstest::Quote(temp) +
                                 " TMPDIR=" + toolstest::Quote(temp) + " " +
                                 toolstest::Command(MIMEBURST_BIN, all),
                             out);
}

RunResult Burst(const TempDir& out, const std::vector<std::string>& args) {
  return toolstest::RunProgram(MIMEBURST_BIN, args, out);
}

// The store's notes as `list --json` gives them, without what depends on the
// store (its root, the ids): one text per note, sorted.
std::vector<std::string> ListWithoutIds(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (Json n : list) {
    n.erase("id");
    n.erase("note_file");
    out.push_back(n.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What one sorted list holds and the other does not; "" when they are equal.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> onlyA, onlyB;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
  std::string out;
  for (const std::string& x : onlyA) out += "only in the first: " + x.substr(0, 300) + "\n";
  for (const std::string& x : onlyB) out += "only in the second: " + x.substr(0, 300) + "\n";
  return out;
}

std::vector<Json> List(const TempDir& out, const std::string& store, const std::string& index) {
  std::vector<std::string> args = {"--store", store};
  if (!index.empty()) args.insert(args.end(), {"--index", index});
  args.insert(args.end(), {"list", "--json"});
  RunResult r = Burst(out, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return JsonLines(r.out);
}

// What a run may leave in notes/ and tmp/ only while it runs: an import's copy
// before it has its name, a note file being replaced and the one it replaces,
// a process's temporary directory.
void ExpectNothingLeftBehind(const std::string& store) {
  static const std::regex kNoteFile("[0-9]{2}/[0-9]{8}\\.(msg|[0-9]+\\.[A-Za-z0-9_-]+)");
  for (const std::string& name : testsupport::ListNoteFiles(store + "/notes"))
    EXPECT_TRUE(std::regex_match(name, kNoteFile)) << store << "/notes/" << name;
  EXPECT_EQ(ListDir(store + "/tmp"), std::vector<std::string>()) << store << "/tmp";
}

// The ids of the note files of a run's JSON lines, and how many of its lines
// name a note already stored.
struct Results {
  std::vector<long> ids;
  size_t duplicates = 0;
  size_t lines = 0;
};

long IdOfNoteFile(const std::string& path) {
  return std::stol(path.substr(path.rfind('/') + 1, 8));
}

Results Outcome(const std::string& out) {
  Results b;
  for (const Json& line : JsonLines(out)) {
    ++b.lines;
    if (line.contains("duplicate_of"))
      ++b.duplicates;
    else if (line.contains("note_file"))
      b.ids.push_back(IdOfNoteFile(line["note_file"].get<std::string>()));
  }
  return b;
}

// Four nodes burst the corpus into one store at once, each a share of its
// files: every input is recorded once, under an id of its own, and the store
// lists what a serial run into a store of its own lists, on PostgreSQL and on
// SQLite alike.
TEST(ToolsPostgres, NodesBurstIntoOneStoreAtOnceAsOneNodeDoes) {
  MIME_CORPUS_OR_SKIP(corpus);
  MIME_PGDATABASE_OR_SKIP(shared);
  MIME_PGDATABASE_OR_SKIP(serial);
  TempDir dir;

  // The corpus's message files as a walk finds them (an mbox once).
  std::vector<std::string> files;
  for (const mimeburst::Input& in : mimeburst::ExpandInputs({corpus}))
    if (files.empty() || files.back() != in.path) files.push_back(in.path);
  ASSERT_GT(files.size(), 100u);

  // Serially, one process: into SQLite and into a second PostgreSQL database.
  auto burst = [&](const std::string& root, const std::string& index) {
    std::vector<std::string> args = {"--store", root};
    if (!index.empty()) args.insert(args.end(), {"--index", index});
    args.insert(args.end(), {"--json", "-j", "1"});
    args.insert(args.end(), files.begin(), files.end());
    RunResult r = Burst(dir, args);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
    return r;
  };
  RunResult liteRun = burst(dir / "sqlite", "");
  Results lite = Outcome(liteRun.out);
  Results one = Outcome(burst(dir / "serial", serial).out);

  // The files in four interleaved shares. The files that hold the same
  // message (the serial run found one a duplicate of another) go to one
  // share: that node finds the later ones duplicates, as the serial run
  // does, where two nodes given the same message at the same moment would
  // each import it.
  std::map<std::string, std::string> group;  // file: a file of its group
  std::function<std::string(const std::string&)> groupOf = [&](const std::string& f) {
    auto it = group.find(f);
    if (it == group.end() || it->second == f) return f;
    return it->second = groupOf(it->second);
  };
  std::map<long, std::string> inputOfId;
  for (const Json& line : JsonLines(liteRun.out)) {
    const std::string in = line["input"].get<std::string>();
    if (line.contains("note_file"))
      inputOfId[IdOfNoteFile(line["note_file"].get<std::string>())] = in;
    else if (line.contains("duplicate_of"))
      group[groupOf(in)] = groupOf(inputOfId.at(line["duplicate_of"].get<long>()));
  }
  std::vector<std::vector<std::string>> shares(kNodes);
  std::map<std::string, size_t> shareOfGroup;
  for (const std::string& f : files) {
    auto [it, fresh] = shareOfGroup.emplace(groupOf(f), shareOfGroup.size() % kNodes);
    shares[it->second].push_back(f);
  }
  for (const auto& share : shares) ASSERT_GT(share.size(), 10u);

  const std::string store = dir / "store";
  std::vector<RunResult> runs(kNodes);
  {
    std::vector<std::thread> nodes;
    std::vector<std::unique_ptr<TempDir>> outs;
    for (int i = 0; i < kNodes; ++i) {
      outs.push_back(std::make_unique<TempDir>());
      std::string temp = dir / ("tmp" + std::to_string(i));
      ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
      std::vector<std::string> args = {"--store", store, "--index", shared, "--json", "-j", "2"};
      args.insert(args.end(), shares[i].begin(), shares[i].end());
      nodes.emplace_back([&, i, temp, args] {
        runs[i] = RunNode(*outs[i], temp, "node-" + std::to_string(i), args);
      });
    }
    for (auto& t : nodes) t.join();
  }
  Results all;
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node-" + std::to_string(i));
    EXPECT_EQ(runs[i].status, 0) << runs[i].err.substr(0, 4000);
    EXPECT_EQ(runs[i].err.find("cannot"), std::string::npos) << runs[i].err.substr(0, 4000);
    Results b = Outcome(runs[i].out);
    all.ids.insert(all.ids.end(), b.ids.begin(), b.ids.end());
    all.duplicates += b.duplicates;
    all.lines += b.lines;
    // Each node's temporary directory is its own, and it is left empty.
    EXPECT_EQ(ListDir(dir / ("tmp" + std::to_string(i))), std::vector<std::string>());
  }

  // Every input recorded once: a line per message, a note per message but
  // the duplicates, and no id twice.
  EXPECT_EQ(all.lines, one.lines);
  EXPECT_EQ(all.duplicates, one.duplicates);
  std::vector<long> ids = all.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id given twice";
  std::vector<Json> list = List(dir, store, shared);
  std::vector<long> listed;
  for (const Json& n : list) listed.push_back(n["id"].get<long>());
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(list.size(), one.ids.size())
      << one.duplicates << " duplicates serially, " << all.duplicates << " at once";

  std::vector<std::string> concurrent = ListWithoutIds(list);
  EXPECT_EQ(Difference(concurrent, ListWithoutIds(List(dir, dir / "serial", serial))), "");
  EXPECT_EQ(Difference(concurrent, ListWithoutIds(List(dir, dir / "sqlite", ""))), "");
  EXPECT_EQ(one.ids.size(), lite.ids.size());
  ExpectNothingLeftBehind(store);
  ExpectNothingLeftBehind(dir / "serial");
}

// Every command reads and writes the index it is given, by --index or
// MAILSTORE_INDEX; without it the same store has its own SQLite index, which
// holds nothing of what went to PostgreSQL.
TEST(ToolsPostgres, EveryCommandUsesTheIndexItIsGiven) {
  MIME_PGDATABASE_OR_SKIP(index);
  TempDir dir;
  const std::string sample = std::string(MIME_SOURCE_DIR) + "/samples/sample.eml";
  const std::string store = dir / "store";
  const std::string env = "MAILSTORE_INDEX=" + toolstest::Quote(index) + " ";
  auto run = [&](const std::string& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--store", store};
    all.insert(all.end(), args.begin(), args.end());
    return toolstest::RunShell(prefix + toolstest::Command(MIMEBURST_BIN, all), dir);
  };
  RunResult burst = run("", {"--index", index, "--json", sample});
  ASSERT_EQ(burst.status, 0) << burst.err;
  ASSERT_EQ(Outcome(burst.out).ids, std::vector<long>{1});
  EXPECT_FALSE(testsupport::FileExists(store + "/store.db"));
  // Without MIME_TMPDIR a node's temporary files go in a directory of its
  // own in the store: no node removes another's as those of a dead process.
  RunResult node = run("env -u MIME_TMPDIR ", {"--index", index, "--node", "n1", sample});
  ASSERT_EQ(node.status, 0) << node.err;
  EXPECT_TRUE(testsupport::FileExists(store + "/tmp/n1"));

  struct Row {
    std::vector<std::string> args;
    const char* out;  // in standard output
  } rows[] = {
      {{"list"}, "Agenda for the quarterly review"},
      {{"list", "--has-attachment"}, "Agenda for the quarterly review"},
      {{"search", "filename:agenda.pdf"}, "Agenda for the quarterly review"},
      {{"search", "quarterly review"}, "Agenda for the quarterly review"},
      {{"show", "1"}, "agenda.pdf"},
      {{"export", "1", dir / "out"}, "agenda.pdf"},
      {{"--json", sample}, "\"duplicate_of\":1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::vector<std::string> args = {"--index", index};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = run("", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    if (row.args[0] == "export") testsupport::TempDir::RemoveTree(dir / "out");
    r = run(env, row.args);  // the same from the environment
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
  }
  // Without it the store's own index is meant, and it holds no note.
  RunResult own = run("", {"show", "1"});
  EXPECT_EQ(own.status, 1) << own.err;
  RunResult removed = run(env, {"remove", "1"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(run(env, {"list"}).out, "");
  RunResult reindexed = run(env, {"reindex"});
  EXPECT_EQ(reindexed.status, 0) << reindexed.err;
  EXPECT_NE(reindexed.out.find("reindexed 0 notes"), std::string::npos) << reindexed.out;
  EXPECT_FALSE(testsupport::FileExists(store + "/store.db"));
}

// Messages of our own, each with a text part and an attachment, every one
// different.
std::vector<std::string> WriteMessages(const TempDir& dir, int count) {
  std::vector<std::string> paths;
  mkdir((dir / "in").c_str(), 0700);
  const std::string block(76, 'Q');
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/m%04d.eml", i);
    std::string n = std::to_string(i);
    std::string body;
    for (int l = 0; l < 40; ++l) body += block + "\n";
    WriteFile(dir / name, "From: sender" + n +
                              "@example.org\nTo: team@example.net\nSubject: message " + n +
                              "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                              "--b\nContent-Type: text/plain\n\nbody " +
                              n + "\n--b\nContent-Type: application/octet-stream; name=a" + n +
                              ".bin\nContent-Transfer-Encoding: base64\n\n" + body + "--b--\n");
    paths.push_back(dir / name);
  }
  return paths;
}

// The inputs a failed burst names in its messages of this kind ("cannot save
// 'PATH' ...").
std::map<std::string, std::string> Named(const std::string& err, const std::string& start) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while ((pos = err.find("mimeburst: " + start + " '", pos)) != std::string::npos) {
    size_t from = pos + std::string("mimeburst: ").size() + start.size() + 2;
    size_t quote = err.find('\'', from);
    size_t end = err.find('\n', quote);
    out[err.substr(from, quote - from)] = err.substr(quote + 1, end - quote - 1);
    pos = end;
  }
  return out;
}

// The PostgreSQL server goes away while a burst runs (an immediate shutdown,
// as in a crash): the tool says what became of each message whose save failed
// (its note file stays), and once the server is back every message is in the
// store once.
TEST(ToolsPostgres, ADatabaseThatGoesAwayMidRunLosesNoNote) {
  MIME_PGSERVER_OR_SKIP(shared);  // the skip policy; the server here is the test's own
  (void)shared;
  testsupport::PgServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  std::string error;
  const std::string index = server.CreateDatabase(&error);
  ASSERT_FALSE(index.empty()) << error;
  TempDir dir;
  constexpr int kMessages = 1500;
  const std::vector<std::string> inputs = WriteMessages(dir, kMessages);
  const std::string store = dir / "store";
  std::vector<std::string> args = {"--store", store, "--index", index, "--json", "-j", "4"};
  args.insert(args.end(), inputs.begin(), inputs.end());

  RunResult first;
  std::thread burst([&] { first = Burst(dir, args); });
  // Stopped once some notes are saved and while more are on their way.
  bool halted = false;
  for (int wait = 0; wait < 60000 && !halted; ++wait) {
    if (testsupport::ListNoteFiles(store + "/notes").size() >= 200) halted = server.Halt();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  burst.join();
  ASSERT_TRUE(halted) << server.error();

  EXPECT_EQ(first.status, 1) << first.err.substr(0, 4000);
  std::set<std::string> saved;
  for (const Json& line : JsonLines(first.out)) saved.insert(line["input"].get<std::string>());
  std::map<std::string, std::string> kept = Named(first.err, "cannot save");
  std::map<std::string, std::string> notImported = Named(first.err, "cannot import");
  EXPECT_GT(saved.size(), 0u);
  EXPECT_LT(saved.size(), inputs.size()) << "the burst ended before the server went away";
  EXPECT_GT(kept.size(), 0u) << first.err.substr(0, 4000);
  // Each input once: saved, its save failed and its note file kept, or not
  // imported (the index gives the ids).
  for (const std::string& in : inputs) {
    int said = static_cast<int>(saved.count(in) + kept.count(in) + notImported.count(in));
    EXPECT_EQ(said, 1) << in;
  }
  static const std::regex kKept(
      " into the store .*: its index: the database cannot be reached; the note file is kept in "
      "the store as note ([0-9]+), and its records are made at the next open of the store \\(a "
      "later burst into it, or 'mimeburst reindex'\\)");
  // An input the index could not take says so, as docs/tools.md has it.
  for (const auto& [in, text] : notImported)
    EXPECT_EQ(text, ": the PostgreSQL index of the store " + store + " cannot be read") << in;
  for (const auto& [in, text] : kept) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kKept)) << in << text;
    char file[40];
    std::snprintf(file, sizeof file, "/notes/%02ld/%08ld.msg", std::stol(m[1]) % 100,
                  std::stol(m[1]));
    EXPECT_TRUE(testsupport::FileExists(store + file)) << in << " " << file;
  }

  // Back on the same data, a burst of the messages that the store does not
  // hold yet, or holds only as a kept note file: its open makes the records of
  // the kept note files, whose messages it then finds in the store. (The
  // saves acknowledged just before the crash may have lost their records
  // with an unsynced commit; the open makes those again from their burst note
  // files, which no longer hold the message as it came, so those messages are
  // not given again.)
  ASSERT_TRUE(server.Restart()) << server.error();
  std::vector<std::string> rest = {"--store", store, "--index", index, "--json", "-j", "4"};
  for (const std::string& in : inputs)
    if (saved.count(in) == 0) rest.push_back(in);
  RunResult again = Burst(dir, rest);
  EXPECT_EQ(again.status, 0) << again.err.substr(0, 4000);
  Results b = Outcome(again.out);
  EXPECT_EQ(b.duplicates, kept.size());
  EXPECT_EQ(b.ids.size(), notImported.size());

  auto subjects = [&](const std::vector<Json>& list) {
    std::multiset<std::string> out;
    for (const Json& n : list) out.insert(n["subject"].get<std::string>());
    return out;
  };
  std::multiset<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.insert("message " + std::to_string(i));
  EXPECT_EQ(subjects(List(dir, store, index)), expected);
  // A reindex rebuilds the same records from the files alone.
  RunResult reindex = Burst(dir, {"--store", store, "--index", index, "reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  EXPECT_EQ(subjects(List(dir, store, index)), expected);
  ExpectNothingLeftBehind(store);
}

// The server goes away while a run waits for its message on standard input,
// after its open and before the import: the input says that the index could
// not be read, whether it is looked up first or (--again) imported at once.
TEST(ToolsPostgres, AnIndexGoneBeforeTheImportIsNamedAsSuch) {
  MIME_PGSERVER_OR_SKIP(shared);  // the skip policy; the server here is the test's own
  (void)shared;
  testsupport::PgServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  std::string error;
  const std::string index = server.CreateDatabase(&error);
  ASSERT_FALSE(index.empty()) << error;
  TempDir dir;
  const std::string message = "From: a@example.org\nSubject: late\n\nbody\n";
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "imported at once" : "looked up first");
    const std::string store = dir / (again ? "again" : "lookup");
    std::vector<std::string> args = {MIMEBURST_BIN, "--store", store, "--index", index, "-j", "1"};
    if (again) args.push_back("--again");
    args.push_back("-");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(in[0], STDIN_FILENO);
      close(in[0]);
      close(in[1]);
      int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    // Its only thread reads standard input (read on descriptor 0) once the
    // store is open.
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    bool waiting = false;
    for (int i = 0; i < 30000 && !waiting; ++i) {
      waiting =
          testsupport::ReadFile("/proc/" + std::to_string(child) + "/syscall").rfind(reading, 0) ==
          0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the run never read its standard input";
    EXPECT_TRUE(server.Halt()) << server.error();
    EXPECT_EQ(write(in[1], message.data(), message.size()), static_cast<ssize_t>(message.size()));
    close(in[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string err = testsupport::ReadFile(dir / "stderr");
    EXPECT_NE(err.find("mimeburst: cannot import '-': the PostgreSQL index of the store " + store +
                       " cannot be read\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(testsupport::ReadFile(dir / "stdout"), "");
    EXPECT_EQ(testsupport::ListNoteFiles(store + "/notes"), std::vector<std::string>())
        << "nothing was imported";
    ASSERT_TRUE(server.Restart()) << server.error();
  }
}

}  // namespace

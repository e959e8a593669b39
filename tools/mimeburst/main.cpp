// mimeburst: imports messages into a mail store, bursts them with
// MIMENOTEParse, saves them and prints a summary of each note; `show` and
// `list` read back what the store holds, `reindex` rebuilds its index from
// the note files, `export` writes a stored note's parts out as files.
//
// Exit status: 0 when every input was read (an invalid note is a result), 1
// when some input could not be read or the store could not be written, 2 for
// bad usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "inputs.h"
#include "mimeburst/base/base.h"
#include "mimeburst/store/store.h"
#include "output.h"

using namespace mimeburst;

namespace mimeburst {
namespace {

// Opens /dev/null on each of standard input, output and error that is closed,
// before any other file is opened: a file of the store would otherwise be
// given its descriptor, and the results written to standard output would land
// in a part file. True when standard input was closed.
bool OpenClosedStandardFiles() {
  bool inputClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) inputClosed = true;
    // The lowest free descriptor is taken: this one, as the lower ones are open.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  return inputClosed;
}

// The options that the configuration file gives defaults of.
struct Configurable {
  CLI::Option* store;
  CLI::Option* index;
  CLI::Option* node;
  CLI::Option* jobs;
  CLI::Option* logLevel;
};

// The options of a burst; the commands inherit them, so that `show 42 --json`
// works too.
Configurable AddOptions(CLI::App& app, Options& o) {
  app.set_version_flag("--version", "mimeburst " MIMEBURST_VERSION);
  app.footer(
      "Defaults may be set in $XDG_CONFIG_HOME/mimeburst/config, else\n"
      "~/.config/mimeburst/config: lines 'store = DIR', 'index = CONNINFO',\n"
      "'node = NAME', 'jobs = N', 'log-level = N'.\n\n"
      "Exit status:\n"
      "  0  every input was read (an invalid note is a result, not an error)\n"
      "  1  some input could not be read, the store could not be made, written or\n"
      "     opened, or show, export or remove found no note of that id\n"
      "  2  bad usage");
  CLI::Option* storeOption = app.add_option(
      "--store", o.store,
      "Store directory (default: $MAILSTORE, else the configuration file's, else ./mailstore)");
  CLI::Option* indexOption =
      app.add_option("--index", o.index,
                     "The store's index: a PostgreSQL connection string, no password "
                     "(default: the configuration file's, else DIR/store.db)")
          ->envname("MAILSTORE_INDEX")
          ->type_name("CONNINFO");
  CLI::Option* nodeOption =
      app.add_option("--node", o.node,
                     "This machine's name among the nodes writing to one store (default: the host "
                     "name)")
          ->envname("MAILSTORE_NODE")
          ->type_name("NAME");
  app.add_flag("--json", o.json, "Print JSON Lines, one object per note");
  app.add_flag("-q,--quiet", o.quiet,
               "Print no line per note: a burst says only its failures, warnings and summary");
  CLI::Option* logLevelOption =
      app.add_option(
             "--log-level", o.logLevel,
             "Write library messages of this level and above (3 trace, 4 warning, 5 failure)")
          ->check(CLI::Range(0, 9));
  app.add_flag("--announce", o.announce, "Announce every new part to the store session");
  app.add_flag("--keep-original", o.keepOriginal,
               "Keep each message exactly as imported beside its note");
  app.add_flag("--again", o.again,
               "Import a message even when the store already holds the same bytes");
  CLI::Option* jobsOption =
      app.add_option(
             "-j,--jobs", o.jobs,
             "Parse on N threads (default: the configuration file's, else the number of cores)")
          ->check(CLI::Range(1, kMaxJobs));
  app.add_option("--header-limit", o.headerLimit,
                 "Keep header texts up to BYTES each in the store's records (default 1 MiB, "
                 "0 no limit); the note file keeps them whole")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--part-limit", o.partLimit,
                 "Burst at most N parts of a note (default 10000, 0 no limit); the note file "
                 "keeps the whole message")
      ->check(CLI::NonNegativeNumber);
  app.add_option("PATH", o.paths,
                 "Message files, mbox files, directories or maildirs; - for standard input");
  // For the shell's completion; not in --help.
  app.add_flag("--complete-ids", o.completeIds)->group("");
  // Before the subcommands, which inherit it.
  app.fallthrough();
  return {storeOption, indexOption, nodeOption, jobsOption, logLevelOption};
}

// A number of the configuration file from `least` to `most`: "" with *n
// set, else what is wrong.
std::string ConfigNumber(const Config& config, const char* name, int least, int most, int* n) {
  const ConfigValue* v = config.Find(name);
  if (v == nullptr) return std::string();
  char* end = nullptr;
  errno = 0;
  long value = strtol(v->value.c_str(), &end, 10);
  if (v->value.empty() || *end != '\0' || errno != 0 || value < least || value > most)
    return config.Where(*v) + ": " + name + " takes a number from " + std::to_string(least) +
           " to " + std::to_string(most) + ", not '" + v->value + "'";
  *n = static_cast<int>(value);
  return std::string();
}

// True when the environment gives the variable a value.
bool InEnvironment(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

// Takes the configuration file's values for the options that the command
// line and the environment leave unset: "" or what is wrong with the file.
std::string ApplyConfig(const Configurable& given, Options& o) {
  Config config;
  const std::string path = ConfigFilePath();
  if (path.empty()) return std::string();
  if (std::string why = ReadConfig(path, &config); !why.empty()) return why;
  const ConfigValue* store = config.Find("store");
  if (store != nullptr && given.store->count() == 0 && !InEnvironment("MAILSTORE")) {
    o.store = ExpandHome(store->value);
    if (o.store.empty() || o.store[0] != '/')
      return config.Where(*store) + ": store takes a path from / or ~/, not '" + store->value + "'";
  }
  const ConfigValue* index = config.Find("index");
  if (index != nullptr && given.index->count() == 0) {
    o.index = index->value;
    o.indexSource = config.Where(*index) + ": index";
  }
  const ConfigValue* node = config.Find("node");
  if (node != nullptr && given.node->count() == 0) {
    o.node = node->value;
    o.nodeSource = config.Where(*node) + ": node";
  }
  if (given.jobs->count() == 0)
    if (std::string why = ConfigNumber(config, "jobs", 1, kMaxJobs, &o.jobs); !why.empty())
      return why;
  if (given.logLevel->count() == 0 && !InEnvironment("MIME_LOG_LEVEL"))
    return ConfigNumber(config, "log-level", 0, 9, &o.logLevel);
  return std::string();
}

// `export ID DIR`, or `export --query QUERY DIR` with its part filters.
int RunExportCommand(const Options& given) {
  Options o = given;
  if (o.exportByQuery) {
    if (o.exportArgs.size() != 1) return Usage("export --query QUERY takes one DIR and no id");
    return RunExportQuery(o, o.exportArgs[0]);
  }
  if (o.exportArgs.size() != 2) return Usage("export takes ID DIR, or --query QUERY DIR");
  if (!o.exportType.empty() || !o.exportName.empty())
    return Usage("export: --type and --name go with --query");
  o.exportId = o.exportArgs[0];
  o.exportDir = o.exportArgs[1];
  return RunExport(o);
}

// A command of the tool: its name, the usage error when it is given paths,
// and what runs it.
struct Command {
  const char* name;
  const char* withPaths;
  int (*run)(const Options&);
  CLI::App* app;
};

// The options that order, cut and count what search and list find.
void AddSearchOptions(CLI::App* command, SearchOptions* o, const char* order) {
  command
      ->add_option("--sort", o->sort,
                   std::string("newest, oldest, relevance or id (default: ") + order + ")")
      ->type_name("ORDER");
  command->add_option("--limit", o->limit, "Print at most N notes")->check(CLI::PositiveNumber);
  command->add_flag("--count", o->count, "Print the number of notes found, not the notes");
}

std::vector<Command> AddCommands(CLI::App& app, Options& o) {
  CLI::App* show = app.add_subcommand("show", "Print a stored note from the store's records");
  show->add_option("ID", o.showId, "The note's store id or its note file")->required();
  show->add_flag("--original", o.showOriginal,
                 "Print the message as imported (kept with --keep-original)");
  show->add_option("SECTION", o.showSection,
                   "With --text: the part to print (\"1.2\"; default: the first text part)");
  show->add_flag("--structure", o.showStructure,
                 "Print the tree of the message: its containers and parts (with --json also its "
                 "IMAP BODYSTRUCTURE and ENVELOPE)");
  show->add_flag("--text", o.showText,
                 "Print a text part converted to UTF-8, HTML rendered as plain text");
  CLI::App* list = app.add_subcommand("list", "Print one line per stored note");
  list->add_option("QUERY", o.search.words, "Only the notes that the query finds (see search)");
  AddSearchOptions(list, &o.search, "id");
  CLI::App* reindex =
      app.add_subcommand("reindex", "Rebuild the store's index from its note files");
  CLI::App* exportCmd =
      app.add_subcommand("export", "Write the decoded parts of a stored note into a directory");
  exportCmd
      ->add_option("ARGS", o.exportArgs,
                   "ID DIR: the note's store id (or note file) and the directory to write its "
                   "parts into; DIR alone with --query")
      ->required()
      ->expected(1, 2);
  exportCmd->add_option_function<std::string>(
      "--query",
      [&o](const std::string& query) {
        o.exportQuery = query;
        o.exportByQuery = true;
      },
      "Export from every note that the search QUERY finds ('' for all notes)");
  exportCmd->add_flag("--utf8", o.exportUtf8,
                      "Write text parts converted to UTF-8 from their charsets");
  exportCmd->add_option("--type", o.exportType,
                        "Only parts of this TYPE/SUBTYPE (or TYPE/*), with --query");
  exportCmd->add_option("--name", o.exportName,
                        "Only parts whose file name matches this glob ('*.pdf'), with --query");
  list->add_flag("--threads", o.listThreads,
                 "List the notes in threads (by Message-ID, In-Reply-To and References)");
  CLI::App* threadCmd = app.add_subcommand("thread", "Print the thread that holds a stored note");
  threadCmd->add_option("ID", o.threadId, "The note's store id or its note file")->required();
  app.add_option("--dedupe", o.dedupe,
                 "Also take a message whose Message-ID the store holds as held (message-id)")
      ->check(CLI::IsMember({"message-id"}));
  list->add_option("--from", o.filters.from, "Only notes with a From address containing TEXT");
  list->add_option("--subject", o.filters.subject, "Only notes whose subject contains TEXT");
  list->add_option("--type", o.filters.type,
                   "Only notes with a part of this TYPE/SUBTYPE (or TYPE/*)");
  list->add_option("--since", o.filters.since, "Only notes dated on or after YYYY-MM-DD (UTC)");
  list->add_option("--until", o.filters.until, "Only notes dated on or before YYYY-MM-DD (UTC)");
  list->add_flag("--has-attachment", o.filters.hasAttachment,
                 "Only notes with a part that has a file name");
  CLI::App* remove =
      app.add_subcommand("remove", "Remove stored notes with their records and all their files");
  remove->add_option("ID", o.removeIds, "The notes' store ids or note files")->required();
  CLI::App* search = app.add_subcommand(
      "search",
      "Print the notes that a query finds (words, \"phrases\", from:, subject:, date:...)");
  search->add_option("QUERY", o.search.words, "The query; its words may be given apart")
      ->required();
  AddSearchOptions(search, &o.search, "newest");
  app.require_subcommand(0, 1);
  return {
      {"show", "show takes one id and no paths", &RunShow, show},
      {"export", "export takes one id, one directory and no paths", &RunExportCommand, exportCmd},
      {"thread", "thread takes one id and no paths", &RunThread, threadCmd},
      {"list", "list takes no paths", &RunList, list},
      {"search", "search takes a query and no paths", &RunSearch, search},
      {"remove", "remove takes ids and no paths", &RunRemove, remove},
      {"reindex", "reindex takes no paths", &RunReindex, reindex},
  };
}

// The distance of two words in edits (a letter added, dropped, changed, or
// two neighbours swapped).
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command that a first path which is no file was meant to be, or "": a
// word of small letters a typing slip away from a command's name.
std::string MeantCommand(const std::vector<Command>& commands, const std::string& word) {
  if (word.empty() || word.size() > 16) return std::string();
  for (char c : word)
    if (c < 'a' || c > 'z') return std::string();
  struct stat st;
  if (lstat(word.c_str(), &st) == 0 || errno != ENOENT) return std::string();
  const size_t slips = word.size() <= 4 ? 1 : 2;
  for (const Command& c : commands)
    if (EditDistance(word, c.name) <= slips) return c.name;
  return std::string();
}

// Runs the command the line names, or the burst of its paths.
int Dispatch(const std::vector<Command>& commands, const Options& o, bool inputClosed) {
  if (o.completeIds) return RunCompleteIds(o);
  for (const Command& c : commands) {
    if (!c.app->parsed()) continue;
    if (!o.paths.empty()) return Usage(c.withPaths);
    return c.run(o);
  }
  if (o.paths.empty()) return Usage("no input given");
  if (std::string meant = MeantCommand(commands, o.paths[0]); !meant.empty())
    return Usage("unknown command '" + o.paths[0] + "'; did you mean '" + meant + "'?");
  if (inputClosed && std::find(o.paths.begin(), o.paths.end(), kStandardInput) != o.paths.end())
    return Usage("'-' reads the message from standard input, which is closed");
  return RunBurst(o);
}

int Main(int argc, char** argv) {
  const bool inputClosed = OpenClosedStandardFiles();
  Options o;
  CLI::App app{
      "Imports messages into the mail store, bursts them into their parts and "
      "prints a summary of each note.",
      "mimeburst"};
  // Every failure of the tool starts with its name, those of the command
  // line too.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("mimeburst: ") + e.what() + "\nRun with --help for more information.\n";
  });
  Configurable given = AddOptions(app, o);
  std::vector<Command> commands = AddCommands(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (given.store->count() > 0 && o.store.empty()) {
    // An empty path names no directory; the default store is not meant.
    return Usage("--store: the store directory must not be empty");
  }
  if (std::string why = ApplyConfig(given, o); !why.empty()) return Usage(why);
  SetShownLogLevel(o.logLevel >= 0 ? o.logLevel : LogQuerySeverity());
  LogSetSeverity(std::min(ShownLogLevel(), kLogWarning));
  MailStoreSetHeaderLimit(o.headerLimit);
  MailStoreSetPartLimit(o.partLimit);
  LogSetSink(&ToolLogSink);
  if (int status = ApplyIndexAndNode(o); status != kExitOk) return status;
  return Dispatch(commands, o, inputClosed);
}

}  // namespace
}  // namespace mimeburst

int main(int argc, char** argv) {
  try {
    return mimeburst::Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "mimeburst: %s\n", e.what());
    return 1;
  }
}

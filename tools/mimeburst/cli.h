// What the commands of mimeburst share: the options of the command line, the
// exit statuses, and the store as a command finds, opens and reports it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "manifest.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "query.h"

namespace mimeburst {

constexpr int kExitOk = 0;
constexpr int kExitUnread = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxJobs = 256;
constexpr mode_t kStoreDirMode = 0700;
constexpr int kLogWarning = 4;  // the log level at which skipped files are named
constexpr int kLogNone = 10;    // above every level: no library message is shown

struct Options {
  std::string store;
  std::string index;  // the index's connection string; "" the store's own store.db
  std::string node;   // "" the library's default
  // Where the index and the node name were given, for messages about them.
  std::string indexSource = "--index";
  std::string nodeSource = "--node";
  bool json = false;
  bool quiet = false;        // a burst prints its summary alone
  bool completeIds = false;  // print the note ids alone, for the shell's completion
  int logLevel = -1;
  bool announce = false;
  bool again = false;
  bool keepOriginal = false;
  bool showOriginal = false;
  bool showStructure = false;
  int jobs = 0;
  std::vector<std::string> paths;
  std::string showId;
  std::string exportId;
  std::vector<std::string> exportArgs;  // ID DIR, or DIR with --query
  bool exportByQuery = false;
  std::string exportQuery;  // the notes to export from (today's search text)
  std::string exportType;   // only parts of this type
  std::string exportName;   // only parts whose file name matches this glob
  bool listThreads = false;
  std::string threadId;
  std::string dedupe;  // "" the bytes only, "message-id" also the Message-ID
  std::vector<std::string> removeIds;
  std::string exportDir;
  long headerLimit = kMailStoreDefaultHeaderLimit;
  long partLimit = kMailStoreDefaultPartLimit;
  ListFilters filters;   // list and search
  SearchOptions search;  // list and search
  bool showText = false;
  std::string showSection;
  bool exportUtf8 = false;
};

// The store directory: --store, else $MAILSTORE, else ./mailstore.
std::string StoreRoot(const Options& o);

// The readable summary of a manifest, its note file named under the store as
// the command line (or the default) names the store: "mailstore/notes/..."
// for the default store, while the JSON keeps the absolute path.
std::string ReadableNote(const Json& manifest, const Options& o);

// Makes the store directory (and its parents) when missing; "" on success,
// else the reason it cannot be written.
std::string PrepareStore(const std::string& root);

// What the store's index is, for messages: its own database, or a PostgreSQL
// one that other nodes may share.
std::string IndexOf(const std::string& root);

// The store's ENOTCONN: a PostgreSQL index whose server is gone or out of
// reach (the library's log line says which).
constexpr const char* kUnreachable = "the database cannot be reached";

// Why the index database could not be read, from the store's errno value.
std::string IndexReason(int err);

// For the commands that work on a store that is there: "" when the store
// directory exists and holds notes/, else why not. A missing store is not
// made: there is nothing to read in it.
std::string ReadableStore(const std::string& root);

SSESSION* OpenSession(Environment* ev, const Options& o);

// A session on the store for a command, or null after saying why not.
SSESSION* OpenSessionOrSay(Environment* ev, const Options& o);

// Says what was wrong with the command line, the way CLI11 does: the status
// for bad usage.
int Usage(const std::string& what);

// The root as the store's sessions keep it (absolute, no '/' at its end), so
// that the index set for it is the one their opens find.
std::string SessionRoot(const std::string& root);

// Sets the store's index and this process's node name, before any store call:
// kExitOk, else the status after saying why. A refused connection string is
// never shown, since it may hold a password.
int ApplyIndexAndNode(const Options& o);

// An error code of the store as text.
std::string ErrorText(long rc);

// Why the store's index could not be opened, for the tool's message.
std::string OpenFailure(long rc);

// The parse's temporary files go in the store's own tmp/ (unless
// MIME_TMPDIR says otherwise), so that a part file moves into notes/ by a
// rename on one file system, and the store's next open removes what a killed
// run left there. The directory is made now, before the recovery looks there
// for what dead runs left: "" when it is there, else the message saying why
// not, once, before any input is read.
// Nodes that share the store each have a directory of their own there: the
// open removes the directories of processes that are gone, and a process id
// says that only on its own machine.
std::string UseStoreTempDir(const std::string& absoluteRoot);

// Says what an open or a reindex found wrong with note files it read again:
// part files they name that are not there, note files set aside. True when
// there was nothing to say.
bool SayRecoveryTrouble(const std::string& prefix, const std::string& root,
                        const MailStoreRecovery& done);

// A store id: the number itself, or a note file's path ("…/00000042.msg").
bool ParseNoteId(const std::string& text, long* id);

}  // namespace mimeburst

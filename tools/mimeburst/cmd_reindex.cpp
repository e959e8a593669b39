/*
 * Rebuilds the records of a store from its note files. The store is checked for reading, prepared
 * for writing and opened, and the directory for part files is set before the library calls
 * RebuildNoteKeepingContent for the notes. The counts left in `done` then supply the report and,
 * with the return code, the exit status.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "dedup.h"
#include "manifest.h"
#include "output.h"

namespace mimeburst {

int RunReindex(const Options& o) {
  std::string root = StoreRoot(o);
  // A store that is not there has nothing to rebuild from.
  std::string why = ReadableStore(root);
  if (!why.empty()) {
    g_out.Message("mimeburst: reindex: cannot read the store '" + root + "': " + why);
    return kExitUnread;
  }
  why = PrepareStore(root);
  if (!why.empty()) {
    g_out.Message("mimeburst: cannot write the store '" + root + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  // Every note file is parsed again: its part files are made where a burst
  // makes them.
  if (std::string unmade = UseStoreTempDir(session->SSESSIONQueryRoot(ev)); !unmade.empty()) {
    krtFree(session);
    g_out.Message(unmade);
    return kExitUnread;
  }
  MailStoreRecovery done;
  long rc = MailStoreReindex(ev, session, &RebuildNoteKeepingContent, nullptr, &done);
  krtFree(session);
  MailStoreCloseCatalogs();
  if (rc == EBUSY) {
    g_out.Message("mimeburst: reindex: another process writes to the store '" + root +
                  "'; try again when it is done");
    return kExitUnread;
  }
  // EIO does not end the command here: the rebuild has counts to report, and the checks below
  // decide the status from them.
  if (rc != 0 && rc != EIO) {
    g_out.Message("mimeburst: reindex: cannot open " + IndexOf(SessionRoot(root)) +
                  " of the store '" + root + "'" + OpenFailure(rc));
    return kExitUnread;
  }
  g_out.Result("reindexed " + std::to_string(done.notesIndexed) + " note" +
               (done.notesIndexed == 1 ? "" : "s") + " of the store " + root + "\n");
  if (done.notesRemoved > 0)
    g_out.Message("mimeburst: reindex: " + std::to_string(done.notesRemoved) + " empty note file" +
                  (done.notesRemoved == 1 ? "" : "s") +
                  " without records removed (names claimed by imports that did not finish)");
  // Called ahead of the check of notesLeft, so that its messages come out even when that check
  // returns first. A false result alone is enough to make the status kExitUnread.
  const bool whole = SayRecoveryTrouble("mimeburst: reindex: ", root, done);
  if (done.notesLeft > 0) {
    g_out.Message("mimeburst: reindex: " + std::to_string(done.notesLeft) + " note file" +
                  (done.notesLeft == 1 ? "" : "s") + " could not be read again");
    return kExitUnread;
  }
  return whole ? kExitOk : kExitUnread;
}

}  // namespace mimeburst

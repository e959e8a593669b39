/*
 * Deletes the notes named on the command line, one after the other, in a single session. The ids
 * are parsed first, then the store is checked and opened, and each removal reports its own
 * outcome.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "manifest.h"
#include "output.h"

namespace mimeburst {

// Removes stored notes with all their files: records, note file, part files
// and the kept original.
int RunRemove(const Options& o) {
  // All ids are parsed before the first removal, so with "12 abc" the bad second word stops the
  // command while note 12 is still there.
  std::vector<long> ids;
  for (const std::string& text : o.removeIds) {
    long id = 0;
    if (!ParseNoteId(text, &id)) {
      g_out.Message("mimeburst: remove: '" + text + "' is not a note id or note file");
      return kExitUsage;
    }
    ids.push_back(id);
  }
  std::string root = StoreRoot(o);
  if (std::string why = ReadableStore(root); !why.empty()) {
    g_out.Message("mimeburst: remove: cannot read the store '" + root + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  int status = kExitOk;
  for (long id : ids) {
    long rc = MailStoreRemoveNote(ev, session, id);
    if (rc == 0) {
      g_out.Result("removed note " + std::to_string(id) + "\n");
      continue;
    }
    // A failure does not stop the loop. The status is never set back, so one failed note among
    // several that were removed still gives kExitUnread.
    status = kExitUnread;
    if (rc == ENOENT)
      g_out.Message("mimeburst: remove: no note " + std::to_string(id) + " in the store " + root);
    else if (rc == EBUSY)
      g_out.Message("mimeburst: remove: note " + std::to_string(id) +
                    " is being saved by another process; try again when it is done");
    else
      g_out.Message("mimeburst: remove: cannot remove note " + std::to_string(id) +
                    " from the store " + root + ": " + ErrorText(rc));
  }
  krtFree(session);
  MailStoreCloseCatalogs();
  return status;
}

}  // namespace mimeburst

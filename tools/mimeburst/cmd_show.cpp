#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "inputs.h"
#include "manifest.h"
#include "mbox.h"
#include "mimeburst/base/base.h"
#include "mimeburst/store/content.h"
#include "output.h"

namespace mimeburst {

int RunShow(const Options& o) {
  long id = 0;
  if (!ParseNoteId(o.showId, &id)) {
    g_out.Message("mimeburst: show: '" + o.showId + "' is not a note id or note file");
    return kExitUsage;
  }
  if (std::string why = ReadableStore(StoreRoot(o)); !why.empty()) {
    g_out.Message("mimeburst: show: cannot read the store '" + StoreRoot(o) + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  if (o.showId.find('/') != std::string::npos) {
    // A note file's path names the note only in its own store: the same
    // number in another store is another note.
    std::string notesDir = std::string(session->SSESSIONQueryRoot(ev)) + "/notes";
    char* dir = FileGetPathName(o.showId.c_str());
    bool ours = dir != nullptr && FileQueryEqualNames(*dir ? dir : "/", notesDir.c_str()) == 1;
    free(dir);
    if (!ours) {
      g_out.Message("mimeburst: show: '" + o.showId + "' is not a note file of the store " +
                    std::string(session->SSESSIONQueryRoot(ev)) +
                    " (use --store to read another store)");
      krtFree(session);
      return kExitUsage;
    }
  }
  if (o.showOriginal) {
    char* original = MailStoreQueryOriginal(ev, session, id);
    std::string why = original ? CopyToStandardOutput(original)
                               : "note " + std::to_string(id) +
                                     " has no original kept (import with --keep-original)";
    free(original);
    krtFree(session);
    if (why.empty()) return kExitOk;
    g_out.Message("mimeburst: show: " + why);
    return kExitUnread;
  }
  errno = 0;
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (!note) {
    int err = errno;
    if (err == ENOENT)
      g_out.Message("mimeburst: show: no note " + std::to_string(id) + " in the store " +
                    std::string(session->SSESSIONQueryRoot(ev)));
    else
      g_out.Message("mimeburst: show: cannot read " + IndexOf(session->SSESSIONQueryRoot(ev)) +
                    " of the store " + std::string(session->SSESSIONQueryRoot(ev)) + ": " +
                    IndexReason(err));
    krtFree(session);
    return kExitUnread;
  }
  NoteOrigin origin;
  origin.input = o.showId;
  origin.noteFile = NoteFileOf(ev, note);
  long partCount = note->NOTEQueryPartCount(ev);
  origin.result = partCount < 0 ? 0 : partCount;
  origin.valid = partCount >= 0;
  Json m = NoteManifest(ev, note, origin);
  g_out.Result(o.json ? DumpLine(m) + "\n" : ReadableSummary(m));
  krtFree(note);
  krtFree(session);
  return kExitOk;
}

}  // namespace mimeburst

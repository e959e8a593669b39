/*
 * Shows one stored note in one of four forms: its manifest, its part tree, the text of a part, or
 * the original message. RunShow rejects conflicting options, parses the id, opens the store and
 * checks with NamesANoteOf that a path given as the id belongs to this store, then hands the
 * session to one of the Show functions. Those print their result or say what failed and return the
 * exit status, while RunShow keeps ownership of the session and frees it after they return.
 */
#include <cerrno>
#include <cstdio>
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
#include "mimeburst/store/text.h"
#include "output.h"
#include "text.h"
#include "tree.h"

namespace mimeburst {

namespace {

// A note file's path names the note only in its own store: the same number
// in another store is another note. Its directory is the note's own in
// notes/ (notes/42 for note 1242), or notes/ itself in a store made before
// those directories. True for an id that is no path.
bool NamesANoteOf(Environment* ev, SSESSION* session, const std::string& id, long number) {
  if (id.find('/') == std::string::npos) return true;
  std::string notesDir = std::string(session->SSESSIONQueryRoot(ev)) + "/notes";
  char* dir = FileGetPathName(id.c_str());
  // Only an answer of 1 counts as the same directory, so any other result leaves the path foreign.
  // An empty directory text is compared as the root directory.
  bool ours = dir != nullptr && FileQueryEqualNames(*dir ? dir : "/", notesDir.c_str()) == 1;
  char own[8];
  // Two digits with a leading zero: note 1242 gives "42" and note 1205 gives "05".
  std::snprintf(own, sizeof own, "%02ld", number % 100);
  // Second chance for a path one level deeper. For notes/42 and note 1242 the last name matches
  // `own`, so its parent is compared with the notes directory. A directory with another number is
  // refused even inside this store.
  if (!ours && dir != nullptr && std::strcmp(FileQueryBaseName(dir), own) == 0) {
    char* parent = FileGetPathName(dir);
    ours = parent != nullptr && FileQueryEqualNames(*parent ? parent : "/", notesDir.c_str()) == 1;
    free(parent);
  }
  free(dir);
  return ours;
}

// Writes the message kept as imported to standard output.
int ShowOriginal(Environment* ev, SSESSION* session, long id) {
  // This is the path of the kept file, not its content, and it is freed here. Null is reported as
  // no original kept, and an empty `why` means the copy went through.
  char* original = MailStoreQueryOriginal(ev, session, id);
  std::string why = original ? CopyToStandardOutput(original)
                             : "note " + std::to_string(id) +
                                   " has no original kept (import with --keep-original)";
  free(original);
  if (why.empty()) return kExitOk;
  g_out.Message("mimeburst: show: " + why);
  return kExitUnread;
}

// Prints a stored note from its records, as a burst prints it.
int ShowNote(Environment* ev, SSESSION* session, long id, const Options& o) {
  // The open call gives only a null on failure and leaves the reason in errno, so errno is cleared
  // first.
  errno = 0;
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (!note) {
    // Taken at once, since building the message makes further calls that may change errno.
    int err = errno;
    if (err == ENOENT)
      g_out.Message("mimeburst: show: no note " + std::to_string(id) + " in the store " +
                    std::string(session->SSESSIONQueryRoot(ev)));
    else
      g_out.Message("mimeburst: show: cannot read " + IndexOf(session->SSESSIONQueryRoot(ev)) +
                    " of the store " + std::string(session->SSESSIONQueryRoot(ev)) + ": " +
                    IndexReason(err));
    return kExitUnread;
  }
  NoteOrigin origin;
  origin.input = o.showId;
  origin.noteFile = NoteFileOf(ev, note);
  long partCount = note->NOTEQueryPartCount(ev);
  // A negative part count marks the note as not valid. The manifest then gets 0 as its result,
  // with `valid` telling that apart from a note that has no parts.
  origin.result = partCount < 0 ? 0 : partCount;
  origin.valid = partCount >= 0;
  Json m = NoteManifest(ev, note, origin);
  g_out.Result(o.json ? DumpLine(m) + "\n" : ReadableNote(m, o));
  krtFree(note);
  return kExitOk;
}

// `show --structure`: the tree of the note from its records.
int ShowStructure(const Options& o, Environment* ev, SSESSION* session, long id) {
  StoreTree tree;
  const long rc = MailStoreQueryTree(ev, session, id, &tree);
  // Copied once for both messages. The session itself stays with RunShow, so no return here frees
  // it.
  const std::string root = session->SSESSIONQueryRoot(ev);
  if (rc == ENOENT) {
    g_out.Message("mimeburst: show: no note " + std::to_string(id) + " in the store " + root);
    return kExitUnread;
  }
  if (rc != 0) {
    g_out.Message("mimeburst: show: cannot read " + IndexOf(root) + " of the store " + root + ": " +
                  IndexReason(static_cast<int>(rc)));
    return kExitUnread;
  }
  // An incomplete tree is printed all the same. The notice after it does not change the exit
  // status.
  g_out.Result(o.json ? DumpLine(TreeJson(tree)) + "\n" : TreeOutline(tree));
  if (!tree.complete)
    g_out.Message("mimeburst: show: note " + std::to_string(id) +
                  " was saved before the store kept the sizes of its parts as received; "
                  "mimeburst reindex records them");
  return kExitOk;
}

// `show --text ID [SECTION]`: a text part of a stored note as UTF-8.
int ShowText(Environment* ev, SSESSION* session, long id, const std::string& section, bool json) {
  errno = 0;
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (!note) {
    const int err = errno;
    const std::string root = session->SSESSIONQueryRoot(ev);
    if (err == ENOENT)
      g_out.Message("mimeburst: show: no note " + std::to_string(id) + " in the store " + root);
    else
      g_out.Message("mimeburst: show: cannot read " + IndexOf(root) + " of the store " + root +
                    ": " + IndexReason(err));
    return kExitUnread;
  }
  PartText text;
  std::string error;
  const bool ok = ReadPartText(ev, note, section, true, &text, error);
  // The text has been read into `text` by now, so the note can go before either outcome is
  // handled.
  krtFree(note);
  if (!ok) {
    g_out.Message("mimeburst: show: note " + std::to_string(id) + ": " + error);
    return kExitUnread;
  }
  const std::string notice = CharsetNotice(text);
  // Sent as a message and not as part of the result, so the printed text or JSON stays free of it.
  if (!notice.empty()) g_out.Message("mimeburst: show: note " + std::to_string(id) + ": " + notice);
  if (json) {
    Json j = Json::object();
    j["id"] = id;
    j["section"] = text.section;
    j["mime_type"] = text.type;
    // A part without a charset gives a JSON null and not an empty string.
    j["charset"] = text.charset.empty() ? Json(nullptr) : TextOrNull(text.charset.c_str());
    j["converted"] = text.state == kTextConverted;
    j["text"] = BytesToUtf8(text.text.c_str());
    g_out.Result(DumpLine(j) + "\n");
  } else {
    // The last line ended, as a terminal wants it.
    if (!text.text.empty() && text.text.back() != '\n') text.text += '\n';
    g_out.Result(text.text);
  }
  return kExitOk;
}

}  // namespace

int RunShow(const Options& o) {
  // The option checks come before the id and the store are looked at, so a wrong combination gives
  // a usage error whatever the state of the store.
  if (o.showOriginal && o.showStructure) return Usage("show takes --original or --structure");
  if (!o.showSection.empty() && !o.showText) return Usage("show takes a SECTION with --text");
  if (o.showText && (o.showOriginal || o.showStructure))
    return Usage("show takes --text, --original or --structure, one of them");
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
  // Stands only for the first branch below, a path that is not of this store. The other branches
  // overwrite it.
  int status = kExitUsage;
  // Must come before the forms are chosen: ParseNoteId leaves just a number, and without this
  // check a path into another store would show this store's note of the same number.
  if (!NamesANoteOf(ev, session, o.showId, id))
    g_out.Message("mimeburst: show: '" + o.showId + "' is not a note file of the store " +
                  std::string(session->SSESSIONQueryRoot(ev)) +
                  " (use --store to read another store)");
  else if (o.showStructure)
    status = ShowStructure(o, ev, session, id);
  else if (o.showText)
    status = ShowText(ev, session, id, o.showSection, o.json);
  else
    status = o.showOriginal ? ShowOriginal(ev, session, id) : ShowNote(ev, session, id, o);
  krtFree(session);
  return status;
}

}  // namespace mimeburst

/*
 * Exports parts of stored notes to files in a directory, either from one note given by its id or
 * from the notes a query selects. Both commands check that the store is readable before they open
 * a session, then open each note, let the export helpers write its files, and print what was
 * written. The query path first collects the matching ids, and opens the notes only once that
 * search has ended. Each note is freed before its session.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "export.h"
#include "manifest.h"
#include "mimeburst/store/search.h"
#include "output.h"
#include "query.h"

namespace mimeburst {

namespace {

// The files an export wrote, one line each (with --json an object, that
// names the note too when `note` is not 0); a charset that could not be
// converted is said on standard error.
void PrintExported(const std::vector<ExportedFile>& files, bool json, long note) {
  // Result lines are gathered and handed over in one call after the loop, while notices go out as
  // the loop meets them.
  std::string text;
  for (const ExportedFile& f : files) {
    if (!f.notice.empty()) g_out.Message("mimeburst: export: " + f.path + ": " + f.notice);
    if (!json) {
      text += Printable(f.path.c_str(), 4096) + "\n";
      continue;
    }
    Json j = Json::object();
    if (note != 0) j["note"] = note;
    j["section"] = f.section.empty() ? Json(nullptr) : TextOrNull(f.section.c_str());
    j["file"] = BytesToUtf8(f.path.c_str());
    j["filename"] = TextOrNull(f.filename);
    j["size"] = f.size;
    text += DumpLine(j) + "\n";
  }
  g_out.Result(text);
}

}  // namespace

int RunExport(const Options& o) {
  long id = 0;
  // The id is checked before the store is touched, so a malformed one gives the usage status even
  // when the store is missing.
  if (!ParseNoteId(o.exportId, &id)) {
    g_out.Message("mimeburst: export: '" + o.exportId + "' is not a note id or note file");
    return kExitUsage;
  }
  if (std::string why = ReadableStore(StoreRoot(o)); !why.empty()) {
    g_out.Message("mimeburst: export: cannot read the store '" + StoreRoot(o) + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  NOTE* note = session->MailStoreOpenNote(ev, id);
  if (!note) {
    g_out.Message("mimeburst: export: no note " + std::to_string(id) + " in the store " +
                  std::string(session->SSESSIONQueryRoot(ev)));
    krtFree(session);
    return kExitUnread;
  }
  std::vector<ExportedFile> files;
  std::string error;
  bool ok = ExportNote(ev, note, o.exportDir, files, error, o.exportUtf8);
  // Printed before `ok` is looked at, so files listed by an export that then failed are still
  // reported.
  PrintExported(files, o.json, 0);
  if (!ok) g_out.Message("mimeburst: export: " + error);
  krtFree(note);
  krtFree(session);
  return ok ? kExitOk : kExitUnread;
}

namespace {

// The notes a query of the search language chooses, with the list filters,
// in id order.
std::string SelectNotes(Environment* ev, SSESSION* session, const std::string& query,
                        const ListFilters& filters, std::vector<long>* ids) {
  StoreNoteFilter filter;
  std::string why = MakeFilter(filters, &filter);
  if (!why.empty()) return why;
  StoreSearch search;
  // The search keeps a pointer to this local filter, which therefore has to live until the search
  // call returns.
  search.filter = &filter;
  search.sort = kSearchById;
  StoreQuery* parsed = nullptr;
  SearchOptions words;
  // The query goes in as a single element: `a b` arrives as one string, not as two words.
  words.words.push_back(query);
  why = MakeSearch(words, "export", &search, &parsed);
  if (!why.empty()) return why;
  errno = 0;
  const long n = MailStoreSearchNotes(
      ev, session, &search,
      [](const StoreNoteSummary* note, void* context) {
        // The lambda captures nothing, so the id list reaches it through the context pointer.
        static_cast<std::vector<long>*>(context)->push_back(note->id);
      },
      ids);
  // Saved before the query is freed, since that call may change errno.
  const int err = errno;
  MailStoreFreeQuery(parsed);
  if (n < 0) return std::string("cannot read the index: ") + IndexReason(err);
  return std::string();
}

}  // namespace

int RunExportQuery(const Options& o, const std::string& dir) {
  if (std::string why = ReadableStore(StoreRoot(o)); !why.empty()) {
    g_out.Message("mimeburst: export: cannot read the store '" + StoreRoot(o) + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  std::vector<long> ids;
  ListFilters filters;
  filters.type = o.exportType;
  std::string why = SelectNotes(ev, session, o.exportQuery, filters, &ids);
  if (!why.empty()) {
    krtFree(session);
    // SelectNotes returns index failures and bad queries alike as text; this prefix alone tells
    // them apart, so rewording its message would change the exit status.
    if (why.rfind("cannot read", 0) == 0) {
      g_out.Message("mimeburst: export: " + why);
      return kExitUnread;
    }
    return Usage("export: " + why);
  }
  const auto want = [&o](Environment* e, NPDATA* part) {
    return PartMatches(e, part, o.exportType, o.exportName);
  };
  bool ok = true;
  for (long id : ids) {
    NOTE* note = session->MailStoreOpenNote(ev, id);
    if (!note) continue;  // removed since it was listed
    std::vector<ExportedFile> files;
    std::string error;
    ok = ExportNoteParts(ev, note, dir, want, files, error, o.exportUtf8);
    PrintExported(files, o.json, id);
    krtFree(note);
    // The first failure ends the run: with ids 3, 5 and 9, a failure at 5 leaves 9 untried, though
    // the files of 3 are already reported.
    if (!ok) {
      g_out.Message("mimeburst: export: note " + std::to_string(id) + ": " + error);
      break;
    }
  }
  krtFree(session);
  return ok ? kExitOk : kExitUnread;
}

}  // namespace mimeburst

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "export.h"
#include "manifest.h"
#include "output.h"

namespace mimeburst {

int RunExport(const Options& o) {
  long id = 0;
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
  bool ok = ExportNote(ev, note, o.exportDir, files, error);
  std::string text;
  for (const ExportedFile& f : files) {
    if (o.json) {
      Json j = Json::object();
      j["section"] = f.section.empty() ? Json(nullptr) : TextOrNull(f.section.c_str());
      j["file"] = BytesToUtf8(f.path.c_str());
      j["filename"] = TextOrNull(f.filename);
      j["size"] = f.size;
      text += DumpLine(j) + "\n";
    } else {
      text += Printable(f.path.c_str(), 4096) + "\n";
    }
  }
  g_out.Result(text);
  if (!ok) g_out.Message("mimeburst: export: " + error);
  krtFree(note);
  krtFree(session);
  return ok ? kExitOk : kExitUnread;
}

}  // namespace mimeburst

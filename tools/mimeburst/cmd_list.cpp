#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "manifest.h"
#include "output.h"

namespace mimeburst {

namespace {

struct ListContext {
  bool json;
};

void ListOne(const StoreNoteSummary* n, void* context) {
  const auto* c = static_cast<const ListContext*>(context);
  if (c->json) {
    Json j = Json::object();
    j["id"] = n->id;
    j["note_file"] = TextOrNull(n->noteFile);
    j["date"] = TextOrNull(n->date);
    j["from"] = TextOrNull(n->from);
    j["subject"] = TextOrNull(n->subject);
    j["parts"] = n->partCount;
    j["decoded"] = Json::object({{"subject", TextOrNull(n->subjectDecoded)}});
    g_out.Result(DumpLine(j) + "\n");
    return;
  }
  char head[64];
  snprintf(head, sizeof head, "%8ld  ", n->id);
  std::string line = head;
  std::string date = n->date ? Printable(n->date, 31) : "-";
  date.resize(std::max<size_t>(date.size(), 31), ' ');
  line += date + "  ";
  std::string from = n->from ? Printable(n->from, 40) : "-";
  from.resize(std::max<size_t>(from.size(), 40), ' ');
  line += from + "  ";
  // The subject as a reader sees it: decoded where it holds encoded words.
  const char* subject = n->subjectDecoded != nullptr ? n->subjectDecoded : n->subject;
  line += subject ? Printable(subject, 80) : "-";
  char tail[48];
  if (n->partCount < 0)
    snprintf(tail, sizeof tail, "  (no part count)\n");
  else
    snprintf(tail, sizeof tail, "  (%ld part%s)\n", n->partCount, n->partCount == 1 ? "" : "s");
  line += tail;
  g_out.Result(line);
}

// `list`, and `search` (`command` names the one run in its messages).
int ListNotes(const Options& o, const char* command) {
  StoreNoteFilter filter;
  std::string why = MakeFilter(o.filters, &filter);
  if (!why.empty()) return Usage(why);
  if (std::string unread = ReadableStore(StoreRoot(o)); !unread.empty()) {
    g_out.Message(std::string("mimeburst: ") + command + ": cannot read the store '" +
                  StoreRoot(o) + "': " + unread);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  ListContext c{o.json};
  errno = 0;
  long n = MailStoreListNotesWhere(ev, session, &filter, &ListOne, &c);
  int err = errno;
  int status = kExitOk;
  if (n < 0 && err == E2BIG) {
    krtFree(session);
    return Usage(std::string(command) + ": a text to match is too long: at most " +
                 std::to_string(kMailStoreMaxMatchText) +
                 " bytes, each '%', '_' and '\\' counting twice");
  }
  if (n < 0) {
    g_out.Message(std::string("mimeburst: ") + command + ": cannot read " +
                  IndexOf(session->SSESSIONQueryRoot(ev)) + " of the store " +
                  std::string(session->SSESSIONQueryRoot(ev)) + ": " + IndexReason(err));
    status = kExitUnread;
  }
  krtFree(session);
  return status;
}

}  // namespace

int RunList(const Options& o) { return ListNotes(o, "list"); }

int RunSearch(const Options& o) {
  if (o.filters.text.empty()) return Usage("search takes one text, not empty, and no paths");
  return ListNotes(o, "search");
}

}  // namespace mimeburst

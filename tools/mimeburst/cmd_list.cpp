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
  g_out.Result(c->json ? ListJsonLine(*n) : ListLine(*n));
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

void AddId(const StoreNoteSummary* n, void* context) {
  *static_cast<std::string*>(context) += std::to_string(n->id) + "\n";
}

}  // namespace

int RunCompleteIds(const Options& o) {
  if (!ReadableStore(StoreRoot(o)).empty()) return kExitUnread;
  // The library's messages would land among the shell's words.
  SetShownLogLevel(kLogNone);
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSession(ev, o);
  if (!session) return kExitUnread;
  std::string ids;
  long n = MailStoreListNotes(ev, session, &AddId, &ids);
  krtFree(session);
  g_out.Result(ids);
  return n < 0 ? kExitUnread : kExitOk;
}

int RunList(const Options& o) { return ListNotes(o, "list"); }

int RunSearch(const Options& o) {
  if (o.filters.text.empty()) return Usage("search takes one text, not empty, and no paths");
  return ListNotes(o, "search");
}

}  // namespace mimeburst

/*
 * Prints the notes of a store as lines, JSON, a count or threads, and also the bare ids for
 * completion and the single thread that holds a given note. `list` and `search` both run
 * ListNotes, which builds a filter and a query, opens a session and lets the store call ListOne
 * for the notes it finds. ListOne either adds a line to a block of output or, for threads, only
 * marks the id, and ReadThreads then fetches the threads and header fields in a second pass. The
 * query and the session are released by hand, so an added early return must free whichever of them
 * it leaves behind.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "manifest.h"
#include "mimeburst/store/search.h"
#include "output.h"
#include "query.h"
#include "threads.h"

namespace mimeburst {

namespace {

// The lines of a listing go out in blocks: a write per note made a search of
// a thousand notes wait on a thousand system calls.
struct ListContext {
  bool json;
  std::map<long, bool>* chosen = nullptr;  // --threads: the notes listed, printed later
  std::string pending;
  // Add leaves up to kListBlock - 1 bytes waiting, so the caller must flush once more after the
  // last line. Nothing is written when nothing is pending.
  void Flush() {
    if (!pending.empty()) g_out.Result(pending);
    pending.clear();
  }
  void Add(const std::string& line) {
    pending += line;
    if (pending.size() >= kListBlock) Flush();
  }
  static constexpr std::size_t kListBlock = 65536;
};

// Called by the store during the search, with the ListContext as `context`. When `chosen` is set
// it formats no line, so `pending` stays empty and the later Flush writes nothing.
void ListOne(const StoreNoteSummary* n, void* context) {
  auto* c = static_cast<ListContext*>(context);
  if (c->chosen != nullptr) {
    (*c->chosen)[n->id] = true;
    return;
  }
  c->Add(c->json ? ListJsonLine(*n) : ListLine(*n));
}

// The notes of the store in threads, with what a line shows of each.
std::string ReadThreads(Environment* ev, SSESSION* session, std::vector<StoreThreadNode>* threads,
                        std::map<long, ThreadNote>* notes) {
  if (long rc = MailStoreQueryThreads(ev, session, threads); rc != 0)
    return IndexReason(static_cast<int>(rc));
  // Failure shows as a negative count with its reason in errno, so an older errno must not be left
  // to be read as that reason.
  errno = 0;
  const long n = MailStoreListNotes(
      ev, session,
      [](const StoreNoteSummary* s, void* context) {
        // The entry is made here on first use of the id. The three flags keep an absent field
        // apart from an empty one, and guard the assignments, since a std::string cannot take a
        // null pointer.
        ThreadNote& t = (*static_cast<std::map<long, ThreadNote>*>(context))[s->id];
        // The raw subject stands in where the store has no decoded one.
        const char* subject = s->subjectDecoded != nullptr ? s->subjectDecoded : s->subject;
        t.hasDate = s->date != nullptr;
        t.hasFrom = s->from != nullptr;
        t.hasSubject = subject != nullptr;
        if (t.hasDate) t.date = s->date;
        if (t.hasFrom) t.from = s->from;
        if (t.hasSubject) t.subject = subject;
        t.parts = s->partCount;
      },
      notes);
  if (n < 0) return IndexReason(errno);
  return std::string();
}

// `list`, and `search` (`command` names the one run in its messages).
int ListNotes(const Options& o, const char* command) {
  StoreNoteFilter filter;
  std::string why = MakeFilter(o.filters, &filter);
  if (!why.empty()) return Usage(why);
  StoreSearch search;
  // `search` keeps a pointer to `filter`, so the filter has to live until the store call below is
  // over.
  search.filter = &filter;
  // Wrapped in std::string so that == compares the characters and not the two pointers.
  search.sort = std::string(command) == "search" ? kSearchNewest : kSearchById;
  StoreQuery* query = nullptr;
  why = MakeSearch(o.search, command, &search, &query);
  if (!why.empty()) return Usage(why);
  if (std::string unread = ReadableStore(StoreRoot(o)); !unread.empty()) {
    MailStoreFreeQuery(query);
    g_out.Message(std::string("mimeburst: ") + command + ": cannot read the store '" +
                  StoreRoot(o) + "': " + unread);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) {
    MailStoreFreeQuery(query);
    return kExitUnread;
  }
  std::map<long, bool> chosen;
  // With both --count and --threads the count wins: `chosen` is handed over but never filled, as
  // the counting call takes no callback, and the thread step below is skipped.
  ListContext c{o.json, o.listThreads ? &chosen : nullptr, std::string()};
  errno = 0;
  long n = o.search.count ? MailStoreCountNotes(ev, session, &search)
                          : MailStoreSearchNotes(ev, session, &search, &ListOne, &c);
  // Saved before Flush and the freeing of the query, either of which may change errno.
  int err = errno;
  // Runs on failure too, so lines gathered before the search broke off are still printed, ahead of
  // the message.
  c.Flush();
  MailStoreFreeQuery(query);
  if (n >= 0 && o.search.count)
    g_out.Result(o.json ? DumpLine(Json::object({{"count", n}})) + "\n" : std::to_string(n) + "\n");
  if (n >= 0 && o.listThreads && !o.search.count) {
    // The notes listed, each in its thread under its nearest listed ancestor.
    std::vector<StoreThreadNode> threads;
    std::map<long, ThreadNote> notes;
    const std::string unread = ReadThreads(ev, session, &threads, &notes);
    if (unread.empty()) {
      g_out.Result(ThreadLines(threads, notes, &chosen, o.json));
    } else {
      // Makes a failed thread read end like a failed listing. EIO is neither E2BIG nor ENOEXEC, so
      // it reaches the general "cannot read" message below.
      n = -1;
      err = EIO;
    }
  }
  int status = kExitOk;
  // The text to match comes from the command line, so this is a usage error and not an unreadable
  // store. The early return has to free the session itself.
  if (n < 0 && err == E2BIG) {
    krtFree(session);
    return Usage(std::string(command) + ": a text to match is too long: at most " +
                 std::to_string(kMailStoreMaxMatchText) +
                 " bytes, each '%', '_' and '\\' counting twice");
  }
  if (n < 0 && err == ENOEXEC) {
    g_out.Message(std::string("mimeburst: ") + command + ": " +
                  IndexOf(session->SSESSIONQueryRoot(ev)) + " of the store " +
                  std::string(session->SSESSIONQueryRoot(ev)) +
                  " has no search index yet: it is of an older version, which a burst into the"
                  " store or 'mimeburst reindex' brings up to date");
    status = kExitUnread;
  } else if (n < 0) {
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

// Failures show only in the exit status. Ids collected before a listing failed are still printed.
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

int RunThread(const Options& o) {
  long id = 0;
  // Parsed before the store is touched, so a malformed id gives kExitUsage even when the store
  // cannot be read.
  if (!ParseNoteId(o.threadId, &id)) {
    g_out.Message("mimeburst: thread: '" + o.threadId + "' is not a note id or note file");
    return kExitUsage;
  }
  if (std::string why = ReadableStore(StoreRoot(o)); !why.empty()) {
    g_out.Message("mimeburst: thread: cannot read the store '" + StoreRoot(o) + "': " + why);
    return kExitUnread;
  }
  Environment* ev = krtGetGlobalEnvironment();
  SSESSION* session = OpenSessionOrSay(ev, o);
  if (!session) return kExitUnread;
  // Copied, because the session is freed before the messages below use the root.
  const std::string root = session->SSESSIONQueryRoot(ev);
  std::vector<StoreThreadNode> threads;
  std::map<long, ThreadNote> notes;
  std::string why = ReadThreads(ev, session, &threads, &notes);
  krtFree(session);
  if (!why.empty()) {
    g_out.Message("mimeburst: thread: cannot read " + IndexOf(root) + " of the store " + root +
                  ": " + why);
    return kExitUnread;
  }
  const StoreThreadNode* thread = ThreadOf(threads, id);
  if (thread == nullptr) {
    g_out.Message("mimeburst: thread: no note " + std::to_string(id) + " in the store " + root);
    return kExitUnread;
  }
  // One thread is passed as a list of its own, and with null in place of the set of chosen notes
  // that ListNotes gives.
  g_out.Result(ThreadLines({*thread}, notes, nullptr, o.json));
  return kExitOk;
}

int RunSearch(const Options& o) {
  if (!o.paths.empty()) return Usage("search takes a query and no paths");
  return ListNotes(o, "search");
}

}  // namespace mimeburst

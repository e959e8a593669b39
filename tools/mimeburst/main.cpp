// mimeburst: imports messages into a mail store, bursts them with
// MIMENOTEParse, saves them and prints a summary of each note; `show` and
// `list` read back what the store holds, `reindex` rebuilds its index from
// the note files, `export` writes a stored note's parts out as files.
//
// Exit status: 0 when every input was read (an invalid note is a result), 1
// when some input could not be read or the store could not be written, 2 for
// bad usage.
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dedup.h"
#include "export.h"
#include "inputs.h"
#include "manifest.h"
#include "mbox.h"
#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/content.h"
#include "mimeburst/store/search.h"
#include "mimeburst/store/store.h"
#include "mimeburst/store/text.h"
#include "query.h"
#include "text.h"

using namespace mimeburst;

namespace mimeburst {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnread = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxJobs = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kProgressWidth = 30;  // characters of the bar itself
constexpr mode_t kStoreDirMode = 0700;
constexpr int kLogWarning = 4;  // the log level at which skipped files are named

struct Options {
  std::string store;
  std::string index;  // the index's connection string; "" the store's own store.db
  std::string node;   // "" the library's default
  bool json = false;
  int logLevel = -1;
  bool announce = false;
  bool again = false;
  bool keepOriginal = false;
  bool showOriginal = false;
  int jobs = 0;
  std::vector<std::string> paths;
  std::string showId;
  std::string exportId;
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

// ---------------------------------------------------------------------------
// Output: results on stdout, messages on stderr, and a progress bar on stderr
// that every other write first clears.

class Output {
 public:
  void EnableProgress(size_t total) {
    progress_ = true;
    total_ = total;
  }
  bool ProgressEnabled() const { return progress_; }

  void Result(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  void Message(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
  }
  // Lines that end in LF each, written at once.
  void Lines(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }
  void Done(size_t done) {
    if (!progress_) return;
    std::lock_guard<std::mutex> g(mutex_);
    done_ = done;
    auto now = std::chrono::steady_clock::now();
    if (done != total_ && now - lastDraw_ < kProgressInterval) return;
    lastDraw_ = now;
    DrawBarLocked();
  }
  void Finish() {
    std::lock_guard<std::mutex> g(mutex_);
    ClearBarLocked();
    progress_ = false;
  }

 private:
  void ClearBarLocked() {
    if (progress_ && drawn_) {
      fputs("\r\033[K", stderr);
      fflush(stderr);
      drawn_ = false;
    }
  }
  void DrawBarLocked() {
    int filled = total_ ? static_cast<int>(done_ * kProgressWidth / total_) : kProgressWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kProgressWidth - filled), '.');
    fprintf(stderr, "\r\033[K[%s] %zu/%zu", bar.c_str(), done_, total_);
    fflush(stderr);
    drawn_ = true;
  }

  std::mutex mutex_;
  bool progress_ = false;
  bool drawn_ = false;
  size_t total_ = 0;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
};

Output g_out;  // the process's terminal; guarded by its own mutex

// The input this thread works on, printed before each library message so that
// a line such as "from64: premature EOF" says which message it is about. The
// library knows nothing of it: it only calls the sink on the same thread.
// Its messages are kept with the input's outcome and printed with it, in input
// order, so that a parallel run writes what a serial one writes.
thread_local std::string t_logInput;
thread_local std::string* t_logLines = nullptr;

class LogInputScope {
 public:
  LogInputScope(const std::string& input, std::string* lines) {
    t_logInput = input;
    t_logLines = lines;
  }
  ~LogInputScope() {
    t_logInput.clear();
    t_logLines = nullptr;
  }
  LogInputScope(const LogInputScope&) = delete;
  LogInputScope& operator=(const LogInputScope&) = delete;
};

// A text of the library's own form: control characters escaped, so that one
// message stays one line and none moves the terminal's cursor.
std::string Owned(char* text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// Library messages: "INPUT: [LEVEL] SOURCE:LINE message" while a thread works
// on an input, else as the library's default sink writes them. They go through
// Output, so that they never land in the middle of the progress bar.
void ToolLogSink(int level, const char* source, int line, const char* text) {
  // The library calls this from code that cannot pass an exception on: a line
  // that memory cannot be had for is dropped (the failure that logged it is
  // still reported by its result).
  try {
    std::string msg;
    if (!t_logInput.empty()) msg = Owned(LogEscapeText(t_logInput.c_str())) + ": ";
    msg += Owned(LogFormatLine(level, source, line, text));
    if (t_logLines != nullptr) {
      *t_logLines += msg + "\n";
      return;
    }
    g_out.Message(msg);
  } catch (const std::bad_alloc&) {
  }
}

// ---------------------------------------------------------------------------

std::string StoreRoot(const Options& o) {
  if (!o.store.empty()) return o.store;
  const char* env = getenv("MAILSTORE");
  if (env && *env) return env;
  return "./mailstore";
}

// Makes the store directory (and its parents) when missing; "" on success,
// else the reason it cannot be written.
std::string PrepareStore(const std::string& root) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = root.find('/', pos + 1);
    path = root.substr(0, pos);
    if (path.empty()) continue;
    // 0700: the store holds mail, and directories made on the way to it are
    // made as private (mkdir's mode is never widened by the umask).
    if (mkdir(path.c_str(), kStoreDirMode) != 0 && errno != EEXIST) return strerror(errno);
  }
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (access(root.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  return std::string();
}

// What the store's index is, for messages: its own database, or a PostgreSQL
// one that other nodes may share.
std::string IndexOf(const std::string& root) {
  return MailStoreIndexIsShared(root.c_str()) ? "the PostgreSQL index" : "the index database";
}

// The store's ENOTCONN: a PostgreSQL index whose server is gone or out of
// reach (the library's log line says which).
constexpr const char* kUnreachable = "the database cannot be reached";

// Why the index database could not be read, from the store's errno value.
std::string IndexReason(int err) {
  if (err == EILSEQ) return "not a database, or a damaged one";
  if (err == ENOTCONN) return kUnreachable;
  if (err == 0) return "unknown error";
  return strerror(err);
}

// For the commands that only read: "" when the store directory exists, else
// why not. A missing store is not made: there is nothing to read in it.
std::string ReadableStore(const std::string& root) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  return std::string();
}

SSESSION* OpenSession(Environment* ev, const Options& o) {
  if (!o.store.empty()) MailStoreSetCurrent(o.store.c_str());
  M_SSESSION* cls = SSESSIONNewClass(0, 0);
  return cls ? cls->SSESSIONQueryCurrent(ev, 0) : nullptr;
}

// A session on the store for a command, or null after saying why not.
SSESSION* OpenSessionOrSay(Environment* ev, const Options& o) {
  SSESSION* session = OpenSession(ev, o);
  if (!session) g_out.Message("mimeburst: cannot open a session on the store " + StoreRoot(o));
  return session;
}

// Says what was wrong with the command line, the way CLI11 does: the status
// for bad usage.
int Usage(const std::string& what) {
  g_out.Message("mimeburst: " + what + "\nRun with --help for more information.");
  return kExitUsage;
}

// The root as the store's sessions keep it (absolute, no '/' at its end), so
// that the index set for it is the one their opens find.
std::string SessionRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || r[0] == '/') return r;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return r;
  if (r.compare(0, 2, "./") == 0) r.erase(0, 2);
  return r == "." ? std::string(cwd) : std::string(cwd) + "/" + r;
}

// What the library logs while a call runs on this thread, kept instead of
// written: the index's setting may quote the connection string it refuses.
thread_local std::string* t_captured = nullptr;

void CaptureSink(int, const char*, int, const char* text) {
  if (t_captured != nullptr && text != nullptr) {
    if (!t_captured->empty()) *t_captured += "; ";
    *t_captured += text;
  }
}

// libpq's reason with its quoted texts longer than one character taken out:
// libpq quotes the parts of a connection string it cannot read, a password
// among them, or the whole URI.
std::string WithoutQuotes(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('"', pos);
    size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    out += close - open <= 2 ? text.substr(open, close - open + 1) : "\"...\"";
    pos = close + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Sets the store's index and this process's node name, before any store call:
// kExitOk, else the status after saying why. A refused connection string is
// never shown, since it may hold a password.
int ApplyIndexAndNode(const Options& o) {
  if (!o.node.empty() && MailStoreSetNode(o.node.c_str()) != 0) {
    return Usage("--node: '" + Printable(o.node.c_str(), 80) +
                 "' is not a node name (letters, digits, '.', '-' and '_', at most 64)");
  }
  if (o.index.empty()) return kExitOk;
  std::string logged;
  int severity = LogQuerySeverity();
  LogSetSeverity(std::min(severity, 5));
  LogSetSink(&CaptureSink);
  t_captured = &logged;
  long rc = MailStoreSetIndex(SessionRoot(StoreRoot(o)).c_str(), o.index.c_str());
  t_captured = nullptr;
  LogSetSink(&ToolLogSink);
  LogSetSeverity(severity);
  if (rc == 0) return kExitOk;
  if (rc == ENOTSUP) {
    g_out.Message("mimeburst: --index: this build of mimeburst has no PostgreSQL index");
    return kExitUnread;
  }
  if (rc != EINVAL) {
    g_out.Message("mimeburst: --index: cannot set the store's index: " +
                  std::string(strerror(static_cast<int>(rc))));
    return kExitUnread;
  }
  const std::string prefix = "MailStoreSetIndex: ";
  if (logged.compare(0, prefix.size(), prefix) == 0) logged.erase(0, prefix.size());
  std::string why = logged.empty() ? "the connection string is refused" : WithoutQuotes(logged);
  if (why.find("password") == std::string::npos)
    why += "; the string is not shown, since it may hold a password";
  return Usage("--index: " + why);
}

struct Outcome {
  std::string text;     // for stdout
  std::string error;    // for stderr; non-empty: the input was not read
  std::string warning;  // for stderr; the input was read
  std::string log;      // the library's messages about the input, for stderr
};

// A note that could not be saved leaves no copy without records behind where
// the index says it has none. Where the copy has to stay (the index cannot be
// reached, or an earlier save recorded it), the message names it; a note file
// that was written whole is the note, and the recovering open makes its
// records from it (`saved`).
std::string Discard(Environment* ev, SSESSION* session, NOTE* note, bool saved) {
  long id = note->NOTEQueryId(ev);
  if (MailStoreDiscardImport(ev, session, id) == 1) return "; its copy was removed";
  if (!saved) return "; it stays in the store as note " + std::to_string(id);
  return "; the note file is kept in the store as note " + std::to_string(id) +
         ", and its records are made at the next open of the store (a later burst into it, or "
         "'mimeburst reindex')";
}

// An error code of the store as text.
std::string ErrorText(long rc) {
  if (rc == ENOTCONN) return std::string("its index: ") + kUnreachable;
  if (rc > 0 && rc < 4096) return strerror(static_cast<int>(rc));
  return "error " + std::to_string(rc);
}

// Why a parse left its note incomplete, from the thread's last failed write.
std::string IncompleteReason() {
  int err = FileQueryWriteError();
  const char* temp = FileQueryTempDir();
  if ((err == ENOSPC || err == EDQUOT) && temp != nullptr)
    return std::string("the temporary directory '") + temp + "' is full (" + strerror(err) +
           "); the note was not saved";
  if (err != 0)
    return std::string("the parse could not write a part file (") + strerror(err) +
           "); the note was not saved";
  return "the parse could not read the note completely (see the messages above); the note was "
         "not saved";
}

void AddWarning(Outcome* r, const std::string& text) {
  if (!r->warning.empty()) r->warning += "\nmimeburst: ";
  r->warning += text;
}

// True when a header text of the note or of a part is longer than `limit`
// bytes (0: no limit).
bool HasTextOver(Environment* ev, NOTE* note, long limit) {
  if (limit <= 0) return false;
  auto over = [&](NPHEADER* h) {
    for (int f = 0; f < NPHEADER::kFieldCount; ++f)
      if (h->NPHEADERQueryFieldLength(ev, f) > limit) return true;
    return false;
  };
  if (over(note)) return true;
  for (long i = 0, n = note->VQOBJQueryChildCount(ev); i < n; ++i) {
    VQOBJ* index = note->VQOBJQueryChild(ev, i);
    auto* data = index ? dynamic_cast<NPHEADER*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (data && over(data)) return true;
  }
  return false;
}

bool IsMultipart(Environment* ev, NOTE* note) {
  const char* type = note->NPHEADERQueryField(ev, kFieldType);
  return type != nullptr && strcasecmp(type, "multipart") == 0;
}

Outcome BurstOne(Environment* ev, SSESSION* session, const Input& in, const Options& o,
                 Dedup* dedup, size_t index) {
  Outcome r;
  if (!in.error.empty()) {
    r.error = "cannot read " + InputName(in) + ": " + in.error;
    return r;
  }
  Spool spool;
  std::string source;
  std::string why = PrepareSource(in, session->SSESSIONQueryRoot(ev), &spool, &source);
  if (!why.empty()) {
    r.error = why;
    return r;
  }

  Content content;
  why = ReadContent(source, &content);
  if (!why.empty()) {
    r.error = why;
    return r;
  }
  ImportClaim claim(dedup, index, content,
                    [&] { return FindStored(ev, session, content, source); });
  const std::string root = session->SSESSIONQueryRoot(ev);
  const std::string unreadIndex = "cannot import " + InputName(in) + ": " + IndexOf(root) +
                                  " of the store " + root + " cannot be read";
  if (claim.id() != 0) {
    NoteOrigin origin;
    origin.input = in.path;
    origin.mboxIndex = in.mboxIndex;
    if (claim.id() < 0)
      r.error = unreadIndex;
    else
      r.text = o.json ? DumpLine(DuplicateManifest(origin, claim.id())) + "\n"
                      : DuplicateSummary(origin, claim.id());
    return r;
  }

  MailStoreImportFailure failure;
  NOTE* note = session->MailStoreImportNote(ev, source.c_str(), &failure);
  if (!note) {
    std::string reason = strerror(static_cast<int>(failure.error));
    // The import takes regular files only (and never waits on a FIFO); the
    // kind of file is looked up only to say so.
    struct stat st;
    if (failure.reading && failure.error == EINVAL && stat(source.c_str(), &st) == 0 &&
        !NotARegularFile(st.st_mode).empty())
      reason = NotARegularFile(st.st_mode);
    if (failure.reading)
      r.error = "cannot read '" + in.path + "': " + reason;
    else if ((failure.error == EIO || failure.error == ENOTCONN) &&
             MailStoreFindContent(ev, session, content.sha256.c_str(), content.size) < 0)
      // The import says only that it failed: an index that cannot be read
      // now (a server that went away since the lookup, or --again, which
      // makes none) is what the lookup would have said.
      r.error = unreadIndex;
    else
      r.error = "cannot import '" + in.path + "' into the store " + root + ": " + reason;
    return r;
  }
  if (o.keepOriginal) {
    long kept = MailStoreKeepOriginal(ev, session, note);
    if (kept != 0) {
      r.error = "cannot keep the original of '" + in.path + "' in the store " +
                std::string(session->SSESSIONQueryRoot(ev)) + " (error " + std::to_string(kept) +
                ")";
      krtFree(note);
      return r;
    }
  }
  // The digest goes in with the note's records, in the same transaction.
  const bool digestWithRecords =
      note->NOTESetContentDigest(ev, content.sha256.c_str(), content.size) == 0;
  NoteOrigin origin;
  origin.input = in.path;
  origin.mboxIndex = in.mboxIndex;
  origin.noteFile = NoteFileOf(ev, note);
  FileClearWriteError();
  int32_t result = MIMENOTEParse(note, origin.noteFile.c_str(), o.announce ? 1 : 0);
  long partCount = note->NOTEQueryPartCount(ev);
  origin.result = result;
  // An invalid note leaves the part count unrecorded.
  origin.valid = partCount >= 0;
  if (result == 0 && partCount == 0) {
    // Either a note without parts or a parse that could not open the copy.
    long h = session->MailStoreOpen(ev, origin.noteFile.c_str(), "rb");
    if (h == -1) {
      r.error = "cannot read the stored copy '" + origin.noteFile + "' of '" + in.path + "'" +
                Discard(ev, session, note, false);
      krtFree(note);
      return r;
    }
    (void)session->MailStoreClose(ev, h);
  }
  if (note->NOTEQueryIncomplete(ev) != 0) {
    // The parse could not write a part file or read the note to its end; the
    // note is left unsaved. A full temporary directory is the common cause.
    r.error = "cannot burst '" + in.path + "': " + IncompleteReason();
    krtFree(note);
    return r;
  }
  if (partCount == 0 && IsMultipart(ev, note))
    r.warning = "warning: '" + in.path + "': a multipart note that gave no part";
  // The store's limits, said at any log level: what the records hold is then
  // less than the message (which its note file keeps whole).
  const long partLimit = MailStoreQueryPartLimit();
  if (partLimit > 0 && partCount > partLimit)
    AddWarning(&r, "warning: '" + in.path + "': " + std::to_string(partCount) +
                       " parts, more than the limit of " + std::to_string(partLimit) +
                       "; only the first " + std::to_string(partLimit) +
                       " are burst, the note file keeps the whole message");
  if (HasTextOver(ev, note, MailStoreQueryHeaderLimit()))
    AddWarning(&r, "warning: '" + in.path + "': header texts longer than " +
                       std::to_string(MailStoreQueryHeaderLimit()) +
                       " bytes are cut in the records; the note file keeps them whole");
  // The parse ends by saving the note; only a save it could not make (the
  // note still marked as parsed and unsaved) is made again, for its result.
  long rc = note->NOTEQueryParsed(ev) != 0 ? note->VQOBJSave(ev) : 0;
  if (rc != 0) {
    r.error = "cannot save '" + in.path + "' into the store " +
              std::string(session->SSESSIONQueryRoot(ev)) + ": " + ErrorText(rc) +
              Discard(ev, session, note, true);
    krtFree(note);
    return r;
  }
  rc = digestWithRecords ? 0
                         : MailStoreRecordContent(ev, session, note->NOTEQueryId(ev),
                                                  content.sha256.c_str(), content.size);
  if (rc != 0) {
    r.error = "cannot record the digest of '" + in.path + "' in the store " +
              std::string(session->SSESSIONQueryRoot(ev)) + " (error " + std::to_string(rc) + ")";
    krtFree(note);
    return r;
  }
  Json m = NoteManifest(ev, note, origin);
  r.text = o.json ? DumpLine(m) + "\n" : ReadableSummary(m);
  krtFree(note);
  return r;
}

// Prints the outcomes in input order as they become ready.
class OrderedPrinter {
 public:
  explicit OrderedPrinter(size_t n) : outcomes_(n), ready_(n, false) {}
  void Put(size_t i, Outcome o) {
    std::lock_guard<std::mutex> g(mutex_);
    outcomes_[i] = std::move(o);
    ready_[i] = true;
    ++done_;
    while (next_ < ready_.size() && ready_[next_]) {
      Outcome& out = outcomes_[next_];
      if (!out.log.empty()) g_out.Lines(out.log);
      if (!out.error.empty()) {
        failed_ = true;
        g_out.Message("mimeburst: " + out.error);
      }
      if (!out.warning.empty()) g_out.Message("mimeburst: " + out.warning);
      if (!out.text.empty()) g_out.Result(out.text);
      out = Outcome();
      ++next_;
    }
    g_out.Done(done_);
  }
  bool Failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<bool> ready_;
  size_t next_ = 0;
  size_t done_ = 0;
  bool failed_ = false;
};

// Why the store's index could not be opened, for the tool's message.
std::string OpenFailure(long rc) {
  switch (rc) {
    case EUCLEAN:
      return ": it is missing or empty while notes/ holds note files, and another process "
             "writes to the store; run 'mimeburst reindex' once it is done";
    case EILSEQ:
      return ": it is damaged; 'mimeburst reindex' rebuilds it from the note files";
    case EPROTONOSUPPORT:
      return ": it was made by a newer version";
    case ENOTCONN:
      return std::string(": ") + kUnreachable;
    default:
      return std::string(": ") + strerror(static_cast<int>(rc));
  }
}

// The parse's temporary files go in the store's own tmp/ (unless
// MIME_TMPDIR says otherwise), so that a part file moves into notes/ by a
// rename on one file system, and the store's next open removes what a killed
// run left there. The directory is made now, before the recovery looks there
// for what dead runs left: "" when it is there, else the message saying why
// not, once, before any input is read.
// Nodes that share the store each have a directory of their own there: the
// open removes the directories of processes that are gone, and a process id
// says that only on its own machine.
std::string UseStoreTempDir(const std::string& absoluteRoot) {
  const char* env = getenv("MIME_TMPDIR");
  const bool given = env != nullptr && *env != '\0';
  std::string tempBase = given ? std::string(env) : absoluteRoot + "/tmp";
  if (!given && MailStoreIndexIsShared(absoluteRoot.c_str())) {
    (void)mkdir(tempBase.c_str(), kStoreDirMode);
    tempBase += std::string("/") + MailStoreQueryNode();
  }
  if (!given) FileSetTempParent(tempBase.c_str());
  errno = 0;
  if (FileQueryTempDir() != nullptr) return std::string();
  int err = errno;
  return "mimeburst: cannot make the temporary directory under '" + tempBase +
         "': " + (err != 0 ? strerror(err) : "unknown error");
}

// Names each file of a walk that was not taken, at log level 4 and below.
void ReportSkipped(const std::vector<std::string>& skipped, int logLevel) {
  if (logLevel > kLogWarning) return;
  for (const std::string& path : skipped)
    g_out.Message("mimeburst: skipped '" + path + "': it does not look like mail");
}

// Says what an open or a reindex found wrong with note files it read again:
// part files they name that are not there, note files set aside. True when
// there was nothing to say.
bool SayRecoveryTrouble(const std::string& prefix, const std::string& root,
                        const MailStoreRecovery& done) {
  auto count = [](long n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  if (done.partFilesMissing > 0)
    g_out.Message(prefix + count(done.partFilesMissing, "part file") +
                  " named by note files of the store '" + root +
                  "' missing or not a file of the store (the log names them); those parts are "
                  "not in the records");
  if (done.notesQuarantined > 0)
    g_out.Message(prefix + count(done.notesQuarantined, "note file") + " of the store '" + root +
                  "' could not be read again and were set aside in quarantine/ (the log and "
                  "the .reason files say why); 'mimeburst reindex' tries them again");
  return done.partFilesMissing == 0 && done.notesQuarantined == 0;
}

int RunBurst(const Options& o) {
  std::string root = StoreRoot(o);
  std::string why = PrepareStore(root);
  if (!why.empty()) {
    g_out.Message("mimeburst: cannot write the store '" + root + "': " + why);
    return kExitUnread;
  }
  bool storeTrouble = false;  // the open found note files it could not read whole
  {
    // Opens the store for writing before the workers start, so that they
    // never race to create the index, an unusable one is found before any
    // input is imported, and what crashed runs left is settled first.
    Environment* ev = krtGetGlobalEnvironment();
    SSESSION* session = OpenSession(ev, o);
    std::string absoluteRoot = session ? session->SSESSIONQueryRoot(ev) : root;
    if (std::string unmade = UseStoreTempDir(absoluteRoot); !unmade.empty()) {
      krtFree(session);
      MailStoreCloseCatalogs();
      g_out.Message(unmade);
      return kExitUnread;
    }
    MailStoreRecovery done;
    long rc = session
                  ? MailStoreOpenForWriting(ev, session, &RebuildNoteKeepingContent, nullptr, &done)
                  : EIO;
    krtFree(session);
    MailStoreCloseCatalogs();
    if (rc != 0) {
      g_out.Message("mimeburst: cannot open " + IndexOf(absoluteRoot) + " of the store '" + root +
                    "'" + OpenFailure(rc));
      return kExitUnread;
    }
    if (done.notesLeft > 0)
      g_out.Message("mimeburst: " + std::to_string(done.notesLeft) + " note file" +
                    (done.notesLeft == 1 ? "" : "s") + " of the store '" + root +
                    "' have no records and could not be read again");
    storeTrouble = !SayRecoveryTrouble("mimeburst: ", root, done);
  }
  std::vector<std::string> skipped;
  std::vector<Input> inputs = ExpandInputs(o.paths, &skipped);
  ReportSkipped(skipped, LogQuerySeverity());
  if (inputs.empty()) {
    g_out.Message("mimeburst: no messages found in the paths given");
    return kExitOk;
  }

  unsigned jobs = o.jobs > 0 ? static_cast<unsigned>(o.jobs) : std::thread::hardware_concurrency();
  if (jobs == 0) jobs = 1;
  jobs = std::min<unsigned>(jobs, static_cast<unsigned>(inputs.size()));

  if (inputs.size() > 1 && isatty(STDERR_FILENO)) g_out.EnableProgress(inputs.size());

  OrderedPrinter printer(inputs.size());
  // --again: no input waits for another's lookup.
  Dedup lookups(inputs.size());
  Dedup* dedup = o.again ? nullptr : &lookups;
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    Environment* ev = krtGetGlobalEnvironment();
    SSESSION* session = OpenSession(ev, o);
    for (size_t i = next++; i < inputs.size(); i = next++) {
      if (!session) {
        if (dedup) dedup->Pass(i);
        Outcome failed;
        failed.error = "cannot open a session on the store " + root;
        printer.Put(i, std::move(failed));
        continue;
      }
      Outcome outcome;
      std::string log;
      {
        LogInputScope scope(inputs[i].path, &log);
        outcome = BurstOne(ev, session, inputs[i], o, dedup, i);
      }
      if (dedup) dedup->Pass(i);
      outcome.log = std::move(log);
      printer.Put(i, std::move(outcome));
    }
    krtFree(session);
  };
  if (jobs == 1) {
    worker();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  if (g_out.ProgressEnabled()) {
    g_out.Finish();
    LogSetSink(nullptr);
  }
  if (!skipped.empty()) g_out.Message(SkippedSummary(skipped.size()));
  return printer.Failed() || storeTrouble ? kExitUnread : kExitOk;
}

// A store id: the number itself, or a note file's path ("…/00000042.msg").
bool ParseNoteId(const std::string& text, long* id) {
  std::string s = text;
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string::npos) {
    if (s.substr(dot) != ".msg") return false;
    s = s.substr(0, dot);
  }
  if (s.empty() || s.size() > 18) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return false;
  *id = v;
  return true;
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
      g_out.Message("mimeburst: show: cannot read " + IndexOf(root.c_str()) + " of the store " +
                    root + ": " + IndexReason(err));
    return kExitUnread;
  }
  PartText text;
  std::string error;
  const bool ok = ReadPartText(ev, note, section, true, &text, error);
  krtFree(note);
  if (!ok) {
    g_out.Message("mimeburst: show: note " + std::to_string(id) + ": " + error);
    return kExitUnread;
  }
  const std::string notice = CharsetNotice(text);
  if (!notice.empty()) g_out.Message("mimeburst: show: note " + std::to_string(id) + ": " + notice);
  if (json) {
    Json j = Json::object();
    j["id"] = id;
    j["section"] = text.section;
    j["mime_type"] = text.type;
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
  if (o.showText) {
    const int status = ShowText(ev, session, id, o.showSection, o.json);
    krtFree(session);
    return status;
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

int RunExport(const Options& o) {
  long id = 0;
  if (!ParseNoteId(o.exportId, &id)) {
    g_out.Message("mimeburst: export: '" + o.exportId + "' is not a note id or note file");
    return kExitUsage;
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
  std::string text;
  for (const ExportedFile& f : files) {
    if (!f.notice.empty()) g_out.Message("mimeburst: export: " + f.path + ": " + f.notice);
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

// The lines of a listing go out in blocks: a write per note made a search of
// a thousand notes wait on a thousand system calls.
struct ListContext {
  bool json;
  std::string pending;
  void Flush() {
    if (!pending.empty()) g_out.Result(pending);
    pending.clear();
  }
  void Add(const std::string& line) {
    pending += line;
    if (pending.size() >= 65536) Flush();
  }
};

void ListOne(const StoreNoteSummary* n, void* context) {
  auto* c = static_cast<ListContext*>(context);
  if (c->json) {
    Json j = Json::object();
    j["id"] = n->id;
    j["note_file"] = TextOrNull(n->noteFile);
    j["date"] = TextOrNull(n->date);
    j["from"] = TextOrNull(n->from);
    j["subject"] = TextOrNull(n->subject);
    j["parts"] = n->partCount;
    j["decoded"] = Json::object({{"subject", TextOrNull(n->subjectDecoded)}});
    j["message_id"] = TextOrNull(n->messageId);
    c->Add(DumpLine(j) + "\n");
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
  c->Add(line);
}

int RunList(const Options& o, const char* command) {
  StoreNoteFilter filter;
  std::string why = MakeFilter(o.filters, &filter);
  if (!why.empty()) return Usage(why);
  StoreSearch search;
  search.filter = &filter;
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
  ListContext c{o.json, std::string()};
  errno = 0;
  long n = o.search.count ? MailStoreCountNotes(ev, session, &search)
                          : MailStoreSearchNotes(ev, session, &search, &ListOne, &c);
  int err = errno;
  c.Flush();
  MailStoreFreeQuery(query);
  int status = kExitOk;
  if (n >= 0 && o.search.count)
    g_out.Result(o.json ? DumpLine(Json::object({{"count", n}})) + "\n" : std::to_string(n) + "\n");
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

// Removes stored notes with all their files: records, note file, part files
// and the kept original.
int RunRemove(const Options& o) {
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

int RunReindex(const Options& o) {
  std::string root = StoreRoot(o);
  std::string why = PrepareStore(root);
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
  const bool whole = SayRecoveryTrouble("mimeburst: reindex: ", root, done);
  if (done.notesLeft > 0) {
    g_out.Message("mimeburst: reindex: " + std::to_string(done.notesLeft) + " note file" +
                  (done.notesLeft == 1 ? "" : "s") + " could not be read again");
    return kExitUnread;
  }
  return whole ? kExitOk : kExitUnread;
}

// Opens /dev/null on each of standard input, output and error that is closed,
// before any other file is opened: a file of the store would otherwise be
// given its descriptor, and the results written to standard output would land
// in a part file. True when standard input was closed.
bool OpenClosedStandardFiles() {
  bool inputClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) inputClosed = true;
    // The lowest free descriptor is taken: this one, as the lower ones are open.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  return inputClosed;
}

// The options that order, cut and count what search and list find.
void AddSearchOptions(CLI::App* command, SearchOptions* o, const char* order) {
  command
      ->add_option("--sort", o->sort,
                   std::string("newest, oldest, relevance or id (default: ") + order + ")")
      ->type_name("ORDER");
  command->add_option("--limit", o->limit, "Print at most N notes")->check(CLI::PositiveNumber);
  command->add_flag("--count", o->count, "Print the number of notes found, not the notes");
}

int Main(int argc, char** argv) {
  const bool inputClosed = OpenClosedStandardFiles();
  Options o;
  CLI::App app{
      "Imports messages into the mail store, bursts them into their parts and "
      "prints a summary of each note.",
      "mimeburst"};
  app.set_version_flag("--version", "mimeburst " MIMEBURST_VERSION);
  app.footer(
      "Exit status:\n"
      "  0  every input was read (an invalid note is a result, not an error)\n"
      "  1  some input could not be read, the store could not be made, written or\n"
      "     opened, or show or remove found no note of that id\n"
      "  2  bad usage");
  CLI::Option* storeOption =
      app.add_option("--store", o.store, "Store directory (default: $MAILSTORE, else ./mailstore)");
  app.add_option("--index", o.index,
                 "The store's index: a PostgreSQL connection string, no password "
                 "(default: DIR/store.db)")
      ->envname("MAILSTORE_INDEX")
      ->type_name("CONNINFO");
  app.add_option("--node", o.node,
                 "This machine's name among the nodes writing to one store (default: the host "
                 "name)")
      ->envname("MAILSTORE_NODE")
      ->type_name("NAME");
  app.add_flag("--json", o.json, "Print JSON Lines, one object per note");
  app.add_option("--log-level", o.logLevel,
                 "Write library messages of this level and above (3 trace, 4 warning, 5 failure)")
      ->check(CLI::Range(0, 9));
  app.add_flag("--announce", o.announce, "Announce every new part to the store session");
  app.add_flag("--keep-original", o.keepOriginal,
               "Keep each message exactly as imported beside its note");
  app.add_flag("--again", o.again,
               "Import a message even when the store already holds the same bytes");
  app.add_option("-j,--jobs", o.jobs, "Parse on N threads (default: the number of cores)")
      ->check(CLI::Range(1, kMaxJobs));
  app.add_option("--header-limit", o.headerLimit,
                 "Keep header texts up to BYTES each in the store's records (default 1 MiB, "
                 "0 no limit); the note file keeps them whole")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--part-limit", o.partLimit,
                 "Burst at most N parts of a note (default 10000, 0 no limit); the note file "
                 "keeps the whole message")
      ->check(CLI::NonNegativeNumber);
  app.add_option("PATH", o.paths,
                 "Message files, mbox files, directories or maildirs; - for standard input");
  // Before the subcommands, which inherit it: `show 42 --json` works too.
  app.fallthrough();
  CLI::App* show = app.add_subcommand("show", "Print a stored note from the store's records");
  show->add_option("ID", o.showId, "The note's store id or its note file")->required();
  show->add_option("SECTION", o.showSection,
                   "With --text: the part to print (\"1.2\"; default: the first text part)");
  show->add_flag("--original", o.showOriginal,
                 "Print the message as imported (kept with --keep-original)");
  show->add_flag("--text", o.showText,
                 "Print a text part converted to UTF-8, HTML rendered as plain text");
  CLI::App* list = app.add_subcommand("list", "Print one line per stored note");
  list->add_option("QUERY", o.search.words, "Only the notes that the query finds (see search)");
  AddSearchOptions(list, &o.search, "id");
  CLI::App* reindex =
      app.add_subcommand("reindex", "Rebuild the store's index from its note files");
  CLI::App* exportCmd =
      app.add_subcommand("export", "Write the decoded parts of a stored note into a directory");
  exportCmd->add_option("ID", o.exportId, "The note's store id or its note file")->required();
  exportCmd->add_option("DIR", o.exportDir, "The directory to write the parts into")->required();
  exportCmd->add_flag("--utf8", o.exportUtf8,
                      "Write text parts converted to UTF-8 from their charsets");
  list->add_option("--from", o.filters.from, "Only notes with a From address containing TEXT");
  list->add_option("--subject", o.filters.subject, "Only notes whose subject contains TEXT");
  list->add_option("--type", o.filters.type,
                   "Only notes with a part of this TYPE/SUBTYPE (or TYPE/*)");
  list->add_option("--since", o.filters.since, "Only notes dated on or after YYYY-MM-DD (UTC)");
  list->add_option("--until", o.filters.until, "Only notes dated on or before YYYY-MM-DD (UTC)");
  list->add_flag("--has-attachment", o.filters.hasAttachment,
                 "Only notes with a part that has a file name");
  CLI::App* remove =
      app.add_subcommand("remove", "Remove stored notes with their records and all their files");
  remove->add_option("ID", o.removeIds, "The notes' store ids or note files")->required();
  CLI::App* search = app.add_subcommand(
      "search",
      "Print the notes that a query finds (words, \"phrases\", from:, subject:, date:...)");
  search->add_option("QUERY", o.search.words, "The query; its words may be given apart")
      ->required();
  AddSearchOptions(search, &o.search, "newest");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (storeOption->count() > 0 && o.store.empty()) {
    // An empty path names no directory; the default store is not meant.
    return Usage("--store: the store directory must not be empty");
  }
  if (o.logLevel >= 0) LogSetSeverity(o.logLevel);
  MailStoreSetHeaderLimit(o.headerLimit);
  MailStoreSetPartLimit(o.partLimit);
  LogSetSink(&ToolLogSink);
  if (int status = ApplyIndexAndNode(o); status != kExitOk) return status;

  if (show->parsed()) {
    if (!o.paths.empty()) return Usage("show takes one id and no paths");
    if (!o.showSection.empty() && !o.showText) return Usage("show takes a SECTION with --text");
    if (o.showText && o.showOriginal) return Usage("show takes --text or --original, not both");
    return RunShow(o);
  }
  if (exportCmd->parsed()) {
    if (!o.paths.empty()) return Usage("export takes one id, one directory and no paths");
    return RunExport(o);
  }
  if (list->parsed()) {
    if (!o.paths.empty()) return Usage("list takes no paths");
    return RunList(o, "list");
  }
  if (search->parsed()) {
    if (!o.paths.empty()) return Usage("search takes a query and no paths");
    return RunList(o, "search");
  }
  if (remove->parsed()) {
    if (!o.paths.empty()) return Usage("remove takes ids and no paths");
    return RunRemove(o);
  }
  if (reindex->parsed()) {
    if (!o.paths.empty()) return Usage("reindex takes no paths");
    return RunReindex(o);
  }
  if (o.paths.empty()) return Usage("no input given");
  if (inputClosed && std::find(o.paths.begin(), o.paths.end(), kStandardInput) != o.paths.end())
    return Usage("'-' reads the message from standard input, which is closed");
  return RunBurst(o);
}

}  // namespace
}  // namespace mimeburst

int main(int argc, char** argv) {
  try {
    return mimeburst::Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "mimeburst: %s\n", e.what());
    return 1;
  }
}

/*
 * Holds the groundwork of the mimeburst command line: it finds and checks the store's directory,
 * applies the node and index settings, opens sessions and words errors for the user. StoreRoot
 * decides which store is meant, and SessionRoot turns that into the absolute path used for the
 * index setting and for matching note files. PrepareStore, ReadableStore and UseStoreTempDir
 * return an empty string on success and a reason otherwise. Usage and ApplyIndexAndNode return
 * exit codes and have already written their message to g_out. The node should be applied before
 * UseStoreTempDir, which may use its name in a path.
 */
#include "cli.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "manifest.h"
#include "mimeburst/base/base.h"
#include "output.h"

namespace mimeburst {

namespace {

// What the library logs while a call runs on this thread, kept instead of
// written: the index's setting may quote the connection string it refuses.
thread_local std::string* t_captured = nullptr;

// Several messages are joined with "; ". The pointer is per thread, so a message logged on a
// thread that captures nothing is dropped here.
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
    // A distance of 2 or less between the quotes means at most one character inside: "=" is kept,
    // while "abc" becomes "...".
    out += close - open <= 2 ? text.substr(open, close - open + 1) : "\"...\"";
    pos = close + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string StoreRoot(const Options& o) {
  if (!o.store.empty()) return o.store;
  const char* env = getenv("MAILSTORE");
  // An empty MAILSTORE counts as unset.
  if (env && *env) return env;
  return "./mailstore";
}

// Shows the note's path in the form the user gave the store. With "./mail" in /home/u, the file
// /home/u/mail/notes/5.msg is shown as mail/notes/5.msg. When the store was given as an absolute
// path, or the file is not under it, the manifest is printed unchanged.
std::string ReadableNote(const Json& manifest, const Options& o) {
  std::string given = StoreRoot(o);
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  if (given.compare(0, 2, "./") == 0 && given.size() > 2) given.erase(0, 2);
  // The closing slash keeps the prefix test to whole directory names, so /srv/mail2 is not taken
  // to lie under /srv/mail.
  const std::string root = SessionRoot(StoreRoot(o)) + "/";
  auto file = manifest.find("note_file");
  if (given == root.substr(0, root.size() - 1) || file == manifest.end() || !file->is_string() ||
      file->get<std::string>().compare(0, root.size(), root) != 0)
    return ReadableSummary(manifest);
  Json shown = manifest;
  shown["note_file"] = given + "/" + file->get<std::string>().substr(root.size());
  return ReadableSummary(shown);
}

std::string PrepareStore(const std::string& root) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a" and then, at npos, the whole
    // path.
    pos = root.find('/', pos + 1);
    path = root.substr(0, pos);
    if (path.empty()) continue;
    // 0700: the store holds mail, and directories made on the way to it are
    // made as private (mkdir's mode is never widened by the umask).
    if (mkdir(path.c_str(), kStoreDirMode) != 0 && errno != EEXIST) return strerror(errno);
  }
  // mkdir reports EEXIST for a plain file as well, so the finished path is looked at once more.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (access(root.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  return std::string();
}

std::string IndexOf(const std::string& root) {
  return MailStoreIndexIsShared(root.c_str()) ? "the PostgreSQL index" : "the index database";
}

// The system's texts for these codes speak of characters, sockets or success, which would mislead
// in a message about an index.
std::string IndexReason(int err) {
  if (err == EILSEQ) return "not a database, or a damaged one";
  if (err == ENOTCONN) return kUnreachable;
  if (err == 0) return "unknown error";
  return strerror(err);
}

// The check for commands that only read: unlike PrepareStore it creates nothing.
std::string ReadableStore(const std::string& root) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  // A session makes notes/ where it is missing: a directory without it is
  // no store, and reading it must not make it one. (One that cannot be
  // looked into is left to the store, which says why.)
  if (stat((root + "/notes").c_str(), &st) != 0 ? errno == ENOENT : !S_ISDIR(st.st_mode))
    return "it is no store (it has no notes/ directory)";
  return std::string();
}

SSESSION* OpenSession(Environment* ev, const Options& o) {
  // The session call takes no store argument, so the store is named first; without the option the
  // library's own choice stands.
  if (!o.store.empty()) MailStoreSetCurrent(o.store.c_str());
  M_SSESSION* cls = SSESSIONNewClass(0, 0);
  return cls ? cls->SSESSIONQueryCurrent(ev, 0) : nullptr;
}

SSESSION* OpenSessionOrSay(Environment* ev, const Options& o) {
  SSESSION* session = OpenSession(ev, o);
  if (!session) g_out.Message("mimeburst: cannot open a session on the store " + StoreRoot(o));
  return session;
}

int Usage(const std::string& what) {
  g_out.Message("mimeburst: " + what + "\nRun with --help for more information.");
  return kExitUsage;
}

// Works on the text only and resolves neither symbolic links nor "..". In /home/u, "./mail/"
// becomes /home/u/mail, and "./" loses its slash first and so ends as /home/u. If the working
// directory cannot be read, the path stays relative.
std::string SessionRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || r[0] == '/') return r;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return r;
  if (r.compare(0, 2, "./") == 0) r.erase(0, 2);
  return r == "." ? std::string(cwd) : std::string(cwd) + "/" + r;
}

int ApplyIndexAndNode(const Options& o) {
  if (!o.node.empty() && MailStoreSetNode(o.node.c_str()) != 0) {
    return Usage(o.nodeSource + ": '" + Printable(o.node.c_str(), 80) +
                 "' is not a node name (letters, digits, '.', '-' and '_', at most 64)");
  }
  if (o.index.empty()) return kExitOk;
  std::string logged;
  int severity = LogQuerySeverity();
  LogSetSeverity(std::min(severity, 5));
  LogSetSink(&CaptureSink);
  // Points at a local string, so it must be cleared before this function returns.
  t_captured = &logged;
  long rc = MailStoreSetIndex(SessionRoot(StoreRoot(o)).c_str(), o.index.c_str());
  t_captured = nullptr;
  // The former sink is not asked for: ToolLogSink is what this puts back.
  LogSetSink(&ToolLogSink);
  LogSetSeverity(severity);
  if (rc == 0) return kExitOk;
  if (rc == ENOTSUP) {
    g_out.Message("mimeburst: " + o.indexSource +
                  ": this build of mimeburst has no PostgreSQL index");
    return kExitUnread;
  }
  const std::string prefix = "MailStoreSetIndex: ";
  if (logged.compare(0, prefix.size(), prefix) == 0) logged.erase(0, prefix.size());
  if (rc == ELIBACC) {  // no libpq on this machine: the library said which
    g_out.Message("mimeburst: " + o.indexSource + ": " + logged);
    return kExitUnread;
  }
  // EINVAL alone means that the string was refused, which is a usage error; other codes are
  // reported as a failure to set the index.
  if (rc != EINVAL) {
    g_out.Message("mimeburst: " + o.indexSource +
                  ": cannot set the store's index: " + std::string(strerror(static_cast<int>(rc))));
    return kExitUnread;
  }
  // The log text may quote parts of the connection string, so it goes through WithoutQuotes before
  // it is shown.
  std::string why = logged.empty() ? "the connection string is refused" : WithoutQuotes(logged);
  if (why.find("password") == std::string::npos)
    why += "; the string is not shown, since it may hold a password";
  return Usage(o.indexSource + ": " + why);
}

// Codes from 1 to 4095 are read as errno values; others are shown as numbers, so -5 gives "error
// -5".
std::string ErrorText(long rc) {
  if (rc == ENOTCONN) return std::string("its index: ") + kUnreachable;
  if (rc > 0 && rc < 4096) return strerror(static_cast<int>(rc));
  return "error " + std::to_string(rc);
}

// Each text starts with a colon, to be appended to the caller's own words.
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

std::string UseStoreTempDir(const std::string& absoluteRoot) {
  const char* env = getenv("MIME_TMPDIR");
  const bool given = env != nullptr && *env != '\0';
  std::string tempBase = given ? std::string(env) : absoluteRoot + "/tmp";
  // With a shared index each node gets its own directory, tmp/<node>. The parent is made first; a
  // failure there is ignored, since the query below reports an unusable directory.
  if (!given && MailStoreIndexIsShared(absoluteRoot.c_str())) {
    (void)mkdir(tempBase.c_str(), kStoreDirMode);
    tempBase += std::string("/") + MailStoreQueryNode();
  }
  if (!given) FileSetTempParent(tempBase.c_str());
  // Cleared so that an older error is not given as the reason.
  errno = 0;
  if (FileQueryTempDir() != nullptr) return std::string();
  int err = errno;
  return "mimeburst: cannot make the temporary directory under '" + tempBase +
         "': " + (err != 0 ? strerror(err) : "unknown error");
}

// Returns true when there is nothing to report; both messages can appear for one recovery.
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

// Accepts a bare number or a note file's path: "notes/12.msg" gives 12. On false, *id is left
// untouched.
bool ParseNoteId(const std::string& text, long* id) {
  std::string s = text;
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string::npos) {
    if (s.substr(dot) != ".msg") return false;
    s = s.substr(0, dot);
  }
  // Eighteen digits always fit a 64-bit long, so the sum below cannot overflow there.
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

}  // namespace mimeburst

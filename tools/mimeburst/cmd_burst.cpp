#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "dedup.h"
#include "inputs.h"
#include "manifest.h"
#include "mbox.h"
#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/content.h"
#include "output.h"
#include "summary.h"
#include "threads.h"

namespace mimeburst {

namespace {

struct Outcome {
  std::string text;     // for stdout
  std::string error;    // for stderr; non-empty: the input was not read
  std::string warning;  // for stderr; the input was read
  std::string log;      // the library's messages about the input, for stderr
  // What became of the input, for the run's summary (with an error: nothing).
  enum class Kind { kNothing, kNote, kInvalid, kDuplicate } kind = Kind::kNothing;
  long parts = 0;
  std::string invalidReason;
};

// A note that could not be saved leaves no copy without records behind where
// the index says it has none. Where the copy has to stay (the index cannot be
// reached, or an earlier save recorded it), the message names it; a note file
// that was written whole is the note, and the recovering open makes its
// records from it (`saved`).
std::string Discard(Environment* ev, SSESSION* session, NOTE* note, bool saved) {
  long id = note->NOTEQueryId(ev);
  if (MailStoreDiscardImport(ev, session, id) == 1) return "; nothing of it stays in the store";
  // A new note's name stays empty until its note file is written: the next
  // open removes it.
  struct stat st;
  const std::string file = NoteFileOf(ev, note);
  if (stat(file.c_str(), &st) == 0 && st.st_size == 0) return "; nothing of it stays in the store";
  if (!saved) return "; it stays in the store as note " + std::to_string(id);
  return "; the note file is kept in the store as note " + std::to_string(id) +
         ", and its records are made at the next open of the store (a later burst into it, or "
         "'mimeburst reindex')";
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

// An input that the store's index could not be asked about.
std::string UnreadIndex(const std::string& root, const Input& in) {
  return "cannot import " + InputName(in) + ": " + IndexOf(root) + " of the store " + root +
         " cannot be read";
}

bool IsMultipart(Environment* ev, NOTE* note) {
  const char* type = note->NPHEADERQueryField(ev, kFieldType);
  return type != nullptr && strcasecmp(type, "multipart") == 0;
}

// Why the store made no new note for `source` (the file of `in`).
std::string ImportFailure(Environment* ev, SSESSION* session, const Input& in,
                          const std::string& source, const MailStoreImportFailure& failure) {
  const std::string root = session->SSESSIONQueryRoot(ev);
  std::string reason = strerror(static_cast<int>(failure.error));
  // The store takes regular files only (and never waits on a FIFO); the
  // kind of file is looked up only to say so.
  struct stat st;
  if (failure.reading && failure.error == EINVAL && stat(source.c_str(), &st) == 0 &&
      !NotARegularFile(st.st_mode).empty())
    reason = NotARegularFile(st.st_mode);
  if (failure.reading) return "cannot read " + InputName(in) + ": " + reason;
  if (failure.error == EIO || failure.error == ENOTCONN) return UnreadIndex(root, in);
  return "cannot import " + InputName(in) + " into the store " + root + ": " + reason;
}

// The store's limits, said at any log level: what the records hold is then
// less than the message (which its note file keeps whole).
void AddLimitWarnings(Environment* ev, NOTE* note, const Input& in, long partCount, Outcome* r) {
  const long partLimit = MailStoreQueryPartLimit();
  if (partLimit > 0 && partCount > partLimit)
    AddWarning(r, "warning: " + InputName(in) + ": " + std::to_string(partCount) +
                      " parts, more than the limit of " + std::to_string(partLimit) +
                      "; only the first " + std::to_string(partLimit) +
                      " are burst, the note file keeps the whole message");
  if (HasTextOver(ev, note, MailStoreQueryHeaderLimit()))
    AddWarning(r, "warning: " + InputName(in) + ": header texts longer than " +
                      std::to_string(MailStoreQueryHeaderLimit()) +
                      " bytes are cut in the records; the note file keeps them whole");
}

// Saves a parsed note where the parse could not: "" or why not.
std::string SaveNote(Environment* ev, SSESSION* session, NOTE* note, const Input& in) {
  // The parse ends by saving the note; only a save it could not make (the
  // note still marked as parsed and unsaved) is made again, for its result.
  long rc = note->NOTEQueryParsed(ev) != 0 ? note->VQOBJSave(ev) : 0;
  if (rc != 0)
    return "cannot save " + InputName(in) + " into the store " +
           std::string(session->SSESSIONQueryRoot(ev)) + ": " + ErrorText(rc) +
           Discard(ev, session, note, true);
  return std::string();
}

// Parses the input `source` into its new note and saves it; the note is
// freed. The save asks `check`, with the digest the parse took, whether the
// store holds those bytes already.
Outcome ParseAndSave(Environment* ev, SSESSION* session, NOTE* note, const Input& in,
                     const Options& o, const std::string& source, const ContentCheck& check) {
  Outcome r;
  NoteOrigin origin;
  origin.input = in.path;
  origin.mboxIndex = in.mboxIndex;
  origin.noteFile = NoteFileOf(ev, note);
  FileClearWriteError();
  int32_t result = MIMENOTEParse(note, source.c_str(), o.announce ? 1 : 0);
  long partCount = note->NOTEQueryPartCount(ev);
  origin.result = result;
  // An invalid note leaves the part count unrecorded.
  origin.valid = partCount >= 0;
  if (!origin.valid) origin.invalidReason = InvalidReasonOfInput();
  if (result == 0 && partCount == 0) {
    // Either a note without parts or a parse that could not open the input.
    long h = session->MailStoreOpen(ev, source.c_str(), "rb");
    if (h == -1) {
      r.error = "cannot read " + InputName(in) + Discard(ev, session, note, false);
      krtFree(note);
      return r;
    }
    (void)session->MailStoreClose(ev, h);
  }
  if (note->NOTEQueryIncomplete(ev) != 0) {
    // The parse could not write a part file or read the note to its end; the
    // note is left unsaved. A full temporary directory is the common cause.
    r.error = "cannot burst " + InputName(in) + ": " + IncompleteReason();
    krtFree(note);
    return r;
  }
  if (partCount == 0 && IsMultipart(ev, note))
    r.warning = "warning: " + InputName(in) + ": a multipart note that gave no part";
  AddLimitWarnings(ev, note, in, partCount, &r);
  r.error = SaveNote(ev, session, note, in);
  if (check.asked() && check.id() != 0) {
    // The store holds those bytes, or could not say: nothing was written
    // but the claimed name, which goes.
    (void)MailStoreDiscardImport(ev, session, note->NOTEQueryId(ev));
    krtFree(note);
    r = Outcome();
    if (check.id() < 0) {
      r.error = UnreadIndex(session->SSESSIONQueryRoot(ev), in);
      return r;
    }
    r.text = o.json ? DumpLine(DuplicateManifest(origin, check.id())) + "\n"
                    : DuplicateSummary(origin, check.id());
    r.kind = Outcome::Kind::kDuplicate;
    return r;
  }
  if (r.error.empty()) {
    Json m = NoteManifest(ev, note, origin);
    r.text = o.json ? DumpLine(m) + "\n" : ReadableNote(m, o);
    r.kind = origin.valid ? Outcome::Kind::kNote : Outcome::Kind::kInvalid;
    r.parts = static_cast<long>(m["parts"].size());
    r.invalidReason = origin.invalidReason;
  }
  krtFree(note);
  return r;
}

Outcome BurstOne(Environment* ev, SSESSION* session, const Input& in, const Options& o,
                 Dedup* dedup, size_t index, Dedup* byMessageId) {
  Outcome r;
  // Every input takes its turn at the Message-ID look-ups, also one that
  // ends before it.
  struct PassTurn {
    Dedup* d;
    size_t i;
    ~PassTurn() {
      if (d != nullptr) d->Pass(i);
    }
  } passTurn{byMessageId, index};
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

  // --dedupe message-id: a message whose Message-ID the store (or an earlier
  // input) has is not imported again.
  const std::string messageId = byMessageId != nullptr ? InputMessageId(source) : std::string();
  Content byId;
  byId.sha256 = "message-id:" + messageId;
  ImportClaim idClaim(messageId.empty() ? nullptr : byMessageId, index, byId,
                      [&] { return MailStoreFindMessageId(ev, session, messageId.c_str()); });
  if (idClaim.id() != 0) {
    NoteOrigin origin;
    origin.input = in.path;
    origin.mboxIndex = in.mboxIndex;
    if (idClaim.id() < 0) {
      r.error = UnreadIndex(session->SSESSIONQueryRoot(ev), in);
      return r;
    }
    r.text = o.json ? DumpLine(DuplicateManifest(origin, idClaim.id())) + "\n"
                    : DuplicateSummary(origin, idClaim.id());
    r.kind = Outcome::Kind::kDuplicate;
    return r;
  }

  // The input is read once, by the parse.
  ContentCheck check(dedup, index, session, source);
  MailStoreNewNoteOptions options;
  options.check = &ContentCheck::Ask;
  options.context = &check;
  options.keepOriginal = o.keepOriginal;
  MailStoreImportFailure failure;
  NOTE* note = MailStoreNewNote(ev, session, source.c_str(), &options, &failure);
  if (!note) {
    r.error = ImportFailure(ev, session, in, source, failure);
    return r;
  }
  return ParseAndSave(ev, session, note, in, o, source, check);
}

// Counts what became of an input.
void Tally(const Outcome& out, RunTally* tally) {
  if (!out.error.empty()) ++tally->failures;
  switch (out.kind) {
    case Outcome::Kind::kNote:
      tally->Note(out.parts);
      break;
    case Outcome::Kind::kInvalid:
      tally->Invalid(out.invalidReason);
      break;
    case Outcome::Kind::kDuplicate:
      ++tally->duplicates;
      break;
    case Outcome::Kind::kNothing:
      break;
  }
}

// Prints the outcomes in input order as they become ready (their results
// not with --quiet), and counts them.
class OrderedPrinter {
 public:
  OrderedPrinter(size_t n, bool quiet, RunTally* tally)
      : outcomes_(n), ready_(n, false), quiet_(quiet), tally_(tally) {}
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
      if (!out.text.empty() && !quiet_) g_out.Result(out.text);
      Tally(out, tally_);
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
  const bool quiet_;
  RunTally* const tally_;
};

// Names each file of a walk that was not taken, at log level 4 and below.
void ReportSkipped(const std::vector<std::string>& skipped, int logLevel) {
  if (logLevel > kLogWarning) return;
  for (const std::string& path : skipped)
    g_out.Message("mimeburst: skipped '" + path + "': it does not look like mail");
}

// Opens the store for writing before the workers start, so that they never
// race to create the index, an unusable one is found before any input is
// imported, and what crashed runs left is settled first. kExitOk, else the
// status after saying why; `trouble` is set when the open found note files it
// could not read whole.
int OpenStoreForBurst(const Options& o, const std::string& root, bool* trouble) {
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
  *trouble = !SayRecoveryTrouble("mimeburst: ", root, done);
  return kExitOk;
}

// An input as the library's lines about it name it: its path, and for a
// message of an mbox file its number there.
std::string LogName(const Input& in) {
  if (in.mboxIndex == 0) return in.path;
  return in.path + ", message " + std::to_string(in.mboxIndex);
}

// Bursts the inputs on o.jobs threads (at most one per input), the outcomes
// printed in input order; true when one of them failed.
bool BurstInputs(const Options& o, const std::vector<Input>& inputs, const std::string& root,
                 RunTally* tally) {
  unsigned jobs = o.jobs > 0 ? static_cast<unsigned>(o.jobs) : std::thread::hardware_concurrency();
  if (jobs == 0) jobs = 1;
  jobs = std::min<unsigned>(jobs, static_cast<unsigned>(inputs.size()));

  if (inputs.size() > 1 && isatty(STDERR_FILENO)) g_out.EnableProgress(inputs.size());

  OrderedPrinter printer(inputs.size(), o.quiet, tally);
  // --again: no input waits for another's lookup.
  Dedup lookups(inputs.size());
  Dedup* dedup = o.again ? nullptr : &lookups;
  Dedup idLookups(inputs.size());
  Dedup* byMessageId = o.again || o.dedupe.empty() ? nullptr : &idLookups;
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    Environment* ev = krtGetGlobalEnvironment();
    SSESSION* session = OpenSession(ev, o);
    for (size_t i = next++; i < inputs.size(); i = next++) {
      if (!session) {
        if (dedup) dedup->Pass(i);
        if (byMessageId) byMessageId->Pass(i);
        Outcome failed;
        failed.error = "cannot open a session on the store " + root;
        printer.Put(i, std::move(failed));
        continue;
      }
      Outcome outcome;
      InputLog log;
      {
        LogInputScope scope(LogName(inputs[i]), &log);
        outcome = BurstOne(ev, session, inputs[i], o, dedup, i, byMessageId);
      }
      if (dedup) dedup->Pass(i);
      outcome.log = log.Text();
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
  if (g_out.ProgressEnabled()) g_out.Finish();
  return printer.Failed();
}

}  // namespace

int RunBurst(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  RunTally tally;
  // Every run that reads its inputs ends with what it did.
  auto summary = [&](int status) {
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    g_out.Message(SummaryLine(tally, spent.count()));
    return status;
  };
  std::string root = StoreRoot(o);
  std::vector<std::string> skipped;
  std::vector<Input> inputs = ExpandInputs(o.paths, &skipped);
  tally.skipped = static_cast<long>(skipped.size());
  ReportSkipped(skipped, ShownLogLevel());
  // A run that can read none of its inputs writes nothing: it makes no store.
  // (One that finds none still opens the store, settling what crashed runs
  // left.)
  if (!inputs.empty() && std::none_of(inputs.begin(), inputs.end(),
                                      [](const Input& in) { return in.error.empty(); })) {
    for (const Input& in : inputs)
      g_out.Message("mimeburst: cannot read " + InputName(in) + ": " + in.error);
    tally.failures = static_cast<long>(inputs.size());
    return summary(kExitUnread);
  }
  std::string why = PrepareStore(root);
  if (!why.empty()) {
    g_out.Message("mimeburst: cannot write the store '" + root + "': " + why);
    return kExitUnread;
  }
  bool storeTrouble = false;
  if (int status = OpenStoreForBurst(o, root, &storeTrouble); status != kExitOk) return status;
  if (inputs.empty()) {
    g_out.Message("mimeburst: no messages found in the paths given");
    return summary(kExitOk);
  }
  const bool failed = BurstInputs(o, inputs, root, &tally);
  if (!skipped.empty()) g_out.Message(SkippedSummary(skipped.size()));
  return summary(failed || storeTrouble ? kExitUnread : kExitOk);
}

}  // namespace mimeburst

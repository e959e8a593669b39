// Finding messages that the store already holds. Each input's digest is
// looked up in input order, whatever order the threads reach them in, so
// that the first of several equal inputs is the one imported and the run
// prints with -j 8 what it prints with -j 1.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manifest.h"

namespace mimeburst {

class Dedup {
 public:
  explicit Dedup(size_t inputs) : claimed_(inputs, false) {}

  // For input `i` of digest `key`: waits until every earlier input has
  // claimed or passed, then gives the id of the note that holds those bytes,
  // in the store (`lookup`: the store's lowest such id, 0 none, -1 error) or
  // imported by an earlier input of this run (waiting for it to be saved).
  // 0: input `i` imports them and must call Done. -1: the store could not be
  // read.
  long Claim(size_t i, const std::string& key, const std::function<long()>& lookup);
  // Input `i` did not claim (it could not be read): passes its turn.
  void Pass(size_t i);
  // The claiming input is done: its note was saved and its digest recorded,
  // or it failed (and a later equal input imports the bytes itself).
  void Done(const std::string& key);

 private:
  void WaitTurnLocked(std::unique_lock<std::mutex>& lock, size_t i);
  void PassLocked(size_t i);

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t turn_ = 0;
  std::vector<bool> claimed_;
  std::set<std::string> importing_;  // keys whose import is running
};

// The bytes of one input: their digest and size.
struct Content {
  std::string sha256;
  long long size = 0;
  std::string Key() const { return sha256 + ":" + std::to_string(size); }
};
// Reads a file to the end; "" with *content set, else the reason.
std::string ReadContent(const std::string& path, Content* content);

// The note of the store that holds the bytes of `source` (its digest and size
// in `content`): its id, 0 for none, -1 when the store cannot be read. Where
// that note's original is kept, its bytes are compared with the source too,
// and a note whose bytes differ is not taken.
long FindStored(Environment* ev, SSESSION* session, const Content& content,
                const std::string& source);

// The rebuild that the store's recovering open and reindex are given: the
// note file read again with MIMENOTERebuildNoteWithDigest and the digest of
// its bytes. A note file that is still the message as imported (a save that
// failed, say when the index could not be reached, leaves one; a note without
// parts keeps one) records that digest as the save of the import would have:
// the same message burst again is then a duplicate, not a second note. A
// burst note records the digest it keeps itself.
long RebuildNoteKeepingContent(Environment* ev, SSESSION* session, long id, const char* noteFile,
                               void* context) noexcept;

// One input's claim on a key of its own (its Message-ID, say), for the
// length of its import: id() is the note that already holds it (> 0), 0 when
// this input imports it, -1 when the store could not be read. Without a Dedup
// every input imports.
class ImportClaim {
 public:
  ImportClaim(Dedup* dedup, size_t i, const Content& content, const std::function<long()>& lookup);
  ~ImportClaim();
  ImportClaim(const ImportClaim&) = delete;
  ImportClaim& operator=(const ImportClaim&) = delete;
  long id() const { return id_; }

 private:
  Dedup* dedup_;
  std::string key_;
  long id_ = 0;
};

// One input's claim on its bytes, made when the store's save of its new note
// asks (MailStoreNewNote's check) with the digest the parse took as it read
// the input: Ask gives the note that already holds those bytes (> 0), 0 when
// this input saves them, -1 when the store could not be read, the same at
// every ask. An input never asked (it could not be read or parsed) passes its
// turn when the check goes; one that claimed is done then. Without a Dedup
// (--again) every input saves.
class ContentCheck {
 public:
  ContentCheck(Dedup* dedup, size_t i, SSESSION* session, std::string source)
      : dedup_(dedup), index_(i), session_(session), source_(std::move(source)) {}
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;
  static long Ask(Environment* ev, const char* sha256, long long size, void* self) noexcept;
  bool asked() const { return asked_; }
  long id() const { return id_; }
  const Content& content() const { return content_; }

 private:
  Dedup* dedup_;
  size_t index_;
  SSESSION* session_;
  std::string source_;
  Content content_;
  bool asked_ = false;
  long id_ = 0;
};

// The line for an input whose bytes the store already holds as note `id`:
// {"input", "mbox_index" (an mbox message only), "duplicate_of"}.
Json DuplicateManifest(const NoteOrigin& origin, long id);
// The same for the readable table.
std::string DuplicateSummary(const NoteOrigin& origin, long id);

}  // namespace mimeburst

#include "dedup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "digest.h"
#include "mimeburst/mime/MIMEREBUILD.h"
#include "mimeburst/store/content.h"

using namespace mimeburst;

namespace mimeburst {

void Dedup::WaitTurnLocked(std::unique_lock<std::mutex>& lock, size_t i) {
  changed_.wait(lock, [&] { return turn_ >= i; });
}

void Dedup::PassLocked(size_t i) {
  claimed_[i] = true;
  // Inputs that passed out of order (none do today) move the turn on too.
  while (turn_ < claimed_.size() && claimed_[turn_]) ++turn_;
  changed_.notify_all();
}

long Dedup::Claim(size_t i, const std::string& key, const std::function<long()>& lookup) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitTurnLocked(lock, i);
  bool passed = false;
  for (;;) {
    if (importing_.count(key) == 0) {
      // Saved notes are found in the store: an import records the digest
      // before it is done.
      long id = lookup();
      if (id == 0) importing_.insert(key);
      if (!passed) PassLocked(i);
      return id;
    }
    // An earlier input of this run has the same bytes: wait for its result.
    if (!passed) PassLocked(i);
    passed = true;
    changed_.wait(lock);
  }
}

void Dedup::Pass(size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (claimed_[i]) return;
  WaitTurnLocked(lock, i);
  PassLocked(i);
}

void Dedup::Done(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  importing_.erase(key);
  changed_.notify_all();
}

std::string ReadContent(const std::string& path, Content* content) {
  std::string why;
  content->sha256 = FileSha256(path, &content->size, &why);
  return content->sha256.empty() ? why : std::string();
}

namespace {

bool SameBytes(const char* a, const std::string& b) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  while (same) {
    size_t na = fread(ba.data(), 1, ba.size(), fa);
    size_t nb = fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0 || na < ba.size()) break;
  }
  if (same && (ferror(fa) || ferror(fb))) same = false;
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

}  // namespace

long FindStored(Environment* ev, SSESSION* session, const Content& content,
                const std::string& source) {
  long id = MailStoreFindContent(ev, session, content.sha256.c_str(), content.size);
  if (id <= 0) return id;
  char* original = MailStoreQueryOriginal(ev, session, id);
  if (original && !SameBytes(original, source)) id = 0;
  free(original);
  return id;
}

long RebuildNoteKeepingContent(Environment* ev, SSESSION* session, long id, const char* noteFile,
                               void* context) noexcept {
  try {
    (void)context;
    // The digest of the note file as it is: the store records it where the
    // file is still the message as imported, and keeps a burst note's own.
    // Without it the note stands all the same; a later burst of the same
    // message imports it again.
    Content content;
    const bool read = ReadContent(noteFile, &content).empty();
    return MIMENOTERebuildNoteWithDigest(ev, session, id, noteFile,
                                         read ? content.sha256.c_str() : nullptr, content.size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

ImportClaim::ImportClaim(Dedup* dedup, size_t i, const Content& content,
                         const std::function<long()>& lookup)
    : dedup_(dedup), key_(content.Key()) {
  if (dedup_) id_ = dedup_->Claim(i, key_, lookup);
}

ImportClaim::~ImportClaim() {
  if (dedup_ && id_ == 0) dedup_->Done(key_);
}

ContentCheck::~ContentCheck() {
  if (dedup_ == nullptr) return;
  if (!asked_) {
    dedup_->Pass(index_);
  } else if (id_ == 0) {
    dedup_->Done(content_.Key());
  }
}

long ContentCheck::Ask(Environment* ev, const char* sha256, long long size, void* self) noexcept {
  ContentCheck* c = static_cast<ContentCheck*>(self);
  if (c->asked_) return c->id_;
  try {
    c->content_.sha256 = sha256;
    c->content_.size = size;
    c->asked_ = true;
    if (c->dedup_ != nullptr)
      c->id_ = c->dedup_->Claim(c->index_, c->content_.Key(), [c, ev] {
        return FindStored(ev, c->session_, c->content_, c->source_);
      });
  } catch (const std::bad_alloc&) {
    // Not claimed: the turn is passed when the check goes.
    c->asked_ = false;
    return -1;
  }
  return c->id_;
}

Json DuplicateManifest(const NoteOrigin& origin, long id) {
  Json j = Json::object();
  j["input"] = BytesToUtf8(origin.input.c_str());
  if (origin.mboxIndex > 0) j["mbox_index"] = origin.mboxIndex;
  j["duplicate_of"] = id;
  return j;
}

std::string DuplicateSummary(const NoteOrigin& origin, long id) {
  std::string head = Printable(origin.input.c_str(), 400);
  if (origin.mboxIndex > 0) head += ", message " + std::to_string(origin.mboxIndex);
  return head + ": already in the store as note " + std::to_string(id) +
         ", not imported again (--again imports it)\n";
}

}  // namespace mimeburst

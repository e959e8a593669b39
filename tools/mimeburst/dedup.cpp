#include "dedup.h"

#include "digest.h"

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

ImportClaim::ImportClaim(Dedup* dedup, size_t i, const Content& content,
                         const std::function<long()>& lookup)
    : dedup_(dedup), key_(content.Key()) {
  if (dedup_) id_ = dedup_->Claim(i, key_, lookup);
}

ImportClaim::~ImportClaim() {
  if (dedup_ && id_ == 0) dedup_->Done(key_);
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

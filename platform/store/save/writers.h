// The writers of a store. A process holds a shared lock on a store's notes
// directory (where several nodes share the store, a lock file of its node)
// while it has notes there between their import and their first save, and
// while it claims a note name; the recovery of a store takes the lock
// exclusively, so it knows that no other process has such a note. The notes
// of its own process that are in that state it leaves alone.
#pragma once

#include <set>
#include <string>

namespace mimeburst {
namespace persist {

// AcquireWriter before claiming a note name; then TrackNote hands that hold
// to the note object, or ReleaseWriter gives it back. UntrackNote (a save of
// the note that succeeded, or the note's end) lets it go.
void AcquireWriter(const std::string& root) noexcept;
void ReleaseWriter(const std::string& root) noexcept;
void TrackNote(const void* note, const std::string& root, long id) noexcept;
void UntrackNote(const void* note) noexcept;

// The store's writers' lock taken for a recovery: exclusive when no other
// process holds it, else shared once any other recovery is over.
class RecoveryLock {
 public:
  explicit RecoveryLock(const std::string& root);
  ~RecoveryLock();
  RecoveryLock(const RecoveryLock&) = delete;
  RecoveryLock& operator=(const RecoveryLock&) = delete;

  int error() const { return error_; }
  bool exclusive() const { return exclusive_; }
  // Whether note `id` is one that this process imported and has not saved.
  bool ImportedHere(long id) const { return inFlight_.count(id) != 0; }

 private:
  std::string root_;
  int error_ = 0;
  bool held_ = false;
  bool exclusive_ = false;
  std::set<long> inFlight_;
};

}  // namespace persist
}  // namespace mimeburst

// The journal of the saves (journal.cpp): the saves in progress in this
// process, and the settling of a journal row that a save left.
#pragma once

#include <cstdint>
#include <string>

namespace mimeburst {
namespace persist {

class IndexConnection;

// A save in progress in this process, for as long as the object lives: a
// journal row of this process whose token is not live belongs to a save that
// failed and could not clean up.
class LiveToken {
 public:
  LiveToken();
  ~LiveToken();
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;
  int64_t value() const { return token_; }

 private:
  int64_t token_;
};

// Brings the note whose save left a journal row back to one whole state (see
// persist.cpp), with the write lock held. 0 also when there is no row; EBUSY
// when the row's save is still running; else an errno-like error. `notesDir`
// is ROOT/notes: the note's own directory in it is found when a row is there.
long SettleJournal(IndexConnection* db, const std::string& notesDir, long id) noexcept;
// The same where the note's own directory (`noteDir`, ROOT/notes/42) is
// known: the save of the note.
long SettleJournalIn(IndexConnection* db, const std::string& noteDir, long id) noexcept;
// The same for a reader of the note: takes the write lock itself, and only
// when a row of a save that no longer runs is there.
void SettleJournalForRead(IndexConnection* db, const std::string& notesDir, long id) noexcept;

}  // namespace persist
}  // namespace mimeburst

// `mimeburst thread ID`, `list --threads` and `--dedupe message-id`: the
// notes of a store in threads, and the Message-ID of an input.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "manifest.h"
#include "mimeburst/store/threads.h"

namespace mimeburst {

// What a line of a thread shows of a note (from the store's listing).
struct ThreadNote {
  std::string date, from, subject;
  bool hasDate = false, hasFrom = false, hasSubject = false;
  long parts = -1;
};

// One line per note of the threads, in thread order and indented by depth
// ("  " per level); a message the store does not hold shows as its id in
// angle brackets. Only the notes in `shown` (all when null) are printed,
// each under its nearest shown ancestor. With `json`, one object per note:
// {"thread", "depth", "id", "message_id", "date", "from", "subject"}.
std::string ThreadLines(const std::vector<StoreThreadNode>& threads,
                        const std::map<long, ThreadNote>& notes, const std::map<long, bool>* shown,
                        bool json);

// The thread that holds note `id`, or null.
const StoreThreadNode* ThreadOf(const std::vector<StoreThreadNode>& threads, long id);

// The Message-ID of the message in the file `path` (its header up to the
// blank line), "" for none or a file that cannot be read.
std::string InputMessageId(const std::string& path);

}  // namespace mimeburst

// Threads of the notes of a store: each note's Message-ID, In-Reply-To and
// References (recorded by its save) linked as the JWZ algorithm links them.
#pragma once

#include <string>
#include <vector>

#include "mimeburst/store/catalog.h"

namespace mimeburst {

// One message of a thread: a note of the store, or one that notes refer to
// and the store does not hold (id 0: its replies hang under it).
struct StoreThreadNode {
  long id = 0;
  std::string messageId;                  // without angle brackets; "" for a note without one
  long long date = 0;                     // seconds since 1970 (UTC), 0 without a date
  std::vector<StoreThreadNode> children;  // oldest first
};

// Every note of the session's store in threads: the roots in the order of
// their oldest note. A message the store does not hold is kept only where it
// joins two or more replies; a note whose Message-ID another note has too
// is a thread member of its own beside it. 0, or an errno value when the
// index cannot be read.
long MailStoreQueryThreads(Environment* ev, SSESSION* session,
                           std::vector<StoreThreadNode>* threads) noexcept;

// The lowest id of a note whose Message-ID is `messageId` (without angle
// brackets), 0 for none, -1 when the index cannot be read.
long MailStoreFindMessageId(Environment* ev, SSESSION* session, const char* messageId) noexcept;

// The Message-ID of a header text (without angle brackets), "" for none.
std::string MailStoreHeaderMessageId(const std::string& header);

}  // namespace mimeburst

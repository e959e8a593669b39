// What threads a note: the ids of its Message-ID, In-Reply-To and References
// fields, read from its header text.
#include "mimeburst/store/threads.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "search_index.h"

namespace mimeburst {

namespace {

// A container of the JWZ algorithm: a message id, the note that has it (if
// any), and its place among the others.
struct Container {
  // Stays 0 for an id that notes only refer to; Oldest, Prune and the query all take 0 to mean
  // that there is no note here.
  long id = 0;
  std::string messageId;
  long long date = 0;
  // The links own nothing: the query's `all` vector holds every container until the tree has been
  // copied out.
  Container* parent = nullptr;
  std::vector<Container*> children;
};

// A container counts as its own ancestor, so Link also refuses to put one under itself.
bool IsAncestor(const Container* maybe, const Container* of) {
  for (const Container* p = of; p != nullptr; p = p->parent)
    if (p == maybe) return true;
  return false;
}

void Unlink(Container* c) {
  if (c->parent == nullptr) return;
  auto& siblings = c->parent->children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), c), siblings.end());
  c->parent = nullptr;
}

// Moves the child from any parent it had. A link that would close a loop is dropped silently and
// the child stays where it was; the recursion in Oldest, Prune and ToNode would not end on a loop.
void Link(Container* parent, Container* child) {
  if (child->parent == parent || IsAncestor(child, parent)) return;
  Unlink(child);
  child->parent = parent;
  parent->children.push_back(child);
}

// The oldest date of a subtree, for ordering.
long long Oldest(const Container* c) {
  // 0 means no date and never wins over a real one: an empty container above notes dated 300 and
  // 200 gives 200.
  long long d = c->id != 0 && c->date != 0 ? c->date : 0;
  for (const Container* k : c->children) {
    const long long e = Oldest(k);
    if (e != 0 && (d == 0 || e < d)) d = e;
  }
  return d;
}

// Empty containers go: one without children entirely, one with children in
// favour of them, except at the top where it joins two or more.
std::vector<Container*> Prune(const std::vector<Container*>& list, bool top) {
  std::vector<Container*> out;
  for (Container* c : list) {
    // Children come first, so the count below is of what is left of them. A top empty container
    // whose only child is an empty one over notes 5 and 7 ends up with both notes and is kept.
    c->children = Prune(c->children, false);
    if (c->id != 0) {
      out.push_back(c);
      continue;
    }
    if (c->children.empty()) continue;
    if (top && c->children.size() > 1) {
      out.push_back(c);
      continue;
    }
    for (Container* k : c->children) {
      // The caller stores the returned list as the children of c's parent, so only the upward
      // pointer needs setting here.
      k->parent = c->parent;
      out.push_back(k);
    }
  }
  return out;
}

StoreThreadNode ToNode(const Container* c) {
  StoreThreadNode n;
  n.id = c->id;
  n.messageId = c->messageId;
  n.date = c->date;
  std::vector<const Container*> kids(c->children.begin(), c->children.end());
  std::stable_sort(kids.begin(), kids.end(), [](const Container* a, const Container* b) {
    const long long x = Oldest(a), y = Oldest(b);
    // Undated subtrees have 0 and so come first; equal dates fall back to the id.
    return x != y ? x < y : a->id < b->id;
  });
  for (const Container* k : kids) n.children.push_back(ToNode(k));
  return n;
}

// Null gives an empty list, and runs of spaces give no empty words: "a  b" becomes a, b.
std::vector<std::string> SplitIds(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return out;
}

}  // namespace

long MailStoreQueryThreads(Environment* ev, SSESSION* session,
                           std::vector<StoreThreadNode>* threads) noexcept {
  threads->clear();
  const char* root = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (root == nullptr) return ENOENT;
  int err = 0;
  persist::IndexConnection* db = persist::OpenCatalog(root, false, &err);
  // A store without a catalog yet has no threads, which is no error.
  if (db == nullptr) return err == ENOENT ? 0 : (err != 0 ? err : EIO);
  persist::Stmt notes(db,
                      "SELECT id, message_id, in_reply_to, refs, date_utc FROM notes ORDER BY id");
  if (!notes.ok()) return notes.error() != 0 ? notes.error() : EIO;
  std::map<std::string, Container*> byId;
  std::vector<std::unique_ptr<Container>> all;
  auto make = [&](const std::string& messageId) {
    // Each container is allocated on its own, so pointers to it hold while the vector grows. It is
    // not entered in byId; only find does that.
    all.push_back(std::make_unique<Container>());
    all.back()->messageId = messageId;
    return all.back().get();
  };
  auto find = [&](const std::string& messageId) {
    auto it = byId.find(messageId);
    if (it != byId.end()) return it->second;
    Container* c = make(messageId);
    byId.emplace(messageId, c);
    return c;
  };
  persist::StepResult rc;
  while ((rc = notes.Step()) == persist::StepResult::kRow) {
    const long id = static_cast<long>(notes.ColumnInt(0));
    const char* mid = notes.ColumnText(1);
    std::vector<std::string> refs = SplitIds(notes.ColumnText(3));
    // In-Reply-To goes last and so decides the parent: references "a b" with a reply to c give a,
    // b, c.
    if (const char* reply = notes.ColumnText(2))
      if (refs.empty() || refs.back() != reply) refs.emplace_back(reply);
    // A note without a Message-ID, or with one a note before it has, is a
    // message of its own.
    Container* self = nullptr;
    if (mid != nullptr && *mid != '\0') {
      Container* c = find(mid);
      // Takes over the container that earlier references may have made, with its children. For a
      // duplicate id the first note, the one with the lowest id, keeps the byId entry and later
      // replies gather under it.
      self = c->id == 0 ? c : make(mid);
    } else {
      self = make("");
    }
    self->id = id;
    self->date = notes.ColumnIsNull(4) ? 0 : notes.ColumnInt(4);
    // The references, each the parent of the next, unless a link is there.
    Container* before = nullptr;
    for (const std::string& r : refs) {
      Container* c = find(r);
      if (before != nullptr && c->parent == nullptr && !IsAncestor(c, before)) Link(before, c);
      before = c;
    }
    // The last reference is the note's parent, whatever linked it before.
    if (before != nullptr && before != self && !IsAncestor(self, before)) {
      Link(before, self);
    } else if (before == nullptr) {
      // A note that names no parent leaves the place another note's references gave it, though a
      // later note's references can link it again.
      Unlink(self);
    }
  }
  // Nothing has been added to the result yet, so a failed read leaves it empty, not partial.
  if (rc != persist::StepResult::kDone) return notes.error() != 0 ? notes.error() : EIO;
  std::vector<Container*> roots;
  for (const auto& c : all)
    if (c->parent == nullptr) roots.push_back(c.get());
  // Pruning waits for the last row, since any later note could still fill an empty container.
  roots = Prune(roots, true);
  std::stable_sort(roots.begin(), roots.end(), [](const Container* a, const Container* b) {
    const long long x = Oldest(a), y = Oldest(b);
    return x != y ? x < y : a->id < b->id;
  });
  for (const Container* r : roots) threads->push_back(ToNode(r));
  return 0;
}

// Returns the lowest id that has the Message-ID, 0 when there is none or no catalog yet, and -1 on
// failure.
long MailStoreFindMessageId(Environment* ev, SSESSION* session, const char* messageId) noexcept {
  const char* root = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (root == nullptr || messageId == nullptr) return -1;
  int err = 0;
  persist::IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) return err == ENOENT ? 0 : -1;
  persist::Stmt s(db, "SELECT MIN(id) FROM notes WHERE message_id=?1");
  if (!s.ok()) return -1;
  s.BindText(1, messageId);
  if (s.Step() != persist::StepResult::kRow) return -1;
  // MIN without matching rows still yields one row, holding NULL, so a missing row above is a
  // failure and not "not found".
  return s.ColumnIsNull(0) ? 0 : static_cast<long>(s.ColumnInt(0));
}

std::string MailStoreHeaderMessageId(const std::string& header) {
  return persist::ReadMessageIds(header).messageId;
}

}  // namespace mimeburst

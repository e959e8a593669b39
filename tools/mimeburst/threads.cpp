// The notes of a store in threads, printed.
#include "threads.h"

#include <cstdio>

namespace mimeburst {

namespace {

// Searches depth first, the node itself included.
bool Holds(const StoreThreadNode& n, long id) {
  if (n.id == id) return true;
  for (const StoreThreadNode& c : n.children)
    if (Holds(c, id)) return true;
  return false;
}

// Collects the output of one ThreadLines call. The notes and the filter are borrowed, so they must
// outlive it, and ThreadLines fills the fields by position, so their order matters.
struct Printer {
  const std::map<long, ThreadNote>& notes;
  const std::map<long, bool>* shown;
  bool json;
  long thread = 0;
  std::string out;

  bool Shown(const StoreThreadNode& n) const {
    // Id 0 marks a message the store does not hold; it is printed only when there is no filter.
    if (n.id == 0) return shown == nullptr;
    return shown == nullptr || shown->count(n.id) != 0;
  }

  void Line(const StoreThreadNode& n, int depth) {
    // A node's id may have no entry in `notes`: JSON then gives null for date, from and subject,
    // and the text line ends after the id.
    auto it = notes.find(n.id);
    const ThreadNote* note = it != notes.end() ? &it->second : nullptr;
    if (json) {
      Json j = Json::object();
      j["thread"] = thread;
      j["depth"] = depth;
      j["id"] = n.id != 0 ? Json(n.id) : Json(nullptr);
      j["message_id"] = n.messageId.empty() ? Json(nullptr) : TextOrNull(n.messageId.c_str());
      j["date"] = note != nullptr && note->hasDate ? TextOrNull(note->date.c_str()) : Json(nullptr);
      j["from"] = note != nullptr && note->hasFrom ? TextOrNull(note->from.c_str()) : Json(nullptr);
      j["subject"] =
          note != nullptr && note->hasSubject ? TextOrNull(note->subject.c_str()) : Json(nullptr);
      out += DumpLine(j) + "\n";
      return;
    }
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (n.id == 0) {
      line += '<';
      line += Printable(n.messageId.c_str(), 120);
      line += ">  (not in the store)";
    } else {
      char head[32];
      std::snprintf(head, sizeof head, "%ld  ", n.id);
      line += head;
      if (note != nullptr) {
        line += (note->hasDate ? Printable(note->date.c_str(), 31) : std::string("-")) + "  ";
        line += (note->hasFrom ? Printable(note->from.c_str(), 40) : std::string("-")) + "  ";
        line += note->hasSubject ? Printable(note->subject.c_str(), 80) : std::string("-");
      }
    }
    out += line + "\n";
  }

  // Children go one level deeper only below a printed node. In a chain 1, 2, 3 with 2 filtered
  // out, 1 prints at depth 0 and 3 at depth 1.
  void Walk(const StoreThreadNode& n, int depth) {
    const bool shownHere = Shown(n);
    if (shownHere) Line(n, depth);
    for (const StoreThreadNode& c : n.children) Walk(c, shownHere ? depth + 1 : depth);
  }

  // Messages outside the store don't count, so a thread made up only of them is not printed even
  // without a filter.
  bool AnyShown(const StoreThreadNode& n) const {
    if (n.id != 0 && Shown(n)) return true;
    for (const StoreThreadNode& c : n.children)
      if (AnyShown(c)) return true;
    return false;
  }
};

}  // namespace

std::string ThreadLines(const std::vector<StoreThreadNode>& threads,
                        const std::map<long, ThreadNote>& notes, const std::map<long, bool>* shown,
                        bool json) {
  Printer p{notes, shown, json, 0, std::string()};
  for (const StoreThreadNode& t : threads) {
    // Skipped before the number goes up, so the printed threads are numbered 1, 2, 3 without gaps.
    if (!p.AnyShown(t)) continue;
    ++p.thread;
    p.Walk(t, 0);
  }
  return p.out;
}

// The result points into `threads`, so it holds only while that vector is alive and unchanged.
const StoreThreadNode* ThreadOf(const std::vector<StoreThreadNode>& threads, long id) {
  for (const StoreThreadNode& t : threads)
    if (Holds(t, id)) return &t;
  return nullptr;
}

std::string InputMessageId(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string header;
  char line[4096];
  // A header of more than 1 MiB is not read on for its Message-ID.
  while (header.size() < (1u << 20) && std::fgets(line, sizeof line, f) != nullptr) {
    // The blank line that ends the header may be a bare LF or CR LF; the body after it is not
    // searched.
    if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n')) break;
    header += line;
  }
  std::fclose(f);
  return MailStoreHeaderMessageId(header);
}

}  // namespace mimeburst

// The tree of a stored message from its records, and the forms an IMAP server
// gives of it (RFC 3501, section 7.4.2): BODYSTRUCTURE and ENVELOPE.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mimeburst/store/catalog.h"

namespace mimeburst {

// A text that may be absent (a field the header does not have).
class StoreText {
 public:
  StoreText() = default;
  StoreText(std::string text) : set_(true), text_(std::move(text)) {}  // NOLINT: implicit
  explicit operator bool() const { return set_; }
  const std::string& operator*() const { return text_; }
  const std::string* operator->() const { return &text_; }
  std::string value_or(const std::string& other) const { return set_ ? text_ : other; }

 private:
  bool set_ = false;
  std::string text_;
};

// One node of a message's tree: a leaf part (with its file) or a container
// (multipart: its parts are its children). Texts are as recorded.
struct StoreTreePart {
  std::string section;     // "1", "2.1"; "" for the note's own multipart body
  bool container = false;  // multipart, its parts follow in `children`
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> params;
  StoreText contentId, description, encoding;
  StoreText shape[4];    // NPDATA::ShapeField, as received
  std::string file;      // a leaf's part file (base name in notes/)
  long long size = -1;   // bytes of the part file
  bool decoded = false;  // the file holds the decoded bytes
  StoreText filename;    // the attachment's file name, UTF-8
  // The body as received: octets, octets with CR LF line ends, lines (-1:
  // not recorded, a note saved before they were).
  long long encodedSize = -1, encodedCrlfSize = -1, encodedLines = -1;
  std::vector<StoreTreePart> children;
};

struct StoreTree {
  long id = 0;
  std::string notesDir;    // the directory of the part files
  std::string fullHeader;  // the note's header as recorded (field 10)
  StoreTreePart body;      // the note's body: a container, or its one leaf
  bool complete = true;    // false: a part without its counts (an older save)
  // The note file holds the message as it came, not burst (a note without
  // parts, or with more than the records hold): its structure is read from
  // there.
  std::string noteFile;
  bool fromNoteFile = false;
};

// The tree of note `id` from the index of the session's store: 0, ENOENT for
// no such note, else an errno value (the index cannot be read).
long MailStoreQueryTree(Environment* ev, SSESSION* session, long id, StoreTree* tree) noexcept;

// BODYSTRUCTURE of the tree, with its extension data, as an IMAP server
// writes it after "BODYSTRUCTURE ". An attached message (message/rfc822)
// is read from its part file for its envelope and its own structure.
std::string MailStoreBodyStructure(const StoreTree& tree) noexcept;
// ENVELOPE of the note, from its header as recorded.
std::string MailStoreEnvelope(const StoreTree& tree) noexcept;

}  // namespace mimeburst

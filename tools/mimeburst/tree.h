// `mimeburst show --structure ID`: the tree of a stored note, its containers
// and leaves, as a readable outline and as JSON with the note's IMAP
// BODYSTRUCTURE and ENVELOPE.
#pragma once

#include <string>

#include "manifest.h"
#include "mimeburst/store/tree.h"

namespace mimeburst {

// One line per node, indented by depth: section, type/subtype, the body as
// received (octets, lines), the encoding, the file name and part file.
std::string TreeOutline(const StoreTree& tree);

// {"id", "tree": {...}, "bodystructure", "envelope"}; each node has
// "section", "type", "subtype", "params", and a leaf "encoding", "size"
// (octets with CR LF line ends), "lines", "file", "filename"; a container
// "parts".
Json TreeJson(const StoreTree& tree);

}  // namespace mimeburst

// The inputs of one mimeburst run: files as given, directories walked (a
// maildir's cur/ and new/ and its subfolders included), in a stable order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mimeburst {

struct Input {
  std::string path;   // as given, or the directory as given + "/" + the walked names
  std::string error;  // non-empty: the input cannot be read, and why
};

// Expands the paths given on the command line. A file is taken as it stands
// (it is read later); a directory gives its regular files, sorted by name,
// depth first; an entry that cannot be read becomes an Input with an error, and
// so does a device, FIFO or socket (given or found in a walk), which is never
// opened.
// Names starting with '.' are skipped, except a maildir's ".Folder" subfolders.
// In a maildir, tmp/ (deliveries in progress) and the bookkeeping files beside
// cur/ and new/ are skipped.
std::vector<Input> ExpandInputs(const std::vector<std::string>& paths);

// A device, FIFO or socket is no message, and reading a FIFO could wait for
// ever: such a file is reported and never read. The error text of an input of
// this mode ("not a regular file (a FIFO); skipped"), "" for a regular file.
std::string NotARegularFile(mode_t mode);

}  // namespace mimeburst

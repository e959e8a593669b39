// The inputs of one mimeburst run: files as given, directories walked (a
// maildir's cur/ and new/ and its subfolders included), in a stable order.
#pragma once

#include <string>
#include <vector>

namespace mimeburst {

// The name that stands for standard input on the command line.
constexpr const char* kStandardInput = "-";

struct Input {
  std::string path;   // as given, or the directory as given + "/" + the walked names
  std::string error;  // non-empty: the input cannot be read, and why
};

// Expands the paths given on the command line. A file is taken as it stands
// (it is read later); a directory gives its regular files, sorted by name,
// depth first; an entry that cannot be read becomes an Input with an error.
// Names starting with '.' are skipped, except a maildir's ".Folder" subfolders.
// In a maildir, tmp/ (deliveries in progress) and the bookkeeping files beside
// cur/ and new/ are skipped. "-" is standard input (once: a second "-" is an
// input with an error).
std::vector<Input> ExpandInputs(const std::vector<std::string>& paths);

}  // namespace mimeburst

// The inputs of one mimeburst run: files as given, directories walked (a
// maildir's cur/ and new/ and its subfolders included), in a stable order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mimeburst {

// The name that stands for standard input on the command line.
constexpr const char* kStandardInput = "-";

struct Input {
  std::string path;   // as given, or the directory as given + "/" + the walked names
  std::string error;  // non-empty: the input cannot be read, and why
  // A message of an mbox file: its number in the file (from 1), and where its
  // bytes lie (after its From line, up to the blank line before the next).
  // 0: the input is the whole file.
  long mboxIndex = 0;
  long long offset = 0;
  long long length = 0;
  // The file's lines end in a bare CR (an mbox of that form is split at its
  // CR-ended lines; the message keeps them).
  bool crLines = false;
  // A file of a maildir's cur/ or new/ that starts with a From line: one
  // message, imported without that line.
  bool dropFromLine = false;
};

// The name of an input in messages: 'PATH', or 'PATH', message N for a
// message of an mbox file.
std::string InputName(const Input& in);

// Expands the paths given on the command line. A file is taken as it stands
// (it is read later), except an mbox file (its first line starts with
// "From "), which gives one input per message, and a file of a maildir's cur/
// or new/, which is one message whatever its lines (a From line at its start
// is dropped); a directory gives its regular
// files (and the messages of its mbox files), sorted by name, depth first; an
// entry that cannot be read becomes an Input with an error, and so does a
// device, FIFO or socket (given or found in a walk), which is never opened.
// In a walk, only files that look like mail are taken: the first line is a
// header field line ("Name: ...") or an mbox "From " line; the paths of the
// others are appended to `skipped` (when given).
// Names starting with '.' are skipped, except a maildir's ".Folder" subfolders.
// In a maildir, tmp/ (deliveries in progress) and the bookkeeping files beside
// cur/ and new/ are skipped. "-" is standard input (once: a second "-" is an
// input with an error).
std::vector<Input> ExpandInputs(const std::vector<std::string>& paths,
                                std::vector<std::string>* skipped = nullptr);

// The line that closes a run whose walk skipped `count` files.
std::string SkippedSummary(size_t count);

// A device, FIFO or socket is no message, and reading a FIFO could wait for
// ever: such a file is reported and never read. The error text of an input of
// this mode ("not a regular file (a FIFO); skipped"), "" for a regular file.
std::string NotARegularFile(mode_t mode);

}  // namespace mimeburst
